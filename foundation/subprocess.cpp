// Child processes: pipes made close-on-exec in the parent, duplicated onto
// the child's descriptors 0, 1 (and 2 when merged) by the spawn's file
// actions.
#include "foundation/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// Starts a child process with pipes on its standard input and output, collects what it writes and
// turns its end into an exit code. The process record carries the pid and the parent's two pipe
// ends between calls; a descriptor of -1 is closed and a pid of 0 means nothing to wait for, so
// closing or joining again does no harm. The order is create, close the input, read to the end,
// join. A started child has to be joined, because that is where it is reaped.
void close_fd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

extern "C" {

int qv_subprocess__create(const char *const *argv, uint32_t options, const char *const *envp,
                          qv_subprocess_t *process) {
  // Set before any check, so that a failed start still leaves a record the other calls accept.
  process->pid = 0;
  process->stdin_fd = -1;
  process->stdout_fd = -1;
  if (argv == nullptr || argv[0] == nullptr) return EINVAL;

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return errno;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    // Saved first because the closes may overwrite errno.
    int err = errno;
    close_fd(&in_pipe[0]);
    close_fd(&in_pipe[1]);
    return err;
  }

  posix_spawn_file_actions_t actions;
  int err = posix_spawn_file_actions_init(&actions);
  if (err == 0) {
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    err = posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    if (err == 0 && (options & QV_SUBPROCESS_MERGE_STDERR) != 0)
      err = posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);
    // The child starts with no signal blocked and the signals a server
    // blocks or ignores in its threads at their default action, whatever
    // thread starts it: a program run from a worker can be stopped like
    // any other.
    posix_spawnattr_t attributes;
    bool attributes_made = false;
    if (err == 0) {
      err = posix_spawnattr_init(&attributes);
      attributes_made = err == 0;
    }
    if (err == 0) {
      sigset_t none, defaults;
      sigemptyset(&none);
      sigemptyset(&defaults);
      static const int kDefaults[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGUSR1};
      for (int sig : kDefaults) sigaddset(&defaults, sig);
      err = posix_spawnattr_setsigmask(&attributes, &none);
      if (err == 0) err = posix_spawnattr_setsigdefault(&attributes, &defaults);
      if (err == 0) err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (err == 0) {
      // A null envp gives the child an empty environment, not the parent's.
      static const char *const no_environment[] = {nullptr};
      char *const *args = const_cast<char *const *>(argv);
      char *const *env = const_cast<char *const *>(envp != nullptr ? envp : no_environment);
      pid_t pid = 0;
      if ((options & QV_SUBPROCESS_SEARCH_PATH) != 0)
        err = posix_spawnp(&pid, argv[0], &actions, &attributes, args, env);
      else
        err = posix_spawn(&pid, argv[0], &actions, &attributes, args, env);
      if (err == 0) process->pid = pid;
    }
    if (attributes_made) posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The parent must drop its copies of the child's ends: while it held the write end of the output
  // pipe, reading would never reach end of file.
  close_fd(&in_pipe[0]);
  close_fd(&out_pipe[1]);
  if (err != 0) {
    close_fd(&in_pipe[1]);
    close_fd(&out_pipe[0]);
    process->pid = 0;
    return err;
  }
  process->stdin_fd = in_pipe[1];
  process->stdout_fd = out_pipe[0];
  return 0;
}

void qv_subprocess__close_input(qv_subprocess_t *process) { close_fd(&process->stdin_fd); }

// Appends at most limit bytes but keeps reading to the end, so that a child with more output does
// not block on a full pipe. With a limit of 5000 and full reads, the first chunk adds 4096 bytes,
// the second 904 and later ones nothing.
bool qv_subprocess__read_all(qv_subprocess_t *process, qv_buffer_t *out, uint32_t limit) {
  if (process->stdout_fd < 0) return false;
  uint8_t chunk[4096];
  uint32_t kept = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = read(process->stdout_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    uint32_t room = limit - kept;
    uint32_t take = (uint64_t)n < room ? (uint32_t)n : room;
    if (take != 0) {
      qv_buffer__add_str(out, chunk, take);
      kept += take;
    }
  }
  close_fd(&process->stdout_fd);
  return ok;
}

int qv_subprocess__join(qv_subprocess_t *process) {
  // Both ends close before the wait; a child waiting for input then sees end of file instead of
  // holding up the join.
  close_fd(&process->stdin_fd);
  close_fd(&process->stdout_fd);
  if (process->pid <= 0) return -1;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(process->pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  const pid_t pid = process->pid;
  // Cleared so that a second join returns -1 and does not wait on a pid the system may have
  // reused.
  process->pid = 0;
  if (got != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal gives 1, the same as an exit code of 1.
  return 1;
}

int qv_subprocess__run(const char *const *argv, uint32_t options, const char *const *envp, qv_buffer_t *out,
                       uint32_t limit) {
  qv_subprocess_t process;
  if (qv_subprocess__create(argv, options, envp, &process) != 0) return -1;
  // The child gets no input; closing first lets one that reads to end of file finish, which the
  // read below depends on.
  qv_subprocess__close_input(&process);
  qv_subprocess__read_all(&process, out, limit);
  return qv_subprocess__join(&process);
}

}  // extern "C"
