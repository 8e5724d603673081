// URLs: the split of a request URL for the HTTP client, Url.parse into the
// io library's Url type, and percent-encoding.
#include <cstring>

#include "lib/io/http_client.h"
#include "lib/io/io_native.h"
#include "qv/map.h"

namespace {

// Field indexes of Url in its declaration.
constexpr uint32_t kProtocol = 0, kHost = 1, kPort = 2, kPath = 3, kParams = 4, kHash = 5;

// The value of one hex digit in either case, or -1, which the decoder takes to mean that the "%"
// before it starts no escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A new String of the percent-decoded bytes (one reference), null when
// memory runs out.
qv_object_t *decoded(const char *bytes, uint32_t length) {
  // The bytes are copied first and decoded inside the copy, so the caller's text stays as it was;
  // only the length shrinks.
  qv_object_t *s = qv_core_string__create_from(bytes, length);
  if (s == nullptr) return nullptr;
  qv_core_string_t *str = reinterpret_cast<qv_core_string_t *>(s);
  str->length = qv_io_url__percent_decode(str->bytes, str->length);
  return s;
}

// Sets a String field of the Url from the decoded bytes.
bool set_text(qv_machine_t *m, qv_object_t *url, uint32_t field, const char *bytes, uint32_t length) {
  qv_object_t *s = decoded(bytes, length);
  if (s == nullptr) return false;
  const bool ok = qv_object__set_at(url, field, reinterpret_cast<uint64_t>(s), QV_OBJECT, m);
  // The local reference is dropped whether or not the field could be set, so the caller has only
  // the result to look at.
  qv_object__un_mark(s, m);
  return ok;
}

// The bytes that percent-encoding leaves as they are.
bool unreserved(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// strchr also finds the terminator of `stops`, so without the second test a zero byte inside the
// text would count as a delimiter.
bool is_stop(char c, const char *stops) { return strchr(stops, c) != nullptr && c != '\0'; }

}  // namespace

extern "C" {

// Decodes in place: `out` never passes `i`, because an escape reads three bytes and writes one.
// "a%2Fb" (5 bytes) becomes "a/b" and returns 3. A "+" stays a "+".
uint32_t qv_io_url__percent_decode(char *text, uint32_t length) {
  uint32_t out = 0;
  for (uint32_t i = 0; i < length; i++) {
    int hi, lo;
    // Both digits must lie inside the text; a cut-off or malformed escape such as "%4" or "%zz" is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < length && (hi = hex_digit(text[i + 1])) >= 0 && (lo = hex_digit(text[i + 2])) >= 0) {
      text[out++] = (char)(hi * 16 + lo);
      i += 2;
    } else {
      text[out++] = text[i];
    }
  }
  return out;
}

// Counts in 64 bits because the result can be three times a 32-bit length. "a b" gives 1 + 3 + 1 =
// 5, for "a%20b".
uint64_t qv_io_url__percent_encoded_length(const void *bytes, uint32_t length) {
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  uint64_t n = 0;
  for (uint32_t i = 0; i < length; i++) n += unreserved(b[i]) ? 1 : 3;
  return n;
}

// Writes exactly the bytes that the length function counts, with no terminator; `out` must have
// room for them, and the count must fit 32 bits. "/" and "&" are escaped too, so this suits a
// single component, not a whole URL.
uint32_t qv_io_url__percent_encode(const void *bytes, uint32_t length, char *out) {
  static const char kHex[] = "0123456789ABCDEF";
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  uint32_t n = 0;
  for (uint32_t i = 0; i < length; i++) {
    const uint8_t c = b[i];
    if (unreserved(c)) {
      out[n++] = (char)c;
    } else {
      out[n++] = '%';
      out[n++] = kHex[c >> 4];
      out[n++] = kHex[c & 15];
    }
  }
  return n;
}

// Copies nothing: url, host, path and query point into `text`, which must outlive their use, and
// are delimited by their lengths, not by a terminator. Nothing is percent-decoded here.
void qv_http_url__parse(qv_http_request_t *req, const char *text, uint32_t length) {
  uint32_t i = 0, end = length;
  while (i < end && text[i] == ' ') i++;
  while (end > i && text[end - 1] == ' ') end--;
  req->port = 80;
  req->tls = 0;
  if (end - i >= 7 && memcmp(text + i, "http://", 7) == 0) {
    i += 7;
  } else if (end - i >= 8 && memcmp(text + i, "https://", 8) == 0) {
    req->port = 443;
    req->tls = 1;
    i += 8;
  }
  while (i < end && text[i] == ' ') i++;
  // The url kept here starts after the scheme and has no surrounding spaces.
  req->url = text + i;
  req->url_len = end - i;
  req->host = text + i;
  // An IPv6 address in brackets: the host is what they enclose.
  const char *close = i < end && text[i] == '[' ? static_cast<const char *>(memchr(text + i, ']', end - i)) : nullptr;
  // For "[::1]:8080/x" the host is "::1" and `i` moves to the colon after the bracket. With no
  // closing bracket the text is split like any other host.
  if (close != nullptr) {
    req->host = text + i + 1;
    req->host_len = (uint32_t)(close - req->host);
    i = (uint32_t)(close + 1 - text);
  } else {
    while (i < end && text[i] != ':' && text[i] != '/' && text[i] != '?' && text[i] != '#') i++;
    req->host_len = (uint32_t)(text + i - req->host);
  }
  // A colon with no digit after it is skipped and the scheme's port stands.
  if (i < end && text[i] == ':') {
    i++;
    if (i < end && is_digit(text[i])) {
      int64_t port = 0;
      while (i < end && is_digit(text[i])) {
        // A port beyond any real one stays beyond it (the connection refuses it).
        if (port < 1000000) port = port * 10 + (text[i] - '0');
        i++;
      }
      // The cast cannot overflow: a digit is added only while the port is below 1000000, so it
      // ends at 9999999 at most.
      req->port = (int32_t)port;
    }
  }
  // Searches backwards, so the split is at the last "?": "/a?b?c" gives the path "/a?b" and the
  // query "?c", mark included. Without one, `q` stays at `end` and the query is empty.
  uint32_t q = end;
  for (uint32_t k = end; k > i; k--) {
    if (text[k - 1] == '?') {
      q = k - 1;
      break;
    }
  }
  req->path = text + i;
  req->path_len = q - i;
  req->query = text + q;
  req->query_len = end - q;
}

void qv_io_Url__parse(qv_machine_t *m) {
  const qv_core_string_t *s = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  if (s == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Url.parse: a String expected");
  qv_object_t *url = qv_object__create_by_type_id(m->program, qv_io_Url);
  if (url == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Url.parse: out of memory");
  const char *t = s->bytes;
  uint32_t i = 0, n = s->length;
  while (i < n && t[i] == ' ') i++;
  while (n > i && t[n - 1] == ' ') n--;
  bool ok = true;

  uint32_t p = i;
  while (p < n && !is_stop(t[p], ":/?#")) p++;
  bool protocol = false;
  // Only "://" makes the leading word a protocol. In "host:80/x" the colon is followed by a digit,
  // so `i` stays put and the same word is read again as the host.
  if (p < n && t[p] == ':' && n - p >= 3 && t[p + 1] == '/' && t[p + 2] == '/') {
    ok = set_text(m, url, kProtocol, t + i, p - i);
    protocol = true;
    i = p + 3;
    while (i < n && t[i] == ' ') i++;
  }
  // Past this point `i < n` holds, which the unguarded read of `t[i]` for the bracket test relies
  // on.
  if (i == n || (p == n && !protocol)) return qv_native__result_new(m, url);

  // Host.
  uint32_t h = i;
  // An IPv6 address in brackets is the host, brackets included.
  if (t[i] == '[') {
    const char *close = static_cast<const char *>(memchr(t + i, ']', n - i));
    if (close != nullptr) i = (uint32_t)(close + 1 - t);
  }
  while (i < n && !is_stop(t[i], ":/?#")) i++;
  if (i > h && ok) ok = set_text(m, url, kHost, t + h, i - h);

  // Port, then the path.
  bool path_follows = i < n && t[i] == '/';
  if (i < n && t[i] == ':') {
    i++;
    while (i < n && t[i] == ' ') i++;
    if (i < n && is_digit(t[i])) {
      int64_t port = 0;
      while (i < n && is_digit(t[i])) {
        // Stops adding digits at 2^58, since ten times that plus a digit still fits a signed
        // 64-bit int.
        if (port < ((int64_t)1 << 58)) port = port * 10 + (t[i] - '0');
        i++;
      }
      if (ok) ok = qv_object__set_at(url, kPort, (uint64_t)port, QV_INT, m);
    }
    while (i < n && t[i] == ' ') i++;
    // After a colon, whatever follows the port is taken as the path, even without a leading "/".
    path_follows = true;
  }
  if (path_follows) {
    const uint32_t a = i;
    while (i < n && t[i] != '?' && t[i] != '#') i++;
    if (i > a && ok) ok = set_text(m, url, kPath, t + a, i - a);
  }

  // Query pairs.
  if (i < n && t[i] == '?') {
    i++;
    qv_object_t *params = nullptr;
    while (ok && i < n && t[i] != '#') {
      uint32_t eq = i;
      while (eq < n && t[eq] != '=' && t[eq] != '#') eq++;
      // A last piece without "=" adds no pair; `i` moves to the "#" or the end so that the
      // fragment is still found.
      if (eq == n || t[eq] == '#') {
        i = eq;
        break;
      }
      uint32_t v = eq + 1;
      while (v < n && t[v] == ' ') v++;
      uint32_t ve = v;
      while (ve < n && t[ve] != '&' && t[ve] != '#') ve++;
      // The map is made at the first pair, so a query without pairs leaves the field unset.
      if (params == nullptr) params = qv_core_map__create();
      // Decoding comes after the split, so an escaped delimiter stays data: "a=x%26y" is one pair
      // with the value "x&y".
      qv_object_t *key = decoded(t + i, eq - i);
      qv_object_t *value = decoded(t + v, ve - v);
      ok = params != nullptr && key != nullptr && value != nullptr &&
           qv_core_Map__set_internal(params, reinterpret_cast<uint64_t>(key), QV_OBJECT,
                                     reinterpret_cast<uint64_t>(value), QV_OBJECT, m);
      // Either string may exist although the other, or the map, could not be made, so each is
      // released on its own.
      if (key != nullptr) qv_object__un_mark(key, m);
      if (value != nullptr) qv_object__un_mark(value, m);
      i = ve < n && t[ve] == '&' ? ve + 1 : ve;
    }
    if (params != nullptr) {
      if (ok) ok = qv_object__set_at(url, kParams, reinterpret_cast<uint64_t>(params), QV_OBJECT, m);
      qv_object__un_mark(params, m);
    }
    while (i < n && t[i] != '#') i++;
  }

  // Fragment, with its "#".
  if (ok && i < n && t[i] == '#') ok = set_text(m, url, kHash, t + i, n - i);

  if (!ok) {
    qv_object__un_mark(url, m);
    // An error already set by a failing call is kept; out of memory is reported only when there is
    // none.
    if (m->error_code == 0) qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Url.parse: out of memory");
    return;
  }
  qv_native__result_new(m, url);
}

}  // extern "C"
