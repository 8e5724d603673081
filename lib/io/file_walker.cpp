// FileWalker: the entries of one folder, one File at a time.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/dir.h"
#include "lib/io/io_native.h"
#include "lib/io/path.h"
#include "qv/memory.h"

namespace {

// Walks one folder by keeping its descriptor open between calls and building a File for the entry
// read at each step. The new native opens the folder and stores its path with a closing '/', which
// next puts before the entry names. When no entry is left, next closes the descriptor, frees the
// path and returns null. The finalizer does the same cleanup for a walk dropped midway.
struct walker_t {
  qv_object_t header;
  qv_hal_dir_t dir;  // descriptor -1 once the walk is over
  char *path;        // the folder's path as given, ending with '/'
  // Counts the closing '/' but not the NUL, so the allocation is one byte longer.
  uint32_t path_len;
};

// Clearing the pointer makes a second call harmless, as when a finished walker is finalized.
void free_path(walker_t *w) {
  if (w->path != nullptr) qv_free_tls(w->path, (size_t)w->path_len + 1);
  w->path = nullptr;
  w->path_len = 0;
}

}  // namespace

extern "C" {

qv_object_t *qv_io_FileWalker__create(void) {
  walker_t *w = reinterpret_cast<walker_t *>(qv_io__new_object(sizeof(walker_t), qv_io_FileWalker));
  if (w != nullptr) qv_hal_dir__init(&w->dir);
  return &w->header;
}

void qv_io_FileWalker__finalize(qv_object_t *self_ptr, qv_machine_t *) {
  walker_t *w = reinterpret_cast<walker_t *>(self_ptr);
  qv_hal_dir__close(&w->dir);
  free_path(w);
  qv_io__free_object(self_ptr, sizeof(walker_t));
}

void qv_io_FileWalker__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_io__type_header_json(self_ptr, buf, prog);
}

void qv_io_FileWalker__new(qv_machine_t *m) {
  qv_io_path_t p;
  if (!qv_io_path__take(m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), QV_IO_READ, &p))
    return qv_io_path__release(&p);
  int fd = p.len == 0 ? -1 : qv_io_path__open(&p, O_RDONLY | O_NONBLOCK, 0);
  struct stat st;
  if (fd < 0 && errno == EXDEV) {
    qv_io_path__fail(m, &p, "FileWalker.new");
  } else if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    qv_native__result_null(m);
  } else {
    qv_object_t *o = qv_io_FileWalker__create();
    walker_t *w = reinterpret_cast<walker_t *>(o);
    const bool slash = p.given[p.len - 1] == '/';
    // "a/b" needs 4 characters and "a/b/" already has them. The length can't be 0 here, since an
    // empty path never gets a descriptor.
    w->path_len = p.len + (slash ? 0 : 1);
    w->path = static_cast<char *>(qv_malloc_tls((size_t)w->path_len + 1));
    if (o == nullptr || w->path == nullptr) {
      if (o != nullptr) qv_io_FileWalker__finalize(o, m);
      qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    } else {
      memcpy(w->path, p.given, p.len);
      // Either adds the missing '/' or rewrites the one just copied.
      w->path[w->path_len - 1] = '/';
      w->path[w->path_len] = '\0';
      w->dir.descriptor = fd;
      // The walker owns the descriptor from here on; -1 keeps the close below from shutting it.
      fd = -1;
      qv_native__result_new(m, o);
    }
  }
  if (fd >= 0) close(fd);
  qv_io_path__release(&p);
}

// Tells whether the walk is over, not whether entries remain: after the last File it is still
// false until next has returned null.
void qv_io_FileWalker__isEmpty(qv_machine_t *m) {
  walker_t *w = qv_io__self<walker_t>(m, qv_io_FileWalker, "FileWalker");
  if (w != nullptr) qv_native__result_bool(m, w->dir.descriptor < 0);
}

void qv_io_FileWalker__next(qv_machine_t *m) {
  walker_t *w = qv_io__self<walker_t>(m, qv_io_FileWalker, "FileWalker");
  if (w == nullptr) return;
  qv_hal_dir_entry_t e;
  // A finished walker is caught by the descriptor test before any read, so further calls keep
  // returning null.
  if (w->dir.descriptor < 0 || !qv_hal_fs_handle__next_at(&w->dir, &e)) {
    qv_hal_dir__close(&w->dir);
    free_path(w);
    return qv_native__result_null(m);
  }
  const size_t n = strlen(e.name);
  qv_object_t *name = qv_core_string__create_from2(w->path, w->path_len, e.name, n);
  const qv_core_string_t *s = reinterpret_cast<const qv_core_string_t *>(name);
  qv_native__result_new(m, qv_io_file__create(m, s->bytes, s->length, e.is_dir, (int64_t)e.size, e.mtime_us,
                                              e.is_dir ? nullptr : name));
  // Dropped only now, because s points into this string while the File is being created.
  qv_object__un_mark(name, m);
}

}  // extern "C"
