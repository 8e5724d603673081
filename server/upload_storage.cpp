// The upload storage qvdata/files: directory listings (an HTML page, JSON
// or binary values), the JSON view of stored .qvb value files, uploads by
// PUT and deletion by DELETE. Paths are resolved beneath the storage by the
// kernel, and beneath the caller's own folder "<user id>" for a caller
// without the permission for the whole storage; listings show regular
// files and directories only. An upload is written to a temporary file
// next to its target and renamed over it once complete, so that the target
// is always either its old or its new content; temporary files are never
// listed, served, replaced or deleted by requests.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cli/globals.h"
#include "foundation/file_write.h"
#include "lib/io/file_ops.h"
#include "lib/io/io_native.h"
#include "lib/io/path.h"
#include "qv/abi.h"
#include "qv/codec.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/std_types.h"
#include "server/static_files.h"

namespace {

// Everything of the listing page before its rows: the upload and delete
// scripts, the style sheet and the start of the body.
const char kPageHead[] =
    "<html><head><meta charset='utf-8'><script>\n"
    "function delete_file(path, elem) {\n"
    "  fetch(path, {method: 'DELETE'}).then(function (r) {\n"
    "    if (r.ok) { var row = elem.closest('tr'); row.parentNode.removeChild(row); }\n"
    "  });\n"
    "}\n"
    "function upload_form_submit() {\n"
    "  var input = document.getElementById('upload_file');\n"
    "  for (var i = 0; i < input.files.length; i++) upload_file(input.files[i]);\n"
    "}\n"
    "function upload_file(f) {\n"
    "  var progress = document.getElementById('file_progress');\n"
    "  var xhr = new XMLHttpRequest();\n"
    "  progress.style.display = 'inline';\n"
    "  xhr.upload.onprogress = function (e) {\n"
    "    if (e.lengthComputable) { progress.value = (e.loaded * 100 / e.total).toFixed(1); }\n"
    "  };\n"
    "  xhr.onloadend = function () { window.location.reload(); };\n"
    "  xhr.open('PUT', encodeURIComponent(f.name), true);\n"
    "  xhr.send(f);\n"
    "}\n"
    "function config() {\n"
    "  var body = document.body;\n"
    "  body.addEventListener('dragover', function (e) { e.preventDefault(); });\n"
    "  body.addEventListener('drop', function (e) {\n"
    "    e.preventDefault();\n"
    "    for (var i = 0; i < e.dataTransfer.files.length; i++) upload_file(e.dataTransfer.files[i]);\n"
    "  });\n"
    "}\n"
    "</script><style>\n"
    "body { background: rgb(20, 20, 20); color: #d7d7d7; font-family: sans-serif; }\n"
    "a { color: #c0f85f; text-decoration: none; }\n"
    ".container { margin: 2em auto; max-width: 60em; }\n"
    ".qv_command { color: #c0f85f; font-size: 0.8em; }\n"
    ".qv_upload_bar { margin-bottom: 1em; }\n"
    ".file_progress { display: none; }\n"
    "table { width: 100%; border-collapse: collapse; }\n"
    "th { text-align: left; border-bottom: 1px solid #c0f85f; }\n"
    ".size { width: 8em; } .date { width: 20em; } .delete { width: 4em; }\n"
    "</style></head><body onload='config()'><div class='container'>";

const char kUploadBar[] =
    "<div class='qv_upload_bar'><input type='file' id='upload_file' multiple> "
    "<a href='#' onclick='upload_form_submit();return false;'>upload</a> "
    "<progress id='file_progress' class='file_progress' max='100' value='0'></progress></div>";

void add_html(qv_buffer_t *b, const char *s, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    switch (s[i]) {
      case '&': qv_buffer__add_cstr(b, "&amp;"); break;
      case '<': qv_buffer__add_cstr(b, "&lt;"); break;
      case '>': qv_buffer__add_cstr(b, "&gt;"); break;
      case '"': qv_buffer__add_cstr(b, "&quot;"); break;
      case '\'': qv_buffer__add_cstr(b, "&#39;"); break;
      default: qv_buffer__add_char(b, (uint8_t)s[i]); break;
    }
  }
}

