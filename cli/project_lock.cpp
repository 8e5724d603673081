// The project lock: one command at a time compiles, brings the ABI file and
// the stored image up to date and works in the store of a project. A second
// run of the same project (of the same or another version of its sources)
// waits here until the first has committed and ended, so it never rewrites
// the type layouts that the other run's data is written with.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "cli/globals.h"
#include "foundation/os.h"

namespace {

const char kLockFile[] = "qvdata/store/lock";

double seconds_since(const timespec &start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Opens the lock file, creating it. The file is tried first: the
// directories are made only when it cannot be opened for want of them
// (three calls to the system fewer at every command in a project that has
// them), at the start or after a cleanup removed them while this command
// waited. -1 after a message when it cannot be had.
int open_lock_file() {
  int fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (qv_common__mkpath("qvdata/store") != 0) {
      perror("qvdata/store");
      return -1;
    }
    fd = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) fprintf(stderr, "%s: %s\n", kLockFile, strerror(errno));
  return fd;
}

}  // namespace

extern "C" bool qv_cli__lock_project(qv_cli_t *cli) {
  if (cli->lock_fd >= 0) return true;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool told = false;
  int fd = -1;
  for (;;) {
    if (fd < 0) fd = open_lock_file();
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // A cleanup may have removed the file while this command waited: the
      // lock then holds a file nobody else opens, so take the new one.
      struct stat held, named;
      if (fstat(fd, &held) == 0 && stat(kLockFile, &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev)
        break;
      close(fd);
      fd = -1;
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      fprintf(stderr, "%s: %s\n", kLockFile, strerror(errno));
      close(fd);
      return false;
    }
    if (__atomic_load_n(&global_force_stop, __ATOMIC_SEQ_CST) != 0) {
      fputs("stopped while waiting for the store\n", stderr);
      close(fd);
      return false;
    }
    if (!told && seconds_since(start) >= 1.0) {
      fputs("waiting for the store (another command is using this project)\n", stderr);
      told = true;
    }
    const timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  cli->lock_fd = fd;
  return true;
}

extern "C" void qv_cli__unlock_project(qv_cli_t *cli) {
  if (cli->lock_fd < 0) return;
  close(cli->lock_fd);  // closing the only descriptor releases the lock
  cli->lock_fd = -1;
}
