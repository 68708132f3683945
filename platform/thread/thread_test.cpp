/*
 * Runs real threads and joins each one before reading what its work wrote into the test's locals;
 * the join is what lets those plain variables be shared without a lock.
 */
#include "platform/thread/thread.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nusk::thread {
namespace {

TEST(Thread, NamedThreadSeesItsNameIdAndStack) {
  std::optional<std::string> seen;
  uint64_t seen_id = 0;
  bool main = true;
  pthread_attr_t attr;
  size_t stack = 0;
  auto h = Builder().name("pool::worker").stack_size(1 << 20).spawn([&] {
    seen = current_name();
    seen_id = current_id();
    main = is_main_thread();
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(h.has_value());
  uint64_t id = h->id();
  ASSERT_TRUE(h->join().has_value());
  EXPECT_EQ(seen, "pool::worker");
  EXPECT_EQ(seen_id, id);
  // This call numbers the test's own thread from the same counter, so the two ids cannot match.
  EXPECT_NE(seen_id, current_id());
  EXPECT_FALSE(main);
  EXPECT_GE(stack, size_t{1} << 20);
}

TEST(Thread, UnnamedThreadsAndIdsNeverRepeat) {
  // Starts non-empty, so the check below proves that the thread stored an absent name.
  std::optional<std::string> seen = "x";
  uint64_t a = 0, b = 0;
  auto h1 = Builder().spawn([&] {
    seen = current_name();
    a = current_id();
  });
  ASSERT_TRUE(h1->join().has_value());
  auto h2 = Builder().spawn([&] { b = current_id(); });
  ASSERT_TRUE(h2->join().has_value());
  EXPECT_FALSE(seen.has_value());
  EXPECT_NE(a, b);
  // Holds only if NUSK_MIN_STACK is not set to another number in the test's environment.
  EXPECT_EQ(default_stack_size(), size_t{2} * 1024 * 1024);
}

TEST(Thread, FailedWorkIsReportedByJoin) {
  auto h = Builder().name("f").spawn([] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(h.has_value());
  auto st = h->join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "thread failed: boom");
  // join() empties the handle even when the work failed.
  EXPECT_FALSE(h->joinable());
}

TEST(Thread, TestBodyRunsOnMainThread) {
  EXPECT_TRUE(is_main_thread());
  EXPECT_FALSE(current_name().has_value());
}

}  // namespace
}  // namespace nusk::thread
