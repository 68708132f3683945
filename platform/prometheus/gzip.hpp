#pragma once
// gzip (RFC 1952) compression into memory: one member, no file name, comment
// or extra field, modification time 0.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace nusk::prometheus {

// The codes of zlib's failures (Z_STREAM_ERROR, ...).
inline constexpr ErrorCategory kZlibErrors{"zlib"};

class GzipWriter {
 public:
  // level: zlib's 0..9 (6 is its default trade-off).
  static Result<GzipWriter> make(int level = 6);
  GzipWriter(GzipWriter&&) noexcept;
  GzipWriter& operator=(GzipWriter&&) noexcept;
  ~GzipWriter();

  Status write(std::string_view data);
  // Ends the member and returns the whole compressed body; the writer is
  // spent afterwards.
  Result<std::string> finish();

 private:
  struct State;
  explicit GzipWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

Result<std::string> gzip_compress(std::string_view data, int level = 6);

}  // namespace nusk::prometheus
