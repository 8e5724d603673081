/* The security policy: users and groups, their password credentials, the
   roles with their permission names, and the server key that signs session
   tokens and hashes passwords.

   Files, relative to the working directory, in the private directory
   qvdata/security (mode 0700):
   - private_key: the 32-byte key as 64 lower-case hexadecimal characters;
   - user_policy.json: the JSON form of one runtime.SecurityPolicy object;
   - password: the generated root password (16 letters), only when `init`
     generated it.
   Every file is private (0600) and written whole: a temporary file, fsync,
   rename over the old one, fsync of the directory.

   Password hash: the `pass` of a credential is HMAC-SHA256 of what a client
   sends (the lower-case hexadecimal SHA-256 of the password) under the
   key, as 64 lower-case hexadecimal characters.

   Permission mask of a user: bit k is set when the user's role grants the
   program's permission of index k (indexes of 64 and above have no bit).
   Policy checksum: CRC-64 over (position, mask, activated) of every user;
   session tokens carry it so that a change of the policy makes older
   tokens re-read their flags. */
#ifndef QV_LIB_RUNTIME_SECURITY_POLICY_H
#define QV_LIB_RUNTIME_SECURITY_POLICY_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "lib/runtime/token.h"
#include "qv/buffer.h"
#include "qv/machine.h"
#include "qv/object.h"
#include "qv/program.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_SECURITY_DIR "qvdata/security"
#define QV_SECURITY_KEY_FILE "qvdata/security/private_key"
#define QV_SECURITY_POLICY_FILE "qvdata/security/user_policy.json"
#define QV_SECURITY_PASSWORD_FILE "qvdata/security/password"

/* Every permission: all 64 bits, those of a program's own permissions too. */
#define QV_SECURITY_ROOT_MASK 0xffffffffffffffffull
#define QV_SECURITY_PASSWORD_LENGTH 16u

/* What of the two security files (key and policy) is there. */
typedef enum qv_security_files {
  QV_SECURITY_FILES_NONE = 0,    /* neither exists */
  QV_SECURITY_FILES_BOTH = 1,    /* both can be opened for reading */
  QV_SECURITY_FILES_PARTIAL = 2, /* one exists, the other is missing or unreadable */
} qv_security_files_t;

/* The loaded policy of a server and what token checks need of it. The
   lock guards `policy`, its file, and every change of `checksum`; the
   checksum itself is read and replaced atomically. */
typedef struct qv_security {
  uint8_t key[QV_TOKEN_KEY_SIZE];
  qv_object_t *policy;    /* one reference; null until loaded */
  qv_machine_t *ctx;      /* object context of policy operations (under the lock) */
  pthread_mutex_t lock;
  uint64_t checksum;      /* atomic */
  uint32_t default_user;  /* the user of the anonymous token */
  uint64_t default_flags; /* atomic; its flags: that user's mask, 1 when it has none */
  uint64_t opened;        /* the number of this opening in the process (never 0) */
} qv_security_t;

/* ---- files ---- */

/* Which of the key and the policy file can be opened for reading. A file
   that exists but cannot be read counts as there for PARTIAL. */
qv_security_files_t qv_security_policy__files(void);
/* True when both the key and the policy file can be opened for reading. */
bool qv_security_policy__is_initialized(qv_buffer_t *buf);

/* Makes a new random key and writes it to private_key. False (message on
   standard error) when the directory, the randomness or the file fails. */
bool qv_security_policy__init_key(uint8_t key[QV_TOKEN_KEY_SIZE], qv_buffer_t *buf);
/* Reads private_key: exactly 64 hexadecimal characters (either case). */
bool qv_security_policy__load_key(uint8_t key[QV_TOKEN_KEY_SIZE], qv_buffer_t *buf);

/* Writes the default policy: users public (0, inactive, role public) and
   root (1, active, role root, every permission), roles public (the
   permission "public") and root (every permission of the program), the
   credentials of both, root's password hash. The root password is
   `root_password` when given; otherwise 16 random letters are generated
   and written to the password file only (`*generated` set). Without a
   program the standard library is compiled alone for the runtime types.
   False (message on standard error) when a file cannot be written; nothing
   is written then unless the password file already was. */
