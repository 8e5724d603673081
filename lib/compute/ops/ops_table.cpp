// The operation table: for every opcode, which slots its definition has and
// what they hold. The per-operation configure functions write the slots of
// their opcode; qv_compute__configure writes every opcode's into `ops`.
// A null slot means the operation has no kernel for that element type: the
// engine refuses, when it compiles a model, an operation whose kernel slot
// for the element type is null.
#include <cstdlib>

#include "lib/compute/ops/kernels_math.h"
#include "lib/compute/ops/ops_internal.h"
#include "lib/compute/ops/vector.h"

qv_compute_op_def_t ops[QV_COMPUTE_OP_COUNT];

bool qv_ops::plain_only = false;

namespace {

// Slot bits of an entry's `written` mask.
constexpr uint32_t F_I32 = 1u << 0, F_I64 = 1u << 1, F_F32 = 1u << 2, F_F64 = 1u << 3;
constexpr uint32_t B_I32 = 1u << 6, B_I64 = 1u << 7, B_F32 = 1u << 8, B_F64 = 1u << 9;
constexpr uint32_t PROPAGATE = 1u << 12, ESTIMATE = 1u << 13;
constexpr uint32_t F_FLOAT = F_F32 | F_F64, F_ALL = F_I32 | F_I64 | F_FLOAT;
constexpr uint32_t B_FLOAT = B_F32 | B_F64, B_ALL = B_I32 | B_I64 | B_FLOAT;

struct Entry {
  uint32_t opcode;
  uint32_t written;
  qv_compute_forward_t *forward[QV_TENSOR_TYPE_COUNT];
  qv_compute_backward_t *backward[QV_TENSOR_TYPE_COUNT];
  qv_compute_propagate_t *propagate;
  qv_compute_estimate_workspace_t *estimate_workspace;
};

// The table is made in code at its first use: as a constant it was 9 KB of
// kernel addresses that the loader relocated, page by page, at every start
// of the executable, whether or not a program computes anything.
constexpr uint32_t kEntryRoom = 96;

struct Table {
  Entry e[kEntryRoom];
  uint32_t count;
};

// One entry: its opcode, its `written` mask, the forward and backward
// kernels by element type, the propagation rule and the workspace estimate.
// Not inlined: each call passes the addresses as arguments, where an inlined
// aggregate would become a relocated constant again.
[[gnu::noinline]] void put(Table &t, uint32_t opcode, uint32_t written, qv_compute_forward_t *f0,
                           qv_compute_forward_t *f1, qv_compute_forward_t *f2, qv_compute_forward_t *f3,
                           qv_compute_forward_t *f4, qv_compute_forward_t *f5, qv_compute_backward_t *b0,
                           qv_compute_backward_t *b1, qv_compute_backward_t *b2, qv_compute_backward_t *b3,
                           qv_compute_backward_t *b4, qv_compute_backward_t *b5, qv_compute_propagate_t *propagate,
                           qv_compute_estimate_workspace_t *estimate) {
  if (t.count >= kEntryRoom) abort();
  Entry &e = t.e[t.count++];
  e.opcode = opcode;
  e.written = written;
  qv_compute_forward_t *const f[] = {f0, f1, f2, f3, f4, f5};
  qv_compute_backward_t *const b[] = {b0, b1, b2, b3, b4, b5};
  static_assert(QV_TENSOR_TYPE_COUNT == 6, "six element types");
  for (unsigned k = 0; k < QV_TENSOR_TYPE_COUNT; k++) {
    e.forward[k] = f[k];
    e.backward[k] = b[k];
  }
  e.propagate = propagate;
  e.estimate_workspace = estimate;
}

#define g1 qv_compute_propagate_1in_1out_same_size
#define g2 qv_compute_propagate_2in_1out_same_size
#define nothing qv_compute__backward_nothing
#define FLOATS(op, t) nullptr, nullptr, qv_compute_##op##__##t##_f32, qv_compute_##op##__##t##_f64, nullptr, nullptr
#define ALL4(op, t) \
  qv_compute_##op##__##t##_i32, qv_compute_##op##__##t##_i64, qv_compute_##op##__##t##_f32, qv_compute_##op##__##t##_f64, nullptr, nullptr
#define NONE nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
// An element-wise operation of f32 and f64 with the one-input rule.
#define UNARY(code, op) put(t, code, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(op, forward), FLOATS(op, backward), g1, nullptr);
// The one-input rule with explicitly null kernels (erf, hardmax, inverse).
#define UNARY_NO_KERNELS(code) put(t, code, F_FLOAT | B_FLOAT | PROPAGATE, NONE, NONE, g1, nullptr);
// Forward kernels only; the backward slots are null.
#define FORWARD_ONLY(code, op) put(t, code, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(op, forward), NONE, g1, nullptr);
// A reduction: forward kernels, its own rule, null backward slots.
#define REDUCTION(code, op) \
  put(t, code, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(op, forward), NONE, qv_compute_##op##_propagate, nullptr);
// An f32/f64 operation with its own rule (and workspace estimate, if any).
#define OWN(code, op, rule, estimate) \
  put(t, code, F_FLOAT | B_FLOAT | PROPAGATE | ESTIMATE, FLOATS(op, forward), FLOATS(op, backward), rule, estimate);
#define VIEW(code, op) put(t, code, PROPAGATE, NONE, NONE, qv_compute_##op##_propagate, nullptr);

void fill(Table &t) {
  put(t, 2, F_ALL | B_FLOAT | PROPAGATE, ALL4(abs, forward), FLOATS(abs, backward), g1, nullptr);
  UNARY(3, acos)
  UNARY(4, acosh)
  put(t, 5, F_ALL | B_ALL | PROPAGATE, ALL4(add, forward), ALL4(add, backward), g2, nullptr);
  put(t, 6, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(add_bias, forward), FLOATS(add_bias, backward),
      qv_compute_add_bias_propagate, nullptr);
  REDUCTION(7, arg_max)
  REDUCTION(8, arg_min)
  UNARY(9, asin)
  UNARY(10, asinh)
  UNARY(11, atan)
  UNARY(12, atanh)
  put(t, 13, F_FLOAT | PROPAGATE, FLOATS(avg, forward), NONE, qv_compute_avg_propagate, nullptr);
  put(t, 14, F_ALL | B_FLOAT | PROPAGATE, ALL4(cast, forward), FLOATS(cast, backward), qv_compute_cast_propagate,
      nullptr);
  FORWARD_ONLY(15, ceil)
  put(t, 16, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(classification, forward), NONE,
      qv_compute_propagate_classification, nullptr);
  UNARY(17, celu)
  UNARY(18, clip)
  put(t, 19, F_I32 | F_I64 | B_I32 | B_I64 | PROPAGATE, qv_compute_confusion_matrix__forward_i32,
      qv_compute_confusion_matrix__forward_i64, nullptr, nullptr, nullptr, nullptr, nothing, nothing, nullptr, nullptr,
      nullptr, nullptr, qv_compute_propagate_confusion_matrix, nullptr);
  UNARY(20, cos)
  UNARY(21, cosh)
  VIEW(22, det)
  put(t, 23, F_ALL | B_FLOAT | PROPAGATE, ALL4(div, forward), FLOATS(div, backward), g2, nullptr);
  VIEW(24, dot)
  UNARY(26, elu)
  UNARY_NO_KERNELS(27)  // erf: no kernels
  REDUCTION(28, euclidean)
  UNARY(29, exp)
  VIEW(30, expand)
  put(t, 31, F_ALL | B_FLOAT | PROPAGATE, ALL4(fill, forward), nullptr, nullptr, nothing, nothing, nullptr, nullptr,
      qv_compute_fill_propagate, nullptr);
  put(t, 32, F_ALL | B_FLOAT | PROPAGATE, ALL4(filter, forward), FLOATS(filter, backward),
      qv_compute_filter_propagate, nullptr);
  VIEW(33, flatten)
  FORWARD_ONLY(34, floor)
  put(t, 35, PROPAGATE, NONE, NONE, nullptr, nullptr);  // gaussian: nothing at all
  UNARY(36, hard_sigmoid)
  UNARY_NO_KERNELS(37)  // hardmax: no kernels
  UNARY_NO_KERNELS(38)  // inverse: no kernels
  UNARY(39, leaky_relu)
  UNARY(40, lecun_tanh)
  UNARY(41, log)
  put(t, 42, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(loss_abstract, forward), FLOATS(loss_abstract, backward), g2,
      nullptr);
  OWN(43, loss_categorical_cross_entropy, qv_compute_propagate_loss_categorical_cross_entropy, nullptr)
  OWN(44, loss_categorical_cross_entropy_sparse, qv_compute_propagate_loss_categorical_cross_entropy_sparse, nullptr)
  OWN(45, loss_log, qv_compute_propagate_loss_log, nullptr)
  OWN(46, loss_log_sparse, qv_compute_propagate_loss_log_sparse, nullptr)
  put(t, 47, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(loss_square, forward), FLOATS(loss_square, backward), g2,
      nullptr);
  put(t, 48, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(lstm, forward), FLOATS(lstm, backward),
      qv_compute_propagate_lstm, nullptr);
  put(t, 49, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(matmul, forward), FLOATS(matmul, backward),
      qv_compute_matmul_propagate, nullptr);
  OWN(50, min_max_scaler, qv_compute_scaler_propagate, nullptr)
  OWN(51, min_max_scaler_inv, qv_compute_scaler_propagate, nullptr)
  put(t, 52, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(mul, forward), FLOATS(mul, backward), g2, nullptr);
  UNARY(53, neg)
  OWN(54, pca_scaler, qv_compute_pca_scaler_propagate, qv_compute_pca_scaler__estimate_workspace)
  OWN(55, pca_scaler_inv, qv_compute_pca_scaler_inv_propagate, qv_compute_pca_scaler_inv__estimate_workspace)
  put(t, 56, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(pow, forward), FLOATS(pow, backward), g2, nullptr);
  UNARY(57, raise_to_power)
  UNARY(58, relu)
  VIEW(59, reshape)
  UNARY(60, scale)
  UNARY(61, selu)
  UNARY(62, sigmoid)
  put(t, 63, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(sign, forward), nullptr, nullptr, nothing, nothing, nullptr,
      nullptr, g1, nullptr);
  UNARY(64, sin)
  UNARY(65, sinh)
  UNARY(66, softmax)
  UNARY(67, softplus)
  UNARY(68, softsign)
  UNARY(69, sqrt)
  OWN(70, standard_scaler, qv_compute_scaler_propagate, nullptr)
  OWN(71, standard_scaler_inv, qv_compute_scaler_propagate, nullptr)
  put(t, 72, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(sub, forward), FLOATS(sub, backward), g2, nullptr);
  REDUCTION(73, sum)
  REDUCTION(74, sum_if)
  REDUCTION(75, sum_square)
  UNARY(76, tan)
  UNARY(77, tanh)
  VIEW(78, transpose)
}

#undef VIEW
#undef REDUCTION
#undef FORWARD_ONLY
#undef OWN
#undef UNARY_NO_KERNELS
#undef UNARY
#undef NONE
#undef ALL4
#undef FLOATS
#undef nothing
#undef g2
#undef g1

const Table &entries() {
  static const Table table = [] {
    Table t{};
    fill(t);
    return t;
  }();
  return table;
}

void apply(uint32_t opcode, qv_compute_op_def_t *def) {
  const Table &table = entries();
  for (uint32_t i = 0; i < table.count; i++) {
    const Entry &e = table.e[i];
    if (e.opcode != opcode) continue;
    for (unsigned t = 0; t < QV_TENSOR_TYPE_COUNT; t++) {
      if (e.written & (1u << t)) def->forward[t] = e.forward[t];
      if (e.written & (1u << (6 + t))) def->backward[t] = e.backward[t];
    }
    if (e.written & PROPAGATE) def->propagate = e.propagate;
    if (e.written & ESTIMATE) def->estimate_workspace = e.estimate_workspace;
    return;
  }
}

}  // namespace

extern "C" {

#define QV_OPS_CONFIGURE(name, opcode) \
  void qv_compute_##name##__configure(qv_compute_op_def_t *def) { apply(opcode, def); }
QV_COMPUTE_OPS_EACH(QV_OPS_CONFIGURE)
#undef QV_OPS_CONFIGURE

void qv_compute__configure(void) {
  const Table &table = entries();
  for (uint32_t i = 0; i < table.count; i++) apply(table.e[i].opcode, &ops[table.e[i].opcode]);
}

}  // extern "C"
