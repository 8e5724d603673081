// The natives and type hooks of ComputeEngine and ComputeState: compiling a
// model, running and training its layers, views of its variables, and the
// state (optimized values and constants) copied to and from ComputeState
// objects and base64url text.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/base64.h"
#include "lib/compute/engine_internal.h"
#include "lib/core/native.h"
#include "qv/algebra_types.h"
#include "qv/codec.h"
#include "qv/compute_engine.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/tensor.h"

namespace {

// The header must stay first, because pointers to the object and to the State are cast into each
// other. The buffer belongs to the State: capacity is its allocated size, which the free call
// needs, and length counts the state's bytes without the zero byte written after them.
struct State {
  qv_object_t header;
  uint8_t *bytes;
  uint32_t capacity;
  uint32_t length;
};

// The smallest power of two that is not below n: 103 gives 128, 64 gives 64 and 0 gives 1. The
// loop ends only for n up to 2^63, which the sums of 32-bit lengths passed here never reach.
uint64_t power_of_two_above(uint64_t n) {
  uint64_t c = 1;
  while (c < n) c <<= 1;
  return c;
}

qv_compute_engine_t *self(qv_machine_t *m) { return reinterpret_cast<qv_compute_engine_t *>(qv_native__self(m)); }

void fail(qv_machine_t *m, uint32_t code, const char *message) { qv_machine__error(m, code, message); }

// The symbol id of a name argument; error 5 (no message) when the String
// is not a constant of the program.
bool name_arg(qv_machine_t *m, uint32_t i, uint32_t *symbol) {
  *symbol = qv_compute_reader__symbol_of(qv_native__arg(m, i), qv_native__arg_tag(m, i));
  if (*symbol == 0) {
    fail(m, QV_ERROR_WRONG_PARAM_TYPE, nullptr);
    return false;
  }
  return true;
}

// Whether the memory block holds the layout the engine runs with: the
// values (and, for training, the gradients, state and counters) and the
// workspace after them.
bool ready(qv_compute_engine_t *e, qv_machine_t *m, bool training, const char *what) {
  // The sizes are tested against UINT64_MAX before the sum below, where adding a workspace to that
  // value would wrap to a small need and pass.
  if (e->memory == nullptr || e->forward_size == UINT64_MAX || e->full_size == UINT64_MAX) {
    qv_machine__error(m, QV_ERROR_WRONG_STATE, "ComputeEngine is not compiled");
    return false;
  }
  if (training && e->forward_only) {
    qv_machine__error(m, QV_ERROR_WRONG_STATE, "ComputeEngine is configured forward-only: ");
    qv_buffer__add_cstr(&m->error_msg, what);
    qv_buffer__add_cstr(&m->error_msg, " needs gradients");
    return false;
  }
  int64_t w = qv_compute_backend_cpu__workspace(e);
  // A negative workspace counts as no extra room. With a full size of 900 and a workspace of 200,
  // training needs 1100 bytes, so a block of 1000 is refused.
  uint64_t need = (training ? e->full_size : qv_compute_engine__used_size(e)) + (uint64_t)(w < 0 ? 0 : w);
  if (e->memory_size < need) {
    qv_machine__error(m, QV_ERROR_WRONG_STATE, "ComputeEngine was compiled forward-only: compile it again for ");
    qv_buffer__add_cstr(&m->error_msg, what);
    return false;
  }
  return true;
}

// The error with the message followed by the refused number.
void out_of_range(qv_machine_t *m, uint32_t code, const char *message, int64_t value) {
  // The message has to be set first, as the digits are appended to the machine's error text.
  fail(m, code, message);
  char digits[24];
  snprintf(digits, sizeof digits, "%lld", (long long)value);
  qv_buffer__add_cstr(&m->error_msg, digits);
}

// Bits for the checks argument of layer(), which may be combined: kRunnable refuses a layer with
// proxies, kSequence one whose counter index is negative.
enum { kRunnable = 1, kSequence = 2 };

// The layer named by argument 0 with the checks of the native.
qv_compute_path_t *layer(qv_machine_t *m, qv_compute_engine_t *e, uint32_t checks) {
  uint32_t symbol;
  if (!name_arg(m, 0, &symbol)) return nullptr;
  int64_t p = qv_compute_engine__find_path(e, symbol);
  if (p < 0) {
    fail(m, QV_ERROR_WRONG_STATE, "var name not found");
    return nullptr;
  }
  // Points into the engine's own path array, so a caller can get the path's index back by
  // subtracting e->paths, as derive does.
  qv_compute_path_t *path = &e->paths[p];
  if ((checks & kRunnable) && path->has_proxies) {
    fail(m, QV_ERROR_WRONG_STATE, "layer contains proxies");
    return nullptr;
  }
  if ((checks & kSequence) && path->counter < 0) {
    fail(m, QV_ERROR_WRONG_STATE, "only valid on seq layer");
    return nullptr;
  }
  return path;
}

// The checks shared by the natives that use a layer's counters. It demands a memory block large
// enough for training, so a forward-only engine is refused here. On null the error is already set
// and the caller just returns.
qv_compute_path_counters_t *counters_of(qv_machine_t *m, qv_compute_engine_t *e, qv_compute_path_t *path,
                                        const char *what) {
  if (!ready(e, m, true, what)) return nullptr;
  qv_compute_path_counters_t *c = qv_compute_engine__counters(e, path);
  if (c == nullptr) fail(m, QV_ERROR_WRONG_STATE, "ComputeEngine has no counters for this layer");
  return c;
}

// A view of the variable's values or gradient, or null.
void view(qv_machine_t *m, bool grad) {
  qv_compute_engine_t *e = self(m);
  uint32_t layer_symbol, var_symbol;
  if (!name_arg(m, 0, &layer_symbol) || !name_arg(m, 1, &var_symbol)) return;
  int64_t index = qv_compute_engine__find_var(e, layer_symbol, var_symbol);
  if (index < 0) {
    fail(m, QV_ERROR_WRONG_STATE, "var name not found");
    return;
  }
  const qv_compute_var_t &v = e->vars[index];
  int64_t offset = grad ? v.grad_offset : v.value_offset;
  uint64_t unit = qv_core_tensor_descriptor__type_size(v.desc.type);
  // The end of the memory that a view may reach.
  uint64_t limit = grad && e->forward_only ? e->forward_size : e->memory_size;
  // A variable without usable storage gives a null result, not an error: a proxy, an engine
  // without memory, a range past the limit, or a gradient while the engine is forward-only. The
  // sign tests come before the casts to unsigned, where a negative offset or size would turn into
  // a huge number.
  if (v.proxy || offset < 0 || e->memory == nullptr || v.desc.size < 0 ||
      (uint64_t)offset + (uint64_t)v.desc.size * unit > limit || (grad && e->forward_only)) {
    qv_native__result_null(m);
    return;
  }
  qv_object_t *obj = qv_core_Tensor__create();
  if (obj == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  qv_core_tensor_t *t = reinterpret_cast<qv_core_tensor_t *>(obj);
  // The descriptor is copied, so a later resize of the engine does not change the shape of a view
  // handed out earlier.
  t->descriptor = v.desc;
  // The view's byte count is the room it has in the engine memory.
  t->descriptor.bytes = (int32_t)((uint64_t)v.desc.size * unit);
  t->data = e->memory + offset;
  // The tensor's data lies inside the engine's memory block and is not a copy. The view therefore
  // records the engine and marks it, and writes through either one are seen by the other.
  t->view_of = &e->header;
  qv_object__mark(&e->header);
  qv_native__result_new(m, obj);
}

// The state is the stretch of engine memory from optimized_values_start up to grads_start: with
// starts at 64 and 1024 it has 960 bytes. Without memory, or with the two starts in reverse order,
// it is empty. The natives that save and load the state all take their length from here, so they
// agree on the range.
uint32_t state_length(const qv_compute_engine_t *e) {
  return e->memory == nullptr || e->grads_start < e->optimized_values_start
             ? 0
             : (uint32_t)(e->grads_start - e->optimized_values_start);
}

// Argument 0 as a ComputeState. The type is checked before the cast, and null means that the error
// is already set.
State *state_arg(qv_machine_t *m) {
  qv_object_t *o = qv_native__object_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0), qv_compute_ComputeState);
  if (o == nullptr) fail(m, QV_ERROR_WRONG_PARAM_TYPE, nullptr);
  return reinterpret_cast<State *>(o);
}

