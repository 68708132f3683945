#pragma once
// Propagation helpers for awaited results (coroutines). g++ 12 cannot compile co_await
// inside the statement expression of NUSK_CO_TRY (internal compiler error),
// so the await stands on its own statement here.
//
//   NUSK_CO_AWAIT_TRY(conn, pool.get_conn());   // declares conn, or co_returns the error
//   NUSK_CO_AWAIT_CHECK(conn.commit());          // co_returns the error, if any

#include <expected>
#include <utility>

#define NUSK_CO_AWAIT_TRY(var, expr)                                                         \
  auto var##_nusk_result_ = co_await (expr);                                                 \
  if (!var##_nusk_result_) co_return std::unexpected(std::move(var##_nusk_result_).error()); \
  auto var = std::move(*var##_nusk_result_)

#define NUSK_CO_AWAIT_CHECK(expr)                                                              \
  do {                                                                                         \
    auto nusk_check_result_ = co_await (expr);                                                 \
    if (!nusk_check_result_) co_return std::unexpected(std::move(nusk_check_result_).error()); \
  } while (0)
