/*
 * Pins how configuration text in TOML becomes a `MetaServiceConfig`, which spellings are accepted,
 * and what the error says when one is refused. Most tests feed a string to `from_toml_str`; the
 * `ConfigFile` fixture and the sample test go through `load`, which reads the text from disk
 * first. Accepted and refused inputs sit in tables of cases that a loop runs under a trace name,
 * and `with_base` supplies the two required sections so a case spells out only what it is about.
 * The last groups cover limits computed from the shard settings, file errors and the list of
 * unknown keys.
 */
#include "src/config/config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

namespace nusk::config {
namespace {

// Table form of the required section. It opens with a header, so whatever is appended after it
// without a new header would belong to `s3`.
const std::string kS3 =
    "[s3]\nendpoint = \"http://127.0.0.1:9000\"\nregion = \"local\"\naccess_key = \"ak\"\nsecret_key = "
    "\"sk\"\n"
    "use_path_style = true\nbucket = \"b\"\nprefix = \"p\"\n";
// The same seven values by position. As an array it opens no table, so further top-level keys such
// as `shard = [...]` may follow it directly.
const std::string kS3Array =
    "s3 = [\"http://127.0.0.1:9000\", \"local\", \"ak\", \"sk\", true, \"b\", \"p\"]\n";
// What both spellings above must load as; the element order is the order of the positional form.
const S3ConfigWithBucket kS3Record{"http://127.0.0.1:9000", "local", "ak", "sk", true, "b", "p"};

// A minimal valid file: the two required sections, in front of `extra`
// (top-level keys, which must come before any table header).
std::string with_base(const std::string& top, const std::string& tables = "") {
  return top + "\n" + kS3 + "[shard]\n" + tables;
}

TEST(ConfigLoad, DefaultsOfEveryKey) {
  // Both required sections are present, but `[shard]` has no keys, so everything outside `s3` must
  // come from defaults.
  auto c = MetaServiceConfig::from_toml_str(with_base(""));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->zemra_servers, std::vector<std::string>{"mysql://root@localhost:4000"});
  EXPECT_EQ(c->cert_path, "");
  EXPECT_EQ(c->addr, "http://127.0.0.1:8500");
  EXPECT_EQ(c->advertise_addr, "http://127.0.0.1:8500");
  EXPECT_EQ(c->status_addr, "");
  EXPECT_EQ(c->advertise_status_addr, "");
  EXPECT_EQ(c->kx_addr, "http://127.0.0.1:2379");
  // An absent section is still filled in. The assertion stops the test here if it is not, because
  // the next lines dereference it.
  ASSERT_TRUE(c->reader_pool);
  EXPECT_EQ(c->reader_pool->ttl_seconds, 30u);
  EXPECT_EQ(c->reader_pool->cleanup_interval_seconds, 10u);
  EXPECT_EQ(c->reader_pool->scheduling_strategy, "round_robin");
  ASSERT_TRUE(c->cache_scheduling);
  EXPECT_EQ(c->cache_scheduling->strategy, "round_robin");
  EXPECT_EQ(c->cache_scheduling->max_retry_attempts, 3u);
  EXPECT_EQ(c->cache_scheduling->warmup_timeout_ms, 5000u);
  EXPECT_EQ(c->s3, kS3Record);
  const ShardConfig& s = c->shard;
  // 4 GiB: 4 * 1024 * 1024 * 1024 = 4294967296 bytes.
  EXPECT_EQ(s.max_size.bytes, 4294967296u);
  EXPECT_TRUE(s.auto_compaction);
  EXPECT_EQ(s.compaction_concurrency_shard, 2);
  EXPECT_EQ(s.split_threshold, 0.75);
  EXPECT_EQ(s.split_by_append_factor, 0.5);
  EXPECT_TRUE(s.enable_split);
  // The order is level 0 fragments and segments, then level 1 fragments and segments.
  EXPECT_EQ(s.leveled_compaction, (LeveledCompactionConfig{10, 0, 10, 0}));
  EXPECT_TRUE(s.enable_merge);
  // The order is `merge_check_tick`, `merge_threshold`, `write_qps`.
  EXPECT_EQ(s.merge_strategy, (MergeStrategyConfig{3, 0.2, 0.01}));
  EXPECT_EQ(s.patrol_interval, ReadableDuration::from_secs(10));
  EXPECT_EQ(s.shard_no_heartbeat_tick, 4u);
  EXPECT_EQ(s.shard_scheduler_runner_cnt, 0u);
  EXPECT_EQ(c->worker_node.health_check_interval, ReadableDuration::from_secs(5));
  EXPECT_EQ(c->worker_node.worker_node_down_timeout, ReadableDuration::from_secs(30));
  // Copies are deep and equal.
  MetaServiceConfig copy = *c;
  // Writing through the copy and then reading the original shows that the two do not share the
  // server list.
  copy.zemra_servers[0] = "changed";
  EXPECT_EQ(c->zemra_servers[0], "mysql://root@localhost:4000");
}

using Check = std::function<void(const MetaServiceConfig&)>;
// One input that must load. `check` runs only after the load has succeeded and both reader
// sections are known to be there, so it may dereference them without asking.
struct OkCase {
  const char* name;
  std::string text;
  Check check;
};

// Sections can be written as a table with named keys or as an array in declared order, and extra
// keys or trailing elements are dropped. Each case picks one spelling and checks the values it
// must produce.
TEST(ConfigLoad, AcceptedForms) {
  const OkCase cases[] = {
      {"top-level keys",
       with_base(
           "zemra_servers = [\"mysql://a\", \"mysql://b\"]\ncert_path = \"/c\"\naddr = \"http://0.0.0.0:1\"\n"
           "advertise_addr = \"http://10.0.0.1:1\"\nstatus_addr = \"http://0.0.0.0:2\"\n"
           "advertise_status_addr = \"x\"\nkx_addr = \"http://e:2379\"\n"),
       [](const MetaServiceConfig& c) {
         // The listed servers replace the default one; they are not added to it.
         EXPECT_EQ(c.zemra_servers, (std::vector<std::string>{"mysql://a", "mysql://b"}));
         EXPECT_EQ(c.cert_path, "/c");
         EXPECT_EQ(c.addr, "http://0.0.0.0:1");
         EXPECT_EQ(c.advertise_addr, "http://10.0.0.1:1");
         EXPECT_EQ(c.status_addr, "http://0.0.0.0:2");
         EXPECT_EQ(c.advertise_status_addr, "x");
         EXPECT_EQ(c.kx_addr, "http://e:2379");
       }},
      {"empty server list", with_base("zemra_servers = []"),
       [](const MetaServiceConfig& c) { EXPECT_TRUE(c.zemra_servers.empty()); }},
      {"keys match case-sensitively; unknown keys skipped at every level",
       with_base("Addr = \"x\"\nnumbers = [1, 2, 3]\nnested = { a = { b = 1 } }",
                 "Max_size = \"1K\"\nunknown = { x = 1 }\n[s3.more]\nx = 1\n"),
       [](const MetaServiceConfig& c) {
         // `Addr` differs from `addr` only in its capital, so it counts as unknown and the default
         // stays.
         EXPECT_EQ(c.addr, "http://127.0.0.1:8500");
         // Had `Max_size = "1K"` been matched regardless of case, this would be 1024.
         EXPECT_EQ(c.shard.max_size.bytes, 4294967296u);
         // The sub-table `[s3.more]` is opened after `[shard]`, yet it belongs to `s3`; being
         // unknown there, it must not disturb the seven known values.
         EXPECT_EQ(c.s3, kS3Record);
       }},
      {"s3 as inline table",
       "s3 = { endpoint = \"http://127.0.0.1:9000\", region = \"local\", access_key = \"ak\", "
       "secret_key = \"sk\", use_path_style = true, bucket = \"b\", prefix = \"p\", x = 1 }\n"
       "shard = {}\n",
       [](const MetaServiceConfig& c) { EXPECT_EQ(c.s3, kS3Record); }},
      {"s3 positional, eighth element ignored",
       "s3 = [\"http://127.0.0.1:9000\", \"local\", \"ak\", \"sk\", true, \"b\", \"p\", 8]\nshard = []\n",
       [](const MetaServiceConfig& c) {
         EXPECT_EQ(c.s3, kS3Record);
         // An empty array is enough for `shard`, since each of its fields has a default. `s3` has
         // none, so a short array is refused there, as the error cases show.
         EXPECT_EQ(c.shard, ShardConfig{});
       }},
      {"empty credentials", "s3 = [\"\", \"\", \"\", \"\", false, \"\", \"\"]\nshard = {}\n",
       [](const MetaServiceConfig& c) { EXPECT_EQ(c.s3, S3ConfigWithBucket{}); }},
      {"shard table",
       with_base(
           "",
           "max_size = \"8GiB\"\nauto_compaction = false\ncompaction_concurrency_shard = -1\n"
           "split_threshold = 1\nsplit_by_append_factor = 0.25\nenable_split = false\nenable_merge = false\n"
           "patrol_interval = \"1m30s\"\nshard_no_heartbeat_tick = 7\nshard_scheduler_runner_cnt = 3\n"
           "[shard.leveled_compaction]\nl0_compaction_fragments = 1\nl0_compaction_segs = 2\n"
           "l1_compaction_fragments = 3\nl1_compaction_segs = 4\n"
           "[shard.merge_strategy]\nmerge_check_tick = 5\nmerge_threshold = 0.3\nwrite_qps = 1\n"),
       [](const MetaServiceConfig& c) {
         const ShardConfig& s = c.shard;
         // 8 * 1024^3 = 8589934592, so `GiB` counts in powers of two.
         EXPECT_EQ(s.max_size.bytes, 8589934592u);
         EXPECT_FALSE(s.auto_compaction);
         // A negative value is valid for this signed field; the test of derived limits shows that
         // it lifts the limit on compactions.
         EXPECT_EQ(s.compaction_concurrency_shard, -1);
         // The text has the integer `1`; a float field takes it and holds 1.0. `write_qps` below
         // does the same.
         EXPECT_EQ(s.split_threshold, 1.0);
         EXPECT_EQ(s.split_by_append_factor, 0.25);
         EXPECT_FALSE(s.enable_split);
         EXPECT_FALSE(s.enable_merge);
         // Units in a duration add up: `1m30s` is 60 + 30 = 90 seconds.
         EXPECT_EQ(s.patrol_interval, ReadableDuration::from_secs(90));
         EXPECT_EQ(s.shard_no_heartbeat_tick, 7u);
         EXPECT_EQ(s.shard_scheduler_runner_cnt, 3u);
         EXPECT_EQ(s.leveled_compaction, (LeveledCompactionConfig{1, 2, 3, 4}));
         EXPECT_EQ(s.merge_strategy, (MergeStrategyConfig{5, 0.3, 1.0}));
       }},
      {"shard max_size as integer; nested tables inline and positional",
       with_base("",
                 "max_size = 1073741824\nleveled_compaction = [8, 0, 8, 0, 99]\n"
                 "merge_strategy = { merge_check_tick = 5, merge_threshold = 0.3, write_qps = 1 }\n"),
       [](const MetaServiceConfig& c) {
         // A size may also be a bare integer, which counts bytes: 1073741824 is 1 GiB.
         EXPECT_EQ(c.shard.max_size.bytes, 1073741824u);
         // The fifth element, 99, has no field and is ignored.
         EXPECT_EQ(c.shard.leveled_compaction, (LeveledCompactionConfig{8, 0, 8, 0}));
         EXPECT_EQ(c.shard.merge_strategy, (MergeStrategyConfig{5, 0.3, 1.0}));
       }},
      {"shard positional prefix", kS3Array + "shard = [\"16GiB\", false]\n",
       [](const MetaServiceConfig& c) {
         // Two elements set the first two fields, and the rest must equal a default-built
         // `ShardConfig`. 16 * 1024^3 = 17179869184.
         ShardConfig want;
         want.max_size.bytes = 17179869184u;
         want.auto_compaction = false;
         EXPECT_EQ(c.shard, want);
       }},
      {"shard positional, all twelve and one more",
       kS3Array + "shard = [\"1K\", false, 5, 0.5, 0.1, false, [1, 2, 3, 4], false, [6, 0.7, 8.5], \"2s\", "
                  "9, 10, 11]\n",
       [](const MetaServiceConfig& c) {
         // The thirteenth element, 11, is beyond the last field and is dropped. Nested sections
         // may be positional too, so the seventh and ninth elements are arrays themselves.
         const ShardConfig& s = c.shard;
         // A bare `K` also means 1024, not 1000.
         EXPECT_EQ(s.max_size.bytes, 1024u);
         EXPECT_EQ(s.compaction_concurrency_shard, 5);
         EXPECT_EQ(s.split_by_append_factor, 0.1);
         EXPECT_EQ(s.leveled_compaction, (LeveledCompactionConfig{1, 2, 3, 4}));
         EXPECT_EQ(s.merge_strategy, (MergeStrategyConfig{6, 0.7, 8.5}));
         EXPECT_EQ(s.patrol_interval, ReadableDuration::from_secs(2));
         EXPECT_EQ(s.shard_no_heartbeat_tick, 9u);
         // The twelfth element lands here. If a field were added or moved in the middle of the
         // positional order, the later expectations of this case would shift and fail.
         EXPECT_EQ(s.shard_scheduler_runner_cnt, 10u);
       }},
      {"worker_node table",
       with_base("", "[worker_node]\nhealth_check_interval = \"1s\"\nworker_node_down_timeout = \"1m\"\n"),
       [](const MetaServiceConfig& c) {
         EXPECT_EQ(c.worker_node.health_check_interval, ReadableDuration::from_secs(1));
         EXPECT_EQ(c.worker_node.worker_node_down_timeout, ReadableDuration::from_secs(60));
       }},
      {"worker_node positional", with_base("worker_node = [\"2s\", \"3s\"]"),
       [](const MetaServiceConfig& c) {
         // Health check interval first, down timeout second; the differing values would reveal a
         // swap.
         EXPECT_EQ(c.worker_node.health_check_interval, ReadableDuration::from_secs(2));
         EXPECT_EQ(c.worker_node.worker_node_down_timeout, ReadableDuration::from_secs(3));
       }},
      // The shortest health check period; a zero down timeout feeds no timer.
      {"worker_node shortest period", with_base("worker_node = [\"1ms\", \"0s\"]"),
       [](const MetaServiceConfig& c) {
         // One millisecond is the lower bound, and the error cases show `999us` being refused just
         // below it.
         EXPECT_EQ(c.worker_node.health_check_interval.as_millis(), 1u);
         EXPECT_TRUE(c.worker_node.worker_node_down_timeout.is_zero());
       }},
      {"metrics table with keys", with_base("", "[metrics]\nanything = 1\n"),
       [](const MetaServiceConfig&) {}},
      {"metrics empty inline table", with_base("metrics = {}"), [](const MetaServiceConfig&) {}},
      {"metrics array", with_base("metrics = [1, \"x\"]"), [](const MetaServiceConfig&) {}},
      {"metrics empty array", with_base("metrics = []"), [](const MetaServiceConfig&) {}},
      {"reader_pool table and cache_scheduling inline with an extra key",
       with_base(
           "cache_scheduling = { strategy = \"random\", max_retry_attempts = 0, warmup_timeout_ms = 1, x = 1 "
           "}",
           "[reader_pool]\nttl_seconds = 0\ncleanup_interval_seconds = 5\nscheduling_strategy = \"r\"\n"),
       [](const MetaServiceConfig& c) {
         // Zero is accepted for `ttl_seconds`, while the same zero for `cleanup_interval_seconds`
         // is an error.
         EXPECT_EQ(*c.reader_pool, (ReaderPoolConfig{0, 5, "r"}));
         EXPECT_EQ(*c.cache_scheduling, (CacheSchedulingConfig{"random", 0, 1}));
         // An unfamiliar strategy name is not a load error. It is stored as written and simply
         // does not count as round robin.
         EXPECT_FALSE(c.cache_scheduling->is_round_robin());
       }},
      {"reader sections positional in declared order",
       with_base("reader_pool = [1, 2, \"s\"]\ncache_scheduling = [\"ROUND_ROBIN\", 4, 5, \"ignored\"]"),
       [](const MetaServiceConfig& c) {
         EXPECT_EQ(*c.reader_pool, (ReaderPoolConfig{1, 2, "s"}));
         // The strategy keeps its capitals in the stored value; only `is_round_robin` looks past
         // the case.
         EXPECT_EQ(*c.cache_scheduling, (CacheSchedulingConfig{"ROUND_ROBIN", 4, 5}));
         EXPECT_TRUE(c.cache_scheduling->is_round_robin());
       }},
      {"sections by dotted keys and implicit tables",
       "s3.endpoint = \"http://127.0.0.1:9000\"\n"
       "s3.region = \"local\"\ns3.access_key = \"ak\"\n"
       "s3.secret_key = \"sk\"\ns3.use_path_style = true\n"
       "s3.bucket = \"b\"\ns3.prefix = \"p\"\n"
       "[shard.merge_strategy]\nmerge_check_tick = 1\n"
       "merge_threshold = 1\nwrite_qps = 2\n",
       [](const MetaServiceConfig& c) {
         // Dotted keys build the same record as a `[s3]` header would.
         EXPECT_EQ(c.s3, kS3Record);
         // There is no `[shard]` header here. `[shard.merge_strategy]` creates `shard` implicitly,
         // and that satisfies the requirement for the section.
         EXPECT_EQ(c.shard.merge_strategy, (MergeStrategyConfig{1, 1.0, 2.0}));
       }},
  };
  for (const OkCase& k : cases) {
    // Adds the case name to a failure message, as all cases share the same assertion lines.
    SCOPED_TRACE(k.name);
    auto c = MetaServiceConfig::from_toml_str(k.text);
    // A failed assertion ends the whole test, so the cases after it do not run; a failed `EXPECT_`
    // inside `check` lets the loop go on.
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->reader_pool);
    ASSERT_TRUE(c->cache_scheduling);
    k.check(*c);
  }
}

