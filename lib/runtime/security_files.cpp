// The files of the security policy: the key, the policy and the generated
// root password, all private and written whole; the default policy.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "compiler/context.h"
#include "compiler/project.h"
#include "foundation/file_write.h"
#include "foundation/hmac.h"
#include "foundation/os.h"
#include "foundation/random_key.h"
#include "foundation/sha256.h"
#include "lib/runtime/security_objects.h"
#include "lib/runtime/security_policy.h"
#include "machine/link.h"
#include "qv/json.h"
#include "qv/memory.h"
#include "qv/render.h"

using namespace policy_objects;

namespace {

// Keeps the server key, the security policy and a generated root password in owner-only files, and
// builds the first policy. Reads go through read_file and replacements through write_private,
// after make_dir has made the directory private. Init needs a key already made: it compiles the
// standard library when given no program, settles and hashes the root password, builds the policy
// objects and hands them to save. Load parses that JSON back into one object. The caller's buffer
// is the shared work area, wiped after a key or a policy has passed through it.
constexpr unsigned kPrivateFile = 0600;
constexpr unsigned kPrivateDir = 0700;
// A policy file larger than this is not one this system wrote.
constexpr off_t kMaxPolicyBytes = 256u << 20;

// Prints the text of errno, so it must be called before another library call can change errno.
// Failures that set no errno are printed with fprintf directly.
void report(const char *path, const char *what) {
  fprintf(stderr, "%s: %s: %s\n", path, what, strerror(errno));
}

// qvdata/security, private to its owner.
bool make_dir() {
  if (qv_common__mkpath("qvdata") != 0) {
    report("qvdata", "cannot create the directory");
    return false;
  }
  // EEXIST is accepted because each init and save comes through here again; what exists is then
  // checked below.
  if (mkdir(QV_SECURITY_DIR, kPrivateDir) != 0 && errno != EEXIST) {
    report(QV_SECURITY_DIR, "cannot create the directory");
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
  // test even when it points to a directory.
  if (lstat(QV_SECURITY_DIR, &st) != 0) {
    report(QV_SECURITY_DIR, "cannot read the directory");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    fprintf(stderr, "%s: not a directory\n", QV_SECURITY_DIR);
    return false;
  }
  // A directory that was already there keeps its old mode through mkdir. With 0755, for example,
  // the test differs from 0700 and chmod runs. The mask 07777 also covers the set-id and sticky
  // bits.
  if ((st.st_mode & 07777) != kPrivateDir && chmod(QV_SECURITY_DIR, kPrivateDir) != 0) {
    report(QV_SECURITY_DIR, "cannot make the directory private");
    return false;
  }
  return true;
}

// Replaces a private file whole (temporary file, fsync, rename, fsync of
// the directory); the message of a failure names the path.
bool write_private(const char *path, const void *data, size_t size) {
  qv_common_replacement_t r;
  if (!qv_common__replace_begin(&r, path, path)) return false;
  // The mode has to be set between begin and commit, so that the replacement is made as 0600.
  r.mode = kPrivateFile;
  return qv_common__replace_commit(&r, data, size);
}

// A regular file that can be opened for reading.
bool readable(const char *path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG test
  // then turns such a file down.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

// Present in the directory, readable or not.
bool exists(const char *path) {
  struct stat st;
  // lstat also finds a symbolic link whose target is gone, so a broken link still counts as
  // present.
  return lstat(path, &st) == 0;
}

// Value of one hexadecimal digit in either case, or -1 for any other byte: 'c' gives 'c' - 'a' +
// 10 = 12.
int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a whole file of at most `limit` bytes into buf (emptied first).
bool read_file(const char *path, qv_buffer_t *buf, off_t limit, off_t exact) {
  buf->size = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report(path, "cannot open");
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) report(path, "cannot read");
  // An `exact` of 0 or more demands that very size and leaves `limit` unused; a negative `exact`
  // applies the limit alone. The size is settled before any memory is prepared for it.
  if (ok && (exact >= 0 ? st.st_size != exact : st.st_size > limit)) {
    if (exact >= 0)
      fprintf(stderr, "%s: must hold exactly %ld bytes, holds %ld\n", path, (long)exact, (long)st.st_size);
    else
      fprintf(stderr, "%s: larger than %ld bytes\n", path, (long)limit);
    ok = false;
  }
  if (ok) {
    qv_buffer__prepare(buf, (uint32_t)st.st_size);
    uint32_t at = 0;
    while (at < (uint32_t)st.st_size) {
      ssize_t n = pread(fd, buf->data + at, (size_t)st.st_size - at, at);
      // A read interrupted by a signal moved nothing, so it is tried again at the same offset.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // End of file before the measured size means the file shrank meanwhile. pread sets no
        // errno for that, so EIO gives report something to print.
        if (n == 0) errno = EIO;
        report(path, "cannot read");
        ok = false;
        break;
      }
      at += (uint32_t)n;
    }
    // On a failed read the buffer holds only the bytes that arrived, so callers must look at the
    // result before the data.
    buf->size = at;
  }
  close(fd);
  return ok;
}

// 16 letters "a".."z", each uniform (bytes of 234 and above are drawn again).
bool generate_password(char out[QV_SECURITY_PASSWORD_LENGTH]) {
  uint32_t filled = 0;
  uint8_t bytes[64];
  while (filled < QV_SECURITY_PASSWORD_LENGTH) {
    if (!qv_crypto__gen_key(bytes, sizeof bytes)) return false;
    for (uint32_t i = 0; i < sizeof bytes && filled < QV_SECURITY_PASSWORD_LENGTH; i++) {
      // 234 is 9 * 26, so each letter has nine byte values: 233 % 26 = 25 gives 'z'. Keeping 234
      // to 255 would make 'a' to 'v' more likely. The outer loop draws again when too few bytes
      // qualify, and no terminating zero is written.
      if (bytes[i] < 234) out[filled++] = (char)('a' + bytes[i] % 26);
    }
  }
  explicit_bzero(bytes, sizeof bytes);
  return true;
}

// Sets a field by name; the caller keeps its own reference on an object.
bool set(qv_object_t *o, uint32_t name, uint64_t v, qv_type_t tag, qv_machine_t *m) {
  return qv_object__set(o, name, v, tag, m);
}

// The new String's own reference is dropped whether or not the set worked; after a success the
// field's reference keeps it alive.
bool set_string(qv_object_t *o, uint32_t name, const char *text, qv_machine_t *m) {
  qv_object_t *s = qv_core_string__create_from(text, strlen(text));
  const bool ok = set(o, name, payload(s), QV_OBJECT, m);
  qv_object__un_mark(s, m);
  return ok;
}

// Puts an object under a String key; the Map takes its own reference.
bool put(qv_object_t *map, const char *key, qv_object_t *value, qv_machine_t *m) {
  qv_object_t *k = qv_core_string__create_from(key, strlen(key));
  const bool ok = qv_core_Map__set_internal(map, payload(k), QV_OBJECT, payload(value), QV_OBJECT, m);
  // The key String is only needed for the call; the Map holds what it needs of it.
  qv_object__un_mark(k, m);
  return ok;
}

// The program's permissions in the order of their ids (bit numbers).
uint32_t permission_names(const qv_program_t *p, uint32_t names[QV_PERMISSION_MAX]) {
  // Walks every slot of the table, empty ones included, and files each name under its id, not its
  // table position. The result is the highest id plus one: ids 0 and 3 give 4, with names[1] and
  // names[2] untouched, so the caller must zero the array first.
  uint32_t count = 0;
  for (uint32_t i = 0; i < p->permissions.capacity; i++) {
    const qv_program_map_entry_t *e = &p->permissions.entries[i];
    // Key 0 marks an empty slot. An id of QV_PERMISSION_MAX or more would be written past the end
    // of `names`.
    if (e->key == 0 || e->value >= QV_PERMISSION_MAX) continue;
    names[e->value] = e->key;
    if (e->value + 1 > count) count = e->value + 1;
  }
  return count;
}

// Builds a role with every permission of the program when `all` is set, else with the permission
// "public" alone. The caller owns the one reference returned.
qv_object_t *make_role(const policy_names &n, const qv_program_t *p, const char *name, bool all,
                       qv_machine_t *m) {
  qv_object_t *role = qv_object__create_by_type_id(p, n.t_role);
  qv_object_t *list = qv_core_array__create_with_capacity(QV_PERMISSION_MAX);
  if (role == nullptr || list == nullptr) return nullptr;
  uint32_t names[QV_PERMISSION_MAX] = {};
  const uint32_t count = permission_names(p, names);
  for (uint32_t i = 0; i < count; i++) {
    // A zero is an id that no permission uses.
    if (names[i] == 0) continue;
    const qv_program_symbol_t *s = qv_program__get_symbol(p, names[i]);
    // The length is compared first, so memcmp stays within the symbol and a longer name that
    // starts with "public" does not match.
    if (!all && !(s->length == 6 && memcmp(s->bytes, "public", 6) == 0)) continue;
    // The program's own symbol serves as the String element, so no copy is made; permission_bit
    // recognises such Strings by their owner.
    qv_core_array__add_slot(list, payload(reinterpret_cast<const qv_object_t *>(s)), QV_OBJECT, m);
  }
  set_string(role, n.name, name, m);
  set(role, n.permissions, payload(list), QV_OBJECT, m);
  // The role now holds the list, so the builder's reference goes.
  qv_object__un_mark(list, m);
  return role;
}

// Here `id` matches the place default_policy gives the user in entities: 0 for public, 1 for root.
qv_object_t *make_user(const policy_names &n, const qv_program_t *p, int64_t id, const char *name, bool active,
                       int64_t flags, qv_machine_t *m) {
  qv_object_t *u = qv_object__create_by_type_id(p, n.t_user);
  if (u == nullptr) return nullptr;
  set(u, n.id, (uint64_t)id, QV_INT, m);
  set_string(u, n.name, name, m);
  set(u, n.activated, active ? 1 : 0, QV_BOOL, m);
  // The role carries the user's own name, which is the key that role_mask later looks up in the
  // roles Map.
  set_string(u, n.role, name, m);
  set(u, n.permissions_flags, (uint64_t)flags, QV_INT, m);
  set(u, n.external, 0, QV_BOOL, m);
  return u;
}

// `offset` is the user's position in entities. A null `pass` leaves the field unset, as for
// public, which has no password.
qv_object_t *make_credential(const policy_names &n, const qv_program_t *p, int64_t offset, const char *pass,
                             qv_machine_t *m) {
  qv_object_t *c = qv_object__create_by_type_id(p, n.t_credential);
  if (c == nullptr) return nullptr;
  set(c, n.offset, (uint64_t)offset, QV_INT, m);
  if (pass != nullptr) set_string(c, n.pass, pass, m);
  return c;
}

// The default policy object (one reference), null when the runtime types
// are missing or memory runs out.
qv_object_t *default_policy(const qv_program_t *p, const char *root_pass_hash, qv_machine_t *m) {
  const policy_names n(p);
  if (!n.complete()) return nullptr;
  qv_object_t *policy = qv_object__create_by_type_id(p, n.t_policy);
  qv_object_t *roles = qv_core_map__create();
  qv_object_t *entities = qv_core_array__create_with_capacity(2);
  qv_object_t *credentials = qv_core_map__create();
  // Everything is created before anything is linked, so one check covers all the parts and one
  // cleanup serves success and failure alike.
  qv_object_t *parts[6] = {
      make_role(n, p, "public", false, m), make_role(n, p, "root", true, m),
      make_user(n, p, 0, "public", false, 0, m), make_user(n, p, 1, "root", true, (int64_t)QV_SECURITY_ROOT_MASK, m),
      make_credential(n, p, 1, root_pass_hash, m), make_credential(n, p, 0, nullptr, m),
  };
  bool ok = policy != nullptr && roles != nullptr && entities != nullptr && credentials != nullptr;
  for (qv_object_t *o : parts) ok = ok && o != nullptr;
  if (ok) {
    // The order of the two users matters: public lands at position 0 and root at 1, where the mask
    // computation grants every permission and where the credential offsets 0 and 1 point.
    ok = put(roles, "public", parts[0], m) && put(roles, "root", parts[1], m) &&
         qv_core_array__add_slot(entities, payload(parts[2]), QV_OBJECT, m) &&
         qv_core_array__add_slot(entities, payload(parts[3]), QV_OBJECT, m) && put(credentials, "root", parts[4], m) &&
         put(credentials, "public", parts[5], m) && set(policy, n.entities, payload(entities), QV_OBJECT, m) &&
         set(policy, n.credentials, payload(credentials), QV_OBJECT, m) &&
         set(policy, n.roles, payload(roles), QV_OBJECT, m);
  }
  // The containers hold references of their own, so the builder's are dropped on both paths. After
  // a success the parts live through the policy alone.
  for (qv_object_t *o : parts) {
    if (o != nullptr) qv_object__un_mark(o, m);
  }
  for (qv_object_t *o : {roles, entities, credentials}) {
    if (o != nullptr) qv_object__un_mark(o, m);
  }
  if (!ok && policy != nullptr) {
    qv_object__un_mark(policy, m);
    policy = nullptr;
  }
  return policy;
}

// The standard library alone, compiled and linked: the runtime types and
// the built-in permissions of a policy made without a project.
bool std_program(qv_program_t *p) {
  qv_lib_std__register();
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(p, nullptr);
  if (ctx == nullptr) return false;
  ctx->skip_tests = 1;
  qv_program__compile_project(ctx, nullptr);
  const bool ok = ctx->error_code == 0;
  // The message is kept in the context, so it must be printed before finalize.
  if (!ok) qv_program_print_compile_error(ctx, stderr);
  qv_program_compiler_context__finalize(ctx);
  return ok && qv_program__link(p, nullptr, nullptr);
}

}  // namespace

