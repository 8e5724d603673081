// Parsing a request's header and routing the request: CORS, errors, calls
// of exposed functions (answered here when reserved, queued otherwise).
#include <string.h>

#include "cli/globals.h"
#include "qv/log.h"
#include "qv/render.h"
#include "qv/std_types.h"
#include "server/server.h"

namespace {

struct method_word {
  const char *word;
  uint32_t length;
  int32_t method;
};
const method_word kMethods[] = {
    {"GET", 3, QV_METHOD_GET},         {"PUT", 3, QV_METHOD_PUT},         {"HEAD", 4, QV_METHOD_HEAD},
    {"POST", 4, QV_METHOD_POST},       {"TRACE", 5, QV_METHOD_TRACE},     {"DELETE", 6, QV_METHOD_DELETE},
    {"CONNECT", 7, QV_METHOD_CONNECT}, {"OPTIONS", 7, QV_METHOD_OPTIONS},
};
const char *const kMethodNames[] = {" GET ", " HEAD ", " POST ", " PUT ", " DELETE ", " CONNECT ", " OPTIONS ", " TRACE "};

constexpr uint32_t kFilesWrite = 11, kFilesAllWrite = 13;

bool equals(const char *value, uint32_t length, const char *text) {
  return strlen(text) == length && memcmp(value, text, length) == 0;
}

bool starts(const char *value, uint32_t length, const char *text) {
  const size_t n = strlen(text);
  return length >= n && memcmp(value, text, n) == 0;
}

// A token that does not hold (expired, of an earlier key, not a token at
// all) leaves the request as it was: a stale session cookie that a browser
// sends beside a valid token, before or after it, takes nothing away.
void parse_token(qv_server_t *s, qv_request_t *r, const char *text, uint32_t length, qv_buffer_t *scratch) {
  qv_token_t token = r->token;
  if (qv_server_security__token_parse(&token, text, length, scratch, s)) {
    r->token = token;
    r->token_length = 0;
    r->flags |= QV_REQ_TOKEN;
    // Kept for a password change made by this call: it names the token of
    // the change.
    const uint8_t *at = reinterpret_cast<const uint8_t *>(text);
    if (at >= r->buffer.data && at + length <= r->buffer.data + r->buffer.size) {
      r->token_offset = (uint32_t)(at - r->buffer.data);
      r->token_length = length;
    }
  }
}

// The items of a cookie value; the one named quivane carries the token.
void parse_cookie(qv_server_t *s, qv_request_t *r, const char *v, uint32_t n, qv_buffer_t *scratch) {
  uint32_t at = 0;
  while (n - at >= 9) {
    uint32_t end = at;
    while (end < n && v[end] != ';') end++;
    if (end - at > 8 && memcmp(v + at, "quivane=", 8) == 0) parse_token(s, r, v + at + 8, end - at - 8, scratch);
    at = end + 1;
    while (at < n && v[at] == ' ') at++;
    if (at >= n) break;
  }
}

enum header_result { kHeaderOk, kHeaderBad, kHeaderTooLarge, kHeaderNotImplemented };

// One header line (name lower-cased in place). Unknown names are ignored.
header_result header(qv_server_t *s, qv_request_t *r, char *name, uint32_t name_length, const char *v, uint32_t n,
                     qv_buffer_t *scratch) {
  for (uint32_t i = 0; i < name_length; i++)
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = (char)(name[i] - 'A' + 'a');
  if (equals(name, name_length, "content-type")) {
    if (equals(v, n, "application/octet-stream")) r->flags |= QV_REQ_BINARY_BODY;
  } else if (equals(name, name_length, "accept")) {
    if (equals(v, n, "application/octet-stream"))
      r->flags |= QV_REQ_BINARY_ANSWER;
    else if (n > 8 && starts(v, n, "text/html"))
      r->flags |= QV_REQ_ACCEPT_HTML;
  } else if (equals(name, name_length, "cookie")) {
    if (n > 8) parse_cookie(s, r, v, n, scratch);
  } else if (equals(name, name_length, "expect")) {
    if (equals(v, n, "100-continue")) r->flags |= QV_REQ_CONTINUE;
  } else if (equals(name, name_length, "content-length")) {
    // Digits only; a length past the body limit is refused before any of
    // the body is read.
    uint64_t length = 0;
    for (uint32_t i = 0; i < n; i++) {
      if (v[i] < '0' || v[i] > '9') return kHeaderBad;
      length = length * 10 + (uint64_t)(v[i] - '0');
      // An upload goes to its file as it comes: no bound in memory.
      if (length > QV_SERVER_MAX_BODY && (r->method != QV_METHOD_PUT || length > (1ull << 50))) return kHeaderTooLarge;
    }
    // Two lengths that disagree leave the end of the body in doubt.
    if ((r->flags & QV_REQ_CONTENT_LENGTH) != 0 && (uint64_t)r->content_length != length) return kHeaderBad;
    r->flags |= QV_REQ_CONTENT_LENGTH;
    r->content_length = (int64_t)length;
  } else if (equals(name, name_length, "transfer-encoding")) {
    // Bodies are framed by Content-Length only: a body in another framing
    // (chunks) would be read as the start of the next request.
    return kHeaderNotImplemented;
  } else if (equals(name, name_length, "authorization")) {
    parse_token(s, r, v, n, scratch);
  } else if (equals(name, name_length, "if-none-match")) {
    if (n >= 3 && v[0] == '"' && v[n - 1] == '"') {
      int64_t etag = 0;
      bool digits = true;
      for (uint32_t i = 1; i + 1 < n && digits; i++) {
        if (v[i] < '0' || v[i] > '9' || etag > (INT64_MAX - 9) / 10)
          digits = false;
        else
          etag = etag * 10 + (v[i] - '0');
      }
      if (digits) {
        r->flags |= QV_REQ_ETAG;
        r->etag = etag;
      }
    }
  } else if (equals(name, name_length, "connection")) {
    if (equals(v, n, "keep-alive") || equals(v, n, "Keep-Alive"))
      r->flags |= QV_REQ_KEEP_ASKED;
    else if (equals(v, n, "close") || equals(v, n, "Close"))
      r->flags |= QV_REQ_CLOSE;
  }
  return kHeaderOk;
}

void trace_request(qv_server_t *s, qv_request_t *r, qv_buffer_t *line) {
  qv_server__trace_head(line);
  qv_buffer__add_char(line, ' ');
  qv_buffer__add_int(line, r->token.user, 0);
  qv_buffer__add_cstr(line, kMethodNames[r->method]);
  if (qv_global_log_tty != 0) qv_buffer__add_cstr(line, "\033[0m");
  qv_server__trace_text(line, r->buffer.data + r->path_offset, r->path_length);
  qv_buffer__add_char(line, '\n');
  qv_server__write_log(s, line);
  line->size = 0;
}

// An answer built before the request's body was read: when the body is not
// all buffered, what follows on the connection is the rest of it, so the
// connection ends with the answer (once the rest is drained).
void answer(qv_request_t *r, void (*builder)(qv_request_t *)) {
  if ((uint64_t)r->header_length + (uint64_t)r->content_length > r->buffer.size) {
    r->flags &= ~(uint32_t)QV_REQ_KEEP_ALIVE;
    r->flags |= QV_REQ_DRAIN;
  }
  builder(r);
  r->io_state = QV_IO_WRITE_BUFFER;
}

void refuse_permission(qv_request_t *r) {
  answer(r, r->token.user != 0 ? qv_http__gen_error_forbidden : qv_http__gen_error_unauthorized);
}

void route_call(qv_server_t *s, qv_request_t *r) {
  const char *path = reinterpret_cast<const char *>(r->buffer.data + r->path_offset);
  uint32_t n = r->path_length;
  while (n > 0 && (*path == '/' || *path == ' ')) {
    path++;
    n--;
  }
  const qv_program_t *p = s->program;
  const uint32_t index = n == 0 ? 0 : qv_program__resolve_uri(p, path, n);
  const qv_program_function_t *f = index != 0 && index < p->functions.size ? &p->functions.data[index] : nullptr;
  if (f == nullptr || !f->is_exposed || (f->owner != 0 && !f->is_static)) {
    answer(r, qv_http__gen_error_not_found);
    return;
  }
  // SecurityEntity::set also takes a caller with policy.write: the native
  // lets it replace its own entity only, without raising its rights.
  const bool own_entity = index == s->entity_set && (r->token.flags & QV_PERM_POLICY_WRITE) != 0;
  if ((r->token.flags & f->permissions) == 0 && !own_entity) {
    refuse_permission(r);
    return;
  }
  r->function = index;
  // A task's body becomes its parameters file once it is read.
  r->phase = f->is_task ? QV_PHASE_TASK : QV_PHASE_CALL;
  r->io_state = QV_IO_READ_BODY;
}

}  // namespace

