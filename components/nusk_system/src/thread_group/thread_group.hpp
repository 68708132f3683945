#pragma once
// Per-thread membership of a thread group. Threads started through the
// thread wrapper inherit the properties of the thread that started them.

#include <memory>

namespace nusk_system::system_mod::thread_group {

// The shared record of one thread group.
struct GroupProperties {};

// Replaces the calling thread's properties; the previous value is released.
void set_properties(std::shared_ptr<GroupProperties> props);
// The calling thread's properties (empty unless set).
std::shared_ptr<GroupProperties> current_properties();

}  // namespace nusk_system::system_mod::thread_group
