// Typed JSON: the forms that follow a "_type" member (node references,
// duration, geo, non-finite floats, time, Date, tuples, enum values, native
// data, plain objects), the conversion of a Map whose "_type" came later, and the
// alignment of numbers to declared field types.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "cli/globals.h"
#include "foundation/bytes.h"
#include "lib/core/calendar.h"
#include "lib/core/date.h"
#include "lib/core/native.h"
#include "lib/core/tz_db.h"
#include "lib/io/json_reader.h"
#include "qv/abi.h"
#include "qv/core_types.h"
#include "qv/geohash.h"
#include "qv/map.h"
#include "qv/memory.h"
#include "qv/morton.h"
#include "qv/render.h"
#include "qv/string.h"

namespace {

// Typed values arrive here by two paths. On the text path qv_json__parse_typed picks a form from
// the type id, and the form reads on from the state's cursor and leaves its result in state->value
// and state->tag. On the Map path qv_json__convert_type_object builds the value from entries that
// are already parsed, and some types take other member names there than in the text. Both paths
// share the lane, microsecond and alignment helpers. The text path has one string buffer,
// state->string, so a member name must be resolved or compared before the next value is read.
constexpr char kNativeMessage[] =
    "native type can't be loaded, this JSON has probably not be issued with JsonWriter configured with "
    "native_binary as true, type:";

// ---- the special core types ----

// The value tag of a core type read through a special form; 0 for other
// types. Nodes 5 to 9, float 4, geo 10, time 11, duration 12, tuples 16
// to 24.
uint32_t special_tag(uint32_t type_id) {
  struct Entry {
    const uint32_t *id;
    uint32_t tag;
  };
  // The table holds the addresses of the id variables, so each call compares against the ids as
  // they stand at that moment.
  static const Entry kSpecial[] = {
      {&qv_core_node, QV_NODE},   {&qv_core_nodeTime, QV_NODE_TIME}, {&qv_core_nodeIndex, QV_NODE_INDEX},
      {&qv_core_nodeList, QV_NODE_LIST}, {&qv_core_nodeGeo, QV_NODE_GEO}, {&qv_core_float, QV_FLOAT},
      {&qv_core_geo, QV_GEO},     {&qv_core_time, QV_TIME},          {&qv_core_duration, QV_DURATION},
      {&qv_core_ti2d, QV_TI2D},   {&qv_core_ti3d, QV_TI3D},          {&qv_core_ti4d, QV_TI4D},
      {&qv_core_ti5d, QV_TI5D},   {&qv_core_ti6d, QV_TI6D},          {&qv_core_ti10d, QV_TI10D},
      {&qv_core_tf2d, QV_TF2D},   {&qv_core_tf3d, QV_TF3D},          {&qv_core_tf4d, QV_TF4D},
  };
  // An id of 0 is skipped, which keeps a type_id of 0 from matching an entry that has no type.
  for (const Entry &e : kSpecial)
    if (*e.id != 0 && *e.id == type_id) return e.tag;
  return 0;
}

// This and the tuple test below are range checks, so they hold only while the node tags and the
// tuple tags each stay consecutive.
inline bool is_node_tag(uint32_t tag) { return tag >= QV_NODE && tag <= QV_NODE_GEO; }
inline bool is_tuple_tag(uint32_t tag) { return tag >= QV_TI2D && tag <= QV_TF4D; }

// The lane layout of a tuple tag: N lanes of W bits.
struct tuple_layout {
  // In every layout lanes * width is at most 64 (3 * 21 = 63, 10 * 6 = 60), so a whole tuple fits
  // one value word.
  uint32_t lanes;
  uint32_t width;
  bool is_float;
  double limit;  // float lanes: the largest magnitude a lane takes
};

// The default case answers for QV_TF4D, so callers check is_tuple_tag first; another tag would get
// that layout too.
tuple_layout layout_of(uint32_t tag) {
  switch (tag) {
    case QV_TI2D: return {2, 32, false, 0};
    case QV_TI3D: return {3, 21, false, 0};
    case QV_TI4D: return {4, 16, false, 0};
    case QV_TI5D: return {5, 12, false, 0};
    case QV_TI6D: return {6, 10, false, 0};
    case QV_TI10D: return {10, 6, false, 0};
    case QV_TF2D: return {2, 32, true, 3.4028234663852886e38};
    case QV_TF3D: return {3, 21, true, 3.4028234663852886e38};
    default: return {4, 16, true, 65504.0};
  }
}

// One lane of a tuple from a number: integer lanes hold the value plus
// 2^(W-1), float lanes the top W bits of the float32 pattern with the top
// bit flipped. False when the number does not fit the lane.
bool tuple_lane(const tuple_layout &l, uint64_t value, uint32_t tag, uint64_t *lane) {
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; the layouts above stop at
  // 32 bits.
  const uint64_t mask = l.width == 64 ? ~0ull : ((1ull << l.width) - 1);
  if (!l.is_float) {
    int64_t x = 0;
    if (!qv_json__to_i64(value, tag, &x)) return false;
    // With W = 6 the bias is 32: the lane takes -32 to 31, stored as 0 to 63, so -1 becomes 31.
    const int64_t bias = (int64_t)1 << (l.width - 1);
    if (x < -bias || x > bias - 1) return false;
    *lane = (uint64_t)(x + bias) & mask;
    return true;
  }
  double x;
  if (tag == QV_INT)
    x = (double)(int64_t)value;
  else if (tag == QV_FLOAT)
    x = qv_native__f64_of(value);
  else
    return false;
  // NaN and the infinities are refused before the narrowing to float, whose own result is tested
  // again below.
  if (!std::isfinite(x)) return false;
  // The lane holds the float nearest to the number: the shortest digits of
  // the largest float, as a lane is written, read as a double a little
  // above it.
  const float f = (float)x;
  if (!std::isfinite(f) || std::fabs((double)f) > l.limit) return false;
  // The shift drops the low 32 - W bits of the pattern, and adding the top bit under the mask
  // flips it. With W = 16, 1.0 is 0x3f800000, gives 0x3f80 and is stored as 0xbf80; -1.0 gives
  // 0xbf80, whose carry is masked off, leaving 0x3f80.
  uint32_t bits;
  memcpy(&bits, &f, sizeof bits);
  *lane = (((uint64_t)bits >> (32 - l.width)) + (1ull << (l.width - 1))) & mask;
  return true;
}

// Expects lanes already biased and masked by tuple_lane, x0 first. Two full 32-bit lanes take the
// join of their own; every other layout is interleaved by lane count and width.
uint64_t tuple_pack(const tuple_layout &l, const uint64_t *lanes) {
  if (l.lanes == 2 && l.width == 32) return qv_morton__join2((uint32_t)lanes[0], (uint32_t)lanes[1]);
  return qv_morton__interleave64(lanes, l.lanes, l.width);
}

// The lane index of a member name "x0" to "x9" below `lanes`; -1 otherwise.
int tuple_member(const uint8_t *name, uint32_t length, uint32_t lanes) {
  // The length is tested first, so the two bytes are read only when they exist. With three lanes
  // "x2" gives 2, while "x3" and "x10" give -1.
  if (length != 2 || name[0] != 'x' || name[1] < '0' || name[1] > '9') return -1;
  const uint32_t k = (uint32_t)(name[1] - '0');
  return k < lanes ? (int)k : -1;
}

// seconds * 1,000,000 + microseconds without overflow.
bool join_micros(int64_t seconds, int64_t micros, uint64_t *out) {
  // Both the product and the sum are checked, and *out is written only on success. The parts may
  // differ in sign: -1 second and 500000 microseconds give -500000.
  int64_t v;
  if (__builtin_mul_overflow(seconds, (int64_t)1000000, &v) || __builtin_add_overflow(v, micros, &v)) return false;
  *out = (uint64_t)v;
  return true;
}

// Any tag but QV_FLOAT is taken as an integer, so callers must already know that the value is a
// number.
inline double number_f64(uint64_t value, uint32_t tag) {
  return tag == QV_FLOAT ? qv_native__f64_of(value) : (double)(int64_t)value;
}

// ---- steps shared by the typed forms ----

inline bool name_is(const qv_json_state_t *s, const char *name) {
  // Compares by length and bytes, so a name that merely starts with `name` does not match. The
  // answer is about the buffer's present content, which the next string read replaces.
  const size_t n = strlen(name);
  return s->string.size == n && memcmp(s->string.data, name, n) == 0;
}

// Records a failure at the cursor (after blanks).
bool bad(qv_json_state_t *s, const char *reason) {
  // Blanks are skipped so that the report points at the offending byte. The result is false like
  // that of qv_json__fail, which lets callers return it directly.
  qv_json__skip_blanks(s);
  return qv_json__fail(s, s->cursor, reason);
}

// `,` "name" `:` of a form's fixed member.
bool fixed_member(qv_json_state_t *s, const char *quoted_name) {
  // The name is matched with its quotes as a literal, so a form built on this takes its member at
  // this exact place and no other member before it.
  if (!qv_json__expect(s, ',')) return bad(s, "',' expected");
  if (!qv_json__match_literal(s, quoted_name, (uint32_t)strlen(quoted_name)))
    return bad(s, "a member of the type's form expected");
  if (!qv_json__expect(s, ':')) return bad(s, "':' expected after a member name");
  return true;
}

// Unlike next_member, this takes neither a trailing ',' nor further members: the forms ending here
// are closed lists.
bool close_form(qv_json_state_t *s) { return qv_json__expect(s, '}') || bad(s, "'}' expected"); }

// The next member of a member list. True: its name is in state->string
// and the cursor is after its ':'. False with *ended set: the list closed
// ('}' consumed, also after a trailing ','); false without it: a syntax
// error, recorded.
bool next_member(qv_json_state_t *s, bool *ended) {
  *ended = false;
  // Tried before the comma so that an object holding nothing but "_type" is a valid, empty list.
  if (qv_json__expect(s, '}')) {
    *ended = true;
    return false;
  }
  // The first member needs its comma too, because the cursor starts right after the "_type"
  // string: for {"_type":"T","a":1} the list begins at ,"a".
  if (!qv_json__expect(s, ',')) return bad(s, "',' or '}' expected");
  if (qv_json__expect(s, '}')) {
    *ended = true;
    return false;
  }
  // Kept because a failed string read may have moved the cursor; the failure is reported where the
  // name should begin.
  const char *at = s->cursor;
  if (!qv_json__read_string(s)) return qv_json__fail(s, at, "a member name (a string) expected");
  if (!qv_json__expect(s, ':')) return bad(s, "':' expected after a member name");
  return true;
}

// ---- the forms ----

bool node_form(qv_json_state_t *s, uint32_t tag) {
  // All the node tags share this one form; the tag passed in is what tells the results apart.
  if (!fixed_member(s, "\"ref\"") || !qv_json__read_ref_hex(s) || !close_form(s)) return false;
  s->tag = tag;  // the value was left by qv_json__read_ref_hex
  return true;
}

bool duration_form(qv_json_state_t *s) {
  // Both numbers may be floats, and each is truncated before they are joined: "s" 2.9 with "us" 5
  // gives 2000005. The range is checked only after the '}' has been read.
  uint64_t sv = 0, uv = 0;
  uint32_t st = 0, ut = 0;
  if (!qv_json__read_number_pair(s, "\"s\"", "\"us\"", &sv, &st, &uv, &ut) || !close_form(s)) return false;
  int64_t seconds, micros;
  uint64_t v;
  if (!qv_json__to_i64(sv, st, &seconds) || !qv_json__to_i64(uv, ut, &micros) || !join_micros(seconds, micros, &v))
    return bad(s, "duration out of range");
  s->value = v;
  s->tag = QV_DURATION;
  return true;
}

bool geo_form(qv_json_state_t *s) {
  // Either number may be an integer or a float; both are widened to double before the two are
  // packed into one geohash value.
  uint64_t lat = 0, lng = 0;
  uint32_t lat_tag = 0, lng_tag = 0;
  if (!qv_json__read_number_pair(s, "\"lat\"", "\"lng\"", &lat, &lat_tag, &lng, &lng_tag) || !close_form(s))
    return false;
  s->value = qv_core_geohash__encode(number_f64(lat, lat_tag), number_f64(lng, lng_tag));
  s->tag = QV_GEO;
  return true;
}

bool float_form(qv_json_state_t *s) {
  if (!fixed_member(s, "\"v\"")) return false;
  // The infinities become the largest finite doubles, not IEEE infinities, so an isinf test on the
  // result is false. The literal lengths count both quotes. An ordinary number is refused here.
  uint64_t v;
  if (qv_json__match_literal(s, "\"NaN\"", 5))
    v = 0x7ff8000000000000ull;
  else if (qv_json__match_literal(s, "\"-Infinity\"", 11))
    v = qv_native__bits_of(-DBL_MAX);
  else if (qv_json__match_literal(s, "\"Infinity\"", 10))
    v = qv_native__bits_of(DBL_MAX);
  else
    return bad(s, "\"NaN\", \"Infinity\" or \"-Infinity\" expected");
  if (!close_form(s)) return false;
  s->value = v;
  s->tag = QV_FLOAT;
  return true;
}

// The members of the time and Date forms: "iso" (an ISO 8601 text, read
// at once since the string buffer is reused), "tz" (a core.TimeZone),
// "epoch" and "us" (numbers, for time only); any other member is parsed
// and dropped.
struct iso_members {
  // Each flag says whether its value below was given; zone, epoch and micros mean nothing while
  // their flag is false, since 0 is also a possible value.
  bool have_iso = false, have_tz = false, have_epoch = false, have_micros = false;
  qv_tm_t fields{};
  qv_tz_offset_t offset{0, 0, 0};
  uint32_t zone = 0;
  int64_t epoch = 0, micros = 0;
};

// With `numbers` false, "us" and "epoch" fall to OTHER and are dropped like any unknown member.
// True means the list was closed properly; which members are required is left to the caller.
bool read_iso_members(qv_json_state_t *s, iso_members *out, bool numbers) {
  bool ended = false;
  while (next_member(s, &ended)) {
    const char *at = s->cursor;
    if (name_is(s, "iso")) {
      if (!qv_json__read_string(s)) return qv_json__fail(s, at, "an ISO 8601 text (a string) expected");
      // Both are cleared first so that a repeated "iso" keeps nothing, such as an offset, from the
      // earlier text.
      out->fields = qv_tm_t{};
      out->offset = qv_tz_offset_t{0, 0, 0};
      if (!qv_core_time__parse_iso((const char *)s->string.data, s->string.size, &out->fields, &out->offset))
        return qv_json__fail(s, at, "an ISO 8601 date or time expected");
      out->have_iso = true;
      continue;
    }
    // The name is classified before its value is parsed, because parsing may overwrite
    // state->string, where the name lies.
    enum { OTHER, TZ, US, EPOCH } which = name_is(s, "tz")                ? TZ
                                          : numbers && name_is(s, "us")    ? US
                                          : numbers && name_is(s, "epoch") ? EPOCH
                                                                           : OTHER;
    if (!qv_json__parse_value(s)) return false;
    const uint64_t v = s->value;
    const uint32_t t = s->tag;
    switch (which) {
      case TZ:
        // An enum value carries its type id in the low 32 bits and the field index in the high 32,
        // as enum_form packs it. The check for 0 refuses every "tz" while the program has no
        // TimeZone type.
        if (t != QV_ENUM || qv_core_TimeZone == 0 || (uint32_t)v != qv_core_TimeZone) {
          qv_json__release(s->machine, v, t);
          return qv_json__fail(s, at, "\"tz\" takes a core.TimeZone value");
        }
        out->zone = (uint32_t)(v >> 32);
        out->have_tz = true;
        break;
      case US:
      case EPOCH: {
        int64_t x;
        // Success means the value was a number, which holds no reference; only the failing path
        // can have an object to release.
        if (!qv_json__to_i64(v, t, &x)) {
          qv_json__release(s->machine, v, t);
          return qv_json__fail(s, at, "a number in range expected");
        }
        if (which == US) {
          out->micros = x;
          out->have_micros = true;
        } else {
          out->epoch = x;
          out->have_epoch = true;
        }
        break;
      }
      default: qv_json__release(s->machine, v, t); break;
    }
  }
  // next_member also returns false on a syntax error, and only `ended` tells that apart from the
  // closing '}'.
  return ended;
}

bool time_form(qv_json_state_t *s) {
  iso_members mm;
  if (!read_iso_members(s, &mm, true)) return false;
  uint64_t v;
  // "iso" wins over "epoch" and "us", which are then read but not used. In the same way "tz" is
  // not used when the text carries its own offset.
  if (mm.have_iso) {
    // The text's own offset names the instant; without one the text is a
    // wall clock in the given zone (a time in a gap takes the converter's
    // answer).
    int64_t seconds;
    if (mm.offset.present) {
      // The offset is added field by field, so an hour can leave its usual range (23 plus 2 is 25)
      // and goes to qv_mktime_safe like that.
      mm.fields.hour += mm.offset.hours;
      mm.fields.min += mm.offset.minutes;
      seconds = qv_mktime_safe(&mm.fields);
    } else {
      if (!mm.have_tz) return bad(s, "core.time with \"iso\" and no offset takes \"tz\"");
      qv_dtz_time_zone_to_utc(mm.zone, qv_mktime_safe(&mm.fields), &seconds, nullptr);
    }
    if (!join_micros(seconds, mm.fields.us, &v)) return bad(s, "time out of range");
  } else {
    // Both are required here, while the Map conversion takes a missing one as 0.
    if (!mm.have_epoch || !mm.have_micros) return bad(s, "core.time takes \"epoch\" and \"us\"");
    if (!join_micros(mm.epoch, mm.micros, &v)) return bad(s, "time out of range");
  }
  s->value = v;
  s->tag = QV_TIME;
  return true;
}

bool date_form(qv_json_state_t *s) {
  iso_members mm;
  if (!read_iso_members(s, &mm, false)) return false;
  if (!mm.have_iso) return bad(s, "core.Date takes \"iso\"");
  // Without "tz" the date takes the global time zone; core.time instead refuses a text that has
  // neither an offset nor a "tz".
  const uint32_t zone = mm.have_tz ? mm.zone : (uint32_t)qv_global_tz;
  qv_object_t *date = nullptr;
  switch (qv_core_date__from_iso_fields(&mm.fields, &mm.offset, zone, &date)) {
    case QV_DATE_OK: break;
    case QV_DATE_IN_GAP:
      // An illegal date also raises an error on the machine, so it is more than a failed parse;
      // the other failures are only recorded in the state.
      qv_machine__error(s->machine, QV_ERROR_WRONG_PARAMS, "illegal date");
      return bad(s, "illegal date");
    default: return bad(s, "out of memory");
  }
  s->value = (uint64_t)(uintptr_t)date;
  s->tag = QV_OBJECT;
  return true;
}

bool tuple_form(qv_json_state_t *s, uint32_t tag) {
  const tuple_layout l = layout_of(tag);
  uint64_t lanes[10] = {0};
  // One bit per lane: it refuses a lane given twice and shows at the end whether all came. Three
  // lanes need 7, so x0 and x2 alone give 5 and fail. The order of the members is free.
  uint32_t seen = 0;
  bool ended = false;
  while (next_member(s, &ended)) {
    // The index is taken before the number is read, while the name is still in state->string.
    const int k = tuple_member(s->string.data, s->string.size, l.lanes);
    if (k < 0 || (seen & (1u << k)) != 0) return bad(s, "a lane member x0, x1, ... of the tuple expected");
    const char *at = s->cursor;
    if (!qv_json__read_number(s) || !tuple_lane(l, s->value, s->tag, &lanes[k]))
      return qv_json__fail(s, at, "a number that fits the tuple's lane expected");
    seen |= 1u << k;
  }
  if (!ended) return false;
  if (seen != (1u << l.lanes) - 1) return bad(s, "every lane of the tuple expected");
  s->value = tuple_pack(l, lanes);
  s->tag = tag;
  return true;
}

bool enum_form(qv_json_state_t *s, const qv_program_type_t *t) {
  if (!fixed_member(s, "\"field\"")) return false;
  const char *at = s->cursor;
  if (!qv_json__read_string(s)) return bad(s, "the value's name (a string) expected");
  // Symbol 0 means that the program does not know the name at all, so no field can carry it. The
  // failure is placed at the start of the name, not after it.
  const uint32_t symbol = qv_program__resolve_symbol(s->program, s->string.data, s->string.size);
  uint32_t index = 0;
  if (symbol == 0 || !qv_program__resolve_static_field(t, symbol, &index))
    return qv_json__fail(s, at, "no value of the enum has that name");
  if (!close_form(s)) return false;
  // The field index goes in the high half and the type id in the low half: index 3 of type 40 is 3
  // * 2^32 + 40.
  s->value = (uint64_t)index << 32 | t->id;
  s->tag = QV_ENUM;
  return true;
}

bool native_failure(qv_json_state_t *s, const qv_program_type_t *t, const char *at) {
  // The message ends in "type:" and the type's name is appended to it, so these two calls must
  // keep their order.
  qv_machine__error(s->machine, QV_ERROR_WRONG_PARAMS, kNativeMessage);
  qv_buffer__add_symbol(&s->machine->error_msg, t->name, s->program);
  return qv_json__fail(s, at, "native data that its type cannot load");
}

bool native_form(qv_json_state_t *s, const qv_program_type_t *t) {
  if (!fixed_member(s, "\"data\"")) return false;
  const char *at = s->cursor;
  if (!qv_json__read_string(s)) return bad(s, "the native data (a string of hex digits) expected");
  if (!close_form(s)) return false;
  const uint32_t n = s->string.size;
  // Two digits make a byte, so an odd count is refused, and at least one byte must follow the ABI
  // header. A type without a load function cannot be read at all.
  if ((n & 1) != 0 || n / 2 <= sizeof(qv_abi_header_t) || t->header.load == nullptr) return native_failure(s, t, at);
  // Every digit is checked before the decoding, whose outcome is not tested. Setting bit 0x20
  // folds the case, so 'A' is tested as 'a'.
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t c = s->string.data[i];
    if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) return native_failure(s, t, at);
  }
  const uint32_t size = n / 2;
  uint8_t *bytes = (uint8_t *)qv_malloc_tls(size);
  if (bytes == nullptr) return qv_json__fail(s, at, "out of memory");
  qv_common__hex2bin(bytes, (const char *)s->string.data, n);
  // The major version is the first two bytes, low byte first: 02 01 reads as 0x0102.
  const uint16_t major = (uint16_t)(bytes[0] | bytes[1] << 8);
  // This start value stands when the major version differs: load is then not called and the data
  // is reported as not loadable.
  qv_type_t tag = QV_DECODE_FAILED;
  qv_slot_t slot;
  slot.u = 0;
  if (major == QV_ABI_MAJOR) {
    // The stream is only a view of the decoded bytes past the header. It owns nothing, so the
    // bytes must live until load returns.
    qv_buffer_t stream{};
    stream.data = bytes + sizeof(qv_abi_header_t);
    stream.capacity = size - (uint32_t)sizeof(qv_abi_header_t);
    stream.size = stream.capacity;
    stream.cursor = stream.data;
    tag = t->header.load(&slot, nullptr, &stream, s->machine);
  }
  // Freed before the result is examined, so success and failure both give the buffer back, with
  // the size it was allocated with.
  qv_free_tls(bytes, size);
  if (tag != QV_OBJECT || slot.o == nullptr) {
    if (tag == QV_OBJECT && slot.o != nullptr) qv_object__un_mark(slot.o, s->machine);
    return native_failure(s, t, at);
  }
  s->value = slot.u;
  s->tag = QV_OBJECT;
  return true;
}

