// The compiler context: creation, release, the per-module reset, the tables
// of references and libraries, and the compile error with its printed form.
#include "compiler/context.h"

#include <cstring>

#include "compiler/compiler.h"
#include "qv/memory.h"

namespace {

// Keeps the state that one compilation run shares and the error that ends it. After creation,
// qv_compiler__begin_text clears the scanner, scope and jump bookkeeping for a new source text,
// while the unresolved references, the libraries and the error carry over from text to text. The
// first error code set stays; a detail, a file and a position are stored beside it until the print
// function joins them into a message. Blocks are freed with their size, so a capacity must match
// the block it describes. Allocation failure goes to qv_memory__fatal, and the code after it
// relies on that call not returning.
constexpr uint32_t kFirstTableCapacity = 1024;
constexpr uint32_t kFirstScratch = 1u << 20;

// Indexed by code - 1001, so the order must follow the QV_CERR_ values; a new code also needs the
// upper bound in qv_compile_error__text raised.
const char *const kErrorTexts[] = {
    "syntax error",
    "too many template",
    "too many params",
    "too many without params",
    "field already declared",
    "already declared var",
    "already declared param",
    "already declared module",
    "unresolved var",
    "file not found",
    "file read error",
    "wrong path",
    "bad_string literal",
    "unresolved field",
    "unresolved type",
    "unresolved function",
    "unresolved module",
    "unresolved import",
    "type is abstract and can not be instantiated",
    "import conflict function",
    "conflicting type name",
    "import conflict field",
    "static call to none statically defined function",
    "nullable field must be defined",
};

static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == 24, "one text per code 1001..1024");

// Doubles a {data, count, capacity} table of `rec` bytes when full, the new
// part zeroed.
template <typename Rec>
void grow_table(Rec **data, uint32_t count, uint32_t *capacity) {
  // On return there is room for one more record, so callers may write data[count] without a check.
  // Growth moves the records, which makes pointers taken earlier stale.
  if (count < *capacity) return;
  // The doubling is done in 64 bits because 2^31 * 2 would wrap to 0 in 32. The limit keeps the
  // block's byte size within 32 bits: with 56-byte records a table may reach 67108864 entries, and
  // the next doubling is fatal.
  const uint64_t cap = *capacity == 0 ? kFirstTableCapacity : (uint64_t)*capacity * 2u;
  if (cap > UINT32_MAX / sizeof(Rec)) qv_memory__fatal("compiler table", cap * sizeof(Rec));
  Rec *p = static_cast<Rec *>(qv_calloc_tls(cap * sizeof(Rec)));
  if (p == nullptr) qv_memory__fatal("compiler table", cap * sizeof(Rec));
  if (*data != nullptr) {
    memcpy(p, *data, sizeof(Rec) * count);
    // The free needs the old capacity, so it has to come before *capacity is overwritten.
    qv_free_tls(*data, sizeof(Rec) * *capacity);
  }
  *data = p;
  *capacity = (uint32_t)cap;
}

}  // namespace

