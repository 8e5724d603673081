// Obtaining a program for run, test and serve: compiled from the sources,
// imported from a given image, or reused from qvdata/project.qvp; the ABI
// file kept in step with it; then linked, with the time zone and the log
// set up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cli/cli.h"
#include "cli/version.h"
#include "compiler/abi_update.h"
#include "compiler/image.h"
#include "compiler/project.h"
#include "compiler/symbol_align.h"
#include "foundation/os.h"
#include "qv/machine.h"
#include "qv/memory.h"

namespace {

const char kStoreDir[] = "qvdata/store";
const char kStoreFile[] = "qvdata/store/data.bin";
const char kStoredImage[] = "qvdata/project.qvp";
const char kLibsDir[] = "qvdata/libs";
const char kLogDir[] = "qvdata/log";
const char kLogFile[] = "qvdata/log/log";

// Whether the file could be opened for reading, asked without opening it
// (one call to the system instead of two).
bool can_open(const char *path) { return faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) == 0; }

bool exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

void free_buffer(qv_buffer_t *b) {
  if (b->data != nullptr) qv_free_tls(b->data, b->capacity);
  *b = qv_buffer_t{};
}

// Restores a program image file into the (empty) program: the restore's
// result, or 20 when the file cannot be opened.
int restore_file(qv_program_t *program, const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    fprintf(stderr, "can't open the compiled program %s: %s\n", path, strerror(errno));
    return QV_CLI_FAILURE;
  }
  uint64_t crc = 0;
  int rc = qv_program__restore(program, f, &crc);
  fclose(f);
  // The restore said why; a program that cannot be read ends the command
  // like one that does not compile.
  if (rc == QV_IMAGE_OK) return 0;
  fprintf(stderr, "can't load the compiled program %s\n", path);
  return QV_CLI_FAILURE;
}

// Stores the program as qvdata/project.qvp; its CRC into *crc.
bool store_image(const qv_program_t *program, uint64_t *crc) {
  qv_buffer_t stream = {};
  bool ok = qv_program__store_to(program, kStoredImage, crc, &stream);
  free_buffer(&stream);
  return ok;
}

int from_source(qv_cli_t *cli, const char *path, bool exclude_tests) {
  qv_program_t *program = &cli->program;
  // Unchanged sources: the program compiled last time, the ABI as it is.
  const int reused = qv_cli__restore_built(cli, path, exclude_tests);
  if (reused >= 0) return reused;
  // The ABI file's symbols first, so that symbol ids stay stable.
  qv_abi__load_symbols(program);
  qv_buffer_t inputs = {};
  const int built = qv_cli__build_recorded(program, &cli->buffer, path, cli->compile_hook, exclude_tests, &inputs);
  uint64_t crc = 0;
  const bool ok = built == 0 && qv_abi__update(&cli->abi, program, &cli->buffer) && store_image(program, &crc);
  if (ok) cli->abi.image_crc = crc;
  const bool saved = ok && qv_abi__save(&cli->abi, program);
  if (saved) qv_cli__save_build_record(cli, path, exclude_tests, &inputs);
  free_buffer(&inputs);
  return saved ? 0 : QV_CLI_FAILURE;
}

int from_image(qv_cli_t *cli, const char *path) {
  qv_program_t *program = &cli->program;
  uint64_t trailer = 0;
  if (!qv_cli__image_trailer(path, &trailer)) {
    // Missing, unreadable or shorter than its trailer: the restore says
    // which.
    const int rc = restore_file(program, path);
    return rc != 0 ? rc : QV_CLI_FAILURE;
  }
  if (cli->abi.image_crc != 0 && trailer == cli->abi.image_crc) {
    // Imported before: the stored image is the program in use. (0: no image
    // was imported yet, whatever the given file ends with.)
    if (restore_file(program, kStoredImage) == 0) return 0;
    // Lost or damaged: the given file is the program it was made from, and
    // importing it again brings it back.
    fprintf(stderr, "importing %s again\n", path);
    qv_program__finalize(program);
    memset(program, 0, sizeof *program);
    program->abi = &cli->abi;
  }
  int rc = restore_file(program, path);
  if (rc != 0) return rc;
  program->abi = &cli->abi;
  if (cli->abi.image_crc != 0 && !qv_program__align_symbols(program)) return QV_CLI_FAILURE;
  if (!qv_abi__update(&cli->abi, program, &cli->buffer)) return QV_CLI_FAILURE;
  // The data directory may not exist yet when a store starts from an image.
  if (qv_common__mkpath(kStoreDir) != 0) {
    perror(kStoreDir);
    return QV_CLI_FAILURE;
  }
  uint64_t crc = 0;
  if (!store_image(program, &crc)) return QV_CLI_FAILURE;
  cli->abi.image_crc = trailer;
  if (!qv_abi__save(&cli->abi, program)) return QV_CLI_FAILURE;
  return 0;
}

