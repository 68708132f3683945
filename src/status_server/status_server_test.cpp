/*
 * Tests the status port at three levels: helper functions called directly, the router run on a
 * test loop with a core double, and a whole server reached over raw loopback sockets. Where
 * intervals and bounds matter, a manual clock replaces the system one, so a test waits until the
 * code is sleeping and then moves the time by an exact amount. The socket helpers report silence
 * and a close as different results, which lets a test assert that a connection is still open. Some
 * cases depend on state of the whole process, such as the profiling lock and the symbol table, and
 * compare or wait for it accordingly.
 */
#include "src/status_server/status_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/profiling/symbols.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"
#include "src/status_server/cpu_profile.hpp"
#include "src/status_server/operator.hpp"
#include "src/status_server/prof_utils.hpp"
#include "src/status_server/profile.hpp"
#include "src/status_server/router.hpp"

namespace nusk::status_server {
namespace {

namespace fs = std::filesystem;

// Has no headers and no body; tests that need a POST or headers change the result.
StatusRequest get(std::string target) {
  StatusRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.version = "HTTP/1.1";
  return r;
}

TEST(StatusHttp, QueryMapDecodesFormEncodingAndKeepsTheLastValue) {
  // A raw "+" means a space, so a plus sign has to come as %2B: "x+y" gives "x y" and "%2B3" gives
  // "+3". The malformed escape "%zz" stays as it is, a name without "=" gets an empty value, and
  // "=v" is stored under the empty name.
  auto q = parse_query("a=1&b=x+y&a=2&c&d=%2B3&e=%zz&=v");
  EXPECT_EQ(q["a"], "2");
  EXPECT_EQ(q["b"], "x y");
  EXPECT_EQ(q["c"], "");
  EXPECT_EQ(q["d"], "+3");
  EXPECT_EQ(q["e"], "%zz");
  EXPECT_EQ(q[""], "v");
  EXPECT_TRUE(parse_query("").empty());
}

// The renderer's output is shown quoted only when it is well-formed UTF-8.
TEST(StatusHeap, RendererOutputShownOnlyWhenWellFormed) {
  // Each bad case breaks a different rule of UTF-8. The byte ff never occurs in it, c0 80 and e0
  // 80 af spell characters in more bytes than needed, and f4 90 80 80 is the first sequence past
  // the last code point, f4 8f bf bf.
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xc3\xa9", "\"ok \xc3\xa9\""},       {"\xff", "\"invalid utf8\""},
      {"a\xc0\x80", "\"invalid utf8\""},         // overlong
      {"\xe0\x80\xaf", "\"invalid utf8\""},      // overlong
      {"\xed\xa0\x80", "\"invalid utf8\""},      // surrogate
      {"\xf4\x90\x80\x80", "\"invalid utf8\""},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "\"invalid utf8\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(output_debug(in), out) << testing::PrintToString(in);
}

TEST(StatusHttp, PathOfTheTarget) {
  // An absolute target loses its scheme and host, and gives "/" when nothing follows them. "h:1"
  // and "*" hold no path at all and give an empty one, unlike the empty target, which counts as
  // "/".
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {{"/status?x=1", "/status"}, {"", "/"},   {"?a", "/"}, {"http://h:1/metrics?x", "/metrics"},
               {"http://h:1", "/"},        {"h:1", ""}, {"*", ""}};
  for (const auto& c : cases) EXPECT_EQ(get(c.target).path(), c.path) << c.target;
}

TEST(StatusHttp, IntegerParsingErrorTexts) {
  // The limits are tested at the edge: 18446744073709551615 is the largest 64-bit value and
  // parses, one more is too large. A minus sign before an unsigned number is reported as an
  // invalid digit, not as too small, and a lone "+" is one as well.
  EXPECT_EQ(parse_u64("").error, "cannot parse integer from empty string");
  EXPECT_EQ(parse_u64("abc").error, "invalid digit found in string");
  EXPECT_EQ(parse_u64(" 30").error, "invalid digit found in string");
  EXPECT_EQ(parse_u64("-1").error, "invalid digit found in string");
  EXPECT_EQ(parse_u64("18446744073709551616").error, "number too large to fit in target type");
  EXPECT_EQ(parse_u64("18446744073709551615").u, 18446744073709551615ull);
  EXPECT_EQ(parse_u64("+30").u, 30u);
  EXPECT_EQ(parse_i64("-9223372036854775808").s, INT64_MIN);
  EXPECT_EQ(parse_i64("-9223372036854775809").error, "number too small to fit in target type");
  EXPECT_EQ(parse_i32("2147483648").error, "number too large to fit in target type");
  EXPECT_EQ(parse_i32("-5").s, -5);
  EXPECT_EQ(parse_i32("+").error, "invalid digit found in string");
}

// The two secret headers are written with different capitals, so the hiding cannot rest on one
// exact spelling. The harmless header must still appear, which shows that the headers are not
// simply left out.
TEST(StatusHttp, NotFoundRenderingHidesCredentials) {
  StatusRequest r = get("/nope");
  r.headers = {{"Authorization", "Bearer s3cret"}, {"cookie", "sid=abc"}, {"X-Seen", "yes"}};
  std::string text = render_request(r);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("sid=abc"), std::string::npos);
  EXPECT_NE(text.find("\"X-Seen\": \"yes\""), std::string::npos);
  EXPECT_NE(text.find("GET"), std::string::npos);
  EXPECT_NE(text.find("/nope"), std::string::npos);
}

