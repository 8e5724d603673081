// The CPU backend: the engine's memory block, and the forward, backward and
// derive passes over a path's operations through the operation table. A
// pass allocates nothing: pointers come from the variables' offsets into
// the one block, the argument arrays live on the stack.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/compute/engine_internal.h"
#include "qv/compute_ops.h"
#include "qv/memory.h"

namespace {

// Runs compiled paths of operations on the CPU over one memory block that the engine owns. Each
// operation names its variables through the cells array, gather turns their offsets into pointers
// in this structure, and the kernel chosen from the operation table works on them. For training,
// derive belongs between forward and backward: it clears gradients and seeds the outputs with
// ones, which backward then carries towards the inputs. The block itself is replaced and released
// at the end of the file, where older blocks that views may still use are chained behind the
// current one.
struct Args {
  void *in[QV_COMPUTE_MAX_ARGS];
  void *in_grad[QV_COMPUTE_MAX_ARGS];
  qv_compute_var_t *in_desc[QV_COMPUTE_MAX_ARGS];
  void *out[QV_COMPUTE_MAX_ARGS];
  void *out_grad[QV_COMPUTE_MAX_ARGS];
  qv_compute_var_t *out_desc[QV_COMPUTE_MAX_ARGS];
};

// A negative offset means that the variable has no storage and gives null; 0 is a valid offset,
// the start of the block.
inline void *value_ptr(const qv_compute_engine_t *e, const qv_compute_var_t *v) {
  return v->value_offset >= 0 ? e->memory + v->value_offset : nullptr;
}
inline void *grad_ptr(const qv_compute_engine_t *e, const qv_compute_var_t *v) {
  return v->grad_offset >= 0 ? e->memory + v->grad_offset : nullptr;
}

// Scratch space starts right after the laid-out variables. An engine built for forward only has a
// shorter layout, so its scratch space starts earlier.
inline uint8_t *workspace(const qv_compute_engine_t *e) {
  return e->memory + (e->forward_only ? e->forward_size : e->full_size);
}

// Makes the second variable share the storage of the first by copying its offsets; no data moves.
// The link lasts until another bind changes it, so operations that use the target must run after
// the bind meant for them.
inline void bind(qv_compute_engine_t *e, const qv_compute_op_t &op) {
  const qv_compute_var_t &src = e->vars[(uint32_t)e->cells[op.first]];
  qv_compute_var_t &dst = e->vars[(uint32_t)e->cells[op.first + 1]];
  dst.value_offset = src.value_offset;
  dst.grad_offset = src.grad_offset;
}

// False when a variable has no storage: a proxy that no binding of the
// running sequence gave a variable.
inline bool gather(qv_compute_engine_t *e, const qv_compute_op_t &op, Args &a, bool grads) {
  // The cells of an operation hold its inputs, then its outputs, then its parameters. With 2
  // inputs and 1 output, the output is at first + 2 and the parameters start at first + 3.
  const uint64_t *cells = e->cells + op.first;
  bool placed = true;
  for (uint32_t i = 0; i < op.n_in; i++) {
    qv_compute_var_t *v = &e->vars[(uint32_t)cells[i]];
    a.in_desc[i] = v;
    a.in[i] = value_ptr(e, v);
    placed = placed && a.in[i] != nullptr;
    // A missing gradient does not make gather fail: the kernel receives a null pointer for it.
    if (grads) a.in_grad[i] = grad_ptr(e, v);
  }
  cells += op.n_in;
  for (uint32_t i = 0; i < op.n_out; i++) {
    qv_compute_var_t *v = &e->vars[(uint32_t)cells[i]];
    a.out_desc[i] = v;
    a.out[i] = value_ptr(e, v);
    placed = placed && a.out[i] != nullptr;
    if (grads) a.out_grad[i] = grad_ptr(e, v);
  }
  return placed;
}

// The element type that selects an operation's kernels.
inline uint8_t kernel_type(const qv_compute_engine_t *e, const qv_compute_op_t &op) {
  // The first input decides the type, and an operation without inputs uses the f64 kernels.
  return op.n_in == 0 ? (uint8_t)QV_TENSOR_F64 : e->vars[(uint32_t)e->cells[op.first]].desc.type;
}

int32_t run_forward(qv_compute_engine_t *e, const qv_compute_path_t *path, uint32_t depth) {
  if (e->op_records == nullptr || e->memory == nullptr) return -1;
  // Bounds the recursion, so that a path that calls itself, directly or through others, ends with
  // an error instead of exhausting the stack.
  if (depth > 64) return -1;
  Args a;
  for (uint64_t k = path->first_op; k < path->end_op; k++) {
    const qv_compute_op_t &op = e->op_records[k];
    if (op.opcode == QV_COMPUTE_OP_BIND) {
      bind(e, op);
    } else if (op.opcode == QV_COMPUTE_OP_CALL) {
      uint32_t callee = (uint32_t)e->cells[op.first];
      // A failure inside the called path ends the caller too. Operations that ran before it have
      // already written their outputs.
      if (callee >= e->path_count || run_forward(e, &e->paths[callee], depth + 1) != 0) return -1;
    } else {
      if (!gather(e, op, a, false)) return -1;
      ops[op.opcode].forward[kernel_type(e, op)](e, a.in, a.in_desc, a.out, a.out_desc,
                                                 e->cells + op.first + op.n_in + op.n_out, workspace(e));
    }
  }
  return 0;
}

int32_t run_backward(qv_compute_engine_t *e, const qv_compute_path_t *path, uint32_t depth) {
  if (e->op_records == nullptr || e->memory == nullptr) return -1;
  if (depth > 64) return -1;
  Args a;
  // Counts from end_op down and uses k - 1, because an unsigned k could not fall below a first_op
  // of 0 to end the loop.
  for (uint64_t k = path->end_op; k > path->first_op; k--) {
    const qv_compute_op_t &op = e->op_records[k - 1];
    // If the only input has no gradient storage, there is nowhere to write a result and the
    // operation is skipped. With several inputs the kernel still runs.
    if (op.n_in == 1 && e->vars[(uint32_t)e->cells[op.first]].grad_offset < 0) continue;
    if (op.opcode == QV_COMPUTE_OP_BIND) {
      bind(e, op);
    } else if (op.opcode == QV_COMPUTE_OP_CALL) {
      uint32_t callee = (uint32_t)e->cells[op.first];
      if (callee >= e->path_count || run_backward(e, &e->paths[callee], depth + 1) != 0) return -1;
    } else {
      // Operations without a backward kernel (discrete results such as
      // class indexes) pass no gradient on.
      qv_compute_backward_t *kernel = ops[op.opcode].backward[kernel_type(e, op)];
      // Tested before gather, so that an operation without a kernel cannot fail the pass over
      // missing storage.
      if (kernel == nullptr) continue;
      if (!gather(e, op, a, true)) return -1;
      kernel(e, a.in, a.in_grad, a.in_desc, a.out, a.out_grad, a.out_desc, e->cells + op.first + op.n_in + op.n_out,
             workspace(e));
    }
  }
  return 0;
}

}  // namespace

