// The init command: a new server key and the default security policy.
#include <stdio.h>
#include <string.h>

#include "cli/cli.h"
#include "lib/runtime/security_policy.h"

// Checks its input and the files already in place first, and only then creates a key and hands
// that same key to the policy set-up. With `force` the existing files are not looked at.
extern "C" int qv_cli__init(const char *root_password, bool force, qv_buffer_t *buffer) {
  // An empty text (a QUIVANE_ROOT_PASS set to nothing) would let anybody in
  // as root with an empty password.
  if (root_password != nullptr && root_password[0] == '\0') {
    fprintf(stderr,
            "the root password (option root_pass, QUIVANE_ROOT_PASS) is empty; nothing changed: give a password, "
            "or leave the option unset to have one generated\n");
    return QV_CLI_FAILURE;
  }
  if (!force) {
    switch (qv_security_policy__files()) {
      case QV_SECURITY_FILES_BOTH:
        printf("%s already holds a key and a user policy; nothing changed (--force replaces them)\n",
               QV_SECURITY_DIR);
        return QV_CLI_OK;
      case QV_SECURITY_FILES_PARTIAL:
        fprintf(stderr,
                "%s holds only part of a key and a user policy (one is missing or unreadable); nothing changed: "
                "restore it, or replace both with --force\n",
                QV_SECURITY_DIR);
        return QV_CLI_FAILURE;
      // Neither file is there, so a first init goes on without `force`.
      default:
        break;
    }
  }
  uint8_t key[QV_TOKEN_KEY_SIZE];
  bool generated = false;
  // The order matters: the policy step takes the key filled in here, and && skips it when the key
  // step fails.
  const bool ok = qv_security_policy__init_key(key, buffer) &&
                  qv_security_policy__init(buffer, key, root_password, nullptr, &generated);
  // Comes before the test of `ok` so that failure clears the stack copy too; a plain memset of a
  // dying array could be optimized away.
  explicit_bzero(key, sizeof key);
  if (!ok) return QV_CLI_FAILURE;
  printf("wrote a new key and the default user policy to %s\n", QV_SECURITY_DIR);
  if (generated) printf("the generated password of user root is in %s\n", QV_SECURITY_PASSWORD_FILE);
  return QV_CLI_OK;
}
