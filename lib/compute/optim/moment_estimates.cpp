// Updates from bias-corrected moment estimates: Adam, AdaMax and Nadam.
#include <cmath>
#include <cstddef>

#include "lib/compute/optim/update_loop.h"
#include "qv/compute_optim.h"

namespace {

// t + 1 and t + 2 in the routine's precision.
template <typename T>
QV_OPTIM_INLINE T steps_plus(uint64_t t, T k) {
  return (T)t + k;
}

// m and v, `count` long each.
template <typename T>
QV_OPTIM_INLINE void adam(int32_t count, T *w, const T *g, T *state, uint64_t t, T lr, T beta1, T beta2, T eps) {
  if (count <= 0) return;
  T *m = state;
  T *v = state + (size_t)count;
  const T t1 = steps_plus(t, T(1));
  const T b1t = T(1) - std::pow(beta1, t1);
  const T r = std::sqrt(T(1) - std::pow(beta2, t1));
  const T step = (r * lr) / b1t;
  const T rest1 = T(1) - beta1;
  const T rest2 = T(1) - beta2;
  for (int32_t i = 0; i < count; i++) {
    const T mi = std::fma(g[i] - m[i], rest1, m[i]);
    const T vi = std::fma(g[i] * g[i] - v[i], rest2, v[i]);
    m[i] = mi;
    v[i] = vi;
    w[i] = std::fma(-step, mi / (std::sqrt(vi) + eps), w[i]);
  }
}

// m and u (the decayed largest gradient magnitude), `count` long each.
template <typename T>
QV_OPTIM_INLINE void adamax(int32_t count, T *w, const T *g, T *state, uint64_t t, T lr, T beta1, T beta2, T eps) {
  if (count <= 0) return;
  T *m = state;
  T *u = state + (size_t)count;
  const T step = lr / (T(1) - std::pow(beta1, steps_plus(t, T(1))));
  const T rest1 = T(1) - beta1;
  for (int32_t i = 0; i < count; i++) {
    const T mi = std::fma(beta1, m[i], rest1 * g[i]);
    const T decayed = beta2 * u[i];
    const T magnitude = std::fabs(g[i]);
    // A NaN on either side gives the gradient's magnitude.
    const T ui = decayed > magnitude ? decayed : magnitude;
    m[i] = mi;
    u[i] = ui;
    w[i] = std::fma(-step, mi / (ui + eps), w[i]);
  }
}

// The Nadam momentum schedule of the current step: mu for this step and the
// next, and the products P (of every mu so far) and P_next = mu_next * P as
// the routine's precision reads them. The products are kept in the counter
// block in double precision and advanced once per step, by the step's first
// Nadam variable (the one that finds the schedule step equal to t).
template <typename T>
struct nadam_schedule {
  T mu;
  T mu_next;
  T product;
  T product_next;
};

template <typename T>
QV_OPTIM_INLINE nadam_schedule<T> nadam_advance(qv_compute_path_counters_t *counters, T beta1) {
  const uint64_t t = counters->steps;
  nadam_schedule<T> s;
  s.mu = beta1 * (T(1) - T(0.5) * std::pow(T(0.96), T(0.004) * steps_plus(t, T(1))));
  s.mu_next = beta1 * (T(1) - T(0.5) * std::pow(T(0.96), T(0.004) * steps_plus(t, T(2))));
  if (counters->nadam_step == t) {
    const double p = counters->nadam_step == 0 ? (double)s.mu : (double)s.mu * counters->nadam_product;
    counters->nadam_product = p;
    counters->nadam_product_next = (double)s.mu_next * p;
    counters->nadam_step += 1;
  }
  s.product = (T)counters->nadam_product;
  s.product_next = (T)counters->nadam_product_next;
  return s;
}

// m and v, `count` long each.
template <typename T>
QV_OPTIM_INLINE void nadam(int32_t count, T *w, const T *g, T *state, qv_compute_path_counters_t *counters, T lr,
                           T beta1, T beta2, T eps) {
  if (count <= 0) return;
  T *m = state;
  T *v = state + (size_t)count;
  const nadam_schedule<T> s = nadam_advance(counters, beta1);
  // beta2^(t+1) in double precision, whatever the routine's precision.
  const T b2t = T(1) - (T)std::pow((double)beta2, (double)steps_plus(counters->steps, T(1)));
  const T c_m = s.mu_next / (T(1) - s.product_next);
  const T c_g = (T(1) - s.mu) / (T(1) - s.product);
  const T rest1 = T(1) - beta1;
  const T rest2 = T(1) - beta2;
  for (int32_t i = 0; i < count; i++) {
    const T mi = std::fma(g[i] - m[i], rest1, m[i]);
    const T vi = std::fma(g[i] * g[i] - v[i], rest2, v[i]);
    m[i] = mi;
    v[i] = vi;
    const T m_bar = std::fma(c_m, mi, c_g * g[i]) * lr;
    w[i] = w[i] - m_bar / (std::sqrt(vi / b2t) + eps);
  }
}

}  // namespace

QV_OPTIM_ROUTINE void qv_tensor_opt__adam_f64(int32_t count, double *weights, const double *gradients, double *state,
                                              uint64_t t, double learning_rate, double beta1, double beta2,
                                              double epsilon) {
  adam(count, weights, gradients, state, t, learning_rate, beta1, beta2, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__adam_f32(int32_t count, float *weights, const float *gradients, float *state,
                                              uint64_t t, float learning_rate, float beta1, float beta2,
                                              float epsilon) {
  adam(count, weights, gradients, state, t, learning_rate, beta1, beta2, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__adamax_f64(int32_t count, double *weights, const double *gradients,
                                                double *state, uint64_t t, double learning_rate, double beta1,
                                                double beta2, double epsilon) {
  adamax(count, weights, gradients, state, t, learning_rate, beta1, beta2, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__adamax_f32(int32_t count, float *weights, const float *gradients, float *state,
                                                uint64_t t, float learning_rate, float beta1, float beta2,
                                                float epsilon) {
  adamax(count, weights, gradients, state, t, learning_rate, beta1, beta2, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__nadam_f64(int32_t count, double *weights, const double *gradients,
                                               double *state, qv_compute_path_counters_t *counters,
                                               double learning_rate, double beta1, double beta2, double epsilon) {
  nadam(count, weights, gradients, state, counters, learning_rate, beta1, beta2, epsilon);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__nadam_f32(int32_t count, float *weights, const float *gradients, float *state,
                                               qv_compute_path_counters_t *counters, float learning_rate,
                                               float beta1, float beta2, float epsilon) {
  nadam(count, weights, gradients, state, counters, learning_rate, beta1, beta2, epsilon);
}
