/* Background tasks of the server: the fixed pool of task entries, the
   background queue, the task-id generator, the history of finished tasks and
   the files of each task under the upload directory:

     qvdata/files/<user>/tasks/<task id>/params.qvb | params.json
                                          result.qvb, info.qvb, log
     qvdata/files/<user>/tasks/<task id>/subs/<n>/params.*, result.qvb, info.qvb

   A task spawns sub-tasks (one level) and one final task that runs once the
   task and its sub-tasks have ended; the parent's entry stays allocated
   until then. The pool, the free list and the queue are guarded by the task
   mutex; status, stop word, progress and the counters of an entry are also
   changed atomically by the worker that runs it. */
#ifndef QV_SERVER_TASK_H
#define QV_SERVER_TASK_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "foundation/dir.h"
#include "qv/buffer.h"
#include "qv/machine.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qv_server;
struct qv_request;
struct qv_program_function;
struct qv_periodic_kernel;

enum {
  QV_TASK_EMPTY = 0,
  QV_TASK_WAITING = 1,
  QV_TASK_RUNNING = 2,
  QV_TASK_CANCELLED = 3,
  QV_TASK_ERROR = 4,
  QV_TASK_ENDED = 5,
};

/* Stop word of a cancelled task (the machine ends it with a timeout). */
#define QV_TASK_STOP_CANCEL 6
#define QV_TASK_HISTORY_RECORD 32

typedef struct qv_task {
  int64_t task_id;        /* a sub-task or final task: its sub-task number */
  int64_t parent_task_id; /* -1 for a top-level task */
  int64_t parent_entry;   /* -1 for a top-level task */
  int64_t creation;       /* microseconds */
  int64_t start;          /* 0 until the task runs */
  uint32_t function;
  int32_t next; /* free list, background queue or the world's waiting tasks */
  double progress;
  int64_t remaining;
  int64_t duration;
  int32_t status;
  uint32_t stop;
  int32_t final_mark;
  int32_t result_fd;
  int32_t log_fd; /* a sub-task holds its parent's */
  int32_t info_fd;
  int32_t params_fd;
  int32_t pending;     /* while running: 1 + unfinished sub-tasks and queued final task */
  int32_t sub_counter; /* next sub-task number */
  int32_t final_task;  /* entry index, -1 = none */
  uint32_t user;
  uint64_t permissions;
  pthread_mutex_t log_lock; /* the log of this task and of its sub-tasks */
  uint8_t params_binary;
  uint8_t accepted; /* its acceptance record is removed when it is finished */
  uint64_t arrival; /* its place among the writers waiting for the world */
} qv_task_t;

/* A task accepted by an earlier run of the server, as its record in the
   acceptance journal tells (server/task_accepted.cpp). */
typedef struct qv_task_record {
  int64_t task_id;
  int64_t creation;
  uint64_t permissions;
  uint32_t user;
  uint32_t function;       /* 0 when the program no longer has it as a task */
  uint32_t history_status; /* status of its history record; 0 = none */
  uint64_t offset;         /* the record in the journal read at start-up */
  uint32_t length;
  uint32_t params;         /* its arguments: offset in the record, length */
  uint32_t params_length;
  uint8_t binary;
} qv_task_record_t;

typedef struct qv_task_pool {
  qv_task_t *entries;
  int32_t capacity;
  int32_t unfinished; /* atomic */
  int32_t free_head;
  int32_t queue_count; /* atomic */
  int32_t queue_head;
  int32_t queue_tail;
  pthread_mutex_t lock;
  pthread_cond_t cond;
  int64_t id_counter; /* atomic */
  int32_t history_fd;
  int32_t generator_fd;
  struct qv_worker *workers;
  int32_t worker_count;
  uint32_t reserved[4]; /* Task.running, info, cancel, history */
  qv_hal_dir_t files;   /* the upload directory qvdata/files */
  /* Field names of the Task and TaskInfo objects. */
  uint32_t names[13];
  /* The periodic tasks of a serving server (server/periodic.h); null
     elsewhere. */
  struct qv_periodic_kernel *periodic;
  /* qvdata/store/accepted: the journal of accepted tasks, emptied when it
     has grown and none of its tasks is left unfinished. */
  int32_t accepted_fd;
  int64_t accepted_live;  /* unfinished tasks of the journal (accepted_lock) */
  uint64_t accepted_bytes; /* its size (accepted_lock) */
  /* Group sync: bytes ever appended, bytes known on disk, a sync under way
     (accepted_lock; accepted_synced wakes those who wait for theirs). */
  uint64_t accepted_written;
  uint64_t accepted_synced;
  uint8_t accepted_syncing;
  pthread_mutex_t accepted_lock;
  pthread_cond_t accepted_synced_cond;
  /* The journal as read at start-up and its records in id order; those
     from `recovered_next` on wait for a free entry. */
  uint8_t *journal;
  uint64_t journal_size;
  qv_task_record_t *recovered;
  int32_t recovered_count;
  int32_t recovered_next;
  int32_t recovered_capacity;
  uint8_t ready;
} qv_task_pool_t;

/* ---- the pool (server/task_pool.cpp) ---- */

