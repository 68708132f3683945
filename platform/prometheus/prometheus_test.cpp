/*
 * Builds metrics, updates them, and compares the gathered families or the encoded text with exact
 * expected values. Cases that need a registry use a local one, so names cannot clash between
 * tests; the Lazy case is the exception, because register_new works on the process-wide registry.
 * Dereferencing the result of make takes the shared handle and presumes valid options. Other cases
 * cover gzip output, timers, refused options and updates from several threads.
 */
#include "platform/prometheus/prometheus.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <thread>

namespace nusk::prometheus {
namespace {

std::string text_of(const Registry& r) {
  std::string out;
  EXPECT_TRUE(encode_text(r.gather(), out).has_value());
  return out;
}

TEST(PrometheusText, CounterGaugeAndEscaping) {
  Registry r;
  // Label names are declared as path, code, and with_label_values takes its values in that order.
  // The output lists code before path, since label pairs come out sorted by name.
  auto c = *IntCounterVec::make(Opts("req_total", "Requests with \\ and\nnewline"), {"path", "code"});
  auto g = *IntGauge::make(Opts("depth", "Queue depth").with_namespace("nusk").with_subsystem("q"));
  ASSERT_TRUE(r.register_collector(c).has_value());
  ASSERT_TRUE(r.register_collector(g).has_value());
  c->with_label_values({"/a\"b\\c\nd", "200"}).inc_by(3);
  c->with_label_values({"/", "500"}).inc();
  g->set(-7);
  // nusk_q_depth comes first although it was registered second, because gather sorts families by
  // name. Backslash and newline are escaped in help and label values alike, a double quote in
  // label values only.
  EXPECT_EQ(text_of(r),
            "# HELP nusk_q_depth Queue depth\n"
            "# TYPE nusk_q_depth gauge\n"
            "nusk_q_depth -7\n"
            "# HELP req_total Requests with \\\\ and\\nnewline\n"
            "# TYPE req_total counter\n"
            "req_total{code=\"200\",path=\"/a\\\"b\\\\c\\nd\"} 3\n"
            "req_total{code=\"500\",path=\"/\"} 1\n");
}

TEST(PrometheusText, HistogramBucketsAreCumulativeWithInf) {
  Registry r;
  // Start 0.001, factor 2 and count 3 give the bounds 0.001, 0.002 and 0.004.
  auto h = *Histogram::make(HistogramOpts("lat", "Latency").with_buckets(*exponential_buckets(0.001, 2, 3)));
  ASSERT_TRUE(r.register_collector(h).has_value());
  for (double v : {0.0005, 0.001, 0.003, 0.004, 100.0, std::numeric_limits<double>::quiet_NaN()})
    h->observe(v);
  auto fams = r.gather();
  ASSERT_EQ(fams.size(), 1u);
  const HistogramSample& s = *fams[0].metrics[0].histogram;
  // 100 and NaN count towards +Inf, which is not among the sample's buckets, so the last finite
  // bucket holds 4 of the 6 observations.
  EXPECT_EQ(s.sample_count, 6u);
  ASSERT_EQ(s.buckets.size(), 3u);
  EXPECT_EQ(s.buckets[0].cumulative_count, 2u);  // 0.0005 and the bound itself
  EXPECT_EQ(s.buckets[1].cumulative_count, 2u);
  EXPECT_EQ(s.buckets[2].cumulative_count, 4u);
  h = *Histogram::make(HistogramOpts("lat2", "L").with_buckets({0.1, 1e21}));
  h->observe(0.25);
  // 1e21 takes exponent form because that is shorter than its 22 plain digits. The encoder adds
  // the +Inf line itself, with the sample count as its value.
  EXPECT_EQ(std::string([&] {
              std::string o;
              (void)encode_text(h->collect(), o);
              return o;
            }()),
            "# HELP lat2 L\n# TYPE lat2 histogram\n"
            "lat2_bucket{le=\"0.1\"} 0\nlat2_bucket{le=\"1e+21\"} 1\nlat2_bucket{le=\"+Inf\"} 1\n"
            "lat2_sum 0.25\nlat2_count 1\n");
}

// Integer counters and gauges, bucket counts and sample counts are written
// digit for digit: never in exponent form, and exact beyond 2^53.
TEST(PrometheusText, IntegersAreWrittenExactly) {
  // The nearest doubles are 2^53 and 2^53 + 2, so a detour through double would change the last
  // digit and fail the comparison.
  constexpr uint64_t kAbove53 = (uint64_t{1} << 53) + 1;
  struct Case {
    uint64_t counter;
    int64_t gauge;
    std::string counter_text, gauge_text;
  };
  // The shortest form of the double 100000.0 is 1e+05, which an integer series must not show. The
  // last row takes both types to their limits, where each text is 20 characters long.
  const Case cases[] = {
      {100000, -100000, "100000", "-100000"},
      {kAbove53, static_cast<int64_t>(kAbove53), "9007199254740993", "9007199254740993"},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(), "18446744073709551615",
       "-9223372036854775808"},
  };
  for (const Case& k : cases) {
    auto c = *IntCounter::make(Opts("c", "h"));
    auto g = *IntGauge::make(Opts("g", "h"));
    c->inc_by(k.counter);
    g->set(k.gauge);
    std::string out;
    ASSERT_TRUE(encode_text(c->collect(), out).has_value());
    ASSERT_TRUE(encode_text(g->collect(), out).has_value());
    EXPECT_EQ(out, "# HELP c h\n# TYPE c counter\nc " + k.counter_text + "\n# HELP g h\n# TYPE g gauge\ng " +
                       k.gauge_text + "\n");
  }
  // 0.5 is exact in binary, so 100000 additions give exactly 50000. That sum is a double yet
  // prints plainly: 5e+04 is no shorter, and to_chars prefers the plain form on a tie.
  auto h = *Histogram::make(HistogramOpts("h", "h").with_buckets({1}));
  for (int i = 0; i < 100000; ++i) h->observe(0.5);
  std::string out;
  ASSERT_TRUE(encode_text(h->collect(), out).has_value());
  EXPECT_EQ(out,
            "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"1\"} 100000\nh_bucket{le=\"+Inf\"} 100000\n"
            "h_sum 50000\nh_count 100000\n");
  // A sample count above 2^53 as a gatherer hands it on.
  MetricFamily big{"b", "h", MetricType::Histogram, {}};
  // Built by hand as count, sum and buckets, since observe would need more than 2^53 calls. A
  // bucket takes its cumulative count first, then its bound.
  big.metrics.emplace_back().histogram = HistogramSample{kAbove53, 1.5, {{kAbove53, 1}}};
  out.clear();
  ASSERT_TRUE(encode_text(big, out).has_value());
  EXPECT_NE(out.find("b_bucket{le=\"1\"} 9007199254740993\n"), std::string::npos) << out;
  EXPECT_NE(out.find("b_count 9007199254740993\n"), std::string::npos) << out;
}

TEST(PrometheusText, DoublesInShortestRoundTripForm) {
  for (auto [v, s] :
       std::vector<std::pair<double, std::string>>{{0.005, "0.005"},
                                                   {2.5, "2.5"},
                                                   {10, "10"},
                                                   {1048576, "1048576"},
                                                   {549755813888.0, "549755813888"},
                                                   {0.1 + 0.2, "0.30000000000000004"},
                                                   {std::numeric_limits<double>::infinity(), "+Inf"},
                                                   {-std::numeric_limits<double>::infinity(), "-Inf"},
                                                   {std::nan(""), "NaN"}})
    EXPECT_EQ(format_double(v), s);
}

Metric gauge_metric(double v) {
  Metric m;
  m.gauge = v;
  return m;
}

TEST(PrometheusText, BadFamiliesFailWithoutWritingThem) {
  std::string out;
  MetricFamily ok{"a", "h", MetricType::Gauge, {gauge_metric(1.0)}};
  MetricFamily empty{"b", "h", MetricType::Counter, {}};
  MetricFamily wrong{"c", "h", MetricType::Counter, {gauge_metric(1.0)}};
  MetricFamily badname{"1x", "h", MetricType::Gauge, {gauge_metric(1.0)}};
  EXPECT_FALSE(encode_text(std::vector{ok, empty}, out).has_value());
  EXPECT_EQ(out, "# HELP a h\n# TYPE a gauge\na 1\n");
  out.clear();
  EXPECT_EQ(encode_text(wrong, out).error().message(), "expected counter in metric of family c");
  EXPECT_FALSE(encode_text(badname, out).has_value());
  EXPECT_TRUE(out.empty());
}

TEST(PrometheusOptions, InvalidNamesLabelsAndBuckets) {
  EXPECT_FALSE(IntCounter::make(Opts("bad-name", "h")).has_value());
  EXPECT_FALSE(IntCounterVec::make(Opts("x", "h"), {"__reserved"}).has_value());
  EXPECT_FALSE(IntCounterVec::make(Opts("x", "h"), {"a", "a"}).has_value());
  // The encoder writes le itself on bucket lines, so a histogram label of that name would appear
  // twice.
  EXPECT_FALSE(HistogramVec::make(HistogramOpts("x", "h"), {"le"}).has_value());
  EXPECT_FALSE(Histogram::make(HistogramOpts("x", "h").with_buckets({1, 1})).has_value());
  EXPECT_FALSE(exponential_buckets(0, 2, 3).has_value());
  EXPECT_FALSE(exponential_buckets(1, 1, 3).has_value());
  EXPECT_FALSE(exponential_buckets(1, 2, 0).has_value());
  EXPECT_EQ(*exponential_buckets(1, 2, 16), (std::vector<double>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024,
                                                                 2048, 4096, 8192, 16384, 32768}));
  auto v = *IntCounterVec::make(Opts("x", "h"), {"a"});
  std::vector<std::string_view> two{"1", "2"};
  EXPECT_EQ(v->get_metric_with_label_values(two).error().message(),
            "inconsistent label cardinality, expect 1 label values, but got 2");
}