// The base64url text of n bytes as a new String result.
void text_result(qv_machine_t *m, const uint8_t *bytes, uint64_t n) {
  uint64_t room = qv_crypto__base64url_encode_len(n);
  // Short texts are encoded in the machine's scratch space, longer ones in a buffer that is freed
  // below with the same size. The String is created from the text before that buffer goes.
  char *text = room <= QV_MACHINE_SCRATCH_BYTES ? reinterpret_cast<char *>(m->scratch)
                                                : static_cast<char *>(qv_malloc_tls((size_t)room));
  if (text == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  // An empty state skips the encoder, so bytes may be null when n is 0.
  uint64_t written = n == 0 ? 0 : qv_crypto__base64url_encode(bytes, n, text);
  qv_object_t *s = qv_core_string__try_create_from(text, written);
  if (text != reinterpret_cast<char *>(m->scratch)) qv_free_tls(text, (size_t)room);
  if (s == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  qv_native__result_new(m, s);
}

// Sets an Int field found by name in the object's type. It returns false when the program has no
// such symbol, when the type has no such field or when the store itself fails; only the last may
// have set an error, so the caller checks for one.
bool set_int_field(qv_machine_t *m, qv_object_t *o, const char *name, int64_t value) {
  const qv_program_type_t *t = &m->program->types.data[o->type];
  uint32_t s = qv_program__resolve_symbol(m->program, name, (uint32_t)strlen(name));
  uint32_t index;
  return s != 0 && qv_program__resolve_field(t, s, &index) && qv_object__set_at(o, index, (uint64_t)value, QV_INT, m);
}

}  // namespace

extern "C" {

// ---- type hooks ----

qv_object_t *qv_compute_ComputeEngine__create(void) {
  qv_compute_engine_t *e = qv_compute_engine__create(qv_compute_ComputeEngine);
  return e == nullptr ? nullptr : &e->header;
}

void qv_compute_ComputeEngine__finalize(qv_object_t *obj, qv_machine_t *) {
  qv_compute_engine__destroy(reinterpret_cast<qv_compute_engine_t *>(obj));
}

// An engine is never stored: its save writes nothing and its load fails, so
// a stored graph holding one could not be read back. Refusing the walk makes
// the store refuse the engine ("a ComputeEngine can't be stored") when it is
// assigned, as for the other types that cannot be stored.
bool qv_compute_ComputeEngine__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                                             qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  return false;
}

void qv_compute_ComputeEngine__save(qv_object_t *, qv_buffer_t *, const qv_program_t *) {}

qv_type_t qv_compute_ComputeEngine__load(qv_slot_t *s, qv_block_t *, qv_buffer_t *, const qv_machine_t *) {
  // The slot is cleared even though the load fails, so it holds no stale pointer.
  s->u = 0;
  return QV_DECODE_FAILED;
}

void qv_compute_ComputeEngine__to_json(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_compute_engine_t *e = reinterpret_cast<const qv_compute_engine_t *>(obj);
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, (uint64_t)(uintptr_t)obj, QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\"");
  if (e->var_count > 0) {
    qv_buffer__add_cstr(buf, ",\"variables\":{");
    for (uint32_t i = 0; i < e->var_count; i++) {
      const qv_compute_var_t &v = e->vars[i];
      if (i > 0) qv_buffer__add_cstr(buf, ",");
      // Without a program, or for a symbol it does not know, the variable is written under an
      // empty name, which keeps the JSON well formed.
      qv_program_symbol_t *name = prog != nullptr ? qv_program__get_symbol(prog, v.name) : nullptr;
      if (name != nullptr) qv_buffer__add_json_string(buf, name->bytes, name->length);
      else qv_buffer__add_cstr(buf, "\"\"");
      qv_buffer__add_cstr(buf, ":{");
      qv_core_tensor_descriptor__to_json(&v.desc, buf, prog);
      qv_buffer__add_cstr(buf, "}");
    }
    qv_buffer__add_cstr(buf, "}");
  }
  qv_buffer__add_cstr(buf, "}");
}

