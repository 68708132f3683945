#pragma once
// Reading a whole file: the one place that does it.

#include <string>

#include "platform/base/error.hpp"

namespace nusk {

// The content of the file at `path`. A failure names the step and the path
// ("open /x", "read /x") and carries the errno value as its code (std::errc):
// each caller words its own error from them.
Result<std::string> read_file(const std::string& path);

}  // namespace nusk
