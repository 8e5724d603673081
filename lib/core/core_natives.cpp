// The module-level natives of core that work on values of any type
// (valueOf, valueEnum, parseNumber, clone, sameType, setFrom), time's min
// and max, and Tuple's constructor.
#include "lib/core/native.h"
#include "qv/core_natives.h"
#include "qv/render.h"

namespace {

// The enum type record of an enum value, or null.
const qv_program_type_t *enum_type_of(const qv_machine_t *m, uint64_t v) {
  const qv_program_t *prog = m->program;
  uint32_t type = (uint32_t)v;
  if (type == 0 || type >= prog->types.size || !prog->types.data[type].is_enum) return nullptr;
  return &prog->types.data[type];
}

// An object of a type that is not native, or null.
qv_object_t *plain_object(const qv_machine_t *m, uint64_t v, qv_type_t tag) {
  if (tag != QV_OBJECT || v == 0) return nullptr;
  qv_object_t *o = reinterpret_cast<qv_object_t *>(v);
  const qv_program_type_t *t = qv_core__type_record(m, o);
  return t != nullptr && !t->is_native ? o : nullptr;
}

// A deep copy of an object; null when the cloner refuses, with the
// machine's error state left as it was.
qv_object_t *clone_quietly(qv_object_t *obj, qv_machine_t *m) {
  const uint32_t code = m->error_code;
  const uint32_t length = m->error_msg.size;
  qv_object_t *copy = qv_object__deep_clone_object(obj, m);
  m->error_code = code;
  m->error_msg.size = length;
  return copy;
}

// Whether the cloner's message, which begins after `from` bytes of the
// error text, says that a native object cannot be copied.
bool native_refused(const qv_machine_t *m, uint32_t from) {
  static const char refused[] = QV_CLONE_NATIVE_REFUSED;
  const uint32_t n = sizeof refused - 1;
  const qv_buffer_t *msg = &m->error_msg;
  if (from != 0) from += 2;  // the "; " that sets it apart from an earlier message
  return msg->size >= from + n && memcmp(msg->data + from, refused, n) == 0;
}

// Whether a nullable field of an object is present.
bool field_present(const qv_program_type_t *t, const qv_object_t *obj, const qv_program_field_t *f) {
  if (!f->nullable) return true;
  const uint8_t *bitmap = reinterpret_cast<const uint8_t *>(obj + 1) + t->bitmap_offset;
  return (bitmap[f->null_index >> 3] >> (f->null_index & 7)) & 1u;
}

void time_bound(qv_machine_t *m, bool smaller) {
  int64_t x = (int64_t)qv_native__arg(m, 0);
  int64_t y = (int64_t)qv_native__arg(m, 1);
  int64_t r = smaller ? (x <= y ? x : y) : (x >= y ? x : y);
  qv_native__result(m, (uint64_t)r, QV_TIME);
}

// The refusal of a value that is not an enum value where one is needed.
void fail_not_enum(qv_machine_t *m, uint32_t code, const char *function) {
  qv_native__fail(m, code, function);
  qv_native__msg(m, " takes an enum value, not ");
  qv_buffer__add_type_name(&m->error_msg, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), m->program);
}

}  // namespace

extern "C" {

void qv_core__valueOf(qv_machine_t *m) {
  if (qv_native__arg_tag(m, 0) != QV_ENUM) return fail_not_enum(m, QV_ERROR_WRONG_PARAMS, "valueOf");
  uint64_t v = qv_native__arg(m, 0);
  const qv_program_type_t *t = enum_type_of(m, v);
  uint32_t index = (uint32_t)(v >> 32);
  if (t == nullptr || index >= t->statics.table.size) return qv_native__result_null(m);
  const qv_program_static_field_t *e = &t->statics.table.data[index];
  if (e->tag == QV_OBJECT) {
    // A String value is held as the symbol id of the program's String.
    const qv_program_t *prog = m->program;
    if (e->value == 0 || e->value >= prog->symbols.offsets.size / 4u) return qv_native__result_null(m);
    qv_program_symbol_t *s = qv_program__get_symbol(prog, (uint32_t)e->value);
    return qv_native__result(m, reinterpret_cast<uint64_t>(&s->header), QV_OBJECT);
  }
  qv_native__result(m, e->value, e->tag);
}

void qv_core__valueEnum(qv_machine_t *m) {
  if (qv_native__arg_tag(m, 0) != QV_ENUM) return fail_not_enum(m, QV_ERROR_WRONG_PARAM_TYPE, "valueEnum");
  uint64_t v = qv_native__arg(m, 0);
  const qv_program_type_t *t = enum_type_of(m, v);
  if (t == nullptr) return qv_native__result_null(m);
  // The whole 64-bit offset counts: one that only its high bits keep away
  // from the enum's range is past its end all the same.
  const int64_t at = (int64_t)(uint32_t)(v >> 32);
  const int64_t offset = (int64_t)qv_native__arg(m, 1);
  if (offset < -at || offset >= (int64_t)t->statics.table.size - at) return qv_native__result_null(m);
  const uint64_t index = (uint64_t)(at + offset);
  qv_native__result(m, index << 32 | (uint32_t)v, QV_ENUM);
}

void qv_core__parseNumber(qv_machine_t *m) {
  const qv_core_string_t *s = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  uint64_t v = 0;
  qv_type_t tag = QV_NULL;
  const char *why = nullptr;
  if (s == nullptr || !qv_core__parse_number(s->bytes, &v, &tag, &why))
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, why != nullptr ? why : "bad number format");
  qv_native__result(m, v, tag);
}