qv_object_t *qv_compute_ComputeState__create(void) {
  // The zeroed State has no buffer: bytes is null and length 0. Code that reads a state has to
  // treat this as an empty one.
  State *c = static_cast<State *>(qv_calloc_tls(sizeof(State)));
  if (c == nullptr) return nullptr;
  c->header.refcount = 1;
  c->header.type = qv_compute_ComputeState;
  return &c->header;
}

void qv_compute_ComputeState__finalize(qv_object_t *obj, qv_machine_t *) {
  State *c = reinterpret_cast<State *>(obj);
  if (c->bytes != nullptr) qv_free_tls(c->bytes, c->capacity);
  qv_free_tls(c, sizeof(State));
}

bool qv_compute_ComputeState__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                                            qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  // A ComputeState holds plain bytes and no slots, so neither action is called, and true lets the
  // walk go on.
  return true;
}

void qv_compute_ComputeState__save(qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *) {
  const State *c = reinterpret_cast<const State *>(obj);
  // Written as a 4-byte count, lowest byte first, and then the bytes: a length of 300 starts with
  // 44, 1, 0, 0. The load below reads the same layout, so the two must change together.
  const uint32_t n = c->bytes != nullptr ? c->length : 0;
  const uint8_t count[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
  qv_codec__write_bytes(buf, count, 4);
  if (n != 0) qv_codec__write_bytes(buf, c->bytes, n);
}

qv_type_t qv_compute_ComputeState__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *) {
  s->u = 0;
  uint8_t count[4];
  if (!qv_codec__read_bytes(buf, count, 4)) return QV_DECODE_FAILED;
  const uint32_t n =
      (uint32_t)count[0] | (uint32_t)count[1] << 8 | (uint32_t)count[2] << 16 | (uint32_t)count[3] << 24;
  // Leaves room for the zero byte after the data: 5 bytes get a buffer of 8, 6 bytes one of 16.
  // The sum is made in 64 bits, so a count near the 32-bit limit does not wrap.
  const uint64_t capacity = power_of_two_above((uint64_t)n + 3);
  // The count comes from the stored data, so it is checked against what is left in the buffer
  // before anything is allocated or copied. The capacity must also fit its 32-bit field.
  if (qv_codec__remaining(buf) < n || capacity > UINT32_MAX) {
    // Each failure after the count was read moves the cursor back over it, so the buffer stands
    // where it stood before the call.
    buf->cursor -= 4;
    return QV_DECODE_FAILED;
  }
  State *c = reinterpret_cast<State *>(qv_compute_ComputeState__create());
  uint8_t *bytes = c != nullptr ? static_cast<uint8_t *>(qv_malloc_tls((size_t)capacity)) : nullptr;
  if (bytes == nullptr) {
    // The State has no buffer yet at this point, so freeing the struct alone is enough.
    if (c != nullptr) qv_free_tls(c, sizeof(State));
    buf->cursor -= 4;
    return QV_DECODE_FAILED;
  }
  if (n != 0) memcpy(bytes, buf->cursor, n);
  bytes[n] = 0;
  buf->cursor += n;
  c->bytes = bytes;
  c->capacity = (uint32_t)capacity;
  c->length = n;
  c->header.owner = owner;
  // An object loaded into a block starts with no references of its own; one without an owner
  // starts with the single reference of the slot that receives it.
  c->header.refcount = owner == nullptr ? 1 : 0;
  s->o = &c->header;
  return QV_OBJECT;
}

