#include "src/meta/util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "platform/runtime/testing.hpp"

namespace nusk::meta::util {
namespace {

using namespace std::chrono_literals;
using log::CaptureSink;
namespace asio = boost::asio;

struct Ctx {
  std::vector<int> seen;
  std::atomic<int> exits{0};
  std::promise<void> exited;
};

struct Msg {
  explicit Msg(int n, rt::OneshotSender<int> reply = {}) : n(n), reply(std::move(reply)) {}
  int n;
  rt::OneshotSender<int> reply;  // optional
};

rt::awaitable<bool> record(std::shared_ptr<Ctx> c, Msg m) {
  c->seen.push_back(m.n);
  m.reply.send(m.n);
  co_return m.n < 0;  // a negative message asks to stop
}

void exit_action(std::shared_ptr<Ctx> c) {
  if (c->exits++ == 0) c->exited.set_value();
}

// A runner of the context form over `rx`, as the owners build it.
std::pair<BgRunner, ContextSender<Ctx>> start_loop(const rt::Executor& ex, std::string name,
                                                   rt::Receiver<Msg> rx) {
  auto build = [&rx, name](ContextReceiver<Ctx> ctx_rx, QuitReceiver quit_rx) {
    return BgRunner::wrapper(name, std::move(ctx_rx), std::move(quit_rx), std::move(rx), record, exit_action);
  };
  return BgRunner::with_context<Ctx>(ex, name, build);
}

// The task has ended once it let go of the context.
void wait_until_released(const std::weak_ptr<Ctx>& w) {
  for (int i = 0; i < 2000 && !w.expired(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(w.expired());
}

TEST(BgRunner, QueuedBeforeContextThenSenderQuit) {
  rt::Runtime rt(2);
  CaptureSink sink;
  auto [tx, rx] = rt::unbounded_channel<Msg>();
  auto [runner, ctx_tx] = start_loop(rt.executor(), "Sche[G]", std::move(rx));
  for (int i = 1; i <= 3; ++i) tx.send(Msg{i});
  auto ctx = std::make_shared<Ctx>();
  std::weak_ptr<Ctx> weak = ctx;
  auto exited = ctx->exited.get_future();
  ctx_tx.send(ctx);
  { auto gone = std::move(tx); }
  exited.get();
  EXPECT_EQ(ctx->seen, (std::vector<int>{1, 2, 3}));
  ctx.reset();
  wait_until_released(weak);
  { auto gone = std::move(runner); }
  EXPECT_EQ(sink.messages("nusk::meta::util"),
            (std::vector<std::string>{"Sche[G]: BgRunner start", "Sche[G]: sender quit",
                                      "Sche[G]: BgRunner dropped",
                                      "explicitly shutdown BgRunner Sche[G]: Err(())"}));
}

TEST(BgRunner, DroppingARunningRunnerSignalsQuit) {
  rt::Runtime rt(2);
  CaptureSink sink;
  auto [tx, rx] = rt::unbounded_channel<Msg>();
  auto ctx = std::make_shared<Ctx>();
  auto exited = ctx->exited.get_future();
  {
    auto [runner, ctx_tx] = start_loop(rt.executor(), "WorkerNodeMgr", std::move(rx));
    ctx_tx.send(ctx);
    auto [rtx, rrx] = rt::oneshot<int>();
    tx.send(Msg{5, std::move(rtx)});
    auto wait = [](rt::OneshotReceiver<int> r) -> rt::awaitable<std::optional<int>> {
      co_return co_await r.recv();
    };
    EXPECT_EQ(rt.block_on(wait(std::move(rrx))), 5);  // running
  }
  exited.get();
  EXPECT_TRUE(tx.send(Msg{6}) || true);  // may still be accepted until the task lets go
  auto lines = sink.messages("nusk::meta::util");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "WorkerNodeMgr: BgRunner start");
  EXPECT_EQ(lines[1], "WorkerNodeMgr: BgRunner dropped");
  // The loop wakes on its own thread as the signal is sent: its line can come
  // before the sender's.
  std::vector<std::string> last(lines.begin() + 2, lines.end());
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (std::vector<std::string>{"WorkerNodeMgr: quit",
                                            "explicitly shutdown BgRunner WorkerNodeMgr: Ok(())"}));
  EXPECT_EQ(ctx->exits, 1);
}

// The handler asks to stop: no line of the loop's own, the exit action runs,
// and a message left in the queue is destroyed, closing its reply channel.
TEST(BgRunner, HandlerStopsTheLoopAndLeftoversAreDestroyed) {
  rt::Runtime rt(2);
  CaptureSink sink;
  auto [tx, rx] = rt::unbounded_channel<Msg>();
  auto [runner, ctx_tx] = start_loop(rt.executor(), "Sche[L0]", std::move(rx));
  auto [rtx, rrx] = rt::oneshot<int>();
  tx.send(Msg{-1});
  tx.send(Msg{7, std::move(rtx)});
  auto ctx = std::make_shared<Ctx>();
  auto exited = ctx->exited.get_future();
  ctx_tx.send(ctx);
  exited.get();
  auto wait = [](rt::OneshotReceiver<int> r) -> rt::awaitable<std::optional<int>> {
    co_return co_await r.recv();
  };
  EXPECT_EQ(rt.block_on(wait(std::move(rrx))), std::nullopt);
  EXPECT_FALSE(tx.send(Msg{8}));
  EXPECT_EQ(ctx->seen, std::vector<int>{-1});
  EXPECT_EQ(sink.messages("nusk::meta::util"), std::vector<std::string>{"Sche[L0]: BgRunner start"});
}

// A quit while the handler runs takes effect after the handler completes.
TEST(BgRunner, QuitWaitsForTheHandlerInHand) {
  rt::testing::TestLoop loop;
  CaptureSink quiet;
  struct Gate {
    std::optional<rt::OneshotReceiver<>> open;
    bool entered = false;
    bool finished = false;
    int exits = 0;
    std::optional<bool> exited;  // `finished` as seen at exit
  };
  auto [gtx, grx] = rt::oneshot<>();
  auto gate = std::make_shared<Gate>();
  gate->open.emplace(std::move(grx));
  auto handler = [](std::shared_ptr<Gate> g, int) -> rt::awaitable<bool> {
    g->entered = true;
    co_await g->open->recv();
    g->finished = true;
    co_return false;
  };
  auto on_exit = [](std::shared_ptr<Gate> g) {
    ++g->exits;
    g->exited = g->finished;
  };
  auto [tx, rx] = rt::unbounded_channel<int>();
  auto build = [&](ContextReceiver<Gate> c, QuitReceiver q) {
    return BgRunner::wrapper(std::string("HealthChecker"), std::move(c), std::move(q), std::move(rx), handler,
                             on_exit);
  };
  {
    auto [runner, ctx_tx] = BgRunner::with_context<Gate>(loop.executor(), "HealthChecker", build);
    ctx_tx.send(gate);
    tx.send(1);
    loop.settle();
    ASSERT_TRUE(gate->entered);
  }  // dropped while the handler waits
  // Everything the quit can set off has run: the loop still waits for the
  // handler.
  loop.settle();
  EXPECT_FALSE(gate->exited);
  gtx.send();
  loop.settle();
  EXPECT_EQ(gate->exited, true);
  EXPECT_EQ(gate->exits, 1);
}

TEST(BgRunner, GivenTaskAndSecondShutdown) {
  rt::Runtime rt(2);
  CaptureSink sink;
  std::promise<void> quit_seen;
  auto fut = quit_seen.get_future();
  {
    auto body = [](QuitReceiver q, std::promise<void>* seen) -> rt::awaitable<void> {
      co_await q.recv();
      seen->set_value();
    };
    auto runner =
        BgRunner::create(rt.executor(), [&](QuitReceiver q) { return body(std::move(q), &quit_seen); });
    auto named = BgRunner::with_context<Ctx>(rt.executor(), "N", [](ContextReceiver<Ctx> c, QuitReceiver q) {
      return [](ContextReceiver<Ctx>, QuitReceiver q) -> rt::awaitable<void> { co_await q.recv(); }(
                                                          std::move(c), std::move(q));
    });
    EXPECT_TRUE(named.first.explicit_shutdown().has_value());
    EXPECT_FALSE(named.first.explicit_shutdown().has_value());
  }
  fut.get();
  EXPECT_EQ(sink.messages("nusk::meta::util"),
            (std::vector<std::string>{"explicitly shutdown BgRunner N: Ok(())", "N: BgRunner dropped",
                                      ": BgRunner dropped"}));
}

TEST(BgRunner, DroppedContextSenderNeverStartsTheLoop) {
  rt::Runtime rt(2);
  CaptureSink sink;
  auto [tx, rx] = rt::unbounded_channel<Msg>();
  auto [runner, ctx_tx] = start_loop(rt.executor(), "X", std::move(rx));
  { auto gone = std::move(ctx_tx); }
  auto h = runner.explicit_shutdown();
  ASSERT_TRUE(h);
  auto join = [](rt::TaskHandle<void> h) -> rt::awaitable<bool> {
    co_return (co_await h.join()).has_value();
  };
  EXPECT_TRUE(rt.block_on(join(*h)));
  EXPECT_FALSE(sink.contains("BgRunner start"));
  EXPECT_FALSE(tx.send(Msg{1}));  // the loop let go of its queue
}

// Senders on several threads race the runner's drop: every message is either
// handled (and answered) or destroyed (its reply channel closes); no caller
// waits forever.
TEST(BgRunnerStress, SendersRaceTheDrop) {
  rt::Runtime rt(4);
  CaptureSink quiet;
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = rt::unbounded_channel<Msg>();
    auto runner = std::make_optional(start_loop(rt.executor(), "R", std::move(rx)));
    runner->second.send(std::make_shared<Ctx>());
    std::atomic<int> answered{0}, closed{0};
    auto caller = [](rt::Sender<Msg> s, int base, std::atomic<int>& answered,
                     std::atomic<int>& closed) -> rt::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto [rtx, rrx] = rt::oneshot<int>();
        s.send(Msg{base + i, std::move(rtx)});
        auto v = co_await rrx.recv();
        ++(v ? answered : closed);
      }
    };
    std::vector<std::future<void>> fs;
    for (int c = 0; c < 4; ++c)
      fs.push_back(asio::co_spawn(rt.executor(c), caller(tx, c * 100, answered, closed), asio::use_future));
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    // The drop runs on an io thread; the test waits for it too, since the
    // callers can all be done before it (then `runner` would leave scope
    // while the io thread still resets it).
    std::promise<void> dropped;
    asio::post(rt.executor(round % 4), [&runner, &dropped] {
      runner.reset();
      dropped.set_value();
    });
    for (auto& f : fs) f.get();
    dropped.get_future().wait();
    EXPECT_EQ(answered + closed, 200);
  }
}

}  // namespace
}  // namespace nusk::meta::util
