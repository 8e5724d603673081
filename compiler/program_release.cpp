// Release of a whole program: module stop hooks, then every table, map and
// buffer the program owns, each block's size given back to the counter.
#include <cstdlib>

#include "compiler/program_alloc.h"
#include "qv/program.h"

namespace {

void free_buffer(qv_buffer_t *buf) {
  if (buf->data != nullptr) qv_free_tls(buf->data, buf->capacity);
  buf->data = nullptr;
  buf->capacity = 0;
  buf->size = 0;
  buf->cursor = nullptr;
}

}  // namespace

extern "C" {

void qv_program__finalize(qv_program_t *program) {
  using qv_program_alloc::release;
  auto &modules = program->modules.table;
  for (uint32_t m = 1; m < modules.size; m++) {
    if (modules.data[m].lifecycle.stop != nullptr) modules.data[m].lifecycle.stop(&modules.data[m]);
  }

  free_buffer(&program->symbols.offsets);
  free_buffer(&program->symbols.arena);
  qv_program_map__free(&program->symbols.map);

  for (uint32_t m = 1; m < modules.size; m++) {
    qv_program_module_t *mod = &modules.data[m];
    qv_program_map__free(&mod->types);
    release(&mod->functions.table);
    qv_program_map__free(&mod->functions.map);
    release(&mod->mappings);
    release(&mod->vars);
  }
  release(&modules);
  qv_program_map__free(&program->modules.map);

  auto &types = program->types;
  for (uint32_t t = 1; t < types.size; t++) {
    qv_program_type_t *type = &types.data[t];
    release(&type->functions.table);
    qv_program_map__free(&type->functions.map);
    release(&type->fields.table);
    qv_program_map__free(&type->fields.map);
    release(&type->statics.table);
    qv_program_map__free(&type->statics.map);
  }
  release(&types);
  qv_program_map__free(&program->types_no_module);
  qv_program_map__free(&program->permissions);
  release(&program->functions);
  release(&program->s_types);

  if (program->ops.words != nullptr) qv_free_tls(program->ops.words, sizeof(qv_program_op_t) * program->ops.capacity);
  if (program->ops.positions != nullptr)
    qv_free_tls(program->ops.positions, sizeof(qv_program_pos_t) * program->ops.capacity);
  program->ops.words = nullptr;
  program->ops.positions = nullptr;
  program->ops.count = 0;
  program->ops.capacity = 0;
  free(program->exec_code);
  program->exec_code = nullptr;

  free_buffer(&program->fragments);
  program->project_module = 0;
}

}  // extern "C"
