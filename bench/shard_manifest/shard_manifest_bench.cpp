// Costs of the manifest operations every shard change goes through, over
// manifests of 1,000 to 100,000 fragments (10,000 is the reference size).
//
// glibc hands the freed top of its heap back to the kernel after every
// iteration, so each iteration pays its page faults again; on virtual machines
// that dominates the figures. For steady numbers (the service links jemalloc):
//   GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000:glibc.malloc.mmap_threshold=4000000000
//   (same line) bench_shard_manifest 2>/dev/null
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "src/common/shard/manifest.hpp"
#include "src/common/shard/manifest_json.hpp"
#include "src/meta/shard_info/shard_info.hpp"

namespace {

using namespace nusk::common::shard;
using nusk::grpc::FragMeta;

FragMeta frag(size_t i) {
  FragMeta f;
  f.format_version = 1;
  f.frag_path = fmt::format("t_1/idx_1/shard_9/frag_{:08}.frag", i);
  f.segs = {{fmt::format("seg_{:08}", i), ""}, {fmt::format("seg_{:08}b", i), "del_1"}};
  // Disjoint handle intervals in key order, 8-byte big-endian row handles.
  auto key = [](uint64_t v) {
    std::string k(8, '\0');
    for (int b = 0; b < 8; ++b) k[7 - b] = static_cast<char>((v >> (8 * b)) & 0xff);
    return k;
  };
  f.property = nusk::grpc::FragProperty{64u << 20, 100000, key(i * 1000 + 1), key(i * 1000 + 500),
                                        key(i * 1000 + 999)};
  return f;
}

// n fragments: 10% base, 10% level 1, the rest level 0.
ShardManifest manifest(size_t n) {
  ShardManifest m;
  m.fragments.reserve(n);
  for (size_t i = 0; i < n; ++i)
    m.fragments.push_back(SplittableFrag{frag(i), {9, i}, i % 7 == 0 ? 0.5 : 1.0});
  m.first_l1 = n / 10;
  m.first_l0 = n / 5;
  return m;
}

// A delta append of one fragment: the update with its copied manifest.
void BM_ProcessAppendDelta(benchmark::State& st) {
  nusk::meta::shard_info::ShardInfo s;
  s.range = HandleRange::whole();
  s.manifest = manifest(static_cast<size_t>(st.range(0)));
  nusk::grpc::AppendDeltaFragMetaRequest req;
  req.frag_metas = {frag(static_cast<size_t>(st.range(0)) + 1)};
  req.last_cdc_file = "t_1/cdc/CDC00000042.json";
  for (auto _ : st) benchmark::DoNotOptimize(s.process_append_delta(req));
  st.SetComplexityN(st.range(0));
}

void BM_SpliceLevel0(benchmark::State& st) {
  // Copy, then replace the first ten level-0 entries by two outputs.
  auto m = manifest(static_cast<size_t>(st.range(0)));
  std::vector<SplittableFrag> input(m.fragments.begin() + static_cast<ptrdiff_t>(m.first_l0),
                                    m.fragments.begin() + static_cast<ptrdiff_t>(m.first_l0) + 10);
  std::vector<SplittableFrag> output = {SplittableFrag{frag(1'000'000), {9, 2}, 1.0},
                                        SplittableFrag{frag(1'000'001), {9, 2}, 1.0}};
  for (auto _ : st) {
    ShardManifest copy = m;
    if (!copy.splice(input, output)) st.SkipWithError("splice failed");
    benchmark::DoNotOptimize(copy);
  }
  st.SetComplexityN(st.range(0));
}

void BM_SplitKey(benchmark::State& st) {
  // Worst case: only the last entry's middle handle lies inside the range.
  auto m = manifest(static_cast<size_t>(st.range(0)));
  HandleRange r{RangeBound::key(m.fragments.back().f.property->min_handle), RangeBound::pos_inf()};
  for (auto _ : st) benchmark::DoNotOptimize(m.compute_split_points(r));
  st.SetComplexityN(st.range(0));
}

void BM_WriteDocument(benchmark::State& st) {
  auto m = manifest(static_cast<size_t>(st.range(0)));
  size_t bytes = 0;
  for (auto _ : st) {
    auto doc = write_manifest_document(m);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  st.counters["doc_bytes"] = static_cast<double>(bytes);
  st.SetComplexityN(st.range(0));
}

void BM_ReadDocument(benchmark::State& st) {
  auto doc = write_manifest_document(manifest(static_cast<size_t>(st.range(0))));
  for (auto _ : st) {
    auto m = read_manifest_document(doc);
    if (!m) st.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  st.SetComplexityN(st.range(0));
}

void BM_DocumentRoundTrip(benchmark::State& st) {
  auto m = manifest(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    auto back = read_manifest_document(write_manifest_document(m));
    if (!back) st.SkipWithError("read failed");
    benchmark::DoNotOptimize(back);
  }
  st.SetComplexityN(st.range(0));
}

void BM_TrimForSplit(benchmark::State& st) {
  auto m = manifest(static_cast<size_t>(st.range(0)));
  auto keys = m.compute_split_points(HandleRange::whole());
  HandleRange left{RangeBound::neg_inf(), RangeBound::key(keys.at(0))};
  for (auto _ : st) {
    ShardManifest copy = m;
    copy.trim_fragments(left, 2);
    benchmark::DoNotOptimize(copy);
  }
  st.SetComplexityN(st.range(0));
}

void BM_Merge(benchmark::State& st) {
  auto n = static_cast<size_t>(st.range(0));
  auto a = manifest(n / 2);
  ShardManifest b;
  for (size_t i = n / 2; i < n; ++i) b.fragments.push_back(SplittableFrag{frag(i), {8, i}, 1.0});
  b.first_l1 = b.first_l0 = b.fragments.size() / 10;
  for (auto _ : st) {
    ShardManifest copy = a;
    if (!copy.merge(b)) st.SkipWithError("merge failed");
    benchmark::DoNotOptimize(copy);
  }
  st.SetComplexityN(st.range(0));
}

#define SIZES RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMicrosecond)->Complexity()
BENCHMARK(BM_ProcessAppendDelta)->SIZES;
BENCHMARK(BM_SpliceLevel0)->SIZES;
BENCHMARK(BM_SplitKey)->SIZES;
BENCHMARK(BM_TrimForSplit)->SIZES;
BENCHMARK(BM_Merge)->SIZES;
BENCHMARK(BM_WriteDocument)->SIZES;
BENCHMARK(BM_ReadDocument)->SIZES;
BENCHMARK(BM_DocumentRoundTrip)->SIZES;

}  // namespace

BENCHMARK_MAIN();
