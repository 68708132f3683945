/*
 * Joins constants set at build time into one descriptive line.
 */
#include "components/nusk_shard/utils.hpp"

namespace nusk_shard::utils {

BuildConstants build_constants() {
  return {NUSK_BUILD_TIME, NUSK_BUILD_COMMIT, NUSK_BUILD_PROFILE, NUSK_BUILD_COMPILER};
}

std::string build_info(const BuildConstants& c) {
  // Without a '.', find() returns npos and substr() keeps everything; otherwise the fraction and
  // the Z after it go.
  std::string_view time = c.time.substr(0, c.time.find('.'));
  std::string out = "build_time=";
  out += time;
  out += " commit=";
  out += c.commit;
  out += " build=";
  out += c.profile;
  out += "(opt=3) ";
  out += c.compiler;
  return out;
}

std::string build_info() { return build_info(build_constants()); }

}  // namespace nusk_shard::utils
