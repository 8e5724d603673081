/* Optimizer update routines of the compute engine.

   One optimizer step of a trained variable first preprocesses its
   accumulated gradient (preprocess) and then applies the update rule of the
   layer's optimizer kind to its values, using the variable's own state
   arrays. Every routine works element by element over `count` values: the
   values, their gradient and, where the kind keeps state, its arrays laid end
   to end from `state`, each `count` elements long:

     adadelta   A (squared gradients), D (last update), U (squared updates)
     adagrad    accumulator
     adam       m, v
     adamax     m, u
     ftrl       z, n
     nadam      m, v
     rmsprop    v
     momentum   velocity
     nesterov   velocity
     sgd        no state

   The f64 routines compute in double precision. The f32 routines take f32
   arrays and f32 hyperparameters and compute in single precision (t + 1 is
   formed in f32). Nothing happens when `count` is 0 or less. The routines
   never fail and allocate nothing. */
#ifndef QV_COMPUTE_OPTIM_H
#define QV_COMPUTE_OPTIM_H

#include <stdint.h>

#include "qv/compute.h"

#ifdef __cplusplus
extern "C" {
#endif

/* g = g / samples + l1 * sign(w) + l2 * w (sign -1 below 0, 0 at 0, +1
   otherwise, NaN included), then, when clip > 0, g is bounded to
   [-clip, clip]. A sample count of 0 leaves the gradient unscaled. */
void qv_tensor_opt__preprocess_f64(int32_t count, const double *weights, double *gradients, uint64_t samples,
                                   double l1, double l2, double clip);
void qv_tensor_opt__preprocess_f32(int32_t count, const float *weights, float *gradients, uint64_t samples,
                                   float l1, float l2, float clip);

void qv_tensor_opt__adadelta_f64(int32_t count, double *weights, const double *gradients, double *state,
                                 double learning_rate, double decay_rate, double epsilon);
void qv_tensor_opt__adadelta_f32(int32_t count, float *weights, const float *gradients, float *state,
                                 float learning_rate, float decay_rate, float epsilon);

/* An accumulator of exactly 0 is first set to `initial_accumulator`. */
void qv_tensor_opt__adagrad_f64(int32_t count, double *weights, const double *gradients, double *state,
                                double learning_rate, double initial_accumulator, double epsilon);
void qv_tensor_opt__adagrad_f32(int32_t count, float *weights, const float *gradients, float *state,
                                float learning_rate, float initial_accumulator, float epsilon);

/* `t`: the steps already taken (0 at the first step). */
void qv_tensor_opt__adam_f64(int32_t count, double *weights, const double *gradients, double *state, uint64_t t,
                             double learning_rate, double beta1, double beta2, double epsilon);
void qv_tensor_opt__adam_f32(int32_t count, float *weights, const float *gradients, float *state, uint64_t t,
                             float learning_rate, float beta1, float beta2, float epsilon);

void qv_tensor_opt__adamax_f64(int32_t count, double *weights, const double *gradients, double *state, uint64_t t,
                               double learning_rate, double beta1, double beta2, double epsilon);
void qv_tensor_opt__adamax_f32(int32_t count, float *weights, const float *gradients, float *state, uint64_t t,
                               float learning_rate, float beta1, float beta2, float epsilon);

/* At t = 0 every n is first set to 0.1. */
void qv_tensor_opt__ftrl_f64(int32_t count, double *weights, const double *gradients, double *state, uint64_t t,
                             double learning_rate, double lambda1, double lambda2, double beta);
void qv_tensor_opt__ftrl_f32(int32_t count, float *weights, const float *gradients, float *state, uint64_t t,
                             float learning_rate, float lambda1, float lambda2, float beta);

/* Reads the steps taken from the layer's counter block and keeps the
   momentum schedule products in it: the first variable of a step advances
   them (schedule step, product, next product), the others read them. */
void qv_tensor_opt__nadam_f64(int32_t count, double *weights, const double *gradients, double *state,
                              qv_compute_path_counters_t *counters, double learning_rate, double beta1, double beta2,
                              double epsilon);
void qv_tensor_opt__nadam_f32(int32_t count, float *weights, const float *gradients, float *state,
                              qv_compute_path_counters_t *counters, float learning_rate, float beta1, float beta2,
                              float epsilon);

void qv_tensor_opt__rmsprop_f64(int32_t count, double *weights, const double *gradients, double *state,
                                double learning_rate, double decay_rate, double epsilon);
void qv_tensor_opt__rmsprop_f32(int32_t count, float *weights, const float *gradients, float *state,
                                float learning_rate, float decay_rate, float epsilon);

void qv_tensor_opt__sgd_f64(int32_t count, double *weights, const double *gradients, double learning_rate);
void qv_tensor_opt__sgd_f32(int32_t count, float *weights, const float *gradients, float learning_rate);

void qv_tensor_opt__momentum_f64(int32_t count, double *weights, const double *gradients, double *state,
                                 double learning_rate, double decay_rate);
void qv_tensor_opt__momentum_f32(int32_t count, float *weights, const float *gradients, float *state,
                                 float learning_rate, float decay_rate);

void qv_tensor_opt__nesterov_f64(int32_t count, double *weights, const double *gradients, double *state,
                                 double learning_rate, double decay_rate);
void qv_tensor_opt__nesterov_f32(int32_t count, float *weights, const float *gradients, float *state,
                                 float learning_rate, float decay_rate);

#ifdef __cplusplus
}
#endif

#endif
