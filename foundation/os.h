/* Small operating-system helpers: directory trees, the clock and the
   process's open-file limit. Nothing here allocates memory. */
#ifndef QV_FOUNDATION_OS_H
#define QV_FOUNDATION_OS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates every directory of `path` like `mkdir -p` (mode 0755 before the
   umask). 0 on success, also when the directory exists; -1 with errno set
   otherwise, ENOTDIR when the path exists but is no directory. The path is
   not modified; paths of PATH_MAX bytes or more fail with ENAMETOOLONG. */
int qv_common__mkpath(const char *path);

/* Creates every directory on the way to the last component of path[0..len)
   (not that component), each with `mode` before the umask; existing ones are
   fine. The path is written to while it works and left as it was. 0, or -1
   with errno set. */
int qv_common__make_parents(char *path, size_t len, unsigned mode);

/* Deletes a file or a whole directory tree, children first, never following
   symbolic links. 0 on success or when the path does not exist; otherwise the
   failing entry is reported with perror and -1 is returned. */
int qv_common__deep_delete(const char *path);

/* Removes one file or empty directory. 0 on success or when it does not
   exist; otherwise perror(path) and -1. */
int qv_common__delete(const char *path);

/* Wall-clock time since the Unix epoch. */
int64_t qv_common__current_us(void);
uint32_t qv_common__current_s(void);

/* Raises the soft limit of open files as far as the system accepts. Returns
   -1 when the limit cannot be read, 0 when the soft limit already equals the
   hard one, else the highest accepted soft limit plus one. */
int64_t qv_common__raise_fp_limit(void);

#ifdef __cplusplus
}
#endif

#endif