// A copy that cannot be made fails the call with the cloner's error (a value
// that holds itself or nests too deeply, memory that cannot be had); only a
// native object that cannot be copied gives null.
void qv_core__clone(qv_machine_t *m) {
  uint64_t v = qv_native__arg(m, 0);
  qv_type_t tag = qv_native__arg_tag(m, 0);
  if (tag != QV_OBJECT || v == 0) return qv_native__result(m, v, tag);
  const uint32_t code = m->error_code;
  const uint32_t length = m->error_msg.size;
  qv_object_t *copy = qv_object__deep_clone_object(reinterpret_cast<qv_object_t *>(v), m);
  if (copy == nullptr && !native_refused(m, length)) return qv_native__result_null(m);
  m->error_code = code;
  m->error_msg.size = length;
  qv_native__result_new(m, copy);
}

void qv_core__sameType(qv_machine_t *m) {
  uint64_t a = qv_native__arg(m, 0), b = qv_native__arg(m, 1);
  qv_type_t ta = qv_native__arg_tag(m, 0), tb = qv_native__arg_tag(m, 1);
  if (ta == QV_OBJECT && a == 0) ta = QV_NULL;
  if (tb == QV_OBJECT && b == 0) tb = QV_NULL;
  bool same = ta == tb;
  if (same && ta == QV_OBJECT)
    same = reinterpret_cast<const qv_object_t *>(a)->type == reinterpret_cast<const qv_object_t *>(b)->type;
  qv_native__result_bool(m, same);
}

void qv_core__setFrom(qv_machine_t *m) {
  qv_object_t *dst = plain_object(m, qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  if (dst == nullptr)
    return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "wrong parameter type, dst must be a none native type\n");
  qv_object_t *src = plain_object(m, qv_native__arg(m, 1), qv_native__arg_tag(m, 1));
  if (src == nullptr)
    return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "wrong parameter type, src must be a none native type\n");
  const bool deep = (uint8_t)qv_native__arg(m, 2) != 0;
  const qv_program_t *prog = m->program;
  const qv_program_type_t *st = qv_core__type_record(m, src);
  const qv_program_type_t *dt = qv_core__type_record(m, dst);
  for (uint32_t i = 0; i < st->fields.table.size; i++) {
    const qv_program_field_t *f = &st->fields.table.data[i];
    if (!field_present(st, src, f)) continue;
    qv_type_t tag = QV_NULL;
    uint64_t v = qv_object__get_offset(src, i, &tag, prog);
    uint32_t target = 0;
    if (!qv_program__resolve_field(dt, f->name, &target)) continue;
    qv_object_t *copy = nullptr;
    if (tag == QV_OBJECT && deep) {
      copy = clone_quietly(reinterpret_cast<qv_object_t *>(v), m);
      if (copy == nullptr) continue;
      v = reinterpret_cast<uint64_t>(copy);
    }
    qv_object__set_at(dst, target, v, tag, m);
    if (copy != nullptr) qv_object__un_mark(copy, m);
  }
}

void qv_core_time__min(qv_machine_t *m) { time_bound(m, true); }

void qv_core_time__max(qv_machine_t *m) { time_bound(m, false); }

void qv_core_Tuple__new(qv_machine_t *m) {
  qv_object_t *t = qv_object__create_by_type_id(m->program, qv_core_Tuple);
  if (t == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Tuple cannot be created");
  t->type = qv_core_Tuple;
  if (!qv_object__set_at(t, 0, qv_native__arg(m, 0), qv_native__arg_tag(m, 0), m) ||
      !qv_object__set_at(t, 1, qv_native__arg(m, 1), qv_native__arg_tag(m, 1), m)) {
    qv_object__un_mark(t, m);
    return qv_native__fail(m, QV_ERROR_WRONG_PARAMS, nullptr);
  }
  qv_native__result_new(m, t);
}

}  // extern "C"
