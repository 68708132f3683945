#pragma once
// Test helpers: the capture of log lines.

#include <gtest/gtest.h>

#include <string>

namespace nusk::service_discovery::testing {

// Captures standard error, where the log lines go, for the life of the
// object; text() returns what was written so far... once, at the end.
class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!done_) ::testing::internal::GetCapturedStderr();
  }
  // Ends the capture and returns the text.
  const std::string& text() {
    if (!done_) {
      text_ = ::testing::internal::GetCapturedStderr();
      done_ = true;
    }
    return text_;
  }
  bool has(const std::string& piece) { return text().find(piece) != std::string::npos; }

 private:
  bool done_ = false;
  std::string text_;
};

}  // namespace nusk::service_discovery::testing
