// What the user, role and policy natives of a call need of its server: the
// security record, the token validity, the expiry of the call's token and
// the OpenID settings.
#include "lib/runtime/user_natives.h"
#include "server/server.h"

extern "C" bool qv_server__user_server(const qv_machine_t *m, qv_user_server_t *out) {
  const qv_server_t *s = static_cast<const qv_server_t *>(m->server);
  out->security = const_cast<qv_security_t *>(&s->security);
  out->validity = s->validity;
  out->token_text = nullptr;
  out->token_length = 0;
  out->oid_config_url = s->oid_config_url;
  out->oid_client_id = s->oid_client_id;
  // A call of a request (not of a task) runs while its worker holds the
  // slot: its token is the request's.
  if (m->task_index < 0 && s->slots != nullptr && m->request_id < (uint32_t)s->slot_count) {
    const qv_request_t *r = &s->slots[m->request_id];
    if ((r->flags & QV_REQ_TOKEN) != 0 && r->token_length > 0 &&
        (uint64_t)r->token_offset + r->token_length <= r->buffer.size) {
      out->token_text = reinterpret_cast<const char *>(r->buffer.data + r->token_offset);
      out->token_length = r->token_length;
    }
  }
  return out->security->policy != nullptr;
}
