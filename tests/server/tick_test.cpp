// The one-second tick: idle seconds count down; a slot out of time is
// expired only while nobody works on it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qv/memory.h"
#include "server/server.h"

namespace {

struct Pair {
  int fds[2] = {-1, -1};
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~Pair() {
    for (int f : fds)
      if (f >= 0) close(f);
  }
  // The peer sees the end of the stream.
  bool peer_sees_end() const {
    struct pollfd p = {fds[1], POLLIN, 0};
    char b;
    return poll(&p, 1, 100) == 1 && recv(fds[1], &b, 1, MSG_DONTWAIT) == 0;
  }
};

// A server's queues as its creation leaves them: all empty.
void empty_queues(qv_server_t *s) {
  s->world.requests_head = s->world.requests_tail = -1;
  s->world.tasks_head = s->world.tasks_tail = -1;
  s->fg_queue_head = s->fg_queue_tail = -1;
}

TEST(Tick, ExpiresOnlySlotsThatWaitInTheEpollSet) {
  qv_server_t s{};
  empty_queues(&s);
  qv_request_t slots[5]{};
  s.slots = slots;
  s.slot_count = 5;
  Pair armed, queued, held, young;
  const struct {
    uint32_t state;
    int32_t idle;
    int fd;
  } setup[5] = {{QV_SLOT_ARMED, 1, armed.fds[0]},
                {QV_SLOT_QUEUED, 1, queued.fds[0]},
                {QV_SLOT_HELD, 1, held.fds[0]},
                {QV_SLOT_ARMED, 5, young.fds[0]},
                {QV_SLOT_FREE, -1, -1}};
  for (int i = 0; i < 5; i++) {
    slots[i].state = setup[i].state;
    slots[i].idle = setup[i].idle;
    slots[i].socket = setup[i].fd;
    slots[i].index = (uint32_t)i;
  }
  qv_worker_io__periodic(&s);

  // Waiting in the epoll set: taken, its socket shut down so that an io
  // thread wakes up and ends it.
  EXPECT_EQ(slots[0].state, (uint32_t)QV_SLOT_EXPIRED);
  EXPECT_EQ(slots[0].stop, (uint32_t)QV_STOP_TIMEOUT);
  EXPECT_TRUE(armed.peer_sees_end());
  // A worker's or an io thread's slot: only its stop word; the holder ends
  // or answers it.
  for (int i : {1, 2}) {
    EXPECT_EQ(slots[i].state, setup[i].state) << i;
    EXPECT_EQ(slots[i].stop, (uint32_t)QV_STOP_TIMEOUT) << i;
    EXPECT_EQ(slots[i].idle, 0) << i;
  }
  EXPECT_FALSE(queued.peer_sees_end());
  EXPECT_FALSE(held.peer_sees_end());
  // Time left: one second less. Free: untouched.
  EXPECT_EQ(slots[3].idle, 4);
  EXPECT_EQ(slots[3].stop, 0u);
  EXPECT_EQ(slots[4].idle, -1);
  EXPECT_EQ(slots[4].state, (uint32_t)QV_SLOT_FREE);

  // The holder hands an out-of-time slot back to the epoll set without
  // ending it (a race with the tick): the next tick expires it.
  slots[2].state = QV_SLOT_ARMED;
  qv_worker_io__periodic(&s);
  EXPECT_EQ(slots[2].state, (uint32_t)QV_SLOT_EXPIRED);
  EXPECT_TRUE(held.peer_sees_end());
  EXPECT_EQ(slots[1].state, (uint32_t)QV_SLOT_QUEUED);
}

// @write calls parked on the write lock: those out of time leave the
// waiting list for the foreground queue (whose worker answers them 503),
// the others keep their place and order.
TEST(Tick, SendsParkedCallsOutOfTimeToBeAnswered) {
  qv_server_t s{};
  empty_queues(&s);
  qv_request_t slots[4]{};
  s.slots = slots;
  s.slot_count = 4;
  const int32_t idle[4] = {1, 5, 1, 5};
  for (int32_t i = 0; i < 4; i++) {
    slots[i].state = QV_SLOT_QUEUED;
    slots[i].idle = idle[i];
    slots[i].socket = -1;
    slots[i].index = (uint32_t)i;
    slots[i].next = i + 1 < 4 ? i + 1 : -1;
  }
  s.world.requests_head = 0;
  s.world.requests_tail = 3;
  qv_worker_io__periodic(&s);
  EXPECT_EQ(s.world.requests_head, 1);
  EXPECT_EQ(slots[1].next, 3);
  EXPECT_EQ(s.world.requests_tail, 3);
  EXPECT_EQ(slots[3].next, -1);
  EXPECT_EQ(s.fg_queue_count, 2);
  EXPECT_EQ(s.fg_queue_head, 0);
  EXPECT_EQ(slots[0].next, 2);
  EXPECT_EQ(s.fg_queue_tail, 2);
  for (int32_t i : {0, 2}) EXPECT_EQ(slots[i].stop, (uint32_t)QV_STOP_TIMEOUT) << i;

  // The last one runs out of time too: the list ends at the one before it.
  slots[3].idle = 1;
  qv_worker_io__periodic(&s);
  EXPECT_EQ(s.world.requests_head, 1);
  EXPECT_EQ(s.world.requests_tail, 1);
  EXPECT_EQ(slots[1].next, -1);
  EXPECT_EQ(s.fg_queue_count, 3);
  EXPECT_EQ(s.fg_queue_tail, 3);
}

// Connections that have sent nothing wait without a slot: the tick closes
// those out of time, and re-arms those whose bytes wait for a slot.
TEST(Tick, ClosesPendingConnectionsOutOfTimeAndWakesWaitingOnes) {
  qv_server_t s{};
  s.io_epoll = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(s.io_epoll, 0);
  ASSERT_TRUE(qv_pending__create(&s));
  Pair late, young, waiting_first, waiting_second;
  Pair *pairs[4] = {&late, &young, &waiting_first, &waiting_second};
  int32_t index[4];
  for (int i = 0; i < 4; i++) {
    index[i] = qv_pending__pop(&s);
    ASSERT_GE(index[i], 0);
    ASSERT_TRUE(qv_pending__add(&s, index[i], pairs[i]->fds[0]));
    pairs[i]->fds[0] = -1;  // the table's now
  }
  qv_pending_t *p = s.pending;
  p[index[0]].idle = 1;
  p[index[1]].idle = 5;
  // Bytes came for both while no slot was free; the first waits longest.
  for (int i : {2, 3}) {
    ASSERT_EQ(send(pairs[i]->fds[1], "P", 1, 0), 1);
    struct epoll_event ev;
    ASSERT_EQ(epoll_wait(s.io_epoll, &ev, 1, 1000), 1);
    EXPECT_EQ(ev.data.u64, QV_PENDING_DATA | (uint64_t)index[i]);
    ASSERT_EQ(__atomic_exchange_n(&p[index[i]].state, (uint32_t)QV_PENDING_HELD, __ATOMIC_SEQ_CST),
              (uint32_t)QV_PENDING_ARMED);
    qv_pending__wait(&s, index[i], false);
  }
  EXPECT_EQ(s.pending_waiting, 2u);

  // A slot is freed: the one that waited longest is re-armed and reported.
  qv_pending__wake_one(&s);
  EXPECT_EQ(p[index[2]].state, (uint32_t)QV_PENDING_ARMED);
  EXPECT_EQ(p[index[3]].state, (uint32_t)QV_PENDING_WAITING);
  struct epoll_event ev;
  ASSERT_EQ(epoll_wait(s.io_epoll, &ev, 1, 1000), 1);
  EXPECT_EQ(ev.data.u64, QV_PENDING_DATA | (uint64_t)index[2]);

  qv_pending__tick(&s);
  // Out of time: closed, the entry free again.
  EXPECT_TRUE(late.peer_sees_end());
  EXPECT_EQ(p[index[0]].state, (uint32_t)QV_PENDING_FREE);
  EXPECT_EQ(p[index[0]].socket, -1);
  // Time left: one second less.
  EXPECT_EQ(p[index[1]].state, (uint32_t)QV_PENDING_ARMED);
  EXPECT_EQ(p[index[1]].idle, 4);
  EXPECT_FALSE(young.peer_sees_end());
  // Still waiting for a slot: re-armed, its bytes reported again.
  EXPECT_EQ(p[index[3]].state, (uint32_t)QV_PENDING_ARMED);
  EXPECT_EQ(s.pending_waiting, 0u);
  ASSERT_EQ(epoll_wait(s.io_epoll, &ev, 1, 1000), 1);
  EXPECT_EQ(ev.data.u64, QV_PENDING_DATA | (uint64_t)index[3]);

  // The table is full: the connection that came first of those left goes.
  p[index[1]].idle = 2;
  p[index[2]].idle = 3;
  p[index[3]].idle = 4;
  ASSERT_TRUE(qv_pending__evict_oldest(&s));
  EXPECT_TRUE(young.peer_sees_end());
  EXPECT_EQ(p[index[1]].state, (uint32_t)QV_PENDING_FREE);
  EXPECT_FALSE(waiting_first.peer_sees_end());

  qv_pending__destroy(&s);
  close(s.io_epoll);
}

// Of the connections that wait for a slot, those whose bytes hold a whole
// request are re-armed first, so they are served before ones that may stall
// in their slot.
TEST(Tick, RearmsWholeRequestsFirst) {
  qv_server_t s{};
  s.io_epoll = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(s.io_epoll, 0);
  ASSERT_TRUE(qv_pending__create(&s));
  Pair pairs[3];
  int32_t index[3];
  for (int i = 0; i < 3; i++) {
    index[i] = qv_pending__pop(&s);
    ASSERT_GE(index[i], 0);
    ASSERT_TRUE(qv_pending__add(&s, index[i], pairs[i].fds[0]));
    pairs[i].fds[0] = -1;
    ASSERT_EQ(send(pairs[i].fds[1], "P", 1, 0), 1);
    struct epoll_event ev;
    ASSERT_EQ(epoll_wait(s.io_epoll, &ev, 1, 1000), 1);
    ASSERT_EQ(__atomic_exchange_n(&s.pending[index[i]].state, (uint32_t)QV_PENDING_HELD, __ATOMIC_SEQ_CST),
              (uint32_t)QV_PENDING_ARMED);
    qv_pending__wait(&s, index[i], i == 2);
  }
  qv_pending__tick(&s);
  struct epoll_event ev[3];
  ASSERT_EQ(epoll_wait(s.io_epoll, ev, 3, 1000), 3);
  EXPECT_EQ(ev[0].data.u64, QV_PENDING_DATA | (uint64_t)index[2]);
  EXPECT_EQ(s.pending_waiting, 0u);
  qv_pending__destroy(&s);
  close(s.io_epoll);
}

}  // namespace