// A name in a link: percent-encoded, so that '#', '?', '%' and quotes in
// it stay part of the name.
void add_href(qv_buffer_t *b, const char *s, uint32_t n) {
  static const char digits[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t c = (uint8_t)s[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain) {
      qv_buffer__add_char(b, c);
    } else {
      qv_buffer__add_char(b, '%');
      qv_buffer__add_char(b, (uint8_t)digits[c >> 4]);
      qv_buffer__add_char(b, (uint8_t)digits[c & 15]);
    }
  }
}

uint32_t g_upload_counter = 0;  // atomic: numbers the temporary files of uploads

struct entry {
  const char *name;
  uint32_t length;
  bool is_dir;
  int64_t size;
  int64_t mtime_us;
};

// Calls `each` for every regular file and directory of the listing.
template <typename F>
void walk(DIR *d, F each) {
  const int fd = dirfd(d);
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (qv_server__is_upload_temp(e->d_name, (uint32_t)strlen(e->d_name))) continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    each(entry{e->d_name, (uint32_t)strlen(e->d_name), S_ISDIR(st.st_mode), (int64_t)st.st_size,
               qv_server__etag(&st)});
  }
}

void html_listing(qv_request_t *r, const qv_file_path_t *p, DIR *d) {
  const bool write = (r->token.flags & (QV_PERM_FILES_WRITE | QV_PERM_FILES_ALL_WRITE)) != 0;
  const uint32_t field = qv_http__gen_ok_header(r, QV_KIND_HTML);
  qv_buffer_t *b = &r->buffer;
  qv_buffer__add_cstr(b, kPageHead);
  if (write) qv_buffer__add_cstr(b, kUploadBar);
  qv_buffer__add_cstr(b, "<table><thead><tr><th>Name</th><th class='size'>Size</th><th class='date'>Last modification</th>");
  if (write) qv_buffer__add_cstr(b, "<th class='delete'></th>");
  qv_buffer__add_cstr(b, "</tr></thead><tbody>");
  if (!(p->rel_length == 1 && p->rel[0] == '.'))
    qv_buffer__add_cstr(b, "<tr><td><a href='..'>..</a></td><td></td><td></td></tr>");
  walk(d, [&](const entry &e) {
    if (e.is_dir) {
      qv_buffer__add_cstr(b, "<tr><td><a href='./");
      add_href(b, e.name, e.length);
      qv_buffer__add_cstr(b, "/'>");
      add_html(b, e.name, e.length);
      qv_buffer__add_cstr(b, "/</a></td><td></td><td>");
    } else {
      qv_buffer__add_cstr(b, "<tr><td>");
      add_html(b, e.name, e.length);
      qv_buffer__add_cstr(b, " <a href='./");
      add_href(b, e.name, e.length);
      qv_buffer__add_cstr(b, "'><span class='qv_command'>(download)</span></a>");
      if (e.length > 4 && memcmp(e.name + e.length - 4, ".qvb", 4) == 0) {
        qv_buffer__add_cstr(b, " <a href='./");
        add_href(b, e.name, e.length);
        qv_buffer__add_cstr(b, "?json'><span class='qv_command'>(view as json)</span></a>");
      }
      qv_buffer__add_cstr(b, "</td><td>");
      qv_buffer__add_int(b, e.size, 0);
      qv_buffer__add_cstr(b, "</td><td>");
    }
    qv_log__add_timestamp(b, e.mtime_us);
    qv_buffer__add_cstr(b, "</td>");
    if (write) {
      // The name as a percent-encoded relative URL: no quote of the
      // attribute or of the script string can occur in it.
      qv_buffer__add_cstr(b, "<td><a href='#' onclick=\"delete_file('./");
      add_href(b, e.name, e.length);
      qv_buffer__add_cstr(b, "', this);return false;\"><span class='qv_command'>delete</span></a></td>");
    }
    qv_buffer__add_cstr(b, "</tr>");
  });
  qv_buffer__add_cstr(b, "</tbody></table></div></body></html>");
  qv_http__gen_ok_end(r, field);
}

