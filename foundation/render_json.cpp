// The JSON form of values and of plain objects.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "foundation/buffer_grow.h"
#include "foundation/object_fields.h"
#include "foundation/object_path.h"
#include "foundation/render_parts.h"
#include "qv/core_types.h"
#include "qv/geohash.h"
#include "qv/memory.h"
#include "qv/morton.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/std_types.h"
#include "qv/string.h"

namespace {

// qv_render__util_buffer_bytes reads a util Buffer through this layout: the object header first,
// the byte buffer directly after it. The two must stay in that order.
struct util_buffer_object {
  qv_object_t header;
  qv_buffer_t bytes;
};

inline void add_lit(qv_buffer_t *buf, const char *text) { qv_buffer__add_cstr(buf, text); }

// Starts with a comma, so it can only follow an earlier member; qv_render__open_typed supplies one
// by writing "_type" first. The key is copied as it is and must need no escapes.
inline void add_key(qv_buffer_t *buf, const char *key) {
  qv_buffer__add_char(buf, ',');
  qv_buffer__add_char(buf, '"');
  qv_buffer__add_cstr(buf, key);
  qv_buffer__add_char(buf, '"');
  qv_buffer__add_char(buf, ':');
}

// A program symbol as a JSON string.
void add_symbol_string(qv_buffer_t *buf, uint32_t symbol, const qv_program_t *prog) {
  qv_buffer__add_char(buf, '"');
  // offsets.size counts bytes, so the division gives the number of symbols. Symbol 0, an id out of
  // range and a null program all end as the empty string "", which keeps the JSON well formed.
  if (prog != nullptr && symbol != 0 && symbol < prog->symbols.offsets.size / sizeof(uint32_t)) {
    const qv_program_symbol_t *s = qv_program__get_symbol(prog, symbol);
    qv_buffer__add_str_json_escaped(buf, s->bytes, s->length);
  }
  qv_buffer__add_char(buf, '"');
}

// Unpacks the components from the single 64-bit word and writes them as members x0, x1 and so on.
// Integers are widened into ints and floats go to floats, so one loop serves all shapes. A tag
// without a case is read as four floats, so callers must pass tuple tags only.
void add_tuple(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog) {
  int64_t ints[10];
  float floats[4];
  uint32_t n = 0;
  bool is_float = false;
  switch (tag) {
    case QV_TI2D: {
      int32_t c[2];
      qv_morton__deinterleave64_2di(v, c);
      for (n = 0; n < 2; n++) ints[n] = c[n];
      break;
    }
    case QV_TI3D: {
      int32_t c[3];
      qv_morton__deinterleave64_3di(v, c);
      for (n = 0; n < 3; n++) ints[n] = c[n];
      break;
    }
    case QV_TI4D: {
      int16_t c[4];
      qv_morton__deinterleave64_4di(v, c);
      for (n = 0; n < 4; n++) ints[n] = c[n];
      break;
    }
    case QV_TI5D: {
      int16_t c[5];
      qv_morton__deinterleave64_5di(v, c);
      for (n = 0; n < 5; n++) ints[n] = c[n];
      break;
    }
    case QV_TI6D: {
      int16_t c[6];
      qv_morton__deinterleave64_6di(v, c);
      for (n = 0; n < 6; n++) ints[n] = c[n];
      break;
    }
    case QV_TI10D: {
      int8_t c[10];
      qv_morton__deinterleave64_10di(v, c);
      for (n = 0; n < 10; n++) ints[n] = c[n];
      break;
    }
    case QV_TF2D:
      qv_morton__deinterleave64_2df(v, floats);
      n = 2;
      is_float = true;
      break;
    case QV_TF3D:
      qv_morton__deinterleave64_3df(v, floats);
      n = 3;
      is_float = true;
      break;
    default:
      qv_morton__deinterleave64_4df(v, floats);
      n = 4;
      is_float = true;
      break;
  }
  qv_render__open_typed(buf, v, tag, prog);
  for (uint32_t k = 0; k < n; k++) {
    // One digit is enough because n is at most 10, which makes x9 the last key.
    char key[3] = {'x', (char)('0' + k), 0};
    add_key(buf, key);
    if (!is_float) {
      qv_buffer__add_int(buf, ints[k], 0);
    } else if (std::isfinite(floats[k])) {
      qv_render__fixed32(buf, floats[k]);
    } else {
      add_lit(buf, "null");  // no number text for these bits
    }
  }
  qv_buffer__add_char(buf, '}');
}

// Splits a microsecond count into whole seconds and the rest. Division truncates toward zero, so
// both parts carry the sign: -1500000 gives -1 and -500000, and seconds * 1000000 + us is the
// value again.
void add_seconds_and_us(qv_buffer_t *buf, uint64_t v, uint32_t tag, const char *seconds_key,
                        const qv_program_t *prog) {
  int64_t t = (int64_t)v;
  qv_render__open_typed(buf, v, tag, prog);
  add_key(buf, seconds_key);
  qv_buffer__add_int(buf, t / 1000000, 0);
  add_key(buf, "us");
  qv_buffer__add_int(buf, t % 1000000, 0);
  qv_buffer__add_char(buf, '}');
}

// The low half of v is the enum's type id and the high half the index of a static in that type:
// 0x0000000200000007 is static 2 of type 7. An unknown type or index leaves "field" null.
void add_enum(qv_buffer_t *buf, uint64_t v, const qv_program_t *prog) {
  qv_render__open_typed(buf, v, QV_ENUM, prog);
  add_key(buf, "field");
  const qv_program_type_t *t = qv_render__type_of(prog, (uint32_t)v);
  uint32_t index = (uint32_t)(v >> 32);
  if (t != nullptr && index < t->statics.table.size)
    add_symbol_string(buf, t->statics.table.data[index].name, prog);
  else
    add_lit(buf, "null");
  qv_buffer__add_char(buf, '}');
}

void add_function(qv_buffer_t *buf, uint64_t v, const qv_program_t *prog) {
  qv_render__open_typed(buf, v, QV_FUNCTION, prog);
  add_key(buf, "name");
  uint32_t index = (uint32_t)v;
  // Index 0 counts as no function here and, like an index out of range, gives a null name.
  if (prog != nullptr && index != 0 && index < prog->functions.size) {
    const qv_program_function_t *f = &prog->functions.data[index];
    qv_buffer__add_char(buf, '"');
    if (f->module < prog->modules.table.size) qv_buffer__add_symbol(buf, prog->modules.table.data[f->module].name, prog);
    qv_buffer__add_cstr(buf, "::");
    if (f->name != 0) {
      // names are identifiers: nothing in them needs a JSON escape
      qv_buffer__add_symbol(buf, f->name, prog);
    } else {
      // A lambda is known by where it is written, as in the log; the
      // source's path is escaped.
      qv_buffer_t where{};
      // Built in a scratch buffer first, because the name appender writes unescaped bytes. The
      // scratch starts without memory, so it is freed only if it got some, and by its capacity,
      // not its size.
      qv_buffer__add_function_name(&where, index, prog);
      qv_buffer__add_str_json_escaped(buf, where.data, where.size);
      if (where.data != nullptr) qv_free_tls(where.data, where.capacity);
    }
    qv_buffer__add_char(buf, '"');
  } else {
    add_lit(buf, "null");
  }
  qv_buffer__add_char(buf, '}');
}

// Strings and util Buffers as their raw bytes, other objects as JSON.
void add_object_raw(qv_buffer_t *buf, const qv_object_t *o, const qv_program_t *prog) {
  qv_buffer_failable_t failable;
  if (o == nullptr) {
    add_lit(buf, "null");
    return;
  }
  if (qv_core_string__is(o)) {
    const qv_core_string_t *s = (const qv_core_string_t *)(const void *)o;
    qv_buffer__add_str(buf, s->bytes, s->length);
    return;
  }
  const uint8_t *data;
  uint32_t size;
  // The bytes go out without quotes or escapes. qv_buffer__add_as_json does not come through here,
  // so inside JSON a Buffer is written by qv_render__object_json instead.
  if (qv_render__util_buffer_bytes(o, &data, &size)) {
    qv_buffer__add_str(buf, data, size);
    return;
  }
  qv_render__object_json(buf, o, prog);
}

// The objects being rendered, outermost first: a value that reaches one of
// them again holds itself; nesting stops at QV_RENDER_MAX_DEPTH so that no
// value can exhaust the stack.
thread_local qv_object_path_t<QV_RENDER_MAX_DEPTH> t_render_path;
thread_local bool t_render_abort;          // the outermost object being rendered has failed
thread_local const char *t_render_error;  // the first failure since the last take

}  // namespace

