/* The HTTP server of the serve command: the server record shared by its
   threads, the connection slots, the foreground workers and the world write
   lock.

   Threads: one accept thread, io_workers - 1 io threads, the foreground
   workers. The accept thread hands each new connection to a free slot; the
   io threads read and parse requests, answer what they can themselves
   (errors, CORS, reserved runtime functions) and queue calls of exposed
   functions for the foreground workers, which run them on their machines
   and hand the slot back for sending.

   Slot ownership: at any time a slot is free, armed in the io epoll set
   (nobody works on it), held by one io thread, queued or running in a
   foreground worker, or being expired by the one-second tick. Every change
   of holder goes through a compare-and-swap of the slot's state, so the
   tick never touches a slot that a thread is working on. */
#ifndef QV_SERVER_SERVER_H
#define QV_SERVER_SERVER_H

#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "lib/runtime/security_policy.h"
#include "lib/runtime/token.h"
#include "qv/buffer.h"
#include "qv/machine.h"
#include "qv/program.h"
#include "server/task.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MDBX_env;

/* The settings of a server, from the option values. */
typedef struct qv_server_options {
  int64_t cache_mb;
  int64_t store_mb;
  int64_t io_workers;
  int64_t front_workers;
  int64_t task_workers;
  int64_t port;
  int64_t user;
  int64_t validity;
  int64_t request_pool_capacity;
  int64_t task_pool_capacity;
  uint32_t log_level;
  uint8_t unsecure;
  uint8_t keep_alive;
  const char *webroot;
  const char *oid_public_key;
  const char *oid_config_url;
  const char *oid_client_id;
} qv_server_options_t;

/* A call body is read into memory; one larger than this is answered 413. */
#define QV_SERVER_MAX_BODY (64u << 20)
/* A request header must end within this many buffered bytes (the test
   comes before each read of QV_SERVER_READ_CHUNK bytes). */
#define QV_SERVER_MAX_HEADER 16384u
#define QV_SERVER_READ_CHUNK 4096u
/* The room a connection slot, and an io thread's scratch buffer, keep
   between requests: a buffer that a large body or answer grew past it is
   given back once the request is done. */
#define QV_SERVER_KEPT_BUFFER (256u << 10)
/* A file answer's window of at most this many bytes is read into the
   answer's buffer and sent with its head; a larger one is sent from the
   file. */
#define QV_SERVER_INLINE_FILE (16u << 10)
/* Seconds a request may take from its first byte to its last answer byte,
   and seconds a kept-alive connection may wait for its next request. */
#define QV_SERVER_REQUEST_SECONDS 20
#define QV_SERVER_KEEP_ALIVE_SECONDS 5
/* A request body that has brought no bytes for this many milliseconds has
   stalled: when the slots run short, its slot is taken back for a
   connection whose whole request is there; for one whose request is still
   arriving (it may stall too), only once the body has stalled for
   QV_SERVER_LONG_STALL_MS. */
#define QV_SERVER_STALL_MS 750
#define QV_SERVER_LONG_STALL_MS 3000
/* Seconds a connection answered before all of its request came is read
   (the bytes dropped) after its answer, before it closes. */
#define QV_SERVER_DRAIN_SECONDS 2
/* The smallest block-cache budget of one worker's machine. */
#define QV_SERVER_MIN_WORKER_CACHE (32ull << 20)

enum {
  QV_METHOD_GET = 0,
  QV_METHOD_HEAD = 1,
  QV_METHOD_POST = 2,
  QV_METHOD_PUT = 3,
  QV_METHOD_DELETE = 4,
  QV_METHOD_CONNECT = 5,
  QV_METHOD_OPTIONS = 6,
  QV_METHOD_TRACE = 7,
};

/* What a slot does with its request. */
enum {
  QV_PHASE_PLAIN = 0,
  QV_PHASE_UPLOAD = 1,
  QV_PHASE_CALL = 2,
  QV_PHASE_TASK = 3,
};

