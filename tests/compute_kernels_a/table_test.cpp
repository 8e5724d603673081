// The table entries of the functions, clip, fill, filter, cast and the
// reductions: which element types have kernels, which rule propagates, and
// that each per-operation configure function writes the same slots.
#include <cstring>

#include "lib/compute/ops/ops_internal.h"
#include "tests/compute_kernels_a/kernels_fixture.h"

namespace {

using namespace kernels_test;

// Each value is one bit of the mask that mask_of builds, so the numbering has to follow the slot
// indexes of the tensor types: slot 0 gives 1, slot 1 gives 2, slot 2 gives 4 and slot 3 gives 8.
// FLOAT is therefore 12 and ALL is 15.
enum : uint32_t { I32 = 1, I64 = 2, F32 = 4, F64 = 8, FLOAT = F32 | F64, ALL = I32 | I64 | FLOAT };

// What one operation should look like in the table. A mask of 0, as for the reductions, ceil and
// floor, means that no slot in that direction may hold a kernel.
struct Entry {
  const char *name;
  uint32_t opcode;
  uint32_t forward, backward;
  qv_compute_propagate_t *propagate;
  void (*configure)(qv_compute_op_def_t *);
};

// Takes untyped slots so that forward and backward tables, which hold different function pointer
// types, can share it. Bit t is set when slot t is not null: two kernels in slots 2 and 3 give 4 |
// 8 = 12. The array must have QV_TENSOR_TYPE_COUNT slots.
uint32_t mask_of(void *const *slots) {
  uint32_t m = 0;
  for (unsigned t = 0; t < QV_TENSOR_TYPE_COUNT; t++)
    if (slots[t] != nullptr) m |= 1u << t;
  return m;
}

TEST(OperationTableEntries, KernelsRulesAndConfigureFunctions) {
  qv_compute_propagate_t *g1 = qv_compute_propagate_1in_1out_same_size;
  qv_compute_propagate_t *g2 = qv_compute_propagate_2in_1out_same_size;
  const Entry entries[] = {
      {"abs", 2, ALL, FLOAT, g1, qv_compute_abs__configure},
      {"acos", 3, FLOAT, FLOAT, g1, qv_compute_acos__configure},
      {"acosh", 4, FLOAT, FLOAT, g1, qv_compute_acosh__configure},
      {"arg_max", 7, FLOAT, 0, qv_compute_arg_max_propagate, qv_compute_arg_max__configure},
      {"arg_min", 8, FLOAT, 0, qv_compute_arg_min_propagate, qv_compute_arg_min__configure},
      {"asin", 9, FLOAT, FLOAT, g1, qv_compute_asin__configure},
      {"asinh", 10, FLOAT, FLOAT, g1, qv_compute_asinh__configure},
      {"atan", 11, FLOAT, FLOAT, g1, qv_compute_atan__configure},
      {"atanh", 12, FLOAT, FLOAT, g1, qv_compute_atanh__configure},
      {"avg", 13, FLOAT, 0, qv_compute_avg_propagate, qv_compute_avg__configure},
      {"cast", 14, ALL, FLOAT, qv_compute_cast_propagate, qv_compute_cast__configure},
      {"ceil", 15, FLOAT, 0, g1, qv_compute_ceil__configure},
      {"clip", 18, FLOAT, FLOAT, g1, qv_compute_clip__configure},
      {"cos", 20, FLOAT, FLOAT, g1, qv_compute_cos__configure},
      {"cosh", 21, FLOAT, FLOAT, g1, qv_compute_cosh__configure},
      {"euclidean", 28, FLOAT, 0, qv_compute_euclidean_propagate, qv_compute_euclidean__configure},
      {"fill", 31, ALL, FLOAT, qv_compute_fill_propagate, qv_compute_fill__configure},
      {"filter", 32, ALL, FLOAT, qv_compute_filter_propagate, qv_compute_filter__configure},
      {"floor", 34, FLOAT, 0, g1, qv_compute_floor__configure},
      {"log", 41, FLOAT, FLOAT, g1, qv_compute_log__configure},
      {"neg", 53, FLOAT, FLOAT, g1, qv_compute_neg__configure},
      {"pow", 56, FLOAT, FLOAT, g2, qv_compute_pow__configure},
      {"raise_to_power", 57, FLOAT, FLOAT, g1, qv_compute_raise_to_power__configure},
      {"sign", 63, FLOAT, FLOAT, g1, qv_compute_sign__configure},
      {"sin", 64, FLOAT, FLOAT, g1, qv_compute_sin__configure},
      {"sinh", 65, FLOAT, FLOAT, g1, qv_compute_sinh__configure},
      {"sqrt", 69, FLOAT, FLOAT, g1, qv_compute_sqrt__configure},
      {"sum", 73, FLOAT, 0, qv_compute_sum_propagate, qv_compute_sum__configure},
      {"sum_if", 74, FLOAT, 0, qv_compute_sum_if_propagate, qv_compute_sum_if__configure},
      {"sum_square", 75, FLOAT, 0, qv_compute_sum_square_propagate, qv_compute_sum_square__configure},
      {"tan", 76, FLOAT, FLOAT, g1, qv_compute_tan__configure},
  };
  // The loop takes its reference values from ops, so the table is configured before the first
  // read.
  qv_compute__configure();
  for (const Entry &e : entries) {
    const qv_compute_op_def_t &d = ops[e.opcode];
    EXPECT_EQ(mask_of((void *const *)d.forward), e.forward) << e.name;
    EXPECT_EQ(mask_of((void *const *)d.backward), e.backward) << e.name;
    EXPECT_EQ(d.propagate, e.propagate) << e.name;
    // No operation listed here asks for a workspace.
    EXPECT_EQ(d.estimate_workspace, nullptr) << e.name;
    // From an empty definition the configure function gives the table's
    // slots; over one full of other values it writes at least every slot
    // that holds a kernel and leaves any other slot either null or as it was.
    qv_compute_op_def_t own{};
    e.configure(&own);
    // Comparing bytes also covers fields that have no check of their own above. It relies on both
    // definitions holding zero wherever the configure function does not write, which is why own
    // starts out empty.
    EXPECT_EQ(std::memcmp(&own, &d, sizeof own), 0) << e.name;
    qv_compute_op_def_t full;
    // The filler is not null, so a slot that the function skips can be told from one that it sets
    // to null.
    std::memset(&full, 0xA5, sizeof full);
    e.configure(&full);
    // The filler bytes seen as a pointer of the slot's own type, which is what an untouched slot
    // in full compares equal to.
    qv_compute_forward_t *junk_f;
    std::memset(&junk_f, 0xA5, sizeof junk_f);
    qv_compute_backward_t *junk_b;
    std::memset(&junk_b, 0xA5, sizeof junk_b);
    // Covers the four slots that have a bit in the enum above.
    for (unsigned t = 0; t < 4; t++) {
      if (d.forward[t] != nullptr) EXPECT_EQ(full.forward[t], d.forward[t]) << e.name << " forward " << t;
      else EXPECT_TRUE(full.forward[t] == nullptr || full.forward[t] == junk_f) << e.name << " forward " << t;
      if (d.backward[t] != nullptr) EXPECT_EQ(full.backward[t], d.backward[t]) << e.name << " backward " << t;
      else EXPECT_TRUE(full.backward[t] == nullptr || full.backward[t] == junk_b) << e.name << " backward " << t;
    }
    // The rule has to replace the filler for every entry, unlike the kernel slots, which may stay
    // as they were when there is no kernel.
    EXPECT_EQ(full.propagate, d.propagate) << e.name;
  }
  // The gradients through fill and sign add nothing; the i32 and i64 slots
  // of their backward stay null.
  for (uint32_t op : {31u, 63u}) {
    // Opcodes 31 and 63 are the fill and sign rows of the list.
    EXPECT_EQ(ops[op].backward[QV_TENSOR_F32], qv_compute__backward_nothing);
    EXPECT_EQ(ops[op].backward[QV_TENSOR_I32], nullptr);
  }
}

}  // namespace
