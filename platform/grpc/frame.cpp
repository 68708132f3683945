/*
 * Writes and checks the 5-byte prefix that carries each gRPC message. The writers put a zero flag
 * and a big-endian length before the bytes, and check_header reads the same layout back.
 * FrameReader::feed calls it once per frame, when hdr_ is full and before a body byte is taken, so
 * a fault ends reading at the header.
 */
#include "platform/grpc/frame.hpp"

#include <fmt/format.h>

namespace nusk::platform::grpc {

void append_frame_header(std::string& out, uint32_t len) {
  char h[kFrameHeader] = {0, static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                          static_cast<char>(len >> 8), static_cast<char>(len)};
  out.append(h, kFrameHeader);
}

std::string frame_message(std::string_view message) {
  std::string out;
  out.reserve(kFrameHeader + message.size());
  append_frame_header(out, static_cast<uint32_t>(message.size()));
  out.append(message);
  return out;
}

RpcStatus reply_too_large(size_t len) {
  return RpcStatus(Code::ResourceExhausted,
                   fmt::format("Cannot return body with more than 4GB of data but got {} bytes", len));
}

std::optional<RpcStatus> FrameReader::check_header() {
  const unsigned flag = hdr_[0];
  // Each byte is widened before its shift, so a top byte of 0x80 or more never reaches the sign
  // bit of an int. Bytes 00 40 00 01 give 4194305.
  len_ = (uint32_t{hdr_[1]} << 24) | (uint32_t{hdr_[2]} << 16) | (uint32_t{hdr_[3]} << 8) | uint32_t{hdr_[4]};
  if (flag == 1)
    return RpcStatus(Code::Internal,
                     "protocol error: received message with compressed-flag but no grpc-encoding "
                     "was specified");
  if (flag != 0)
    return RpcStatus(Code::Internal,
                     fmt::format("protocol error: received message with invalid compression flag: "
                                 "{} (valid flags are 0 and 1), while {}",
                                 flag, direction_));
  if (len_ > max_)
    return RpcStatus(Code::OutOfRange,
                     fmt::format("Error, message length too large: found {} bytes, the limit is: "
                                 "{} bytes",
                                 len_, max_));
  return std::nullopt;
}

}  // namespace nusk::platform::grpc
