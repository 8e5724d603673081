/* Sorted-block index records: the 24-byte tree entry, the block header that
   every cached block (and the owner of a stored object graph) carries, the
   block-ops table that connects a tree cursor to its machine's cache, and the
   cursor record of one resumable tree operation. */
#ifndef QV_SBI_H
#define QV_SBI_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/value.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_block qv_block_t;
typedef struct qv_machine qv_machine_t;
typedef struct qv_object qv_object_t;
typedef struct qv_sbi_cursor qv_sbi_cursor_t;

/* One entry: a key with its value. The third word packs the count of values
   at or below the entry (low 48 bits), the level (0 for a value, the child's
   level for a reference) and the value's tag (25 for a reference). */
typedef struct qv_sbi_entry {
  uint64_t key;
  uint64_t value;
  uint64_t count : 48;
  uint64_t level : 8;
  uint64_t tag : 8;
} qv_sbi_entry_t;

/* Flags of a block header. */
#ifndef QV_BLOCK_FLAG_DIRTY
#define QV_BLOCK_FLAG_DIRTY 0x80u
#endif
#define QV_BLOCK_FLAG_ABSOLUTE 0x40u   /* keys stored absolute, not as deltas */
#define QV_BLOCK_FLAG_OBJECTS 0x20u    /* holds object values */
#define QV_BLOCK_FLAG_DELETED 0x10u    /* the store removes the block's record */
#define QV_BLOCK_FLAG_PLAN_RUN 0x08u   /* split plan: a run exists */
#define QV_BLOCK_FLAG_PLAN_VALID 0x04u /* split plan is valid */
#define QV_BLOCK_FLAG_PLAN_VALUES 0x02u
#define QV_BLOCK_FLAG_PLAN_FULL 0x01u

/* Block types: which structure a block belongs to. */
enum {
  QV_BLOCK_TYPE_NONE = 0,
  QV_BLOCK_TYPE_NODE_SLOTS = 1,
  QV_BLOCK_TYPE_COLLECTION_SLOTS = 2,
  QV_BLOCK_TYPE_NODE_TIME = 3,
  QV_BLOCK_TYPE_NODE_LIST = 4,
  QV_BLOCK_TYPE_NODE_GEO = 5,
  QV_BLOCK_TYPE_NODE_INDEX = 6,
};

/* Size classes 0..7: class c holds 16 << c entries in 384 << c bytes. */
#define QV_BLOCK_CLASSES 8u
#define QV_BLOCK_CLASS_MAX 7u
#define QV_BLOCK_ENTRIES_MAX 2048u
#define QV_BLOCK_PAYLOAD_BYTES(c) (384u << (c))
#define QV_BLOCK_CAPACITY(c) (16u << (c))

/* Payload bytes of the largest size class (49,152). */
extern const uint32_t qv_sbi_block_payload_max;

/* Block id 0: the root record's key, never a block. */
extern const uint64_t NULL_BLOCK;

/* The header of a block. The first three members are laid out like the
   owner prefix of the program record, so that an object's owner pointer
   tells a program constant (id 0) from a stored block. */
struct qv_block {
  uint32_t refcount;   /* pins plus outside references of owned objects; 0 = idle */
  uint32_t block_type; /* QV_BLOCK_TYPE_* */
  uint64_t id;         /* store key; 0 outside the store, all ones for the root's owner */
  uint8_t size_class;
  uint8_t level; /* 1 for a leaf */
  uint16_t entries;
  uint16_t refs; /* references occupy indexes 0 .. refs - 1 */
  uint16_t min_index;
  uint16_t max_index;
  uint8_t alloc_class; /* size class of the payload allocated together with the header */
  uint8_t pooled;      /* 1 when header and payload came from a cache's block pool */
  /* What the cache counts for the block while it is in the map: its size
     class when last counted, and the objects decoded with it in 64-byte
     units. */
  uint32_t held_class : 8;
  uint32_t held_objects : 24;
  uint64_t count;      /* subtree count: the sum of the entries' counts */
  uint64_t split_sum; /* split plan of the tree insert */
  uint16_t tail;      /* unsorted value entries at the end of the payload */
  uint16_t split_start;
  uint16_t split_length;
  uint8_t split_level;
  uint8_t flags;
  qv_block_t *prev; /* links of the cache's list of idle blocks */
  qv_block_t *next;
  qv_sbi_entry_t *payload;
};

/* The block-ops table: one static table shared by every cursor. */
typedef struct qv_block_ops {
  void (*load)(qv_sbi_cursor_t *cursor);
  void (*lru_add)(qv_sbi_cursor_t *cursor, qv_block_t *block);
  qv_block_t *(*new_block)(qv_sbi_cursor_t *cursor, uint8_t size_class, uint32_t block_type);
  void (*release_object)(qv_object_t *object, qv_sbi_cursor_t *cursor);
  /* May answer a resolve in child block `id` (of level 1) without loading
     it: true with the entry at or before `key` in *out (a zero entry when
     there is none); false when the block is to be loaded. Null: always
     loaded. */
  bool (*lookup)(qv_sbi_cursor_t *cursor, uint64_t id, uint64_t key, qv_sbi_entry_t *out);
} qv_block_ops_t;