extern "C" {

void qv_request__refuse_head(qv_request_t *r, bool bare_lf) {
  const char *d = reinterpret_cast<const char *>(r->buffer.data);
  const uint32_t n = r->buffer.size;
  void (*builder)(qv_request_t *) = qv_http__gen_error_bad_request;
  if (!bare_lf && memchr(d, '\n', n) != nullptr) {
    builder = qv_http__gen_error_head_too_large;
  } else if (!bare_lf) {
    // Still in the request line: past a method word, the path goes on.
    for (const method_word &m : kMethods) {
      if (n > m.length && memcmp(d, m.word, m.length) == 0 && d[m.length] == ' ') {
        builder = qv_http__gen_error_uri_too_long;
        break;
      }
    }
  }
  // What follows on the connection is not read: it ends with the answer
  // (once what the client still sends is drained).
  r->header_length = n;
  r->flags &= ~(uint32_t)QV_REQ_KEEP_ALIVE;
  r->flags |= QV_REQ_ERROR | QV_REQ_DRAIN;
  builder(r);
  r->io_state = QV_IO_WRITE_BUFFER;
}

void qv_request__parse_and_route(qv_server_t *s, qv_request_t *r, qv_buffer_t *scratch) {
  char *d = reinterpret_cast<char *>(r->buffer.data);
  const uint32_t end = r->header_length;
  uint32_t at = 0;
  // Request line: method, one space, path, the version.
  int32_t method = -1;
  for (const method_word &m : kMethods) {
    if (end - at > m.length && memcmp(d, m.word, m.length) == 0) {
      method = m.method;
      at = m.length;
      break;
    }
  }
  // Lines end in CR LF only. A CR or an LF alone inside the head is a line
  // end to some other readers of HTTP (a proxy in front of this server):
  // a header after it, such as a Content-Length, would frame the body for
  // them and not here, and the two would part on where the next request
  // begins.
  bool bare = false;
  for (uint32_t i = 0; i < end && !bare; i++) {
    if (d[i] == '\r') bare = i + 1 >= end || d[i + 1] != '\n';
    if (d[i] == '\n') bare = i == 0 || d[i - 1] != '\r';
  }
  if (method < 0 || d[at] != ' ' || bare) {
    r->header_length = r->buffer.size;  // nothing of this connection is read further
    r->flags |= QV_REQ_ERROR | QV_REQ_DRAIN;
    answer(r, qv_http__gen_error_bad_request);
    return;
  }
  r->method = method;
  at++;
  r->path_offset = at;
  while (at < end && d[at] != ' ' && d[at] != '\r' && d[at] != '\n') at++;
  r->path_length = at - r->path_offset;
  uint32_t line_end = at;
  while (line_end + 1 < end && !(d[line_end] == '\r' && d[line_end + 1] == '\n')) line_end++;
  // The path ends the line but for one blank and the version: a second
  // blank (a path with a blank in it) or no version at all is read
  // differently by other readers of HTTP, and a version of another major
  // number frames its messages in another way.
  const char *version = d + at;
  const bool versioned = line_end - at == 9 && memcmp(version, " HTTP/", 6) == 0 && version[6] >= '0' &&
                         version[6] <= '9' && version[7] == '.' && version[8] >= '0' && version[8] <= '9';
  if (!versioned || version[6] != '1') {
    r->header_length = r->buffer.size;  // nothing of this connection is read further
    r->flags |= QV_REQ_ERROR | QV_REQ_DRAIN;
    answer(r, versioned ? qv_http__gen_error_version_not_supported : qv_http__gen_error_bad_request);
    return;
  }
  if (version[8] != '0') r->flags |= QV_REQ_HTTP11;
  at = line_end + 2;

  // Header lines up to the blank line.
  header_result result = kHeaderOk;
  while (at + 2 <= end && result == kHeaderOk) {
    uint32_t e = at;
    while (e + 1 < end && !(d[e] == '\r' && d[e + 1] == '\n')) e++;
    if (e == at) break;
    d[e] = 0;
    // A line that begins with a blank (the folded continuation of the line
    // before) or a name with a blank or a control byte (a NUL) before its
    // ':' is read differently by other readers of HTTP: one in front of
    // this server could take a "Content-Length : 5" or a folded
    // Transfer-Encoding for the framing of the body while this server
    // ignored it, and the two would part on where the next request begins.
    // Such a head is refused.
    if (d[at] == ' ' || d[at] == '\t') {
      result = kHeaderBad;
      break;
    }
    char *colon = static_cast<char *>(memchr(d + at, ':', e - at));
    if (colon != nullptr) {
      const uint32_t name_length = (uint32_t)(colon - (d + at));
      bool odd = false;
      for (uint32_t i = 0; i < name_length && !odd; i++) odd = (uint8_t)d[at + i] <= ' ' || (uint8_t)d[at + i] == 0x7f;
      if (odd) {
        result = kHeaderBad;
        break;
      }
      uint32_t v = (uint32_t)(colon - d) + 1;
      while (v < e && (d[v] == ' ' || d[v] == '\t')) v++;
      uint32_t ve = e;
      while (ve > v && (d[ve - 1] == ' ' || d[ve - 1] == '\t')) ve--;
      // Trailing blanks of a Content-Length stay: they are not digits.
      if (name_length == 14 && strncasecmp(d + at, "content-length", 14) == 0) ve = e;
      result = header(s, r, d + at, name_length, d + v, ve - v, scratch);
    }
    at = e + 2;
  }
  if ((r->flags & QV_REQ_BINARY_BODY) != 0) r->flags |= QV_REQ_BINARY_ANSWER;
  if (s->keep_alive && (r->flags & QV_REQ_CLOSE) == 0 &&
      ((r->flags & QV_REQ_KEEP_ASKED) != 0 || (r->flags & QV_REQ_HTTP11) != 0))
    r->flags |= QV_REQ_KEEP_ALIVE;
  if (result != kHeaderOk) {
    // The body's end is unknown: the connection ends with the answer.
    r->flags &= ~(uint32_t)QV_REQ_KEEP_ALIVE;
    r->flags |= QV_REQ_ERROR | QV_REQ_DRAIN;
    answer(r, result == kHeaderTooLarge        ? qv_http__gen_error_too_large
              : result == kHeaderNotImplemented ? qv_http__gen_error_not_implemented
                                                : qv_http__gen_error_bad_request);
    return;
  }
  if (s->log_level >= QV_LOG_TRACE) trace_request(s, r, scratch);

  // Bytes past the header and its body are the next request.
  qv_request__keep_rest(r);
  // Only a call and an upload read their body. Any other request is
  // answered without it: when its body has not all come, what follows on
  // the connection is the rest of that body, never a request of its own,
  // so the connection ends with the answer.
  if (r->method != QV_METHOD_POST && r->method != QV_METHOD_PUT &&
      (uint64_t)r->header_length + (uint64_t)r->content_length > r->buffer.size) {
    r->flags &= ~(uint32_t)QV_REQ_KEEP_ALIVE;
    r->flags |= QV_REQ_DRAIN;
  }
  switch (r->method) {
    case QV_METHOD_POST:
      route_call(s, r);
      break;
    case QV_METHOD_OPTIONS:
      answer(r, qv_http__gen_options_response);
      break;
    case QV_METHOD_PUT:
      if ((r->token.flags & ((1ull << kFilesWrite) | (1ull << kFilesAllWrite))) == 0) {
        refuse_permission(r);
        break;
      }
      switch (qv_server__process_put(s, r, scratch)) {
        case 1:
          break;
        case -1:
          refuse_permission(r);
          return;
        case 2:
          return;  // could not be written: the answer says why
        default:
          answer(r, qv_http__gen_error_bad_request);
          return;
      }
      r->phase = QV_PHASE_UPLOAD;
      if (r->body_done >= r->content_length) {
        qv_server__upload_step(s, r);
      } else if ((r->flags & QV_REQ_CONTINUE) != 0) {
        qv_http__gen_continue(r);
        r->io_state = QV_IO_WRITE_BUFFER;
      } else {
        r->io_state = QV_IO_READ_BODY;
      }
      break;
    case QV_METHOD_DELETE:
      qv_server__process_delete(s, r, scratch);
      break;
    case QV_METHOD_GET:
      qv_server__process_get(r, s, scratch);
      break;
    default:
      answer(r, qv_http__gen_error_bad_request);
      break;
  }
}

bool qv_request__call_ready(qv_server_t *s, qv_request_t *r, qv_buffer_t *scratch) {
  const qv_program_t *p = s->program;
  const qv_program_function_t *f = &p->functions.data[r->function];
  const bool reserved = qv_server__is_reserved(s, f);
  if (s->log_level >= QV_LOG_TRACE) {
    qv_buffer_t *line = scratch;
    qv_server__trace_head(line);
    qv_buffer__add_char(line, ' ');
    qv_buffer__add_int(line, r->token.user, 0);
    qv_buffer__add_char(line, '/');
    qv_buffer__add_int(line, r->index, 0);
    qv_buffer__add_char(line, ' ');
    if (f->module != 0) {
      qv_buffer__add_symbol(line, p->modules.table.data[f->module].name, p);
      qv_buffer__add_char(line, '.');
    }
    if (f->owner != 0) {
      qv_buffer__add_symbol(line, p->types.data[f->owner].name, p);
      qv_buffer__add_char(line, '.');
    }
    qv_buffer__add_symbol(line, f->name, p);
    qv_buffer__add_cstr(line, "/call ");
    if (qv_global_log_tty != 0) qv_buffer__add_cstr(line, "\033[0m");
    // Arguments of the User functions carry credentials: they never reach
    // the log.
    if (qv_runtime_User != 0 && f->owner == qv_runtime_User)
      qv_buffer__add_cstr(line, "(credentials not logged)");
    else
      qv_server__trace_text(line, r->buffer.data + r->header_length, (uint32_t)r->content_length);
    qv_buffer__add_char(line, '\n');
    qv_server__write_log(s, line);
    line->size = 0;
  }
  if (reserved) {
    qv_worker_io__handle_reserved(r, s, f, scratch);
    return false;
  }
  qv_server__queue_call(s, r);
  return true;
}

void qv_server__queue_call(qv_server_t *s, qv_request_t *r) {
  __atomic_store_n(&r->state, (uint32_t)QV_SLOT_QUEUED, __ATOMIC_SEQ_CST);
  r->next = -1;
  pthread_mutex_lock(&s->fg_lock);
  if (__atomic_fetch_add(&s->fg_queue_count, 1, __ATOMIC_SEQ_CST) == 0) {
    s->fg_queue_head = s->fg_queue_tail = (int32_t)r->index;
  } else {
    s->slots[s->fg_queue_tail].next = (int32_t)r->index;
    s->fg_queue_tail = (int32_t)r->index;
  }
  pthread_mutex_unlock(&s->fg_lock);
  pthread_cond_signal(&s->fg_cond);
}

}  // extern "C"
