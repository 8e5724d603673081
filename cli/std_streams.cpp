// The three standard descriptors held open for the whole command: one that
// the caller closed would be the number the next open file gets (the
// project lock, the store), and the program's output would be written into
// that file.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "cli/cli.h"

extern "C" void qv_cli__hold_std_streams(void) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only, so that a write to a closed standard output still fails
    // (EBADF) and is reported; open gives the lowest free number, this one.
    const int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) close(held);
  }
}
