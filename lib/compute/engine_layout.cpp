// Shape and type propagation over the compiled operations, and the memory
// plan: batch dimensions, byte counts, the seven regions, optimizer state,
// counters, the workspace and the memory block. Sizes are computed in 64
// bits and refused above what a variable or the block can hold before
// anything is allocated.
#include <cinttypes>
#include <cstring>

#include "lib/compute/engine_internal.h"

namespace {

// Bounds both the chain of nested calls kept during propagation and the recursion depth of the
// optimizer state walk.
const uint32_t kMaxCallDepth = 64;

// The called paths being propagated, outermost first.
struct Chain {
  // Only the first `depth` entries are meaningful; the rest stay uninitialized.
  uint32_t path[kMaxCallDepth];
  uint32_t depth;
};

// Declared early because propagate_op and propagate call each other: a call operation propagates
// the whole range of the called path.
bool propagate(qv_compute_engine_t *e, uint64_t first, uint64_t end, qv_machine_t *m, Chain &chain);

// A proxy takes the descriptor of the variable bound to it, or must agree
// with it when it already has one.
bool link(qv_compute_var_t &s, qv_compute_var_t &t, qv_machine_t *m) {
  if (t.proxy == 0) {
    qv_compute_engine__msg(m, "Compute var linking error: target.var is not proxy");
    return false;
  }
  // A size of 0 marks a proxy that has no descriptor yet. The first binding fills it in, and later
  // bindings must match it field by field.
  if (t.desc.size == 0) {
    t.desc.size = s.desc.size;
    t.desc.nb_dim = s.desc.nb_dim;
    t.desc.batchDim = s.desc.batchDim;
    t.desc.type = s.desc.type;
    t.desc.nature = s.desc.nature;
    memcpy(t.desc.shape, s.desc.shape, sizeof t.desc.shape);
    t.with_grad = s.with_grad;
    return true;
  }
  // The gradient flag is merged rather than compared, so one source that needs a gradient is
  // enough to turn it on for the proxy. It goes one way: the source is left unchanged.
  if (s.with_grad) t.with_grad = 1;
  if (s.desc.batchDim != t.desc.batchDim) {
    qv_compute_engine__msg(m, "Compute var linking error: src.var.batchDim != target.var.batchDim");
    return false;
  }
  if (s.desc.size != t.desc.size) {
    qv_compute_engine__msg(m, "Compute var linking error: src.var.size != target.var.size");
    return false;
  }
  if (s.desc.type != t.desc.type) {
    qv_compute_engine__msg(m, "Compute var linking error: src.var.type != target.var.type");
    return false;
  }
  if (s.desc.nb_dim != t.desc.nb_dim) {
    qv_compute_engine__msg(m, "Compute var linking error: src.var.nb_dim != target.var.nb_dim");
    return false;
  }
  if (s.desc.nature != t.desc.nature) {
    qv_compute_engine__msg(m, "Compute var linking error: src.var.nature != target.var.nature");
    return false;
  }
  if (memcmp(s.desc.shape, t.desc.shape, sizeof s.desc.shape) != 0) {
    qv_compute_engine__msg(m, "Compute var linking error: src.var.shape != target.var.shape");
    return false;
  }
  return true;
}

// An operation's cells hold the indices of its inputs, then of its outputs, then its parameters.
// With n_in 2 and n_out 1, cells 0 and 1 are inputs, cell 2 is the output and parameters start at
// cell 3. Bind and call read their operands from the front cells instead.
bool propagate_op(qv_compute_engine_t *e, const qv_compute_op_t &op, qv_machine_t *m, Chain &chain) {
  uint64_t *cells = e->cells + op.first;
  bool grad = false;
  // The need for a gradient flows forward: one input that has it passes it to the outputs.
  // Operations must therefore be visited in execution order, or a flag set later would not reach
  // the outputs of an operation already handled.
  for (uint32_t i = 0; i < op.n_in; i++) grad = grad || e->vars[(uint32_t)cells[i]].with_grad != 0;
  if (grad)
    for (uint32_t i = 0; i < op.n_out; i++) e->vars[(uint32_t)cells[op.n_in + i]].with_grad = 1;

  if (op.opcode == QV_COMPUTE_OP_BIND) {
    if (!link(e->vars[(uint32_t)cells[0]], e->vars[(uint32_t)cells[1]], m)) return false;
  } else if (op.opcode == QV_COMPUTE_OP_CALL) {
    uint32_t callee = (uint32_t)cells[0];
    if (callee >= e->path_count) return false;
    // A full chain is reported as a cycle too, which also keeps the push below inside the array.
    bool cycle = chain.depth >= kMaxCallDepth;
    // Only paths still being propagated are compared, so calling the same path twice in a row is
    // allowed, while reaching it again from inside itself is refused.
    for (uint32_t k = 0; k < chain.depth && !cycle; k++) cycle = chain.path[k] == callee;
    if (cycle) {
      qv_compute_engine__msg(m, "Layers call each other in a cycle");
      qv_compute_engine__msg(m, "Call layer propagation failed");
      return false;
    }
    const qv_compute_path_t &p = e->paths[callee];
    chain.path[chain.depth++] = callee;
    bool ok = propagate(e, p.first_op, p.end_op, m, chain);
    // Popped before the result is looked at, so the chain is restored on failure as well.
    chain.depth--;
    if (!ok) {
      qv_compute_engine__msg(m, "Call layer propagation failed");
      return false;
    }
  } else {
    const char *name = qv_compute_engine__op_name(op.opcode);
    // The range test has to come first, since the opcode indexes the operation table.
    if (op.opcode >= QV_COMPUTE_OP_COUNT || ops[op.opcode].propagate == nullptr) {
      qv_compute_engine__msg(m, "Operation %s is not supported", name);
      return false;
    }
    qv_compute_var_t *in[QV_COMPUTE_MAX_ARGS] = {};
    qv_compute_var_t *out[QV_COMPUTE_MAX_ARGS] = {};
    for (uint32_t i = 0; i < op.n_in; i++) in[i] = &e->vars[(uint32_t)cells[i]];
    for (uint32_t i = 0; i < op.n_out; i++) out[i] = &e->vars[(uint32_t)cells[op.n_in + i]];
    const qv_compute_op_def_t *def = &ops[op.opcode];
    if (!def->propagate(e, in, out, cells + op.n_in + op.n_out, m, def)) {
      qv_compute_engine__msg(m, "Op_def propagation failed");
      return false;
    }
    // The kernel is chosen by the element type of the first input; an operation without inputs is
    // checked against F64. A missing kernel is thus refused here, before any layout.
    uint8_t type = op.n_in == 0 ? (uint8_t)QV_TENSOR_F64 : in[0]->desc.type;
    if (type >= QV_TENSOR_TYPE_COUNT || def->forward[type] == nullptr) {
      qv_compute_engine__msg(m, "Operation %s has no kernel for element type %s", name,
                             qv_compute_engine__type_name(type));
      return false;
    }
  }
  // Marks the variables this operation touches: -1 means no value slot, -2 means a slot is wanted.
  // The layout later turns -2 into a real offset, and offsets already assigned are left alone.
  for (uint32_t i = 0; i < (uint32_t)op.n_in + op.n_out; i++) {
    qv_compute_var_t &v = e->vars[(uint32_t)cells[i]];
    if (v.value_offset == -1) v.value_offset = -2;
  }
  return true;
}

// Stops at the first failing operation; changes made by earlier ones remain. An empty range
// succeeds.
bool propagate(qv_compute_engine_t *e, uint64_t first, uint64_t end, qv_machine_t *m, Chain &chain) {
  if (end > e->op_count) return false;
  for (uint64_t k = first; k < end; k++)
    if (!propagate_op(e, e->op_records[k], m, chain)) return false;
  return true;
}

// Rounds up to a multiple of `unit`, which must not be 0: offset 13 with unit 8 gives 20 / 8 * 8 =
// 16.
inline uint64_t align(uint64_t offset, uint64_t unit) { return (offset + unit - 1) / unit * unit; }

// Places `size` elements of `unit` bytes at the running offset.
inline int64_t place(uint64_t &offset, const qv_compute_var_t &v) {
  uint64_t unit = qv_core_tensor_descriptor__type_size(v.desc.type);
  offset = align(offset, unit);
  int64_t at = (int64_t)offset;
  offset += (uint64_t)(int64_t)v.desc.size * unit;
  return at;
}

}  // namespace