// One input that must be refused. The secrets test below uses the same type, with `parts` proving
// that the expected error was reached.
struct ErrCase {
  const char* name;
  std::string text;
  std::vector<std::string> parts;  // each must appear in the message
};

// Covers which error is reported and how it is located: the kind of problem, the quoted line and
// the path of the key. Matching is by fragments, so the wording between them may change without
// touching the cases.
TEST(ConfigLoad, Errors) {
  // Several cases fix the precedence. Wrong values are reported in document order, so `kx_addr =
  // 1` before `addr = 2` names `kx_addr`; a wrong value wins over a missing section; and a missing
  // `s3` is named before a missing `shard`. Positions count from one: in `addr = 8500` the value
  // starts at column 8, after the seven characters of `addr = `. List elements count from zero, so
  // `s3[4]` is the fifth one, and the field name is added for positional sections.
  const ErrCase cases[] = {
      {"empty file names s3", "", {"missing field `s3`"}},
      {"s3 before shard", "x = 1", {"missing field `s3`"}},
      {"no shard", kS3, {"missing field `shard`"}},
      {"syntax error", "addr = \n", {"TOML error at line 1", "1 | addr = "}},
      {"key defined twice", with_base("addr = \"a\"\naddr = \"b\""), {"line 2", "2 | addr = \"b\""}},
      {"servers as one text",
       with_base("zemra_servers = \"mysql://x\""),
       {"invalid type: string \"mysql://x\", expected a list of strings", "in `zemra_servers`"}},
      {"server not a text",
       with_base("zemra_servers = [\"a\", 1]"),
       {"expected a string", "in `zemra_servers[1]`"}},
      {"addr as number",
       with_base("addr = 8500"),
       {"TOML error at line 1, column 8", "1 | addr = 8500",
        "invalid type: integer `8500`, expected a string", "in `addr`"}},
      {"first bad value in document order wins", with_base("kx_addr = 1\naddr = 2"), {"in `kx_addr`"}},
      {"bad value before missing section", "cert_path = true", {"in `cert_path`"}},
      {"s3 as text",
       "s3 = \"x\"\nshard = {}",
       {"invalid type: string \"x\", expected struct S3ConfigWithBucket", "in `s3`"}},
      {"s3 missing use_path_style",
       "s3 = { endpoint = \"\", region = \"\", access_key = \"\", secret_key = \"\", bucket = \"\", prefix = "
       "\"\" }\n"
       "shard = {}",
       {"missing field `use_path_style`", "in `s3`"}},
      {"s3 missing region and bucket",
       "[s3]\nendpoint = \"\"\n[shard]\n",
       {"line 1", "missing field `region`", "in `s3`"}},
      {"s3 too short",
       "s3 = [\"\", \"\", \"\", \"\", false, \"\"]\nshard = {}",
       {"invalid length 6, expected struct S3ConfigWithBucket with 7 elements", "in `s3`"}},
      {"use_path_style as text",
       "s3 = { use_path_style = \"true\" }\nshard = {}",
       {"invalid type: string \"true\", expected a boolean", "in `s3.use_path_style`"}},
      {"positional element wrong kind",
       "s3 = [\"\", \"\", \"\", \"\", 1, \"\", \"\"]\nshard = {}",
       {"expected a boolean", "in `s3[4]` (field `use_path_style`)"}},
      {"shard as text", kS3Array + "shard = \"x\"", {"expected struct ShardConfig", "in `shard`"}},
      {"max_size negative",
       with_base("", "max_size = -1\n"),
       {"invalid value: integer `-1`, expected valid size", "in `shard.max_size`"}},
      {"max_size float",
       with_base("", "max_size = 1.5\n"),
       {"invalid type: float `1.5`, expected valid size", "in `shard.max_size`"}},
      {"max_size bad unit",
       with_base("", "max_size = \"4gib\"\n"),
       {"only B, KB, KiB, MB, MiB, GB, GiB, TB, TiB, PB, and PiB are supported: \"4gib\"",
        "in `shard.max_size`"}},
      {"patrol_interval integer",
       with_base("", "patrol_interval = 10\n"),
       {"invalid type: integer `10`, expected valid duration", "in `shard.patrol_interval`"}},
      {"patrol_interval bad text",
       with_base("", "patrol_interval = \"1h30\"\n"),
       {"valid duration, only d, h, m, s, ms, us are supported.", "in `shard.patrol_interval`"}},
      {"runner count negative",
       with_base("", "shard_scheduler_runner_cnt = -1\n"),
       {"out of range: integer `-1`", "in `shard.shard_scheduler_runner_cnt`"}},
      {"concurrency as float",
       with_base("", "compaction_concurrency_shard = 1.0\n"),
       {"expected a signed 64-bit integer", "in `shard.compaction_concurrency_shard`"}},
      {"split_threshold as text",
       with_base("", "split_threshold = \"0.5\"\n"),
       {"expected a float", "in `shard.split_threshold`"}},
      {"auto_compaction as integer", with_base("", "auto_compaction = 1\n"), {"expected a boolean"}},
      {"leveled table incomplete",
       with_base("", "[shard.leveled_compaction]\nl0_compaction_fragments = 1\n"),
       {"missing field `l0_compaction_segs`", "in `shard.leveled_compaction`"}},
      {"leveled too short",
       with_base("", "leveled_compaction = [1, 2, 3]\n"),
       {"invalid length 3, expected struct LeveledCompactionConfig with 4 elements"}},
      {"leveled as number",
       with_base("", "leveled_compaction = 1\n"),
       {"expected struct LeveledCompactionConfig"}},
      {"merge too short",
       with_base("", "merge_strategy = [1, 0.5]\n"),
       {"invalid length 2, expected struct MergeStrategyConfig with 3 elements"}},
      {"merge as bool", with_base("", "merge_strategy = true\n"), {"expected struct MergeStrategyConfig"}},
      {"merge nested key wrong kind",
       with_base("", "merge_strategy = { merge_check_tick = -3 }\n"),
       {"out of range", "in `shard.merge_strategy.merge_check_tick`"}},
      {"worker_node empty",
       with_base("worker_node = {}"),
       {"missing field `health_check_interval`", "in `worker_node`"}},
      {"worker_node half",
       with_base("", "[worker_node]\nhealth_check_interval = \"1s\"\n"),
       {"missing field `worker_node_down_timeout`", "in `worker_node`"}},
      {"worker_node one element",
       with_base("worker_node = [\"1s\"]"),
       {"invalid length 1, expected struct WorkerNodeConfig with 2 elements"}},
      {"worker_node number duration",
       with_base("worker_node = [\"1s\", 30]"),
       {"expected valid duration", "in `worker_node[1]` (field `worker_node_down_timeout`)"}},
      {"metrics as number",
       with_base("metrics = 1"),
       {"invalid type: integer `1`, expected struct MetricsConfig"}},
      {"reader_pool incomplete",
       with_base("", "[reader_pool]\nttl_seconds = 1\n"),
       {"missing field `cleanup_interval_seconds`", "in `reader_pool`"}},
      {"ttl negative", with_base("reader_pool = [-1, 2, \"s\"]"), {"out of range", "in `reader_pool[0]`"}},
      {"reader_pool text", with_base("reader_pool = \"x\""), {"expected struct ReaderPoolConfig"}},
      {"cache_scheduling too short",
       with_base("cache_scheduling = [\"x\", 1]"),
       {"invalid length 2, expected struct CacheSchedulingConfig with 3 elements"}},
      {"cache_scheduling float",
       with_base("cache_scheduling = 1.5"),
       {"expected struct CacheSchedulingConfig"}},
      {"strategy as number",
       with_base("cache_scheduling = [1, 2, 3]"),
       {"in `cache_scheduling[0]` (field `strategy`)"}},
      // Values the loops cannot run with are refused when loading.
      {"merge_check_tick zero",
       with_base("", "merge_strategy = [0, 0.2, 0.01]\n"),
       {"invalid value: integer `0`, expected an integer above zero", "in `shard.merge_strategy[0]`"}},
      {"patrol_interval zero",
       with_base("", "patrol_interval = \"0s\"\n"),
       {"invalid value: string \"0s\", expected a duration above zero", "in `shard.patrol_interval`"}},
      {"health_check_interval zero",
       with_base("worker_node = [\"0s\", \"30s\"]"),
       {"invalid value: string \"0s\", expected a duration of at least 1ms",
        "in `worker_node[0]` (field `health_check_interval`)"}},
      // The health check runs on whole milliseconds, so less than one is zero.
      {"health_check_interval below 1ms",
       with_base("", "[worker_node]\nhealth_check_interval = \"999us\"\nworker_node_down_timeout = \"0s\"\n"),
       {"expected a duration of at least 1ms", "in `worker_node.health_check_interval`"}},
      {"cleanup interval zero",
       with_base("reader_pool = [30, 0, \"r\"]"),
       {"expected an integer above zero", "in `reader_pool[1]` (field `cleanup_interval_seconds`)"}},
  };
  for (const ErrCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = MetaServiceConfig::from_toml_str(k.text);
    // `error()` is read below only because the load is known to have failed here.
    ASSERT_FALSE(c);
    // All fragments of a case are checked, and a missing one prints the whole message next to the
    // wanted text.
    for (const std::string& part : k.parts)
      EXPECT_NE(c.error().message().find(part), std::string::npos) << "want: " << part << "\ngot:\n"
                                                                   << c.error().message();
  }
}

