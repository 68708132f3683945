#pragma once
// BgRunner: the handle of one long-lived background task. The handle owns the
// task's quit signal; destroying the handle sends it once and lets the task
// end by itself (it is not cancelled and not waited for).

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/queue.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task.hpp"

namespace nusk::meta::util {

inline constexpr std::string_view kTarget = "nusk::meta::util";

using QuitReceiver = rt::OneshotReceiver<rt::Unit>;

template <class Ctx>
using ContextReceiver = rt::OneshotReceiver<std::shared_ptr<Ctx>>;
template <class Ctx>
using ContextSender = rt::OneshotSender<std::shared_ptr<Ctx>>;

class BgRunner {
 public:
  BgRunner(BgRunner&& o) noexcept
      : quit_tx_(std::move(o.quit_tx_)),
        name_(std::move(o.name_)),
        handle_(std::move(o.handle_)),
        live_(std::exchange(o.live_, false)) {}
  BgRunner& operator=(BgRunner&&) = delete;
  BgRunner(const BgRunner&) = delete;
  ~BgRunner();

  // Given task: `build(QuitReceiver)` returns the task body
  // (awaitable<void>), which watches the quit signal itself. The body is
  // spawned on `ex`, the owner's executor.
  template <class Build>
  static BgRunner create(const rt::Executor& ex, Build&& build) {
    auto [quit_tx, quit_rx] = rt::oneshot<>();
    auto handle = rt::spawn(ex, std::forward<Build>(build)(std::move(quit_rx)));
    return BgRunner(std::move(quit_tx), std::string(), std::move(handle));
  }

  // Context form: `build(ContextReceiver<Ctx>, QuitReceiver)` returns the
  // task body, spawned on `ex`. The owner sends its shared state on the
  // returned sender once it exists.
  template <class Ctx, class Build>
  static std::pair<BgRunner, ContextSender<Ctx>> with_context(const rt::Executor& ex, std::string name,
                                                              Build&& build) {
    auto [ctx_tx, ctx_rx] = rt::oneshot<std::shared_ptr<Ctx>>();
    auto [quit_tx, quit_rx] = rt::oneshot<>();
    auto handle = rt::spawn(ex, std::forward<Build>(build)(std::move(ctx_rx), std::move(quit_rx)));
    return {BgRunner(std::move(quit_tx), std::move(name), std::move(handle)), std::move(ctx_tx)};
  }

  // The standard body of the context form: waits for the context, then hands
  // the messages of `queue` one at a time to `handler(ctx, msg)`
  // (awaitable<bool>; true stops the loop). Ends on the quit signal, on a
  // closed and empty queue, or when the handler asks; then calls
  // `on_exit(ctx)` and releases both receivers, destroying what is still
  // queued. Each wait picks at random which ready source it takes first.
  // When the context sender is destroyed unsent, the loop never starts.
  template <class Ctx, class Msg, class Handler, class OnExit>
  static rt::awaitable<void> wrapper(std::string name, ContextReceiver<Ctx> ctx_rx, QuitReceiver quit_rx,
                                     rt::Receiver<Msg> queue, Handler handler, OnExit on_exit) {
    std::optional<std::shared_ptr<Ctx>> ctx = co_await ctx_rx.recv();
    if (!ctx) co_return;
    NUSK_INFO(kTarget, "{}: BgRunner start", name);
    for (;;) {
      // A busy loop finds a source ready; only an idle one waits in select().
      std::optional<size_t> ready = rt::ready_index(rt::SelectOrder::Random, quit_rx, queue);
      if (!ready) {
        size_t waited = co_await rt::select(quit_rx, queue);
        ready = waited;
      }
      if (*ready == 0) {
        NUSK_INFO(kTarget, "{}: quit", name);
        break;
      }
      std::optional<Msg> msg = queue.try_recv();
      if (!msg) {
        NUSK_INFO(kTarget, "{}: sender quit", name);
        break;
      }
      if (co_await handler(*ctx, std::move(*msg))) break;
    }
    on_exit(*ctx);
    quit_rx.close();
    queue.close();
  }

  // Sends the quit signal (once) and gives up the task handle. A second call
  // does nothing and returns nothing.
  std::optional<rt::TaskHandle<void>> explicit_shutdown();

  const std::string& name() const { return name_; }

 private:
  BgRunner(rt::OneshotSender<> quit_tx, std::string name, rt::TaskHandle<void> handle)
      : quit_tx_(std::move(quit_tx)), name_(std::move(name)), handle_(std::move(handle)) {}

  std::optional<rt::OneshotSender<>> quit_tx_;
  std::string name_;
  std::optional<rt::TaskHandle<void>> handle_;
  bool live_ = true;  // false once moved from
};

}  // namespace nusk::meta::util
