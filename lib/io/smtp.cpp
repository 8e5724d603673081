// The SMTP client: Smtp.send delivers one e-mail over a plain connection,
// TLS from the first byte or a connection upgraded with STARTTLS, with
// optional AUTH PLAIN or AUTH LOGIN (over TLS only). Every reply's class is
// checked; at trace level each command and reply goes to the log, except
// the lines that carry credentials.
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "foundation/base64.h"
#include "lib/io/io_native.h"
#include "lib/io/tls_client.h"
#include "qv/array.h"
#include "qv/log.h"
#include "qv/memory.h"

namespace {

enum { kPlain = 0, kSslTls = 1, kStartTls = 2 };
enum { kAuthNone = 0, kAuthPlain = 1, kAuthLogin = 2 };
constexpr uint32_t kMaxReply = 64u << 10;
// The longest line of a message without its CR LF, and the length past
// which an address header is folded.
constexpr uint32_t kMaxLine = 998;
constexpr uint32_t kFoldAt = 78;

// Fields in the declarations of Smtp and Email.
enum { kSmtpHost = 0, kSmtpPort, kSmtpMode, kSmtpAuth, kSmtpUser, kSmtpPass };
enum { kFrom = 0, kSubject, kBody, kHtml, kTo, kCc, kBcc };

struct range_t {
  const char *bytes = "";
  uint32_t length = 0;
};

// What one send needs, read from the Smtp and Email objects.
struct send_t {
  range_t host;
  int64_t port = 0;
  uint32_t mode = 0, auth = 0;
  range_t user, pass, from, subject, body;
  const qv_core_array_t *to = nullptr, *cc = nullptr, *bcc = nullptr;
  bool html = false;
};

range_t text_field(qv_machine_t *m, qv_object_t *o, uint32_t field) {
  qv_type_t tag = 0;
  const uint64_t v = qv_object__get_offset(o, field, &tag, m->program);
  const qv_core_string_t *s = qv_native__string_of(v, tag);
  range_t r;
  if (s != nullptr) {
    r.bytes = s->bytes;
    r.length = s->length;
  }
  return r;
}

const qv_core_array_t *array_field(qv_machine_t *m, qv_object_t *o, uint32_t field) {
  qv_type_t tag = 0;
  uint64_t v = qv_object__get_offset(o, field, &tag, m->program);
  return reinterpret_cast<const qv_core_array_t *>(qv_native__object_of(v, tag, qv_core_Array));
}

uint32_t enum_field(qv_machine_t *m, qv_object_t *o, uint32_t field, uint32_t type) {
  qv_type_t tag = 0;
  uint64_t v = qv_object__get_offset(o, field, &tag, m->program);
  return tag == QV_ENUM && (uint32_t)v == type ? (uint32_t)(v >> 32) : 0;
}

// The String at index i of an Array, or null.
const qv_core_string_t *element(const qv_core_array_t *a, uint32_t i) {
  return qv_native__string_of(a->cells[i].payload, (qv_type_t)a->cells[i].tag);
}

bool has_line_break(const char *bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; i++)
    if (bytes[i] == '\r' || bytes[i] == '\n' || bytes[i] == '\0') return true;
  return false;
}

bool addresses_clean(const qv_core_array_t *a) {
  if (a == nullptr) return true;
  for (uint32_t i = 0; i < a->size; i++) {
    const qv_core_string_t *s = element(a, i);
    if (s != nullptr && has_line_break(s->bytes, s->length)) return false;
  }
  return true;
}

// A line for the log: CR and LF as spaces.
void trace(qv_machine_t *m, const uint8_t *bytes, uint32_t length) {
  qv_buffer_t line{};
  qv_buffer__add_str(&line, bytes, length);
  for (uint32_t i = 0; i < line.size; i++)
    if (line.data[i] == '\r' || line.data[i] == '\n') line.data[i] = ' ';
  qv_log__req_log(m, false, line.data, line.size);
  qv_free_tls(line.data, line.capacity);
}

