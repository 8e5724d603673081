// Numeric readings, hashes and equality of tagged values.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "qv/abi.h"
#include "qv/buffer.h"
#include "qv/core_types.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/string.h"
#include "qv/value.h"

namespace {

// Turns a 64-bit slot and its tag into a number, a hash or an equality answer. The tag decides how
// the bits are read: as a float pattern, a signed or unsigned integer, a low byte, a packed enum
// or an object pointer. Hashing sends enums through keys taken from the stored layouts, using a
// table that qslot__index_enum_keys builds and enum_hash_key reads, with a slower walk over the
// layouts when the table has no entry. Adding this bias of 2^63 maps signed order onto unsigned
// order: INT64_MIN becomes 0 and -1 becomes 0x7fffffffffffffff.
constexpr uint64_t kSignBias = 0x8000000000000000ull;

// The range tests here depend on the numeric order of the QV_ constants, so inserting or moving a
// tag can change its class.
inline bool is_unsigned_tag(uint32_t tag) {
  return (tag >= QV_NODE && tag <= QV_GEO) || (tag >= QV_TI2D && tag <= QV_TF4D);
}
inline bool is_signed_tag(uint32_t tag) { return tag == QV_INT || tag == QV_TIME || tag == QV_DURATION; }

// float -> signed 64-bit, truncated toward zero, saturated; NaN gives 0.
inline int64_t f64_to_i64(double x) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it. The
  // upper bound is written as 2^63 because a double cannot hold INT64_MAX exactly.
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return INT64_MAX;
  if (x < -9223372036854775808.0) return INT64_MIN;
  return (int64_t)x;
}

// float -> integer bits for hashing: from 2^63 up as unsigned (saturated),
// below that as signed.
inline uint64_t f64_hash_bits(double x) {
  // A whole float gets the bits of the equal integer: 3.0 gives 3 and -1.0 gives all ones, so both
  // hash like the int.
  if (x >= 9223372036854775808.0) return x >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)x;
  return (uint64_t)f64_to_i64(x);
}

// Reinterprets the bits without converting: 0x3ff0000000000000 reads as 1.0.
inline double as_f64(uint64_t v) {
  qv_slot_t s;
  s.u = v;
  return s.f;
}

inline bool is_string(uint64_t v) {
  const qv_object_t *o = (const qv_object_t *)(uintptr_t)v;
  return o != nullptr && qv_core_string__is(o);
}

// The key an enum value hashes by: its position in the first stored layout
// of its enum that holds it, and that layout's index. It stays the same when
// the enum later gains, loses or reorders values (the hashes of stored keys
// of an index must not move), and it is the value's current position and
// layout while the enum never changed. Without a stored layout: the current
// ones.
uint64_t enum_hash_key_in_abi(uint32_t type, uint32_t ord, const qv_program_t *prog) {
  const qv_abi_t *abi = prog->abi;
  if (abi != nullptr) {
    for (uint32_t i = 0; i < abi->type_count; i++) {
      const qv_abi_type_t &e = abi->types[i];
      // The sum is taken in 64 bits so that it cannot wrap; a layout whose fields run past the
      // field table is skipped.
      if (e.program_type != type || !e.is_enum || (uint64_t)e.first_field + e.field_count > abi->field_count) continue;
      for (uint32_t k = 0; k < e.field_count; k++) {
        const qv_abi_field_t &f = abi->fields[e.first_field + k];
        // A value held at position 0 of layout 5 gets key 5, whatever its ordinal is now.
        if (f.present && f.index == ord) return ((uint64_t)k << 32) | i;
      }
    }
  }
  return ((uint64_t)ord << 32) | prog->types.data[type].abi_index;
}

uint64_t enum_hash_key(uint64_t v, const qv_program_t *prog) {
  const uint32_t type = (uint32_t)v;
  const uint32_t ord = (uint32_t)(v >> 32);
  // The low half of the slot is the enum's type and the high half its ordinal. When the type
  // cannot be looked up, the key is the ordinal alone.
  if (prog == nullptr || type == 0 || type >= prog->types.size) return v & 0xffffffff00000000ull;
  if (prog->enum_keys.keys != nullptr && type < prog->enum_keys.types) {
    // The values the table holds for this type: those it had when the
    // table was made.
    const uint32_t first = prog->enum_keys.first[type];
    // A type's run ends where the next type's begins; the last one ends at the total count.
    const uint32_t end = type + 1 < prog->enum_keys.types ? prog->enum_keys.first[type + 1] : prog->enum_keys.count;
    // An ordinal past the run, such as a value added after the table was made, falls through to
    // the layout walk. Testing first <= end keeps the unsigned subtraction from wrapping.
    if (first <= end && ord < end - first) return prog->enum_keys.keys[first + ord];
  }
  return enum_hash_key_in_abi(type, ord, prog);
}

