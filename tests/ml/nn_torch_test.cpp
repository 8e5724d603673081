// Regression networks of the nn module against torch: the same networks
// (two dense layers, or an LSTM layer and a dense one), started from the
// same weights (written into the engine after
// the network set it up), trained on the same batches with the same loss and
// optimizer, give the losses of every batch of their first 20 optimizer
// steps and the weights after them within 1e-8 in f64 (2e-6 in f32).
// nn_torch_reference.py writes each project and torch's numbers.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"

namespace {

using namespace cli_test;

bool torch_available() { return std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0; }

struct Case {
  const char *name;
  int batches_per_step;
  double tolerance;
  size_t trained;  // the count of trained values
};

// 3 inputs, 5 hidden values, 2 outputs: the weights and biases of two dense
// layers, or of an LSTM layer (four gates over the input and the hidden
// state, one bias per gate) and a dense layer.
constexpr size_t kDense = 3 * 5 + 5 + 5 * 2 + 2;
constexpr size_t kLstm = 4 * 5 * (3 + 5) + 4 * 5 + 5 * 2 + 2;
constexpr size_t kSteps = 20;

class NnTorch : public ::testing::TestWithParam<Case> {};

TEST_P(NnTorch, TracksTorchStepForStep) {
  if (!torch_available()) GTEST_SKIP() << "/usr/bin/python3 with torch is not installed";
  const Case &c = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Result made = run_shell(dir.path(), "/usr/bin/python3 " +
                                          shell_quote(std::string(QV_SOURCE_DIR) + "/tests/ml/nn_torch_reference.py") +
                                          " . " + c.name);
  ASSERT_EQ(made.status, 0) << made.err;
  Result run = run_quivane(dir.path(), {"run"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<double> got = numbers(run.out);
  const std::vector<double> want = numbers(read_file(dir.file("reference.txt")));
  const size_t losses = kSteps * (size_t)c.batches_per_step;
  ASSERT_EQ(want.size(), losses + c.trained);
  ASSERT_EQ(got.size(), want.size()) << run.out;
  for (size_t i = 0; i < want.size(); i++) {
    const double scale = std::max(1.0, std::fabs(want[i]));
    EXPECT_NEAR(got[i], want[i], c.tolerance * scale)
        << (i < losses ? "loss of batch " : "trained value ") << (i < losses ? i : i - losses);
  }
  // The run really trains: the first batch comes back every four batches,
  // and its last loss is below its first.
  EXPECT_LT(got[losses - 4], 0.99 * got[0]);
}

INSTANTIATE_TEST_SUITE_P(Cases, NnTorch,
                         ::testing::Values(Case{"sgd_tanh_square_mean", 1, 1e-8, kDense},
                                           Case{"adam_sigmoid_square_auto", 1, 1e-8, kDense},
                                           Case{"adam_relu_abs_sum_accumulated", 2, 1e-8, kDense},
                                           Case{"sgd_tanh_square_sum_accumulated", 2, 1e-8, kDense},
                                           Case{"sgd_tanh_square_mean_f32", 1, 2e-6, kDense},
                                           Case{"adam_relu_abs_sum_accumulated_f32", 2, 2e-6, kDense},
                                           Case{"lstm_sgd_square_mean", 1, 1e-8, kLstm},
                                           Case{"lstm_adam_abs_mean_accumulated", 2, 1e-8, kLstm}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
