// The engine record and its tables: growth of the record tables and the
// argument cells, the variables and optimized variables that layer
// compilers create, and the release of everything an engine holds.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib/compute/engine_internal.h"
#include "qv/memory.h"

namespace {

// The smallest power of two that is not below x: 18 gives 32, and both 0 and 1 give 1. Past 2^63
// the shift would wrap to 0 and the loop would not end, but callers pass little more than 2^32.
uint64_t next_pow2(uint64_t x) {
  uint64_t p = 1;
  while (p < x) p <<= 1;
  return p;
}

// Appends record i to a table of `rec` bytes per record: the capacity is
// max(16, i + 1) at first, then the next power of two above i + 2 when i
// reaches the last record.
template <typename T>
int64_t append(T *&table, uint32_t &count, uint32_t &capacity) {
  // The index of the new record is the old count. Callers keep this index rather than a pointer,
  // because growth moves the table and ends every reference into it.
  uint32_t i = count;
  if (i == UINT32_MAX - 3) return -1;
  uint64_t want = 0;
  if (capacity == 0) {
    // The first record allocates 16 slots. Indexes 0 to 14 then fit, and index 15 meets the test
    // below and asks for next_pow2(18), which is 32.
    want = i + 1 > 16 ? (uint64_t)i + 1 : 16;
  } else if (i >= capacity - 1) {
    want = next_pow2((uint64_t)i + 3);
  }
  if (want != 0) {
    // Growing from 2^31 records asks for 2^32, which does not fit the 32-bit capacity, so it is
    // cut to the largest value that does.
    if (want > UINT32_MAX) want = UINT32_MAX;
    // The new block is obtained before the old one is touched, so a failed allocation leaves the
    // table and its count as they were.
    T *grown = static_cast<T *>(qv_calloc_tls((size_t)want * sizeof(T)));
    if (grown == nullptr) return -1;
    if (table != nullptr) {
      memcpy(grown, table, (size_t)count * sizeof(T));
      // The free needs the size of the old block, so `capacity` must not be updated before this
      // call.
      qv_free_tls(table, (size_t)capacity * sizeof(T));
    }
    table = grown;
    capacity = (uint32_t)want;
  }
  // The slot may still hold a record that add_named_var gave up by lowering the count, so it is
  // cleared even though fresh blocks start zeroed.
  memset(&table[i], 0, sizeof(T));
  count = i + 1;
  return i;
}

// Resetting all three fields leaves an empty table: a second release does nothing, and append
// would start again from its first allocation.
template <typename T>
void release(T *&table, uint32_t &count, uint32_t &capacity) {
  if (table != nullptr) qv_free_tls(table, (size_t)capacity * sizeof(T));
  table = nullptr;
  count = 0;
  capacity = 0;
}

// Creates the variable and registers it in the map under its layer and name, which is how find_var
// reaches it later.
int64_t add_named_var(qv_compute_engine_t *e, uint32_t layer, uint32_t name) {
  int64_t v = qv_compute_engine__create_var_offset(e);
  if (v < 0) return -1;
  qv_compute_var_t &var = e->vars[v];
  // Zero is a valid dimension, offset and index, so -1 marks "none" here: no batch dimension, no
  // memory assigned yet, and no optimized record.
  var.desc.batchDim = -1;
  var.value_offset = -1;
  var.grad_offset = -1;
  var.name = name;
  var.varo = -1;
  uint64_t key = qv_compute_engine__var_key(layer, name);
  if (!qv_compute_engine_map__put(&e->map, qv_compute_engine_map__hash_off(key), (uint64_t)v, key)) {
    // The record just appended is the last one, so lowering the count is enough to take it back.
    e->var_count--;
    return -1;
  }
  return v;
}

}  // namespace