void add_base64(qv_buffer_t *buf, const void *bytes, uint32_t length) {
  const uint64_t room = qv_crypto__base64_encode_len(length);
  qv_buffer__prepare(buf, (uint32_t)room);
  buf->size += (uint32_t)qv_crypto__base64_encode(bytes, length, reinterpret_cast<char *>(buf->data + buf->size));
}

bool all_ascii(const range_t &r) {
  for (uint32_t i = 0; i < r.length; i++)
    if ((uint8_t)r.bytes[i] >= 0x80) return false;
  return true;
}

// Text as encoded words ("=?UTF-8?B?", base64, "?="), each of whole
// characters and on a line of its own, so that a header stays ASCII (mail
// headers carry no charset) and within the line limit.
void add_encoded_words(qv_buffer_t *buf, const char *bytes, uint32_t length) {
  // 42 bytes make 56 base64 characters: an encoded word of 68, which fits
  // a line of 78 after "Subject: ".
  constexpr uint32_t kPiece = 42;
  for (uint32_t i = 0; i < length;) {
    uint32_t n = length - i < kPiece ? length - i : kPiece;
    // Never cut a character: end before the byte that starts the next one.
    if (i + n < length) {
      uint32_t k = n;
      while (k > 0 && ((uint8_t)bytes[i + k] & 0xC0) == 0x80) k--;
      if (k > 0) n = k;
    }
    if (i > 0) qv_buffer__add_cstr(buf, "\r\n ");
    qv_buffer__add_cstr(buf, "=?UTF-8?B?");
    add_base64(buf, bytes + i, n);
    qv_buffer__add_cstr(buf, "?=");
    i += n;
  }
}

// The subject as given when it is ASCII and fits one line, otherwise as
// encoded words.
void add_subject(qv_buffer_t *buf, const range_t &s) {
  constexpr uint32_t kHeader = sizeof "Subject: " - 1;
  if (all_ascii(s) && kHeader + s.length <= kMaxLine) qv_buffer__add_str(buf, s.bytes, s.length);
  else add_encoded_words(buf, s.bytes, s.length);
}

// The address alone, for the envelope: the part in angle brackets of
// "Name <address>" (the form a From, To or Cc header may hold), otherwise
// the text as given.
range_t envelope_address(const char *bytes, uint32_t length) {
  range_t r;
  r.bytes = bytes;
  r.length = length;
  if (length == 0 || bytes[length - 1] != '>') return r;
  const char *open = static_cast<const char *>(memrchr(bytes, '<', length - 1));
  if (open == nullptr) return r;
  r.bytes = open + 1;
  r.length = (uint32_t)(bytes + length - 1 - r.bytes);
  return r;
}

// An address for a header: as given, except that a name with characters
// outside ASCII before an ASCII address ("name <jorg@example.org>") goes as
// encoded words (without the quotes it may have).
void add_address(qv_buffer_t *buf, const char *bytes, uint32_t length) {
  const range_t address = envelope_address(bytes, length);
  range_t all;
  all.bytes = bytes;
  all.length = length;
  if (all_ascii(all) || address.bytes == bytes || !all_ascii(address)) {
    qv_buffer__add_str(buf, bytes, length);
    return;
  }
  const char *name = bytes, *end = address.bytes - 1;  // at the "<"
  while (name < end && (*name == ' ' || *name == '\t')) name++;
  while (end > name && (end[-1] == ' ' || end[-1] == '\t')) end--;
  if (end - name >= 2 && *name == '"' && end[-1] == '"') {
    name++;
    end--;
  }
  if (name < end) {
    add_encoded_words(buf, name, (uint32_t)(end - name));
    qv_buffer__add_char(buf, ' ');
  }
  qv_buffer__add_char(buf, '<');
  qv_buffer__add_str(buf, address.bytes, address.length);
  qv_buffer__add_char(buf, '>');
}

// The length of the last line of the buffer.
uint32_t line_length(const qv_buffer_t *buf) {
  uint32_t i = buf->size;
  while (i > 0 && buf->data[i - 1] != '\n') i--;
  return buf->size - i;
}

