// One outgoing HTTP/1.0 call: the request is checked and built in the
// buffer, sent over TCP or TLS, and the response read back into the same
// buffer (or its body streamed into a file).
#include "lib/io/http_client.h"

#include <errno.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "lib/io/io_native.h"
#include "lib/io/tls_client.h"
#include "qv/array.h"
#include "qv/render.h"

namespace {

constexpr uint32_t kRead = 4096;
constexpr uint32_t kHeaderName = 0, kHeaderValue = 1;  // HttpHeader fields

// Bytes shown in messages: printable ASCII as they are, others as \xNN.
void add_printable(qv_buffer_t *b, const char *bytes, uint32_t length) {
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < length; i++) {
    const uint8_t c = (uint8_t)bytes[i];
    if (c >= 0x20 && c < 0x7f) {
      qv_buffer__add_char(b, c);
    } else {
      qv_buffer__add_cstr(b, "\\x");
      qv_buffer__add_char(b, (uint8_t)kHex[c >> 4]);
      qv_buffer__add_char(b, (uint8_t)kHex[c & 15]);
    }
  }
}

// True when every byte is visible ASCII or above (no control byte, space
// or DEL): the bytes of a request target or a host.
bool visible(const char *bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) {
    const uint8_t c = (uint8_t)bytes[i];
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Whether the URL's authority (from the host to the first "/", "?" or "#")
// holds user information before an "@".
bool has_user_info(const qv_http_request_t *req) {
  for (uint32_t i = 0; i < req->url_len; i++) {
    const char c = req->url[i];
    if (c == '/' || c == '?' || c == '#') return false;
    if (c == '@') return true;
  }
  return false;
}

// A header name: an HTTP token.
bool token(const char *bytes, uint32_t length) {
  if (length == 0) return false;
  for (uint32_t i = 0; i < length; i++) {
    const uint8_t c = (uint8_t)bytes[i];
    if (c <= 0x20 || c >= 0x7f || strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// A header value: no CR, LF or NUL.
bool field_value(const char *bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; i++)
    if (bytes[i] == '\r' || bytes[i] == '\n' || bytes[i] == '\0') return false;
  return true;
}

// A String field of an object, or null.
const qv_core_string_t *string_field(const qv_machine_t *m, const qv_object_t *o, uint32_t field) {
  if (o == nullptr) return nullptr;
  qv_type_t tag = 0;
  const uint64_t v = qv_object__get_offset(o, field, &tag, m->program);
  return qv_native__string_of(v, tag);
}

bool same_name(const qv_core_string_t *s, const char *name) {
  const size_t n = strlen(name);
  return s->length == n && strncasecmp(s->bytes, name, n) == 0;
}

// Headers the caller gave that replace the client's own.
struct overrides_t {
  bool host = false, user_agent = false, content_type = false;
};

// Checks the caller's headers; false with the reason in `err`.
bool check_headers(qv_machine_t *m, const qv_http_request_t *req, overrides_t *o, qv_buffer_t *err) {
  if (req->headers_tag == QV_NULL || req->headers == 0) return true;
  if (req->headers_tag != QV_OBJECT || reinterpret_cast<qv_object_t *>(req->headers)->type != qv_core_Array) {
    qv_buffer__add_cstr(err, "headers must be an Array of HttpHeader ");
    return false;
  }
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(req->headers);
  for (uint32_t i = 0; i < a->size; i++) {
    qv_object_t *h = qv_native__object_of(a->cells[i].payload, (qv_type_t)a->cells[i].tag, qv_io_HttpHeader);
    const qv_core_string_t *name = string_field(m, h, kHeaderName);
    const qv_core_string_t *value = string_field(m, h, kHeaderValue);
    if (name == nullptr || value == nullptr) {
      qv_buffer__add_cstr(err, "header ");
      qv_buffer__add_int(err, i, 0);
      qv_buffer__add_cstr(err, " is not an HttpHeader with a name and a value ");
      return false;
    }
    const char *why = nullptr;
    if (!token(name->bytes, name->length)) {
      why = "is not a valid header name";
    } else if (!field_value(value->bytes, value->length)) {
      why = "has a value holding a CR, LF or NUL byte";
    } else if (same_name(name, "content-length") || same_name(name, "transfer-encoding")) {
      why = "is set by the client itself";
    }
    if (why != nullptr) {
      qv_buffer__add_cstr(err, "header \"");
      add_printable(err, name->bytes, name->length);
      qv_buffer__add_cstr(err, "\" ");
      qv_buffer__add_cstr(err, why);
      qv_buffer__add_char(err, ' ');
      return false;
    }
    o->host |= same_name(name, "host");
    o->user_agent |= same_name(name, "user-agent");
    o->content_type |= same_name(name, "content-type");
  }
  return true;
}

void add_headers(qv_machine_t *m, const qv_http_request_t *req, qv_buffer_t *buf) {
  if (req->headers_tag != QV_OBJECT || req->headers == 0) return;
  const qv_core_array_t *a = reinterpret_cast<const qv_core_array_t *>(req->headers);
  for (uint32_t i = 0; i < a->size; i++) {
    qv_object_t *h = reinterpret_cast<qv_object_t *>(a->cells[i].payload);
    const qv_core_string_t *name = string_field(m, h, kHeaderName);
    const qv_core_string_t *value = string_field(m, h, kHeaderValue);
    qv_buffer__add_str(buf, name->bytes, name->length);
    qv_buffer__add_cstr(buf, ": ");
    qv_buffer__add_str(buf, value->bytes, value->length);
    qv_buffer__add_cstr(buf, "\r\n");
  }
}

// The request text.
void build_request(qv_machine_t *m, const qv_http_request_t *req, const overrides_t &o, qv_buffer_t *buf) {
  qv_buffer__add_cstr(buf, req->method == QV_HTTP_POST ? "POST " : req->method == QV_HTTP_PUT ? "PUT " : "GET ");
  // A target that does not start with "/" (none, or a fragment right
  // after the host) gets one.
  if (req->path_len == 0 || req->path[0] != '/') qv_buffer__add_char(buf, '/');
  qv_buffer__add_str(buf, req->path, req->path_len);
  qv_buffer__add_str(buf, req->query, req->query_len);
  qv_buffer__add_cstr(buf, " HTTP/1.0\r\n");
  if (!o.user_agent) qv_buffer__add_cstr(buf, "User-Agent: Quivane/1.0\r\n");
  if (!o.host) {
    qv_buffer__add_cstr(buf, "Host: ");
    // An IPv6 address goes in brackets.
    const bool ipv6 = memchr(req->host, ':', req->host_len) != nullptr;
    if (ipv6) qv_buffer__add_char(buf, '[');
    qv_buffer__add_str(buf, req->host, req->host_len);
    if (ipv6) qv_buffer__add_char(buf, ']');
    qv_buffer__add_char(buf, ':');
    qv_buffer__add_int(buf, req->port, 0);
    qv_buffer__add_cstr(buf, "\r\n");
  }
  add_headers(m, req, buf);
  if (req->method != QV_HTTP_POST && req->method != QV_HTTP_PUT) {
    qv_buffer__add_cstr(buf, "Content-Length: 0\r\n\r\n");
    return;
  }
  qv_buffer__add_cstr(buf, "Content-Length: ");
  const uint32_t field = buf->size;
  qv_buffer__add_cstr(buf, "                \r\n");
  if (!o.content_type) qv_buffer__add_cstr(buf, "Content-Type: application/json\r\n");
  qv_buffer__add_cstr(buf, "\r\n");
  const uint32_t start = buf->size;
  if (req->body_switch == -1) qv_buffer__add_custom(buf, req->body, req->body_tag, '.', 0, m->program);
  uint64_t length = buf->size - start;
  // Right-aligned in the 16 characters.
  uint32_t at = field + 15;
  do {
    buf->data[at--] = (uint8_t)('0' + length % 10);
    length /= 10;
  } while (length > 0);
}

// The end of the header ("\r\n\r\n" included) within [0, size), searched
// from `from`; 0 when not there yet.
uint32_t header_end(const qv_buffer_t *buf, uint32_t from) {
  for (uint32_t i = from; i + 4 <= buf->size; i++)
    if (memcmp(buf->data + i, "\r\n\r\n", 4) == 0) return i + 4;
  return 0;
}

void trim(const char **p, uint32_t *n) {
  while (*n > 0 && ((*p)[0] == ' ' || (*p)[0] == '\t')) (*p)++, (*n)--;
  while (*n > 0 && ((*p)[*n - 1] == ' ' || (*p)[*n - 1] == '\t')) (*n)--;
}

// What the header says of the body.
struct framing_t {
  int64_t length = -1;   // Content-Length, -1 when none
  bool chunked = false;  // Transfer-Encoding: chunked (the length is ignored)
};

// The chunked transfer coding, undone in place as the bytes arrive: a
// hexadecimal size line (extensions ignored), that many bytes and a line
// end, up to a size of 0 and the trailer lines that end with an empty one.
struct dechunk_t {
  enum { kSize, kExtension, kSizeEnd, kData, kDataCr, kDataLf, kTrailer, kTrailerLine, kEnd, kDone } state = kSize;
  uint64_t left = 0;
  bool digits = false;
};

// Decodes bytes[0, n) in place; the count of body bytes now at its start,
// or -1 when the framing is broken.
int64_t dechunk(dechunk_t *d, uint8_t *bytes, uint64_t n) {
  uint64_t out = 0;
  for (uint64_t i = 0; i < n && d->state != dechunk_t::kDone; i++) {
    const uint8_t c = bytes[i];
    switch (d->state) {
      case dechunk_t::kSize: {
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v >= 0) {
          if (d->left > (UINT64_MAX >> 4)) return -1;
          d->left = d->left * 16 + (uint64_t)v;
          d->digits = true;
          break;
        }
        if (!d->digits) return -1;
        d->state = dechunk_t::kExtension;
        [[fallthrough]];
      }
      case dechunk_t::kExtension:
        if (c == '\r') {
          d->state = dechunk_t::kSizeEnd;
          break;
        }
        if (c != '\n') break;
        [[fallthrough]];
      case dechunk_t::kSizeEnd:
        if (c != '\n') return -1;
        d->state = d->left == 0 ? dechunk_t::kTrailer : dechunk_t::kData;
        break;
      case dechunk_t::kData: {
        uint64_t take = n - i < d->left ? n - i : d->left;
        memmove(bytes + out, bytes + i, take);
        out += take;
        d->left -= take;
        i += take - 1;
        if (d->left == 0) d->state = dechunk_t::kDataCr;
        break;
      }
      case dechunk_t::kDataCr:
        if (c == '\r') {
          d->state = dechunk_t::kDataLf;
          break;
        }
        [[fallthrough]];
      case dechunk_t::kDataLf:
        if (c != '\n') return -1;
        d->state = dechunk_t::kSize;
        d->digits = false;
        break;
      case dechunk_t::kTrailer:
        d->state = c == '\r' ? dechunk_t::kEnd : c == '\n' ? dechunk_t::kDone : dechunk_t::kTrailerLine;
        break;
      case dechunk_t::kTrailerLine:
        if (c == '\n') d->state = dechunk_t::kTrailer;
        break;
      case dechunk_t::kEnd:
        if (c != '\n') return -1;
        d->state = dechunk_t::kDone;
        break;
      case dechunk_t::kDone:
        break;
    }
  }
  return (int64_t)out;
}

// The status line must be a 200 one; the header lines are read for the
// body's length, coding and type. False with the reason in `err`.
bool read_header(qv_buffer_t *buf, uint32_t end, framing_t *framing, bool *json, qv_buffer_t *err) {
  char *h = reinterpret_cast<char *>(buf->data);
  uint32_t line_end = 0;
  while (line_end + 1 < end && !(h[line_end] == '\r' && h[line_end + 1] == '\n')) line_end++;
  const bool ok = line_end >= 12 && memcmp(h, "HTTP/1.", 7) == 0 && (h[7] == '0' || h[7] == '1') && h[8] == ' ' &&
                  memcmp(h + 9, "200", 3) == 0 && (line_end == 12 || h[12] == ' ');
  if (!ok) {
    qv_buffer__add_cstr(err, "response status: ");
    add_printable(err, h, line_end < 120 ? line_end : 120);
    qv_buffer__add_char(err, ' ');
    return false;
  }
  uint32_t i = line_end + 2;
  while (i + 2 <= end) {
    uint32_t e = i;
    while (e + 1 < end && !(h[e] == '\r' && h[e + 1] == '\n')) e++;
    if (e == i) break;
    uint32_t colon = i;
    while (colon < e && h[colon] != ':') colon++;
    if (colon < e) {
      for (uint32_t k = i; k < colon; k++) h[k] = (char)tolower((unsigned char)h[k]);
      const char *name = h + i;
      uint32_t name_len = colon - i;
      trim(&name, &name_len);
      const char *value = h + colon + 1;
      uint32_t value_len = e - colon - 1;
      trim(&value, &value_len);
      if (name_len == 14 && memcmp(name, "content-length", 14) == 0) {
        // Digits only; a second one must agree with the first.
        int64_t v = 0;
        uint32_t k = 0;
        for (; k < value_len && value[k] >= '0' && value[k] <= '9'; k++)
          if (v < ((int64_t)1 << 50)) v = v * 10 + (value[k] - '0');
        if (k == 0 || k < value_len || (framing->length >= 0 && framing->length != v)) {
          qv_buffer__add_cstr(err, "invalid Content-Length in the response: ");
          add_printable(err, value, value_len < 60 ? value_len : 60);
          qv_buffer__add_char(err, ' ');
          return false;
        }
        framing->length = v;
      } else if (name_len == 17 && memcmp(name, "transfer-encoding", 17) == 0) {
        if (value_len != 7 || strncasecmp(value, "chunked", 7) != 0) {
          qv_buffer__add_cstr(err, "unsupported Transfer-Encoding in the response: ");
          add_printable(err, value, value_len < 60 ? value_len : 60);
          qv_buffer__add_char(err, ' ');
          return false;
        }
        framing->chunked = true;
      } else if (name_len == 12 && memcmp(name, "content-type", 12) == 0) {
        uint32_t cut = value_len;
        for (uint32_t k = value_len; k > 0; k--) {
          if (value[k - 1] == ';') {
            cut = k - 1;
            break;
          }
        }
        trim(&value, &cut);
        *json = cut == 16 && memcmp(value, "application/json", 16) == 0;
      }
    }
    i = e + 2;
  }
  return true;
}

bool write_all(int fd, const uint8_t *bytes, uint64_t n, qv_buffer_t *err) {
  while (n > 0) {
    const ssize_t w = write(fd, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      qv_buffer__add_cstr(err, "write to the file failed: ");
      qv_buffer__add_syserr(err);
      qv_buffer__add_char(err, ' ');
      return false;
    }
    bytes += w;
    n -= (uint64_t)w;
  }
  return true;
}

// Room for n more bytes of the response; false, with the reason in `err`,
// when the memory for them cannot be had.
bool room(qv_buffer_t *buf, uint64_t n, qv_buffer_t *err) {
  if (qv_buffer__try_prepare(buf, n)) return true;
  qv_buffer__add_cstr(err, "out of memory for the response ");
  return false;
}

// A chunked body, up to its last chunk: into the file, or kept in the
// buffer from `end`. False with the reason in `err`.
bool read_chunked(qv_http_request_t *req, qv_net_conn_t *c, qv_buffer_t *buf, uint32_t end, uint64_t limit,
                  qv_buffer_t *err) {
  dechunk_t d;
  const bool to_file = req->output_fd >= 0;
  // The bytes read with the header, then each read: decoded where they lie.
  uint32_t at = end, n = buf->size - end;
  uint64_t got = 0;
  for (;;) {
    const int64_t out = dechunk(&d, buf->data + at, n);
    if (out < 0) {
      qv_buffer__add_cstr(err, "invalid chunked body in the response ");
      return false;
    }
    got += (uint64_t)out;
    if (to_file) {
      if (!write_all(req->output_fd, buf->data + at, (uint64_t)out, err)) return false;
      buf->size = 0;
    } else {
      buf->size = at + (uint32_t)out;
      if (got > limit) {
        qv_buffer__add_cstr(err, "response body larger than the limit of ");
        qv_buffer__add_int(err, (int64_t)limit, 0);
        qv_buffer__add_cstr(err, " bytes ");
        return false;
      }
    }
    if (d.state == dechunk_t::kDone) break;
    if (!room(buf, kRead, err)) return false;
    at = buf->size;
    const int64_t r = qv_net__recv(c, buf->data + at, kRead, err);
    if (r < 0) return false;
    if (r == 0) {
      qv_buffer__add_cstr(err, "connection closed within the chunked body after ");
      qv_buffer__add_int(err, (int64_t)got, 0);
      qv_buffer__add_cstr(err, " bytes ");
      return false;
    }
    n = (uint32_t)r;
  }
  req->body_offset = to_file ? 0 : end;
  if (to_file) buf->size = 0;
  return true;
}

// The exchange on an open connection. False with the reason in `err`.
bool exchange(qv_machine_t *m, qv_http_request_t *req, const overrides_t &o, qv_net_conn_t *c, bool *json,
              qv_buffer_t *buf, qv_buffer_t *err) {
  buf->size = 0;
  build_request(m, req, o, buf);
  if (!qv_net__send(c, buf->data, buf->size, err)) return false;

  // The header.
  buf->size = 0;
  uint32_t end = 0;
  while (end == 0) {
    if (buf->size >= QV_HTTP_CLIENT_MAX_HEADER) {
      qv_buffer__add_cstr(err, "response header larger than ");
      qv_buffer__add_int(err, QV_HTTP_CLIENT_MAX_HEADER, 0);
      qv_buffer__add_cstr(err, " bytes ");
      return false;
    }
    if (!room(buf, kRead, err)) return false;
    const int64_t n = qv_net__recv(c, buf->data + buf->size, kRead, err);
    if (n < 0) return false;
    if (n == 0) {
      qv_buffer__add_cstr(err, buf->size == 0 ? "empty response " : "connection closed within the response header ");
      return false;
    }
    const uint32_t from = buf->size > 3 ? buf->size - 3 : 0;
    buf->size += (uint32_t)n;
    end = header_end(buf, from);
  }
  framing_t framing;
  if (!read_header(buf, end, &framing, json, err)) return false;

  // The body.
  const uint64_t limit = req->max_body != 0 ? req->max_body : QV_HTTP_CLIENT_MAX_BODY;
  if (framing.chunked) return read_chunked(req, c, buf, end, limit, err);
  const int64_t length = framing.length;
  uint64_t got = buf->size - end;
  if (length >= 0 && got > (uint64_t)length) got = (uint64_t)length;
  if (req->output_fd >= 0) {
    if (!write_all(req->output_fd, buf->data + end, got, err)) return false;
    while (length < 0 || got < (uint64_t)length) {
      if (!room(buf, kRead, err)) return false;
      uint64_t left = length < 0 ? kRead : (uint64_t)length - got;
      const int64_t n = qv_net__recv(c, buf->data, left < kRead ? left : kRead, err);
      if (n < 0) return false;
      if (n == 0) break;
      if (!write_all(req->output_fd, buf->data, (uint64_t)n, err)) return false;
      got += (uint64_t)n;
    }
    buf->size = 0;
    req->body_offset = 0;
  } else {
    if (length >= 0 && (uint64_t)length > limit) {
      qv_buffer__add_cstr(err, "response body of ");
      qv_buffer__add_int(err, length, 0);
      qv_buffer__add_cstr(err, " bytes is larger than the limit of ");
      qv_buffer__add_int(err, (int64_t)limit, 0);
      qv_buffer__add_cstr(err, " bytes ");
      return false;
    }
    buf->size = end + (uint32_t)got;
    if (length > 0 && !room(buf, (uint64_t)length - got, err)) return false;
    while (length < 0 || got < (uint64_t)length) {
      if (got >= limit) {
        qv_buffer__add_cstr(err, "response body larger than the limit of ");
        qv_buffer__add_int(err, (int64_t)limit, 0);
        qv_buffer__add_cstr(err, " bytes ");
        return false;
      }
      if (!room(buf, kRead, err)) return false;
      uint64_t left = length < 0 ? kRead : (uint64_t)length - got;
      const int64_t n = qv_net__recv(c, buf->data + buf->size, left < kRead ? left : kRead, err);
      if (n < 0) return false;
      if (n == 0) break;
      buf->size += (uint32_t)n;
      got += (uint64_t)n;
    }
    req->body_offset = end;
  }
  if (length >= 0 && got < (uint64_t)length) {
    qv_buffer__add_cstr(err, "connection closed after ");
    qv_buffer__add_int(err, (int64_t)got, 0);
    qv_buffer__add_cstr(err, " of ");
    qv_buffer__add_int(err, length, 0);
    qv_buffer__add_cstr(err, " body bytes ");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

void qv_http_do_call_internal(qv_machine_t *m, qv_http_request_t *req, bool *json, qv_buffer_t *buf) {
  *json = false;
  qv_buffer_t *err = &m->error_msg;
  const uint32_t err_start = err->size;
  overrides_t o;
  bool ok = true;
  // Nothing that could end a line of the request, or split its request
  // line, is sent.
  if (req->host_len == 0 || !visible(req->host, req->host_len) || req->host_len > 255) {
    qv_buffer__add_cstr(err, req->host_len == 0 ? "no host in the url " : "invalid host in the url ");
    ok = false;
  } else if (has_user_info(req)) {
    // Never sent as a path to the wrong host.
    qv_buffer__add_cstr(err, "user information in the url is not supported ");
    ok = false;
  } else if (!visible(req->path, req->path_len) || !visible(req->query, req->query_len)) {
    qv_buffer__add_cstr(err, "the url's path holds a space or a control character ");
    ok = false;
  } else {
    ok = check_headers(m, req, &o, err);
  }
  qv_net_conn_t c;
  // A cancelled task, a call whose time ran out or a stopping server ends
  // the exchange at once, not at the end of its time limits.
  c.stop = m->stop;
  if (ok) {
    char host[256];
    memcpy(host, req->host, req->host_len);
    host[req->host_len] = '\0';
    ok = qv_net__connect(&c, host, req->port, err) && (!req->tls || qv_net__start_tls(&c, host, err)) &&
         exchange(m, req, o, &c, json, buf, err);
  }
  qv_net__close(&c);
  if (ok) {
    err->size = err_start;
    return;
  }
  *json = false;
  if (qv_machine__stop_requested(m)) {
    // Ended by the stop word: the error of a stopped call, which no try
    // catches.
    err->size = err_start;
    m->error_code = QV_ERROR_TIMEOUT;
    return;
  }
  m->error_code = QV_ERROR_RUNTIME_ERROR;
  qv_buffer__add_cstr(err, "can't execute http request to ");
  add_printable(err, req->url, req->url_len);
  qv_buffer__add_cstr(err, " with port: ");
  qv_buffer__add_int(err, req->port, 0);
}

}  // extern "C"
