// The text form of values: string interpolation, messages, Buffer.add.
#include <cmath>

#include "foundation/buffer_grow.h"
#include "foundation/render_parts.h"
#include "qv/geohash.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/string.h"

namespace {

// length is in microseconds, the unit durations are stored in.
struct duration_unit {
  int64_t length;
  const char *word;
};

// Must stay sorted from longest to shortest, because add_duration takes the first unit that fits.
// A year is 365 days and a month a twelfth of that.
constexpr duration_unit kDurationUnits[] = {
    {31536000000000, "year"}, {2628000000000, "month"}, {604800000000, "week"}, {86400000000, "day"},
    {3600000000, "hour"},     {60000000, "min"},        {1000000, "s"},         {1000, "ms"},
};

// Writes the duration in the largest unit not longer than it: 90000000 is at least a minute but no
// multiple of one, so it becomes "1.5min", and -2000000 becomes "-2s". Below 1000 microseconds,
// zero included, the count itself is written with "us".
void add_duration(qv_buffer_t *buf, int64_t d, uint8_t dec, uint8_t grp, const qv_program_t *prog) {
  // Negated as unsigned, because the most negative int64_t has no positive counterpart and
  // negating it as signed would overflow.
  uint64_t magnitude = d < 0 ? 0 - (uint64_t)d : (uint64_t)d;
  for (const duration_unit &u : kDurationUnits) {
    if (magnitude < (uint64_t)u.length) continue;
    // Exact multiples stay in integer arithmetic, so they are written as whole numbers without
    // passing through a double.
    if (d % u.length == 0)
      qv_buffer__add_int(buf, d / u.length, grp);
    else
      qv_render__float(buf, (double)d / (double)u.length, dec, grp, prog);
    qv_buffer__add_cstr(buf, u.word);
    return;
  }
  qv_buffer__add_int(buf, d, grp);
  qv_buffer__add_cstr(buf, "us");
}

void add_enum_text(qv_buffer_t *buf, uint64_t v, const qv_program_t *prog) {
  const qv_program_type_t *t = qv_render__type_of(prog, (uint32_t)v);
  qv_buffer__add_type_name(buf, v, QV_ENUM, prog);
  qv_buffer__add_cstr(buf, "::");
  uint32_t index = (uint32_t)(v >> 32);
  // With an unknown type or index, the text ends after "::".
  if (t != nullptr && index < t->statics.table.size) qv_buffer__add_symbol(buf, t->statics.table.data[index].name, prog);
}

}  // namespace

extern "C" {

void qv_buffer__add_as_string_custom(qv_buffer_t *buf, uint64_t v, uint32_t tag, uint8_t dec, uint8_t grp,
                                     const qv_program_t *prog) {
  switch (tag) {
    case QV_FLOAT: {
      qv_slot_t s;
      s.u = v;
      // Caught here because qv_render__float would write these values as typed JSON objects, not
      // as plain words.
      if (std::isnan(s.f))
        qv_buffer__add_cstr(buf, "nan");
      else if (std::isinf(s.f))
        qv_buffer__add_cstr(buf, s.f < 0 ? "-Infinity" : "Infinity");
      else
        qv_render__float(buf, s.f, dec, grp, prog);
      return;
    }
    case QV_NODE:
    case QV_NODE_TIME:
    case QV_NODE_INDEX:
    case QV_NODE_LIST:
    case QV_NODE_GEO:
      // the handle as an unsigned decimal number
      qv_buffer__add_type_qname(buf, v, tag, prog);
      qv_buffer__add_char(buf, ':');
      // qv_buffer__add_int takes a signed number, so a handle with the top bit set is written in
      // two parts: 18446744073709551615 gives 1844674407370955161 and then the digit 5.
      if ((int64_t)v >= 0) {
        qv_buffer__add_int(buf, (int64_t)v, 0);
      } else {
        qv_buffer__add_int(buf, (int64_t)(v / 10), 0);
        qv_buffer__add_char(buf, (uint8_t)('0' + v % 10));
      }
      return;
    case QV_GEO: {
      double lat, lng;
      qv_core_geohash__decode(v, &lat, &lng);
      qv_render__float(buf, lat, dec, grp, prog);
      qv_buffer__add_char(buf, ':');
      qv_render__float(buf, lng, dec, grp, prog);
      return;
    }
    case QV_DURATION: add_duration(buf, (int64_t)v, dec, grp, prog); return;
    case QV_ENUM: add_enum_text(buf, v, prog); return;
    case QV_OBJECT: {
      qv_buffer_failable_t failable;
      const qv_object_t *o = (const qv_object_t *)(uintptr_t)v;
      if (o == nullptr) {
        qv_buffer__add_cstr(buf, "null");
      } else if (qv_core_string__is(o)) {
        const qv_core_string_t *s = (const qv_core_string_t *)(const void *)o;
        // Strings pass through the escaping appender here, unlike in qv_buffer__add_custom, which
        // copies their bytes raw.
        qv_buffer__add_str_escaped(buf, s->bytes, s->length);
      } else {
        qv_render__object_json(buf, o, prog);
      }
      return;
    }
    default: qv_buffer__add_custom(buf, v, tag, dec, grp, prog); return;
  }
}

void qv_buffer__add_as_string(qv_buffer_t *buf, uint64_t v, uint32_t tag, const qv_program_t *prog) {
  qv_buffer__add_as_string_custom(buf, v, tag, '.', 0, prog);
}

}  // extern "C"
