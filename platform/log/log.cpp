#include "platform/log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nusk::log {

namespace {

struct Filter {
  // Longest target first, so the first match is the most specific one.
  std::vector<Directive> directives;
  Level max = Level::Off;
};

// Installed filters are never freed: a reader may still hold the previous
// one. Replacing the filter happens a handful of times per process.
std::mutex g_install_mu;
std::vector<std::unique_ptr<Filter>> g_filters;
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<int> g_max{int(Level::Info)};
std::atomic<Style> g_style{Style::Auto};

std::mutex g_sink_mu;  // guards the capture buffer
std::vector<Record>* g_capture = nullptr;
// Whether a capture may be installed: lines skip the mutex while it is not.
std::atomic<bool> g_capture_on{false};

// Writes to standard error, in the order of the queue. Never freed: lines
// may still come from threads that outlive static destruction.
struct Sink {
  std::mutex write_mu;  // held while writing; taken before `queue_mu`
  std::mutex queue_mu;
  std::string gathered;  // lines logged and not yet written
  std::string writing;   // what a flush writes; keeps its capacity (under `write_mu`)
  bool flush_handed_out = false;
};
Sink& sink() {
  static Sink* s = [] {
    std::atexit([] { flush(); });
    return new Sink();
  }();
  return *s;
}
thread_local FlushScheduler t_scheduler;

void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// With `write_mu` held.
void write_gathered(Sink& s) {
  {
    std::lock_guard lock(s.queue_mu);
    s.writing.swap(s.gathered);
    s.flush_handed_out = false;
  }
  if (!s.writing.empty()) write_out(s.writing);
  // A rare burst of long lines does not keep its memory.
  if (s.writing.capacity() > (size_t(1) << 20)) {
    std::string().swap(s.writing);
  } else {
    s.writing.clear();
  }
}

// The flush handed to a scheduler: runs once, when called or else when
// destroyed.
class GatheredFlush {
 public:
  GatheredFlush() = default;
  GatheredFlush(GatheredFlush&& o) noexcept : armed_(std::exchange(o.armed_, false)) {}
  GatheredFlush& operator=(GatheredFlush&&) = delete;
  ~GatheredFlush() {
    if (armed_) flush();
  }
  void operator()() {
    armed_ = false;
    flush();
  }

 private:
  bool armed_ = true;
};

// The time stamp of the line layout, formatted once per second and thread.
std::string_view time_stamp(std::time_t when) {
  thread_local std::time_t last = -1;
  thread_local char text[32];
  if (when != last) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    last = when;
  }
  return text;
}

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (auto [name, level] : kNames) {
    if (name.size() == s.size() &&
        std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) { return std::tolower(a) == b; }))
      return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace((unsigned char)s.front())) s.remove_prefix(1);
  while (!s.empty() && std::isspace((unsigned char)s.back())) s.remove_suffix(1);
  return s;
}

// `prefix` covers `target` when it is the whole target or ends at a "::".
bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

void install(std::vector<Directive> ds) {
  auto f = std::make_unique<Filter>();
  std::stable_sort(ds.begin(), ds.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (auto& d : ds) f->max = std::max(f->max, d.level);
  f->directives = std::move(ds);
  std::lock_guard lock(g_install_mu);
  g_max.store(int(f->max), std::memory_order_relaxed);
  g_filter.store(f.get(), std::memory_order_release);
  g_filters.push_back(std::move(f));
}

const Filter* current() {
  const Filter* f = g_filter.load(std::memory_order_acquire);
  if (f) return f;
  set_filter("info");
  return g_filter.load(std::memory_order_acquire);
}

const char* color_of(Level l) {
  switch (l) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[36m";
    default:
      return "";
  }
}

const char* name_of(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    default:
      return "OFF";
  }
}

bool use_color() {
  switch (g_style.load(std::memory_order_relaxed)) {
    case Style::Always:
      return true;
    case Style::Never:
      return false;
    default: {
      static const bool tty = isatty(STDERR_FILENO) == 1;
      return tty;
    }
  }
}

}  // namespace