// The state's bytes as their base64url text.
void qv_compute_ComputeState__to_json(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *) {
  const State *c = reinterpret_cast<const State *>(obj);
  const uint64_t n = c->bytes != nullptr ? c->length : 0;
  const uint64_t room = qv_crypto__base64url_encode_len(n);
  char *text = room != 0 ? static_cast<char *>(qv_malloc_tls((size_t)room)) : nullptr;
  if (room != 0 && text == nullptr) {
    // Out of memory still writes an empty JSON string, so that the surrounding document stays
    // valid.
    qv_buffer__add_cstr(buf, "\"\"");
    return;
  }
  const uint64_t written = room != 0 ? qv_crypto__base64url_encode(c->bytes, n, text) : 0;
  qv_buffer__add_json_string(buf, text, (uint32_t)written);
  if (text != nullptr) qv_free_tls(text, (size_t)room);
}

// ---- natives of ComputeEngine ----

void qv_compute_ComputeEngine__new(qv_machine_t *m) {
  qv_object_t *e = qv_compute_ComputeEngine__create();
  if (e == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  qv_native__result_new(m, e);
}

void qv_compute_ComputeEngine__configure(qv_machine_t *m) {
  // Only the flag changes, not the memory block. An engine compiled with a smaller forward-only
  // block and then switched to training is caught later by ready(), which asks for a new compile.
  self(m)->forward_only = qv_native__arg(m, 0) != 0 ? 1 : 0;
  qv_native__result_null(m);
}

void qv_compute_ComputeEngine__compile(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  qv_object_t *model = qv_native__object_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0), qv_compute_ComputeModel);
  int64_t requested = qv_native__arg_i64(m, 1);
  // Shapes hold signed 32-bit extents: a batch size outside them would
  // give variables of negative or truncated size.
  if (requested < 0 || requested > INT32_MAX) {
    out_of_range(m, QV_ERROR_WRONG_PARAMS, "ComputeEngine.compile: the batch size must lie between 0 and 2147483647, not ", requested);
    return;
  }
  uint32_t batch = (uint32_t)requested;
  if (model == nullptr || !qv_compute_engine__compile(e, model, batch, m, true)) {
    // Only the code is set, so a message that the compile step left in the error text is kept. A
    // wrong model argument ends here too, without a message of its own.
    m->error_code = QV_ERROR_WRONG_PARAMS;
    return;
  }
  // The result is the used size in bytes, the same number that memorySize reports.
  qv_native__result_int(m, (int64_t)qv_compute_engine__used_size(e));
}

