// Write and read of a shard-manifest-sized document: 10,000 fragment entries,
// each a fragment with two segments and a property, a pair and a share.

#include <benchmark/benchmark.h>

#include "components/nusk_grpc/json/schema_json.hpp"

namespace {

using nusk::grpc::FragMeta;
using nusk::grpc::FragProperty;

struct Entry {
  FragMeta f;
  std::pair<uint64_t, uint64_t> c;
  double p = 1.0;
};
struct Manifest {
  std::vector<Entry> fragments;
  uint64_t first_l0 = 0;
  uint64_t first_l1 = 0;
};

}  // namespace

// The unnamed namespace is closed around these specializations because they must be declared in a
// namespace that encloses nusk::json. They also have to come before the first to_json or from_json
// of a Manifest.
template <>
struct nusk::json::Record<Entry> {
  static constexpr std::string_view name = "SplittableFrag";
  static constexpr auto fields() {
    return std::tuple{field("f", &Entry::f), field("c", &Entry::c), field("p", &Entry::p)};
  }
};
template <>
struct nusk::json::Record<Manifest> {
  static constexpr std::string_view name = "ShardManifest";
  static constexpr auto fields() {
    return std::tuple{field("fragments", &Manifest::fragments), field("first_l0", &Manifest::first_l0),
                      field("first_l1", &Manifest::first_l1)};
  }
};

namespace {

// The eight bytes go highest first, so keys sort bytewise in the order of their numbers. They are
// raw bytes, not digits: 300 ends in 01 2c after six zero bytes, so the document's strings hold
// zero and non-ASCII bytes.
std::string key(uint64_t i) {
  std::string k = "t_123456_r_";
  for (int b = 7; b >= 0; --b) k.push_back(static_cast<char>((i >> (b * 8)) & 0xff));
  return k;
}

// The content depends only on n, so the write, read and round-trip cases work on the same
// document.
Manifest make_manifest(size_t n) {
  Manifest m;
  for (size_t i = 0; i < n; ++i) {
    Entry e;
    e.f.format_version = 2;
    e.f.frag_path = "tables/123456/indexes/7/frags/" + std::to_string(1000000 + i) + ".frag";
    e.f.has_deleted_set = i % 3 == 0;
    // The second string takes just 17 different values over the entries, and the second segment
    // leaves it empty.
    e.f.segs = {{"seg-" + std::to_string(i), "del-" + std::to_string(i % 17)},
                {"seg-b-" + std::to_string(i), ""}};
    // Entry i covers keys i*100 to i*100+99, so neighbours do not overlap: entry 1 has 100, 150
    // and 199.
    e.f.property = FragProperty{64u << 20, 100000 + i, key(i * 100), key(i * 100 + 50), key(i * 100 + 99)};
    e.c = {i, i + 1};
    // Alternates a fraction with a whole number, so both forms of a double are written and read.
    e.p = i % 2 ? 1.0 : 0.5;
    m.fragments.push_back(std::move(e));
  }
  // For 10,000 entries these are 5000 and 2500.
  m.first_l0 = n / 2;
  m.first_l1 = n / 4;
  return m;
}

void BM_WriteManifest(benchmark::State& state) {
  Manifest m = make_manifest(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = nusk::json::to_json(m);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  // The manifest does not change between iterations, so the last size stands for them all.
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteManifest)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ReadManifest(benchmark::State& state) {
  std::string s = nusk::json::to_json(make_manifest(static_cast<size_t>(state.range(0))));
  // Destroying the parsed manifest at the end of the body is part of the measured time.
  for (auto _ : state) {
    auto r = nusk::json::from_json<Manifest>(s);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ReadManifest)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RoundTripManifest(benchmark::State& state) {
  Manifest m = make_manifest(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The text is a temporary, so its allocation and release are timed along with both
    // conversions.
    auto r = nusk::json::from_json<Manifest>(nusk::json::to_json(m));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RoundTripManifest)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
