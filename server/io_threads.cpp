// The HTTP front: the connection slots and their free list, the accept
// thread, the io threads that read requests and send answers, and the
// one-second tick that ends idle connections.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "cli/globals.h"
#include "qv/memory.h"
#include "server/server.h"

extern "C" uint64_t qv_server__timer_data(void);
extern "C" uint64_t qv_server__stop_data(void);

namespace {

void set_idle(qv_request_t *r, int32_t seconds) { __atomic_store_n(&r->idle, seconds, __ATOMIC_SEQ_CST); }

int64_t now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void mark_progress(qv_request_t *r) { __atomic_store_n(&r->progress, now_ms(), __ATOMIC_SEQ_CST); }

// The connection failed (the peer left, a socket call failed): it closes
// at once, nothing of it is drained.
void socket_failed(qv_request_t *r) {
  r->flags |= QV_REQ_ERROR;
  r->flags &= ~(uint32_t)QV_REQ_DRAIN;
}

constexpr uint32_t kReadEvents = EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLONESHOT | EPOLLET;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLRDHUP | EPOLLONESHOT | EPOLLET;

inline bool stopping() { return __atomic_load_n(&global_force_stop, __ATOMIC_SEQ_CST) != 0; }

inline bool cas_state(qv_request_t *r, uint32_t from, uint32_t to) {
  return __atomic_compare_exchange_n(&r->state, &from, to, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void push_free(qv_server_t *s, qv_request_t *r) {
  int32_t head = __atomic_load_n(&s->free_head, __ATOMIC_SEQ_CST);
  do {
    r->next = head;
  } while (!__atomic_compare_exchange_n(&s->free_head, &head, (int32_t)r->index, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST));
  // A connection whose bytes came while every slot was busy takes this one.
  if (__atomic_load_n(&s->pending_waiting, __ATOMIC_SEQ_CST) != 0) qv_pending__wake_one(s);
}

// Gives back a buffer that a large request or answer grew, once its bytes
// are zeroed (they may have held a password or a token): slots keep the
// room of ordinary requests only, so that large bodies do not stay held by
// every slot they passed through for the life of the server.
void release_large(qv_buffer_t *b) {
  if (b->capacity <= QV_SERVER_KEPT_BUFFER) return;
  qv_buffer__clear_secure(b);
  qv_free_tls(b->data, b->capacity);
  b->data = nullptr;
  b->capacity = 0;
  b->cursor = nullptr;
}

// The slot's fields for a new request on its connection.
void reset_request(qv_server_t *s, qv_request_t *r) {
  release_large(&r->buffer);
  r->phase = QV_PHASE_PLAIN;
  r->io_state = QV_IO_READ_HEADER;
  r->method = 0;
  r->flags = 0;
  r->body_done = 0;
  r->content_length = 0;
  r->etag = 0;
  r->function = 0;
  r->header_length = 0;
  r->path_length = 0;
  r->path_offset = 0;
  __atomic_store_n(&r->stop, 0u, __ATOMIC_SEQ_CST);
  qv_token__clear(s, &r->token);
  r->token_length = 0;
  r->buffer.size = 0;
  r->buffer.cursor = r->buffer.data;
}

bool rearm(qv_server_t *s, qv_request_t *r, uint32_t events) {
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = events;
  ev.data.u64 = r->index;
  // Armed first: the event may come before epoll_ctl returns.
  __atomic_store_n(&r->state, (uint32_t)QV_SLOT_ARMED, __ATOMIC_SEQ_CST);
  if (epoll_ctl(s->io_epoll, EPOLL_CTL_MOD, __atomic_load_n(&r->socket, __ATOMIC_SEQ_CST), &ev) == 0) return true;
  perror("epoll_ctl");
  // Nobody will see the slot again unless it is taken back.
  return !cas_state(r, QV_SLOT_ARMED, QV_SLOT_HELD);
}

// Reads what is there onto the end of the buffer. 1 read something, 0 would
// block, -1 closed or failed.
int recv_some(qv_request_t *r, uint32_t want) {
  qv_buffer__prepare(&r->buffer, want);
  const ssize_t n = recv(r->socket, r->buffer.data + r->buffer.size, want, 0);
  if (n > 0) {
    r->buffer.size += (uint32_t)n;
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n < 0 && errno == EINTR) return 1;
  return -1;
}

// Offset just past the end of the head, the first CR LF CR LF, searching
// from `from`; 0 when none. A blank line ended by a bare LF ends a head
// whose lines end in bare LFs: `bare_lf` is then set and the result is
// its offset.
uint32_t header_end(const qv_buffer_t *b, uint32_t from, bool *bare_lf) {
  const uint8_t *d = b->data;
  for (uint32_t i = from; i + 1 < b->size; i++) {
    if (d[i] != '\n') continue;
    if (d[i + 1] == '\n') {
      *bare_lf = true;
      return i + 2;
    }
    if (i >= 1 && i + 2 < b->size && d[i - 1] == '\r' && d[i + 1] == '\r' && d[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// 1 complete, 0 wait, -1 failed (error flag set), 2 refused (the answer
// is in the buffer).
int read_header(qv_server_t *s, qv_request_t *r) {
  uint32_t searched = 0;
  for (;;) {
    bool bare_lf = false;
    const uint32_t end = header_end(&r->buffer, searched, &bare_lf);
    if (end != 0 && !bare_lf) {
      r->header_length = end;
      r->buffer.cursor = r->buffer.data;
      return 1;
    }
    if (end != 0 || r->buffer.size >= QV_SERVER_MAX_HEADER) {
      qv_request__refuse_head(r, bare_lf);
      return 2;
    }
    searched = r->buffer.size >= 2 ? r->buffer.size - 2 : 0;
    const int got = recv_some(r, QV_SERVER_READ_CHUNK);
    if (got == 0) return 0;
    if (got < 0) {
      socket_failed(r);
      return -1;
    }
    // The deadline of a request counts from its first byte, whatever
    // trickles in after it.
    if (r->kept) {
      r->kept = 0;
      r->started = __atomic_load_n(&s->ticks, __ATOMIC_SEQ_CST);
      set_idle(r, QV_SERVER_REQUEST_SECONDS);
    }
  }
}

// 1 body complete, 0 wait, -1 failed.
int read_call_body(qv_request_t *r) {
  const uint64_t end = (uint64_t)r->header_length + (uint64_t)r->content_length;
  while (r->buffer.size < end) {
    const uint64_t missing = end - r->buffer.size;
    const int got = recv_some(r, missing < QV_SERVER_READ_CHUNK ? (uint32_t)missing : QV_SERVER_READ_CHUNK);
    if (got == 0) return 0;
    if (got < 0) {
      socket_failed(r);
      return -1;
    }
  }
  qv_request__keep_rest(r);
  return 1;
}

// Bytes of a request's body came in, or bytes of its answer went out: the
// client is there, so its time starts again (a slot whose time has run out
// is not revived). A head has its time from its first byte only.
void moved(qv_request_t *r) {
  int32_t idle = __atomic_load_n(&r->idle, __ATOMIC_SEQ_CST);
  while (idle > 0 && idle < QV_SERVER_REQUEST_SECONDS &&
         !__atomic_compare_exchange_n(&r->idle, &idle, QV_SERVER_REQUEST_SECONDS, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
  }
}

// 1 all sent, 0 wait, -1 failed. The head of a file's answer is sent
// with MSG_MORE, so that it leaves in one segment with the file's first
// bytes (the file's last bytes push it all out) instead of in a segment of
// its own.
int send_pending(qv_request_t *r) {
  const uint8_t *end = r->buffer.data + r->buffer.size;
  const bool file_follows = r->io_state == QV_IO_WRITE_BUFFER && r->phase == QV_PHASE_PLAIN && r->file >= 0 &&
                            r->body_done < r->content_length;
  const int flags = MSG_NOSIGNAL | (file_follows ? MSG_MORE : 0);
  while (r->buffer.cursor < end) {
    const ssize_t n = send(r->socket, r->buffer.cursor, (size_t)(end - r->buffer.cursor), flags);
    if (n > 0) {
      r->buffer.cursor += n;
      moved(r);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 0 && errno == EINTR) continue;
    socket_failed(r);
    return -1;
  }
  return 1;
}

int send_file(qv_request_t *r) {
  while (r->body_done < r->content_length) {
    off_t at = (off_t)r->body_done;
    const ssize_t n = sendfile(r->socket, r->file, &at, (size_t)(r->content_length - r->body_done));
    if (n > 0) {
      r->body_done = at;
      moved(r);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 0 && errno == EINTR) continue;
    socket_failed(r);
    return -1;
  }
  return 1;
}

bool timed_out(qv_request_t *r) { return __atomic_load_n(&r->idle, __ATOMIC_SEQ_CST) == 0; }

// Between two requests a kept-alive connection waits without a slot, as a
// new one does: the slot is freed. False when the connection stays in its
// slot (bytes of its next request are there, or no pending entry is free).
bool park(qv_server_t *s, qv_request_t *r) {
  if (r->carry.size != 0) return false;
  const int32_t fd = __atomic_load_n(&r->socket, __ATOMIC_SEQ_CST);
  if (fd < 0) return false;
  const int32_t index = qv_pending__pop(s);
  if (index < 0) return false;
  __atomic_store_n(&r->socket, -1, __ATOMIC_SEQ_CST);
  // A request may have held a password or a token.
  release_large(&r->buffer);
  qv_buffer__clear_secure(&r->buffer);
  r->buffer.cursor = r->buffer.data;
  set_idle(r, -1);
  __atomic_store_n(&r->state, (uint32_t)QV_SLOT_FREE, __ATOMIC_SEQ_CST);
  push_free(s, r);
  qv_pending__park(s, index, fd);
  return true;
}

// A connection answered before all of its request came, whose client may
// still be sending the rest (a body past the limit, the body of a call
// refused from its head): closed with those bytes unread, it would be
// reset, and the client, failing to send, may never read the answer. So
// the answer is followed by the end of the sending side, and what still
// comes is read and dropped, for QV_SERVER_DRAIN_SECONDS at most, until
// the client closes.
void start_drain(qv_request_t *r) {
  shutdown(__atomic_load_n(&r->socket, __ATOMIC_SEQ_CST), SHUT_WR);
  r->flags &= ~(uint32_t)QV_REQ_DRAIN;
  r->flags |= QV_REQ_ERROR;
  r->carry.size = 0;
  r->io_state = QV_IO_DRAIN;
  set_idle(r, QV_SERVER_DRAIN_SECONDS);
}

// Reads and drops what comes; 0 wait, -1 the client closed (or failed).
// A client that sends fast is read in bounded rounds, others' turns
// between them.
int drain(qv_request_t *r) {
  uint8_t sink[16384];
  for (int round = 0; round < 64; round++) {
    const ssize_t n = recv(r->socket, sink, sizeof sink, 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
  return 0;
}

// The request is done: keep the connection for the next one or close it.
// True when the slot goes on (with a next request already buffered, or
// to drain the rest of a request answered early).
bool finish_request(qv_server_t *s, qv_request_t *r) {
  if (r->upload != nullptr) qv_server__upload_abort(r);
  if (r->file >= 0) {
    close(r->file);
    r->file = -1;
  }
  if ((r->flags & QV_REQ_KEEP_ALIVE) == 0 || (r->flags & QV_REQ_ERROR) != 0 || timed_out(r) || stopping()) {
    if ((r->flags & QV_REQ_DRAIN) != 0 && !timed_out(r) && !stopping()) {
      start_drain(r);
      return true;
    }
    qv_server__end_request(s, r);
    return false;
  }
  if (park(s, r)) return false;
  reset_request(s, r);
  set_idle(r, QV_SERVER_KEEP_ALIVE_SECONDS);
  r->kept = 1;
  if (r->carry.size != 0) {
    r->kept = 0;
    // Pipelined bytes: they are the next request, read before any new one.
    qv_buffer__add_str(&r->buffer, r->carry.data, r->carry.size);
    r->carry.size = 0;
    set_idle(r, QV_SERVER_REQUEST_SECONDS);
    return true;
  }
  if (!rearm(s, r, kReadEvents)) qv_server__end_request(s, r);
  return false;
}

// Runs the steps of a held slot until it waits, is handed over or ends.
void drive(qv_server_t *s, qv_request_t *r, qv_buffer_t *scratch) {
  for (;;) {
    if (stopping()) {
      qv_server__end_request(s, r);
      return;
    }
    int step = 1;
    switch (r->io_state) {
      case QV_IO_READ_HEADER:
        if (r->phase != QV_PHASE_PLAIN) {
          r->io_state = QV_IO_END;
          continue;
        }
        step = read_header(s, r);
        if (step == 1) qv_request__parse_and_route(s, r, scratch);
        if (step == 2) step = 1;  // refused: the answer goes out
        break;
      case QV_IO_READ_BODY: {
        const int64_t done = r->body_done;
        const uint32_t size = r->buffer.size;
        if (r->phase == QV_PHASE_UPLOAD) {
          step = qv_server__upload_step(s, r);
          if (r->body_done != done) moved(r);
          break;
        }
        if (r->phase != QV_PHASE_CALL && r->phase != QV_PHASE_TASK) {
          // No other request phase reads a body.
          r->flags |= QV_REQ_ERROR;
          r->io_state = QV_IO_END;
          continue;
        }
        step = read_call_body(r);
        if (r->buffer.size != size) moved(r);
        if (step == 1 && r->phase == QV_PHASE_TASK) {
          qv_request__task_ready(s, r, scratch);
          break;
        }
        // Once queued, the slot is the workers': not a field of it is
        // touched here again.
        if (step == 1 && qv_request__call_ready(s, r, scratch)) return;
        break;
      }
      case QV_IO_WRITE_FILE:
        if (r->phase == QV_PHASE_PLAIN && r->file >= 0) {
          step = send_file(r);
          if (step == 1) r->io_state = QV_IO_END;
        } else {
          step = send_pending(r);
          if (step == 1) r->io_state = QV_IO_END;
        }
        break;
      case QV_IO_WRITE_BUFFER:
        step = send_pending(r);
        if (step == 1) {
          if (r->phase == QV_PHASE_UPLOAD && (r->flags & QV_REQ_CONTINUE) != 0 && r->content_length != 0) {
            r->flags &= ~(uint32_t)QV_REQ_CONTINUE;
            r->io_state = QV_IO_READ_BODY;
            // The client sends its body once it has the interim answer.
            mark_progress(r);
          } else {
            r->io_state = r->phase == QV_PHASE_PLAIN && r->file >= 0 ? QV_IO_WRITE_FILE : QV_IO_END;
          }
        }
        break;
      case QV_IO_DRAIN:
        step = drain(r);
        if (step < 0) {
          qv_server__end_request(s, r);
          return;
        }
        break;
      default:
        if (!finish_request(s, r)) return;
        continue;
    }
    if (step < 0) {
      r->io_state = QV_IO_END;
      continue;
    }
    if (step == 0) {
      if (timed_out(r)) {
        qv_server__end_request(s, r);
        return;
      }
      const uint32_t events = r->io_state == QV_IO_WRITE_FILE || r->io_state == QV_IO_WRITE_BUFFER ? kWriteEvents : kReadEvents;
      if (!rearm(s, r, events)) qv_server__end_request(s, r);
      return;
    }
  }
}

// Takes a connection event's slot. False when the event is to be ignored.
bool take(qv_server_t *s, qv_request_t *r) {
  if (cas_state(r, QV_SLOT_ARMED, QV_SLOT_HELD)) return true;
  if (cas_state(r, QV_SLOT_EXPIRED, QV_SLOT_HELD)) {
    qv_server__end_request(s, r);
    return false;
  }
  // The tick is shutting the socket down: the event it causes comes next.
  if (__atomic_load_n(&r->state, __ATOMIC_SEQ_CST) == QV_SLOT_EXPIRING) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = kReadEvents | EPOLLOUT;
    ev.data.u64 = r->index;
    epoll_ctl(s->io_epoll, EPOLL_CTL_MOD, __atomic_load_n(&r->socket, __ATOMIC_SEQ_CST), &ev);
  }
  return false;
}

// Whether an armed slot may be closed to make room for a connection whose
// bytes are there: one that waits for the head of a request, or for the
// rest of a body that has brought nothing for a while. A body whose bytes
// keep coming keeps its slot.
bool evictable(qv_request_t *r, int64_t now, int64_t stall_ms) {
  if (r->io_state == QV_IO_DRAIN) return true;
  if (r->io_state == QV_IO_READ_HEADER) return r->phase == QV_PHASE_PLAIN;
  if (r->io_state != QV_IO_READ_BODY) return false;
  return now - __atomic_load_n(&r->progress, __ATOMIC_SEQ_CST) >= stall_ms;
}

// True when bytes wait to be read on the slot's socket.
bool bytes_waiting(qv_request_t *r) {
  uint8_t b;
  return recv(__atomic_load_n(&r->socket, __ATOMIC_SEQ_CST), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Closes a slot whose connection has sent nothing of its next request, or
// else the one whose request began longest ago among those whose head is
// arriving or whose body has stalled for `stall_ms`, so that a connection
// whose bytes are there can have it. False when every slot is busy with a
// request that moves.
bool evict_slot(qv_server_t *s, int64_t stall_ms) {
  for (int attempt = 0; attempt < 4; attempt++) {
    int32_t victim = -1;
    uint32_t oldest = 0;
    const int64_t now = now_ms();
    for (int32_t i = 0; i < s->slot_count; i++) {
      qv_request_t *r = &s->slots[i];
      if (__atomic_load_n(&r->state, __ATOMIC_SEQ_CST) != QV_SLOT_ARMED) continue;
      if (!evictable(r, now, stall_ms)) continue;
      if (r->io_state == QV_IO_DRAIN || (r->io_state == QV_IO_READ_HEADER && (r->kept || r->buffer.size == 0))) {
        victim = i;
        break;
      }
      const uint32_t age = __atomic_load_n(&s->ticks, __ATOMIC_SEQ_CST) - r->started;
      if (victim < 0 || age > oldest) {
        victim = i;
        oldest = age;
      }
    }
    if (victim < 0) return false;
    qv_request_t *r = &s->slots[victim];
    if (!cas_state(r, QV_SLOT_ARMED, QV_SLOT_HELD)) continue;
    if (!evictable(r, now_ms(), stall_ms) || (r->io_state == QV_IO_READ_BODY && bytes_waiting(r))) {
      // It moved on meanwhile, or its body goes on: it waits again as it
      // did (bytes that are there wake an io thread at once).
      const uint32_t events =
          r->io_state == QV_IO_WRITE_FILE || r->io_state == QV_IO_WRITE_BUFFER ? kWriteEvents : kReadEvents;
      if (!rearm(s, r, events)) qv_server__end_request(s, r);
      continue;
    }
    qv_server__end_request(s, r);
    return true;
  }
  return false;
}

// True when the bytes that wait on a connection hold a whole request: its
// head and as many body bytes as its Content-Length gives (a head that will
// be refused counts as whole too). Such a request holds a slot for a moment
// only.
bool whole_request_waiting(int32_t fd, qv_buffer_t *scratch) {
  const uint32_t room = QV_SERVER_MAX_HEADER + QV_SERVER_READ_CHUNK;
  scratch->size = 0;
  qv_buffer__prepare(scratch, room);
  const ssize_t n = recv(fd, scratch->data, room, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  scratch->size = (uint32_t)n;
  bool bare_lf = false;
  const uint32_t end = header_end(scratch, 0, &bare_lf);
  if (end == 0) {
    const bool refused = scratch->size >= QV_SERVER_MAX_HEADER;
    scratch->size = 0;
    return refused;
  }
  const char *d = reinterpret_cast<const char *>(scratch->data);
  uint64_t length = 0;
  for (uint32_t i = 0; !bare_lf && i + 16 < end; i++) {
    if (d[i] != '\n' || strncasecmp(d + i + 1, "content-length:", 15) != 0) continue;
    uint32_t v = i + 16;
    while (v < end && (d[v] == ' ' || d[v] == '\t')) v++;
    while (v < end && d[v] >= '0' && d[v] <= '9' && length < (1ull << 40))
      length = length * 10 + (uint64_t)(d[v++] - '0');
    break;
  }
  scratch->size = 0;
  return bare_lf || (uint64_t)n - end >= length;
}

// The first bytes of a pending connection: it takes a slot and its request
// is read. With no slot to be had it waits, registered but not armed, until
// a slot is freed or the tick re-arms it.
void on_pending(qv_server_t *s, uint64_t index, qv_buffer_t *scratch) {
  if (index >= (uint64_t)s->pending_count) return;
  qv_pending_t *p = &s->pending[index];
  uint32_t armed = QV_PENDING_ARMED;
  if (!__atomic_compare_exchange_n(&p->state, &armed, (uint32_t)QV_PENDING_HELD, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return;
  int32_t slot = qv_server__new_request_offset(s);
  bool whole = false;
  if (slot < 0) whole = whole_request_waiting(__atomic_load_n(&p->socket, __ATOMIC_SEQ_CST), scratch);
  const int64_t stall_ms = whole ? QV_SERVER_STALL_MS : QV_SERVER_LONG_STALL_MS;
  for (int attempt = 0; slot < 0 && attempt < 4 && evict_slot(s, stall_ms); attempt++)
    slot = qv_server__new_request_offset(s);
  if (slot < 0) {
    qv_pending__wait(s, (int32_t)index, whole);
    // A slot freed in the meantime found nobody waiting.
    if (__atomic_load_n(&s->free_head, __ATOMIC_SEQ_CST) >= 0) qv_pending__wake_one(s);
    return;
  }
  qv_request_t *r = &s->slots[slot];
  r->file = -1;
  r->carry.size = 0;
  r->kept = 0;
  reset_request(s, r);
  r->started = __atomic_load_n(&s->ticks, __ATOMIC_SEQ_CST);
  mark_progress(r);
  __atomic_store_n(&r->state, (uint32_t)QV_SLOT_HELD, __ATOMIC_SEQ_CST);
  set_idle(r, QV_SERVER_REQUEST_SECONDS);
  // The socket moves to the slot; its registration, spent, is re-armed with
  // the slot's data when the slot waits.
  __atomic_store_n(&r->socket, __atomic_exchange_n(&p->socket, -1, __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
  qv_pending__release(s, p);
  drive(s, r, scratch);
}

// The server stops and its io threads send nothing more: the answer that
// the holder of the slot has built goes out now, as far as the socket takes
// it at once, and the connection ends. A call that was done (its changes
// committed) is so answered as done, and one that was stopped says why,
// instead of a connection closed without a word.
void answer_at_stop(qv_server_t *s, qv_request_t *r) {
  if ((r->flags & QV_REQ_ERROR) == 0 && __atomic_load_n(&r->socket, __ATOMIC_SEQ_CST) >= 0) (void)send_pending(r);
  qv_server__end_request(s, r);
}

void on_event(qv_server_t *s, const struct epoll_event *ev, qv_buffer_t *scratch) {
  if ((ev->data.u64 & QV_PENDING_DATA) != 0) {
    on_pending(s, ev->data.u64 & ~QV_PENDING_DATA, scratch);
    return;
  }
  if (ev->data.u64 >= (uint64_t)s->slot_count) return;
  qv_request_t *r = &s->slots[ev->data.u64];
  if (!take(s, r)) return;
  if (timed_out(r)) {
    qv_server__end_request(s, r);
    return;
  }
  const bool in = (ev->events & EPOLLIN) != 0, out = (ev->events & EPOLLOUT) != 0;
  if (in) mark_progress(r);
  const bool reading =
      r->io_state == QV_IO_READ_HEADER || r->io_state == QV_IO_READ_BODY || r->io_state == QV_IO_DRAIN;
  const bool writing = r->io_state == QV_IO_WRITE_FILE || r->io_state == QV_IO_WRITE_BUFFER;
  if (!((in && reading) || (out && writing))) {
    // A hang-up alone, or an event for the other direction; a peer that
    // closed its writing side after sending a request is still answered.
    if (!(writing && (ev->events & (EPOLLERR | EPOLLHUP)) == 0)) {
      socket_failed(r);
      r->io_state = QV_IO_END;
    }
  }
  drive(s, r, scratch);
}

}  // namespace

extern "C" {

void qv_request__keep_rest(qv_request_t *r) {
  const uint64_t end = (uint64_t)r->header_length + (uint64_t)r->content_length;
  if (r->buffer.size <= end) return;
  r->carry.size = 0;
  qv_buffer__add_str(&r->carry, r->buffer.data + end, (uint32_t)(r->buffer.size - end));
  r->buffer.size = (uint32_t)end;
}

void qv_token__clear(const qv_server_t *server, qv_token_t *token) {
  qv_security__anonymous(&server->security, token);
  token->flags |= QV_PERM_PUBLIC;
}

int32_t qv_server__new_request_offset(qv_server_t *s) {
  int32_t head = __atomic_load_n(&s->free_head, __ATOMIC_SEQ_CST);
  while (head >= 0) {
    const int32_t next = s->slots[head].next;
    if (__atomic_compare_exchange_n(&s->free_head, &head, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return head;
  }
  return -1;
}

void qv_server__end_request(qv_server_t *s, qv_request_t *r) {
  const int32_t fd = __atomic_exchange_n(&r->socket, -1, __ATOMIC_SEQ_CST);
  if (fd >= 0) {
    if (s->io_epoll >= 0 && epoll_ctl(s->io_epoll, EPOLL_CTL_DEL, fd, nullptr) != 0) perror("epoll_ctl");
    if (close(fd) != 0) perror("fd_conn_close");
  }
  if (r->upload != nullptr) qv_server__upload_abort(r);
  if (r->file >= 0) {
    close(r->file);
    r->file = -1;
  }
  r->carry.size = 0;
  // A request may have held a password or a token.
  release_large(&r->buffer);
  qv_buffer__clear_secure(&r->buffer);
  set_idle(r, -1);
  __atomic_store_n(&r->state, (uint32_t)QV_SLOT_FREE, __ATOMIC_SEQ_CST);
  push_free(s, r);
}

void qv_server__deliver(qv_server_t *s, qv_request_t *r) {
  if (stopping()) {
    answer_at_stop(s, r);
    return;
  }
  // The holder sends what it can right away: most answers leave in one
  // send, without waking an io thread. What is left, and a next request
  // already buffered, go to the io threads.
  if (r->carry.size == 0 && send_pending(r) == 1) {
    r->io_state = QV_IO_END;
    if ((r->flags & QV_REQ_KEEP_ALIVE) == 0 || (r->flags & QV_REQ_ERROR) != 0 || timed_out(r)) {
      qv_server__end_request(s, r);
      return;
    }
    if (park(s, r)) return;
    reset_request(s, r);
    set_idle(r, QV_SERVER_KEEP_ALIVE_SECONDS);
    r->kept = 1;
    if (!rearm(s, r, kReadEvents)) qv_server__end_request(s, r);
    return;
  }
  if ((r->flags & QV_REQ_ERROR) != 0) {
    qv_server__end_request(s, r);
    return;
  }
  qv_server__arm_write(s, r);
}

bool qv_server__arm_write(qv_server_t *s, qv_request_t *r) {
  if (stopping()) {
    answer_at_stop(s, r);
    return false;
  }
  set_idle(r, QV_SERVER_REQUEST_SECONDS);
  r->io_state = QV_IO_WRITE_BUFFER;
  if (rearm(s, r, kWriteEvents)) return true;
  qv_server__end_request(s, r);
  return false;
}

void *qv_worker_ac__handle(void *arg) {
  qv_server_t *s = static_cast<qv_server_t *>(arg);
  __atomic_add_fetch(&qv_server_threads_counter, 1, __ATOMIC_SEQ_CST);
  qv_server__thread_signals();
  struct epoll_event events[64];
  while (!stopping()) {
    const int n = epoll_wait(s->accept_epoll, events, 64, -1);
    if (stopping()) break;
    for (int i = 0; i < n; i++) {
      if ((events[i].events & EPOLLIN) == 0 || events[i].data.u64 != 0) continue;
      // A new connection waits without a slot until its first bytes come;
      // when the table of those is full, the one that waited longest goes.
      int32_t index = qv_pending__pop(s);
      if (index < 0 && qv_pending__evict_oldest(s)) index = qv_pending__pop(s);
      if (index < 0) {
        // Nothing could be closed: sleep until an entry is freed (or a
        // moment passes) instead of spinning on the level-triggered socket.
        pthread_mutex_lock(&s->accept_lock);
        __atomic_store_n(&s->accept_waiting, 1u, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&s->pending_free, __ATOMIC_SEQ_CST) < 0 && !stopping()) {
          struct timespec until;
          clock_gettime(CLOCK_REALTIME, &until);
          until.tv_nsec += 200 * 1000 * 1000;
          if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
          }
          pthread_cond_timedwait(&s->accept_cond, &s->accept_lock, &until);
        }
        __atomic_store_n(&s->accept_waiting, 0u, __ATOMIC_SEQ_CST);
        pthread_mutex_unlock(&s->accept_lock);
        break;
      }
      const int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        qv_pending__release(s, &s->pending[index]);
        // Out of descriptors: the connection that has waited longest
        // without sending anything makes room; with none, a pause.
        if ((err == EMFILE || err == ENFILE) && !qv_pending__evict_oldest(s)) {
          usleep(10 * 1000);
          break;
        }
        continue;
      }
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      qv_pending__add(s, index, fd);
    }
  }
  __atomic_sub_fetch(&qv_server_threads_counter, 1, __ATOMIC_SEQ_CST);
  return nullptr;
}

void *qv_worker_io__handle(void *arg) {
  qv_server_t *s = static_cast<qv_server_t *>(arg);
  __atomic_add_fetch(&qv_server_threads_counter, 1, __ATOMIC_SEQ_CST);
  qv_server__thread_signals();
  qv_buffer_t scratch = {};
  qv_buffer__prepare(&scratch, 4096);
  const uint64_t timer = qv_server__timer_data();
  struct epoll_event events[64];
  while (!stopping()) {
    const int n = epoll_wait(s->io_epoll, events, 64, -1);
    if (stopping()) break;
    for (int i = 0; i < n; i++) {
      if (events[i].data.u64 == qv_server__stop_data()) continue;
      if (events[i].data.u64 == timer) {
        uint64_t expirations = 0;
        if (read(s->timer_fd, &expirations, sizeof expirations) > 0) qv_worker_io__periodic(s);
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN | EPOLLONESHOT | EPOLLET;
        ev.data.u64 = timer;
        epoll_ctl(s->io_epoll, EPOLL_CTL_MOD, s->timer_fd, &ev);
        continue;
      }
      on_event(s, &events[i], &scratch);
      // A large body (a login's credentials, a traced call) grew it.
      if (scratch.capacity > QV_SERVER_KEPT_BUFFER) {
        release_large(&scratch);
        qv_buffer__prepare(&scratch, 4096);
      }
    }
  }
  qv_buffer__clear_secure(&scratch);
  qv_free_tls(scratch.data, scratch.capacity);
  __atomic_sub_fetch(&qv_server_threads_counter, 1, __ATOMIC_SEQ_CST);
  return nullptr;
}

void qv_worker_io__periodic(qv_server_t *s) {
  __atomic_add_fetch(&s->ticks, 1u, __ATOMIC_SEQ_CST);
  qv_pending__tick(s);
  bool expired = false;
  for (int32_t i = 0; i < s->slot_count; i++) {
    qv_request_t *r = &s->slots[i];
    int32_t idle = __atomic_load_n(&r->idle, __ATOMIC_SEQ_CST);
    while (idle > 0 && !__atomic_compare_exchange_n(&r->idle, &idle, idle - 1, false, __ATOMIC_SEQ_CST,
                                                    __ATOMIC_SEQ_CST)) {
    }
    if (idle < 0 || idle > 1) continue;
    // Out of time: a running call stops at its next check, a queued one is
    // answered 503 by its worker. A slot that waits in the epoll set is
    // taken here and its socket shut down, which wakes an io thread to end
    // it; a slot that a thread holds is ended by that thread.
    __atomic_store_n(&r->stop, (uint32_t)QV_STOP_TIMEOUT, __ATOMIC_SEQ_CST);
    expired = true;
    if (!cas_state(r, QV_SLOT_ARMED, QV_SLOT_EXPIRING)) continue;
    const int32_t fd = __atomic_load_n(&r->socket, __ATOMIC_SEQ_CST);
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    __atomic_store_n(&r->state, (uint32_t)QV_SLOT_EXPIRED, __ATOMIC_SEQ_CST);
  }
  // Calls parked behind a writer that holds the lock for long are answered
  // now, not when it lets the lock go.
  if (expired) qv_world__expire_parked(s);
}

}  // extern "C"