bool plain_form(qv_json_state_t *s, const qv_program_type_t *t) {
  // The new object belongs to this function until it is handed over in state->value; any exit
  // before that must give it up.
  qv_object_t *obj = qv_object__create(t);
  if (obj == nullptr) return bad(s, "the type's objects cannot be created");
  bool ended = false;
  while (next_member(s, &ended)) {
    // The field is resolved first because parsing the value may overwrite the name. An unknown
    // name is not an error: its value is still parsed, to move the cursor past it, and then
    // released.
    const uint32_t symbol = qv_program__resolve_symbol(s->program, s->string.data, s->string.size);
    uint32_t field = 0;
    const bool is_field = symbol != 0 && qv_program__resolve_field(t, symbol, &field);
    const char *at = s->cursor;
    if (!qv_json__parse_value(s)) break;
    uint64_t v = s->value;
    uint32_t tag = s->tag;
    if (!is_field) {
      qv_json__release(s->machine, v, tag);
      continue;
    }
    // Numbers and Map keys are brought to the declared type before the store, because the field
    // may refuse a value as it was parsed, such as an integer for a float field.
    qv_json__align_number(t->fields.table.data[field].tag, &v, &tag, s->machine);
    qv_json__align_keys(s->machine, v, tag, t->fields.table.data[field].s_type);
    const bool stored = qv_object__set_at(obj, field, v, (qv_type_t)tag, s->machine);
    // The parse's own reference is given up whether or not the field took the value, so this must
    // come after the store. A String that was aligned to a char was released already and now has a
    // char tag.
    qv_json__release(s->machine, v, tag);
    if (!stored) {
      qv_json__fail(s, at, "the field does not take this value");
      break;
    }
  }
  // Both breaks leave `ended` false, so a bad value, a refused store and a syntax error all
  // release the half-filled object here.
  if (!ended) {
    qv_object__un_mark(obj, s->machine);
    return false;
  }
  s->value = (uint64_t)(uintptr_t)obj;
  s->tag = QV_OBJECT;
  return true;
}

