// The shape rules shared by most operations: one input or two inputs of
// one shape and type giving an output of that shape and type, and the
// rules of the view operations, which accept anything. A rule defines an
// output that has no descriptor yet (value offset -1) and checks any other.
#include "lib/compute/ops/ops_internal.h"
#include "qv/machine.h"

namespace {

const char *const kBatchDiffers = "Inconsistency error, batch dimension is not the same between both inputs";

bool accept_anything(qv_compute_engine_t *, qv_compute_var_t *const *, qv_compute_var_t *const *, const uint64_t *,
                     qv_machine_t *, const qv_compute_op_def_t *) {
  return true;
}

}  // namespace

extern "C" {

bool qv_compute_propagate_1in_1out_same_size(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                             qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                             qv_machine_t *machine, const qv_compute_op_def_t *def) {
  qv_compute_var_t *in = input_descs[0], *out = output_descs[0];
  if (out->value_offset == -1) {
    out->desc = in->desc;
    return true;
  }
  if (!qv_core_tensor_descriptor__default_check(&in->desc, &out->desc, machine)) return false;
  out->desc.batchDim = in->desc.batchDim;
  return true;
}

bool qv_compute_propagate_2in_1out_same_size(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                             qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                             qv_machine_t *machine, const qv_compute_op_def_t *def) {
  qv_compute_var_t *a = input_descs[0], *b = input_descs[1], *out = output_descs[0];
  if (!qv_core_tensor_descriptor__default_check(&a->desc, &b->desc, machine)) return false;
  if (out->value_offset == -1)
    out->desc = a->desc;
  else if (!qv_core_tensor_descriptor__default_check(&a->desc, &out->desc, machine))
    return false;
  if (a->desc.batchDim != b->desc.batchDim) {
    qv_machine__error(machine, QV_ERROR_WRONG_STATE, kBatchDiffers);
    return false;
  }
  out->desc.batchDim = a->desc.batchDim;
  return true;
}

#define QV_OPS_ACCEPTING(name)                                                                                   \
  bool qv_compute_##name##_propagate(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,          \
                                     qv_compute_var_t *const *output_descs, const uint64_t *consts,              \
                                     qv_machine_t *machine, const qv_compute_op_def_t *def) {                    \
    return accept_anything(engine, input_descs, output_descs, consts, machine, def);                             \
  }
QV_OPS_ACCEPTING(det)
QV_OPS_ACCEPTING(dot)
QV_OPS_ACCEPTING(expand)
QV_OPS_ACCEPTING(flatten)
QV_OPS_ACCEPTING(reshape)
QV_OPS_ACCEPTING(transpose)
QV_OPS_ACCEPTING(fill)
#undef QV_OPS_ACCEPTING

void qv_compute__backward_nothing(QV_OPS_BACKWARD_ARGS) {}

}  // extern "C"