// JSON (or, for a client that accepts application/octet-stream, binary
// values) of one File per entry.
void value_listing(qv_server_t *s, qv_request_t *r, const qv_file_path_t *p, DIR *d, qv_buffer_t *scratch) {
  const bool binary = (r->flags & QV_REQ_BINARY_ANSWER) != 0;
  const qv_program_t *prog = s->program;
  const uint32_t field = qv_http__gen_ok_header(r, binary ? QV_KIND_BINARY : QV_KIND_JSON);
  qv_buffer_t *b = &r->buffer;
  uint32_t count_at = 0, count = 0;
  if (binary) {
    // The writers of values reserve room beyond what they write: the size
    // is taken back to their cursor after each, or the room left between
    // and after the values would be sent as they are.
    b->cursor = b->data + b->size;
    qv_abi__save_header(prog->abi, b);
    b->size = (uint32_t)(b->cursor - b->data);
    const uint32_t array_index = prog->types.data[qv_core_Array].abi_index;
    qv_buffer__add_str(b, &array_index, 4);
    count_at = b->size;
    qv_buffer__add_str(b, &count, 4);
  } else {
    qv_buffer__add_char(b, '[');
  }
  scratch->size = 0;
  if (!(p->rel_length == 1 && p->rel[0] == '.')) {
    qv_buffer__add_str(scratch, p->rel, p->rel_length);
    qv_buffer__add_char(scratch, '/');
  }
  const uint32_t prefix = scratch->size;
  bool ok = true;
  walk(d, [&](const entry &e) {
    if (!ok) return;
    scratch->size = prefix;
    qv_buffer__add_str(scratch, e.name, e.length);
    qv_object_t *file = qv_io_file__create(s->machine, reinterpret_cast<const char *>(scratch->data), scratch->size,
                                           e.is_dir, e.size, e.mtime_us, nullptr);
    if (file == nullptr) {
      ok = false;
      return;
    }
    if (binary) {
      b->cursor = b->data + b->size;
      ok = qv_slot__save(reinterpret_cast<uint64_t>(file), QV_OBJECT, b, prog);
      b->size = (uint32_t)(b->cursor - b->data);
    } else {
      if (count != 0) qv_buffer__add_char(b, ',');
      (void)qv_render__take_error();
      qv_buffer__add_as_json(b, reinterpret_cast<uint64_t>(file), QV_OBJECT, prog);
      if (qv_render__take_error() != nullptr) ok = false;
    }
    count++;
    qv_object__un_mark(file, s->machine);
  });
  scratch->size = 0;
  if (!ok) return qv_http__gen_error_internal_error(r);
  if (binary)
    memcpy(b->data + count_at, &count, 4);
  else
    qv_buffer__add_char(b, ']');
  qv_http__gen_ok_end(r, field);
}

// Whether the storage path reaches the task folders that live in it:
// anything under "<user>/tasks", and for a deletion a user's folder itself
// (named by the user's id, it holds the user's "tasks"). Their files are
// what tasks run from and write to.
bool holds_task_folders(const qv_file_path_t *p, bool deleting) {
  const char *slash = static_cast<const char *>(memchr(p->rel, '/', p->rel_length));
  if (slash == nullptr) {
    bool digits = p->rel_length > 0;
    for (uint32_t i = 0; i < p->rel_length && digits; i++) digits = p->rel[i] >= '0' && p->rel[i] <= '9';
    return deleting && digits;
  }
  const char *second = slash + 1;
  const size_t rest = p->rel_length - (size_t)(second - p->rel);
  return rest >= 5 && memcmp(second, "tasks", 5) == 0 && (rest == 5 || second[5] == '/');
}

// The request's path as a storage path for PUT and DELETE, to be resolved
// beneath the caller's scope (see rebase); false when it is refused, names
// the storage itself or a temporary file.
bool storage_target(const qv_request_t *r, qv_file_path_t *p, qv_io_path_t *out) {
  if (!qv_server__decode_path(r, p) || (p->rel_length == 1 && p->rel[0] == '.')) return false;
  if (qv_server__names_upload_temp(p)) return false;
  memset(out, 0, offsetof(qv_io_path_t, given));
  memcpy(out->norm, p->rel, p->rel_length + 1);
  out->root = -1;
  out->rel = out->norm;
  out->rel_len = p->rel_length;
  out->len = p->rel_length;
  out->given[0] = '\0';
  return true;
}

// The target of a storage path: `rel` (a path of the request's decoded
// path, not of the target) beneath the folder `scope`.
void rebase(qv_io_path_t *t, int scope, const char *rel) {
  memmove(t->norm, rel, strlen(rel) + 1);
  t->root = scope;
  t->rel = t->norm;
  t->rel_len = (uint32_t)strlen(t->norm);
  t->len = t->rel_len;
}