int from_nothing(qv_cli_t *cli, bool exclude_tests) {
  if (exists(kStoredImage)) return restore_file(&cli->program, kStoredImage);
  qv_abi__load_symbols(&cli->program);
  int rc = qv_cli__build(&cli->program, &cli->buffer, nullptr, cli->compile_hook, exclude_tests);
  if (rc != 0) return rc;
  if (!qv_abi__update(&cli->abi, &cli->program, &cli->buffer)) return QV_CLI_FAILURE;
  return 0;
}

// False, said on standard error, when the log file cannot be opened: the
// command then does not run with its output going nowhere.
bool setup_log(qv_cli_t *cli) {
  cli->log_level = qv_cli__log_level(cli->values.slots[QV_OPT_LOG].str);
  if (cli->values.slots[QV_OPT_LOGFILE].flag) {
    cli->log_is_file = 1;
    cli->log_fd = -1;
    if (qv_common__mkpath(kLogDir) == 0) cli->log_fd = open(kLogFile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (cli->log_fd < 0) {
      fprintf(stderr, "can't open the log file %s: %s\n", kLogFile, strerror(errno));
      return false;
    }
  } else {
    cli->log_fd = STDOUT_FILENO;
    cli->log_is_file = 0;
    qv_global_log_tty = isatty(STDOUT_FILENO) ? 1 : 0;
  }
  return true;
}

}  // namespace

extern "C" {

int qv_cli__build(qv_program_t *program, qv_buffer_t *buffer, const char *path,
                  qv_compiler_compile_hook compile_hook, bool exclude_tests) {
  return qv_cli__build_recorded(program, buffer, path, compile_hook, exclude_tests, nullptr);
}

int qv_cli__build_recorded(qv_program_t *program, qv_buffer_t *buffer, const char *path,
                           qv_compiler_compile_hook compile_hook, bool exclude_tests, qv_buffer_t *inputs) {
  // The data directory must exist before anything is compiled; say why when
  // it cannot be made (a read-only project folder, a file named qvdata).
  for (const char *dir : {kStoreDir, kLibsDir}) {
    if (qv_common__mkpath(dir) != 0) {
      perror(dir);
      return QV_CLI_FAILURE;
    }
  }
  qv_lib_std__register();
  // The shared objects of the project's libraries go where the link loads them from.
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(program, kLibsDir);
  if (ctx == nullptr) return QV_CLI_FAILURE;
  ctx->skip_tests = exclude_tests ? 1 : 0;
  ctx->compile_hook = compile_hook;
  ctx->inputs = inputs;
  qv_program__compile_project(ctx, path);
  const uint32_t code = ctx->error_code;
  if (code != 0) {
    qv_program_print_compile_error(ctx, stderr);
    qv_program_compiler_context__finalize(ctx);
    return (int)code;
  }
  qv_program_compiler_context__finalize(ctx);
  buffer->size = 0;
  if (qv_version__fill(buffer, true)) program->version = qv_program__encode_symbol(program, buffer->data, buffer->size);
  buffer->size = 0;
  return 0;
}

bool qv_cli__image_trailer(const char *path, uint64_t *trailer) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  uint8_t bytes[8];
  bool ok = fstat(fd, &st) == 0 && st.st_size >= 8 && pread(fd, bytes, 8, st.st_size - 8) == 8;
  close(fd);
  if (!ok) return false;
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | bytes[i];
  *trailer = v;
  return true;
}

int32_t qv_cli__find_time_zone(const qv_program_t *program, const char *name, uint32_t len) {
  const uint32_t core = qv_program__resolve_module(program, qv_program__resolve_symbol(program, "core", 4));
  const uint32_t type_name = qv_program__resolve_symbol(program, "TimeZone", 8);
  if (core == 0 || type_name == 0) return QV_CLI_TZ_UTC;
  const uint32_t type = qv_program__resolve_type(program, core, type_name);
  if (type == 0 || type >= program->types.size) return QV_CLI_TZ_UTC;
  const qv_program_static_field_table_t *zones = &program->types.data[type].statics.table;
  for (uint32_t i = 0; i < zones->size; i++) {
    const qv_program_static_field_t *z = &zones->data[i];
    if (z->tag != QV_OBJECT || z->value == 0 || z->value > UINT32_MAX) continue;
    const qv_program_symbol_t *s = qv_program__get_symbol(program, (uint32_t)z->value);
    if (s != nullptr && s->length == len && memcmp(s->bytes, name, len) == 0) return (int32_t)i;
  }
  return QV_CLI_TZ_UTC;
}

