// The JSON reader: blanks and comments, literals, numbers, strings, and the
// recursive value parser with its Arrays and Maps. Typed objects continue
// in json_typed.cpp.
#include "lib/io/json_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/decimal_read.h"
#include "lib/core/native.h"
#include "qv/abi.h"
#include "qv/array.h"
#include "qv/core_types.h"
#include "qv/map.h"
#include "qv/memory.h"
#include "qv/string.h"

namespace {

inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds upper case into lower, and the cast makes bytes below 'a' wrap to large
// numbers, so one comparison checks both bounds: 'Q' becomes 'q' and gives 16, '[' gives 26 and is
// refused.
inline bool is_letter(uint8_t c) { return (uint8_t)((c | 0x20) - 'a') < 26; }
inline bool is_hex(uint8_t c) { return is_digit(c) || (uint8_t)((c | 0x20) - 'a') < 6; }
// Expects a byte that passed is_hex. 'F' folds to 'f' and gives 5 + 10 = 15.
inline uint32_t hex_value(uint8_t c) { return is_digit(c) ? (uint32_t)(c - '0') : (uint32_t)((c | 0x20) - 'a' + 10); }

// Four hex digits at p (p + 4 <= end checked by the caller).
bool hex4(const char *p, uint32_t *out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    if (!is_hex((uint8_t)p[i])) return false;
    // Each digit moves the earlier ones up by four bits: "00e9" ends as 0xe9.
    v = v << 4 | hex_value((uint8_t)p[i]);
  }
  *out = v;
  return true;
}

// Appends a code point as UTF-8.
void add_utf8(qv_buffer_t *b, uint32_t cp) {
  uint8_t out[4];
  uint32_t n;
  // The size of the code point picks the number of bytes, with the high bits in the first byte and
  // six bits in each of the others. 0xe9 takes two: 0xc0 | 3 and 0x80 | 0x29, which is c3 a9.
  if (cp < 0x80) {
    out[0] = (uint8_t)cp;
    n = 1;
  } else if (cp < 0x800) {
    out[0] = (uint8_t)(0xc0 | cp >> 6);
    out[1] = (uint8_t)(0x80 | (cp & 0x3f));
    n = 2;
  } else if (cp < 0x10000) {
    out[0] = (uint8_t)(0xe0 | cp >> 12);
    out[1] = (uint8_t)(0x80 | ((cp >> 6) & 0x3f));
    out[2] = (uint8_t)(0x80 | (cp & 0x3f));
    n = 3;
  } else {
    // Four bytes, for what a surrogate pair stands for: 0x1f600 becomes f0 9f 98 80.
    out[0] = (uint8_t)(0xf0 | cp >> 18);
    out[1] = (uint8_t)(0x80 | ((cp >> 12) & 0x3f));
    out[2] = (uint8_t)(0x80 | ((cp >> 6) & 0x3f));
    out[3] = (uint8_t)(0x80 | (cp & 0x3f));
    n = 4;
  }
  qv_buffer__add_str(b, out, n);
}

