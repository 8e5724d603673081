/* The option table of the command line and the record of the option values.
   Values come from four sources, each overriding the one before: the
   table's defaults, the .env file of the working directory, the environment
   (QUIVANE_<NAME>) and the --name=value arguments. Each command accepts on
   its command line only the options of its own list. */
#ifndef QV_CLI_OPTIONS_H
#define QV_CLI_OPTIONS_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command codes. */
enum {
  QV_CMD_NONE = 0,
  QV_CMD_BUILD = 1,
  QV_CMD_RUN = 2,
  QV_CMD_TEST = 3,
  QV_CMD_CLEANUP = 4,
  QV_CMD_PRINT = 5,
  QV_CMD_GENERATE = 6,
  QV_CMD_CODEGEN = 7,
  QV_CMD_INIT = 8,
  QV_CMD_SERVE = 9,
  QV_CMD_COUNT = 10,
};

/* Option numbers: slot n of the value record holds option n. */
enum {
  QV_OPT_LOG = 1,
  QV_OPT_LOGFILE = 2,
  QV_OPT_CACHE = 3,
  QV_OPT_STORE = 4,
  QV_OPT_IO_WORKERS = 5,
  QV_OPT_FRONT_WORKERS = 6,
  QV_OPT_TASK_WORKERS = 7,
  QV_OPT_PORT = 8,
  QV_OPT_WEBROOT = 9,
  QV_OPT_KEY = 10,
  QV_OPT_ROOT_PASS = 11,
  QV_OPT_KEYSAFE = 12,
  QV_OPT_USER = 13,
  QV_OPT_VALIDITY = 14,
  QV_OPT_UNSECURE = 15,
  QV_OPT_FORCE = 16,
  QV_OPT_TZ = 17,
  QV_OPT_TASK_POOL_CAPACITY = 18,
  QV_OPT_REQUEST_POOL_CAPACITY = 19,
  QV_OPT_OID_PUBLIC_KEY = 20,
  QV_OPT_OID_CLIENT_ID = 21,
  QV_OPT_OID_CONFIG_URL = 22,
  QV_OPT_OID_KEYS_URL = 23,
  QV_OPT_TARGET = 24,
  QV_OPT_LIB = 25,
  QV_OPT_MODE = 26,
  QV_OPT_KEEP_ALIVE = 27,
  QV_OPT_MAX_DEPTH = 28,
  QV_OPT_COUNT = 29,
};

/* Value types of the options. */
enum {
  QV_ENV_BOOL = 1,
  QV_ENV_I64 = 3,
  QV_ENV_STR = 28,
};

#define QV_ENV_ALLOWED_MAX 10
#define QV_CLI_COMMAND_OPTIONS_MAX 31

/* One 8-byte value, read by the option's type. */
typedef union qv_env_value {
  const char *str; /* null when unset */
  int64_t i64;
  uint8_t flag;    /* 0 false, 1 true */
  uint64_t word;
} qv_env_value_t;

/* One row of the option table. */
typedef struct qv_env_option {
  const char *env_name;
  const char *name;
  const char *description;
  qv_env_value_t def;
  const char *allowed[QV_ENV_ALLOWED_MAX];
  uint32_t type;
  uint32_t count; /* allowed values in use; 0: any text */
} qv_env_option_t;

/* The value record: slot n holds option n (slot 0 holds nothing). A text
   slot either points at the table's default or owns a counted copy. */
typedef struct qv_env_values {
  qv_env_value_t slots[QV_OPT_COUNT];
} qv_env_values_t;

/* One command: its word and its accepted option numbers, zero-terminated. */
typedef struct qv_cli_command {
  const char *word;
  uint8_t options[QV_CLI_COMMAND_OPTIONS_MAX + 1];
} qv_cli_command_t;

extern const qv_env_option_t qv_env_options[QV_OPT_COUNT];
extern const qv_cli_command_t qv_cli_commands[QV_CMD_COUNT];

/* Slots 1 to 27 take the defaults. */
void qv_env__fill_default(qv_env_values_t *values);

/* Reads the .env file of the working directory (names are environment
   variable names, only options of serve can be set, lines that do not parse
   are skipped silently), then the environment variables of every option.
   False after a bad environment value (its message is on standard error;
   the option keeps the value it had and the later variables are read all
   the same) or a refused .env. */
bool qv_env__fill(qv_env_values_t *values);

/* The .env part of qv_env__fill: a missing, empty or unreadable file is no
   error; a .env that exists but is not a regular file (a FIFO, a directory,
   a socket, a device) is not opened for reading and gives false with a
   message on standard error. */
bool qv_env__read_dotenv(qv_env_values_t *values);

/* The environment part of qv_env__fill. */
bool qv_env__read_environment(qv_env_values_t *values);

/* Parses one name=value text (blanks trimmed, up to the end or the first
   newline) and stores it with qv_env__parse. */
bool qv_env__parse_str(qv_env_values_t *values, bool by_option_name, const char *text, int32_t command);

/* The same for the text from `text` up to `limit` (not NUL-terminated): the
   line ends at the first newline or at `limit`. */
bool qv_env__parse_line(qv_env_values_t *values, bool by_option_name, const char *text, const char *limit,
                        int32_t command);

/* Finds the option named `name` (its first `name_len` bytes compared with
   the option name or, when not `by_option_name`, the environment variable
   name) in the list of `command`, and stores the value (null or empty: no
   value). False when the command has no such option or the value does not
   parse; an integer slot keeps what was read before a bad character. */
bool qv_env__parse(qv_env_values_t *values, bool by_option_name, const char *name, uint32_t name_len,
                   const char *value, uint32_t value_len, int32_t command);

/* Replaces the text of text option n by a counted copy of len bytes. */
void qv_env__set_text(qv_env_values_t *values, uint32_t n, const char *text, uint32_t len);

/* Frees every owned text and sets every slot to zero. */
void qv_env__clear(qv_env_values_t *values);

/* Help sections of the usage text, for the options of `command`; nothing
   for a command without options. */
void qv_env__print_options(int32_t command);
void qv_env__print(const qv_env_values_t *values, int32_t command);
void qv_env__print_options_to(FILE *out, int32_t command);
void qv_env__print_to(FILE *out, const qv_env_values_t *values, int32_t command);

/* The values integer option n can work with (seconds since the epoch
   `now_s` bound the validity of tokens); false for an option without a
   range. */
bool qv_env__range_of(uint32_t option, int64_t now_s, int64_t *min, int64_t *max);

/* True when every integer option of the command's list is within its range
   and its log level is one of the level words; otherwise false after the
   message naming the first one that is not, its value and its range, on
   `err`. */
bool qv_env__check_ranges(const qv_env_values_t *values, int32_t command, FILE *err);

/* Command word to code 1 to 9; false for any other word. */
bool qv_env__match_mode(const char *word, int32_t *code);

/* Position of text option n's value in the option's allowed list; 0 when
   unset or not listed. */
uint32_t qv_env__str_option_to_code(const qv_env_values_t *values, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
