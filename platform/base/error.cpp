/*
 * Turns error values into text: a code as its category and number, an error either as a multi-line
 * report or as one joined line, both walking the causes in stored order, outermost first.
 */
#include "platform/base/error.hpp"

#include <cstdio>
#include <ostream>

namespace nusk {

std::ostream& operator<<(std::ostream& os, const ErrCode& code) {
  if (code.category()) os << code.category()->name() << ':';
  return os << code.value();
}

std::string Error::report() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    ";
    out += causes_[0];
    return out;
  }
  // Numbers start at 0 for the cause directly under the message, so the root cause has the
  // highest.
  for (size_t i = 0; i < causes_.size(); ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "\n%5zu: ", i);
    out += num;
    out += causes_[i];
  }
  return out;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace nusk