std::vector<Directive> parse_filter(std::string_view text, std::vector<std::string>* errors) {
  std::vector<Directive> out;
  auto add = [&out](std::string target, Level level) {
    // A later directive for the same target replaces an earlier one.
    std::erase_if(out, [&](const Directive& d) { return d.target == target; });
    out.push_back({std::move(target), level});
  };
  auto refuse = [errors](std::string_view part) {
    if (errors) errors->push_back(fmt::format("invalid logging spec '{}', ignoring it", part));
  };
  bool unread = trim(text).empty();
  if (unread) refuse(text);
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(part)) {
        add("", *l);
      } else if (part.find("::") != std::string_view::npos) {
        add(std::string(part), Level::Trace);
      } else {
        // A bare word that is no level name ("warning", "debg") is a level
        // misspelt far more often than a target meant.
        refuse(part);
        unread = true;
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    std::string_view level = trim(part.substr(eq + 1));
    auto l = parse_level(level);
    if (target.empty() || !l || level.find('=') != std::string_view::npos) {
      refuse(part);
      unread = true;
      continue;
    }
    add(std::string(target), *l);
  }
  // What the text meant for the targets no directive names is unknown once a
  // part of it could not be read: they keep the default rather than go
  // silent, warnings and errors included.
  bool has_default = std::any_of(out.begin(), out.end(), [](const Directive& d) { return d.target.empty(); });
  if (unread && !has_default) out.insert(out.begin(), Directive{"", Level::Info});
  return out;
}

void set_filter(std::string_view text) {
  std::vector<std::string> errors;
  auto ds = parse_filter(text, &errors);
  for (auto& e : errors) std::fprintf(stderr, "warning: %s\n", e.c_str());
  // The HTTP/2 and gRPC layers stay at warning whatever the text asked for
  // them or for anything below them.
  for (auto held : {kHttp2Target, kGrpcTarget}) {
    std::erase_if(ds, [&](const Directive& d) { return !d.target.empty() && covers(held, d.target); });
    ds.push_back({std::string(held), Level::Warn});
  }
  install(std::move(ds));
}

Style parse_style(const char* value) {
  if (!value) return Style::Auto;
  std::string_view v(value);
  if (v == "always") return Style::Always;
  if (v == "never") return Style::Never;
  return Style::Auto;
}

void set_style(Style style) { g_style.store(style, std::memory_order_relaxed); }

void init_from_env() {
  const char* filter = std::getenv("NUSK_LOG");
  set_filter(filter ? filter : "info");
  set_style(parse_style(std::getenv("NUSK_LOG_STYLE")));
}

Level max_level() {
  current();
  return Level(g_max.load(std::memory_order_relaxed));
}

bool enabled(Level level, std::string_view target) {
  if (int(level) > g_max.load(std::memory_order_relaxed) || level == Level::Off) return false;
  for (const auto& d : current()->directives) {
    if (covers(d.target, target)) return level <= d.level;
  }
  return false;
}

