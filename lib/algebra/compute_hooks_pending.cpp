// Type hooks of ComputeEngine and ComputeState until the engine's own
// replace them: an engine is created empty and released with whatever its
// tables hold; it is never stored (save writes nothing, load fails). A
// state is its bytes: stored as a little-endian u32 count and the bytes,
// shown in JSON as their unpadded base64url text.
#include <cstring>

#include "foundation/base64.h"
#include "qv/algebra_types.h"
#include "qv/codec.h"
#include "qv/compute.h"
#include "qv/memory.h"
#include "qv/render.h"

namespace {

// Builds, frees, stores, loads and prints the objects behind the two compute types. Both creators
// return zeroed memory with a reference count of 1, and the finalizers rely on that zeroing, since
// a null pointer means there is nothing to free. For a state, save and load are mirror images
// around the byte array, and load gets its object from the creator before attaching the bytes.
// Capacity is the allocated size and must be handed back unchanged on free, while length is the
// part that is saved and shown.
typedef struct compute_state {
  qv_object_t header;
  uint8_t *bytes;
  uint32_t capacity;
  uint32_t length;
} compute_state_t;

// Capacity must be the element count the table was allocated with, because the free call takes the
// size in bytes. The pointer is taken by reference so that it can be set to null here, and a
// second call then does nothing.
template <typename T>
void free_table(T *&data, uint32_t capacity) {
  if (data != nullptr) qv_free_tls(data, (size_t)capacity * sizeof(T));
  data = nullptr;
}

// The smallest power of two not below n (n >= 1).
uint64_t power_of_two_above(uint64_t n) {
  // Doubles from 1 until n is reached, so 8 gives 8 and 9 gives 16. The 64-bit type leaves room
  // for a result of 2^32, which load then refuses.
  uint64_t c = 1;
  while (c < n) c <<= 1;
  return c;
}

}  // namespace

extern "C" {

qv_object_t *qv_compute_ComputeEngine__create(void) {
  // Zeroed memory makes every table pointer null and every capacity 0, the state that finalize
  // accepts without any further setup.
  qv_compute_engine_t *e = static_cast<qv_compute_engine_t *>(qv_calloc_tls(sizeof(qv_compute_engine_t)));
  if (e == nullptr) return nullptr;
  e->header.refcount = 1;
  e->header.type = qv_compute_ComputeEngine;
  return &e->header;
}

void qv_compute_ComputeEngine__finalize(qv_object_t *obj, qv_machine_t *) {
  qv_compute_engine_t *e = reinterpret_cast<qv_compute_engine_t *>(obj);
  // The tables go before the engine, because their pointers and capacities are read from it.
  free_table(e->op_records, e->op_capacity);
  free_table(e->vars, e->var_capacity);
  free_table(e->map.slots, e->map.capacity);
  free_table(e->varos, e->varo_capacity);
  free_table(e->paths, e->path_capacity);
  free_table(e->cells, e->cell_capacity);
  // The size of this block is kept in bytes, not in elements, so it is freed without free_table.
  if (e->memory != nullptr) qv_free_tls(e->memory, (size_t)e->memory_size);
  qv_free_tls(e, sizeof(qv_compute_engine_t));
}

bool qv_compute_ComputeEngine__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                                             qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  return true;
}

void qv_compute_ComputeEngine__save(qv_object_t *, qv_buffer_t *, const qv_program_t *) {}

qv_type_t qv_compute_ComputeEngine__load(qv_slot_t *s, qv_block_t *, qv_buffer_t *, const qv_machine_t *) {
  // The slot is cleared even though loading fails, so the caller finds no stale pointer in it.
  s->u = 0;
  return QV_DECODE_FAILED;
}

void qv_compute_ComputeEngine__to_json(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, (uint64_t)(uintptr_t)obj, QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\"}");
}

qv_object_t *qv_compute_ComputeState__create(void) {
  compute_state_t *c = static_cast<compute_state_t *>(qv_calloc_tls(sizeof(compute_state_t)));
  if (c == nullptr) return nullptr;
  c->header.refcount = 1;
  c->header.type = qv_compute_ComputeState;
  return &c->header;
}

