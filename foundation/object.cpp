// Heap objects of plain types: layout, creation, field access, stores with
// ownership transfer, the attach and detach walks over stored graphs,
// release, finalization and deep copy.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/object_fields.h"
#include "foundation/object_path.h"
#include "foundation/stored_kept.h"
#include "qv/cache.h"
#include "qv/codec.h"
#include "qv/core_types.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/sbi.h"
#include "qv/string.h"

namespace {

constexpr uint32_t kHeader = sizeof(qv_object_t);
static_assert(kHeader == 16, "object header");
static_assert(offsetof(qv_object_t, refcount) == 8 && offsetof(qv_object_t, type) == 12, "object header");
static_assert(offsetof(qv_block_t, refcount) == offsetof(qv_object_owner_t, refcount) &&
                  offsetof(qv_block_t, block_type) == offsetof(qv_object_owner_t, block_type) &&
                  offsetof(qv_block_t, id) == offsetof(qv_object_owner_t, id),
              "a block header begins like the program's owner prefix");

inline uint64_t *slots(qv_object_t *obj) { return reinterpret_cast<uint64_t *>(obj + 1); }
inline const uint64_t *slots(const qv_object_t *obj) { return reinterpret_cast<const uint64_t *>(obj + 1); }

inline const qv_program_t *program_of(const qv_machine_t *ctx) { return ctx->program; }

// Sets the machine's error code and adds the message.
void report_error(qv_machine_t *ctx, uint32_t code, const char *message) {
  ctx->error_code = code;
  qv_machine__begin_msg(ctx);
  qv_buffer__add_cstr(&ctx->error_msg, message);
}

// The core Array's record: header, cells, size, capacity; a cell is a u64
// payload and a u32 tag.
struct array_cell_t {
  uint64_t payload;
  uint32_t tag;
  uint32_t unused;
};
struct array_t {
  qv_object_t header;
  array_cell_t *cells;
  uint32_t size;
  uint32_t capacity;
};
static_assert(sizeof(array_cell_t) == 16, "Array cell");

inline const qv_program_type_t *type_of(const qv_program_t *prog, const qv_object_t *obj) {
  return &prog->types.data[obj->type];
}

inline qv_block_t *block_of(const qv_object_t *obj) { return obj->owner; }

inline void mark_dirty(qv_block_t *block) { block->flags |= QV_BLOCK_FLAG_DIRTY; }

qv_object_type_foreach_slots_t *walker_of(const qv_machine_t *ctx, const qv_object_t *obj) {
  const qv_program_t *prog = program_of(ctx);
  if (prog == nullptr || obj->type >= prog->types.size) return nullptr;
  return type_of(prog, obj)->header.foreach_slots;
}

// A function value without a name (a lambda): the stored form of a function
// is its names, so such a value cannot be read back.
bool is_anonymous_function(const qv_program_t *prog, uint64_t v) {
  const uint32_t index = (uint32_t)v;
  return prog != nullptr && index != 0 && index < prog->functions.size && prog->functions.data[index].name == 0;
}

constexpr const char *kAnonymousFunction = "an anonymous function can't be stored, only a named one";

// Objects being attached, nested: a stored graph is at most
// QV_CODEC_MAX_DEPTH objects deep, as deep as the value format reads back.
thread_local uint32_t t_attach_depth;
thread_local const char *t_attach_error;
// The object that refused an attach walk for having an owner already; read
// only by the walk's top level, before anything can free it.
thread_local const qv_object_t *t_attach_refused;
thread_local std::string t_refused_type;

// A walk that failed with no reason from the values below it stopped at the
// object itself: its type cannot be stored ("a Quantizer can't be stored").
void refuse_type(const qv_machine_t *ctx, const qv_object_t *v) {
  if (t_attach_error != nullptr) return;
  const qv_program_t *prog = program_of(ctx);
  std::string name = "value";
  if (prog != nullptr && v->type < prog->types.size) {
    const qv_program_symbol_t *sym = qv_program__get_symbol(prog, prog->types.data[v->type].name);
    if (sym != nullptr && sym->length != 0) name.assign(reinterpret_cast<const char *>(sym->bytes), sym->length);
  }
  const bool vowel = strchr("AEIOUaeiou", name[0]) != nullptr;
  t_refused_type = std::string(vowel ? "an " : "a ") + name + " can't be stored";
  t_attach_error = t_refused_type.c_str();
}

// Moves an unowned object's graph onto `block`. False when the graph reaches
// an object of another block (or the same object twice) or nests deeper than
// a stored value may; nothing changes then.
bool attach(qv_block_t *block, qv_object_t *v, const qv_machine_t *ctx) {
  qv_object_type_foreach_slots_t *walk = walker_of(ctx, v);
  if (walk == nullptr) return false;
  block->refcount += v->refcount;
  v->owner = block;
  const uint32_t depth = t_attach_depth;
  t_attach_depth = 1;
  t_attach_error = nullptr;
  t_attach_refused = nullptr;
  const bool ok = walk(v, qv_sbi__object_attach_children_callback, qv_sbi__object_attach_children_rollback, ctx);
  t_attach_depth = depth;
  if (!ok) {
    refuse_type(ctx, v);
    block->refcount -= v->refcount;
    v->owner = nullptr;
    qv_object__settle_store_error();
    return false;
  }
  return true;
}

// Takes an object's graph off its block: its outside references become
// ordinary references again.
void detach(qv_object_t *e, const qv_machine_t *ctx) {
  qv_block_t *block = block_of(e);
  qv_object_type_foreach_slots_t *walk = walker_of(ctx, e);
  if (walk != nullptr) walk(e, qv_object__detach_children_callback, nullptr, ctx);
  block->refcount -= e->refcount;
  e->owner = nullptr;
}

void finalize_object(qv_object_t *obj, qv_machine_t *ctx) {
  const qv_program_t *prog = program_of(ctx);
  const qv_program_type_t *t = type_of(prog, obj);
  if (t->header.finalize != nullptr) {
    t->header.finalize(obj, ctx);
  } else if (!t->is_native) {
    qv_object__finalize(obj, ctx);
  } else {
    fprintf(stderr, "no finalize hook for type %u\n", obj->type);
  }
}

// A stack of objects: its first entries in place, the rest from the process
// allocator. Growing may fail when memory runs out, which is when a
// program's data is released: the caller then handles the object at once
// instead of putting it aside, and growth is not tried again (a failing
// allocation is slow) until the stack has emptied. The stack has no
// destructor: a thread-local object with one is registered for the
// thread's end at its first use, and that registration aborts the process
// when it finds no memory, as it does at the first release of a thread
// whose memory ran out. The allocated part is given back when the stack
// empties instead.
constexpr size_t kStackInPlace = 64;

struct object_stack_t {
  qv_object_t *first[kStackInPlace];
  qv_object_t **more;  // entries from kStackInPlace on
  size_t size;
  size_t capacity;  // entries that `more` has room for
  bool full;
  bool push(qv_object_t *o) {
    if (size < kStackInPlace) {
      first[size++] = o;
      return true;
    }
    const size_t at = size - kStackInPlace;
    if (at == capacity) {
      if (full) return false;
      const size_t c = capacity == 0 ? 256 : capacity * 2;
      void *p = realloc(more, c * sizeof *more);
      if (p == nullptr) {
        full = true;
        return false;
      }
      more = static_cast<qv_object_t **>(p);
      capacity = c;
    }
    more[at] = o;
    size++;
    return true;
  }
  qv_object_t *pop() {
    --size;
    qv_object_t *o = size < kStackInPlace ? first[size] : more[size - kStackInPlace];
    if (size == 0) {
      full = false;
      if (more != nullptr) {
        free(more);
        more = nullptr;
        capacity = 0;
      }
    }
    return o;
  }
};

// Objects taken off their block whose children are still to be taken off.
thread_local object_stack_t t_detach_pending;
thread_local bool t_detaching;

// Objects whose finalization waits for the one running: a long chain is
// released in a loop rather than on the stack.
thread_local object_stack_t t_release_pending;
thread_local bool t_releasing;

// Finalizes `obj` and, before returning, every object whose finalization it
// defers; those deferred by an outer run stay for that run.
void finalize_now(qv_object_t *obj, qv_machine_t *ctx) {
  const bool outer = t_releasing;
  const size_t base = t_release_pending.size;
  t_releasing = true;
  finalize_object(obj, ctx);
  while (t_release_pending.size > base) finalize_object(t_release_pending.pop(), ctx);
  t_releasing = outer;
}

void finalize_soon(qv_object_t *obj, qv_machine_t *ctx) {
  if (!t_releasing)
    finalize_now(obj, ctx);
  else if (!t_release_pending.push(obj))
    finalize_object(obj, ctx);
}

qv_object_t *clone_any(qv_object_t *obj, qv_machine_t *ctx);

qv_object_t *clone_plain(qv_object_t *obj, const qv_program_type_t *t, qv_machine_t *ctx) {
  qv_object_t *copy = static_cast<qv_object_t *>(qv_malloc_tls(t->object_size));
  if (copy == nullptr) {
    report_error(ctx, 20, "out of memory while cloning an object");
    return nullptr;
  }
  memset(copy, 0, t->object_size);
  copy->refcount = 1;
  copy->type = obj->type;
  // Tag bytes and presence bitmap first: a partial copy released on failure
  // then reads every slot not yet copied as null.
  memcpy(qv_object__body(copy) + t->values_size, qv_object__body(obj) + t->values_size, t->any_count + t->bitmap_size);
  for (uint32_t i = 0; i < t->fields.table.size; i++) {
    const uint64_t v = slots(obj)[i];
    if (qv_object__present_tag(t, obj, i) == QV_OBJECT) {
      qv_object_t *child = clone_any(reinterpret_cast<qv_object_t *>(v), ctx);
      if (child == nullptr) {
        qv_object__un_mark(copy, ctx);
        return nullptr;
      }
      slots(copy)[i] = reinterpret_cast<uint64_t>(child);
    } else {
      slots(copy)[i] = v;
    }
  }
  return copy;
}

qv_object_t *clone_string(qv_object_t *obj, qv_machine_t *ctx) {
  if (qv_object__owned_by_program(obj)) return obj;
  const qv_core_string_t *str = reinterpret_cast<const qv_core_string_t *>(obj);
  qv_object_t *copy = qv_core_string__try_create_from(str->bytes, str->length);
  if (copy == nullptr) report_error(ctx, 20, "out of memory while cloning a String");
  return copy;
}

qv_object_t *clone_array(qv_object_t *obj, const qv_program_type_t *t, qv_machine_t *ctx) {
  if (t->header.create == nullptr) {
    report_error(ctx, 20, QV_CLONE_NATIVE_REFUSED "Array: no create hook");
    return nullptr;
  }
  array_t *src = reinterpret_cast<array_t *>(obj);
  array_t *dst = reinterpret_cast<array_t *>(t->header.create());
  if (dst == nullptr) {
    report_error(ctx, 20, "out of memory while cloning an Array");
    return nullptr;
  }
  dst->header.type = obj->type;
  if (dst->cells != nullptr) qv_free_tls(dst->cells, sizeof(array_cell_t) * dst->capacity);
  dst->cells = nullptr;
  dst->size = 0;
  dst->capacity = 0;
  if (src->capacity != 0) {
    dst->cells = static_cast<array_cell_t *>(qv_malloc_tls(sizeof(array_cell_t) * src->capacity));
    if (dst->cells == nullptr) {
      qv_object__un_mark(&dst->header, ctx);
      report_error(ctx, 20, "out of memory while cloning an Array");
      return nullptr;
    }
    memset(dst->cells, 0, sizeof(array_cell_t) * src->capacity);
    dst->capacity = src->capacity;
  }
  for (uint32_t i = 0; i < src->size; i++) {
    const array_cell_t &cell = src->cells[i];
    if (cell.tag == QV_OBJECT && cell.payload != 0) {
      qv_object_t *child = clone_any(reinterpret_cast<qv_object_t *>(cell.payload), ctx);
      if (child == nullptr) {
        qv_object__un_mark(&dst->header, ctx);
        return nullptr;
      }
      dst->cells[i].payload = reinterpret_cast<uint64_t>(child);
      dst->cells[i].tag = QV_OBJECT;
    } else {
      dst->cells[i] = cell;
    }
    dst->size = i + 1;
  }
  return &dst->header;
}

// A native object is copied by writing it in the binary value format after
// the current contents of the machine's text buffer and reading it back
// without owner; the buffer's contents are left as they were.
qv_object_t *clone_native(qv_object_t *obj, qv_machine_t *ctx) {
  qv_buffer_t *text = &ctx->text;
  const uint32_t start = text->size;
  text->cursor = text->data == nullptr ? nullptr : text->data + start;
  qv_object_t *copy = nullptr;
  const bool saved = qv_slot__save(reinterpret_cast<uint64_t>(obj), QV_OBJECT, text, ctx->program);
  if (saved && text->data != nullptr) {
    qv_buffer_t in = {};
    in.data = text->data;
    in.cursor = text->data + start;
    in.capacity = (uint32_t)(text->cursor - text->data);
    in.size = in.capacity;
    qv_slot_t s;
    s.u = 0;
    if (qv_slot__load(&s, nullptr, &in, ctx) == QV_OBJECT) copy = s.o;
  }
  text->size = start;
  if (copy == nullptr && qv_codec__out_of_memory()) {
    report_error(ctx, QV_ERROR_RUNTIME_ERROR, "out of memory");
  } else if (copy == nullptr && !saved && qv_codec__too_deep()) {
    report_error(ctx, QV_ERROR_RUNTIME_ERROR, "value holds itself or nests too deeply to copy");
  } else if (copy == nullptr) {
    report_error(ctx, QV_ERROR_RUNTIME_ERROR, QV_CLONE_NATIVE_REFUSED);
    qv_buffer__add_type_name_by_id(&ctx->error_msg, obj->type, ctx->program);
  }
  return copy;
}

// The objects being copied, outermost first: a value that reaches one of
// them again holds itself, and nesting stops where the value format's does.
thread_local qv_object_path_t<QV_CODEC_MAX_DEPTH> t_clone_path;

qv_object_t *clone_nested(qv_object_t *obj, const qv_program_type_t *t, qv_machine_t *ctx) {
  if (t_clone_path.depth >= QV_CODEC_MAX_DEPTH) {
    report_error(ctx, QV_ERROR_RUNTIME_ERROR, "value nested too deeply to copy");
    return nullptr;
  }
  if (t_clone_path.holds(obj)) {
    report_error(ctx, QV_ERROR_RUNTIME_ERROR, "value holds itself and cannot be copied");
    return nullptr;
  }
  t_clone_path.push(obj);
  qv_object_t *copy = obj->type != 0 && obj->type == qv_core_Array ? clone_array(obj, t, ctx)
                      : !t->is_native                               ? clone_plain(obj, t, ctx)
                                                                    : clone_native(obj, ctx);
  t_clone_path.pop();
  return copy;
}

qv_object_t *clone_any(qv_object_t *obj, qv_machine_t *ctx) {
  const qv_program_t *prog = program_of(ctx);
  const qv_program_type_t *t = type_of(prog, obj);
  if (obj->type != 0 && obj->type == qv_core_String) return clone_string(obj, ctx);
  return clone_nested(obj, t, ctx);
}

}  // namespace

