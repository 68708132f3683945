#pragma once
// The codes of the database client's errors: the numbers the server (or the
// client library, 2000 and up) gives an error, as it gives them, and the
// client's own code for a COMMIT whose outcome is unknown. Errc names the
// ones a caller branches on or a test pins; any other number keeps its
// category and compares as its number.

#include <cstdint>

#include "platform/base/error.hpp"

namespace nusk::mysql {

inline constexpr ErrorCategory kErrors{"mysql"};

enum class Errc : int64_t {
  // The connection broke while the COMMIT was on its way or its answer was:
  // the transaction may or may not have been committed.
  commit_outcome_unknown = -1,
  duplicate_entry = 1062,    // ER_DUP_ENTRY
  parse_error = 1064,        // ER_PARSE_ERROR
  no_such_table = 1146,      // ER_NO_SUCH_TABLE
  lock_wait_timeout = 1205,  // ER_LOCK_WAIT_TIMEOUT
};

}  // namespace nusk::mysql

template <>
struct nusk::ErrCodeEnum<nusk::mysql::Errc> {
  static constexpr const ErrorCategory* category = &mysql::kErrors;
};
