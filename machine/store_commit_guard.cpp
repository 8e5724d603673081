// The guard around a commit. libmdbx checks its own state with the C
// library's assert: a store whose meta pages were damaged while it was open
// (the check before opening saw them whole) makes the commit stop the
// process with SIGABRT, and libmdbx has no hook that turns such a check
// into an error. While a commit runs, SIGABRT therefore ends the process
// with a message naming the store and the status of a store that cannot be
// opened. The commit did not complete, so nothing of the call was answered.
//
// Commits of several threads overlap (one syncs while the next commits):
// the guard counts them, is put in place by the first and gives SIGABRT
// back to its previous handler when the last one ends.
#include <mdbx.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "machine/store.h"

namespace {

pthread_mutex_t guard_lock = PTHREAD_MUTEX_INITIALIZER;
uint32_t guard_users = 0;  // commits under way (guard_lock)
char guard_text[600];
size_t guard_length = 0;
struct sigaction previous_abort;

void on_abort_while_committing(int) {
  if (guard_length > 0) (void)!write(STDERR_FILENO, guard_text, guard_length);
  _exit(QV_STORE_DAMAGED_EXIT);
}

}  // namespace

extern "C" {

void qv_store__guard_commit(struct MDBX_env *env, bool on) {
  pthread_mutex_lock(&guard_lock);
  if (!on) {
    if (guard_users > 0 && --guard_users == 0) {
      sigaction(SIGABRT, &previous_abort, nullptr);
      guard_length = 0;
    }
    pthread_mutex_unlock(&guard_lock);
    return;
  }
  if (guard_users++ > 0) {
    pthread_mutex_unlock(&guard_lock);
    return;
  }
  const char *path = nullptr;
  if (mdbx_env_get_path(env, &path) != MDBX_SUCCESS || path == nullptr) path = "the store";
  int n = snprintf(guard_text, sizeof guard_text,
                   "%s is damaged: libmdbx stopped at a check of its own while committing; nothing of the call "
                   "was answered\n",
                   path);
  guard_length = n > 0 ? ((size_t)n < sizeof guard_text ? (size_t)n : sizeof guard_text - 1) : 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_abort_while_committing;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, &previous_abort);
  pthread_mutex_unlock(&guard_lock);
}

}  // extern "C"
