// One optimizer step of a trained variable inside the engine: the gradient
// preprocess followed by the update rule of the optimizer kind, run over
// the variable in blocks small enough to stay in the processor's cache, so
// that the update reads the gradient the preprocess has just written
// instead of streaming the arrays a second time. Every element gives bit
// for bit what qv_tensor_opt__preprocess_* followed by the kind's
// qv_tensor_opt__* routine over the whole variable gives.
#ifndef QV_LIB_COMPUTE_OPTIM_STEP_H
#define QV_LIB_COMPUTE_OPTIM_STEP_H

#include <stdint.h>

#include "qv/compute.h"

extern "C" {

// `params` is the path's block of ten optimizer parameters from
// learning_rate on (f64; the f32 step converts each to f32). The state
// arrays of the kind lie end to end from `state`, `count` elements each. A
// kind without an update rule only preprocesses the gradient. With `clear`
// the gradient is zero afterwards instead of holding the preprocessed
// values.
void qv_optim_step__run_f64(uint32_t kind, int32_t count, double *weights, double *gradients, double *state,
                            qv_compute_path_counters_t *counters, const double *params, double l1, double l2,
                            double clip, bool clear);
void qv_optim_step__run_f32(uint32_t kind, int32_t count, float *weights, float *gradients, float *state,
                            qv_compute_path_counters_t *counters, const double *params, float l1, float l2,
                            float clip, bool clear);
}

#endif
