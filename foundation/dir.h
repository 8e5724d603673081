/* Directory and file handles over the Linux file-system calls: a directory
   handle keeps an open descriptor with the path it was opened by; names given
   below a handle are checked so that they cannot leave its directory. */
#ifndef QV_FOUNDATION_DIR_H
#define QV_FOUNDATION_DIR_H

#include <dirent.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>

#include "qv/buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FTW;

typedef struct qv_hal_dir {
  DIR *listing;        /* stream of a listing in progress, else null */
  int32_t descriptor;  /* -1 when none */
  uint32_t path_len;
  char *path;          /* NUL-terminated copy, counted allocation of path_len + 1 */
} qv_hal_dir_t;

typedef struct qv_hal_fs_handle {
  int32_t fd;        /* an opened regular file, -1 when none */
  qv_hal_dir_t dir;  /* an opened directory */
  struct stat st;    /* status of the opened path */
} qv_hal_fs_handle_t;

typedef struct qv_hal_dir_entry {
  uint64_t size;
  int64_t ctime_us;
  int64_t mtime_us;
  const char *name;  /* inside the listing stream, valid until the next call */
  bool is_dir;
} qv_hal_dir_entry_t;

/* How a name given below a handle is checked. Every name must be non-empty,
   relative, free of NUL bytes, of ".." components and of empty components.
   A lookup name may also hold "." components and end in one "/"; a target
   name (a file to create, a tree to delete) may not, so it can never name
   the handle's directory itself. */
enum { QV_HAL_NAME_LOOKUP = 0, QV_HAL_NAME_TARGET = 1 };
bool qv_hal_dir__name_is_safe(const char *name, uint32_t len, int kind);

void qv_hal_dir__init(qv_hal_dir_t *h);
/* Opens a directory. The path length on success; -1 with errno set (and no
   descriptor) on failure. */
int32_t qv_hal_dir__open(qv_hal_dir_t *h, const char *path);
/* Opens `name` relative to the parent and keeps a copy of the name. The name
   length, or -1 (descriptor -1, errno set); a parent without descriptor
   leaves the handle untouched and returns -1 with EBADF. */
int32_t qv_hal_dir__open_dir_at(const qv_hal_dir_t *parent, qv_hal_dir_t *h, const char *name);
/* Opens the installation directory: the directory of the running executable
   (or of `fallback` when /proc/self/exe cannot be read), less a trailing
   "/bin"; "/" when nothing is left. The path length, or -1. */
int32_t qv_hal_dir__open_self(qv_hal_dir_t *h, qv_buffer_t *buf, const char *fallback);
/* Turns the executable's path text[0..len) into its installation directory
   in place: the name goes, then a trailing "/bin"; "/" when nothing is left
   (text must have room for 2 bytes). Returns the new length; no NUL. */
uint32_t qv_hal_dir__install_dir(char *text, uint32_t len);
bool qv_hal_dir__is_empty(const qv_hal_dir_t *h);
/* Closes the listing or descriptor and frees the path copy. */
void qv_hal_dir__close(qv_hal_dir_t *h);

/* Creates handle-path/name (a target name) with its missing directories
   (mode 0700) and opens it read-write, created or truncated (mode 0600).
   True when a regular file was opened: its descriptor goes to `out_fd`, or
   is closed when `out_fd` is null. The joined path stays in `buf` (counted
   in its size, NUL after it). `name` may lie inside `buf`. */
bool qv_hal_dir__create(const qv_hal_dir_t *h, const char *name, uint32_t name_len, qv_buffer_t *buf,
                        int *out_fd);
/* Deletes handle-path/name (a target name), a file or a whole tree, without
   following symbolic links. True on success. The buffer's size is restored
   (the joined text remains beyond it). `name` may lie inside `buf`. */
bool qv_hal_dir__delete(const qv_hal_dir_t *h, const char *name, uint32_t name_len, qv_buffer_t *buf);
/* The walk callback of qv_hal_dir__delete: removes one entry, silently. */
int qv_hal_dir__remove_entry(const char *path, const struct stat *st, int flag, struct FTW *walk);

void qv_hal_fs_handle__init(qv_hal_fs_handle_t *fh);
/* Opens the lookup name `path` below the directory, read-only. A regular
   file fills `fd`; a directory fills the embedded handle's descriptor and,
   with `keep_name`, a copy of the path as its name. True for either; false
   for anything else or a failure, with nothing left open. The file handle
   must be fresh from qv_hal_fs_handle__init or closed. */
bool qv_hal_fs_handle__open_at(const qv_hal_dir_t *dir, qv_hal_fs_handle_t *fh, const char *path,
                               bool keep_name);
/* Closes what the file handle holds. */
void qv_hal_fs_handle__close(qv_hal_fs_handle_t *fh);
/* The next regular file or directory of the directory's listing (". " and
   ".." skipped); false at the end, when the stream and the descriptor are
   released, and on every later call. */
bool qv_hal_fs_handle__next_at(qv_hal_dir_t *dir, qv_hal_dir_entry_t *entry);

/* Adds O_NONBLOCK to a descriptor's status flags. */
bool qv_hal_sock_set_nio(int fd);

#ifdef __cplusplus
}
#endif

#endif
