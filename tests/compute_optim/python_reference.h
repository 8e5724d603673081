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
  char dir[] = "/tmp/qv_optim_XXXXXX";
  const std::string d = mkdtemp(dir);
  {
    std::ofstream in(d + "/in");
    in << requests;
  }
  const std::string cmd = "/usr/bin/python3 " QV_SOURCE_DIR "/tests/compute_optim/" + script + " " + d + "/in " + d +
                          "/out";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "reference script " << script << " failed";
  std::vector<std::vector<std::string>> out;
  std::ifstream res(d + "/out");
  std::string line;
  while (std::getline(res, line)) {
    std::istringstream s(line);
    std::vector<std::string> words;
    std::string w;
    while (s >> w) words.push_back(w);
    out.push_back(words);
  }
  std::filesystem::remove_all(d);
  return out;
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
