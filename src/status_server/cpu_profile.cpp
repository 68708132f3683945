/*
 * Samples the running process on request and answers with a flame graph or a pprof profile, and
 * turns addresses into symbol names. A profile request has its arguments checked first, then takes
 * the profile lock, samples until the deadline or a stop signal, and merges the stacks of numbered
 * threads before encoding. Every failure after the argument checks lands in one Result, so that
 * logging and the 500 answer happen in one place.
 */
#include "src/status_server/cpu_profile.hpp"

#include <fmt/format.h>

#include <regex>

#include "platform/log/log.hpp"
#include "platform/profiling/pprof.hpp"
#include "platform/profiling/sampler.hpp"
#include "platform/profiling/symbols.hpp"
#include "platform/runtime/select.hpp"
#include "src/status_server/profile.hpp"
#include "src/status_server/status_server.hpp"

namespace nusk::status_server {

namespace {

const std::vector<std::string> kFrameBlocklist = {"libc", "libgcc", "pthread", "vdso"};

// Regroups the samples by cleaned thread name before encoding. Stacks that differ just in the
// thread's number collapse into one key, so counts are added, not assigned: 3 samples on worker-1
// and 4 on worker-2 with the same frames become 7 on worker.
Result<std::string> build_output(profiling::Report report, bool protobuf) {
  profiling::Report merged;
  merged.frequency = report.frequency;
  merged.duration_nanos = report.duration_nanos;
  merged.time_nanos = report.time_nanos;
  for (auto& [key, count] : report.counts) {
    // The map's key is const, so the name is changed on a copy.
    profiling::StackKey k = key;
    k.thread_name = extract_thread_name(k.thread_name);
    merged.counts[std::move(k)] += count;
  }
  auto& symbols = profiling::Symbols::process();
  if (protobuf) return profiling::encode_pprof(merged, symbols);
  return profiling::render_flamegraph(profiling::fold_stacks(merged, symbols));
}
}  // namespace

// The whole name has to match, so the lazy group grows until the rest is digits, each with an
// optional "-". The digit part may be absent: "my_thread" still matches and becomes "my-thread",
// while "Worker-1" fails on its capital and comes back unchanged.
std::string extract_thread_name(const std::string& name) {
  // The lazy group keeps a trailing "_": only "-" may precede the digits.
  static const std::regex re("^([a-z\\-_ :]+?)(-?[0-9])*$");
  static const std::regex sep("[_ ]");
  std::smatch m;
  if (!std::regex_match(name, m, re)) return name;
  return std::regex_replace(m[1].str(), sep, "-");
}

boost::asio::awaitable<StatusResponse> dump_cpu_prof_to_resp(
    StatusRequest req, rt::TimeRef time, std::shared_ptr<const rt::BroadcastReceiver<rt::Unit>> stopping) {
  NUSK_INFO(kTarget, "start CPU profile {} {} {}", req.method, req.target, req.version);
  auto args = parse_query(req.query());
  uint64_t seconds = 10;
  int frequency = 99;
  if (auto it = args.find("seconds"); it != args.end()) {
    auto p = parse_u64(it->second);
    if (!p.ok) co_return make_response(400, p.error);
    seconds = p.u;
  }
  if (auto it = args.find("frequency"); it != args.end()) {
    auto p = parse_i32(it->second);
    if (!p.ok) co_return make_response(400, p.error);
    frequency = static_cast<int>(p.s);
  }
  // Checked before the deadline is computed, so a huge value cannot overflow the conversion to
  // chrono seconds, and before the lock and the sampler are touched.
  if (seconds > kMaxCpuProfileSeconds)
    co_return make_response(400, fmt::format("seconds must be at most {}", kMaxCpuProfileSeconds));
  if (frequency < 1 || frequency > profiling::kMaxFrequency)
    co_return make_response(400, fmt::format("frequency must be from 1 to {}", profiling::kMaxFrequency));
  // An exact comparison: a value with parameters after the media type gets the flame graph.
  const std::string* ct = req.header("content-type");
  const bool protobuf = ct && *ct == "application/protobuf";

  // Fixed before the lock and the sampler are obtained, so time spent on those comes out of the
  // sampling time.
  const rt::MonoTime deadline = time->mono_now() + std::chrono::seconds(seconds);
  const rt::WallTime started_wall = time->wall_now();
  const rt::MonoTime started = time->mono_now();
  // A placeholder that each branch below overwrites.
  Result<std::string> out = make_error("");
  {
    // Held to the end of this block, so it also covers stopping the sampler and building the
    // output.
    auto lock = ProfileLock::try_lock();
    if (!lock) {
      out = std::unexpected(lock.error());
    } else {
      auto sampler = profiling::Sampler::start({frequency, kFrameBlocklist});
      if (!sampler) {
        out = make_error("build profiler fail, err=" + sampler.error().message());
      } else {
        bool timer_failed = false;
        try {
          if (stopping) {
            rt::Sleep until_end(time, deadline - time->mono_now());
            // The shared receiver is const, so this profile waits on its own clone.
            auto stop_rx = stopping->clone();
            size_t which = co_await rt::select(rt::SelectOrder::InOrder, until_end, stop_rx);
            // Index 1 is stop_rx, the second argument; swapping the two would turn a completed
            // profile into "timer canceled".
            timer_failed = which == 1;
          } else {
            co_await time->sleep_until(deadline);
          }
        } catch (const std::exception&) {
          // Kept as a flag instead of leaving the function, so that the sampler is still stopped
          // below.
          timer_failed = true;
        }
        // Stopped before the flag is looked at; a cancelled profile then discards its samples.
        auto report = (*sampler)->stop();
        // The measured time, not the requested one, since a stop signal or a late wake-up makes
        // them differ.
        report.duration_nanos =
            std::chrono::duration_cast<std::chrono::nanoseconds>(time->mono_now() - started).count();
        report.time_nanos =
            std::chrono::duration_cast<std::chrono::nanoseconds>(started_wall.time_since_epoch()).count();
        if (timer_failed)
          out = make_error("timer canceled");
        else
          out = build_output(std::move(report), protobuf);
      }
    }
  }
  if (!out) {
    NUSK_INFO(kTarget, "dump cpu profile fail, err={}", out.error().message());
    co_return make_response(500, out.error().message());
  }
  NUSK_INFO(kTarget, "dump cpu profile successfully");
  StatusResponse r;
  r.headers = {{"Content-Disposition", "attachment; filename=\"cpu_profile\""},
               {"Content-Length", std::to_string(out->size())},
               {"Content-Type", protobuf ? "application/octet-stream" : "image/svg+xml"}};
  r.body = std::move(*out);
  co_return r;
}

// pprof tools take a count other than zero as a sign that symbol lookup is available. The
// Content-Length is written by hand: the body is 15 bytes with its newline, and both must change
// together.
StatusResponse get_symbol_count() {
  StatusResponse r;
  r.body = "num_symbols: 1\n";
  r.headers = {
      {"Content-Type", "text/plain"}, {"X-Content-Type-Options", "nosniff"}, {"Content-Length", "15"}};
  return r;
}

// Takes hexadecimal addresses joined by "+" and answers one line per resolved address. For
// "0x10+zz+0x20" the list is 16, 0, 32, the lookup gets 16 and 32, and "zz" is logged and left out
// of the reply.
StatusResponse get_symbol(const StatusRequest& req) {
  // A cut body could end in the middle of an address, which would then resolve as a different one.
  if (req.body_truncated)
    return make_response(413, fmt::format("request body is larger than {} bytes", kMaxBodyBytes));
  std::vector<uint64_t> addrs;  // 0: a piece that is no address
  std::string_view text = req.body;
  while (true) {
    auto plus = text.find('+');
    std::string_view piece = text.substr(0, plus);
    while (piece.starts_with("0x")) piece.remove_prefix(2);
    uint64_t addr = 0;
    std::string_view digits = piece;
    if (digits.starts_with("+")) digits.remove_prefix(1);
    bool ok = !digits.empty();
    for (char c : digits) {
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      // Tested before the multiplication: once the value exceeds UINT64_MAX / 16, another digit
      // would not fit. Leading zeros do not count towards this.
      if (v < 0 || addr > (UINT64_MAX >> 4)) {  // not a digit, or overflow
        ok = false;
        break;
      }
      addr = addr * 16 + static_cast<uint64_t>(v);
    }
    // An address written as 0 is treated like an unreadable piece.
    addrs.push_back(ok ? addr : 0);
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
  }
  // One batch: the process's images are read afresh at most once.
  std::vector<uint64_t> wanted;
  for (uint64_t a : addrs)
    if (a != 0) wanted.push_back(a);
  auto found = profiling::Symbols::process().lookup_all(wanted);
  std::string reply;
  size_t next = 0;
  for (uint64_t addr : addrs) {
    if (addr == 0) {
      NUSK_INFO(kTarget, "invalid addr={}", addr);
      continue;
    }
    // Advances just for the nonzero addresses, which keeps it in step with `wanted`; the skip
    // above must come first.
    const auto& syms = found[next++];
    if (syms.empty()) {
      NUSK_INFO(kTarget, "can't resolve mapped addr={:#x}", addr);
      continue;
    }
    std::string names;
    for (const auto& s : syms) {
      // An address may have several symbols; they share its line, joined by "--".
      if (!names.empty()) names += "--";
      names += s.name;
    }
    reply += fmt::format("{:#x} {}\n", addr, names);
  }
  StatusResponse r;
  r.headers = {{"Content-Type", "text/plain"},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Length", std::to_string(reply.size())}};
  r.body = std::move(reply);
  return r;
}

}  // namespace nusk::status_server