extern "C" {

void qv_object__link(qv_program_type_t *type) {
  type->values_size = 8u * type->fields.table.size;
  type->bitmap_offset = type->values_size + type->any_count;
  type->bitmap_size = (type->nullable_count + 7u) / 8u;
  type->object_size = kHeader + type->bitmap_offset + type->bitmap_size;
  type->header.foreach_slots = qv_object__foreach_slots;
  type->header.load = nullptr;
  type->header.save = qv_object__save;
  type->header.create = nullptr;
  type->header.finalize = qv_object__finalize;
  type->header.to_json = qv_object__to_json;
}

qv_object_t *qv_object__create(const qv_program_type_t *type) {
  // A type whose layout was never computed has no room for the header.
  if (type->object_size < kHeader) return nullptr;
  qv_object_t *obj = static_cast<qv_object_t *>(qv_malloc_tls(type->object_size));
  if (obj == nullptr) return nullptr;
  memset(obj, 0, type->object_size);
  obj->refcount = 1;
  obj->type = type->id;
  return obj;
}

qv_object_t *qv_object__create_by_type_id(const qv_program_t *prog, uint32_t type_id) {
  if (type_id == 0 || type_id >= prog->types.size) return nullptr;
  const qv_program_type_t *t = &prog->types.data[type_id];
  if (t->is_native) {
    if (t->header.create == nullptr) return nullptr;
    qv_object_t *obj = t->header.create();
    if (obj != nullptr) obj->type = type_id;
    return obj;
  }
  return qv_object__create(t);
}

uint64_t qv_object__get_offset(const qv_object_t *obj, uint32_t field, qv_type_t *tag, const qv_program_t *prog) {
  return qv_object__read_at(type_of(prog, obj), obj, field, tag);
}

uint32_t qv_object__fixed_tag(const qv_program_type_t *type, uint32_t index) {
  if (index >= type->fields.table.size) return 0;
  const qv_program_field_t *f = &type->fields.table.data[index];
  if ((f->nullable && f->tag != QV_OBJECT) || f->tag == QV_ANY || f->tag == QV_NULL || f->tag > 0xff) return 0;
  // A node or collection field may hold null (the word 0) however it is
  // declared: such a field has no fixed tag.
  if (f->tag != QV_OBJECT && qv_object__zero_is_null(f->tag)) return 0;
  return f->tag;
}

uint64_t qv_object__get(const qv_object_t *obj, uint32_t name, qv_type_t *tag, const qv_machine_t *ctx) {
  const qv_program_t *prog = program_of(ctx);
  uint32_t index = 0;
  if (!qv_program__resolve_field(type_of(prog, obj), name, &index)) {
    *tag = QV_NULL;
    return 0;
  }
  return qv_object__get_offset(obj, index, tag, prog);
}

bool qv_object__set_at(qv_object_t *obj, uint32_t i, uint64_t v, qv_type_t t, qv_machine_t *ctx) {
  const qv_program_t *prog = program_of(ctx);
  const qv_program_type_t *type = type_of(prog, obj);
  if (i >= type->fields.table.size) return false;
  const qv_program_field_t *f = &type->fields.table.data[i];
  // A null object is a null value.
  if (t == QV_OBJECT && v == 0) t = QV_NULL;

  // 1. Type check.
  if (f->tag != QV_ANY) {
    if (t == QV_NULL) {
      if (!f->nullable) return false;
    } else if (t != f->tag) {
      return false;
    } else if (t == QV_OBJECT && !qv_object__is_instance(prog, reinterpret_cast<const qv_object_t *>(v), f->type)) {
      return false;
    } else if (t == QV_ENUM && (uint32_t)v != f->type) {
      // An enum value names its enum in its low 32 bits.
      return false;
    }
  }

  // Program constants are shared by every thread and never change.
  if (qv_object__owned_by_program(obj)) return false;
  qv_block_t *owner = block_of(obj);
  if (owner != nullptr && !qv_object__storable_value(ctx, v, t)) return false;
  uint8_t *b = qv_object__body(obj);
  const qv_type_t old_tag = qv_object__present_tag(type, obj, i);
  const uint64_t old = slots(obj)[i];

  // 2. Ownership of an object value.
  if (t == QV_OBJECT) {
    qv_object_t *value = reinterpret_cast<qv_object_t *>(v);
    if (owner == nullptr) {
      if (value->owner == nullptr) {
        value->refcount++;
      } else if (qv_object__owned_by_block(value)) {
        value->refcount++;
        value->owner->refcount++;
      }
    } else if (value->owner == owner) {
      return old_tag == QV_OBJECT && old == v;
    } else if (qv_object__owned_by_block(value)) {
      return false;
    } else if (value->owner == nullptr) {
      if (!attach(owner, value, ctx)) return false;
    }
  }

  // 3. and 4. The old value.
  if (old_tag == QV_OBJECT) {
    qv_object_t *e = reinterpret_cast<qv_object_t *>(old);
    if (owner == nullptr) {
      qv_object__un_mark(e, ctx);
    } else if (old != v || t != QV_OBJECT) {
      mark_dirty(owner);
      if (!qv_object__owned_by_program(e)) {
        if (qv_object__owned_by_block(e)) detach(e, ctx);
        e->refcount++;
        qv_object__un_mark(e, ctx);
      }
    }
  } else if (owner != nullptr) {
    const bool was_present = !(f->nullable && !qv_object__present_bit(type, b, f));
    if (was_present) {
      if (!(qv_object__field_tag(type, b, f) == t && old == v)) mark_dirty(owner);
    } else if (!(t == QV_NULL && old == 0)) {
      mark_dirty(owner);
    }
  }

  // 5. Store (a null as 0: an object field read by its slot alone finds it
  // so).
  if (f->tag == QV_ANY) b[type->values_size + f->any_index] = t;
  slots(obj)[i] = t == QV_NULL ? 0 : v;
  if (f->nullable) qv_object__set_present_bit(type, b, f, t != QV_NULL);
  return true;
}

bool qv_object__set_scalar_at(qv_object_t *obj, uint32_t i, uint64_t v, qv_type_t t, const qv_program_t *prog) {
  const qv_program_type_t *type = type_of(prog, obj);
  if (!qv_object__is_scalar_tag(t) || i >= type->fields.table.size || qv_object__owned_by_program(obj)) return false;
  if (qv_object__set_scalar_of_kind(type, obj, i, v, t)) return true;
  const qv_program_field_t *f = &type->fields.table.data[i];
  uint8_t *b = qv_object__body(obj);
  const qv_type_t old_tag = qv_object__present_tag(type, obj, i);
  if ((f->tag != t && f->tag != QV_ANY) || old_tag == QV_OBJECT) return false;
  qv_block_t *owner = block_of(obj);
  if (owner != nullptr && !(old_tag == t && slots(obj)[i] == v)) mark_dirty(owner);
  if (f->tag == QV_ANY) b[type->values_size + f->any_index] = t;
  slots(obj)[i] = v;
  if (f->nullable) qv_object__set_present_bit(type, b, f, true);
  return true;
}

bool qv_object__set(qv_object_t *obj, uint32_t name, uint64_t payload, qv_type_t tag, qv_machine_t *ctx) {
  const qv_program_t *prog = program_of(ctx);
  uint32_t index = 0;
  if (!qv_program__resolve_field(type_of(prog, obj), name, &index)) return false;
  return qv_object__set_at(obj, index, payload, tag, ctx);
}

void qv_object__declare_dirty(qv_object_t *obj) {
  if (qv_object__owned_by_block(obj)) mark_dirty(block_of(obj));
}

namespace {

// The diagnostics of a release that finds a count broken, out of the way of
// the release itself.
[[gnu::cold, gnu::noinline]] void released_past_zero(qv_object_t *obj, qv_machine_t *ctx) {
  char line[64];
  snprintf(line, sizeof line, "double unref %p\n", static_cast<void *>(obj));
  qv_object__broken_count(ctx, line, "double unref", obj);
}

[[gnu::cold, gnu::noinline]] void idle_block_listed(const qv_block_t *block, qv_machine_t *ctx) {
  char line[64];
  char operation[64];
  snprintf(line, sizeof line, "lru inconsistency %lu\n", (unsigned long)block->id);
  snprintf(operation, sizeof operation, "lru inconsistency of block %lu", (unsigned long)block->id);
  qv_object__broken_count(ctx, line, operation, nullptr);
}

}  // namespace

void qv_object__broken_count(qv_machine_t *ctx, const char *shipped, const char *operation, const qv_object_t *obj) {
#if defined(QV_TEST_BUILD)
  (void)shipped;
  qv_buffer_t text{};
  qv_buffer__add_cstr(&text, "broken reference count: ");
  qv_buffer__add_cstr(&text, operation);
  if (obj != nullptr) {
    qv_buffer__add_cstr(&text, " of ");
    const qv_program_t *prog = ctx != nullptr ? ctx->program : nullptr;
    if (prog != nullptr && obj->type < prog->types.size) {
      qv_buffer__add_type_name_by_id(&text, obj->type, prog);
    } else {
      qv_buffer__add_cstr(&text, "type ");
      qv_buffer__add_int(&text, obj->type, 0);
    }
  }
  fprintf(stderr, "%.*s\n", (int)text.size, reinterpret_cast<const char *>(text.data));
  // A test build must not go on past it.
  if (ctx == nullptr) abort();
  ctx->error_code = QV_ERROR_RUNTIME_ERROR;
  ctx->error_msg.size = 0;
  qv_buffer__add_str(&ctx->error_msg, reinterpret_cast<const char *>(text.data), text.size);
  ctx->halted = 1;
  qv_free_tls(text.data, text.capacity);
#else
  (void)ctx;
  (void)operation;
  (void)obj;
  fputs(shipped, stderr);
#endif
}

void qv_object__un_mark(qv_object_t *obj, qv_machine_t *ctx) {
  if (qv_object__owned_by_program(obj)) return;
  if (obj->refcount == 0) return released_past_zero(obj, ctx);
  obj->refcount--;
  qv_block_t *block = block_of(obj);
  if (block != nullptr) {
    if (block->refcount == 0) return released_past_zero(obj, ctx);
    if (--block->refcount == 0) {
      if (block->prev != nullptr)
        idle_block_listed(block, ctx);
      else
        qv_cache__lru_add(ctx, block);
    }
    return;
  }
  if (obj->refcount == 0) finalize_soon(obj, ctx);
}

bool qv_object__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                              qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx) {
  const qv_program_t *prog = program_of(ctx);
  const qv_program_type_t *t = type_of(prog, self_ptr);
  const uint8_t *b = qv_object__body(self_ptr);
  const uint32_t n = t->fields.table.size;
  for (uint32_t i = 0; i < n; i++) {
    const qv_type_t tag = qv_object__field_tag(t, b, &t->fields.table.data[i]);
    qv_slot_t s;
    s.u = slots(self_ptr)[i];
    if (!callback(self_ptr, s, tag, ctx)) {
      if (rollback != nullptr) {
        for (uint32_t j = i; j-- > 0;) {
          qv_slot_t r;
          r.u = slots(self_ptr)[j];
          rollback(self_ptr, r, qv_object__field_tag(t, b, &t->fields.table.data[j]), ctx);
        }
      }
      return false;
    }
  }
  return true;
}

