// The operation table: for every opcode, which slots its definition has and
// what they hold. The per-operation configure functions write the slots of
// their opcode; qv_compute__configure writes every opcode's into `ops`.
// Kernels that are not part of the runtime yet are null slots here: the
// engine refuses, when it compiles a model, an operation whose kernel slot
// for the element type is null.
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

qv_compute_propagate_t *const g1 = qv_compute_propagate_1in_1out_same_size;
qv_compute_propagate_t *const g2 = qv_compute_propagate_2in_1out_same_size;
qv_compute_backward_t *const nothing = qv_compute__backward_nothing;

#define FLOATS(op, t) {nullptr, nullptr, qv_compute_##op##__##t##_f32, qv_compute_##op##__##t##_f64, nullptr, nullptr}
#define NONE {}
// An element-wise operation of f32 and f64 with the one-input rule.
#define UNARY(code, op) {code, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(op, forward), FLOATS(op, backward), g1, nullptr}
// The same, its kernels still to come.
#define UNARY_LATER(code) {code, F_FLOAT | B_FLOAT | PROPAGATE, NONE, NONE, g1, nullptr}
// An operation with its own rule and kernels, all still to come.
#define OWN_LATER(code, written) {code, written, NONE, NONE, nullptr, nullptr}
// An f32/f64 operation with its own rule (and workspace estimate, if any).
#define OWN(code, op, rule, estimate)                                                                     \
  {code, F_FLOAT | B_FLOAT | PROPAGATE | ESTIMATE, FLOATS(op, forward), FLOATS(op, backward), rule, estimate}
#define VIEW(code, op) {code, PROPAGATE, NONE, NONE, qv_compute_##op##_propagate, nullptr}

