// Natives whose library code is not part of the executable yet: each fails
// its call with a runtime error naming its type (or module) and function.
// The pending files list them one per line; building a native means
// deleting its line.
#ifndef QV_LIB_ALGEBRA_PENDING_H
#define QV_LIB_ALGEBRA_PENDING_H

#include "lib/core/native.h"

// A native of a type: "Type.name is not built yet".
#define QV_PENDING_NATIVE(lib, type, name)                                            \
  extern "C" void qv_##lib##_##type##__##name(qv_machine_t *m) {                     \
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, #type "." #name " is not built yet"); \
  }

// A module-level native: "module::name is not built yet".
#define QV_PENDING_MODULE_NATIVE(lib, name)                                            \
  extern "C" void qv_##lib##__##name(qv_machine_t *m) {                               \
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, #lib "::" #name " is not built yet"); \
  }

#endif
