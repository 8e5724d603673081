// The natives of File: the folder helpers, open, delete, rename, copy and
// mkdir, and the instance natives over a File's path.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/io/file_ops.h"
#include "lib/io/io_native.h"
#include "lib/io/path.h"
#include "qv/log.h"

namespace {

// Turns script calls on files into descriptor-based system calls and hands back a File, a string,
// a bool, null or an error. The natives that get a path as argument pass it through take, which
// resolves it for read or write access; the path is released at the end, after any descriptors are
// closed. An EXDEV from opening a path means it leads out of its permitted folder and raises an
// error, while ordinary failures give false or null. The natives on a File receiver start from its
// stored path, and only sha256 goes on to the file system.
int64_t mtime_us(const struct stat &st) { return (int64_t)st.st_mtim.tv_sec * 1000000 + st.st_mtim.tv_nsec / 1000; }

// The path argument i; false with the error set (the path need not be
// released then).
bool take(qv_machine_t *m, uint32_t i, int access, qv_io_path_t *p) {
  // A failed take releases the path here, so callers just return; after a success the release is
  // theirs.
  if (qv_io_path__take(m, qv_native__arg(m, i), qv_native__arg_tag(m, i), access, p)) return true;
  qv_io_path__release(p);
  return false;
}

// A negative task selects the user's own folder. For user 7, task -1 gives the base folder
// followed by "7/", and task 12 gives it followed by "7/tasks/12/".
void folder_result(qv_machine_t *m, int64_t user, int64_t task) {
  char text[96];
  int n = task < 0 ? snprintf(text, sizeof text, "%s%lld/", QV_IO_FILES_DIR, (long long)user)
                   : snprintf(text, sizeof text, "%s%lld/tasks/%lld/", QV_IO_FILES_DIR, (long long)user,
                              (long long)task);
  qv_native__result_new(m, qv_core_string__create_from(text, (uint64_t)n));
}

// The path field of a File receiver, or null.
const qv_core_string_t *self_path(qv_machine_t *m) {
  qv_object_t *file = qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_io_File);
  if (file == nullptr) return nullptr;
  qv_type_t tag = 0;
  // Offset 0 is the path; the name, isDir, extension and sha256 natives depend on it staying the
  // first field of File.
  uint64_t v = qv_object__get_offset(file, 0, &tag, m->program);
  return qv_native__string_of(v, tag);
}

}  // namespace

