/*
 * Keeps the start hooks and the map of thread names, and wraps thread creation so that both are
 * served. spawn_wrapper reads the group properties on the starting thread, then on the new thread
 * runs the hooks, registers memory accounting, records the name, sets the properties and calls the
 * work. Hooks and names are shared by all threads and are reached under their locks.
 */
#include "components/nusk_system/src/thread/thread.hpp"

#include <mutex>
#include <vector>

#include "components/nusk_system/src/thread_group/thread_group.hpp"
#include "platform/log/log.hpp"

namespace nusk_system {

namespace {

std::optional<std::string> calling_thread_name() {
  const auto& name = nusk::thread::current_name();
  if (name) return *name;
  if (nusk::thread::is_main_thread()) return "main";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> get_tag_from_thread_name() {
  auto name = calling_thread_name();
  if (!name) return std::nullopt;
  size_t pos = name->rfind("::");
  if (pos == std::string::npos) return std::nullopt;
  // Skips both colons. "a::" yields an empty tag, which is not the same as no tag.
  return name->substr(pos + 2);
}

}  // namespace nusk_system

namespace nusk_system::system_mod::thread {

namespace {

struct Hooks {
  std::mutex mu;
  std::vector<std::function<void()>> list;
};

Hooks& THREAD_START_HOOKS() {
  // Allocated and never freed, so threads still starting while the process exits find the list
  // intact.
  static Hooks* h = new Hooks();
  return *h;
}

}  // namespace

void add_thread_start_hook(std::function<void()> hook) {
  Hooks& h = THREAD_START_HOOKS();
  std::lock_guard lock(h.mu);
  h.list.push_back(std::move(hook));
}

void call_thread_start_hooks() {
  Hooks& h = THREAD_START_HOOKS();
  // Held while the hooks run, so they run for one thread at a time, and a hook must not call
  // add_thread_start_hook.
  std::lock_guard lock(h.mu);
  for (auto& hook : h.list) hook();
}

void add_thread_name_to_map() {
  auto name = calling_thread_name();
  if (!name) return;
  uint32_t tid = nusk::thread::current_kernel_tid();
  // The kernel may reuse a thread id, so an existing entry is overwritten.
  THREAD_NAME_HASHMAP.lock()->insert_or_assign(tid, *name);
  NUSK_DEBUG(system_mod::thread::kTarget, "tid {} thread name is {}", tid, *name);
}

void remove_thread_name_from_map() { THREAD_NAME_HASHMAP.lock()->erase(nusk::thread::current_kernel_tid()); }

nusk::Result<nusk::thread::JoinHandle> StdThreadBuildWrapper::spawn_wrapper(
    const nusk::thread::Builder& builder, std::function<void()> work) {
  // Must be read here: the properties are thread-local, and the new thread would see its own empty
  // ones.
  auto props = thread_group::current_properties();
  return builder.spawn([props = std::move(props), work = std::move(work)]() mutable {
    call_thread_start_hooks();
    quarn_alloc::imp::add_thread_memory_accessor();
    // Undone whichever way the thread's work ends.
    struct Cleanup {
      // Set only once the name step is done, so a failure to get an arena undoes just the memory
      // accessor.
      bool named = false;
      ~Cleanup() {
        if (named) remove_thread_name_from_map();
        quarn_alloc::imp::remove_thread_memory_accessor();
      }
    } cleanup;
    if (auto arena = quarn_alloc::imp::thread_allocate_exclusive_arena(); !arena)
      throw std::runtime_error(arena.error().to_string());
    add_thread_name_to_map();
    cleanup.named = true;
    thread_group::set_properties(std::move(props));
    work();
  });
}

}  // namespace nusk_system::system_mod::thread
