/*
 * Checks the error texts, the derived and live allocator statistics, and the registration of
 * threads. The tests also run in a build without jemalloc: there the statistics must fail cleanly
 * or the test is skipped, while the registration checks still apply, with null counters. The
 * thread map is shared by the whole process, so a test that registers a thread must unregister it
 * again; the last test expects the map to be empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "components/quarn_alloc/error.hpp"
#include "components/quarn_alloc/imp.hpp"
#include "platform/thread/thread.hpp"

#if NUSK_HAVE_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace quarn_alloc {
namespace {

using error::ProfError;

TEST(ProfError, DisplayAndDebugTexts) {
  struct Case {
    ProfError e;
    std::string display, debug;
  };
  // The length is given because the text holds a NUL; without it the string would end after "ab".
  std::string nul("ab\0c", 4);
  std::vector<Case> cases{
      {ProfError::mem_profiling_not_enabled(), "mem-profiling was not enabled", "MemProfilingNotEnabled"},
      {ProfError::jemalloc_error("EINVAL"), "jemalloc error EINVAL", "JemallocError(\"EINVAL\")"},
      {ProfError::io_error(std::error_code(ENOENT, std::generic_category())),
       "io error occurred Os { code: 2, kind: NotFound, message: \"No such file or directory\" }",
       "IoError(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {ProfError::path_encoding_error("/tmp/\xff\"x"),
       "Dump target path \"/tmp/\\xFF\\\"x\" is not unicode encoding",
       "PathEncodingError(\"/tmp/\\xFF\\\"x\")"},
      {ProfError::path_with_nul_error(2, nul),
       "Dump target path NulError(2, [97, 98, 0, 99]) contain an internal 0 byte",
       "PathWithNulError(NulError(2, [97, 98, 0, 99]))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

// Bytes that start no well-formed UTF-8 sequence (overlong forms, surrogates,
// code points above U+10FFFF) are escaped one by one, never copied.
TEST(ProfError, QuotedDebugEscapesMalformedUtf8) {
  // A rejected lead byte does not take its followers along. In E0 80 AF the E0 is escaped first,
  // then 80 and AF each fail on their own as stray continuation bytes. The last case holds valid
  // sequences of two and four bytes, which pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"\xc0\x80", "\"\\xC0\\x80\""},
      {"a\xe0\x80\xaf", "\"a\\xE0\\x80\\xAF\""},
      {"\xed\xa0\x80", "\"\\xED\\xA0\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xF4\\x90\\x80\\x80\""},
      {"\xf5\x80\x80\x80", "\"\\xF5\\x80\\x80\\x80\""},
      {"\xc3\xa9\xf4\x8f\xbf\xbf", "\"\xc3\xa9\xf4\x8f\xbf\xbf\""},  // é U+10FFFF as they are
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(error::quoted_debug(in), out) << testing::PrintToString(in);
}

TEST(AllocStats, DerivedFiguresSaturateAtZero) {
  // 100 - 30 leaves 70, and 70 - 20 leaves 50.
  EXPECT_EQ(imp::dirty_bytes(100, 30, 20), 50u);
  EXPECT_EQ(imp::dirty_bytes(100, 80, 30), 0u);  // active + metadata > resident
  // Here the first step already clamps, since active exceeds resident.
  EXPECT_EQ(imp::dirty_bytes(10, 30, 0), 0u);
  EXPECT_EQ(imp::fragmentation_bytes(100, 60), 40u);
  EXPECT_EQ(imp::fragmentation_bytes(60, 100), 0u);
}

TEST(AllocStats, GlobalStatisticsInOrder) {
  auto stats = imp::fetch_stats();
  // Without jemalloc both fetches must report an error. The skip leaves the test, so the missing
  // value is not read below.
  if (!imp::stats_available()) {
    ASSERT_FALSE(stats.has_value());
    EXPECT_FALSE(imp::fetch_arena_count().has_value());
    GTEST_SKIP() << "jemalloc is not the allocator of this build";
  }
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  std::vector<std::string_view> names;
  for (auto& [n, v] : *stats) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string_view>{"allocated", "active", "metadata", "resident", "mapped",
                                                  "retained", "dirty", "fragmentation"}));
  auto v = [&](size_t i) { return (*stats)[i].second; };
  EXPECT_GT(v(0), 0u);
  // Equality holds exactly because the inputs and the derived figure come from one call and one
  // snapshot. The indexes follow the order of the names above.
  EXPECT_EQ(v(6), imp::dirty_bytes(v(3), v(1), v(2)));
  EXPECT_EQ(v(7), imp::fragmentation_bytes(v(1), v(0)));
  EXPECT_GT(*imp::fetch_arena_count(), 0u);
  auto arena0 = imp::profiling::fetch_arena_stats(0);
  EXPECT_GT(arena0.mapped, 0u);
  // An index far beyond the existing arenas, so every read fails and counts as 0.
  auto none = imp::profiling::fetch_arena_stats(1u << 30);
  EXPECT_EQ(none.resident + none.mapped + none.retained, 0u);
}

TEST(AllocStats, AllocationMovesTheCountersUp) {
  if (!imp::stats_available()) GTEST_SKIP() << "jemalloc is not the allocator of this build";
  // 32 MiB, or 33554432 bytes, large enough to stand out from the small allocations made around
  // it.
  constexpr size_t kBytes = 32 << 20;
  uint64_t before_global = 0, after_global = 0;
  std::optional<uint64_t> a0, a1, d1, d2;
  // The probe has a thread of its own, so its counters move only with the work done here.
  auto h = nusk::thread::Builder().name("alloc-probe").spawn([&] {
    imp::add_thread_memory_accessor();
    // Returns a copy of the entry and lets go of the map's lock at once; the counter is then read
    // through the copied pointer, on the thread that owns it.
    auto acc = [] { return imp::THREAD_MEMORY_MAP.lock()->at(nusk::thread::current_id()); };
    before_global = (*imp::fetch_stats())[0].second;
    a0 = acc().read_allocated();
    // The volatile pointer keeps the compiler from removing the malloc and free pair as unused.
    void* volatile p = std::malloc(kBytes);
    // Only the first 4096 bytes are written. The counters go by the bytes requested, not by the
    // memory touched.
    std::memset(p, 1, 4096);
    after_global = (*imp::fetch_stats())[0].second;
    a1 = acc().read_allocated();
    d1 = acc().read_deallocated();
    std::free(p);
    d2 = acc().read_deallocated();
    imp::remove_thread_memory_accessor();
  });
  ASSERT_TRUE(h->join().has_value());
  ASSERT_TRUE(a0 && a1 && d1 && d2);
  // At least, not exactly: fetch_stats and the map copies allocate memory on this thread as well.
  EXPECT_GE(*a1 - *a0, kBytes);
  EXPECT_GE(*d2 - *d1, kBytes);
  EXPECT_GE(after_global - before_global, kBytes);
}

TEST(AllocStats, ProfilingIsBuiltInButInactive) {
#if NUSK_HAVE_JEMALLOC
  // Both start at the opposite of the expected value, so a read that wrote nothing could not pass.
  bool prof = false, active = true;
  size_t len = sizeof(bool);
  ASSERT_EQ(mallctl("opt.prof", &prof, &len, nullptr, 0), 0);
  ASSERT_EQ(mallctl("prof.active", &active, &len, nullptr, 0), 0);
  EXPECT_TRUE(prof);
  EXPECT_FALSE(active);
#else
  GTEST_SKIP() << "jemalloc is not the allocator of this build";
#endif
}

TEST(ThreadMemoryMap, RegistrationNamesAndIdempotence) {
  // The test body runs on the unnamed main thread.
  imp::add_thread_memory_accessor();
  uint64_t main_id = nusk::thread::current_id();
  EXPECT_EQ(imp::THREAD_MEMORY_MAP.lock()->at(main_id).thread_name, "main");
  // Without jemalloc the thread is still registered, but its counter pointer is null.
  EXPECT_EQ(imp::THREAD_MEMORY_MAP.lock()->at(main_id).allocated != nullptr, imp::stats_available());
  imp::remove_thread_memory_accessor();
  EXPECT_FALSE(imp::THREAD_MEMORY_MAP.lock()->contains(main_id));

  std::string first_name, unnamed_name;
  size_t size_after_stray_remove = 0;
  auto h = nusk::thread::Builder().name("first").spawn([&] {
    imp::add_thread_memory_accessor();
    // The rename comes between two registrations. The second returns early on the existing entry,
    // so the stored name stays "first".
    nusk::thread::set_current_name("second");
    imp::add_thread_memory_accessor();
    first_name = imp::THREAD_MEMORY_MAP.lock()->at(nusk::thread::current_id()).thread_name;
    imp::remove_thread_memory_accessor();
  });
  ASSERT_TRUE(h->join().has_value());
  // Built without a name and not the main thread, which leads to the "<unknown>" fallback.
  auto u = nusk::thread::Builder().spawn([&] {
    imp::remove_thread_memory_accessor();  // never registered: nothing changes
    size_after_stray_remove = imp::THREAD_MEMORY_MAP.lock()->size();
    imp::add_thread_memory_accessor();
    unnamed_name = imp::THREAD_MEMORY_MAP.lock()->at(nusk::thread::current_id()).thread_name;
    imp::remove_thread_memory_accessor();
  });
  ASSERT_TRUE(u->join().has_value());
  EXPECT_EQ(first_name, "first");
  EXPECT_EQ(unnamed_name, "<unknown>");
  // Zero shows two things: the stray removal was harmless, and the threads before this one removed
  // their entries.
  EXPECT_EQ(size_after_stray_remove, 0u);
  EXPECT_TRUE(imp::THREAD_MEMORY_MAP.lock()->empty());
  EXPECT_TRUE(imp::thread_allocate_exclusive_arena().has_value());
  EXPECT_TRUE(imp::THREAD_ARENA_MAP.lock()->empty());
}

}  // namespace
}  // namespace quarn_alloc
