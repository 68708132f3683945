/*
 * Holds the non-template part of the codec: names and failure texts, skipping of unknown fields,
 * the count used to presize repeated messages, and the per-thread size slots. When a tag matches
 * no table entry, the decoder calls skip_field, which advances the shared cursor or records a
 * reason and returns false. count_key scans with its own pointer, so it consumes no input and
 * reports no error.
 */
#include "platform/proto/codec.hpp"

#include <string>

namespace nusk::proto {

std::string_view wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

std::string_view kind_name(Kind k) {
  // Indexed by the numeric value of Kind, so the order must match the enum: Kind::Message is 16
  // and selects "message".
  static constexpr std::string_view names[] = {
      "int32",   "int64",    "uint32",   "uint64", "sint32", "sint64", "bool",  "enum",    "fixed32",
      "fixed64", "sfixed32", "sfixed64", "float",  "double", "string", "bytes", "message", "map",
  };
  auto i = size_t(k);
  return i < std::size(names) ? names[i] : "?";
}

std::string DecodeFailure::reason_text() const {
  switch (reason) {
    case Reason::InvalidVarint:
      return "invalid varint";
    case Reason::BufferUnderflow:
      return "buffer underflow";
    case Reason::DelimitedLengthExceeded:
      return "delimited length exceeded";
    case Reason::InvalidTagZero:
      return "invalid tag value: 0";
    case Reason::InvalidKeyValue:
      return "invalid key value: " + std::to_string(value);
    case Reason::InvalidWireTypeValue:
      return "invalid wire type value: " + std::to_string(value);
    case Reason::InvalidWireType:
      return "invalid wire type: " + std::string(wire_type_name(found)) + " (expected " +
             std::string(wire_type_name(expected)) + ")";
    case Reason::InvalidUtf8:
      return "invalid string value: data is not UTF-8 encoded";
    case Reason::RecursionLimit:
      return "recursion limit reached";
    case Reason::UnexpectedEndGroup:
      return "unexpected end group tag";
    case Reason::MemoryBudget:
      return "decoded message exceeds the memory budget";
  }
  return "unknown decode failure";
}

std::string DecodeFailure::text() const {
  std::string s = "failed to decode Protobuf message: ";
  // Pieces were pushed while the failure unwound, so a bad varint in C.d inside A.b reads "C.d:
  // A.b: invalid varint" after the prefix.
  for (const auto& [message, field] : path) {
    s.append(message);
    s.push_back('.');
    s.append(field);
    s.append(": ");
  }
  s += reason_text();
  return s;
}

namespace detail {

// Expects the key to be consumed already, with d.p at the value. Each nested group costs one level
// of depth, which bounds the recursion on deeply nested input.
bool skip_field(Decoder& d, WireType wt, uint32_t tag, int depth) {
  if (depth == 0) return d.error(Reason::RecursionLimit);
  uint64_t len = 0;
  switch (wt) {
    case WireType::Varint: {
      uint64_t v = 0;
      // Reading the varint already moves the cursor, so len stays 0 and the final step adds
      // nothing.
      if (!read_varint(d.p, d.end, v)) return d.error(Reason::InvalidVarint);
      break;
    }
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::LengthDelimited:
      if (!read_varint(d.p, d.end, len)) return d.error(Reason::InvalidVarint);
      break;
    case WireType::StartGroup:
      // A group has no length prefix; its fields are skipped one by one until an end tag, which
      // must carry the group's own number.
      for (;;) {
        uint32_t inner_tag = 0;
        WireType inner_wt = WireType::Varint;
        if (!read_key(d, inner_tag, inner_wt)) return false;
        if (inner_wt == WireType::EndGroup) {
          if (inner_tag != tag) return d.error(Reason::UnexpectedEndGroup);
          break;
        }
        if (!skip_field(d, inner_wt, inner_tag, depth - 1)) return false;
      }
      break;
    case WireType::EndGroup:
      return d.error(Reason::UnexpectedEndGroup);
  }
  // Checked before the cursor moves. The bound is the whole input; an enclosing message or map
  // entry notices an overrun by comparing the cursor with its own limit.
  if (len > d.remaining()) return d.error(Reason::BufferUnderflow);
  d.p += len;
  return true;
}

// The result is only a reservation hint. For key 0x0A, the bytes 0A 01 61 0A 00 give 2: one field
// with a one-byte payload, then an empty one.
size_t count_key(const uint8_t* p, const uint8_t* end, const uint8_t* limit, uint64_t key) {
  size_t n = 0;
  if (limit > end) limit = end;
  while (p < limit) {
    uint64_t k, v;
    if (!read_varint(p, end, k)) break;
    // Compares tag and wire type together, and counts before the value is checked, so a truncated
    // last field is still included.
    if (k == key) ++n;
    switch (WireType(k & 7)) {
      case WireType::Varint:
        if (!read_varint(p, end, v)) return n;
        break;
      case WireType::SixtyFourBit:
        if (end - p < 8) return n;
        p += 8;
        break;
      case WireType::ThirtyTwoBit:
        if (end - p < 4) return n;
        p += 4;
        break;
      case WireType::LengthDelimited:
        if (!read_varint(p, end, v) || v > uint64_t(end - p)) return n;
        p += v;
        break;
      // Groups and undefined wire types end the count early; the vector can still grow later.
      default:
        return n;
    }
  }
  return n;
}

// One instance per thread, so concurrent encoders need no lock. The room is kept between calls,
// and encode() resets used before each size pass.
SizeSlots& thread_slots() {
  thread_local SizeSlots slots;
  return slots;
}

// Keeps only the text; callers that need the reason or path use merge_raw().
Error to_error(const DecodeFailure& f) { return Error(f.text()); }

}  // namespace detail

}  // namespace nusk::proto
