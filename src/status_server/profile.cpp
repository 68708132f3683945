/*
 * Produces heap profiles of the running process, either one dump on request or a series taken at
 * an interval. An on-demand dump goes to a temporary file on the blocking pool and comes back as
 * the allocator wrote it or rendered by perl running the jeprof script. A periodic run is a
 * coroutine that holds ProfileLock for its whole life and publishes its cancel sender and dump
 * directory in g_active, where the tick, the stop and the listing find them under g_active_mu.
 * Renderer pids sit in g_children under a separate mutex, so that end_heap_renderers can kill them
 * from another thread. On-demand dumps don't take ProfileLock, so a periodic run doesn't turn them
 * away.
 */
#include "src/status_server/profile.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/base/file.hpp"
#include "platform/base/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task.hpp"
#include "src/status_server/jeprof_script.hpp"
#include "src/status_server/prof_utils.hpp"
#include "src/status_server/status_server.hpp"

// Passed to posix_spawn, so perl inherits the service's environment.
extern char** environ;

namespace nusk::status_server {

namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;

// True while a ProfileLock is held; only try_lock sets it and only the destructor of the holding
// lock clears it.
std::atomic<bool> g_profile_held{false};

// The dump directory of a running periodic profile; deleted with its dumps
// when dropped.
class DumpDir {
 public:
  explicit DumpDir(std::string path) : path_(std::move(path)) {}
  // The source must end up with an empty path, because its destructor still runs: otherwise moving
  // the object into g_active would delete the directory of the run that has just started.
  DumpDir(DumpDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  DumpDir& operator=(DumpDir&&) = delete;
  ~DumpDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Members are destroyed in reverse order, so resetting g_active removes the directory first and
// then drops the cancel sender, which wakes the run's loop.
struct ActiveProfile {
  rt::OneshotSender<> cancel;
  DumpDir dir;
};

// Guards the running periodic profile. Every dump of a run happens under it,
// so the stop never deletes the directory under a dump in progress.
std::mutex g_active_mu;
std::optional<ActiveProfile> g_active;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The dump: a failure reads "open /x fail=No such file or directory".
Result<std::string> read_dump(const std::string& path) {
  Result<std::string> data = read_file(path);
  if (!data)
    return make_error(fmt::format("{} fail={}", data.error().message(),
                                  errno_text(static_cast<int>(data.error().code().value()))));
  return data;
}

}  // namespace

namespace {
// The renderer children running now; the stop ends them.
std::mutex g_children_mu;
std::set<pid_t> g_children;
}  // namespace

// Two threads, so a rendering that takes its full two minutes leaves one for other work, and a
// third job waits. The pool is never deleted: its destructor would join the threads and could hold
// up the exit of the process.
asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

// Only sends the signal. The thread in run_perl still reaps its child and reports "jeprof,
// err=killed".
void end_heap_renderers() {
  std::lock_guard lk(g_children_mu);
  for (pid_t pid : g_children) ::kill(pid, SIGKILL);
}

std::string output_debug(const std::string& s) {
  return is_utf8(s) ? quote_debug(s) : std::string("\"invalid utf8\"");
}

namespace {

// A running perl: its pid and the parent's ends of its pipes.
struct PerlChild {
  pid_t pid;
  int stdin_fd;  // non-blocking
  int stdout_fd;
  int stderr_fd;
};

// Starts /usr/bin/perl with `args`, its stdin, stdout and stderr on pipes,
// among the children that end_heap_renderers kills.
Result<PerlChild> spawn_perl(const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other programs started at the same time; a stray copy of
  // a write end would hold back the end of file that the reader waits for.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    return make_error(fmt::format("spawn jeprof fail, err={}", errno_text(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 don't carry close-on-exec, so they survive into perl. They must come
  // before the close from 3 upwards, which would otherwise close the pipe ends they are made from.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Only its own three: the service's sockets (listeners, database and etcd
  // connections) opened without close-on-exec must not live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> argv;
  std::string prog = "/usr/bin/perl";
  argv.push_back(prog.data());
  // posix_spawn wants mutable char pointers. They point into prog and copy, so neither may change
  // or go away before the call returns.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc;
  {
    // Spawning and recording the pid share one hold of the lock, so end_heap_renderers can't run
    // in between and miss a child that has already started.
    std::lock_guard lk(g_children_mu);
    rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    if (rc == 0) g_children.insert(pid);
  }
  // The parent's copies of the child's ends are closed next, whether or not the spawn worked. With
  // out[1] or err[1] still open here, reading would never reach the end of file after perl exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return make_error(fmt::format("spawn jeprof fail, err={}", errno_text(rc)));
  }
  // A blocking write of a script larger than the pipe could stall while perl itself is stalled on
  // a full stdout or stderr that nobody reads. Non-blocking writes let one thread serve the three
  // pipes.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  return PerlChild{pid, in[1], out[0], err[0]};
}

// What the child wrote, and how the exchange with it ended.
struct Exchange {
  std::string stdout_text;
  std::string stderr_text;
  bool write_failed = false;
  bool timed_out = false;
};

// Reads what the ready pipe `fd` holds into `text`; closes the pipe (and
// sets `fd` to -1) at its end or on an error.
void read_ready(int& fd, std::string& text) {
  char buf[65536];
  // One read per wake-up is enough: what is left over makes the next poll return at once. An
  // interrupted read leaves the pipe open for another try.
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    text.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

// Writes to the child's stdin while reading its stdout and stderr, until it
// has closed both, for at most `limit`: `script` goes to its stdin, which is
// closed once it is written; at the limit the child is killed. Closes the
// parent's ends of the pipes.
Exchange exchange_with(const PerlChild& child, std::string_view script, std::chrono::milliseconds limit) {
  Exchange ex;
  size_t written = 0;
  int wfd = child.stdin_fd;
  // Taken from the steady clock, so setting the system time neither shortens nor extends the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[3] = {{child.stdout_fd, POLLIN, 0}, {child.stderr_fd, POLLIN, 0}, {wfd, POLLOUT, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // Closing stdin is what tells perl that the script is complete. An empty script is closed on
    // the first pass.
    if (wfd >= 0 && written == script.size()) {
      ::close(wfd);
      wfd = -1;
    }
    // poll skips negative descriptors, so a closed pipe stays in the array as -1 without being
    // watched.
    fds[2].fd = wfd;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ex.timed_out = true;
      ::kill(child.pid, SIGKILL);
      break;
    }
    // Waits at most 60 seconds at a time, which also keeps the value within an int. With a limit
    // of 120 seconds a silent child is polled about twice before the check above ends it.
    if (::poll(fds, 3, static_cast<int>(std::min<int64_t>(left.count(), 60'000))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // A hang-up also leads to a read, since the pipe may still hold output; read_ready sets the
      // entry to -1 once that is drained, which ends the outer loop.
      if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
        read_ready(fds[k].fd, k == 0 ? ex.stdout_text : ex.stderr_text);
    }
    if (wfd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // May take only part of the script; written remembers how far it got and the next round goes
      // on from there. After a real error the loop keeps reading, so what perl says is still
      // collected.
      ssize_t n = ::write(wfd, script.data() + written, script.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        ex.write_failed = true;
        ::close(wfd);
        wfd = -1;
      }
    }
  }
  // Descriptors closed earlier are already -1, so this closes just those left open by an early
  // break.
  for (int fd : {wfd, fds[0].fd, fds[1].fd})
    if (fd >= 0) ::close(fd);
  return ex;
}

// Waits for the child's end and takes it out of the children to kill: its
// wait status.
Result<int> reap(pid_t pid) {
  int status = 0;
  pid_t waited;
  // Retried when a signal interrupts it; giving up there would leave the ended child as a zombie.
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(g_children_mu);
    g_children.erase(pid);
  }
  if (waited < 0) return make_error(fmt::format("jeprof, err={}", errno_text(errno)));
  return status;
}

}  // namespace

Result<std::string> run_perl(std::string_view script, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) {
  PerlChild child = NUSK_TRY(spawn_perl(args));
  Exchange ex = exchange_with(child, script, limit);
  // Reaped before any outcome is judged, so a child killed at the limit is collected too.
  int status = NUSK_TRY(reap(child.pid));
  // The order of these checks matters. A timeout also ends the child with SIGKILL, so it has to be
  // told apart first; the SIGKILL that remains came from elsewhere, such as end_heap_renderers. A
  // failed write comes before the exit status, because perl may exit with 0 after reading only
  // part of the script.
  if (ex.timed_out) return make_error(fmt::format("jeprof, err=no result within {}s", limit.count() / 1000));
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return make_error("jeprof, err=killed");
  if (ex.write_failed) return make_error("jeprof, err=writing the script to perl failed");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::move(ex.stdout_text);
  return make_error(
      fmt::format("jeprof stderr={} stdout={}", output_debug(ex.stderr_text), output_debug(ex.stdout_text)));
}

namespace {

Result<std::string> jeprof_heap_profile(const std::string& dump_path, const std::string& option) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(fmt::format("get current exe path fail, err={}", ec.message()));
  std::string_view script = jeprof_script();
  if (script.empty()) return make_error("jeprof is not built into this program");
  NUSK_INFO(profile::kTarget, "using jeprof to process {} bin {} exist {}", dump_path, exe.string(),
            fs::exists(dump_path, ec));
  // perl takes its program from /dev/stdin, where run_perl feeds it; what follows are the script's
  // own arguments. The executable is passed along with the dump so that addresses can be turned
  // into symbols.
  return run_perl(script, {"/dev/stdin", "--show_bytes", exe.string(), dump_path, option}, kHeapRenderLimit);
}

Result<std::string> dump_one_heap_profile(bool use_jeprof, const std::string& option) {
  NUSK_INFO(profile::kTarget, "dump_one_heap_profile, use_jeprof {} output_format {}", use_jeprof, option);
  std::string path = (fs::temp_directory_path() / ".tmpXXXXXX").string();
  // Replaces the X's in path with a unique name and creates the file. The descriptor is not
  // needed, as the allocator opens the dump by its name.
  int fd = mkstemp(path.data());
  if (fd < 0) return make_error(fmt::format("create tmp file fail, err={}", errno_text(errno)));
  ::close(fd);
  // Removes the temporary file on each way out below, after the result has been read into memory.
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{path};
  auto dumped = prof_utils::dump_prof(path);
  if (!dumped) return make_error(fmt::format("dump_prof, err={}", dumped.error().to_string()));
  return use_jeprof ? jeprof_heap_profile(path, option) : read_dump(path);
}

std::string dump_name(const std::string& dir, int n) { return fmt::format("{}/{:06}.heap", dir, n); }

// One tick of a periodic run, under the lock of the running profile: false
// when the run was stopped meanwhile.
Result<bool> dump_tick(int n) {
  // Checking g_active and writing the dump under one lock means the directory can't disappear
  // between the two; a stop waits until the dump is finished.
  std::lock_guard lk(g_active_mu);
  if (!g_active) return false;
  std::string path = dump_name(g_active->dir.path(), n);
  auto dumped = prof_utils::dump_prof(path);
  if (!dumped) return make_error(fmt::format("dump_prof, err={}", dumped.error().to_string()));
  NUSK_INFO(profile::kTarget, "a heap profile is dumped to {}", path);
  // Dumps are numbered from 1, so dump 101 removes 000001.heap and 100 files remain. A failed
  // removal is ignored and doesn't end the run.
  if (n > kMaxKeptHeapDumps) {
    std::error_code ec;
    fs::remove(dump_name(g_active->dir.path(), n - kMaxKeptHeapDumps), ec);
  }
  return true;
}

Result<std::string> create_dump_dir(const std::string& store_path) {
  std::error_code ec;
  fs::path base = fs::absolute(store_path.empty() ? fs::path(".") : fs::path(store_path), ec);
  if (ec) return make_error(fmt::format("create temp directory, err={}", ec.message()));
  std::string tmpl = (base / "heap-XXXXXX").string();
  // Fills in the X's of tmpl in place, so tmpl is the finished path when it is returned.
  if (!mkdtemp(tmpl.data()))
    return make_error(fmt::format("create temp directory, err={}", errno_text(errno)));
  return tmpl;
}

rt::awaitable<Status> activate_heap_profile(rt::TimeRef time, rt::Duration interval, std::string store_path,
                                            rt::OneshotSender<> started) {
  auto [cancel_tx, cancel_rx] = rt::oneshot();
  // Kept in the coroutine until it ends, past the clean-up at the bottom. No other run can
  // therefore put itself into g_active while this one is still closing down.
  auto lock = ProfileLock::try_lock();
  if (!lock) co_return std::unexpected(lock.error());
  auto dir = create_dump_dir(store_path);
  if (!dir) co_return std::unexpected(dir.error());
  // Read before profiling is switched on, to restore that state at the end: profiling that was
  // already active stays on after the run.
  bool has_active = prof_utils::is_prof_active().value_or(false);
  {
    std::lock_guard lk(g_active_mu);
    // Owns the directory from here, so a failed activation deletes it on return. Only after the
    // activation has worked does it move into g_active and become visible to the stop and the
    // listing.
    DumpDir owned(*dir);
    auto on = prof_utils::activate_prof();
    if (!on) co_return make_error(fmt::format("activate_prof, err={}", on.error().to_string()));
    g_active.emplace(ActiveProfile{std::move(cancel_tx), std::move(owned)});
  }
  // The activation request gets its 200 from this signal; errors after this point no longer reach
  // that response.
  started.send();
  NUSK_INFO(profile::kTarget, "periodical heap profiling is started, has_active {}", has_active);

  auto ex = co_await asio::this_coro::executor;
  rt::Interval ticks(time, ex, interval);
  co_await ticks.tick();  // the first tick is immediate; the first dump comes one interval later
  Status result;
  for (int n = 1;; ++n) {
    // Index 0 is the cancel. Otherwise an interval has passed and the tick is taken below: at 60
    // seconds the dumps come 60, 120, 180 seconds after the start.
    size_t which = co_await rt::select(cancel_rx, ticks);
    if (which == 0) {
      NUSK_INFO(profile::kTarget, "periodical heap profiling is canceled, active {}",
                prof_utils::is_prof_active().value_or(false));
      break;
    }
    co_await ticks.tick();
    auto dumped = dump_tick(n);
    // The run was stopped between the tick and the dump; that is a normal end, so result stays
    // without an error.
    if (dumped && !*dumped) break;
    if (!dumped) {
      result = std::unexpected(dumped.error());
      NUSK_WARN(profile::kTarget, "the heap profiling dump loop shouldn't break, res=Err({})",
                quote_debug(dumped.error().message()));
      break;
    }
  }
  // After a failed dump this deletes the directory; after a stop g_active is already empty and the
  // call does nothing.
  deactivate_heap_profile();
  if (!has_active) {
    NUSK_INFO(profile::kTarget, "disable prof.active after periodical heap profiling");
    auto off = prof_utils::deactivate_prof();
    // An error from the dump loop takes precedence; failing to switch off is reported only when
    // there was none.
    if (!off && result) result = make_error(fmt::format("deactivate_prof, err={}", off.error().to_string()));
  }
  co_return result;
}

}  // namespace

ProfileLock::~ProfileLock() {
  // A moved-from lock has held_ false. Without that check the temporary left behind in try_lock
  // would release the lock as soon as it was taken.
  if (held_) g_profile_held.store(false, std::memory_order_release);
}

Result<ProfileLock> ProfileLock::try_lock() {
  bool expected = false;
  // The flag goes from false to true in one atomic step, so of two simultaneous callers just one
  // succeeds. The acquire here pairs with the release in the destructor.
  if (!g_profile_held.compare_exchange_strong(expected, true, std::memory_order_acquire))
    return make_error("Already in Profiling");
  return ProfileLock();
}

bool deactivate_heap_profile() {
  std::lock_guard lk(g_active_mu);
  if (!g_active) return false;
  g_active.reset();  // deletes the dumps and cancels the run
  return true;
}

Result<std::vector<std::pair<std::string, std::string>>> list_heap_profiles() {
  std::string dir;
  {
    // Only the path is copied under the lock, so a slow directory scan doesn't hold up dumps or
    // the stop.
    std::lock_guard lk(g_active_mu);
    if (g_active) dir = g_active->dir.path();
  }
  std::vector<std::pair<std::string, std::string>> items;
  if (!dir.empty()) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return make_error(fmt::format("read dir fail, err={}", ec.message()));
    std::vector<std::pair<std::string, long>> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string path = (fs::path(dir) / it->path().filename()).string();
      if (!path.ends_with(".heap")) continue;
      struct stat st;
      // A dump can be removed between being listed and being examined, by rotation or by a stop;
      // such a file is left out.
      if (::stat(path.c_str(), &st) != 0) continue;
      time_t t = st.st_ctim.tv_sec;
      std::tm tm{};
      localtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      items.emplace_back(std::move(path), buf);
    }
    // The time text has fixed-width fields from year down to second, so comparing strings compares
    // times. Dumps of the same second keep their directory order.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
  }
  NUSK_INFO(profile::kTarget, "list_heap_profiles gets {} items", items.size());
  return items;
}

