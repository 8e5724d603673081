// Runs a reference script under /usr/bin/python3: the request text goes to a
// file in a fresh directory, the script writes its results to another, read
// back as lines of words.
#ifndef QV_TESTS_SUPPORT_PYTHON_REFERENCE_H
#define QV_TESTS_SUPPORT_PYTHON_REFERENCE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace python_reference {

// The output lines of `script` (a path under the source tree) run over
// `request`, each split into words; a script that fails fails the test.
inline std::vector<std::vector<std::string>> run(const std::string &script, const std::string &request) {
  char dir[] = "/tmp/qv_reference_XXXXXX";
  const std::string d = mkdtemp(dir);
  {
    std::ofstream in(d + "/in");
    in << request;
  }
  const std::string cmd = "/usr/bin/python3 " QV_SOURCE_DIR "/" + script + " " + d + "/in " + d + "/out";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "reference script " << script << " failed";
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

// Words as numbers, from `first` on (text as strtod reads it: nan and inf
// included).
inline std::vector<double> numbers(const std::vector<std::string> &words, size_t first = 0) {
  std::vector<double> values;
  for (size_t i = first; i < words.size(); i++) values.push_back(std::strtod(words[i].c_str(), nullptr));
  return values;
}

}  // namespace python_reference

#endif
