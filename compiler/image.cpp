// The program image: save and load of the program's tables, and store and
// restore of image files with their CRC-64 trailer.
//
// Layout, little-endian. "Table": u32 size, u32 capacity, then size records;
// "map": u32 count, then {u32 key, u32 value} per used slot in slot order.
//  1 symbols: u32 N, then N x {u32 length, bytes} in id order
//  2 program flags (4 bytes)
//  3 modules: u32 size, u32 capacity; per module from 1: name, lib, path_off,
//    path_len (u32) and has_natives (u8); map types; table of function ids;
//    map functions; table of 40-byte module variables
//  4 module map   5 u32 project module
//  6 types: u32 size, u32 capacity; per type from 1: id, name, module (u32)
//    and 7 flag bytes; u32 field size, u32 field capacity, u32 any_count,
//    u32 nullable_count, the 40-byte fields; map fields; table of 16-byte
//    statics; map statics; table of function ids; map functions; 8 u32:
//    generic params, parent, 4 ancestors, abi_index
//  7 map of types of no module   8 permission map
//  9 table of 280-byte functions, from index 0
// 10 table of 16-byte type references, from index 0
// 11 ops: u32 count, u32 capacity, count words, count 12-byte positions
// 12 fragments: u32 size, u32 capacity, size bytes
// 13 u64 CRC-64 of all the bytes above
//
// Images are read back from disk: the CRC is checked before anything is
// parsed, every count is bounded by the bytes that remain, capacities are
// bounded by sizes, and the indexes and symbol ids that lookups follow are
// checked once the tables are in place.
#include "compiler/image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "compiler/opcodes.h"
#include "compiler/program_alloc.h"
#include "foundation/crc64.h"
#include "foundation/file_write.h"
#include "qv/memory.h"
#include "qv/value.h"

static_assert(std::endian::native == std::endian::little, "image records are copied byte for byte");

