// Updates that scale each step by accumulated squared gradients: AdaDelta,
// AdaGrad and RmsProp.
#include <cmath>
#include <cstddef>

#include "lib/compute/optim/update_loop.h"
#include "qv/compute_optim.h"

namespace {

// A (squared gradients), D (last update) and U (squared updates), each
// `count` long, one after the other.
template <typename T>
QV_OPTIM_INLINE void adadelta(int32_t count, T *w, const T *g, T *state, T lr, T rho, T eps) {
  // Needed before the offsets below: a negative count cast to size_t would become huge and throw
  // the pointers far outside state.
  if (count <= 0) return;
  T *acc = state;
  T *delta = state + (size_t)count;
  T *acc_delta = state + 2 * (size_t)count;
  // The weight of the new square, so that old and new shares add up to 1.
  const T rest = T(1) - rho;
  for (int32_t i = 0; i < count; i++) {
    const T a = std::fma(rho, acc[i], rest * (g[i] * g[i]));
    // acc_delta still holds the average from before this step, while a already includes the
    // current gradient. On zeroed state the numerator is sqrt(eps), so epsilon sets the size of
    // the first steps.
    const T d = std::sqrt(acc_delta[i] + eps) / std::sqrt(a + eps) * g[i];
    acc[i] = a;
    // Stored for whoever holds the state; the loop itself never reads it back.
    delta[i] = d;
    w[i] = std::fma(-lr, d, w[i]);
    // Must follow the computation of d, which relies on the old value.
    acc_delta[i] = std::fma(rho, acc_delta[i], rest * (d * d));
  }
}

// An accumulator of exactly 0 has not been seeded yet.
template <typename T>
QV_OPTIM_INLINE void adagrad(int32_t count, T *w, const T *g, T *acc, T lr, T initial, T eps) {
  for (int32_t i = 0; i < count; i++) {
    // With a stored 0, initial 0.1 and gradient 0.3, the accumulator becomes 0.1 + 0.09 = 0.19. On
    // the next step it is nonzero, so the initial value isn't added again.
    T a = acc[i] == T(0) ? initial : acc[i];
    a = std::fma(g[i], g[i], a);
    acc[i] = a;
    // The accumulator only grows, so the same gradient moves the weight less and less.
    w[i] = std::fma(-lr, g[i] / std::sqrt(a + eps), w[i]);
  }
}

// Unlike adagrad, old squares fade: with rho 0.9, a stored 4 and gradient 1 give 0.9 * 4 + 0.1 * 1
// = 3.7, so the step size can recover after large gradients.
template <typename T>
QV_OPTIM_INLINE void rmsprop(int32_t count, T *w, const T *g, T *acc, T lr, T rho, T eps) {
  const T rest = T(1) - rho;
  for (int32_t i = 0; i < count; i++) {
    const T a = std::fma(rho, acc[i], rest * (g[i] * g[i]));
    acc[i] = a;
    w[i] = std::fma(-lr, g[i] / std::sqrt(a + eps), w[i]);
  }
}

}  // namespace

// state must hold 3 * count values and persist between calls.
QV_OPTIM_ROUTINE void qv_tensor_opt__adadelta_f64(int32_t count, double *weights, const double *gradients,
                                                  double *state, double learning_rate, double decay_rate,
                                                  double epsilon) {
  adadelta(count, weights, gradients, state, learning_rate, decay_rate, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__adadelta_f32(int32_t count, float *weights, const float *gradients,
                                                  float *state, float learning_rate, float decay_rate,
                                                  float epsilon) {
  adadelta(count, weights, gradients, state, learning_rate, decay_rate, epsilon);
}

// state holds count values here; zeroed entries are seeded from initial_accumulator on first use.
QV_OPTIM_ROUTINE void qv_tensor_opt__adagrad_f64(int32_t count, double *weights, const double *gradients,
                                                 double *state, double learning_rate, double initial_accumulator,
                                                 double epsilon) {
  adagrad(count, weights, gradients, state, learning_rate, initial_accumulator, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__adagrad_f32(int32_t count, float *weights, const float *gradients,
                                                 float *state, float learning_rate, float initial_accumulator,
                                                 float epsilon) {
  adagrad(count, weights, gradients, state, learning_rate, initial_accumulator, epsilon);
}

// state holds count values, the running averages, which this routine doesn't seed.
QV_OPTIM_ROUTINE void qv_tensor_opt__rmsprop_f64(int32_t count, double *weights, const double *gradients,
                                                 double *state, double learning_rate, double decay_rate,
                                                 double epsilon) {
  rmsprop(count, weights, gradients, state, learning_rate, decay_rate, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__rmsprop_f32(int32_t count, float *weights, const float *gradients,
                                                 float *state, float learning_rate, float decay_rate,
                                                 float epsilon) {
  rmsprop(count, weights, gradients, state, learning_rate, decay_rate, epsilon);
}