/* What a slot waits for. */
enum {
  QV_IO_READ_HEADER = 0,
  QV_IO_READ_BODY = 1,
  QV_IO_WRITE_FILE = 2,
  QV_IO_WRITE_BUFFER = 3,
  QV_IO_END = 4,
  QV_IO_DRAIN = 5, /* answered; the rest of the request is read and dropped */
};

/* Request flags. */
enum {
  QV_REQ_CONTENT_LENGTH = 0x1,
  QV_REQ_CONTINUE = 0x2,
  QV_REQ_ERROR = 0x4,
  QV_REQ_NO_STORE = 0x8,
  QV_REQ_BINARY_BODY = 0x20,
  QV_REQ_BINARY_ANSWER = 0x40,
  QV_REQ_ACCEPT_HTML = 0x80,
  QV_REQ_KEEP_ALIVE = 0x100,
  QV_REQ_ETAG = 0x200,
  QV_REQ_TOKEN = 0x1000,     /* the token came from a valid token text */
  QV_REQ_HTTP11 = 0x2000,    /* the request line said HTTP/1.1 */
  QV_REQ_CLOSE = 0x4000,     /* `connection: close` */
  QV_REQ_KEEP_ASKED = 0x8000, /* `connection: keep-alive` */
  QV_REQ_SANDBOX = 0x10000,   /* the file answer is a page of the upload storage: its scripts never run */
  QV_REQ_DRAIN = 0x20000      /* answered before all of the request came: its rest is drained before the close */
};

/* Who holds a slot (its `state`, changed by compare-and-swap). */
enum {
  QV_SLOT_FREE = 0,
  QV_SLOT_ARMED = 1,    /* registered in the io epoll set; nobody works on it */
  QV_SLOT_HELD = 2,     /* one io thread works on it */
  QV_SLOT_QUEUED = 3,   /* queued, parked or running in a foreground worker */
  QV_SLOT_EXPIRING = 4, /* the tick is shutting its socket down */
  QV_SLOT_EXPIRED = 5,  /* timed out: the next io thread that sees it ends it */
};

/* Stop words of a slot. */
enum {
  QV_STOP_NONE = 0,
  QV_STOP_TIMEOUT = 6,
  QV_STOP_SERVER = 10,
};

/* One connection slot. */
/* An upload in progress: its body goes to a temporary file next to the
   target, renamed over the target once the whole body is written. */
typedef struct qv_upload {
  int32_t dir;            /* the target's folder */
  char temp[48];          /* the temporary file's name in it */
  char name[NAME_MAX + 1]; /* the target's name in it */
} qv_upload_t;

typedef struct qv_request {
  int32_t phase;
  int32_t io_state;
  int32_t method;
  int32_t socket; /* atomic; -1 when none */
  int32_t file;   /* -1 when none */
  qv_upload_t *upload; /* the upload of a PUT; null otherwise */
  uint32_t flags;
  qv_buffer_t buffer; /* the request while reading, the answer while writing */
  qv_buffer_t carry;  /* bytes read past the end of the request: the next one */
  int32_t next;       /* link of the free list, the foreground queue, the waiting list */
  uint32_t path_length;
  uint32_t path_offset;
  uint32_t header_length;
  int64_t body_done;
  int64_t content_length;
  int64_t etag;
  uint32_t function;
  int32_t idle;   /* atomic: seconds left, -1 while free */
  uint32_t stop;  /* atomic stop word of the call */
  uint32_t state; /* atomic: QV_SLOT_* */
  uint32_t index;
  uint8_t kept; /* kept alive, waiting for the first byte of its next request */
  uint32_t started; /* the server's tick count when the request's first byte came */
  int64_t progress; /* atomic: monotonic milliseconds when bytes of the request last came */
  qv_token_t token;
  uint32_t token_offset; /* where the text of a valid token lies in the request buffer */
  uint32_t token_length; /* 0: none */
  uint64_t arrival; /* its place among the writers waiting for the world */
} qv_request_t;

/* A connection that has sent nothing yet: it waits in the io epoll set
   without a slot, and takes one when its first bytes arrive. */
enum {
  QV_PENDING_FREE = 0,
  QV_PENDING_ARMED = 1,   /* registered in the io epoll set */
  QV_PENDING_HELD = 2,    /* a thread works on it */
  QV_PENDING_WAITING = 3, /* bytes came while no slot could be had */
};