void close_scope(const qv_server_t *s, int scope) {
  if (scope >= 0 && scope != s->storage_fd) close(scope);
}

void free_upload(qv_request_t *r) {
  qv_upload_t *u = r->upload;
  if (u->dir >= 0) close(u->dir);
  qv_free_tls(u, sizeof(qv_upload_t));
  r->upload = nullptr;
}

// Creates the temporary file of an upload to `name` in the open folder
// `parent`: false when the target exists and is not a regular file, or the
// file cannot be made.
bool start_upload(qv_request_t *r, int parent, const char *name) {
  const size_t length = strlen(name);
  if (length > NAME_MAX) return false;
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return false;
  qv_upload_t *u = static_cast<qv_upload_t *>(qv_malloc_tls(sizeof(qv_upload_t)));
  if (u == nullptr) return false;
  r->upload = u;
  u->dir = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  memcpy(u->name, name, length + 1);
  const uint32_t n = __atomic_add_fetch(&g_upload_counter, 1u, __ATOMIC_SEQ_CST);
  snprintf(u->temp, sizeof u->temp, "%s%ld-%u", QV_UPLOAD_TEMP_PREFIX, (long)getpid(), n);
  const int fd = u->dir >= 0 ? openat(u->dir, u->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666) : -1;
  if (fd < 0) {
    free_upload(r);
    return false;
  }
  r->file = fd;
  return true;
}

// An upload that could not be written (a full disk, for one): its
// temporary file goes, the target stays as it was, and the answer is 503
// with the reason as text. A body not read to its end is not read further:
// the connection ends with the answer.
void refuse_unwritten(qv_request_t *r, int cause) {
  qv_server__upload_abort(r);
  r->flags &= ~(uint32_t)QV_REQ_CONTINUE;
  if (r->body_done < r->content_length) r->flags &= ~(uint32_t)QV_REQ_KEEP_ALIVE;
  qv_http__gen_unavailable_because(r, "the upload could not be written", cause);
  r->phase = QV_PHASE_PLAIN;
  r->io_state = QV_IO_WRITE_BUFFER;
}

}  // namespace

