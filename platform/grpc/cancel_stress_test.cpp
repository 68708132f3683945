// Calls awaited on one io thread while the channel lives on another, cancelled
// at random points: the cancellation crosses threads and must neither touch
// freed state nor escape on the channel's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <thread>
#include <vector>

#include "platform/grpc/client.hpp"
#include "platform/grpc/server.hpp"
#include "platform/grpc/typed.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace nusk::platform::grpc {
namespace {

struct Delay {
  int32_t us = 0;
  NUSK_PROTO_MESSAGE(Delay, NUSK_PROTO_FIELD(1, us, Int32));
};

struct Served {
  std::atomic<int> started{0};
};

asio::awaitable<UnaryResult<Delay>> answer_late(std::shared_ptr<Served> served, Request<Delay> request) {
  ++served->started;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(request.message.us));
  co_await t.async_wait(asio::use_awaitable);
  co_return Response<Delay>{request.message, {}};
}

struct LateOp {
  std::shared_ptr<Served> served;
  asio::awaitable<UnaryResult<Delay>> operator()(Request<Delay>&& r) const {
    return answer_late(served, std::move(r));
  }
};

class LateService : public Service {
 public:
  explicit LateService(std::shared_ptr<Served> s) : served_(std::move(s)) {}
  std::unique_ptr<http2::StreamHandler> call(http2::StreamRef ref, http2::Request& req) override {
    auto c = std::make_unique<UnaryCall<Delay, Delay, LateOp>>(std::move(ref), kDefaultMaxMessage,
                                                               LateOp{served_});
    if (!c->accept_headers(req)) return nullptr;
    return c;
  }

 private:
  std::shared_ptr<Served> served_;
};

// One call of either kind; the status code it ended with.
asio::awaitable<int> one_call(std::shared_ptr<Channel> channel, bool streaming, int32_t delay_us) {
  Delay d{delay_us};
  if (!streaming) {
    auto r = co_await unary_call<Delay>(*channel, "/t.Late/Answer", d);
    co_return r ? 0 : r.error().code;
  }
  auto started = co_await channel->start_call("/t.Late/Answer");
  if (!started) co_return started.error().code;
  auto call = *started;
  auto wrote = co_await call->write(proto::encode(d), true);
  if (!wrote) co_return -1;
  auto m = co_await call->read();
  auto st = co_await call->finish();
  co_return m ? st.code : -1;
}

TEST(CrossThreadCancel, CallsCancelledFromAnotherIoThreadAtRandomPoints) {
  asio::io_context server_ctx;
  auto served = std::make_shared<Served>();
  Router router;
  router.mount("t.Late", std::make_shared<LateService>(served));
  auto pick = [&]() -> asio::io_context& { return server_ctx; };
  auto server =
      *http2::Server::bind(server_ctx, {asio::ip::make_address("127.0.0.1"), 0}, pick, router.handler());
  server->start();
  std::thread server_thread([&] {
    auto g = asio::make_work_guard(server_ctx);
    server_ctx.run();
  });

  int cancelled = 0, answered = 0;
  {
    rt::Runtime runtime(2, 1);
    // The channel's connection lives on io thread 1; every call is awaited on
    // io thread 0.
    auto channel =
        *Channel::create(runtime.context(1), "127.0.0.1:" + std::to_string(server->local_endpoint().port()));
    auto caller = runtime.executor(0);
    auto drive = [&]() -> asio::awaitable<void> {
      std::minstd_rand rng(12345);
      asio::steady_timer pause(caller);
      // Connected before the storm: an abort during the connect would show
      // as UNAVAILABLE, not as a cancelled call.
      auto ready = co_await channel->ready();
      EXPECT_TRUE(ready.has_value());
      for (int round = 0; round < 150; ++round) {
        constexpr int kCalls = 8;
        std::vector<rt::TaskHandle<int>> calls;
        for (int k = 0; k < kCalls; ++k) {
          auto delay = static_cast<int32_t>(rng() % 3000);
          calls.push_back(rt::spawn(caller, one_call(channel, k % 2 == 1, delay)));
        }
        // Most calls are aborted after a random wait (none, while the hop is
        // under way, while the server delays, around its answer); some run on.
        for (int k = 0; k < kCalls; ++k) {
          if (k % 4 == 3) continue;
          pause.expires_after(std::chrono::microseconds(rng() % 4000));
          co_await pause.async_wait(asio::use_awaitable);
          calls[k].abort();
        }
        for (int k = 0; k < kCalls; ++k) {
          auto r = co_await calls[k].join();
          if (r) {
            EXPECT_EQ(*r, 0) << "round " << round << " call " << k;
            ++answered;
          } else {
            EXPECT_TRUE(r.error().cancelled) << r.error().what;
            EXPECT_NE(k % 4, 3) << "a call nobody aborted was cancelled";
            ++cancelled;
          }
        }
      }
      // The connection outlives the storm: a call that is let be is answered.
      auto last = co_await one_call(channel, false, 0);
      EXPECT_EQ(last, 0);
    };
    asio::co_spawn(caller, drive, asio::use_future).get();

    // Aborts that land while a fresh channel connects: the channel must
    // still serve the next call (and the calls that joined the attempt).
    auto reconnect = [&]() -> asio::awaitable<void> {
      std::minstd_rand rng(777);
      asio::steady_timer pause(caller);
      for (int round = 0; round < 40; ++round) {
        auto fresh = *Channel::create(runtime.context(1),
                                      "127.0.0.1:" + std::to_string(server->local_endpoint().port()));
        auto first = rt::spawn(caller, one_call(fresh, false, 0));
        auto joined = rt::spawn(caller, one_call(fresh, round % 2 == 1, 0));
        pause.expires_after(std::chrono::microseconds(rng() % 400));
        co_await pause.async_wait(asio::use_awaitable);
        first.abort();
        auto r1 = co_await first.join();
        auto r2 = co_await joined.join();
        // The attempt is shared: aborted, it ends with the transport's error
        // for the calls that joined it too.
        auto fine = [](const rt::JoinResult<int>& r) {
          return r ? *r == 0 || *r == static_cast<int>(Code::Unavailable) : r.error().cancelled;
        };
        EXPECT_TRUE(fine(r1)) << "round " << round << ": " << (r1 ? std::to_string(*r1) : r1.error().what);
        EXPECT_TRUE(fine(r2)) << "round " << round << ": " << (r2 ? std::to_string(*r2) : r2.error().what);
        auto after = co_await one_call(fresh, false, 0);
        EXPECT_EQ(after, 0) << "round " << round;
      }
    };
    asio::co_spawn(caller, reconnect, asio::use_future).get();
    runtime.shutdown();
  }
  // The client's connections are gone: drain the server before its context
  // stops, so that no stream it has not yet seen reset keeps a connection
  // alive past teardown.
  server->shutdown();
  auto drained = asio::co_spawn(server_ctx, server->wait(), asio::use_future);
  drained.wait_for(std::chrono::seconds(10));
  server_ctx.stop();
  server_thread.join();
  // Both outcomes happened, so the aborts did land at different points.
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(answered, 0);
  EXPECT_GT(served->started.load(), 0);
}

}  // namespace
}  // namespace nusk::platform::grpc