extern "C" {

const char *qv_compile_error__text(uint32_t code) {
  if (code == 0) return "none";
  if (code < 1001 || code > 1024) return nullptr;
  return kErrorTexts[code - 1001];
}

qv_program_compiler_context_t *qv_program_compiler_context__create(qv_program_t *program,
                                                                   const char *lib_output_dir) {
  auto *ctx = static_cast<qv_program_compiler_context_t *>(qv_calloc_tls(sizeof(qv_program_compiler_context_t)));
  if (ctx == nullptr) qv_memory__fatal("compiler context", sizeof(qv_program_compiler_context_t));
  ctx->program = program;
  ctx->lib_output_dir = lib_output_dir;
  // Entry 0 is reserved, since 0 means "no entry" in the shadowed field; an empty scope table
  // therefore has a count of 1.
  ctx->scopes.count = 1;
  return ctx;
}

void qv_program_compiler_context__finalize(qv_program_compiler_context_t *ctx) {
  if (ctx == nullptr) return;
  if (ctx->scratch.data != nullptr) qv_free_tls(ctx->scratch.data, ctx->scratch.capacity);
  if (ctx->states.base != nullptr)
    qv_free_tls(ctx->states.base, (size_t)(ctx->states.end - ctx->states.base) * sizeof(qv_compiler_state_t));
  qv_compiler_var__free(&ctx->scopes);
  // Each reference owns its bits block, so these go before the table that holds the pointers to
  // them. The program and lib_output_dir belong to the caller and are left alone.
  for (uint32_t i = 0; i < ctx->unresolved.count; i++) {
    qv_program_unresolved_t *u = &ctx->unresolved.data[i];
    if (u->bits != nullptr) qv_free_tls(u->bits, u->bits_size);
  }
  if (ctx->unresolved.data != nullptr)
    qv_free_tls(ctx->unresolved.data, sizeof(qv_program_unresolved_t) * ctx->unresolved.capacity);
  if (ctx->libraries.data != nullptr)
    qv_free_tls(ctx->libraries.data, sizeof(qv_program_library_t) * ctx->libraries.capacity);
  qv_program_map__free(&ctx->fragment_map);
  if (ctx->error_detail.data != nullptr) qv_free_tls(ctx->error_detail.data, ctx->error_detail.capacity);
  if (ctx->error_file.data != nullptr) qv_free_tls(ctx->error_file.data, ctx->error_file.capacity);
  qv_free_tls(ctx, sizeof(qv_program_compiler_context_t));
}

void qv_program_print_compile_error(const qv_program_compiler_context_t *ctx, FILE *out) {
  const qv_program_t *program = ctx->program;
  const char *text = qv_compile_error__text(ctx->error_code);
  fputs(text != nullptr ? text : "unknown error", out);
  const qv_program_module_t *mod = nullptr;
  // Module 0 stands for no module. The place printed is the first one available: the recorded
  // error file, the module's path, the module's name with ".qvl", then "<unknown>".
  if (ctx->error_module != 0 && ctx->error_module < program->modules.table.size)
    mod = &program->modules.table.data[ctx->error_module];
  // Offset and length are added in 64 bits so that the sum cannot wrap and pass the range check.
  const bool has_path =
      mod != nullptr && mod->path_len != 0 && (uint64_t)mod->path_off + mod->path_len <= program->fragments.size;
  if (ctx->error_file.size != 0) {
    // The file the error was found in, as it was named to the compiler.
    fprintf(out, "\n at %.*s:%d:%d", (int)ctx->error_file.size, (const char *)ctx->error_file.data,
            (int)ctx->error_line, (int)ctx->error_column);
  } else if (has_path) {
    fprintf(out, "\n at %.*s:%d:%d", (int)mod->path_len, (const char *)program->fragments.data + mod->path_off,
            (int)ctx->error_line, (int)ctx->error_column);
  } else if (mod != nullptr && mod->name != 0) {
    const qv_program_symbol_t *s = qv_program__get_symbol(program, mod->name);
    fprintf(out, "\n at %.*s.qvl:%d:%d", (int)s->length, s->bytes, (int)ctx->error_line, (int)ctx->error_column);
  } else {
    fprintf(out, " at <unknown>.qvl:%d:%d", (int)ctx->error_line, (int)ctx->error_column);
  }
  if (ctx->error_detail.size != 0)
    fprintf(out, " (%.*s)", (int)ctx->error_detail.size, (const char *)ctx->error_detail.data);
  fputc('\n', out);
  fflush(out);
}

void qv_compiler__set_error(qv_program_compiler_context_t *ctx, uint32_t code) {
  if (ctx->error_code == 0) ctx->error_code = code;
}

void qv_compiler__set_error_detail(qv_program_compiler_context_t *ctx, uint32_t code, const char *detail) {
  // Leaving before the append keeps a later error from adding its detail to the first one.
  if (ctx->error_code != 0) return;
  qv_buffer__add_cstr(&ctx->error_detail, detail);
  ctx->error_code = code;
}

void qv_compiler__set_error_file(qv_program_compiler_context_t *ctx, const char *path) {
  // The former path is dropped even when `path` is null; the printed error then falls back to the
  // module's path or name.
  ctx->error_file.size = 0;
  if (path != nullptr) qv_buffer__add_cstr(&ctx->error_file, path);
}

void qv_compiler__take_error_position(qv_program_compiler_context_t *ctx) {
  // Must run before the next qv_compiler__begin_text, which clears both current_module and
  // last_pushed.
  ctx->error_module = ctx->current_module;
  const qv_compiler_state_t *s = ctx->states.last_pushed;
  if (s == nullptr) {
    ctx->error_line = 0;
    ctx->error_column = 0;
    return;
  }
  ctx->error_line = s->line;
  ctx->error_column = qv_compiler__column(s);
  // A number too large for 64 bits or a float is no literal at all, so the statement
  // around it fails; say why when the failure stands on it.
  if (ctx->error_code == QV_CERR_SYNTAX && ctx->error_detail.size == 0 && s->cursor != nullptr) {
    qv_compiler__number_refusal(s->cursor, &ctx->error_detail);
  }
}

void qv_compiler__begin_text(qv_program_compiler_context_t *ctx, const uint8_t *text) {
  // Only the length is reset; the block and its capacity are kept for the next text.
  ctx->scratch.length = 0;
  ctx->scratch.write = ctx->scratch.data;
  if (ctx->states.base != nullptr)
    memset(ctx->states.base, 0, (size_t)(ctx->states.end - ctx->states.base) * sizeof(qv_compiler_state_t));
  // A null top makes qv_compiler__module_text push a new root state for this text.
  ctx->states.top = nullptr;
  ctx->states.last_pushed = nullptr;
  qv_compiler_var__reset(&ctx->scopes);
  ctx->block_depth = 0;
  ctx->loop_depth = 0;
  ctx->loop_scope_mark = 0;
  ctx->pending_jump_count = 0;
  ctx->null_jump_count = 0;
  ctx->template_count = 0;
  ctx->template_depth = 0;
  ctx->decl_flag = 0;
  ctx->last_op = 0;
  ctx->nesting = 0;
  ctx->source = text;
  ctx->current_module = 0;
  ctx->current_type = 0;
}

void qv_compiler__scratch_reset(qv_program_compiler_context_t *ctx) {
  ctx->scratch.length = 0;
  ctx->scratch.write = ctx->scratch.data;
}

void qv_compiler__scratch_add(qv_program_compiler_context_t *ctx, uint8_t byte) {
  auto &sc = ctx->scratch;
  if (sc.length == sc.capacity) {
    // The block starts at 1 MiB and doubles up to 2 GiB; the doubling after that gives 2^32, which
    // no longer fits the 32-bit capacity and is fatal.
    const uint64_t capacity = sc.capacity == 0 ? kFirstScratch : (uint64_t)sc.capacity * 2u;
    if (capacity > UINT32_MAX) qv_memory__fatal("string literal beyond 4 GiB", capacity);
    auto *data = static_cast<uint8_t *>(qv_malloc_tls(capacity));
    if (data == nullptr) qv_memory__fatal("scratch text", capacity);
    if (sc.length != 0) memcpy(data, sc.data, sc.length);
    if (sc.data != nullptr) qv_free_tls(sc.data, sc.capacity);
    sc.data = data;
    sc.capacity = (uint32_t)capacity;
  }
  sc.data[sc.length++] = byte;
  // Recomputed from data after every byte, because growth may just have moved the block.
  sc.write = sc.data + sc.length;
}

uint32_t qv_program_unresolved__add(qv_program_unresolved_table_t *table, uint64_t pos_head, uint32_t column) {
  grow_table(&table->data, table->count, &table->capacity);
  const uint32_t index = table->count++;
  qv_program_unresolved_t *u = &table->data[index];
  // A discarded parsing step takes its references back, so this slot can still hold an old one;
  // the zeroing of new table memory does not cover that.
  memset(u, 0, sizeof(*u));
  u->pos_module = (uint32_t)pos_head;
  u->pos_line = (uint32_t)(pos_head >> 32);
  u->column = column;
  return index;
}

qv_program_library_t *qv_program_library__add(qv_program_library_table_t *table, uint32_t name, uint32_t version,
                                              uint64_t pos_head, uint32_t column) {
  grow_table(&table->data, table->count, &table->capacity);
  // The returned pointer holds only until the next add, which may move the table. All five fields
  // are set below, so the slot needs no clearing.
  qv_program_library_t *lib = &table->data[table->count++];
  lib->name = name;
  lib->version = version;
  lib->pos_module = (uint32_t)pos_head;
  lib->pos_line = (uint32_t)(pos_head >> 32);
  lib->column = column;
  return lib;
}

uint32_t qv_program__encode_fragments(qv_program_compiler_context_t *ctx, const void *bytes, uint32_t length) {
  return qv_program__encode_fragment_in(&ctx->program->fragments, &ctx->fragment_map, bytes, length);
}

}  // extern "C"
