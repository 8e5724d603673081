// The binary value format: one tagged value (qv_slot__save / qv_slot__load)
// and plain objects (qv_object__save / qv_object__load), whose stored layouts
// are mapped onto the current types through the ABI.
//
// The reader takes bytes from outside (stored blocks, .qvb files, HTTP
// bodies): every read is bounded by data + capacity, every stored type
// index, value index and symbol id is checked, and nesting is limited to
// QV_CODEC_MAX_DEPTH objects so that hostile input cannot exhaust the stack.
#include "foundation/codec.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/object_fields.h"
#include "foundation/stored_convert.h"
#include "foundation/stored_drops.h"
#include "foundation/stored_kept.h"
#include "qv/abi.h"
#include "qv/codec.h"
#include "qv/object.h"
#include "qv/program.h"

using namespace qv_codec;

namespace {

thread_local uint32_t t_depth;        // objects being saved or loaded, nested
thread_local bool t_save_failed;      // set by any writer of the current save
thread_local const char *t_error = "";
thread_local std::string t_unwritable;  // the reason given for an object whose type has no binary form
thread_local std::string t_damaged;     // the reason given for a native value its hook refused
constexpr char kOutOfMemory[] = "out of memory";
constexpr char kTooDeep[] = "objects nested too deeply to save";
thread_local bool t_cut_warned;       // the cut of an earlier writer's too deep value was reported
// While an object is written only to be compared with another writing of
// it (encode_current): where the fields that are not nullable hold null.
thread_local std::vector<uint32_t> *t_nulls;

constexpr qv_type_t kFail = QV_DECODE_FAILED;

inline qv_type_t fail(const char *why) {
  t_error = why;
  return kFail;
}

inline void save_failed(const char *why) {
  t_error = why;
  t_save_failed = true;
}

// The machine record begins with its program pointer.
inline const qv_program_t *ctx_program(const qv_machine_t *ctx) {
  return *reinterpret_cast<const qv_program_t *const *>(ctx);
}

// Number of entries of the symbol id table, id 0 included: valid ids are
// 1 .. count - 1.
inline uint32_t symbol_count(const qv_program_t *prog) { return prog->symbols.offsets.size / 4; }

// A symbol record of the program's arena (a String that is a program symbol).
inline bool is_symbol(const qv_program_t *prog, const qv_object_t *obj) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(obj);
  const uint8_t *base = prog->symbols.arena.data;
  return base != nullptr && p >= base && p < base + prog->symbols.arena.size;
}

inline bool valid_type(const qv_program_t *prog, uint32_t id) { return id != 0 && id < prog->types.size; }

// The layout sizes of a linked plain type hold its fields, tag bytes and
// presence bitmap.
inline bool plain_layout_ok(const qv_program_type_t *type) {
  return type->values_size >= 8ull * type->fields.table.size && type->bitmap_offset >= type->values_size &&
         type->object_size >= sizeof(qv_object_t) + (uint64_t)type->bitmap_offset + type->bitmap_size;
}

struct DepthGuard {
  bool ok;
  DepthGuard() : ok(t_depth < QV_CODEC_MAX_DEPTH) {
    if (ok) t_depth++;
  }
  ~DepthGuard() {
    if (ok) t_depth--;
  }
};

}  // namespace

namespace qv_codec {

[[gnu::noinline]] uint8_t *reserve_grown(qv_buffer_t *b, uint64_t total) {
  if (total >= UINT32_MAX) {
    save_failed("value of 4 GiB or more");
    return nullptr;
  }
  // total is at least size: the reservation grows by the difference.
  if (!qv_buffer__reserve(b, (uint32_t)(total - b->size))) {
    save_failed(kOutOfMemory);
    return nullptr;
  }
  return b->cursor;
}

}  // namespace qv_codec

