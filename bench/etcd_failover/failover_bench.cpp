// Failover of the leader campaign with 10 s leases against a real etcd:
//   resign: the leader stops its campaign (resigns, revokes its lease);
//   crash:  the leader's process is killed; its lease lapses at etcd.
// Each case reports the time from the loss to the standby's leader term.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "components/nusk_service_discovery/election/etcd_client.hpp"
#include "components/nusk_service_discovery/election/etcd_leadership.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace sd = nusk::service_discovery;
using namespace std::chrono_literals;
using Slot = sd::election::EtcdElectionClient::LeaseSlot;

// rt is declared first so that it is destroyed last: leadership holds work on an executor of that
// runtime and has to go before it.
struct Instance {
  std::unique_ptr<nusk::rt::Runtime> rt;
  std::optional<sd::election::EtcdLeadership> leadership;
};

// Returns once start_campaign has finished, which does not mean that the instance leads: a standby
// returns from here too, and callers use wait_term to learn of the term. A failed connection ends
// the process with status 2.
Instance start(const std::string& endpoint, const std::string& election, const std::string& value) {
  Instance in;
  in.rt = std::make_unique<nusk::rt::Runtime>(2);
  auto client = in.rt->block_on(nusk::platform::etcd::Client::connect(in.rt->context(0), endpoint));
  if (!client) {
    std::fprintf(stderr, "etcd: %s\n", client.error().chain().c_str());
    std::exit(2);
  }
  auto ec = std::make_shared<sd::election::EtcdElectionClient>(
      value, election, std::make_shared<nusk::rt::RwLock<Slot>>(), *client, nusk::rt::TimeSource::system());
  in.leadership.emplace(ec, in.rt->executor(1), nusk::rt::TimeSource::system());
  in.rt->block_on(in.leadership->start_campaign(10));
  return in;
}

// Any error from leader_term counts as having no term yet.
bool has_term(Instance& in) {
  auto probe = [&]() -> asio::awaitable<bool> {
    co_return (co_await in.leadership->leader_term()).has_value();
  };
  return in.rt->block_on(probe());
}

// Polls with a 1 ms pause, so a measured failover can come out longer by about that pause and one
// check.
void wait_term(Instance& in) {
  while (!has_term(in)) std::this_thread::sleep_for(1ms);
}

// A fresh random name per iteration keeps keys and leases left by an earlier one out of this
// election.
std::string election_name() {
  std::random_device rd;
  return "/nusk-bench/failover/" + std::to_string(rd()) + "/election";
}

// An unset variable gives null, on which the callers return. An empty one gives a non-null
// pointer, but the skip already marked makes the timing loop run zero times.
const char* endpoint_or_skip(benchmark::State& state) {
  const char* ep = std::getenv("NUSK_TEST_ETCD_ENDPOINT");
  if (!ep || !*ep) state.SkipWithError("NUSK_TEST_ETCD_ENDPOINT is not set");
  return ep;
}

void BM_FailoverAfterResign(benchmark::State& state) {
  const char* ep = endpoint_or_skip(state);
  if (!ep) return;
  for (auto _ : state) {
    std::string election = election_name();
    Instance a = start(ep, election, "127.0.0.1:1");
    wait_term(a);
    Instance b = start(ep, election, "127.0.0.1:2");
    // Gives b time to line up behind a, so that its own start-up is not part of the measured time.
    std::this_thread::sleep_for(500ms);
    // Taken before stop_campaign, so the resignation itself counts towards the failover.
    auto lost = std::chrono::steady_clock::now();
    a.rt->block_on(a.leadership->stop_campaign());
    wait_term(b);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count());
    b.rt->block_on(b.leadership->stop_campaign());
  }
}

void BM_FailoverAfterCrash(benchmark::State& state) {
  const char* ep = endpoint_or_skip(state);
  if (!ep) return;
  for (auto _ : state) {
    std::string election = election_name();
    int ready[2];
    if (pipe(ready) != 0) std::abort();
    // Fork comes before this iteration starts a runtime in the parent: a child gets only the
    // calling thread, so it builds its own runtime after the fork.
    pid_t pid = fork();
    if (pid == 0) {
      // The leader: campaigns, says when it leads, then waits to be killed.
      Instance a = start(ep, election, "127.0.0.1:1");
      wait_term(a);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(3);
      for (;;) pause();
    }
    char c;
    // Blocks until the child's byte arrives, so b joins only after the child leads.
    if (read(ready[0], &c, 1) != 1) std::abort();
    Instance b = start(ep, election, "127.0.0.1:2");
    std::this_thread::sleep_for(500ms);
    auto lost = std::chrono::steady_clock::now();
    // SIGKILL cannot be caught, so nothing resigns or revokes. A 10 s lease last renewed 3 s
    // before the kill lapses about 7 s after it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    wait_term(b);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count());
    b.rt->block_on(b.leadership->stop_campaign());
    close(ready[0]);
    close(ready[1]);
  }
}

}  // namespace

// Manual time leaves the set-up and the 500 ms pause out of the result; the iteration counts are
// fixed because each one takes seconds of real time.
BENCHMARK(BM_FailoverAfterResign)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailoverAfterCrash)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
