// Buffer: a growable text builder of programs. Values are appended as text,
// optionally cut or padded to a width, and read back by byte or as a
// String. It is stored as its length and bytes.
#include <cstring>

#include "lib/core/native.h"
#include "qv/codec.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/std_types.h"

namespace {

struct buffer_object {
  qv_object_t header;
  qv_buffer_t bytes;
};
static_assert(sizeof(buffer_object) == 40, "a Buffer object is 40 bytes");

constexpr uint32_t kInitialCapacity = 32;
const char kTooLarge[] = "Buffer would grow beyond 4 GiB";

// Whether n more bytes fit: the size, the bytes and the spare bytes that a
// growth keeps stay below 4 GiB.
inline bool fits(const buffer_object *b, uint64_t n) { return (uint64_t)b->bytes.size + n + 3 <= UINT32_MAX; }

// The smallest power of two not below n (at least 4).
uint32_t pow2_capacity(uint64_t n) {
  uint64_t c = 4;
  while (c < n) c <<= 1;
  return (uint32_t)c;
}

buffer_object *new_buffer(uint32_t capacity) {
  buffer_object *b = static_cast<buffer_object *>(qv_calloc_tls(sizeof(buffer_object)));
  if (b == nullptr) return nullptr;
  b->bytes.data = static_cast<uint8_t *>(qv_malloc_tls(capacity));
  if (b->bytes.data == nullptr) {
    qv_free_tls(b, sizeof(buffer_object));
    return nullptr;
  }
  b->bytes.capacity = capacity;
  b->header.refcount = 1;
  b->header.type = qv_util_Buffer;
  return b;
}

buffer_object *self(const qv_machine_t *m) { return reinterpret_cast<buffer_object *>(qv_native__self(m)); }

// The bytes of a String or Buffer value, which are appended as they are.
bool raw_bytes(uint64_t v, qv_type_t tag, const uint8_t **data, uint32_t *size) {
  if (tag != QV_OBJECT || v == 0) return false;
  const qv_object_t *o = reinterpret_cast<const qv_object_t *>(v);
  if (o->type == qv_core_String && qv_core_String != 0) {
    const qv_core_string_t *s = reinterpret_cast<const qv_core_string_t *>(o);
    *data = reinterpret_cast<const uint8_t *>(s->bytes);
    *size = s->length;
    return true;
  }
  if (o->type == qv_util_Buffer && qv_util_Buffer != 0) {
    const buffer_object *b = reinterpret_cast<const buffer_object *>(o);
    *data = b->bytes.data;
    *size = b->bytes.size;
    return true;
  }
  return false;
}

// The text form of a value: the bytes of a String or Buffer, else the text
// rendered into the machine's text buffer. The reason when the value cannot
// be rendered (nothing is then kept), else null.
const char *text_of(qv_machine_t *m, uint64_t v, qv_type_t tag, const uint8_t **data, uint32_t *size) {
  if (raw_bytes(v, tag, data, size)) return nullptr;
  m->text.size = 0;
  (void)qv_render__take_error();
  qv_buffer__add_custom(&m->text, v, tag, '.', 0, m->program);
  if (const char *why = qv_render__take_error()) {
    m->text.size = 0;
    return why;
  }
  *data = m->text.data;
  *size = m->text.size;
  return nullptr;
}

// Appends n bytes; they may lie inside the Buffer itself (it is appended to
// itself), so their offset is taken before a growth moves them. False, the
// Buffer unchanged, when its growth cannot be allocated.
bool append(buffer_object *b, const uint8_t *data, uint32_t n) {
  if (n == 0) return true;
  const bool inside = data >= b->bytes.data && data < b->bytes.data + b->bytes.capacity;
  const size_t offset = inside ? (size_t)(data - b->bytes.data) : 0;
  if (!qv_buffer__try_prepare(&b->bytes, n)) return false;
  if (inside) data = b->bytes.data + offset;
  memmove(b->bytes.data + b->bytes.size, data, n);
  b->bytes.size += n;
  return true;
}

}  // namespace

extern "C" {

// ---- natives ----

void qv_util_Buffer__new(qv_machine_t *m) {
  buffer_object *b = new_buffer(kInitialCapacity);
  if (b == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_native__result_new(m, &b->header);
}

void qv_util_Buffer__add(qv_machine_t *m) {
  buffer_object *b = self(m);
  const uint8_t *data;
  uint32_t n;
  if (const char *why = text_of(m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), &data, &n))
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, why);
  if (!fits(b, n)) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kTooLarge);
  const bool added = append(b, data, n);
  m->text.size = 0;
  if (!added) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_object__declare_dirty(&b->header);
}

