// Paths given to the io natives. A path is relative to the folder it is
// resolved against (the project folder, which is the working directory) and
// never leaves it: absolute paths, ".." components and NUL bytes are
// refused, and every lookup is done beneath the folder by the kernel, so a
// symbolic link that points outside is refused too. On a machine bound to a
// server the file permissions of the caller decide: files.read and
// files.write open the caller's own folder "qvdata/files/<user>/" (and paths
// are then resolved beneath it), files.all.read and files.all.write the
// whole project folder.
#ifndef QV_LIB_IO_PATH_H
#define QV_LIB_IO_PATH_H

#include <limits.h>
#include <stdint.h>
#include <sys/types.h>

#include "qv/machine.h"
#include "qv/value.h"

enum { QV_IO_READ = 0, QV_IO_WRITE = 1 };

// Permission bits of the files permissions.
#define QV_IO_PERM_FILES_READ (1ull << 10)
#define QV_IO_PERM_FILES_WRITE (1ull << 11)
#define QV_IO_PERM_FILES_ALL_READ (1ull << 12)
#define QV_IO_PERM_FILES_ALL_WRITE (1ull << 13)

// The folder below the project folder that holds the users' files.
#define QV_IO_FILES_DIR "qvdata/files/"

typedef struct qv_io_path {
  int root;             // descriptor the path is resolved beneath (AT_FDCWD: the working directory)
  const char *rel;      // NUL-terminated, relative to root, normalised; "." for the root itself
  uint32_t rel_len;
  uint8_t trailing;     // the path as given names a folder only: it ends with '/' or a "." component
  uint32_t len;         // length of the path as given
  char given[PATH_MAX]; // the path as given, NUL-terminated (for messages and results)
  char norm[PATH_MAX];  // the normalised path; `rel` points into it
} qv_io_path_t;

// Reads a String argument as a path to be used for `access`. Empty paths
// are accepted (len 0, rel ".") so that natives can answer them their own
// way. False, with the machine's error set (forbidden for a refused or
// unpermitted path, wrong_param_type for a value that is no String), and
// nothing to release.
bool qv_io_path__take(qv_machine_t *m, uint64_t value, qv_type_t tag, int access, qv_io_path_t *out);

// The same for a text (tests and the command line).
bool qv_io_path__take_text(qv_machine_t *m, const char *text, uint64_t length, int access, qv_io_path_t *out);

// Gives back the root descriptor when it is one of its own.
void qv_io_path__release(qv_io_path_t *p);

// True when `rel` names the root folder itself.
bool qv_io_path__is_root(const qv_io_path_t *p);

// openat2 beneath the root: symbolic links are followed only while they
// stay inside. A descriptor, or -1 with errno set (EXDEV for an escape). A
// path that names a folder only ("a/", "a/.") opens nothing else, and is
// never created (EISDIR with O_CREAT).
int qv_io_path__open(const qv_io_path_t *p, int flags, mode_t mode);

// Creates the missing directories of the path beneath the root (mode 0777
// before the umask), the last component too when `last_too`. 0, or -1 with
// errno set.
int qv_io_path__make_dirs(const qv_io_path_t *p, bool last_too);

// The parent folder of the path's last component, opened beneath the root
// (O_PATH), and that component; the root's own descriptor (possibly
// AT_FDCWD) when the path has one component. -1 on failure; the root itself
// has no parent (-1, errno EINVAL). The caller closes a descriptor that is not the root.
int qv_io_path__open_parent(const qv_io_path_t *p, const char **name);
void qv_io_path__close_parent(const qv_io_path_t *p, int fd);

// Whether the entry `name` in `parent` (a link itself, not followed) is a
// folder; false with errno set when not.
bool qv_io_path__is_folder_at(int parent, const char *name);

// Sets the machine's error for a failed step on the path: forbidden when
// the kernel found an escape (EXDEV), otherwise runtime_error with "<what>
// <path>: <system's error text>".
void qv_io_path__fail(qv_machine_t *m, const qv_io_path_t *p, const char *what);

#endif