extern "C" {

// BOTH needs two readable regular files; any other trace of either gives PARTIAL. A readable key
// with no policy is PARTIAL, and so is a policy that exists but cannot be opened.
qv_security_files_t qv_security_policy__files(void) {
  const bool key = readable(QV_SECURITY_KEY_FILE), policy = readable(QV_SECURITY_POLICY_FILE);
  if (key && policy) return QV_SECURITY_FILES_BOTH;
  if (key || policy || exists(QV_SECURITY_KEY_FILE) || exists(QV_SECURITY_POLICY_FILE))
    return QV_SECURITY_FILES_PARTIAL;
  return QV_SECURITY_FILES_NONE;
}

bool qv_security_policy__is_initialized(qv_buffer_t *buf) {
  (void)buf;
  return qv_security_policy__files() == QV_SECURITY_FILES_BOTH;
}

// Leaves the new key in `key` even when the write fails, so the result must be checked before the
// key is used.
bool qv_security_policy__init_key(uint8_t key[QV_TOKEN_KEY_SIZE], qv_buffer_t *buf) {
  if (!make_dir()) return false;
  if (!qv_crypto__gen_key(key, QV_TOKEN_KEY_SIZE)) {
    report(QV_SECURITY_KEY_FILE, "cannot draw a random key");
    return false;
  }
  buf->size = 0;
  qv_buffer__add_hex(buf, key, QV_TOKEN_KEY_SIZE);
  const bool ok = write_private(QV_SECURITY_KEY_FILE, buf->data, buf->size);
  // The buffer belongs to the caller and lives on, so the key's text is wiped on failure too.
  qv_buffer__clear_secure(buf);
  return ok;
}

bool qv_security_policy__load_key(uint8_t key[QV_TOKEN_KEY_SIZE], qv_buffer_t *buf) {
  // The size must match exactly, so a file with a newline after the 64 digits is refused.
  bool ok = read_file(QV_SECURITY_KEY_FILE, buf, 0, 2 * QV_TOKEN_KEY_SIZE);
  for (uint32_t i = 0; ok && i < QV_TOKEN_KEY_SIZE; i++) {
    const int hi = hex_digit(buf->data[2 * i]), lo = hex_digit(buf->data[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      fprintf(stderr, "%s: not a hexadecimal key\n", QV_SECURITY_KEY_FILE);
      ok = false;
    } else {
      // The high digit comes first: "a7" gives 10 << 4 | 7 = 167.
      key[i] = (uint8_t)(hi << 4 | lo);
    }
  }
  qv_buffer__clear_secure(buf);
  // A bad digit can turn up after some bytes were stored; wiping them leaves no half-read key with
  // the caller.
  if (!ok) explicit_bzero(key, QV_TOKEN_KEY_SIZE);
  return ok;
}

// Writes 64 characters, high half of each byte first (0x3c becomes "3c"), and no terminating zero:
// a caller that wants a C string must supply it.
void qv_security_policy__hash_pass(const uint8_t key[QV_TOKEN_KEY_SIZE], const void *bytes, uint32_t length,
                                   char out[64]) {
  qv_crypto_hmac_sha256_t work;
  uint8_t mac[QV_SHA256_DIGEST_SIZE];
  qv_crypto_hmac_sha256(&work, mac, key, QV_TOKEN_KEY_SIZE, bytes, length);
  static const char digits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < QV_SHA256_DIGEST_SIZE; i++) {
    out[2 * i] = digits[mac[i] >> 4];
    out[2 * i + 1] = digits[mac[i] & 15];
  }
  explicit_bzero(&work, sizeof work);
  explicit_bzero(mac, sizeof mac);
}

bool qv_security_policy__init(qv_buffer_t *buf, const uint8_t key[QV_TOKEN_KEY_SIZE], const char *root_password,
                              qv_program_t *program, bool *generated) {
  *generated = false;
  if (!make_dir()) return false;
  qv_program_t *own = nullptr;
  if (program == nullptr) {
    own = static_cast<qv_program_t *>(qv_calloc_tls(sizeof(qv_program_t)));
    if (own == nullptr || !std_program(own)) {
      fputs("cannot compile the standard library for the security policy\n", stderr);
      if (own != nullptr) {
        qv_program__finalize(own);
        qv_free_tls(own, sizeof(qv_program_t));
      }
      return false;
    }
    program = own;
  }
  // A zeroed machine that only serves as the object context for building and saving the policy.
  qv_machine_t *m = static_cast<qv_machine_t *>(qv_calloc_tls(sizeof(qv_machine_t)));
  bool ok = m != nullptr;
  if (ok) m->program = program;

  // Root password P0: the one given, or 16 generated letters kept in the
  // password file only.
  char password[QV_SECURITY_PASSWORD_LENGTH];
  const char *p0 = root_password;
  uint32_t p0_length = root_password != nullptr ? (uint32_t)strlen(root_password) : 0;
  // A password file left by an earlier init no longer holds root's password.
  if (ok && p0 != nullptr && unlink(QV_SECURITY_PASSWORD_FILE) != 0 && errno != ENOENT) {
    report(QV_SECURITY_PASSWORD_FILE, "cannot remove the outdated password file");
    ok = false;
  }
  if (ok && p0 == nullptr) {
    ok = generate_password(password);
    if (!ok) report(QV_SECURITY_PASSWORD_FILE, "cannot draw a random password");
    // The password is on disk before the policy that needs it. If a later step fails, the file
    // stays and `*generated` remains true, so the return value must be read first.
    ok = ok && write_private(QV_SECURITY_PASSWORD_FILE, password, sizeof password);
    *generated = ok;
    p0 = password;
    p0_length = sizeof password;
  }
  // The client form of a password is its hexadecimal SHA-256; the policy
  // keeps the keyed hash of that.
  char pass_hash[65] = {};
  if (ok) {
    uint8_t digest[QV_SHA256_DIGEST_SIZE];
    char client[64];
    qv_crypto_sha256(digest, p0, p0_length);
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < QV_SHA256_DIGEST_SIZE; i++) {
      client[2 * i] = digits[digest[i] >> 4];
      client[2 * i + 1] = digits[digest[i] & 15];
    }
    // What gets hashed is the 64 hexadecimal characters, not the password or its raw digest,
    // because that text is what a client sends. pass_hash has a 65th byte, already zero, since
    // set_string measures it with strlen.
    qv_security_policy__hash_pass(key, client, sizeof client, pass_hash);
    explicit_bzero(digest, sizeof digest);
    explicit_bzero(client, sizeof client);
  }
  explicit_bzero(password, sizeof password);

  qv_object_t *policy = ok ? default_policy(program, pass_hash, m) : nullptr;
  explicit_bzero(pass_hash, sizeof pass_hash);
  if (ok && policy == nullptr) {
    fputs("cannot build the default security policy: the runtime library's policy types are missing\n", stderr);
    ok = false;
  }
  if (ok) ok = qv_security_policy__save(policy, program, buf);
  // The policy goes first, then the machine it was made with, then the program that supplied its
  // types.
  if (policy != nullptr) qv_object__un_mark(policy, m);
  if (m != nullptr) {
    qv_buffer__clear_secure(&m->error_msg);
    qv_free_tls(m->error_msg.data, m->error_msg.capacity);
    qv_free_tls(m, sizeof(qv_machine_t));
  }
  // Only a program compiled here is released; one passed in stays with the caller.
  if (own != nullptr) {
    qv_program__finalize(own);
    qv_free_tls(own, sizeof(qv_program_t));
  }
  return ok;
}