// The addresses joined by ", ", the header folded onto a new line that
// begins with a space before an address that would take the line past
// kFoldAt.
void add_joined(qv_buffer_t *buf, const qv_core_array_t *a) {
  bool first = true;
  for (uint32_t i = 0; a != nullptr && i < a->size; i++) {
    const qv_core_string_t *s = element(a, i);
    if (s == nullptr) continue;
    if (!first) qv_buffer__add_cstr(buf, line_length(buf) + 2 + s->length > kFoldAt ? ",\r\n " : ", ");
    add_address(buf, s->bytes, s->length);
    first = false;
  }
}

bool any_string(const qv_core_array_t *a) {
  for (uint32_t i = 0; a != nullptr && i < a->size; i++)
    if (element(a, i) != nullptr) return true;
  return false;
}

// The body with every line ending written as CR LF and, with `stuff`, a
// "." put in front of every line that begins with one.
void add_body(qv_buffer_t *buf, const range_t &body, bool stuff) {
  bool line_start = true;
  for (uint32_t i = 0; i < body.length; i++) {
    const char c = body.bytes[i];
    if (stuff && line_start && c == '.') qv_buffer__add_char(buf, '.');
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < body.length && body.bytes[i + 1] == '\n') i++;
      qv_buffer__add_cstr(buf, "\r\n");
      line_start = true;
    } else {
      qv_buffer__add_char(buf, (uint8_t)c);
      line_start = false;
    }
  }
}

// Whether every line of the body, with its "." added, fits the line limit.
bool body_lines_fit(const range_t &body) {
  uint32_t line = 0;
  for (uint32_t i = 0; i < body.length; i++) {
    const char c = body.bytes[i];
    if (c == '\r' || c == '\n') {
      line = 0;
    } else {
      line += line == 0 && c == '.' ? 2 : 1;
      if (line > kMaxLine) return false;
    }
  }
  return true;
}

// The body (its line endings as CR LF) in base64, in lines of 76.
void add_body_base64(qv_buffer_t *buf, const range_t &body) {
  qv_buffer_t text{};
  add_body(&text, body, false);
  for (uint32_t i = 0; i < text.size; i += 57) {
    const uint32_t n = text.size - i < 57 ? text.size - i : 57;
    if (i > 0) qv_buffer__add_cstr(buf, "\r\n");
    add_base64(buf, text.data + i, n);
  }
  if (text.data != nullptr) qv_free_tls(text.data, text.capacity);
}