void report_unhashable(uint64_t v, uint32_t tag, const qv_program_t *prog) {
  fputs("can't hash object\n", stderr);
  if (tag == QV_OBJECT) {
    const qv_object_t *o = (const qv_object_t *)(uintptr_t)v;
    fprintf(stderr, "%p\n", (const void *)o);
    if (o != nullptr) fprintf(stderr, "%d\n", (int)o->type);
  }
  qv_buffer_t text{};
  if (prog != nullptr) qv_buffer__add(&text, v, tag, prog);
  qv_buffer__add_char(&text, '\n');
  fwrite(text.data, 1, text.size, stderr);
  qv_free_tls(text.data, text.capacity);
}

inline void report_inconsistency() { fputs("inconsistency error (qslot__equals)\n", stderr); }

// Strings compare by content, other objects by identity. Two null pointers are equal, and null
// never equals a string.
inline bool objects_equal(uint64_t a, uint64_t b) {
  if (a == b) return true;
  if (is_string(a) && is_string(b))
    return qv_core_string__equals((qv_object_t *)(uintptr_t)a, (qv_object_t *)(uintptr_t)b);
  return false;
}

}  // namespace

extern "C" {

double qslot__to_f64(uint64_t v, uint32_t tag) {
  switch (tag) {
    case QV_BOOL: return (double)(uint8_t)v;
    // The low byte is sign-extended, so 0xff reads as -1.
    case QV_CHAR: return (double)(int8_t)(uint8_t)v;
    case QV_FLOAT: return as_f64(v);
    default:
      if (is_signed_tag(tag)) return (double)(int64_t)v;
      if (is_unsigned_tag(tag)) return (double)v;
      return 0.0;
  }
}

int64_t qslot__to_i64(uint64_t v, uint32_t tag) {
  switch (tag) {
    case QV_BOOL: return (uint8_t)v;
    case QV_CHAR: return (int8_t)(uint8_t)v;
    case QV_FLOAT: return f64_to_i64(as_f64(v));
    default:
      if (tag == QV_INT || (tag >= QV_NODE && tag <= QV_DURATION) || (tag >= QV_TI2D && tag <= QV_TF4D))
        return (int64_t)v;
      return 0;
  }
}

uint64_t qslot__to_u64(uint64_t v, uint32_t tag) {
  switch (tag) {
    case QV_BOOL: return (uint8_t)v;
    // Chars and floats are biased like ints, so the three share one scale: char 65, int 65 and
    // float 65.9 all give 2^63 + 65. Bools stay 0 to 255 without bias.
    case QV_CHAR: return (uint64_t)(int64_t)(int8_t)(uint8_t)v + kSignBias;
    case QV_FLOAT: return (uint64_t)f64_to_i64(as_f64(v)) + kSignBias;
    default:
      if (is_signed_tag(tag)) return v + kSignBias;
      if (is_unsigned_tag(tag)) return v;
      return 0;
  }
}

uint64_t qslot__hash(uint64_t v, uint32_t tag, const qv_program_t *prog) {
  switch (tag) {
    case QV_NULL: return 0;
    case QV_BOOL: return 1;
    case QV_CHAR: return qslot__mix((uint64_t)(int64_t)(int8_t)(uint8_t)v);
    case QV_FLOAT: return qslot__mix(f64_hash_bits(as_f64(v)));
    case QV_ENUM: return qslot__mix(enum_hash_key(v, prog));
    case QV_OBJECT:
      // A null or non-string object leaves the switch, is reported on stderr and hashes to 0.
      if (is_string(v)) return qv_core_string__hash((qv_object_t *)(uintptr_t)v);
      break;
    default:
      if (tag == QV_INT || (tag >= QV_NODE && tag <= QV_DURATION) || (tag >= QV_TI2D && tag <= QV_TF4D))
        return qslot__mix(v);
      break;
  }
  report_unhashable(v, tag, prog);
  return 0;
}

// Rebuilds the enum key table. The old arrays are freed first, so no other thread may hash enums
// of this program meanwhile. On failure the table stays empty, and enum_hash_key still works by
// walking the layouts.
bool qslot__index_enum_keys(qv_program_t *prog) {
  free(prog->enum_keys.keys);
  free(prog->enum_keys.first);
  prog->enum_keys = {};
  const uint32_t types = prog->types.size;
  uint64_t count = 0;
  for (uint32_t t = 1; t < types; t++)
    if (prog->types.data[t].is_enum) count += prog->types.data[t].statics.table.size;
  if (types == 0 || count == 0) return true;
  // Run starts and the total are stored in 32 bits.
  if (count > UINT32_MAX) return false;
  uint32_t *first = static_cast<uint32_t *>(calloc(types, sizeof(uint32_t)));
  uint64_t *keys = static_cast<uint64_t *>(malloc((size_t)count * sizeof(uint64_t)));
  if (first == nullptr || keys == nullptr) {
    free(first);
    free(keys);
    return false;
  }
  // No key is all ones: it would be value 2^32-1 of layout 2^32-1.
  constexpr uint64_t kUnset = UINT64_MAX;
  uint32_t at = 0;
  for (uint32_t t = 1; t < types; t++) {
    const qv_program_type_t &type = prog->types.data[t];
    // Types that are not enums get an empty run. If type 1 has 3 values, type 2 is no enum and
    // type 3 has 2 values, their starts are 0, 3 and 3 and the total is 5.
    first[t] = at;
    if (!type.is_enum) continue;
    for (uint32_t v = 0; v < type.statics.table.size; v++) keys[at++] = kUnset;
  }
  // One walk over the stored layouts in their order gives each value the
  // first layout holding it, as enum_hash_key_in_abi finds it.
  if (const qv_abi_t *abi = prog->abi; abi != nullptr) {
    for (uint32_t i = 0; i < abi->type_count; i++) {
      const qv_abi_type_t &e = abi->types[i];
      const uint32_t t = e.program_type;
      if (!e.is_enum || t == 0 || t >= types || !prog->types.data[t].is_enum ||
          (uint64_t)e.first_field + e.field_count > abi->field_count)
        continue;
      const uint32_t n = prog->types.data[t].statics.table.size;
      for (uint32_t k = 0; k < e.field_count; k++) {
        const qv_abi_field_t &f = abi->fields[e.first_field + k];
        // Only an unset key is written, so the earliest layout wins; later layouts must not move a
        // hash already in use.
        if (f.present && f.index < n && keys[first[t] + f.index] == kUnset)
          keys[first[t] + f.index] = ((uint64_t)k << 32) | i;
      }
    }
  }
  // Values found in no stored layout take their current ordinal and layout, the same fallback as
  // the walk uses.
  for (uint32_t t = 1; t < types; t++) {
    const qv_program_type_t &type = prog->types.data[t];
    if (!type.is_enum) continue;
    for (uint32_t v = 0; v < type.statics.table.size; v++)
      if (keys[first[t] + v] == kUnset) keys[first[t] + v] = ((uint64_t)v << 32) | type.abi_index;
  }
  // The arrays now belong to the program, and the next rebuild frees them.
  prog->enum_keys.keys = keys;
  prog->enum_keys.first = first;
  prog->enum_keys.types = types;
  prog->enum_keys.count = at;
  return true;
}

bool qslot__equals(uint64_t a, uint32_t ta, uint64_t b, uint32_t tb, const qv_program_t *prog) {
  (void)prog;
  if (ta == QV_NULL || tb == QV_NULL) return ta == tb;
  if (ta == tb) {
    switch (ta) {
      case QV_BOOL:
      case QV_CHAR: return (uint8_t)a == (uint8_t)b;
      // Floats match within 1e-7, so 1.0 equals 1.00000005; NaN matches nothing.
      case QV_FLOAT: return std::fabs(as_f64(a) - as_f64(b)) < 1e-7;
      case QV_OBJECT: return objects_equal(a, b);
      default:
        if (ta == QV_RAW || ta >= QV_BLOCK_REF) {
          report_inconsistency();
          return false;
        }
        return a == b;
    }
  }
  if (ta == QV_OBJECT || tb == QV_OBJECT) return false;
  if (ta == QV_RAW || ta == QV_ENUM || ta >= QV_BLOCK_REF) {
    report_inconsistency();
    return false;
  }
  if (ta == QV_FLOAT) return std::fabs(as_f64(a) - qslot__to_f64(b, tb)) < 1e-7;
  // Differing tags meet on the biased scale: int 65 equals char 65.
  return qslot__to_u64(a, ta) == qslot__to_u64(b, tb);
}

bool qv_object__set_at_equals(uint64_t a, uint32_t ta, uint64_t b, uint32_t tb, const qv_program_t *prog) {
  (void)prog;
  if (ta == QV_NULL || tb == QV_NULL) return ta == tb;
  if (ta != tb || ta > QV_TF4D) return false;
  switch (ta) {
    case QV_BOOL:
    case QV_CHAR: return (uint8_t)a == (uint8_t)b;
    case QV_FLOAT: return as_f64(a) == as_f64(b);
    case QV_OBJECT: return objects_equal(a, b);
    default: return a == b;
  }
}

}  // extern "C"