extern "C" {

bool qv_compute_engine__propagate_path(qv_compute_engine_t *e, uint64_t first, uint64_t end, qv_machine_t *m) {
  // The chain starts empty, so the path being entered is not on it. If that path calls itself, it
  // is entered once more before the cycle is noticed.
  Chain chain;
  chain.depth = 0;
  return propagate(e, first, end, m, chain);
}

// Walks a path and the paths it calls, reserving `arrays` consecutive copies of each optimized
// variable's size. `offset` counts from the start of the state region, while the stored positions
// count from the start of the block, so optimizer_state_start must be set beforehand.
void qv_compute_engine__alloc_optimizer_state(qv_compute_engine_t *e, uint64_t *offset, uint64_t first, uint64_t end,
                                              uint32_t arrays, uint32_t index, uint32_t depth) {
  // The depth limit ends the recursion if calls form a loop; nothing is reported.
  if (depth > kMaxCallDepth || end > e->op_count) return;
  for (uint64_t k = first; k < end; k++) {
    const qv_compute_op_t &op = e->op_records[k];
    const uint64_t *cells = e->cells + op.first;
    if (op.opcode == QV_COMPUTE_OP_CALL) {
      uint32_t callee = (uint32_t)cells[0];
      if (callee < e->path_count)
        qv_compute_engine__alloc_optimizer_state(e, offset, e->paths[callee].first_op, e->paths[callee].end_op,
                                                 arrays, index, depth + 1);
      continue;
    }
    for (uint32_t i = 0; i < (uint32_t)op.n_in + op.n_out; i++) {
      const qv_compute_var_t &v = e->vars[(uint32_t)cells[i]];
      if (v.varo < 0) continue;
      qv_compute_varo_t &r = e->varos[v.varo];
      // A state of -1 means not yet reserved, so a variable used by several operations gets one
      // reservation per optimizer index. Variables that share another's storage or have no
      // elements get none.
      if (r.state[index] != -1 || v.desc.bytes < 0 || v.desc.size <= 0) continue;
      uint64_t unit = qv_core_tensor_descriptor__type_size(v.desc.type);
      *offset = align(*offset, unit);
      r.state[index] = (int64_t)(e->optimizer_state_start + *offset);
      *offset += (uint64_t)v.desc.size * unit * arrays;
    }
  }
}

// Propagation must come first, because only variables marked -2 receive a value slot. With
// `allocate` false the plan and sizes are updated but the memory block is left as it is.
bool qv_compute_engine__layout(qv_compute_engine_t *e, uint32_t batch, qv_machine_t *m, bool allocate) {
  // A shape holds 32-bit signed extents: a larger batch would become a
  // negative extent, and its variables would be laid out without elements.
  if (batch > (uint32_t)INT32_MAX) {
    qv_compute_engine__msg(m, "Compute batch size %u is above %d", batch, INT32_MAX);
    return false;
  }
  // Batch dimensions and byte counts, checked in 64 bits.
  for (uint32_t i = 0; i < e->var_count; i++) {
    qv_compute_var_t &v = e->vars[i];
    if (v.desc.type >= QV_TENSOR_TYPE_COUNT) {
      qv_compute_engine__msg(m, "Compute var %u has no valid element type", i);
      return false;
    }
    if (v.desc.batchDim >= 0 && v.desc.batchDim < v.desc.nb_dim) {
      v.desc.shape[v.desc.batchDim] = (int32_t)batch;
      int64_t size = 1;
      // The loop stops as soon as the limit is passed, so the 64-bit product cannot overflow on
      // the next extent. Negative extents count as 0. Shape [batch, 10] at batch 32 gives 320
      // elements.
      for (int32_t k = 0; k < v.desc.nb_dim; k++) {
        size *= v.desc.shape[k] < 0 ? 0 : v.desc.shape[k];
        if (size > QV_COMPUTE_MAX_VAR_SIZE) break;
      }
      if (size > QV_COMPUTE_MAX_VAR_SIZE) {
        qv_compute_engine__msg(m, "Compute var %u would hold more than %lld elements at batch size %u", i,
                               (long long)QV_COMPUTE_MAX_VAR_SIZE, batch);
        return false;
      }
      v.desc.size = (int32_t)size;
    }
    if (v.desc.size < 0) v.desc.size = 0;
    // Only a byte count of 0 is filled in; a negative one is a reference to another variable and
    // has to survive.
    if (v.desc.bytes == 0) v.desc.bytes = v.desc.size * (int32_t)qv_core_tensor_descriptor__type_size(v.desc.type);
  }
  e->batch_size = batch;
  e->max_batch_size = batch;

  // Each optimizer uses its own index into the per-variable state array, so the count is checked
  // before any index is handed out.
  uint32_t optimizing = 0;
  for (uint32_t p = 0; p < e->path_count; p++)
    if (e->paths[p].optimizer != QV_COMPUTE_OPTIMIZER_NONE) optimizing++;
  if (optimizing > QV_COMPUTE_MAX_OPTIMIZERS) {
    qv_compute_engine__msg(m, "A model can have at most %u sequence layers with an optimizer, this one has %u",
                           QV_COMPUTE_MAX_OPTIMIZERS, optimizing);
    return false;
  }

  uint64_t offset = 0;
  e->values_start = 0;
  for (uint32_t i = 0; i < e->var_count; i++) {
    qv_compute_var_t &v = e->vars[i];
    if (v.desc.bytes < 0) {
      // A negative byte count names the variable whose storage is shared: -3 means variable 3. The
      // target must own its storage, so references are not followed through one another.
      uint32_t target = (uint32_t)(-(int64_t)v.desc.bytes);
      if (target < e->var_count && e->vars[target].desc.bytes >= 0) {
        v.value_offset = e->vars[target].value_offset;
        v.grad_offset = e->vars[target].grad_offset;
      }
    } else if (!v.is_const && !v.proxy && v.varo < 0 && v.value_offset == -2) {
      v.value_offset = place(offset, v);
    }
  }
  offset = align(offset, 8);
  e->optimized_values_start = offset;
  for (uint32_t i = 0; i < e->var_count; i++) {
    qv_compute_var_t &v = e->vars[i];
    if (!v.is_const && !v.proxy && v.desc.bytes >= 0 && v.varo >= 0 && v.value_offset == -2)
      v.value_offset = place(offset, v);
  }
  offset = align(offset, 8);
  e->constants_start = offset;
  for (uint32_t i = 0; i < e->var_count; i++) {
    qv_compute_var_t &v = e->vars[i];
    if (v.is_const && !v.proxy && v.desc.bytes >= 0 && v.varo < 0 && v.value_offset == -2)
      v.value_offset = place(offset, v);
  }
  offset = align(offset, 8);
  // Values, optimized values and constants end here. A forward-only engine allocates just this
  // part plus the workspace, so gradients and later regions must stay behind it.
  uint64_t forward_size = offset;
  e->grads_start = offset;
  for (uint32_t i = 0; i < e->var_count; i++) {
    qv_compute_var_t &v = e->vars[i];
    if (!v.is_const && !v.proxy && v.desc.bytes >= 0 && v.varo < 0 && v.with_grad) v.grad_offset = place(offset, v);
  }
  // Wanted slots that no region supplied, such as those of proxies, go back to -1 so that -2 does
  // not outlive the layout.
  for (uint32_t i = 0; i < e->var_count; i++)
    if (e->vars[i].value_offset == -2) e->vars[i].value_offset = -1;
  offset = align(offset, 8);
  e->optimized_grads_start = offset;
  for (uint32_t i = 0; i < e->var_count; i++) {
    qv_compute_var_t &v = e->vars[i];
    if (!v.is_const && !v.proxy && v.desc.bytes >= 0 && v.varo >= 0 && v.with_grad) v.grad_offset = place(offset, v);
  }
  offset = align(offset, 8);
  e->optimizer_state_start = offset;
  uint64_t state = 0;
  int32_t j = 0;
  for (uint32_t p = 0; p < e->path_count; p++) {
    qv_compute_path_t &path = e->paths[p];
    if (path.optimizer == QV_COMPUTE_OPTIMIZER_NONE) continue;
    // Indices count only paths with an optimizer: for none, A, none, B they are 0 for A and 1 for
    // B. An optimizer that needs no state arrays still takes an index.
    path.optimizer_index = j;
    uint32_t arrays = qv_compute_engine__optimizer_arrays(path.optimizer);
    if (arrays > 0)
      qv_compute_engine__alloc_optimizer_state(e, &state, path.first_op, path.end_op, arrays, (uint32_t)j, 0);
    j++;
  }
  offset += align(state, 8);
  e->counters_start = offset;
  for (uint32_t p = 0; p < e->path_count; p++)
    if (e->paths[p].counter >= 0) offset += QV_COMPUTE_COUNTERS_BYTES;

  int64_t workspace = qv_compute_backend_cpu__workspace(e);
  if (workspace < 0) workspace = 0;
  // The full size is tested even for a forward-only engine. As `used` is never above `offset`,
  // passing the first test also keeps the subtraction in the second from wrapping around.
  uint64_t used = e->forward_only ? forward_size : offset;
  if (offset > QV_COMPUTE_MAX_MEMORY || (uint64_t)workspace > QV_COMPUTE_MAX_MEMORY - used) {
    qv_compute_engine__msg(m, "ComputeEngine memory of %" PRIu64 " bytes is above the limit of %llu bytes",
                           used + (uint64_t)workspace, (unsigned long long)QV_COMPUTE_MAX_MEMORY);
    return false;
  }
  e->forward_size = forward_size;
  e->full_size = offset;
  if (!allocate) return true;

  uint64_t needed = used + (uint64_t)workspace;
  // A block that is already large enough is kept, so a smaller layout does not shrink it.
  if (e->memory == nullptr || e->memory_size < needed) {
    if (!qv_compute_engine__replace_memory(e, needed, m)) {
      if (m != nullptr) m->error_code = QV_ERROR_WRONG_STATE;
      qv_compute_engine__msg(m, "ComputeEngine memory of %" PRIu64 " bytes could not be allocated", needed);
      return false;
    }
    // A new block comes zeroed: its pages are left untouched until used.
    return true;
  }
  // A reused block still holds old data, so its whole size is cleared, not only the part needed
  // now, to match the state of a new block.
  qv_compute_backend_cpu__zero(e->memory, e->memory_size, m);
  return true;
}

}  // extern "C"
