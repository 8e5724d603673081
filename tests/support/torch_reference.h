// Runs a reference script under /usr/bin/python3 with torch: the request is
// written to a file in a fresh directory, the script writes its results to
// another, one vector of numbers per line.
#ifndef QV_TESTS_SUPPORT_TORCH_REFERENCE_H
#define QV_TESTS_SUPPORT_TORCH_REFERENCE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace torch_reference {

inline bool torch_available() { return std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0; }

// Writes the request with `write` (numbers at full precision), runs
// `script` (a path under the source tree) over it and returns one vector
// per result line.
inline std::vector<std::vector<double>> run(const std::string &script,
                                            const std::function<void(std::ostream &)> &write) {
  char dir[] = "/tmp/qv_torch_ref_XXXXXX";
  std::string d = mkdtemp(dir);
  {
    std::ofstream in(d + "/in");
    in.precision(17);
    write(in);
  }
  std::string cmd = "/usr/bin/python3 " QV_SOURCE_DIR "/" + script + " " + d + "/in " + d + "/out";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "the torch reference failed";
  std::vector<std::vector<double>> out;
  std::ifstream res(d + "/out");
  std::string line;
  while (std::getline(res, line)) {
    std::istringstream s(line);
    std::vector<double> values;
    std::string v;
    while (s >> v) values.push_back(std::strtod(v.c_str(), nullptr));
    out.push_back(values);
  }
  std::filesystem::remove_all(d);
  return out;
}

// Element-wise closeness relative to the reference value (at least 0.1 as
// the scale).
inline void expect_close(const std::vector<double> &got, const std::vector<double> &want, double tol,
                         const std::string &what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++) {
    const double scale = std::max(std::fabs(want[i]), 0.1);
    EXPECT_LE(std::fabs(got[i] - want[i]), tol * scale)
        << what << " element " << i << ": " << got[i] << " vs " << want[i];
  }
}

}  // namespace torch_reference

#endif