namespace {

using qv_program_alloc::free_buffer;
using qv_program_alloc::release;

constexpr uint64_t kTrailer = 8;
// Smallest encodings of a module and of a type, used to bound their counts.
constexpr uint64_t kMinModuleBytes = 17 + 4 + 8 + 4 + 8;
constexpr uint64_t kMinTypeBytes = 19 + 16 + 4 + 8 + 4 + 8 + 4 + 32;
constexpr size_t kBodyOffset = offsetof(qv_program_function_t, body);

// ---------------------------------------------------------------- writing

struct Out {
  qv_buffer_t *b;
  uint8_t *take(uint64_t n) {
    if (n >= UINT32_MAX) qv_memory__fatal("program image beyond 4 GiB", n);
    // The compiler has no caller to hand a failure to.
    if (!qv_buffer__reserve(b, (uint32_t)n)) qv_memory__fatal("program image growth", n);
    uint8_t *p = b->cursor;
    b->cursor += n;
    return p;
  }
  void u8(uint8_t v) { *take(1) = v; }
  void u32(uint32_t v) { memcpy(take(4), &v, 4); }
  void bytes(const void *p, uint64_t n) {
    uint8_t *at = take(n);
    if (n != 0) memcpy(at, p, n);
  }
};

void save_map(Out &o, const qv_program_map_t *map) {
  uint32_t used = 0;
  for (uint32_t i = 0; i < map->capacity; i++) used += map->entries[i].key != 0;
  o.u32(used);
  for (uint32_t i = 0; i < map->capacity; i++) {
    const qv_program_map_entry_t &e = map->entries[i];
    if (e.key == 0) continue;
    o.u32(e.key);
    o.u32(e.value);
  }
}

template <typename Table>
void save_table(Out &o, const Table *t) {
  using Rec = std::remove_pointer_t<decltype(t->data)>;
  o.u32(t->size);
  o.u32(t->capacity);
  o.bytes(t->data, (uint64_t)t->size * sizeof(Rec));
}

void save_module(Out &o, const qv_program_module_t *m) {
  o.u32(m->name);
  o.u32(m->lib);
  o.u32(m->path_off);
  o.u32(m->path_len);
  o.u8(m->has_natives);
  save_map(o, &m->types);
  save_table(o, &m->functions.table);
  save_map(o, &m->functions.map);
  save_table(o, &m->vars);
}

void save_type(Out &o, const qv_program_type_t *t) {
  o.u32(t->id);
  o.u32(t->name);
  o.u32(t->module);
  for (uint8_t flag : {t->is_enum, t->is_abstract, t->is_native, t->is_private, t->is_placeholder,
                       t->is_unserializable, t->is_primitive})
    o.u8(flag);
  o.u32(t->fields.table.size);
  o.u32(t->fields.table.capacity);
  o.u32(t->any_count);
  o.u32(t->nullable_count);
  o.bytes(t->fields.table.data, (uint64_t)t->fields.table.size * sizeof(qv_program_field_t));
  save_map(o, &t->fields.map);
  save_table(o, &t->statics.table);
  save_map(o, &t->statics.map);
  save_table(o, &t->functions.table);
  save_map(o, &t->functions.map);
  for (uint32_t v : {t->generic_param1, t->generic_param2, t->parent, t->ancestors[0], t->ancestors[1],
                     t->ancestors[2], t->ancestors[3], t->abi_index})
    o.u32(v);
}

// Function records go out with their native pointers cleared: an address of
// this process means nothing in a file, and a restored program must not hold
// one until its natives are bound again.
void save_functions(Out &o, const qv_program_function_table_t *t) {
  o.u32(t->size);
  o.u32(t->capacity);
  uint8_t *p = o.take((uint64_t)t->size * sizeof(qv_program_function_t));
  for (uint32_t i = 0; i < t->size; i++, p += sizeof(qv_program_function_t)) {
    memcpy(p, &t->data[i], sizeof(qv_program_function_t));
    memset(p + kBodyOffset, 0, sizeof(qv_native_fn));
  }
}

// ---------------------------------------------------------------- reading

struct In {
  const uint8_t *p;
  const uint8_t *end;
  const char *why = nullptr;

