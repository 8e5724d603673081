// What the optimizer update routines share: how each is built for the
// processor, and the sign of a value.
//
// Every update is one loop over independent elements made of additions,
// products, quotients, square roots and fused multiply-adds, all correctly
// rounded. Each routine is built twice, once for processors with AVX2 and
// FMA, where the loop runs over several elements at a time with hardware
// fused multiply-adds, and once for any x86-64 processor; the loader picks
// one at start-up. Both give the same results bit for bit. The sources are
// compiled without errno from the maths functions and without floating-point
// traps, so square roots need no per-element check and a quotient whose
// result an element may not use is still computed: the loops vectorise.
#ifndef QV_COMPUTE_OPTIM_UPDATE_LOOP_H
#define QV_COMPUTE_OPTIM_UPDATE_LOOP_H

#if defined(__x86_64__) && defined(__GNUC__)
#define QV_OPTIM_ROUTINE extern "C" __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QV_OPTIM_ROUTINE extern "C"
#endif

// Inlined into each build of the routine that calls it.
#define QV_OPTIM_INLINE [[gnu::always_inline]] inline

namespace qv_optim {

// -1 below zero, 0 at zero, +1 otherwise (NaN included); without branches.
template <typename T>
QV_OPTIM_INLINE T sign(T x) {
  return T(!(x == T(0))) - T(2) * T(x < T(0));
}

}  // namespace qv_optim

#endif