// No error of the configuration shows a database password or the secret
// key: not in the quoted line, not in the message, whatever the error.
TEST(ConfigLoad, ErrorsShowNoSecret) {
  // The password contains `/`, `?` and `@`, which also separate the parts of a URL. Masking that
  // stopped at the first such character would leave a piece of it visible.
  const std::string url = "mysql://root:Pa/ss?w@rd@db1:3306/nusk";
  // Called on the spot to build an inline `s3` whose `use_path_style` is a text. The error
  // concerns that key, but the line it would quote also holds the secret key.
  const std::string s3_with = [](const std::string& secret, const std::string& more) {
    return "s3 = { endpoint = \"e\", region = \"r\", access_key = \"a\", secret_key = " + secret + more +
           " }";
  }("\"K3yS3cr\"", ", use_path_style = \"true\", bucket = \"b\", prefix = \"p\"");
  // The cases vary how a secret can get near an error: on the quoted line of another key's
  // mistake, in an unclosed string, in a duplicate key, by position, or as the refused value
  // itself. The last matters because a wrong kind is normally reported with its value, as in
  // "integer `8500`".
  const ErrCase cases[] = {
      {"servers as one text", with_base("zemra_servers = \"" + url + "\""), {"in `zemra_servers`"}},
      {"server not a text", with_base("zemra_servers = [\"" + url + "\", 1]"), {"in `zemra_servers[1]`"}},
      {"second server not a text",
       with_base("zemra_servers = [\"mysql://u:K3yS3cr@h/db\", \"" + url + "\", true]"),
       {"in `zemra_servers[2]`"}},
      {"escaped quote in the password",
       with_base("zemra_servers = [\"mysql://u:Pa/ss\\\"w@rd@h/db\", 1]"),
       {"in `zemra_servers[1]`"}},
      {"server list not closed", "zemra_servers = [\"" + url + "\"\n" + kS3, {"TOML error at line"}},
      {"server line cut", "zemra_servers = [\"" + url, {"TOML error at line 1"}},
      {"servers defined twice",
       "zemra_servers = [\"" + url + "\"]\nzemra_servers = [\"" + url + "\"]\n" + kS3 + "[shard]\n",
       {"line 2"}},
      {"inline s3, another key wrong", s3_with + "\nshard = {}", {"in `s3.use_path_style`"}},
      {"s3 table, secret key wrong kind",
       "[s3]\nendpoint = \"e\"\nsecret_key = 98765K3yS3cr\n[shard]\n",
       {"TOML error at line 3"}},
      {"s3 table, secret key a number",
       "[s3]\nendpoint = \"e\"\nsecret_key = 4242424242\n[shard]\n",
       {"in `s3.secret_key`"}},
      {"inline s3, secret key a number",
       "s3 = { endpoint = \"e\", region = \"r\", access_key = \"a\", secret_key = 4242424242, bucket = \"b\" "
       "}"
       "\nshard = {}",
       {"in `s3.secret_key`"}},
      {"positional s3, another element wrong",
       "s3 = [\"e\", \"r\", \"a\", \"K3yS3cr\", \"yes\", \"b\", \"p\"]\nshard = {}",
       {"in `s3[4]` (field `use_path_style`)"}},
      {"positional s3 too short",
       "s3 = [\"e\", \"r\", \"a\", \"K3yS3cr\"]\nshard = {}",
       {"invalid length 4"}},
      {"positional s3, secret key a number",
       "s3 = [\"e\", \"r\", \"a\", 4242424242, true, \"b\", \"p\"]\nshard = {}",
       {"in `s3[3]` (field `secret_key`)"}},
      {"positional s3 not parsed", "s3 = [\"e\", \"r\", \"a\", \"K3yS3cr\" true]\nshard = {}", {"line 1"}},
      {"secret key not closed", "[s3]\nsecret_key = \"K3yS3cr\n[shard]\n", {"line 2"}},
      {"secret key quoted and defined twice",
       "[s3]\n\"secret_key\" = \"K3yS3cr\"\n\"secret_key\" = \"K3yS3cr\"\n[shard]\n",
       {"line 3"}},
      {"dotted secret key, value wrong",
       "s3.secret_key = \"K3yS3cr\"\ns3.bucket = 1\nshard = {}",
       {"in `s3.bucket`"}},
  };
  for (const ErrCase& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = MetaServiceConfig::from_toml_str(k.text);
    ASSERT_FALSE(c);
    // A reference is enough, since `c` outlives it within the loop body.
    const std::string& m = c.error().message();
    // The message must still be useful: hiding the secret may not cost the location or the kind of
    // error.
    for (const std::string& part : k.parts)
      EXPECT_NE(m.find(part), std::string::npos) << "want: " << part << "\ngot:\n" << m;
    // Looks for pieces of the password, not just the whole, because a message that cut it at a
    // separator would pass a search for the full text. The number covers secret keys written
    // without quotes.
    for (std::string_view secret : {"Pa/ss", "ss?w", "w@rd", "K3yS3cr", "4242424242"})
      EXPECT_EQ(m.find(secret), std::string::npos) << "shows " << secret << ":\n" << m;
  }
}