typedef struct qv_pending {
  int32_t socket; /* -1 when free */
  int32_t idle;   /* atomic: seconds left */
  int32_t next;   /* link of the free list */
  uint32_t state; /* atomic: QV_PENDING_* */
  uint8_t whole;  /* waiting with a whole request in its bytes: served first */
  uint64_t arrival; /* atomic: its place among the connections taken in or parked so far */
} qv_pending_t;

/* Epoll data of a pending connection: this bit and its index. */
#define QV_PENDING_DATA (1ull << 40)

/* The write lock of @write calls and the lists of what waits for it. A
   release hands the lock straight to the writer that has waited longest
   (server/world.cpp), so the lock is free only while nobody waits. */
typedef struct qv_world {
  struct MDBX_env *env;
  int32_t requests_head;
  int32_t requests_tail;
  int32_t tasks_head;
  int32_t tasks_tail;
  void *holder; /* the slot or task entry that holds the lock; null when free */
  uint32_t dbi;
  uint64_t arrivals; /* writers parked so far: the number of the next one */
  void *handed;      /* the holder a release chose, until it takes the lock */
} qv_world_t;

typedef struct qv_worker {
  pthread_t thread;
  uint8_t started;
  qv_machine_t machine;
} qv_worker_t;

typedef struct qv_server {
  int32_t listen_fd;
  int32_t accept_epoll;
  int32_t io_count; /* thread 0 accepts, 1 .. io_count - 1 are io threads */
  int32_t io_epoll;
  int32_t timer_fd;
  int32_t stop_fd; /* eventfd in both epoll sets: written once to wake every thread for the stop */
  int32_t port;
  pthread_t *io_threads;
  uint8_t *io_started;

  int32_t slot_count;
  int32_t free_head; /* atomic */
  qv_request_t *slots;
  /* Connections that have sent nothing yet, and their free list. */
  int32_t pending_count;
  int32_t pending_free; /* atomic */
  qv_pending_t *pending;
  uint32_t pending_waiting; /* atomic: entries in QV_PENDING_WAITING */
  uint64_t pending_arrivals; /* atomic: connections taken in or parked so far */
  /* The entries that wait for a slot, first come first: a ring of
     pending_count indexes under the lock. */
  int32_t *waiting_ring;
  uint32_t waiting_head;
  uint32_t waiting_tail;
  pthread_mutex_t waiting_lock;
  uint32_t ticks;           /* atomic: seconds counted by the tick */
  /* The accept thread sleeps here while every pending entry is taken. */
  uint32_t accept_waiting; /* atomic */
  pthread_mutex_t accept_lock;
  pthread_cond_t accept_cond;

  int32_t fg_queue_count; /* atomic */
  int32_t fg_queue_head;
  int32_t fg_queue_tail;
  pthread_mutex_t fg_lock;
  pthread_cond_t fg_cond;
  qv_worker_t *fg_workers;
  int32_t fg_worker_count;
  int32_t bg_worker_count;

  qv_world_t world;
  pthread_mutex_t world_lock;

  qv_machine_t *machine; /* never executed: the object context outside calls */
  qv_program_t *program;
  uint32_t reserved[16]; /* function indexes of the reserved functions with a handler */
  uint32_t entity_set;   /* function index of runtime::SecurityEntity::set; 0 when none */
  uint64_t cache_bytes;
  struct MDBX_env *env;
  int64_t validity;
  qv_security_t security;

  uint32_t log_level;
  int32_t log_fd;
  pthread_mutex_t log_lock;

  /* The upload storage and the web roots (the webroot option's directory,
     the install root's webroot), opened O_PATH; -1 when absent. */
  int32_t storage_fd;
  int32_t webroot_fd;
  int32_t install_webroot_fd;
  /* The data directory qvdata (key, policy, store) when a web root holds
     it: its device and inode, and which roots hold it (1: the webroot
     option's, 2: the install root's); 0 when none does. */
  uint64_t data_dev, data_ino;
  uint32_t data_roots;

  char *oid_config_url;
  char *oid_client_id;
  struct qv_openid *openid; /* the OpenID provider's keys (server/openid.h); null when none */
  uint8_t unsecure;
  uint8_t keep_alive;
  uint8_t locks_ready;
  qv_task_pool_t tasks;

  /* The thread of the serve command, which waits for the stop signals;
     has_main_thread is 0 when nothing waits (the run-task command). */
  pthread_t main_thread;
  uint8_t has_main_thread;
  /* atomic: 0, or the libmdbx code that made the store environment
     unusable (a commit that failed in the middle of writing); the server
     then stops. */
  int32_t store_failure;
  uint8_t store_stop_asked; /* atomic: the stop for it was asked */
  /* The run command's task-flagged main: when main_task_id is not 0, the
     failure text of that top-level task of user main_task_user (as its log
     has it) is kept in main_failure, read once the workers have stopped. */
  int64_t main_task_id;
  uint32_t main_task_user;
  qv_buffer_t main_failure;
} qv_server_t;

