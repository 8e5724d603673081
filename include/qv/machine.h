/* The machine: everything one execution of one function needs. The value
   stack and the call frames, its own block cache, the store transaction of
   the call, the root object, the tree cursors and loop records of the
   interpreter, the output, text and error buffers, the error code and the
   result. Native functions receive the machine and find their receiver and
   arguments on the value stack at the current frame's base. */
#ifndef QV_MACHINE_H
#define QV_MACHINE_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "foundation/meta_map.h"
#include "qv/buffer.h"
#include "qv/cache.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/sbi.h"
#include "qv/store.h"
#include "qv/value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The error codes of the language (core's ErrorCode; the value is also the
   enum's value index). */
enum {
  QV_ERROR_NONE = 0,
  QV_ERROR_TOO_DEEP_WORKSPACE = 1,
  QV_ERROR_TOO_DEEP_ITERATOR = 2,
  QV_ERROR_WRONG_OPERAND = 3,
  QV_ERROR_WRONG_PARAMS = 4,
  QV_ERROR_WRONG_PARAM_TYPE = 5,
  QV_ERROR_WRONG_NUMERIC = 6,
  QV_ERROR_WRONG_STATE = 7,
  QV_ERROR_WRONG_NULL = 8,
  QV_ERROR_UNRESOLVED_REF = 9,
  QV_ERROR_ASSIGN_ERROR = 10,
  QV_ERROR_INTERRUPTED = 11,
  QV_ERROR_THROW = 12,
  QV_ERROR_WRONG_TYPE = 13,
  QV_ERROR_WRONG_DIMENSION = 14,
  QV_ERROR_UNSUPPORTED_OPERATION = 15,
  QV_ERROR_UNSUPPORTED_TYPE = 16,
  QV_ERROR_DIMENSIONS_MISMATCH = 17,
  QV_ERROR_TIMEOUT = 18,
  QV_ERROR_FORBIDDEN = 19,
  QV_ERROR_RUNTIME_ERROR = 20,
};

/* Transaction modes of a call (a function's declared mode). */
enum {
  QV_MODE_READ = 0,
  QV_MODE_WRITE = 1,
  QV_MODE_COPY_ON_WRITE = 2,
  QV_MODE_VOLATILE = 3,
};

/* Frame kinds. */
enum {
  QV_FRAME_BYTECODE = 0,
  QV_FRAME_NATIVE = 1,
};

/* One call frame. `base` is the stack slot of the first argument; the
   receiver (or the called function value), and later the result, is at
   `base - 1`. Generated native code reads the same member as `stack_off`. */
typedef struct qv_frame {
  qv_native_fn native;        /* native frame: the function */
  const qv_program_op_t *pc;  /* bytecode frame: the op to resume at */
  uint64_t state;             /* native frame: resume counter */
  union {
    uint32_t base;
    uint32_t stack_off;
  };
  uint32_t function; /* index of the function record */
  uint32_t kind;     /* QV_FRAME_BYTECODE or QV_FRAME_NATIVE */
  /* Nonzero for the first frame, for a frame pushed over a native frame
     or by qv_machine__push_call and for a frame that has had a try record
     or a for-in loop record of its own (whose return then looks for those
     records); zero for any other frame. */
  uint32_t records;
} qv_frame_t;

/* Loop kinds of a for-in loop record. */
enum {
  QV_LOOP_KIND_DONE = 0,
  QV_LOOP_KIND_NODE = 1,
  QV_LOOP_KIND_NODE_SKIP = 2,
  QV_LOOP_KIND_NODE_SAMPLE = 3,
  QV_LOOP_KIND_ARRAY = 4,
  QV_LOOP_KIND_MAP = 5,
  QV_LOOP_KIND_NODE_INDEX = 6,
  QV_LOOP_KIND_TIME_WINDOW = 7,
  QV_LOOP_KIND_SLIDING_WINDOW = 8,
  QV_LOOP_KIND_QUEUE = 9,
};

struct qv_loop_rest;

