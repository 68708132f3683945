// Edge coverage for libFuzzer from g++-instrumented code. g++ offers only
// -fsanitize-coverage=trace-pc (a call per basic block) and trace-cmp, while
// libFuzzer reads inline 8-bit counters; this file turns each call into a
// counter bump, the counter chosen by a hash of the calling address, and
// registers the counter table with libFuzzer. The instrumented objects have
// their __sanitizer_cov_trace_pc calls renamed to nusk_fuzz_trace_pc (the
// runtime's own hook of that name aborts). This file must itself be
// compiled without coverage instrumentation.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* pcs_beg, const uintptr_t* pcs_end);

namespace {

constexpr size_t kCounters = size_t{1} << 18;
alignas(64) uint8_t counters[kCounters];
// (pc, flags) pairs, one per counter; the "pc" is the counter's index.
uintptr_t pc_table[2 * kCounters];

[[gnu::constructor]] void register_counters() {
  for (size_t i = 0; i < kCounters; ++i) pc_table[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
}

}  // namespace

extern "C" [[gnu::no_sanitize_address]] void nusk_fuzz_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uint64_t h = uint64_t(pc) * 0x9E3779B97F4A7C15ull;
  counters[h >> (64 - 18)]++;
}
