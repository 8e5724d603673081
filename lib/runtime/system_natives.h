// The permission checks of the runtime natives that reach outside the
// program: the machine's permission flags must hold the named permission.
#ifndef QV_LIB_RUNTIME_SYSTEM_NATIVES_H
#define QV_LIB_RUNTIME_SYSTEM_NATIVES_H

#include "qv/machine.h"

extern "C" {

// True when the machine's permission flags hold `permission`; otherwise
// false with ErrorCode forbidden and a message naming the permission and
// the native `what`.
bool qv_runtime__permitted(qv_machine_t *machine, const char *permission, const char *what);

}  // extern "C"

#endif
