// What a shell command prints on its standard output.
#ifndef QV_TESTS_SUPPORT_COMMAND_OUTPUT_H
#define QV_TESTS_SUPPORT_COMMAND_OUTPUT_H

#include <cstdio>
#include <string>

namespace test_support {

// The whole standard output of `command` run by the shell (empty when it
// cannot be started).
inline std::string output_of(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  pclose(p);
  return out;
}

}  // namespace test_support

#endif
