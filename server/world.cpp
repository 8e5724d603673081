// The world write lock: @write calls and @write tasks run one at a time.
// A writer that finds the lock held is parked on the world's waiting lists
// with its number of arrival. A release never leaves the lock free while
// someone waits: it hands the lock to the parked writer with the lowest
// number, request or task, and only then lets that writer run. A writer
// arriving later is parked behind it, so no waiting writer is ever passed
// over, and read calls never touch the lock.
//
// A parked call that runs out of time leaves the waiting list at once and
// is answered 503, whoever holds the lock and for however long.
//
// The lock is handed to a slot or task entry, and the world remembers that
// it was handed: a slot answered and reused for a new call (or an entry
// freed and reused for a new task) before its old holder released the
// lock is a new writer and waits like any other.
#include "server/server.h"

namespace {

void park_request(qv_server_t *s, qv_world_t *w, qv_request_t *r) {
  r->next = -1;
  r->arrival = w->arrivals++;
  const int32_t index = (int32_t)r->index;
  if (w->requests_head < 0) {
    w->requests_head = w->requests_tail = index;
  } else {
    s->slots[w->requests_tail].next = index;
    w->requests_tail = index;
  }
}

void park_task(qv_server_t *s, qv_world_t *w, int32_t index) {
  qv_task_t *e = &s->tasks.entries[index];
  e->next = -1;
  e->arrival = w->arrivals++;
  if (w->tasks_head < 0) {
    w->tasks_head = w->tasks_tail = index;
  } else {
    s->tasks.entries[w->tasks_tail].next = index;
    w->tasks_tail = index;
  }
}

// The slot goes first in the foreground queue: it holds the lock, and every
// other writer waits for it.
void queue_first(qv_server_t *s, int32_t index) {
  pthread_mutex_lock(&s->fg_lock);
  if (__atomic_fetch_add(&s->fg_queue_count, 1, __ATOMIC_SEQ_CST) == 0) {
    s->slots[index].next = -1;
    s->fg_queue_head = s->fg_queue_tail = index;
  } else {
    s->slots[index].next = s->fg_queue_head;
    s->fg_queue_head = index;
  }
  pthread_mutex_unlock(&s->fg_lock);
  pthread_cond_signal(&s->fg_cond);
}

}  // namespace

extern "C" {

bool qv_world__take_for_request(qv_server_t *s, qv_request_t *r) {
  qv_world_t *w = &s->world;
  pthread_mutex_lock(&s->world_lock);
  bool held = true;
  if (w->handed == static_cast<void *>(r)) {
    w->handed = nullptr;
  } else if (__atomic_load_n(&w->holder, __ATOMIC_SEQ_CST) == nullptr) {
    __atomic_store_n(&w->holder, static_cast<void *>(r), __ATOMIC_SEQ_CST);
  } else {
    park_request(s, w, r);
    held = false;
  }
  pthread_mutex_unlock(&s->world_lock);
  return held;
}

bool qv_world__take_for_task(qv_server_t *s, int32_t index) {
  qv_world_t *w = &s->world;
  qv_task_t *e = &s->tasks.entries[index];
  pthread_mutex_lock(&s->world_lock);
  bool held = true;
  if (w->handed == static_cast<void *>(e)) {
    w->handed = nullptr;
  } else if (__atomic_load_n(&w->holder, __ATOMIC_SEQ_CST) == nullptr) {
    __atomic_store_n(&w->holder, static_cast<void *>(e), __ATOMIC_SEQ_CST);
  } else {
    park_task(s, w, index);
    held = false;
  }
  pthread_mutex_unlock(&s->world_lock);
  return held;
}

bool qv_world__handed_to(qv_server_t *s, const void *holder) {
  pthread_mutex_lock(&s->world_lock);
  const bool handed = s->world.handed == holder;
  if (handed) s->world.handed = nullptr;
  pthread_mutex_unlock(&s->world_lock);
  return handed;
}

qv_request_t *qv_world__release(qv_server_t *s, bool keep_request) {
  qv_world_t *w = &s->world;
  pthread_mutex_lock(&s->world_lock);
  const int32_t request = w->requests_head;
  const int32_t task = w->tasks_head;
  const bool to_request =
      request >= 0 && (task < 0 || s->slots[request].arrival < s->tasks.entries[task].arrival);
  qv_request_t *kept = nullptr;
  if (to_request) {
    qv_request_t *r = &s->slots[request];
    w->requests_head = r->next;
    if (w->requests_head < 0) w->requests_tail = -1;
    r->next = -1;
    __atomic_store_n(&w->holder, static_cast<void *>(r), __ATOMIC_SEQ_CST);
    w->handed = r;
    // Lock order: the world before the foreground queue.
    if (keep_request)
      kept = r;
    else
      queue_first(s, request);
  } else if (task >= 0) {
    qv_task_t *e = &s->tasks.entries[task];
    w->tasks_head = e->next;
    if (w->tasks_head < 0) w->tasks_tail = -1;
    e->next = -1;
    __atomic_store_n(&w->holder, static_cast<void *>(e), __ATOMIC_SEQ_CST);
    w->handed = e;
    qv_task_pool__resume_writer(s, task);
  } else {
    __atomic_store_n(&w->holder, static_cast<void *>(nullptr), __ATOMIC_SEQ_CST);
  }
  pthread_mutex_unlock(&s->world_lock);
  return kept;
}

bool qv_world__calls_wait(qv_server_t *s) {
  pthread_mutex_lock(&s->world_lock);
  const bool waiting = s->world.requests_head >= 0;
  pthread_mutex_unlock(&s->world_lock);
  return waiting;
}

qv_request_t *qv_world__join_group(qv_server_t *s) {
  qv_world_t *w = &s->world;
  pthread_mutex_lock(&s->world_lock);
  const int32_t request = w->requests_head;
  const int32_t task = w->tasks_head;
  qv_request_t *r = nullptr;
  if (request >= 0 && (task < 0 || s->slots[request].arrival < s->tasks.entries[task].arrival)) {
    r = &s->slots[request];
    w->requests_head = r->next;
    if (w->requests_head < 0) w->requests_tail = -1;
    r->next = -1;
  }
  pthread_mutex_unlock(&s->world_lock);
  return r;
}

void qv_world__expire_parked(qv_server_t *s) {
  qv_world_t *w = &s->world;
  pthread_mutex_lock(&s->world_lock);
  int32_t before = -1;
  for (int32_t at = w->requests_head; at >= 0;) {
    qv_request_t *r = &s->slots[at];
    const int32_t next = r->next;
    if (__atomic_load_n(&r->stop, __ATOMIC_SEQ_CST) != QV_STOP_TIMEOUT) {
      before = at;
      at = next;
      continue;
    }
    if (before < 0)
      w->requests_head = next;
    else
      s->slots[before].next = next;
    if (w->requests_tail == at) w->requests_tail = before;
    // Lock order: the world before the foreground queue.
    qv_server__queue_call(s, r);
    at = next;
  }
  pthread_mutex_unlock(&s->world_lock);
}

void qv_worker_qv__unlock(qv_server_t *s, qv_world_t *) { (void)qv_world__release(s, false); }

}  // extern "C"
