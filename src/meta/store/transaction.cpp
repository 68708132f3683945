/*
 * Settles which error a failed transaction reports, passing over the rollback without a
 * connection.
 */
#include "src/meta/store/transaction.hpp"

namespace nusk::meta::store {

boost::asio::awaitable<Error> rolled_back(mysql::PooledConn& conn, Error e) {
  if (!conn) co_return e;
  Status rb = co_await conn.rollback();
  if (!rb) co_return std::move(rb).error();
  co_return e;
}

}  // namespace nusk::meta::store
