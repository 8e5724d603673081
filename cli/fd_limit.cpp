// Raising the soft limit of open files towards the hard limit.
#include <sys/resource.h>

#include "cli/cli.h"

extern "C" int64_t qv_cli__raise_fd_limit(void) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur == lim.rlim_max) return (int64_t)lim.rlim_cur;
  // Bisection between the current soft limit, known to be accepted, and a
  // bound taken as refused: the hard limit, or 2^20 when it is unlimited.
  rlim_t low = lim.rlim_cur;
  rlim_t high = lim.rlim_max == RLIM_INFINITY ? (rlim_t)1048576 : lim.rlim_max;
  while (low + 1 < high) {
    const rlim_t mid = low + (high - low) / 2;
    struct rlimit want = {mid, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &want) == 0)
      low = mid;
    else
      high = mid;
  }
  // The last probe may have been refused: settle on the last accepted value.
  struct rlimit settle = {low, lim.rlim_max};
  setrlimit(RLIMIT_NOFILE, &settle);
  return (int64_t)low;
}
