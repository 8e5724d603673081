// The values each integer option can work with, checked once every source
// of option values has been read: a value out of its range would leave the
// command without a worker, a slot or a usable token, or would be cut to
// another value without a word.
#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "cli/options.h"

namespace {

struct range {
  uint8_t option;
  int64_t min, max;
  // Values below min that mean something of their own (any of them is
  // taken), said in the message; none: min is the least value.
  const char *below = nullptr;
};

// Megabytes: 2^27 MB is the 128 TiB of address space a process has, which
// the store map and the cache stay below. Threads: each worker owns a
// machine and every thread a stack, so a few thousand exhaust the memory
// before they start. Pool entries are allocated when the server starts.
// User ids are entity positions, 32-bit. A call deeper than 2^32 cannot be
// counted, and fewer than 16 nested calls leave nothing to run. A port is
// 16 bits: a larger number would be cut to another port by the socket.
constexpr range kRanges[] = {
    {QV_OPT_PORT, 1, 65535, "0 or less: no connection is accepted"},
    {QV_OPT_CACHE, 1, (1ll << 27) - 1},
    {QV_OPT_STORE, 1, (1ll << 27) - 1},
    {QV_OPT_IO_WORKERS, 2, 1024},  // one accept thread and at least one io thread
    {QV_OPT_FRONT_WORKERS, 1, 1024},
    {QV_OPT_TASK_WORKERS, 1, 1024},
    {QV_OPT_USER, 0, UINT32_MAX},
    {QV_OPT_VALIDITY, 1, 0},  // the maximum depends on the clock, below
    {QV_OPT_TASK_POOL_CAPACITY, 1, 1ll << 20},
    {QV_OPT_REQUEST_POOL_CAPACITY, 1, 1ll << 20},
    {QV_OPT_MAX_DEPTH, 16, UINT32_MAX},
};

bool listed(int32_t command, uint32_t option) {
  if (command < 0 || command >= QV_CMD_COUNT) return false;
  for (const uint8_t *o = qv_cli_commands[command].options; *o != 0; o++)
    if (*o == option) return true;
  return false;
}

}  // namespace

extern "C" {

bool qv_env__range_of(uint32_t option, int64_t now_s, int64_t *min, int64_t *max) {
  for (const range &r : kRanges) {
    if (r.option != option) continue;
    *min = r.min;
    // A token ends at a second held in 32 bits: now + validity must fit.
    *max = option == QV_OPT_VALIDITY ? (int64_t)INT32_MAX - now_s : r.max;
    return true;
  }
  return false;
}

bool qv_env__check_ranges(const qv_env_values_t *values, int32_t command, FILE *err) {
  const int64_t now_s = (int64_t)time(nullptr);
  for (const range &r : kRanges) {
    if (!listed(command, r.option)) continue;
    int64_t min = 0, max = 0;
    qv_env__range_of(r.option, now_s, &min, &max);
    const int64_t v = values->slots[r.option].i64;
    if (v <= max && (v >= min || r.below != nullptr)) continue;
    const qv_env_option_t *o = &qv_env_options[r.option];
    fprintf(err, "wrong value for option %s (%s): %lld, it must be from %lld to %lld", o->name, o->env_name,
            (long long)v, (long long)min, (long long)max);
    if (r.below != nullptr) fprintf(err, " (%s)", r.below);
    fputc('\n', err);
    return false;
  }
  // The log level is a word of its list: any other word would turn the log
  // off without a word.
  const qv_env_option_t *log = &qv_env_options[QV_OPT_LOG];
  const char *level = values->slots[QV_OPT_LOG].str;
  if (!listed(command, QV_OPT_LOG) || level == nullptr) return true;
  for (uint32_t i = 0; i < log->count; i++)
    if (strcmp(level, log->allowed[i]) == 0) return true;
  fprintf(err, "wrong value for option %s (%s): %s, it must be one of ", log->name, log->env_name, level);
  for (uint32_t i = 0; i < log->count; i++) fprintf(err, "%s%s", i == 0 ? "" : ", ", log->allowed[i]);
  fputc('\n', err);
  return false;
}

}  // extern "C"
