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

#include "tests/support/python_reference.h"

namespace torch_reference {

inline bool torch_available() { return std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0; }

// Writes the request with `write` (numbers at full precision), runs
// `script` (a path under the source tree) over it and returns one vector
// per result line.
inline std::vector<std::vector<double>> run(const std::string &script,
                                            const std::function<void(std::ostream &)> &write) {
  std::ostringstream in;
  in.precision(17);
  write(in);
  std::vector<std::vector<double>> out;
  for (const std::vector<std::string> &words : python_reference::run(script, in.str()))
    out.push_back(python_reference::numbers(words));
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