/* One for-in loop record. */
typedef struct qv_loop {
  uint32_t kind;
  uint32_t slot; /* stack slot of the first loop variable */
  int64_t count;
  int64_t position;
  uint8_t reverse;
  uint32_t iterable_type;
  uint32_t key_type;
  uint64_t key_bias;
  uint64_t iterable;
  uint64_t from;
  uint64_t to;
  uint64_t skip;
  uint64_t limit;
  uint64_t sampling;
  uint32_t from_type;
  uint32_t to_type;
  uint32_t skip_type;
  uint32_t limit_type;
  uint32_t sampling_type;
  /* A Map walk whose body changed which entries the Map uses: the keys it
     had still to visit then (machine/op_loops.cpp); else null. */
  struct qv_loop_rest *rest;
  /* A nodeIndex walk inside a bucket: the Tuple it gave last and the
     bucket's count then; resume_bucket set while the walk looks for the
     bucket's entry again, the body having moved it. */
  const void *given;
  uint32_t given_count;
  uint8_t resume_bucket;
} qv_loop_t;

#define QV_MACHINE_CURSORS 16u
/* The message of an operation on a stored collection that finds every
   tree cursor taken by the walks and operations already running. */
#define QV_NO_FREE_CURSOR                                                                                  \
  "at most 16 walks of and operations on stored collections run at once, counting those of the functions " \
  "that called this one"
#define QV_MACHINE_LOOPS 16u
#define QV_MACHINE_FRAGS 4u
#define QV_MACHINE_SCRATCH_BYTES 49152u
/* The memory of cached blocks that a machine's cache keeps whatever its
   limit: below it no block is evicted to meet the limit. */
#define QV_MACHINE_CACHE_FLOOR (512u << 10)
#define QV_MACHINE_CODEC_ENTRIES 2048u
#define QV_MACHINE_STACK_INITIAL 64u
#define QV_MACHINE_FRAMES_INITIAL 16u
/* The time context's value for "latest". */
#define QV_TIME_LATEST UINT64_MAX
/* Bias of a time in the time context: t is held as t + 2^63. */
#define QV_TIME_BIAS 0x8000000000000000ull

typedef struct qv_machine {
  qv_program_t *program;
  struct {
    uint32_t capacity;
    uint32_t size;
    qv_slot_t *data;
    qv_type_t *types;
  } stack;
  struct {
    qv_frame_t *data;
    qv_frame_t *end;
    qv_frame_t *cur;
  } frames;
  qv_cache_t cache;
  qv_store_t store;
  uint64_t last_block_id;
  uint64_t node_time_block;
  uint64_t node_geo_block;
  uint64_t node_index_block;
  uint64_t node_list_block;
  qv_meta_map_t meta;
  qv_buffer_t block_buf;
  uint64_t loaded_id;
  qv_block_t *loaded_block;
  uint32_t halted;
  /* The stop word of the running exec (null outside one): long natives
     look at it through qv_machine__stop_requested. */
  const volatile uint32_t *stop;
  qv_object_t *root;
  struct {
    qv_sbi_cursor_t *cur; /* top; one place before items[0] when empty */
    qv_sbi_cursor_t *last;
    qv_sbi_cursor_t items[QV_MACHINE_CURSORS];
  } cursors;
  struct {
    uint64_t keys[QV_MACHINE_CODEC_ENTRIES];
    uint8_t tags[QV_MACHINE_CODEC_ENTRIES];
    uint64_t values[QV_MACHINE_CODEC_ENTRIES];
    uint64_t counts[QV_MACHINE_CODEC_ENTRIES];
  } codec;
  struct {
    qv_loop_t *cur; /* top; one place before items[0] when empty */
    qv_loop_t *last;
    qv_loop_t items[QV_MACHINE_LOOPS];
  } loops;
  qv_buffer_t out;
  int32_t out_fd;
  pthread_mutex_t *out_lock;
  uint32_t log_level;
  uint32_t request_id;
  uint8_t print_json;
  uint8_t *scratch; /* QV_MACHINE_SCRATCH_BYTES */
  uint64_t time;    /* time context: t + 2^63; all ones = latest */
  uint32_t try_depth;
  uint32_t try_pc;
  uint32_t error_code;
  uint32_t unref_state;
  qv_buffer_t text;
  qv_buffer_t frags[QV_MACHINE_FRAGS];
  qv_buffer_t error_msg;
  uint32_t result_type;
  uint64_t result;
  void *server;
  int32_t task_index;
  qv_buffer_t spawn_buf;
  uint32_t mode;
  uint32_t user_id;
  uint64_t permissions;
  /* The committed state of the store (its transaction id) that the cached
     blocks belong to; 0 before the first start. Start empties the cache when
     its transaction reads another state; a commit moves it to the new one. */
  uint64_t world_version;
  /* A store opened at its first use (set by the run command): called once,
     before anything reads the store, the root object, the block ids or the
     meta map of the root record; it opens the store and starts the machine
     on it. Null when the machine was started as usual. */
  bool (*open_store)(struct qv_machine *machine);
  void *open_store_arg;
  /* Set when open_store failed: the call halted and nothing was stored. */
  uint32_t store_failed;
  /* An Error made in advance for a failure whose own Error cannot be had
     for want of memory (qv_core_error__create_for_failure); made again at
     the next catch or call once it has been handed out. */
  struct qv_core_error *spare_error;
} qv_machine_t;

