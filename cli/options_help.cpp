// The two help sections of the usage text: a command's options and their
// environment variables with the current values.
#include <cinttypes>
#include <cstring>

#include "cli/options.h"

namespace {

// The greatest length of an option name or environment variable name among
// the command's options; 0 when it has none.
int name_width(int32_t command) {
  // Both kinds of name are measured so that the two sections can work from one width. For serve it
  // is 29, the length of QUIVANE_REQUEST_POOL_CAPACITY.
  int w = 0;
  for (const uint8_t *n = qv_cli_commands[command].options; *n != 0; n++) {
    const qv_env_option_t *o = &qv_env_options[*n];
    int a = (int)strlen(o->name), b = (int)strlen(o->env_name);
    if (a > w) w = a;
    if (b > w) w = b;
  }
  return w;
}

// The longest result, INT64_MIN, takes 20 characters plus the terminator, so 24 bytes suffice.
// snprintf returns the length without the terminator.
int decimal_length(int64_t v) {
  char digits[24];
  return snprintf(digits, sizeof digits, "%" PRId64, v);
}

// Must come before name_width, which indexes the command table without checking the code.
bool has_options(int32_t command) {
  return command >= 0 && command < QV_CMD_COUNT && qv_cli_commands[command].options[0] != 0;
}

}  // namespace

extern "C" {

void qv_env__print_options_to(FILE *out, int32_t command) {
  if (!has_options(command)) return;
  const int w = name_width(command);
  fputs("  Options:\n", out);
  for (const uint8_t *n = qv_cli_commands[command].options; *n != 0; n++) {
    const qv_env_option_t *o = &qv_env_options[*n];
    const int pad = w - (int)strlen(o->name);
    switch (o->type) {
      case QV_ENV_I64:
        fprintf(out, "    --%s=<i64>%-*s %s\n", o->name, pad, " ", o->description);
        break;
      case QV_ENV_STR:
        fprintf(out, "    --%s=<str>%-*s %s\n", o->name, pad, " ", o->description);
        break;
      default:
        // The 6 stands for the width of "=<i64>" or "=<str>", which a boolean does not print, so
        // its description starts in the same column as the others.
        fprintf(out, "    --%-*s %s\n", w + 6, o->name, o->description);
        break;
    }
  }
  fputs("\n", out);
}

void qv_env__print_to(FILE *out, const qv_env_values_t *values, int32_t command) {
  if (!has_options(command)) return;
  const int w = name_width(command);
  fputs("  Environment variables:\n", out);
  for (const uint8_t *n = qv_cli_commands[command].options; *n != 0; n++) {
    const qv_env_option_t *o = &qv_env_options[*n];
    const qv_env_value_t v = values->slots[*n];
    // Padding can be worked out from the short name because every environment name is exactly 8
    // characters longer; the 1 is for the '='. For port under serve, 29 - 4 - 1 leaves 24 columns,
    // of which the value 8080 uses 4.
    const int pad = w - (int)strlen(o->name) - 1;
    switch (o->type) {
      case QV_ENV_I64:
        // A number longer than pad makes the width negative, which printf takes as left alignment
        // with the absolute width: the description shifts, but nothing is cut.
        fprintf(out, "    %s=%" PRId64 "%-*s %s\n", o->env_name, v.i64, pad - decimal_length(v.i64), " ",
                o->description);
        break;
      case QV_ENV_BOOL:
        fprintf(out, "    %s=%-*s %s\n", o->env_name, pad, v.flag ? "true" : "false", o->description);
        break;
      default: {
        // A password is never shown: the help may land in a shared log.
        const bool secret = *n == QV_OPT_ROOT_PASS || *n == QV_OPT_KEYSAFE;
        // Null is tested first, so an unset password shows as "(null)" and a present one only as
        // "(set)".
        const char *s = v.str == nullptr ? "(null)" : secret ? "(set)" : v.str;
        if (o->count == 0) {
          fprintf(out, "    %s=%-*s %s\n", o->env_name, pad, s, o->description);
        } else {
          fprintf(out, "    %s=%-*s %s", o->env_name, pad, s, o->description);
          fputs(" (", out);
          for (uint32_t i = 0; i < o->count; i++) {
            if (i != 0) fputc(',', out);
            fputs(o->allowed[i], out);
          }
          fputs(")\n", out);
        }
        break;
      }
    }
  }
  fputs("\n", out);
}

void qv_env__print_options(int32_t command) { qv_env__print_options_to(stdout, command); }

void qv_env__print(const qv_env_values_t *values, int32_t command) { qv_env__print_to(stdout, values, command); }

}  // extern "C"
