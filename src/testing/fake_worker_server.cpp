/*
 * Serves the three worker methods on a loopback port and answers them from state that tests script
 * while the server runs. The service matches the request path, wraps the call in a typed handler,
 * and the handler's coroutine records the request, takes its scripted or default answer and waits
 * if told to. The server object, the service and each running call share one State, guarded by a
 * mutex apart from the pending count. Shutdown releases the waiting calls before it waits for the
 * server to finish.
 */
#include "src/testing/fake_worker_server.hpp"

#include <atomic>

#include "components/nusk_grpc/clients/node_client.hpp"
#include "platform/runtime/select.hpp"
#include "src/worker/worker_client.hpp"

namespace nusk::testing {

namespace pg = platform::grpc;
namespace h2 = platform::http2;
namespace asio = boost::asio;
using worker::WorkerServiceClient;

struct FakeWorkerServer::State {
  rt::TimeRef time;
  mutable std::mutex mu;
  std::map<std::string, std::deque<FakeWorkerReply>, std::less<>> scripts;
  std::map<std::string, FakeWorkerReply, std::less<>> defaults;
  std::vector<FakeWorkerCall> calls;
  // One per call that is waiting: dropping it ends the wait.
  std::vector<rt::OneshotSender<rt::Unit>> waiting;
  // Atomic because Answered decrements it and pending() reads it without holding `mu`.
  std::atomic<size_t> pending{0};

  // Held by a call from take() to its answer.
  struct Answered {
    State* st;
    // Runs on each way out of the call, also when the coroutine is destroyed in the middle of a
    // wait, so the count cannot stay too high.
    ~Answered() { --st->pending; }
  };

  // Records the call and picks its answer; the receiver ends a wait early.
  FakeWorkerReply take(FakeWorkerCall call, rt::OneshotReceiver<rt::Unit>& release) {
    std::lock_guard lock(mu);
    FakeWorkerReply reply;
    // A scripted answer is moved out and used once, while a default is copied and stays for later
    // calls. With neither, the reply keeps its initial values: status 0, no delay.
    if (auto s = scripts.find(call.path); s != scripts.end() && !s->second.empty()) {
      reply = std::move(s->second.front());
      s->second.pop_front();
    } else if (auto d = defaults.find(call.path); d != defaults.end()) {
      reply = d->second;
    }
    calls.push_back(std::move(call));
    // The sender is stored under the same lock that records the call, so once calls() shows a
    // hanging call, release_all() can already reach it.
    if (reply.hang || reply.delay > rt::Duration::zero()) {
      auto [tx, rx] = rt::oneshot<rt::Unit>();
      waiting.push_back(std::move(tx));
      release = std::move(rx);
    }
    ++pending;
    return reply;
  }

  void release_all() {
    std::vector<rt::OneshotSender<rt::Unit>> w;
    {
      std::lock_guard lock(mu);
      // The senders are taken out under the lock but destroyed after it is dropped, so nothing
      // they wake runs while `mu` is held. Calls that arrive later register anew and are not
      // released by this pass.
      w.swap(waiting);
    }
  }
};

namespace {

// Overloading on the request type lets the answer() template fill the matching optional field; the
// other two stay empty.
void record(FakeWorkerCall& c, grpc::AddShardRequest r) { c.add_shard = std::move(r); }
void record(FakeWorkerCall& c, grpc::CompactFragRequest r) { c.compact = std::move(r); }
void record(FakeWorkerCall& c, grpc::ImportWriteRequest r) { c.import_write = std::move(r); }

template <class Req, class Resp>
asio::awaitable<pg::UnaryResult<Resp>> answer(std::shared_ptr<FakeWorkerServer::State> st, std::string path,
                                              Req request) {
  FakeWorkerCall call;
  call.path = path;
  record(call, std::move(request));
  rt::OneshotReceiver<rt::Unit> release;
  FakeWorkerReply reply = st->take(std::move(call), release);
  // Must directly follow take(), which has already raised the pending count that this guard
  // lowers. The raw pointer is good because the coroutine's own `st` outlives its locals.
  FakeWorkerServer::State::Answered answered{st.get()};
  bool released = false;
  // Hanging wins over a delay: with both set, the delay is ignored and only a release ends the
  // wait.
  if (reply.hang) {
    co_await release.recv();
    released = true;
  } else if (reply.delay > rt::Duration::zero()) {
    rt::Sleep sleep(st->time, reply.delay);
    // The result is the index of the finished argument: 0 when the delay has run out, 1 when the
    // call was released.
    const size_t which = co_await rt::select(rt::SelectOrder::InOrder, sleep, release);
    released = which == 1;
  }
  // A release overrides the scripted outcome: a reply of status 3 delayed by 2 s and released
  // after 1 s gives Unavailable, not 3.
  if (released)
    co_return std::unexpected(pg::RpcStatus(pg::Code::Unavailable, "fake worker released the call"));
  // A scripted error takes precedence over the status field, which is then not sent.
  if (reply.error) co_return std::unexpected(*reply.error);
  Resp resp;
  resp.status = reply.status;
  co_return pg::Response<Resp>{std::move(resp), {}};
}

// Not a coroutine itself: the call path moves the operation object after
// starting it, so the coroutine owns copies of what it needs.
template <class Req, class Resp>
struct Op {
  std::shared_ptr<FakeWorkerServer::State> st;
  std::string path;
  asio::awaitable<pg::UnaryResult<Resp>> operator()(pg::Request<Req>&& request) const {
    return answer<Req, Resp>(st, path, std::move(request.message));
  }
};

template <class Req, class Resp>
std::unique_ptr<h2::StreamHandler> start_call(h2::StreamRef ref, h2::Request& request,
                                              const std::shared_ptr<FakeWorkerServer::State>& st,
                                              std::string_view path) {
  using Call = pg::UnaryCall<Req, Resp, Op<Req, Resp>>;
  // The path is copied into an owned string because `path` is only a view, while the operation may
  // run after this function has returned.
  auto call =
      std::make_unique<Call>(std::move(ref), pg::kDefaultMaxMessage, Op<Req, Resp>{st, std::string(path)});
  // When the headers are not accepted the call object is dropped here, before its operation could
  // record anything in the state.
  if (!call->accept_headers(request)) return nullptr;
  return call;
}

class FakeWorkerService final : public pg::Service {
 public:
  explicit FakeWorkerService(std::shared_ptr<FakeWorkerServer::State> st) : st_(std::move(st)) {}

