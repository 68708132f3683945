// Decoding and encoding of two request messages with our codec and with
// libprotobuf code generated from proto/, in one run; prints the ratios
// (libprotobuf time / our time, above 1 means ours is faster).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "components/nusk_grpc/messages/meta.hpp"
#include "meta.pb.h"

namespace {

namespace g = nusk::grpc;

// Appends `i` as 8 bytes, most significant first, to a 9-byte prefix, so keys sort bytewise in
// numeric order. The result is always 17 bytes and may hold zero bytes: key_of(1000) ends in 03 E8
// after six zeros.
std::string key_of(uint64_t i) {
  std::string k = "t_42_i_7_";
  for (int b = 7; b >= 0; --b) k.push_back(char((i >> (8 * b)) & 0xFF));
  return k;
}

g::AppendDeltaFragMetaRequest make_append(int frags) {
  g::AppendDeltaFragMetaRequest r;
  r.table_id = 42;
  r.index_id = 7;
  r.shard_id = 123456789;
  r.worker_node_addr = "http://10.0.12.34:7001";
  r.last_cdc_file = "cdc/t_42/2026-12-15/000000000123.parquet";
  for (int i = 0; i < frags; ++i) {
    g::FragMeta f;
    f.format_version = 3;
    f.frag_path = "s3://bucket/prefix/t_42/i_7/shard_123456789/frag_" + std::to_string(1000000 + i);
    // True for i = 0, 3, 6 and so on: 34 of 100 fragments.
    f.has_deleted_set = i % 3 == 0;
    // One segment with an empty second string and one with both set, so the message exercises both
    // cases.
    f.segs.push_back({"seg_" + std::to_string(i) + "_0", ""});
    f.segs.push_back({"seg_" + std::to_string(i) + "_1", "del_" + std::to_string(i)});
    g::FragProperty p;
    p.size = 64u * 1024 * 1024 + uint64_t(i) * 4099;
    p.count = 100000 + uint64_t(i) * 17;
    // Fragment i covers its own block of 1000 keys, so the ranges ascend without overlap: fragment
    // 2 gets 2000, 2500 and 2999.
    p.min_handle = key_of(uint64_t(i) * 1000);
    p.mid_handle = key_of(uint64_t(i) * 1000 + 500);
    p.max_handle = key_of(uint64_t(i) * 1000 + 999);
    f.property = p;
    r.frag_metas.push_back(std::move(f));
  }
  return r;
}

g::WorkerNodeHeartbeatRequest make_heartbeat(int shards) {
  g::WorkerNodeHeartbeatRequest r;
  r.addr = "http://10.0.12.34:7001";
  r.status = g::WorkerNodeStatus{0.37, 12ull * 1024 * 1024 * 1024};
  for (int i = 0; i < shards; ++i) {
    g::WorkerNodeShardStatus s;
    s.start_key = key_of(uint64_t(i) * 1000000);
    // Equal to the start key of shard i + 1, so the shards tile the key space without gaps.
    s.end_key = key_of(uint64_t(i + 1) * 1000000);
    s.shard_id = 1000000 + uint64_t(i);
    s.epoch = uint64_t(i % 5);
    s.seq = uint64_t(i) * 3 + 1;
    r.shards.push_back(std::move(s));
  }
  return r;
}

// Holds one message in both representations plus its wire bytes, and aborts unless libprotobuf
// reproduces those bytes exactly. Without that check the ratios could compare different work.
template <class Ours, class Theirs>
struct Fixture {
  // Must stay declared before `bytes`: members are initialized in declaration order, and `bytes`
  // is encoded from this one.
  Ours ours;
  Theirs theirs;
  std::string bytes;

  explicit Fixture(Ours m) : ours(std::move(m)), bytes(nusk::proto::encode(ours)) {
    // Also fills `theirs`, which the encoding cases then serialize, so the message is built by
    // hand only once.
    if (!theirs.ParseFromString(bytes)) std::abort();
    std::string back;
    theirs.SerializeToString(&back);
    if (back != bytes) {
      std::fprintf(stderr, "libprotobuf encodes the benchmark message differently\n");
      std::abort();
    }
  }
};

// Built on first use and then shared by the decode and encode cases. Callers fetch it before their
// loop starts, so the build is never timed.
auto& append_fixture() {
  static Fixture<g::AppendDeltaFragMetaRequest, nusk::AppendDeltaFragMetaRequest> f(make_append(100));
  return f;
}
auto& heartbeat_fixture() {
  static Fixture<g::WorkerNodeHeartbeatRequest, nusk::WorkerNodeHeartbeatRequest> f(make_heartbeat(1000));
  return f;
}

template <class F>
void decode_ours(benchmark::State& state, F& fx) {
  using M = decltype(fx.ours);
  for (auto _ : state) {
    // The message is created and destroyed within the iteration, so its allocations and their
    // release are part of the time.
    auto m = nusk::proto::decode<M>(fx.bytes);
    benchmark::DoNotOptimize(m);
  }
  // Both codecs count the same wire size, which makes their throughput figures comparable.
  state.SetBytesProcessed(int64_t(state.iterations() * fx.bytes.size()));
}

template <class F>
void decode_theirs(benchmark::State& state, F& fx) {
  using M = decltype(fx.theirs);
  for (auto _ : state) {
    // A fresh message each time, as in decode_ours; a reused one could keep its memory and skip
    // allocations.
    M m;
    bool ok = m.ParseFromString(fx.bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * fx.bytes.size()));
}

template <class F>
void encode_ours(benchmark::State& state, F& fx) {
  for (auto _ : state) {
    // Starts empty in each iteration, so growing the output buffer is timed for both codecs.
    std::string out;
    nusk::proto::encode(fx.ours, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * fx.bytes.size()));
}

template <class F>
void encode_theirs(benchmark::State& state, F& fx) {
  for (auto _ : state) {
    std::string out;
    fx.theirs.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * fx.bytes.size()));
}

