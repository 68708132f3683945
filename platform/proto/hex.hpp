#pragma once
// Hexadecimal forms of wire bytes, for tests and tools: from_hex("08 0e")
// (blanks ignored) and to_hex(bytes) ("08 0e", or "080e" with sep 0).

#include <string>
#include <string_view>

namespace nusk::proto {

inline std::string from_hex(std::string_view h) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  int hi = -1;
  for (char c : h) {
    if (c == ' ') continue;
    if (hi < 0) {
      hi = digit(c);
    } else {
      out.push_back(char(hi * 16 + digit(c)));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::string_view s, char sep = ' ') {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (sep && !out.empty()) out.push_back(sep);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace nusk::proto
