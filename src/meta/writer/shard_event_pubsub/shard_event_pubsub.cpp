/*
 * Ties one broadcast channel to its publisher and subscriptions: the publisher owns the shared
 * core and a subscription holds it weakly, so catching up after a lag works only while that core
 * lives.
 */
#include "src/meta/writer/shard_event_pubsub/shard_event_pubsub.hpp"

namespace nusk::meta::writer::shard_event {

std::string_view ShardEvent::name() const {
  // Looked up by the variant's index, so the order must match Kind's alternatives: a Remove has
  // index 2 and gives "Remove".
  static constexpr std::string_view kNames[] = {"FullSync", "Add",   "Remove", "Update",
                                                "Append",   "Split", "Merge",  "Stop"};
  return kNames[kind.index()];
}

namespace detail {
PublisherCore::PublisherCore() : PublisherCore(rt::broadcast_channel<ShardEvent>(kEventRingCapacity)) {}
// Takes the pair whole so that both ends belong to one channel.
PublisherCore::PublisherCore(std::pair<rt::BroadcastSender<ShardEvent>, rt::BroadcastReceiver<ShardEvent>> ch)
    : tx(std::move(ch.first)), keep_open(std::move(ch.second)) {}
}  // namespace detail

bool ShardEventSubscription::resubscribe() {
  std::shared_ptr<detail::PublisherCore> core = core_.lock();
  if (!core) return false;
  rx_ = core->tx.subscribe();
  return true;
}

// Called after resubscribe: the snapshot then already holds every change of
// the events the new receiver sees, so none is lost; a few may be seen twice.
awaitable<std::optional<ShardEvent>> ShardEventSubscription::full_sync() {
  FullSyncSource source;
  if (std::shared_ptr<detail::PublisherCore> core = core_.lock()) {
    // Copies the source under the lock but awaits it after release, so a slow snapshot never
    // blocks set_full_sync_source.
    std::lock_guard lock(core->mu);
    source = core->full_sync;
  }
  if (!source) co_return std::nullopt;
  std::optional<ShardEvent> snapshot = co_await source();
  co_return snapshot;
}

ShardEventPublishMgr::ShardEventPublishMgr() : core_(std::make_shared<detail::PublisherCore>()) {}

// The body runs before core_ is released, so the channel is still open for Stop.
ShardEventPublishMgr::~ShardEventPublishMgr() { core_->tx.send(ShardEvent::Stop{}); }

ShardEventSubscription ShardEventPublishMgr::subscribe() const {
  return ShardEventSubscription(core_->tx.subscribe(), core_);
}

void ShardEventPublishMgr::set_full_sync_source(FullSyncSource source) {
  std::lock_guard lock(core_->mu);
  core_->full_sync = std::move(source);
}

}  // namespace nusk::meta::writer::shard_event