bool qv_security_policy__load(qv_object_t **policy, qv_buffer_t *buf, qv_machine_t *machine) {
  *policy = nullptr;
  // Replacements cut short by a kill leave their temporary files, copies
  // of the policy, the key or the password: nothing will rename them now.
  for (const char *path : {QV_SECURITY_POLICY_FILE, QV_SECURITY_KEY_FILE, QV_SECURITY_PASSWORD_FILE})
    qv_common__replace_clean(path);
  // The -1 switches the exact size off, leaving only the upper limit.
  if (!read_file(QV_SECURITY_POLICY_FILE, buf, kMaxPolicyBytes, -1)) return false;
  uint64_t v = 0;
  uint32_t tag = 0;
  qv_buffer_t why = {};
  bool ok = qv_io_json__parse_str_report(machine, &v, &tag, reinterpret_cast<const char *>(buf->data), buf->size,
                                         false, &why);
  if (!ok) {
    fprintf(stderr, "%s: %.*s\n", QV_SECURITY_POLICY_FILE, (int)why.size, reinterpret_cast<const char *>(why.data));
  } else if (tag != QV_OBJECT || v == 0 || as_object(v)->type != policy_names(machine->program).t_policy) {
    fprintf(stderr, "%s: does not hold a runtime.SecurityPolicy object\n", QV_SECURITY_POLICY_FILE);
    // JSON of another type still produced an object, and its reference must be given back.
    if (tag == QV_OBJECT && v != 0) qv_object__un_mark(as_object(v), machine);
    ok = false;
  } else {
    *policy = as_object(v);
  }
  qv_free_tls(why.data, why.capacity);
  qv_buffer__clear_secure(buf);
  return ok;
}

// Renders the object into the shared buffer and replaces the file in one step. The buffer is wiped
// afterwards because the text contains password hashes.
bool qv_security_policy__save(const qv_object_t *policy, const qv_program_t *program, qv_buffer_t *buf) {
  if (!make_dir()) return false;
  buf->size = 0;
  qv_buffer__add_as_json(buf, payload(policy), QV_OBJECT, program);
  const bool ok = write_private(QV_SECURITY_POLICY_FILE, buf->data, buf->size);
  qv_buffer__clear_secure(buf);
  return ok;
}

}  // extern "C"