extern "C" const char qv_buffer_type_header[] = "_type";

// qv_buffer__take_lost stands before the test of why, so it also runs when a render error is
// present. The render error then wins over "out of memory". The result is null or a string
// literal, which the caller must not free.
extern "C" const char *qv_render__take_error(void) {
  const char *why = t_render_error;
  t_render_error = nullptr;
  if (__builtin_expect(qv_buffer_lost, 0) && qv_buffer__take_lost() && why == nullptr) why = "out of memory";
  return why;
}

void qv_render__fixed(qv_buffer_t *buf, double x) {
  // The digits are written straight behind the current content, so the room must be there first;
  // when it cannot be had, nothing is written.
  if (!qv_buffer__ensure(buf, 64)) return;
  buf->size += qv_buffer__ftoa(buf->data + buf->size, x);
}

void qv_render__fixed32(qv_buffer_t *buf, float x) {
  if (!qv_buffer__ensure(buf, 64)) return;
  buf->size += qv_buffer__ftoa32_custom(buf->data + buf->size, '.', 0, x);
}

namespace {

// The JSON rule of qv_render__float for a double or for an f32.
template <typename T>
void render_float(qv_buffer_t *buf, T x, uint8_t dec, uint8_t grp, const qv_program_t *prog) {
  // JSON has no number for these values, so they become a typed object with the word as a string.
  // The comparisons with DBL_MAX hold only for the infinities: a float is promoted to double, and
  // its largest finite value lies far below.
  const char *word = nullptr;
  if (std::isnan(x))
    word = "NaN";
  else if (x > DBL_MAX)
    word = "Infinity";
  else if (x < -DBL_MAX)
    word = "-Infinity";
  if (word != nullptr) {
    qv_slot_t s;
    s.f = x;
    qv_render__open_typed(buf, s.u, QV_FLOAT, prog);
    add_key(buf, "v");
    qv_buffer__add_char(buf, '"');
    add_lit(buf, word);
    add_lit(buf, "\"}");
    return;
  }
  // Held as a double for both instantiations, so that f32 values are compared with the same
  // limits.
  double a = std::fabs((double)x);
  if (!qv_buffer__ensure(buf, 64)) return;
  uint8_t *out = buf->data + buf->size;
  if constexpr (sizeof(T) == sizeof(float)) {
    // Zero is excluded because it lies below 1e-9 and would otherwise get scientific notation. 1e9
    // itself stays fixed, while 2e9 is written in scientific form.
    if (x != 0 && (a > 1e9 || a < 1e-9))
      buf->size += qv_buffer__etoa32_custom(out, dec, grp, x);
    else
      buf->size += qv_buffer__ftoa32_custom(out, dec, grp, x);
  } else {
    if (x != 0 && (a > 1e9 || a < 1e-9))
      buf->size += qv_buffer__etoa_custom(out, dec, grp, x);
    else
      buf->size += qv_buffer__ftoa_custom(out, dec, grp, x);
  }
}

}  // namespace