void add_date(qv_buffer_t *buf) {
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  char text[64];
  const int n = snprintf(text, sizeof text, "%s, %02d %s %4d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                         kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  qv_buffer__add_str(buf, text, (uint32_t)n);
}

// A domain made of letters, digits, "-" and ".", such as a host name.
bool plain_domain(const char *bytes, uint32_t length) {
  if (length == 0 || length > 253) return false;
  for (uint32_t i = 0; i < length; i++) {
    const char c = bytes[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  }
  return true;
}

// A Message-ID unique to this send: the time in microseconds, the process
// and a count of the process's sends, at the sender's domain (the local
// host name when the sender has none that can stand there). Mail servers
// may refuse a message without one.
void add_message_id(qv_buffer_t *buf, const range_t &from, const char *local) {
  static uint64_t sends = 0;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  qv_buffer__add_char(buf, '<');
  qv_buffer__add_int(buf, (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000, 0);
  qv_buffer__add_char(buf, '.');
  qv_buffer__add_int(buf, (int64_t)getpid(), 0);
  qv_buffer__add_char(buf, '.');
  qv_buffer__add_int(buf, (int64_t)__atomic_add_fetch(&sends, 1, __ATOMIC_RELAXED), 0);
  qv_buffer__add_char(buf, '@');
  const char *at = static_cast<const char *>(memrchr(from.bytes, '@', from.length));
  const uint32_t domain = at != nullptr ? (uint32_t)(from.bytes + from.length - at - 1) : 0;
  if (at != nullptr && plain_domain(at + 1, domain)) qv_buffer__add_str(buf, at + 1, domain);
  else if (plain_domain(local, (uint32_t)strlen(local))) qv_buffer__add_cstr(buf, local);
  else qv_buffer__add_cstr(buf, "localhost");
  qv_buffer__add_char(buf, '>');
}

bool reply_complete(const qv_buffer_t *r) {
  if (r->size < 2 || r->data[r->size - 2] != '\r' || r->data[r->size - 1] != '\n') return false;
  uint32_t start = r->size - 2;
  while (start > 0 && r->data[start - 1] != '\n') start--;
  const uint32_t line = r->size - 2 - start;
  return line <= 3 || r->data[start + 3] != '-';
}

// Sends the buffered command (nothing when it is empty), then reads one
// whole reply and gives its code. False when sending or reading fails.
// `secret` keeps the command out of the log.
bool qv_smtp_do_send_command(qv_machine_t *m, qv_net_conn_t *c, qv_buffer_t *buf, uint32_t *code, bool tracing,
                             bool secret) {
  qv_buffer_t scratch{};
  if (buf->size > 0) {
    if (tracing && !secret) trace(m, buf->data, buf->size);
    if (!qv_net__send(c, buf->data, buf->size, &scratch)) {
      qv_free_tls(scratch.data, scratch.capacity);
      return false;
    }
  }
  buf->size = 0;
  bool ok = true;
  while (ok && !reply_complete(buf)) {
    if (buf->size >= kMaxReply) {
      ok = false;
      break;
    }
    qv_buffer__prepare(buf, 4096);
    const int64_t n = qv_net__recv(c, buf->data + buf->size, 4096, &scratch);
    if (n <= 0) ok = false;
    else buf->size += (uint32_t)n;
  }
  qv_free_tls(scratch.data, scratch.capacity);
  if (!ok) return false;
  if (tracing) trace(m, buf->data, buf->size);
  // The code of the last line.
  uint32_t start = buf->size - 2;
  while (start > 0 && buf->data[start - 1] != '\n') start--;
  uint32_t v = 0;
  for (uint32_t i = start; i < start + 3 && i < buf->size && buf->data[i] >= '0' && buf->data[i] <= '9'; i++)
    v = v * 10 + (buf->data[i] - '0');
  *code = v;
  buf->size = 0;
  return true;
}

// The dialogue; false when any step failed.
bool dialogue(qv_machine_t *m, const send_t &d, qv_net_conn_t *c, qv_buffer_t *buf) {
  const bool tracing = m->log_level == QV_LOG_TRACE;
  qv_buffer_t ignored{};
  char host[256];
  memcpy(host, d.host.bytes, d.host.length);
  host[d.host.length] = '\0';
  bool ok = qv_net__connect(c, host, (int)d.port, &ignored) &&
            (d.mode != kSslTls || qv_net__start_tls(c, host, &ignored));
  qv_free_tls(ignored.data, ignored.capacity);
  if (!ok) return false;
  // The local host name, always terminated, for EHLO.
  char local[256];
  if (gethostname(local, sizeof local - 1) != 0) return false;
  local[sizeof local - 1] = '\0';
  if (local[0] == '\0' || has_line_break(local, (uint32_t)strlen(local))) return false;

  uint32_t code = 0;
  auto command = [&](uint32_t classes, bool secret) {
    if (!qv_smtp_do_send_command(m, c, buf, &code, tracing, secret)) return false;
    for (uint32_t k = 1; k <= 5; k++)
      if ((classes & (1u << k)) != 0 && code / 100 == k) return true;
    return false;
  };
  constexpr uint32_t k2 = 1u << 2, k3 = 1u << 3;
  buf->size = 0;
  if (!command(k2, false)) return false;  // greeting
  const auto ehlo = [&]() {
    qv_buffer__add_cstr(buf, "EHLO ");
    qv_buffer__add_cstr(buf, local);
    qv_buffer__add_cstr(buf, "\r\n");
    return command(k2, false);
  };
  if (!ehlo()) return false;
  if (d.mode == kStartTls) {
    qv_buffer__add_cstr(buf, "STARTTLS\r\n");
    if (!command(k2, false)) return false;
    qv_buffer_t why{};
    ok = qv_net__start_tls(c, host, &why);
    qv_free_tls(why.data, why.capacity);
    if (!ok || !ehlo()) return false;
  }
  if (d.auth == kAuthPlain) {
    qv_buffer_t secret{};
    qv_buffer__add_char(&secret, 0);
    qv_buffer__add_str(&secret, d.user.bytes, d.user.length);
    qv_buffer__add_char(&secret, 0);
    qv_buffer__add_str(&secret, d.pass.bytes, d.pass.length);
    qv_buffer__add_cstr(buf, "AUTH PLAIN ");
    add_base64(buf, secret.data, secret.size);
    qv_buffer__add_cstr(buf, "\r\n");
    qv_buffer__clear_secure(&secret);
    qv_free_tls(secret.data, secret.capacity);
    ok = command(k2 | k3, true);
    qv_buffer__clear_secure(buf);
    if (!ok) return false;
  } else if (d.auth == kAuthLogin) {
    qv_buffer__add_cstr(buf, "AUTH LOGIN\r\n");
    if (!command(k2 | k3, false)) return false;
    add_base64(buf, d.user.bytes, d.user.length);
    qv_buffer__add_cstr(buf, "\r\n");
    ok = command(k2 | k3, true);
    qv_buffer__clear_secure(buf);
    if (!ok) return false;
    add_base64(buf, d.pass.bytes, d.pass.length);
    qv_buffer__add_cstr(buf, "\r\n");
    ok = command(k2 | k3, true);
    qv_buffer__clear_secure(buf);
    if (!ok) return false;
  }
  const range_t sender = envelope_address(d.from.bytes, d.from.length);
  qv_buffer__add_cstr(buf, "MAIL FROM: <");
  qv_buffer__add_str(buf, sender.bytes, sender.length);
  qv_buffer__add_cstr(buf, ">\r\n");
  if (!command(k2, false)) return false;
  for (const qv_core_array_t *a : {d.to, d.cc, d.bcc}) {
    for (uint32_t i = 0; a != nullptr && i < a->size; i++) {
      const qv_core_string_t *s = element(a, i);
      if (s == nullptr) continue;
      const range_t to = envelope_address(s->bytes, s->length);
      qv_buffer__add_cstr(buf, "RCPT TO: <");
      qv_buffer__add_str(buf, to.bytes, to.length);
      qv_buffer__add_cstr(buf, ">\r\n");
      if (!command(k2, false)) return false;
    }
  }
  qv_buffer__add_cstr(buf, "DATA\r\n");
  if (!command(k3, false)) return false;
  qv_buffer__add_cstr(buf, "MIME-Version: 1.0\r\nDate: ");
  add_date(buf);
  qv_buffer__add_cstr(buf, "\r\nMessage-ID: ");
  add_message_id(buf, sender, local);
  qv_buffer__add_cstr(buf, "\r\nFrom: ");
  add_address(buf, d.from.bytes, d.from.length);
  // An empty header is not valid mail: a message sent to bcc addresses
  // only has no To header, as one without cc addresses has no Cc header.
  if (any_string(d.to)) {
    qv_buffer__add_cstr(buf, "\r\nTo: ");
    add_joined(buf, d.to);
  }
  if (any_string(d.cc)) {
    qv_buffer__add_cstr(buf, "\r\nCc: ");
    add_joined(buf, d.cc);
  }
  qv_buffer__add_cstr(buf, "\r\nSubject: ");
  add_subject(buf, d.subject);
  qv_buffer__add_cstr(buf, d.html ? "\r\nContent-Type: text/html; charset=UTF-8\r\n"
                                  : "\r\nContent-Type: text/plain; charset=UTF-8\r\n");
  // A line longer than the limit would be cut or broken on its way (a
  // long line of HTML is common): such a body goes in base64.
  const bool fits = body_lines_fit(d.body);
  if (!fits) qv_buffer__add_cstr(buf, "Content-Transfer-Encoding: base64\r\n");
  qv_buffer__add_cstr(buf, "\r\n");
  if (fits) add_body(buf, d.body, true);
  else add_body_base64(buf, d.body);
  qv_buffer__add_cstr(buf, "\r\n.\r\n");
  if (!command(k2, false)) return false;
  // The server has taken the message: it is sent, whatever the answer to
  // QUIT (a server may close without one), and a caller that took a failed
  // QUIT for a failed send would send the mail twice.
  qv_buffer__add_cstr(buf, "QUIT\r\n");
  (void)command(k2, false);
  return true;
}

// Runs the dialogue of one send; on failure sets the machine's error.
void qv_smtp_do_send(qv_machine_t *m, const send_t *d) {
  bool ok = d->host.length > 0 && d->host.length < 256;
  for (uint32_t i = 0; ok && i < d->host.length; i++) {
    const uint8_t c = (uint8_t)d->host.bytes[i];
    ok = c > 0x20 && c != 0x7f;
  }
  // Nothing that could end a command or a header line; credentials only
  // over TLS and only when both are given.
  ok = ok && !has_line_break(d->from.bytes, d->from.length) && !has_line_break(d->subject.bytes, d->subject.length) &&
       addresses_clean(d->to) && addresses_clean(d->cc) && addresses_clean(d->bcc) && d->port >= 0 &&
       d->port <= 65535;
  if (ok && (d->auth == kAuthPlain || d->auth == kAuthLogin))
    ok = d->mode != kPlain && d->user.length > 0 && d->pass.length > 0;
  if (ok) {
    qv_net_conn_t c;
    // A cancelled task, a call whose time ran out or a stopping server ends
    // the dialogue at once, not at the end of its time limits.
    c.stop = m->stop;
    qv_buffer_t buf{};
    ok = dialogue(m, *d, &c, &buf);
    qv_net__close(&c);
    qv_buffer__clear_secure(&buf);
    if (buf.data != nullptr) qv_free_tls(buf.data, buf.capacity);
  }
  if (ok) return;
  if (qv_machine__stop_requested(m)) {
    // Ended by the stop word: the error of a stopped call, which no try
    // catches.
    m->error_msg.size = 0;
    m->error_code = QV_ERROR_TIMEOUT;
    return;
  }
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "can't execute smtp request to ");
  qv_buffer__add_str(&m->error_msg, d->host.bytes, d->host.length);
  qv_native__msg(m, " with port: ");
  qv_native__msg_int(m, d->port);
}

}  // namespace

extern "C" {

void qv_io_Smtp__send(qv_machine_t *m) {
  qv_object_t *smtp = qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_io_Smtp);
  qv_object_t *email = qv_native__object_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0), qv_io_Email);
  if (smtp == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Smtp expected");
  if (email == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Smtp.send: an Email expected");
  qv_type_t host_tag = 0, port_tag = 0;
  const uint64_t host_value = qv_object__get_offset(smtp, kSmtpHost, &host_tag, m->program);
  const qv_core_string_t *host = qv_native__string_of(host_value, host_tag);
  const uint64_t port = qv_object__get_offset(smtp, kSmtpPort, &port_tag, m->program);
  if (host == nullptr || port_tag != QV_INT) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, nullptr);
  send_t d;
  d.host.bytes = host->bytes;
  d.host.length = host->length;
  d.port = (int64_t)port;
  d.mode = enum_field(m, smtp, kSmtpMode, qv_io_SmtpMode);
  d.auth = enum_field(m, smtp, kSmtpAuth, qv_io_SmtpAuth);
  d.user = text_field(m, smtp, kSmtpUser);
  d.pass = text_field(m, smtp, kSmtpPass);
  d.from = text_field(m, email, kFrom);
  d.subject = text_field(m, email, kSubject);
  d.body = text_field(m, email, kBody);
  qv_type_t html_tag = 0;
  d.html = qv_object__get_offset(email, kHtml, &html_tag, m->program) != 0 && html_tag == QV_BOOL;
  d.to = array_field(m, email, kTo);
  d.cc = array_field(m, email, kCc);
  d.bcc = array_field(m, email, kBcc);
  qv_smtp_do_send(m, &d);
}

}  // extern "C"
