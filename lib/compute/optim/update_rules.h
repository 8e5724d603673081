// The update rules of the optimizers, one template per rule for both
// precisions; the exported routines (update_routines.cpp) instantiate them.
//
// Every update is one loop over independent elements made of additions,
// products, quotients, square roots and fused multiply-adds, all correctly
// rounded. Each routine is built twice, once for processors with AVX2 and
// FMA, where the loop runs over several elements at a time with hardware
// fused multiply-adds, and once for any x86-64 processor; each call runs
// the one the processor can (run()). Both give the same results bit for
// bit. The routines are compiled without errno from the maths functions and
// without floating-point traps, so square roots need no per-element check
// and a quotient whose result an element may not use is still computed: the
// loops vectorise.
#ifndef QV_COMPUTE_OPTIM_UPDATE_RULES_H
#define QV_COMPUTE_OPTIM_UPDATE_RULES_H

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "qv/compute.h"

#include "foundation/cpu.h"

#define QV_OPTIM_ROUTINE extern "C"

// Inlined into each build of the routine that calls it.
#define QV_OPTIM_INLINE [[gnu::always_inline]] inline

namespace qv_optim {

#if defined(__x86_64__) && defined(__GNUC__)

inline bool wide() {
  static const bool v3 = qv_cpu__is_x86_64_v3();
  return v3;
}

template <auto Rule, typename... A>
__attribute__((target("arch=x86-64-v3"))) void run_wide(A... a) {
  Rule(a...);
}

// Runs the rule from the build for x86-64-v3 processors where the processor
// is one, else from the plain build.
template <auto Rule, typename... A>
QV_OPTIM_INLINE void run(A... a) {
  if (wide())
    run_wide<Rule>(a...);
  else
    Rule(a...);
}

#else

template <auto Rule, typename... A>
QV_OPTIM_INLINE void run(A... a) {
  Rule(a...);
}

#endif

// -1 below zero, 0 at zero, +1 otherwise (NaN included); without branches.
template <typename T>
QV_OPTIM_INLINE T sign(T x) {
  return T(!(x == T(0))) - T(2) * T(x < T(0));
}

// ---- the gradient preprocess: the accumulated gradient averaged over the
// samples, regularised (l1, l2) and clipped

template <typename T>
QV_OPTIM_INLINE void preprocess(int32_t count, const T *w, T *g, uint64_t samples, T l1, T l2, T clip) {
  // A step without samples since the last one has nothing to average: its
  // gradient is taken as it is instead of being turned into NaN by 0 / 0.
  const T n = samples == 0 ? T(1) : (T)samples;
  if (clip > T(0)) {
    const T low = -clip;
    for (int32_t i = 0; i < count; i++) {
      T x = std::fma(l2, w[i], g[i] / n + l1 * sign(w[i]));
      x = x > clip ? clip : x;
      g[i] = x < low ? low : x;
    }
  } else {
    for (int32_t i = 0; i < count; i++) g[i] = std::fma(l2, w[i], g[i] / n + l1 * sign(w[i]));
  }
}

// ---- steps scaled by accumulated squared gradients: AdaDelta, AdaGrad,
// RmsProp

// A (squared gradients), D (last update) and U (squared updates), one
// after the other, `stride` elements apart (the variable's element count;
// `count` is less when a part of the variable is updated).
template <typename T>
QV_OPTIM_INLINE void adadelta(int32_t count, T *w, const T *g, T *state, size_t stride, T lr, T rho, T eps) {
  if (count <= 0) return;
  T *acc = state;
  T *delta = state + stride;
  T *acc_delta = state + 2 * stride;
  const T rest = T(1) - rho;
  for (int32_t i = 0; i < count; i++) {
    const T a = std::fma(rho, acc[i], rest * (g[i] * g[i]));
    const T d = std::sqrt(acc_delta[i] + eps) / std::sqrt(a + eps) * g[i];
    acc[i] = a;
    delta[i] = d;
    w[i] = std::fma(-lr, d, w[i]);
    acc_delta[i] = std::fma(rho, acc_delta[i], rest * (d * d));
  }
}

// An accumulator of exactly 0 has not been seeded yet.
template <typename T>
QV_OPTIM_INLINE void adagrad(int32_t count, T *w, const T *g, T *acc, T lr, T initial, T eps) {
  for (int32_t i = 0; i < count; i++) {
    T a = acc[i] == T(0) ? initial : acc[i];
    a = std::fma(g[i], g[i], a);
    acc[i] = a;
    w[i] = std::fma(-lr, g[i] / std::sqrt(a + eps), w[i]);
  }
}

template <typename T>
QV_OPTIM_INLINE void rmsprop(int32_t count, T *w, const T *g, T *acc, T lr, T rho, T eps) {
  const T rest = T(1) - rho;
  for (int32_t i = 0; i < count; i++) {
    const T a = std::fma(rho, acc[i], rest * (g[i] * g[i]));
    acc[i] = a;
    w[i] = std::fma(-lr, g[i] / std::sqrt(a + eps), w[i]);
  }
}

// ---- steps from bias-corrected moment estimates: Adam, AdaMax, Nadam

// t + 1 and t + 2 in the routine's precision.
template <typename T>
QV_OPTIM_INLINE T steps_plus(uint64_t t, T k) {
  return (T)t + k;
}

// m and v, `stride` elements apart.
template <typename T>
QV_OPTIM_INLINE void adam(int32_t count, T *w, const T *g, T *state, size_t stride, uint64_t t, T lr, T beta1, T beta2,
                          T eps) {
  if (count <= 0) return;
  T *m = state;
  T *v = state + stride;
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

// m and u (the decayed largest gradient magnitude), `stride` elements
// apart.
template <typename T>
QV_OPTIM_INLINE void adamax(int32_t count, T *w, const T *g, T *state, size_t stride, uint64_t t, T lr, T beta1,
                            T beta2, T eps) {
  if (count <= 0) return;
  T *m = state;
  T *u = state + stride;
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

// m and v, `stride` elements apart.
template <typename T>
QV_OPTIM_INLINE void nadam(int32_t count, T *w, const T *g, T *state, size_t stride,
                           qv_compute_path_counters_t *counters, T lr, T beta1, T beta2, T eps) {
  if (count <= 0) return;
  T *m = state;
  T *v = state + stride;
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

// ---- follow the regularized leader (Ftrl)

// z and n (accumulated squared gradients), `stride` elements apart; n
// starts at 0.1 at the first step (t = 0).
template <typename T>
QV_OPTIM_INLINE void ftrl(int32_t count, T *w, const T *g, T *state, size_t stride, uint64_t t, T lr, T l1, T l2,
                          T beta) {
  if (count <= 0) return;
  T *z = state;
  T *n = state + stride;
  const bool first = t == 0;
  const T two_l2 = T(2) * l2;
  for (int32_t i = 0; i < count; i++) {
    const T stored = n[i];
    const T old_n = first ? T(0.1) : stored;
    const T new_n = std::fma(g[i], g[i], old_n);
    const T root = std::sqrt(new_n);
    const T sigma = (root - std::sqrt(old_n)) / lr;
    const T zi = std::fma(-sigma, w[i], z[i] + g[i]);
    z[i] = zi;
    n[i] = new_n;
    const T wi = std::fma(sign(zi), l1, -zi) / ((beta + root) / lr + two_l2);
    w[i] = l1 > std::fabs(zi) ? T(0) : wi;
  }
}

// ---- gradient descent and its two momentum variants: Sgd, Momentum,
// Nesterov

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

}  // namespace qv_optim

#endif
