/* The compute engine's own routines: the name map, the record tables, the
   compilation of a model with its memory plan, the layer compilers, the CPU
   backend (forward, derive, backward, optimizer step, initialisation) and
   the state copies behind the ComputeEngine and ComputeState natives.

   Routines that can fail append a message to the machine's error text and
   return false (or -1); the native that called them sets the final code. */
#ifndef QV_COMPUTE_ENGINE_H
#define QV_COMPUTE_ENGINE_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/compute.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest element count of one engine variable (a Tensor's limit). */
#define QV_COMPUTE_MAX_VAR_SIZE 0x7ffffffLL
/* Largest engine memory block, in bytes (values, gradients, state,
   counters and workspace together). */
#define QV_COMPUTE_MAX_MEMORY (1ULL << 40)
/* Bytes of one counter block. */
#define QV_COMPUTE_COUNTERS_BYTES 48u

/* Initializer codes of optimized variables. */
enum {
  QV_COMPUTE_INIT_NONE = 0,
  QV_COMPUTE_INIT_CONSTANT = 1,
  QV_COMPUTE_INIT_SIGMOID_UNIFORM = 2,
  QV_COMPUTE_INIT_NORMAL = 3,
  QV_COMPUTE_INIT_UNIFORM = 4,
  QV_COMPUTE_INIT_LECUN_UNIFORM = 5,
  QV_COMPUTE_INIT_XAVIER = 6,
  QV_COMPUTE_INIT_XAVIER_UNIFORM = 7,
  QV_COMPUTE_INIT_RELU = 8,
  QV_COMPUTE_INIT_RELU_UNIFORM = 9,
  QV_COMPUTE_INIT_IDENTITY = 10,
  QV_COMPUTE_INIT_NORMAL_IN = 11,
  QV_COMPUTE_INIT_NORMAL_OUT = 12,
  QV_COMPUTE_INIT_NORMAL_AVG = 13,
  QV_COMPUTE_INIT_UNIFORM_IN = 14,
  QV_COMPUTE_INIT_UNIFORM_OUT = 15,
  QV_COMPUTE_INIT_UNIFORM_AVG = 16,
  QV_COMPUTE_INIT_PYTORCH = 17,
  QV_COMPUTE_INIT_GLOROT_UNIFORM = 18,
  QV_COMPUTE_INIT_LSTM = 19,
};

/* Opcodes the engine itself emits or runs. */
enum {
  QV_COMPUTE_OP_BIND = 0,
  QV_COMPUTE_OP_CALL = 1,
  QV_COMPUTE_OP_ADD_BIAS = 6,
  QV_COMPUTE_OP_CLASSIFICATION = 16,
  QV_COMPUTE_OP_CONFUSION_MATRIX = 19,
  QV_COMPUTE_OP_FILL = 31,
  QV_COMPUTE_OP_FILTER = 32,
  QV_COMPUTE_OP_LOSS_ABSTRACT = 42,
  QV_COMPUTE_OP_LOSS_CCE = 43,
  QV_COMPUTE_OP_LOSS_CCE_SPARSE = 44,
  QV_COMPUTE_OP_LOSS_LOG = 45,
  QV_COMPUTE_OP_LOSS_LOG_SPARSE = 46,
  QV_COMPUTE_OP_LOSS_SQUARE = 47,
  QV_COMPUTE_OP_LSTM = 48,
  QV_COMPUTE_OP_MATMUL = 49,
};

/* ---- name map ---- */

/* MurmurHash3's 64-bit finaliser. */
uint64_t qv_compute_engine_map__hash_off(uint64_t key);
/* Grows the map when needed, then inserts (no duplicate check). False when
   memory runs out (nothing inserted). */
bool qv_compute_engine_map__put(qv_compute_engine_map_t *map, uint64_t hash, uint64_t value, uint64_t key);
/* The Robin Hood insertion alone (the map must have room). */
void qv_compute_engine_map__insert(qv_compute_engine_map_t *map, uint64_t hash, uint64_t value, uint64_t key);
/* True and the low 32 bits of the value when the key is present. */
bool qv_compute_engine_map__get_key(const qv_compute_engine_map_t *map, uint64_t key, uint64_t hash, uint32_t *out);
/* The distance of the entry in a slot from its home slot; -1 for an empty
   slot (or one past the capacity). */