void qv_render__float(qv_buffer_t *buf, double x, uint8_t dec, uint8_t grp, const qv_program_t *prog) {
  render_float(buf, x, dec, grp, prog);
}

void qv_buffer__add_f32_custom(qv_buffer_t *buf, float x, uint8_t dec, uint8_t grp, const qv_program_t *prog) {
  render_float(buf, x, dec, grp, prog);
}

// Leaves the object open: the caller adds members with add_key and must write the closing brace
// itself.
void qv_render__open_typed(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog) {
  add_lit(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, v, tag, prog);  // identifiers: no escapes needed
  qv_buffer__add_char(buf, '"');
}

bool qv_render__util_buffer_bytes(const qv_object_t *obj, const uint8_t **data, uint32_t *size) {
  // While qv_util_Buffer is 0 nothing counts as a Buffer; without that test an object of type 0
  // would match and be read through the wrong layout. On false, *data and *size stay untouched; on
  // true, *data points into the object, which must outlive its use.
  if (qv_util_Buffer == 0 || obj->type != qv_util_Buffer) return false;
  const util_buffer_object *b = (const util_buffer_object *)(const void *)obj;
  *data = b->bytes.data;
  *size = b->bytes.size;
  return true;
}

// Recursion runs through here: qv_object__to_json hands each object field to
// qv_buffer__add_as_json, which calls this again for objects that are not strings. obj must not be
// null; the callers in this file write null themselves.
void qv_render__object_json(qv_buffer_t *buf, const qv_object_t *obj, const qv_program_t *prog) {
  qv_buffer_failable_t failable;
  if (qv_buffer_failed_here) return;  // the value is lost already: nothing more is tried
  // Depth 0 means a new outermost object, so the failure flag of an earlier one is cleared.
  // t_render_error is left alone, since it waits for qv_render__take_error.
  if (t_render_path.depth == 0) {
    t_render_abort = false;
  } else if (t_render_abort) {
    return;  // an object inside has failed: the rest of this value is not written
  }
  const char *why = nullptr;
  // The path holds only the objects still open, so one object in two sibling fields is fine, while
  // an object reached from inside itself is refused. The depth test also keeps the push below
  // within the path's capacity.
  if (t_render_path.depth >= QV_RENDER_MAX_DEPTH)
    why = "value nested too deeply to render";
  else if (t_render_path.holds(obj))
    why = "value holds itself and cannot be rendered";
  if (why != nullptr) {
    // The text written so far stays in buf and is incomplete. The function returns nothing, so the
    // failure shows only through qv_render__take_error.
    t_render_abort = true;
    t_render_error = why;
    return;
  }
  t_render_path.push(obj);
  const qv_program_type_t *t = qv_render__type_of(prog, obj->type);
  // A hook wins even for a native type. A native type without one is never walked field by field,
  // and a type unknown to the program cannot be, so both become null.
  if (t != nullptr && t->header.to_json != nullptr)
    t->header.to_json(obj, buf, prog);
  else if (t != nullptr && !t->is_native)
    qv_object__to_json(obj, buf, prog);
  else
    add_lit(buf, "null");
  // Without the pop, a second sighting of the same object beside this one would be taken for a
  // cycle.
  t_render_path.pop();
}

