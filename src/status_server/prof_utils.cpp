/*
 * Reads and sets jemalloc's controls by name and turns a failed call into a ProfError. The
 * profiler functions go through ctl, which has a second body that just fails when jemalloc is not
 * built in, so callers need no build switch of their own. The statistics report and the process
 * command line are read separately and returned as text.
 */
#include "src/status_server/prof_utils.hpp"

#include <cstring>
#include <mutex>

#include "platform/base/file.hpp"
#include "platform/log/log.hpp"

#if NUSK_HAVE_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace nusk::status_server::prof_utils {

namespace {
using quarn_alloc::error::ProfError;

#if NUSK_HAVE_JEMALLOC
ProfResult<void> ctl(const char* name, void* oldp, size_t* oldlen, void* newp, size_t newlen) {
  int rc = mallctl(name, oldp, oldlen, newp, newlen);
  if (rc != 0) return std::unexpected(ProfError::jemalloc_error(std::strerror(rc)));
  return {};
}
#else
ProfResult<void> ctl(const char*, void*, size_t*, void*, size_t) {
  return std::unexpected(ProfError::jemalloc_error("jemalloc is not the process allocator"));
}
#endif

// The control takes the new value through a pointer and checks its size, so it has to be a real
// bool and not an int.
ProfResult<void> write_active(bool v) { return ctl("prof.active", nullptr, nullptr, &v, sizeof v); }
}  // namespace

ProfResult<bool> is_prof_active() {
  bool v = false;
  size_t len = sizeof v;
  auto r = ctl("prof.active", &v, &len, nullptr, 0);
  if (!r) return std::unexpected(r.error());
  return v;
}

ProfResult<void> activate_prof() {
  NUSK_INFO(kTarget, "activate_prof");
  return write_active(true);
}

ProfResult<void> deactivate_prof() {
  NUSK_INFO(kTarget, "deactivate_prof");
  return write_active(false);
}

ProfResult<void> dump_prof(const std::string& path) {
  auto nul = path.find('\0');
  // The allocator reads the path as a C string and would stop at the NUL: "a\0b" is refused with
  // position 1 and not dumped to "a".
  if (nul != std::string::npos) return std::unexpected(ProfError::path_with_nul_error(nul, path));
  const char* p = path.c_str();
  // The value handed over is the char pointer itself, hence its address and the size of a pointer.
  return ctl("prof.dump", nullptr, nullptr, &p, sizeof p);
}

void jeprof_purge_arena() {
  // Stays 0 when the count can't be read, so the loop then purges nothing.
  unsigned n = 0;
  size_t len = sizeof n;
  (void)ctl("arenas.narenas", &n, &len, nullptr, 0);
  NUSK_INFO(kTarget, "jeprof_purge_arena purge {} arenas", n);
  for (unsigned i = 0; i < n; ++i) {
    std::string key = "arena." + std::to_string(i) + ".purge";
    (void)ctl(key.c_str(), nullptr, nullptr, nullptr, 0);
  }
  NUSK_INFO(kTarget, "jeprof_purge_arena purge {} arenas done", n);
}

}  // namespace nusk::status_server::prof_utils

namespace nusk::status_server::jemalloc_utils {

namespace {
struct CaptureContext {
  std::mutex mu;
  std::string buf;
};

[[maybe_unused]] void write_cb(void* opaque, const char* text) {
  auto* ctx = static_cast<CaptureContext*>(opaque);
  std::lock_guard lk(ctx->mu);
  ctx->buf += text;
}
}  // namespace

std::string get_malloc_stats() {
  CaptureContext ctx;
#if NUSK_HAVE_JEMALLOC
  // "J" selects JSON; the report may arrive in several pieces, which write_cb appends in order.
  malloc_stats_print(&write_cb, &ctx, "J");
#endif
  std::lock_guard lk(ctx.mu);
  return ctx.buf;
}

}  // namespace nusk::status_server::jemalloc_utils

namespace nusk::status_server {

StatusResponse get_cmdline() {
  // The kernel keeps the arguments exactly in this form.
  std::string body = read_file("/proc/self/cmdline").value_or(std::string());
  // An unreadable file gives a 200 with an empty body.
  StatusResponse r = make_response(200, std::move(body));
  r.headers = {{"Content-Type", "text/plain"}, {"X-Content-Type-Options", "nosniff"}};
  return r;
}

}  // namespace nusk::status_server
