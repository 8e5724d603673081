// The gradient preprocess of an optimizer step: the accumulated gradient is
// averaged over the samples, regularised (l1, l2) and clipped.
#include <cmath>

#include "lib/compute/optim/update_loop.h"
#include "qv/compute_optim.h"

namespace {

template <typename T>
QV_OPTIM_INLINE void preprocess(int32_t count, const T *w, T *g, uint64_t samples, T l1, T l2, T clip) {
  // A step without samples since the last one has nothing to average: its
  // gradient is taken as it is instead of being turned into NaN by 0 / 0.
  const T n = samples == 0 ? T(1) : (T)samples;
  if (clip > T(0)) {
    const T low = -clip;
    for (int32_t i = 0; i < count; i++) {
      T x = std::fma(l2, w[i], g[i] / n + l1 * qv_optim::sign(w[i]));
      x = x > clip ? clip : x;
      g[i] = x < low ? low : x;
    }
  } else {
    for (int32_t i = 0; i < count; i++) g[i] = std::fma(l2, w[i], g[i] / n + l1 * qv_optim::sign(w[i]));
  }
}

}  // namespace

QV_OPTIM_ROUTINE void qv_tensor_opt__preprocess_f64(int32_t count, const double *weights, double *gradients,
                                                    uint64_t samples, double l1, double l2, double clip) {
  preprocess(count, weights, gradients, samples, l1, l2, clip);
}

QV_OPTIM_ROUTINE void qv_tensor_opt__preprocess_f32(int32_t count, const float *weights, float *gradients,
                                                    uint64_t samples, float l1, float l2, float clip) {
  preprocess(count, weights, gradients, samples, l1, l2, clip);
}