  uint64_t left() const { return (uint64_t)(end - p); }
  bool fail(const char *reason) {
    if (why == nullptr) why = reason;
    return false;
  }
  bool u8(uint8_t &v) {
    if (p >= end) return fail("image cut short");
    v = *p++;
    return true;
  }
  bool u32(uint32_t &v) {
    if (left() < 4) return fail("image cut short");
    memcpy(&v, p, 4);
    p += 4;
    return true;
  }
  bool bytes(void *out, uint64_t n) {
    if (left() < n) return fail("image cut short");
    if (n != 0) memcpy(out, p, n);
    p += n;
    return true;
  }
};

// The capacity a table of `size` records is given: the stored one, unless it
// is out of all proportion to the size (then a sane one, so that a crafted
// capacity cannot make the loader allocate without bound).
uint32_t bounded_capacity(uint32_t size, uint32_t capacity, uint32_t minimum) {
  uint64_t limit = 4ull * size;
  if (limit < minimum) limit = minimum;
  return capacity <= limit ? capacity : (uint32_t)limit;
}

bool load_map(In &in, qv_program_map_t *map) {
  uint32_t count;
  if (!in.u32(count)) return false;
  if ((uint64_t)count * 8 > in.left()) return in.fail("map runs past the end of the image");
  qv_program_map__free(map);
  if (count == 0) return true;
  qv_program_map__prepare(map, count);
  // The entries are there (checked above): read without a test each.
  const uint8_t *at = in.p;
  for (uint32_t i = 0; i < count; i++, at += 8) {
    uint32_t key, value;
    memcpy(&key, at, 4);
    memcpy(&value, at + 4, 4);
    if (key == 0) {
      in.p = at + 8;
      return in.fail("map entry with key 0");
    }
    qv_program_map__put(map, qslot__mix(key), value, key);
  }
  in.p = at;
  return true;
}

// Reads a table's size and capacity and checks them against the bytes left.
bool table_head(In &in, uint32_t &size, uint32_t &capacity, uint64_t record) {
  if (!in.u32(size) || !in.u32(capacity)) return false;
  if (size > capacity) return in.fail("table holds more records than its capacity");
  if ((uint64_t)size * record > in.left()) return in.fail("table runs past the end of the image");
  return true;
}

template <typename Table>
bool load_table(In &in, Table *t, uint32_t minimum = 64) {
  using Rec = std::remove_pointer_t<decltype(t->data)>;
  uint32_t size, capacity;
  if (!table_head(in, size, capacity, sizeof(Rec))) return false;
  release(t);
  capacity = bounded_capacity(size, capacity, minimum);
  // table_head made sure that the records are there: they fill the block's
  // head.
  if (capacity != 0) t->data = static_cast<Rec *>(qv_program_alloc::zeroed_after(sizeof(Rec), size, capacity));
  in.bytes(t->data, (uint64_t)size * sizeof(Rec));
  t->size = size;
  t->capacity = capacity;
  return true;
}

bool load_symbols(In &in, qv_program_t *program) {
  uint32_t n;
  if (!in.u32(n)) return false;
  if ((uint64_t)n * 4 > in.left()) return in.fail("symbol count larger than the image");
  const bool fresh = program->symbols.offsets.size / 4 <= 1;
  if (fresh) {
    // The names' total length, for one allocation of each table.
    In scan = in;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t length;
      if (!scan.u32(length) || length > scan.left()) break;
      scan.p += length;
      bytes += length;
    }
    qv_program__reserve_symbols(program, n, bytes);
  }
  for (uint32_t i = 0; i < n; i++) {
    uint32_t length;
    if (!in.u32(length)) return false;
    if (length > in.left()) return in.fail("symbol runs past the end of the image");
    uint32_t id = qv_program__encode_symbol(program, in.p, length);
    in.p += length;
    if (id != i + 1)
      return in.fail(fresh ? "a symbol is listed twice" : "the program already holds other symbols");
  }
  return true;
}

bool load_modules(In &in, qv_program_t *program) {
  uint32_t size, capacity;
  if (!in.u32(size) || !in.u32(capacity)) return false;
  if (size > capacity) return in.fail("module table holds more records than its capacity");
  if (size > 1 && (uint64_t)(size - 1) * kMinModuleBytes > in.left())
    return in.fail("module count larger than the image");
  qv_program_alloc::release_modules(program);
  auto &modules = program->modules.table;
  capacity = bounded_capacity(size, capacity, 64);
  if (capacity != 0)
    modules.data = static_cast<qv_program_module_t *>(qv_program_alloc::zeroed(sizeof(qv_program_module_t) * capacity));
  modules.size = size;
  modules.capacity = capacity;
  for (uint32_t m = 1; m < size; m++) {
    qv_program_module_t *mod = &modules.data[m];
    if (!in.u32(mod->name) || !in.u32(mod->lib) || !in.u32(mod->path_off) || !in.u32(mod->path_len) ||
        !in.u8(mod->has_natives))
      return false;
    if (!load_map(in, &mod->types) || !load_table(in, &mod->functions.table) ||
        !load_map(in, &mod->functions.map) || !load_table(in, &mod->vars))
      return false;
  }
  return true;
}

