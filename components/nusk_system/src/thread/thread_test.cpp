/*
 * Checks how tags are cut from thread names, how the name map is filled, and what spawn_wrapper
 * sets up and takes down again. Values seen inside a thread are written to locals captured by
 * reference and read only after join, which orders the accesses and keeps the locals alive. The
 * maps and hooks are global to the process, so state left by one test is visible to the next.
 */
#include "components/nusk_system/src/thread/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "components/nusk_system/src/thread_group/thread_group.hpp"

namespace nusk_system::system_mod::thread {
namespace {

using nusk::thread::Builder;

std::optional<std::string> tag_on_thread(std::optional<std::string> name) {
  // Starts with a value, so an expected nullopt proves that the thread really wrote it.
  std::optional<std::string> tag = "unset";
  Builder b;
  if (name) b.name(*name);
  EXPECT_TRUE(b.spawn([&] { tag = get_tag_from_thread_name(); })->join().has_value());
  return tag;
}

TEST(ThreadTag, TextAfterTheLastSeparator) {
  EXPECT_EQ(tag_on_thread("timer"), std::nullopt);
  EXPECT_EQ(tag_on_thread("pool::worker"), "worker");
  EXPECT_EQ(tag_on_thread("a::b::c"), "c");
  EXPECT_EQ(tag_on_thread("a::"), "");
  EXPECT_EQ(tag_on_thread(std::nullopt), std::nullopt);
  EXPECT_EQ(get_tag_from_thread_name(), std::nullopt);  // the unnamed main thread is "main"
}

TEST(ThreadNameMap, MainIsRecordedUnnamedIsNot) {
  add_thread_name_to_map();
  uint32_t tid = nusk::thread::current_kernel_tid();
  EXPECT_EQ(THREAD_NAME_HASHMAP.lock()->at(tid), "main");
  remove_thread_name_from_map();
  EXPECT_FALSE(THREAD_NAME_HASHMAP.lock()->contains(tid));
  // Compares sizes, because an unnamed thread has no name to look for in the map.
  size_t before = THREAD_NAME_HASHMAP.lock()->size();
  size_t during = 0;
  ASSERT_TRUE(Builder()
                  .spawn([&] {
                    add_thread_name_to_map();
                    during = THREAD_NAME_HASHMAP.lock()->size();
                  })
                  ->join()
                  .has_value());
  EXPECT_EQ(during, before);
}

TEST(SpawnWrapper, RegistersWhileRunningAndCleansUpEitherWay) {
  // Hooks cannot be removed and run for wrapped threads of later tests too, so what they touch
  // must outlive this test. The vector needs no lock of its own, as hooks run under the hook
  // mutex.
  static std::atomic<int> hook_calls{0};
  static std::vector<int> order;
  add_thread_start_hook([] {
    ++hook_calls;
    order.push_back(1);
  });
  add_thread_start_hook([] { order.push_back(2); });
  auto props = std::make_shared<thread_group::GroupProperties>();
  thread_group::set_properties(props);

  std::string recorded_name, accessor_name;
  std::shared_ptr<thread_group::GroupProperties> seen_props;
  uint32_t tid = 0;
  uint64_t id = 0;
  auto h = StdThreadBuildWrapper::spawn_wrapper(Builder().name("wrapped::x"), [&] {
    tid = nusk::thread::current_kernel_tid();
    id = nusk::thread::current_id();
    // at() throws if the entry is missing, which would surface as a failed join.
    recorded_name = THREAD_NAME_HASHMAP.lock()->at(tid);
    accessor_name = quarn_alloc::imp::THREAD_MEMORY_MAP.lock()->at(id).thread_name;
    seen_props = thread_group::current_properties();
  });
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(h->join().has_value());
  EXPECT_EQ(recorded_name, "wrapped::x");
  EXPECT_EQ(accessor_name, "wrapped::x");
  EXPECT_EQ(seen_props, props);
  EXPECT_EQ(hook_calls.load(), 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(THREAD_NAME_HASHMAP.lock()->contains(tid));
  EXPECT_FALSE(quarn_alloc::imp::THREAD_MEMORY_MAP.lock()->contains(id));

  // The first run left seen_props non-null, so finding it null afterwards shows that the second
  // thread inherited the empty properties.
  thread_group::set_properties(nullptr);
  auto failing = StdThreadBuildWrapper::spawn_wrapper(Builder().name("failing"), [&] {
    tid = nusk::thread::current_kernel_tid();
    id = nusk::thread::current_id();
    seen_props = thread_group::current_properties();
    throw std::runtime_error("work failed");
  });
  auto st = failing->join();
  ASSERT_FALSE(st.has_value());
  // The exception leaves the work, passes through the cleanup and reaches the joiner as an error.
  EXPECT_EQ(st.error().message(), "thread failed: work failed");
  EXPECT_EQ(seen_props, nullptr);
  EXPECT_FALSE(THREAD_NAME_HASHMAP.lock()->contains(tid));
  EXPECT_FALSE(quarn_alloc::imp::THREAD_MEMORY_MAP.lock()->contains(id));
}

TEST(SpawnWrapper, ConcurrentThreadsKeepTheMapsConsistent) {
  std::vector<nusk::thread::JoinHandle> hs;
  for (int i = 0; i < 8; ++i)
    hs.push_back(*StdThreadBuildWrapper::spawn_wrapper(Builder().name("w::" + std::to_string(i)), [] {
      // Keeps the map's lock busy while other threads add and remove their names.
      for (int k = 0; k < 50; ++k) (void)THREAD_NAME_HASHMAP.lock()->size();
    }));
  for (auto& h : hs) ASSERT_TRUE(h.join().has_value());
  // Holds only if nothing else in the process is still registered.
  EXPECT_TRUE(quarn_alloc::imp::THREAD_MEMORY_MAP.lock()->empty());
}

}  // namespace
}  // namespace nusk_system::system_mod::thread