typedef void qv_sbi_dispatch_t(qv_sbi_cursor_t *cursor);
/* Called with the block and index of an entry whose key already exists
   (insert) or that is about to be removed (remove); true when the callee has
   dealt with the entry itself. */
typedef bool qv_sbi_entry_hook_t(qv_sbi_cursor_t *cursor, qv_block_t *block, int32_t index);

/* Cursor status values. */
enum {
  QV_SBI_STATUS_OK = 0,
  QV_SBI_STATUS_ATTACHED = 1,    /* object value owned by another stored block, or its attach failed */
  QV_SBI_STATUS_MAX_HEIGHT = 2,  /* the root is at level 255 */
  QV_SBI_STATUS_NOT_FOUND = 3,   /* the key to remove was not found */
  QV_SBI_STATUS_NO_MEMORY = 4,   /* memory for the change could not be had; nothing was changed */
  QV_SBI_STATUS_LOAD_FAILED = 20 /* a block could not be had from the store */
};

#define QV_SBI_MAX_DEPTH 255u

/* Operation fields of each tree operation; one area shared by all. */
typedef struct qv_sbi_op_resolve {
  uint64_t key;
  qv_sbi_entry_t result;
} qv_sbi_op_resolve_t;

typedef struct qv_sbi_op_foreach {
  uint64_t from;
  uint64_t to;
  uint64_t limit;
  int32_t pos;
  uint32_t phase;
  uint64_t produced;
  qv_sbi_entry_t result;
  uint8_t descending;
} qv_sbi_op_foreach_t;

typedef struct qv_sbi_op_skip {
  uint64_t from;
  uint64_t to;
  uint64_t limit;
  uint64_t step;
  int32_t pos;
  uint32_t phase;
  uint64_t remaining;
  double rate;
  uint64_t gap;
  uint64_t skipped;
  uint64_t produced;
  qv_sbi_entry_t result;
  uint8_t descending;
} qv_sbi_op_skip_t;

typedef struct qv_sbi_op_sample {
  uint64_t from;
  uint64_t to;
  uint64_t step;
  uint64_t max_rows;
  uint64_t produced;
  int32_t pos;
  uint32_t state;
  uint64_t target;
  qv_sbi_entry_t held;
  qv_sbi_entry_t left;
  qv_sbi_entry_t right;
  uint64_t row_key;
  uint8_t descending;
  uint8_t has_held;
  uint32_t left_kind;
  uint32_t right_kind;
} qv_sbi_op_sample_t;

typedef struct qv_sbi_op_insert {
  qv_sbi_entry_t entry;
  uint32_t state;
  uint64_t root_before;
  uint64_t root_after;
  qv_sbi_entry_hook_t *on_equal;
  /* New blocks the insert may take, held ready before its first change
     (0 until then), and the new blocks it took. */
  uint32_t reserved;
  uint32_t taken;
} qv_sbi_op_insert_t;

typedef struct qv_sbi_op_remove {
  uint64_t key;
  uint32_t state;
  qv_sbi_entry_hook_t *on_remove;
} qv_sbi_op_remove_t;

typedef struct qv_sbi_op_size {
  uint64_t from;
  uint64_t to;
  uint64_t count;
  uint32_t phase;
  uint16_t turn_depth;
} qv_sbi_op_size_t;

/* One resumable tree operation. Each machine owns 16, used in stack order.
   `dispatch`, `ops`, `machine` and `scratch` are set once when the machine is
   initialised; the descent stack pins every block on it. */
struct qv_sbi_cursor {
  qv_sbi_dispatch_t *dispatch;
  const qv_block_ops_t *ops;
  qv_machine_t *machine;
  qv_sbi_entry_t *scratch; /* the machine's reorder buffer, room for 2048 entries */
  uint32_t status;
  union {
    qv_sbi_op_resolve_t resolve;
    qv_sbi_op_foreach_t foreach;
    qv_sbi_op_skip_t skip;
    qv_sbi_op_sample_t sample;
    qv_sbi_op_insert_t insert;
    qv_sbi_op_remove_t remove;
    qv_sbi_op_size_t size;
  } op;
  uint16_t depth;
  uint8_t need_load;
  uint8_t done;
  uint8_t inline_slot;
  uint16_t positions[QV_SBI_MAX_DEPTH];
  qv_block_t *stack[QV_SBI_MAX_DEPTH];
  uint64_t root_handle; /* node handle: slot block id << 12 | slot index */
  uint64_t root_id;     /* id of the tree's root block; 0 until known */
};

#ifdef __cplusplus
}

static_assert(sizeof(qv_sbi_entry_t) == 24, "a tree entry is three 64-bit words");
#endif

#endif
