// Conversions of stored values whose field changed type. A conversion keeps
// a value only when nothing of it is lost: the text of a converted String is
// the value's text form, and a String converts back only when it is exactly
// the text form of the value it gives.
#include "foundation/stored_convert.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "qv/buffer.h"
#include "qv/core_types.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/string.h"

namespace {

bool is_text_value(uint32_t tag) { return tag == QV_INT || tag == QV_FLOAT || tag == QV_BOOL || tag == QV_CHAR; }

// The text form of a value (as string interpolation writes it) equals the
// n bytes at s.
bool text_form_is(uint64_t v, uint32_t tag, const char *s, uint32_t n, const qv_program_t *prog) {
  qv_buffer_t b = {};
  qv_buffer__prepare(&b, 64);
  qv_buffer__add_as_string(&b, v, tag, prog);
  const bool same = b.size == n && memcmp(b.data, s, n) == 0;
  qv_free_tls(b.data, b.capacity);
  return same;
}

// The int whose decimal text is exactly the n bytes at s (a NUL follows them).
bool int_of_text(const char *s, uint32_t n, int64_t *out) {
  if (n == 0 || n > 20) return false;
  char *end = nullptr;
  errno = 0;
  const long long x = strtoll(s, &end, 10);
  if (errno != 0 || end != s + n) return false;
  qv_buffer_t b = {};
  qv_buffer__prepare(&b, 32);
  qv_buffer__add_int(&b, x, 0);
  const bool same = b.size == n && memcmp(b.data, s, n) == 0;
  qv_free_tls(b.data, b.capacity);
  if (same) *out = x;
  return same;
}

uint64_t float_bits(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return u;
}

double bits_float(uint64_t u) {
  double d;
  memcpy(&d, &u, 8);
  return d;
}

// A String's text as a value of tag `to`; QV_NULL when it is not exactly the
// text form of such a value.
qv_type_t from_text(const qv_core_string_t *s, uint32_t to, const qv_program_t *prog, qv_slot_t *out) {
  const char *text = s->bytes;
  const uint32_t n = s->length;
  int64_t i;
  switch (to) {
    case QV_INT:
      if (!int_of_text(text, n, &i)) return QV_NULL;
      out->u = (uint64_t)i;
      return QV_INT;
    case QV_FLOAT: {
      // An int's text gives that number when the float holds it exactly.
      if (int_of_text(text, n, &i)) {
        if (i < -(INT64_C(1) << 53) || i > (INT64_C(1) << 53)) return QV_NULL;
        out->u = float_bits((double)i);
        return QV_FLOAT;
      }
      if (n == 0 || strlen(text) != n) return QV_NULL;
      char *end = nullptr;
      const double d = strtod(text, &end);
      if (end != text + n || !text_form_is(float_bits(d), QV_FLOAT, text, n, prog)) return QV_NULL;
      out->u = float_bits(d);
      return QV_FLOAT;
    }
    case QV_BOOL:
      if (n == 4 && memcmp(text, "true", 4) == 0) {
        out->u = 1;
        return QV_BOOL;
      }
      if (n == 5 && memcmp(text, "false", 5) == 0) {
        out->u = 0;
        return QV_BOOL;
      }
      return QV_NULL;
    case QV_CHAR:
      if (n != 1) return QV_NULL;
      out->u = (uint8_t)text[0];
      return QV_CHAR;
    default:
      return QV_NULL;
  }
}

// The String of a value's text form, owned as decoded Strings are.
qv_type_t to_text(uint64_t v, uint32_t tag, qv_block_t *owner, const qv_program_t *prog, qv_slot_t *out) {
  qv_buffer_t b = {};
  qv_buffer__prepare(&b, 64);
  qv_buffer__add_as_string(&b, v, tag, prog);
  qv_object_t *str = qv_core_string__try_create_from(b.data, b.size);
  qv_free_tls(b.data, b.capacity);
  if (str == nullptr) return QV_NULL;
  str->owner = owner;
  str->refcount = owner == nullptr ? 1 : 0;
  out->o = str;
  return QV_OBJECT;
}

}  // namespace

bool qv_stored__may_convert(uint32_t from, bool from_string, uint32_t to, bool to_string) {
  // An any field held values of every kind: those of the new type stay.
  if (from == QV_ANY) return true;
  if (from == QV_INT && to == QV_FLOAT) return true;
  if (from == QV_FLOAT && to == QV_INT) return true;
  if (is_text_value(from) && to == QV_OBJECT && to_string) return true;
  return from == QV_OBJECT && from_string && is_text_value(to);
}

qv_type_t qv_stored__convert(uint64_t v, qv_type_t t, const qv_program_field_t *f, qv_block_t *owner,
                             const qv_program_t *prog, qv_slot_t *out) {
  out->u = 0;
  const uint32_t to = f->tag;
  const bool to_string = to == QV_OBJECT && qv_core_String != 0 && f->type == qv_core_String;
  if (t == QV_INT && to == QV_FLOAT) {
    out->u = float_bits((double)(int64_t)v);
    return QV_FLOAT;
  }
  if (t == QV_FLOAT && to == QV_INT) {
    const double d = bits_float(v);
    // -2^63 <= d < 2^63, integral; NaN fails both comparisons.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return QV_NULL;
    out->u = (uint64_t)(int64_t)d;
    return QV_INT;
  }
  if (is_text_value(t) && to_string) return to_text(v, t, owner, prog, out);
  if (t == QV_OBJECT && v != 0 && is_text_value(to)) {
    const qv_object_t *o = reinterpret_cast<const qv_object_t *>(v);
    if (qv_core_String == 0 || o->type != qv_core_String) return QV_NULL;
    return from_text(reinterpret_cast<const qv_core_string_t *>(o), to, prog, out);
  }
  return QV_NULL;
}