void qv_compute_ComputeEngine__compileUsing(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  qv_object_t *model = qv_native__object_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0), qv_compute_ComputeModel);
  int64_t capacity = qv_native__arg_i64(m, 1);
  uint32_t batch = 0;
  if (capacity < 0) {
    out_of_range(m, QV_ERROR_RUNTIME_ERROR, "ComputeEngine.compileUsing: the memory capacity must not be negative, not ",
                 capacity);
    return;
  }
  // Here the memory capacity is given and the batch size is the answer. The forward-only flag goes
  // into the search, so configure has to be called first to have an effect.
  if (model == nullptr ||
      !qv_compute_engine__compute_max_batch(e, model, m, (uint64_t)capacity, e->forward_only != 0, &batch)) {
    m->error_code = QV_ERROR_RUNTIME_ERROR;
    return;
  }
  qv_native__result_int(m, batch);
}

void qv_compute_ComputeEngine__memorySize(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  uint64_t size = qv_compute_engine__used_size(e);
  // UINT64_MAX stands for no valid size and is reported as 0.
  qv_native__result_int(m, size == UINT64_MAX ? 0 : (int64_t)size);
}

void qv_compute_ComputeEngine__setSeed(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  e->seed = qv_native__arg_i64(m, 0);
  qv_object__declare_dirty(&e->header);
  qv_native__result_null(m);
}

void qv_compute_ComputeEngine__getSeed(qv_machine_t *m) { qv_native__result_int(m, self(m)->seed); }

void qv_compute_ComputeEngine__getVar(qv_machine_t *m) { view(m, false); }

void qv_compute_ComputeEngine__getGrad(qv_machine_t *m) { view(m, true); }

void qv_compute_ComputeEngine__resize(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  int64_t batch = qv_native__arg_i64(m, 0);
  // The layout was made for max_batch_size, so a larger batch could run past the room its
  // variables have. Smaller ones fit without moving anything.
  if (batch > (int64_t)e->max_batch_size) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "batch size greater than max batch size used during compilation");
    return;
  }
  if (batch < 0) {
    fail(m, QV_ERROR_WRONG_PARAMS, "batch size must not be negative");
    return;
  }
  for (uint32_t i = 0; i < e->var_count; i++) {
    qv_core_tensor_descriptor_t &d = e->vars[i].desc;
    // Variables without a valid batch dimension keep their shape, as weights do not depend on the
    // batch.
    if (d.batchDim < 0 || d.batchDim >= d.nb_dim) continue;
    d.shape[d.batchDim] = (int32_t)batch;
    // The element count is rebuilt from the whole shape: a variable of 32 by 10 resized to a batch
    // of 8 goes from 320 to 80 elements. Its offset is left alone. A batch of 0 is accepted and
    // gives 0 elements.
    int64_t size = 1;
    for (int32_t k = 0; k < d.nb_dim; k++) size *= d.shape[k];
    d.size = (int32_t)size;
  }
  e->batch_size = (uint32_t)batch;
  qv_native__result_null(m);
}

void qv_compute_ComputeEngine__initialize(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  // An engine with varo_count 0 skips the memory check, so initialize also succeeds where no block
  // was ever needed.
  if (e->varo_count > 0 && !ready(e, m, false, "initialize")) return;
  qv_compute_backend_cpu__initialize(e, m);
  if (m->error_code != QV_ERROR_NONE) return;
  qv_native__result_null(m);
}

