/*
 * Reads a file to its end in pieces of up to 65536 bytes, appending each to one string.
 */
#include "platform/base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nusk {

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error("open " + path, std::errc{errno});
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The close below may overwrite errno, so the value of the failed read is kept first.
      int err = errno;
      ::close(fd);
      return make_error("read " + path, std::errc{err});
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace nusk
