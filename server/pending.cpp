// The connections that have sent nothing yet. They wait in the io epoll set
// without a slot, so that idle connections cannot take the slots that
// requests need; an io thread gives one a slot when its first bytes arrive.
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qv/memory.h"
#include "server/server.h"

namespace {

constexpr uint32_t kPendingEvents = EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLONESHOT | EPOLLET;
// Descriptors left for the slots' files, the store, the logs and the rest.
constexpr int64_t kReservedFiles = 256;
constexpr int64_t kMostPending = 1 << 16, kLeastPending = 64;

inline bool cas_state(qv_pending_t *p, uint32_t from, uint32_t to) {
  return __atomic_compare_exchange_n(&p->state, &from, to, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool arm(qv_server_t *s, int32_t index, int op) {
  qv_pending_t *p = &s->pending[index];
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = kPendingEvents;
  ev.data.u64 = QV_PENDING_DATA | (uint64_t)index;
  __atomic_store_n(&p->state, (uint32_t)QV_PENDING_ARMED, __ATOMIC_SEQ_CST);
  return epoll_ctl(s->io_epoll, op, p->socket, &ev) == 0;
}

// A waiting entry goes back to the epoll set: its bytes, there already,
// are reported at once and it tries again for a slot.
void rearm_waiting(qv_server_t *s, int32_t index) {
  qv_pending_t *p = &s->pending[index];
  if (!cas_state(p, QV_PENDING_WAITING, QV_PENDING_HELD)) return;
  __atomic_sub_fetch(&s->pending_waiting, 1, __ATOMIC_SEQ_CST);
  if (!arm(s, index, EPOLL_CTL_MOD) && cas_state(p, QV_PENDING_ARMED, QV_PENDING_HELD)) qv_pending__release(s, p);
}

}  // namespace

extern "C" {

bool qv_pending__create(qv_server_t *s) {
  int64_t count = kMostPending;
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    count = (int64_t)lim.rlim_cur - s->slot_count - kReservedFiles;
  if (count > kMostPending) count = kMostPending;
  if (count < kLeastPending) count = kLeastPending;
  s->pending = static_cast<qv_pending_t *>(qv_calloc_tls(sizeof(qv_pending_t) * (size_t)count));
  if (s->pending == nullptr) return false;
  s->waiting_ring = static_cast<int32_t *>(qv_calloc_tls(sizeof(int32_t) * (size_t)count));
  if (s->waiting_ring == nullptr) {
    qv_free_tls(s->pending, sizeof(qv_pending_t) * (size_t)count);
    s->pending = nullptr;
    return false;
  }
  pthread_mutex_init(&s->waiting_lock, nullptr);
  s->pending_count = (int32_t)count;
  for (int32_t i = 0; i < s->pending_count; i++) {
    s->pending[i].socket = -1;
    s->pending[i].next = i + 1 < s->pending_count ? i + 1 : -1;
  }
  s->pending_free = 0;
  return true;
}

void qv_pending__destroy(qv_server_t *s) {
  if (s->pending == nullptr) return;
  for (int32_t i = 0; i < s->pending_count; i++)
    if (s->pending[i].socket >= 0) close(s->pending[i].socket);
  qv_free_tls(s->pending, sizeof(qv_pending_t) * (size_t)s->pending_count);
  qv_free_tls(s->waiting_ring, sizeof(int32_t) * (size_t)s->pending_count);
  pthread_mutex_destroy(&s->waiting_lock);
  s->pending = nullptr;
  s->waiting_ring = nullptr;
}

int32_t qv_pending__pop(qv_server_t *s) {
  int32_t head = __atomic_load_n(&s->pending_free, __ATOMIC_SEQ_CST);
  while (head >= 0) {
    const int32_t next = s->pending[head].next;
    if (__atomic_compare_exchange_n(&s->pending_free, &head, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return head;
  }
  return -1;
}

void qv_pending__release(qv_server_t *s, qv_pending_t *p) {
  const int32_t fd = __atomic_exchange_n(&p->socket, -1, __ATOMIC_SEQ_CST);
  if (fd >= 0) {
    epoll_ctl(s->io_epoll, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
  }
  __atomic_store_n(&p->state, (uint32_t)QV_PENDING_FREE, __ATOMIC_SEQ_CST);
  const int32_t index = (int32_t)(p - s->pending);
  int32_t head = __atomic_load_n(&s->pending_free, __ATOMIC_SEQ_CST);
  do {
    p->next = head;
  } while (!__atomic_compare_exchange_n(&s->pending_free, &head, index, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
  if (__atomic_load_n(&s->accept_waiting, __ATOMIC_SEQ_CST) != 0) {
    pthread_mutex_lock(&s->accept_lock);
    pthread_cond_signal(&s->accept_cond);
    pthread_mutex_unlock(&s->accept_lock);
  }
}

bool qv_pending__add(qv_server_t *s, int32_t index, int32_t socket) {
  qv_pending_t *p = &s->pending[index];
  __atomic_store_n(&p->arrival, __atomic_fetch_add(&s->pending_arrivals, 1, __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
  __atomic_store_n(&p->socket, socket, __ATOMIC_SEQ_CST);
  __atomic_store_n(&p->idle, (int32_t)QV_SERVER_REQUEST_SECONDS, __ATOMIC_SEQ_CST);
  if (arm(s, index, EPOLL_CTL_ADD)) return true;
  if (cas_state(p, QV_PENDING_ARMED, QV_PENDING_HELD)) qv_pending__release(s, p);
  return false;
}

void qv_pending__park(qv_server_t *s, int32_t index, int32_t socket) {
  qv_pending_t *p = &s->pending[index];
  __atomic_store_n(&p->arrival, __atomic_fetch_add(&s->pending_arrivals, 1, __ATOMIC_SEQ_CST), __ATOMIC_SEQ_CST);
  __atomic_store_n(&p->socket, socket, __ATOMIC_SEQ_CST);
  __atomic_store_n(&p->idle, (int32_t)QV_SERVER_KEEP_ALIVE_SECONDS, __ATOMIC_SEQ_CST);
  if (!arm(s, index, EPOLL_CTL_MOD) && cas_state(p, QV_PENDING_ARMED, QV_PENDING_HELD)) qv_pending__release(s, p);
}

bool qv_pending__evict_oldest(qv_server_t *s) {
  // The one with the fewest seconds left; among those, the one that came
  // first. Seconds alone tie for every connection that came within the
  // same second: a connection whose request has just arrived would then go
  // as readily as one that has sent nothing for most of that second, and
  // in a burst the new connections would close one another.
  for (int attempt = 0; attempt < 4; attempt++) {
    int32_t oldest = -1, least = INT32_MAX;
    uint64_t first = UINT64_MAX;
    for (int32_t i = 0; i < s->pending_count; i++) {
      qv_pending_t *p = &s->pending[i];
      if (__atomic_load_n(&p->state, __ATOMIC_SEQ_CST) != QV_PENDING_ARMED) continue;
      const int32_t idle = __atomic_load_n(&p->idle, __ATOMIC_SEQ_CST);
      const uint64_t arrival = __atomic_load_n(&p->arrival, __ATOMIC_SEQ_CST);
      if (idle < least || (idle == least && arrival < first)) {
        least = idle;
        first = arrival;
        oldest = i;
      }
    }
    if (oldest < 0) return false;
    if (cas_state(&s->pending[oldest], QV_PENDING_ARMED, QV_PENDING_HELD)) {
      qv_pending__release(s, &s->pending[oldest]);
      return true;
    }
  }
  return false;
}

void qv_pending__wait(qv_server_t *s, int32_t index, bool whole) {
  qv_pending_t *p = &s->pending[index];
  __atomic_store_n(&p->whole, (uint8_t)(whole ? 1 : 0), __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&s->pending_waiting, 1u, __ATOMIC_SEQ_CST);
  __atomic_store_n(&p->state, (uint32_t)QV_PENDING_WAITING, __ATOMIC_SEQ_CST);
  // A full ring (entries that were closed while waiting stay in it until
  // they come up): the tick re-arms this one.
  pthread_mutex_lock(&s->waiting_lock);
  if (s->waiting_tail - s->waiting_head < (uint32_t)s->pending_count) {
    s->waiting_ring[s->waiting_tail % (uint32_t)s->pending_count] = index;
    s->waiting_tail++;
  }
  pthread_mutex_unlock(&s->waiting_lock);
}

void qv_pending__wake_one(qv_server_t *s) {
  for (;;) {
    pthread_mutex_lock(&s->waiting_lock);
    if (s->waiting_head == s->waiting_tail) {
      pthread_mutex_unlock(&s->waiting_lock);
      return;
    }
    const int32_t index = s->waiting_ring[s->waiting_head % (uint32_t)s->pending_count];
    s->waiting_head++;
    pthread_mutex_unlock(&s->waiting_lock);
    qv_pending_t *p = &s->pending[index];
    // Closed by the tick, or re-armed by it, meanwhile: the next one.
    if (!cas_state(p, QV_PENDING_WAITING, QV_PENDING_HELD)) continue;
    __atomic_sub_fetch(&s->pending_waiting, 1, __ATOMIC_SEQ_CST);
    // Its bytes are there: the re-arm reports them at once.
    if (!arm(s, index, EPOLL_CTL_MOD) && cas_state(p, QV_PENDING_ARMED, QV_PENDING_HELD)) qv_pending__release(s, p);
    return;
  }
}

void qv_pending__tick(qv_server_t *s) {
  const bool waiting = __atomic_load_n(&s->pending_waiting, __ATOMIC_SEQ_CST) != 0;
  for (int32_t i = 0; i < s->pending_count; i++) {
    qv_pending_t *p = &s->pending[i];
    const uint32_t state = __atomic_load_n(&p->state, __ATOMIC_SEQ_CST);
    if (state != QV_PENDING_ARMED && state != QV_PENDING_WAITING) continue;
    const int32_t idle = __atomic_sub_fetch(&p->idle, 1, __ATOMIC_SEQ_CST);
    if (idle <= 0) {
      if (cas_state(p, QV_PENDING_ARMED, QV_PENDING_HELD)) {
        qv_pending__release(s, p);
      } else if (cas_state(p, QV_PENDING_WAITING, QV_PENDING_HELD)) {
        __atomic_sub_fetch(&s->pending_waiting, 1, __ATOMIC_SEQ_CST);
        qv_pending__release(s, p);
      }
      continue;
    }
    if (waiting && __atomic_load_n(&p->whole, __ATOMIC_SEQ_CST) != 0) rearm_waiting(s, i);
  }
  // Those that may hold a slot long come after the whole requests.
  if (!waiting) return;
  for (int32_t i = 0; i < s->pending_count; i++) rearm_waiting(s, i);
}

}  // extern "C"
