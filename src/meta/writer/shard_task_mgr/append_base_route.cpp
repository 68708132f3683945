// The AppendBaseFragMeta entry: base fragments built for an import go to
// every shard whose range their handles reach.
//
// A report is counted done only when each of its parts is committed. A part
// whose shard was split, merged or removed before its task ran (the task
// answers 11) or whose task failed is offered again, within the old shard's
// range only, to the shards that cover that range now; the shards that did
// commit their part are not offered it twice. Shards skip fragments they
// already hold, so a caller that repeats a report after an error answer
// duplicates nothing.

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "components/nusk_grpc/json/log_forms.hpp"
#include "platform/log/log.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"

namespace nusk::meta::writer::shard_task_mgr {

namespace {

using debug_fmt::dbg;
using grpc::ErrorCode;
using ::nusk::common::shard::HandleRange;

// Rounds of offering the parts not yet committed; a split or merge in
// between normally takes one more.
constexpr int kMaxRounds = 5;

// The keys a fragment's handles reach, as the half-open range the shard map
// is queried with: [min_handle, max_handle] with both ends inclusive (the
// end is the key right after max_handle), cut to `within` when given.
std::optional<grpc::KeyRange> reach(const grpc::FragProperty& p, const HandleRange* within) {
  RangeBound start = RangeBound::from_start_bytes(p.min_handle);
  RangeBound end = p.max_handle.empty() ? RangeBound::pos_inf() : RangeBound::key(p.max_handle + '\0');
  if (within) {
    start = std::max(start, within->start);
    end = std::min(end, within->end);
  }
  if (!(start < end)) return std::nullopt;
  return grpc::KeyRange{start.to_bytes(), end.to_bytes()};
}

struct Part {
  ShardRef shard;
  std::vector<grpc::FragMeta> frags;
};
// By shard id.
using Parts = std::map<uint64_t, Part>;

// Adds `f` to the part of every shard it reaches; false when none.
awaitable<bool> route(const fts_index::FTSIndex& index, const grpc::FragMeta& f, const HandleRange* within,
                      Parts& parts) {
  std::optional<grpc::KeyRange> r = reach(*f.property, within);
  if (!r) co_return false;
  std::vector<grpc::KeyRange> ranges{std::move(*r)};
  std::vector<ShardRef> shards = co_await index.find_overlapping_shards(ranges);
  for (ShardRef& s : shards) {
    uint64_t id = 0;
    {
      rt::ReadGuard<shard_info::ShardInfo> rec = co_await s->read();
      id = rec->shard_id;
    }
    Part& part = parts[id];
    part.shard = s;
    // Two old parts that ended in one merged shard bring the fragment twice.
    bool dup = std::any_of(part.frags.begin(), part.frags.end(),
                           [&](const grpc::FragMeta& g) { return g.frag_path == f.frag_path; });
    if (!dup) part.frags.push_back(f);
  }
  co_return !shards.empty();
}

struct Sent {
  uint64_t shard_id = 0;
  HandleRange range;  // of the shard when the part was cut for it
  std::vector<grpc::FragMeta> frags;
  rt::OneshotReceiver<Result<shard_task::AppendReply>> rx;
};

}  // namespace

awaitable<Result<ErrorCode>> ShardTaskManager::on_msg_append_base_frag_meta(
    const grpc::AppendBaseFragMetaRequest& req) {
  Result<FTSIndexRef> index = co_await get_index(req.table_id, req.index_id);
  if (!index) co_return std::unexpected(std::move(index).error());

  Parts parts;
  for (const grpc::FragMeta& f : req.frag_metas) {
    if (!f.property) {
      std::string msg =
          fmt::format("append_base_frag_meta: reject fragments for empty property {:?}", dbg(f));
      NUSK_WARN(kTarget, "{}", msg);
      co_return make_error(std::move(msg));
    }
    bool found = co_await route(**index, f, nullptr, parts);
    if (!found) {
      grpc::KeyRange asked{f.property->min_handle, f.property->max_handle};
      NUSK_INFO(
          kTarget,
          "append_base_frag_meta: can't find any overlapped shard, key_range={:?} request {:?}, maybe not is "
          "already dismissed",
          dbg(asked), dbg(req));
      co_return ErrorCode::ShardNotFound;
    }
  }

  ErrorCode failed = ErrorCode::Success;  // why the last part was not committed
  bool lost = false;                      // a part no shard covers any more
  for (int round = 0; !parts.empty(); ++round) {
    if (round == kMaxRounds) {
      NUSK_WARN(kTarget,
                "append_base_frag_meta: {} parts not committed after {} rounds, table_id={}, index_id={}",
                parts.size(), kMaxRounds, req.table_id, req.index_id);
      co_return failed;
    }
    std::vector<Sent> sent;
    sent.reserve(parts.size());
    for (auto& [id, part] : parts) {
      shard_task::ShardTaskHeader header;
      HandleRange range;
      {
        rt::ReadGuard<shard_info::ShardInfo> rec = co_await part.shard->read();
        header = {rec->table_id, rec->index_id, rec->range.start, rec->shard_id};
        range = rec->range;
      }
      auto [ctx, rx] = shard_task::AppendCtx::with_reply(time_, shard_task::label::kAppendBase);
      std::vector<grpc::FragMeta> frags = part.frags;
      shard_task::AppendBaseTask task{std::move(ctx), std::move(part.frags), std::move(header), *index};
      if (!shard_task_sender_.send(ShardTask(std::move(task)))) {
        std::string msg =
            fmt::format("append_base_frag_meta: send shard task failed, shard={}, err=channel closed", id);
        NUSK_ERROR(kTarget, "{}", msg);
        co_return make_error(std::move(msg));
      }
      sent.push_back(Sent{id, std::move(range), std::move(frags), std::move(rx)});
    }
    parts.clear();

    for (Sent& s : sent) {
      std::optional<Result<shard_task::AppendReply>> got = co_await s.rx.recv();
      if (!got) co_return make_error("append_base_frag_meta: the reply channel was closed without an answer");
      if (!*got) {
        NUSK_ERROR(kTarget, "append_base_frag_meta: error, err={}", got->error().chain());
        failed = ErrorCode::UnknownError;
      } else if ((*got)->second) {
        continue;  // committed
      } else {
        failed = ErrorCode((*got)->first.status);
        NUSK_INFO(kTarget,
                  "append_base_frag_meta: shard_id={} refused its part with status {}, offered again",
                  s.shard_id, int32_t(failed));
      }
      for (const grpc::FragMeta& f : s.frags) {
        bool found = co_await route(**index, f, &s.range, parts);
        if (!found) {
          NUSK_INFO(kTarget, "append_base_frag_meta: no shard covers range={} any more, frag={}",
                    s.range.log_form(), f.frag_path);
          lost = true;
        }
      }
    }
  }
  co_return lost ? ErrorCode::ShardNotFound : ErrorCode::Success;
}

}  // namespace nusk::meta::writer::shard_task_mgr
