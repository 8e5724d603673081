// The resolver's driver, its error reporting and the scope lookups the
// steps share.
#include "compiler/resolver.h"

#include <cstring>

#include "compiler/program_alloc.h"
#include "qv/memory.h"

namespace {

// `scope_count` gives both the number of maps to release and the size of the block, so it must
// keep its value from the allocation until the block is freed. Clearing both fields makes a second
// call do nothing.
void free_scopes(qv_resolver_t *r) {
  if (r->scopes == nullptr) return;
  for (uint32_t m = 0; m < r->scope_count; m++) {
    qv_program_map__free(&r->scopes[m].types);
    qv_program_map__free(&r->scopes[m].functions);
    qv_program_map__free(&r->scopes[m].vars);
  }
  qv_free_tls(r->scopes, sizeof(qv_program_scope_t) * r->scope_count);
  r->scopes = nullptr;
  r->scope_count = 0;
}

// The name mappings are only needed to build the scopes; a resolved program
// does not keep them.
void free_mappings(qv_program_t *program) {
  auto &modules = program->modules.table;
  for (uint32_t m = 1; m < modules.size; m++) qv_program_alloc::release(&modules.data[m].mappings);
}

// References are consumed by one resolution; their literal bitmaps go too.
void consume_references(qv_program_compiler_context_t *ctx) {
  auto &un = ctx->unresolved;
  // Each bitmap pointer is cleared after its release, so a slot cannot free it twice. Only the
  // count is reset; the array itself stays allocated in the context.
  for (uint32_t i = 0; i < un.count; i++) {
    qv_program_unresolved_t *u = &un.data[i];
    if (u->bits != nullptr) qv_free_tls(u->bits, u->bits_size);
    u->bits = nullptr;
    u->bits_size = 0;
  }
  un.count = 0;
}

void add_symbol(qv_buffer_t *b, const qv_program_t *program, uint32_t symbol) {
  if (symbol == 0) return;
  const qv_program_symbol_t *s = qv_program__get_symbol(program, symbol);
  qv_buffer__add_str(b, s->bytes, s->length);
}

// A full side reads like "function m::f declared at m.qvl:3:5". Parts that are unknown drop out:
// without a name only the kind is left, and without a valid module the "m::" is omitted.
void add_side(qv_buffer_t *b, const qv_program_t *program, const qv_resolver_clash_t &side) {
  qv_buffer__add_cstr(b, side.what);
  if (side.name != 0) {
    qv_buffer__add_char(b, ' ');
    if (side.module != 0 && side.module < program->modules.table.size) {
      add_symbol(b, program, program->modules.table.data[side.module].name);
      qv_buffer__add_cstr(b, "::");
    }
    add_symbol(b, program, side.name);
  }
  if (side.pos.module == 0 || side.pos.module >= program->modules.table.size) return;
  const qv_program_module_t *mod = &program->modules.table.data[side.pos.module];
  // The path is a slice of the program's fragments and is used only if it lies wholly inside them.
  // The sum is taken in 64 bits because two 32-bit values could wrap round to a small number and
  // pass the test. Otherwise the module name with ".qvl" is used.
  const bool has_path = mod->path_len != 0 && (uint64_t)mod->path_off + mod->path_len <= program->fragments.size;
  if (!has_path && mod->name == 0) return;
  qv_buffer__add_cstr(b, " declared at ");
  // The file the module was compiled from, as compile errors name it.
  if (has_path) {
    qv_buffer__add_str(b, program->fragments.data + mod->path_off, mod->path_len);
  } else {
    add_symbol(b, program, mod->name);
    qv_buffer__add_cstr(b, ".qvl");
  }
  qv_buffer__add_char(b, ':');
  qv_buffer__add_int(b, side.pos.line, 0);
  qv_buffer__add_char(b, ':');
  qv_buffer__add_int(b, side.pos.column, 0);
}

}  // namespace

