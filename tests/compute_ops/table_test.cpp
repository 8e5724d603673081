// The operation table: which slots each opcode has after
// qv_compute__configure, and the per-operation configure functions, which
// write exactly their opcode's slots into a definition of their own.
#include <cstring>

#include "lib/compute/ops/ops_internal.h"
#include "tests/compute_ops/ops_fixture.h"

namespace {

using namespace ops_test;

enum : uint32_t {
  I32 = 1u << 0, I64 = 1u << 1, F32 = 1u << 2, F64 = 1u << 3,
  FLOAT = F32 | F64, ALL = I32 | I64 | FLOAT,
};

// What the table holds for an operation built so far: the element types
// with a forward and a backward kernel, and the propagate.
struct Built {
  uint32_t opcode;
  uint32_t forward, backward;
  qv_compute_propagate_t *propagate;
};

const Built kBuilt[] = {
    {5, ALL, ALL, qv_compute_propagate_2in_1out_same_size},        // add
    {6, FLOAT, FLOAT, qv_compute_add_bias_propagate},              // add_bias
    {17, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // celu
    {23, ALL, FLOAT, qv_compute_propagate_2in_1out_same_size},     // div
    {26, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // elu
    {29, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // exp
    {36, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // hard_sigmoid
    {39, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // leaky_relu
    {40, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // lecun_tanh
    {42, FLOAT, FLOAT, qv_compute_propagate_2in_1out_same_size},   // loss_abstract
    {47, FLOAT, FLOAT, qv_compute_propagate_2in_1out_same_size},   // loss_square
    {49, FLOAT, FLOAT, qv_compute_matmul_propagate},               // matmul
    {52, FLOAT, FLOAT, qv_compute_propagate_2in_1out_same_size},   // mul
    {58, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // relu
    {60, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // scale
    {61, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // selu
    {62, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // sigmoid
    {66, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // softmax
    {67, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // softplus
    {68, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // softsign
    {72, FLOAT, FLOAT, qv_compute_propagate_2in_1out_same_size},   // sub
    {77, FLOAT, FLOAT, qv_compute_propagate_1in_1out_same_size},   // tanh
};

uint32_t mask_of(void *const *slots) {
  uint32_t m = 0;
  for (unsigned t = 0; t < QV_TENSOR_TYPE_COUNT; t++)
    if (slots[t] != nullptr) m |= 1u << t;
  return m;
}
uint32_t forward_mask(const qv_compute_op_def_t &d) { return mask_of((void *const *)d.forward); }
uint32_t backward_mask(const qv_compute_op_def_t &d) { return mask_of((void *const *)d.backward); }

TEST(OperationTable, BuiltOperationsHaveTheirKernelsAndRules) {
  qv_compute__configure();
  for (const Built &b : kBuilt) {
    const qv_compute_op_def_t &d = ops[b.opcode];
    EXPECT_EQ(forward_mask(d), b.forward) << "opcode " << b.opcode;
    EXPECT_EQ(backward_mask(d), b.backward) << "opcode " << b.opcode;
    EXPECT_EQ(d.propagate, b.propagate) << "opcode " << b.opcode;
    EXPECT_EQ(d.estimate_workspace, nullptr) << "opcode " << b.opcode;
  }
}

TEST(OperationTable, RulesOfTheOtherOperations) {
  qv_compute__configure();
  qv_compute_propagate_t *g1 = qv_compute_propagate_1in_1out_same_size;
  qv_compute_propagate_t *g2 = qv_compute_propagate_2in_1out_same_size;
  // The one-input rule: element-wise functions, scalers and the three
  // operations without kernels.
  for (uint32_t op : {2u, 3u, 4u, 9u, 10u, 11u, 12u, 15u, 18u, 20u, 21u, 27u, 34u, 37u, 38u, 41u, 53u, 57u, 63u, 64u,
                      65u, 69u, 76u})
    EXPECT_EQ(ops[op].propagate, g1) << "opcode " << op;
  // Scalers: the one-input rule, then their statistics variables checked.
  for (uint32_t op : {50u, 51u, 70u, 71u}) EXPECT_EQ(ops[op].propagate, qv_compute_scaler_propagate) << "opcode " << op;
  EXPECT_EQ(ops[56].propagate, g2);  // pow
  struct {
    uint32_t op;
    qv_compute_propagate_t *rule;
  } views[] = {{22, qv_compute_det_propagate},     {24, qv_compute_dot_propagate},
               {30, qv_compute_expand_propagate},  {33, qv_compute_flatten_propagate},
               {59, qv_compute_reshape_propagate}, {78, qv_compute_transpose_propagate},
               {31, qv_compute_fill_propagate}};
  for (auto v : views) EXPECT_EQ(ops[v.op].propagate, v.rule) << "opcode " << v.op;
  for (uint32_t op : {22u, 24u, 30u, 33u, 59u, 78u}) {
    EXPECT_EQ(forward_mask(ops[op]), 0u) << "opcode " << op;
    EXPECT_EQ(backward_mask(ops[op]), 0u) << "opcode " << op;
  }
  // erf, hardmax and inverse: the same definition, no kernel at all.
  for (uint32_t op : {27u, 37u, 38u}) {
    EXPECT_EQ(std::memcmp(&ops[op], &ops[27], sizeof(qv_compute_op_def_t)), 0) << "opcode " << op;
    EXPECT_EQ(forward_mask(ops[op]) | backward_mask(ops[op]), 0u) << "opcode " << op;
  }
  // Nothing at all in 0, 1, 25 and gaussian (35).
  const qv_compute_op_def_t empty{};
  for (uint32_t op : {0u, 1u, 25u, 35u})
    EXPECT_EQ(std::memcmp(&ops[op], &empty, sizeof empty), 0) << "opcode " << op;
  // Backward kernels that add nothing, for fill, sign and confusion_matrix.
  EXPECT_EQ(ops[31].backward[QV_TENSOR_F32], qv_compute__backward_nothing);
  EXPECT_EQ(ops[63].backward[QV_TENSOR_F64], qv_compute__backward_nothing);
  EXPECT_EQ(ops[19].backward[QV_TENSOR_I32], qv_compute__backward_nothing);
  EXPECT_EQ(ops[19].backward[QV_TENSOR_I64], qv_compute__backward_nothing);
  // No complex kernel anywhere.
  for (uint32_t op = 0; op < QV_COMPUTE_OP_COUNT; op++)
    for (unsigned t : {QV_TENSOR_C64, QV_TENSOR_C128}) {
      EXPECT_EQ(ops[op].forward[t], nullptr) << "opcode " << op;
      EXPECT_EQ(ops[op].backward[t], nullptr) << "opcode " << op;
    }
}

// Each configure function writes its opcode's slots, nulls included, and
// nothing else: on a definition filled with a marker, the slots it writes
// equal the table's, the others keep the marker; on a table entry it
// rewrites the same values.
TEST(OperationTable, ConfigureFunctionsWriteTheirOpcodesSlots) {
  qv_compute__configure();
  struct Fn {
    uint32_t opcode;
    void (*configure)(qv_compute_op_def_t *);
  } fns[] = {
#define QV_TEST_FN(name, opcode) {opcode, qv_compute_##name##__configure},
      QV_COMPUTE_OPS_EACH(QV_TEST_FN)
#undef QV_TEST_FN
  };
  ASSERT_EQ(sizeof fns / sizeof fns[0], 76u);
  void *const marker = (void *)&fns;
  for (const Fn &f : fns) {
    ASSERT_NE(f.opcode, 25u);
    qv_compute_op_def_t d;
    void **slots = (void **)&d;
    const size_t n = sizeof d / sizeof(void *);
    ASSERT_EQ(n, 14u);
    for (size_t i = 0; i < n; i++) slots[i] = marker;
    f.configure(&d);
    void *const *table = (void *const *)&ops[f.opcode];
    for (size_t i = 0; i < n; i++) {
      if (slots[i] != marker) {
        EXPECT_EQ(slots[i], table[i]) << "opcode " << f.opcode << " slot " << i;
      }
      // Every filled slot of the table is one that the function writes.
      if (table[i] != nullptr) {
        EXPECT_NE(slots[i], marker) << "opcode " << f.opcode << " slot " << i;
      }
    }
    // The kinds the table names are written: the propagate slot always
    // (gaussian's as null), the float kernels unless the op has none.
    EXPECT_NE(slots[12], marker) << "opcode " << f.opcode;
    qv_compute_op_def_t copy = ops[f.opcode];
    f.configure(&ops[f.opcode]);
    EXPECT_EQ(std::memcmp(&copy, &ops[f.opcode], sizeof copy), 0) << "opcode " << f.opcode;
  }
  // The explicit nulls: erf's float kernels, the backward of arg_max and of
  // floor.
  using configure_fn = void (*)(qv_compute_op_def_t *);
  const std::pair<configure_fn, int> nulls[] = {{qv_compute_erf__configure, 2},
                                                {qv_compute_erf__configure, 9},
                                                {qv_compute_arg_max__configure, 8},
                                                {qv_compute_floor__configure, 9}};
  for (auto [configure, slot] : nulls) {
    qv_compute_op_def_t d;
    void **slots = (void **)&d;
    for (size_t i = 0; i < 14; i++) slots[i] = marker;
    configure(&d);
    EXPECT_EQ(slots[slot], nullptr) << "slot " << slot;
  }
}

}  // namespace