extern "C" {

void qv_server__list_storage(qv_server_t *s, qv_request_t *r, const qv_file_path_t *p, int dir, qv_buffer_t *scratch) {
  DIR *d = fdopendir(dir);
  if (d == nullptr) {
    close(dir);
    return qv_http__gen_error_not_found(r);
  }
  if ((r->flags & QV_REQ_ACCEPT_HTML) != 0)
    html_listing(r, p, d);
  else
    value_listing(s, r, p, d, scratch);
  closedir(d);
}

void qv_server__qvb_view(qv_server_t *s, qv_request_t *r, int fd, const struct stat *st) {
  r->io_state = QV_IO_WRITE_BUFFER;
  const size_t size = (size_t)st->st_size;
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return qv_http__gen_error_internal_error(r);
  uint8_t *bytes = static_cast<uint8_t *>(map);
  qv_buffer_t in{bytes, (uint32_t)size, (uint32_t)size, bytes};
  const qv_program_t *prog = s->program;
  bool ok = size <= UINT32_MAX && qv_abi__check_header(prog->abi, &in) == QV_ABI_HEADER_OK;
  uint32_t field = 0;
  if (ok) field = qv_http__gen_ok_header(r, QV_KIND_JSON);
  while (ok && in.cursor < bytes + size) {
    qv_slot_t value;
    value.u = 0;
    const qv_type_t tag = qv_slot__load(&value, nullptr, &in, s->machine);
    if (tag == QV_DECODE_FAILED) {
      ok = false;
      break;
    }
    if (tag == QV_ANY) {
      qv_buffer__add_cstr(&r->buffer, "null\n");
      continue;
    }
    (void)qv_render__take_error();
    qv_buffer__add_as_json(&r->buffer, value.u, tag, prog);
    qv_buffer__add_char(&r->buffer, '\n');
    if (tag == QV_OBJECT && value.o != nullptr) qv_object__un_mark(value.o, s->machine);
    if (qv_render__take_error() != nullptr) {
      ok = false;
      break;
    }
  }
  munmap(map, size);
  if (!ok) return qv_http__gen_error_internal_error(r);
  qv_http__gen_ok_end(r, field);
}

bool qv_server__is_upload_temp(const char *name, uint32_t length) {
  const uint32_t n = (uint32_t)strlen(QV_UPLOAD_TEMP_PREFIX);
  return length >= n && memcmp(name, QV_UPLOAD_TEMP_PREFIX, n) == 0;
}

bool qv_server__names_upload_temp(const qv_file_path_t *p) {
  for (uint32_t at = 0; at < p->rel_length;) {
    uint32_t end = at;
    while (end < p->rel_length && p->rel[end] != '/') end++;
    if (qv_server__is_upload_temp(p->rel + at, end - at)) return true;
    at = end + 1;
  }
  return false;
}

int qv_server__storage_scope(const qv_server_t *s, const qv_request_t *r, const qv_file_path_t *p, bool write,
                             bool make, const char **rel) {
  const uint64_t own = write ? QV_PERM_FILES_WRITE : QV_PERM_FILES_READ;
  const uint64_t all = write ? QV_PERM_FILES_ALL_WRITE : QV_PERM_FILES_ALL_READ;
  if (s->storage_fd < 0) return -1;
  if ((r->token.flags & all) != 0) {
    *rel = p->rel;
    return s->storage_fd;
  }
  if ((r->token.flags & own) == 0) return -1;
  char folder[16];
  const int n = snprintf(folder, sizeof folder, "%u", (unsigned)r->token.user);
  if (p->rel_length < (uint32_t)n || memcmp(p->rel, folder, (size_t)n) != 0 ||
      (p->rel[n] != '\0' && p->rel[n] != '/'))
    return -1;
  // The folder itself, not a link planted in its place.
  struct stat st;
  if (fstatat(s->storage_fd, folder, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) return -1;
  int scope = qv_server__open_beneath(s->storage_fd, folder, &st);
  if (scope < 0 && make && errno == ENOENT && mkdirat(s->storage_fd, folder, 0777) == 0)
    scope = qv_server__open_beneath(s->storage_fd, folder, &st);
  if (scope >= 0 && !S_ISDIR(st.st_mode)) {
    close(scope);
    return -1;
  }
  *rel = p->rel[n] == '\0' ? "." : p->rel + n + 1;
  return scope;
}

int qv_server__process_put(qv_server_t *s, qv_request_t *r, qv_buffer_t *) {
  qv_file_path_t *p = static_cast<qv_file_path_t *>(qv_malloc_tls(sizeof(qv_file_path_t)));
  qv_io_path_t *target = static_cast<qv_io_path_t *>(qv_malloc_tls(sizeof(qv_io_path_t)));
  int result = p != nullptr && target != nullptr && storage_target(r, p, target) ? 1 : 0;
  // A path that ends with '/' names a folder: no file is written in its
  // place under another name.
  if (result == 1 && qv_file_path__names_dir(p)) result = 0;
  const char *rel = nullptr;
  const int scope = result == 1 ? qv_server__storage_scope(s, r, p, true, true, &rel) : -1;
  if (result == 1 && scope < 0) result = -1;
  if (result == 1 && holds_task_folders(p, false)) result = 0;
  if (result == 1) {
    rebase(target, scope, rel);
    const char *name = nullptr;
    const int parent = !qv_io_path__is_root(target) && qv_io_path__make_dirs(target, false) == 0
                           ? qv_io_path__open_parent(target, &name)
                           : -1;
    if (parent < 0 || !start_upload(r, parent, name)) result = 0;
    if (parent >= 0) qv_io_path__close_parent(target, parent);
  }
  close_scope(s, scope);
  if (p != nullptr) qv_free_tls(p, sizeof(qv_file_path_t));
  if (target != nullptr) qv_free_tls(target, sizeof(qv_io_path_t));
  if (result != 1) return result;
  r->body_done = 0;
  // The body bytes that came with the header.
  const uint64_t have = r->buffer.size > r->header_length ? r->buffer.size - r->header_length : 0;
  if (have > 0) {
    if (!qv_common__write_all(r->file, r->buffer.data + r->header_length, have)) {
      const int cause = errno != 0 ? errno : EIO;
      perror("upload write");
      r->body_done = (int64_t)have;
      refuse_unwritten(r, cause);
      return 2;
    }
    r->body_done = (int64_t)have;
  }
  r->buffer.size = 0;
  return 1;
}

int qv_server__upload_step(qv_server_t *, qv_request_t *r) {
  uint8_t chunk[65536];
  while (r->body_done < r->content_length) {
    const int64_t left = r->content_length - r->body_done;
    const ssize_t n = recv(r->socket, chunk, left < (int64_t)sizeof chunk ? (size_t)left : sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The client left before the whole body came: the target stays.
      r->flags |= QV_REQ_ERROR;
      qv_server__upload_abort(r);
      return -1;
    }
    r->body_done += n;
    if (!qv_common__write_all(r->file, chunk, (uint64_t)n)) {
      const int cause = errno != 0 ? errno : EIO;
      perror("upload write");
      refuse_unwritten(r, cause);
      return 1;
    }
  }
  // The whole body: on disk before it replaces the target, and the
  // replacement on disk before the answer.
  qv_upload_t *u = r->upload;
  errno = 0;
  bool ok = u != nullptr && fsync(r->file) == 0;
  int cause = ok ? 0 : errno;
  if (close(r->file) != 0 && ok) {
    ok = false;
    cause = errno;
  }
  r->file = -1;
  if (ok && renameat(u->dir, u->temp, u->dir, u->name) != 0) {
    ok = false;
    cause = errno;
  }
  if (!ok) {
    perror("upload rename");
    refuse_unwritten(r, cause != 0 ? cause : EIO);
    return 1;
  }
  fsync(u->dir);
  free_upload(r);
  r->flags &= ~(uint32_t)QV_REQ_CONTINUE;
  r->phase = QV_PHASE_PLAIN;
  qv_http__gen_ok(r, QV_KIND_JSON, 4);
  qv_buffer__add_cstr(&r->buffer, "true");
  r->io_state = QV_IO_WRITE_BUFFER;
  return 1;
}

void qv_server__clean_upload_temps(int dir, uint32_t depth) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0) close(fd);
    return;
  }
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && qv_server__is_upload_temp(e->d_name, (uint32_t)strlen(e->d_name))) {
      unlinkat(fd, e->d_name, 0);
    } else if (S_ISDIR(st.st_mode) && depth < 64) {
      const int sub = openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        qv_server__clean_upload_temps(sub, depth + 1);
        close(sub);
      }
    }
  }
  closedir(d);
}

