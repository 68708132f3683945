#pragma once
// The table check and creation run once while the server object is built:
// when any of the four tables is missing, the creation statements of all four
// run (each IF NOT EXISTS, so existing tables stay as they are).

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/base/error.hpp"
#include "src/common/connection_pool.hpp"
#include "src/meta/store/schema.hpp"

namespace nusk::meta::store {

using common::connection_pool::ZemraConnectionPool;

// Whether all four tables exist in `db`.
boost::asio::awaitable<Result<bool>> is_bootstrapped(const ZemraConnectionPool& pool,
                                                     std::string db = std::string(kDatabase));
// The three creation steps on one connection; the first failure ends it.
boost::asio::awaitable<Status> ensure_meta_schema(const ZemraConnectionPool& pool,
                                                  std::string db = std::string(kDatabase));

struct Bootstrap {
  static boost::asio::awaitable<Status> ensure_bootstrapped(const ZemraConnectionPool& pool,
                                                            std::string db = std::string(kDatabase));
};

}  // namespace nusk::meta::store
