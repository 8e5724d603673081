// Release of a whole program: module stop hooks, then every table, map and
// buffer the program owns, each block's size given back to the counter.
#include <cstdlib>

#include "compiler/program_alloc.h"
#include "qv/program.h"

namespace qv_program_alloc {

// The counter is given back the capacity, not the bytes in use, because the capacity is the size
// of the block. The reset makes a second call on the same buffer harmless.
void free_buffer(qv_buffer_t *buf) {
  if (buf->data != nullptr) qv_free_tls(buf->data, buf->capacity);
  *buf = qv_buffer_t{};
}

void release_modules(qv_program_t *program) {
  auto &modules = program->modules.table;
  // Record 0 is reserved and owns nothing to free here, so the walk starts at 1. An empty table
  // has size 0 and skips the loop.
  for (uint32_t m = 1; m < modules.size; m++) {
    qv_program_module_t *mod = &modules.data[m];
    qv_program_map__free(&mod->types);
    release(&mod->functions.table);
    qv_program_map__free(&mod->functions.map);
    release(&mod->mappings);
    release(&mod->vars);
  }
  release(&modules);
}

void release_types(qv_program_t *program) {
  auto &types = program->types;
  for (uint32_t t = 1; t < types.size; t++) {
    qv_program_type_t *type = &types.data[t];
    // What a type owns is reached through its record, so it has to go before the type table itself
    // is released below.
    release(&type->functions.table);
    qv_program_map__free(&type->functions.map);
    release(&type->fields.table);
    qv_program_map__free(&type->fields.map);
    release(&type->statics.table);
    qv_program_map__free(&type->statics.map);
  }
  release(&types);
}

void release_ops(qv_program_t *program) {
  auto &ops = program->ops;
  // Words and positions are parallel arrays sized by the same capacity, so the capacity may be
  // cleared only after both are freed.
  if (ops.words != nullptr) qv_free_tls(ops.words, sizeof(qv_program_op_t) * ops.capacity);
  if (ops.positions != nullptr) qv_free_tls(ops.positions, sizeof(qv_program_pos_t) * ops.capacity);
  ops.words = nullptr;
  ops.positions = nullptr;
  ops.count = 0;
  ops.capacity = 0;
}

}  // namespace qv_program_alloc

extern "C" {

void qv_program__finalize(qv_program_t *program) {
  using namespace qv_program_alloc;
  auto &modules = program->modules.table;
  // The stop hooks of all modules run before anything is freed, so a hook can still use its own
  // module's record and the rest of the program.
  for (uint32_t m = 1; m < modules.size; m++) {
    if (modules.data[m].lifecycle.stop != nullptr) modules.data[m].lifecycle.stop(&modules.data[m]);
  }

  free_buffer(&program->symbols.offsets);
  free_buffer(&program->symbols.arena);
  qv_program_map__free(&program->symbols.map);

  release_modules(program);
  qv_program_map__free(&program->modules.map);

  release_types(program);
  qv_program_map__free(&program->types_no_module);
  qv_program_map__free(&program->permissions);
  release(&program->functions);
  release(&program->s_types);

  release_ops(program);
  // The executable code and the enum key arrays go back through plain free, not through the
  // counted release used for the tables.
  free(program->exec_code);
  program->exec_code = nullptr;
  free(program->enum_keys.keys);
  free(program->enum_keys.first);
  program->enum_keys = {};

  free_buffer(&program->fragments);
  program->project_module = 0;
}

}  // extern "C"
