/* What the user, role and policy natives need of a serving server: its
   security record, the token validity and the token of the call. The
   server installs the hook when it is created; without a server (or the
   hook) the natives that change the policy refuse to run. */
#ifndef QV_LIB_RUNTIME_USER_NATIVES_H
#define QV_LIB_RUNTIME_USER_NATIVES_H

#include <stdbool.h>
#include <stdint.h>

#include "lib/runtime/security_policy.h"
#include "qv/machine.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_user_server {
  qv_security_t *security;
  int64_t validity;     /* seconds a new token is valid */
  const char *token_text; /* the signed token text of the calling request; null when the call has none */
  uint32_t token_length;
  const char *oid_config_url; /* the OpenID provider's configuration URL and client id; null when not set */
  const char *oid_client_id;
} qv_user_server_t;

/* Fills `out` for the machine's server (`machine->server`, not null); false
   when the server has no security record. */
typedef bool (*qv_user_server_fn)(const qv_machine_t *machine, qv_user_server_t *out);
extern qv_user_server_fn qv_runtime__user_server;

#ifdef __cplusplus
}
#endif

#endif
