// The server record: creation from the settings, the start and stop of its
// threads, destruction; the server log.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <initializer_list>

#include "cli/globals.h"
#include "foundation/dir.h"
#include "foundation/file_write.h"
#include "foundation/os.h"
#include "lib/runtime/user_natives.h"
#include "qv/log.h"
#include "qv/memory.h"
#include "qv/store.h"
#include "server/server.h"

extern "C" {
// Builds the server record from the options, runs its threads and takes it apart again. Creation
// opens storage, security, slots, the socket and the task pool in turn, and any failure passes the
// partly built record to destroy, which therefore relies on null pointers and descriptors of -1.
// Start launches the io, foreground and task threads and marks those that exist; stop wakes and
// joins the marked ones, then answers the calls still queued. Destroy frees what the threads use,
// so it must come after stop. The rest resolves the reserved functions and writes whole lines to
// the server log under one lock.
uint32_t qv_server_threads_counter = 0;
}

namespace {

// Epoll data of the timer and of the stop event; slots use their index.
constexpr uint64_t kTimerData = UINT64_MAX;
// The slot count is an int32_t, so no slot index can reach either of these two values.
constexpr uint64_t kStopData = UINT64_MAX - 1;

// Null stays null, so an option that was not given stays recognisable. Null is also the result
// when memory runs out.
char *copy_text(const char *text) {
  if (text == nullptr) return nullptr;
  const size_t n = strlen(text);
  char *c = static_cast<char *>(qv_malloc_tls(n + 1));
  if (c != nullptr) memcpy(c, text, n + 1);
  return c;
}

void free_text(char *text) {
  // The allocator wants the size back, and it is computed from the text, so a copied text must not
  // be shortened in place.
  if (text != nullptr) qv_free_tls(text, strlen(text) + 1);
}

// It does nothing on purpose: its presence alone makes SIGUSR1 interrupt a blocking call. Without
// a handler the signal would end the process, and an ignored signal would interrupt nothing.
void on_usr1(int) {}

// Opens the listening socket, the two epoll sets, the stop event and the timer. On failure it
// returns at once and leaves what is open in the record: destroy closes it, and errno still tells
// the caller the cause.
bool open_socket(qv_server_t *s) {
  s->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->listen_fd < 0) return false;
  int on = 1;
  // Lets a restarted server bind its port again while old connections on it are still in
  // TIME_WAIT.
  if (setsockopt(s->listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons((uint16_t)s->port);
  if (bind(s->listen_fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) return false;
  if (listen(s->listen_fd, 4096) != 0) return false;
  s->accept_epoll = epoll_create1(EPOLL_CLOEXEC);
  if (s->accept_epoll < 0) return false;
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  // In the accept set the listening socket is told from the stop event by this value alone.
  ev.data.u64 = 0;
  if (epoll_ctl(s->accept_epoll, EPOLL_CTL_ADD, s->listen_fd, &ev) != 0) return false;
  s->io_epoll = epoll_create1(EPOLL_CLOEXEC);
  if (s->io_epoll < 0) return false;
  // The stop event stays readable once written (level-triggered): every
  // thread that waits, or is about to wait, wakes up.
  s->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->stop_fd < 0) return false;
  ev.events = EPOLLIN;
  ev.data.u64 = kStopData;
  if (epoll_ctl(s->accept_epoll, EPOLL_CTL_ADD, s->stop_fd, &ev) != 0) return false;
  // The same stop event is put into both sets, so one write wakes the threads that wait for
  // connections and those that wait for io.
  if (epoll_ctl(s->io_epoll, EPOLL_CTL_ADD, s->stop_fd, &ev) != 0) return false;
  s->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (s->timer_fd < 0) return false;
  struct itimerspec t;
  memset(&t, 0, sizeof t);
  // The first tick comes after one second and then one each second. A first value of zero would
  // leave the timer disarmed.
  t.it_value.tv_sec = 1;
  t.it_interval.tv_sec = 1;
  if (timerfd_settime(s->timer_fd, 0, &t, nullptr) != 0) return false;
  // One-shot gives each tick to a single io thread. The timer then stays silent in this set until
  // it is armed again with epoll_ctl.
  ev.events = EPOLLIN | EPOLLET | EPOLLONESHOT;
  ev.data.u64 = kTimerData;
  return epoll_ctl(s->io_epoll, EPOLL_CTL_ADD, s->timer_fd, &ev) == 0;
}

// Setting -1 makes a second call harmless; otherwise it could close a descriptor that has since
// been reused.
void close_fd(int32_t *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

extern "C" {

void qv_server__wake_handler(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_usr1;
  // Other signals wait while the handler runs. The flags stay 0, without SA_RESTART, so that an
  // interrupted call can return EINTR instead of simply going on.
  sigfillset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
}

// Acts on the calling thread only. With SIGPIPE blocked, a write to a closed connection fails with
// EPIPE instead of ending the process. SIGUSR1 is not in the set, as stop has to reach the thread
// with it.
void qv_server__thread_signals(void) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGPIPE, SIGABRT, SIGINT, SIGTERM, SIGHUP, SIGSTOP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  qv_server__wake_handler();
}

void qv_server__resolve_reserved(qv_server_t *s) {
  // The order must be that of reserved_fn, because the position is the handler's number:
  // runtime::User::current stands at 4, as kCurrent does. A new function is added at the same
  // place in both.
  static const char *const kReserved[] = {
      "runtime::User::login",          "runtime::User::tokenLogin",    "runtime::User::renew",
      "runtime::User::logout",         "runtime::User::current",       "runtime::User::me",
      "runtime::User::permissions",    "runtime::SecurityEntity::all", "runtime::SecurityPolicy::permissions",
      "runtime::OpenIDConnect::config", "runtime::Runtime::abi",       "runtime::Runtime::abi_headers",
  };
  for (uint32_t k = 0; k < sizeof kReserved / sizeof kReserved[0]; k++)
    s->reserved[k] = qv_program__resolve_uri(s->program, kReserved[k], (uint32_t)strlen(kReserved[k]));
  static const char kEntitySet[] = "runtime::SecurityEntity::set";
  s->entity_set = qv_program__resolve_uri(s->program, kEntitySet, (uint32_t)strlen(kEntitySet));
}

// These two give other code the marker values, which are private to this file, so that it can
// recognise the events in what epoll returns.
uint64_t qv_server__timer_data(void) { return kTimerData; }
uint64_t qv_server__stop_data(void) { return kStopData; }

extern "C" bool qv_server__user_server(const qv_machine_t *m, qv_user_server_t *out);

bool qv_server__check_port(int64_t port) {
  // Only the upper end is refused; 0 and negative numbers pass and mean that no socket is opened.
  // The check is on the 64-bit option, since the cast to uint16_t would turn 65616 into 80.
  if (port <= QV_SERVER_MAX_PORT) return true;
  fprintf(stderr, "wrong port: %lld, a port is a number from 1 to %d (0 or less: no connection is accepted)\n",
          (long long)port, QV_SERVER_MAX_PORT);
  return false;
}

qv_server_t *qv_server__create(qv_program_t *program, qv_buffer_t *buffer, const qv_server_options_t *o,
                               int32_t log_fd) {
  // A port past the last one would be cut to another one by the socket.
  if (!qv_server__check_port(o->port)) return nullptr;
  // Zeroed memory matters here: destroy may run after any later step and tells from null pointers
  // what was never made.
  qv_server_t *s = static_cast<qv_server_t *>(qv_calloc_tls(sizeof(qv_server_t)));
  if (s == nullptr) return nullptr;
  // Descriptors need -1 explicitly, because 0 is a valid descriptor and the cleanup would close
  // it.
  s->listen_fd = s->accept_epoll = s->io_epoll = s->timer_fd = s->stop_fd = -1;
  s->storage_fd = s->webroot_fd = s->install_webroot_fd = -1;
  s->program = program;
  s->log_fd = log_fd;
  s->log_level = o->log_level;
  pthread_mutex_init(&s->fg_lock, nullptr);
  pthread_cond_init(&s->fg_cond, nullptr);
  pthread_mutex_init(&s->world_lock, nullptr);
  pthread_mutex_init(&s->log_lock, nullptr);
  pthread_mutex_init(&s->accept_lock, nullptr);
  pthread_cond_init(&s->accept_cond, nullptr);
  // Tells destroy that the mutexes and conditions exist and have to be destroyed.
  s->locks_ready = 1;
  // The server has a machine context of its own, used by security and by the reserved functions;
  // the foreground workers each have theirs.
  s->machine = static_cast<qv_machine_t *>(qv_calloc_tls(sizeof(qv_machine_t)));
  if (s->machine == nullptr) {
    qv_server__destroy(s);
    return nullptr;
  }
  s->machine->program = program;
  s->machine->server = s;

  if (qv_common__mkpath("qvdata/files") != 0) {
    fputs("can't open upload storage\n", stderr);
    qv_server__destroy(s);
    return nullptr;
  }
  // Megabytes become bytes by the shift: 64 gives 67,108,864. Zero or less is passed on as 0.
  const uint64_t store_bytes = o->store_mb > 0 ? (uint64_t)o->store_mb << 20 : 0;
  const int64_t readers = o->front_workers + o->task_workers;
  if (qv_common__mkpath("qvdata/store") != 0) {
    fputs("can't open cache storage\n", stderr);
    qv_server__destroy(s);
    return nullptr;
  }
  // The store is given one reader more than there are workers: 4 foreground and 2 task workers
  // give 7. Without workers it is given 2.
  s->env = qv_store__create_env("qvdata/store/data.bin", store_bytes, (uint32_t)(readers > 0 ? readers + 1 : 2));
  if (s->env == nullptr) {
    fputs("can't open cache env\n", stderr);
    qv_server__destroy(s);
    return nullptr;
  }
  if (!qv_server__open_roots(s, o->webroot)) {
    qv_server__destroy(s);
    return nullptr;
  }
  s->oid_config_url = copy_text(o->oid_config_url);
  s->oid_client_id = copy_text(o->oid_client_id);

  // At least one slot is kept, so the free list built below is never empty at the start.
  s->slot_count = o->request_pool_capacity > 0 ? (int32_t)o->request_pool_capacity : 1;
  s->io_count = (int32_t)(o->io_workers > 0 ? o->io_workers : 0);
  s->fg_worker_count = (int32_t)(o->front_workers > 0 ? o->front_workers : 0);
  s->bg_worker_count = (int32_t)(o->task_workers > 0 ? o->task_workers : 0);
  s->validity = o->validity;
  s->cache_bytes = o->cache_mb > 0 ? (uint64_t)o->cache_mb << 20 : 0;
  s->unsecure = o->unsecure;
  s->keep_alive = o->keep_alive;
  // 0 or less: no socket (a negative number is not cut to a valid port).
  s->port = o->port > 0 ? (int32_t)o->port : 0;

  bool generated = false;
  // The option is 64 bits wide; a value outside 1 to UINT32_MAX becomes 0 and is not cut to the id
  // of some other user.
  const uint32_t user = o->user > 0 && o->user <= UINT32_MAX ? (uint32_t)o->user : 0;
  if (!qv_security__open(&s->security, s->machine, user, buffer, &generated)) {
    // The cause is printed above it: an error text of the system here
    // would be whatever call failed last, unrelated to it.
    fputs("unable to init Quivane server: the security files of " QV_SECURITY_DIR " could not be used\n", stderr);
    qv_server__destroy(s);
    return nullptr;
  }
  // These hooks are global to the process. They are set here, before start creates any thread that
  // could call them.
  qv_runtime__user_server = qv_server__user_server;
  qv_log__task_ids = qv_server__task_ids;
  if (generated) {
    buffer->size = 0;
    // The log names the file that holds the password, not the password itself.
    qv_buffer__add_cstr(buffer, "the generated password of user root is in " QV_SECURITY_PASSWORD_FILE);
    qv_log__server_log(s, buffer, QV_LOG_WARN);
    buffer->size = 0;
  }

  s->slots = static_cast<qv_request_t *>(qv_calloc_tls(sizeof(qv_request_t) * (size_t)s->slot_count));
  // The extra element keeps the allocation from being empty when the count is 0, so a null result
  // always means failure. Destroy has to give back the same sizes.
  s->io_threads = static_cast<pthread_t *>(qv_calloc_tls(sizeof(pthread_t) * (size_t)(s->io_count + 1)));
  s->io_started = static_cast<uint8_t *>(qv_calloc_tls((size_t)s->io_count + 1));
  s->fg_workers = static_cast<qv_worker_t *>(qv_calloc_tls(sizeof(qv_worker_t) * (size_t)(s->fg_worker_count + 1)));
  if (s->slots == nullptr || s->io_threads == nullptr || s->io_started == nullptr || s->fg_workers == nullptr) {
    qv_server__destroy(s);
    return nullptr;
  }
  // The slots are chained into a free list by index: with three slots, next is 1, 2 and -1, and
  // the head is slot 0. The descriptors start at -1 so that destroy does not close descriptor 0.
  for (int32_t i = 0; i < s->slot_count; i++) {
    qv_request_t *r = &s->slots[i];
    r->index = (uint32_t)i;
    r->next = i + 1 < s->slot_count ? i + 1 : -1;
    r->socket = -1;
    r->file = -1;
    r->idle = -1;
    r->state = QV_SLOT_FREE;
  }
  s->free_head = 0;
  if (!qv_pending__create(s)) {
    qv_server__destroy(s);
    return nullptr;
  }
  // In these queues -1 means empty, since 0 is the index of a real slot.
  s->fg_queue_head = s->fg_queue_tail = -1;
  for (int32_t i = 0; i < s->fg_worker_count; i++) {
    s->fg_workers[i].machine.program = program;
    s->fg_workers[i].machine.server = s;
  }
  s->world.requests_head = s->world.requests_tail = -1;
  s->world.tasks_head = s->world.tasks_tail = -1;
  s->world.env = s->env;
  // Done before the threads start, so they can read the indexes without a lock.
  qv_server__resolve_reserved(s);

  // The socket steps set errno, so perror gives the true cause here, unlike at the security step
  // above.
  if (s->port > 0 && !open_socket(s)) {
    perror("unable to init Quivane server");
    qv_server__destroy(s);
    return nullptr;
  }
  if (!qv_store__create_world(s->env, nullptr, &s->world.dbi)) {
    fputs("can't open cache env\n", stderr);
    qv_server__destroy(s);
    return nullptr;
  }
  // Without a positive capacity the task pool gets 10000 places.
  if (!qv_task_pool__create(s, (int32_t)(o->task_pool_capacity > 0 ? o->task_pool_capacity : 10000),
                            (int32_t)(o->task_workers > 0 ? o->task_workers : 0))) {
    qv_server__destroy(s);
    return nullptr;
  }
  return s;
}

bool qv_server__start(qv_server_t *s) {
  // The threads are woken with SIGUSR1 when the server stops, which may be
  // before a thread has run at all: the handler is there before any starts.
  qv_server__wake_handler();
  char name[100];
  // Without a listening socket there is nothing to accept or read, so no io thread is started even
  // if some were asked for.
  for (int32_t i = 0; i < s->io_count && s->listen_fd >= 0; i++) {
    // The first thread runs the accept loop and the others the io loop. With three io threads the
    // names are qv_io_ac, qv_io_po_1 and qv_io_po_2.
    void *(*body)(void *) = i == 0 ? qv_worker_ac__handle : qv_worker_io__handle;
    if (pthread_create(&s->io_threads[i], nullptr, body, s) != 0) return false;
    // Marked only after the thread exists. If a later creation fails, start returns false while
    // earlier threads are running, and these marks let stop find and join them.
    s->io_started[i] = 1;
    if (i == 0)
      snprintf(name, sizeof name, "qv_io_ac");
    else
      snprintf(name, sizeof name, "qv_io_po_%d", i);
    pthread_setname_np(s->io_threads[i], name);
  }
  for (int32_t i = 0; i < s->fg_worker_count; i++) {
    qv_worker_t *w = &s->fg_workers[i];
    if (pthread_create(&w->thread, nullptr, qv_worker_qv__fg_handle, &w->machine) != 0) return false;
    w->started = 1;
    snprintf(name, sizeof name, "qv_fg_%d", i);
    pthread_setname_np(w->thread, name);
  }
  return qv_task_pool__start(s);
}

// Ends the server in a fixed order: announce the stop, wake whoever sleeps, join, then answer what
// is left. Waking takes several means because threads may be waiting in epoll, in a blocking call
// or on a condition.
void qv_server__stop(qv_server_t *s) {
  if (s->stop_fd >= 0) {
    // An eventfd takes writes of exactly eight bytes.
    const uint64_t one = 1;
    if (write(s->stop_fd, &one, sizeof one) != (ssize_t)sizeof one) perror("qv_server__stop");
  }
  // The flag is set in every slot, used or not, so no search for running calls is needed. It is
  // set before the signals, so an interrupted thread already finds it.
  for (int32_t i = 0; i < s->slot_count; i++) __atomic_store_n(&s->slots[i].stop, (uint32_t)QV_STOP_SERVER, __ATOMIC_SEQ_CST);
  for (int32_t i = 0; i < s->io_count; i++)
    if (s->io_started[i]) pthread_kill(s->io_threads[i], SIGUSR1);
  for (int32_t i = 0; i < s->fg_worker_count; i++)
    if (s->fg_workers[i].started) pthread_kill(s->fg_workers[i].thread, SIGUSR1);
  // Taking the lock around the broadcast means that a thread which checks for the stop under the
  // same lock cannot miss the wake-up between its check and its wait.
  pthread_mutex_lock(&s->fg_lock);
  pthread_cond_broadcast(&s->fg_cond);
  pthread_mutex_unlock(&s->fg_lock);
  pthread_mutex_lock(&s->accept_lock);
  pthread_cond_broadcast(&s->accept_cond);
  pthread_mutex_unlock(&s->accept_lock);
  for (int32_t i = 0; i < s->io_count; i++) {
    if (!s->io_started[i]) continue;
    pthread_join(s->io_threads[i], nullptr);
    // Clearing the mark keeps a second call of stop from signalling or joining a thread that has
    // ended.
    s->io_started[i] = 0;
  }
  for (int32_t i = 0; i < s->fg_worker_count; i++) {
    if (!s->fg_workers[i].started) continue;
    pthread_join(s->fg_workers[i].thread, nullptr);
    s->fg_workers[i].started = 0;
  }
  qv_task_pool__stop(s);
  // Every thread has ended. The calls still queued, or parked behind the
  // write lock, never ran: each is answered 503 (sent as far as its socket
  // takes it at once), so that its client knows that it was not done.
  for (int32_t i = 0; i < s->slot_count; i++) {
    qv_request_t *r = &s->slots[i];
    // Only queued calls are answered here; slots in any other state are left alone.
    if (__atomic_load_n(&r->state, __ATOMIC_SEQ_CST) != QV_SLOT_QUEUED) continue;
    // A slot without a socket has no client to answer.
    if (__atomic_load_n(&r->socket, __ATOMIC_SEQ_CST) < 0) continue;
    // Cleared before the answer is generated, so that the connection is not kept open for further
    // calls on a server that has stopped.
    r->flags &= ~(uint32_t)QV_REQ_KEEP_ALIVE;
    qv_http__gen_error_service_unavailable(r);
    (void)qv_server__arm_write(s, r);
  }
}

// Accepts null and also a record that create left half built. No server thread may still be
// running, since slots, workers and locks are freed here.
void qv_server__destroy(qv_server_t *s) {
  if (s == nullptr) return;
  // The timer leaves the io set first, while both descriptors are still open.
  if (s->io_epoll >= 0 && s->timer_fd >= 0) epoll_ctl(s->io_epoll, EPOLL_CTL_DEL, s->timer_fd, nullptr);
  qv_task_pool__destroy(s);
  // Closed after the task pool, which is destroyed while the store is still open.
  if (s->env != nullptr) qv_store__close_env(s->env, s->world.dbi);
  s->env = nullptr;
  if (s->slots != nullptr) {
    for (int32_t i = 0; i < s->slot_count; i++) {
      qv_request_t *r = &s->slots[i];
      if (r->socket >= 0) close(r->socket);
      if (r->file >= 0) close(r->file);
      // The request buffers may still hold credentials or tokens, so they are wiped before the
      // memory goes back.
      qv_buffer__clear_secure(&r->buffer);
      qv_free_tls(r->buffer.data, r->buffer.capacity);
      qv_free_tls(r->carry.data, r->carry.capacity);
    }
    qv_free_tls(s->slots, sizeof(qv_request_t) * (size_t)s->slot_count);
  }
  qv_pending__destroy(s);
  if (s->io_threads != nullptr) qv_free_tls(s->io_threads, sizeof(pthread_t) * (size_t)(s->io_count + 1));
  if (s->io_started != nullptr) qv_free_tls(s->io_started, (size_t)s->io_count + 1);
  if (s->fg_workers != nullptr) qv_free_tls(s->fg_workers, sizeof(qv_worker_t) * (size_t)(s->fg_worker_count + 1));
  close_fd(&s->listen_fd);
  close_fd(&s->accept_epoll);
  close_fd(&s->io_epoll);
  close_fd(&s->timer_fd);
  close_fd(&s->stop_fd);
  qv_server__close_roots(s);
  if (s->machine != nullptr) {
    // Security was opened with this machine, so it is closed before the machine is freed. The test
    // on ctx skips it when it was never opened.
    if (s->security.ctx != nullptr) qv_security__close(&s->security);
    qv_free_tls(s->machine->error_msg.data, s->machine->error_msg.capacity);
    qv_free_tls(s->machine->text.data, s->machine->text.capacity);
    qv_free_tls(s->machine, sizeof(qv_machine_t));
  }
  free_text(s->oid_config_url);
  free_text(s->oid_client_id);
  if (s->main_failure.data != nullptr) qv_free_tls(s->main_failure.data, s->main_failure.capacity);
  if (s->locks_ready) {
    pthread_mutex_destroy(&s->fg_lock);
    pthread_cond_destroy(&s->fg_cond);
    pthread_mutex_destroy(&s->world_lock);
    pthread_mutex_destroy(&s->log_lock);
    pthread_mutex_destroy(&s->accept_lock);
    pthread_cond_destroy(&s->accept_cond);
  }
  // The record itself goes last, as each step above reads its fields. The program and the log
  // descriptor came from the caller and are not released here.
  qv_free_tls(s, sizeof(qv_server_t));
}

void qv_log__server_log(qv_server_t *s, qv_buffer_t *stream, uint32_t level) {
  // Passes on the server's own level, descriptor and lock, so callers need only the text and its
  // level.
  qv_log__server_line(s->log_level, s->log_fd, &s->log_lock, stream, level);
}

void qv_server__trace_head(qv_buffer_t *line) {
  // The line is started afresh, so whatever the buffer held before is lost.
  line->size = 0;
  qv_log__add_level(line, QV_LOG_TRACE, qv_global_log_tty != 0);
  qv_log__add_timestamp(line, qv_log__now_us());
  // Bold cyan, used only on a terminal. The colour is not reset here, so whoever finishes the line
  // has to do it.
  if (qv_global_log_tty != 0) qv_buffer__add_cstr(line, "\033[1;36m");
}

// Appends foreign bytes so that they stay on one log line and cannot steer a terminal.
void qv_server__trace_text(qv_buffer_t *line, const void *bytes, uint32_t length) {
  static const char kHex[] = "0123456789abcdef";
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  for (uint32_t i = 0; i < length; i++) {
    const uint8_t b = p[i];
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable; control bytes and 0x7f
    // are escaped below.
    if (b >= 0x20 && b != 0x7f) {
      qv_buffer__add_char(line, b);
    } else if (b == '\n') {
      qv_buffer__add_cstr(line, "\\n");
    } else if (b == '\r') {
      qv_buffer__add_cstr(line, "\\r");
    } else if (b == '\t') {
      qv_buffer__add_cstr(line, "\\t");
    } else {
      // The two halves of the byte become hex digits: 0x1b gives 1 and 11, written as \x1b.
      const char escaped[] = {'\\', 'x', kHex[b >> 4], kHex[b & 15], 0};
      qv_buffer__add_cstr(line, escaped);
    }
  }
}

void qv_server__write_log(qv_server_t *s, const qv_buffer_t *line) {
  // The lock is held for the whole line, so lines from different threads do not mix. A failed
  // write is reported on stderr and the server goes on.
  pthread_mutex_lock(&s->log_lock);
  if (!qv_common__write_all(s->log_fd, line->data, line->size)) perror("log error");
  pthread_mutex_unlock(&s->log_lock);
}

// Runtime.info's figures of a serving server: io threads (the io_workers
// option), background and foreground workers, the cache option in bytes and
// the machine contexts (one per worker).
void qv_server__runtime_figures(const void *server, int64_t figures[5]) {
  // The pointer is untyped for the caller's sake, and it must be a qv_server_t. The positions in
  // figures are fixed, so a new figure must not move the others.
  const qv_server_t *s = static_cast<const qv_server_t *>(server);
  figures[0] = s->io_count;
  figures[1] = s->bg_worker_count;
  figures[2] = s->fg_worker_count;
  figures[3] = (int64_t)s->cache_bytes;
  // Widened before adding, so the sum is made in 64 bits: 4 foreground and 2 background workers
  // give 6 contexts.
  figures[4] = (int64_t)s->fg_worker_count + s->bg_worker_count;
}

}  // extern "C"