// ---- the Map conversion ----

// The String held by a value, or null.
const qv_core_string_t *string_of(uint64_t v, uint32_t tag) {
  // The pointer returned is borrowed: it is good only while the value's owner keeps its reference.
  if (tag != QV_OBJECT || v == 0) return nullptr;
  const qv_object_t *o = (const qv_object_t *)(uintptr_t)v;
  return qv_core_string__is(o) && qv_core_String != 0 ? (const qv_core_string_t *)(const void *)o : nullptr;
}

inline bool text_is(const qv_core_string_t *k, const char *name) {
  const size_t n = strlen(name);
  return k->length == n && memcmp(k->bytes, name, n) == 0;
}

// Walks the entries that take part in a conversion: String keys other
// than "_type".
template <typename Visit>
bool each_member(qv_object_t *map, Visit visit) {
  const qv_core_map_t *m = (const qv_core_map_t *)(const void *)map;
  // Walks every slot of the table; a null key tag marks an empty one. Keys that are not Strings
  // are passed over, not refused. A Map with no members left gives true, so callers that need one
  // must check for it themselves.
  for (uint32_t i = 0; i < m->capacity; i++) {
    const qv_core_map_entry_t &e = m->entries[i];
    if (e.key_tag == QV_NULL) continue;
    const qv_core_string_t *k = string_of(e.key, e.key_tag);
    if (k == nullptr || text_is(k, "_type")) continue;
    if (!visit(k, e.value, e.value_tag)) return false;
  }
  return true;
}