// The Array of an array value: '[' at `begin`.
bool parse_array(qv_json_state_t *s, const char *begin) {
  // Arrays and objects count in the same depth, which bounds the recursion through
  // qv_json__parse_value. Each way out after the increment below has to lower it again.
  if (s->depth >= QV_JSON_MAX_DEPTH) return qv_json__fail(s, begin, "arrays and objects nested too deep");
  qv_object_t *array = qv_core_array__create_with_capacity(0);
  if (array == nullptr) return qv_json__fail(s, begin, "out of memory");
  s->depth++;
  s->cursor = begin + 1;
  for (;;) {
    // An element that is missing ("[]", "[1,]") is no error when the
    // closing bracket follows: its failure record is taken back then.
    const char *kept_at = s->failure_at;
    const char *kept = s->failure;
    if (!qv_json__parse_value(s)) {
      qv_json__skip_blanks(s);
      if (s->cursor < s->end && *s->cursor == ']') {
        s->failure_at = kept_at;
        s->failure = kept;
      }
      // A real error in an element ends here too. The check for ']' below then fails, but its
      // message does not replace the element's: in "[1, x]" both lie at byte 4, and the first
      // record at a place stays.
      break;
    }
    uint64_t v = s->value;
    uint32_t t = s->tag;
    const char *full = qv_core_array__reserve(array, 1);
    uint32_t index = full == nullptr ? qv_core_array__ensure_index(array) : UINT32_MAX;
    bool stored = index != UINT32_MAX && qv_core_array__set_slot(array, index, v, t, s->machine);
    // The Array holds its own reference once the element is stored, so the parser's is given up
    // whether or not the storing worked.
    qv_json__release(s->machine, v, t);
    if (!stored) {
      s->depth--;
      qv_object__un_mark(array, s->machine);
      return qv_json__fail(s, begin, full != nullptr ? full : "the array cannot take an element");
    }
    if (!qv_json__expect(s, ',')) break;
  }
  s->depth--;
  if (qv_json__expect(s, ']')) {
    s->value = (uint64_t)(uintptr_t)array;
    s->tag = QV_OBJECT;
    return true;
  }
  // Besides the record in the state, this sets an error on the machine. A caller that tries again
  // with more text, as the read of JsonReader does, has to clear it first.
  qv_machine__error(s->machine, QV_ERROR_WRONG_PARAMS, nullptr);
  qv_object__un_mark(array, s->machine);
  return qv_json__fail(s, s->cursor, "',' or ']' expected");
}

// The members of an object read as a Map, the cursor just after '{' at
// `begin`. `type_examined`: a leading "_type" member was already looked at
// (or types are ignored), so no later one is.
bool parse_map(qv_json_state_t *s, const char *begin, bool type_examined) {
  qv_object_t *map = qv_core_map__create();
  if (map == nullptr) return qv_json__fail(s, begin, "out of memory");
  // Stays 0 unless a "_type" member names a known type. The members are gathered in a Map in any
  // case and converted at the end, since the type may be named after other members.
  uint32_t type_id = 0;
  for (;;) {
    // The closing brace is looked for before each member, which accepts "{}" and also a comma
    // after the last member, as in {"a":1,}.
    if (qv_json__expect(s, '}')) break;
    const char *name_at = s->cursor;
    if (!qv_json__read_string(s)) {
      qv_json__fail(s, name_at, "a member name (a string) expected");
      goto failed;
    }
    {
      // Name and comparison must both be settled before the value is parsed: s->string is shared,
      // and a string inside the value overwrites it.
      const bool is_type = !type_examined && s->string.size == 5 && memcmp(s->string.data, "_type", 5) == 0;
      qv_object_t *key = qv_core_string__try_create_from(s->string.data, s->string.size);
      if (key == nullptr) {
        qv_json__fail(s, name_at, "out of memory");
        goto failed;
      }
      if (!qv_json__expect(s, ':')) {
        qv_object__un_mark(key, s->machine);
        qv_json__fail(s, s->cursor, "':' expected after a member name");
        goto failed;
      }
      if (!qv_json__parse_value(s)) {
        qv_object__un_mark(key, s->machine);
        goto failed;
      }
      const uint64_t v = s->value;
      const uint32_t t = s->tag;
      if (is_type) {
        // The first "_type" decides, even when its value is no String or names no known type.
        type_examined = true;
        const qv_object_t *o = t == QV_OBJECT ? (const qv_object_t *)(uintptr_t)v : nullptr;
        if (o != nullptr && qv_core_string__is(o)) {
          const qv_core_string_t *name = (const qv_core_string_t *)(const void *)o;
          type_id = qv_json__resolve_type(s->program, name->bytes, name->length);
        }
      }
      // The key and the value's reference move into the Map.
      if (!qv_core_map__put(map, (uint64_t)(uintptr_t)key, QV_OBJECT, v, t, s->machine)) {
        // The Map did not take over the two references, so both are given up here.
        qv_object__un_mark(key, s->machine);
        qv_json__release(s->machine, v, t);
        qv_json__fail(s, name_at, "out of memory");
        goto failed;
      }
    }
    if (qv_json__expect(s, ',')) continue;
    if (qv_json__expect(s, '}')) break;
    qv_json__fail(s, s->cursor, "',' or '}' expected");
    goto failed;
  }
  if (type_id == 0) {
    s->value = (uint64_t)(uintptr_t)map;
    s->tag = QV_OBJECT;
    return true;
  } else {
    uint64_t v = 0;
    uint32_t t = QV_NULL;
    // The converted value is separate from the Map, so the Map's reference is given up on success
    // as well as on failure.
    const bool converted = qv_json__convert_type_object(s->machine, map, type_id, &v, &t);
    qv_object__un_mark(map, s->machine);
    if (!converted) return qv_json__fail(s, begin, "the members do not fit the type named by \"_type\"");
    s->value = v;
    s->tag = t;
    return true;
  }
failed:
  qv_object__un_mark(map, s->machine);
  return false;
}