bool load_type(In &in, qv_program_type_t *t) {
  if (!in.u32(t->id) || !in.u32(t->name) || !in.u32(t->module)) return false;
  for (uint8_t *flag : {&t->is_enum, &t->is_abstract, &t->is_native, &t->is_private, &t->is_placeholder,
                        &t->is_unserializable, &t->is_primitive})
    if (!in.u8(*flag)) return false;
  uint32_t size, capacity;
  if (!in.u32(size) || !in.u32(capacity) || !in.u32(t->any_count) || !in.u32(t->nullable_count)) return false;
  if (size > capacity) return in.fail("field table holds more records than its capacity");
  if ((uint64_t)size * sizeof(qv_program_field_t) > in.left()) return in.fail("field table runs past the end of the image");
  capacity = bounded_capacity(size, capacity, 64);
  if (capacity != 0)
    t->fields.table.data =
        static_cast<qv_program_field_t *>(qv_program_alloc::zeroed(sizeof(qv_program_field_t) * capacity));
  t->fields.table.size = size;
  t->fields.table.capacity = capacity;
  in.bytes(t->fields.table.data, (uint64_t)size * sizeof(qv_program_field_t));
  if (!load_map(in, &t->fields.map) || !load_table(in, &t->statics.table) || !load_map(in, &t->statics.map) ||
      !load_table(in, &t->functions.table) || !load_map(in, &t->functions.map))
    return false;
  for (uint32_t *v : {&t->generic_param1, &t->generic_param2, &t->parent, &t->ancestors[0], &t->ancestors[1],
                      &t->ancestors[2], &t->ancestors[3], &t->abi_index})
    if (!in.u32(*v)) return false;
  return true;
}

bool load_types(In &in, qv_program_t *program) {
  uint32_t size, capacity;
  if (!in.u32(size) || !in.u32(capacity)) return false;
  if (size > capacity) return in.fail("type table holds more records than its capacity");
  if (size > 1 && (uint64_t)(size - 1) * kMinTypeBytes > in.left()) return in.fail("type count larger than the image");
  qv_program_alloc::release_types(program);
  auto &types = program->types;
  capacity = bounded_capacity(size, capacity, 64);
  if (capacity != 0)
    types.data = static_cast<qv_program_type_t *>(qv_program_alloc::zeroed(sizeof(qv_program_type_t) * capacity));
  types.size = size;
  types.capacity = capacity;
  for (uint32_t t = 1; t < size; t++)
    if (!load_type(in, &types.data[t])) return false;
  return true;
}

// The function table is the largest of the image; the room past its records
// is left as allocated (append zeroes each record it hands out), so that a
// load clears no memory it does not use.
bool load_functions(In &in, qv_program_t *program) {
  auto *t = &program->functions;
  uint32_t size, capacity;
  if (!table_head(in, size, capacity, sizeof(qv_program_function_t))) return false;
  release(t);
  capacity = bounded_capacity(size, capacity, 64);
  if (capacity != 0)
    t->data = static_cast<qv_program_function_t *>(qv_program_alloc::unzeroed(sizeof(qv_program_function_t), capacity));
  in.bytes(t->data, (uint64_t)size * sizeof(qv_program_function_t));
  t->size = size;
  t->capacity = capacity;
  for (uint32_t i = 0; i < program->functions.size; i++) {
    program->functions.data[i].body = nullptr;
    program->functions.data[i].inline_op = 0;
  }
  return true;
}

bool load_ops(In &in, qv_program_t *program) {
  auto &ops = program->ops;
  uint32_t count, capacity;
  if (!table_head(in, count, capacity, sizeof(qv_program_op_t) + sizeof(qv_program_pos_t))) return false;
  qv_program_alloc::release_ops(program);
  capacity = bounded_capacity(count, capacity, 256);
  if (capacity != 0) {
    ops.words =
        static_cast<qv_program_op_t *>(qv_program_alloc::zeroed_after(sizeof(qv_program_op_t), count, capacity));
    ops.positions =
        static_cast<qv_program_pos_t *>(qv_program_alloc::zeroed_after(sizeof(qv_program_pos_t), count, capacity));
  }
  ops.count = count;
  ops.capacity = capacity;
  in.bytes(ops.words, (uint64_t)count * sizeof(qv_program_op_t));
  in.bytes(ops.positions, (uint64_t)count * sizeof(qv_program_pos_t));
  qv_program__ops_changed(program);
  return true;
}