// Defaults stand in for an absent section, not for keys left out of one that is present. Here two
// of three keys are given, and the third is reported as missing.
TEST(ConfigLoad, ReaderPoolIncompleteIsNotDefaulted) {
  auto c = MetaServiceConfig::from_toml_str(
      with_base("reader_pool = { ttl_seconds = 30, cleanup_interval_seconds = 10 }"));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("missing field `scheduling_strategy`"), std::string::npos);
}

TEST(ConfigHelpers, DerivedLimits) {
  ShardConfig s;
  // 0.75 * 4294967296 = 3221225472.
  EXPECT_EQ(s.split_threshold_bytes(), 3221225472u);
  // The append factor halves the threshold again: 3221225472 * 0.5 = 1610612736.
  EXPECT_EQ(s.lowered_split_threshold_bytes(), 1610612736.0);
  // 0.2 * 4294967296 = 858993459.2, and the expected value is the next whole byte, not the
  // truncated one.
  EXPECT_EQ(s.merge_candidate_bytes(), 858993460u);
  // This is 0.6 of the maximum size: 2576980377.6, again expected as the next whole byte.
  EXPECT_EQ(s.merge_size_bound_bytes(), 2576980378u);
  // The threshold itself already splits and one byte less does not. Passing true as the second
  // argument switches to the lowered threshold, with the same rule at its edge.
  EXPECT_TRUE(s.should_split(3221225472u, false));
  EXPECT_FALSE(s.should_split(3221225471u, false));
  EXPECT_TRUE(s.should_split(1610612736u, true));
  EXPECT_FALSE(s.should_split(1610612735u, true));
  EXPECT_EQ(s.patrol_interval_ms(), 10000u);
  // The patrol interval times `shard_no_heartbeat_tick`: 10000 * 4 = 40000.
  EXPECT_EQ(s.no_heartbeat_limit_ms(), 40000u);
  // The default limit is 2. An argument of 1 is below it and passes, while 2 has reached it and
  // does not.
  EXPECT_TRUE(s.compaction_allowed(1));
  EXPECT_FALSE(s.compaction_allowed(2));
  // -1 means no limit, whereas 0 below allows nothing, not even with an argument of 0.
  s.compaction_concurrency_shard = -1;
  EXPECT_TRUE(s.compaction_allowed(1000000));
  s.compaction_concurrency_shard = 0;
  EXPECT_FALSE(s.compaction_allowed(0));
  // Saturation instead of overflow.
  s.max_size.bytes = UINT64_MAX;
  // Twice the largest 64-bit value cannot be represented, so the result stays at the maximum; a
  // negative factor gives zero instead of wrapping round.
  s.split_threshold = 2;
  EXPECT_EQ(s.split_threshold_bytes(), UINT64_MAX);
  s.split_threshold = -1;
  EXPECT_EQ(s.split_threshold_bytes(), 0u);
  // As milliseconds this interval still fits into 64 bits, but four ticks of it do not, so the
  // multiplication has to saturate.
  s.patrol_interval = ReadableDuration{UINT64_MAX / 1000, 0};
  EXPECT_EQ(s.no_heartbeat_limit_ms(), UINT64_MAX);

  // Case does not matter and the underscore may be left out. A hyphen in its place, or an empty
  // name, is not recognised in the loop after this one.
  for (const char* rr : {"round_robin", "roundrobin", "ROUND_ROBIN", "RoundRobin"})
    EXPECT_TRUE((CacheSchedulingConfig{rr, 3, 5000}.is_round_robin())) << rr;
  for (const char* other : {"random", "round-robin", ""})
    EXPECT_FALSE((CacheSchedulingConfig{other, 3, 5000}.is_round_robin())) << other;
}