TEST(PrometheusRegistry, DuplicatesAndClashesAreRefused) {
  Registry r;
  auto a = *IntCounter::make(Opts("dup", "help"));
  ASSERT_TRUE(r.register_collector(a).has_value());
  EXPECT_EQ(r.register_collector(a).error().message(), "Duplicate metrics collector registration attempted");
  auto b = *IntCounter::make(Opts("dup", "help"));
  EXPECT_FALSE(r.register_collector(b).has_value());
  // The help and label names differ from those registered for dup, so this is refused while a is
  // registered, even though the const label sets it apart.
  auto c = *IntGaugeVec::make(Opts("dup", "other help").const_label("k", "v"), {"t"});
  EXPECT_FALSE(r.register_collector(c).has_value());
  // a is the last collector describing dup, so unregistering it also forgets the name's
  // dimensions, and c no longer clashes.
  ASSERT_TRUE(r.unregister(a).has_value());
  EXPECT_TRUE(r.register_collector(c).has_value());
}

TEST(PrometheusRegistry, GatherSortsAndLeavesOutEmptyFamilies) {
  Registry r;
  auto z = *IntGauge::make(Opts("zz", "h"));
  auto empty = *IntCounterVec::make(Opts("mm", "h"), {"t"});
  auto a = *IntCounterVec::make(Opts("aa", "h"), {"t"});
  for (auto c : std::vector<std::shared_ptr<Collector>>{z, empty, a})
    ASSERT_TRUE(r.register_collector(c).has_value());
  for (auto l : {"b", "c", "a"}) a->with_label_values({l}).inc();
  auto fams = r.gather();
  ASSERT_EQ(fams.size(), 2u);
  EXPECT_EQ(fams[0].name, "aa");
  EXPECT_EQ(fams[1].name, "zz");
  ASSERT_EQ(fams[0].metrics.size(), 3u);
  EXPECT_EQ(fams[0].metrics[0].labels[0].value, "a");
  EXPECT_EQ(fams[0].metrics[2].labels[0].value, "c");
}

