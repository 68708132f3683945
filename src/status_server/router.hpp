#pragma once
// The router of the status port: one response for every request.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"
#include "src/status_server/core.hpp"
#include "src/status_server/http.hpp"

namespace nusk::status_server {

// What each request gets a copy of.
struct RouteContext {
  std::string profile_dir;  // where periodic heap dumps get their directory
  StatusCoreHandle core;    // absent: the operator command answers 404
  rt::TimeRef time;         // CPU profile duration, heap dump interval
  // Ready once the status server stops (absent: never): what runs for long
  // (a CPU profile) ends then. Each user takes a clone().
  std::shared_ptr<const rt::BroadcastReceiver<rt::Unit>> stopping = nullptr;
};

boost::asio::awaitable<StatusResponse> route(StatusRequest req, RouteContext ctx);

// Whether the Accept-Encoding value (nullptr: absent) lets the metrics scrape
// be compressed.
bool accepts_gzip(const std::string* accept_encoding);

// GET /metrics.
StatusResponse metrics_response(const StatusRequest& req);

}  // namespace nusk::status_server