void qv_compute_engine__msg(qv_machine_t *machine, const char *format, ...) {
  if (machine == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  // Text beyond 511 characters is cut off, and the result is always terminated.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Messages follow each other in the order the failures unwind.
  qv_machine__begin_msg(machine);
  qv_buffer__add_cstr(&machine->error_msg, text);
}

const char *qv_compute_engine__op_name(uint32_t opcode) {
  // The table is built at compile time from the operation list. Codes that the list leaves unused
  // read "(none)", and codes past the end read "unknown".
  static constexpr std::array<const char *, QV_COMPUTE_OP_COUNT> names = [] {
    std::array<const char *, QV_COMPUTE_OP_COUNT> t{};
    t.fill("(none)");
    t[QV_COMPUTE_OP_BIND] = "bind";
    t[QV_COMPUTE_OP_CALL] = "call";
#define QV_COMPUTE_OP_NAME(name, code) t[code] = #name;
    QV_COMPUTE_OPS_EACH(QV_COMPUTE_OP_NAME)
#undef QV_COMPUTE_OP_NAME
    return t;
  }();
  return opcode < QV_COMPUTE_OP_COUNT ? names[opcode] : "unknown";
}

const char *qv_compute_engine__type_name(uint8_t type) {
  // Indexed by the type value, so the order must follow the tensor type constants, and a new type
  // needs an entry here.
  static const char *const names[] = {"i32", "i64", "f32", "f64", "c64", "c128"};
  return type < QV_TENSOR_TYPE_COUNT ? names[type] : "unknown";
}

extern "C" {

int32_t qv_compute_backend_cpu__alloc(qv_machine_t *machine, uint64_t size, uint8_t **out) {
  // Rejects sizes that the cast to size_t below could cut short. On failure the output pointer is
  // left unwritten.
  if (size > SIZE_MAX / 2) return -1;
  // The zeroed memory matters beyond the variables: a tail of zeros is what ends the chain of old
  // blocks in release_memory.
  void *p = qv_calloc_tls((size_t)size);
  if (p == nullptr) return -1;
  *out = static_cast<uint8_t *>(p);
  return 0;
}

// The size must be the one passed to alloc, including the tail.
void qv_compute_backend_cpu__free(qv_machine_t *machine, uint8_t *block, uint64_t size) {
  qv_free_tls(block, (size_t)size);
}

int32_t qv_compute_backend_cpu__copy(uint8_t *a, uint8_t *b, uint64_t n, uint8_t to_b) {
  if (n == 0) return 0;
  // A nonzero flag copies from a to b, and zero copies from b to a. The two ranges must not
  // overlap.
  if (to_b != 0) memcpy(b, a, (size_t)n);
  else memcpy(a, b, (size_t)n);
  return 0;
}

int32_t qv_compute_backend_cpu__zero(uint8_t *block, uint64_t n, qv_machine_t *machine) {
  if (n != 0) memset(block, 0, (size_t)n);
  return 0;
}

int32_t qv_compute_backend_cpu__forward(qv_compute_engine_t *e, qv_machine_t *machine, const qv_compute_path_t *path) {
  return run_forward(e, path, 0);
}

int32_t qv_compute_backend_cpu__backward(qv_compute_engine_t *e, qv_machine_t *machine,
                                         const qv_compute_path_t *path) {
  return run_backward(e, path, 0);
}

// Expects a path with an optimizer and an engine laid out with gradients. An empty path succeeds
// without clearing or seeding anything.
int32_t qv_compute_backend_cpu__derive(qv_compute_engine_t *e, uint32_t index, qv_machine_t *machine) {
  if (index >= e->path_count) {
    qv_machine__error(machine, QV_ERROR_WRONG_STATE, "bad target offset parameter");
    return -1;
  }
  const qv_compute_path_t &path = e->paths[index];
  if (path.optimizer == QV_COMPUTE_OPTIMIZER_NONE) {
    qv_machine__error(machine, QV_ERROR_WRONG_STATE, "path can't be derived, no optimizer configured!");
    return -1;
  }
  if (e->memory == nullptr || e->forward_only) return -1;
  if (path.end_op == path.first_op) return 0;
  const qv_compute_op_t *last = &e->op_records[path.end_op - 1];
  // When the path ends in a call, its outputs are those of the last operation of the called path.
  if (last->opcode == QV_COMPUTE_OP_CALL) {
    uint32_t callee = (uint32_t)e->cells[last->first];
    if (callee >= e->path_count) return -1;
    const qv_compute_path_t &called = e->paths[callee];
    if (called.end_op == called.first_op) return 0;
    last = &e->op_records[called.end_op - 1];
  }
  // Clears before seeding, since the seeds may lie in this range. Gradients from
  // optimized_grads_start on keep their values: with starts at 4096 and 6144, 2048 bytes are
  // cleared.
  qv_compute_backend_cpu__zero(e->memory + e->grads_start, e->optimized_grads_start - e->grads_start, machine);
  for (uint32_t i = 0; i < last->n_out; i++) {
    const qv_compute_var_t &v = e->vars[(uint32_t)e->cells[last->first + last->n_in + i]];
    // Only real floating-point outputs can be seeded; any other type fails the call.
    if (v.desc.type != QV_TENSOR_F32 && v.desc.type != QV_TENSOR_F64) return -1;
    // An output without gradient storage cannot be seeded; it receives none.
    if (v.grad_offset < 0 || v.desc.size <= 0) continue;
    if (v.desc.type == QV_TENSOR_F32) {
      float *g = reinterpret_cast<float *>(e->memory + v.grad_offset);
      // Ones in every element make backward compute the gradient of the sum of the output's
      // elements.
      for (int32_t k = 0; k < v.desc.size; k++) g[k] = 1.0f;
    } else {
      double *g = reinterpret_cast<double *>(e->memory + v.grad_offset);
      for (int32_t k = 0; k < v.desc.size; k++) g[k] = 1.0;
    }
  }
  return 0;
}

int64_t qv_compute_backend_cpu__workspace(qv_compute_engine_t *e) {
  int64_t best = 0;
  qv_compute_var_t *in[QV_COMPUTE_MAX_ARGS];
  qv_compute_var_t *out[QV_COMPUTE_MAX_ARGS];
  for (uint32_t k = 0; k < e->op_count; k++) {
    const qv_compute_op_t &op = e->op_records[k];
    // Skips codes outside the range whose table entries are consulted here, before the table is
    // indexed.
    if (op.opcode < 2 || op.opcode >= QV_COMPUTE_OP_COUNT) continue;
    qv_compute_estimate_workspace_t *estimate = ops[op.opcode].estimate_workspace;
    if (estimate == nullptr) continue;
    const uint64_t *cells = e->cells + op.first;
    for (uint32_t i = 0; i < op.n_in; i++) in[i] = &e->vars[(uint32_t)cells[i]];
    for (uint32_t i = 0; i < op.n_out; i++) out[i] = &e->vars[(uint32_t)cells[op.n_in + i]];
    int64_t w = estimate(e, in, out, cells + op.n_in + op.n_out);
    // Operations run one at a time and share the same scratch space, so the largest need is
    // enough: 100, 400 and 250 bytes give 400.
    if (w > best) best = w;
  }
  return best;
}

// The entries are matched by position, so their order must follow the fields of
// qv_compute_backend_t.
const qv_compute_backend_t qv_compute_backend_cpu = {
    qv_compute_backend_cpu__alloc,    qv_compute_backend_cpu__free,     qv_compute_backend_cpu__copy,
    qv_compute_backend_cpu__forward,  qv_compute_backend_cpu__derive,   qv_compute_backend_cpu__backward,
    qv_compute_backend_cpu__zero,     qv_compute_backend_cpu__initialize, qv_compute_backend_cpu__optimize,
    qv_compute_backend_cpu__workspace,
};

bool qv_compute_engine__replace_memory(qv_compute_engine_t *e, uint64_t needed, qv_machine_t *machine) {
  uint8_t *block = nullptr;
  // The limit is tested first, so an oversized request never reaches the allocation. The new block
  // is obtained before the old one is given up, which means both exist for a moment.
  if (needed > QV_COMPUTE_MAX_MEMORY ||
      qv_compute_backend_cpu__alloc(machine, needed + QV_COMPUTE_MEMORY_TAIL, &block) != 0) {
    // Views may still point into the old block: it then stays, too small
    // for the new layout, so that nothing runs until a compile succeeds.
    if (e->header.refcount <= 1) qv_compute_engine__release_memory(e, machine);
    return false;
  }
  if (e->memory != nullptr) {
    if (e->header.refcount > 1) {
      // Views may point into the old block: it stays until the engine goes.
      uint64_t link[2] = {reinterpret_cast<uint64_t>(e->memory), e->memory_size};
      // The address and size of the old block go into the tail of the new one, just past its
      // usable bytes. Repeated replacements thus form a chain from the newest block to the oldest.
      memcpy(block + needed, link, sizeof link);
    } else {
      qv_compute_engine__release_memory(e, machine);
    }
  }
  // The contents of the old block are not carried over; the new one starts zeroed.
  e->memory = block;
  e->memory_size = needed;
  return true;
}

void qv_compute_engine__release_memory(qv_compute_engine_t *e, qv_machine_t *machine) {
  uint8_t *block = e->memory;
  uint64_t size = e->memory_size;
  while (block != nullptr) {
    uint64_t link[2];
    // The link must be read before the block holding it is freed. For a block of 1024 usable bytes
    // it lies at offset 1024, and a null address there ends the walk.
    memcpy(link, block + size, sizeof link);
    qv_compute_backend_cpu__free(machine, block, size + QV_COMPUTE_MEMORY_TAIL);
    block = reinterpret_cast<uint8_t *>(link[0]);
    size = link[1];
  }
  // With the pointer null, the forward, backward and derive passes return -1 instead of using
  // freed memory, and a second release does nothing.
  e->memory = nullptr;
  e->memory_size = 0;
}

}  // extern "C"