bool load_fragments(In &in, qv_program_t *program) {
  uint32_t size, capacity;
  if (!table_head(in, size, capacity, 1)) return false;
  free_buffer(&program->fragments);
  capacity = bounded_capacity(size, capacity, 64);
  if (capacity != 0) {
    program->fragments.data = static_cast<uint8_t *>(qv_program_alloc::zeroed_after(1, size, capacity));
    program->fragments.capacity = capacity;
  }
  program->fragments.size = size;
  return in.bytes(program->fragments.data, size);
}

// ---------------------------------------------------------------- checking

// The indexes and symbol ids that lookups, the printer and the symbol
// alignment follow without further checks.
class Check {
 public:
  explicit Check(const qv_program_t *p)
      : p_(p),
        nsym_(p->symbols.offsets.size / 4),
        nmod_(p->modules.table.size),
        ntype_(p->types.size),
        nfn_(p->functions.size) {}

  const char *run() {
    if (p_->project_module >= (nmod_ == 0 ? 1 : nmod_)) return "project module out of range";
    if (!map(&p_->modules.map, nmod_)) return "module map out of range";
    if (!map(&p_->types_no_module, ntype_)) return "type map out of range";
    if (!map(&p_->permissions, QV_PERMISSION_MAX, true)) return "permission map out of range";
    for (uint32_t m = 1; m < nmod_; m++) {
      const qv_program_module_t *mod = &p_->modules.table.data[m];
      if (!sym(mod->name) || !sym(mod->lib)) return "module names an unknown symbol";
      if (!map(&mod->types, ntype_) || !map(&mod->functions.map, nfn_) || !ids(&mod->functions.table, nfn_))
        return "module refers to a type or function out of range";
      for (uint32_t v = 0; v < mod->vars.size; v++)
        if (!sym(mod->vars.data[v].name)) return "module variable names an unknown symbol";
    }
    for (uint32_t t = 1; t < ntype_; t++) {
      const qv_program_type_t *type = &p_->types.data[t];
      if (type->id != t) return "type record out of place";
      if (type->module >= (nmod_ == 0 ? 1 : nmod_)) return "type of a module out of range";
      if (!sym(type->name) || !sym(type->generic_param1) || !sym(type->generic_param2))
        return "type names an unknown symbol";
      if (!map(&type->fields.map, type->fields.table.size, true) ||
          !map(&type->statics.map, type->statics.table.size, true) ||
          !map(&type->functions.map, nfn_) || !ids(&type->functions.table, nfn_))
        return "type refers to a field or function out of range";
      for (uint32_t f = 0; f < type->fields.table.size; f++)
        if (!sym(type->fields.table.data[f].name)) return "field names an unknown symbol";
      for (uint32_t s = 0; s < type->statics.table.size; s++) {
        const qv_program_static_field_t &st = type->statics.table.data[s];
        if (!sym(st.name) || (st.tag == QV_OBJECT && (st.value >> 32 != 0 || !sym((uint32_t)st.value))))
          return "static entry names an unknown symbol";
      }
    }
    for (uint32_t i = 1; i < nfn_; i++) {
      const qv_program_function_t *f = &p_->functions.data[i];
      if (f->param_count > QV_MAX_PARAMS) return "function with more than 16 parameters";
      if (f->module >= (nmod_ == 0 ? 1 : nmod_) || f->owner >= (ntype_ == 0 ? 1 : ntype_))
        return "function of a module or type out of range";
      if (f->entry >= (p_->ops.count == 0 ? 1 : p_->ops.count)) return "function entry out of range";
      if (!sym(f->name)) return "function names an unknown symbol";
      for (uint32_t k = 0; k < f->param_count; k++)
        if (!sym(f->param_names[k])) return "parameter names an unknown symbol";
    }
    for (uint32_t i = 1; i < p_->ops.count;) {
      const qv_program_op_t &op = p_->ops.words[i];
      uint32_t words = qv_opcode__words(op.opcode);
      if (i + words > p_->ops.count) return "op word cut short";
      switch (op.opcode) {
        case QV_OP_READ_NFIELD:
        case QV_OP_PUSH_NFIELD:
        case QV_OP_STORE_NFIELD:
        case QV_OP_LOAD_STR:
          if (!sym(op.arg)) return "op names an unknown symbol";
          break;
        case QV_OP_CALL_MET:
          if (!sym(p_->ops.words[i + 1].opcode)) return "op names an unknown symbol";
          break;
        default:
          break;
      }
      i += words;
    }
    return nullptr;
  }

