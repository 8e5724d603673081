// The answers of the server, built in the buffer of the connection slot,
// and the URL codec.
#include <errno.h>
#include <string.h>

#include "server/server.h"

extern "C" {

// A kind is an index into this table, so the order of the entries is part of the interface. Entry
// 0 also serves as the fallback of type_of, whose bound of 16 must follow the size of the table.
const char *const qv_http_content_types[16] = {
    "text/plain; charset=utf-8",
    "text/html; charset=utf-8",
    "text/css; charset=utf-8",
    "image/jpeg",
    "image/png",
    "image/ico",
    "image/svg+xml; charset=utf-8",
    "text/javascript; charset=utf-8",
    "application/json; charset=utf-8",
    "application/vnd.ms-fontobject",
    "font/woff",
    "font/woff2",
    "application/pdf",
    "application/x-ndjson",
    "application/x-protobuf",
    "application/octet-stream",
};

}  // extern "C"

namespace {

constexpr char kCors[] = "Access-Control-Allow-Origin: *\r\n";
// The length is not known when the head is written, so 16 spaces hold its place. From the first
// space to the body are 20 bytes, the spaces and two CR LF; add_field and qv_http__gen_ok_end
// count on this layout.
constexpr char kField[] = "Content-Length:                 \r\n\r\n";  // 16 spaces

// The answer overwrites whatever the slot's buffer held, the request included. Text still needed
// from the request must be copied elsewhere before this call.
void begin(qv_request_t *slot, const char *status) {
  slot->buffer.size = 0;
  qv_buffer__add_cstr(&slot->buffer, status);
}

// Sending starts at the cursor and stops at the buffer's size. It is set last, from the current
// data pointer, because appending may have moved the bytes.
void finish(qv_request_t *slot) { slot->buffer.cursor = slot->buffer.data; }

// A status line, the CORS line, the connection line, an empty body.
void short_answer(qv_request_t *slot, const char *status) {
  begin(slot, status);
  qv_buffer__add_cstr(&slot->buffer, kCors);
  // Without a connection line an HTTP/1.0 answer means that the connection closes, so only a kept
  // one is announced.
  if ((slot->flags & QV_REQ_KEEP_ALIVE) != 0) qv_http__add_connection(&slot->buffer, slot->flags);
  qv_buffer__add_cstr(&slot->buffer, "Content-Length: 0\r\n\r\n");
  finish(slot);
}

// A kind of 16 or more is sent as plain text instead of reading past the table.
const char *type_of(uint32_t kind) { return qv_http_content_types[kind < 16 ? kind : 0]; }

// "Content-Length: " and 16 spaces, the blank line; the offset of the spaces.
uint32_t add_field(qv_buffer_t *buf) {
  const uint32_t at = buf->size + 16;
  qv_buffer__add_cstr(buf, kField);
  return at;
}

}  // namespace