// The two numbers named `a` and `b` (0 when absent); any other member fails.
bool member_pair(qv_object_t *map, const char *a, const char *b, uint64_t *va, uint32_t *ta, uint64_t *vb,
                 uint32_t *tb) {
  *va = *vb = 0;
  *ta = *tb = QV_INT;
  // A member that is absent keeps the integer 0 set above: a core.time Map with only "epoch" 5
  // becomes 5 seconds and 0 microseconds. A value that is not a number fails the whole pair.
  return each_member(map, [&](const qv_core_string_t *k, uint64_t v, uint32_t t) {
    if (t != QV_INT && t != QV_FLOAT) return false;
    if (text_is(k, a)) {
      *va = v;
      *ta = t;
    } else if (text_is(k, b)) {
      *vb = v;
      *tb = t;
    } else {
      return false;
    }
    return true;
  });
}

bool convert_tuple(qv_object_t *map, uint32_t tag, uint64_t *value) {
  const tuple_layout l = layout_of(tag);
  uint64_t lanes[10] = {0};
  // Only completeness is tested with this mask. Unlike the text form, there is no check for a lane
  // that comes twice.
  uint32_t seen = 0;
  const bool ok = each_member(map, [&](const qv_core_string_t *k, uint64_t v, uint32_t t) {
    const int i = tuple_member((const uint8_t *)k->bytes, k->length, l.lanes);
    if (i < 0 || !tuple_lane(l, v, t, &lanes[i])) return false;
    seen |= 1u << i;
    return true;
  });
  if (!ok || seen != (1u << l.lanes) - 1) return false;
  *value = tuple_pack(l, lanes);
  return true;
}

