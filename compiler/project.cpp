// Module and project compilation: one text or file into one module, the
// standard library's sources, and the whole build of a project.
#include "compiler/project.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compiler/build_inputs.h"
#include "compiler/compiler.h"
#include "compiler/resolver.h"
#include "qv/memory.h"

namespace {

// Set once at start-up, before any build; read by every build.
const qv_program_source_t *g_std_sources = nullptr;
uint32_t g_std_count = 0;

const char *const kPermissions[] = {
    "public",          "abi",         "read",       "write",          "web",          "task.all.read",
    "task.all.cancel", "policy.write", "policy.all.read", "policy.all.write", "files.read", "files.write",
    "files.all.read",  "files.all.write", "sys.exe",  "sys.snapshot",
};
static_assert(sizeof(kPermissions) / sizeof(kPermissions[0]) == 16, "sixteen built-in permissions");

const char *const kLogLevels[] = {"error", "warn", "info", "debug", "trace"};

uint32_t intern(qv_program_t *program, const char *text) {
  return qv_program__encode_symbol(program, text, (uint32_t)strlen(text));
}

// A file error names the file, at line 0 and column 0, and its module,
// found or created by its name.
uint32_t file_error(qv_program_compiler_context_t *ctx, const char *path, uint32_t code, const char *detail) {
  const char *name = nullptr;
  uint32_t length = 0;
  qv_program__module_name(path, &name, &length);
  uint32_t module = 0;
  qv_program__create_module(ctx->program, qv_program__encode_symbol(ctx->program, name, length), &module);
  if (ctx->error_code == 0) {
    if (detail != nullptr) qv_buffer__add_cstr(&ctx->error_detail, detail);
    ctx->error_code = code;
    qv_compiler__set_error_file(ctx, path);
    ctx->error_module = module;
    ctx->error_line = 0;
    ctx->error_column = 0;
  }
  return module;
}

// The error of a second file of a module's name, naming both files: the
// first one, or the standard library when the name is one of its modules.
void module_declared_error(qv_program_compiler_context_t *ctx, uint32_t module, const char *path) {
  const qv_program_t *program = ctx->program;
  const qv_program_module_t *first = &program->modules.table.data[module];
  qv_buffer_t *detail = &ctx->error_detail;
  if (path != nullptr) qv_buffer__add_cstr(detail, path);
  const uint32_t std = qv_program__resolve_symbol(program, "std", 3);
  if (std != 0 && first->lib == std) {
    qv_buffer__add_cstr(detail, path != nullptr ? " is named like a module of the standard library"
                                                : "named like a module of the standard library");
  } else {
    qv_buffer__add_cstr(detail, path != nullptr ? " has the name of " : "the name of ");
    if (first->path_len == 0)
      qv_buffer__add_cstr(detail, "an earlier module");
    else
      qv_buffer__add_str(detail, reinterpret_cast<const char *>(program->fragments.data) + first->path_off,
                         first->path_len);
  }
  qv_compiler__set_error(ctx, QV_CERR_MODULE_DECLARED);
}

}  // namespace

