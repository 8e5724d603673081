// Rounds of the kmeans module against scikit-learn: on blobs with given
// starting centroids, each round (learnt in two batches) gives the centroids
// of KMeans(init=C, n_init=1, algorithm="lloyd", max_iter=1) stepped round by
// round, the counts of the samples assigned, the sum of their distances and
// scikit-learn's inertia, within 1e-9.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"

namespace {

using namespace cli_test;

TEST(KmeansReference, RoundsEqualScikitLearnLloydSteps) {
  if (std::system("/usr/bin/python3 -c 'import numpy, sklearn' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "/usr/bin/python3 with numpy and sklearn is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Result made = run_shell(dir.path(), "/usr/bin/python3 " + shell_quote(std::string(QV_SOURCE_DIR) +
                                                                        "/tests/kmeans/kmeans_reference.py") +
                                          " .");
  ASSERT_EQ(made.status, 0) << made.err;
  Result run = run_quivane(dir.path(), {"run"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<double> got = numbers(run.out);
  const std::vector<double> want = numbers(read_file(dir.file("reference.txt")));
  // Six rounds of 4 centroids of 3 features, 4 counts and 2 sums, and the
  // inertia of the last step.
  ASSERT_EQ(want.size(), 6u * (12 + 4 + 2) + 1);
  ASSERT_EQ(got.size(), want.size()) << run.out;
  for (size_t i = 0; i < want.size(); i++)
    EXPECT_NEAR(got[i], want[i], 1e-9 * (1 + std::fabs(want[i]))) << "value " << i;
  // The rounds really move the centroids: the first and last differ.
  double moved = 0;
  for (size_t i = 0; i < 12; i++) moved += std::fabs(want[i] - want[(6 - 1) * 18 + i]);
  EXPECT_GT(moved, 1e-3);
}

}  // namespace
