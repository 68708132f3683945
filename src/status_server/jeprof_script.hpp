#pragma once
// The allocator's heap-profile renderer (a perl script), carried inside the
// program and fed to /usr/bin/perl on its standard input.

#include <string_view>

namespace nusk::status_server {
// Empty when the build found no script to carry.
std::string_view jeprof_script();
}  // namespace nusk::status_server