// An object: '{' at `begin`.
bool parse_object(qv_json_state_t *s, const char *begin) {
  if (s->depth >= QV_JSON_MAX_DEPTH) return qv_json__fail(s, begin, "arrays and objects nested too deep");
  s->depth++;
  s->cursor = begin + 1;
  bool ok;
  bool leading_type = false;
  // With "_type" as the first member the type is known before the others are read, so they can go
  // straight to qv_json__parse_typed without a Map in between. A "_type" further back is left to
  // parse_map.
  if (!s->ignore_types && qv_json__match_literal(s, "\"_type\"", 7)) {
    leading_type = true;
    if (!qv_json__expect(s, ':')) {
      s->depth--;
      return qv_json__fail(s, s->cursor, "':' expected after a member name");
    }
    if (qv_json__read_string(s)) {
      uint32_t type_id = qv_json__resolve_type(s->program, (const char *)s->string.data, s->string.size);
      if (type_id != 0) {
        ok = qv_json__parse_typed(s, type_id);
        s->depth--;
        return ok;
      }
    }
    // No type by that name: an ordinary Map that holds "_type".
    s->cursor = begin + 1;
  }
  // A leading "_type" that named no type counts as examined, so it is stored like other members
  // and not resolved a second time.
  ok = parse_map(s, begin, leading_type || s->ignore_types);
  s->depth--;
  return ok;
}

// A string value: the program's own String when the text is a symbol.
bool string_value(qv_json_state_t *s) {
  if (!qv_json__read_string(s)) return false;
  // Texts that repeat a symbol of the program need no new object. The program's String is handed
  // out as it is, without a reference being added.
  const uint32_t id = qv_program__resolve_symbol(s->program, s->string.data, s->string.size);
  if (id != 0) {
    qv_program_symbol_t *sym = qv_program__get_symbol(s->program, id);
    if (sym->header.type == qv_core_String && qv_core_String != 0 && qv_object__owned_by_program(&sym->header)) {
      s->value = (uint64_t)(uintptr_t)&sym->header;
      s->tag = QV_OBJECT;
      return true;
    }
  }
  qv_object_t *text = qv_core_string__try_create_from(s->string.data, s->string.size);
  if (text == nullptr) return qv_json__fail(s, s->cursor, "out of memory");
  s->value = (uint64_t)(uintptr_t)text;
  s->tag = QV_OBJECT;
  return true;
}

// Finds line and column (both from 1) of a position.
void line_and_column(const char *start, const char *at, uint64_t *line, uint64_t *column) {
  uint64_t l = 1;
  const char *line_start = start;
  for (const char *p = start; p < at; p++) {
    if (*p == '\n') {
      l++;
      line_start = p + 1;
    }
  }
  *line = l;
  *column = (uint64_t)(at - line_start) + 1;
}

void add_u64(qv_buffer_t *out, uint64_t v) { qv_buffer__add_int(out, (int64_t)v, 0); }

}  // namespace