rt::awaitable<StatusResponse> dump_heap_prof_to_resp(StatusRequest req) {
  auto args = parse_query(req.query());
  bool use_jeprof = args.count("jeprof") && args["jeprof"] == "true";
  // The "text" parameter picks another format; an unknown value keeps SVG. Without jeprof=true the
  // option has no effect on the dump.
  std::string option = "--svg";
  if (auto it = args.find("text"); it != args.end()) {
    if (it->second == "raw")
      option = "--raw";
    else if (it->second == "text")
      option = "--text";
    else if (it->second == "collapsed")
      option = "--collapsed";
  }
  auto work = [use_jeprof, option] { return dump_one_heap_profile(use_jeprof, option); };
  // Dumping and rendering can take minutes, so they run on the pool while this coroutine is
  // suspended and its io thread stays free.
  auto running = rt::spawn_blocking(blocking_pool(), work);
  auto out = co_await std::move(running);
  if (!out) {
    NUSK_INFO(kTarget, "dump or get heap profile fail, err={}", out.error().message());
    co_return make_response(500, out.error().message());
  }
  NUSK_INFO(kTarget, "dump or get heap profile successfully");
  StatusResponse r;
  r.headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Disposition", "attachment; filename=\"profile\""},
      {"Content-Length", std::to_string(out->size())},
      {"Content-Type", use_jeprof && option == "--svg" ? "image/svg+xml" : "application/octet-stream"}};
  r.body = std::move(*out);
  co_return r;
}

