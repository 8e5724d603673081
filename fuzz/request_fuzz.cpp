// Fuzz target of the HTTP request parser and router: an input is the bytes
// a client sent on a connection. When they hold a blank line, the header
// ends there; otherwise one is added. The request line and headers are
// parsed and the request routed against the world's program (exposed,
// reserved and unknown functions, tokens in cookies and Authorization
// values); a call whose body is all there is handed on as the io thread
// would. The slot must be left consistent: an answer starts with a status
// line, the carried bytes are the ones past the request, and nothing of
// the input is read out of bounds.
#include <cstdint>
#include <cstring>
#include <string>

#include <unistd.h>

#include "foundation/random_key.h"
#include "fuzz/fuzz_world.h"
#include "server/server.h"

namespace {

qv_server_t *make_server(qv_fuzz::world_t *w) {
  qv_server_t *s = new qv_server_t{};
  s->program = &w->program;
  s->machine = w->machine;
  s->keep_alive = 1;
  s->validity = 60;
  s->slot_count = 1;
  s->slots = new qv_request_t[1]{};
  s->fg_queue_head = s->fg_queue_tail = -1;
  qv_server__resolve_reserved(s);
  pthread_mutex_init(&s->fg_lock, nullptr);
  pthread_cond_init(&s->fg_cond, nullptr);
  pthread_mutex_init(&s->log_lock, nullptr);
  s->security.ctx = w->machine;
  s->security.default_flags = ~0ull;  // every function is reachable
  pthread_mutex_init(&s->security.lock, nullptr);
  if (!qv_crypto__gen_key(s->security.key, sizeof s->security.key)) abort();
  return s;
}

void write_seeds() {
  const char *dir = getenv("QV_FUZZ_SEEDS");
  if (dir == nullptr) return;
  const char *const seeds[] = {
      "POST /fz_scalars HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n\r\n[1, 2.5, \"s\"]",
      "POST /project::fz_arrays HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 11\r\n\r\n[[1], null]"
      "POST /fz_direct HTTP/1.1\r\n\r\n",
      "POST /runtime::User::login HTTP/1.1\r\nContent-Length: 22\r\n\r\n[\"cm9vdDpzZWNyZXQ=\", true]",
      "POST /runtime::User::renew HTTP/1.1\r\nCookie: a=b; quivane=WzEsMiwzLDRd.abc; c=d\r\nContent-Length: 6\r\n\r\n[true]",
      "POST /runtime::Runtime::abi_headers HTTP/1.1\r\nAccept: application/octet-stream\r\n\r\n",
      "POST /fz_misc HTTP/1.1\r\nContent-Type: application/octet-stream\r\nContent-Length: 3\r\n\r\n\x01\x00\x02",
      "OPTIONS / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
      "GET /index.html HTTP/1.1\r\nIf-None-Match: \"123\"\r\nAccept: text/html,*/*\r\n\r\n",
      "PUT /files/a HTTP/1.1\r\nAuthorization: x.y\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /nothing HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
  };
  int i = 0;
  for (const char *seed : seeds) {
    const std::string path = std::string(dir) + "/seed_" + std::to_string(i++);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) continue;
    fwrite(seed, 1, strlen(seed), f);
    fclose(f);
  }
}

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "request fuzz: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  write_seeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static qv_fuzz::world_t *w = qv_fuzz::world();
  static qv_server_t *s = make_server(w);
  static qv_buffer_t scratch = {};
  if (size > 65536) return 0;
  qv_request_t *r = &s->slots[0];
  r->buffer.size = 0;
  r->carry.size = 0;
  r->phase = QV_PHASE_PLAIN;
  r->io_state = QV_IO_READ_HEADER;
  r->flags = 0;
  r->content_length = 0;
  r->file = -1;
  qv_token__clear(s, &r->token);
  qv_buffer__add_str(&r->buffer, data, (uint32_t)size);
  const std::string text(reinterpret_cast<const char *>(data), size);
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) {
    qv_buffer__add_cstr(&r->buffer, "\r\n\r\n");
    end = size;
  }
  r->header_length = (uint32_t)end + 4;
  r->buffer.cursor = r->buffer.data;
  const uint32_t received = r->buffer.size;

  qv_request__parse_and_route(s, r, &scratch);
  if (r->io_state == QV_IO_READ_BODY) {
    // The body as the io thread would have it: complete, or the call waits.
    const uint64_t need = (uint64_t)r->header_length + (uint64_t)r->content_length;
    if (r->content_length < 0 || need > received + 0ull + QV_SERVER_MAX_BODY) fail("a body beyond the limit is read");
    if (need <= r->buffer.size) {
      qv_request__keep_rest(r);
      if (qv_request__call_ready(s, r, &scratch)) {
        // Queued: taken back off the queue, as a worker would.
        if (s->fg_queue_count != 1 || s->fg_queue_head != 0) fail("the queue does not hold the call");
        s->fg_queue_count = 0;
        s->fg_queue_head = s->fg_queue_tail = -1;
      }
    }
  }
  if (r->io_state == QV_IO_WRITE_BUFFER) {
    if (r->buffer.size < 12 || memcmp(r->buffer.data, "HTTP/1.", 7) != 0) fail("an answer without a status line");
    if (r->buffer.cursor != r->buffer.data) fail("an answer not sent from its start");
  }
  if (r->carry.size > received) fail("more carried bytes than received");
  if (r->file >= 0) {
    close(r->file);
    r->file = -1;
  }
  return 0;
}
