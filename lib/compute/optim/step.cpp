// The engine's optimizer step of one variable, block by block (step.h).
#include "lib/compute/optim/step.h"

#include <cstring>

#include "lib/compute/optim/update_rules.h"

using namespace qv_optim;

namespace {

// Elements per block: the values, the gradient and up to three state
// arrays of a block (40 KB in f64) stay in the processor's nearest caches
// from the preprocess to the update.
constexpr int32_t kBlock = 1024;

// The ten optimizer parameters of a path, from learning_rate on.
struct Params {
  double lr, decay, adadelta_decay, ftrl_beta, ftrl_l1, ftrl_l2, beta1, beta2, initial_accumulator, eps;
};
static_assert(sizeof(Params) == 10 * sizeof(double), "parameter block");

template <typename T>
QV_OPTIM_INLINE void step(uint32_t kind, int32_t count, T *w, T *g, T *s, qv_compute_path_counters_t *counters,
                          const double *pp, T l1, T l2, T clip, bool clear) {
  Params p;
  memcpy(&p, pp, sizeof p);
  // Adam and AdaMax count steps in 32 bits, Ftrl in 64.
  const uint64_t t = counters->steps;
  const uint64_t t32 = (uint64_t)(int64_t)(int32_t)(uint32_t)t;
  const uint64_t samples = counters->samples;
  const T lr = (T)p.lr, eps = (T)p.eps, b1 = (T)p.beta1, b2 = (T)p.beta2, decay = (T)p.decay;
  const size_t stride = count > 0 ? (size_t)count : 0;
  for (int32_t b = 0; b < count; b += kBlock) {
    const int32_t n = count - b < kBlock ? count - b : kBlock;
    T *wb = w + b, *gb = g + b, *sb = s != nullptr ? s + b : nullptr;
    preprocess(n, wb, gb, samples, l1, l2, clip);
    switch (kind) {
      case QV_COMPUTE_OPTIMIZER_ADADELTA: adadelta(n, wb, gb, sb, stride, lr, (T)p.adadelta_decay, eps); break;
      case QV_COMPUTE_OPTIMIZER_ADAGRAD: adagrad(n, wb, gb, sb, lr, (T)p.initial_accumulator, eps); break;
      case QV_COMPUTE_OPTIMIZER_ADAM: adam(n, wb, gb, sb, stride, t32, lr, b1, b2, eps); break;
      case QV_COMPUTE_OPTIMIZER_ADAMAX: adamax(n, wb, gb, sb, stride, t32, lr, b1, b2, eps); break;
      case QV_COMPUTE_OPTIMIZER_FTRL:
        ftrl(n, wb, gb, sb, stride, t, lr, (T)p.ftrl_l1, (T)p.ftrl_l2, (T)p.ftrl_beta);
        break;
      // The schedule advances at the first block of the step's first
      // variable; the later blocks read the products it stored.
      case QV_COMPUTE_OPTIMIZER_NADAM: nadam(n, wb, gb, sb, stride, counters, lr, b1, b2, eps); break;
      case QV_COMPUTE_OPTIMIZER_RMSPROP: rmsprop(n, wb, gb, sb, lr, decay, eps); break;
      case QV_COMPUTE_OPTIMIZER_SGD: sgd(n, wb, gb, lr); break;
      case QV_COMPUTE_OPTIMIZER_MOMENTUM: momentum(n, wb, gb, sb, lr, decay); break;
      case QV_COMPUTE_OPTIMIZER_NESTEROV: nesterov(n, wb, gb, sb, lr, decay); break;
      default: break;
    }
    if (clear) memset(gb, 0, (size_t)n * sizeof(T));
  }
}

}  // namespace

QV_OPTIM_ROUTINE void qv_optim_step__run_f64(uint32_t kind, int32_t count, double *weights, double *gradients,
                                             double *state, qv_compute_path_counters_t *counters, const double *params,
                                             double l1, double l2, double clip, bool clear) {
  run<step<double>>(kind, count, weights, gradients, state, counters, params, l1, l2, clip, clear);
}

QV_OPTIM_ROUTINE void qv_optim_step__run_f32(uint32_t kind, int32_t count, float *weights, float *gradients,
                                             float *state, qv_compute_path_counters_t *counters, const double *params,
                                             float l1, float l2, float clip, bool clear) {
  run<step<float>>(kind, count, weights, gradients, state, counters, params, l1, l2, clip, clear);
}
