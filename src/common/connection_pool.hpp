#pragma once
// The metadata database connections: one client pool per configured server,
// taken in turn. Copies of a ZemraConnectionPool share one state.

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/mysql/pool.hpp"
#include "platform/runtime/rwlock.hpp"
#include "src/config/config.hpp"

namespace nusk::common::connection_pool {

inline constexpr std::string_view kTarget = "nusk::common::connection_pool";

struct ZemraConnectionPoolInner {
  std::vector<std::shared_ptr<mysql::Pool>> pools;
  std::optional<mysql::TlsOptions> tls;
  mutable std::atomic<size_t> next{0};
};

class ZemraConnectionPool {
 public:
  // Reads `zemra_servers` and `cert_path`. A URL that does not parse fails
  // (the error shows the URL without its password). Opens no connection.
  static Result<ZemraConnectionPool> create(const config::MetaServiceConfig& config);
  static Result<ZemraConnectionPool> create(const std::vector<std::string>& urls,
                                            const std::string& cert_path);

  // A connection of the next client pool in turn, or that pool's error;
  // with `deadline`, taken and used by that deadline (mysql::Deadline).
  boost::asio::awaitable<Result<mysql::PooledConn>> get_conn(mysql::Deadline deadline = std::nullopt) const;

  // The deadline of a call that starts now and may take several statements:
  // the shortest query_timeout of the client pools from now (none without a
  // pool).
  mysql::Deadline deadline() const;
  // The clock of the pools' deadlines (the system's).
  const rt::TimeRef& time() const { return time_; }

  // Empties the pool list and disconnects every client pool; later get_conn
  // calls fail with "No available connections in the pool".
  boost::asio::awaitable<void> stop() const;

 private:
  ZemraConnectionPool() = default;
  std::shared_ptr<rt::RwLock<ZemraConnectionPoolInner>> inner_;
  rt::TimeRef time_;
};

// The expected names that `found` lacks, compared exactly.
std::vector<std::string> get_missing_tables(const std::set<std::string>& expected,
                                            const std::vector<std::string>& found);

}  // namespace nusk::common::connection_pool
