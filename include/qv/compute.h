/* The compute engine's records and the operation table.

   An engine holds one compiled model: a flat table of variables, a flat
   table of operations over them with their 8-byte argument cells, one path
   per compiled layer, a name map and one memory block holding every value,
   gradient, optimizer state and counter. Records point into no other table:
   they name each other by 32-bit indexes, so any table may be reallocated.

   The operation table `ops` holds one definition per opcode: its kernels by
   element type, forward and backward, its shape rule and, for a few, the
   size of the scratch memory it needs. Kernels of native libraries are
   written against the slot types below. */
#ifndef QV_COMPUTE_H
#define QV_COMPUTE_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/object.h"
#include "qv/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_COMPUTE_OP_COUNT 79u
#define QV_COMPUTE_MAX_ARGS 16u
#define QV_COMPUTE_MAX_OPTIMIZERS 8u

/* One engine variable. Its descriptor is the leading part of the record, so
   the record's address serves as the descriptor pointer of the kernels. */
typedef struct qv_compute_var {
  qv_core_tensor_descriptor_t desc;
  int64_t value_offset; /* bytes into memory; -1 no storage, -2 not yet placed */
  int64_t grad_offset;  /* bytes into memory; -1 none */
  uint32_t name;        /* symbol id */
  int32_t varo;         /* optimized-variable record, -1 none */
  uint8_t proxy;
  uint8_t with_grad;
  uint8_t is_const;
} qv_compute_var_t;

/* One optimized (trainable) variable. */
typedef struct qv_compute_varo {
  uint32_t var;
  uint32_t init; /* initializer code */
  double l1;
  double l2;
  double clip;
  double init_a;
  double init_b;
  int64_t init_int;
  int64_t lstm_inputs;
  int64_t lstm_hidden;
  int64_t state[QV_COMPUTE_MAX_OPTIMIZERS]; /* optimizer state offset per optimizing path, -1 none */
} qv_compute_varo_t;

/* One compiled operation: opcode 0 binds a proxy, 1 calls a layer, any
   other indexes `ops`. Its cells are consecutive from `first`: inputs,
   outputs, constants. */
typedef struct qv_compute_op {
  uint32_t opcode;
  uint32_t first;
  uint8_t n_in;
  uint8_t n_out;
  uint8_t n_const;
} qv_compute_op_t;

/* Optimizer kinds. */
enum {
  QV_COMPUTE_OPTIMIZER_NONE = 0,
  QV_COMPUTE_OPTIMIZER_ADADELTA = 1,
  QV_COMPUTE_OPTIMIZER_ADAGRAD = 2,
  QV_COMPUTE_OPTIMIZER_ADAM = 3,
  QV_COMPUTE_OPTIMIZER_ADAMAX = 4,
  QV_COMPUTE_OPTIMIZER_FTRL = 5,
  QV_COMPUTE_OPTIMIZER_NADAM = 6,
  QV_COMPUTE_OPTIMIZER_RMSPROP = 7,
  QV_COMPUTE_OPTIMIZER_SGD = 8,
  QV_COMPUTE_OPTIMIZER_MOMENTUM = 9,
  QV_COMPUTE_OPTIMIZER_NESTEROV = 10,
};

/* One path: the operations of one compiled layer and, for a sequence with
   an optimizer, its optimizer settings. */
typedef struct qv_compute_path {
  int32_t optimizer_index; /* 0..7 among the optimizing paths, -1 none */
  uint64_t first_op;
  uint64_t end_op;
  uint32_t name;       /* symbol id */
  uint32_t layer_type; /* type id of the layer object */
  uint8_t has_proxies;
  uint32_t optimizer; /* QV_COMPUTE_OPTIMIZER_* */
  double learning_rate;
  double decay_rate;
  double adadelta_decay_rate;
  double ftrl_beta;
  double ftrl_lambda1;
  double ftrl_lambda2;
  double beta1;
  double beta2;
  double initial_accumulator;
  double smooth_epsilon;
  int32_t counter; /* counter block index, -1 none */
} qv_compute_path_t;