void qv_object__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) {
  const qv_program_t *prog = program_of(ctx);
  const qv_program_type_t *t = type_of(prog, self_ptr);
  for (uint32_t i = 0; i < t->fields.table.size; i++) {
    if (qv_object__present_tag(t, self_ptr, i) != QV_OBJECT) continue;
    qv_object_t *child = reinterpret_cast<qv_object_t *>(slots(self_ptr)[i]);
    if (child->owner != nullptr && child->owner == self_ptr->owner)
      finalize_soon(child, ctx);
    else
      qv_object__un_mark(child, ctx);
  }
  qv_stored_kept__forget(self_ptr);
  qv_free_tls(self_ptr, t->object_size);
}

void qv_object__finalize_member(qv_object_t *obj, qv_machine_t *ctx) { finalize_soon(obj, ctx); }

void qv_object__finalize_graph(qv_object_t *obj, qv_machine_t *ctx) { finalize_now(obj, ctx); }

bool qv_object__storable_value(const qv_machine_t *ctx, uint64_t payload, qv_type_t tag) {
  if (tag == QV_FUNCTION && is_anonymous_function(program_of(ctx), payload)) {
    t_attach_error = kAnonymousFunction;
    return false;
  }
  return true;
}

void qv_object__refuse_store(const qv_machine_t *ctx, const qv_object_t *obj) { refuse_type(ctx, obj); }

