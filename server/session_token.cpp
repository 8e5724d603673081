// Session tokens of requests: the text of a cookie item or an Authorization
// value checked against the server's key and live policy. Every token, the
// anonymous one too, holds the public permission.
#include "qv/log.h"
#include "server/server.h"

extern "C" bool qv_server_security__token_parse(qv_token_t *token, const char *text, uint32_t length,
                                                qv_buffer_t *scratch, qv_server_t *server) {
  const bool ok =
      qv_security__token_parse(&server->security, token, text, length, scratch, qv_log__now_us() / 1000000);
  token->flags |= QV_PERM_PUBLIC;
  return ok;
}