void qv_compute_ComputeEngine__forward(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  qv_compute_path_t *path = layer(m, e, kRunnable);
  // The layer is looked up first, so a wrong name is reported before a missing compile. Both
  // helpers set their own error.
  if (path == nullptr || !ready(e, m, false, "forward")) return;
  // A pass over an engine without any operation does nothing.
  if (qv_compute_backend_cpu__forward(e, m, path) != 0 && e->op_records != nullptr) {
    fail(m, QV_ERROR_WRONG_STATE, "a variable of the layer has no storage: a proxy without binding");
    return;
  }
  qv_native__result_null(m);
}

void qv_compute_ComputeEngine__derive(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  // Only kSequence is asked for, so a layer with proxies is not refused here, unlike in backward
  // and optimize.
  qv_compute_path_t *path = layer(m, e, kSequence);
  if (path == nullptr) return;
  qv_compute_path_counters_t *c = counters_of(m, e, path, "derive");
  if (c == nullptr) return;
  qv_compute_backend_cpu__derive(e, (uint32_t)(path - e->paths), m);
  // Samples add up over calls: two derives with a batch of 32 leave 64. optimize needs this number
  // to be above 0 and resets it.
  c->samples += e->batch_size;
  if (m->error_code != QV_ERROR_NONE) return;
  qv_native__result_null(m);
}

void qv_compute_ComputeEngine__backward(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  qv_compute_path_t *path = layer(m, e, kRunnable);
  if (path == nullptr || !ready(e, m, true, "backward")) return;
  // A pass over an engine without any operation does nothing.
  if (qv_compute_backend_cpu__backward(e, m, path) != 0 && e->op_records != nullptr) {
    fail(m, QV_ERROR_WRONG_STATE, "a variable of the layer has no storage: a proxy without binding");
    return;
  }
  qv_native__result_null(m);
}

void qv_compute_ComputeEngine__optimize(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  qv_compute_path_t *path = layer(m, e, kRunnable | kSequence);
  if (path == nullptr) return;
  qv_compute_path_counters_t *c = counters_of(m, e, path, "optimize");
  if (c == nullptr) return;
  // Keeps an optimizer step from running without new gradients. As a step sets samples back to 0,
  // a second optimize in a row fails until derive has run again.
  if (c->samples == 0) {
    fail(m, QV_ERROR_WRONG_STATE, "nothing to optimize: no samples were derived since the last optimizer step");
    return;
  }
  qv_compute_backend_cpu__optimize(e, m, path);
  c->steps += 1;
  c->samples = 0;
  qv_native__result_null(m);
}

void qv_compute_ComputeEngine__endEpoch(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  qv_compute_path_t *path = layer(m, e, kSequence);
  if (path == nullptr) return;
  qv_compute_path_counters_t *c = counters_of(m, e, path, "endEpoch");
  if (c == nullptr) return;
  // The epoch moves only here; steps and samples are left as they are, so samples derived but not
  // yet optimized carry over into the next epoch.
  c->epoch += 1;
  qv_native__result_null(m);
}

