// The commands that work on program files only: build, print and cleanup;
// and the answer of commands whose parts this executable does not have.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/cli.h"
#include "compiler/image.h"
#include "foundation/file_write.h"
#include "foundation/os.h"
#include "qv/memory.h"

namespace {

const char kBuildOutput[] = "project.qvp";

bool exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

bool can_open(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Removes one file; a missing file is fine. False after perror(label).
bool remove_file(const char *path, const char *label) {
  if (unlink(path) == 0 || errno == ENOENT) return true;
  perror(label);
  return false;
}

}  // namespace

extern "C" {

int qv_cli__build_command(qv_cli_t *cli) {
  const char *path = nullptr;
  if (cli->args.input != nullptr)
    path = cli->args.input;
  else if (can_open("project.qvl"))
    path = "project.qvl";
  else if (can_open(kBuildOutput))
    path = kBuildOutput;
  else if (exists("project.qvl"))
    path = "project.qvl";  // not readable: the compiler says why
  // A build killed before it renamed its image left the temporary copy.
  qv_common__replace_clean(kBuildOutput);
  int status = qv_cli__build(&cli->program, &cli->buffer, path, cli->compile_hook, true);
  if (status != 0) return status;
  qv_buffer_t stream = {};
  uint64_t crc = 0;
  const bool stored = qv_program__store_to(&cli->program, kBuildOutput, &crc, &stream);
  if (stream.data != nullptr) qv_free_tls(stream.data, stream.capacity);
  return stored ? QV_CLI_OK : QV_CLI_FAILURE;
}

int qv_cli__print(qv_buffer_t *buffer) {
  (void)buffer;
  FILE *f = fopen(kBuildOutput, "rb");
  if (f == nullptr) {
    fputs("program not found, please compile first\n", stderr);
    return QV_CLI_FAILURE;
  }
  qv_program_t program;
  memset(&program, 0, sizeof program);
  uint64_t crc = 0;
  const int rc = qv_program__restore(&program, f, &crc);
  fclose(f);
  if (rc == QV_IMAGE_OK) {
    qv_program__print(&program, stdout);
    fflush(stdout);
  } else {
    fprintf(stderr, "can't load the compiled program %s\n", kBuildOutput);
  }
  qv_program__finalize(&program);
  return rc == QV_IMAGE_OK ? QV_CLI_OK : QV_CLI_FAILURE;
}

int qv_cli__cleanup_command(qv_cli_t *cli) {
  // A folder without data or a built program has nothing to remove: no
  // data directory is made there for the project lock (nor refused, in a
  // folder that cannot be written).
  const bool had_data = exists("qvdata");
  if (!had_data && !exists(kBuildOutput)) return QV_CLI_OK;
  if (!qv_cli__lock_project(cli)) return QV_CLI_FAILURE;
  const int status = qv_cli__cleanup(&cli->buffer);
  // The data directory made for the lock goes again when nothing else
  // came into it.
  if (!had_data) rmdir("qvdata");
  return status;
}

int qv_cli__cleanup(qv_buffer_t *buffer) {
  (void)buffer;
  int result = QV_CLI_OK;
  if (qv_common__deep_delete("qvdata/store") != 0) result = QV_CLI_USAGE;
  if (!remove_file("qvdata/project.qvp", "qvdata/project.qvp")) result = QV_CLI_USAGE;
  if (!remove_file(kBuildOutput, kBuildOutput)) return QV_CLI_USAGE;
  return result;
}

}  // extern "C"
