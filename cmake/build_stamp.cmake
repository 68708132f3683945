# Run at build time (cmake -P): writes OUT, the definition of
# nusk_shard::utils::build_constants() with the time of this build and the
# commit checked out in SOURCE_DIR. PROFILE and COMPILER come from the
# configuration.
string(TIMESTAMP _time "%Y-%m-%dT%H:%M:%S.%fZ" UTC)
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _git_rc ERROR_QUIET)
if(NOT _git_rc EQUAL 0 OR NOT _commit MATCHES "^[0-9a-f]+$")
  string(REPEAT "0" 40 _commit)
endif()
file(WRITE ${OUT}.tmp "// Written at build time by cmake/build_stamp.cmake.
#include \"components/nusk_shard/utils.hpp\"

namespace nusk_shard::utils {
BuildConstants build_constants() { return {\"${_time}\", \"${_commit}\", \"${PROFILE}\", \"${COMPILER}\"}; }
}  // namespace nusk_shard::utils
")
file(RENAME ${OUT}.tmp ${OUT})