extern "C" {

// Zeroed memory is the starting state of every table, with null pointers and zero counts and
// capacities. The caller receives the single reference.
qv_compute_engine_t *qv_compute_engine__create(uint32_t type) {
  auto *e = static_cast<qv_compute_engine_t *>(qv_calloc_tls(sizeof(qv_compute_engine_t)));
  if (e == nullptr) return nullptr;
  e->header.refcount = 1;
  e->header.type = type;
  return e;
}

// Frees at once without looking at the reference count. The engine record goes last because each
// release before it reads its fields.
void qv_compute_engine__destroy(qv_compute_engine_t *e) {
  if (e == nullptr) return;
  release(e->op_records, e->op_count, e->op_capacity);
  release(e->vars, e->var_count, e->var_capacity);
  release(e->varos, e->varo_count, e->varo_capacity);
  release(e->paths, e->path_count, e->path_capacity);
  release(e->cells, e->cell_count, e->cell_capacity);
  qv_compute_engine_map__free(&e->map);
  qv_compute_engine__release_memory(e, nullptr);
  qv_free_tls(e, sizeof *e);
}

int64_t qv_compute_ComputeEngine__create_op(qv_compute_engine_t *e) {
  return append(e->op_records, e->op_count, e->op_capacity);
}
int64_t qv_compute_engine__create_var_offset(qv_compute_engine_t *e) {
  return append(e->vars, e->var_count, e->var_capacity);
}
int64_t qv_compute_engine__create_varo_offset(qv_compute_engine_t *e) {
  return append(e->varos, e->varo_count, e->varo_capacity);
}
int64_t qv_compute_engine__create_path_offset(qv_compute_engine_t *e) {
  return append(e->paths, e->path_count, e->path_capacity);
}

// Cells grow when the new count reaches the capacity.
int64_t qv_compute_engine__compile_add_const(qv_compute_engine_t *e, uint64_t value) {
  uint32_t i = e->cell_count;
  if (i >= UINT32_MAX - 3) return -1;
  // The same growth rule as append: with 16 cells, adding index 15 already moves to 32. Cell
  // indexes stay valid across growth, pointers into the cells do not.
  if (e->cell_capacity == 0 || i + 1 >= e->cell_capacity) {
    uint64_t want = e->cell_capacity == 0 ? (i + 1 > 16 ? (uint64_t)i + 1 : 16) : next_pow2((uint64_t)i + 3);
    if (want > UINT32_MAX) want = UINT32_MAX;
    auto *grown = static_cast<uint64_t *>(qv_calloc_tls((size_t)want * sizeof(uint64_t)));
    if (grown == nullptr) return -1;
    if (e->cells != nullptr) {
      memcpy(grown, e->cells, (size_t)i * sizeof(uint64_t));
      qv_free_tls(e->cells, (size_t)e->cell_capacity * sizeof(uint64_t));
    }
    e->cells = grown;
    e->cell_capacity = (uint32_t)want;
  }
  e->cells[i] = value;
  e->cell_count = i + 1;
  return i;
}

// Reserves a cell holding 0 and returns its index, so that the value can be written later.
int64_t qv_compute_engine__new_arg(qv_compute_engine_t *e) { return qv_compute_engine__compile_add_const(e, 0); }

// The arguments take consecutive cells in the order inputs, outputs, constants. With 10 cells in
// use, 2 inputs, 1 output and 1 constant, `first` is 10, the inputs are cells 10 and 11, the
// output 12 and the constant 13.
int64_t qv_compute_engine__add_op(qv_compute_engine_t *e, uint32_t opcode, const uint32_t *in, uint8_t n_in,
                                  const uint32_t *out, uint8_t n_out, const uint64_t *consts, uint8_t n_const) {
  if (n_in > QV_COMPUTE_MAX_ARGS || n_out > QV_COMPUTE_MAX_ARGS) return -1;
  uint32_t first = e->cell_count;
  for (uint8_t i = 0; i < n_in; i++)
    if (qv_compute_engine__compile_add_const(e, in[i]) < 0) return -1;
  for (uint8_t i = 0; i < n_out; i++)
    if (qv_compute_engine__compile_add_const(e, out[i]) < 0) return -1;
  for (uint8_t i = 0; i < n_const; i++)
    if (qv_compute_engine__compile_add_const(e, consts[i]) < 0) return -1;
  // The record comes after its cells, so an operation is not listed until all its arguments are
  // stored.
  int64_t op = qv_compute_ComputeEngine__create_op(e);
  if (op < 0) return -1;
  qv_compute_op_t &r = e->op_records[op];
  r.opcode = opcode;
  r.first = first;
  r.n_in = n_in;
  r.n_out = n_out;
  r.n_const = n_const;
  return op;
}

int64_t qv_compute_engine__compile_add_var(qv_compute_engine_t *e, uint32_t layer, uint32_t name) {
  return add_named_var(e, layer, name);
}

int64_t qv_compute_engine__compile_add_var_proxy(qv_compute_engine_t *e, uint32_t layer, uint32_t name) {
  int64_t v = add_named_var(e, layer, name);
  if (v >= 0) e->vars[v].proxy = 1;
  return v;
}

// Creates a variable and its optimized record and links them both ways: `varo` leads from the
// variable to the record, `var` leads back. Returns the index of the variable, not of the record.
int64_t qv_compute_engine__compile_add_varo(qv_compute_engine_t *e, uint32_t layer, uint32_t name,
                                            const int64_t *shape, int32_t nb_dim, int64_t size, double l1, double l2,
                                            double init_a, double init_b, int64_t init_int, int64_t lstm_inputs,
                                            int64_t lstm_hidden, uint8_t type, uint32_t init) {
  // Checked before anything is created, so a rejected shape leaves the tables unchanged.
  if (nb_dim < 0 || nb_dim > 8 || size < 0 || size > QV_COMPUTE_MAX_VAR_SIZE) return -1;
  int64_t v = add_named_var(e, layer, name);
  if (v < 0) return -1;
  int64_t o = qv_compute_engine__create_varo_offset(e);
  if (o < 0) return -1;
  qv_compute_var_t &var = e->vars[v];
  var.desc.nb_dim = (int8_t)nb_dim;
  var.desc.batchDim = -1;
  for (int32_t k = 0; k < nb_dim; k++) {
    var.desc.shape[k] = (int32_t)shape[k];
    // A dimension of 0 marks the batch dimension, so shape {0, 128} sets batchDim to 0. If several
    // are 0, the last one is kept.
    if (shape[k] == 0) var.desc.batchDim = (int8_t)k;
  }
  var.desc.type = type;
  var.desc.size = (int32_t)size;
  var.with_grad = 1;
  var.varo = (int32_t)o;
  qv_compute_varo_t &r = e->varos[o];
  r.var = (uint32_t)v;
  r.init = init;
  r.l1 = l1;
  r.l2 = l2;
  r.init_a = init_a;
  r.init_b = init_b;
  r.init_int = init_int;
  r.lstm_inputs = lstm_inputs;
  r.lstm_hidden = lstm_hidden;
  // Offset 0 would pass for real state, so each optimizer slot starts at -1; step_vars skips a
  // variable without state when the optimizer needs some.
  for (int64_t &s : r.state) s = -1;
  return v;
}

int64_t qv_compute_engine__add_varo_1d(qv_compute_engine_t *e, uint32_t layer, uint32_t name, int64_t d0, double l1,
                                       double l2, double init_a, double init_b, int64_t init_int, int64_t lstm_inputs,
                                       int64_t lstm_hidden, uint8_t type, uint32_t init) {
  if (d0 < 0 || d0 > QV_COMPUTE_MAX_VAR_SIZE) return -1;
  int64_t shape[1] = {d0};
  return qv_compute_engine__compile_add_varo(e, layer, name, shape, 1, d0, l1, l2, init_a, init_b, init_int,
                                             lstm_inputs, lstm_hidden, type, init);
}

int64_t qv_compute_engine__add_varo_2d(qv_compute_engine_t *e, uint32_t layer, uint32_t name, int64_t d0, int64_t d1,
                                       double l1, double l2, double init_a, double init_b, int64_t init_int,
                                       int64_t lstm_inputs, int64_t lstm_hidden, uint8_t type, uint32_t init) {
  if (d0 < 0 || d1 < 0 || d0 > QV_COMPUTE_MAX_VAR_SIZE || d1 > QV_COMPUTE_MAX_VAR_SIZE) return -1;
  // A batch dimension of 0 counts as 1, so {0, 64} has size 64, that of one batch item. Each
  // dimension was bounded above before this product is formed.
  int64_t size = (d0 == 0 ? 1 : d0) * (d1 == 0 ? 1 : d1);
  if (size > QV_COMPUTE_MAX_VAR_SIZE) return -1;
  int64_t shape[2] = {d0, d1};
  return qv_compute_engine__compile_add_varo(e, layer, name, shape, 2, size, l1, l2, init_a, init_b, init_int,
                                             lstm_inputs, lstm_hidden, type, init);
}

int64_t qv_compute_engine__find_var(const qv_compute_engine_t *e, uint32_t layer, uint32_t name) {
  uint64_t key = qv_compute_engine__var_key(layer, name);
  uint32_t v;
  if (!qv_compute_engine_map__get_key(&e->map, key, qv_compute_engine_map__hash_off(key), &v)) return -1;
  // An index beyond the current count is reported as not found.
  return v < e->var_count ? (int64_t)v : -1;
}

// Paths share the map with the variables, but their key is the layer number alone.
int64_t qv_compute_engine__find_path(const qv_compute_engine_t *e, uint32_t layer) {
  uint32_t p;
  if (!qv_compute_engine_map__get_key(&e->map, layer, qv_compute_engine_map__hash_off(layer), &p)) return -1;
  return p < e->path_count ? (int64_t)p : -1;
}

// The number of state arrays an optimizer kind keeps, indexed by kind; kinds past the table give
// 0. step_vars uses a nonzero result to require state memory.
uint32_t qv_compute_engine__optimizer_arrays(uint32_t kind) {
  static const uint8_t arrays[] = {0, 3, 1, 2, 2, 2, 2, 1, 0, 1, 1};
  return kind < sizeof arrays ? arrays[kind] : 0;
}

void qv_compute_engine__print(int32_t index, const char *name, int32_t name_length, int32_t element_size,
                              int64_t start, int64_t end, const qv_core_tensor_descriptor_t *d) {
  // The name is printed by length and needs no terminator. Index 2, name "w", range 0 to 256,
  // element size 4 and 64 elements in shape 8 by 8 print as "2 (w) [0->256], size: 256, shape: [8,
  // 8]".
  printf("%d (%.*s) [%" PRId64 "->%" PRId64 "], size: %d, shape: [", index, name_length, name, start, end,
         element_size * d->size);
  // At least one dimension is printed, even for a descriptor with none, and at most 8, the limit
  // that compile_add_varo accepts.
  int n = d->nb_dim < 1 ? 1 : (d->nb_dim > 8 ? 8 : d->nb_dim);
  for (int k = 0; k < n; k++) printf(k == 0 ? "%d" : ", %d", d->shape[k]);
  printf("]\n");
}

}  // extern "C"
