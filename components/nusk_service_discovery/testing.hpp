#pragma once
// Test helpers: the capture of log lines.

#include <gtest/gtest.h>

#include <string>

#include "platform/log/log.hpp"

namespace nusk::service_discovery::testing {

// The log lines written for the life of the object (the log's own capture,
// so nothing reaches standard error meanwhile).
class LogCapture {
 public:
  // The messages so far, one a line.
  std::string text() const {
    std::string out;
    for (const auto& m : sink_.messages()) out += m + "\n";
    return out;
  }
  bool has(const std::string& piece) const { return sink_.contains(piece); }

 private:
  log::CaptureSink sink_;
};

}  // namespace nusk::service_discovery::testing