// Gives the file tests real files in the temporary directory of the test run.
class ConfigFile : public ::testing::Test {
 protected:
  // `TempDir` ends with a path separator, so none is added here.
  std::string path(const char* name) { return ::testing::TempDir() + "nusk_config_" + name; }
  std::string write(const char* name, const std::string& text) {
    std::string p = path(name);
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the caller loads it. Binary mode keeps the bytes as given, including the
    // invalid one used below.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

TEST_F(ConfigFile, ReadsFromDisk) {
  auto c = MetaServiceConfig::load(write("ok.toml", with_base("addr = \"http://127.0.0.1:1\"")));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->addr, "http://127.0.0.1:1");
}

TEST_F(ConfigFile, ReadErrors) {
  // `path` only builds the name and, unlike `write`, creates nothing.
  auto missing = MetaServiceConfig::load(path("does_not_exist.toml"));
  ASSERT_FALSE(missing);
  // The operating system's text, in the context of the path.
  EXPECT_EQ(missing.error().message(), "cannot read the configuration file " + path("does_not_exist.toml"));
  // The message carries the path and the cause carries the system's reason, so the two are
  // compared separately.
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  // Handing over a directory must fail with the reason the system gives, not load as an empty
  // text.
  auto dir = MetaServiceConfig::load(::testing::TempDir());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});
  // The byte 0xFF cannot occur in UTF-8. The file is refused for its encoding before its otherwise
  // valid keys matter.
  auto bad = MetaServiceConfig::load(write("bad_utf8.toml", with_base("cert_path = \"\xff\"")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().causes(), std::vector<std::string>{"stream did not contain valid UTF-8"});
}

