#pragma once
// Test helpers: find the test database server (NUSK_TEST_MYSQL_URL); calls
// are driven by the runtime's TestLoop (platform/runtime/testing.hpp).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/testing.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::mysql::testing {

// The server URL, or nothing (the caller skips) when no server was started;
// with NUSK_TEST_REQUIRE_SERVICES=1 a missing server fails the test.
inline std::optional<std::string> server_url() {
  const char* url = std::getenv("NUSK_TEST_MYSQL_URL");
  if (url && *url) return std::string(url);
  const char* req = std::getenv("NUSK_TEST_REQUIRE_SERVICES");
  if (req && std::string(req) == "1") ADD_FAILURE() << "NUSK_TEST_MYSQL_URL is not set";
  return std::nullopt;
}

// A MariaDB of the test's own (for tests that restart it, or that need a
// server of another configuration), on a free loopback port with its data in
// a private directory that outlives restarts. `default_charset` is the
// server's default character set (the compiled-in one, latin1, when empty).
class PrivateMariadb {
 public:
  explicit PrivateMariadb(std::string default_charset = "")
      : dir_("mariadb"), port_(nusk::testing::free_port()), charset_(std::move(default_charset)) {}

  // Starts the server (again, on the same port and data; the first start
  // creates the data directory) and waits until it answers. A port found
  // free can be taken by another process before the server binds it: the
  // first start then tries fresh ports (a restart keeps its port, its
  // clients know it).
  bool start() {
    for (int attempt = 0;; ++attempt) {
      if (start_once()) {
        started_ = true;
        return true;
      }
      if (started_ || !installed_ || attempt == 2) return false;
      proc_.stop();
      port_ = nusk::testing::free_port();
    }
  }
  void stop() {
    thaw();
    proc_.stop(std::chrono::milliseconds(30000));
  }
  ~PrivateMariadb() { thaw(); }

  // Freezes the server (SIGSTOP): its connections stay open and nothing
  // answers on them, as of a server that hangs. thaw() lets it go on.
  // kill() returns before the stop is delivered: a statement sent at once
  // could still be answered, so this returns once every thread of the server
  // is stopped (false if that takes longer than 5 s).
  bool freeze() {
    pid_t pid = server_pid();
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
    frozen_ = pid;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!all_threads_stopped(pid)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void thaw() {
    if (frozen_ > 0) ::kill(frozen_, SIGCONT);
    frozen_ = -1;
  }
  std::string url() const { return "mysql://root@127.0.0.1:" + std::to_string(port_); }

 private:
  bool start_once() {
    const std::string& d = dir_.path();
    // A temporary directory of its own: servers of tests that run at the
    // same time (the install's bootstrap server among them) name their
    // temporary tables alike and remove each other's under a shared one.
    if (!installed_) {
      std::filesystem::create_directories(d + "/tmp");
      installed_ =
          nusk::testing::quiet("mariadb-install-db --no-defaults --datadir=" + d + "/data --tmpdir=" + d +
                               "/tmp --user=root --auth-root-authentication-method=normal");
      if (!installed_) return false;
    }
    std::vector<std::string> argv = {"mariadbd",
                                     "--no-defaults",
                                     "--datadir=" + d + "/data",
                                     "--tmpdir=" + d + "/tmp",
                                     "--port=" + std::to_string(port_),
                                     "--bind-address=127.0.0.1",
                                     "--socket=" + d + "/mariadb.sock",
                                     "--skip-grant-tables",
                                     "--user=root",
                                     "--log-error=" + d + "/error.log",
                                     "--pid-file=" + d + "/mariadb.pid"};
    if (!charset_.empty()) argv.push_back("--character-set-server=" + charset_);
    bool spawned = proc_.start(argv, d + "/stdout.log");
    if (!spawned) return false;
    return proc_.wait_ready(
        [&] {
          return nusk::testing::quiet("mariadb --no-defaults -h127.0.0.1 -P" + std::to_string(port_) +
                                      " -uroot -e 'select 1'");
        },
        std::chrono::milliseconds(30000));
  }

  // Every thread's state in /proc is 't' or 'T' (stopped).
  static bool all_threads_stopped(pid_t pid) {
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    bool any = false;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(t.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The state follows the command name, which is in parentheses and may hold spaces.
      auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) return false;
      char state = stat[close + 2];
      if (state != 'T' && state != 't') return false;
      any = true;
    }
    return !ec && any;
  }
  // The server's own PID, from its PID file.
  pid_t server_pid() const {
    std::ifstream in(dir_.path() + "/mariadb.pid");
    long pid = -1;
    in >> pid;
    return in ? static_cast<pid_t>(pid) : -1;
  }

  nusk::testing::TempDir dir_;
  pid_t frozen_ = -1;
  uint16_t port_;
  std::string charset_;
  bool installed_ = false;
  bool started_ = false;
  nusk::testing::ChildProcess proc_;
};

}  // namespace nusk::mysql::testing

#define NUSK_MYSQL_URL_OR_SKIP(var)                                 \
  auto var##_opt = ::nusk::mysql::testing::server_url();            \
  if (!var##_opt) GTEST_SKIP() << "NUSK_TEST_MYSQL_URL is not set"; \
  const std::string var = *var##_opt