extern "C" {

void qv_buffer__add_json_string(qv_buffer_t *buf, const void *bytes, uint32_t len) {
  qv_buffer_failable_t failable;
  qv_buffer__add_char(buf, '"');
  qv_buffer__add_str_json_escaped(buf, bytes, len);
  qv_buffer__add_char(buf, '"');
}

// Chars, strings and util Buffers are written raw here, without quotes, so the output is valid
// JSON only for the other values. qv_buffer__add_as_json handles chars and objects before it falls
// back on this.
void qv_buffer__add_custom(qv_buffer_t *buf, uint64_t v, uint32_t tag, uint8_t dec, uint8_t grp,
                           const qv_program_t *prog) {
  switch (tag) {
    case QV_NULL: add_lit(buf, "null"); return;
    // Only the low byte of v decides; the upper bytes are ignored.
    case QV_BOOL: add_lit(buf, (uint8_t)v ? "true" : "false"); return;
    case QV_CHAR: qv_buffer__add_char(buf, (uint8_t)v); return;
    case QV_INT: qv_buffer__add_int(buf, (int64_t)v, grp); return;
    case QV_FLOAT: {
      qv_slot_t s;
      s.u = v;
      qv_render__float(buf, s.f, dec, grp, prog);
      return;
    }
    case QV_NODE:
    case QV_NODE_TIME:
    case QV_NODE_INDEX:
    case QV_NODE_LIST:
    case QV_NODE_GEO: {
      uint8_t le[8];
      // Least significant byte first on every host: handle 1 becomes the bytes 01 00 00 00 00 00
      // 00 00 before they are written in hex.
      for (int i = 0; i < 8; i++) le[i] = (uint8_t)(v >> (8 * i));
      qv_render__open_typed(buf, v, tag, prog);
      add_key(buf, "ref");
      qv_buffer__add_char(buf, '"');
      qv_buffer__add_hex(buf, le, 8);
      add_lit(buf, "\"}");
      return;
    }
    case QV_GEO: {
      double lat, lng;
      qv_core_geohash__decode(v, &lat, &lng);
      qv_render__open_typed(buf, v, tag, prog);
      add_key(buf, "lat");
      qv_render__fixed(buf, lat);
      add_key(buf, "lng");
      qv_render__fixed(buf, lng);
      qv_buffer__add_char(buf, '}');
      return;
    }
    case QV_TIME: add_seconds_and_us(buf, v, tag, "epoch", prog); return;
    case QV_DURATION: add_seconds_and_us(buf, v, tag, "s", prog); return;
    case QV_ENUM: add_enum(buf, v, prog); return;
    case QV_OBJECT: add_object_raw(buf, (const qv_object_t *)(uintptr_t)v, prog); return;
    case QV_FUNCTION: add_function(buf, v, prog); return;
    default:
      // Relies on the tuple tags being contiguous from QV_TI2D to QV_TF4D, and keeps other tags
      // away from the four-float default of add_tuple.
      if (tag >= QV_TI2D && tag <= QV_TF4D) add_tuple(buf, v, tag, prog);
      return;  // 13, 25, 27 and above have no JSON form
  }
}

void qv_buffer__add(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog) {
  qv_buffer__add_custom(buf, v, tag, '.', 0, prog);
}

void qv_buffer__add_as_json(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog) {
  switch (tag) {
    case QV_CHAR: {
      uint8_t c = (uint8_t)v;
      qv_buffer__add_json_string(buf, &c, 1);
      return;
    }
    case QV_OBJECT: {
      const qv_object_t *o = (const qv_object_t *)(uintptr_t)v;
      if (o == nullptr) {
        add_lit(buf, "null");
      } else if (qv_core_string__is(o)) {
        const qv_core_string_t *s = (const qv_core_string_t *)(const void *)o;
        qv_buffer__add_json_string(buf, s->bytes, s->length);
      } else {
        qv_render__object_json(buf, o, prog);
      }
      return;
    }
    case QV_RAW:
    case QV_BLOCK_REF: add_lit(buf, "null"); return;
    default:
      // An any has to be resolved to its concrete tag before the call, as qv_object__to_json does;
      // an unresolved one is written as null.
      if (tag >= QV_ANY) {
        add_lit(buf, "null");
        return;
      }
      qv_buffer__add_custom(buf, v, tag, '.', 0, prog);
      return;
  }
}

void qv_buffer__add_object_text(qv_buffer_t *buf, const qv_object_t *obj, const qv_program_t *prog) {
  add_object_raw(buf, obj, prog);
}

// The generic form of an object. Directly after the header comes one 8-byte slot per field, in
// field order; the tag bytes of any fields start at values_size and the null bitmap at
// bitmap_offset, both counted from the end of the header. Null fields are left out, not written as
// null.
void qv_object__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_program_type_t *t = qv_render__type_of(prog, self_ptr->type);
  qv_buffer__add_char(buf, '{');
  if (t == nullptr) {
    qv_buffer__add_char(buf, '}');
    return;
  }
  bool first = true;
  // Object literals and placeholders get no "_type", so the first field may be the first member;
  // the flag first then keeps a comma from following the brace.
  if (t->module != 0 && !t->is_placeholder) {
    add_lit(buf, "\"_type\":\"");
    qv_buffer__add_type_name_by_id(buf, t->id, prog);
    qv_buffer__add_char(buf, '"');
    first = false;
  }
  const uint8_t *base = (const uint8_t *)(self_ptr + 1);
  for (uint32_t i = 0; i < t->fields.table.size; i++) {
    const qv_program_field_t *f = &t->fields.table.data[i];
    if (f->nullable) {
      const uint8_t *bitmap = base + t->bitmap_offset;
      // A set bit means the field has a value. null_index 10 is tested in byte 1 with mask 4.
      if ((bitmap[f->null_index >> 3] & (1u << (f->null_index & 7))) == 0) continue;
    }
    // A field declared as any keeps the tag of its current value in a byte of its own, found by
    // any_index.
    uint32_t tag = f->tag == QV_ANY ? base[t->values_size + f->any_index] : f->tag;
    uint64_t v;
    memcpy(&v, base + 8 * (size_t)i, sizeof v);
    // An enum without a type id holds no value. Only the low half is tested, because the static's
    // index sits in the high half.
    if (tag == QV_ENUM && (uint32_t)v == 0) continue;
    // Applies to fields not marked nullable too: for some tags a zero slot itself means null.
    if (v == 0 && qv_object__zero_is_null(tag)) continue;
    if (!first) qv_buffer__add_char(buf, ',');
    first = false;
    add_symbol_string(buf, f->name, prog);
    qv_buffer__add_char(buf, ':');
    qv_buffer__add_as_json(buf, v, tag, prog);
  }
  qv_buffer__add_char(buf, '}');
}

}  // extern "C"
