#pragma once
// The one shape of a store write of several statements: a transaction of its
// own on the caller's connection, committed when the statements succeed and
// rolled back when one of them fails or refuses.

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "platform/base/co_try.hpp"
#include "platform/base/error.hpp"
#include "platform/mysql/pool.hpp"

namespace nusk::meta::store {

// Rolls back the transaction open on `conn` after its statements failed with
// `e`; the error to answer is `e`, or the rollback's own failure. A
// connection given up at a call's deadline has nothing left to roll back
// here (the server ends the transaction with the connection), and `e`, the
// deadline's answer, stands.
boost::asio::awaitable<Error> rolled_back(mysql::PooledConn& conn, Error e);

// Runs `statements` (an awaitable not yet started, on `conn`) in a
// transaction: begun first, committed when they answer a value, rolled back
// (rolled_back) when they answer an error. Nothing of theirs is committed
// unless every one succeeded.
template <class T>
boost::asio::awaitable<Result<T>> in_transaction(mysql::PooledConn& conn,
                                                 boost::asio::awaitable<Result<T>> statements) {
  NUSK_CO_AWAIT_CHECK(conn.begin());
  Result<T> r = co_await std::move(statements);
  if (!r) {
    Error e = co_await rolled_back(conn, std::move(r).error());
    co_return std::unexpected(std::move(e));
  }
  NUSK_CO_AWAIT_CHECK(conn.commit());
  co_return r;
}

}  // namespace nusk::meta::store