/* Count of running server threads. */
extern uint32_t qv_server_threads_counter;

/* ---- lifecycle ---- */

/* The last TCP port. */
#define QV_SERVER_MAX_PORT 65535

/* False, with a message on standard error, for a port past the last one.
   A port of 0 or less is valid: the server then opens no socket. */
bool qv_server__check_port(int64_t port);
/* Creates the server from the option values: store environment, security
   policy, slots, workers, and (port > 0) the listening socket, the epoll
   sets and the timer. Null (messages printed) on failure, also for a port
   past the last one. */
qv_server_t *qv_server__create(qv_program_t *program, qv_buffer_t *buffer, const qv_server_options_t *options,
                               int32_t log_fd);
/* Starts every thread; the caller has blocked the process signals. */
bool qv_server__start(qv_server_t *server);
/* Stops and joins every thread; global_force_stop is set by the caller.
   The calls that were queued or parked and never ran are answered 503. */
void qv_server__stop(qv_server_t *server);
void qv_server__destroy(qv_server_t *server);

/* A call or task that its stop word `stop` ended has the code timeout and an
   Error without a message: the Error is made again with one that names the
   function and why it was stopped (its request's time limit, the task's
   cancellation, the process stopping: serve ending or a run interrupted).
   Any other outcome is left alone. */
void qv_server__explain_stop(qv_machine_t *machine, uint32_t function, uint32_t stop);
/* That message: "the call of " (or "the task "), the function's
   module::[type::]name, " was stopped: " and the cause. */
void qv_server__add_stop_message(qv_buffer_t *b, const qv_program_t *p, uint32_t function, uint32_t stop, bool task);

/* After a call or task could not begin or commit its transaction: when the
   store environment has become unusable, the first caller logs the cause
   (the failed commit's error). True when the store is unusable. */
bool qv_server__check_store(qv_server_t *server, const qv_machine_t *machine);
/* When the store is unusable, asks the serve command's thread (once) to
   stop the server, which then ends with a failure status, so that it is
   started again (by a supervisor) once the cause is removed. Called after
   the answer of the call that found it was handed over. */
void qv_server__stop_if_store_failed(qv_server_t *server);
/* The message of a call that could not begin because the store is unusable. */
#define QV_SERVER_STORE_FAILED_MESSAGE \
  "the store cannot be used after a failed commit; the server is stopping to be started again"

/* A server log line of `level` with the text of `stream`. */
void qv_log__server_log(qv_server_t *server, qv_buffer_t *stream, uint32_t level);
/* Writes a trace line built in `line` (its header included) in one write
   under the log mutex. */
void qv_server__write_log(qv_server_t *server, const qv_buffer_t *line);
/* Starts a trace line: the level tag, the time, the colour sequences. */
void qv_server__trace_head(qv_buffer_t *line);
/* Appends bytes a client sent (a path, a body) to a trace line, each
   control byte written out (\n, \r, \t, \xHH), so that they stay on the
   line and carry no terminal sequence. */
void qv_server__trace_text(qv_buffer_t *line, const void *bytes, uint32_t length);

