// Linking a program: layouts and hooks of plain types, the binders, native
// libraries loaded from shared objects, the modules' start hooks, and the
// interned names turned into String constants owned by the program.
#include "machine/link.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv/core_types.h"

namespace {

constexpr size_t kPathMax = 4096;

// A library name names a file in the library directory and nothing else:
// no path separator, no "..", no NUL, not empty.
bool library_name_is_plain(const char *name, uint32_t length) {
  if (length == 0) return false;
  for (uint32_t i = 0; i < length; i++) {
    char c = name[i];
    if (c == '/' || c == '\\' || c == '\0') return false;
    if (c == '.' && i + 1 < length && name[i + 1] == '.') return false;
  }
  return true;
}

// Every symbol record of the arena becomes a String constant: owner the
// program, reference count 0, type String.
void symbols_to_strings(qv_program_t *program) {
  qv_buffer_t *arena = &program->symbols.arena;
  uint32_t off = 8;
  while (off + sizeof(qv_program_symbol_t) <= arena->size) {
    qv_program_symbol_t *s = reinterpret_cast<qv_program_symbol_t *>(arena->data + off);
    uint64_t step = ((uint64_t)s->length + 44u) & ~(uint64_t)7u;
    // A record that would reach past the arena is not a record.
    if (off + step > arena->size) break;
    s->header.owner = reinterpret_cast<qv_block_t *>(program);
    s->header.refcount = 0;
    s->header.type = qv_core_String;
    off += (uint32_t)step;
  }
}

}  // namespace

extern "C" {

bool qv_program__link_library(qv_program_t *program, uint32_t module, const char *lib_dir) {
  if (module == 0 || module >= program->modules.table.size) return false;
  qv_program_module_t *mod = &program->modules.table.data[module];
  if (mod->lib == 0 || mod->lib >= program->symbols.offsets.size / 4u) {
    fputs("a module without a library has no native library to load\n", stderr);
    return false;
  }
  const qv_program_symbol_t *lib = qv_program__get_symbol(program, mod->lib);
  int len = (int)lib->length;
  if (!library_name_is_plain(lib->bytes, lib->length)) {
    fprintf(stderr, "native library name '%.*s' is not a plain file name\n", len, lib->bytes);
    return false;
  }
  if (lib_dir == nullptr) {
    fprintf(stderr, "native library '%.*s' cannot be loaded: no library directory\n", len, lib->bytes);
    return false;
  }
  char path[kPathMax];
  int n = snprintf(path, sizeof path, "%s/%.*s.so", lib_dir, len, lib->bytes);
  if (n < 0 || (size_t)n >= sizeof path) {
    fprintf(stderr, "native library '%.*s' cannot be loaded: its path is too long\n", len, lib->bytes);
    return false;
  }
  void *handle = dlopen(path, RTLD_LAZY);
  mod->handle = handle;
  if (handle == nullptr) {
    const char *why = dlerror();
    fprintf(stderr, "cannot load native library '%.*s': %s\n", len, lib->bytes, why != nullptr ? why : path);
    exit(1);
  }
  char symbol[kPathMax];
  n = snprintf(symbol, sizeof symbol, "qv_lib_%.*s__link", len, lib->bytes);
  if (n < 0 || (size_t)n >= sizeof symbol) {
    fprintf(stderr, "native library '%.*s' cannot be loaded: its name is too long\n", len, lib->bytes);
    return false;
  }
  dlerror();
  void *link = dlsym(handle, symbol);
  const char *why = dlerror();
  if (why != nullptr) {
    fprintf(stderr, "cannot load native library '%.*s': %s\n", len, lib->bytes, why);
    exit(1);
  }
  if (link == nullptr) return false;
  // The library's result is not consulted: what it could bind is bound.
  (void)reinterpret_cast<qv_program_link_hook>(link)(program);
  return true;
}

bool qv_program__link(qv_program_t *program, const char *lib_dir, qv_program_link_hook hook) {
  // Plain types, enums, the root type and the types of no module get the
  // generic layout and hooks; native types get theirs from their binder.
  for (uint32_t id = 1; id < program->types.size; id++) {
    qv_program_type_t *t = &program->types.data[id];
    if (!t->is_native) qv_object__link(t);
  }
  (void)qv_lib_std__link(program);
  if (hook != nullptr && !hook(program)) return false;
  for (uint32_t i = 1; i < program->modules.table.size; i++) {
    qv_program_module_t *mod = &program->modules.table.data[i];
    if (mod->has_natives && !mod->is_loaded && !mod->is_placeholder) {
      if (mod->lib == 0) {
        const qv_program_symbol_t *name = qv_program__get_symbol(program, mod->name);
        fprintf(stderr, "module %.*s declares natives but belongs to no library: they stay unbound\n",
                (int)name->length, name->bytes);
      } else if (!qv_program__link_library(program, i, lib_dir)) {
        return false;
      }
    }
    if (mod->lifecycle.start != nullptr && !mod->lifecycle.start(mod)) return false;
  }
  symbols_to_strings(program);
  return true;
}

void qv_program__unlink(qv_program_t *program) {
  for (uint32_t i = 1; i < program->modules.table.size; i++) {
    qv_program_module_t *mod = &program->modules.table.data[i];
    if (mod->lifecycle.stop != nullptr) (void)mod->lifecycle.stop(mod);
  }
}

}  // extern "C"