bool qv_security_policy__init(qv_buffer_t *buf, const uint8_t key[QV_TOKEN_KEY_SIZE], const char *root_password,
                              qv_program_t *program, bool *generated);

/* Parses user_policy.json (typed JSON) on the machine's program. True with
   the object (one reference) in `*policy`; false (message on standard
   error naming the file and the cause) otherwise. */
bool qv_security_policy__load(qv_object_t **policy, qv_buffer_t *buf, qv_machine_t *machine);

/* Writes the policy to user_policy.json. False (message printed) when it
   could not be written; the file is then as it was. */
bool qv_security_policy__save(const qv_object_t *policy, const qv_program_t *program, qv_buffer_t *buf);

/* ---- masks and checksum ---- */

/* Recomputes every user's `permissions_flags` from its role (the user at
   position 1 always gets QV_SECURITY_ROOT_MASK) and returns the policy
   checksum. 0 when the policy has no entities. */
uint64_t qv_security_policy__update_masks_compute_crc(qv_object_t *policy, qv_machine_t *machine);

/* The 64 lower-case hexadecimal characters of HMAC-SHA256(key, bytes). */
void qv_security_policy__hash_pass(const uint8_t key[QV_TOKEN_KEY_SIZE], const void *bytes, uint32_t length,
                                   char out[64]);

/* ---- a server's security record ---- */

/* Loads the key and the policy, making both first when neither exists,
   computes the masks and the checksum and the anonymous identity of
   `default_user`. `ctx` becomes the record's object context. A PARTIAL set
   of files is refused with a message: it never writes a fresh policy over
   existing users. `*generated` tells that a root password was generated.
   False (message on standard error) on any failure. */
bool qv_security__open(qv_security_t *sec, qv_machine_t *ctx, uint32_t default_user, qv_buffer_t *buf,
                       bool *generated);
/* After a change of the loaded policy (lock held, and at opening):
   recomputes the masks, the anonymous token's flags from the default
   user's mask and the checksum, which replaces the record's. */
void qv_security__refresh(qv_security_t *sec);
/* Gives the policy back and destroys the lock. */
void qv_security__close(qv_security_t *sec);

/* The anonymous token. */
void qv_security__anonymous(const qv_security_t *sec, qv_token_t *token);

/* Checks a token text as the io threads do: MAC, payload, expiry. A token
   signed with the server key under the current checksum is taken as it
   is. Any other re-reads the user under the lock: the entity at the
   token's user must be a User that is activated, whose name's credential
   still points at that position and whose `permissions_flags` is an int,
   and the token must have been signed after the user's last password
   change: with the user's key of that change (qv_token__user_key of the
   credential's `tokens_since`), or be the token of the change itself (its
   fingerprint is the credential's `token_kept`); a user without a change
   has its tokens signed with the server key. The token takes the user's
   flags and the current checksum. False (and the anonymous token)
   otherwise. */
bool qv_security__token_parse(qv_security_t *sec, qv_token_t *token, const char *text, uint64_t length,
                              qv_buffer_t *scratch, int64_t now);

/* Appends the text of a token of `token->user`, signed with that user's
   key (see qv_security__token_parse), found under the lock. A token whose
   checksum is no longer the current one (the policy changed since it was
   granted, maybe by a password change of its user) is signed with the
   server key: it works only for a user without a password change. */
void qv_security__issue(qv_security_t *sec, const qv_token_t *token, qv_buffer_t *out);

/* Checks a name and a client password value (the hexadecimal SHA-256 of
   the password) against the credentials under the lock: the stored pass
   must have 64 characters equal, in constant time, to the hash of the
   value; the entity must be an activated User. True with the token of that
   user (expiry now + validity, its flags, the current checksum). */
bool qv_security__check_password(qv_security_t *sec, const char *name, uint32_t name_length, const char *pass,
                                 uint32_t pass_length, int64_t expiry, qv_token_t *token);

#ifdef __cplusplus
}
#endif

#endif