/* ---- slots ---- */

int32_t qv_server__new_request_offset(qv_server_t *server);
/* Closes the connection and puts the slot back on the free list. */
void qv_server__end_request(qv_server_t *server, qv_request_t *slot);
/* Hands a slot that its holder has answered back to the io threads for
   writing; false when it could not be armed (the connection is then
   closed and the slot freed). Once the server stops, the answer is sent
   as far as the socket takes it at once and the connection is closed
   (false as well). */
bool qv_server__arm_write(qv_server_t *server, qv_request_t *slot);
/* Hands the answer of a slot that a worker holds to its client: sent at
   once when the socket takes it all (then the connection is kept for its
   next request or closed), else through the io threads. Once the server
   stops, as qv_server__arm_write does. */
void qv_server__deliver(qv_server_t *server, qv_request_t *slot);
/* The permission "public": every caller holds it, logged in or not, so
   that a function marked with it can be called by anyone. */
#define QV_PERM_PUBLIC (1ull << 0)
/* The permission policy.write: a caller that holds it may replace its own
   security entity. */
#define QV_PERM_POLICY_WRITE (1ull << 7)
/* The permissions task.all.read and policy.all.write: the tasks and the
   security policy of every user, not only the caller's own. */
#define QV_PERM_TASK_ALL_READ (1ull << 5)
#define QV_PERM_POLICY_ALL_WRITE (1ull << 9)

/* Checks a token text (MAC, payload, expiry, and the user in the live
   policy when the policy changed since the token was made). False leaves
   the anonymous token. Either way the token holds the public permission. */
bool qv_server_security__token_parse(qv_token_t *token, const char *text, uint32_t length, qv_buffer_t *scratch,
                                     qv_server_t *server);
/* The anonymous identity of a request, with the public permission. */
void qv_token__clear(const qv_server_t *server, qv_token_t *token);

/* ---- threads ---- */

void *qv_worker_ac__handle(void *server);
void *qv_worker_io__handle(void *server);
void *qv_worker_qv__fg_handle(void *worker);
/* The one-second tick: counts the slots' idle seconds down and expires
   those that reach 0. */
void qv_worker_io__periodic(qv_server_t *server);

/* The pending connections (server/pending.cpp). The table has room for as
   many connections as the open-file limit leaves beside the slots. */
bool qv_pending__create(qv_server_t *server);
void qv_pending__destroy(qv_server_t *server);
/* Pops a free entry; -1 when none. */
int32_t qv_pending__pop(qv_server_t *server);
/* Closes the entry's socket when it has one and frees the entry. */
void qv_pending__release(qv_server_t *server, qv_pending_t *entry);
/* Registers a new connection's socket in the io epoll set; false (socket
   closed, entry freed) when it cannot be. */
bool qv_pending__add(qv_server_t *server, int32_t index, int32_t socket);
/* Takes a kept-alive connection's socket, registered already, between two
   of its requests (a few seconds to send the next one). */
void qv_pending__park(qv_server_t *server, int32_t index, int32_t socket);
/* Closes the pending connection that has waited longest to make room for
   a new one; false when none could be closed. */
bool qv_pending__evict_oldest(qv_server_t *server);
/* Puts an entry whose bytes came while no slot could be had in the
   waiting state; `whole` when they hold a whole request. */
void qv_pending__wait(qv_server_t *server, int32_t index, bool whole);
/* Re-arms the connection whose bytes have waited longest for a slot. */
void qv_pending__wake_one(qv_server_t *server);
/* The one-second tick: closes pending connections out of time and re-arms
   those that wait for a slot, those with a whole request first (a request
   that will not hold its slot long goes before ones that may stall). */
void qv_pending__tick(qv_server_t *server);

/* Installs the process's no-op SIGUSR1 handler, with which stopping wakes
   the threads out of their waits. */
void qv_server__wake_handler(void);
/* Blocks the process signals in the calling thread and installs the no-op
   SIGUSR1 handler. */
void qv_server__thread_signals(void);

/* ---- requests ---- */

