// The Error type: its stored and JSON forms, the stack text and the natives.
// The constructor the machine uses is in error.cpp.
#include <cstring>

#include "lib/core/native.h"
#include "qv/codec.h"
#include "qv/core_natives.h"
#include "qv/error.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/string.h"

namespace {

inline qv_core_error_t *as_error(qv_object_t *o) { return reinterpret_cast<qv_core_error_t *>(o); }

inline qv_core_error_t *self_error(const qv_machine_t *m) {
  return as_error(qv_native__object_of(qv_native__self(m), qv_native__self_tag(m), qv_core_Error));
}

// The ErrorCode enum value of a code.
inline uint64_t code_value(uint32_t code) { return (uint64_t)code << 32 | qv_core_ErrorCode; }

// The module of a frame record that the program still has, or null when the
// frame cannot be printed.
const qv_program_module_t *printable_module(const qv_program_t *prog, const qv_core_error_frame_t &f) {
  if (prog == nullptr || f.module == 0) return nullptr;
  uint32_t mod = qv_program__resolve_module(prog, f.module);
  if (mod == 0 || mod >= prog->modules.table.size) return nullptr;
  return &prog->modules.table.data[mod];
}

// The source path the compiler was given for a module.
void add_module_path(qv_buffer_t *buf, const qv_program_module_t *mod, const qv_program_t *prog, bool json) {
  uint64_t end = (uint64_t)mod->path_off + mod->path_len;
  if (mod->path_len == 0 || end > prog->fragments.size) return;
  const uint8_t *path = prog->fragments.data + mod->path_off;
  if (json)
    qv_buffer__add_str_json_escaped(buf, path, mod->path_len);
  else
    qv_buffer__add_str(buf, path, mod->path_len);
}

// "<function> (<path>:<line>:<column>)", "lambda (...)" for a function
// without a name.
void add_frame(qv_buffer_t *buf, const qv_core_error_frame_t &f, const qv_program_module_t *mod,
               const qv_program_t *prog, bool json) {
  if (f.function == 0) {
    qv_buffer__add_cstr(buf, "lambda");
  } else if (json) {
    const uint32_t start = buf->size;
    qv_buffer__add_symbol(buf, f.function, prog);
    // Function names are identifiers; anything else is escaped all the same.
    const uint32_t n = buf->size - start;
    bool plain = true;
    for (uint32_t i = 0; i < n && plain; i++) {
      uint8_t c = buf->data[start + i];
      plain = c >= 0x20 && c != '"' && c != '\\';
    }
    if (!plain) {
      buf->size = start;
      if (f.function < prog->symbols.offsets.size / 4u) {
        const qv_program_symbol_t *s = qv_program__get_symbol(prog, f.function);
        qv_buffer__add_str_json_escaped(buf, s->bytes, s->length);
      }
    }
  } else {
    qv_buffer__add_symbol(buf, f.function, prog);
  }
  qv_buffer__add_cstr(buf, " (");
  add_module_path(buf, mod, prog, json);
  qv_buffer__add_char(buf, ':');
  qv_buffer__add_int(buf, f.line, 0);
  qv_buffer__add_char(buf, ':');
  qv_buffer__add_int(buf, f.column, 0);
  qv_buffer__add_char(buf, ')');
}

}  // namespace

extern "C" {

// The one slot an Error holds: its value, which belongs to the Error's
// stored graph (a stored Error loads it with the Error's owner).
bool qv_core_Error__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                  qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx) {
  const qv_core_error_t *e = as_error(self_ptr);
  if (e->value_tag != QV_OBJECT || e->value == 0) return true;
  qv_slot_t v;
  v.u = e->value;
  return callback(self_ptr, v, QV_OBJECT, ctx);
}

// Stored form: code, frame count, message length, five varu32 per frame,
// the message bytes, then the value as a tagged value.
void qv_core_Error__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_core_error_t *e = as_error(self_ptr);
  qv_codec__write_varu32(buf, e->code);
  qv_codec__write_varu32(buf, e->frame_count);
  qv_codec__write_varu32(buf, e->message_length);
  for (uint32_t i = 0; i < e->frame_count; i++) {
    const qv_core_error_frame_t &f = e->frames[i];
    qv_codec__write_varu32(buf, f.module);
    qv_codec__write_varu32(buf, f.type);
    qv_codec__write_varu32(buf, f.function);
    qv_codec__write_varu32(buf, f.line);
    qv_codec__write_varu32(buf, f.column);
  }
  qv_codec__write_bytes(buf, qv_core_error__message(e), e->message_length);
  qv_slot__save(e->value, e->value_tag, buf, prog);
}