/* The counter block of one sequence layer (48 bytes in the counters region). */
typedef struct qv_compute_path_counters {
  uint64_t samples;
  uint64_t steps;
  uint64_t nadam_step;
  double nadam_product;
  double nadam_product_next;
  uint64_t epoch;
} qv_compute_path_counters_t;

/* Name map slot: key 0 marks an empty slot. */
typedef struct qv_compute_engine_map_slot {
  uint64_t hash;
  uint64_t value;
  uint64_t key;
} qv_compute_engine_map_slot_t;

typedef struct qv_compute_engine_map {
  qv_compute_engine_map_slot_t *slots;
  uint32_t capacity; /* 0 or a power of two */
  uint32_t count;
  uint32_t grow_at;
  uint64_t mask;
} qv_compute_engine_map_t;

typedef struct qv_compute_engine {
  qv_object_t header;
  qv_compute_op_t *op_records;
  uint32_t op_count;
  uint32_t op_capacity;
  qv_compute_var_t *vars;
  uint32_t var_count;
  uint32_t var_capacity;
  qv_compute_engine_map_t map;
  qv_compute_varo_t *varos;
  uint32_t varo_count;
  uint32_t varo_capacity;
  qv_compute_path_t *paths;
  uint32_t path_count;
  uint32_t path_capacity;
  uint64_t *cells;
  uint32_t cell_count;
  uint32_t cell_capacity;
  uint64_t forward_size;
  uint64_t full_size;
  uint32_t batch_size;
  uint32_t max_batch_size;
  int64_t seed;
  uint8_t forward_only;
  uint64_t values_start;
  uint64_t optimized_values_start;
  uint64_t constants_start;
  uint64_t grads_start;
  uint64_t optimized_grads_start;
  uint64_t optimizer_state_start;
  uint64_t counters_start;
  uint64_t memory_size;
  uint8_t *memory;
} qv_compute_engine_t;

struct qv_compute_op_def;

/* The four slot kinds of an operation definition. Arrays of data pointers
   and variables have QV_COMPUTE_MAX_ARGS entries of which only the op's
   input (output) count are set. `consts` points to the op's first constant
   cell. */
typedef void qv_compute_forward_t(qv_compute_engine_t *engine, void *const *inputs,
                                  qv_compute_var_t *const *input_descs, void *const *outputs,
                                  qv_compute_var_t *const *output_descs, const uint64_t *consts, void *workspace);
/* Adds its contribution into every non-null input gradient. */
typedef void qv_compute_backward_t(qv_compute_engine_t *engine, void *const *inputs, void *const *input_grads,
                                   qv_compute_var_t *const *input_descs, void *const *outputs,
                                   void *const *output_grads, qv_compute_var_t *const *output_descs,
                                   const uint64_t *consts, void *workspace);
/* Defines outputs whose value offset is -1 and checks the others; on failure
   sets the machine's error and returns false. */
typedef bool qv_compute_propagate_t(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                    qv_compute_var_t *const *output_descs, const uint64_t *consts,
                                    qv_machine_t *machine, const struct qv_compute_op_def *def);
typedef int64_t qv_compute_estimate_workspace_t(qv_compute_engine_t *engine, qv_compute_var_t *const *input_descs,
                                                qv_compute_var_t *const *output_descs, const uint64_t *consts);

/* Slots are indexed by TensorType ordinal (i32 0, i64 1, f32 2, f64 3, c64 4,
   c128 5); a null slot: not supported for that type. */
typedef struct qv_compute_op_def {
  qv_compute_forward_t *forward[QV_TENSOR_TYPE_COUNT];
  qv_compute_backward_t *backward[QV_TENSOR_TYPE_COUNT];
  qv_compute_propagate_t *propagate;
  qv_compute_estimate_workspace_t *estimate_workspace;
} qv_compute_op_def_t;

/* The operation table, indexed by opcode; filled once by qv_compute__configure. */
extern qv_compute_op_def_t ops[QV_COMPUTE_OP_COUNT];

void qv_compute__configure(void);

#ifdef __cplusplus
}
#endif

#endif