 private:
  const qv_program_t *p_;
  uint32_t nsym_, nmod_, ntype_, nfn_;

  bool sym(uint32_t id) const { return id == 0 || id < nsym_; }
  // Keys are symbols; values index a table of `limit` records, from 0 for
  // field, static and permission maps, from 1 for the others.
  bool map(const qv_program_map_t *m, uint32_t limit, bool from_zero = false) const {
    for (uint32_t i = 0; i < m->capacity; i++) {
      const qv_program_map_entry_t &e = m->entries[i];
      if (e.key == 0) continue;
      if (!sym(e.key) || e.value >= limit || (e.value == 0 && !from_zero)) return false;
    }
    return true;
  }
  static bool ids(const qv_program_u32_table_t *t, uint32_t limit) {
    for (uint32_t i = 0; i < t->size; i++)
      if (t->data[i] == 0 || t->data[i] >= limit) return false;
    return true;
  }
};

// ---------------------------------------------------------------- files

// Saves the image with its trailer into the stream; returns its length.
uint32_t build_image(const qv_program_t *program, qv_buffer_t *stream, uint64_t *crc) {
  stream->size = 0;
  stream->cursor = stream->data;
  qv_program__save(program, stream);
  uint32_t length = (uint32_t)(stream->cursor - stream->data);
  uint64_t c = qv_common__crc64(0, stream->data, length);
  Out o{stream};
  uint8_t *t = o.take(kTrailer);
  for (int i = 0; i < 8; i++) t[i] = (uint8_t)(c >> (8 * i));
  *crc = c;
  return length + (uint32_t)kTrailer;
}

// Reads a whole stream from its start into `buf` (text role). False on a
// read error.
bool read_whole(FILE *file, qv_buffer_t *buf) {
  struct stat st;
  int fd = fileno(file);
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if ((uint64_t)st.st_size >= UINT32_MAX) {
      errno = EFBIG;
      return false;
    }
    qv_buffer__prepare(buf, (uint32_t)st.st_size + 1);
  }
  if (fseek(file, 0, SEEK_SET) != 0 && errno != ESPIPE) return false;
  for (;;) {
    qv_buffer__prepare(buf, 65536);
    size_t room = buf->capacity - buf->size - 1;
    size_t n = fread(buf->data + buf->size, 1, room, file);
    buf->size += (uint32_t)n;
    if (n < room) return ferror(file) == 0;
  }
}

}  // namespace

