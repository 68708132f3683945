#include "platform/log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/log/compiled.hpp"

namespace nusk::log {
namespace {

struct Counted {
  int* n;
};
// Logs a line of its own while it is formatted.
struct Chatty {};

}  // namespace
}  // namespace nusk::log

template <>
struct fmt::formatter<nusk::log::Counted> : fmt::formatter<int> {
  auto format(const nusk::log::Counted& c, format_context& ctx) const {
    ++*c.n;
    return fmt::formatter<int>::format(*c.n, ctx);
  }
};

template <>
struct fmt::formatter<nusk::log::Chatty> : fmt::formatter<std::string_view> {
  auto format(const nusk::log::Chatty&, format_context& ctx) const {
    NUSK_INFO("inner", "from inside");
    return fmt::formatter<std::string_view>::format("chatty", ctx);
  }
};

namespace nusk::log {
namespace {

TEST(LogFilter, ParsesDirectives) {
  std::vector<std::string> errors;
  auto ds = parse_filter(" debug, nusk::meta=WARN ,nusk::x,nusk::meta=error,bad=loud,=info,,a=b=c", &errors);
  std::vector<Directive> want{{"", Level::Debug}, {"nusk::x", Level::Trace}, {"nusk::meta", Level::Error}};
  EXPECT_EQ(ds, want);
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "invalid logging spec 'bad=loud', ignoring it");
}

// A filter that cannot be read, wholly or in part, must not silence the
// service: each unreadable part is one notice and the targets no directive
// names keep info.
TEST(LogFilter, UnreadablePartsKeepTheDefault) {
  struct Case {
    std::string_view text;
    size_t notices;
    bool info, debug;         // of "meta_service_server"
    bool meta_debug = false;  // of "nusk::meta::server"
  } cases[] = {
      {"warning", 1, true, false},
      {"", 1, true, false},
      {"   ", 1, true, false},
      {"x=warm", 1, true, false},
      {"debg", 1, true, false},
      {"nusk::meta=debug,x=warm", 1, true, false, true},
      {"warn,x=warm", 1, false, false},  // a bare level given stays the default
      {"warn,warning", 1, false, false},
      {"warn", 0, false, false},
      {"debug", 0, true, true, true},
      {"nusk::meta=debug", 0, false, false, true},  // all read: others stay off
      {"nusk::meta", 0, false, false, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    parse_filter(c.text, &errors);
    EXPECT_EQ(errors.size(), c.notices) << "'" << c.text << "'";
    set_filter(c.text);
    EXPECT_EQ(enabled(Level::Info, "meta_service_server"), c.info) << "'" << c.text << "'";
    EXPECT_EQ(enabled(Level::Error, "meta_service_server"), c.info || c.text.starts_with("warn"))
        << "'" << c.text << "'";
    EXPECT_EQ(enabled(Level::Debug, "meta_service_server"), c.debug) << "'" << c.text << "'";
    EXPECT_EQ(enabled(Level::Debug, "nusk::meta::server"), c.meta_debug) << "'" << c.text << "'";
  }
  set_filter("info");
}

TEST(LogFilter, MostSpecificPrefixOnPathBoundaries) {
  set_filter(
      "warn,nusk::meta=debug,nusk::meta::writer=error,nusk::platform::http2=trace,"
      "nusk::platform::grpc::client=debug");
  struct Case {
    Level level;
    std::string_view target;
    bool on;
  } cases[] = {
      {Level::Debug, "nusk::meta", true},
      {Level::Debug, "nusk::meta::server", true},
      {Level::Trace, "nusk::meta::server", false},
      {Level::Warn, "nusk::meta::writer::shard_task_mgr", false},
      {Level::Error, "nusk::meta::writer", true},
      {Level::Debug, "nusk::metadata", false},  // not below nusk::meta
      {Level::Warn, "nusk::metadata", true},    // the default
      {Level::Info, "nusk::platform::http2", false},
      {Level::Warn, "nusk::platform::http2::session", true},
      {Level::Debug, "nusk::platform::grpc::client", false},
      {Level::Off, "nusk::meta", false},
  };
  for (auto c : cases) EXPECT_EQ(enabled(c.level, c.target), c.on) << int(c.level) << " " << c.target;
  EXPECT_EQ(max_level(), Level::Debug);

  set_filter("nusk::meta=info");  // no default: other targets are off
  EXPECT_FALSE(enabled(Level::Error, "meta_service_server"));
  EXPECT_TRUE(enabled(Level::Error, "nusk::platform::grpc"));
  set_filter("info");
}

TEST(LogFormat, LineLayout) {
  std::time_t t = 1767323045;  // 2026-01-02T03:04:05Z
  EXPECT_EQ(format_line(Level::Info, "meta_service_server", "Running...", t, false),
            "[2026-01-02T03:04:05Z INFO  meta_service_server] Running...\n");
  EXPECT_EQ(format_line(Level::Error, "t", "a\nb\n", t, false),
            "[2026-01-02T03:04:05Z ERROR t] a\n    b\n    \n");
  EXPECT_EQ(format_line(Level::Warn, "t", "x", t, true), "[2026-01-02T03:04:05Z \x1b[33mWARN\x1b[0m  t] x\n");
  // Lines that share all but one part of the prefix in a row: each part counts.
  EXPECT_EQ(format_line(Level::Warn, "t", "x", t, false), "[2026-01-02T03:04:05Z WARN  t] x\n");
  EXPECT_EQ(format_line(Level::Warn, "t", "x", t + 1, false), "[2026-01-02T03:04:06Z WARN  t] x\n");
  EXPECT_EQ(format_line(Level::Info, "t", "x", t + 1, false), "[2026-01-02T03:04:06Z INFO  t] x\n");
  EXPECT_EQ(format_line(Level::Info, "u", "x", t + 1, false), "[2026-01-02T03:04:06Z INFO  u] x\n");
}

TEST(LogStyle, ExactWordsOnly) {
  EXPECT_EQ(parse_style("always"), Style::Always);
  EXPECT_EQ(parse_style("never"), Style::Never);
  EXPECT_EQ(parse_style("Always"), Style::Auto);
  EXPECT_EQ(parse_style(nullptr), Style::Auto);
}

TEST(LogCapture, CollectsAndFormatsLazily) {
  set_filter("info");
  CaptureSink sink;
  int formatted = 0;
  NUSK_DEBUG("nusk::meta", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  NUSK_INFO("nusk::meta", "n={}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  NUSK_WARN("other", "w");
  EXPECT_EQ(sink.messages("nusk::meta"), std::vector<std::string>{"n=1"});
  EXPECT_TRUE(sink.contains("w"));
  EXPECT_EQ(sink.records()[1].level, Level::Warn);
}

// Standard error goes to a file while this lives.
class StderrToFile {
 public:
  StderrToFile() {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = mkstemp(path_);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    unlink(path_);
  }
  std::string text() const {
    std::ifstream f(path_);
    std::stringstream out;
    out << f.rdbuf();
    return out.str();
  }
  // The messages written so far, without their bracket.
  std::vector<std::string> messages() const {
    std::ifstream f(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line.substr(line.find("] ") + 2));
    return out;
  }

 private:
  char path_[32] = "/tmp/nusk-log-test-XXXXXX";
  int saved_ = -1;
};

TEST(LogSink, GatheredLinesLeaveTogetherInOrder) {
  set_filter("info");
  StderrToFile err;
  std::vector<Flush> handed;
  set_thread_flush_scheduler([&handed](Flush f) { handed.push_back(std::move(f)); });
  using Lines = std::vector<std::string>;
  // One flush for the round; nothing is written before it runs.
  NUSK_INFO("t", "one");
  NUSK_WARN("t", "two");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(err.messages(), Lines{});
  handed[0]();
  EXPECT_EQ(err.messages(), (Lines{"one", "two"}));
  // An error line is written at once, behind what is gathered.
  NUSK_INFO("t", "three");
  NUSK_ERROR("t", "four");
  EXPECT_EQ(err.messages(), (Lines{"one", "two", "three", "four"}));
  // A flush dropped unrun still writes.
  handed.clear();
  NUSK_INFO("t", "five");
  ASSERT_EQ(handed.size(), 1u);
  handed.clear();
  EXPECT_EQ(err.messages().back(), "five");
  // Without a scheduler every line is written at once.
  set_thread_flush_scheduler({});
  NUSK_INFO("t", "six");
  EXPECT_EQ(err.messages(), (Lines{"one", "two", "three", "four", "five", "six"}));
  EXPECT_TRUE(handed.empty());
}

// The macros build each line in place: the same bytes as the layout, also
// for a message of several lines and for a value whose formatting logs.
TEST(LogSink, LinesFormattedInPlaceKeepTheLayout) {
  set_filter("info");
  set_style(Style::Never);
  {
    StderrToFile err;
    NUSK_INFO("nusk::meta", "a={} b={}", 1, "x");
    NUSK_WARN("t", "first\nsecond\n");
    NUSK_INFO("outer", "{}", Chatty{});
    // The compiled form writes the same bytes.
    NUSK_INFO_COMPILED("nusk::meta", "a={} b={}", 1, "x");
    NUSK_LOG_COMPILED(Level::Warn, "t", "first\n{}\n", "second");
    NUSK_INFO_COMPILED("outer", "{}", Chatty{});
    // Past the time stamp, which the lines took from the clock.
    auto tail = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
    std::string expected;
    for (const std::string& line : {format_line(Level::Info, "nusk::meta", "a=1 b=x", 0, false),
                                    format_line(Level::Warn, "t", "first\nsecond\n", 0, false),
                                    format_line(Level::Info, "inner", "from inside", 0, false),
                                    format_line(Level::Info, "outer", "chatty", 0, false)})
      expected += tail(line);
    expected += expected;
    std::string written;
    std::istringstream in(err.text());
    for (std::string line; std::getline(in, line);)
      written += line.starts_with("[") ? tail(line + "\n") : line + "\n";
    EXPECT_EQ(written, expected);
  }
  {
    CaptureSink capture;
    NUSK_INFO_COMPILED("t", "n={}", 7);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"n=7"});
  }
  set_style(Style::Auto);
}

}  // namespace
}  // namespace nusk::log