extern "C" {

void qv_program__set_std_sources(const qv_program_source_t *sources, uint32_t count) {
  g_std_sources = sources;
  g_std_count = sources == nullptr ? 0 : count;
}

void qv_program__module_name(const char *path, const char **name, uint32_t *length) {
  const char *slash = strrchr(path, '/');
  const char *base = slash == nullptr ? path : slash + 1;
  const char *dot = strrchr(base, '.');
  *name = base;
  *length = (uint32_t)(dot == nullptr ? strlen(base) : (size_t)(dot - base));
}

void qv_program__compile(qv_program_compiler_context_t *ctx, const char *text, const char *path,
                         const char *name, uint32_t name_len, bool is_project, uint32_t lib) {
  if (ctx->error_code != 0) return;
  qv_program_t *program = ctx->program;
  qv_compiler__begin_text(ctx, reinterpret_cast<const uint8_t *>(text));
  uint32_t module = 0;
  if (!qv_program__create_module(program, qv_program__encode_symbol(program, name, name_len), &module)) {
    // The module compiled first keeps its own records.
    ctx->current_module = module;
    module_declared_error(ctx, module, path);
    qv_compiler__take_error_position(ctx);
    qv_compiler__set_error_file(ctx, path);
    return;
  }
  ctx->current_module = module;
  if (!(name_len == 4 && memcmp(name, "core", 4) == 0))
    qv_program_module__add_mapping(program, module, intern(program, "core"), 0, 0, qv_program_pos_t{module, 1, 0});

  qv_compiler__module_text(ctx, is_project);
  if (ctx->error_code == 0) {
    const auto &st = ctx->states;
    if (st.top != nullptr && st.top > st.base)
      fprintf(stderr, "parser inconsistency error %lu\n", (unsigned long)(st.top - st.base));
  } else {
    qv_compiler__take_error_position(ctx);
    qv_compiler__set_error_file(ctx, path);
  }
  qv_program_module_t *mod = &program->modules.table.data[module];
  const uint32_t path_len = path == nullptr ? 0 : (uint32_t)strlen(path);
  mod->path_off = qv_program__encode_fragments(ctx, path == nullptr ? "" : path, path_len);
  mod->path_len = path_len;
  mod->lib = lib;
  if (is_project) program->project_module = module;
}

uint32_t qv_program__compile_file(qv_program_compiler_context_t *ctx, const char *path, bool is_project,
                                  uint32_t lib) {
  FILE *f = fopen(path, "rb");
  // A file that is there but cannot be opened (no permission, a loop of
  // links) says why; a missing one says enough by its error.
  if (f == nullptr) return file_error(ctx, path, QV_CERR_FILE_NOT_FOUND, errno != ENOENT ? strerror(errno) : nullptr);
  struct stat st;
  long size = -1;
  const bool stated = fstat(fileno(f), &st) == 0;
  if (stated && S_ISREG(st.st_mode) && fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  // Positions in a source are 32-bit; a larger file cannot be compiled.
  if (size < 0 || (unsigned long)size >= UINT32_MAX || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return file_error(ctx, path, QV_CERR_FILE_READ, stated && S_ISDIR(st.st_mode) ? strerror(EISDIR) : nullptr);
  }
  char *text = static_cast<char *>(qv_malloc_tls((size_t)size + 1));
  if (text == nullptr) qv_memory__fatal("source text", (uint64_t)size + 1);
  const size_t read = size == 0 ? 0 : fread(text, 1, (size_t)size, f);
  const bool whole = read == (size_t)size && ftell(f) == size;
  fclose(f);
  if (!whole) {
    qv_free_tls(text, (size_t)size + 1);
    return file_error(ctx, path, QV_CERR_FILE_READ, nullptr);
  }
  text[size] = 0;
  if (ctx->inputs != nullptr) qv_build_inputs__add_file(ctx->inputs, path, text, (uint64_t)size);
  // The compiler ends a text at its first NUL byte; a file holding one
  // would be compiled only in part.
  if (memchr(text, 0, (size_t)size) != nullptr) {
    qv_free_tls(text, (size_t)size + 1);
    return file_error(ctx, path, QV_CERR_FILE_READ, "NUL byte in source text");
  }
  const char *name = nullptr;
  uint32_t name_len = 0;
  qv_program__module_name(path, &name, &name_len);
  // A byte order mark that an editor put in front of the text is no part of
  // it; positions on the first line count from the text after it.
  const bool bom = size >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0;
  qv_program__compile(ctx, bom ? text + 3 : text, path, name, name_len, is_project, lib);
  qv_free_tls(text, (size_t)size + 1);
  return ctx->current_module;
}

void qv_program__compile_sources(qv_program_compiler_context_t *ctx, const qv_program_source_t *sources,
                                 uint32_t count) {
  const uint32_t std = intern(ctx->program, "std");
  for (uint32_t i = 0; i < count && ctx->error_code == 0; i++) {
    const qv_program_source_t &s = sources[i];
    qv_program__compile(ctx, s.text, s.path, s.name, s.name_len, false, std);
  }
}

void qv_program__compile_project_with(qv_program_compiler_context_t *ctx, const char *project_path,
                                      const qv_project_options_t *options) {
  qv_program_t *program = ctx->program;
  if (program->permissions.count == 0) {
    for (const char *p : kPermissions) qv_program__create_permission(program, intern(program, p));
  }
  if (options != nullptr)
    qv_program__compile_sources(ctx, options->std_sources, options->std_count);
  else
    qv_program__compile_sources(ctx, g_std_sources, g_std_count);
  for (uint32_t i = 0; i < 5; i++)
    ctx->log_symbols[i] = qv_program__resolve_symbol(program, kLogLevels[i], (uint32_t)strlen(kLogLevels[i]));
  if (ctx->error_code != 0) return;

  if (project_path != nullptr) {
    qv_program__compile_file(ctx, project_path, true, 0);
    if (ctx->error_code != 0) return;
    const char *slash = strrchr(project_path, '/');
    const char *dir = slash == nullptr ? "." : project_path;
    const uint32_t dir_len = slash == nullptr ? 1u : (uint32_t)(slash - project_path);
    qv_compiler__resolve_libraries_with(ctx, dir, dir_len, options);
    if (ctx->error_code != 0) return;
  }
  qv_program__resolve(ctx);
}

void qv_program__compile_project(qv_program_compiler_context_t *ctx, const char *project_path) {
  qv_program__compile_project_with(ctx, project_path, nullptr);
}

}  // extern "C"