extern "C" {

void qv_http__add_connection(qv_buffer_t *buf, uint32_t flags) {
  // HTTP/1.0 answers: a kept connection says so, so that HTTP/1.1 clients
  // reuse it too.
  if ((flags & QV_REQ_KEEP_ALIVE) != 0)
    qv_buffer__add_cstr(buf, "Connection: keep-alive\r\nKeep-Alive: timeout=5\r\n");
  else
    qv_buffer__add_cstr(buf, "Connection: close\r\n");
}

// Writes the digits from the right, so the unused places stay spaces in front of the number: 1234
// fills places 12 to 15. The loop runs at least once, so that 0 gives "0". A value of more than 16
// digits would lose its leading ones.
void qv_http__fill_length(qv_buffer_t *buf, uint32_t field, uint64_t value) {
  char *at = reinterpret_cast<char *>(buf->data + field);
  uint32_t i = 16;
  do {
    at[--i] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0 && i > 0);
}

// The text `what` is appended after the buffer was restarted, so it must not point into the slot's
// own buffer.
void qv_http__gen_unavailable_because(qv_request_t *slot, const char *what, int cause) {
  begin(slot, "HTTP/1.0 503 Service Unavailable\r\nContent-Type: ");
  qv_buffer_t *b = &slot->buffer;
  qv_buffer__add_cstr(b, qv_http_content_types[QV_KIND_TEXT]);
  qv_buffer__add_cstr(b, "\r\n");
  qv_buffer__add_cstr(b, kCors);
  if ((slot->flags & QV_REQ_KEEP_ALIVE) != 0) qv_http__add_connection(b, slot->flags);
  const uint32_t field = b->size + 16;
  qv_buffer__add_cstr(b, "Content-Length:                 \r\n\r\n");
  const uint32_t body = b->size;
  qv_buffer__add_cstr(b, what);
  qv_buffer__add_cstr(b, " (");
  // Set only now, since the appends above may have changed errno before the system's message is
  // added.
  errno = cause;
  qv_buffer__add_syserr(b);
  qv_buffer__add_char(b, ')');
  // The body starts after the blank line, so its length is the growth of the buffer since `body`
  // was taken.
  qv_http__fill_length(b, field, b->size - body);
  finish(slot);
}

// Once this is sent, drive clears QV_REQ_CONTINUE and starts to read the body of an upload whose
// length is not 0.
void qv_http__gen_continue(qv_request_t *slot) {
  // An interim answer carries no Content-Length: the final answer follows.
  begin(slot, "HTTP/1.0 100 Continue\r\n");
  qv_buffer__add_cstr(&slot->buffer, kCors);
  qv_buffer__add_cstr(&slot->buffer, "\r\n");
  finish(slot);
}
void qv_http__gen_error_bad_request(qv_request_t *slot) { short_answer(slot, "HTTP/1.0 400 Bad Request\r\n"); }
void qv_http__gen_error_unauthorized(qv_request_t *slot) { short_answer(slot, "HTTP/1.0 401 Unauthorized\r\n"); }
void qv_http__gen_error_forbidden(qv_request_t *slot) { short_answer(slot, "HTTP/1.0 403 Forbidden\r\n"); }
void qv_http__gen_error_not_found(qv_request_t *slot) { short_answer(slot, "HTTP/1.0 404 Not Found\r\n"); }
void qv_http__gen_error_too_large(qv_request_t *slot) { short_answer(slot, "HTTP/1.0 413 Payload Too Large\r\n"); }
void qv_http__gen_error_uri_too_long(qv_request_t *slot) { short_answer(slot, "HTTP/1.0 414 URI Too Long\r\n"); }
void qv_http__gen_error_head_too_large(qv_request_t *slot) {
  short_answer(slot, "HTTP/1.0 431 Request Header Fields Too Large\r\n");
}
void qv_http__gen_error_not_implemented(qv_request_t *slot) { short_answer(slot, "HTTP/1.0 501 Not Implemented\r\n"); }
void qv_http__gen_error_version_not_supported(qv_request_t *slot) {
  short_answer(slot, "HTTP/1.0 505 HTTP Version Not Supported\r\n");
}
void qv_http__gen_error_internal_error(qv_request_t *slot) {
  short_answer(slot, "HTTP/1.0 500 Internal Error\r\n");
}
void qv_http__gen_error_service_unavailable(qv_request_t *slot) {
  short_answer(slot, "HTTP/1.0 503 Service Unavailable\r\n");
}

// `location` is read after the status line has been written, so it must lie outside the slot's
// buffer. It needs no terminator, as its length is given.
void qv_http__gen_redirect(qv_request_t *slot, const char *location, uint32_t length) {
  begin(slot, "HTTP/1.0 301 Moved Permanently\r\nLocation: ");
  qv_buffer__add_str(&slot->buffer, location, length);
  qv_buffer__add_cstr(&slot->buffer, "\r\nContent-Length: 0\r\n\r\n");
  finish(slot);
}

// A 204 has no body, so no Content-Length is sent and the blank line ends the answer.
void qv_http__gen_options_response(qv_request_t *slot) {
  begin(slot, "HTTP/1.0 204 No Content\r\n");
  qv_buffer__add_cstr(&slot->buffer, kCors);
  qv_buffer__add_cstr(&slot->buffer, "Access-Control-Allow-Methods: POST, GET, PUT\r\n");
  qv_buffer__add_cstr(&slot->buffer, "Access-Control-Allow-Headers: X-PINGOTHER, Content-Type, Authorization\r\n");
  qv_http__add_connection(&slot->buffer, slot->flags);
  qv_buffer__add_cstr(&slot->buffer, "\r\n");
  finish(slot);
}

// Returns the offset of the blank length field. The caller appends the body to the buffer, then
// passes that offset to qv_http__gen_ok_end.
uint32_t qv_http__gen_ok_header(qv_request_t *slot, uint32_t kind) {
  begin(slot, "HTTP/1.0 200 OK\r\n");
  qv_buffer_t *b = &slot->buffer;
  if ((slot->flags & QV_REQ_NO_STORE) != 0) qv_buffer__add_cstr(b, "Cache-Control: No-Store\r\n");
  qv_buffer__add_cstr(b, "Content-Type: ");
  qv_buffer__add_cstr(b, type_of(kind));
  qv_buffer__add_cstr(b, "\r\n");
  qv_buffer__add_cstr(b, kCors);
  qv_http__add_connection(b, slot->flags);
  const uint32_t field = add_field(b);
  // The cursor stands at the start of the body for now; qv_http__gen_ok_end moves it back so that
  // the head is sent too.
  b->cursor = b->data + b->size;
  return field;
}

void qv_http__gen_ok_end(qv_request_t *slot, uint32_t field) {
  // The 20 bytes are the 16 places and the blank line. With the field at 200 the body starts at
  // 220, and a size of 265 gives a length of 45.
  qv_http__fill_length(&slot->buffer, field, slot->buffer.size - field - 20);
  finish(slot);
}

// A negative length means not yet known: the field stays blank and the caller ends the answer with
// qv_http__gen_ok_end. With a known length the answer is already finished for sending, and the
// returned offset must not be used to fill the field.
uint32_t qv_http__gen_ok(qv_request_t *slot, uint32_t kind, int64_t length) {
  const uint32_t field = qv_http__gen_ok_header(slot, kind);
  if (length < 0) return field;
  qv_buffer_t *b = &slot->buffer;
  // Steps back over "Content-Length: " to write the line again without padding.
  b->size = field - 16;
  qv_buffer__add_cstr(b, "Content-Length: ");
  qv_buffer__add_int(b, length, 0);
  qv_buffer__add_cstr(b, "\r\n\r\n");
  finish(slot);
  return field;
}

// Builds the head only. The content is sent from slot->file up to slot->content_length, so
// `length` must agree with what is sent from there.
void qv_http__gen_files(qv_request_t *slot, uint32_t kind, int64_t length, int64_t etag) {
  begin(slot, "HTTP/1.1 200 OK\r\nETag: \"");
  qv_buffer_t *b = &slot->buffer;
  qv_buffer__add_int(b, etag, 0);
  qv_buffer__add_cstr(b, "\"\r\nContent-Type: ");
  qv_buffer__add_cstr(b, type_of(kind));
  qv_buffer__add_cstr(b, "\r\n");
  // A page or drawing that a client uploaded runs no script in a browser:
  // it would run with the rights of whoever opens it on this server.
  if ((slot->flags & QV_REQ_SANDBOX) != 0) qv_buffer__add_cstr(b, "Content-Security-Policy: sandbox\r\n");
  qv_buffer__add_cstr(b, kCors);
  qv_http__add_connection(b, slot->flags);
  qv_buffer__add_cstr(b, "Content-Length: ");
  qv_buffer__add_int(b, length, 0);
  qv_buffer__add_cstr(b, "\r\n\r\n");
  finish(slot);
}

// The ETag is written in the same quoted form as in qv_http__gen_files, so that a client can match
// the two. No body follows.
void qv_http__gen_files_unchanged(qv_request_t *slot, uint32_t kind, int64_t etag) {
  begin(slot, "HTTP/1.1 304 Not Modified\r\nETag: \"");
  qv_buffer_t *b = &slot->buffer;
  qv_buffer__add_int(b, etag, 0);
  qv_buffer__add_cstr(b, "\"\r\nContent-Type: ");
  qv_buffer__add_cstr(b, type_of(kind));
  qv_buffer__add_cstr(b, "\r\n");
  qv_buffer__add_cstr(b, kCors);
  qv_http__add_connection(b, slot->flags);
  qv_buffer__add_cstr(b, "\r\n");
  finish(slot);
}

// Decodes in place, which works because the output never gets ahead of the input. The terminator
// may land at text[length], so the buffer needs one byte more than `length`. Since %00 becomes a
// zero byte, the returned length is the one to rely on.
uint32_t qv_http__url_decode(char *text, uint32_t length) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  uint32_t out = 0;
  for (uint32_t i = 0; i < length; i++) {
    // Both digits must lie within the length; a broken escape such as "%4" or "%zz" is kept as it
    // stands. "%41b" becomes "Ab", and a '+' stays a '+'.
    if (text[i] == '%' && i + 2 < length && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      text[out++] = (char)(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      text[out++] = text[i];
    }
  }
  text[out] = 0;
  return out;
}

// Writes up to three bytes for one and no terminator, so `destination` must be sized for that and
// must not overlap `source`.
uint32_t qv_http__url_encode(const char *source, uint32_t length, char *destination) {
  static const char digits[] = "0123456789ABCDEF";
  uint32_t out = 0;
  for (uint32_t i = 0; i < length; i++) {
    // Unsigned, so that a byte above 127 gives a valid index into the digits: 0xE9 becomes "%E9".
    const uint8_t c = (uint8_t)source[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      destination[out++] = (char)c;
    } else {
      destination[out++] = '%';
      destination[out++] = digits[c >> 4];
      destination[out++] = digits[c & 15];
    }
  }
  return out;
}

// The worst case, each byte escaped, plus one byte for a terminator that the caller may add. The
// result fits 32 bits for lengths up to 1431655764.
uint32_t qv_http__url_encode_len(uint32_t length) { return 3 * length + 1; }

}  // extern "C"
