// Runs a reference script of this directory under /usr/bin/python3: the
// requests go to a file, the script writes one line of results per request.
#ifndef QV_TESTS_COMPUTE_OPTIM_PYTHON_REFERENCE_H
#define QV_TESTS_COMPUTE_OPTIM_PYTHON_REFERENCE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/python_reference.h"

namespace optim_test {

// Whether /usr/bin/python3 can import every module named (space separated).
inline bool python_has(const std::string &modules) {
  if (access("/usr/bin/python3", X_OK) != 0) return false;
  std::string imports;
  std::istringstream names(modules);
  std::string name;
  while (names >> name) imports += "import " + name + ";";
  const std::string cmd = "/usr/bin/python3 -c '" + imports + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The script's output lines, split into words; empty (with a test failure)
// when the script failed.
inline std::vector<std::vector<std::string>> run_reference(const std::string &script, const std::string &requests) {
  return python_reference::run("tests/compute_optim/" + script, requests);
}

// Text that reads back as exactly the same double (hexadecimal float).
inline std::string hex(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

inline double parse_double(const std::string &s) { return std::strtod(s.c_str(), nullptr); }

}  // namespace optim_test

#endif