const char *qv_object__take_store_error(void) {
  const char *why = t_attach_error;
  t_attach_error = nullptr;
  t_attach_refused = nullptr;
  return why;
}

void qv_object__settle_store_error(void) {
  // The undo gave every object the walk had attached its owner back (none);
  // an object stored before keeps its own.
  if (t_attach_error != nullptr && strcmp(t_attach_error, QV_OBJECT_HELD_ELSEWHERE) == 0 && t_attach_refused != nullptr &&
      t_attach_refused->owner == nullptr)
    t_attach_error = QV_OBJECT_HELD_TWICE;
  t_attach_refused = nullptr;
}

qv_object_t *qv_object__deep_clone_object(qv_object_t *obj, qv_machine_t *ctx) { return clone_any(obj, ctx); }

bool qv_sbi__object_attach_children_callback(qv_object_t *parent, qv_slot_t child, qv_type_t tag,
                                             const qv_machine_t *ctx) {
  if (!qv_object__storable_value(ctx, child.u, tag)) return false;
  if (tag != QV_OBJECT || child.o == nullptr) return true;
  qv_object_t *c = child.o;
  if (c->owner != nullptr) {
    if (qv_object__owned_by_program(c)) return true;
    t_attach_error = QV_OBJECT_HELD_ELSEWHERE;
    t_attach_refused = c;
    return false;
  }
  if (c->refcount == 0) {  // a free object nobody holds: inconsistent graph
    t_attach_error = "value holds an object that was already released";
    return false;
  }
  if (t_attach_depth >= QV_CODEC_MAX_DEPTH) {
    t_attach_error = "value nested too deeply to store";
    return false;
  }
  qv_block_t *block = block_of(parent);
  const uint32_t count = c->refcount;
  c->refcount = count - 1;
  block->refcount += count - 1;
  c->owner = block;
  qv_object_type_foreach_slots_t *walk = walker_of(ctx, c);
  t_attach_depth++;
  const bool ok =
      walk != nullptr && walk(c, qv_sbi__object_attach_children_callback, qv_sbi__object_attach_children_rollback, ctx);
  t_attach_depth--;
  if (!ok) {
    if (walk == nullptr) {
      t_attach_error = "value holds an object of an unknown type";
    } else {
      refuse_type(ctx, c);
    }
    block->refcount -= c->refcount;
    c->owner = nullptr;
    c->refcount += 1;
    return false;
  }
  return true;
}