qv_type_t qv_core_Error__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  s->u = 0;
  uint32_t code = 0, frames = 0, length = 0;
  if (!qv_codec__read_varu32(buf, &code) || !qv_codec__read_varu32(buf, &frames) ||
      !qv_codec__read_varu32(buf, &length))
    return QV_DECODE_FAILED;
  // The code is an ErrorCode ordinal; a frame record takes at least five
  // bytes and the message its length: counts beyond the bytes left are not
  // honest and must not size the allocation.
  if (code > QV_ERROR_RUNTIME_ERROR) return QV_DECODE_FAILED;
  const uint64_t remaining = qv_codec__remaining(buf);
  if ((uint64_t)frames * 5u + length > remaining) return QV_DECODE_FAILED;
  const uint64_t bytes = qv_core_error__alloc_size(frames, length);
  qv_core_error_t *e = static_cast<qv_core_error_t *>(qv_calloc_tls(bytes));
  if (e == nullptr) return QV_DECODE_FAILED;
  e->header.owner = owner;
  e->header.refcount = owner == nullptr ? 1 : 0;
  e->header.type = qv_core_Error;
  e->code = code;
  e->frame_count = frames;
  e->message_length = length;
  bool ok = true;
  for (uint32_t i = 0; ok && i < frames; i++) {
    qv_core_error_frame_t &f = e->frames[i];
    ok = qv_codec__read_varu32(buf, &f.module) && qv_codec__read_varu32(buf, &f.type) &&
         qv_codec__read_varu32(buf, &f.function) && qv_codec__read_varu32(buf, &f.line) &&
         qv_codec__read_varu32(buf, &f.column);
  }
  if (ok) ok = qv_codec__read_bytes(buf, e->frames + frames, length);
  if (ok) {
    qv_slot_t v;
    qv_type_t tag = qv_slot__load(&v, owner, buf, ctx);
    if (tag == QV_DECODE_FAILED) {
      ok = false;
    } else {
      if (tag == QV_ANY || (tag == QV_OBJECT && v.o == nullptr)) {
        tag = QV_NULL;
        v.u = 0;
      }
      e->value = v.u;
      e->value_tag = tag;
    }
  }
  if (!ok) {
    qv_free_tls(e, bytes);
    return QV_DECODE_FAILED;
  }
  s->o = &e->header;
  return QV_OBJECT;
}

qv_object_t *qv_core_Error__create(void) { return nullptr; }

void qv_core_Error__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) {
  qv_core_error_t *e = as_error(self_ptr);
  if (e->value_tag == QV_OBJECT && e->value != 0) {
    qv_object_t *v = reinterpret_cast<qv_object_t *>(e->value);
    // A value of the Error's own stored graph goes with it; any other is
    // released.
    if (v->owner != nullptr && v->owner == self_ptr->owner && !qv_object__owned_by_program(v))
      qv_core__finalize_object(v, ctx);
    else
      qv_object__un_mark(v, ctx);
  }
  qv_free_tls(e, qv_core_error__alloc_size(e->frame_count, e->message_length));
}

void qv_core_Error__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_core_error_t *e = reinterpret_cast<const qv_core_error_t *>(self_ptr);
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_name_by_id(buf, self_ptr->type, prog);
  qv_buffer__add_cstr(buf, "\",\"code\":");
  qv_buffer__add_as_json(buf, code_value(e->code), QV_ENUM, prog);
  if (e->message_length != 0) {
    qv_buffer__add_cstr(buf, ",\"msg\":");
    qv_buffer__add_json_string(buf, qv_core_error__message(e), e->message_length);
  }
  if (e->value_tag != QV_NULL) {
    qv_buffer__add_cstr(buf, ",\"value\":");
    qv_buffer__add_as_json(buf, e->value, e->value_tag, prog);
  }
  qv_buffer__add_cstr(buf, ",\"stack\":[");
  bool first = true;
  for (uint32_t i = e->frame_count; i-- > 0;) {
    const qv_program_module_t *mod = printable_module(prog, e->frames[i]);
    if (mod == nullptr) continue;
    if (!first) qv_buffer__add_char(buf, ',');
    first = false;
    qv_buffer__add_char(buf, '"');
    add_frame(buf, e->frames[i], mod, prog, true);
    qv_buffer__add_char(buf, '"');
  }
  qv_buffer__add_cstr(buf, "]}");
}

void qv_core_Error__code(qv_machine_t *m) {
  qv_core_error_t *e = self_error(m);
  if (e == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Error expected");
  qv_native__result(m, code_value(e->code), QV_ENUM);
}

void qv_core_Error__value(qv_machine_t *m) {
  qv_core_error_t *e = self_error(m);
  if (e == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Error expected");
  qv_native__result(m, e->value, e->value_tag);
}

void qv_core_Error__stack(qv_machine_t *m) {
  qv_core_error_t *e = self_error(m);
  if (e == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "Error expected");
  const qv_program_t *prog = m->program;
  qv_buffer_t *text = &m->text;
  text->size = 0;
  qv_buffer__add_cstr(text, "Quivane Runtime exception\n  code: ");
  qv_buffer__add_as_json(text, code_value(e->code), QV_ENUM, prog);
  if (e->value_tag != QV_NULL) {
    qv_buffer__add_cstr(text, "\n  value: ");
    qv_buffer__add_custom(text, e->value, e->value_tag, '.', 0, prog);
  }
  qv_buffer__add_cstr(text, "\n  stack:");
  for (uint32_t i = e->frame_count; i-- > 0;) {
    const qv_program_module_t *mod = printable_module(prog, e->frames[i]);
    if (mod == nullptr) continue;
    qv_buffer__add_cstr(text, "\n    at ");
    add_frame(text, e->frames[i], mod, prog, false);
  }
  qv_buffer__add_char(text, '\n');
  qv_object_t *s = qv_core_string__create_from(text->data, text->size);
  text->size = 0;
  qv_native__result_new(m, s);
}

void qv_core_Error__new(qv_machine_t *m) {
  m->error_msg.size = 0;
  const uint64_t v = qv_native__arg(m, 0);
  const uint32_t tag = qv_native__arg_tag(m, 0);
  // A String is the message as it is: the JSON form escapes it once, when
  // it is written.
  const qv_object_t *o = tag == QV_OBJECT ? reinterpret_cast<const qv_object_t *>(v) : nullptr;
  if (o != nullptr && qv_core_string__is(o)) {
    const qv_core_string_t *s = reinterpret_cast<const qv_core_string_t *>(o);
    qv_buffer__add_str(&m->error_msg, s->bytes, s->length);
  } else {
    qv_buffer__add_as_string_custom(&m->error_msg, v, tag, '.', 0, m->program);
  }
  qv_core_error_t *e = qv_core_error__create_internal(m);
  m->error_msg.size = 0;
  if (e == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  qv_native__result_new(m, &e->header);
}

}  // extern "C"
