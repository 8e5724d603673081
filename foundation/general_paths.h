/* The test build's switch to the general paths: with QUIVANE_GENERAL_PATHS=1
   in the environment at start-up, the machine runs every op by its general
   rules, without the remembered calls, methods and fields, the natives run
   in place at their call sites, the fused sequences of ops, or the
   shortcuts of the store ops, the operator rules and the Map lookups (see
   qv_machine__exec for the list). A program must give exactly the same
   output either way. The shipped executable has no such switch. */
#ifndef QV_FOUNDATION_GENERAL_PATHS_H
#define QV_FOUNDATION_GENERAL_PATHS_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QV_TEST_BUILD)
/* True when the process started with QUIVANE_GENERAL_PATHS=1; read once,
   before main. */
extern bool qv_general_paths;
#endif

#ifdef __cplusplus
}
#endif

/* Whether the general paths are on: always false in the shipped
   executable. */
static inline bool qv_general_paths_on(void) {
#if defined(QV_TEST_BUILD)
  return qv_general_paths;
#else
  return false;
#endif
}

#endif
