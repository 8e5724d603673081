// The processor's features, read from what the C library recorded (cpu.h).
#include "foundation/cpu.h"

#if defined(__x86_64__)
#include <sys/platform/x86.h>
#endif

extern "C" {

#if defined(__x86_64__)

// ACTIVE rather than PRESENT: the feature must be usable, not merely reported by the processor.
// crc64.cpp calls this from a static initializer, so it must not depend on other globals set up at
// start-up.
bool qv_cpu__has_clmul(void) { return CPU_FEATURE_ACTIVE(PCLMULQDQ); }

// Two separate feature bits; AVX2 alone does not imply FMA.
bool qv_cpu__has_avx2_fma(void) { return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA); }

bool qv_cpu__is_x86_64_v3(void) {
  // The first seven, through SSSE3, make up x86-64-v2; AVX onwards is what v3 adds. One inactive
  // feature makes the whole answer false.
  return CPU_FEATURE_ACTIVE(CMPXCHG16B) && CPU_FEATURE_ACTIVE(LAHF64_SAHF64) && CPU_FEATURE_ACTIVE(POPCNT) &&
         CPU_FEATURE_ACTIVE(SSE3) && CPU_FEATURE_ACTIVE(SSE4_1) && CPU_FEATURE_ACTIVE(SSE4_2) &&
         CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(AVX) && CPU_FEATURE_ACTIVE(AVX2) &&
         CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(F16C) &&
         CPU_FEATURE_ACTIVE(FMA) && CPU_FEATURE_ACTIVE(LZCNT) && CPU_FEATURE_ACTIVE(MOVBE) &&
         CPU_FEATURE_ACTIVE(OSXSAVE);
}

#else

// Off x86-64 the answers are constant, so callers need no conditional compilation just to ask.
bool qv_cpu__has_clmul(void) { return false; }
bool qv_cpu__has_avx2_fma(void) { return false; }
bool qv_cpu__is_x86_64_v3(void) { return false; }

#endif

}  // extern "C"