/* ---- record and lifecycle ---- */

/* A new zeroed and initialised machine with a cache of `memory_limit`
   bytes. Null when memory runs out. */
qv_machine_t *qv_machine__create(uint64_t memory_limit);
/* Initialises a zeroed record. False (everything given back) when memory
   runs out. */
bool qv_machine__init(qv_machine_t *machine, uint64_t memory_limit);
/* Frees everything the machine owns except the record. */
void qv_machine__clear(qv_machine_t *machine);
void qv_machine__destroy(qv_machine_t *machine);
/* Resets the per-call state (error, result, stack, frames, cursors, loops,
   time context, tries) before a new call. */
void qv_machine__reset_call(qv_machine_t *machine);
/* Opens the transaction of `mode` and the root object. */
bool qv_machine__start(qv_machine_t *machine, struct MDBX_env *env, uint32_t dbi);
/* Releases the value stack, writes dirty blocks and the root record (unless
   the call failed) and ends the transaction. A store left for its first use
   and never used is not opened: nothing to write. */
bool qv_machine__stop(qv_machine_t *machine);
/* A group of @write calls run one after another on this machine and stored
   by one commit and one sync. Between begin and end, each call's start and
   stop work as for one call, but its transaction is nested in the group's:
   it sees the changes of the calls before it, a call that fails leaves
   nothing of its own, and the stop of a call that succeeded hands its
   changes to the group, unsynced. False when the group's transaction cannot
   begin. */
bool qv_machine__begin_group(qv_machine_t *machine, struct MDBX_env *env);
/* Commits and syncs the group (aborts it with `commit` false). False when
   its changes could not be stored: no call of the group has happened then,
   and the cache is emptied. */
bool qv_machine__end_group(qv_machine_t *machine, bool commit);
/* Opens the store left for its first use (machine->open_store). False when
   it could not be opened: the call is halted with a runtime error that no
   try catches, and store_failed is set. */
bool qv_machine__open_deferred_store(qv_machine_t *machine);
/* True when the machine may read and write its store: started, or left for
   its first use and opened now. */
static inline bool qv_machine__need_store(qv_machine_t *machine) {
  if (__builtin_expect(machine->open_store == NULL, 1)) return machine->store_failed == 0;
  return qv_machine__open_deferred_store(machine);
}
void qv_machine__debug_object(qv_object_t *object, qv_machine_t *machine, uint32_t depth);

/* ---- interpreter ---- */

/* Runs the frames until the first frame ends, an error escapes, the machine
   halts or `*stop` is seen set (then error timeout). */
void qv_machine__exec(qv_machine_t *machine, const volatile uint32_t *stop);

/* Whether the running exec's stop word is set: a native that works long
   ends early with error timeout when it is. */
static inline bool qv_machine__stop_requested(const qv_machine_t *machine) {
  return machine->stop != NULL && __atomic_load_n(machine->stop, __ATOMIC_RELAXED) != 0;
}
/* The most frames a call may nest (the max_depth option): a bytecode call
   beyond it fails with a runtime error. */