namespace {

// The line layout up to the message: "[<time> <LEVEL> <target>] ".
void append_prefix(std::string& out, Level level, std::string_view target, std::time_t when, bool color) {
  auto put = [&out](std::string_view t) { out.append(t.data(), t.data() + t.size()); };
  put("[");
  put(time_stamp(when));
  put(" ");
  std::string_view name = name_of(level);
  if (color) put(color_of(level));
  put(name);
  if (color) put("\x1b[0m");
  put(std::string_view("     ", 5 - std::min<size_t>(5, name.size())));
  put(" ");
  put(target);
  put("] ");
}

// The same prefix kept for the thread's last line: the lines of one round of
// work mostly share the second, the level and the target.
std::string_view cached_prefix(Level level, std::string_view target, std::time_t when, bool color) {
  struct Last {
    std::time_t when = -1;
    Level level = Level::Off;
    bool color = false;
    std::string target;
    std::string text;
  };
  thread_local Last last;
  if (when != last.when || level != last.level || color != last.color || target != last.target) {
    last.text.clear();
    append_prefix(last.text, level, target, when, color);
    last.when = when;
    last.level = level;
    last.color = color;
    last.target.assign(target);
  }
  return last.text;
}

// The message with every further line indented by four blanks, and the line end.
template <class Out>
void append_message(Out& out, std::string_view message) {
  size_t pos = 0;
  for (;;) {
    size_t nl = message.find('\n', pos);
    std::string_view part =
        message.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    out.append(part.data(), part.data() + part.size());
    if (nl == std::string_view::npos) break;
    constexpr std::string_view kIndent = "\n    ";
    out.append(kIndent.data(), kIndent.data() + kIndent.size());
    pos = nl + 1;
  }
  out.push_back('\n');
}

// Gathers or writes one finished line.
void emit(Level level, std::string_view line) {
  Sink& s = sink();
  if (t_scheduler && level != Level::Error) {
    bool hand_out = false;
    {
      std::lock_guard q(s.queue_mu);
      s.gathered += line;
      hand_out = !std::exchange(s.flush_handed_out, true);
    }
    if (hand_out) t_scheduler(Flush(GatheredFlush()));
    return;
  }
  std::lock_guard w(s.write_mu);
  write_gathered(s);
  write_out(line);
}

// True when the line went to a capture.
bool captured(Level level, std::string_view target, std::string_view message) {
  if (!g_capture_on.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(g_sink_mu);
  if (!g_capture) return false;
  g_capture->push_back({level, std::string(target), std::string(message)});
  return true;
}

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message, std::time_t when,
                        bool color) {
  std::string out;
  out.reserve(message.size() + target.size() + 40);
  out.append(cached_prefix(level, target, when, color));
  append_message(out, message);
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (captured(level, target, message)) return;
  emit(level, format_line(level, target, message, std::time(nullptr), use_color()));
}

namespace {
// The thread's line buffer and whether a line is being built in it.
thread_local fmt::memory_buffer t_line;
thread_local bool t_busy = false;
}  // namespace

namespace detail {

LineBuffer::LineBuffer(Level level, std::string_view target) : level_(level) {
  // A formatter that logs itself gets a buffer of its own (the plain path).
  if (t_busy || g_capture_on.load(std::memory_order_acquire)) return;
  t_busy = true;
  buf_ = &t_line;
  buf_->clear();
  std::string_view prefix = cached_prefix(level, target, std::time(nullptr), use_color());
  buf_->append(prefix.data(), prefix.data() + prefix.size());
  at_ = buf_->size();
}

LineBuffer::~LineBuffer() {
  if (!buf_) return;
  // A rare long line does not keep its memory on the thread.
  if (buf_->capacity() > 64 * 1024) {
    fmt::memory_buffer fresh;
    std::swap(*buf_, fresh);
  }
  t_busy = false;
}

void LineBuffer::finish() {
  fmt::memory_buffer& line = *buf_;
  std::string_view message(line.data() + at_, line.size() - at_);
  if (message.find('\n') == std::string_view::npos) {
    line.push_back('\n');
  } else {
    std::string text(message);
    line.resize(at_);
    append_message(line, text);
  }
  emit(level_, std::string_view(line.data(), line.size()));
}

}  // namespace detail

void vwrite(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  detail::LineBuffer line(level, target);
  if (fmt::memory_buffer* buf = line.get()) {
    fmt::vformat_to(fmt::appender(*buf), format, args);
    line.finish();
    return;
  }
  write(level, target, fmt::vformat(format, args));
}

void set_thread_flush_scheduler(FlushScheduler scheduler) { t_scheduler = std::move(scheduler); }

void flush() {
  Sink& s = sink();
  std::lock_guard w(s.write_mu);
  write_gathered(s);
}

CaptureSink::CaptureSink() {
  std::lock_guard lock(g_sink_mu);
  g_capture = new std::vector<Record>();
  g_capture_on.store(true, std::memory_order_release);
}

CaptureSink::~CaptureSink() {
  std::lock_guard lock(g_sink_mu);
  delete g_capture;
  g_capture = nullptr;
  g_capture_on.store(false, std::memory_order_release);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(g_sink_mu);
  return g_capture ? *g_capture : std::vector<Record>{};
}

std::vector<std::string> CaptureSink::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (auto& r : records())
    if (target.empty() || r.target == target) out.push_back(r.message);
  return out;
}

bool CaptureSink::contains(std::string_view part) const {
  for (auto& r : records())
    if (r.message.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace nusk::log