/* Creates the pool of `capacity` entries and opens the generator and the
   history files. False (message printed) on failure. */
bool qv_task_pool__create(struct qv_server *server, int32_t capacity, int32_t workers);
/* Starts the background workers. */
bool qv_task_pool__start(struct qv_server *server);
/* Wakes and joins the background workers (global_force_stop is set); the
   running tasks see the server's stop word. */
void qv_task_pool__stop(struct qv_server *server);
void qv_task_pool__destroy(struct qv_server *server);

/* A new top-level task id (the generator file is rewritten and synced). */
int64_t qv_server__new_task_id(struct qv_server *server);
/* Creates the parameters file of a task (`sub` -1 for a top-level task);
   its descriptor or -1. */
int32_t qv_server__new_task_params_fd(struct qv_server *server, uint32_t user, int64_t task_id, int64_t sub,
                                      bool binary, qv_buffer_t *scratch);
/* Takes a free entry for a task (task mutex held). False when the pool is
   full; nothing is changed then. */
bool qv_server__new_task(struct qv_server *server, int32_t params_fd, bool binary, uint32_t function, int64_t task_id,
                         int32_t parent, bool queue, int32_t *out_index, uint32_t user, uint64_t permissions);
/* Appends an entry to the background queue (task mutex held) and wakes a
   worker. */
void qv_task_pool__queue(struct qv_server *server, int32_t index);
/* The TaskInfo object of an entry at `now` (a new object, count 1). */
qv_object_t *qv_server__task_to_object(struct qv_server *server, const qv_task_t *task, int64_t now,
                                       qv_machine_t *context);
/* A Task object (count 1). */
qv_object_t *qv_server__task_object(struct qv_server *server, uint32_t user, int64_t task_id, uint32_t function,
                                    int64_t creation, int32_t status, qv_machine_t *context);
/* The ids of the task that entry `entry` runs, for its log lines and its
   folder (the qv_log__task_ids hook of qv/log.h). */
bool qv_server__task_ids(void *server, int32_t entry, int64_t *task_id, int64_t *parent_task_id);
/* Appends the 32-byte history record of an entry to `stream`. */
void qv_server__task_to_fixed_binary(qv_buffer_t *stream, const qv_task_t *task, const struct qv_program *program);
/* The directory of a task below the upload directory, into `path`:
   "<user>/tasks/<id>" or "<user>/tasks/<parent id>/subs/<n>". */
void qv_task__directory(qv_buffer_t *path, uint32_t user, int64_t task_id, int64_t sub);

/* Creates (or truncates) the task file whose name below the upload
   directory is the content of `name`; its descriptor or -1. The size of
   `name` is kept. */
int32_t qv_task__create_file(struct qv_server *server, qv_buffer_t *name);

/* ---- acceptance records and start-up (server/task_accepted.cpp) ---- */

/* Creates a top-level task that survives a restart and queues it: an entry
   is taken, the task's record (arguments included) is appended to the
   journal and synced, and only then is the entry queued. False when the
   pool is full or the record could not be written (reported); no entry is
   left taken then, and the caller removes the task's files. */
bool qv_task__create_durable(struct qv_server *server, int32_t params_fd, bool binary, uint32_t function,
                             int64_t task_id, uint32_t user, uint64_t permissions, const void *params,
                             uint32_t params_length, int64_t *out_creation, qv_buffer_t *scratch);
/* A task of the journal is finished: the journal is emptied when it was
   the last unfinished one (task mutex held or not). */
void qv_task__forget(struct qv_server *server);
/* At creation: the journal is read; the task-id counter becomes at least
   the largest id of the task folders, the history and the journal. */
void qv_task_pool__scan(struct qv_server *server);
/* Before the workers start: tasks that had not started are queued again in
   id order; tasks cut short while they ran are ended in error with an
   information file, a history record and a line in their log. */
void qv_task_pool__recover(struct qv_server *server, qv_buffer_t *scratch);
/* Queues records that waited for a free entry (task mutex held). */
void qv_task_pool__admit_recovered(struct qv_server *server, qv_buffer_t *scratch);

/* ---- the background workers (server/task_worker.cpp) ---- */

void *qv_worker_qv__task_handle(void *worker);
/* Runs one entry on a worker's machine; the machine's error code. The text
   of a failure, as the task's log has it, is also put in `failure` when that
   is not null (emptied first). */
uint32_t qv_worker_qv__task_run(struct qv_server *server, qv_machine_t *machine, qv_buffer_t *scratch, int32_t index,
                                qv_buffer_t *failure);
/* Moves a task that waited for the world write lock back to the queue. */
void qv_task_pool__resume_writer(struct qv_server *server, int32_t index);

/* ---- HTTP (server/task_request.cpp, server/task_reserved.cpp) ---- */

/* The body of a task call is complete: creates the task and answers it. */
void qv_request__task_ready(struct qv_server *server, struct qv_request *slot, qv_buffer_t *scratch);
/* Answers Task.running, info, cancel, history; false for another function. */
bool qv_worker_io__handle_task(struct qv_request *slot, struct qv_server *server,
                               const struct qv_program_function *f, qv_buffer_t *scratch);

#ifdef __cplusplus
}
#endif

#endif