/* Answers a request head that cannot be read: one that ends its lines with
   a bare LF (400), or that has not ended within QV_SERVER_MAX_HEADER bytes:
   414 when its request line is still unfinished, 431 when its header
   lines are too many, 400 when it is no request line at all. The
   connection ends with the answer. */
void qv_request__refuse_head(qv_request_t *slot, bool bare_lf);
/* Parses the complete header of a slot and routes the request; leaves the
   slot's phase and io state for the next step (an answer to send, a body
   to read). */
void qv_request__parse_and_route(qv_server_t *server, qv_request_t *slot, qv_buffer_t *scratch);
/* The call's body is complete: answers a reserved call here (false), or
   queues it (true: the slot belongs to the foreground workers from then on,
   and the caller must not touch it again). */
bool qv_request__call_ready(qv_server_t *server, qv_request_t *slot, qv_buffer_t *scratch);
/* Moves the bytes past the request's header and body into the slot's
   carry buffer: the start of the next request on the connection. */
void qv_request__keep_rest(qv_request_t *slot);
/* Appends the slot to the foreground queue. */
void qv_server__queue_call(qv_server_t *server, qv_request_t *slot);

/* Answers a reserved runtime function in the io thread. */
void qv_worker_io__handle_reserved(qv_request_t *slot, qv_server_t *server, const qv_program_function_t *f,
                                   qv_buffer_t *scratch);
/* Finds the reserved functions that have a handler in the server's program. */
void qv_server__resolve_reserved(qv_server_t *server);
/* True when the function is answered by the server itself: a reserved
   function that it has a handler for (a program's own function marked
   @reserved is an ordinary call). */
bool qv_server__is_reserved(const qv_server_t *server, const qv_program_function_t *f);

/* Password login: base64 of "name:password" (the password in its client
   form). True with the user's token. */
bool qv_server_security__bearer_to_token(qv_server_t *server, const char *credentials, uint32_t length,
                                         qv_token_t *token, qv_buffer_t *scratch);

/* ---- static files and the upload storage (static_files.cpp, upload_storage.cpp) ---- */

/* Opens the upload storage qvdata/files and the web roots. False (message
   printed) when the storage cannot be opened or a given webroot is not a
   directory. */
bool qv_server__open_roots(qv_server_t *server, const char *webroot);
void qv_server__close_roots(qv_server_t *server);
/* Answers a GET: an answer in the buffer, a file to send after it. */
void qv_server__process_get(qv_request_t *slot, qv_server_t *server, qv_buffer_t *scratch);
/* Starts the upload of a PUT: its temporary file, with the buffered body
   bytes. 1 started, 0 a bad request, -1 a path the caller may not write,
   2 the bytes could not be written (the answer that says why is in the
   buffer). */
int qv_server__process_put(qv_server_t *server, qv_request_t *slot, qv_buffer_t *scratch);
/* Moves more of an upload's body into its temporary file; once all of it
   is written, the file replaces the target and the answer is "true". 1
   done (also when it could not be written: the answer then says why), 0
   wait, -1 failed (the client left). */
int qv_server__upload_step(qv_server_t *server, qv_request_t *slot);
/* Ends an unfinished upload of the slot: its temporary file is removed. */
void qv_server__upload_abort(qv_request_t *slot);
/* Answers a DELETE in the upload storage. */
void qv_server__process_delete(qv_server_t *server, qv_request_t *slot, qv_buffer_t *scratch);

/* ---- foreground workers ---- */

void qv_worker_qv__process_req(qv_server_t *server, qv_request_t *slot, qv_machine_t *machine);

/* ---- the world write lock (world.cpp) ---- */

/* The lock for a @write call's slot: true when the slot holds it (taken
   now, or handed to it by a release); false when the slot was parked
   behind the writers that came before it. */
bool qv_world__take_for_request(qv_server_t *server, qv_request_t *slot);
/* The same for a @write task's pool entry. */
bool qv_world__take_for_task(qv_server_t *server, int32_t index);
/* True when a release handed the lock to this slot or task entry, which
   has not taken it yet; it then holds the lock and must release it. */