extern uint32_t qv_machine_max_depth;
/* Pushes a frame (kind bytecode, state 0) and returns it; the caller sets
   base, function and native or pc. Null when memory runs out. */
qv_frame_t *qv_machine__new_frame(qv_machine_t *machine);
/* Pushes the first frame of a call of function `function`, based at the
   current stack size. False (nothing pushed, error set) when the function
   does not exist or has no body. */
bool qv_machine__push_call(qv_machine_t *machine, uint32_t function);
/* The result of a native. */
void qv_machine__set_result(qv_machine_t *machine, uint64_t value, uint32_t tag);
/* An object as the result of a native, with a reference the caller holds
   (a new object's only one, or one it took): that reference moves to the
   result. */
void qv_machine__set_new_result(qv_machine_t *machine, qv_object_t *obj);
/* qv_machine__set_result without a call in the common case: the call's
   result slot holds no object or a plain heap object that keeps other
   references, and the result is no object or a plain heap object. */
static inline void qv_machine__place_result(qv_machine_t *machine, uint64_t value, uint32_t tag) {
  const qv_frame_t *f = machine->frames.cur;
  if (f != 0 && f->base != 0) {
    const uint32_t r = f->base - 1;
    const uint64_t old = machine->stack.data[r].u;
    qv_object_t *held = machine->stack.types[r] == QV_OBJECT ? (qv_object_t *)old : 0;
    qv_object_t *given = tag == QV_OBJECT ? (qv_object_t *)value : 0;
    if ((held == 0 || (held->owner == 0 && held->refcount > 1)) && (given == 0 || given->owner == 0)) {
      if (given != 0) given->refcount++;
      machine->stack.data[r].u = value;
      machine->stack.types[r] = (qv_type_t)tag;
      if (held != 0) held->refcount--;
      return;
    }
  }
  qv_machine__set_result(machine, value, tag);
}
/* Room for one more value on the stack; false, with the machine's error set
   to a runtime error "out of memory", when the stack cannot grow. */
bool qv_machine__check_capacity(qv_machine_t *machine);
/* Pushes one value (its reference moves to the stack); false as
   qv_machine__check_capacity, the reference then given up. */
bool qv_machine__push(qv_machine_t *machine, uint64_t value, uint32_t tag);
/* Sets the error code and adds a message (may be null), after the one the
   error text holds already, if any, as qv_machine__begin_msg does. */
void qv_machine__error(qv_machine_t *machine, uint32_t code, const char *message);
/* Begins a new message in the machine's error text: one that follows an
   earlier message is set apart from it by "; ", so that two messages never
   run together. The text of the new message is appended after it. */
static inline void qv_machine__begin_msg(qv_machine_t *machine) {
  if (machine->error_msg.size != 0) qv_buffer__add_cstr(&machine->error_msg, "; ");
}

/* ---- calls without @write ---- */

/* Sets runtime_error: stored data changed by a call without @write, naming
   `function` (the called one) as the function that needs @write. */
void qv_machine__fail_read_only(qv_machine_t *machine, uint32_t function);
/* After the exec of a call of `function` that is not in write mode and has
   no error: when it changed stored data (the root block or a cached block is
   dirty), its result becomes the Error of qv_machine__fail_read_only and
   false is returned, so that nothing is kept and the caller answers with
   the error. True when there is nothing to report. */
bool qv_machine__check_read_only(qv_machine_t *machine, uint32_t function);

/* ---- call parameters ---- */

void qv_machine__parse_json_params(qv_machine_t *machine, uint32_t function, const uint8_t *bytes, uint32_t length);
void qv_machine__parse_bin_params(qv_machine_t *machine, uint32_t function, qv_buffer_t *stream);
/* The checks and pushes of the JSON decoder for an already parsed value (a
   core Array of the arguments, or the one argument of a json_direct_param
   function); the value's own reference stays with the caller. */
void qv_machine__accept_json_params(qv_machine_t *machine, uint32_t function, uint64_t value, uint32_t tag);

#ifdef __cplusplus
}
#endif

#endif