TEST(StatusMetrics, AcceptEncodingTable) {
  // An item of the list must be exactly "gzip" once the spaces and tabs around it and its
  // parameters are gone. Names that only contain it, such as "x-gzip" and "gzips", do not count.
  struct Case {
    const char* value;  // nullptr: absent
    bool gzip;
  } cases[] = {{nullptr, false},     {"", false},        {"deflate, gzip", true}, {"  gzip\t", true},
               {"gzip;q=0.5", true}, {"gzip;q=0", true}, {"GZIP", false},         {"gzips", false},
               {"x-gzip", false},    {"*", false},       {"identity", false},     {"gzip\x01", false}};
  for (const auto& c : cases) {
    std::string v = c.value ? c.value : "";
    // An absent header is a null pointer and an empty one a pointer to an empty string; the table
    // holds both, and both mean no compression.
    EXPECT_EQ(accepts_gzip(c.value ? &v : nullptr), c.gzip) << (c.value ? c.value : "(absent)");
  }
}

TEST(StatusCpu, ThreadNamesAreNormalised) {
  // Trailing numbers go, so that threads of one pool share a name: "rayon-3-1" loses both of its
  // numbers. "status_server_1" shows that underscores become dashes and that the last dash stays,
  // while "Worker-1" with its capital is left unchanged.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"grpc-server-5", "grpc-server"},
               {"rayon-3-1", "rayon"},
               {"status_server_1", "status-server-"},
               {"timer", "timer"},
               {"Worker-1", "Worker-1"},
               {"worker-10", "worker"},
               {"worker-2", "worker"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(extract_thread_name(c.in), c.out) << c.in;
}

TEST(StatusCpu, SymbolLookupSkipsBadPiecesAndResolvesKnownAddresses) {
  StatusRequest r = get("/debug/pprof/symbol");
  r.method = "POST";
  auto addr = reinterpret_cast<uintptr_t>(&extract_thread_name);
  // The pieces are split at "+". "zz" is not hexadecimal, 10000000000000000 has 17 digits and is
  // 2^64, one too large, and the last piece has a doubled prefix and is padded to 18 digits, yet
  // its value fits. Only that piece yields a line.
  r.body = fmt::format("0x0+zz+10000000000000000+0x0x{:018x}+", addr);  // overflow, then leading zeros
  auto resp = get_symbol(r);
  EXPECT_EQ(resp.status, 200);
  // rfind with position 0 matches only at the start, so the answer has to begin with the address,
  // printed without the padding it was sent with.
  EXPECT_EQ(resp.body.rfind(fmt::format("{:#x} ", addr), 0), 0u) << resp.body;
  EXPECT_NE(resp.body.find("extract_thread_name"), std::string::npos) << resp.body;
  EXPECT_EQ(std::count(resp.body.begin(), resp.body.end(), '\n'), 1);
}

// Records the call and answers what the test set.
class CoreDouble : public StatusCore {
 public:
  struct Call {
    int64_t table_id, index_id;
    std::string start, end;
    uint64_t level;
  };
  std::vector<Call> calls;
  // Stays in force for all calls until a test replaces it, so a test sets it before the request it
  // is meant for.
  Result<std::pair<grpc::ErrorCode, std::string>> answer = std::pair{grpc::ErrorCode::Success, std::string()};

  boost::asio::awaitable<Result<std::pair<grpc::ErrorCode, std::string>>> manual_schedule_compaction_by_shard(
      int64_t table_id, int64_t index_id, std::string start_key, std::string end_key,
      uint64_t level) override {
    // Recorded before the answer is given, so a call that is answered with an error is counted
    // too.
    calls.push_back({table_id, index_id, start_key, end_key, level});
    co_return answer;
  }
};

// Runs one request to its end on the test's loop. `stopping` keeps its null default, so nothing
// here can end a request early, and a null `core` stands for a node without the meta service.
StatusResponse run_route(rt::testing::TestLoop& loop, StatusRequest req, StatusCoreHandle core) {
  RouteContext ctx{fs::temp_directory_path().string(), std::move(core), rt::TimeSource::system()};
  return loop.run(route(std::move(req), std::move(ctx)));
}

TEST(StatusCpu, SymbolLookupReadsTheLoadedImagesAtMostOncePerRequest) {
  StatusRequest req;
  req.method = "POST";
  req.target = "/debug/pprof/symbol";
  // Addresses in no image: each would otherwise read the list again.
  for (int i = 0; i < 200; ++i) req.body += fmt::format("{}0x{:x}", i ? "+" : "", 0x10 + i);
  auto& symbols = profiling::Symbols::process();
  // The symbol table is shared by the whole process and other tests may have refreshed it, so only
  // the difference counts. All 200 addresses, 0x10 to 0xd7, miss, but only the first miss may read
  // the list.
  const size_t before = symbols.refreshes();
  auto r = get_symbol(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(symbols.refreshes() - before, 1u);
}

TEST(StatusOperator, ArgumentChecksInOrder) {
  rt::testing::TestLoop loop;
  auto core = std::make_shared<CoreDouble>();
  // Both keys are present but empty, which is accepted; leaving one out is what gives "not
  // provided".
  const std::string ok = "start_key=&end_key=&level=0&table_id=1&index_id=2";
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"end_key=&level=0&table_id=1&index_id=2", 400, "Key range not provided"},
      {"start_key=abc&end_key=&level=0&table_id=1&index_id=2", 400, "Invalid key range"},
      {"start_key=0g&end_key=&level=0&table_id=1&index_id=2", 400, "Invalid key range"},
      {"start_key=&level=0&table_id=1&index_id=2", 400, "Key range not provided"},
      {"start_key=&end_key=zz&level=x&table_id=1", 400, "Invalid key range"},
      {"start_key=&end_key=&table_id=1&index_id=2", 400, "Argument level not provided"},
      {"start_key=&end_key=&level=+3&table_id=1&index_id=2", 400, "Invalid level"},
      {"start_key=&end_key=&level=-1&table_id=1&index_id=2", 400, "Invalid level"},
      {"start_key=&end_key=&level=&table_id=1&index_id=2", 400, "Invalid level"},
      {"start_key=&end_key=&level=18446744073709551616&table_id=1&index_id=2", 400, "Invalid level"},
      {"start_key=&end_key=&level=0&index_id=2", 400, "Argument table_id not provided"},
      {"start_key=&end_key=&level=0&table_id=5x&index_id=2", 400, "Invalid table_id"},
      {"start_key=&end_key=&level=0&table_id=1", 400, "Argument index_id not provided"},
      {"start_key=&end_key=&level=0&table_id=1&index_id=", 400, "Invalid index_id"},
      {ok, 200, "error_code: Success, error_msg: "},
  };
  // The checks run in the order keys, level, table_id, index_id, and the first failure answers.
  // The query with end_key=zz, level=x and no index_id is wrong in three ways and reports only the
  // key range. "level=+3" fails because the plus is decoded to a space.
  for (const auto& c : cases) {
    auto resp = run_route(loop, get("/op/meta/compact_range?" + c.query), core);
    EXPECT_EQ(resp.status, c.status) << c.query;
    EXPECT_EQ(resp.body, c.body) << c.query;
    EXPECT_TRUE(resp.headers.empty());
  }
  // Of the 15 queries above, 14 are refused and only the last may reach the core.
  ASSERT_EQ(core->calls.size(), 1u);  // nothing is sent for a refused request

  core->calls.clear();
  auto resp = run_route(
      loop, get("/op/meta/compact_range?start_key=0aFF&end_key=10&level=%2B3&table_id=-5&index_id=9"), core);
  EXPECT_EQ(resp.status, 200);
  ASSERT_EQ(core->calls.size(), 1u);
  // Keys are sent as hexadecimal in either case: "0aFF" becomes the two bytes 0a and ff. That is
  // why "abc", with an odd number of digits, and "0g" were refused above.
  EXPECT_EQ(core->calls[0].start, std::string("\x0a\xff", 2));
  EXPECT_EQ(core->calls[0].end, "\x10");
  // "%2B3" is decoded to "+3", and the sign is accepted by the number parser.
  EXPECT_EQ(core->calls[0].level, 3u);
  EXPECT_EQ(core->calls[0].table_id, -5);
  EXPECT_EQ(core->calls[0].index_id, 9);

  // A code other than Success is still an answer of the core and is shown by name. The failure set
  // further down is an Error instead, which becomes a 500 with the outermost context first.
  core->answer = std::pair{grpc::ErrorCode::TryAgain, std::string("table_id=1, errors=[]")};
  resp = run_route(loop, get("/op/meta/compact_range?" + ok), core);
  EXPECT_EQ(resp.body, "error_code: TryAgain, error_msg: table_id=1, errors=[]");

  Error e("manual_compaction: failed to send shard task");
  core->answer = std::unexpected(std::move(e).context("outer"));
  resp = run_route(loop, get("/op/meta/compact_range?" + ok), core);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "outer: manual_compaction: failed to send shard task");

  // The query is the valid one from above, so the 404 comes from the missing core and not from an
  // argument.
  resp = run_route(loop, get("/op/meta/compact_range?" + ok), nullptr);
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "This operative command only applies for meta service node");
}