bool qv_json__fail(qv_json_state_t *s, const char *at, const char *reason) {
  // The failure furthest into the text is kept, and the first one recorded at a place wins there.
  // An inner parser can thus report the precise reason, and the general message an outer one adds
  // for the start of the value does not hide it. The result is false so that callers can return it
  // directly.
  if (s->failure_at == nullptr || at > s->failure_at) {
    s->failure_at = at;
    s->failure = reason;
  }
  return false;
}

bool qv_json__expect(qv_json_state_t *s, char c) {
  // The blanks stay skipped when the character is not there, so a caller may test for another one
  // next or report the cursor as the place of the failure.
  qv_json__skip_blanks(s);
  if (s->cursor < s->end && *s->cursor == c) {
    s->cursor++;
    return true;
  }
  return false;
}

void qv_json__release(qv_machine_t *machine, uint64_t value, uint32_t tag) {
  if (tag == QV_OBJECT && value != 0) qv_object__un_mark((qv_object_t *)(uintptr_t)value, machine);
}

bool qv_json__to_i64(uint64_t value, uint32_t tag, int64_t *out) {
  if (tag == QV_INT) {
    *out = (int64_t)value;
    return true;
  }
  if (tag != QV_FLOAT) return false;
  // The fraction is cut off toward zero: 2.9 gives 2 and -2.9 gives -2.
  const double d = qv_native__f64_of(value);
  // [-2^63, 2^63): NaN fails both tests
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  *out = (int64_t)d;
  return true;
}

uint32_t qv_json__resolve_type(const qv_program_t *program, const char *text, uint32_t length) {
  // The lookup takes C text and would stop at an inner NUL, finding the type of a shorter name.
  // The text therefore also needs a NUL after its last byte, which qv_json__read_string provides.
  if (length == 0 || memchr(text, 0, length) != nullptr) return 0;
  const uint32_t id = qv_program__resolve_type_qname(program, text);
  if (id == 0 || id >= program->types.size) return 0;
  const qv_abi_t *abi = program->abi;
  const uint32_t index = program->types.data[id].abi_index;
  // A type marked as removed in the program's ABI counts as unknown.
  if (abi != nullptr && index < abi->type_count && abi->types[index].is_removed) return 0;
  return id;
}

extern "C" {

void qv_json__init(qv_json_state_t *s, qv_machine_t *machine, const char *text, uint64_t length) {
  // A string buffer that the state already owns is forgotten here, not freed; one that is to live
  // on must be put aside first. The text is not copied, so it has to outlive the state, and
  // failure_at points into it.
  memset(s, 0, sizeof *s);
  s->machine = machine;
  s->program = machine->program;
  s->start = text;
  s->cursor = text;
  s->end = text + length;
}

void qv_json__finish(qv_json_state_t *s) {
  if (s->string.data != nullptr) qv_free_tls(s->string.data, s->string.capacity);
  // An empty buffer in place of the freed one means that a second call frees nothing.
  s->string = qv_buffer_t{};
}

void qv_json__clear_failure(qv_json_state_t *s) {
  s->failure_at = nullptr;
  s->failure = nullptr;
}

void qv_json__describe_failure(const qv_json_state_t *s, qv_buffer_t *out) {
  if (s->failure_at == nullptr) return;
  qv_buffer__add_cstr(out, s->failure != nullptr ? s->failure : "invalid JSON");
  uint64_t line = 0, column = 0;
  line_and_column(s->start, s->failure_at, &line, &column);
  qv_buffer__add_cstr(out, " at line ");
  add_u64(out, line);
  qv_buffer__add_cstr(out, ", column ");
  add_u64(out, column);
  qv_buffer__add_cstr(out, " (byte ");
  add_u64(out, (uint64_t)(s->failure_at - s->start));
  qv_buffer__add_char(out, ')');
  if (s->failure_at >= s->end) qv_buffer__add_cstr(out, ", at the end of the input");
}

void qv_json__skip_blanks(qv_json_state_t *s) {
  const char *p = s->cursor;
  const char *const e = s->end;
  while (p < e) {
    const uint8_t c = (uint8_t)*p;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      p++;
    } else if (c == 0xc2) {
      // The bytes c2 a0 are the no-break space in UTF-8. Other characters that start with c2 are
      // no blanks and end the skipping.
      if (p + 1 < e && (uint8_t)p[1] == 0xa0) {
        p += 2;
      } else {
        break;
      }
    } else if (c == '/') {
      if (p + 1 == e) {
        p = e;  // a '/' as the last byte is taken as a blank
        break;
      }
      // A line comment stops before its line feed, which the next round takes as a blank. A zero
      // byte ends the comment and then the skipping as well.
      if (p[1] == '/') {
        p += 2;
        while (p < e && *p != '\n' && *p != 0) p++;
      } else if (p[1] == '*') {
        // Closes at a '/' after a '*' that is not the opening one.
        const char *first = p + 3;
        p += 2;
        while (p < e && *p != 0) {
          if (*p == '/' && p >= first && p[-1] == '*') {
            p++;
            break;
          }
          p++;
        }
      } else {
        break;
      }
    } else {
      break;
    }
  }
  s->cursor = p;
}

