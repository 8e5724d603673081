// Room for the store's lock file before libmdbx maps it. libmdbx sizes the
// lock file with ftruncate and then writes through its mapping: on a file
// system with no room left the pages behind the mapping cannot be had and
// the process gets SIGBUS instead of an error. The lock file's blocks are
// therefore allocated here first, where a full disk is an ordinary error,
// and the open itself runs under a SIGBUS guard for the case that the file
// was shrunk (by another process closing the store) between the two.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "machine/store.h"

namespace {

// The lock file holds a header and one slot per reader; the reservation is
// larger than what libmdbx makes of it (it shrinks the file to its own size
// when it is the first to open the store, keeping the blocks below that).
uint64_t lock_file_bound(uint32_t readers) {
  const long page = sysconf(_SC_PAGESIZE);
  const uint64_t p = (uint64_t)(page > 0 ? page : 4096);
  const uint64_t bytes = 4096 + 64 * (uint64_t)(readers > 0 ? readers : 1);
  return (bytes + p - 1) / p * p;
}

bool is_no_room(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// The lock file's path and the text of the SIGBUS guard's message.
char guard_text[600];
size_t guard_length = 0;
struct sigaction previous_bus;

void on_bus_while_opening(int) {
  if (guard_length > 0) (void)!write(STDERR_FILENO, guard_text, guard_length);
  _exit(QV_STORE_OPEN_NO_ROOM_EXIT);
}

}  // namespace

extern "C" {

bool qv_store__reserve_lock_file(const char *path, uint32_t readers) {
  char lock[512];
  if (snprintf(lock, sizeof lock, "%s-lck", path) >= (int)sizeof lock) return true;
  int fd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) {
    if (!is_no_room(errno)) return true;  // libmdbx reports what it cannot open
    fprintf(stderr, "%s: cannot open the store: %s\n", lock, strerror(errno));
    return false;
  }
  struct stat st;
  int rc = 0;
  if (fstat(fd, &st) == 0) {
    // A file in use keeps its size (other processes map it); only the holes
    // in it are filled. An empty one gets the room libmdbx will size it to.
    const uint64_t size = (uint64_t)st.st_size;
    const uint64_t want = size > 0 ? size : lock_file_bound(readers);
    if ((uint64_t)st.st_blocks * 512 < want) rc = posix_fallocate(fd, 0, (off_t)want);
  }
  close(fd);
  if (rc != 0 && is_no_room(rc)) {
    fprintf(stderr, "%s: cannot open the store: %s\n", lock, strerror(rc));
    return false;
  }
  return true;
}

void qv_store__guard_open(const char *path, bool on) {
  if (!on) {
    sigaction(SIGBUS, &previous_bus, nullptr);
    guard_length = 0;
    return;
  }
  int n = snprintf(guard_text, sizeof guard_text,
                   "%s-lck: cannot open the store: No space left on device\n", path);
  guard_length = n > 0 ? ((size_t)n < sizeof guard_text ? (size_t)n : sizeof guard_text - 1) : 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_bus_while_opening;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &previous_bus);
}

}  // extern "C"
