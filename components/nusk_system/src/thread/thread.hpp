#pragma once
// Threads that take part in the process's thread bookkeeping: started through
// StdThreadBuildWrapper::spawn_wrapper, a thread runs the start hooks,
// registers its allocation counters, records its name by kernel thread id and
// inherits its starter's thread-group properties; it undoes its registrations
// when its work ends, however it ends.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "components/quarn_alloc/imp.hpp"
#include "platform/base/error.hpp"
#include "platform/thread/thread.hpp"

namespace nusk_system {

// The text after the last "::" of the calling thread's name (the unnamed main
// thread counts as "main"); nothing when the name has no "::" or the thread is
// unnamed.
std::optional<std::string> get_tag_from_thread_name();

}  // namespace nusk_system

namespace nusk_system::system_mod::thread {

inline constexpr std::string_view kTarget = "nusk_system::system_mod::thread";

struct ThreadNameTag;
// Kernel thread id -> thread name, for the threads started by the wrapper.
inline constexpr quarn_alloc::imp::GuardedMap<std::unordered_map<uint32_t, std::string>, ThreadNameTag>
    THREAD_NAME_HASHMAP{};

// Adds a hook that every wrapped thread runs first, in the order added.
void add_thread_start_hook(std::function<void()> hook);
void call_thread_start_hooks();
void add_thread_name_to_map();
void remove_thread_name_from_map();

struct StdThreadBuildWrapper {
  // Starts the thread with the builder's name and stack size; fails with the
  // platform's error when the thread cannot be created.
  static nusk::Result<nusk::thread::JoinHandle> spawn_wrapper(const nusk::thread::Builder& builder,
                                                              std::function<void()> work);
};

}  // namespace nusk_system::system_mod::thread
