#pragma once
// Internal helpers shared by the server and client sessions. Name/value pairs
// are copied by nghttp2 when submitted, so they may point at temporaries.

#include <nghttp2/nghttp2.h>

#include <string_view>
#include <vector>

#include "platform/http2/types.hpp"

namespace nusk::platform::http2::detail {

inline nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

inline void append_nv(std::vector<nghttp2_nv>& nva, const Headers& headers) {
  for (const auto& h : headers) nva.push_back(make_nv(h.name, h.value));
}

inline std::string_view as_view(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace nusk::platform::http2::detail
