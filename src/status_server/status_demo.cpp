// A status port on 127.0.0.1 with a core double and two busy threads, for the
// end-to-end test: prints "PORT <n>" and serves until its standard input
// closes.
#include <fmt/format.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "components/nusk_system/src/metrics/metrics.hpp"
#include "src/common/initial_metric.hpp"
#include "src/status_server/status_server.hpp"

namespace {

using nusk::status_server::StatusCore;

// Answers by table id: 404 no index, 7 one shard answers 11, else success.
class DemoCore : public StatusCore {
 public:
  boost::asio::awaitable<nusk::Result<std::pair<nusk::grpc::ErrorCode, std::string>>>
  manual_schedule_compaction_by_shard(int64_t table_id, int64_t index_id, std::string, std::string,
                                      uint64_t level) override {
    if (table_id == 404)
      co_return nusk::make_error(fmt::format(
          "The index is not bootstrapped table_id={}, index_id={}, indexes=0", table_id, index_id));
    if (table_id == 7)
      co_return std::pair{
          nusk::grpc::ErrorCode::TryAgain,
          fmt::format("table_id={}, index_id={}, start_key=[], end_key=[], level={}, errors=[]", table_id,
                      index_id, level)};
    co_return std::pair{nusk::grpc::ErrorCode::Success, std::string()};
  }
};

std::atomic<bool> g_stop{false};

void busy(const char* name) {
  prctl(PR_SET_NAME, name, 0, 0, 0);
  // The last texts and blocks stay alive, so that a heap profile finds live
  // memory: the blocks alone keep several MiB alive, far above the
  // allocator's sampling interval (512 KiB on average), so a profile taken a
  // second after sampling starts always holds samples.
  constexpr size_t kBlock = 64 * 1024;
  std::vector<std::string> kept(256);
  std::vector<std::unique_ptr<char[]>> blocks(256);
  for (size_t i = 0; !g_stop.load(); ++i) {
    kept[i % kept.size()] = nusk_system::system_mod::metrics::dump(false);
    blocks[i % blocks.size()] = std::make_unique<char[]>(kBlock);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool with_core = !(argc > 1 && std::string(argv[1]) == "--no-core");
  nusk::common::server_util::initial_metric();
  nusk::rt::Runtime runtime(2, 2);
  std::string dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  auto core = with_core ? std::make_shared<DemoCore>() : nullptr;
  auto server =
      std::make_unique<nusk::status_server::StatusServer>(dir, core, runtime, nusk::rt::TimeSource::system());
  auto st = server->start(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::thread w1(busy, "worker-1"), w2(busy, "worker-2");
  std::printf("PORT %u\n", server->bound_address()->port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  g_stop = true;
  w1.join();
  w2.join();
  server->stop();
  runtime.block_on(server->wait());
  return 0;
}
