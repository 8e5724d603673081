// A classification network of the nn module against scikit-learn, on a
// separable set of four classes: trained, it reaches the test accuracy of
// LogisticRegression; at every checkpoint (untrained, after one epoch,
// trained) the confusion matrix that the test passes accumulate in the
// engine is scikit-learn's confusion_matrix of the predicted classes, and
// the metrics of getClassificationMetrics are its precision, recall and F1
// per class, undefined values null, with the mean of the defined ones.
// nn_sklearn_reference.py writes the project and scikit-learn's numbers.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"

namespace {

using namespace cli_test;

bool sklearn_available() {
  return std::system("/usr/bin/python3 -c 'import numpy, sklearn' >/dev/null 2>&1") == 0;
}

// The lines of `text` that start with `key`, without it.
std::vector<std::string> lines_of(const std::string &text, const std::string &key) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) out.push_back(line.substr(key.size()));
  return out;
}

std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Values equal as numbers within 1e-12, or both "null".
void expect_same_values(const std::string &got, const std::string &want, const std::string &what) {
  const std::vector<std::string> g = words(got), w = words(want);
  ASSERT_EQ(g.size(), w.size()) << what << ": " << got << " vs " << want;
  for (size_t i = 0; i < w.size(); i++) {
    if (w[i] == "null" || g[i] == "null") {
      EXPECT_EQ(g[i], w[i]) << what << " value " << i;
      continue;
    }
    EXPECT_NEAR(std::strtod(g[i].c_str(), nullptr), std::strtod(w[i].c_str(), nullptr), 1e-12)
        << what << " value " << i;
  }
}

TEST(NnSklearn, ClassifierReachesLogisticRegressionAndReportsItsMetrics) {
  if (!sklearn_available()) GTEST_SKIP() << "/usr/bin/python3 with numpy and sklearn is not installed";
  const std::string script = shell_quote(std::string(QV_SOURCE_DIR) + "/tests/ml/nn_sklearn_reference.py");
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Result made = run_shell(dir.path(), "/usr/bin/python3 " + script + " make .");
  ASSERT_EQ(made.status, 0) << made.err;
  Result run = run_quivane(dir.path(), {"run"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  write_file(dir.file("run.txt"), run.out);
  Result checked = run_shell(dir.path(), "/usr/bin/python3 " + script + " metrics .");
  ASSERT_EQ(checked.status, 0) << checked.err;
  const std::string want = read_file(dir.file("metrics.txt"));

  const std::vector<std::string> accuracy = lines_of(run.out, "accuracy: ");
  ASSERT_EQ(accuracy.size(), 3u) << run.out;
  const double baseline = std::strtod(read_file(dir.file("baseline.txt")).c_str(), nullptr);
  EXPECT_GT(baseline, 0.9);
  EXPECT_GE(std::strtod(accuracy.back().c_str(), nullptr), baseline) << "logistic regression: " << baseline;
  // The untrained network does not: the checkpoints compare imperfect
  // predictions too.
  EXPECT_LT(std::strtod(accuracy.front().c_str(), nullptr), baseline);

  for (const char *key : {"confusion: ", "precision: ", "recall: ", "f1: "}) {
    const std::vector<std::string> got = lines_of(run.out, key), expected = lines_of(want, key);
    ASSERT_EQ(expected.size(), 3u) << want;
    ASSERT_EQ(got.size(), expected.size()) << run.out;
    for (size_t c = 0; c < got.size(); c++) {
      if (std::string(key) == "confusion: ")
        EXPECT_EQ(got[c], expected[c]) << "confusion at checkpoint " << c;
      else
        expect_same_values(got[c], expected[c], std::string(key) + "checkpoint " + std::to_string(c));
    }
  }
}

}  // namespace