extern "C" {

void qv_program__save_map(const qv_program_map_t *map, qv_buffer_t *stream) {
  Out o{stream};
  save_map(o, map);
}

bool qv_program__load_map(qv_program_map_t *map, qv_buffer_t *stream) {
  if (stream->cursor == nullptr) return false;
  In in{stream->cursor, stream->data + stream->capacity};
  if (!load_map(in, map)) return false;
  stream->cursor = const_cast<uint8_t *>(in.p);
  return true;
}

void qv_program__save(const qv_program_t *program, qv_buffer_t *stream) {
  Out o{stream};
  const uint32_t nsym = program->symbols.offsets.size / 4;
  o.u32(nsym == 0 ? 0 : nsym - 1);
  for (uint32_t id = 1; id < nsym; id++) {
    const qv_program_symbol_t *s = qv_program__get_symbol(program, id);
    o.u32(s->length);
    o.bytes(s->bytes, s->length);
  }
  o.u32(program->flags);

  const auto &modules = program->modules.table;
  o.u32(modules.size);
  o.u32(modules.capacity);
  for (uint32_t m = 1; m < modules.size; m++) save_module(o, &modules.data[m]);
  save_map(o, &program->modules.map);
  o.u32(program->project_module);

  const auto &types = program->types;
  o.u32(types.size);
  o.u32(types.capacity);
  for (uint32_t t = 1; t < types.size; t++) save_type(o, &types.data[t]);
  save_map(o, &program->types_no_module);
  save_map(o, &program->permissions);

  save_functions(o, &program->functions);
  save_table(o, &program->s_types);

  const auto &ops = program->ops;
  o.u32(ops.count);
  o.u32(ops.capacity);
  o.bytes(ops.words, (uint64_t)ops.count * sizeof(qv_program_op_t));
  o.bytes(ops.positions, (uint64_t)ops.count * sizeof(qv_program_pos_t));

  o.u32(program->fragments.size);
  o.u32(program->fragments.capacity);
  o.bytes(program->fragments.data, program->fragments.size);
}

bool qv_program__load(qv_program_t *program, const uint8_t *bytes, uint64_t size) {
  In in{bytes, bytes + size};
  uint32_t flags = 0;
  bool ok = load_symbols(in, program) && in.u32(flags) && load_modules(in, program) &&
            load_map(in, &program->modules.map) && in.u32(program->project_module) && load_types(in, program) &&
            load_map(in, &program->types_no_module) && load_map(in, &program->permissions) &&
            load_functions(in, program) && load_table(in, &program->s_types) && load_ops(in, program) &&
            load_fragments(in, program);
  program->flags = flags;
  if (ok && in.left() != 0) ok = in.fail("image longer than its contents");
  const char *why = in.why;
  if (ok) {
    why = Check(program).run();
    ok = why == nullptr;
  }
  if (!ok) fprintf(stderr, "program image is malformed: %s\n", why);
  return ok;
}

bool qv_program__store(const qv_program_t *program, FILE *file, uint64_t *crc, qv_buffer_t *stream) {
  uint32_t length = build_image(program, stream, crc);
  if (fwrite(stream->data, 1, length, file) != length || fflush(file) != 0) {
    perror("qv_program__store");
    return false;
  }
  int fd = fileno(file);
  if (fd >= 0 && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    perror("qv_program__store: fsync");
    return false;
  }
  return true;
}

bool qv_program__store_to(const qv_program_t *program, const char *path, uint64_t *crc, qv_buffer_t *stream) {
  qv_common_replacement_t file;
  if (!qv_common__replace_begin(&file, path, path)) return false;
  uint32_t length = build_image(program, stream, crc);
  return qv_common__replace_commit(&file, stream->data, length);
}

int qv_program__restore(qv_program_t *program, FILE *file, uint64_t *crc) {
  qv_buffer_t buf = {};
  *crc = 0;
  if (!read_whole(file, &buf)) {
    fprintf(stderr, "error while reading program\n");
    free_buffer(&buf);
    return QV_IMAGE_READ_ERROR;
  }
  const uint64_t size = buf.size;
  *crc = qv_common__crc64(0, buf.data, size);
  int status = QV_IMAGE_OK;
  if (size < kTrailer) {
    fprintf(stderr, "program image is truncated: no checksum\n");
    status = QV_IMAGE_DAMAGED;
  } else if (*crc != 0) {
    fprintf(stderr, "program image is damaged or truncated: checksum mismatch\n");
    status = QV_IMAGE_DAMAGED;
  } else if (!qv_program__load(program, buf.data, size - kTrailer)) {
    status = QV_IMAGE_MALFORMED;
  }
  free_buffer(&buf);
  return status;
}

}  // extern "C"
