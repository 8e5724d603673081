/* Periodic tasks of the server: a list of functions started as background
   tasks at fixed intervals, counted from a start time. The list is the
   Array of PeriodicTask last given to PeriodicTask.set (or loaded at
   start-up), kept in qvdata/periodic/config.json. A check thread wakes
   every second and queues the runs that are due into the task pool.

   Each element runs as the user who installed it: PeriodicTask.set records
   the calling user in every element's user_id, and a run carries that
   user's permissions as the security policy has them at the time of the
   run (a run whose function the user may not call is not started).

   A caller without policy.all.write sees and replaces its own elements
   only: its set keeps the other elements of the installed list as they
   are, and its all lists its own (task.all.read also shows every user's).

   Lock order: the kernel mutex, then the policy mutex or the task mutex;
   never the reverse. */
#ifndef QV_SERVER_PERIODIC_H
#define QV_SERVER_PERIODIC_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"
#include "qv/machine.h"
#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qv_server;

#define QV_PERIODIC_DIR "qvdata/periodic"
#define QV_PERIODIC_CONFIG "qvdata/periodic/config.json"
/* The next run of an element that cannot run. */
#define QV_PERIODIC_NEVER INT64_MAX

typedef struct qv_periodic_entry {
  uint32_t function; /* 0: the element cannot run */
  uint32_t user;
  char *args; /* NUL-terminated copy of the JSON arguments, null when absent or empty */
  uint32_t args_length;
  int64_t next;   /* next run, whole seconds since the epoch */
  int64_t period; /* whole seconds, at least 1 */
} qv_periodic_entry_t;

typedef struct qv_periodic_kernel {
  pthread_mutex_t lock; /* guards everything below but the thread fields */
  qv_object_t *tasks;   /* deep clone of the installed Array; null when none */
  qv_periodic_entry_t *entries;
  uint32_t count;
  qv_machine_t *ctx; /* object context of the kernel's own objects (under the lock) */
  /* The check thread. */
  pthread_t thread;
  pthread_mutex_t wake_lock;
  pthread_cond_t wake;
  uint8_t started;
  uint8_t stopping;
} qv_periodic_kernel_t;

/* Creates the server's kernel and loads qvdata/periodic/config.json when
   there is one (an unreadable or malformed file leaves no periodic task,
   with a message). False only when the kernel cannot be made. */
bool qv_periodic__init(struct qv_server *server, qv_buffer_t *buffer);
/* Starts the check thread (after the task pool's workers). */
bool qv_periodic__start(struct qv_server *server);
/* Stops and joins the check thread; nothing is queued afterwards. */
void qv_periodic__stop(struct qv_server *server);
/* Frees the kernel (the workers have been joined). */
void qv_periodic__destroy(struct qv_server *server);

/* Installs a PeriodicTask Array for the machine's user (see above) and
   writes the resulting list to the configuration file: the Array replaces
   the whole list when the user holds policy.all.write, else only the
   user's own elements. False with the machine's error set when an element
   is not a PeriodicTask, has a period of zero or less, or names a function
   that the user may not call (nothing is changed then). A list reloaded
   from the file (record_user false) is taken as it is. */
bool qv_periodic__update(struct qv_server *server, qv_machine_t *machine, qv_object_t *tasks, bool record_user);
/* A deep clone of the installed list as the machine's user may see it:
   every element with policy.all.write or task.all.read, else the user's
   own. Null when memory ran out. */
qv_object_t *qv_periodic__list(struct qv_server *server, qv_machine_t *machine);
/* Queues the runs due at `now` (seconds since the epoch): at most one per
   element. */
void qv_periodic__check(struct qv_server *server, int64_t now, qv_buffer_t *scratch);

/* The first run at or after `now_us` of a schedule that begins at
   `start_us` and repeats every `every_us` (microseconds; an every of 0 or
   less counts as one second), in whole seconds. */
int64_t qv_periodic__first_run(int64_t start_us, int64_t every_us, int64_t now_us);
/* The period in whole seconds, at least 1. */
int64_t qv_periodic__period(int64_t every_us);

#ifdef __cplusplus
}
#endif

#endif
