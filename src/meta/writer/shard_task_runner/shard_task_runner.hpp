#pragma once
// Shard task runners: the global runner Sche[G] takes every shard task and,
// when local runners exist, hands it to Sche[L<shard_id mod n>], so that the
// tasks of one shard run one after another on one runner. Without local
// runners the global runner executes every task itself.
//
// A runner does not sit idle while one shard's task waits on the store: the
// tasks of other shards go on meanwhile, each shard's tasks still one after
// another in the order of the queue (see ShardLanes). A merge runs in the
// lane of its left shard and holds both its records; the stop and the tasks
// of no single shard run alone: they wait until nothing else runs. An append
// queued in a lane ends by its deadline.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/queue.hpp"
#include "src/meta/util.hpp"
#include "src/meta/writer/shard_task/shard_task.hpp"

namespace nusk::meta::writer::shard_task_runner {

inline constexpr std::string_view kTarget = "nusk::meta::writer::shard_task_runner";

using boost::asio::awaitable;
using shard_task::ShardTask;

class LocalRunnerRouter {
 public:
  // A local runner, numbered from 0.
  struct Receiver {
    size_t id = 0;
  };
  // The global runner, with the queues of the local runners in number order.
  struct Sender {
    std::vector<rt::Sender<ShardTask>> locals;
  };

  LocalRunnerRouter(Receiver r) : v_(r) {}
  LocalRunnerRouter(Sender s) : v_(std::move(s)) {}

  bool is_global() const { return std::holds_alternative<Sender>(v_); }
  const Receiver* receiver() const { return std::get_if<Receiver>(&v_); }
  const Sender* sender() const { return std::get_if<Sender>(&v_); }

  // "Sche[L3]" / "Sche[G]", with "(label)" appended when given.
  std::string ident(std::optional<std::string_view> label = std::nullopt) const;
  // Receiver(3) / Sender([..]) with the number of local queues.
  void fmt_debug(debug_fmt::Formatter& f) const;

 private:
  std::variant<Receiver, Sender> v_;
};

// The tasks a runner has under way, by shard. Only the runner's own
// executor touches it.
struct ShardLanes {
  // Shard id -> the tasks queued behind the one that runs; a shard is here
  // while one of its tasks runs.
  std::unordered_map<uint64_t, std::deque<ShardTask>> busy;
  // Shards whose lane has a timer armed for the deadlines of its queued
  // appends.
  std::unordered_set<uint64_t> timed;
  // Woken when the last lane ends (a task that runs alone waits on it).
  std::optional<rt::OneshotSender<>> idle;
  // The loop ended while lanes still ran: the last lane reports the end.
  bool exit_when_idle = false;
};

class RunnerHost;

struct ShardTaskRunnerCtx {
  ShardTaskRunnerCtx(LocalRunnerRouter r, std::shared_ptr<RunnerHost> m)
      : router(std::move(r)), mgr(std::move(m)) {}

  LocalRunnerRouter router;
  // What the runner may ask of the shard task manager (its owner).
  std::shared_ptr<RunnerHost> mgr;
  ShardLanes lanes;
};

class ShardTaskRunner {
 public:
  // Starts the loop on `ex`; it waits for its context.
  ShardTaskRunner(const rt::Executor& ex, rt::Receiver<ShardTask> rx, LocalRunnerRouter router);

  // Hands the runner its context (once).
  bool start(std::shared_ptr<ShardTaskRunnerCtx> ctx);
  const LocalRunnerRouter& router() const { return router_; }
  util::BgRunner& runner() { return bg_; }

  // The task when it must execute on this runner; nothing when it was handed
  // to a local runner (or dropped because that runner's queue is closed).
  static std::optional<ShardTask> try_dispatch_to_local_runner(const LocalRunnerRouter& router,
                                                               ShardTask task);
  // Executes one task; true only for Hup (the runner stops).
  static awaitable<bool> handle_task(std::shared_ptr<ShardTaskRunnerCtx> ctx, ShardTask task);
  // The split check of `parent`, which the caller keeps locked: (split,
  // stop), stop when the shard was split or yields to a running compaction.
  static awaitable<std::pair<bool, bool>> handle_split(ShardTaskRunnerCtx& ctx,
                                                       const shard_info::ShardInfo& parent, bool lowered);

 private:
  static std::pair<util::BgRunner, util::ContextSender<ShardTaskRunnerCtx>> start_loop(
      const rt::Executor& ex, rt::Receiver<ShardTask> rx, const LocalRunnerRouter& router);
  ShardTaskRunner(std::pair<util::BgRunner, util::ContextSender<ShardTaskRunnerCtx>> loop,
                  LocalRunnerRouter router);

  util::BgRunner bg_;
  LocalRunnerRouter router_;
  std::optional<util::ContextSender<ShardTaskRunnerCtx>> ctx_tx_;
};

}  // namespace nusk::meta::writer::shard_task_runner
