// Fills a small file system to its last byte, for tests of a full disk.
#ifndef QV_TESTS_SUPPORT_FILL_UP_H
#define QV_TESTS_SUPPORT_FILL_UP_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace test_support {

// Writes a file at `path` until its file system has no byte left.
inline void fill_up(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'x');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (write(fd, chunk.data(), 1) > 0) {
  }
  close(fd);
}

}  // namespace test_support

#endif
