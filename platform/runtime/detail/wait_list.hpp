#pragma once
// Parked waiters of the runtime primitives. Every primitive keeps its state
// behind one mutex; a waiter is a completion handler of void(error_code) that
// is parked under that mutex and later completed by posting it to its own
// executor, so a waiter always resumes on the thread it waits from. A parked
// waiter can be cancelled through its handler's cancellation slot: the cancel
// handler takes the same mutex and completes the waiter with
// operation_aborted only while it is still parked, so a wake-up and a
// cancellation never both complete it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace nusk::rt {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using asio::awaitable;
using Executor = asio::any_io_executor;

namespace detail {

// Base of every primitive's shared state: the mutex the waiters are parked
// under, and a hook run (locked) after a parked waiter was cancelled.
class Lockable : public std::enable_shared_from_this<Lockable> {
 public:
  virtual ~Lockable() = default;
  std::mutex mu;
  virtual void on_waiter_cancelled() {}
};

// The io_context behind a plain io_context executor (whatever its property
// bits), else nullptr: strands and other executors keep their own rules.
template <class Ex>
struct PlainIoContext {
  static asio::io_context* of(const Ex&) { return nullptr; }
};
template <uintptr_t Bits>
struct PlainIoContext<asio::io_context::basic_executor_type<std::allocator<void>, Bits>> {
  static asio::io_context* of(const asio::io_context::basic_executor_type<std::allocator<void>, Bits>& ex) {
    return &ex.context();
  }
};
template <>
struct PlainIoContext<asio::any_io_executor> {
  static asio::io_context* of(const asio::any_io_executor& ex) {
    return probe(ex, std::make_integer_sequence<uintptr_t, 8>{});
  }
  template <uintptr_t... Bits>
  static asio::io_context* probe(const asio::any_io_executor& ex, std::integer_sequence<uintptr_t, Bits...>) {
    asio::io_context* found = nullptr;
    ((found = found ? found : target<Bits>(ex)), ...);
    return found;
  }
  template <uintptr_t Bits>
  static asio::io_context* target(const asio::any_io_executor& ex) {
    auto* t = ex.target<asio::io_context::basic_executor_type<std::allocator<void>, Bits>>();
    return t ? &t->context() : nullptr;
  }
};

// Posting of the primitives' completions. A completion posted to a plain
// io_context while one of ours runs on a thread of that context waits in a
// queue of the thread's and runs as soon as the running one returns, before
// control goes back to the context. It still never runs inside its waker and
// still on its own executor; it is spared a pass through the context's
// queue, and each such pass polls the reactor (a system call for every hop of
// a chain of wake-ups: a task sent to a runner, its reply, a lock granted).
// At most kBudget queued completions run after one posted completion; the rest
// go to the context's queue in their order, so a chain of wake-ups never
// starves timers, sockets or the other handlers of the context.
// Completions for other contexts woken meanwhile are gathered per context and
// posted there as one handler when the running one and its queue are done:
// waking a sleeping thread is a system call on each side, and a round that
// answers several callers of one thread (the appends of one commit) wakes it
// once instead of once per answer, each time it has just gone back to sleep.
// Each context still runs its completions in the order they were posted.
class LocalRun {
 public:
  static constexpr size_t kBudget = 32;

  template <class Ex, class F>
  static void post(const Ex& ex, F&& fn) {
    asio::io_context* ctx = PlainIoContext<Ex>::of(ex);
    if (!ctx) {
      asio::post(ex, std::forward<F>(fn));
      return;
    }
    State& s = state();
    if (s.ctx == ctx) {
      s.ready.emplace_back(std::forward<F>(fn));
      return;
    }
    if (s.ctx) {
      s.away_for(*ctx).emplace_back(std::forward<F>(fn));
      return;
    }
    post_to(*ctx, std::forward<F>(fn));
  }

 private:
  using Fn = std::move_only_function<void()>;
  struct State {
    asio::io_context* ctx = nullptr;  // the context of the completion running on this thread
    std::vector<Fn> ready;
    size_t head = 0;
    // Gathered for other contexts, in the order of their first completion.
    std::vector<std::pair<asio::io_context*, std::vector<Fn>>> away;

    std::vector<Fn>& away_for(asio::io_context& c) {
      for (auto& [target, fns] : away)
        if (target == &c) return fns;
      away.emplace_back(&c, std::vector<Fn>());
      return away.back().second;
    }
  };
  static State& state() {
    static thread_local State s;
    return s;
  }

  template <class F>
  static void post_to(asio::io_context& ctx, F&& fn) {
    asio::post(ctx, [&ctx, fn = std::forward<F>(fn)]() mutable { run(ctx, fn); });
  }
  static void post_batch(asio::io_context& ctx, std::vector<Fn> fns) {
    asio::post(ctx, [&ctx, fns = std::move(fns)]() mutable { run_batch(ctx, fns); });
  }

  // Ends a run: what is left of the queue goes to the context, what was
  // gathered to theirs. Also when a completion throws.
  struct Close {
    State& s;
    ~Close() {
      asio::io_context& c = *s.ctx;
      s.ctx = nullptr;
      for (size_t i = s.head; i < s.ready.size(); ++i) post_to(c, std::move(s.ready[i]));
      s.ready.clear();
      s.head = 0;
      std::vector<std::pair<asio::io_context*, std::vector<Fn>>> away = std::move(s.away);
      s.away.clear();
      for (auto& [target, fns] : away) post_batch(*target, std::move(fns));
    }
  };

