#pragma once
// gRPC message frames: a 1-byte compression flag, a 4-byte big-endian length
// and the message. FrameReader takes a body in arbitrary chunks.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/grpc/status.hpp"

namespace nusk::platform::grpc {

inline constexpr size_t kFrameHeader = 5;
inline constexpr size_t kDefaultMaxMessage = 4 * 1024 * 1024;
inline constexpr size_t kMaxFrameLength = 0xFFFFFFFFu;

// Status 8 for a reply longer than a frame can carry.
RpcStatus reply_too_large(size_t len);

// Appends the 5-byte header of an uncompressed frame of `len` bytes.
void append_frame_header(std::string& out, uint32_t len);
std::string frame_message(std::string_view message);

class FrameReader {
 public:
  // `direction` ends the invalid-flag text: "sending request" on the server,
  // "receiving response" on the client.
  FrameReader(size_t max_message, std::string_view direction) : max_(max_message), direction_(direction) {}

  // Consumes `data`, calling on_message(std::string_view) for every complete
  // frame. The first fault is returned; the reader is then spent.
  template <class F>
  std::optional<RpcStatus> feed(std::string_view data, F&& on_message);

  // Whether some bytes of an unfinished frame were received.
  bool mid_frame() const { return have_ > 0 || need_body_; }
  // Whether any frame started at all.
  size_t frames_started() const { return frames_; }
  // Bytes of memory the reader holds for an unfinished message.
  size_t buffered_capacity() const { return body_.capacity(); }

 private:
  std::optional<RpcStatus> check_header();

  size_t max_;
  std::string_view direction_;
  unsigned char hdr_[kFrameHeader];
  size_t have_ = 0;  // header bytes held
  bool need_body_ = false;
  uint32_t len_ = 0;
  std::string body_;
  size_t frames_ = 0;
};

template <class F>
std::optional<RpcStatus> FrameReader::feed(std::string_view data, F&& on_message) {
  while (!data.empty()) {
    if (!need_body_) {
      if (have_ == 0) ++frames_;
      size_t n = std::min(kFrameHeader - have_, data.size());
      std::memcpy(hdr_ + have_, data.data(), n);
      have_ += n;
      data.remove_prefix(n);
      if (have_ < kFrameHeader) return std::nullopt;
      if (auto err = check_header()) return err;
      have_ = 0;
      need_body_ = true;
      body_.clear();
    }
    // Whole message in this chunk: no copy.
    if (body_.empty() && data.size() >= len_) {
      on_message(data.substr(0, len_));
      data.remove_prefix(len_);
      need_body_ = false;
      continue;
    }
    // The buffer grows with the bytes that arrive: a header alone never
    // makes the reader hold the full length it announces.
    size_t n = std::min<size_t>(len_ - body_.size(), data.size());
    body_.append(data.data(), n);
    data.remove_prefix(n);
    if (body_.size() < len_) return std::nullopt;
    need_body_ = false;
    on_message(std::string_view(body_));
    body_.clear();
  }
  return std::nullopt;
}

}  // namespace nusk::platform::grpc
