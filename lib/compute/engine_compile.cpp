// Compiling a ComputeModel: one path per layer, the layers' own variables
// and operations, the bindings and calls of the sequence layers with their
// optimizer settings, propagation over every runnable path and the memory
// plan; and the search of the largest batch that fits a byte budget.
#include <cmath>
#include <cstring>

#include "lib/compute/engine_internal.h"
#include "qv/array.h"

namespace {

// One setting of an optimizer. read_optimizer takes it from the object's field, else from the
// static def_static, else from def, and copies it as a double to byte offset of the path, so the
// offset must belong to a double member.
struct OptimizerParam {
  const char *field;
  const char *def_static;
  size_t offset;  // into qv_compute_path_t
  double def;
};

// An optimizer kind with its own defaults. Unused slots of params are zero-filled by the
// initializer, and the null field name they hold ends the list; a kind with a fourth setting needs
// a larger array.
struct OptimizerType {
  const char *name;
  uint32_t kind;
  double learning_rate;
  OptimizerParam params[3];
};

#define QV_PATH_FIELD(f) offsetof(qv_compute_path_t, f)

// Looked up by exact type, so a type derived from one of these is not found. The numbers are the
// last fallback and replace what init_path stored: an Ftrl optimizer with neither field nor static
// gets lambda1 0.0, while a path without optimizer keeps 0.01.
const OptimizerType kOptimizers[] = {
    {"ComputeOptimizerAdaDelta", QV_COMPUTE_OPTIMIZER_ADADELTA, 0.001,
     {{"decay_rate", "decay_rate_def", QV_PATH_FIELD(adadelta_decay_rate), 0.95},
      {"smooth_epsilon", "smooth_epsilon_def", QV_PATH_FIELD(smooth_epsilon), 1e-07}}},
    {"ComputeOptimizerAdaGrad", QV_COMPUTE_OPTIMIZER_ADAGRAD, 0.001,
     {{"initial_accumulator", "initial_accumulator_def", QV_PATH_FIELD(initial_accumulator), 0.1},
      {"smooth_epsilon", "smooth_epsilon_def", QV_PATH_FIELD(smooth_epsilon), 1e-07}}},
    {"ComputeOptimizerAdam", QV_COMPUTE_OPTIMIZER_ADAM, 0.001,
     {{"beta1", "beta1_def", QV_PATH_FIELD(beta1), 0.9},
      {"beta2", "beta2_def", QV_PATH_FIELD(beta2), 0.999},
      {"smooth_epsilon", "smooth_epsilon_def", QV_PATH_FIELD(smooth_epsilon), 1e-07}}},
    {"ComputeOptimizerAdaMax", QV_COMPUTE_OPTIMIZER_ADAMAX, 0.001,
     {{"beta1", "beta1_def", QV_PATH_FIELD(beta1), 0.9},
      {"beta2", "beta2_def", QV_PATH_FIELD(beta2), 0.999},
      {"smooth_epsilon", "smooth_epsilon_def", QV_PATH_FIELD(smooth_epsilon), 1e-07}}},
    {"ComputeOptimizerFtrl", QV_COMPUTE_OPTIMIZER_FTRL, 0.001,
     {{"lambda1", "lambda1_def", QV_PATH_FIELD(ftrl_lambda1), 0.0},
      {"lambda2", "lambda2_def", QV_PATH_FIELD(ftrl_lambda2), 0.0},
      {"beta", "beta_def", QV_PATH_FIELD(ftrl_beta), 0.0}}},
    {"ComputeOptimizerNadam", QV_COMPUTE_OPTIMIZER_NADAM, 0.001,
     {{"beta1", "beta1_def", QV_PATH_FIELD(beta1), 0.9},
      {"beta2", "beta2_def", QV_PATH_FIELD(beta2), 0.999},
      {"smooth_epsilon", "smooth_epsilon_def", QV_PATH_FIELD(smooth_epsilon), 1e-07}}},
    {"ComputeOptimizerRmsProp", QV_COMPUTE_OPTIMIZER_RMSPROP, 0.001,
     {{"decay_rate", "decay_rate_def", QV_PATH_FIELD(decay_rate), 0.9},
      {"smooth_epsilon", "smooth_epsilon_def", QV_PATH_FIELD(smooth_epsilon), 1e-07}}},
    {"ComputeOptimizerSgd", QV_COMPUTE_OPTIMIZER_SGD, 0.01, {}},
    {"ComputeOptimizerMomentum", QV_COMPUTE_OPTIMIZER_MOMENTUM, 0.001,
     {{"decay_rate", "decay_rate_def", QV_PATH_FIELD(decay_rate), 0.9}}},
    {"ComputeOptimizerNesterov", QV_COMPUTE_OPTIMIZER_NESTEROV, 0.001,
     {{"decay_rate", "decay_rate_def", QV_PATH_FIELD(decay_rate), 0.9}}},
};

// The zeroing also clears has_proxies and the optimizer kind, so a layer counts as runnable on its
// own until its compiler says otherwise. The settings below hold for a path without an optimizer.
void init_path(qv_compute_path_t &p, uint32_t op_count, uint32_t name, uint32_t type) {
  memset(&p, 0, sizeof p);
  p.optimizer_index = -1;
  // The range of operations is half-open and starts empty. With 3 operations in the tables both
  // ends are 3; a layer that then adds 2 ends at 5 and owns operations 3 and 4.
  p.first_op = op_count;
  p.end_op = op_count;
  p.name = name;
  p.layer_type = type;
  p.learning_rate = 0.001;
  p.decay_rate = 0.999;
  p.adadelta_decay_rate = 0.95;
  p.ftrl_beta = 1.0;
  p.ftrl_lambda1 = 0.01;
  p.beta1 = 0.9;
  p.beta2 = 0.999;
  p.initial_accumulator = 0.1;
  p.smooth_epsilon = 1e-07;
  p.counter = -1;
}

// Null keeps the defaults of init_path and counts as success. A value that is no object, or an
// object whose type is not in kOptimizers, fails the compile.
bool read_optimizer(const qv_compute_reader_t *r, uint64_t v, qv_type_t tag, qv_compute_path_t &p) {
  if (tag == QV_NULL) return true;
  uint32_t type = qv_compute_reader__type_of(v, tag);
  if (type == 0) return false;
  const qv_object_t *o = reinterpret_cast<const qv_object_t *>(v);
  for (const OptimizerType &t : kOptimizers) {
    if (qv_compute_reader__type(r, t.name) != type) continue;
    p.optimizer = t.kind;
    p.learning_rate = qv_compute_reader__f64_or_static(r, o, "learning_rate", "learning_rate_def", t.learning_rate);
    for (const OptimizerParam &param : t.params) {
      if (param.field == nullptr) break;
      double value = qv_compute_reader__f64_or_static(r, o, param.field, param.def_static, param.def);
      memcpy(reinterpret_cast<uint8_t *>(&p) + param.offset, &value, sizeof value);
    }
    return true;
  }
  return false;
}

// The text of a symbol, for messages.
const char *symbol_text(const qv_compute_reader_t *r, uint32_t id) {
  const qv_program_symbol_t *s = id == 0 ? nullptr : qv_program__get_symbol(r->machine->program, id);
  return s == nullptr ? "" : s->bytes;
}

// The calls of one sequence layer: bindings then the call of each layer.
bool compile_seq(qv_compute_engine_t *e, const qv_compute_reader_t *r, const qv_object_t *layer, uint32_t path) {
  uint64_t v;
  qv_type_t tag;
  qv_compute_reader__field(r, layer, "optimizer", &v, &tag);
  if (!read_optimizer(r, v, tag, e->paths[path])) return false;
  qv_core_array *calls = qv_compute_reader__array(r, layer, "calls");
  if (calls == nullptr) return false;
  uint32_t call_type = qv_compute_reader__type(r, "ComputeLayerCall");
  uint32_t binding_type = qv_compute_reader__type(r, "ComputeBinding");
  for (uint32_t c = 0; c < calls->size; c++) {
    const qv_core_array_cell_t &cell = calls->cells[c];
    // Without the test for 0, a program lacking ComputeLayerCall would let a value that is no
    // object through, since both ids would be 0.
    if (call_type == 0 || qv_compute_reader__type_of(cell.payload, (qv_type_t)cell.tag) != call_type) return false;
    const qv_object_t *call = reinterpret_cast<const qv_object_t *>(cell.payload);
    qv_compute_reader__field(r, call, "layer_name", &v, &tag);
    uint32_t called = qv_compute_reader__symbol_of(v, tag);
    // The first loop of compile_tables has made a path for every layer by now, so a sequence may
    // call a layer that stands after it in the model.
    int64_t callee = called == 0 ? -1 : qv_compute_engine__find_path(e, called);
    if (callee < 0) {
      qv_compute_engine__msg(r->machine, "Sequence \"%s\" calls layer \"%s\", which the model does not hold",
                             symbol_text(r, e->paths[path].name), symbol_text(r, called));
      return false;
    }
    qv_core_array *bindings = qv_compute_reader__array(r, call, "bindings");
    if (bindings == nullptr) return false;
    for (uint32_t b = 0; b < bindings->size; b++) {
      const qv_core_array_cell_t &bc = bindings->cells[b];
      if (binding_type == 0 || qv_compute_reader__type_of(bc.payload, (qv_type_t)bc.tag) != binding_type)
        return false;
      const qv_object_t *binding = reinterpret_cast<const qv_object_t *>(bc.payload);
      uint32_t names[3];
      const char *fields[3] = {"src_layer_name", "src_var_name", "target_var_name"};
      for (int k = 0; k < 3; k++) {
        qv_compute_reader__field(r, binding, fields[k], &v, &tag);
        names[k] = qv_compute_reader__symbol_of(v, tag);
        if (names[k] == 0) return false;
      }
      int64_t target = qv_compute_engine__find_var(e, called, names[2]);
      int64_t source = qv_compute_engine__find_var(e, names[0], names[1]);
      if (target < 0 || source < 0) {
        bool src = source < 0;
        qv_compute_engine__msg(r->machine,
                               "Sequence \"%s\" binds variable \"%s\" of layer \"%s\", which the model does not hold",
                               symbol_text(r, e->paths[path].name), symbol_text(r, src ? names[1] : names[2]),
                               symbol_text(r, src ? names[0] : called));
        return false;
      }
      uint32_t in[1] = {(uint32_t)source};
      uint32_t out[1] = {(uint32_t)target};
      if (qv_compute_engine__add_op(e, QV_COMPUTE_OP_BIND, in, 1, out, 1, nullptr, 0) < 0) return false;
      // A binding may target a proxy alone. The operation is already in the table when this fails;
      // it is dropped when the next compile_tables sets op_count back to 0.
      if (e->vars[target].proxy == 0) {
        qv_compute_engine__msg(r->machine, "Compute var linking error: target.var is not proxy");
        return false;
      }
    }
    // The call carries the index of the callee's path, not its range of operations, because a
    // called sequence may get its range later in the second loop.
    uint64_t consts[1] = {(uint64_t)callee};
    if (qv_compute_engine__add_op(e, QV_COMPUTE_OP_CALL, nullptr, 0, nullptr, 0, consts, 1) < 0) return false;
  }
  return true;
}

// Fills the tables in two passes: first a path for every layer, with the variables and operations
// of the layers that are no sequences, then the operations of the sequences. On false the tables
// may be left partly filled.
bool compile_tables(qv_compute_engine_t *e, qv_object_t *model, qv_machine_t *m) {
  qv_compute_reader_t reader{m, m->program};
  const qv_compute_reader_t *r = &reader;
  // Nothing of an earlier layout stays usable while the tables change.
  e->forward_size = UINT64_MAX;
  e->full_size = UINT64_MAX;
  e->op_count = 0;
  e->var_count = 0;
  e->varo_count = 0;
  e->path_count = 0;
  e->cell_count = 0;
  qv_compute_engine_map__clear(&e->map);
  if (model == nullptr) return false;
  qv_core_array *layers = qv_compute_reader__array(r, model, "layers");
  if (layers == nullptr) return false;
  uint32_t seq_type = qv_compute_reader__type(r, "ComputeLayerSeq");

  for (uint32_t i = 0; i < layers->size; i++) {
    const qv_core_array_cell_t &cell = layers->cells[i];
    uint32_t type = qv_compute_reader__type_of(cell.payload, (qv_type_t)cell.tag);
    if (type == 0) return false;
    qv_object_t *layer = reinterpret_cast<qv_object_t *>(cell.payload);
    uint64_t v;
    qv_type_t tag;
    qv_compute_reader__field(r, layer, "name", &v, &tag);
    uint32_t name = qv_compute_reader__symbol_of(v, tag);
    if (name == 0) {
      qv_compute_engine__msg(m, "Layer %u of the model has no name", i);
      return false;
    }
    if (qv_compute_engine__find_path(e, name) >= 0) {
      qv_compute_engine__msg(m, "Two layers of the model are named \"%s\"", symbol_text(r, name));
      return false;
    }
    int64_t p = qv_compute_engine__create_path_offset(e);
    if (p < 0) return false;
    init_path(e->paths[p], e->op_count, name, type);
    if (!qv_compute_engine_map__put(&e->map, qv_compute_engine_map__hash_off(name), (uint64_t)p, name)) return false;
    // Sequences wait for the second loop: the layers and variables they refer to may not exist
    // yet.
    if (type != seq_type && qv_compute_engine__compile_layer(e, r, layer, name, (uint32_t)p) != 0) return false;
    e->paths[p].counter = -1;
    e->paths[p].end_op = e->op_count;
  }
  // Numbers the sequences in model order; other layers keep -1. For the layers A, S, B, T with S
  // and T sequences, S gets 0 and T gets 1.
  int32_t counters = 0;
  for (uint32_t i = 0; i < layers->size; i++) {
    const qv_core_array_cell_t &cell = layers->cells[i];
    qv_object_t *layer = reinterpret_cast<qv_object_t *>(cell.payload);
    uint64_t v;
    qv_type_t tag;
    qv_compute_reader__field(r, layer, "name", &v, &tag);
    int64_t p = qv_compute_engine__find_path(e, qv_compute_reader__symbol_of(v, tag));
    if (p < 0) return false;
    if (layer->type != seq_type) continue;
    // The start set by init_path may be out of date by now, since layers further down the model
    // have added their operations after it.
    e->paths[p].first_op = e->op_count;
    if (!compile_seq(e, r, layer, (uint32_t)p)) return false;
    e->paths[p].end_op = e->op_count;
    e->paths[p].counter = counters++;
  }
  return true;
}

}  // namespace

