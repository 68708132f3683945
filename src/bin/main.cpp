// The meta service process: builds the runtime, runs the start-and-stop
// sequence on it and turns its outcome into the exit status.

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/nusk_shard/utils.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/config/config.hpp"
#include "src/meta/server.hpp"

namespace {

namespace asio = boost::asio;
using nusk::rt::awaitable;

constexpr std::string_view kTarget = "meta_service_server";

int report(const nusk::Error& e) {
  nusk::log::flush();  // the lines gathered so far come before the error
  std::fprintf(stderr, "Error: %s\n", e.report().c_str());
  return 1;
}

// The command line. nullopt: go on with the path; a value: exit with it.
std::optional<int> parse_args(std::vector<std::string> args, std::string& config_path) {
  std::string prog = args.empty() ? "meta_service_server" : args.front();
  if (auto slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
  CLI::App app("Meta Service 1.0\nNusk meta service server", prog);
  app.set_version_flag("-V,--version", "Meta Service 1.0");
  app.add_option("--config", config_path, "Sets a custom config file")
      ->type_name("FILE")
      ->capture_default_str();
  app.failure_message([prog](const CLI::App*, const CLI::Error& e) {
    return std::string("error: ") + e.what() + "\n\nUsage: " + prog +
           " [OPTIONS]\n\nFor more information, try '--help'.\n";
  });
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(int(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);  // help text on standard output, 0
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);  // message and usage on standard error
    return 2;
  }
  return std::nullopt;
}

// Until the stop sequence has ended, a further interrupt (or SIGTERM) must
// not kill the process before it has resigned and deregistered: the
// listener stays in place and the signal is only logged.
void ignore_further_interrupts(std::shared_ptr<asio::signal_set> signals) {
  signals->async_wait([signals](const boost::system::error_code& ec, int) {
    if (ec) return;  // cancelled: the stop sequence has ended
    NUSK_INFO(kTarget, "Interrupted again while stopping; the stop goes on");
    ignore_further_interrupts(signals);
  });
}

awaitable<int> run(std::vector<std::string> args) {
  nusk::log::init_from_env();
  if (nusk::log::enabled(nusk::log::Level::Info, kTarget))
    NUSK_INFO(kTarget, "Build info={}", nusk_shard::utils::build_info());

  std::string config_path = "qk/test-meta.toml";
  if (auto code = parse_args(std::move(args), config_path)) co_return *code;
  NUSK_INFO(kTarget, "Config path={}", config_path);

  std::vector<std::string> unknown_keys;
  auto config = nusk::config::MetaServiceConfig::load(config_path, &unknown_keys);
  if (!config) co_return report(config.error());
  // Ignored as before, but a misspelt key (a "status_adr" that leaves the
  // status port off) is named.
  for (const auto& key : unknown_keys) NUSK_WARN(kTarget, "Unknown configuration key `{}` ignored", key);

  auto [shutdown_tx, shutdown_rx] = nusk::rt::oneshot<>();
  auto created = co_await nusk::meta::MetaServiceServer::create(std::move(*config));
  if (!created) co_return report(created.error());
  auto server = std::move(*created);
  if (auto started = co_await server->start(std::move(shutdown_rx)); !started)
    co_return report(started.error());

  bool interrupted = false;
  // The listener is in place before "Running..." is logged, so the line
  // tells that an interrupt from then on stops the service.
  auto signals = std::make_shared<asio::signal_set>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // SIGTERM, what service managers send to stop a unit, runs the same stop
  // sequence as the interrupt: its default effect would leave the registry
  // key, which has no lease, in etcd for good.
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  NUSK_INFO(kTarget, "Running...");
  if (ec) {
    // Without the listener the service could only run unstoppable: stop it
    // at once and report the failure.
    NUSK_ERROR(kTarget, "Failed to listen for SIGINT and SIGTERM: {}", ec.message());
  } else {
    co_await signals->async_wait(asio::use_awaitable);
    interrupted = true;
    ignore_further_interrupts(signals);
  }
  NUSK_INFO(kTarget, "Stopping...");
  shutdown_tx.send();  // fails only when the serving task has already ended

  auto stopped = co_await server->stop();
  server.reset();
  // SIGINT and SIGTERM have their default effect back.
  signals->clear(ec);
  signals->cancel(ec);
  if (!stopped) co_return report(stopped.error());
  co_return interrupted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto built = nusk::rt::Runtime::build();
  if (!built) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", built.error().chain().c_str());
    return 1;
  }
  std::unique_ptr<nusk::rt::Runtime> runtime = std::move(*built);
  int code = 1;
  try {
    code = runtime->block_on(run(std::move(args)));
  } catch (const std::exception& e) {
    nusk::log::flush();
    std::fprintf(stderr, "Error: %s\n", e.what());
    code = 1;
  }
  // Tasks still running (and frames still suspended) are dropped with the
  // runtime.
  runtime.reset();
  return code;
}
