// The type hooks of String: its stored form, JSON form, creation and release.
#include <cstring>

#include "lib/core/native.h"
#include "qv/codec.h"
#include "qv/core_natives.h"
#include "qv/memory.h"
#include "qv/render.h"

extern "C" {

bool qv_core_String__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                   qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx) {
  return true;
}

// Stored form: varu32(symbol id * 2 + 1) for a program symbol, otherwise
// varu32(length * 2) and the bytes.
void qv_core_String__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  if (qv_object__owned_by_program(self_ptr)) {
    qv_codec__write_varu32(buf, qv_core_string__symbol_id(self_ptr) * 2u + 1u);
    return;
  }
  const qv_core_string_t *s = reinterpret_cast<const qv_core_string_t *>(self_ptr);
  // The stored length holds 31 bits; longer text cannot be written whole.
  uint32_t length = s->length <= 0x7fffffffu ? s->length : 0x7fffffffu;
  qv_codec__write_varu32(buf, length * 2u);
  qv_codec__write_bytes(buf, s->bytes, length);
}

qv_type_t qv_core_String__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  s->u = 0;
  uint32_t v = 0;
  if (!qv_codec__read_varu32(buf, &v)) return QV_DECODE_FAILED;
  if ((v & 1u) != 0) {
    const qv_program_t *prog = ctx->program;
    uint32_t id = v >> 1;
    uint32_t count = prog->symbols.offsets.size / 4u;
    if (id == 0 || id >= count) return QV_DECODE_FAILED;
    s->o = &qv_program__get_symbol(prog, id)->header;
    return QV_OBJECT;
  }
  uint32_t length = v >> 1;
  if (qv_codec__remaining(buf) < length) return QV_DECODE_FAILED;
  // A String that cannot be allocated fails the read like a damaged one:
  // nothing of the stored bytes changes, and the reader reports the error.
  qv_object_t *str = qv_core_string__try_create_from(buf->cursor, length);
  if (str == nullptr) return QV_DECODE_FAILED;
  buf->cursor += length;
  str->owner = owner;
  str->refcount = owner == nullptr ? 1 : 0;
  s->o = str;
  return QV_OBJECT;
}

qv_object_t *qv_core_String__create(void) { return qv_core_string__create_from(nullptr, 0); }

void qv_core_String__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) {
  if (qv_object__owned_by_program(self_ptr)) return;
  const qv_core_string_t *s = reinterpret_cast<const qv_core_string_t *>(self_ptr);
  qv_free_tls(self_ptr, qv_core_string__alloc_size(s->length));
}

// A JSON string: the bytes between double quotes, escaped so that the text
// is valid JSON.
void qv_core_String__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_core_string_t *s = reinterpret_cast<const qv_core_string_t *>(self_ptr);
  qv_buffer__add_json_string(buf, s->bytes, s->length);
}

}  // extern "C"
