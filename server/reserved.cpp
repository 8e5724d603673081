// The reserved runtime functions, answered by the io thread itself: login,
// renew and logout, the current user and permissions, the security
// entities, the OpenID settings and the ABI.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "foundation/base64.h"
#include "lib/runtime/security_objects.h"
#include "qv/abi.h"
#include "qv/codec.h"
#include "qv/log.h"
#include "qv/render.h"
#include "qv/render.h"
#include "qv/std_types.h"
#include "server/openid.h"
#include "server/server.h"
#include "server/static_files.h"

using namespace policy_objects;

namespace {

// Answers the calls that the server handles on the io thread instead of handing them to a worker.
// A request whose function passes the reserved check goes to one dispatcher, which finds the
// handler by comparing the function's index with the indexes the server resolved at creation, and
// falls back to the task functions. The helpers above the dispatcher parse the body, build token,
// permission and ABI answers; the value writer at the end renders in binary or JSON. The request
// buffer holds first the call and then the answer, so a handler must read its arguments before it
// starts to answer. Handlers that read the security policy hold its lock until the answer is
// written.
enum reserved_fn {
  kLogin,
  kTokenLogin,
  kRenew,
  kLogout,
  kCurrent,
  kMe,
  kPermissions,
  kEntitiesAll,
  kPolicyPermissions,
  kOidConfig,
  kAbi,
  kAbiHeaders,
  kReservedCount,
};

// Which handler answers a function (the server resolved their indexes in
// this order when it was created); -1 for none.
int which(const qv_server_t *s, const qv_program_function_t *f) {
  // The index is the distance from the start of the function table, so f must point into
  // s->program->functions and not at a copy of the entry.
  const uint32_t index = (uint32_t)(f - s->program->functions.data);
  for (int k = 0; k < kReservedCount; k++) {
    // An entry of 0 counts as not resolved and is skipped, so a program that lacks one of these
    // functions cannot match it by accident.
    if (s->reserved[k] != 0 && s->reserved[k] == index) return k;
  }
  return -1;
}

// Token expiry and validity are counted in whole seconds, while the log clock gives microseconds:
// 5,999,999 becomes 5.
int64_t now_seconds() { return qv_log__now_us() / 1000000; }

bool blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The body of the call, trimmed of blanks.
void body(const qv_request_t *r, const char **text, uint32_t *length) {
  // The result points into the request buffer and is not ended by a zero byte. It holds only until
  // an answer is written over that buffer.
  const char *b = reinterpret_cast<const char *>(r->buffer.data + r->header_length);
  uint32_t n = (uint32_t)r->content_length;
  // The length is tested before the byte is read, so an empty or all-blank body ends with length 0
  // and nothing is read past it.
  while (n > 0 && blank((uint8_t)*b)) {
    b++;
    n--;
  }
  while (n > 0 && blank((uint8_t)b[n - 1])) n--;
  *text = b;
  *length = n;
}

// The (String, bool) arguments of login: ["text", true]. The String is
// taken byte for byte.
bool read_args(const qv_request_t *r, const char **arg, uint32_t *arg_length, bool *flag) {
  const char *b;
  uint32_t n;
  body(r, &b, &n);
  // The length test comes first, so the first and last byte exist before they are looked at.
  if (n < 2 || b[0] != '[' || b[n - 1] != ']') return false;
  // The text is read from its end, because the String may itself hold quotes and commas. For
  // ["ab", true], n is 12 and at starts on the last e, index 10. Matching true moves it to 6,
  // skipping the blank moves it to the comma at 5, and the String is the 5 - 1 - 2 = 2 bytes from
  // index 2.
  int32_t at = (int32_t)n - 2;
  while (at > 0 && blank((uint8_t)b[at])) at--;
  auto word = [&](const char *w) {
    const int32_t len = (int32_t)strlen(w);
    // The test on at keeps the comparison from starting before the text when it is shorter than
    // the word.
    if (at + 1 < len || memcmp(b + at + 1 - len, w, (size_t)len) != 0) return false;
    at -= len;
    return true;
  };
  // A word that does not match leaves at where it was, so the spellings can be tried one after
  // another.
  if (word("true") || word("TRUE"))
    *flag = true;
  else if (word("false") || word("FALSE"))
    *flag = false;
  else
    return false;
  while (at > 0 && blank((uint8_t)b[at])) at--;
  // The closing quote must touch the comma, and the opening quote must touch the bracket: blanks
  // are accepted around the flag and around the whole body, but not there.
  if (at < 2 || b[at] != ',' || b[at - 1] != '"' || b[1] != '"') return false;
  *arg = b + 2;
  *arg_length = (uint32_t)(at - 1 - 2);
  // This refuses [",true], where one quote would serve as both the opening and the closing one. An
  // empty String passes: in ["",true] the comma is at 3, so 2 >= 2 holds and the length is 0.
  return at - 1 >= 2;
}

// The body of renew: exactly [true] or [TRUE], blanks allowed.
bool cookie_flag(const qv_request_t *r) {
  const char *b;
  uint32_t n;
  body(r, &b, &n);
  if (n < 2 || b[0] != '[' || b[n - 1] != ']') return false;
  // The range from s up to but not including e is what stands between the brackets. For [] both
  // are 1, so the length test below fails without a byte being compared.
  uint32_t s = 1, e = n - 1;
  while (s < e && blank((uint8_t)b[s])) s++;
  while (e > s && blank((uint8_t)b[e - 1])) e--;
  // The length must match exactly before the bytes are compared, so [true,true] is refused. A
  // false result does not refuse the renewal; it only leaves the cookie out.
  return (e - s == 4) && (memcmp(b + s, "true", 4) == 0 || memcmp(b + s, "TRUE", 4) == 0);
}

void http_date(qv_buffer_t *b, int64_t seconds) {
  // The names are fixed English ones, as HTTP dates require; strftime would take them from the
  // locale. Both tables are indexed by struct tm, where 0 is Sunday and 0 is January.
  static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm t;
  const time_t at = (time_t)seconds;
  // The reentrant form fills a local struct, so io threads that write dates at the same moment do
  // not share a result. For 0 seconds the text is Thu, 01 Jan 1970 00:00:00 GMT.
  gmtime_r(&at, &t);
  char text[64];
  snprintf(text, sizeof text, "%s, %02d %s %4d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday, months[t.tm_mon],
           t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  qv_buffer__add_cstr(b, text);
}

// Issues the token as text into scratch, then writes the whole answer over the request: the text
// goes into the JSON string and, if asked for, into the cookie as well. Arguments that still point
// into the request buffer are gone after this call.
void send_token(qv_request_t *r, qv_server_t *s, const qv_token_t *token, qv_buffer_t *scratch, bool cookie) {
  scratch->size = 0;
  qv_security__issue(&s->security, token, scratch);
  qv_buffer_t *b = &r->buffer;
  b->size = 0;
  qv_buffer__add_cstr(b, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n");
  if (cookie) {
    // The session cookie is out of reach of scripts and of other sites, and
    // travels over TLS only unless the server is told otherwise.
    qv_buffer__add_cstr(b, "Set-Cookie: quivane=");
    qv_buffer__add_str(b, scratch->data, scratch->size);
    qv_buffer__add_cstr(b, s->unsecure ? "; Path=/; SameSite=Strict; HttpOnly; Expires="
                                       : "; Path=/; SameSite=Strict; Secure; HttpOnly; Expires=");
    // The cookie ends at the same second as the token. Logout relies on this: it passes a token
    // that has already expired, which makes the browser drop the cookie.
    http_date(b, token->expiry);
    qv_buffer__add_cstr(b, ";\r\n");
  }
  qv_http__add_connection(b, r->flags);
  qv_buffer__add_cstr(b, "Content-Length: ");
  // The two extra bytes are the quotes around the token: a token of 40 bytes gives a length of 42.
  qv_buffer__add_int(b, scratch->size + 2, 0);
  qv_buffer__add_cstr(b, "\r\n\r\n\"");
  qv_buffer__add_str(b, scratch->data, scratch->size);
  qv_buffer__add_char(b, '"');
  b->cursor = b->data;
  // Scratch outlives this request, so the token text is wiped from it and not merely cut off by
  // setting the size to 0.
  qv_buffer__clear_secure(scratch);
}


// A JSON text answer, whatever the client accepts.
void send_json_text(qv_request_t *r, const qv_buffer_t *text) {
  // The value returned for the header must be given to the end call once the body has been added,
  // since the body is appended between the two.
  const uint32_t field = qv_http__gen_ok_header(r, QV_KIND_JSON);
  qv_buffer__add_str(&r->buffer, text->data, text->size);
  qv_http__gen_ok_end(r, field);
}

// An Array of the names of the program's permissions whose bit is in
// `mask`, in permission-number order.
qv_object_t *permission_names(const qv_program_t *p, uint64_t mask, qv_machine_t *m) {
  // The map gives numbers by name in table order, so it is first turned round into names by
  // number. A 0 here means that no permission has that number.
  uint32_t names[QV_PERMISSION_MAX] = {};
  for (uint32_t i = 0; i < p->permissions.capacity; i++) {
    const qv_program_map_entry_t *e = &p->permissions.entries[i];
    // Entries with key 0 are empty places of the map. The range test keeps a larger number from
    // writing past the table.
    if (e->key != 0 && e->value < QV_PERMISSION_MAX) names[e->value] = e->key;
  }
  qv_object_t *list = qv_core_array__create_with_capacity(QV_PERMISSION_MAX);
  if (list == nullptr) return nullptr;
  for (uint32_t i = 0; i < QV_PERMISSION_MAX; i++) {
    // Numbers without a name are skipped even when their bit is set. With mask 5, only the
    // permissions numbered 0 and 2 can be listed.
    if (names[i] == 0 || ((mask >> i) & 1u) == 0) continue;
    qv_core_array__add_slot(list, payload(reinterpret_cast<const qv_object_t *>(qv_program__get_symbol(p, names[i]))),
                            QV_OBJECT, m);
  }
  return list;
}

void answer(qv_request_t *r, void (*builder)(qv_request_t *)) { builder(r); }

void answer_abi(qv_request_t *r) {
  // The path is relative, so the file is looked up from the working directory of the process.
  const int fd = open("qvdata/store/abi", O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    // The open may have worked and only fstat failed, so the descriptor is closed before the
    // not-found answer.
    if (fd >= 0) close(fd);
    answer(r, qv_http__gen_error_not_found);
    return;
  }
  // The tag is the modification time in microseconds: 5 s and 250,000,000 ns give 5,250,000.
  const int64_t etag = (int64_t)st.st_mtim.tv_sec * 1000000 + st.st_mtim.tv_nsec / 1000;
  if ((r->flags & QV_REQ_ETAG) != 0 && r->etag == etag) {
    // A client that already has this tag gets no content, so the descriptor is no longer needed.
    close(fd);
    qv_http__gen_files_unchanged(r, QV_KIND_BINARY, etag);
    return;
  }
  r->phase = QV_PHASE_PLAIN;
  qv_http__gen_files(r, QV_KIND_BINARY, st.st_size, etag);
  // The descriptor is handed over together with the range to send, so it is not closed here,
  // unlike on the two paths above.
  qv_server__answer_file(r, fd, 0, st.st_size);
}

}  // namespace

extern "C" {

// The flag on the function is not enough: its index must also be in one of the two tables resolved
// for this server. A match in the task table is what later reaches the default case of the
// dispatcher.
bool qv_server__is_reserved(const qv_server_t *s, const qv_program_function_t *f) {
  if (f->is_reserved == 0) return false;
  if (which(s, f) >= 0) return true;
  const uint32_t index = (uint32_t)(f - s->program->functions.data);
  for (uint32_t k = 0; k < sizeof s->tasks.reserved / sizeof s->tasks.reserved[0]; k++)
    if (s->tasks.reserved[k] != 0 && s->tasks.reserved[k] == index) return true;
  return false;
}

// Takes the Base64 of name:password, checks it and fills the token with an expiry counted from
// now. It is true only when the password check succeeds and the token names a user other than 0.
bool qv_server_security__bearer_to_token(qv_server_t *s, const char *credentials, uint32_t length, qv_token_t *token,
                                         qv_buffer_t *scratch) {
  qv_token__clear(s, token);
  scratch->size = 0;
  // The space is made before the decoder writes, since it is given only a bare pointer and cannot
  // grow the buffer.
  qv_buffer__prepare(scratch, (uint32_t)qv_crypto__base64_decode_len(length) + 1);
  const uint64_t n = qv_crypto__base64_decode(credentials, length, scratch->data);
  const char *text = reinterpret_cast<const char *>(scratch->data);
  // The first colon divides the text, so a password may hold colons but a name may not. For
  // ann:a:b, n is 7, the name takes 3 bytes and the password 7 - 3 - 1 = 3. With no colon the
  // login fails.
  const char *colon = static_cast<const char *>(memchr(text, ':', n));
  bool ok = false;
  if (colon != nullptr) {
    const uint32_t name_length = (uint32_t)(colon - text);
    ok = qv_security__check_password(&s->security, text, name_length, colon + 1, (uint32_t)(n - name_length - 1),
                                     now_seconds() + s->validity, token);
  }
  // The decoded password is wiped on success and on failure alike.
  qv_buffer__clear_secure(scratch);
  return ok && token->user != 0;
}

void qv_worker_io__handle_reserved(qv_request_t *r, qv_server_t *s, const qv_program_function_t *f,
                                   qv_buffer_t *scratch) {
  // Set before the dispatch because nearly all handlers leave their answer in the request buffer.
  // The default case overrides it when the call cannot be handled.
  r->io_state = QV_IO_WRITE_BUFFER;
  qv_machine_t *m = s->machine;
  const qv_program_t *p = s->program;
  switch (which(s, f)) {
    case kLogin: {
      const char *arg = nullptr;
      uint32_t arg_length = 0;
      bool cookie = false;
      qv_token_t token;
      if (read_args(r, &arg, &arg_length, &cookie) &&
          qv_server_security__bearer_to_token(s, arg, arg_length, &token, scratch))
        send_token(r, s, &token, scratch, cookie);
      else
        answer(r, qv_http__gen_error_bad_request);
      // The credentials arrived in this same buffer, and a shorter answer covers only its start.
      // The bytes behind the answer are wiped too, with a call that the compiler may not drop.
      explicit_bzero(r->buffer.data + r->buffer.size, r->buffer.capacity - r->buffer.size);
      return;
    }
    case kTokenLogin: {
      const char *arg = nullptr;
      uint32_t arg_length = 0;
      bool cookie = false;
      qv_token_t token;
      if (qv_server_openid__ready(s) && read_args(r, &arg, &arg_length, &cookie) &&
          qv_server_security__jwt_to_token(s, arg, arg_length, &token, scratch))
        send_token(r, s, &token, scratch, cookie);
      else
        answer(r, qv_http__gen_error_bad_request);
      return;
    }
    case kRenew:
    case kLogout: {
      // Only a signed token of a logged-in user is renewed or ended: never
      // the anonymous identity, nor the user of an impersonating server.
      if (r->token.user == 0 || (r->flags & QV_REQ_TOKEN) == 0) {
        answer(r, qv_http__gen_error_unauthorized);
        return;
      }
      qv_token_t token = r->token;
      // Both cases share the code and differ only in the expiry and the cookie.
      const bool renew = which(s, f) == kRenew;
      // With the time at 1000 and a validity of 600, renew gives 1600 and logout gives 999, which
      // is already past.
      token.expiry = renew ? now_seconds() + s->validity : now_seconds() - 1;
      // The cookie flag is read from the body while the arguments are evaluated, before send_token
      // overwrites the buffer. Logout does not look at its body and sends the cookie each time, as
      // that is what removes it.
      send_token(r, s, &token, scratch, renew ? cookie_flag(r) : true);
      return;
    }
    case kCurrent:
      qv_server__send_value(r, s, r->token.user, QV_INT);
      return;
    case kMe: {
      // The user object belongs to the shared policy, so the lock is held until it has been
      // rendered, not just until it has been found.
      pthread_mutex_lock(&s->security.lock);
      const policy_names n(p);
      const qv_core_array_t *entities =
          s->security.policy != nullptr ? as_array(object_field(s->security.policy, n.entities, m)) : nullptr;
      qv_object_t *user = nullptr;
      // A user id is an index into the entities. An id past the end, an empty cell or an entity of
      // another type is answered with null.
      if (entities != nullptr && r->token.user < entities->size && entities->cells[r->token.user].tag == QV_OBJECT) {
        user = as_object(entities->cells[r->token.user].payload);
        if (user == nullptr || user->type != n.t_user) user = nullptr;
      }
      qv_server__send_value(r, s, payload(user), user != nullptr ? QV_OBJECT : QV_NULL);
      pthread_mutex_unlock(&s->security.lock);
      return;
    }
    case kPermissions:
    case kPolicyPermissions: {
      // The current user's list is cut by the permission bits of the token, while the policy's
      // list takes all bits and so names each permission of the program.
      const uint64_t mask = which(s, f) == kPermissions ? r->token.flags : ~0ull;
      pthread_mutex_lock(&s->security.lock);
      qv_object_t *list = permission_names(p, mask, m);
      qv_server__send_value(r, s, payload(list), list != nullptr ? QV_OBJECT : QV_NULL);
      // The list was made for this answer and is released once it is written. The user and entity
      // objects are borrowed from the policy and are not released.
      if (list != nullptr) qv_object__un_mark(list, m);
      pthread_mutex_unlock(&s->security.lock);
      return;
    }
    case kEntitiesAll: {
      pthread_mutex_lock(&s->security.lock);
      const policy_names n(p);
      qv_object_t *entities = s->security.policy != nullptr ? object_field(s->security.policy, n.entities, m) : nullptr;
      if (as_array(entities) != nullptr) {
        qv_server__send_value(r, s, payload(entities), QV_OBJECT);
      } else {
        qv_object_t *empty = qv_core_array__create_with_capacity(0);
        qv_server__send_value(r, s, payload(empty), QV_OBJECT);
        qv_object__un_mark(empty, m);
      }
      pthread_mutex_unlock(&s->security.lock);
      return;
    }
    case kOidConfig: {
      scratch->size = 0;
      // Both settings are needed; with only one of them the client gets null, as if neither were
      // set.
      if (s->oid_config_url != nullptr && s->oid_client_id != nullptr) {
        qv_buffer__add_cstr(scratch, "{\"_type\":\"runtime.OpenIDConnect\",\"url\":\"");
        // The settings are free text, so a quote or backslash in them is escaped to keep the JSON
        // well formed.
        qv_buffer__add_str_json_escaped(scratch, s->oid_config_url, (uint32_t)strlen(s->oid_config_url));
        qv_buffer__add_cstr(scratch, "\",\"clientId\":\"");
        qv_buffer__add_str_json_escaped(scratch, s->oid_client_id, (uint32_t)strlen(s->oid_client_id));
        qv_buffer__add_cstr(scratch, "\"}");
      } else {
        qv_buffer__add_cstr(scratch, "null");
      }
      send_json_text(r, scratch);
      scratch->size = 0;
      return;
    }
    case kAbi:
      answer_abi(r);
      return;
    case kAbiHeaders: {
      scratch->size = 0;
      qv_buffer__add_cstr(scratch, "[1,");
      // A program without an ABI answers zeros, that is [1,0,0], so the client always gets three
      // numbers.
      qv_buffer__add_int(scratch, p->abi != nullptr ? p->abi->stamp : 0, 0);
      qv_buffer__add_char(scratch, ',');
      qv_buffer__add_int(scratch, p->abi != nullptr ? p->abi->version : 0, 0);
      qv_buffer__add_char(scratch, ']');
      send_json_text(r, scratch);
      scratch->size = 0;
      return;
    }
    default:
      // Functions from the task table arrive here, as which knows only the first table. If the
      // task handler declines, the request is marked as failed and ended without an answer.
      if (qv_worker_io__handle_task(r, s, f, scratch)) return;
      r->flags |= QV_REQ_ERROR;
      r->io_state = QV_IO_END;
      return;
  }
}

// Writes a value as a full 200 answer, in the form the request's flags ask for. It does not lock
// or release the value, so a caller that passes shared objects must hold their lock across the
// call.
void qv_server__send_value(qv_request_t *r, qv_server_t *s, uint64_t v, uint32_t tag) {
  const bool binary = (r->flags & QV_REQ_BINARY_ANSWER) != 0;
  const uint32_t field = qv_http__gen_ok_header(r, binary ? QV_KIND_BINARY : QV_KIND_JSON);
  qv_buffer_t *b = &r->buffer;
  if (binary) {
    // The binary writers work at the cursor, which is moved behind the header first. The size is
    // taken from it afterwards: a header of 120 bytes and a value of 30 give 150.
    b->cursor = b->data + b->size;
    // A value that cannot be written whole (its stream cannot grow) is not
    // answered in part.
    if (!qv_abi__save_header(s->program->abi, b) || !qv_slot__save(v, tag, b, s->program))
      return qv_http__gen_error_internal_error(r);
    b->size = (uint32_t)(b->cursor - b->data);
  } else {
    // Nor a value whose text cannot be had whole.
    (void)qv_render__take_error();
    // The call above drops an error left by earlier rendering, so an error taken after this line
    // belongs to this value. The header is already in the buffer by then, and the error answer
    // takes its place.
    qv_buffer__add_as_json(b, v, tag, s->program);
    if (qv_render__take_error() != nullptr) return qv_http__gen_error_internal_error(r);
  }
  qv_http__gen_ok_end(r, field);
}

}  // extern "C"