const Entry kEntries[] = {
    {2, F_ALL | B_FLOAT | PROPAGATE, NONE, NONE, g1, nullptr},  // abs
    UNARY_LATER(3),                                              // acos
    UNARY_LATER(4),                                              // acosh
    {5,
     F_ALL | B_ALL | PROPAGATE,
     {qv_compute_add__forward_i32, qv_compute_add__forward_i64, qv_compute_add__forward_f32,
      qv_compute_add__forward_f64, nullptr, nullptr},
     {qv_compute_add__backward_i32, qv_compute_add__backward_i64, qv_compute_add__backward_f32,
      qv_compute_add__backward_f64, nullptr, nullptr},
     g2,
     nullptr},
    {6, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(add_bias, forward), FLOATS(add_bias, backward),
     qv_compute_add_bias_propagate, nullptr},
    OWN_LATER(7, F_FLOAT | B_FLOAT | PROPAGATE),   // arg_max
    OWN_LATER(8, F_FLOAT | B_FLOAT | PROPAGATE),   // arg_min
    UNARY_LATER(9),                                // asin
    UNARY_LATER(10),                               // asinh
    UNARY_LATER(11),                               // atan
    UNARY_LATER(12),                               // atanh
    OWN_LATER(13, F_FLOAT | PROPAGATE),            // avg
    OWN_LATER(14, F_ALL | B_FLOAT | PROPAGATE),    // cast
    UNARY_LATER(15),                               // ceil (no backward)
    {16, F_FLOAT | B_FLOAT | PROPAGATE, {nullptr, nullptr, qv_compute_classification__forward_f32,
      qv_compute_classification__forward_f64, nullptr, nullptr}, NONE, qv_compute_propagate_classification,
     nullptr},  // classification
    UNARY(17, celu),
    UNARY_LATER(18),  // clip
    {19, F_I32 | F_I64 | B_I32 | B_I64 | PROPAGATE,
     {qv_compute_confusion_matrix__forward_i32, qv_compute_confusion_matrix__forward_i64, nullptr, nullptr, nullptr,
      nullptr},
     {nothing, nothing, nullptr, nullptr, nullptr, nullptr},
     qv_compute_propagate_confusion_matrix, nullptr},  // confusion_matrix
    UNARY_LATER(20),     // cos
    UNARY_LATER(21),     // cosh
    VIEW(22, det),
    {23,
     F_ALL | B_FLOAT | PROPAGATE,
     {qv_compute_div__forward_i32, qv_compute_div__forward_i64, qv_compute_div__forward_f32,
      qv_compute_div__forward_f64, nullptr, nullptr},
     FLOATS(div, backward),
     g2,
     nullptr},
    VIEW(24, dot),
    UNARY(26, elu),
    UNARY_LATER(27),                               // erf: no kernels
    OWN_LATER(28, F_FLOAT | B_FLOAT | PROPAGATE),  // euclidean
    UNARY(29, exp),
    VIEW(30, expand),
    {31, F_ALL | B_FLOAT | PROPAGATE, NONE, {nullptr, nullptr, nothing, nothing, nullptr, nullptr},
     qv_compute_fill_propagate, nullptr},       // fill
    OWN_LATER(32, F_ALL | B_FLOAT | PROPAGATE),  // filter
    VIEW(33, flatten),
    UNARY_LATER(34),         // floor (no backward)
    {35, PROPAGATE, NONE, NONE, nullptr, nullptr},  // gaussian: nothing at all
    UNARY(36, hard_sigmoid),
    UNARY_LATER(37),  // hardmax: no kernels
    UNARY_LATER(38),  // inverse: no kernels
    UNARY(39, leaky_relu),
    UNARY(40, lecun_tanh),
    UNARY_LATER(41),  // log
    {42, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(loss_abstract, forward), FLOATS(loss_abstract, backward), g2,
     nullptr},
    OWN(43, loss_categorical_cross_entropy, qv_compute_propagate_loss_categorical_cross_entropy, nullptr),
    OWN(44, loss_categorical_cross_entropy_sparse, qv_compute_propagate_loss_categorical_cross_entropy_sparse,
        nullptr),
    OWN(45, loss_log, qv_compute_propagate_loss_log, nullptr),
    OWN(46, loss_log_sparse, qv_compute_propagate_loss_log_sparse, nullptr),
    {47, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(loss_square, forward), FLOATS(loss_square, backward), g2, nullptr},
    OWN_LATER(48, F_FLOAT | B_FLOAT | PROPAGATE),  // lstm
    {49, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(matmul, forward), FLOATS(matmul, backward),
     qv_compute_matmul_propagate, nullptr},
    OWN(50, min_max_scaler, qv_compute_scaler_propagate, nullptr),
    OWN(51, min_max_scaler_inv, qv_compute_scaler_propagate, nullptr),
    {52, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(mul, forward), FLOATS(mul, backward), g2, nullptr},
    UNARY_LATER(53),                                          // neg
    OWN(54, pca_scaler, qv_compute_pca_scaler_propagate, qv_compute_pca_scaler__estimate_workspace),
    OWN(55, pca_scaler_inv, qv_compute_pca_scaler_inv_propagate, qv_compute_pca_scaler_inv__estimate_workspace),
    {56, F_FLOAT | B_FLOAT | PROPAGATE, NONE, NONE, g2, nullptr},  // pow
    UNARY_LATER(57),                                               // raise_to_power
    UNARY(58, relu),
    VIEW(59, reshape),
    UNARY(60, scale),
    UNARY(61, selu),
    UNARY(62, sigmoid),
    {63, F_FLOAT | B_FLOAT | PROPAGATE, NONE, {nullptr, nullptr, nothing, nothing, nullptr, nullptr}, g1,
     nullptr},        // sign
    UNARY_LATER(64),  // sin
    UNARY_LATER(65),  // sinh
    UNARY(66, softmax),
    UNARY(67, softplus),
    UNARY(68, softsign),
    UNARY_LATER(69),  // sqrt
    OWN(70, standard_scaler, qv_compute_scaler_propagate, nullptr),
    OWN(71, standard_scaler_inv, qv_compute_scaler_propagate, nullptr),
    {72, F_FLOAT | B_FLOAT | PROPAGATE, FLOATS(sub, forward), FLOATS(sub, backward), g2, nullptr},
    OWN_LATER(73, F_FLOAT | B_FLOAT | PROPAGATE),  // sum
    OWN_LATER(74, F_FLOAT | B_FLOAT | PROPAGATE),  // sum_if
    OWN_LATER(75, F_FLOAT | B_FLOAT | PROPAGATE),  // sum_square
    UNARY_LATER(76),                               // tan
    UNARY(77, tanh),
    VIEW(78, transpose),
};

#undef VIEW
#undef OWN
#undef OWN_LATER
#undef UNARY_LATER
#undef UNARY
#undef NONE
#undef FLOATS

void apply(uint32_t opcode, qv_compute_op_def_t *def) {
  for (const Entry &e : kEntries) {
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
  for (const Entry &e : kEntries) apply(e.opcode, &ops[e.opcode]);
}

}  // extern "C"