bool qv_json__match_literal(qv_json_state_t *s, const char *text, uint32_t length) {
  qv_json__skip_blanks(s);
  const char *p = s->cursor;
  if ((uint64_t)(s->end - p) < length || memcmp(p, text, length) != 0) return false;
  if (p + length < s->end) {
    // The literal must not be the start of a longer word: "nullable" does not match "null". At the
    // end of the text no such check is needed.
    const uint8_t next = (uint8_t)p[length];
    if (is_letter(next) || is_digit(next) || next == '_') return false;
  }
  s->cursor = p + length;
  return true;
}

bool qv_json__read_number(qv_json_state_t *s) {
  qv_json__skip_blanks(s);
  s->tag = QV_NULL;
  const char *const begin = s->cursor;
  const char *const e = s->end;
  const char *p = begin;
  if (p == e) return false;
  const uint8_t first = (uint8_t)*p;
  // No failure is recorded when the text does not begin like a number; the caller knows better
  // what it expected there.
  if (!(first == '+' || first == '-' || first == '.' || is_digit(first))) return false;

  bool negative = false;
  if (first == '+' || first == '-') {
    negative = first == '-';
    p++;
    if (p == e) return qv_json__fail(s, begin, "a sign without a number");
  }
  const char *const int_start = p;
  uint64_t magnitude = 0;
  bool wide = false;
  while (p < e && is_digit((uint8_t)*p)) {
    const uint64_t d = (uint64_t)(*p - '0');
    // Tests before multiplying whether another digit fits in 64 bits: 1844674407370955161 can
    // still take a 5, but not a 6. Too many digits are no error yet, because a '.' or an exponent
    // may follow, and a float is made from the digits themselves.
    if (magnitude > (UINT64_MAX - d) / 10)
      wide = true;
    else
      magnitude = magnitude * 10 + d;
    p++;
  }
  const char *const int_end = p;
  const char *frac_start = p, *frac_end = p;
  bool is_float = false;
  if (p < e && *p == '.') {
    p++;
    // ".5" is accepted but "1." is not: at least one digit has to follow the point.
    if (p == e || !is_digit((uint8_t)*p)) return qv_json__fail(s, p, "a digit expected after the decimal point");
    frac_start = p;
    while (p < e && is_digit((uint8_t)*p)) p++;
    frac_end = p;
    is_float = true;
  }
  int64_t exponent = 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    p++;
    if (p == e) return qv_json__fail(s, p, "an exponent without digits");
    bool exp_negative = false;
    if (*p == '-' || *p == '+') {
      exp_negative = *p == '-';
      p++;
    } else if (!is_digit((uint8_t)*p)) {
      return qv_json__fail(s, p, "an exponent takes digits, after an optional '+' or '-'");
    }
    while (p < e && is_digit((uint8_t)*p)) {
      // The exponent stops growing at nine digits, so it cannot overflow. The digits after that
      // are still consumed: 1e99999999999 is read with the exponent 999999999.
      if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
      p++;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }
  if (p < e && (is_letter((uint8_t)*p) || is_digit((uint8_t)*p)))
    return qv_json__fail(s, p, "unexpected character after a number");

  if (!is_float) {
    // The negative side reaches one further: 9223372036854775808 is accepted only with a '-'
    // before it.
    if (wide || magnitude > (negative ? 0x8000000000000000ull : 0x7fffffffffffffffull))
      return qv_json__fail(s, begin, "integer out of the 64-bit range");
    // Subtracting from 0 in unsigned arithmetic gives the two's complement bits, also for the
    // smallest integer, whose magnitude has no positive int64_t.
    s->value = negative ? 0 - magnitude : magnitude;
    s->tag = QV_INT;
  } else {
    uint64_t bits = qv_native__bits_of(qv_decimal__magnitude(int_start, int_end, frac_start, frac_end, p, exponent));
    // The digits are converted without their sign and the sign bit is flipped afterwards, so
    // "-0.0" keeps its sign.
    if (negative) bits ^= 0x8000000000000000ull;
    s->value = bits;
    s->tag = QV_FLOAT;
  }
  // The cursor moves only on success. After a failure it still stands at the first byte of the
  // number.
  s->cursor = p;
  return true;
}