void qv_compute_ComputeState__finalize(qv_object_t *obj, qv_machine_t *) {
  compute_state_t *c = reinterpret_cast<compute_state_t *>(obj);
  // Freed by capacity, not by length: load allocates more bytes than it counts in length.
  if (c->bytes != nullptr) qv_free_tls(c->bytes, c->capacity);
  qv_free_tls(c, sizeof(compute_state_t));
}

bool qv_compute_ComputeState__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                                            qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  return true;
}

void qv_compute_ComputeState__save(qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *) {
  const compute_state_t *c = reinterpret_cast<const compute_state_t *>(obj);
  // A state without bytes is stored as a count of 0 and nothing after it, whatever its length
  // field says.
  const uint32_t n = c->bytes != nullptr ? c->length : 0;
  // Lowest byte first, independent of the machine: a length of 300 is written as 44, 1, 0, 0.
  const uint8_t count[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
  qv_codec__write_bytes(buf, count, 4);
  if (n != 0) qv_codec__write_bytes(buf, c->bytes, n);
}

qv_type_t qv_compute_ComputeState__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *) {
  s->u = 0;
  uint8_t count[4];
  // The buffer is left to the read call here; the later failures step back over the four count
  // bytes themselves.
  if (!qv_codec__read_bytes(buf, count, 4)) return QV_DECODE_FAILED;
  const uint32_t n = (uint32_t)count[0] | (uint32_t)count[1] << 8 | (uint32_t)count[2] << 16 |
                     (uint32_t)count[3] << 24;
  // The count comes from the stored data, so it is compared with what the buffer still holds
  // before anything is allocated or copied.
  if (qv_codec__remaining(buf) < n) {
    buf->cursor -= 4;
    return QV_DECODE_FAILED;
  }
  // The 3 extra bytes leave space for the zero written after the data. A count of 5 gives 8 bytes,
  // a count of 6 gives 16, and an empty state still gets 4. Adding in 64 bits keeps a large count
  // from wrapping.
  const uint64_t capacity = power_of_two_above((uint64_t)n + 3);
  // Capacity is a 32-bit field, so a count above 2^31 - 3 is refused: it would round up to 2^32.
  if (capacity > UINT32_MAX) {
    buf->cursor -= 4;
    return QV_DECODE_FAILED;
  }
  compute_state_t *c = reinterpret_cast<compute_state_t *>(qv_compute_ComputeState__create());
  uint8_t *bytes = c != nullptr ? static_cast<uint8_t *>(qv_malloc_tls((size_t)capacity)) : nullptr;
  if (bytes == nullptr) {
    // The state has no bytes attached yet, so freeing the struct alone is enough.
    if (c != nullptr) qv_free_tls(c, sizeof(compute_state_t));
    buf->cursor -= 4;
    return QV_DECODE_FAILED;
  }
  memcpy(bytes, buf->cursor, n);
  // The zero lies beyond length, so it is neither saved nor shown.
  bytes[n] = 0;
  buf->cursor += n;
  c->bytes = bytes;
  c->capacity = (uint32_t)capacity;
  c->length = n;
  c->header.owner = owner;
  // A state loaded into an owning block starts with no references of its own; one without an owner
  // starts with the caller's single reference.
  c->header.refcount = owner == nullptr ? 1 : 0;
  s->o = &c->header;
  return QV_OBJECT;
}

void qv_compute_ComputeState__to_json(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *) {
  const compute_state_t *c = reinterpret_cast<const compute_state_t *>(obj);
  const uint64_t n = c->bytes != nullptr ? c->length : 0;
  const uint64_t room = qv_crypto__base64url_encode_len(n);
  char *text = room != 0 ? static_cast<char *>(qv_malloc_tls((size_t)room)) : nullptr;
  // When the text cannot be allocated, an empty JSON string is written, so the output stays well
  // formed.
  if (room != 0 && text == nullptr) {
    qv_buffer__add_cstr(buf, "\"\"");
    return;
  }
  const uint64_t written = room != 0 ? qv_crypto__base64url_encode(c->bytes, n, text) : 0;
  // With no room needed, text is null and the written length is 0. The text is freed only after
  // the buffer call has used it.
  qv_buffer__add_json_string(buf, text, (uint32_t)written);
  if (text != nullptr) qv_free_tls(text, (size_t)room);
}

}  // extern "C"
