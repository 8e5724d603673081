// The shape rules: the one- and two-input rules, the view operations'
// rules, add_bias's and matmul's, with their codes and messages.
#include "tests/compute_ops/ops_fixture.h"

namespace {

using namespace ops_test;

// A variable with a descriptor; `defined` false gives it value offset -1.
qv_compute_var_t V(std::vector<int32_t> shape, uint8_t type = QV_TENSOR_F64, int8_t batch = -1, bool defined = true,
                   int32_t size = -1) {
  // Fields not set below stay zero, including what the descriptor does not fill.
  qv_compute_var_t v{};
  v.desc = descriptor(shape, type, batch);
  // Only a size of 0 or more replaces the one derived from the shape, so a case can have shape {3}
  // with size 0, which the rules report as not initialised (code 20).
  if (size >= 0) v.desc.size = size;
  // -1 is the mark of an undefined variable, which a rule fills in. -2 stands for a defined one,
  // which a rule checks instead.
  v.value_offset = defined ? -2 : -1;
  v.grad_offset = -1;
  return v;
}

// An output that a rule has yet to define: zero dimensions, zero size and no batch dimension. The
// value offset of -1 sends the rule down its defining path.
qv_compute_var_t Undefined() {
  qv_compute_var_t v{};
  v.value_offset = -1;
  v.grad_offset = -1;
  v.desc.batchDim = -1;
  return v;
}

// What a rule reported: its return value, and the machine's error code and message, which are 0
// and empty when nothing was raised.
struct Outcome {
  bool ok;
  uint32_t code;
  std::string message;
};

// Calls a rule directly with only descriptors, constants and a machine. The rule gets the caller's
// own variables, so whatever it writes to the output, or to an input as matmul does, can be
// inspected afterwards. `in` may hold at most QV_COMPUTE_MAX_ARGS entries.
Outcome propagate(qv_compute_propagate_t *rule, std::vector<qv_compute_var_t *> in, qv_compute_var_t *out,
                  std::vector<uint64_t> consts = {0, 0, 0, 0}) {
  // A new machine for each call keeps the error of one case from showing up in the next.
  Machine M;
  // Slots beyond the given arguments stay null.
  qv_compute_var_t *in_d[QV_COMPUTE_MAX_ARGS] = {}, *out_d[QV_COMPUTE_MAX_ARGS] = {};
  for (size_t i = 0; i < in.size(); i++) in_d[i] = in[i];
  out_d[0] = out;
  bool ok = rule(nullptr, in_d, out_d, consts.data(), M.m, nullptr);
  return {ok, M.code(), M.message()};
}

const char *const kInit = "Initialize tensor first";
// Size and dimension mismatches share code 17, so only the message tells which check failed.
const char *const kSize = "Tensors have different size";
const char *const kDims = "Tensors dimension mismatch";
const char *const kType = "Tensors have different type";
const char *const kUnsupported = "Unsupported type, only float and double are supported for now";

// Compares every byte, including shape entries past nb_dim, which a comparison of the dimensions
// in use would miss.
bool same_descriptor(const qv_core_tensor_descriptor_t &a, const qv_core_tensor_descriptor_t &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(OneInputRule, DefinesTheOutputAsACopyWithoutChecks) {
  // I64 and C128 are refused with code 16 when the output is already defined; defining a new
  // output must accept them.
  for (uint8_t type : {QV_TENSOR_F64, QV_TENSOR_I64, QV_TENSOR_C128}) {
    qv_compute_var_t in = V({3, 0, 4}, type, 1);
    // Arbitrary values that show the descriptor is copied whole rather than rebuilt from shape and
    // type.
    in.desc.nature = 5;
    in.desc.bytes = 77;
    in.desc.shape[5] = 99;  // stale entries are copied too
    qv_compute_var_t out = Undefined();
    Outcome r = propagate(qv_compute_propagate_1in_1out_same_size, {&in}, &out);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(same_descriptor(out.desc, in.desc)) << type_name(type);
  }
}

TEST(OneInputRule, ChecksADefinedOutputInOrder) {
  // The cases fix the order of the checks. {3} with size 0 against {3} also differs in size, yet
  // gives 20 and not 17. {3} against {4} also differs in shape, yet gives the size message; {2, 3}
  // against {3, 2} has size 6 on both sides and so reaches the dimension check. I32 passes
  // although the message for refused types names only float and double.
  struct Case {
    const char *what;
    qv_compute_var_t in, out;
    uint32_t code;
    const char *message;
  } cases[] = {
      {"input not initialised", V({3}, QV_TENSOR_F64, -1, true, 0), V({3}), 20, kInit},
      {"output not initialised", V({3}), V({3}, QV_TENSOR_F64, -1, true, 0), 20, kInit},
      {"sizes", V({3}), V({4}), 17, kSize},
      {"same size, other shape", V({2, 3}), V({3, 2}), 17, kDims},
      {"same size, other dimension count", V({6}), V({2, 3}), 17, kDims},
      {"types", V({3}, QV_TENSOR_F32), V({3}), 13, kType},
      {"i64 refused", V({3}, QV_TENSOR_I64), V({3}, QV_TENSOR_I64), 16, kUnsupported},
      {"c128 refused", V({3}, QV_TENSOR_C128), V({3}, QV_TENSOR_C128), 16, kUnsupported},
      {"i32 accepted", V({3}, QV_TENSOR_I32), V({3}, QV_TENSOR_I32), 0, ""},
      {"f32 accepted", V({2, 2}, QV_TENSOR_F32), V({2, 2}, QV_TENSOR_F32), 0, ""},
  };
  for (Case &c : cases) {
    Outcome r = propagate(qv_compute_propagate_1in_1out_same_size, {&c.in}, &c.out);
    EXPECT_EQ(r.ok, c.code == 0) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
}

TEST(OneInputRule, ComparesOnlyTheDimensionsInUseAndCarriesTheBatchDimension) {
  // Entry 4 lies past the two dimensions in use, so 7 against 8 must not count as a mismatch. The
  // output starts with batch dimension -1 and must take the input's 0.
  qv_compute_var_t in = V({2, 3}, QV_TENSOR_F64, 0), out = V({2, 3}, QV_TENSOR_F64, -1);
  in.desc.shape[4] = 7;
  out.desc.shape[4] = 8;
  Outcome r = propagate(qv_compute_propagate_1in_1out_same_size, {&in}, &out);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(out.desc.batchDim, 0);
}

TEST(TwoInputRule, ChecksTheInputsThenTheOutputThenTheBatchDimension) {
  // An undefined output isolates the checks between the inputs; a defined one adds the same checks
  // against the output. In the last case the output's batch dimension of -1 must become 0.
  struct Case {
    const char *what;
    qv_compute_var_t a, b, out;
    uint32_t code;
    const char *message;
  } cases[] = {
      {"a not initialised", V({3}, QV_TENSOR_F64, -1, true, 0), V({3}), Undefined(), 20, kInit},
      {"b not initialised", V({3}), V({3}, QV_TENSOR_F64, -1, true, 0), Undefined(), 20, kInit},
      {"sizes", V({3}), V({4}), Undefined(), 17, kSize},
      {"shapes", V({2, 3}), V({3, 2}), Undefined(), 17, kDims},
      {"types", V({3}), V({3}, QV_TENSOR_F32), Undefined(), 13, kType},
      {"i64 pair", V({3}, QV_TENSOR_I64), V({3}, QV_TENSOR_I64), Undefined(), 16, kUnsupported},
      {"i32 pair", V({3}, QV_TENSOR_I32), V({3}, QV_TENSOR_I32), Undefined(), 0, ""},
      {"output of another shape", V({2, 3}), V({2, 3}), V({3, 2}), 17, kDims},
      {"output of another type", V({3}), V({3}), V({3}, QV_TENSOR_F32), 13, kType},
      {"output not initialised", V({3}), V({3}), V({3}, QV_TENSOR_F64, -1, true, 0), 20, kInit},
      {"batch dimensions differ", V({2, 3}, QV_TENSOR_F64, 0), V({2, 3}), Undefined(), 7,
       "Inconsistency error, batch dimension is not the same between both inputs"},
      {"defined output", V({2, 3}, QV_TENSOR_F32, 0), V({2, 3}, QV_TENSOR_F32, 0), V({2, 3}, QV_TENSOR_F32), 0, ""},
  };
  for (Case &c : cases) {
    Outcome r = propagate(qv_compute_propagate_2in_1out_same_size, {&c.a, &c.b}, &c.out);
    EXPECT_EQ(r.ok, c.code == 0) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    if (c.code == 0) {
      EXPECT_EQ(c.out.desc.batchDim, c.a.desc.batchDim) << c.what;
    }
  }
}

// A failed rule may leave its output changed: here the descriptor already holds size 2 * 3 = 6 and
// two dimensions when the batch dimensions are found to differ.
TEST(TwoInputRule, DifferingBatchDimensionsFailAfterTheOutputIsWritten) {
  qv_compute_var_t a = V({2, 3}, QV_TENSOR_F64, 0), b = V({2, 3}), out = Undefined();
  Outcome r = propagate(qv_compute_propagate_2in_1out_same_size, {&a, &b}, &out);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(out.desc.size, 6);
  EXPECT_EQ(out.desc.nb_dim, 2);
}

TEST(ViewRules, AcceptAnythingAndLeaveOutputsUndefined) {
  for (qv_compute_propagate_t *rule :
       {qv_compute_det_propagate, qv_compute_dot_propagate, qv_compute_expand_propagate, qv_compute_flatten_propagate,
        qv_compute_reshape_propagate, qv_compute_transpose_propagate, qv_compute_fill_propagate}) {
    // A complex input of size 0 would fail the same-size checks against a defined output, so
    // passing here shows that these rules look at neither.
    qv_compute_var_t in = V({3}, QV_TENSOR_C64, -1, true, 0), out = Undefined();
    // The byte comparison with this snapshot catches a write to any field of the output, not just
    // to its descriptor.
    qv_compute_var_t before = out;
    Outcome r = propagate(rule, {&in}, &out);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(std::memcmp(&before, &out, sizeof out), 0);
  }
}

TEST(AddBiasRule, DefinesChecksAndRefuses) {
  // The same {1, 4} bias gives 17 with a new output but 14 with a defined one, so the two paths
  // check differently. For values {5, 4} of size 20, an output {4, 4} fails on size (16), while
  // {4, 5} matches in size and fails on dimensions. A bias of another type gives code 7 with two
  // joined messages, not the 13 of the same-size rules.
  struct Case {
    const char *what;
    qv_compute_var_t x, bias, out;
    uint32_t code;
    const char *message;
  } cases[] = {
      {"defines", V({5, 4}, QV_TENSOR_F64, 0), V({4}), Undefined(), 0, ""},
      {"defines 1-D", V({4}), V({4}), Undefined(), 0, ""},
      {"bias of another type", V({5, 4}), V({4}, QV_TENSOR_F32), Undefined(), 7,
       "Tensors have different type; Incompatible type"},
      {"2-D bias, new output", V({5, 4}), V({1, 4}), Undefined(), 17, kDims},
      {"2-D bias, defined output", V({5, 4}), V({1, 4}), V({5, 4}), 14, "Incorrect dimension"},
      {"bias of another length", V({5, 4}), V({5}), Undefined(), 17, kDims},
      {"values without dimensions", V({}), V({1}), Undefined(), 17, kDims},
      {"output not initialised", V({5, 4}), V({4}), V({5, 4}, QV_TENSOR_F64, -1, true, 0), 20, kInit},
      {"output of another size", V({5, 4}), V({4}), V({4, 4}), 17, kSize},
      {"output of another shape", V({5, 4}), V({4}), V({4, 5}), 17, kDims},
      {"output of another type is not compared", V({5, 4}, QV_TENSOR_F32, 0), V({4}, QV_TENSOR_F32), V({5, 4}), 0,
       ""},
  };
  for (Case &c : cases) {
    Outcome r = propagate(qv_compute_add_bias_propagate, {&c.x, &c.bias}, &c.out);
    EXPECT_EQ(r.ok, c.code == 0) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    // Holds for defined outputs too: the last case starts with batch dimension -1 and must end
    // with the 0 of the values.
    if (c.code == 0) {
      EXPECT_EQ(c.out.desc.batchDim, c.x.desc.batchDim) << c.what;
      EXPECT_EQ(c.out.desc.size, c.x.desc.size) << c.what;
    }
  }
}

TEST(MatmulRule, ShapesOfProducts) {
  // `shape` is the expected result. With A transposed, {2, 3} acts as 3x2, and times {2, 4} gives
  // {3, 4}. A leading stack extent is carried over, as in {4, 2, 3} by {3, 5} giving {4, 2, 5},
  // and a batch extent comes out as 0 whatever the input held, here 8.
  struct Case {
    const char *what;
    qv_compute_var_t a, b;
    bool ta, tb;
    std::vector<int32_t> shape;
    int8_t batch;
  } cases[] = {
      {"plain", V({3, 4}), V({4, 5}), false, false, {3, 5}, -1},
      {"transposed A", V({2, 3}), V({2, 4}), true, false, {3, 4}, -1},
      {"transposed B", V({3, 4}), V({5, 4}), false, true, {3, 5}, -1},
      {"stack by matrix", V({4, 2, 3}), V({3, 5}), false, false, {4, 2, 5}, -1},
      {"stacks", V({6, 2, 3}), V({6, 3, 4}), false, false, {6, 2, 4}, -1},
      {"batch rows", V({8, 3}, QV_TENSOR_F64, 0), V({3, 2}), false, false, {0, 2}, 0},
      {"batch of matrices", V({8, 2, 3}, QV_TENSOR_F32, 0), V({3, 5}, QV_TENSOR_F32), false, false, {0, 2, 5}, 0},
  };
  for (Case &c : cases) {
    qv_compute_var_t out = Undefined();
    // The first two constant cells are the transpose flags of A and B.
    Outcome r = propagate(qv_compute_matmul_propagate, {&c.a, &c.b}, &out, {c.ta, c.tb, F(1), F(0)});
    // Stops the test on failure, since the lines below read a shape that only a successful rule
    // defines.
    ASSERT_TRUE(r.ok) << c.what << ": " << r.message;
    EXPECT_EQ(std::vector<int32_t>(out.desc.shape, out.desc.shape + out.desc.nb_dim), c.shape) << c.what;
    EXPECT_EQ(out.desc.batchDim, c.batch) << c.what;
    EXPECT_EQ(out.desc.type, c.a.desc.type) << c.what;
    // The batch extent of an input is made free (0) for the rule.
    if (c.a.desc.batchDim >= 0) {
      EXPECT_EQ(c.a.desc.shape[c.a.desc.batchDim], 0) << c.what;
    }
    // Checking the defined result against the same operands succeeds.
    qv_compute_var_t again = out;
    // Turns the result into a defined output, so that the second call checks it instead of
    // defining it.
    again.value_offset = -2;
    // A batch result has an extent of 0, so its size may not be positive; 1 stands in to keep the
    // output from looking uninitialised.
    again.desc.size = out.desc.size > 0 ? out.desc.size : 1;
    // The operands are those the first call left behind, with any batch extent already set to 0.
    Outcome check = propagate(qv_compute_matmul_propagate, {&c.a, &c.b}, &again, {c.ta, c.tb, F(1), F(0)});
    EXPECT_TRUE(check.ok) << c.what << ": " << check.message;
    EXPECT_EQ(again.desc.batchDim, c.batch) << c.what;
  }
}

TEST(MatmulRule, Refusals) {
  // Differing types give 7 here, as in add_bias. The inner sizes that clash are 4 and 3, and the
  // last case has a valid product of {3, 5} that does not fit the output {3, 6}.
  struct Case {
    const char *what;
    qv_compute_var_t a, b, out;
    uint32_t code;
    const char *message;
  } cases[] = {
      {"types differ", V({3, 4}), V({4, 5}, QV_TENSOR_F32), Undefined(), 7,
       "Tensors have different type; type incompatible"},
      {"inner sizes differ", V({3, 4}), V({3, 5}), Undefined(), 17, kDims},
      {"one dimension", V({4}), V({4, 5}), Undefined(), 14, "MatMul can apply on at least 2 dimensions"},
      {"defined output of another shape", V({3, 4}), V({4, 5}), V({3, 6}), 17, kDims},
  };
  for (Case &c : cases) {
    // The default constants are all zero, so neither operand is transposed.
    Outcome r = propagate(qv_compute_matmul_propagate, {&c.a, &c.b}, &c.out);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
}

}  // namespace
