// Symbol alignment of a restored program to the ABI file's symbol ids.
//
// Symbol ids live in the records (names of modules, libraries, module
// variables, types, generic parameters, fields, statics, functions and
// parameters; String constants among the statics; generic parameter names
// kept in type references), in the op words (field names, String constants,
// method names) and as keys of the maps. Everything is checked against the
// old numbering before anything changes, then rewritten through one table
// old id -> new id.
#include "compiler/symbol_align.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compiler/abi.h"
#include "compiler/opcodes.h"
#include "compiler/program_alloc.h"
#include "qv/abi.h"
#include "qv/memory.h"

namespace {

using qv_program_alloc::free_buffer;

// Calls f(u32 &id) on every symbol id held by the records and ops. Stops and
// returns false when f does, or when an op's second word is missing.
template <typename F>
bool each_symbol(qv_program_t *p, F &&f) {
  for (uint32_t i = 1; i < p->functions.size; i++) {
    qv_program_function_t *fn = &p->functions.data[i];
    if (fn->param_count > QV_MAX_PARAMS || !f(fn->name)) return false;
    for (uint32_t k = 0; k < fn->param_count; k++)
      if (!f(fn->param_names[k])) return false;
  }
  for (uint32_t m = 1; m < p->modules.table.size; m++) {
    qv_program_module_t *mod = &p->modules.table.data[m];
    if (!f(mod->name) || !f(mod->lib)) return false;
    for (uint32_t v = 0; v < mod->vars.size; v++)
      if (!f(mod->vars.data[v].name)) return false;
  }
  for (uint32_t t = 1; t < p->types.size; t++) {
    qv_program_type_t *type = &p->types.data[t];
    if (!f(type->name) || !f(type->generic_param1) || !f(type->generic_param2)) return false;
    for (uint32_t k = 0; k < type->fields.table.size; k++)
      if (!f(type->fields.table.data[k].name)) return false;
    for (uint32_t k = 0; k < type->statics.table.size; k++) {
      qv_program_static_field_t *st = &type->statics.table.data[k];
      if (!f(st->name)) return false;
      if (st->tag == QV_OBJECT) {  // a String constant holds its symbol id
        if (st->value >> 32 != 0) return false;
        uint32_t id = (uint32_t)st->value;
        if (!f(id)) return false;
        st->value = id;
      }
    }
  }
  // A type reference without a first argument is the resolver's entry for a
  // field typed by a generic parameter: its base is that parameter's name.
  // Arguments flagged as generic parameters of the enclosing type are names
  // too; everything else in the table is a type id.
  for (uint32_t i = 0; i < p->s_types.size; i++) {
    qv_program_s_type_t *r = &p->s_types.data[i];
    if ((r->flags & QV_S_TYPE_ARG1_KIND_MASK) == 0) {
      if (!f(r->base)) return false;
      continue;
    }
    if ((r->flags & QV_S_TYPE_ARG1_GENERIC) != 0 && !f(r->arg1)) return false;
    if ((r->flags & QV_S_TYPE_ARG2_GENERIC) != 0 && !f(r->arg2)) return false;
  }
  qv_program__ops_changed(p);
  for (uint32_t i = 1; i < p->ops.count;) {
    qv_program_op_t *op = &p->ops.words[i];
    const uint32_t words = qv_opcode__words(op->opcode);
    if (i + words > p->ops.count) return false;
    switch (op->opcode) {
      case QV_OP_READ_NFIELD:
      case QV_OP_PUSH_NFIELD:
      case QV_OP_STORE_NFIELD:
      case QV_OP_LOAD_STR:
        if (!f(op->arg)) return false;
        break;
      case QV_OP_CALL_MET:
        if (!f(p->ops.words[i + 1].opcode)) return false;  // the method name
        break;
      default:
        break;
    }
    i += words;
  }
  return true;
}

// Calls f(u32 key) for every key of every map keyed by a symbol.
template <typename F>
bool each_map(const qv_program_t *p, F &&f) {
  auto keys = [&f](const qv_program_map_t *map) {
    for (uint32_t i = 0; i < map->capacity; i++)
      if (map->entries[i].key != 0 && !f(map->entries[i].key)) return false;
    return true;
  };
  if (!keys(&p->modules.map) || !keys(&p->types_no_module) || !keys(&p->permissions)) return false;
  for (uint32_t m = 1; m < p->modules.table.size; m++) {
    const qv_program_module_t *mod = &p->modules.table.data[m];
    if (!keys(&mod->types) || !keys(&mod->functions.map)) return false;
    for (uint32_t k = 0; k < mod->functions.table.size; k++)
      if (mod->functions.table.data[k] >= p->functions.size) return false;
  }
  for (uint32_t t = 1; t < p->types.size; t++) {
    const qv_program_type_t *type = &p->types.data[t];
    if (!keys(&type->functions.map) || !keys(&type->fields.map) || !keys(&type->statics.map)) return false;
    if (type->module >= p->modules.table.size && type->module != 0) return false;
  }
  return true;
}

inline void map_put(qv_program_map_t *map, uint32_t key, uint32_t value) {
  qv_program_map__put(map, qv_program_map__hash_off(key), value, key);
}

// Re-enters every entry of a map under its translated key, values kept.
void rekey(qv_program_map_t *map, const uint32_t *table) {
  if (map->entries == nullptr) return;
  qv_program_map_entry_t *old = map->entries;
  const uint32_t capacity = map->capacity;
  map->entries =
      static_cast<qv_program_map_entry_t *>(qv_program_alloc::zeroed(sizeof(qv_program_map_entry_t) * capacity));
  map->count = 0;
  for (uint32_t i = 0; i < capacity; i++)
    if (old[i].key != 0) map_put(map, table[old[i].key], old[i].value);
  qv_free_tls(old, sizeof(qv_program_map_entry_t) * capacity);
}

// Permissions keep their ids: put back under their translated names in id
// order.
void rekey_permissions(qv_program_map_t *map, const uint32_t *table) {
  if (map->entries == nullptr) return;
  const uint32_t capacity = map->capacity;
  auto *pairs = static_cast<qv_program_map_entry_t *>(
      qv_program_alloc::zeroed(sizeof(qv_program_map_entry_t) * (capacity == 0 ? 1 : capacity)));
  uint32_t n = 0;
  for (uint32_t i = 0; i < capacity; i++)
    if (map->entries[i].key != 0) pairs[n++] = map->entries[i];
  // Insertion sort by id: the table is small (at most 64 permissions).
  for (uint32_t i = 1; i < n; i++) {
    qv_program_map_entry_t e = pairs[i];
    uint32_t j = i;
    for (; j > 0 && pairs[j - 1].value > e.value; j--) pairs[j] = pairs[j - 1];
    pairs[j] = e;
  }
  qv_program_map__clear(map);
  for (uint32_t i = 0; i < n; i++) map_put(map, table[pairs[i].key], pairs[i].value);
  qv_free_tls(pairs, sizeof(qv_program_map_entry_t) * (capacity == 0 ? 1 : capacity));
}

// Reads a whole file into `out`. QV_ABI_READ_MISSING for no file or an empty
// one, QV_ABI_READ_ERROR when it cannot be read.
uint32_t read_file(const char *path, qv_buffer_t *out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? QV_ABI_READ_MISSING : QV_ABI_READ_ERROR;
  uint32_t status = QV_ABI_READ_OK;
  for (;;) {
    qv_buffer__prepare(out, 65536);
    size_t room = out->capacity - out->size - 1;
    ssize_t n = read(fd, out->data + out->size, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = QV_ABI_READ_ERROR;
      break;
    }
    if (n == 0) break;
    out->size += (uint32_t)n;
  }
  close(fd);
  if (status == QV_ABI_READ_OK && out->size == 0) status = QV_ABI_READ_MISSING;
  return status;
}

}  // namespace

