/*
 * Runs the profiler end to end on a thread with a known name and a known hot function: sampled
 * counts are folded into lines, drawn as an SVG and encoded, and the function's name has to
 * survive the text steps. The other tests cover refused frequencies and the flame graph's
 * escaping. Sampler state is process-wide, so a test that starts one has to stop it before another
 * can start.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <thread>

#include "platform/profiling/pprof.hpp"
#include "platform/profiling/sampler.hpp"
#include "platform/profiling/symbols.hpp"

namespace nusk::profiling {

// Kept out of line so that it shows up as a frame of its own.
__attribute__((noinline)) uint64_t profiling_test_spin(std::atomic<bool>& stop) {
  uint64_t x = 1;
  while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1;
  return x;
}

namespace {

TEST(Sampler, SamplesABusyThreadWithItsNameAndStack) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    // PR_SET_NAME names the calling thread, so it has to run inside the thread itself.
    prctl(PR_SET_NAME, "spinner-1", 0, 0, 0);
    profiling_test_spin(stop);
  });
  auto sampler = Sampler::start({500, {"libc", "vdso"}});
  ASSERT_TRUE(sampler) << sampler.error().message();
  EXPECT_FALSE(Sampler::start({99, {}}));  // one at a time
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Report report = (*sampler)->stop();
  stop = true;
  busy.join();
  uint64_t spinner = 0;
  for (const auto& [key, count] : report.counts)
    if (key.thread_name == "spinner-1") spinner += count;
  // 500 samples per CPU second over 400 ms is about 200 for a thread with a core to itself; the
  // low bound leaves room for a loaded machine.
  EXPECT_GT(spinner, 20u);

  auto folded = fold_stacks(report, Symbols::process());
  bool found = false;
  for (const auto& line : folded)
    found =
        found || (line.rfind("spinner-1;", 0) == 0 && line.find("profiling_test_spin") != std::string::npos);
  EXPECT_TRUE(found);
  std::string svg = render_flamegraph(folded);
  EXPECT_NE(svg.find("profiling_test_spin"), std::string::npos);
  EXPECT_FALSE(encode_pprof(report, Symbols::process()).empty());
}

TEST(Sampler, RefusesFrequenciesOutOfRange) {
  // 0 and 1001 sit just outside the accepted 1 to 1000.
  EXPECT_FALSE(Sampler::start({0, {}}));
  EXPECT_FALSE(Sampler::start({kMaxFrequency + 1, {}}));
}

TEST(FlameGraph, EscapesNamesAndEmptyInput) {
  std::string svg = render_flamegraph({"t;a<b>&c;d 3", "t;a<b>&c 1"});
  EXPECT_NE(svg.find("a&lt;b&gt;&amp;c"), std::string::npos);
  EXPECT_EQ(svg.find("a<b>"), std::string::npos);
  EXPECT_NE(render_flamegraph({}).find("</svg>"), std::string::npos);
}

}  // namespace
}  // namespace nusk::profiling
