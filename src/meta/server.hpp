#pragma once
// The server object of the meta service: built once by the process entry,
// started with the receiving end of the shutdown channel, and stopped after
// the shutdown signal was sent.

#include <memory>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "src/config/config.hpp"

namespace nusk::meta {

class MetaServiceServer {
 public:
  // Builds the service from the configuration. Failures that make the
  // service unusable end the process here.
  static std::unique_ptr<MetaServiceServer> create(config::MetaServiceConfig config);

  // Starts the service; `shutdown` is the signal of the serving task (its
  // value, or its sender being destroyed, starts the graceful shutdown). On
  // an error the receiver is destroyed unused.
  rt::awaitable<Status> start(rt::OneshotReceiver<> shutdown);

  // The stop sequence, called after the shutdown signal was sent: waits for
  // the serving task and stops the rest. The object is spent afterwards.
  rt::awaitable<Status> stop();

  const config::MetaServiceConfig& config() const { return config_; }

 private:
  explicit MetaServiceServer(config::MetaServiceConfig config) : config_(std::move(config)) {}

  config::MetaServiceConfig config_;
  // The serving task, spawned by start and awaited by stop.
  std::optional<rt::TaskHandle<Status>> serve_task_;
};

}  // namespace nusk::meta
