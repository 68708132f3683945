#pragma once
// Build information of the executable.

#include <string>
#include <string_view>

namespace nusk_shard::utils {

struct BuildConstants {
  std::string_view time;  // RFC 3339, possibly with a fraction
  std::string_view commit;
  std::string_view profile;
  std::string_view compiler;
};

// This build's constants.
BuildConstants build_constants();

// "build_time=<time to the second> commit=<rev> build=<profile>(opt=3)
// <compiler>".
std::string build_info(const BuildConstants& c);
std::string build_info();

}  // namespace nusk_shard::utils