extern "C" {

bool qv_program__align_symbols_to(qv_program_t *program, const char *abi_path) {
  const uint32_t old_count = program->symbols.offsets.size / 4;
  if (old_count <= 1) return true;

  // Every reference must name a symbol of the old table, or the table below
  // would be read out of bounds.
  auto known = [old_count](uint32_t &id) { return id < old_count; };
  if (!each_symbol(program, known) || !each_map(program, [old_count](uint32_t key) { return key < old_count; })) {
    fprintf(stderr, "can't align symbols: the program refers to a symbol it does not have\n");
    return false;
  }

  qv_buffer_t file = {};
  uint32_t status = read_file(abi_path, &file);
  if (status == QV_ABI_READ_ERROR) {
    fprintf(stderr, "can't align symbols: can't read %s: %s\n", abi_path, strerror(errno));
    free_buffer(&file);
    return false;
  }

  // Set the old table aside and intern the file's symbols first.
  qv_buffer_t old_arena = program->symbols.arena;
  qv_buffer_t old_offsets = program->symbols.offsets;
  qv_program_map_t old_map = program->symbols.map;
  program->symbols.arena = qv_buffer_t{};
  program->symbols.offsets = qv_buffer_t{};
  program->symbols.map = qv_program_map_t{};
  if (status == QV_ABI_READ_OK) {
    const char *why = "";
    status = qv_abi__decode_symbols(program, file.data, file.size, &why);
    if (status != QV_ABI_READ_OK) {
      fprintf(stderr, "can't align symbols: %s %s: %s\n",
              status == QV_ABI_READ_FOREIGN ? "foreign ABI file" : "corrupt ABI file", abi_path, why);
      free_buffer(&program->symbols.arena);
      free_buffer(&program->symbols.offsets);
      qv_program_map__free(&program->symbols.map);
      program->symbols.arena = old_arena;
      program->symbols.offsets = old_offsets;
      program->symbols.map = old_map;
      free_buffer(&file);
      return false;
    }
  }
  free_buffer(&file);

  // old id -> new id: names of the file keep the file's ids, the others
  // follow in their old order.
  auto *table = static_cast<uint32_t *>(qv_program_alloc::zeroed(sizeof(uint32_t) * old_count));
  const uint32_t *offsets = reinterpret_cast<const uint32_t *>(old_offsets.data);
  for (uint32_t id = 1; id < old_count; id++) {
    const auto *rec = reinterpret_cast<const qv_program_symbol_t *>(old_arena.data + offsets[id]);
    table[id] = qv_program__encode_symbol(program, rec->bytes, rec->length);
  }

  each_symbol(program, [table](uint32_t &id) {
    id = table[id];
    return true;
  });

  qv_program_map__clear(&program->modules.map);
  qv_program_map__clear(&program->types_no_module);
  for (uint32_t m = 1; m < program->modules.table.size; m++) {
    qv_program_module_t *mod = &program->modules.table.data[m];
    qv_program__rebuild_function_map(program, &mod->functions.map, &mod->functions.table);
    qv_program_map__clear(&mod->types);
    map_put(&program->modules.map, mod->name, m);
  }
  for (uint32_t t = 1; t < program->types.size; t++) {
    qv_program_type_t *type = &program->types.data[t];
    rekey(&type->functions.map, table);
    rekey(&type->fields.map, table);
    rekey(&type->statics.map, table);
    qv_program_map_t *owner =
        type->module == 0 ? &program->types_no_module : &program->modules.table.data[type->module].types;
    map_put(owner, type->name, t);
  }
  rekey_permissions(&program->permissions, table);

  qv_free_tls(table, sizeof(uint32_t) * old_count);
  free_buffer(&old_arena);
  free_buffer(&old_offsets);
  qv_program_map__free(&old_map);
  return true;
}

bool qv_program__align_symbols(qv_program_t *program) {
  return qv_program__align_symbols_to(program, QV_ABI_PATH);
}

}  // extern "C"
