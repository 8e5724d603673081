/* Writing files whole: every byte of a write, and the replacement of a file
   by a new version that is either wholly in place or not at all. */
#ifndef QV_FOUNDATION_FILE_WRITE_H
#define QV_FOUNDATION_FILE_WRITE_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes all `size` bytes, going on after interruptions and partial writes.
   False with errno set on a failure (EIO when the system takes no byte). */
bool qv_common__write_all(int fd, const void *data, size_t size);

/* The replacement of the file at `path`: the new bytes go to "<path>.tmp",
   are synced and the temporary file is renamed over `path`; then the
   directory is synced so that the rename itself is durable. Messages of
   failures are printed to stderr, prefixed with `who`. */
typedef struct qv_common_replacement {
  const char *path;
  const char *who;
  unsigned mode; /* 0: 0644 before the umask; else exactly these bits */
  char tmp[PATH_MAX];
} qv_common_replacement_t;

/* Prepares the replacement of `path` with mode 0; a caller may set `mode`
   afterwards (0600 for private files). False (message printed, errno
   ENAMETOOLONG) when the temporary file's name does not fit. */
bool qv_common__replace_begin(qv_common_replacement_t *r, const char *path, const char *who);

/* Writes the new contents and puts them in place; a file that holds these
   bytes already (with exactly `mode`, when one is set) is left alone. With
   a `mode`, the new file has exactly those bits whatever the umask or a
   left-over temporary file. False when a step fails:
   the message is printed, the temporary file removed and the file at `path`
   left as it was. A failed sync of the directory after the rename is only
   reported. */
bool qv_common__replace_commit(const qv_common_replacement_t *r, const void *data, size_t size);

/* Removes the temporary files that replacements of `path` left behind when
   their process was killed before the rename: the regular files
   "<path>.tmp.<pid>.<tid>" of a process that no longer runs, or of the
   calling process (which must have no replacement of `path` under way).
   Files of other running processes are left alone. Returns how many were
   removed. */
unsigned qv_common__replace_clean(const char *path);

/* As qv_common__replace_clean for each of the `count` files named `bases`
   in the directory `dir`, in one reading of the directory. */
unsigned qv_common__replace_clean_in(const char *dir, const char *const *bases, unsigned count);

/* As qv_common__replace_clean_in; *kept is set to the number of temporary
   files of those names left in the directory (of running processes, or that
   could not be removed). */
unsigned qv_common__replace_clean_kept(const char *dir, const char *const *bases, unsigned count, unsigned *kept);

#ifdef __cplusplus
}
#endif

#endif