// Inflates one gzip member in steps of up to 4096 bytes. inflate returns Z_OK while it makes
// progress, so the loop ends on Z_STREAM_END or an error; truncated input ends it with
// Z_BUF_ERROR, which the expectation reports.
std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip wrapper instead of a
  // zlib one.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

TEST(PrometheusGzip, OneMemberWithPlainHeaderRoundTrips) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "metric_" + std::to_string(i) + " 1\n";
  auto w = *GzipWriter::make(6);
  ASSERT_TRUE(w.write(text.substr(0, 100)).has_value());
  ASSERT_TRUE(w.write(text.substr(100)).has_value());
  std::string gz = *w.finish();
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[3], 0);                               // no name, comment or extra field
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));  // mtime 0
  EXPECT_EQ(gunzip(gz), text);
  EXPECT_EQ(gunzip(*gzip_compress("")), "");
  EXPECT_FALSE(w.write("x").has_value());
}

TEST(PrometheusConcurrency, UpdatesFromManyThreadsAddUp) {
  Registry r;
  auto c = *IntCounterVec::make(Opts("c", "h"), {"t"});
  auto g = *IntGauge::make(Opts("g", "h"));
  auto h = *HistogramVec::make(HistogramOpts("h", "h"), {"t"});
  constexpr int kThreads = 8, kIters = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kIters; ++i) {
        c->with_label_values({i % 2 ? "odd" : "even"}).inc();
        // Four threads add 1 and four subtract 1, so the gauge must end at 0.
        g->add(t % 2 ? 1 : -1);
        h->with_label_values({"x"}).observe(i % 3 == 0 ? 0.001 : 20.0);
        if (i % 1000 == 0) (void)c->collect(), (void)h->collect();
      }
    });
  for (auto& t : ts) t.join();
  // The joins make the relaxed updates of the threads visible here, so the totals are exact: 8 *
  // 5000 = 40000.
  EXPECT_EQ(c->with_label_values({"odd"}).get() + c->with_label_values({"even"}).get(),
            uint64_t{kThreads} * kIters);
  EXPECT_EQ(g->get(), 0);
  HistogramSample s = h->with_label_values({"x"}).sample();
  EXPECT_EQ(s.sample_count, uint64_t{kThreads} * kIters);
  // i % 3 == 0 holds for 0, 3 and so on up to 4998, which is (5000 + 2) / 3 = 1667 times per
  // thread and 13336 in all. The observations of 20 lie above the last default bound, so the last
  // bucket holds no more than the first.
  EXPECT_EQ(s.buckets[0].cumulative_count, uint64_t{kThreads} * ((kIters + 2) / 3));
  EXPECT_EQ(s.buckets.back().cumulative_count, s.buckets[0].cumulative_count);
}

