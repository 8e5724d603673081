/*
 * Creates and deletes paths, reads the wall clock and raises the open-descriptor limit through
 * POSIX calls. Path creation makes the missing parents first, then the last directory, and accepts
 * directories that already exist; deletion counts a path that is already gone as success. The
 * functions share no state of their own.
 */
#include "foundation/os.h"

#include <errno.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

namespace {

constexpr mode_t k_dir_mode = 0755;
constexpr int k_walk_descriptors = 64;
constexpr rlim_t k_fp_probe_ceiling = 0x100000;

// A nonzero return stops the nftw walk, so the first entry that can't be removed ends the
// deletion.
int remove_entry_loud(const char *path, const struct stat *, int, struct FTW *) {
  if (remove(path) != 0) {
    perror(path);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int qv_common__mkpath(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  size_t len = strlen(path);
  if (len >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // make_parents writes into its argument, so it gets a copy.
  char copy[PATH_MAX];
  memcpy(copy, path, len + 1);
  if (qv_common__make_parents(copy, len, k_dir_mode) != 0) return -1;
  if (mkdir(copy, k_dir_mode) == 0) return 0;
  if (errno != EEXIST) return -1;
  // Something exists under that name: only a directory will do.
  struct stat st;
  if (stat(copy, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

extern "C" int qv_common__make_parents(char *path, size_t len, unsigned mode) {
  // Starting at 1 skips a leading slash: "/a/b/c" makes "/a", then "/a/b", and leaves "/a/b/c" to
  // the caller.
  for (size_t i = 1; i < len; i++) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    int rc = mkdir(path, (mode_t)mode);
    int err = errno;
    path[i] = '/';
    if (rc != 0 && err != EEXIST) {
      errno = err;
      return -1;
    }
  }
  return 0;
}

extern "C" int qv_common__deep_delete(const char *path) {
  // FTW_DEPTH visits a directory after its contents, since remove needs it empty; FTW_PHYS removes
  // symbolic links without following them.
  if (nftw(path, remove_entry_loud, k_walk_descriptors, FTW_DEPTH | FTW_PHYS) == 0) return 0;
  return errno == ENOENT ? 0 : -1;
}

extern "C" int qv_common__delete(const char *path) {
  if (remove(path) == 0 || errno == ENOENT) return 0;
  perror(path);
  return -1;
}

extern "C" int64_t qv_common__current_us(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t)tv.tv_sec * 1000000 + (int64_t)tv.tv_usec;
}

extern "C" uint32_t qv_common__current_s(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (uint32_t)tv.tv_sec;
}

// Returns -1 when the limit can't be read, 0 when soft already equals hard, otherwise the
// resulting soft limit plus one.
extern "C" int64_t qv_common__raise_fp_limit(void) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur == lim.rlim_max) return 0;
  rlim_t accepted = lim.rlim_cur;
  if (lim.rlim_max != RLIM_INFINITY) {
    struct rlimit want = {lim.rlim_max, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) accepted = lim.rlim_max;
  } else {
    // Bisection between the current soft limit (known good) and a ceiling
    // taken as refused.
    rlim_t lo = lim.rlim_cur;
    rlim_t hi = k_fp_probe_ceiling;
    while (lo < hi && hi - lo > 1) {
      // From 1024, the first probe is 524800.
      rlim_t mid = lo + (hi - lo) / 2;
      struct rlimit want = {mid, lim.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &want) == 0) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    // Every accepted probe raised the limit, so it now stands at `lo`.
    accepted = lo;
  }
  return (int64_t)accepted + 1;
}
