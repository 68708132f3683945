/*
 * Checks the file reader against a real temporary directory: one file read back whole, then one
 * failure in each step, a missing path for open and a directory for read.
 */
#include "platform/base/file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace nusk {
namespace {

TEST(ReadFile, WholeContentAndTheFailedStep) {
  char dir[] = "/tmp/nusk_read_file_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f";
  // Larger than one read, with a NUL byte.
  std::string content(200000, 'x');
  // Content treated as a C string would end after seven bytes here.
  content[7] = '\0';
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  std::fclose(f);
  EXPECT_EQ(read_file(path), content);

  Result<std::string> missing = read_file(std::string(dir) + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), std::string("open ") + dir + "/none");
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  // A directory can be opened read-only, so the failure comes from the read and tests the second
  // error path.
  Result<std::string> directory = read_file(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), std::string("read ") + dir);
  EXPECT_EQ(directory.error().code(), std::errc::is_a_directory);

  std::remove(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace nusk