extern "C" {

// The steps depend on one another: the tables give the operations, propagation settles the element
// types, the fills need those types, and the layout comes last. allocate goes on to the layout;
// compute_max_batch passes false while probing and true for the final compile.
bool qv_compute_engine__compile(qv_compute_engine_t *e, qv_object_t *model, uint32_t batch, qv_machine_t *m,
                                bool allocate) {
  if (!compile_tables(e, model, m)) return false;
  e->values_start = e->optimized_values_start = e->constants_start = e->grads_start = 0;
  e->optimized_grads_start = e->optimizer_state_start = e->counters_start = 0;
  for (uint32_t i = 0; i < e->var_count; i++) {
    e->vars[i].desc.bytes = 0;
    e->vars[i].value_offset = -1;
    e->vars[i].grad_offset = -1;
  }
  for (uint32_t i = 0; i < e->varo_count; i++)
    for (int64_t &s : e->varos[i].state) s = -1;
  for (uint32_t p = 0; p < e->path_count; p++) {
    const qv_compute_path_t &path = e->paths[p];
    // The proxies of a path stand for variables that are unknown until a sequence binds them, so
    // such a path is not propagated on its own.
    if (path.has_proxies == 0 && !qv_compute_engine__propagate_path(e, path.first_op, path.end_op, m)) return false;
  }
  qv_compute_engine__convert_fills(e);
  return qv_compute_engine__layout(e, batch, m, allocate);
}

// Skips fills with a single constant, such as the zero fills of the LSTM states. Running it twice
// changes nothing, since converted fills are marked NONE.
void qv_compute_engine__convert_fills(qv_compute_engine_t *e) {
  for (uint32_t k = 0; k < e->op_count; k++) {
    const qv_compute_op_t &op = e->op_records[k];
    if (op.opcode != QV_COMPUTE_OP_FILL || op.n_const < 2) continue;
    // An operation's cells hold its inputs, then its outputs, then its constants. With first 10,
    // one input and no output, the value is cell 11 and its kind cell 12.
    uint64_t *cells = e->cells + op.first + op.n_in + op.n_out;
    const uint8_t type = e->vars[(uint32_t)e->cells[op.first]].desc.type;
    const bool floating = type == QV_TENSOR_F32 || type == QV_TENSOR_F64;
    if (cells[1] == QV_COMPUTE_FILL_INT && floating) {
      // Both float types get the value as a double: an int 3 becomes the bits of 3.0, for F32 too.
      double d = (double)(int64_t)cells[0];
      memcpy(&cells[0], &d, sizeof d);
    } else if (cells[1] == QV_COMPUTE_FILL_FLOAT && (type == QV_TENSOR_I32 || type == QV_TENSOR_I64)) {
      // As a float stored into an integer tensor: truncated toward zero,
      // the smallest value of the type when out of its range or NaN.
      double d;
      memcpy(&d, &cells[0], sizeof d);
      int64_t i;
      if (type == QV_TENSOR_I64) {
        // Casting a double outside the range of int64 is undefined in C++, so the range is tested
        // first. 2^63 itself is already too large, and NaN fails both comparisons.
        i = d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? (int64_t)d : INT64_MIN;
      } else {
        // The lower bound is one below INT32_MIN and exclusive, because the cast drops the
        // fraction: -2147483648.5 still gives -2147483648, and 2147483647.9 gives 2147483647.
        i = d > -2147483649.0 && d < 2147483648.0 ? (int64_t)(int32_t)d : INT32_MIN;
      }
      cells[0] = (uint64_t)i;
    }
    cells[1] = QV_COMPUTE_FILL_NONE;
  }
}

// The sizes for batches 1 and 2 give a linear estimate, which is grown or halved until one batch
// that fits and one that does not enclose the answer; bisection closes the gap. This relies on the
// size not shrinking as the batch grows. out is written on success alone, and forward_only stays
// set on the engine.
bool qv_compute_engine__compute_max_batch(qv_compute_engine_t *e, qv_object_t *model, qv_machine_t *m,
                                          uint64_t capacity, bool forward_only, uint32_t *out) {
  e->forward_only = forward_only ? 1 : 0;
  uint32_t mark = m->error_msg.size;
  // A probing compile that fails counts as too large; its messages go.
  auto size_at = [&](uint64_t batch, uint64_t *size) {
    if (batch == 0 || batch > (uint64_t)INT32_MAX) return false;
    bool ok = qv_compute_engine__compile(e, model, (uint32_t)batch, m, false);
    if (!ok) {
      m->error_msg.size = mark;
      m->error_code = QV_ERROR_NONE;
      return false;
    }
    *size = qv_compute_engine__used_size(e);
    return true;
  };
  uint64_t s1 = 0, s2 = 0;
  if (!qv_compute_engine__compile(e, model, 1, m, false)) return false;
  s1 = qv_compute_engine__used_size(e);
  if (capacity < s1) {
    qv_machine__error(m, QV_ERROR_WRONG_STATE, "Even batch size of 1 doesn't fit in targeted memory");
    return false;
  }
  uint64_t answer = 1;
  if (size_at(2, &s2)) {
    // Equal sizes would also make the step d below 0, and the estimate divides by it.
    if (s2 == s1) {
      qv_machine__error(m, QV_ERROR_WRONG_STATE, "ComputeEngine is independent of batch size! can't compile");
      return false;
    }
    if (s2 <= capacity) {
      uint64_t d = s2 - s1;
      // Extrapolates a straight line through the two sizes. With s1 100, s2 150 and capacity 1000,
      // d is 50 and hi is 850 / 50 + 2 = 19, which on that line takes exactly 100 + 18 * 50 =
      // 1000.
      uint64_t hi = (capacity - s2) / d + 2;
      if (hi > (uint64_t)INT32_MAX) hi = (uint64_t)INT32_MAX;
      uint64_t shi = 0;
      while (hi > 2 && !size_at(hi, &shi)) hi /= 2;
      if (hi <= 2) {
        hi = 2;
        shi = s2;
      }
      // After the search below, fit is a batch that fits and big one that does not. big 0 means
      // that a batch filling the capacity exactly was found, with nothing left to bisect.
      uint64_t fit = hi, big = 0;
      if (shi == capacity) {
        answer = hi;
      } else {
        if (shi < capacity) {
          for (;;) {
            // Grows by a tenth: 19 gives 20. Below 10 the floor gives hi back, as 5 gives 5, so
            // the next line adds 1 to keep the loop moving.
            uint64_t lo = (uint64_t)std::floor((double)hi * 1.1);
            if (lo == hi) lo = hi + 1;
            uint64_t slo = 0;
            if (!size_at(lo, &slo) || slo > capacity) {
              fit = hi;
              big = lo;
              break;
            }
            hi = lo;
            if (slo == capacity) {
              big = 0;
              fit = lo;
              break;
            }
          }
        } else {
          for (;;) {
            uint64_t remembered = hi;
            hi /= 2;
            uint64_t sh = 0;
            if (hi <= 2) {
              fit = 2;
              big = remembered;
              break;
            }
            if (size_at(hi, &sh) && sh <= capacity) {
              fit = hi;
              big = sh == capacity ? 0 : remembered;
              break;
            }
          }
        }
        // Keeps fit fitting and big too large, so mid lies strictly between them and the gap
        // shrinks until they are neighbours. With 20 and 23 it tries 21, then 22 if 21 fits.
        while (big != 0 && big - fit > 1) {
          uint64_t mid = (fit + big) / 2;
          uint64_t sm = 0;
          if (!size_at(mid, &sm) || sm > capacity) {
            big = mid;
          } else if (sm == capacity) {
            fit = mid;
            break;
          } else {
            fit = mid;
          }
        }
        answer = fit;
      }
    }
  }
  m->error_msg.size = mark;
  // The probes left the tables of the last batch tried, which need not be the answer, so the model
  // is compiled once more, now with allocation.
  if (!qv_compute_engine__compile(e, model, (uint32_t)answer, m, true)) return false;
  *out = (uint32_t)answer;
  return true;
}

}  // extern "C"