extern "C" {

bool qv_resolver__fail(qv_resolver_t *r, uint32_t code, qv_program_pos_t pos, const char *d1, const char *d2,
                       const char *d3) {
  qv_program_compiler_context_t *ctx = r->ctx;
  // The first error wins: later ones change neither the text nor the position. The result is false
  // in both cases, so a step can report and stop in one return statement.
  if (ctx->error_code != 0) return false;
  const char *parts[3] = {d1, d2, d3};
  for (const char *p : parts) {
    // The parts end at the first null, so a null `d1` adds no text even if `d2` is set. Text is
    // appended, which lets callers write the detail beforehand and pass only nulls.
    if (p == nullptr) break;
    qv_buffer__add_cstr(&ctx->error_detail, p);
  }
  ctx->error_code = code;
  ctx->error_module = pos.module;
  ctx->error_line = pos.line;
  ctx->error_column = pos.column;
  return false;
}

bool qv_resolver__fail_name(qv_resolver_t *r, uint32_t code, qv_program_pos_t pos, const char *prefix,
                            uint32_t symbol, const char *suffix) {
  qv_program_compiler_context_t *ctx = r->ctx;
  // This test cannot be left to qv_resolver__fail, since the name is appended before that call.
  // The code is still 0 when the call is made, so it goes on to store the code and position.
  if (ctx->error_code != 0) return false;
  if (prefix != nullptr) qv_buffer__add_cstr(&ctx->error_detail, prefix);
  if (symbol != 0) {
    const qv_program_symbol_t *s = qv_program__get_symbol(r->program, symbol);
    qv_buffer__add_str(&ctx->error_detail, s->bytes, s->length);
  }
  if (suffix != nullptr) qv_buffer__add_cstr(&ctx->error_detail, suffix);
  return qv_resolver__fail(r, code, pos, nullptr, nullptr, nullptr);
}

bool qv_resolver__fail_clash(qv_resolver_t *r, uint32_t code, qv_program_pos_t pos, uint32_t name,
                             qv_resolver_clash_t incoming, qv_resolver_clash_t present) {
  if (r->ctx->error_code != 0) return false;
  // The message is built in a buffer of its own because it is handed on as one C string. For two
  // functions it reads "x: function a::x declared at ... clashes with function b::x declared at
  // ...".
  qv_buffer_t b = {};
  add_symbol(&b, r->program, name);
  qv_buffer__add_cstr(&b, ": ");
  add_side(&b, r->program, incoming);
  // The same declaration reached by two imports is no clash of two names.
  const bool same = incoming.name != 0 && strcmp(incoming.what, present.what) == 0 && incoming.module == present.module &&
                    incoming.name == present.name && incoming.pos.module == present.pos.module &&
                    incoming.pos.line == present.pos.line && incoming.pos.column == present.pos.column;
  if (same) {
    qv_buffer__add_cstr(&b, " is imported twice: keep one use of it");
  } else {
    qv_buffer__add_cstr(&b, " clashes with ");
    add_side(&b, r->program, present);
  }
  // The closing zero is needed because the buffer holds counted bytes, while qv_resolver__fail
  // takes a terminated string.
  qv_buffer__add_char(&b, 0);
  // The core module is mapped into every module without a 'use' (column
  // 0 of line 1): its clashes are named where the module's own name is declared.
  if (pos.column == 0 && present.pos.line != 0 && present.pos.module == pos.module) pos = present.pos;
  qv_resolver__fail(r, code, pos, reinterpret_cast<const char *>(b.data), nullptr, nullptr);
  // The text has been appended to the error detail by now, so the local buffer can go.
  qv_free_tls(b.data, b.capacity);
  return false;
}

bool qv_resolver__fail_type(qv_resolver_t *r, qv_program_pos_t pos, uint32_t name) {
  return qv_resolver__fail_name(r, QV_CERR_UNRESOLVED_TYPE, pos, "type name: ", name, nullptr);
}

qv_program_pos_t qv_resolver__ref_pos(const qv_program_unresolved_t *ref) {
  return qv_program_pos_t{ref->pos_module, ref->pos_line, ref->column};
}

qv_program_scope_t *qv_resolver__scope(qv_resolver_t *r, uint32_t module) {
  // Module 0 has no scope to look in, and modules numbered at or above `scope_count` were not
  // there when the scopes were allocated. Callers have to handle the null.
  if (module == 0 || module >= r->scope_count) return nullptr;
  return &r->scopes[module];
}

uint32_t qv_resolver__lookup_type(qv_resolver_t *r, uint32_t module, uint32_t name) {
  // Module 0 is answered from the program's anonymous types. For other modules 0 means either no
  // scope or no such name, and the caller cannot tell which.
  if (module == 0) return qv_program__resolve_anonymous_type(r->program, name);
  qv_program_scope_t *scope = qv_resolver__scope(r, module);
  return scope == nullptr ? 0 : qv_program_map__get(&scope->types, name);
}

uint32_t qv_resolver__any_type(qv_resolver_t *r, uint32_t module) {
  // If the program has no symbol "any", no scope can have it as a key. Otherwise the answer
  // depends on the module, as it is whatever type that name stands for in its scope.
  const uint32_t any = qv_program__resolve_symbol(r->program, "any", 3);
  if (any == 0) return 0;
  qv_program_scope_t *scope = qv_resolver__scope(r, module);
  return scope == nullptr ? 0 : qv_program_map__get(&scope->types, any);
}

bool qv_resolver__is_generic_param(const qv_program_t *program, uint32_t type, uint32_t name) {
  // Name 0 is refused up front, because it would equal a parameter field that is 0 and make a type
  // without parameters appear to have a match.
  if (type == 0 || type >= program->types.size || name == 0) return false;
  const qv_program_type_t *t = &program->types.data[type];
  return t->generic_param1 == name || t->generic_param2 == name;
}

// Returns nothing: the outcome is read from the context's `error_code`. The steps are chained with
// && in the order they depend on each other: root type, own names as its fields, then imports that
// copy those field indexes.
void qv_program__resolve(qv_program_compiler_context_t *ctx) {
  qv_program_t *program = ctx->program;
  qv_resolver_t r = {};
  r.ctx = ctx;
  r.program = program;
  // An error from before this call skips the steps but not the cleanup below, so mappings and
  // references are released on every path.
  if (ctx->error_code == 0) {
    r.scope_count = program->modules.table.size;
    if (r.scope_count != 0) {
      // Zeroed memory gives each module three empty maps. The block is sized once from the module
      // count, and the scopes are indexed by module number, with place 0 left unfilled by the
      // steps that build them.
      r.scopes = static_cast<qv_program_scope_t *>(qv_calloc_tls(sizeof(qv_program_scope_t) * r.scope_count));
      if (r.scopes == nullptr) qv_memory__fatal("module scopes", sizeof(qv_program_scope_t) * r.scope_count);
    }
    // Every step stops at the first error it meets.
    (void)(qv_resolver__root_type(&r) && qv_resolver__own_names(&r) && qv_resolver__imports(&r) &&
           qv_resolver__declared_types(&r) && qv_resolver__layouts(&r) && qv_resolver__module_vars(&r) &&
           qv_resolver__references(&r));
  }
  // `r` starts zeroed, so this pointer is still null if the chain stopped before the array was
  // made.
  if (r.extends_at != nullptr) qv_free_tls(r.extends_at, sizeof(qv_program_pos_t) * r.extends_count);
  free_scopes(&r);
  free_mappings(program);
  consume_references(ctx);
}

}  // extern "C"
