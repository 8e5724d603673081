// The exported optimizer routines: the f64 and f32 twins of every update
// rule of update_rules.h.
#include "lib/compute/optim/update_rules.h"
#include "qv/compute_optim.h"

using namespace qv_optim;

// Rewrites the gradient in place and only reads the weights, so it has to run once per step,
// before the update routine that consumes the gradient. A clip of zero or less turns clipping off.
// With gradient 6, samples 3, weight 2, l1 0.1 and l2 0.5 the result is 2 + 0.1 + 1 = 3.1, which a
// clip of 1 cuts to 1.
QV_OPTIM_ROUTINE void qv_tensor_opt__preprocess_f64(int32_t count, const double *weights, double *gradients,
                                                    uint64_t samples, double l1, double l2, double clip) {
  run<preprocess<double>>(count, weights, gradients, samples, l1, l2, clip);
}

// The sample count is converted to float here, so counts above 2^24 may be rounded before the
// division.
QV_OPTIM_ROUTINE void qv_tensor_opt__preprocess_f32(int32_t count, const float *weights, float *gradients,
                                                    uint64_t samples, float l1, float l2, float clip) {
  run<preprocess<float>>(count, weights, gradients, samples, l1, l2, clip);
}

// The state holds three arrays of count elements. The step is scaled by the squared updates
// gathered before this call; the current update joins that average only afterwards.
QV_OPTIM_ROUTINE void qv_tensor_opt__adadelta_f64(int32_t count, double *weights, const double *gradients,
                                                  double *state, double learning_rate, double decay_rate,
                                                  double epsilon) {
  // The whole variable is updated, so the distance between the state arrays is count itself. A
  // negative count turns into a huge stride, but the rule returns before using it.
  run<adadelta<double>>(count, weights, gradients, state, (size_t)count, learning_rate, decay_rate, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__adadelta_f32(int32_t count, float *weights, const float *gradients,
                                                  float *state, float learning_rate, float decay_rate,
                                                  float epsilon) {
  run<adadelta<float>>(count, weights, gradients, state, (size_t)count, learning_rate, decay_rate, epsilon);
}

// Zero-filled state is a valid start, since each zero accumulator is replaced by
// initial_accumulator before the squared gradient is added: 0.1 and a gradient of 2 give 4.1.
QV_OPTIM_ROUTINE void qv_tensor_opt__adagrad_f64(int32_t count, double *weights, const double *gradients,
                                                 double *state, double learning_rate, double initial_accumulator,
                                                 double epsilon) {
  run<adagrad<double>>(count, weights, gradients, state, learning_rate, initial_accumulator, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__adagrad_f32(int32_t count, float *weights, const float *gradients,
                                                 float *state, float learning_rate, float initial_accumulator,
                                                 float epsilon) {
  run<adagrad<float>>(count, weights, gradients, state, learning_rate, initial_accumulator, epsilon);
}

// Unlike the adagrad routines, this one has no seeding: the average starts from whatever state
// holds. From zero, with decay 0.9 and a gradient of 2, it becomes 0.4, so the first step is about
// 3.16 times the learning rate.
QV_OPTIM_ROUTINE void qv_tensor_opt__rmsprop_f64(int32_t count, double *weights, const double *gradients,
                                                 double *state, double learning_rate, double decay_rate,
                                                 double epsilon) {
  run<rmsprop<double>>(count, weights, gradients, state, learning_rate, decay_rate, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__rmsprop_f32(int32_t count, float *weights, const float *gradients,
                                                 float *state, float learning_rate, float decay_rate,
                                                 float epsilon) {
  run<rmsprop<float>>(count, weights, gradients, state, learning_rate, decay_rate, epsilon);
}

// t is the number of steps finished before this one; the rule adds 1, which keeps the bias
// correction from dividing by zero at t = 0. Starting from zeroed state with a small epsilon, the
// first update moves a weight by about the learning rate, whatever the gradient's size. The caller
// advances t, and every variable of one step needs the same value.
QV_OPTIM_ROUTINE void qv_tensor_opt__adam_f64(int32_t count, double *weights, const double *gradients, double *state,
                                              uint64_t t, double learning_rate, double beta1, double beta2,
                                              double epsilon) {
  run<adam<double>>(count, weights, gradients, state, (size_t)count, t, learning_rate, beta1, beta2, epsilon);
}

// The powers of beta1 and beta2 are taken in float here, whereas the f32 Nadam routine takes its
// beta2 power in double.
QV_OPTIM_ROUTINE void qv_tensor_opt__adam_f32(int32_t count, float *weights, const float *gradients, float *state,
                                              uint64_t t, float learning_rate, float beta1, float beta2,
                                              float epsilon) {
  run<adam<float>>(count, weights, gradients, state, (size_t)count, t, learning_rate, beta1, beta2, epsilon);
}

// Only the first moment is bias-corrected. The second state array falls by at most the factor
// beta2 per step: 2 with beta2 = 0.999 and a gradient of 1 becomes 1.998, while a gradient of 3
// lifts it to 3 at once.
QV_OPTIM_ROUTINE void qv_tensor_opt__adamax_f64(int32_t count, double *weights, const double *gradients,
                                                double *state, uint64_t t, double learning_rate, double beta1,
                                                double beta2, double epsilon) {
  run<adamax<double>>(count, weights, gradients, state, (size_t)count, t, learning_rate, beta1, beta2, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__adamax_f32(int32_t count, float *weights, const float *gradients, float *state,
                                                uint64_t t, float learning_rate, float beta1, float beta2,
                                                float epsilon) {
  run<adamax<float>>(count, weights, gradients, state, (size_t)count, t, learning_rate, beta1, beta2, epsilon);
}

// Takes the counter block instead of t because it also writes to it: the first call of a step
// advances the momentum products and later calls reuse them. It leaves steps alone, so the caller
// must raise that only after the step's last variable. A call with count <= 0 returns before
// touching the schedule.
QV_OPTIM_ROUTINE void qv_tensor_opt__nadam_f64(int32_t count, double *weights, const double *gradients,
                                               double *state, qv_compute_path_counters_t *counters,
                                               double learning_rate, double beta1, double beta2, double epsilon) {
  run<nadam<double>>(count, weights, gradients, state, (size_t)count, counters, learning_rate, beta1, beta2, epsilon);
}

// The products stay in double even here, but the mu values multiplied into them are computed in
// float.
QV_OPTIM_ROUTINE void qv_tensor_opt__nadam_f32(int32_t count, float *weights, const float *gradients, float *state,
                                               qv_compute_path_counters_t *counters, float learning_rate,
                                               float beta1, float beta2, float epsilon) {
  run<nadam<float>>(count, weights, gradients, state, (size_t)count, counters, learning_rate, beta1, beta2, epsilon);
}

// t matters only as zero or non-zero: zero makes the rule ignore the stored n and seed it. The
// learning rate is a divisor and must not be 0. A lambda1 above the magnitude of z sets the weight
// to exactly 0, and lambda2 enters the denominator doubled.
QV_OPTIM_ROUTINE void qv_tensor_opt__ftrl_f64(int32_t count, double *weights, const double *gradients, double *state,
                                              uint64_t t, double learning_rate, double lambda1, double lambda2,
                                              double beta) {
  run<ftrl<double>>(count, weights, gradients, state, (size_t)count, t, learning_rate, lambda1, lambda2, beta);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__ftrl_f32(int32_t count, float *weights, const float *gradients, float *state,
                                              uint64_t t, float learning_rate, float lambda1, float lambda2,
                                              float beta) {
  run<ftrl<float>>(count, weights, gradients, state, (size_t)count, t, learning_rate, lambda1, lambda2, beta);
}

// Keeps no state, so it needs neither a step count nor any setup; a count of zero or less leaves
// the weights unchanged.
QV_OPTIM_ROUTINE void qv_tensor_opt__sgd_f64(int32_t count, double *weights, const double *gradients,
                                             double learning_rate) {
  run<sgd<double>>(count, weights, gradients, learning_rate);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__sgd_f32(int32_t count, float *weights, const float *gradients,
                                             float learning_rate) {
  run<sgd<float>>(count, weights, gradients, learning_rate);
}

// The learning rate is already inside the stored velocity, so changing it affects only new
// gradients. Velocity 1, decay 0.9, rate 0.1 and gradient 2 give 1.1, which is subtracted from the
// weight.
QV_OPTIM_ROUTINE void qv_tensor_opt__momentum_f64(int32_t count, double *weights, const double *gradients,
                                                  double *state, double learning_rate, double decay_rate) {
  run<momentum<double>>(count, weights, gradients, state, learning_rate, decay_rate);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__momentum_f32(int32_t count, float *weights, const float *gradients,
                                                  float *state, float learning_rate, float decay_rate) {
  run<momentum<float>>(count, weights, gradients, state, learning_rate, decay_rate);
}

// The velocity has the opposite sign to that of the momentum routines, so their states can't be
// swapped. With velocity -1, decay 0.9, rate 0.1 and gradient 2, the weight changes by -0.81 -
// 0.38 = -1.19 and the velocity becomes -1.1.
QV_OPTIM_ROUTINE void qv_tensor_opt__nesterov_f64(int32_t count, double *weights, const double *gradients,
                                                  double *state, double learning_rate, double decay_rate) {
  run<nesterov<double>>(count, weights, gradients, state, learning_rate, decay_rate);
}

// As in the f64 twin, the weight is updated from the old velocity before that is overwritten.
QV_OPTIM_ROUTINE void qv_tensor_opt__nesterov_f32(int32_t count, float *weights, const float *gradients,
                                                  float *state, float learning_rate, float decay_rate) {
  run<nesterov<float>>(count, weights, gradients, state, learning_rate, decay_rate);
}
