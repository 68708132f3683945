#include "src/meta/util.hpp"

namespace nusk::meta::util {

BgRunner::~BgRunner() {
  if (!live_) return;
  NUSK_INFO(kTarget, "{}: BgRunner dropped", name_);
  // The handle is let go: the task runs on until it sees the signal.
  explicit_shutdown();
}

std::optional<rt::TaskHandle<void>> BgRunner::explicit_shutdown() {
  if (quit_tx_) {
    rt::OneshotSender<> tx = std::move(*quit_tx_);
    quit_tx_.reset();
    // Fails only once the task has ended and dropped its receiver.
    bool delivered = tx.send();
    if (!name_.empty())
      NUSK_INFO(kTarget, "explicitly shutdown BgRunner {}: {}", name_, delivered ? "Ok(())" : "Err(())");
  }
  std::optional<rt::TaskHandle<void>> h = std::move(handle_);
  handle_.reset();
  return h;
}

}  // namespace nusk::meta::util
