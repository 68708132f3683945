/*
 * Stores one shared pointer per thread: setting it affects only the caller, and each thread starts
 * with an empty one.
 */
#include "components/nusk_system/src/thread_group/thread_group.hpp"

namespace nusk_system::system_mod::thread_group {

namespace {
thread_local std::shared_ptr<GroupProperties> PROPERTIES;
}

void set_properties(std::shared_ptr<GroupProperties> props) { PROPERTIES = std::move(props); }

std::shared_ptr<GroupProperties> current_properties() { return PROPERTIES; }

}  // namespace nusk_system::system_mod::thread_group
