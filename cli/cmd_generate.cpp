// The commands that write code: generate (the C interface of a native
// library) and codegen (the client SDK of a program).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "codegen/codegen.h"
#include "compiler/image.h"
#include "foundation/os.h"

namespace {

bool can_open(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Restores a program image into `program`; 20 when it cannot be opened or
// read (the restore says why).
int restore(qv_program_t *program, const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    fprintf(stderr, "can't open the compiled program %s: %s\n", path, strerror(errno));
    return QV_CLI_FAILURE;
  }
  uint64_t crc = 0;
  const int rc = qv_program__restore(program, f, &crc);
  fclose(f);
  if (rc == QV_IMAGE_OK) return QV_CLI_OK;
  fprintf(stderr, "can't load the compiled program %s\n", path);
  return QV_CLI_FAILURE;
}

// The program the generators read: compiled or restored, without work on
// the ABI file or the store.
int obtain_program(qv_cli_t *cli) {
  const char *input = cli->args.input;
  if (input != nullptr && cli->args.input_kind == QV_CLI_INPUT_SOURCE)
    return qv_cli__build(&cli->program, &cli->buffer, input, cli->compile_hook, true) == 0 ? QV_CLI_OK
                                                                                            : QV_CLI_FAILURE;
  if (input != nullptr && cli->args.input_kind == QV_CLI_INPUT_IMAGE) return restore(&cli->program, input);
  if (can_open("project.qvl"))
    return qv_cli__build(&cli->program, &cli->buffer, "project.qvl", cli->compile_hook, true) == 0
               ? QV_CLI_OK
               : QV_CLI_FAILURE;
  if (can_open("project.qvp")) return restore(&cli->program, "project.qvp");
  struct stat st;
  if (stat("qvdata/project.qvp", &st) == 0) return restore(&cli->program, "qvdata/project.qvp");
  return qv_cli__build(&cli->program, &cli->buffer, nullptr, cli->compile_hook, true);
}

}  // namespace

extern "C" {

int qv_cli__generate(const char *dir, const char *lib, bool lifecycle, qv_buffer_t *buffer) {
  (void)buffer;
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "given path '%s' is not a directory\n", dir);
    return QV_CLI_FAILURE;
  }
  // The generator makes include/qv and src itself, just before it writes
  // into them, so that sources that do not compile leave nothing behind.
  return qv_genmod__generate_library(dir, lib, "include/qv", "src", lifecycle);
}

int qv_cli__codegen_command(qv_cli_t *cli) {
  const char *target = cli->values.slots[QV_OPT_TARGET].str;
  const char *out_dir = cli->args.name;
  if (target == nullptr || out_dir == nullptr) {
    fputs("wrong number of arguments\n", stderr);
    return QV_CLI_USAGE;
  }
  int (*generator)(const qv_codegen_context_t *, qv_buffer_t *) = nullptr;
  if (strcmp(target, "java") == 0)
    generator = qv_codegen__java;
  else if (strcmp(target, "ts") == 0)
    generator = qv_codegen__ts;
  else if (strcmp(target, "python") == 0)
    generator = qv_codegen__python;
  if (generator == nullptr) {
    fprintf(stderr, "unknown codegen target '%s': java, python or ts\n", target);
    return QV_CLI_FAILURE;
  }
  int status = qv_cli__project_status(cli);
  if (status != QV_CLI_OK) return status;
  status = obtain_program(cli);
  if (status != QV_CLI_OK) return status;
  (void)qv_lib_std__link(&cli->program);
  const char *lib = cli->values.slots[QV_OPT_LIB].str;
  qv_codegen_context_t ctx;
  ctx.program = &cli->program;
  ctx.lib = lib == nullptr ? 0 : qv_program__resolve_symbol(&cli->program, lib, (uint32_t)strlen(lib));
  // A name that is no library of the program would give the SDK of the
  // project's library, or of none, without a word.
  if (lib != nullptr) {
    bool known = false;
    const qv_program_module_table_t *modules = &cli->program.modules.table;
    for (uint32_t m = 1; ctx.lib != 0 && m < modules->size && !known; m++) known = modules->data[m].lib == ctx.lib;
    if (!known) {
      fprintf(stderr, "no library named '%s' in the program\n", lib);
      return QV_CLI_FAILURE;
    }
  }
  ctx.out_dir = out_dir;
  return generator(&ctx, &cli->buffer);
}

}  // extern "C"