// The alignment step; a String aligned to a char is released only when
// `release_string` is set (the conversion leaves the Map's own reference).
void align(uint32_t declared, uint64_t *value, uint32_t *tag, qv_machine_t *machine, bool release_string) {
  // Pairs of types not handled here leave value and tag as they are, and the store into the field
  // decides about them.
  if (declared == QV_FLOAT && *tag == QV_INT) {
    *value = qv_native__bits_of((double)(int64_t)*value);
    *tag = QV_FLOAT;
  } else if (declared == QV_INT && *tag == QV_FLOAT) {
    const double x = qv_native__f64_of(*value) + 0.5;
    // Outside the integer range (or NaN) the float stays, for the field to refuse.
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
      *value = (uint64_t)(int64_t)x;
      *tag = QV_INT;
    }
  } else if (declared == QV_CHAR) {
    // Only a String of exactly one byte becomes a char; an empty or longer one stays a String.
    const qv_core_string_t *str = string_of(*value, *tag);
    if (str != nullptr && str->length == 1) {
      // The byte is copied out first, since giving up the reference may free the String.
      const uint8_t c = (uint8_t)str->bytes[0];
      if (release_string) qv_object__un_mark((qv_object_t *)(uintptr_t)*value, machine);
      *value = c;
      *tag = QV_CHAR;
    }
  }
}

}  // namespace