void qv_util_Buffer__addAndPad(qv_machine_t *m) {
  buffer_object *b = self(m);
  const int64_t max = qv_native__arg_i64(m, 1);
  const uint8_t pad = (uint8_t)qv_native__arg(m, 2);
  if (max < 0) return qv_native__fail(m, QV_ERROR_WRONG_PARAMS, "negative max");
  if (!fits(b, (uint64_t)max)) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kTooLarge);
  const uint8_t *data;
  uint32_t n;
  if (const char *why = text_of(m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), &data, &n))
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, why);
  const uint32_t width = (uint32_t)max;
  const uint32_t take = n < width ? n : width;
  // All the room first, so that a failure leaves the Buffer as it was.
  const bool inside = data >= b->bytes.data && data < b->bytes.data + b->bytes.capacity;
  const size_t offset = inside ? (size_t)(data - b->bytes.data) : 0;
  if (!qv_buffer__try_prepare(&b->bytes, width)) {
    m->text.size = 0;
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  }
  if (inside) data = b->bytes.data + offset;
  append(b, data, take);
  if (take < width) {
    memset(b->bytes.data + b->bytes.size, pad, width - take);
    b->bytes.size += width - take;
  }
  m->text.size = 0;
  qv_object__declare_dirty(&b->header);
}

void qv_util_Buffer__get(qv_machine_t *m) {
  const buffer_object *b = self(m);
  const int64_t i = qv_native__arg_i64(m, 0);
  if (i < 0 || i >= (int64_t)b->bytes.size) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of bounds");
  qv_native__result(m, b->bytes.data[i], QV_CHAR);
}

void qv_util_Buffer__size(qv_machine_t *m) { qv_native__result_int(m, self(m)->bytes.size); }

void qv_util_Buffer__clear(qv_machine_t *m) {
  buffer_object *b = self(m);
  if (b->bytes.size == 0) return;
  b->bytes.size = 0;
  qv_object__declare_dirty(&b->header);
}

void qv_util_Buffer__toString(qv_machine_t *m) {
  const buffer_object *b = self(m);
  qv_object_t *made = qv_core_string__try_create_from(b->bytes.data, b->bytes.size);
  if (made == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_native__result_new(m, made);
}

// ---- type hooks ----

bool qv_util_Buffer__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                                   qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  return true;
}

// Stored form: varu32 size, then the bytes.
void qv_util_Buffer__save(qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *) {
  const buffer_object *b = reinterpret_cast<const buffer_object *>(obj);
  qv_codec__write_varu32(buf, b->bytes.size);
  qv_codec__write_bytes(buf, b->bytes.data, b->bytes.size);
}

qv_type_t qv_util_Buffer__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *) {
  s->u = 0;
  uint32_t n = 0;
  if (!qv_codec__read_varu32(buf, &n)) return QV_DECODE_FAILED;
  if (qv_codec__remaining(buf) < n || (uint64_t)n + 3 > UINT32_MAX) return QV_DECODE_FAILED;
  buffer_object *b = new_buffer(pow2_capacity((uint64_t)n + 3));
  if (b == nullptr) return QV_DECODE_FAILED;
  if (n != 0) memcpy(b->bytes.data, buf->cursor, n);
  b->bytes.data[n] = 0;
  b->bytes.size = n;
  buf->cursor += n;
  b->header.owner = owner;
  b->header.refcount = owner == nullptr ? 1 : 0;
  s->o = &b->header;
  return QV_OBJECT;
}

qv_object_t *qv_util_Buffer__create(void) {
  buffer_object *b = new_buffer(kInitialCapacity);
  return b != nullptr ? &b->header : nullptr;
}

void qv_util_Buffer__finalize(qv_object_t *obj, qv_machine_t *) {
  buffer_object *b = reinterpret_cast<buffer_object *>(obj);
  qv_free_tls(b->bytes.data, b->bytes.capacity);
  qv_free_tls(b, sizeof(buffer_object));
}

// A JSON string of the bytes, escaped so that the document stays JSON.
void qv_util_Buffer__to_json(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *) {
  const buffer_object *b = reinterpret_cast<const buffer_object *>(obj);
  qv_buffer__add_json_string(buf, b->bytes.data, b->bytes.size);
}

}  // extern "C"
