// Copies of the whole store file, for snapshots.
#ifndef QV_MACHINE_STORE_SNAPSHOT_H
#define QV_MACHINE_STORE_SNAPSHOT_H

#include <stdint.h>

extern "C" {

struct MDBX_env;

// Writes a consistent copy of the environment's database into the open
// file `fd` (libmdbx makes the copy under a read transaction of its own).
// 0 on success, else the libmdbx error code.
int qv_store__copy_to_fd(struct MDBX_env *env, int fd);

}  // extern "C"

#endif