bool qv_world__handed_to(qv_server_t *server, const void *holder);
/* Releases the lock and hands it to the writer that has waited longest. A
   slot handed the lock is returned when `keep_request` is set, for the
   caller to run at once; otherwise it is queued before every other call,
   and the result is null. A task handed the lock is queued for the
   background workers. */
qv_request_t *qv_world__release(qv_server_t *server, bool keep_request);
/* For the holder of the lock, which runs the parked calls in a group: takes
   the parked @write call that a release would hand the lock to, when it is
   a call (not a task); null otherwise. The holder keeps the lock. */
qv_request_t *qv_world__join_group(qv_server_t *server);
/* True when @write calls wait parked for the lock. */
bool qv_world__calls_wait(qv_server_t *server);
/* Moves the parked calls that ran out of time to the foreground queue,
   whose worker answers them 503 at once (they do not hold the lock). */
void qv_world__expire_parked(qv_server_t *server);
void qv_worker_qv__unlock(qv_server_t *server, qv_world_t *world);

/* ---- answers (built in the slot buffer, cursor at its start) ---- */

void qv_http__gen_continue(qv_request_t *slot);
void qv_http__gen_error_bad_request(qv_request_t *slot);
void qv_http__gen_error_unauthorized(qv_request_t *slot);
void qv_http__gen_error_forbidden(qv_request_t *slot);
void qv_http__gen_error_not_found(qv_request_t *slot);
void qv_http__gen_error_too_large(qv_request_t *slot);
void qv_http__gen_error_uri_too_long(qv_request_t *slot);
void qv_http__gen_error_head_too_large(qv_request_t *slot);
void qv_http__gen_error_internal_error(qv_request_t *slot);
void qv_http__gen_error_not_implemented(qv_request_t *slot);
void qv_http__gen_error_service_unavailable(qv_request_t *slot);
void qv_http__gen_error_version_not_supported(qv_request_t *slot);
/* 503 with a text body: `what` and, in brackets, the system's message of
   the errno `cause` ("the upload could not be written (No space left on
   device)"). */
void qv_http__gen_unavailable_because(qv_request_t *slot, const char *what, int cause);
void qv_http__gen_redirect(qv_request_t *slot, const char *location, uint32_t length);
void qv_http__gen_options_response(qv_request_t *slot);
/* The head of a 200 answer whose body follows; the result is the offset of
   the 16-space length field that qv_http__gen_ok_end fills. */
uint32_t qv_http__gen_ok_header(qv_request_t *slot, uint32_t kind);
void qv_http__gen_ok_end(qv_request_t *slot, uint32_t field);
uint32_t qv_http__gen_ok(qv_request_t *slot, uint32_t kind, int64_t length);
void qv_http__gen_files(qv_request_t *slot, uint32_t kind, int64_t length, int64_t etag);
void qv_http__gen_files_unchanged(qv_request_t *slot, uint32_t kind, int64_t etag);
/* The connection header lines of an answer. */
void qv_http__add_connection(qv_buffer_t *buf, uint32_t flags);
/* Writes the decimal `value` right-aligned into the 16-space field at
   `field`: the last digit at field + 15, the spaces before the digits kept. */
void qv_http__fill_length(qv_buffer_t *buf, uint32_t field, uint64_t value);

uint32_t qv_http__url_decode(char *text, uint32_t length);
uint32_t qv_http__url_encode(const char *source, uint32_t length, char *destination);
uint32_t qv_http__url_encode_len(uint32_t length);

enum {
  QV_KIND_TEXT = 0,
  QV_KIND_HTML = 1,
  QV_KIND_SVG = 6,
  QV_KIND_JSON = 8,
  QV_KIND_BINARY = 15,
};
extern const char *const qv_http_content_types[16];

/* An answer of one value: JSON, or the ABI header and the binary value when
   the request asked for binary. */
void qv_server__send_value(qv_request_t *r, qv_server_t *s, uint64_t v, uint32_t tag);

/* Runtime.info's figures of a serving server: io threads, background and
   foreground workers, the cache option in bytes, machine contexts. */
void qv_server__runtime_figures(const void *server, int64_t figures[5]);

#ifdef __cplusplus
}
#endif

#endif