// Keys outside the schema stay ignored, and are named for a warning.
TEST(ConfigLoad, UnknownKeysAreNamed) {
  std::vector<std::string> unknown;
  // The second argument collects the names. `Addr = 1` would be the wrong kind for `addr`, but as
  // an unknown key it is not checked at all.
  auto c = MetaServiceConfig::from_toml_str(with_base("status_adr = \"http://127.0.0.1:1\"\nAddr = 1",
                                                      "max_sise = \"1GB\"\n[metrics]\nanything = 1\n"),
                                            &unknown);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->status_addr, "");
  // A key inside a section is named with its path. `anything` is not listed, since `[metrics]`
  // accepts whatever it contains.
  EXPECT_EQ(unknown, (std::vector<std::string>{"status_adr", "Addr", "shard.max_sise"}));
  // The vector still holds three names from the first load, so it is empty afterwards only if the
  // loader clears it.
  ASSERT_TRUE(MetaServiceConfig::from_toml_str(with_base(""), &unknown));
  EXPECT_TRUE(unknown.empty());
}

// Loads the sample file from the source tree, so a schema change that it does not follow fails
// here.
TEST(SampleConfig, Loads) {
  std::vector<std::string> unknown;
  auto c = MetaServiceConfig::load(std::string(NUSK_SOURCE_DIR) + "/qk/test-meta.toml", &unknown);
  ASSERT_TRUE(c) << c.error().message();
  // A misspelt key would otherwise go unnoticed, because unknown keys do not fail the load.
  EXPECT_EQ(unknown, std::vector<std::string>{});
  EXPECT_EQ(c->kx_addr, "http://127.0.0.1:2379");
  EXPECT_FALSE(c->zemra_servers.empty());
  EXPECT_FALSE(c->s3.bucket.empty());
}

}  // namespace
}  // namespace nusk::config
