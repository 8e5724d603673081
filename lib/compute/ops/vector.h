// Element loops run wide when the processor can: a loop is written once,
// as an always-inlined template, and run() calls it from a copy compiled
// for AVX2 with fused multiply-add when the processor has both (4 f64 or 8
// f32 elements per step), else from the plain build. The two give the same
// results: a fused multiply-add is one rounding on either path, and the
// compiler adds no contraction of its own (-ffp-contract=off).
#ifndef QV_LIB_COMPUTE_OPS_VECTOR_H
#define QV_LIB_COMPUTE_OPS_VECTOR_H

#include "foundation/cpu.h"

#define QV_OPS_LOOP __attribute__((always_inline)) inline

namespace qv_ops {

#if defined(__x86_64__) && defined(__GNUC__)

// Set to run the plain loops even where the wide ones could run (to
// compare the two).
extern bool plain_only;

inline bool wide() {
  static const bool ok = qv_cpu__has_avx2_fma();
  return ok && !plain_only;
}

template <auto Loop, typename... A>
__attribute__((target("avx2,fma"))) void run_wide(A... a) {
  Loop(a...);
}

template <auto Loop, typename... A>
inline void run(A... a) {
  if (wide())
    run_wide<Loop>(a...);
  else
    Loop(a...);
}

#else

inline bool wide() { return false; }
extern bool plain_only;

template <auto Loop, typename... A>
inline void run(A... a) {
  Loop(a...);
}

#endif

}  // namespace qv_ops

#endif