bool qv_json__read_string(qv_json_state_t *s) {
  qv_json__skip_blanks(s);
  const char *const open = s->cursor;
  const char *const e = s->end;
  if (open == e || *open != '"') return false;
  // The decoded text replaces that of the string read before, so a caller must copy what it needs
  // before it reads the next one.
  qv_buffer_t *b = &s->string;
  b->size = 0;
  const char *p = open + 1;
  for (;;) {
    // Bytes up to the next quote or backslash are copied in one piece. They are not checked, so
    // line feeds and other control characters may stand in a string as they are.
    const char *run = p;
    while (p < e && *p != '"' && *p != '\\') p++;
    if (p > run) {
      // The length is tested in 64 bits, before the run's length is narrowed to 32 bits for the
      // copy.
      if ((uint64_t)b->size + (uint64_t)(p - run) > QV_JSON_MAX_STRING)
        return qv_json__fail(s, open, "string too long");
      if (!qv_buffer__try_prepare(b, (uint64_t)(p - run) + 8)) return qv_json__fail(s, open, "out of memory");
      qv_buffer__add_str(b, run, (uint32_t)(p - run));
    }
    if (p == e) return qv_json__fail(s, open, "unterminated string");
    if (*p == '"') break;
    const char *escape = p++;
    if (p == e) return qv_json__fail(s, open, "unterminated string");
    if (b->size >= QV_JSON_MAX_STRING) return qv_json__fail(s, open, "string too long");
    // Eight bytes are enough for one escape, as the longest result is a code point of four UTF-8
    // bytes.
    if (!qv_buffer__try_prepare(b, 8)) return qv_json__fail(s, open, "out of memory");
    const char c = *p++;
    switch (c) {
      case 'a': qv_buffer__add_char(b, 0x07); break;
      case 'b': qv_buffer__add_char(b, 0x08); break;
      case 'f': qv_buffer__add_char(b, 0x0c); break;
      case 'n': qv_buffer__add_char(b, 0x0a); break;
      case 'r': qv_buffer__add_char(b, 0x0d); break;
      case 't': qv_buffer__add_char(b, 0x09); break;
      case 'v': qv_buffer__add_char(b, 0x0b); break;
      case 'u': {
        uint32_t unit = 0;
        if (e - p < 4 || !hex4(p, &unit)) return qv_json__fail(s, escape, "\\u takes four hex digits");
        p += 4;
        uint32_t cp = unit;
        // A low surrogate has meaning only after a high one, which takes its partner along below,
        // so one met here stands alone.
        if (unit >= 0xdc00 && unit <= 0xdfff) return qv_json__fail(s, escape, "lone UTF-16 low surrogate");
        if (unit >= 0xd800 && unit <= 0xdbff) {
          uint32_t low = 0;
          if (e - p < 6 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, &low) || low < 0xdc00 || low > 0xdfff)
            return qv_json__fail(s, escape, "lone UTF-16 high surrogate");
          p += 6;
          cp = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        }
        add_utf8(b, cp);
        break;
      }
      // Other characters stand for themselves. This covers the escaped quote, backslash and slash,
      // and also turns \q into q.
      default: qv_buffer__add_char(b, (uint8_t)c); break;
    }
  }
  // NUL after the bytes, for the lookups that take C text.
  qv_buffer__prepare(b, 0);
  // The NUL is not counted in the size, so the length of the string stays exact.
  b->data[b->size] = 0;
  s->cursor = p + 1;
  return true;
}