  std::unique_ptr<h2::StreamHandler> call(h2::StreamRef ref, h2::Request& request) override {
    const std::string_view path = pg::request_path(request.path);
    if (path == WorkerServiceClient::kAddShard)
      return start_call<grpc::AddShardRequest, grpc::AddShardResponse>(std::move(ref), request, st_, path);
    if (path == WorkerServiceClient::kCompactFragments)
      return start_call<grpc::CompactFragRequest, grpc::CompactFragResponse>(std::move(ref), request, st_,
                                                                             path);
    if (path == WorkerServiceClient::kImportWrite)
      return start_call<grpc::ImportWriteRequest, grpc::ImportWriteResponse>(std::move(ref), request, st_,
                                                                             path);
    // An unknown method is turned away without touching the state, so it neither appears in
    // calls() nor uses up a script entry.
    pg::respond_unimplemented(ref);
    return nullptr;
  }

 private:
  std::shared_ptr<FakeWorkerServer::State> st_;
};

}  // namespace

Result<std::unique_ptr<FakeWorkerServer>> FakeWorkerServer::start(rt::Runtime& runtime, rt::TimeRef time) {
  // Plain new, since the private constructor is out of reach for make_unique.
  std::unique_ptr<FakeWorkerServer> s(new FakeWorkerServer());
  s->runtime_ = &runtime;
  s->state_ = std::make_shared<State>();
  s->state_->time = std::move(time);
  s->router_ = std::make_unique<pg::Router>();
  s->router_->mount(std::string(kServiceName), std::make_shared<FakeWorkerService>(s->state_));
  h2::ServerOptions options;
  options.tcp_nodelay = true;
  // Port 0 lets the system pick a free port, which addr() reads back from the bound server, so
  // several fakes can run side by side.
  auto server =
      h2::Server::bind(runtime.context(0), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                       grpc::round_robin(runtime), s->router_->handler(), options);
  if (!server) return std::unexpected(std::move(server.error()));
  s->server_ = std::move(*server);
  s->server_->start();
  return s;
}

FakeWorkerServer::~FakeWorkerServer() { shutdown(); }

std::string FakeWorkerServer::addr() const {
  return "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port());
}

void FakeWorkerServer::script(std::string_view path, FakeWorkerReply reply) {
  std::lock_guard lock(state_->mu);
  // Entries queue up per path, so scripting one method leaves the order of the others unchanged.
  state_->scripts[std::string(path)].push_back(std::move(reply));
}

void FakeWorkerServer::set_default(std::string_view path, FakeWorkerReply reply) {
  std::lock_guard lock(state_->mu);
  // Replaces an earlier default; entries still in the script are used first.
  state_->defaults[std::string(path)] = std::move(reply);
}

std::vector<FakeWorkerCall> FakeWorkerServer::calls() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, so the caller can inspect it while further calls are being recorded.
  return state_->calls;
}

size_t FakeWorkerServer::calls(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (const auto& c : state_->calls) n += c.path == path;
  return n;
}

size_t FakeWorkerServer::pending() const { return state_->pending.load(); }

void FakeWorkerServer::release_hung() { state_->release_all(); }

void FakeWorkerServer::shutdown() {
  if (stopped_) return;
  // Set before the work starts, so the destructor does nothing after an explicit shutdown.
  stopped_ = true;
  // Has to come before the wait below: a hanging call ends only when its sender is dropped, so
  // waiting for open calls first would block.
  state_->release_all();
  server_->shutdown();
  runtime_->block_on(server_->wait());
}

}  // namespace nusk::testing
