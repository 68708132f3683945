#pragma once
// Process-wide logger. Messages are formatted only when their level is enabled
// for their target, so a disabled line costs one filter check.
//
// Filter directives (NUSK_LOG): comma-separated; a bare level ("debug") sets
// the default, "target=level" sets the level of a target and of the module
// paths below it ("nusk::meta" covers "nusk::meta::writer" but not
// "nusk::metadata"), a bare module path ("nusk::meta") enables it fully. The
// longest matching target wins; a target that no directive covers is off.
// Level names are off, error, warn, info, debug and trace, in any letter
// case. A part that cannot be read (a bare word that is no level name, a
// level misspelt, an empty text) is ignored with one notice each, and then
// the targets that no directive covers keep the default, info, unless a bare
// level is given.

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Whether a line of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);
// Writes one line (the layout is the logger's); no filter check.
void write(Level level, std::string_view target, std::string_view message);
// The same for a message still to be formatted (what the macros call): the
// line is built in one buffer of the thread's, without a string for the
// message on its own.
void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
template <class... T>
void write_fmt(Level level, std::string_view target, fmt::format_string<T...> format, T&&... args) {
  vwrite(level, target, format, fmt::make_format_args(args...));
}

namespace detail {
// One line built in the calling thread's buffer: the constructor writes the
// line's prefix, the caller its message, finish() ends the line and writes
// it. get() is null when the line must take write() instead: a capture is
// installed, or a formatter of the thread's line logs itself.
class LineBuffer {
 public:
  LineBuffer(Level level, std::string_view target);
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  fmt::memory_buffer* get() const { return buf_; }
  void finish();

 private:
  Level level_;
  fmt::memory_buffer* buf_ = nullptr;
  size_t at_ = 0;  // where the message starts
};
}  // namespace detail

// Gathering of lines on event-loop threads. A thread that installs a
// scheduler has its lines kept in the process's one queue of lines, in the
// order they were logged (across threads too); the first line after a write
// hands the scheduler a flush, which the thread runs behind the work already
// queued on its loop, so the lines of one round of work leave in one write.
// A flush that is dropped unrun writes when it is destroyed. Lines of other
// threads, and error lines on every thread, are written at once, after what
// is gathered. What is gathered at exit is written then.
using Flush = std::move_only_function<void()>;
using FlushScheduler = std::move_only_function<void(Flush)>;
// For the calling thread; an empty scheduler writes each line at once.
void set_thread_flush_scheduler(FlushScheduler scheduler);
// Writes what is gathered.
void flush();

// The log targets of our HTTP/2 and gRPC layers: whatever the filter says,
// they log from warning level on only.
inline constexpr std::string_view kHttp2Target = "nusk::platform::http2";
inline constexpr std::string_view kGrpcTarget = "nusk::platform::grpc";

struct Directive {
  std::string target;  // empty: the default for every target
  Level level;
  bool operator==(const Directive&) const = default;
};

// Parses filter text. Parts that do not parse are skipped and described in
// `errors` when given.
std::vector<Directive> parse_filter(std::string_view text, std::vector<std::string>* errors = nullptr);

// Installs the filter of `text` with the HTTP/2 and gRPC targets held at
// warning level; unparsable parts are reported on standard error.
void set_filter(std::string_view text);

enum class Style { Auto, Always, Never };
// "always" and "never" exactly; anything else (or null) is Auto.
Style parse_style(const char* value);
void set_style(Style style);

// Reads NUSK_LOG (default "info") and NUSK_LOG_STYLE and installs them.
void init_from_env();

// The most verbose level that any target has.
Level max_level();

// "[2026-01-02T03:04:05Z INFO  target] message", every further line of the
// message indented by four blanks, ending in a line end.
std::string format_line(Level level, std::string_view target, std::string_view message, std::time_t when,
                        bool color);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// While a CaptureSink lives, lines are collected in it instead of going to
// standard error (for tests). One at a time.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // The messages in order, for the given target only when it is non-empty.
  std::vector<std::string> messages(std::string_view target = {}) const;
  bool contains(std::string_view message_part) const;
};

}  // namespace nusk::log

#define NUSK_LOG(level, target, ...)                                                             \
  do {                                                                                           \
    if (::nusk::log::enabled(level, target)) ::nusk::log::write_fmt(level, target, __VA_ARGS__); \
  } while (0)
#define NUSK_ERROR(target, ...) NUSK_LOG(::nusk::log::Level::Error, target, __VA_ARGS__)
#define NUSK_WARN(target, ...) NUSK_LOG(::nusk::log::Level::Warn, target, __VA_ARGS__)
#define NUSK_INFO(target, ...) NUSK_LOG(::nusk::log::Level::Info, target, __VA_ARGS__)
#define NUSK_DEBUG(target, ...) NUSK_LOG(::nusk::log::Level::Debug, target, __VA_ARGS__)
#define NUSK_TRACE(target, ...) NUSK_LOG(::nusk::log::Level::Trace, target, __VA_ARGS__)