namespace {

// ---------------------------------------------------------------- writing

// A field that is not nullable holds null: such an object has no binary
// form, but a writing for comparison notes where the field is, writes
// nothing for it and goes on. False when the save must fail.
inline bool note_null(const qv_buffer_t *b) {
  if (t_nulls == nullptr) return false;
  try {
    t_nulls->push_back((uint32_t)(b->cursor - b->data));
  } catch (...) {
    return false;
  }
  return true;
}

inline void write_tag_only(qv_buffer_t *b, uint8_t tag) {
  uint8_t *p = reserve(b, 1);
  if (p == nullptr) return;
  *p++ = tag;
  b->cursor = p;
}

// The three name symbols of a function: module, owner type (0 for a module
// function), function; all 0 when the index names no function.
inline void function_symbols(const qv_program_t *prog, uint32_t index, uint32_t out[3]) {
  out[0] = out[1] = out[2] = 0;
  if (index == 0 || index >= prog->functions.size) return;
  const qv_program_function_t *f = &prog->functions.data[index];
  if (f->module != 0 && f->module < prog->modules.table.size) out[0] = prog->modules.table.data[f->module].name;
  if (f->owner != 0 && f->owner < prog->types.size) out[1] = prog->types.data[f->owner].name;
  out[2] = f->name;
}

// Writes an object through its type's save hook, one nesting level deeper.
void save_object_body(qv_object_t *obj, qv_buffer_t *b, const qv_program_t *prog) {
  DepthGuard depth;
  if (!depth.ok) {
    save_failed(kTooDeep);
    return;
  }
  const qv_program_type_t *type = &prog->types.data[obj->type];
  qv_object_type_save_t *save = type->header.save;
  if (save == nullptr) {
    save_failed("object type has no save hook");
    return;
  }
  // Such a type writes nothing: what followed would be read as its body.
  if (save == qv_unserializable__save) {
    const qv_program_symbol_t *name = type->name != 0 ? qv_program__get_symbol(prog, type->name) : nullptr;
    if (name != nullptr && name->length != 0) {
      t_unwritable.assign(strchr("AEIOUaeiou", name->bytes[0]) != nullptr ? "an " : "a ");
      t_unwritable.append(reinterpret_cast<const char *>(name->bytes), name->length);
    } else {
      t_unwritable.assign("a value of this type");
    }
    t_unwritable.append(" has no binary form");
    save_failed(t_unwritable.c_str());
    return;
  }
  save(obj, b, prog);
}

// The payload of a value whose tag the reader knows (declared by a field),
// without tag byte. Objects, enums and any are handled by the callers.
inline void write_payload(uint64_t v, uint32_t tag, qv_buffer_t *b, const qv_program_t *prog) {
  uint8_t *p;
  switch (tag) {
    case QV_BOOL:
    case QV_CHAR:
      if ((p = reserve(b, 1)) == nullptr) return;
      *p++ = (uint8_t)v;
      break;
    case QV_INT:
    case QV_TIME:
    case QV_DURATION:
      if ((p = reserve(b, 9)) == nullptr) return;
      p = put_varu64(p, qv_zigzag_encode((int64_t)v));
      break;
    case QV_NODE:
    case QV_NODE_TIME:
    case QV_NODE_INDEX:
    case QV_NODE_LIST:
    case QV_NODE_GEO:
    case QV_BLOCK_REF:
      if ((p = reserve(b, 9)) == nullptr) return;
      p = put_varu64(p, v);
      break;
    case QV_FLOAT:
    case QV_GEO:
    case QV_RAW:
    case QV_TI2D:
    case QV_TI3D:
    case QV_TI4D:
    case QV_TI5D:
    case QV_TI6D:
    case QV_TI10D:
    case QV_TF2D:
    case QV_TF3D:
    case QV_TF4D:
      if ((p = reserve(b, 8)) == nullptr) return;
      p = put_u64le(p, v);
      break;
    case QV_FUNCTION: {
      uint32_t s[3];
      function_symbols(prog, (uint32_t)v, s);
      if ((p = reserve(b, 15)) == nullptr) return;
      p = put_varu32(p, s[0]);
      p = put_varu32(p, s[1]);
      p = put_varu32(p, s[2]);
      break;
    }
    default:
      save_failed("value of an unknown tag");
      return;
  }
  b->cursor = p;
}

// An object unchanged since it was read from the store with values that
// the program does not read, written to the store: its tag, its stored
// layout and the record it was read from (see stored_kept.h).
bool write_kept(qv_object_t *obj, qv_buffer_t *b, const qv_program_t *prog, uint32_t *layout) {
  if (!qv_stored_kept__is_writing()) return false;
  std::vector<uint8_t> record;
  if (!qv_stored_kept__record(obj, prog, layout, record)) return false;
  if (record.size() >= UINT32_MAX - 6) return false;
  uint8_t *p = reserve(b, 6 + (uint32_t)record.size());
  if (p == nullptr) return true;  // the save is marked failed
  *p++ = QV_OBJECT;
  p = put_varu32(p, *layout);
  if (!record.empty()) memcpy(p, record.data(), record.size());
  b->cursor = p + record.size();
  return true;
}

bool save_value(uint64_t v, uint32_t tag, qv_buffer_t *b, const qv_program_t *prog) {
  uint8_t *p;
  switch (tag) {
    case QV_NULL:
    case QV_ANY:
      write_tag_only(b, (uint8_t)tag);
      return true;
    case QV_ENUM: {
      uint32_t type = (uint32_t)v;
      if (!valid_type(prog, type)) {
        write_tag_only(b, QV_NULL);
        save_failed("enum value of an unknown type");
        return false;
      }
      if ((p = reserve(b, 11)) == nullptr) return false;
      *p++ = QV_ENUM;
      p = put_varu32(p, prog->types.data[type].abi_index);
      p = put_varu32(p, (uint32_t)(v >> 32));
      b->cursor = p;
      return true;
    }
    case QV_OBJECT: {
      qv_object_t *obj = reinterpret_cast<qv_object_t *>(v);
      if (obj == nullptr) {  // a null object is null
        write_tag_only(b, QV_NULL);
        return true;
      }
      if (is_symbol(prog, obj)) {
        if ((p = reserve(b, 6)) == nullptr) return false;
        *p++ = QV_SYMBOL_STRING;
        p = put_varu32(p, qv_program__get_symbol_off(obj) * 2 + 1);
        b->cursor = p;
        return true;
      }
      if (!valid_type(prog, obj->type)) {
        write_tag_only(b, QV_NULL);
        save_failed("object of an unknown type");
        return false;
      }
      if (t_depth >= QV_CODEC_MAX_DEPTH) {
        write_tag_only(b, QV_NULL);
        save_failed(kTooDeep);
        return false;
      }
      uint32_t kept_layout;
      if (write_kept(obj, b, prog, &kept_layout)) return true;
      if ((p = reserve(b, 6)) == nullptr) return false;
      *p++ = QV_OBJECT;
      p = put_varu32(p, prog->types.data[obj->type].abi_index);
      b->cursor = p;
      save_object_body(obj, b, prog);
      return true;
    }
    default:
      if (tag > QV_ANY || tag == QV_SYMBOL_STRING) {
        write_tag_only(b, QV_NULL);
        save_failed("value of an unknown tag");
        return false;
      }
      write_tag_only(b, (uint8_t)tag);
      write_payload(v, tag, b, prog);
      return true;
  }
}

// ---------------------------------------------------------------- reading

inline bool read_raw(qv_buffer_t *b, uint32_t tag, uint64_t &out) {
  const uint8_t *p = b->cursor;
  const uint8_t *end = b->data + b->capacity;
  switch (tag) {
    case QV_BOOL:
    case QV_CHAR:
      if (p >= end) return false;
      out = *p++;
      break;
    case QV_INT:
    case QV_TIME:
    case QV_DURATION: {
      uint64_t u;
      if (!get_varu64(p, end, u)) return false;
      out = (uint64_t)qv_zigzag_decode(u);
      break;
    }
    case QV_NODE:
    case QV_NODE_TIME:
    case QV_NODE_INDEX:
    case QV_NODE_LIST:
    case QV_NODE_GEO:
    case QV_BLOCK_REF:
      if (!get_varu64(p, end, out)) return false;
      break;
    default:  // 8 raw bytes
      if (end - p < 8) return false;
      out = get_u64le(p);
      p += 8;
      break;
  }
  b->cursor = const_cast<uint8_t *>(p);
  return true;
}

inline bool is_raw_tag(uint32_t tag) {
  return (tag >= QV_BOOL && tag <= QV_DURATION) || tag == QV_RAW || (tag >= QV_TI2D && tag <= QV_TF4D) ||
         tag == QV_BLOCK_REF;
}

// Reads three function symbols and finds the function they name now.
// Returns 26 with the index, 0 when nothing of that name exists any more,
// 29 for bad input.
qv_type_t read_function(qv_buffer_t *b, const qv_program_t *prog, uint64_t &out) {
  const uint8_t *p = b->cursor;
  const uint8_t *end = b->data + b->capacity;
  uint32_t m, y, f;
  if (!get_varu32(p, end, m) || !get_varu32(p, end, y) || !get_varu32(p, end, f))
    return fail("truncated function value");
  b->cursor = const_cast<uint8_t *>(p);
  uint32_t count = symbol_count(prog);
  if (m >= count || y >= count || f >= count) return fail("function value names an unknown symbol");
  out = 0;
  if (f == 0) return QV_NULL;
  uint32_t mod = qv_program__resolve_module(prog, m);
  if (mod == 0) return QV_NULL;
  uint32_t fn;
  if (y != 0) {
    uint32_t type = qv_program__resolve_type(prog, mod, y);
    if (!valid_type(prog, type)) return QV_NULL;
    fn = qv_program_type__resolve_function(&prog->types.data[type], f);
  } else {
    fn = qv_program_map__get(&prog->modules.table.data[mod].functions.map, f);
  }
  if (fn == 0 || fn >= prog->functions.size) return QV_NULL;
  out = fn;
  return QV_FUNCTION;
}

// An enum value of the stored enum layout k with stored value index v: the
// current enum type in the low 32 bits, the current value index above.
qv_type_t enum_value(const qv_program_t *prog, uint32_t k, uint32_t v, uint64_t &out) {
  const qv_abi_t *abi = prog->abi;
  if (abi == nullptr || k >= abi->type_count) return fail("enum of an unknown stored type");
  const qv_abi_type_t *e = &abi->types[k];
  if (!e->is_enum) return fail("stored type is not an enum");
  if (v >= e->field_count || (uint64_t)e->first_field + e->field_count > abi->field_count)
    return fail("enum value index out of range");
  uint32_t type = e->program_type;
  if (!valid_type(prog, type) || !prog->types.data[type].is_enum) return fail("stored enum has no program type");
  out = (uint64_t)type | ((uint64_t)abi->fields[e->first_field + v].index << 32);
  return QV_ENUM;
}

// Decodes an object of stored layout k, one nesting level deeper: native
// layouts through the current type's load hook, plain ones field by field.
qv_type_t load_object_of(uint32_t k, qv_slot_t *s, qv_block_t *owner, qv_buffer_t *b, const qv_machine_t *ctx,
                         const qv_program_t *prog) {
  const qv_abi_t *abi = prog->abi;
  if (abi == nullptr || k >= abi->type_count) return fail("object of an unknown stored type");
  const qv_abi_type_t *e = &abi->types[k];
  if (e->is_enum) return fail("stored type is an enum, an object was expected");
  DepthGuard depth;
  if (!depth.ok) return fail("objects nested too deeply");
  if (e->is_native) {
    uint32_t type = e->program_type;
    if (!valid_type(prog, type)) return fail("stored native type has no program type");
    const qv_program_type_t *native = &prog->types.data[type];
    qv_object_type_load_t *load = native->header.load;
    if (load == nullptr) return fail("native type cannot be loaded");
    static const char kNoReason[] = "";
    const char *error_before = t_error;
    t_error = kNoReason;
    const qv_type_t t = load(s, owner, b, ctx);
    if (t != kFail) t_error = error_before;
    // Most load hooks refuse bytes without a reason: the type then names
    // what could not be read.
    if (t == kFail && t_error == kNoReason) {
      const qv_program_symbol_t *name = native->name != 0 ? qv_program__get_symbol(prog, native->name) : nullptr;
      t_damaged.assign("stored ");
      if (name != nullptr && name->length != 0)
        t_damaged.append(reinterpret_cast<const char *>(name->bytes), name->length);
      else
        t_damaged.append("native value");
      t_damaged.append(" damaged");
      return fail(t_damaged.c_str());
    }
    return t;
  }
  return qv_object__load(s, owner, e, b, ctx);
}

// Gives up a decoded value that no field takes. Objects are freed with what
// they hold; symbol Strings belong to the program and stay.
void drop_value(qv_slot_t v, qv_type_t tag, const qv_program_t *prog, const qv_machine_t *ctx) {
  if (tag != QV_OBJECT || v.o == nullptr || is_symbol(prog, v.o) || qv_object__owned_by_program(v.o)) return;
  qv_machine_t *m = const_cast<qv_machine_t *>(ctx);
  if (v.o->owner == nullptr) {
    qv_object__un_mark(v.o, m);
    return;
  }
  // A member of the block being loaded: no reference from outside was
  // counted for it, so it is finalized directly.
  if (!valid_type(prog, v.o->type)) return;
  const qv_program_type_t *type = &prog->types.data[v.o->type];
  if (type->header.finalize != nullptr) type->header.finalize(v.o, m);
  else if (!type->is_native) qv_object__finalize(v.o, m);
}

// Whether the current field f accepts a decoded value of tag t.
bool field_accepts(const qv_program_t *prog, const qv_program_field_t *f, qv_slot_t v, qv_type_t t) {
  if (f->tag == QV_ANY) return true;
  if (t != f->tag) return false;
  if (t == QV_ENUM) return (uint32_t)v.u == f->type;
  if (t != QV_OBJECT) return true;
  uint32_t type = v.o->type;
  if (type == f->type) return true;
  if (!valid_type(prog, type)) return false;
  const uint32_t *anc = prog->types.data[type].ancestors;
  return f->type != 0 && (anc[0] == f->type || anc[1] == f->type || anc[2] == f->type || anc[3] == f->type);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- varints

uint32_t qv_pack_varu64(uint64_t value, uint8_t *out) { return (uint32_t)(put_varu64(out, value) - out); }

uint64_t qv_unpack_varu64(const uint8_t *in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) {
    uint8_t b = in[i];
    v |= (uint64_t)(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return v | ((uint64_t)in[8] << 56);
}

uint32_t qv_pack_varu32(uint32_t value, uint8_t *out) { return (uint32_t)(put_varu32(out, value) - out); }

uint32_t qv_unpack_varu32(const uint8_t *in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    uint8_t b = in[i];
    v |= (uint32_t)(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return v | ((uint32_t)in[4] << 28);
}

bool qv_codec__read_varu64(qv_buffer_t *buf, uint64_t *out) {
  if (buf->cursor == nullptr) return false;
  const uint8_t *p = buf->cursor;
  if (!get_varu64(p, buf->data + buf->capacity, *out)) return false;
  buf->cursor = const_cast<uint8_t *>(p);
  return true;
}

bool qv_codec__read_varu32(qv_buffer_t *buf, uint32_t *out) {
  if (buf->cursor == nullptr) return false;
  const uint8_t *p = buf->cursor;
  if (!get_varu32(p, buf->data + buf->capacity, *out)) return false;
  buf->cursor = const_cast<uint8_t *>(p);
  return true;
}

bool qv_codec__read_zigzag(qv_buffer_t *buf, int64_t *out) {
  uint64_t u;
  if (!qv_codec__read_varu64(buf, &u)) return false;
  *out = qv_zigzag_decode(u);
  return true;
}

bool qv_codec__read_bytes(qv_buffer_t *buf, void *out, uint32_t n) {
  if (qv_codec__remaining(buf) < n) return false;
  if (n != 0) memcpy(out, buf->cursor, n);
  buf->cursor += n;
  return true;
}

bool qv_codec__reserve(qv_buffer_t *buf, uint32_t n) { return reserve(buf, n) != nullptr; }

bool qv_codec__write_varu64(qv_buffer_t *buf, uint64_t value) {
  uint8_t *p = reserve(buf, 9);
  if (p == nullptr) return false;
  buf->cursor = put_varu64(p, value);
  return true;
}

bool qv_codec__write_varu32(qv_buffer_t *buf, uint32_t value) {
  uint8_t *p = reserve(buf, 5);
  if (p == nullptr) return false;
  buf->cursor = put_varu32(p, value);
  return true;
}

bool qv_codec__write_zigzag(qv_buffer_t *buf, int64_t value) {
  return qv_codec__write_varu64(buf, qv_zigzag_encode(value));
}

bool qv_codec__write_bytes(qv_buffer_t *buf, const void *bytes, uint32_t n) {
  uint8_t *p = reserve(buf, n);
  if (p == nullptr) return false;
  if (n != 0) memcpy(p, bytes, n);
  buf->cursor = p + n;
  return true;
}

const char *qv_codec__last_error(void) { return t_error; }

void qv_codec__clear_error(void) { t_error = ""; }

bool qv_codec__out_of_memory(void) { return strcmp(t_error, kOutOfMemory) == 0; }

bool qv_codec__too_deep(void) { return strcmp(t_error, kTooDeep) == 0; }

bool qv_codec__save_failed(void) {
  bool failed = t_save_failed;
  t_save_failed = false;
  return failed;
}

// ---------------------------------------------------------------- values

bool qv_slot__save(uint64_t payload, uint32_t tag, qv_buffer_t *buf, const qv_program_t *prog) {
  bool failed_before = t_save_failed;
  t_save_failed = false;
  bool ok = save_value(payload, tag, buf, prog) && !t_save_failed;
  t_save_failed = failed_before || t_save_failed;
  return ok;
}

namespace {

// The values of qv_slot__load that are not raw words, the tag byte read.
__attribute__((noinline)) qv_type_t load_tagged(uint8_t tag, qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf,
                                                const qv_machine_t *ctx) {
  const qv_program_t *prog = ctx_program(ctx);
  const uint8_t *end = buf->data + buf->capacity;
  const uint8_t *p = buf->cursor;
  switch (tag) {
    case QV_NULL:
      return QV_NULL;
    case QV_ENUM: {
      uint32_t k, v;
      if (!get_varu32(p, end, k) || !get_varu32(p, end, v)) return fail("truncated enum value");
      buf->cursor = const_cast<uint8_t *>(p);
      return enum_value(prog, k, v, s->u);
    }
    case QV_OBJECT: {
      uint32_t k;
      if (!get_varu32(p, end, k)) return fail("truncated object");
      buf->cursor = const_cast<uint8_t *>(p);
      const uint64_t drops = qv_stored_drops__seen();
      const qv_type_t t = load_object_of(k, s, owner, buf, ctx, prog);
      if (t == QV_OBJECT) qv_stored_kept__note(s->o, owner, k, p, buf->cursor, drops, prog);
      return t;
    }
    case QV_FUNCTION:
      return read_function(buf, prog, s->u);
    case QV_SYMBOL_STRING: {
      uint32_t v;
      if (!get_varu32(p, end, v)) return fail("truncated String");
      buf->cursor = const_cast<uint8_t *>(p);
      uint32_t id = v >> 1;
      if (id == 0 || id >= symbol_count(prog)) return fail("String names an unknown symbol");
      s->o = reinterpret_cast<qv_object_t *>(qv_program__get_symbol(prog, id));
      return QV_OBJECT;
    }
    default:  // 27, and 29 for every tag byte from 29 up: no value
      return QV_ANY;
  }
}

}  // namespace

// Raw words (numbers, times, node ids...) are most of what is stored: they
// are read here, everything else by load_tagged.
qv_type_t qv_slot__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  s->u = 0;
  if (qv_codec__remaining(buf) == 0) return fail("truncated value");
  uint8_t tag = *buf->cursor++;
  if (tag > kFail) tag = kFail;
  if (is_raw_tag(tag)) {
    if (!read_raw(buf, tag, s->u)) return fail("truncated value");
    return tag;
  }
  return load_tagged(tag, s, owner, buf, ctx);
}

// ---------------------------------------------------------------- plain objects

void qv_object__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_program_type_t *type = &prog->types.data[self_ptr->type];
  uint8_t *base = reinterpret_cast<uint8_t *>(self_ptr + 1);
  const uint64_t *slots = reinterpret_cast<const uint64_t *>(base);
  const uint8_t *tags = base + type->values_size;
  const uint8_t *bitmap = base + type->bitmap_offset;

  // The presence bitmap, with the bits of null objects cleared: a nullable
  // object field that holds null is absent.
  uint32_t nbytes = type->bitmap_size;
  uint8_t *out_bitmap = reserve(buf, nbytes);
  if (out_bitmap == nullptr) return;
  if (nbytes != 0) memcpy(out_bitmap, bitmap, nbytes);
  buf->cursor = out_bitmap + nbytes;
  uint32_t bitmap_at = (uint32_t)(out_bitmap - buf->data);  // the stream may move while fields are written

  const qv_program_field_t *fields = type->fields.table.data;
  uint32_t count = type->fields.table.size;
  for (uint32_t i = 0; i < count; i++) {
    const qv_program_field_t *f = &fields[i];
    if (f->nullable) {
      uint32_t bit = f->null_index;
      if (bit >= nbytes * 8u || (bitmap[bit >> 3] & (1u << (bit & 7))) == 0) continue;
      if (slots[i] == 0 && qv_object__zero_is_null(f->tag)) {
        buf->data[bitmap_at + (bit >> 3)] &= (uint8_t)~(1u << (bit & 7));
        continue;
      }
    }
    uint64_t v = slots[i];
    // A node or collection field that is not nullable and holds null (its
    // stored value was left out) has no binary form, as an object field.
    if (v == 0 && f->tag != QV_OBJECT && qv_object__zero_is_null(f->tag)) {
      if (!note_null(buf)) save_failed("null value in a field that is not nullable");
      continue;
    }
    switch (f->tag) {
      case QV_ANY: {
        uint32_t t = tags[f->any_index];
        if (t == QV_ANY) t = QV_NULL;  // "no value" is stored as null
        save_value(v, t, buf, prog);
        break;
      }
      case QV_ENUM:
        qv_codec__write_varu32(buf, (uint32_t)(v >> 32));
        break;
      case QV_OBJECT: {
        qv_object_t *obj = reinterpret_cast<qv_object_t *>(v);
        if (obj == nullptr) {
          if (!note_null(buf)) save_failed("null object in a field that is not nullable");
          break;
        }
        if (!valid_type(prog, obj->type)) {
          save_failed("object of an unknown type");
          break;
        }
        if (valid_type(prog, f->type) && prog->types.data[f->type].is_abstract)
          qv_codec__write_varu32(buf, prog->types.data[obj->type].abi_index);
        save_object_body(obj, buf, prog);
        break;
      }
      default:
        write_payload(v, f->tag, buf, prog);
        break;
    }
  }
}

qv_type_t qv_object__load(qv_slot_t *s, qv_block_t *owner, const qv_abi_type_t *stored, qv_buffer_t *buf,
                          const qv_machine_t *ctx) {
  const qv_program_t *prog = ctx_program(ctx);
  const qv_abi_t *abi = prog->abi;
  s->u = 0;
  if (abi == nullptr) return fail("no ABI to read objects with");
  if ((uint64_t)stored->first_field + stored->field_count > abi->field_count)
    return fail("stored layout has fields out of range");
  uint32_t type_id = stored->program_type;
  if (!valid_type(prog, type_id)) return fail("stored layout has no program type");
  const qv_program_type_t *type = &prog->types.data[type_id];
  if (type->is_native || type->is_enum || !plain_layout_ok(type))
    return fail("stored layout maps onto a type without plain layout");

  uint32_t nbytes = stored->bitmap_size;
  if (qv_codec__remaining(buf) < nbytes) return fail("truncated object");
  const uint8_t *stored_bitmap = buf->cursor;
  buf->cursor += nbytes;

  qv_object_t *obj = static_cast<qv_object_t *>(qv_malloc_tls(type->object_size));
  if (obj == nullptr) return fail(kOutOfMemory);
  memset(obj, 0, type->object_size);
  obj->owner = owner;
  obj->refcount = owner == nullptr ? 1 : 0;
  obj->type = type_id;
  uint8_t *base = reinterpret_cast<uint8_t *>(obj + 1);
  uint64_t *slots = reinterpret_cast<uint64_t *>(base);
  uint8_t *tags = base + type->values_size;
  uint8_t *bitmap = base + type->bitmap_offset;
  uint32_t any_bytes = type->bitmap_offset - type->values_size;
  qv_machine_t *m = const_cast<qv_machine_t *>(ctx);

  const qv_abi_field_t *fields = abi->fields + stored->first_field;
  uint32_t nullable_seen = 0;
  for (uint32_t i = 0; i < stored->field_count; i++) {
    const qv_abi_field_t *r = &fields[i];
    if (r->nullable) {
      uint32_t bit = nullable_seen++;
      if (bit >= nbytes * 8u) {
        fail("presence bitmap shorter than the stored layout");
        goto failed;
      }
      if ((stored_bitmap[bit >> 3] & (1u << (bit & 7))) == 0) continue;
    }

    qv_slot_t v;
    v.u = 0;
    qv_type_t t;
    if (r->tag == QV_ANY) {
      if (qv_codec__remaining(buf) == 0) {
        fail("truncated object");
        goto failed;
      }
      if (*buf->cursor == QV_ANY) {  // a marker followed by a complete value
        buf->cursor++;
      }
      t = qv_slot__load(&v, owner, buf, ctx);
      if (t == QV_ANY) t = QV_NULL;
    } else if (is_raw_tag(r->tag)) {
      t = r->tag;
      if (!read_raw(buf, t, v.u)) {
        fail("truncated object");
        goto failed;
      }
    } else if (r->tag == QV_ENUM) {
      uint32_t idx;
      if (!qv_codec__read_varu32(buf, &idx)) {
        fail("truncated object");
        goto failed;
      }
      t = enum_value(prog, r->type, idx, v.u);
    } else if (r->tag == QV_OBJECT) {
      if (r->type >= abi->type_count) {
        fail("field of an unknown stored type");
        goto failed;
      }
      uint32_t k = r->type;
      if (abi->types[k].is_abstract) {
        if (!qv_codec__read_varu32(buf, &k)) {
          fail("truncated object");
          goto failed;
        }
      }
      if (t_depth >= QV_CODEC_MAX_DEPTH && r->nullable) {
        // Earlier writers left out, without failing, an object field this
        // deep: such a record is read with the chain cut here (the field is
        // absent). Nothing that is written now reaches this depth.
        if (!t_cut_warned) fputs("stored value nested too deeply: read cut where it was written\n", stderr);
        t_cut_warned = true;
        continue;
      }
      t = load_object_of(k, &v, owner, buf, ctx, prog);
      if (t != QV_OBJECT && t != kFail) {
        drop_value(v, t, prog, ctx);
        fail("object field decoded as another value");
        t = kFail;
      }
    } else if (r->tag == QV_FUNCTION) {
      t = read_function(buf, prog, v.u);
    } else {
      fail("stored field of an unknown tag");
      goto failed;
    }
    if (t == kFail) goto failed;
    if (t == QV_OBJECT && v.o == nullptr) t = QV_NULL;
    if (t == QV_NULL) continue;

    // Place the value in the field the ABI matched, when the current type
    // still has it and accepts the value (converted, when the field changed
    // type and the value converts without loss); drop and count it
    // otherwise.
    bool placed = false;
    bool occupied = false;
    if (r->present && r->index < type->fields.table.size) {
      const qv_program_field_t *f = &type->fields.table.data[r->index];
      bool layout_ok = (f->tag != QV_ANY || f->any_index < any_bytes) &&
                       (!f->nullable || f->null_index < type->bitmap_size * 8u);
      if (layout_ok && t != f->tag && f->tag != QV_ANY) {
        qv_slot_t c;
        const qv_type_t ct = qv_stored__convert(v.u, t, f, owner, prog, &c);
        if (ct != QV_NULL) {
          drop_value(v, t, prog, ctx);
          v = c;
          t = ct;
        }
      }
      if (layout_ok && field_accepts(prog, f, v, t)) {
        // A field already holding an object (stored twice) keeps it.
        qv_type_t held = f->tag == QV_ANY ? tags[f->any_index] : (qv_type_t)f->tag;
        occupied = held == QV_OBJECT && slots[r->index] != 0 &&
                   (!f->nullable || (bitmap[f->null_index >> 3] & (1u << (f->null_index & 7))) != 0);
        if (!occupied) {
          slots[r->index] = v.u;
          if (f->tag == QV_ANY) tags[f->any_index] = t;
          if (f->nullable) bitmap[f->null_index >> 3] |= (uint8_t)(1u << (f->null_index & 7));
          placed = true;
        }
      }
    }
    if (!placed) {
      drop_value(v, t, prog, ctx);
      if (!occupied) qv_stored_drops__count((uint32_t)(stored - abi->types), i);
    }
  }
  s->o = obj;
  return QV_OBJECT;

failed:
  // Frees the object with the values already placed in it.
  qv_object__finalize(obj, m);
  s->u = 0;
  return kFail;
}

}  // extern "C"

namespace qv_codec {

bool encode_current(qv_object_t *obj, const qv_program_t *prog, std::vector<uint8_t> &out) {
  const bool failed_before = t_save_failed;
  const char *error_before = t_error;
  // Objects held by this one are written with the current layout too.
  const bool writing = qv_stored_kept__writing(false);
  t_save_failed = false;
  // A field that is not nullable may hold null here (its stored value was
  // left out): the writing then goes on, and where such fields are is part
  // of what is compared.
  std::vector<uint32_t> nulls;
  std::vector<uint32_t> *nulls_before = t_nulls;
  t_nulls = &nulls;
  constexpr uint32_t kFirst = 4096;
  qv_buffer_t b{};
  b.data = static_cast<uint8_t *>(qv_malloc_tls(kFirst));
  bool ok = false;
  if (b.data != nullptr) {
    b.capacity = kFirst;
    b.cursor = b.data;
    save_object_body(obj, &b, prog);
    ok = !t_save_failed;
    if (ok) {
      try {
        out.assign(b.data, b.cursor);
        for (uint32_t at : nulls) out.insert(out.end(), reinterpret_cast<const uint8_t *>(&at),
                                             reinterpret_cast<const uint8_t *>(&at) + sizeof at);
        const uint32_t count = (uint32_t)nulls.size();
        out.insert(out.end(), reinterpret_cast<const uint8_t *>(&count),
                   reinterpret_cast<const uint8_t *>(&count) + sizeof count);
      } catch (...) {
        ok = false;
      }
    }
    qv_free_tls(b.data, b.capacity);
  }
  t_nulls = nulls_before;
  qv_stored_kept__writing(writing);
  t_save_failed = failed_before;
  t_error = error_before;
  return ok;
}

}  // namespace qv_codec