void qv_server__upload_abort(qv_request_t *r) {
  if (r->file >= 0) close(r->file);
  r->file = -1;
  if (r->upload == nullptr) return;
  if (r->upload->dir >= 0) unlinkat(r->upload->dir, r->upload->temp, 0);
  free_upload(r);
}

void qv_server__process_delete(qv_server_t *s, qv_request_t *r, qv_buffer_t *) {
  r->io_state = QV_IO_WRITE_BUFFER;
  qv_file_path_t *p = static_cast<qv_file_path_t *>(qv_malloc_tls(sizeof(qv_file_path_t)));
  qv_io_path_t *target = static_cast<qv_io_path_t *>(qv_malloc_tls(sizeof(qv_io_path_t)));
  const char *rel = nullptr;
  int scope = -1;
  if (p == nullptr || target == nullptr) {
    qv_http__gen_error_service_unavailable(r);
  } else if (!qv_server__decode_path(r, p)) {
    qv_http__gen_error_not_found(r);
  } else if (!storage_target(r, p, target) || holds_task_folders(p, true) ||
             (scope = qv_server__storage_scope(s, r, p, true, false, &rel)) < 0 ||
             (rebase(target, scope, rel), qv_io_path__is_root(target))) {
    qv_http__gen_error_unauthorized(r);
  } else {
    const char *name = nullptr;
    const int parent = qv_io_path__open_parent(target, &name);
    const bool removed = parent >= 0 && qv_io_file__remove_tree(parent, name, std::string(p->rel));
    qv_io_path__close_parent(target, parent);
    if (removed) {
      qv_http__gen_ok(r, QV_KIND_JSON, 4);
      qv_buffer__add_cstr(&r->buffer, "true");
    } else {
      qv_http__gen_error_not_found(r);
    }
  }
  close_scope(s, scope);
  if (p != nullptr) qv_free_tls(p, sizeof(qv_file_path_t));
  if (target != nullptr) qv_free_tls(target, sizeof(qv_io_path_t));
}

}  // extern "C"