bool qv_json__read_ref_hex(qv_json_state_t *s) {
  qv_json__skip_blanks(s);
  const char *p = s->cursor;
  // 18 bytes are the 16 digits and the two quotes. The text is compared raw, so escapes are not
  // decoded here.
  if (s->end - p < 18 || p[0] != '"' || p[17] != '"')
    return qv_json__fail(s, p, "a node reference is a string of 16 lower-case hex digits");
  uint64_t v = 0;
  for (uint32_t k = 0; k < 16; k++) {
    const uint8_t c = (uint8_t)p[1 + k];
    if (!(is_digit(c) || (c >= 'a' && c <= 'f')))
      return qv_json__fail(s, p + 1 + k, "a node reference is a string of 16 lower-case hex digits");
    // digit pair k / 2 is byte k / 2, high nibble first
    const uint32_t shift = 8 * (k / 2) + ((k & 1) ? 0 : 4);
    // The first pair of digits is the lowest byte of the value: a reference that starts with
    // "0102" and goes on with zeros gives 0x0201.
    v |= (uint64_t)hex_value(c) << shift;
  }
  s->value = v;
  s->cursor = p + 18;
  return true;
}

// Reads two more members of an object, in either order, each with a comma before it. The names are
// matched against the raw text, so they must be passed with their quotes. On failure the first
// pair of results may already be set.
bool qv_json__read_number_pair(qv_json_state_t *s, const char *first, const char *second, uint64_t *first_value,
                               uint32_t *first_tag, uint64_t *second_value, uint32_t *second_tag) {
  const uint32_t first_len = (uint32_t)strlen(first);
  const uint32_t second_len = (uint32_t)strlen(second);
  bool have_first = false, have_second = false;
  for (int k = 0; k < 2; k++) {
    if (!qv_json__expect(s, ',')) return qv_json__fail(s, s->cursor, "',' expected");
    bool is_first;
    // A name that was already read is not accepted again, so two successful rounds mean that both
    // members were there once.
    if (!have_first && qv_json__match_literal(s, first, first_len)) {
      is_first = true;
    } else if (!have_second && qv_json__match_literal(s, second, second_len)) {
      is_first = false;
    } else {
      return qv_json__fail(s, s->cursor, k == 0 ? "a member of the type's form expected"
                                                : "the other member of the type's form expected");
    }
    if (!qv_json__expect(s, ':')) return qv_json__fail(s, s->cursor, "':' expected after a member name");
    const char *at = s->cursor;
    if (!qv_json__read_number(s)) return qv_json__fail(s, at, "a number expected");
    if (is_first) {
      *first_value = s->value;
      *first_tag = s->tag;
      have_first = true;
    } else {
      *second_value = s->value;
      *second_tag = s->tag;
      have_second = true;
    }
  }
  return true;
}

