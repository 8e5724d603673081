// The end of the process once its command is over. Everything the command
// made is written and closed by then; what the process's exit handlers
// would still do is give memory back and, in libmdbx's global destructor,
// yield the processor several times in a row (which, on a busy machine,
// waits for other processes' time slices). So the process leaves at once
// when nothing else could need those handlers: no store environment is
// still open (its reader slots would be released by that destructor), no
// shared object was loaded since start-up (a native library may have
// destructors of its own), and the build is not a sanitizer build (whose
// leak check runs as an exit handler).
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "qv/store.h"

namespace {

int count_object(struct dl_phdr_info *, size_t, void *data) {
  ++*static_cast<uint32_t *>(data);
  return 0;
}

}  // namespace

extern "C" {

uint32_t qv_cli__loaded_objects(void) {
  uint32_t n = 0;
  dl_iterate_phdr(count_object, &n);
  return n;
}

void qv_cli__exit(int status, uint32_t objects_at_start) {
#if !defined(__SANITIZE_ADDRESS__)
  if (qv_store__open_envs() == 0 && qv_cli__loaded_objects() == objects_at_start) {
    fflush(nullptr);
    _exit(status);
  }
#else
  (void)objects_at_start;
#endif
  exit(status);
}

}  // extern "C"