int32_t qv_compute_engine_map_fill_distance_to_init_index(const qv_compute_engine_map_t *map, uint32_t slot,
                                                          uint64_t *out);
/* Count 0, every slot zeroed; the capacity stays. */
void qv_compute_engine_map__clear(qv_compute_engine_map_t *map);
void qv_compute_engine_map__free(qv_compute_engine_map_t *map);

static inline uint64_t qv_compute_engine__var_key(uint32_t layer, uint32_t name) {
  return ((uint64_t)name << 32) | layer;
}

/* ---- engine record and tables ---- */

/* A new empty engine (reference count 1, type id `type`); null when memory
   runs out. */
qv_compute_engine_t *qv_compute_engine__create(uint32_t type);
/* Releases the tables, the map, the memory block and the record. */
void qv_compute_engine__destroy(qv_compute_engine_t *engine);

/* Append one record; the index, or -1 when memory runs out. */
int64_t qv_compute_ComputeEngine__create_op(qv_compute_engine_t *engine);
int64_t qv_compute_engine__create_var_offset(qv_compute_engine_t *engine);
int64_t qv_compute_engine__create_varo_offset(qv_compute_engine_t *engine);
int64_t qv_compute_engine__create_path_offset(qv_compute_engine_t *engine);
/* One cell holding value / one zero cell; the cell index, or -1. */
int64_t qv_compute_engine__compile_add_const(qv_compute_engine_t *engine, uint64_t value);
int64_t qv_compute_engine__new_arg(qv_compute_engine_t *engine);

/* Appends an operation whose cells are the given variables and constants;
   the operation index, or -1 when memory runs out. */
int64_t qv_compute_engine__add_op(qv_compute_engine_t *engine, uint32_t opcode, const uint32_t *in, uint8_t n_in,
                                  const uint32_t *out, uint8_t n_out, const uint64_t *consts, uint8_t n_const);

/* Variables, entered into the name map under (name, layer); the variable
   index, or -1 when memory runs out. The caller checks for duplicates. */
int64_t qv_compute_engine__compile_add_var(qv_compute_engine_t *engine, uint32_t layer, uint32_t name);
int64_t qv_compute_engine__compile_add_var_proxy(qv_compute_engine_t *engine, uint32_t layer, uint32_t name);
int64_t qv_compute_engine__compile_add_varo(qv_compute_engine_t *engine, uint32_t layer, uint32_t name,
                                            const int64_t *shape, int32_t nb_dim, int64_t size, double l1, double l2,
                                            double init_a, double init_b, int64_t init_int, int64_t lstm_inputs,
                                            int64_t lstm_hidden, uint8_t type, uint32_t init);
int64_t qv_compute_engine__add_varo_1d(qv_compute_engine_t *engine, uint32_t layer, uint32_t name, int64_t d0,
                                       double l1, double l2, double init_a, double init_b, int64_t init_int,
                                       int64_t lstm_inputs, int64_t lstm_hidden, uint8_t type, uint32_t init);
int64_t qv_compute_engine__add_varo_2d(qv_compute_engine_t *engine, uint32_t layer, uint32_t name, int64_t d0,
                                       int64_t d1, double l1, double l2, double init_a, double init_b,
                                       int64_t init_int, int64_t lstm_inputs, int64_t lstm_hidden, uint8_t type,
                                       uint32_t init);

/* The variable (name, layer) or the path of a layer; -1 when absent. */
int64_t qv_compute_engine__find_var(const qv_compute_engine_t *engine, uint32_t layer, uint32_t name);
int64_t qv_compute_engine__find_path(const qv_compute_engine_t *engine, uint32_t layer);

/* State arrays an optimized variable needs under an optimizer kind. */
uint32_t qv_compute_engine__optimizer_arrays(uint32_t kind);

/* One line describing a variable on standard output. */
void qv_compute_engine__print(int32_t index, const char *name, int32_t name_length, int32_t element_size,
                              int64_t start, int64_t end, const qv_core_tensor_descriptor_t *desc);

/* ---- compilation ---- */

/* Shape and type inference over operations [first, end). */
bool qv_compute_engine__propagate_path(qv_compute_engine_t *engine, uint64_t first, uint64_t end,
                                       qv_machine_t *machine);
