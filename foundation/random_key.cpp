/*
 * Fills a buffer by repeated getrandom calls until every byte has arrived or a call fails.
 */
#include "foundation/random_key.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

namespace {
constexpr uint64_t k_max_request = 0x1ffffff;
}

extern "C" bool qv_crypto__gen_key(uint8_t *out, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    uint64_t want = n - done;
    if (want > k_max_request) want = k_max_request;
    ssize_t got = getrandom(out + done, (size_t)want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (got == 0) {
      errno = EIO;  // the kernel made no progress; do not spin
      break;
    }
    done += (uint64_t)got;
  }
  if (done == n) return true;
  // Saved so that the caller sees the errno of the failed request, whatever the wipe does to it.
  int err = errno;
  explicit_bzero(out, (size_t)done);
  errno = err;
  return false;
}