void qv_compute_ComputeEngine__getCounters(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  qv_compute_path_t *path = layer(m, e, kRunnable | kSequence);
  if (path == nullptr) return;
  qv_compute_path_counters_t *c = counters_of(m, e, path, "getCounters");
  if (c == nullptr) return;
  qv_object_t *o = qv_object__create_by_type_id(m->program, qv_compute_ComputeCounter);
  if (o == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  // The fields are found by name, so these strings must match the field names of ComputeCounter in
  // the program.
  if (!set_int_field(m, o, "epoch", (int64_t)c->epoch) || !set_int_field(m, o, "optimizationSteps", (int64_t)c->steps) ||
      !set_int_field(m, o, "batchNotOptimized", (int64_t)c->samples)) {
    // The half-filled object is released before leaving. An error set by the failed store is kept,
    // and the general message is used only when there is none.
    qv_object__un_mark(o, m);
    if (m->error_code == QV_ERROR_NONE) fail(m, QV_ERROR_RUNTIME_ERROR, "ComputeCounter cannot be filled");
    return;
  }
  qv_native__result_new(m, o);
}

void qv_compute_ComputeEngine__saveState(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  State *target = state_arg(m);
  if (target == nullptr) return;
  uint32_t n = state_length(e);
  // The test adds the old length to the new one, so a buffer can grow once more than it strictly
  // must. Saving 100 bytes into a new state allocates 128, the second save 256, and later ones
  // reuse that. A new state gets a buffer even when n is 0, which the zero byte below relies on.
  if ((uint64_t)target->capacity <= (uint64_t)target->length + n + 1) {
    uint64_t capacity = power_of_two_above((uint64_t)target->length + n + 3);
    if (capacity > UINT32_MAX) {
      fail(m, QV_ERROR_RUNTIME_ERROR, "ComputeState would be too large");
      return;
    }
    uint8_t *bytes = static_cast<uint8_t *>(qv_calloc_tls((size_t)capacity));
    if (bytes == nullptr) {
      fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return;
    }
    if (target->bytes != nullptr) {
      memcpy(bytes, target->bytes, target->length);
      // The size passed here has to be the old capacity, so the field is updated only afterwards.
      qv_free_tls(target->bytes, target->capacity);
    }
    target->bytes = bytes;
    target->capacity = (uint32_t)capacity;
  }
  // The copy starts at the front of the buffer, so a save replaces the earlier state and does not
  // append to it.
  if (n != 0) memcpy(target->bytes, e->memory + e->optimized_values_start, n);
  target->length = n;
  target->bytes[n] = 0;
  qv_object__declare_dirty(&target->header);
  qv_native__result_null(m);
}

void qv_compute_ComputeEngine__saveStateString(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  uint32_t n = state_length(e);
  // An empty state passes null, so no offset is added to a memory pointer that may itself be null.
  text_result(m, n == 0 ? nullptr : e->memory + e->optimized_values_start, n);
}

void qv_compute_ComputeEngine__loadState(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  State *target = state_arg(m);
  if (target == nullptr) return;
  uint32_t n = state_length(e);
  uint32_t have = target->bytes == nullptr ? 0 : target->length;
  // The lengths must be equal, as the copy below overwrites exactly the engine's state range. A
  // ComputeState that was never filled counts as 0 bytes and fits only an engine with an empty
  // state.
  if (have != n) {
    fail(m, QV_ERROR_WRONG_STATE, "ComputeState and model size diverge");
    return;
  }
  if (n != 0) memcpy(e->memory + e->optimized_values_start, target->bytes, n);
  qv_native__result_null(m);
}

void qv_compute_ComputeEngine__loadStateString(qv_machine_t *m) {
  qv_compute_engine_t *e = self(m);
  qv_core_string_t *input = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  if (input == nullptr) {
    fail(m, QV_ERROR_WRONG_PARAM_TYPE, nullptr);
    return;
  }
  uint32_t n = state_length(e);
  uint64_t room = qv_crypto__base64url_decode_len(input->length);
  // The text of n bytes has ceil(4n / 3) characters: any other length
  // cannot decode to the state's length.
  uint64_t expected = ((uint64_t)n * 4 + 2) / 3;
  if (input->length != expected) {
    fail(m, QV_ERROR_WRONG_STATE, "ComputeState and model size diverge");
    return;
  }
  // The text is decoded into a temporary buffer, not straight into the engine, so text that fails
  // to decode leaves the current optimized values untouched.
  uint8_t *bytes = room <= QV_MACHINE_SCRATCH_BYTES ? m->scratch : static_cast<uint8_t *>(qv_malloc_tls((size_t)room));
  if (room != 0 && bytes == nullptr) {
    fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return;
  }
  uint64_t decoded = room == 0 ? 0 : qv_crypto__base64url_decode(input->bytes, input->length, bytes);
  if (decoded != n) fail(m, QV_ERROR_WRONG_STATE, "ComputeState and model size diverge");
  else if (n != 0) memcpy(e->memory + e->optimized_values_start, bytes, n);
  // Only a buffer from the heap is freed; the scratch space belongs to the machine.
  if (bytes != m->scratch && bytes != nullptr) qv_free_tls(bytes, (size_t)room);
  // The result is set only on success, as the mismatch above has already set the error.
  if (decoded == n) qv_native__result_null(m);
}

void qv_compute_ComputeState__toString(qv_machine_t *m) {
  const State *c = reinterpret_cast<const State *>(qv_native__self(m));
  // A state without a buffer gives an empty String. The text has the form that loadStateString
  // accepts.
  text_result(m, c->bytes, c->bytes == nullptr ? 0 : c->length);
}

}  // extern "C"
