// Option values from the .env file of the working directory and from the
// environment variables.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/options.h"

namespace {

// Every line of the file is one NAME=value text of serve's options; lines
// that do not parse are skipped without a word. The file is opened without
// waiting for a writer, so that a FIFO of that name cannot hold the command
// up; only a regular file is read.
bool read_env_file(qv_env_values_t *values) {
  int fd = open(".env", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENXIO) return true;  // missing or unreadable: nothing to read
    // A socket or a device without its driver: not a file of options.
    fputs("the .env file of the working directory is not a regular file: remove it or make it one\n", stderr);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    fputs("the .env file of the working directory is not a regular file: remove it or make it one\n", stderr);
    return false;
  }
  if (st.st_size <= 0 || (uint64_t)st.st_size > UINT32_MAX) {
    close(fd);
    return true;
  }
  const size_t size = (size_t)st.st_size;
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return true;
  const char *p = static_cast<const char *>(map);
  const char *end = p + size;
  while (p < end) {
    qv_env__parse_line(values, false, p, end, QV_CMD_SERVE);
    const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
    if (nl == nullptr) break;
    p = nl + 1;
  }
  munmap(map, size);
  return true;
}

}  // namespace

extern "C" bool qv_env__read_dotenv(qv_env_values_t *values) { return read_env_file(values); }

extern "C" bool qv_env__fill(qv_env_values_t *values) {
  const bool dotenv = read_env_file(values);
  return qv_env__read_environment(values) && dotenv;
}

// A value that cannot be read is reported and left out: the option keeps
// what it had, and the variables after it are read all the same.
extern "C" bool qv_env__read_environment(qv_env_values_t *values) {
  bool all_read = true;
  for (uint32_t n = 1; n < QV_OPT_COUNT; n++) {
    const qv_env_option_t *o = &qv_env_options[n];
    const char *v = getenv(o->env_name);
    if (v == nullptr) continue;
    switch (o->type) {
      case QV_ENV_I64: {
        char *end = nullptr;
        long long x = strtoll(v, &end, 10);
        if (end == v) {
          fprintf(stderr, "wrong param for %s, i64 expected, instead: %s\n", o->env_name, v);
          all_read = false;
          break;
        }
        values->slots[n].i64 = (int64_t)x;
        break;
      }
      case QV_ENV_STR:
        qv_env__set_text(values, n, v, (uint32_t)strnlen(v, UINT32_MAX - 1));
        break;
      default:
        if (strcmp(v, "true") == 0 || strcmp(v, "ON") == 0 || strcmp(v, "1") == 0) {
          values->slots[n].word = 0;
          values->slots[n].flag = 1;
        } else if (strcmp(v, "false") == 0 || strcmp(v, "OFF") == 0 || strcmp(v, "0") == 0) {
          values->slots[n].word = 0;
          values->slots[n].flag = 0;
        } else {
          fprintf(stderr, "wrong param for %s, bool expected, instead: %s\n", o->env_name, v);
          all_read = false;
        }
        break;
    }
  }
  return all_read;
}
