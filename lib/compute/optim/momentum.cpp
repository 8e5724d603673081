// Plain gradient descent and its two momentum variants: Sgd, Momentum and
// Nesterov.
#include <cmath>

#include "lib/compute/optim/update_loop.h"
#include "qv/compute_optim.h"

namespace {

template <typename T>
QV_OPTIM_INLINE void sgd(int32_t count, T *w, const T *g, T lr) {
  for (int32_t i = 0; i < count; i++) w[i] = std::fma(-lr, g[i], w[i]);
}

// The velocity is the step itself: vel = d * vel + lr * g; w -= vel.
template <typename T>
QV_OPTIM_INLINE void momentum(int32_t count, T *w, const T *g, T *vel, T lr, T d) {
  for (int32_t i = 0; i < count; i++) {
    const T v = std::fma(d, vel[i], lr * g[i]);
    vel[i] = v;
    w[i] = w[i] - v;
  }
}

// The velocity points along the step (vel = d * vel - lr * g); the weight
// first takes the look-ahead d^2 * vel of the previous velocity, then the
// gradient step lr * (1 + d) * g.
template <typename T>
QV_OPTIM_INLINE void nesterov(int32_t count, T *w, const T *g, T *vel, T lr, T d) {
  const T d2 = d * d;
  const T step = lr * (T(1) + d);
  for (int32_t i = 0; i < count; i++) {
    const T ahead = std::fma(d2, vel[i], w[i]);
    w[i] = std::fma(-step, g[i], ahead);
    vel[i] = std::fma(d, vel[i], -(lr * g[i]));
  }
}

}  // namespace

QV_OPTIM_ROUTINE void qv_tensor_opt__sgd_f64(int32_t count, double *weights, const double *gradients,
                                             double learning_rate) {
  sgd(count, weights, gradients, learning_rate);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__sgd_f32(int32_t count, float *weights, const float *gradients,
                                             float learning_rate) {
  sgd(count, weights, gradients, learning_rate);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__momentum_f64(int32_t count, double *weights, const double *gradients,
                                                  double *state, double learning_rate, double decay_rate) {
  momentum(count, weights, gradients, state, learning_rate, decay_rate);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__momentum_f32(int32_t count, float *weights, const float *gradients,
                                                  float *state, float learning_rate, float decay_rate) {
  momentum(count, weights, gradients, state, learning_rate, decay_rate);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__nesterov_f64(int32_t count, double *weights, const double *gradients,
                                                  double *state, double learning_rate, double decay_rate) {
  nesterov(count, weights, gradients, state, learning_rate, decay_rate);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__nesterov_f32(int32_t count, float *weights, const float *gradients,
                                                  float *state, float learning_rate, float decay_rate) {
  nesterov(count, weights, gradients, state, learning_rate, decay_rate);
}