extern "C" {

void qv_io_File__baseDir(qv_machine_t *m) {
  qv_native__result_new(m, qv_core_string__create_from(QV_IO_FILES_DIR, strlen(QV_IO_FILES_DIR)));
}

void qv_io_File__userDir(qv_machine_t *m) { folder_result(m, m->user_id, -1); }

void qv_io_File__taskDir(qv_machine_t *m) {
  // A sub task shares the folder of its parent.
  int64_t task_id = 0, parent_id = -1;
  // parent_id stays -1 for a task without a parent. Task 12 under parent 5 gets "tasks/5/", and
  // without a parent "tasks/12/".
  if (!qv_log__task_of(m, &task_id, &parent_id))
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Path::task function can only be called within a Task context");
  folder_result(m, m->user_id, parent_id >= 0 ? parent_id : task_id);
}

void qv_io_File__open(qv_machine_t *m) {
  qv_io_path_t p;
  if (!take(m, 0, QV_IO_READ, &p)) return;
  struct stat st;
  // O_PATH only locates the entry, so no read permission on the file itself is needed and a FIFO
  // can't block the call; fstat works on such a descriptor.
  int fd = p.len == 0 ? -1 : qv_io_path__open(&p, O_PATH, 0);
  if (fd < 0 && errno == EXDEV) {
    qv_io_path__fail(m, &p, "open");
  } else if (fd < 0 || fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    qv_native__result_null(m);
  } else {
    qv_object_t *given = reinterpret_cast<qv_object_t *>(qv_native__arg(m, 0));
    // Kind, size and time come from one fstat on one descriptor, so they describe the same entry
    // even if the path is replaced meanwhile.
    qv_native__result_new(m, qv_io_file__create(m, p.given, p.len, S_ISDIR(st.st_mode), (int64_t)st.st_size,
                                                mtime_us(st), given));
  }
  if (fd >= 0) close(fd);
  qv_io_path__release(&p);
}

void qv_io_File__delete(qv_machine_t *m) {
  qv_io_path_t p;
  if (!take(m, 0, QV_IO_WRITE, &p)) return;
  if (p.len == 0) {
    qv_native__result_bool(m, false);
  } else if (qv_io_path__is_root(&p)) {
    // The message ends in a colon and a space because the path is appended to it next.
    qv_native__fail(m, QV_ERROR_FORBIDDEN, "a folder's own base can't be deleted: ");
    qv_buffer__add_str(&m->error_msg, p.given, p.len);
  } else {
    const char *name = nullptr;
    // The removal works on a name within an opened parent folder, so the path leading there is not
    // resolved a second time.
    int parent = qv_io_path__open_parent(&p, &name);
    if (parent == -1 && errno == EXDEV) {
      qv_io_path__fail(m, &p, "delete");
    } else {
      // "x/" removes a folder only.
      qv_native__result_bool(m, parent != -1 && (!p.trailing || qv_io_path__is_folder_at(parent, name)) &&
                                    qv_io_file__remove_tree(parent, name, p.given));
    }
    qv_io_path__close_parent(&p, parent);
  }
  qv_io_path__release(&p);
}

void qv_io_File__rename(qv_machine_t *m) {
  qv_io_path_t from, to;
  if (!take(m, 0, QV_IO_WRITE, &from)) return;
  if (!take(m, 1, QV_IO_WRITE, &to)) return qv_io_path__release(&from);
  const char *a = nullptr, *b = nullptr;
  int pa = -1, pb = -1;
  bool ok = false;
  // Set only when opening a parent fails with EXDEV. renameat gives the same errno when the two
  // folders lie on different file systems, and that case must stay a plain false.
  const qv_io_path_t *escaped = nullptr;
  if (from.len != 0 && to.len != 0) {
    pa = qv_io_path__open_parent(&from, &a);
    if (pa == -1 && errno == EXDEV) escaped = &from;
    // The target's parent is opened only once the source's is, so when both would fail the source
    // is the one reported.
    if (pa != -1) pb = qv_io_path__open_parent(&to, &b);
    if (pa != -1 && pb == -1 && errno == EXDEV) escaped = &to;
    // "x/" on either side renames folders only.
    if (pa != -1 && pb != -1)
      ok = (!(from.trailing || to.trailing) || qv_io_path__is_folder_at(pa, a)) && renameat(pa, a, pb, b) == 0;
  }
  if (escaped != nullptr) {
    errno = EXDEV;
    qv_io_path__fail(m, escaped, "rename");
  } else {
    qv_native__result_bool(m, ok);
  }
  qv_io_path__close_parent(&from, pa);
  qv_io_path__close_parent(&to, pb);
  qv_io_path__release(&from);
  qv_io_path__release(&to);
}

void qv_io_File__copy(qv_machine_t *m) {
  qv_io_path_t src, dst;
  if (!take(m, 0, QV_IO_READ, &src)) return;
  if (!take(m, 1, QV_IO_WRITE, &dst)) return qv_io_path__release(&src);
  bool ok = false;
  bool escaped = false;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG test then turns it
  // away.
  int in = src.len == 0 ? -1 : qv_io_path__open(&src, O_RDONLY | O_NONBLOCK, 0);
  // Noted at once, since later calls may change errno.
  escaped = in < 0 && errno == EXDEV;
  struct stat sst, dst_st;
  // The source is checked before the target is opened with O_CREAT, so a missing or unsuitable
  // source leaves no new empty file behind.
  if (in >= 0 && fstat(in, &sst) == 0 && S_ISREG(sst.st_mode) && dst.len != 0) {
    // Not truncated before it is known to be another file than the source.
    int out = qv_io_path__open(&dst, O_WRONLY | O_CREAT | O_NONBLOCK, 0660);
    escaped = out < 0 && errno == EXDEV;
    if (out >= 0) {
      // The order of the tests matters: ftruncate comes after the device and inode comparison, so
      // copying a file onto itself, even through a hard link, gives false and keeps its content.
      ok = fstat(out, &dst_st) == 0 && S_ISREG(dst_st.st_mode) &&
           !(dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino) && ftruncate(out, 0) == 0 &&
           qv_io_file__copy_fd(in, out, (uint64_t)sst.st_size);
      // Some file systems report a failed write only at close, so its result counts too.
      if (close(out) != 0) ok = false;
    }
  }
  // The variable keeps its number after the close; its sign tells below whether source or target
  // is named in the error.
  if (in >= 0) close(in);
  if (escaped)
    qv_io_path__fail(m, in < 0 ? &src : &dst, "copy");
  else
    qv_native__result_bool(m, ok);
  qv_io_path__release(&src);
  qv_io_path__release(&dst);
}

void qv_io_File__mkdir(qv_machine_t *m) {
  qv_io_path_t p;
  if (!take(m, 0, QV_IO_WRITE, &p)) return;
  if (p.len == 0) {
    qv_native__result_bool(m, false);
  } else if (qv_io_path__make_dirs(&p, true) == 0) {
    qv_native__result_bool(m, true);
  } else if (errno == EXDEV) {
    qv_io_path__fail(m, &p, "mkdir");
  } else {
    qv_native__result_bool(m, false);
  }
  qv_io_path__release(&p);
}

// Decided by the final '/' of the stored path alone, without asking the file system; an empty path
// gives false.
void qv_io_File__isDir(qv_machine_t *m) {
  const qv_core_string_t *s = self_path(m);
  qv_native__result_bool(m, s != nullptr && s->length > 0 && s->bytes[s->length - 1] == '/');
}

void qv_io_File__name(qv_machine_t *m) {
  const qv_core_string_t *s = self_path(m);
  if (s == nullptr) return qv_native__result_null(m);
  uint32_t end = s->length;
  // A folder's closing '/' is skipped, so "a/docs/" gives "docs".
  if (end > 0 && s->bytes[end - 1] == '/') end--;
  // The scan stops just after the previous '/': for "a/b.txt" i ends at 2 and the name is "b.txt".
  uint32_t i = end;
  while (i > 0 && s->bytes[i - 1] != '/') i--;
  // No '/' before the name, or only the first byte: the path itself.
  if (i <= 1) return qv_native__result(m, reinterpret_cast<uint64_t>(s), QV_OBJECT);
  qv_native__result_new(m, qv_core_string__create_from(s->bytes + i, end - i));
}

void qv_io_File__extension(qv_machine_t *m) {
  const qv_core_string_t *s = self_path(m);
  if (s == nullptr) return qv_native__result_null(m);
  // Scans back to the last '.' or '/', whichever is nearer the end: "a/b.tar.gz" gives "gz", while
  // "a.d/b" stops at the '/' and gives null.
  uint32_t i = s->length;
  while (i > 0 && s->bytes[i - 1] != '.' && s->bytes[i - 1] != '/') i--;
  // The '.' found must not be the path's first byte.
  if (i <= 1 || s->bytes[i - 1] != '.') return qv_native__result_null(m);
  qv_native__result_new(m, qv_core_string__create_from(s->bytes + i, s->length - i));
}

void qv_io_File__sha256(qv_machine_t *m) {
  const qv_core_string_t *s = self_path(m);
  if (s == nullptr) return qv_native__result_null(m);
  qv_io_path_t p;
  // The stored path is taken anew for reading, so holding a File does not skip the access check.
  if (!qv_io_path__take_text(m, s->bytes, s->length, QV_IO_READ, &p)) return qv_io_path__release(&p);
  int fd = p.len == 0 ? -1 : qv_io_path__open(&p, O_RDONLY | O_NONBLOCK, 0);
  struct stat st;
  uint8_t digest[32];
  if (fd < 0 && errno == EXDEV) {
    qv_io_path__fail(m, &p, "sha256");
  } else if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && qv_io_file__sha256_fd(fd, digest)) {
    static const char kHex[] = "0123456789abcdef";
    char text[64];
    for (int i = 0; i < 32; i++) {
      // High half first: the byte 0xa7 becomes "a7". The text has no closing NUL, so its length of
      // 64 is passed along.
      text[2 * i] = kHex[digest[i] >> 4];
      text[2 * i + 1] = kHex[digest[i] & 15];
    }
    qv_native__result_new(m, qv_core_string__create_from(text, 64));
  } else {
    qv_native__result_null(m);
  }
  if (fd >= 0) close(fd);
  qv_io_path__release(&p);
}

}  // extern "C"