bool qv_sbi__object_attach_children_rollback(qv_object_t *parent, qv_slot_t child, qv_type_t tag,
                                             const qv_machine_t *ctx) {
  if (tag != QV_OBJECT || child.o == nullptr) return true;
  qv_object_t *c = child.o;
  if (!qv_object__owned_by_block(c)) return true;
  qv_block_t *block = block_of(c);
  block->refcount -= c->refcount;
  c->refcount += 1;
  c->owner = nullptr;
  // The descendants were attached to the same block: give them back too.
  qv_object_type_foreach_slots_t *walk = walker_of(ctx, c);
  if (walk != nullptr) walk(c, qv_sbi__object_attach_children_rollback, nullptr, ctx);
  return true;
}

bool qv_object__detach_children_callback(qv_object_t *parent, qv_slot_t child, qv_type_t tag,
                                         const qv_machine_t *ctx) {
  if (tag != QV_OBJECT || child.o == nullptr) return true;
  qv_object_t *c = child.o;
  if (!qv_object__owned_by_block(c)) return true;
  qv_block_t *block = block_of(c);
  block->refcount -= c->refcount;
  c->owner = nullptr;
  c->refcount += 1;
  // The children go through a list rather than the stack, however deep the
  // graph: the first call drains what the walks below it add.
  if (!t_detach_pending.push(c)) {
    qv_object_type_foreach_slots_t *walk = walker_of(ctx, c);
    if (walk != nullptr) walk(c, qv_object__detach_children_callback, nullptr, ctx);
    return true;
  }
  if (t_detaching) return true;
  t_detaching = true;
  while (t_detach_pending.size != 0) {
    qv_object_t *o = t_detach_pending.pop();
    qv_object_type_foreach_slots_t *walk = walker_of(ctx, o);
    if (walk != nullptr) walk(o, qv_object__detach_children_callback, nullptr, ctx);
  }
  t_detaching = false;
  return true;
}

bool qv_unserializable__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                      qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx) {
  return false;
}

void qv_unserializable__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {}

qv_type_t qv_unserializable__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  return QV_DECODE_FAILED;
}

}  // extern "C"
