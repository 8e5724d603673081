/* OpenID Connect login: the provider's keys, loaded when the server starts
   (one RSA public key given in the options, or the provider's key set
   found through its discovery document), the check of an ID token (a JWT
   signed with RS256) and the user it logs in, who is created in the
   security policy on the first login.

   Checks of an ID token: exactly three base64url parts; header alg RS256;
   the key named by kid (any kid with a single configured key); the RSA
   signature over the first two parts; iss equal to the provider's issuer;
   aud equal to, or an Array holding, the client id (and azp, when given,
   equal to it); exp not before the current second; nbf, when given, not
   after it (30 s of clock leeway). An unknown kid makes the server fetch
   the key set again, at most once every QV_OPENID_REFRESH_SECONDS.

   Provisioned accounts are external users whose credential records their
   provider ("oidc:" followed by the issuer, in place of a password hash,
   which no password ever matches). A login never takes over a name whose
   credential is anything else: a local account, a group, or an account of
   another provider. */
#ifndef QV_SERVER_OPENID_H
#define QV_SERVER_OPENID_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"
#include "server/server.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_OPENID_REFRESH_SECONDS 60
#define QV_OPENID_WELL_KNOWN "/.well-known/openid-configuration"
#define QV_OPENID_PROVIDER_MARK "oidc:"

typedef struct qv_openid qv_openid_t;

/* What the options say about the provider. */
typedef struct qv_openid_options {
  const char *public_key; /* base64 DER of a public key (the PEM body) */
  const char *config_url; /* the discovery document */
  const char *client_id;
} qv_openid_options_t;

/* Loads the provider's keys: the public key of the options, else the key
   set that the discovery document names (`program` gives the types of the
   JSON values). Nothing to do (true, `*out` null) when neither is set.
   False, with messages on standard output, when keys are configured but
   cannot be loaded, or when the client id or the provider's issuer is
   unknown. The server takes the record in its `openid` field. */
bool qv_openid__setup(qv_program_t *program, const qv_openid_options_t *options, qv_buffer_t *buffer,
                      qv_openid_t **out);
void qv_openid__destroy(qv_openid_t *openid);
/* Frees the keys of the server. */
void qv_server_openid__destroy(qv_server_t *server);
/* True when the server has at least one key. */
bool qv_server_openid__ready(const qv_server_t *server);

/* Reads the jwks_uri member of a discovery document; with `issuer`, its
   issuer member too (a new text the caller frees with free()). Null (and
   messages) on failure; otherwise a new text (free()). */
char *qv_openid__extract_jwks_uri(qv_machine_t *context, const char *url, uint32_t length, qv_buffer_t *buffer,
                                  char **issuer);

/* Checks the signature and the claims of an ID token; on success the
   token holds its user (provisioned or updated in the policy). */
bool qv_server_security__jwt_to_token(qv_server_t *server, const char *text, uint32_t length, qv_token_t *token,
                                      qv_buffer_t *scratch);

/* ---- inside the server (openid_keys.cpp, used by openid_login.cpp) ---- */

/* Verifies an RS256 signature over `digest` with the key named `kid` (any
   kid when the key came from the options). An unknown kid refreshes the
   key set once (rate-limited). */
bool qv_server_openid__verify(qv_server_t *server, const char *kid, uint32_t kid_length, const uint8_t digest[32],
                              const uint8_t *signature, uint32_t signature_length);
/* The provider's issuer and the client id (texts owned by the server). */
const char *qv_server_openid__issuer(const qv_server_t *server);
const char *qv_server_openid__client_id(const qv_server_t *server);

#ifdef __cplusplus
}
#endif

#endif
