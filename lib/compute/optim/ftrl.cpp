// The follow-the-regularized-leader update (Ftrl).
#include <cmath>
#include <cstddef>

#include "lib/compute/optim/update_loop.h"
#include "qv/compute_optim.h"

namespace {

// z and n (accumulated squared gradients), `count` long each; n starts at
// 0.1 at the first step (t = 0).
template <typename T>
QV_OPTIM_INLINE void ftrl(int32_t count, T *w, const T *g, T *state, uint64_t t, T lr, T l1, T l2, T beta) {
  // Returning here also keeps a negative count from becoming a huge size_t offset in the line that
  // places n.
  if (count <= 0) return;
  T *z = state;
  T *n = state + (size_t)count;
  const bool first = t == 0;
  const T two_l2 = T(2) * l2;
  for (int32_t i = 0; i < count; i++) {
    const T stored = n[i];
    // At t = 0 the stored n is discarded, so that half of state needs no setup; z is read at every
    // step and must hold valid values beforehand.
    const T old_n = first ? T(0.1) : stored;
    const T new_n = std::fma(g[i], g[i], old_n);
    const T root = std::sqrt(new_n);
    const T sigma = (root - std::sqrt(old_n)) / lr;
    // This must read w[i] before the last line of the loop replaces it.
    const T zi = std::fma(-sigma, w[i], z[i] + g[i]);
    z[i] = zi;
    n[i] = new_n;
    // The weight is rebuilt from z and n, not incremented: zi = 3 with l1 = 1 gives the numerator
    // 1 - 3 = -2.
    const T wi = std::fma(qv_optim::sign(zi), l1, -zi) / ((beta + root) / lr + two_l2);
    // A NaN zi fails the comparison, so it reaches the weight instead of becoming 0.
    w[i] = l1 > std::fabs(zi) ? T(0) : wi;
  }
}

}  // namespace

QV_OPTIM_ROUTINE void qv_tensor_opt__ftrl_f64(int32_t count, double *weights, const double *gradients, double *state,
                                              uint64_t t, double learning_rate, double lambda1, double lambda2,
                                              double beta) {
  ftrl(count, weights, gradients, state, t, learning_rate, lambda1, lambda2, beta);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__ftrl_f32(int32_t count, float *weights, const float *gradients, float *state,
                                              uint64_t t, float learning_rate, float lambda1, float lambda2,
                                              float beta) {
  ftrl(count, weights, gradients, state, t, learning_rate, lambda1, lambda2, beta);
}