  static void drain(asio::io_context& ctx, State& s, size_t budget) {
    for (size_t ran = 0; s.head < s.ready.size() && ran < budget && !ctx.stopped(); ++ran) {
      Fn next = std::move(s.ready[s.head++]);
      next();
    }
  }

  // Runs `fn`, posted to `ctx` and running on it now, then what was queued
  // meanwhile, within the budget.
  template <class F>
  static void run(asio::io_context& ctx, F& fn) {
    State& s = state();
    if (s.ctx) {  // a context run from inside a completion: the outer run drains
      fn();
      return;
    }
    s.ctx = &ctx;
    Close close{s};
    fn();
    drain(ctx, s, kBudget);
  }

  // Runs the completions gathered for `ctx` by another thread, in order,
  // then what they queued, within the budget.
  static void run_batch(asio::io_context& ctx, std::vector<Fn>& fns) {
    State& s = state();
    if (s.ctx) {
      for (Fn& f : fns) f();
      return;
    }
    s.ctx = &ctx;
    Close close{s};
    for (Fn& f : fns) s.ready.push_back(std::move(f));
    drain(ctx, s, fns.size() + kBudget);
  }
};

class WaitList;

class WaitNode {
 public:
  virtual ~WaitNode() = default;
  // Posts the handler to its executor with `ec`. Called at most once.
  virtual void post_complete(error_code ec) = 0;

  int tag = 0;  // owner's use (e.g. the lock mode asked for)
  WaitList* list = nullptr;
  std::list<std::shared_ptr<WaitNode>>::iterator pos;
};

template <class Handler>
class WaitNodeImpl final : public WaitNode {
 public:
  explicit WaitNodeImpl(Handler&& h)
      : handler_(std::move(h)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_, asio::system_executor()))) {}

  void post_complete(error_code ec) override {
    auto ex = work_.get_executor();
    LocalRun::post(ex, [h = std::move(handler_), work = std::move(work_), ec]() mutable {
      // The slot still holds our cancel handler; the next operation of this
      // waiter would replace it anyway, clearing it here drops its references.
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler, asio::system_executor>> work_;
};

// FIFO list of parked waiters; every member function expects the owner's
// mutex to be held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    for (auto& n : nodes_) n->list = nullptr;
  }

  bool empty() const { return nodes_.empty(); }
  size_t size() const { return nodes_.size(); }
  const std::shared_ptr<WaitNode>& front() const { return nodes_.front(); }

  // Parks `handler`. `owner` must be the state whose mutex is held; the
  // cancel handler locks it again.
  template <class Handler>
  void park(Handler&& handler, Lockable& owner, int tag = 0) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<WaitNodeImpl<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    node->tag = tag;
    link(node);
    if (slot.is_connected()) {
      slot.assign([weak_owner = owner.weak_from_this(),
                   weak_node = std::weak_ptr<WaitNode>(node)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto o = weak_owner.lock();
        auto n = weak_node.lock();
        if (!o || !n) return;
        std::lock_guard lock(o->mu);
        if (!n->list) return;  // already woken
        n->list->unlink(n);
        n->post_complete(asio::error::operation_aborted);
        o->on_waiter_cancelled();
      });
    }
  }

  // Unlinks and returns the first waiter (the caller completes it).
  std::shared_ptr<WaitNode> pop_front() {
    auto n = nodes_.front();
    unlink(n);
    return n;
  }

  void wake_one(error_code ec = {}) {
    if (!nodes_.empty()) pop_front()->post_complete(ec);
  }
  void wake_all(error_code ec = {}) {
    while (!nodes_.empty()) pop_front()->post_complete(ec);
  }

 private:
  void link(const std::shared_ptr<WaitNode>& n) {
    nodes_.push_back(n);
    n->pos = std::prev(nodes_.end());
    n->list = this;
  }
  void unlink(const std::shared_ptr<WaitNode>& n) {
    n->list = nullptr;
    nodes_.erase(n->pos);
  }

  std::list<std::shared_ptr<WaitNode>> nodes_;
};

// Completes a handler at once (posted, never inline) with `ec`.
template <class Handler>
void post_now(Handler&& handler, error_code ec = {}) {
  WaitNodeImpl<std::decay_t<Handler>> n(std::forward<Handler>(handler));
  n.post_complete(ec);
}

}  // namespace detail

// Initiates a wait on `state`: completes at once when `ready()` holds (both
// evaluated under the state's mutex), else parks the handler on `list`.
template <class Token, class State, class Ready>
auto async_wait_on(std::shared_ptr<State> state, detail::WaitList State::*list, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, std::shared_ptr<State> st, detail::WaitList State::*l, Ready r) {
        std::unique_lock lock(st->mu);
        if (r(*st)) {
          lock.unlock();
          detail::post_now(std::move(handler));
          return;
        }
        ((*st).*l).park(std::move(handler), *st);
      },
      token, std::move(state), list, std::move(ready));
}

}  // namespace nusk::rt
