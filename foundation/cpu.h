/* The processor's features as the C library recorded them when the process
   started. Asked here rather than with the cpuid instruction: under a
   hypervisor every cpuid is a trip to it (about 1.4 us), and the compiler's
   own detection makes a dozen of them at every start-up. */
#ifndef QV_FOUNDATION_CPU_H
#define QV_FOUNDATION_CPU_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The carry-less multiply (PCLMULQDQ). */
bool qv_cpu__has_clmul(void);
/* AVX2 and fused multiply-add, both usable (the system saves the AVX
   registers). */
bool qv_cpu__has_avx2_fma(void);
/* Every feature of the x86-64-v3 level (AVX2, BMI1/2, F16C, FMA, LZCNT,
   MOVBE and those of x86-64-v2), usable. */
bool qv_cpu__is_x86_64_v3(void);

#ifdef __cplusplus
}
#endif

#endif