// constinit demands constant initialisation, so the factory runs on first access and not during
// static initialisation. The name must be unique in the process, as register_new aborts on a
// clash.
constinit Lazy<IntCounter> LAZY_COUNTER{
    [] { return register_new<IntCounter>(Opts("nusk_test_lazy_counter", "h")); }};

TEST(PrometheusLazy, ConcurrentFirstAccessRegistersOnce) {
  std::vector<std::thread> ts;
  std::vector<IntCounter*> seen(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      seen[i] = &*LAZY_COUNTER;
      LAZY_COUNTER->inc();
    });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  int found = 0;
  for (const auto& f : gather())
    if (f.name == "nusk_test_lazy_counter") {
      ++found;
      EXPECT_EQ(*f.metrics[0].counter, 8);
    }
  EXPECT_EQ(found, 1);
}

TEST(PrometheusTimer, ObservesElapsedSecondsOnce) {
  auto h = *Histogram::make(HistogramOpts("t", "h"));
  {
    auto t = h->start_timer();
    EXPECT_GE(t.observe_duration(), 0);
    // The first call detached the timer, so neither this call nor the destructor at the end of the
    // block adds a sample.
    EXPECT_EQ(t.observe_duration(), 0);
  }
  { auto t = h->start_timer(); }
  { h->start_timer().stop_and_discard(); }
  // The explicit call and the destructor of the second timer give one sample each; the discarded
  // timer gives none.
  EXPECT_EQ(h->get_sample_count(), 2u);
}

}  // namespace
}  // namespace nusk::prometheus
