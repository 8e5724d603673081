// GET of static files: the web roots (the webroot option's directory, then
// the install root's webroot) and the files of the upload storage, the
// login page for clients without the web permission, ETags, byte windows,
// and the request paths' decoding. Every lookup is resolved by the kernel
// beneath its root, so neither "..", an absolute path nor a symbolic link
// planted inside a root reaches a file outside it.
#include "server/static_files.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

#include "foundation/dir.h"
#include "foundation/os.h"
#include "qv/memory.h"

namespace {

int open_root(int root, const char *rel, uint64_t flags, uint64_t resolve = 0) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  long fd;
  do {
    fd = syscall(SYS_openat2, root, rel, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return (int)fd;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal query value; -1 when it has no digits or a leading '-'. A value
// past the largest number is that number: an offset beyond every file, a
// window as large as any.
int64_t query_number(const char *v, uint32_t n) {
  int64_t x = 0;
  uint32_t i = 0;
  for (; i < n && v[i] >= '0' && v[i] <= '9'; i++) {
    const int digit = v[i] - '0';
    x = x > (INT64_MAX - digit) / 10 ? INT64_MAX : x * 10 + digit;
  }
  return i == 0 ? -1 : x;
}

void parse_query(const char *q, uint32_t n, qv_file_path_t *out) {
  uint32_t at = 0;
  while (at <= n) {
    uint32_t end = at;
    while (end < n && q[end] != '&') end++;
    const char *item = q + at;
    const uint32_t length = end - at;
    out->json = length == 4 && memcmp(item, "json", 4) == 0;
    if (length > 7 && memcmp(item, "offset=", 7) == 0) out->offset = query_number(item + 7, length - 7);
    if (length > 4 && memcmp(item, "max=", 4) == 0) out->max = query_number(item + 4, length - 4);
    at = end + 1;
  }
}

// Whether the directory `dir` is the directory `root` or lies beneath it:
// the walk up from `dir` by ".." meets `root` before the top.
bool holds(int root, int dir) {
  struct stat r, d;
  if (fstat(root, &r) != 0 || fstat(dir, &d) != 0) return false;
  int at = dup(dir);
  bool found = false;
  for (int depth = 0; at >= 0 && depth < 4096; depth++) {
    if (d.st_dev == r.st_dev && d.st_ino == r.st_ino) {
      found = true;
      break;
    }
    const int up = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat u;
    const bool top = up < 0 || fstat(up, &u) != 0 || (u.st_dev == d.st_dev && u.st_ino == d.st_ino);
    close(at);
    at = up;
    if (top) break;
    d = u;
  }
  if (at >= 0) close(at);
  return found;
}

// A regular file or a directory beneath `root`, read-only; -1 for anything
// else. The descriptor keeps the O_NONBLOCK it was opened with (which reads
// of a regular file ignore); qv_server__answer_file clears it before the
// file is sent from.
int open_file(int root, const char *rel, struct stat *st, uint64_t resolve) {
  const int fd = open_root(root, rel, O_RDONLY | O_NONBLOCK, resolve);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the bytes [start, end) of `fd` onto the end of the buffer. False,
// the buffer's size unchanged, when the file no longer holds them all (it
// was cut meanwhile), cannot be read or the room cannot be had.
bool read_window(qv_buffer_t *b, int fd, int64_t start, int64_t end) {
  const uint32_t n = (uint32_t)(end - start);
  if (!qv_buffer__try_prepare(b, n)) return false;
  uint32_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, b->data + b->size + done, n - done, (off_t)(start + done));
    if (got > 0) {
      done += (uint32_t)got;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
  b->size += n;
  return true;
}

bool is_data(const qv_server_t *s, int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (uint64_t)st.st_dev == s->data_dev && (uint64_t)st.st_ino == s->data_ino;
}

// A web file or directory beneath a root, as qv_server__open_beneath opens
// it. A root that holds the data directory (root bit `which`) is walked
// without symbolic links, and a path that is or passes through the data
// directory is not found: its key, policy and store are never served.
int open_web(const qv_server_t *s, int root, uint32_t which, const char *rel, uint32_t length, struct stat *st) {
  if ((s->data_roots & which) == 0) return open_file(root, rel, st, 0);
  char prefix[PATH_MAX];
  if (length >= sizeof prefix) return -1;
  memcpy(prefix, ".", 2);
  for (uint32_t i = 0; i <= length; i++) {
    if (i > 0 && i < length && rel[i] != '/') continue;
    if (i > 0) {
      memcpy(prefix, rel, i);
      prefix[i] = '\0';
    }
    const int fd = open_root(root, prefix, O_PATH, RESOLVE_NO_SYMLINKS);
    if (fd < 0) return -1;
    const bool data = is_data(s, fd);
    close(fd);
    if (data) return -1;
  }
  return open_file(root, prefix, st, RESOLVE_NO_SYMLINKS);
}

// The login page of clients without web, files.read and files.all.read: its
// descriptor and status, or -1.
int login_page(const qv_server_t *s, struct stat *st) {
  const int roots[] = {s->webroot_fd, s->install_webroot_fd};
  for (uint32_t k = 0; k < 2; k++) {
    if (roots[k] < 0) continue;
    const int fd = open_web(s, roots[k], 1u << k, "login.html", 10, st);
    if (fd >= 0) return fd;
  }
  return -1;
}

void send_file(qv_request_t *r, int fd, uint32_t kind, const struct stat *st, int64_t start, int64_t end) {
  const int64_t etag = qv_server__etag(st);
  if ((r->flags & QV_REQ_ETAG) != 0 && r->etag == etag) {
    close(fd);
    qv_http__gen_files_unchanged(r, kind, etag);
    return;
  }
  qv_http__gen_files(r, kind, end - start, etag);
  qv_server__answer_file(r, fd, start, end);
}

}  // namespace

extern "C" {

bool qv_server__open_roots(qv_server_t *s, const char *webroot) {
  s->storage_fd = open_root(AT_FDCWD, "qvdata/files", O_PATH | O_DIRECTORY);
  if (s->storage_fd < 0) {
    perror("can't open upload storage qvdata/files");
    return false;
  }
  qv_server__clean_upload_temps(s->storage_fd, 0);
  if (webroot != nullptr) {
    s->webroot_fd = open(webroot, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (s->webroot_fd < 0) {
      printf("webroot is not a directory %s\n", webroot);
      return false;
    }
  }
  qv_hal_dir_t install;
  qv_hal_dir__init(&install);
  qv_buffer_t buf = {};
  if (qv_hal_dir__open_self(&install, &buf, "") >= 0 && install.descriptor >= 0)
    s->install_webroot_fd = open_root(install.descriptor, "webroot", O_PATH | O_DIRECTORY);
  qv_hal_dir__close(&install);
  if (buf.data != nullptr) qv_free_tls(buf.data, buf.capacity);
  s->data_dev = s->data_ino = 0;
  s->data_roots = 0;
  const int data = open("qvdata", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (data >= 0 && fstat(data, &st) == 0) {
    s->data_dev = (uint64_t)st.st_dev;
    s->data_ino = (uint64_t)st.st_ino;
    if (s->webroot_fd >= 0 && holds(s->webroot_fd, data)) s->data_roots |= 1;
    if (s->install_webroot_fd >= 0 && holds(s->install_webroot_fd, data)) s->data_roots |= 2;
  }
  if (data >= 0) close(data);
  return true;
}

void qv_server__close_roots(qv_server_t *s) {
  for (int32_t *fd : {&s->storage_fd, &s->webroot_fd, &s->install_webroot_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool qv_server__decode_path(const qv_request_t *r, qv_file_path_t *out) {
  out->slash = out->storage = out->json = 0;
  out->offset = out->max = -1;
  const char *raw = reinterpret_cast<const char *>(r->buffer.data + r->path_offset);
  uint32_t n = r->path_length;
  // The query is split off before decoding, so that an encoded '?' stays
  // part of a name.
  const char *question = static_cast<const char *>(memchr(raw, '?', n));
  if (question != nullptr) {
    parse_query(question + 1, (uint32_t)(raw + n - question - 1), out);
    n = (uint32_t)(question - raw);
  }
  if (n >= PATH_MAX) return false;
  char text[PATH_MAX];
  uint32_t length = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (raw[i] == '%' && i + 2 < n && is_hex(raw[i + 1]) && is_hex(raw[i + 2])) {
      auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
      text[length++] = (char)(v(raw[i + 1]) * 16 + v(raw[i + 2]));
      i += 2;
    } else {
      text[length++] = raw[i];
    }
  }
  text[length] = '\0';
  // A NUL would cut the name that the kernel sees.
  if (memchr(text, '\0', length) != nullptr) return false;
  uint32_t at = 0;
  while (at < length && text[at] == ' ') at++;
  while (at < length && (text[at] == '/' || text[at] == ' ')) {
    if (text[at] == '/') out->slash = 1;
    at++;
  }
  if (length - at >= 2 && strstr(text + at, "..") != nullptr) return false;
  // The storage is "files" itself and what lies below "files/"; other
  // names that begin with those letters are web paths.
  if (length - at >= 5 && memcmp(text + at, "files", 5) == 0 && (length - at == 5 || text[at + 5] == '/')) {
    out->storage = 1;
    at += 5;
    if (at < length) {
      out->slash = 1;
      at++;
    } else {
      out->slash = 0;
    }
  }
  out->decoded_length = length - at;
  memcpy(out->decoded, text + at, out->decoded_length + 1);
  // Normalised: every run of '/' is one separator, "." components go; a
  // name after the prefix that begins with '/' stays below the root.
  uint32_t k = 0;
  for (uint32_t i = 0; i < out->decoded_length;) {
    while (i < out->decoded_length && out->decoded[i] == '/') i++;
    const uint32_t start = i;
    while (i < out->decoded_length && out->decoded[i] != '/') i++;
    const uint32_t c = i - start;
    if (c == 0 || (c == 1 && out->decoded[start] == '.')) continue;
    if (k > 0) out->rel[k++] = '/';
    memcpy(out->rel + k, out->decoded + start, c);
    k += c;
  }
  if (k == 0) out->rel[k++] = '.';
  out->rel[k] = '\0';
  out->rel_length = k;
  return true;
}

bool qv_file_path__names_dir(const qv_file_path_t *p) {
  if (p->decoded_length == 0) return p->slash != 0;
  return p->decoded[p->decoded_length - 1] == '/';
}

int qv_server__open_beneath(int root, const char *rel, struct stat *st) {
  const int fd = open_file(root, rel, st, 0);
  // Opened with O_NONBLOCK alone of the flags F_SETFL changes: setting
  // none clears it without reading them first.
  if (fd >= 0 && S_ISREG(st->st_mode)) fcntl(fd, F_SETFL, 0);
  return fd;
}

void qv_server__answer_file(qv_request_t *r, int fd, int64_t start, int64_t end) {
  // A small window leaves in the head's send, and the file is closed at
  // once: no second send, and no descriptor held while it goes out.
  if (end - start <= QV_SERVER_INLINE_FILE && read_window(&r->buffer, fd, start, end)) {
    close(fd);
    r->buffer.cursor = r->buffer.data;
    return;
  }
  r->buffer.cursor = r->buffer.data;
  // Sent from the file: the O_NONBLOCK it may have been opened with (the
  // only flag F_SETFL changes that these opens set) is cleared, so that
  // sendfile waits for pages the disk has not given yet.
  fcntl(fd, F_SETFL, 0);
  r->file = fd;
  r->body_done = start;
  r->content_length = end;
}

void qv_server__redirect_to_dir(qv_request_t *r, const qv_file_path_t *p) {
  char location[3 * PATH_MAX + 8];
  uint32_t n = 0;
  if (p->decoded_length == 0) {
    memcpy(location, "files/", 6);
    n = 6;
  } else {
    // The client replaces the last segment of the path as it sent it: an
    // encoded '/' there is part of that segment, so the name given back is
    // that whole segment decoded, not the last component of the decoded
    // path ("a%2Fdocs" stands for "a/docs", and "docs/" in its place would
    // name another directory).
    const char *raw = reinterpret_cast<const char *>(r->buffer.data + r->path_offset);
    uint32_t end = r->path_length;
    const char *question = static_cast<const char *>(memchr(raw, '?', end));
    if (question != nullptr) end = (uint32_t)(question - raw);
    uint32_t start = end;
    while (start > 0 && raw[start - 1] != '/') start--;
    char last[PATH_MAX];
    uint32_t length = 0;
    for (uint32_t i = start; i < end && length < sizeof last; i++) {
      if (raw[i] == '%' && i + 2 < end && is_hex(raw[i + 1]) && is_hex(raw[i + 2])) {
        auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        last[length++] = (char)(v(raw[i + 1]) * 16 + v(raw[i + 2]));
        i += 2;
      } else {
        last[length++] = raw[i];
      }
    }
    static const char digits[] = "0123456789ABCDEF";
    // Letters, digits and "-._~" only stay as they are: a name such as
    // "\\host" or "https:host" would otherwise send the browser to another
    // site (it reads a backslash as a slash, and a scheme before a ':').
    for (const char *c = last; c < last + length; c++) {
      const uint8_t b = (uint8_t)*c;
      const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                         b == '.' || b == '_' || b == '~';
      if (!plain) {
        location[n++] = '%';
        location[n++] = digits[b >> 4];
        location[n++] = digits[b & 15];
      } else {
        location[n++] = (char)b;
      }
    }
    location[n++] = '/';
  }
  qv_http__gen_redirect(r, location, n);
}

uint32_t qv_server__content_kind(const char *name, uint32_t length) {
  static const struct {
    const char *ext;
    uint32_t kind;
  } kKinds[] = {{"html", 1}, {"htm", 1}, {"jpg", 3},  {"jpeg", 3}, {"png", 4},  {"ico", 5},   {"svg", 6},
                {"js", 7},   {"json", 8}, {"map", 8}, {"css", 2},  {"eot", 9},  {"pdf", 12}, {"woff", 10},
                {"woff2", 11}, {"pbf", 14}};
  const char *dot = nullptr;
  for (uint32_t i = 0; i < length; i++)
    if (name[i] == '.') dot = name + i;
  if (dot == nullptr) return QV_KIND_BINARY;
  const uint32_t n = (uint32_t)(name + length - dot - 1);
  for (const auto &k : kKinds)
    if (strlen(k.ext) == n && memcmp(k.ext, dot + 1, n) == 0) return k.kind;
  return QV_KIND_BINARY;
}

int64_t qv_server__etag(const struct stat *st) {
  return (int64_t)st->st_mtim.tv_sec * 1000000 + st->st_mtim.tv_nsec / 1000;
}

void qv_server__process_get(qv_request_t *r, qv_server_t *s, qv_buffer_t *scratch) {
  r->io_state = QV_IO_WRITE_BUFFER;
  const uint64_t flags = r->token.flags;
  struct stat st;
  // The login page is for clients that may read nothing here: neither the
  // web root nor any file of the storage (their own or all of it).
  if ((flags & (QV_PERM_WEB | QV_PERM_FILES_READ | QV_PERM_FILES_ALL_READ)) == 0) {
    const int fd = login_page(s, &st);
    if (fd >= 0) {
      if (!S_ISREG(st.st_mode)) {
        close(fd);
        return qv_http__gen_error_not_found(r);
      }
      r->flags |= QV_REQ_NO_STORE;
      qv_http__gen_ok(r, QV_KIND_HTML, st.st_size);
      qv_server__answer_file(r, fd, 0, st.st_size);
      return;
    }
  }
  qv_file_path_t *p = static_cast<qv_file_path_t *>(qv_malloc_tls(sizeof(qv_file_path_t)));
  if (p == nullptr) return qv_http__gen_error_service_unavailable(r);
  int fd = -1;
  bool regular = false;
  if (!qv_server__decode_path(r, p)) {
    qv_http__gen_error_not_found(r);
  } else if (p->storage) {
    // Temporary files of uploads are never served.
    const char *rel = nullptr;
    const int scope = qv_server__names_upload_temp(p) ? -1 : qv_server__storage_scope(s, r, p, false, false, &rel);
    if (scope >= 0) fd = open_file(scope, rel, &st, 0);
    if (scope >= 0 && scope != s->storage_fd) close(scope);
    if (fd < 0) {
      qv_http__gen_error_not_found(r);
    } else if (S_ISDIR(st.st_mode) && !qv_file_path__names_dir(p)) {
      close(fd);
      qv_server__redirect_to_dir(r, p);
    } else if (S_ISDIR(st.st_mode)) {
      qv_server__list_storage(s, r, p, fd, scratch);
    } else {
      regular = true;
    }
  } else {
    uint32_t which = 0;
    if ((flags & QV_PERM_WEB) != 0) {
      const int roots[] = {s->webroot_fd, s->install_webroot_fd};
      for (uint32_t k = 0; k < 2 && fd < 0; k++) {
        if (roots[k] < 0) continue;
        which = 1u << k;
        fd = open_web(s, roots[k], which, p->rel, p->rel_length, &st);
      }
    }
    if (fd < 0) {
      qv_http__gen_error_not_found(r);
    } else if (S_ISDIR(st.st_mode) && !qv_file_path__names_dir(p)) {
      close(fd);
      qv_server__redirect_to_dir(r, p);
    } else if (S_ISDIR(st.st_mode)) {
      // Beneath a root that holds the data directory, not through a link.
      const int index = open_file(fd, "index.html", &st, (s->data_roots & which) != 0 ? RESOLVE_NO_SYMLINKS : 0);
      close(fd);
      if (index < 0 || !S_ISREG(st.st_mode)) {
        if (index >= 0) close(index);
        qv_http__gen_error_not_found(r);
      } else {
        send_file(r, index, QV_KIND_HTML, &st, 0, st.st_size);
      }
    } else {
      regular = true;
    }
  }
  if (regular) {
    // A regular file: the window asked for, then its kind.
    const int64_t size = st.st_size;
    const int64_t start = p->offset > 0 ? (p->offset < size ? p->offset : size) : 0;
    int64_t end = size;
    if (p->max > 0 && p->max < size - start) end = start + p->max;
    const uint32_t kind = qv_server__content_kind(p->rel, p->rel_length);
    const bool qvb = p->rel_length > 4 && memcmp(p->rel + p->rel_length - 4, ".qvb", 4) == 0;
    // Pages and drawings of the upload storage are the clients' own: a
    // script in one would act with the rights of whoever opened it.
    if (p->storage && (kind == QV_KIND_HTML || kind == QV_KIND_SVG)) r->flags |= QV_REQ_SANDBOX;
    if (qvb && p->json && size >= 8)
      qv_server__qvb_view(s, r, fd, &st);
    else
      send_file(r, fd, kind, &st, start, end);
  }
  qv_free_tls(p, sizeof(qv_file_path_t));
}

}  // extern "C"