TEST(StatusHeap, PeriodicDumpsFollowTheManualClockAndStopDeletesThem) {
  if (!prof_utils::is_prof_active()) GTEST_SKIP() << "the allocator has no heap profiler (not jemalloc)";
  rt::testing::TestLoop loop;  // the test moves the time by hand
  auto time = std::make_shared<rt::ManualTime>();
  fs::path base = fs::temp_directory_path() / fmt::format("nusk-heap-test-{}", ::getpid());
  fs::create_directories(base);
  RouteContext ctx{base.string(), nullptr, time};
  // Runs the loop until the one request is answered. All calls use the same context, so the run
  // started by one is seen by the others.
  auto call = [&](std::string target) { return loop.run(route(get(std::move(target)), ctx)); };

  // None of these three may start a run, or the valid activation below would find the profiler in
  // use. The raw "+30" arrives as " 30" and is refused for the space.
  EXPECT_EQ(call("/debug/pprof/heap_activate?interval=0").status, 400);
  EXPECT_EQ(call("/debug/pprof/heap_activate?interval=").body, "cannot parse integer from empty string");
  EXPECT_EQ(call("/debug/pprof/heap_activate?interval=+30").body, "invalid digit found in string");

  auto started = call("/debug/pprof/heap_activate?interval=%2B5");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "activate heap profile success");
  auto again = call("/debug/pprof/heap_activate?interval=5");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, "Ok(Err(\"Already in Profiling\"))");
  // The run's task lives on the loop and writes its dumps on the blocking
  // pool: run the loop (bounded) until it has reached the state the next
  // step needs.
  ASSERT_TRUE(loop.run_until([&] { return time->waiters() == 1; }));  // the first dump is one interval away
  EXPECT_TRUE(call("/debug/pprof/heap_list").body.empty());
  time->advance(std::chrono::seconds(5));
  ASSERT_TRUE(loop.run_until(
      [&] { return call("/debug/pprof/heap_list").body.find("000001.heap") != std::string::npos; }));
  // The clock may move only once the task is asleep again. A sleep registered after the advance
  // would count from the new time, and the second dump would come one interval late.
  ASSERT_TRUE(loop.run_until([&] { return time->waiters() == 1; }));
  time->advance(std::chrono::seconds(5));
  ASSERT_TRUE(loop.run_until(
      [&] { return call("/debug/pprof/heap_list").body.find("000002.heap") != std::string::npos; }));
  auto list = call("/debug/pprof/heap_list");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("000001.heap\t\t"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("000002.heap\t\t"), std::string::npos) << list.body;
  // Two entries and one newline: the newline separates entries and does not follow the last one.
  EXPECT_EQ(std::count(list.body.begin(), list.body.end(), '\n'), 1);
  // The first entry's path ends at its tab, and the directory above the file is the one made for
  // this run. It is kept because the list is empty after the stop.
  std::string dir = fs::path(list.body.substr(0, list.body.find('\t'))).parent_path().string();
  EXPECT_EQ(fs::path(dir).filename().string().rfind("heap-", 0), 0u);
  EXPECT_TRUE(fs::exists(dir));

  EXPECT_EQ(call("/debug/pprof/heap_deactivate").body, "deactivate heap profile success");
  // The files must be gone as soon as the request is answered, while the run's task itself may end
  // a little later, which is why the lock is waited for separately.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(call("/debug/pprof/heap_deactivate").body, "no heap profile is running");
  // The run ends shortly after the stop: profiling off again (it was off
  // before the run) and the lock free.
  EXPECT_TRUE(loop.run_until(
      [&] { return !prof_utils::is_prof_active().value() && ProfileLock::try_lock().has_value(); }));
  auto empty = call("/debug/pprof/heap_list");
  EXPECT_EQ(empty.body, "");
  // The lock is free again once the run's task ended.
  auto third = call("/debug/pprof/heap_activate?interval=5");
  EXPECT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(call("/debug/pprof/heap_deactivate").status, 200);
  // The lock belongs to the whole process, so the second run must have given it up before the
  // directory goes and another test may need it.
  EXPECT_TRUE(loop.run_until([&] { return ProfileLock::try_lock().has_value(); }));
  fs::remove_all(base);
}

