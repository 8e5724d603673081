// Runs a check in a child process whose address space is full, for tests of
// what an allocation that fails does.
#ifndef QV_TESTS_SUPPORT_EXHAUST_MEMORY_H
#define QV_TESTS_SUPPORT_EXHAUST_MEMORY_H

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <initializer_list>

#include "qv/memory.h"

namespace test_support {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanExhaustMemory = false;  // the sanitizer's shadow needs the whole address space
#else
constexpr bool kCanExhaustMemory = true;
#endif

// In a child: runs `prepare` (what the check needs before memory runs out;
// a result other than 0 ends the child with it), bounds the address space a
// little above what it holds, takes counted blocks of each size in `sizes`
// (largest first) until none more can be had, then runs `check`. Returns
// the child's exit status: `prepare`'s failure or `check`'s result, or -1
// when the child ended otherwise (a signal, an abort).
inline int with_memory_exhausted(std::initializer_list<size_t> sizes, const std::function<int()> &prepare,
                                 const std::function<int()> &check) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (prepare) {
      const int prepared = prepare();
      if (prepared != 0) _exit(prepared);
    }
    long pages = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr || fscanf(f, "%ld", &pages) != 1) _exit(100);
    fclose(f);
    const rlim_t bound = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (64u << 20);
    const struct rlimit limit = {bound, bound};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(101);
    for (size_t size : sizes)
      while (qv_malloc_tls(size) != nullptr) {
      }
    _exit(check());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int with_memory_exhausted(std::initializer_list<size_t> sizes, const std::function<int()> &check) {
  return with_memory_exhausted(sizes, nullptr, check);
}

}  // namespace test_support

#endif
