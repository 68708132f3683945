#pragma once
// One in-process broadcast of shard events. Publishing never waits: the ring
// keeps the latest 128 events, and the publisher's own receiver (never read)
// keeps the channel open while the publisher exists. A subscriber that falls
// further behind is told so, resubscribes at the head of the stream and asks
// the publisher's full-sync source for a complete picture, so it never stays
// silently out of step and never ends for good because of a slow consumer.

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/select.hpp"
#include "src/meta/util.hpp"
#include "src/meta/writer/shard_event_pubsub/shard_event.hpp"

namespace nusk::meta::writer::shard_event {

inline constexpr std::string_view kTarget = "nusk::meta::writer::shard_event_pubsub";
inline constexpr size_t kEventRingCapacity = 128;

using boost::asio::awaitable;

// Builds a FullSync event from the current state (the shard task manager
// provides it); nullopt when that state is gone.
using FullSyncSource = std::function<awaitable<std::optional<ShardEvent>>()>;

namespace detail {
struct PublisherCore {
  PublisherCore();
  explicit PublisherCore(std::pair<rt::BroadcastSender<ShardEvent>, rt::BroadcastReceiver<ShardEvent>> ch);
  rt::BroadcastSender<ShardEvent> tx;
  rt::BroadcastReceiver<ShardEvent> keep_open;  // never read
  std::mutex mu;
  FullSyncSource full_sync;  // under mu
};
}  // namespace detail

// A receiving end and the way back to its publisher.
class ShardEventSubscription {
 public:
  ShardEventSubscription(rt::BroadcastReceiver<ShardEvent> rx, std::weak_ptr<detail::PublisherCore> core)
      : rx_(std::move(rx)), core_(std::move(core)) {}

  rt::BroadcastReceiver<ShardEvent>& receiver() { return rx_; }
  // Starts over at the head of the stream; false once the publisher is gone.
  bool resubscribe();
  // The publisher's full-sync snapshot; nullopt without publisher or source.
  awaitable<std::optional<ShardEvent>> full_sync();

 private:
  rt::BroadcastReceiver<ShardEvent> rx_;
  std::weak_ptr<detail::PublisherCore> core_;
};

class ShardEventPublishMgr {
 public:
  ShardEventPublishMgr();
  // Publishes ShardEvent::Stop, then lets go of the channel.
  ~ShardEventPublishMgr();
  ShardEventPublishMgr(const ShardEventPublishMgr&) = delete;
  ShardEventPublishMgr& operator=(const ShardEventPublishMgr&) = delete;

  void publish(ShardEvent event) const { core_->tx.send(std::move(event)); }
  // Sees exactly the events published after this call.
  ShardEventSubscription subscribe() const;
  void set_full_sync_source(FullSyncSource source);

 private:
  std::shared_ptr<detail::PublisherCore> core_;
};

// What a consumer of the events implements: on_event(ShardEvent) -> awaitable<void>.
template <class T>
concept ShardEventSubscriberTrait = requires(T& t, ShardEvent e) {
  { t.on_event(std::move(e)) } -> std::same_as<awaitable<void>>;
};

// One subscriber loop: hands every event, in order, to the implementation and
// awaits it before taking the next. Dropping the handle sends the quit
// signal, noticed between two events.
template <ShardEventSubscriberTrait Impl>
class ShardEventSubscriber {
 public:
  // The loop runs on `ex`.
  static std::shared_ptr<ShardEventSubscriber> create(const rt::Executor& ex, std::string name,
                                                      std::shared_ptr<Impl> impl,
                                                      ShardEventSubscription sub) {
    auto build = [&](util::QuitReceiver quit_rx) {
      return run(std::move(name), std::move(impl), std::move(sub), std::move(quit_rx));
    };
    return std::shared_ptr<ShardEventSubscriber>(new ShardEventSubscriber(util::BgRunner::create(ex, build)));
  }

  util::BgRunner& runner() { return runner_; }

 private:
  explicit ShardEventSubscriber(util::BgRunner r) : runner_(std::move(r)) {}

  static awaitable<void> run(std::string name, std::shared_ptr<Impl> impl, ShardEventSubscription sub,
                             util::QuitReceiver quit_rx) {
    for (;;) {
      size_t which = co_await rt::select(quit_rx, sub.receiver());
      if (which == 0) {
        NUSK_INFO(kTarget, "ShardEventSubscriber {}: recv signal, quit", name);
        break;
      }
      rt::BroadcastResult<ShardEvent> r = sub.receiver().try_recv();
      if (!r) {
        if (r.error().kind == rt::BroadcastError::Empty) continue;
        if (r.error().kind == rt::BroadcastError::Closed || !sub.resubscribe()) {
          NUSK_INFO(kTarget, "ShardEventSubscriber {}: recv error, quit", name);
          break;
        }
        NUSK_ERROR(
            kTarget,
            "ShardEventSubscriber {}: lagged behind by {} events, resubscribed, asking for a full sync", name,
            r.error().missed);
        std::optional<ShardEvent> snapshot = co_await sub.full_sync();
        if (!snapshot) {
          NUSK_ERROR(kTarget, "ShardEventSubscriber {}: no full sync available, continuing", name);
          continue;
        }
        co_await impl->on_event(std::move(*snapshot));
        continue;
      }
      if (r->is_stop()) {
        NUSK_INFO(kTarget, "ShardEventSubscriber {}: recv stop, quit", name);
        break;
      }
      co_await impl->on_event(std::move(*r));
    }
  }

  util::BgRunner runner_;
};

}  // namespace nusk::meta::writer::shard_event
