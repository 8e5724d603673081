// The option table, the command records, and the parsing of one option
// value from a name=value text.
#include "cli/options.h"

#include <cstdint>
#include <cstring>

#include "qv/memory.h"

namespace {

// Each of these three builders sets one member of the union, so a table row has to pair its
// builder with the matching type: text with QV_ENV_STR, number with QV_ENV_I64, flag with
// QV_ENV_BOOL. The type alone decides later which member is read.
constexpr qv_env_value_t text(const char *s) { return qv_env_value_t{.str = s}; }
constexpr qv_env_value_t number(int64_t v) { return qv_env_value_t{.i64 = v}; }
constexpr qv_env_value_t flag(uint8_t v) { return qv_env_value_t{.flag = v}; }

// The carriage return counts as blank so that a line ending in CR LF gives "8080" and not
// "8080\r", which the integer parser would refuse.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A slot may share its pointer with the table's default, a string literal that must not be freed.
// Comparing the addresses tells the two cases apart: only a copy made by qv_env__set_text differs
// from the default.
void free_text(qv_env_value_t *slot, const qv_env_option_t *option) {
  if (slot->str != nullptr && slot->str != option->def.str)
    qv_free_tls(const_cast<char *>(slot->str), strlen(slot->str) + 1);
  slot->str = nullptr;
}

// A non-empty value that is a prefix of `word`.
bool prefix_of(const char *value, uint32_t len, const char *word) {
  // The length test comes first and keeps memcmp inside `word`: "tr" matches "true", "truex" is
  // too long. An empty value would match every word, so it is excluded.
  return len != 0 && len <= strlen(word) && memcmp(value, word, len) == 0;
}

}  // namespace