uint32_t qv_cli__log_level(const char *word) {
  static const char *const levels[] = {"none", "error", "warn", "info", "debug", "trace"};
  if (word == nullptr) return 0;
  for (uint32_t i = 0; i < 6; i++) {
    if (strcmp(word, levels[i]) == 0) return i;
  }
  return 0;
}

int qv_cli__prepare(qv_cli_t *cli, bool exclude_tests) {
  const char *path = nullptr;
  uint32_t kind = QV_CLI_INPUT_NONE;
  if (cli->args.input != nullptr) {
    path = cli->args.input;
    kind = cli->args.input_kind;
  } else if (can_open("project.qvl")) {
    path = "project.qvl";
    kind = QV_CLI_INPUT_SOURCE;
  } else if (can_open("project.qvp")) {
    path = "project.qvp";
    kind = QV_CLI_INPUT_IMAGE;
  } else if (exists("project.qvl")) {
    // There but not readable (its permissions, a socket): the compiler
    // says so, where compiling no project would give a program without
    // the project's functions and tests.
    path = "project.qvl";
    kind = QV_CLI_INPUT_SOURCE;
  }

  // Everything from reading the ABI file to the end of the command happens
  // under the project lock.
  if (!qv_cli__lock_project(cli)) return QV_CLI_FAILURE;
  qv_cli__clean_build_files(cli->lock_fd);

  // A damaged ABI file ends the command: rewriting it from the program
  // would lose the layouts the stored data was written with.
  const uint32_t read = qv_abi__read_types(&cli->abi, QV_ABI_PATH);
  if (read != QV_ABI_READ_OK && read != QV_ABI_READ_MISSING) {
    fprintf(stderr, "can't read %s, the store's type layouts are unknown\n", QV_ABI_PATH);
    return QV_CLI_FAILURE;
  }
  // The ABI file is written before a store is first opened, so a store
  // without one lost it: a new file made from the program would not match
  // the layouts its data was written with.
  struct stat store_st;
  if (read == QV_ABI_READ_MISSING && stat(kStoreFile, &store_st) == 0 && store_st.st_size > 0) {
    fprintf(stderr,
            "can't read %s, the store's type layouts are unknown: the file is missing or empty while %s holds "
            "stored data; put it back, or remove %s to start with an empty store\n",
            QV_ABI_PATH, kStoreFile, kStoreDir);
    return QV_CLI_FAILURE;
  }
  cli->program.abi = &cli->abi;

  int status;
  if (kind == QV_CLI_INPUT_SOURCE)
    status = from_source(cli, path, exclude_tests);
  else if (kind == QV_CLI_INPUT_IMAGE)
    status = from_image(cli, path);
  else
    status = from_nothing(cli, exclude_tests);
  cli->program.abi = &cli->abi;
  if (status != 0) return status;
  // The ABI is final: enum values hash by the keys it gives them from now on.
  qslot__index_enum_keys(&cli->program);

  const char *tz = cli->values.slots[QV_OPT_TZ].str;
  const int32_t zone = tz != nullptr ? qv_cli__find_time_zone(&cli->program, tz, (uint32_t)strlen(tz)) : QV_CLI_TZ_UTC;
  // A name that is no zone would run the command in UTC without a word; an
  // empty one stands for no zone given.
  if (tz != nullptr && tz[0] != 0 && zone == QV_CLI_TZ_UTC && strcmp(tz, "UTC") != 0) {
    fprintf(stderr,
            "wrong value for option tz (QUIVANE_TZ): %s, it must name a zone of the tz database "
            "(Europe/Luxembourg, UTC, ...)\n",
            tz);
    return QV_CLI_USAGE;
  }

  if (!qv_program__link(&cli->program, kLibsDir, cli->link_hook)) return QV_CLI_FAILURE;

  qv_global_tz = zone;
  const int64_t depth = cli->values.slots[QV_OPT_MAX_DEPTH].i64;
  qv_machine_max_depth = depth < 16 ? 16 : depth > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)depth;
  if (!setup_log(cli)) return QV_CLI_FAILURE;
  return 0;
}

void qv_cli__finish_log(qv_cli_t *cli) {
  if (cli->log_fd < 0) return;
  // The log file goes to disk; standard output (a terminal, a pipe, or a
  // file the caller chose) is the caller's to keep.
  if (cli->log_is_file) {
    fsync(cli->log_fd);
    close(cli->log_fd);
  }
  cli->log_fd = -1;
  cli->log_is_file = 0;
}

}  // extern "C"
