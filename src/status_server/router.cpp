/*
 * Maps the requests of the status port to their handlers and builds the metrics answer. route
 * looks up the method and exact path in find_route, then passes the request and context to the
 * handler, or answers 404 when there is none. The handlers are thin adapters that give functions
 * of different shapes one signature, so that a constant table can hold them. Metrics leave as
 * plain text or gzip, depending on the Accept-Encoding header.
 */
#include "src/status_server/router.hpp"

#include "components/nusk_system/src/metrics/metrics.hpp"
#include "platform/log/log.hpp"
#include "platform/prometheus/gzip.hpp"
#include "platform/prometheus/registry.hpp"
#include "platform/prometheus/text.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/status_server/cpu_profile.hpp"
#include "src/status_server/operator.hpp"
#include "src/status_server/prof_utils.hpp"
#include "src/status_server/profile.hpp"

namespace nusk::status_server {

namespace {

// Accepts tab and the printable ASCII range 0x20 to 0x7e. The loop variable is unsigned so that
// bytes from 0x80 up compare as large values, not negative ones.
bool visible_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Returns a view into the same characters, so it is valid only as long as the caller's string.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using Handler = boost::asio::awaitable<StatusResponse> (*)(StatusRequest, RouteContext);

boost::asio::awaitable<StatusResponse> health(StatusRequest, RouteContext) {
  co_return make_response(200, "");
}
boost::asio::awaitable<StatusResponse> metrics(StatusRequest req, RouteContext) {
  co_return metrics_response(req);
}
boost::asio::awaitable<StatusResponse> compact(StatusRequest req, RouteContext ctx) {
  auto run = operators::compact_range(std::move(ctx.core), std::move(req));
  co_return co_await std::move(run);
}
boost::asio::awaitable<StatusResponse> heap(StatusRequest req, RouteContext) {
  auto run = dump_heap_prof_to_resp(std::move(req));
  co_return co_await std::move(run);
}
boost::asio::awaitable<StatusResponse> heap_list(StatusRequest, RouteContext) { co_return list_heap_prof(); }
boost::asio::awaitable<StatusResponse> heap_activate(StatusRequest req, RouteContext ctx) {
  auto run = activate_heap_prof(std::move(req), std::move(ctx));
  co_return co_await std::move(run);
}
boost::asio::awaitable<StatusResponse> heap_deactivate(StatusRequest, RouteContext) {
  co_return deactivate_heap_prof();
}
boost::asio::awaitable<StatusResponse> prof_on(StatusRequest, RouteContext) {
  co_return set_profile_active(true);
}
boost::asio::awaitable<StatusResponse> prof_off(StatusRequest, RouteContext) {
  co_return set_profile_active(false);
}
boost::asio::awaitable<StatusResponse> cpu(StatusRequest req, RouteContext ctx) {
  auto run = dump_cpu_prof_to_resp(std::move(req), std::move(ctx.time), std::move(ctx.stopping));
  co_return co_await std::move(run);
}
boost::asio::awaitable<StatusResponse> symbol_count(StatusRequest, RouteContext) {
  co_return get_symbol_count();
}
boost::asio::awaitable<StatusResponse> symbol(StatusRequest req, RouteContext) {
  // Reading debugging information takes long: not on an io thread.
  auto work = [req = std::move(req)] { return get_symbol(req); };
  auto running = rt::spawn_blocking(blocking_pool(), std::move(work));
  co_return co_await std::move(running);
}
boost::asio::awaitable<StatusResponse> cmdline(StatusRequest, RouteContext) { co_return get_cmdline(); }
boost::asio::awaitable<StatusResponse> memory_status(StatusRequest, RouteContext) {
  co_return make_response(200, jemalloc_utils::get_malloc_stats());
}
boost::asio::awaitable<StatusResponse> arena_purge(StatusRequest, RouteContext) {
  prof_utils::jeprof_purge_arena();
  co_return make_response(200, "purge OK");
}

struct Route {
  std::string_view path;
  Handler handler;
};

// Reached by GET only and compared whole: "/metrics/" does not match "/metrics". The order has no
// effect as long as the paths stay distinct.
constexpr Route kGetRoutes[] = {
    {"/status", &health},
    {"/metrics", &metrics},
    {"/debug/pprof/heap", &heap},
    {"/debug/pprof/heap_list", &heap_list},
    {"/debug/pprof/heap_activate", &heap_activate},
    {"/debug/pprof/heap_deactivate", &heap_deactivate},
    {"/debug/pprof/set_prof_active", &prof_on},
    {"/debug/pprof/set_prof_inactive", &prof_off},
    {"/debug/pprof/profile", &cpu},
    {"/debug/pprof/symbol", &symbol_count},
    {"/debug/pprof/cmdline", &cmdline},
    {"/debug/pprof/memory_status", &memory_status},
    {"/debug/pprof/arena_purge", &arena_purge},
    {"/op/meta/compact_range", &compact},
};

// A known path with the wrong method also yields nullptr, so POST /metrics ends as a 404. The
// symbol path has two handlers: GET reports the count, POST does the lookup.
Handler find_route(std::string_view method, std::string_view path) {
  if (method == "GET") {
    for (const auto& r : kGetRoutes)
      if (r.path == path) return r.handler;
  } else if (method == "POST" && path == "/debug/pprof/symbol") {
    return &symbol;
  }
  return nullptr;
}

}  // namespace

bool accepts_gzip(const std::string* accept_encoding) {
  std::string_view v;
  // A missing header, or one with other bytes in it, leaves v empty; its single empty piece then
  // gives false.
  if (accept_encoding && visible_text(*accept_encoding)) v = *accept_encoding;
  while (true) {
    // "deflate, gzip;q=0.5" splits into "deflate" and, after trimming, "gzip;q=0.5", which matches
    // the prefix. "x-gzip" doesn't match, as the piece must begin with the name.
    auto comma = v.find(',');
    std::string_view piece = trim(v.substr(0, comma));
    if (piece == "gzip" || piece.starts_with("gzip;")) return true;
    if (comma == std::string_view::npos) return false;
    v.remove_prefix(comma + 1);
  }
}

StatusResponse metrics_response(const StatusRequest& req) {
  StatusResponse resp;
  resp.headers.emplace_back("Content-Type", std::string(prometheus::kTextFormat));
  // The two forms take separate paths: plain text comes ready from the metrics module, while the
  // gzip form is gathered and encoded here first.
  if (!accepts_gzip(req.header("accept-encoding"))) {
    resp.body = nusk_system::system_mod::metrics::dump(false);
    return resp;
  }
  std::string text;
  auto st = prometheus::encode_text(prometheus::gather(), text);
  // An encoding error is only logged; whatever text holds by then is still compressed and sent.
  if (!st)
    NUSK_WARN(nusk_system::system_mod::metrics::kTarget, "prometheus encoding error, err {}",
              st.error().chain());
  auto body = prometheus::gzip_compress(text, 6);
  if (!body) return make_response(500, body.error().chain());
  resp.body = std::move(*body);
  // Added only once compression has worked, so the 500 above never claims a gzip body.
  resp.headers.emplace_back("Content-Encoding", "gzip");
  return resp;
}

boost::asio::awaitable<StatusResponse> route(StatusRequest req, RouteContext ctx) {
  // The lookup has to come before req is moved into the handler, since both the path and the 404
  // text are read from it.
  Handler h = find_route(req.method, req.path());
  if (!h) co_return make_response(404, "path not found, " + render_request(req));
  auto run = h(std::move(req), std::move(ctx));
  co_return co_await std::move(run);
}

}  // namespace nusk::status_server
