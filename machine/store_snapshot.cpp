// Copies of the whole store file, for snapshots.
#include "machine/store_snapshot.h"

#include <mdbx.h>

extern "C" int qv_store__copy_to_fd(MDBX_env *env, int fd) { return mdbx_env_copy2fd(env, fd, MDBX_CP_DEFAULTS); }