// Returns -1 when the connection is refused, which the tests also use to see that a port is no
// longer listened on.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One read, so it may return only part of an answer. An empty string means that the peer closed or
// the read failed.
std::string read_some(int fd) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(StatusServerObject, EphemeralPortPortInUseAndDrainOfAnIdleKeepAliveConnection) {
  rt::Runtime runtime(2, 1);
  auto at = [](uint16_t port) {
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  };
  StatusServer a("/tmp", nullptr, runtime, rt::TimeSource::system());
  ASSERT_TRUE(a.start(at(0)));
  const uint16_t port = a.bound_address()->port();
  EXPECT_NE(port, 0);

  StatusServer b("/tmp", nullptr, runtime, rt::TimeSource::system());
  // The port is held by `a`, so the bind fails and `b` stays unstarted: it has no address, and
  // waiting for it returns at once instead of blocking.
  EXPECT_FALSE(b.start(at(port)));
  EXPECT_FALSE(b.bound_address());
  b.stop();  // harmless on an unstarted object
  runtime.block_on(b.wait());

  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  // HTTP/1.1 keeps a connection open unless told otherwise, and no Connection header is sent.
  // After the answer it is therefore idle, which is the state the stop has to handle.
  const std::string req = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(read_some(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  a.stop();
  runtime.block_on(a.wait());    // the idle keep-alive connection does not hold the drain
  EXPECT_EQ(read_some(fd), "");  // closed by the server
  ::close(fd);
  // The listener must be closed too once the wait is over, not only the open connection.
  EXPECT_LT(connect_to(port), 0);
}

TEST(StatusHeap, RendererChildHasOnlyItsStreamsATimeLimitAndEndsAtTheStop) {
  using namespace std::chrono_literals;
  // A socket without close-on-exec, as a library might open one.
  int leaked = ::socket(AF_INET, SOCK_STREAM, 0);
  // A number of 3 or more cannot be mistaken for a standard stream. If the child inherited it, its
  // list of descriptors would hold one more entry than the four expected.
  ASSERT_GE(leaked, 3);
  auto fds = run_perl("opendir(D, '/proc/self/fd'); print join(',', sort grep { /^\\d+$/ } readdir(D));",
                      {"/dev/stdin"}, 30s);
  ASSERT_TRUE(fds) << fds.error().message();
  // 0, 1, 2 and the directory being read.
  EXPECT_EQ(*fds, "0,1,2,3");
  ::close(leaked);

  // The script would run for 30 s, so an error after 1 s can only come from the limit. The wording
  // tells it from a child that was killed.
  auto slow = run_perl("sleep 30;", {"/dev/stdin"}, 1s);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "jeprof, err=no result within 1s");

  // run_perl blocks, so it runs on another thread while this one ends it. Its limit is 60 s and
  // the script takes 30 s, both longer than the 10 s allowed below, so an earlier end is due to
  // end_heap_renderers().
  auto ended = std::async(std::launch::async, [] { return run_perl("sleep 30;", {"/dev/stdin"}, 60s); });
  // Leaves the child time to start and checks that it does not end by itself.
  EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout);
  end_heap_renderers();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  auto r = ended.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "jeprof, err=killed");
}