// `type_id` indexes the type table unchecked, so it must be a valid id. The special forms and Date
// come before the type's own flags, so such a type is read by its form even when it is also
// flagged primitive, abstract or native.
bool qv_json__parse_typed(qv_json_state_t *s, uint32_t type_id) {
  const qv_program_type_t *t = &s->program->types.data[type_id];
  const uint32_t tag = special_tag(type_id);
  if (is_node_tag(tag)) return node_form(s, tag);
  if (is_tuple_tag(tag)) return tuple_form(s, tag);
  switch (tag) {
    case QV_DURATION: return duration_form(s);
    case QV_GEO: return geo_form(s);
    case QV_FLOAT: return float_form(s);
    case QV_TIME: return time_form(s);
    default: break;
  }
  if (qv_core_Date != 0 && type_id == qv_core_Date) return date_form(s);
  if (t->is_enum) return enum_form(s, t);
  if (t->is_primitive || t->is_abstract) return bad(s, "values of this type are not read from JSON");
  if (t->is_native) return native_form(s, t);
  return plain_form(s, t);
}

extern "C" {

void qv_json__align_number(uint32_t declared_tag, uint64_t *value, uint32_t *tag, qv_machine_t *machine) {
  // The caller owns the parsed value's reference, so a String replaced by its char is released
  // here.
  align(declared_tag, value, tag, machine, true);
}

// Builds the value from the Map's entries and never releases the Map, which stays with the caller
// either way. *value and *tag are written only on success, so after false the caller can go on
// using the Map as it was passed.
bool qv_json__convert_type_object(qv_machine_t *machine, qv_object_t *map, uint32_t type_id, uint64_t *value,
                                  uint32_t *tag) {
  const qv_program_t *program = machine->program;
  // Id 0 names no type, and an id past the table would read outside it.
  if (type_id == 0 || type_id >= program->types.size) return false;
  const qv_program_type_t *t = &program->types.data[type_id];
  const uint32_t special = special_tag(type_id);
  uint64_t a = 0, b = 0;
  uint32_t ta = 0, tb = 0;
  if (is_node_tag(special)) {
    // The Map path takes a node as two numbers, not as the hex "ref" of the text form. Block 3 and
    // slot 5 give 3 * 4096 + 5 = 12293.
    int64_t block, off;
    if (!member_pair(map, "block", "off", &a, &ta, &b, &tb) || !qv_json__to_i64(a, ta, &block) ||
        !qv_json__to_i64(b, tb, &off))
      return false;
    // a handle is a block id below 2^52 and a slot below 4096
    if (block < 0 || block >= (int64_t)1 << 52 || off < 0 || off >= 4096) return false;
    *value = (uint64_t)block << 12 | (uint64_t)off;
    *tag = special;
    return true;
  }
  if (is_tuple_tag(special)) {
    if (!convert_tuple(map, special, value)) return false;
    *tag = special;
    return true;
  }
  switch (special) {
    case QV_DURATION: {
      // Here "us" is the whole duration and the only member accepted, "s" included among those
      // refused; a Map without it gives 0.
      int64_t us = 0;
      const bool ok = each_member(map, [&](const qv_core_string_t *k, uint64_t v, uint32_t vt) {
        return text_is(k, "us") && qv_json__to_i64(v, vt, &us);
      });
      if (!ok) return false;
      *value = (uint64_t)us;
      *tag = QV_DURATION;
      return true;
    }
    case QV_TIME: {
      // Only the numeric members are taken here: an "iso" or "tz" entry makes the conversion fail.
      int64_t epoch, us;
      if (!member_pair(map, "epoch", "us", &a, &ta, &b, &tb) || !qv_json__to_i64(a, ta, &epoch) ||
          !qv_json__to_i64(b, tb, &us) || !join_micros(epoch, us, value))
        return false;
      *tag = QV_TIME;
      return true;
    }
    case QV_GEO:
      if (!member_pair(map, "lat", "lng", &a, &ta, &b, &tb)) return false;
      *value = qv_core_geohash__encode(number_f64(a, ta), number_f64(b, tb));
      *tag = QV_GEO;
      return true;
    // The non-finite floats are read only from the text form.
    case QV_FLOAT: return false;
    default: break;
  }
  // A Date is read from its form only: it has no fields to convert.
  if (qv_core_Date != 0 && type_id == qv_core_Date) return false;
  if (t->is_enum) {
    // Needed beside `ok`, because a Map without members passes the walk and never looks a value
    // up.
    bool found = false;
    uint32_t index = 0;
    const bool ok = each_member(map, [&](const qv_core_string_t *k, uint64_t v, uint32_t vt) {
      const qv_core_string_t *name = string_of(v, vt);
      if (!text_is(k, "field") || name == nullptr) return false;
      const uint32_t symbol = qv_program__resolve_symbol(program, name->bytes, name->length);
      found = symbol != 0 && qv_program__resolve_static_field(t, symbol, &index);
      return found;
    });
    if (!ok || !found) return false;
    *value = (uint64_t)index << 32 | t->id;
    *tag = QV_ENUM;
    return true;
  }
  if (t->is_primitive || t->is_abstract) return false;
  qv_object_t *obj;
  if (t->is_native) {
    // Only types that could be loaded from data are made empty here.
    if (t->is_unserializable || t->header.create == nullptr) return false;
    obj = qv_object__create_by_type_id(program, type_id);
  } else {
    obj = qv_object__create(t);
  }
  if (obj == nullptr) return false;
  // Stricter than plain_form: one member that names no field fails the whole conversion. `v` and
  // `vt` are copies, so aligning a number leaves the Map's entry alone, and a String turned into a
  // char is not released because the Map still holds it.
  const bool ok = each_member(map, [&](const qv_core_string_t *k, uint64_t v, uint32_t vt) {
    const uint32_t symbol = qv_program__resolve_symbol(program, k->bytes, k->length);
    uint32_t field = 0;
    if (symbol == 0 || !qv_program__resolve_field(t, symbol, &field)) return false;
    align(t->fields.table.data[field].tag, &v, &vt, machine, false);
    qv_json__align_keys(machine, v, vt, t->fields.table.data[field].s_type);
    return qv_object__set_at(obj, field, v, (qv_type_t)vt, machine);
  });
  if (!ok) {
    // Drops the partly filled object, the only thing this function owns.
    qv_object__un_mark(obj, machine);
    return false;
  }
  *value = (uint64_t)(uintptr_t)obj;
  *tag = QV_OBJECT;
  return true;
}

}  // extern "C"
