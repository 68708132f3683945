/*
 * Spreads requests for a connection over one client pool per URL. create() builds the pools and
 * puts them, with the TLS options, behind a shared read-write lock. get_conn() and deadline() read
 * the list under that lock; stop() takes it for writing and empties the list before it disconnects
 * the pools. A get_conn() in progress keeps its read lock until its pool answers, so stop() waits
 * for it.
 */
#include "src/common/connection_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/co_try.hpp"
#include "platform/log/log.hpp"

namespace nusk::common::connection_pool {

namespace asio = boost::asio;

Result<ZemraConnectionPool> ZemraConnectionPool::create(const config::MetaServiceConfig& config) {
  return create(config.zemra_servers, config.cert_path);
}

Result<ZemraConnectionPool> ZemraConnectionPool::create(const std::vector<std::string>& urls,
                                                        const std::string& cert_path) {
  std::optional<mysql::TlsOptions> tls;
  if (!cert_path.empty()) tls = mysql::TlsOptions{cert_path};
  std::vector<std::shared_ptr<mysql::Pool>> pools;
  rt::TimeRef time = rt::TimeSource::system();
  for (const auto& url : urls) {
    auto opts = mysql::parse_url(url);
    // One bad URL fails the whole call, and the pools built for earlier URLs are dropped.
    if (!opts) return std::unexpected(std::move(opts).error());
    // cert_path alone decides about TLS, whatever the URL asks.
    if (opts->tls && !tls)
      NUSK_WARN(kTarget, "TLS options of {} are ignored: cert_path is empty", opts->redacted());
    opts->tls = tls;
    pools.push_back(mysql::Pool::create(std::move(*opts), time));
  }
  ZemraConnectionPool p;
  p.time_ = time;
  p.inner_ = std::make_shared<rt::RwLock<ZemraConnectionPoolInner>>();
  // The state was made just above and is not shared yet, so nothing else can hold the lock and the
  // guard is used unchecked.
  auto guard = p.inner_->try_write();
  (*guard)->pools = std::move(pools);
  (*guard)->tls = std::move(tls);
  return p;
}

mysql::Deadline ZemraConnectionPool::deadline() const {
  auto guard = inner_->try_read();
  // Only stop() holds the lock for writing: no deadline then.
  if (!guard) return std::nullopt;
  mysql::Deadline deadline;
  for (const auto& pool : (*guard)->pools) {
    rt::MonoTime t = pool->deadline();
    if (!deadline || t < *deadline) deadline = t;
  }
  return deadline;
}

asio::awaitable<Result<mysql::PooledConn>> ZemraConnectionPool::get_conn(mysql::Deadline deadline) const {
  // The lock is contended only while stop() runs: skip the wait otherwise.
  auto guard = inner_->try_read();
  if (!guard) guard.emplace(co_await inner_->read());
  const auto& inner = **guard;
  if (inner.pools.empty()) co_return make_error("No available connections in the pool");
  // The shared counter gives concurrent callers separate turns: with two pools the counts 0, 1, 2,
  // 3 pick 0, 1, 0, 1. A pool that fails is not skipped; its error goes to the caller.
  size_t i = inner.next.fetch_add(1, std::memory_order_relaxed) % inner.pools.size();
  auto pool = inner.pools[i];
  co_return co_await pool->get_conn(deadline);
}

asio::awaitable<void> ZemraConnectionPool::stop() const {
  auto guard = co_await inner_->write();
  auto pools = std::move(guard->pools);
  guard->pools.clear();
  // A repeated stop() ends here, so the group below has at least one operation.
  if (pools.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, pools[0]->disconnect(), asio::deferred));
  std::vector<Op> ops;
  for (auto& p : pools) ops.push_back(asio::co_spawn(ex, p->disconnect(), asio::deferred));
  // The deferred operations start when the group is awaited, so the disconnects overlap;
  // wait_for_all lets the others finish when one fails.
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

std::vector<std::string> get_missing_tables(const std::set<std::string>& expected,
                                            const std::vector<std::string>& found) {
  // Filled in the sorted order of the set; duplicates in `found` change nothing.
  std::vector<std::string> missing;
  for (const auto& name : expected)
    if (std::find(found.begin(), found.end(), name) == found.end()) missing.push_back(name);
  return missing;
}

}  // namespace nusk::common::connection_pool