// What the peer sent until it closed (eof) or was quiet for `quiet`.
struct Received {
  std::string data;
  // Also set when receiving fails, for example on a reset: either way the peer is done with the
  // connection.
  bool eof = false;
};
Received read_all(int fd, std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
  Received r;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // No data within `quiet` returns with `eof` false, so a connection that stays open is a result
    // and not a hang. The time counts anew after each piece received.
    if (::poll(&p, 1, int(quiet.count())) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.eof = true;
      return r;
    }
    r.data.append(buf, size_t(n));
  }
}

void send_all(int fd, std::string_view bytes) {
  // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
  // end the whole test program.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

TEST(StatusServerObject, PartialAndOverlongRequestsAndABoundedStopThatEndsAProfile) {
  using namespace std::chrono_literals;
  rt::Runtime runtime(2, 1);
  // The server's bounds follow this clock and pass only when the test moves it; the waits in
  // read_all() and on the future are real time.
  auto time = std::make_shared<rt::ManualTime>();
  StatusServer server("/tmp", nullptr, runtime, time);
  ASSERT_TRUE(server.start({boost::asio::ip::make_address("127.0.0.1"), 0}));
  const uint16_t port = server.bound_address()->port();

  // Over-long request line and header block: answered, then closed.
  for (auto [request, want] :
       {std::pair{"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 "},
        std::pair{"GET /status HTTP/1.1\r\n" + fmt::format("X-A: {}\r\nX-B: {}\r\nX-C: {}\r\n\r\n",
                                                           std::string(4000, 'b'), std::string(4000, 'c'),
                                                           std::string(4000, 'd')),
                  "HTTP/1.1 431 "},
        // A short request line, then one field of 9,000 bytes.
        std::pair{"GET /status HTTP/1.1\r\nX-A: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "}}) {
    // The limit is 8 * 1024 = 8,192 bytes. A target of 9,000 passes it before the line ends, which
    // gives 414. Three fields of 4,000 each fit alone but add up to over 12,000, which gives 431,
    // as does the single field of 9,000 after a short request line.
    int fd = connect_to(port);
    send_all(fd, request);
    auto got = read_all(fd);
    EXPECT_EQ(got.data.rfind(want, 0), 0u) << got.data.substr(0, 80);
    EXPECT_TRUE(got.eof);
    ::close(fd);
  }

  // Headers that never end, and a connection that never sends a byte: both
  // closed at the bound, not before.
  int partial = connect_to(port);
  // The blank line that ends the headers is missing, so the server keeps waiting for more.
  send_all(partial, "GET /status HTTP/1.1\r\nHost: x\r\n");
  int silent = connect_to(port);
  // Besides checking that the connection is open, the 200 ms let the server begin its read, so
  // that the bound is counted from the time before the advance.
  EXPECT_FALSE(read_all(partial, 200ms).eof);
  time->advance(19s);
  EXPECT_FALSE(read_all(partial, 200ms).eof);
  // 19 s and 1 s make exactly the 20 s of the read bound. The silent connection is still in the
  // preface check at that point and falls under the same bound.
  time->advance(1s);
  EXPECT_TRUE(read_all(partial).eof);
  EXPECT_TRUE(read_all(silent).eof);
  ::close(partial);
  ::close(silent);

  // At the stop: a CPU profile of 300 s in progress ends at once; an HTTP/2
  // stream whose request never ends is reset at the drain's bound.
  int profile = connect_to(port);
  send_all(profile, "GET /debug/pprof/profile?seconds=300 HTTP/1.1\r\nHost: x\r\n\r\n");
  int h2 = connect_to(port);
  std::string h2_bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // Nine bytes are a bare frame header: length 0, type 4, no flags, stream 0. The size is passed
  // explicitly because the text contains zero bytes.
  h2_bytes += std::string("\0\0\0\4\0\0\0\0\0", 9);  // SETTINGS
  // HEADERS of GET / without END_STREAM.
  h2_bytes += std::string("\0\0\6\1\4\0\0\0\1\x82\x86\x84\x41\x01x", 15);
  // The HEADERS frame has length 6, type 1 and flags 4, so its header block is complete, but the
  // request is not. The server therefore waits for a body on stream 1 and keeps the stream open.
  send_all(h2, h2_bytes);
  EXPECT_FALSE(read_all(h2, 300ms).eof);  // SETTINGS and its ack only
  // Started before the stop and turned into a future, so that this thread can look at whether
  // serving has ended while it goes on with the test.
  auto ended = boost::asio::co_spawn(runtime.context(0), server.wait(), boost::asio::use_future);
  server.stop();
  // The clock has not moved since the stop, so the 300 s profile can only have been ended by the
  // stop signal. Its request is still answered, with a 500, before the connection closes.
  auto answer = read_all(profile);
  EXPECT_EQ(answer.data.rfind("HTTP/1.1 500 ", 0), 0u) << answer.data.substr(0, 80);
  EXPECT_NE(answer.data.find("timer canceled"), std::string::npos);
  // The profile is gone by now, so the open HTTP/2 stream is what holds the drain.
  EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout) << "the stream has time to end";
  // Equals the server's drain bound, after which the stream is given up. The 5 s on the next line
  // are real time and only limit how long the test waits.
  time->advance(5s);
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(read_all(h2).eof);
  ::close(profile);
  ::close(h2);
}

}  // namespace
}  // namespace nusk::status_server