// The reporter finds pairs by name: BM_, the case, then _Ours or _Libprotobuf. A case renamed here
// but not in print_ratios drops out of the table.
void BM_Decode_AppendDelta100_Ours(benchmark::State& s) { decode_ours(s, append_fixture()); }
void BM_Decode_AppendDelta100_Libprotobuf(benchmark::State& s) { decode_theirs(s, append_fixture()); }
void BM_Encode_AppendDelta100_Ours(benchmark::State& s) { encode_ours(s, append_fixture()); }
void BM_Encode_AppendDelta100_Libprotobuf(benchmark::State& s) { encode_theirs(s, append_fixture()); }
void BM_Decode_Heartbeat1000_Ours(benchmark::State& s) { decode_ours(s, heartbeat_fixture()); }
void BM_Decode_Heartbeat1000_Libprotobuf(benchmark::State& s) { decode_theirs(s, heartbeat_fixture()); }
void BM_Encode_Heartbeat1000_Ours(benchmark::State& s) { encode_ours(s, heartbeat_fixture()); }
void BM_Encode_Heartbeat1000_Libprotobuf(benchmark::State& s) { encode_theirs(s, heartbeat_fixture()); }

BENCHMARK(BM_Decode_AppendDelta100_Ours);
BENCHMARK(BM_Decode_AppendDelta100_Libprotobuf);
BENCHMARK(BM_Encode_AppendDelta100_Ours);
BENCHMARK(BM_Encode_AppendDelta100_Libprotobuf);
BENCHMARK(BM_Decode_Heartbeat1000_Ours);
BENCHMARK(BM_Decode_Heartbeat1000_Libprotobuf);
BENCHMARK(BM_Encode_Heartbeat1000_Ours);
BENCHMARK(BM_Encode_Heartbeat1000_Libprotobuf);

// Keeps the per-iteration CPU time of every run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Skips aggregates such as mean and median. A repeated run under the same name replaces the
      // earlier figure.
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nlibprotobuf time / our time (above 1: ours faster)\n");
    for (const char* name :
         {"Decode_AppendDelta100", "Encode_AppendDelta100", "Decode_Heartbeat1000", "Encode_Heartbeat1000"}) {
      auto ours = times_.find(std::string("BM_") + name + "_Ours");
      auto theirs = times_.find(std::string("BM_") + name + "_Libprotobuf");
      // A benchmark filter may leave out either half of a pair; such a case gets no row, and a
      // zero time is never a divisor.
      if (ours == times_.end() || theirs == times_.end() || ours->second <= 0) continue;
      // With 200 ns for ours and 500 ns for theirs this prints 2.50.
      std::printf("  %-24s %.2f\n", name, theirs->second / ours->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

// Each case `rounds` times in a function of its own, without the timing
// loop: under `valgrind --tool=callgrind` the inclusive cost of a case over
// `rounds` is its instruction count per call, the same on a loaded machine.
template <bool Counted, class F>
[[gnu::noipa]] void count_decode_ours(F& fx, int rounds) {
  using M = decltype(fx.ours);
  for (int i = 0; i < rounds; ++i) {
    auto m = nusk::proto::decode<M>(fx.bytes);
    benchmark::DoNotOptimize(m);
  }
}
// `Counted` is not used in the body; it only yields two separate instantiations, so the profile
// lists warm-up and counted calls apart. noipa keeps the compiler from inlining or merging them.
template <bool Counted, class F>
[[gnu::noipa]] void count_decode_theirs(F& fx, int rounds) {
  using M = decltype(fx.theirs);
  for (int i = 0; i < rounds; ++i) {
    M m;
    bool ok = m.ParseFromString(fx.bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(m);
  }
}
template <bool Counted, class F>
[[gnu::noipa]] void count_encode_ours(F& fx, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    std::string out;
    nusk::proto::encode(fx.ours, out);
    benchmark::DoNotOptimize(out);
  }
}
template <bool Counted, class F>
[[gnu::noipa]] void count_encode_theirs(F& fx, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    std::string out;
    fx.theirs.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
}

void count_rounds(int rounds) {
  // One call of each first, in functions of their own: the heap and the
  // thread's scratch reach their working size outside the counted calls.
  auto all = [&]<bool Counted>(int n) {
    count_decode_ours<Counted>(append_fixture(), n);
    count_decode_theirs<Counted>(append_fixture(), n);
    count_encode_ours<Counted>(append_fixture(), n);
    count_encode_theirs<Counted>(append_fixture(), n);
    count_decode_ours<Counted>(heartbeat_fixture(), n);
    count_decode_theirs<Counted>(heartbeat_fixture(), n);
    count_encode_ours<Counted>(heartbeat_fixture(), n);
    count_encode_theirs<Counted>(heartbeat_fixture(), n);
  };
  // The explicit operator() call is needed because `Counted` cannot be deduced from the argument.
  // This pass also builds both fixtures, keeping that cost out of the counted functions.
  all.operator()<false>(1);
  // For 50 rounds, divide the inclusive cost of each <true> function by 50.
  all.operator()<true>(rounds);
}

}  // namespace

int main(int argc, char** argv) {
  // --count-rounds=N: the cases for callgrind (see count_rounds), no timing.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--count-rounds=")) {
      // Reads from argv because atoi needs a terminated string, which a string_view does not
      // promise. Text that is not a number gives 0, so only the warm-up pass runs.
      count_rounds(std::atoi(argv[i] + a.find('=') + 1));
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, which fills the reporter's times.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
