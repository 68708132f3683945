// The reports of worker nodes that start from the reporting worker's proxy:
// delta fragments of one shard and a finished compaction.
//
// Once the shard task has committed an append, the report is answered with
// the task's status whatever happens to the proxy afterwards: an error
// answer would make the worker send the same fragments again.

#include <fmt/format.h>

#include "components/nusk_grpc/json/log_forms.hpp"
#include "platform/log/log.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"

namespace nusk::meta::writer::worker_node_mgr {

using debug_fmt::dbg;
using grpc::ErrorCode;
using ::nusk::common::shard::RangeBound;

namespace {

Error closed_reply() { return Error("reply channel closed"); }

}  // namespace

awaitable<Result<std::optional<Result<shard_task::AppendReply>>>> WorkerNodeMgr::send_append_delta(
    const grpc::AppendDeltaFragMetaRequest& req, const worker_node_meta::ShardSchedule& entry) {
  shard_task::ShardTaskHeader header{entry.index->table_id(), entry.index->index_id(),
                                     RangeBound::from_start_bytes(entry.header.start_key), req.shard_id};
  auto [ctx, rx] = shard_task::AppendCtx::with_reply(deps_.time, shard_task::label::kAppendDelta);
  shard_task::AppendDeltaTask task{std::move(ctx), req, std::move(header), entry.index};
  if (!shard_task_sender_.send(shard_task::ShardTask(std::move(task)))) {
    std::string msg = "append_delta_frag_meta: send shard task failed, err=channel closed";
    NUSK_ERROR(kTarget, "{}", msg);
    co_return make_error(std::move(msg));
  }
  std::optional<Result<shard_task::AppendReply>> got = co_await rx.recv();
  co_return std::move(got);
}

awaitable<Result<ErrorCode>> WorkerNodeMgr::on_msg_append_delta_frag_meta(
    const grpc::AppendDeltaFragMetaRequest& req) {
  WorkerNodeMetaRef node = co_await get_worker_node(req.worker_node_addr);
  if (!node) {
    NUSK_INFO(kTarget, "append_delta_frag_meta: failed to get worker node {:?}, request={:?}",
              dbg(req.worker_node_addr), dbg(req));
    co_return ErrorCode::WorkerNotFound;
  }
  std::optional<worker_node_meta::ShardSchedule> entry = co_await node->get_shard_schedule(req.shard_id);
  if (!entry) {
    NUSK_INFO(kTarget,
              "append_frag_meta: can't find shard, maybe not assigned to this worker node, request {:?}",
              dbg(req));
    co_return ErrorCode::ShardNotScheduled;
  }
  Result<std::optional<Result<shard_task::AppendReply>>> sent = co_await send_append_delta(req, *entry);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  std::optional<Result<shard_task::AppendReply>> got = std::move(*sent);
  if (got && *got && (*got)->first.status == int32_t(ErrorCode::ShardNotFound)) {
    // The record the task waited for was replaced by the store's row read
    // again for a won leader term: the shard is on this worker's schedule
    // again under the index read anew, and the append goes there, once.
    std::optional<worker_node_meta::ShardSchedule> again = co_await node->get_shard_schedule(req.shard_id);
    if (again && again->index != entry->index) {
      NUSK_INFO(kTarget, "append_delta_frag_meta: the shard was read again from the store, shard_id={}",
                req.shard_id);
      sent = co_await send_append_delta(req, *again);
      if (!sent) co_return std::unexpected(std::move(sent).error());
      got = std::move(*sent);
    }
  }
  if (!got) co_return std::unexpected(closed_reply());
  if (!*got) {
    NUSK_ERROR(kTarget, "append_delta_frag_meta: error, request {:?}, err={}", dbg(req),
               got->error().chain());
    co_return ErrorCode::UnknownError;
  }
  auto& [resp, update] = **got;
  // The proxy only keeps the build progress of its shards: an update that
  // carries none would change nothing there, and waiting for it could hold
  // the reply behind the proxy's queue for nothing.
  if (update && update->progress) {
    auto [uctx, urx] = worker_node_task::UnitTaskCtx::with_reply(node->addr());
    node->send_wn_task(
        WorkerNodeTask(worker_node_task::UpdateShardTask{std::move(*update), std::move(uctx)}));
    std::optional<Result<rt::Unit>> acked = co_await urx.recv();
    // Committed either way; the proxy takes the progress again from the
    // record when the shard is next placed.
    if (!acked)
      NUSK_WARN(kTarget, "append_delta_frag_meta: the proxy of {:?} did not take the update of shard_id={}",
                dbg(node->addr()), req.shard_id);
  }
  co_return ErrorCode(resp.status);
}

awaitable<Result<ErrorCode>> WorkerNodeMgr::on_compaction_finish(const grpc::FinishCompactFragRequest& req) {
  std::optional<compaction::CompactionStateKey> key = compaction::CompactionStateKey::from_request(req);
  if (!key) {
    // Without the shard header the report names no compaction.
    NUSK_WARN(kTarget, "on_compaction_finish: refused, the request names no shard, request={:?}", dbg(req));
    co_return ErrorCode::InvalidArguments;
  }
  std::vector<grpc::FragMeta> outputs = req.output_frags;
  WorkerNodeMetaRef node = co_await get_worker_node(req.addr);
  if (!node) {
    NUSK_INFO(kTarget, "on_compaction_finish: failed to get worker node, request={:?}", dbg(req));
    co_return ErrorCode::WorkerNotFound;
  }
  worker_node_task::CompactionWorkRef work = co_await node->get_compaction(*key);
  if (!work) {
    NUSK_ERROR(kTarget, "on_compaction_finish: can't find compaction {:?}", dbg(*key));
    co_return ErrorCode::CompactionNotFound;
  }
  std::optional<worker_node_meta::ShardSchedule> entry = co_await node->get_shard_schedule(key->shard_id);
  if (!entry) {
    NUSK_ERROR(kTarget, "on_compaction_finish: can't find shard {:?}", dbg(*key));
    co_return ErrorCode::ShardNotScheduled;
  }
  auto [ctx, rx] = shard_task::ApplyCompactionCtx::with_reply(deps_.time);
  shard_task::ApplyCompactionTask task{std::move(ctx), entry->header,      *key,
                                       work->state,    std::move(outputs), entry->index};
  if (!shard_task_sender_.send(shard_task::ShardTask(std::move(task)))) {
    NUSK_ERROR(kTarget, "on_compaction_finish: send message error SendError {{ .. }}");
    co_return make_error("on_compaction_finish: send message err=channel closed");
  }
  std::optional<Result<grpc::FinishCompactFragResponse>> got = co_await rx.recv();
  if (!got) co_return std::unexpected(closed_reply());
  if (!*got) {
    NUSK_ERROR(kTarget, "on_compaction_finish: error, request {:?}, err={}", dbg(req), got->error().chain());
    co_return ErrorCode::UnknownError;
  }
  worker_node_task::CompactionWorkRef removed = co_await node->remove_compaction(*key);
  NUSK_INFO(kTarget, "on_compaction_finish: removed compaction, compaction_key={:?}", dbg(*key));
  if (!removed)
    NUSK_ERROR(kTarget, "on_compaction_finish: can't remove compaction key in worker node, key:{:?}",
               dbg(*key));
  co_return ErrorCode((*got)->status);
}

}  // namespace nusk::meta::writer::worker_node_mgr
