// The one-second tick: idle seconds count down; a slot out of time is
// expired only while nobody works on it.
#include <gtest/gtest.h>
#include <poll.h>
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

TEST(Tick, ExpiresOnlySlotsThatWaitInTheEpollSet) {
  qv_server_t s{};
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

}  // namespace
