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
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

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
    asio::post(ex, [h = std::move(handler_), work = std::move(work_), ec]() mutable {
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
