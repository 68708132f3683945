/*
 * Builds profiling errors and renders them in two forms: a sentence for display and a debug form
 * with the variant's name. The factories fill only the fields their kind uses and leave the rest
 * at their defaults, so the defaulted comparison works across kinds. Both renderings choose by
 * kind and share the helpers for OS codes, quoted text and NUL positions, so a payload they both
 * format looks the same in each. The exact texts are checked by tests.
 */
#include "components/quarn_alloc/error.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "platform/base/utf8.hpp"

namespace quarn_alloc::error {

namespace {

// Goes by the number alone and expects errno values; a number not listed becomes "Uncategorized".
std::string_view errno_kind(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOMEM:
      return "OutOfMemory";
    // On Linux EWOULDBLOCK has the same value, so this label covers both and a second one would
    // not compile.
    case EAGAIN:
      return "WouldBlock";
    case EPIPE:
      return "BrokenPipe";
    case ENAMETOOLONG:
      return "InvalidFilename";
    default:
      return "Uncategorized";
  }
}

// NulError(3, [97, 98, 99, 0]): where the NUL byte sits and all the bytes.
std::string nul_error_debug(size_t pos, std::string_view bytes) {
  std::string out = "NulError(" + std::to_string(pos) + ", [";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // Without the cast a byte such as 0xFF would print as -1 where char is signed, instead of 255.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "])";
}

}  // namespace

ProfError ProfError::io_error(std::error_code ec) {
  ProfError e(Kind::IoError);
  e.io_ = ec;
  return e;
}

ProfError ProfError::jemalloc_error(std::string text) {
  ProfError e(Kind::JemallocError);
  e.text_ = std::move(text);
  return e;
}

ProfError ProfError::path_encoding_error(std::string path) {
  ProfError e(Kind::PathEncodingError);
  e.text_ = std::move(path);
  return e;
}

ProfError ProfError::path_with_nul_error(size_t nul_position, std::string path) {
  ProfError e(Kind::PathWithNulError);
  e.text_ = std::move(path);
  e.nul_position_ = nul_position;
  return e;
}

// The message goes through quoted_debug, so quotes or line breaks in it cannot break the form.
std::string io_error_debug(std::error_code ec) {
  return "Os { code: " + std::to_string(ec.value()) + ", kind: " + std::string(errno_kind(ec.value())) +
         ", message: " + quoted_debug(ec.message()) + " }";
}

// Walks the text one UTF-8 sequence at a time. For the bytes 61 FF 0A it writes a, then \xFF, then
// \n, all between double quotes.
std::string quoted_debug(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = nusk::utf8_sequence_length(s, i);
    // No well-formed sequence starts here. Just this one byte is escaped and the scan resumes at
    // the next, so valid text after a bad byte is kept.
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      // A well-formed sequence of several bytes is copied whole, so non-ASCII text stays readable.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string ProfError::to_string() const {
  switch (kind_) {
    case Kind::MemProfilingNotEnabled:
      return "mem-profiling was not enabled";
    case Kind::IoError:
      return "io error occurred " + io_error_debug(io_);
    case Kind::JemallocError:
      // The allocator's text appears as it is here, while debug() quotes and escapes it.
      return "jemalloc error " + text_;
    case Kind::PathEncodingError:
      return "Dump target path " + quoted_debug(text_) + " is not unicode encoding";
    // The last kind leaves the switch for the return below it, so no path runs off the end of the
    // function. debug() has the same shape.
    case Kind::PathWithNulError:
      break;
  }
  return "Dump target path " + nul_error_debug(nul_position_, text_) + " contain an internal 0 byte";
}

std::string ProfError::debug() const {
  switch (kind_) {
    case Kind::MemProfilingNotEnabled:
      return "MemProfilingNotEnabled";
    case Kind::IoError:
      return "IoError(" + io_error_debug(io_) + ")";
    case Kind::JemallocError:
      return "JemallocError(" + quoted_debug(text_) + ")";
    case Kind::PathEncodingError:
      return "PathEncodingError(" + quoted_debug(text_) + ")";
    case Kind::PathWithNulError:
      break;
  }
  return "PathWithNulError(" + nul_error_debug(nul_position_, text_) + ")";
}

}  // namespace quarn_alloc::error