extern "C" {

// The row's position is the option number, which also indexes the value slots and fills the
// command lists, so rows must stay in the order of the QV_OPT_ constants. Row 0 is a placeholder,
// since 0 ends a command's list. The last field must equal the number of allowed words given,
// because readers loop up to it.
const qv_env_option_t qv_env_options[QV_OPT_COUNT] = {
    {nullptr, nullptr, nullptr, number(0), {}, 0, 0},
    {"QUIVANE_LOG", "log", "Level of log", text("info"), {"none", "error", "warn", "info", "debug", "trace"},
     QV_ENV_STR, 6},
    {"QUIVANE_LOGFILE", "logfile", "Create a logfile", flag(0), {}, QV_ENV_BOOL, 0},
    {"QUIVANE_CACHE", "cache", "Size of cache in MB", number(16384), {}, QV_ENV_I64, 0},
    {"QUIVANE_STORE", "store", "Size of store in MB", number(10240), {}, QV_ENV_I64, 0},
    {"QUIVANE_IO_WORKERS", "io_workers", "Number of io workers", number(3), {}, QV_ENV_I64, 0},
    {"QUIVANE_FRONT_WORKERS", "front_workers", "Number of front workers", number(2), {}, QV_ENV_I64, 0},
    {"QUIVANE_TASK_WORKERS", "task_workers", "Number of task workers", number(2), {}, QV_ENV_I64, 0},
    {"QUIVANE_PORT", "port", "Port used by serve command", number(8080), {}, QV_ENV_I64, 0},
    {"QUIVANE_WEBROOT", "webroot", "Webroot to serve", text(nullptr), {}, QV_ENV_STR, 0},
    {"QUIVANE_KEY", "key", "Path to private key", text(nullptr), {}, QV_ENV_STR, 0},
    {"QUIVANE_ROOT_PASS", "root_pass", "Pass for root user", text(nullptr), {}, QV_ENV_STR, 0},
    {"QUIVANE_KEYSAFE", "keysafe", "Pass for user pass", text(nullptr), {}, QV_ENV_STR, 0},
    {"QUIVANE_USER", "user", "Impersonate mode to serve or run using a user id", number(0), {}, QV_ENV_I64, 0},
    {"QUIVANE_VALIDITY", "validity", "Validity of connection cookie (in s)", number(86400), {}, QV_ENV_I64, 0},
    {"QUIVANE_UNSECURE", "unsecure", "Allows Quivane tokens to be used behind an unsecure reverse-proxy (aka http)",
     flag(0), {}, QV_ENV_BOOL, 0},
    {"QUIVANE_FORCE", "force", "Allows Quivane to overwrite the security key and policy to default values", flag(0),
     {}, QV_ENV_BOOL, 0},
    {"QUIVANE_TZ", "tz",
     "configure local timezone (name from the tz database, "
     "https://en.wikipedia.org/wiki/List_of_tz_database_time_zones, ex: Europe/Luxembourg)",
     text(nullptr), {}, QV_ENV_STR, 0},
    {"QUIVANE_TASK_POOL_CAPACITY", "task_pool_capacity", "Number of waiting task capacity", number(10000), {},
     QV_ENV_I64, 0},
    {"QUIVANE_REQUEST_POOL_CAPACITY", "request_pool_capacity", "Number of requests served at once", number(128), {},
     QV_ENV_I64, 0},
    {"QUIVANE_OID_PUBLIC_KEY", "oid_public_key", "Keycloak public key used to sign login tokens", text(nullptr), {},
     QV_ENV_STR, 0},
    {"QUIVANE_OID_CLIENT_ID", "oid_client_id", "Keycloak client id to use for connection", text(nullptr), {},
     QV_ENV_STR, 0},
    {"QUIVANE_OID_CONFIG_URL", "oid_config_url",
     "url to retrieve the OpenID configuration object. "
     "ex: https://login.microsoftonline.com/{TENANT_ID}/v2.0/.well-known/openid-configuration",
     text(nullptr), {}, QV_ENV_STR, 0},
    {"QUIVANE_OID_KEYS_URL", "oid_keys_url", "OpenID keys discovery url", text(nullptr), {}, QV_ENV_STR, 0},
    {"QUIVANE_TARGET", "target", "Target language", text("ts"), {"ts", "java", "python"}, QV_ENV_STR, 3},
    {"QUIVANE_LIB", "lib", "Library name, defaults to the current project library", text(nullptr), {}, QV_ENV_STR,
     0},
    {"QUIVANE_MODE", "mode", "default mode", text(nullptr), {"serve", "run"}, QV_ENV_STR, 2},
    {"QUIVANE_KEEP_ALIVE", "keep_alive", "Enable keep alive ability for server", flag(0), {}, QV_ENV_BOOL, 0},
    {"QUIVANE_MAX_DEPTH", "max_depth", "Most nested calls a call may make before it fails", number(200000), {},
     QV_ENV_I64, 0},
};

// Indexed by command code. The order inside a list matters, because a shortened name selects the
// first match: "log" reaches log only because it stands before logfile, and "key" reaches key
// because it stands before keysafe. Each list needs its closing 0, where the loops over it stop.
const qv_cli_command_t qv_cli_commands[QV_CMD_COUNT] = {
    {"none", {0}},
    {"build", {0}},
    {"run",
     {QV_OPT_LOG, QV_OPT_LOGFILE, QV_OPT_CACHE, QV_OPT_STORE, QV_OPT_TASK_WORKERS, QV_OPT_USER, QV_OPT_TZ,
      QV_OPT_MAX_DEPTH, 0}},
    {"test",
     {QV_OPT_LOG, QV_OPT_LOGFILE, QV_OPT_CACHE, QV_OPT_STORE, QV_OPT_TASK_WORKERS, QV_OPT_USER, QV_OPT_TZ,
      QV_OPT_MAX_DEPTH, 0}},
    {"cleanup", {0}},
    {"print", {0}},
    {"generate", {0}},
    {"codegen", {QV_OPT_TARGET, QV_OPT_LIB, 0}},
    {"init", {QV_OPT_ROOT_PASS, QV_OPT_FORCE, 0}},
    {"serve",
     {QV_OPT_LOG, QV_OPT_LOGFILE, QV_OPT_CACHE, QV_OPT_STORE, QV_OPT_IO_WORKERS, QV_OPT_FRONT_WORKERS,
      QV_OPT_TASK_WORKERS, QV_OPT_PORT, QV_OPT_WEBROOT, QV_OPT_KEY, QV_OPT_KEYSAFE, QV_OPT_USER, QV_OPT_TZ,
      QV_OPT_VALIDITY, QV_OPT_UNSECURE, QV_OPT_TASK_POOL_CAPACITY, QV_OPT_REQUEST_POOL_CAPACITY,
      QV_OPT_OID_PUBLIC_KEY, QV_OPT_OID_CLIENT_ID, QV_OPT_OID_CONFIG_URL, QV_OPT_OID_KEYS_URL, QV_OPT_MODE,
      QV_OPT_KEEP_ALIVE, QV_OPT_MAX_DEPTH, 0}},
};

// Old slot contents are overwritten without being freed, so a record that already owns texts must
// go through qv_env__clear first. Text slots then point at the table's literals.
void qv_env__fill_default(qv_env_values_t *values) {
  values->slots[0].word = 0;
  for (uint32_t n = 1; n < QV_OPT_COUNT; n++) {
    values->slots[n].word = 0;
    values->slots[n] = qv_env_options[n].def;
  }
}

// The old text is freed before the new one is copied, so `text` must not point into the slot's
// current value.
void qv_env__set_text(qv_env_values_t *values, uint32_t n, const char *text, uint32_t len) {
  qv_env_value_t *slot = &values->slots[n];
  free_text(slot, &qv_env_options[n]);
  char *copy = static_cast<char *>(qv_malloc_tls((size_t)len + 1));
  // The copy is written to right below without another check, so this call must not return.
  if (copy == nullptr) qv_memory__fatal("option value", (uint64_t)len + 1);
  if (len != 0) memcpy(copy, text, len);
  copy[len] = 0;
  slot->str = copy;
}

// Only text slots hold a pointer, hence the type test before freeing. The slots end up zero, not
// at their defaults, so clearing twice does no harm, but qv_env__fill_default is needed before the
// record is used again.
void qv_env__clear(qv_env_values_t *values) {
  for (uint32_t n = 1; n < QV_OPT_COUNT; n++) {
    if (qv_env_options[n].type == QV_ENV_STR) free_text(&values->slots[n], &qv_env_options[n]);
    values->slots[n].word = 0;
  }
}

// Works in two steps: the name is looked up in the command's list, then the value is read
// according to the option's type. When the name is not found, no slot has been touched.
bool qv_env__parse(qv_env_values_t *values, bool by_option_name, const char *name, uint32_t name_len,
                   const char *value, uint32_t value_len, int32_t command) {
  // No name is no option: as a prefix it would select the first of the list.
  if (command < 0 || command >= QV_CMD_COUNT || name_len == 0) return false;
  const uint8_t *list = qv_cli_commands[command].options;
  uint32_t found = 0;
  for (uint32_t i = 0; list[i] != 0; i++) {
    const qv_env_option_t *o = &qv_env_options[list[i]];
    const char *candidate = by_option_name ? o->name : o->env_name;
    // Only the given characters are compared: a prefix selects the first
    // option of the list that begins with it.
    if (strncmp(candidate, name, name_len) == 0) {
      // A given name longer than the candidate cannot match: "ports" differs from "port" at the
      // terminator. A shorter one can, so "task" under serve stops at task_workers and never gets
      // to task_pool_capacity.
      found = list[i];
      break;
    }
  }
  if (found == 0) return false;
  const qv_env_option_t *option = &qv_env_options[found];
  qv_env_value_t *slot = &values->slots[found];
  if (value == nullptr) value_len = 0;

  // A name alone, or one followed by a bare '=', switches a boolean on. The other types need a
  // value and keep the one they had.
  if (value_len == 0) {
    if (option->type != QV_ENV_BOOL) return false;
    // The flag covers one byte of the eight, so the whole word is cleared first to leave the other
    // bytes zero.
    slot->word = 0;
    slot->flag = 1;
    return true;
  }
  switch (option->type) {
    case QV_ENV_I64: {
      uint32_t i = 0;
      const bool negative = value[0] == '-';
      if (negative) i = 1;
      // Remembered so that a lone "-" is refused: no digit moves i past this position.
      const uint32_t first_digit = i;
      // A number beyond the 64-bit range is held at its bound and refused:
      // wrapped, it would pass as another, valid value.
      const uint64_t limit = negative ? (uint64_t)INT64_MAX + 1u : (uint64_t)INT64_MAX;
      uint64_t v = 0;
      bool too_long = false;
      while (i < value_len && value[i] >= '0' && value[i] <= '9') {
        const uint64_t digit = (uint64_t)(value[i] - '0');
        // Tests v * 10 + digit > limit without computing a product that could wrap. For the
        // positive limit 9223372036854775807 and v = 922337203685477580, digit 7 gives a bound
        // equal to v and is accepted, while digit 8 gives a bound one lower and is refused.
        if (v > (limit - digit) / 10u) {
          too_long = true;
          v = limit;
        } else if (!too_long) {
          v = v * 10u + digit;
        }
        i++;
      }
      // The magnitude 2^63 has no positive int64_t to negate, so it is mapped to INT64_MIN
      // directly.
      slot->i64 = negative ? (v == limit ? INT64_MIN : -(int64_t)v) : (int64_t)v;
      // The slot is already written when the text is refused: "12x" leaves 12 there and returns
      // false, because i stops at 2 of 3.
      return i == value_len && i > first_digit && !too_long;
    }
    case QV_ENV_STR:
      // The allowed words are not consulted here, so any non-empty text is stored. A wrong log
      // level is caught later by qv_env__check_ranges.
      qv_env__set_text(values, found, value, value_len);
      return true;
    // Prefixes of the words are accepted, with case respected: "t" is true and "OF" is false, but
    // "on" is refused and leaves the slot as it was. The yes words are tried first, so "O", which
    // begins both ON and OFF, reads as true.
    case QV_ENV_BOOL: {
      static const char *const yes[] = {"true", "ON", "1"};
      static const char *const no[] = {"false", "OFF", "0"};
      for (const char *w : yes) {
        if (prefix_of(value, value_len, w)) {
          slot->word = 0;
          slot->flag = 1;
          return true;
        }
      }
      for (const char *w : no) {
        if (prefix_of(value, value_len, w)) {
          slot->word = 0;
          slot->flag = 0;
          return true;
        }
      }
      return false;
    }
    default:
      return false;
  }
}

// Name and value are passed on as pointers into the caller's text with their lengths, so nothing
// is copied or terminated here. A blank line yields an empty name, which qv_env__parse refuses.
bool qv_env__parse_line(qv_env_values_t *values, bool by_option_name, const char *text, const char *limit,
                        int32_t command) {
  const char *p = text;
  while (p < limit && is_blank(*p)) p++;
  const char *end = p;
  while (end < limit && *end != '\n') end++;
  // The search is bounded by the line and takes the first '=', so later ones stay in the value, as
  // a URL with a query needs.
  const char *eq = static_cast<const char *>(memchr(p, '=', (size_t)(end - p)));
  const char *name_end = eq != nullptr ? eq : end;
  while (name_end > p && is_blank(name_end[-1])) name_end--;
  // Without a '=' the value stays null, which qv_env__parse takes as switching a boolean on.
  const char *value = nullptr;
  uint32_t value_len = 0;
  if (eq != nullptr) {
    value = eq + 1;
    const char *value_end = end;
    while (value_end > value && is_blank(value_end[-1])) value_end--;
    value_len = (uint32_t)(value_end - value);
  }
  return qv_env__parse(values, by_option_name, p, (uint32_t)(name_end - p), value, value_len, command);
}

bool qv_env__parse_str(qv_env_values_t *values, bool by_option_name, const char *text, int32_t command) {
  return qv_env__parse_line(values, by_option_name, text, text + strlen(text), command);
}

// Unlike option names, a command must be spelled in full. The search starts at 1, so "none" is not
// accepted as a command, and *code is left alone on failure.
bool qv_env__match_mode(const char *word, int32_t *code) {
  for (int32_t c = 1; c < QV_CMD_COUNT; c++) {
    if (strcmp(word, qv_cli_commands[c].word) == 0) {
      *code = c;
      return true;
    }
  }
  return false;
}

// A result of 0 is ambiguous: it stands for the first allowed word as well as for unset or
// unlisted. For target, "java" gives 1, while "ts" and an unknown word both give 0.
uint32_t qv_env__str_option_to_code(const qv_env_values_t *values, uint32_t n) {
  if (n == 0 || n >= QV_OPT_COUNT) return 0;
  const qv_env_option_t *o = &qv_env_options[n];
  const char *v = values->slots[n].str;
  // The type is tested before v is followed, since in an integer slot those bytes are a number and
  // not an address.
  if (o->type != QV_ENV_STR || v == nullptr) return 0;
  for (uint32_t i = 0; i < o->count; i++) {
    if (strcmp(v, o->allowed[i]) == 0) return i;
  }
  return 0;
}

}  // extern "C"
