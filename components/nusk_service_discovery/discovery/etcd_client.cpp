/*
 * Publishes this process's address as an etcd key and keeps an in-memory set of the names found
 * under the same prefix. Registration writes the key, reads the prefix into the set, then opens a
 * watch whose background task applies later puts and deletes. The set is shared between that task
 * and the client, so every access takes its lock. The revision of the own write is kept from
 * registration until deregistration, which uses it to recognise the key.
 */
#include "components/nusk_service_discovery/discovery/etcd_client.hpp"

#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"

namespace nusk::service_discovery::discovery {

namespace asio = boost::asio;
namespace etcd = platform::etcd;

namespace {

// The peer name of a registry key, or nothing for a key outside the prefix
// or one that is not UTF-8 text.
std::optional<std::string> peer_name(const std::string& key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  if (!is_utf8(key)) return std::nullopt;
  // A key equal to the prefix gives the empty name, which counts as a peer.
  return key.substr(prefix.size());
}
}  // namespace

// The peer set sits behind a shared pointer because the watch task holds its own reference and
// must not depend on this object's lifetime.
EtcdDiscoveryClient::EtcdDiscoveryClient(std::string prefix, SharedEtcdClient client, rt::Executor executor,
                                         std::string election_name)
    : prefix_(std::move(prefix)),
      election_name_(std::move(election_name)),
      client_(std::move(client)),
      executor_(std::move(executor)),
      watch_task_(std::make_shared<rt::RwLock<std::optional<rt::TaskHandle<void>>>>()),
      peers_(std::make_shared<rt::RwLock<PeerSet>>()) {}

// The key is written before the prefix is read, so the read already finds this process's own name.
// `registered_` is set last, so a call that failed midway can be repeated; afterwards only
// deregister clears it, not stop_watch.
asio::awaitable<Status> EtcdDiscoveryClient::register_(std::string addr, std::string info) {
  if (registered_) co_return make_error("Service already registered");
  etcd::PutRequest put;
  put.key = prefix_ + addr;
  put.value = info;
  auto put_done = co_await client_->put(std::move(put));
  if (!put_done) co_return std::unexpected(etcd::to_error(put_done.error()));
  // The key's revision after this write: as long as the key still holds it,
  // the registration is this process's own.
  put_revision_ = put_done->header ? put_done->header->revision : 0;
  int64_t revision = 0;
  if (auto r = co_await fetch_existing_nodes(revision); !r) co_return r;
  // The watch begins right after the revision of the read, so a peer that
  // registers or leaves between the two requests is still seen.
  if (auto r = co_await start_watch(revision + 1); !r) co_return r;
  NUSK_INFO(kTarget, "Registered service, addr={}, info={}", addr, info);
  registered_ = true;
  co_return Status{};
}

// Adds the names to the set without clearing it, and hands back the revision of the read, from
// which register_ derives the start of the watch.
asio::awaitable<Status> EtcdDiscoveryClient::fetch_existing_nodes(int64_t& revision) {
  etcd::RangeRequest range;
  range.key = prefix_;
  range.range_end = etcd::prefix_range_end(prefix_);
  auto r = co_await client_->range(std::move(range));
  if (!r) co_return std::unexpected(etcd::to_error(r.error()));
  revision = r->header ? r->header->revision : 0;
  for (const auto& kv : r->kvs) {
    auto name = peer_name(kv.key, prefix_);
    if (!name) continue;
    // The lock is taken anew for each name, so a concurrent reader may see the set partly filled.
    auto peers = co_await peers_->write();
    peers->insert(std::move(*name));
  }
  co_return Status{};
}

asio::awaitable<Status> EtcdDiscoveryClient::start_watch(int64_t start_revision) {
  etcd::WatchCreateRequest create;
  create.key = prefix_;
  create.range_end = etcd::prefix_range_end(prefix_);
  create.start_revision = start_revision;
  auto created = co_await client_->watch(std::move(create));
  if (!created) co_return std::unexpected(etcd::to_error(created.error()));
  auto& [watcher, stream] = *created;
  // The answer arrives on the stream as a response without events, which run_watch passes over.
  if (auto r = co_await watcher.request_progress(); !r) co_return std::unexpected(etcd::to_error(r.error()));
  // The task takes the stream, while the watcher stays with the client for cancelling. Its id is
  // read here, before the watcher is moved into the member below.
  auto task = rt::spawn(executor_, run_watch(std::move(stream), prefix_, peers_, watcher.watch_id()));
  {
    auto slot = co_await watch_task_->write();
    *slot = std::move(task);  // an earlier task is released, not stopped
  }
  watcher_ = std::move(watcher);
  co_return Status{};
}

// Ends on a stream error, at the end of the stream, or when its own watch is canceled; the set
// then keeps its last content. It is static and gets all it needs as arguments, so it never
// touches the client object.
asio::awaitable<void> EtcdDiscoveryClient::run_watch(etcd::WatchStream stream, std::string prefix,
                                                     std::shared_ptr<rt::RwLock<PeerSet>> peers,
                                                     int64_t watch_id) {
  for (;;) {
    auto msg = co_await stream.message();
    if (!msg) {
      NUSK_WARN(kTarget, "watch failed, watch_id={}, err={}", watch_id, etcd::error_text(msg.error()));
      co_return;
    }
    if (!*msg) co_return;
    const etcd::WatchResponse& resp = **msg;
    if (resp.canceled && resp.watch_id == watch_id) {
      NUSK_INFO(kTarget, "watch canceled={}", watch_id);
      co_return;
    }
    // Events are applied in the order received, so a put followed by a delete leaves the name out.
    // Rewriting an existing key also arrives as a put and leaves the set unchanged.
    for (const auto& ev : resp.events) {
      if (!ev.kv) continue;
      auto name = peer_name(ev.kv->key, prefix);
      if (!name) continue;
      if (ev.type == etcd::EventType::Put) {
        NUSK_INFO(kTarget, "Added node={}, watch_id={}", *name, watch_id);
        auto set = co_await peers->write();
        set->insert(*name);
      } else if (ev.type == etcd::EventType::Delete) {
        NUSK_INFO(kTarget, "Deleted node={}, watch_id={}", *name, watch_id);
        auto set = co_await peers->write();
        set->erase(*name);
      }
    }
  }
}

asio::awaitable<Status> EtcdDiscoveryClient::deregister(std::string addr) {
  if (!registered_) co_return Status{};
  // Another process registered at the same address after this one (a copy
  // started twice, a successor) owns the key now: it is deleted only while
  // it still holds this process's own write.
  etcd::TxnRequest txn;
  etcd::Compare mine;
  mine.key = prefix_ + addr;
  // Compares the revision, not the value, since two copies may write equal values. If this process
  // wrote at revision 10 and another at 12, the key no longer matches 10 and stays.
  mine.target = etcd::CompareTarget::Mod;
  mine.mod_revision = put_revision_;
  txn.compare.push_back(std::move(mine));
  etcd::RequestOp del;
  del.request_delete_range.emplace();
  del.request_delete_range->key = prefix_ + addr;
  txn.success.push_back(std::move(del));
  // Comparison and delete run as one transaction, so no other write can slip in between.
  auto done = co_await client_->txn(std::move(txn));
  if (!done) co_return std::unexpected(etcd::to_error(done.error()));
  // Cleared even when the key belongs to another process, so this client may register again. A
  // failed request returns earlier and leaves the flag set for another try.
  registered_ = false;
  if (!done->succeeded) {
    NUSK_INFO(kTarget, "Registration of addr={} was rewritten or removed by another process, left as it is",
              addr);
    co_return Status{};
  }
  {
    auto peers = co_await peers_->write();
    // Takes effect at once for this client; when the watch reports the same delete later, the
    // erase finds nothing.
    peers->erase(addr);
  }
  NUSK_INFO(kTarget, "Deregistered service, addr={}", addr);
  co_return Status{};
}

asio::awaitable<Result<AllPeers>> EtcdDiscoveryClient::get_all_peers() {
  AllPeers out;
  {
    // The lock ends with this block, so the watch task is not held up during the leader request.
    auto peers = co_await peers_->read();
    out.peers.assign(peers->begin(), peers->end());
  }
  auto r = co_await client_->leader(election_name_);
  // A failed request or an election without a leader is no error: the peers are returned with
  // `leader` empty.
  if (r && r->kv) {
    const std::string& v = r->kv->value;
    bool text = is_utf8(v);
    std::string value = text ? v : std::string();
    for (const auto& p : out.peers)
      if (p == value) out.leader = value;
  }
  co_return out;
}

asio::awaitable<Status> EtcdDiscoveryClient::stop_watch() {
  // The watcher is taken out before the cancel, so a repeated call skips it and goes straight to
  // the task, even after a failed cancel.
  if (auto watcher = std::exchange(watcher_, std::nullopt)) {
    auto r = co_await watcher->cancel();
    if (!r) co_return std::unexpected(etcd::to_error(r.error()));
  }
  auto slot = co_await watch_task_->write();
  if (*slot) (*slot)->abort();
  slot->reset();
  co_return Status{};
}

}  // namespace nusk::service_discovery::discovery