rt::awaitable<StatusResponse> activate_heap_prof(StatusRequest req, RouteContext ctx) {
  auto args = parse_query(req.query());
  uint64_t secs = 60;
  if (auto it = args.find("interval"); it != args.end()) {
    auto p = parse_u64(it->second);
    if (!p.ok) co_return make_response(400, p.error);
    secs = p.u;
  }
  // Accepts 1 to 86400 seconds: 86401 gets a 400, as does 0.
  if (secs == 0 || secs > kMaxHeapDumpIntervalSecs)
    co_return make_response(400,
                            fmt::format("interval must be from 1 to {} seconds", kMaxHeapDumpIntervalSecs));
  auto [started_tx, started_rx] = rt::oneshot();
  auto ex = co_await asio::this_coro::executor;
  auto task = rt::spawn(ex, activate_heap_profile(ctx.time, std::chrono::seconds(secs), ctx.profile_dir,
                                                  std::move(started_tx)));
  // Returns once the run has started or has given up without sending. In the second case the task
  // has ended or is about to, so joining it yields the reason.
  auto fired = co_await started_rx.recv();
  if (fired) {
    co_return make_response(200, "activate heap profile success");
  }
  auto end = co_await task.join();
  if (!end) co_return make_response(500, "Err(" + quote_debug(end.error().what) + ")");
  // For example, a start during another profile answers 500 with "Already in Profiling" wrapped in
  // Ok(Err(...)).
  if (!*end) co_return make_response(500, "Ok(Err(" + quote_debug(end->error().message()) + "))");
  co_return make_response(500, "Ok(Ok(()))");
}

