/*
 * Checks how a reader is chosen from a list and how the factory maps a strategy text to a
 * scheduler. The two strategy tests build lists with readers() and look at the chosen address
 * through pick(), which turns an empty choice into "none". No connection is made: the records get
 * a null client factory and only their address is read.
 */
#include "src/meta/reader/cache_scheduler/cache_scheduler.hpp"

#include <gtest/gtest.h>

#include "src/meta/reader/reader_pool/reader_node.hpp"

namespace nusk::meta::reader::cache_scheduler {
namespace {

std::vector<ReaderRef> readers(std::vector<std::string> addrs) {
  std::vector<ReaderRef> out;
  auto time = rt::TimeSource::system();
  for (auto& a : addrs)
    out.push_back(
        std::make_shared<reader_pool::ReaderNodeMeta>(a, "e", grpc::ReaderNodeStatus{}, time, nullptr));
  return out;
}
std::string pick(const ReaderCacheScheduler& s, const std::vector<ReaderRef>& rs) {
  auto r = s.select_reader(rs);
  return r ? (*r)->addr() : "none";
}

TEST(CacheScheduler, FactoryChoosesByLowerCasedWholeText) {
  struct Case {
    std::string text;
    std::string name;
  };
  // The text is lower-cased but not trimmed, so a space at either end or a hyphen for the
  // underscore falls through to random.
  for (const Case& c : std::vector<Case>{{"round_robin", "round_robin"},
                                         {"ROUND_ROBIN", "round_robin"},
                                         {"RoundRobin", "round_robin"},
                                         {"roundrobin", "round_robin"},
                                         {"round-robin", "random"},
                                         {" round_robin", "random"},
                                         {"round_robin ", "random"},
                                         {"", "random"},
                                         {"random", "random"},
                                         {"whatever", "random"}})
    EXPECT_EQ(CacheSchedulerFactory::create_cache_scheduler(c.text)->name(), c.name) << '"' << c.text << '"';
}

TEST(CacheScheduler, RoundRobinRotatesOverPositionsAndEmptyListsDoNotMoveIt) {
  RoundRobinCacheScheduler s;
  auto abc = readers({"A", "B", "C"});
  EXPECT_EQ(pick(s, {}), "none");
  EXPECT_EQ(s.counter(), 0u);
  std::string seq;
  for (int i = 0; i < 6; ++i) seq += pick(s, abc);
  EXPECT_EQ(seq, "ABCABC");
  auto one = readers({"X"});
  // The counter stands at 6 and goes on across lists of other lengths: 6 mod 1 = 0 picks X and
  // leaves 7.
  EXPECT_EQ(pick(s, one), "X");
  EXPECT_EQ(s.counter(), 7u);
  s.set_counter(4);
  // 4 mod 2 = 0, hence A, and the counter moves to 5.
  EXPECT_EQ(pick(s, readers({"A", "B"})), "A");
  EXPECT_EQ(s.counter(), 5u);
  s.set_counter(UINT64_MAX);
  EXPECT_EQ(pick(s, abc), "A");  // 2^64-1 mod 3 = 0
  EXPECT_EQ(s.counter(), 0u);
  EXPECT_EQ(fmt::format("{:?}", debug_fmt::dbg(s)), "RoundRobinCacheScheduler { counter: 0 }");
}

TEST(CacheScheduler, RandomPicksFromTheListOnly) {
  RandomCacheScheduler s;
  EXPECT_EQ(pick(s, {}), "none");
  auto ab = readers({"A", "B"});
  std::set<std::string> seen;
  // If both readers are equally likely, 200 draws miss one of them with a chance of about 2^-199.
  for (int i = 0; i < 200; ++i) seen.insert(pick(s, ab));
  EXPECT_EQ(seen, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(fmt::format("{:?}", debug_fmt::dbg(s)), "RandomCacheScheduler");
}

}  // namespace
}  // namespace nusk::meta::reader::cache_scheduler