/* The layout of the engine's current tables for a batch size: batch
   dimensions, byte counts, region placement, optimizer state, counters and
   the workspace estimate; with allocate, the memory block. */
bool qv_compute_engine__layout(qv_compute_engine_t *engine, uint32_t batch, qv_machine_t *machine, bool allocate);
void qv_compute_engine__alloc_optimizer_state(qv_compute_engine_t *engine, uint64_t *offset, uint64_t first,
                                              uint64_t end, uint32_t arrays, uint32_t index, uint32_t depth);
/* Compiles a ComputeModel object for a batch size (see the natives). */
bool qv_compute_engine__compile(qv_compute_engine_t *engine, qv_object_t *model, uint32_t batch,
                                qv_machine_t *machine, bool allocate);
/* The largest batch whose layout fits `capacity` bytes; the engine is left
   compiled and allocated for it. */
bool qv_compute_engine__compute_max_batch(qv_compute_engine_t *engine, qv_object_t *model, qv_machine_t *machine,
                                          uint64_t capacity, bool forward_only, uint32_t *out);
/* The layout size the natives report: forward_size or full_size. */
static inline uint64_t qv_compute_engine__used_size(const qv_compute_engine_t *engine) {
  return engine->forward_only ? engine->forward_size : engine->full_size;
}

/* ---- CPU backend ---- */

typedef struct qv_compute_backend {
  int32_t (*alloc)(qv_machine_t *machine, uint64_t size, uint8_t **out);
  void (*free)(qv_machine_t *machine, uint8_t *block, uint64_t size);
  int32_t (*copy)(uint8_t *a, uint8_t *b, uint64_t n, uint8_t to_b);
  int32_t (*forward)(qv_compute_engine_t *engine, qv_machine_t *machine, const qv_compute_path_t *path);
  int32_t (*derive)(qv_compute_engine_t *engine, uint32_t path, qv_machine_t *machine);
  int32_t (*backward)(qv_compute_engine_t *engine, qv_machine_t *machine, const qv_compute_path_t *path);
  int32_t (*zero)(uint8_t *block, uint64_t n, qv_machine_t *machine);
  int32_t (*initialize)(qv_compute_engine_t *engine, qv_machine_t *machine);
  int32_t (*optimize)(qv_compute_engine_t *engine, qv_machine_t *machine, const qv_compute_path_t *path);
  int64_t (*workspace)(qv_compute_engine_t *engine);
} qv_compute_backend_t;

extern const qv_compute_backend_t qv_compute_backend_cpu;

int32_t qv_compute_backend_cpu__alloc(qv_machine_t *machine, uint64_t size, uint8_t **out);
void qv_compute_backend_cpu__free(qv_machine_t *machine, uint8_t *block, uint64_t size);
int32_t qv_compute_backend_cpu__copy(uint8_t *a, uint8_t *b, uint64_t n, uint8_t to_b);
int32_t qv_compute_backend_cpu__forward(qv_compute_engine_t *engine, qv_machine_t *machine,
                                        const qv_compute_path_t *path);
int32_t qv_compute_backend_cpu__derive(qv_compute_engine_t *engine, uint32_t path, qv_machine_t *machine);
int32_t qv_compute_backend_cpu__backward(qv_compute_engine_t *engine, qv_machine_t *machine,
                                         const qv_compute_path_t *path);
int32_t qv_compute_backend_cpu__zero(uint8_t *block, uint64_t n, qv_machine_t *machine);
int32_t qv_compute_backend_cpu__initialize(qv_compute_engine_t *engine, qv_machine_t *machine);
int32_t qv_compute_backend_cpu__optimize(qv_compute_engine_t *engine, qv_machine_t *machine,
                                         const qv_compute_path_t *path);
int32_t qv_compute_backend_cpu__optimize_vars(qv_compute_engine_t *engine, qv_machine_t *machine,
                                              const qv_compute_path_t *path, qv_compute_path_counters_t *counters,
                                              const double *params, int32_t index);
int64_t qv_compute_backend_cpu__workspace(qv_compute_engine_t *engine);

/* The counter block of a sequence layer's path (null when it has none or
   the engine holds no counters region). */
qv_compute_path_counters_t *qv_compute_engine__counters(qv_compute_engine_t *engine, const qv_compute_path_t *path);

#ifdef __cplusplus
}
#endif

#endif