StatusResponse deactivate_heap_prof() {
  return make_response(
      200, deactivate_heap_profile() ? "deactivate heap profile success" : "no heap profile is running");
}

StatusResponse list_heap_prof() {
  auto items = list_heap_profiles();
  if (!items) return make_response(500, items.error().message());
  std::string body;
  for (size_t i = 0; i < items->size(); ++i) {
    if (i) body += '\n';
    body += (*items)[i].first + "\t\t" + (*items)[i].second;
  }
  StatusResponse r;
  r.headers = {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(body.size())}};
  r.body = std::move(body);
  return r;
}

// Switches the allocator's profiler directly and takes no ProfileLock. Setting the value it
// already has counts as success; an unreadable state or a failed switch answers 400.
StatusResponse set_profile_active(bool val) {
  auto cur = prof_utils::is_prof_active();
  Status st;
  if (!cur) {
    st = make_error(fmt::format("{}_prof, err={}", val ? "activate" : "deactivate", cur.error().to_string()));
  } else if (*cur == val) {
    NUSK_INFO(profile::kTarget, "set_prof_active: already set");
  } else {
    auto r = val ? prof_utils::activate_prof() : prof_utils::deactivate_prof();
    if (!r)
      st = make_error(fmt::format("{}_prof, err={}", val ? "activate" : "deactivate", r.error().to_string()));
  }
  if (!st) {
    NUSK_INFO(kTarget, "set_profile_active with err {}", st.error().message());
    return make_response(400, st.error().message());
  }
  return make_response(200, "set prof.active succeed");
}

}  // namespace nusk::status_server