// The first byte after the blanks selects the parser. On success the value and tag are in the
// state, and an object's reference belongs to the caller, who has to store or release it. On
// failure value and tag are reset to null.
bool qv_json__parse_value(qv_json_state_t *s) {
  qv_json__skip_blanks(s);
  const char *const begin = s->cursor;
  s->value = 0;
  s->tag = QV_NULL;
  if (begin == s->end) return qv_json__fail(s, begin, "a value expected");
  bool ok = false;
  switch (*begin) {
    case 'n': ok = qv_json__match_literal(s, "null", 4); break;
    case 't':
      ok = qv_json__match_literal(s, "true", 4);
      if (ok) {
        s->value = 1;
        s->tag = QV_BOOL;
      }
      break;
    case 'f':
      ok = qv_json__match_literal(s, "false", 5);
      // The value is already 0 from the reset above, which is false.
      if (ok) s->tag = QV_BOOL;
      break;
    case '"': ok = string_value(s); break;
    case '[': ok = parse_array(s, begin); break;
    case '{': ok = parse_object(s, begin); break;
    default: ok = qv_json__read_number(s); break;
  }
  if (ok) return true;
  qv_json__fail(s, begin, "a value expected");
  // The cursor goes back to where the value should have begun. parse_array relies on this when it
  // looks there for the ']' of an empty array.
  s->cursor = begin;
  s->value = 0;
  s->tag = QV_NULL;
  return false;
}

}  // extern "C"

namespace {

// One value from the start of the text; with `whole`, only blanks and
// comments may follow it.
bool parse_text(qv_machine_t *machine, uint64_t *value, uint32_t *tag, const char *text, uint64_t length,
                bool ignore_types, qv_buffer_t *report, bool whole) {
  qv_json_state_t s;
  qv_json__init(&s, machine, text, length);
  s.ignore_types = ignore_types ? 1 : 0;
  bool ok = qv_json__parse_value(&s);
  if (ok && whole) {
    qv_json__skip_blanks(&s);
    if (s.cursor < s.end) {
      // The value itself was parsed well, but the call is going to fail, so its reference must be
      // given up here.
      qv_json__release(machine, s.value, s.tag);
      // An older record further on in the text would win over the new message, so it is removed
      // first.
      qv_json__clear_failure(&s);
      ok = qv_json__fail(&s, s.cursor, "text after the value");
    }
  }
  if (ok) {
    *value = s.value;
    *tag = s.tag;
  } else {
    *value = 0;
    *tag = QV_NULL;
    if (report != nullptr) qv_json__describe_failure(&s, report);
  }
  qv_json__finish(&s);
  return ok;
}

}  // namespace

extern "C" {

bool qv_io_json__parse_str_report(qv_machine_t *machine, uint64_t *value, uint32_t *tag, const char *text,
                                  uint64_t length, bool ignore_types, qv_buffer_t *report) {
  return parse_text(machine, value, tag, text, length, ignore_types, report, true);
}

}  // extern "C"

bool qv_io_json__parse_start_report(qv_machine_t *machine, uint64_t *value, uint32_t *tag, const char *text,
                                    uint64_t length, bool ignore_types, qv_buffer_t *report) {
  return parse_text(machine, value, tag, text, length, ignore_types, report, false);
}

extern "C" {

bool qv_io_json__parse_str(qv_machine_t *machine, uint64_t *value, uint32_t *tag, const char *text,
                           uint64_t length) {
  return qv_io_json__parse_str_report(machine, value, tag, text, length, false, nullptr);
}

bool qv_io_json__parse_file(int fd, qv_machine_t *machine, uint64_t *value, uint32_t *tag, qv_buffer_t *buffer) {
  *value = 0;
  *tag = QV_NULL;
  buffer->size = 0;
  // The size is found by seeking, so the descriptor must allow that; a pipe gives false. The file
  // is read from its start, whatever the position was before.
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
  // Tested before the size is narrowed to 32 bits for the buffer.
  if ((uint64_t)size >= QV_JSON_MAX_STRING) return false;
  qv_buffer__prepare(buffer, (uint32_t)size);
  // Large files come in more than one read.
  uint64_t got = 0;
  while (got < (uint64_t)size) {
    const ssize_t n = read(fd, buffer->data + got, (size_t)((uint64_t)size - got));
    // A read interrupted by a signal is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before the expected size means that the file became shorter in the meantime. The
    // buffer's size is still 0 then, so a partial text does not show.
    if (n <= 0) return false;
    got += (uint64_t)n;
  }
  buffer->size = (uint32_t)size;
  return qv_io_json__parse_str(machine, value, tag, (const char *)buffer->data, buffer->size);
}

}  // extern "C"
