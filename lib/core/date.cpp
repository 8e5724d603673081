// Date: an instant with its time zone, kept as the UTC instant and as the
// zone's local fields, so that field access is free and calendar arithmetic
// works on the wall clock. Its type hooks, natives, and the natives of time
// that make Dates.
#include <cstdio>

#include "cli/globals.h"
#include "lib/core/date.h"
#include "lib/core/native.h"
#include "lib/core/time_units.h"
#include "lib/core/tz_db.h"
#include "qv/codec.h"
#include "qv/memory.h"
#include "qv/render.h"

namespace {

// Reported when a wall clock falls into the gap that a forward clock change leaves in its zone.
constexpr char kIllegalDate[] = "This call would lead to an illegal date";
constexpr char kIllegalState[] = "Illegal state";
constexpr char kOutOfBounds[] = "out of bounds parameters";
// Microseconds per second, 64 bits wide so that products with it are computed in 64 bits.
constexpr int64_t kMicros = 1000000;

// Day-of-month lengths where February is always 28 (month differences).
constexpr int32_t kPlainMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Both round toward negative infinity, which instants before 1970 need: -1 microsecond splits into
// second -1 and microsecond 999999, where plain C++ division would give second 0 and microsecond
// -1.
inline int64_t fdiv(int64_t a, int64_t b) { return qv_calendar__floor_div(a, b); }
inline int64_t fmod_(int64_t a, int64_t b) { return qv_calendar__floor_mod(a, b); }

// A 64-bit sum held to the 32-bit field range.
inline int32_t clamp32(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
}
inline bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Callers test the result for null, which stands for a value that is not a Date.
qv_core_date_t *date_of(uint64_t v, qv_type_t tag) {
  return reinterpret_cast<qv_core_date_t *>(qv_native__object_of(v, tag, qv_core_Date));
}

// The receiver as a Date, or null with the error already set, in which case the native must return
// at once without setting another result.
qv_core_date_t *receiver(qv_machine_t *m) {
  qv_core_date_t *d = date_of(qv_native__self(m), qv_native__self_tag(m));
  if (d == nullptr) qv_native__fail(m, QV_ERROR_WRONG_NULL, "Date expected");
  return d;
}

// A zone argument: the ordinal of a TimeZone value, the global zone for
// none; an ordinal beyond the tables reads as UTC.
uint32_t zone_of(uint64_t v, qv_type_t tag) {
  uint32_t zone = tag == QV_ENUM ? qv_time__ordinal(v) : (uint32_t)qv_global_tz;
  return zone < QV_DTZ_ZONES ? zone : QV_DTZ_UTC;
}

// The new Date carries one reference. Its maker hands it on, as a native result or to a C caller,
// or ends it with the finalize hook when a later step fails.
qv_core_date_t *new_date() { return reinterpret_cast<qv_core_date_t *>(qv_core_Date__create()); }

// Zone, fields, local seconds and UTC from an instant.
void fill(qv_core_date_t *d, int64_t utc, uint32_t zone) {
  // The zone may come straight from a C caller and not through zone_of, so the bound is checked
  // again here.
  if (zone >= QV_DTZ_ZONES) zone = QV_DTZ_UTC;
  d->zone = zone;
  // Flooring keeps the seconds and the microseconds below in step for negative instants.
  const int64_t s = fdiv(utc, kMicros);
  int64_t local = 0;
  qv_dtz_utc_to_time_zone(zone, s, &local);
  qv_gmtime_r_safe(local, &d->fields);
  // The conversion above works on whole seconds, so the microseconds are taken from the instant.
  // Zone changes move whole seconds and leave them alone.
  d->fields.us = (int32_t)fmod_(utc, kMicros);
  d->local = local;
  d->utc = utc;
}

// Microseconds outside 0..999999 carry into the seconds.
void carry_micros(qv_tm_t *f) {
  if (f->us >= 0 && f->us < kMicros) return;
  // With us = -1 this takes one second away and the next line leaves us = 999999. The seconds must
  // be adjusted first, since the next line overwrites the value they are derived from.
  f->sec = clamp32((int64_t)f->sec + fdiv(f->us, kMicros));
  f->us = (int32_t)fmod_(f->us, kMicros);
}

// Multiplies and adds as unsigned, because signed overflow is undefined in C++; a result beyond 64
// bits wraps instead. The microseconds are widened as signed first, so that a negative value keeps
// its meaning.
inline int64_t utc_of(int64_t seconds, int32_t us) {
  return (int64_t)((uint64_t)seconds * (uint64_t)kMicros + (uint64_t)(int64_t)us);
}

// What a change of the local fields does when it lands in a gap where the
// clocks jumped forward.
enum gap_rule_t { GAP_FAILS, GAP_FORWARD, GAP_BACK, GAP_KEPT };

// What recomputing the instant from the local fields gave.
enum recompute_t { RECOMPUTED, IN_GAP, OUT_OF_YEARS };

// Whether qv_mktime_safe converted the (normalised) fields: it answers -1
// for years outside its range, and for 1969-12-31T23:59:59 itself.
bool converted(const qv_tm_t &f, int64_t local) {
  // The fields tell the real second before the epoch from the failure value: year 69 counts from
  // 1900 and month 11 is December.
  return local != -1 || (f.year == 69 && f.mon == 11 && f.mday == 31 && f.hour == 23 && f.min == 59 && f.sec == 59);
}

// Recomputes local seconds and the instant from the local fields. IN_GAP,
// with the UTC field unchanged, when the time falls into a gap under
// GAP_FAILS; OUT_OF_YEARS, with the UTC field unchanged, when the fields
// lie outside the years the calendar converts.
recompute_t recompute(qv_core_date_t *d, gap_rule_t rule) {
  // Must come first: the calendar conversion counts whole seconds and would miss a carry from the
  // microseconds.
  carry_micros(&d->fields);
  // From here on the fields and local seconds have changed even if the result is a refusal, so a
  // caller that goes on using the Date must have kept its state beforehand and put it back.
  d->local = qv_mktime_safe(&d->fields);
  if (!converted(d->fields, d->local)) return OUT_OF_YEARS;
  int64_t utc = 0;
  uint32_t gap = 0;
  // A result of 1 means that the zone skips this wall clock, and gap then holds the length of the
  // jump in seconds.
  if (qv_dtz_time_zone_to_utc(d->zone, d->local, &utc, &gap) == 1) {
    if (rule == GAP_FAILS) return IN_GAP;
    if (rule == GAP_FORWARD || rule == GAP_BACK) {
      // Moves the wall clock out of the gap by the length of the jump. With 02:30 in a gap of 3600
      // seconds, GAP_FORWARD gives 03:30 and GAP_BACK gives 01:30.
      d->fields.sec = clamp32((int64_t)d->fields.sec + (rule == GAP_FORWARD ? (int64_t)gap : -(int64_t)gap));
      // The shift may leave the seconds far outside 0..59, so the fields are normalised again, and
      // the moved time can in turn lie outside the convertible years.
      d->local = qv_mktime_safe(&d->fields);
      if (!converted(d->fields, d->local)) return OUT_OF_YEARS;
      qv_dtz_time_zone_to_utc(d->zone, d->local, &utc, nullptr);
    }
  }
  // The zone lookup yields whole seconds; the microseconds join here. Under GAP_KEPT the instant
  // is the one the lookup gave for the skipped time, while the fields stay as they were set.
  d->utc = utc_of(utc, d->fields.us);
  return RECOMPUTED;
}

// The state of a Date that a native changes in place, kept to be put back
// when the change is refused.
struct kept_t {
  // The four values describe one moment together and must be saved and restored as a set. The zone
  // belongs to them because setTimeZone changes it before it knows whether the change holds.
  qv_tm_t fields;
  int64_t local, utc;
  uint32_t zone;
};

kept_t keep(const qv_core_date_t *d) { return kept_t{d->fields, d->local, d->utc, d->zone}; }

void put_back(qv_core_date_t *d, const kept_t &k) {
  d->fields = k.fields;
  d->local = k.local;
  d->utc = k.utc;
  d->zone = k.zone;
}

// Ends a native that changed the local fields of the receiver: a change
// that leaves the years the calendar converts is refused and the Date keeps
// its earlier state. False with the error set when refused.
bool recompute_in_place(qv_machine_t *m, qv_core_date_t *d, const kept_t &before, gap_rule_t rule) {
  // IN_GAP would pass as success here although the instant was not updated, so callers must give a
  // rule other than GAP_FAILS. Natives that refuse gaps call recompute themselves.
  if (recompute(d, rule) != OUT_OF_YEARS) return true;
  put_back(d, before);
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kOutOfBounds);
  return false;
}

// A DatePart argument: its ordinal, or -1 (with the error set) above 6.
int part_of(qv_machine_t *m, uint32_t arg) {
  const uint32_t part = qv_time__ordinal(qv_native__arg(m, arg));
  // The ordinal is unsigned, so this one comparison covers the whole range; the accepted parts run
  // from 0 for the year to 6 for the microseconds.
  if (part > 6) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kIllegalState);
    return -1;
  }
  return (int)part;
}

// Turns stored fields into the numbers a program sees: years are stored from 1900 and months from
// 0, so year 124 and month 0 read as 2024 and 1.
int64_t part_value(const qv_core_date_t *d, int part) {
  const qv_tm_t &f = d->fields;
  switch (part) {
    case 0: return (int64_t)f.year + 1900;
    case 1: return (int64_t)f.mon + 1;
    case 2: return f.mday;
    case 3: return f.hour;
    case 4: return f.min;
    case 5: return f.sec;
    default: return f.us;
  }
}

void result_part(qv_machine_t *m, int part) {
  qv_core_date_t *d = receiver(m);
  if (d != nullptr) qv_native__result_int(m, part_value(d, part));
}

// Ends a native that changed the receiver and returns nothing.
void done_void(qv_machine_t *m) { qv_native__result_null(m); }

// Shared body of add and substract: changes one local field, then recomputes the instant. The
// arithmetic is therefore on the wall clock, and a day added across a clock change keeps the time
// of day.
void shift(qv_machine_t *m, bool subtract) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  const int64_t value = (int64_t)qv_native__arg(m, 0);
  // Tested before the negation below. When subtracting, the range is mirrored, so that -value fits
  // 32 bits: 2147483648 may be subtracted, as its negative is INT32_MIN, but -2147483648 may not.
  const bool in_range = subtract ? value >= -(int64_t)INT32_MAX && value <= (int64_t)INT32_MAX + 1 : fits32(value);
  if (!in_range) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kOutOfBounds);
  const int part = part_of(m, 1);
  if (part < 0) return;
  const int64_t delta = subtract ? -value : value;
  // Taken before the first field changes, so that a refused change can be undone completely.
  const kept_t before = keep(d);
  qv_tm_t &f = d->fields;
  switch (part) {
    case 0: f.year = clamp32(f.year + delta); break;
    // The field may leave its normal range here; recompute normalises it. The day is not cut to
    // the new month's length: 31 January plus one month becomes day 31 of February, which runs
    // over into March.
    case 1: f.mon = clamp32(f.mon + delta); break;
    case 2: f.mday = clamp32(f.mday + delta); break;
    case 3: f.hour = clamp32(f.hour + delta); break;
    case 4: f.min = clamp32(f.min + delta); break;
    case 5: f.sec = clamp32(f.sec + delta); break;
    default: {
      // Added in 64 bits, since the sum may exceed 32. With us = 500000 and delta = -700000, c is
      // -200000, so the seconds drop by 1 and us becomes 800000.
      const int64_t c = (int64_t)f.us + delta;
      f.sec = clamp32(f.sec + fdiv(c, kMicros));
      f.us = (int32_t)fmod_(c, kMicros);
      break;
    }
  }
  qv_object__declare_dirty(&d->header);
  // The direction of the move decides the way out of a gap, so that a step back does not land
  // later than the time asked for. A move by zero counts as forward.
  const bool back = subtract ? value > 0 : value < 0;
  if (recompute_in_place(m, d, before, back ? GAP_BACK : GAP_FORWARD)) done_void(m);
}

// Lexicographic order of the local fields.
int compare_fields(const qv_tm_t &x, const qv_tm_t &y) {
  // Most significant field first, so the first difference decides. The zones take no part: equal
  // wall clocks in two zones compare as equal although their instants may differ.
  const int32_t a[7] = {x.year, x.mon, x.mday, x.hour, x.min, x.sec, x.us};
  const int32_t b[7] = {y.year, y.mon, y.mday, y.hour, y.min, y.sec, y.us};
  for (int k = 0; k < 7; k++)
    if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
  return 0;
}

// Days from 1 January of `from` to 1 January of `to` (calendar years).
int64_t days_between_years(int64_t from, int64_t to) {
  return qv_calendar__days_before_year(to) - qv_calendar__days_before_year(from);
}

// Both outputs are written even on failure, so a caller tests both for null and returns, the error
// being set already.
void two_dates(qv_machine_t *m, qv_core_date_t **x, qv_core_date_t **y) {
  *x = date_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  *y = date_of(qv_native__arg(m, 1), qv_native__arg_tag(m, 1));
  if (*x == nullptr || *y == nullptr) qv_native__fail(m, QV_ERROR_WRONG_NULL, "Date expected");
}

void pick(qv_machine_t *m, bool smaller) {
  qv_core_date_t *x, *y;
  two_dates(m, &x, &y);
  if (x == nullptr || y == nullptr) return;
  const int c = compare_fields(x->fields, y->fields);
  // On a tie both min and max give the first argument. The result is one of the two Dates passed
  // in, not a copy.
  qv_core_date_t *r = (smaller ? c <= 0 : c >= 0) ? x : y;
  qv_native__result(m, reinterpret_cast<uint64_t>(r), QV_OBJECT);
}

// Shared end of the natives that start from an instant. No gap can arise on this path, since an
// instant has a wall clock in its zone.
void make_from_instant(qv_machine_t *m, int64_t utc, uint32_t zone) {
  qv_core_date_t *d = new_date();
  if (d == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  fill(d, utc, zone);
  qv_native__result_new(m, &d->header);
}

}  // namespace

extern "C" {

// ---- C interface ----

qv_object_t *qv_core_time__create_date_from_time(const qv_program_t *program, int64_t time, uint32_t zone) {
  qv_core_date_t *d = new_date();
  if (d == nullptr) return nullptr;
  fill(d, time, zone);
  return &d->header;
}

// Overwrites an existing Date in place. Its header is left alone, so the reference count and owner
// stay as they are.
void qv_core_time__set_date_from_time(qv_object_t *date, int64_t time, uint32_t zone) {
  fill(reinterpret_cast<qv_core_date_t *>(date), time, zone);
}

int qv_core_date__from_iso_fields(const qv_tm_t *fields, const qv_tz_offset_t *offset, uint32_t zone,
                                  qv_object_t **out) {
  *out = nullptr;
  qv_core_date_t *d = new_date();
  if (d == nullptr) return QV_DATE_NO_MEMORY;
  if (zone >= QV_DTZ_ZONES) zone = QV_DTZ_UTC;
  d->zone = zone;
  d->fields = *fields;
  // With an offset the instant is fixed by the text alone, and the zone just decides how it is
  // shown.
  if (offset != nullptr && offset->present) {
    qv_tm_t utc = *fields;
    // The offset is added as it stands, so its sign must be the one that leads from local time to
    // UTC. Hours or minutes may leave their range; the conversion below normalises them.
    utc.hour += offset->hours;
    utc.min += offset->minutes;
    const int64_t seconds = qv_mktime_safe(&utc);
    // Replaces the fields copied above with the wall clock of the target zone.
    fill(d, utc_of(seconds, utc.us), zone);
  } else if (recompute(d, GAP_FAILS) != RECOMPUTED) {
    // The Date has not been handed out yet, so it is freed here, and the caller's pointer stays
    // null.
    qv_core_Date__finalize(&d->header, nullptr);
    return QV_DATE_IN_GAP;
  }
  *out = &d->header;
  return QV_DATE_OK;
}

// ---- hooks ----

bool qv_core_Date__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                 qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx) {
  // Succeeds without calling either callback: a Date offers no slots to visit.
  return true;
}

// Reads the values in the order in which the save hook writes them: local seconds, instant, zone.
// The two must change together, or stored Dates can no longer be read.
qv_type_t qv_core_Date__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  int64_t local = 0, utc = 0;
  uint32_t zone = 0;
  if (!qv_codec__read_zigzag(buf, &local) || !qv_codec__read_zigzag(buf, &utc) || !qv_codec__read_varu32(buf, &zone))
    return QV_DECODE_FAILED;
  if (zone >= QV_DTZ_ZONES) return QV_DECODE_FAILED;  // no such zone: corrupt input
  qv_core_date_t *d = new_date();
  if (d == nullptr) return QV_DECODE_FAILED;
  d->header.owner = owner;
  // An object loaded into a block starts with count 0 and has the block as owner; a free one
  // starts with the single reference of the slot.
  d->header.refcount = owner == nullptr ? 1 : 0;
  d->zone = zone;
  // The stored local seconds are taken as they are, without asking the zone tables, so a Date
  // comes back with the wall clock it was saved with.
  d->local = local;
  d->utc = utc;
  // The fields are not stored, as they follow from the local seconds, and the microseconds from
  // the instant.
  qv_gmtime_r_safe(local, &d->fields);
  d->fields.us = (int32_t)fmod_(utc, kMicros);
  s->o = &d->header;
  return QV_OBJECT;
}

// The order is fixed by the load hook. Local seconds are written beside the instant so that
// loading needs no zone lookup.
void qv_core_Date__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_core_date_t *d = reinterpret_cast<const qv_core_date_t *>(self_ptr);
  qv_codec__write_zigzag(buf, d->local);
  qv_codec__write_zigzag(buf, d->utc);
  qv_codec__write_varu32(buf, d->zone);
}

qv_object_t *qv_core_Date__create(void) {
  // Zeroed memory gives the instant, the local seconds and the zone their starting value of 0.
  qv_core_date_t *d = static_cast<qv_core_date_t *>(qv_calloc_tls(sizeof(qv_core_date_t)));
  if (d == nullptr) return nullptr;
  d->header.refcount = 1;
  d->header.type = qv_core_Date;
  // The epoch in zone 0: the fields agree with the local seconds and the
  // instant (0 both), as after every operation, so a Date made without
  // values (`Date {}`) is a real day.
  qv_gmtime_r_safe(0, &d->fields);
  return &d->header;
}

// The size must match the allocation in the create hook. The machine is not used, so a caller
// without one may pass null.
void qv_core_Date__finalize(qv_object_t *self_ptr, qv_machine_t *ctx) { qv_free_tls(self_ptr, sizeof(qv_core_date_t)); }

void qv_core_Date__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog) {
  const qv_core_date_t *d = reinterpret_cast<const qv_core_date_t *>(self_ptr);
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_name_by_id(buf, self_ptr->type, prog);
  qv_buffer__add_cstr(buf, "\",\"iso\":\"");
  qv_core_date__print_iso(buf, d, prog);
  qv_buffer__add_cstr(buf, "\",\"tz\":");
  // An enum value packs its ordinal into the upper 32 bits and its type id into the lower 32;
  // getTimeZone builds the same form.
  qv_buffer__add_as_json(buf, (uint64_t)d->zone << 32 | qv_core_TimeZone, QV_ENUM, prog);
  qv_buffer__add_char(buf, '}');
}

// ---- natives of time that make Dates ----

void qv_core_time__toDate(qv_machine_t *m) {
  make_from_instant(m, (int64_t)qv_native__self(m), zone_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0)));
}

void qv_core_time__toDateUTC(qv_machine_t *m) { make_from_instant(m, (int64_t)qv_native__self(m), QV_DTZ_UTC); }

// ---- natives of Date ----

void qv_core_Date__new(qv_machine_t *m) {
  int64_t a[7];
  for (uint32_t k = 0; k < 7; k++) a[k] = (int64_t)qv_native__arg(m, k);
  const uint32_t zone = zone_of(qv_native__arg(m, 7), qv_native__arg_tag(m, 7));
  const int64_t year = a[0], month = a[1], day = a[2];
  const char *error = nullptr;
  // The stored year counts from 1900, so the bounds are those of a 32-bit field moved up by 1900.
  // The month is tested before the day, because the day's limit is looked up by month.
  if (year < (int64_t)INT32_MIN + 1900 || year > (int64_t)INT32_MAX + 1900)
    error = "Passed year is out of bounds";
  else if (month < 1 || month > 12)
    error = "Passed month is out of bounds";
  else if (day < 1 || day > qv_calendar__month_days((int32_t)month - 1, year))
    error = "Passed day is out of bounds";
  else if (a[3] < 0 || a[3] > 23)
    error = "Passed hours are out of bounds";
  else if (a[4] < 0 || a[4] > 59)
    error = "Passed minutes are out of bounds";
  else if (a[5] < 0 || a[5] > 59)
    error = "Passed seconds are out of bounds";
  else if (a[6] < 0 || a[6] > 999999)
    error = "Passed microseconds offset is out of bounds";
  if (error != nullptr) {
    qv_native__result_null(m);
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, error);
  }
  qv_core_date_t *d = new_date();
  if (d == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  d->zone = zone;
  d->fields.year = (int32_t)(year - 1900);
  d->fields.mon = (int32_t)month - 1;
  d->fields.mday = (int32_t)day;
  d->fields.hour = (int32_t)a[3];
  d->fields.min = (int32_t)a[4];
  d->fields.sec = (int32_t)a[5];
  d->fields.us = (int32_t)a[6];
  // A wall clock that the zone skips is refused here, not moved as add does.
  const recompute_t r = recompute(d, GAP_FAILS);
  if (r != RECOMPUTED) {
    // The Date has not become a result yet, so this native still owns it and must free it.
    qv_core_Date__finalize(&d->header, m);
    qv_native__result_null(m);
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, r == IN_GAP ? kIllegalDate : "Passed year is out of bounds");
  }
  qv_native__result_new(m, &d->header);
}

void qv_core_Date__fromTime(qv_machine_t *m) {
  make_from_instant(m, (int64_t)qv_native__arg(m, 0), zone_of(qv_native__arg(m, 1), qv_native__arg_tag(m, 1)));
}

void qv_core_Date__fromEpoch(qv_machine_t *m) {
  int64_t utc;
  // The argument is in seconds and an instant in microseconds, so values beyond about
  // 9223372036854 in either direction do not fit and are refused.
  if (__builtin_mul_overflow((int64_t)qv_native__arg(m, 0), kMicros, &utc)) {
    qv_native__result_null(m);
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, qv_time__time_out_of_range);
  }
  make_from_instant(m, utc, zone_of(qv_native__arg(m, 1), qv_native__arg_tag(m, 1)));
}

void qv_core_Date__add(qv_machine_t *m) { shift(m, false); }

void qv_core_Date__substract(qv_machine_t *m) { shift(m, true); }

// Resets the fields below the chosen part by falling through the cases: part 1 turns
// 2024-05-17T10:20:30 into 2024-05-01T00:00:00. Part 6 is the finest and changes no field.
void qv_core_Date__floor(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  const int part = part_of(m, 0);
  if (part < 0) return;
  const kept_t before = keep(d);
  qv_tm_t &f = d->fields;
  switch (part) {
    case 0: f.mon = 0; [[fallthrough]];
    case 1: f.mday = 1; [[fallthrough]];
    case 2: f.hour = 0; [[fallthrough]];
    case 3: f.min = 0; [[fallthrough]];
    case 4: f.sec = 0; [[fallthrough]];
    case 5: f.us = 0; break;
    default: break;
  }
  qv_object__declare_dirty(&d->header);
  // Where the clocks jump at midnight the start of the day does not exist, so the result moves
  // forward past the gap.
  if (recompute_in_place(m, d, before, GAP_FORWARD)) done_void(m);
}

void qv_core_Date__ceiling(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  const int part = part_of(m, 0);
  if (part < 0) return;
  const kept_t before = keep(d);
  qv_tm_t &f = d->fields;
  switch (part) {
    case 0:
      f.mon = 11;
      f.mday = 31;
      [[fallthrough]];
    case 1:
      // Guarded because part 0 falls through to here with 31 December already set. The length
      // depends on the year, so February ends on 28 or 29.
      if (part == 1) f.mday = qv_calendar__month_days(f.mon, (int64_t)f.year + 1900);
      [[fallthrough]];
    case 2: f.hour = 23; [[fallthrough]];
    case 3: f.min = 59; [[fallthrough]];
    case 4: f.sec = 59; [[fallthrough]];
    case 5: f.us = 999999; break;
    default: break;
  }
  qv_object__declare_dirty(&d->header);
  // The last moment of a period keeps its fields even inside a gap; moving them forward could
  // carry the Date into the next period.
  if (recompute_in_place(m, d, before, GAP_KEPT)) done_void(m);
}

void qv_core_Date__startOfWeek(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  const kept_t before = keep(d);
  qv_tm_t &f = d->fields;
  const int32_t first = (int32_t)qv_dtz_first_day_of_week(d->zone);
  // Days since the week began, kept in 0..6 because the C++ remainder can be negative: wday 0 with
  // first 1 gives -1, then 6. The day of the month may drop to 0 or below, and recompute carries
  // that into the previous month.
  f.mday -= ((f.wday - first) % 7 + 7) % 7;
  f.hour = f.min = f.sec = f.us = 0;
  qv_object__declare_dirty(&d->header);
  if (recompute_in_place(m, d, before, GAP_FORWARD)) done_void(m);
}

void qv_core_Date__endOfWeek(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  const kept_t before = keep(d);
  qv_tm_t &f = d->fields;
  const int32_t first = (int32_t)qv_dtz_first_day_of_week(d->zone);
  // Days left until the day before the next week starts: first 1 and wday 3 give -3, then 4. On
  // the first day of the week the result is 6.
  f.mday += ((first - f.wday - 1) % 7 + 7) % 7;
  f.hour = 23;
  f.min = 59;
  f.sec = 59;
  f.us = 999999;
  qv_object__declare_dirty(&d->header);
  if (recompute_in_place(m, d, before, GAP_FORWARD)) done_void(m);
}

void qv_core_Date__clone(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  qv_core_date_t *c = new_date();
  if (c == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  // Copied, not recomputed, so a wall clock that occurs twice keeps the instant it had. The header
  // is left out: the clone has its own reference count.
  c->zone = d->zone;
  c->fields = d->fields;
  c->local = d->local;
  c->utc = d->utc;
  qv_native__result_new(m, &c->header);
}

void qv_core_Date__toTime(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d != nullptr) qv_native__result(m, (uint64_t)d->utc, QV_TIME);
}

void qv_core_Date__toString(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  // The machine's text buffer serves as scratch space, emptied before use and again once the
  // string is made.
  qv_buffer_t *text = &m->text;
  text->size = 0;
  qv_core_date__print_iso(text, d, m->program);
  qv_object_t *s = qv_core_string__create_from(text->data, text->size);
  text->size = 0;
  qv_native__result_new(m, s);
}

void qv_core_Date__get(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  const int part = part_of(m, 0);
  if (part >= 0) qv_native__result_int(m, part_value(d, part));
}

void qv_core_Date__year(qv_machine_t *m) { result_part(m, 0); }
void qv_core_Date__month(qv_machine_t *m) { result_part(m, 1); }
void qv_core_Date__day(qv_machine_t *m) { result_part(m, 2); }
void qv_core_Date__hours(qv_machine_t *m) { result_part(m, 3); }
void qv_core_Date__minutes(qv_machine_t *m) { result_part(m, 4); }
void qv_core_Date__seconds(qv_machine_t *m) { result_part(m, 5); }
void qv_core_Date__microseconds(qv_machine_t *m) { result_part(m, 6); }

void qv_core_Date__weekOfYear(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d != nullptr) qv_native__result_int(m, qv_calendar__iso_week(&d->fields));
}

void qv_core_Date__dayOfYear(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  // Counts from 0, so 1 January gives 0.
  if (d != nullptr) qv_native__result_int(m, d->fields.yday);
}

void qv_core_Date__dayOfWeek(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d != nullptr) qv_native__result_int(m, d->fields.wday);
}

void qv_core_Date__leapYear(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d != nullptr) qv_native__result_bool(m, qv_calendar__is_leap((int64_t)d->fields.year + 1900));
}

void qv_core_Date__daysInYear(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d != nullptr) qv_native__result_int(m, qv_calendar__is_leap((int64_t)d->fields.year + 1900) ? 366 : 365);
}

void qv_core_Date__daysInMonth(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d != nullptr) qv_native__result_int(m, qv_calendar__month_days(d->fields.mon, (int64_t)d->fields.year + 1900));
}

void qv_core_Date__isLeap(qv_machine_t *m) {
  qv_native__result_bool(m, qv_calendar__is_leap((int64_t)qv_native__arg(m, 0)));
}

void qv_core_Date__totalDaysInYear(qv_machine_t *m) {
  qv_native__result_int(m, qv_calendar__is_leap((int64_t)qv_native__arg(m, 0)) ? 366 : 365);
}

void qv_core_Date__totalDaysInMonth(qv_machine_t *m) {
  const int64_t month = (int64_t)qv_native__arg(m, 0);
  // Checked before the lookup, which takes the month counted from 0.
  if (month < 1 || month > 12) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "Passed month is out of bounds");
  qv_native__result_int(m, qv_calendar__month_days((int32_t)month - 1, (int64_t)qv_native__arg(m, 1)));
}

// Sets one local field. A value outside the field's usual range is not an error, as recompute
// normalises it: month 13 becomes January of the next year.
void qv_core_Date__set(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  const int64_t value = (int64_t)qv_native__arg(m, 0);
  if (!fits32(value)) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kOutOfBounds);
  const int part = part_of(m, 1);
  if (part < 0) return;
  const kept_t before = keep(d);
  qv_tm_t &f = d->fields;
  switch (part) {
    // A small value minus 1900 can fall below the 32-bit range, hence the clamp.
    case 0: f.year = clamp32(value - 1900); break;
    case 1: f.mon = (int32_t)(value - 1); break;
    case 2: f.mday = (int32_t)value; break;
    case 3: f.hour = (int32_t)value; break;
    case 4: f.min = (int32_t)value; break;
    case 5: f.sec = (int32_t)value; break;
    default: f.us = (int32_t)value; break;
  }
  qv_object__declare_dirty(&d->header);
  const recompute_t r = recompute(d, GAP_FAILS);
  if (r != RECOMPUTED) {
    put_back(d, before);  // refused: the Date stays as it was
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, r == IN_GAP ? kIllegalDate : kOutOfBounds);
  }
  // Returns the receiver itself, changed in place, so calls can be chained.
  qv_native__result(m, reinterpret_cast<uint64_t>(d), QV_OBJECT);
}

// Keeps the wall clock and changes the instant, unlike shiftTimeZone: 12:00 UTC set to a zone two
// hours ahead stays 12:00, which is 10:00 UTC. The same wall clock may be skipped in the new zone,
// so this can fail.
void qv_core_Date__setTimeZone(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  const kept_t before = keep(d);
  d->zone = zone_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  const recompute_t r = recompute(d, GAP_FAILS);
  if (r != RECOMPUTED) {
    put_back(d, before);  // refused: the Date stays as it was
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, r == IN_GAP ? kIllegalDate : kOutOfBounds);
  }
  qv_object__declare_dirty(&d->header);
  qv_native__result(m, reinterpret_cast<uint64_t>(d), QV_OBJECT);
}

// Keeps the instant and changes the wall clock: 12:00 UTC shifted to a zone two hours ahead shows
// 14:00. Starting from the instant, it meets no gap and needs no saved state.
void qv_core_Date__shiftTimeZone(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  fill(d, d->utc, zone_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0)));
  qv_object__declare_dirty(&d->header);
  qv_native__result(m, reinterpret_cast<uint64_t>(d), QV_OBJECT);
}

void qv_core_Date__getTimeZone(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d != nullptr) qv_native__result(m, (uint64_t)d->zone << 32 | qv_core_TimeZone, QV_ENUM);
}

void qv_core_Date__format(qv_machine_t *m) {
  qv_core_date_t *d = receiver(m);
  if (d == nullptr) return;
  const qv_core_string_t *fmt = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  if (fmt == nullptr) return qv_native__fail(m, QV_ERROR_WRONG_NULL, "format expected");
  qv_buffer_t *text = &m->text;
  text->size = 0;
  // Each conversion writes a few dozen bytes at most: a buffer this large
  // that still does not fit means the engine refuses the fields.
  const uint64_t wanted = 64 * ((uint64_t)fmt->length + 1);
  // The cap also keeps the doubling below within 32 bits: it is reached just from capacities under
  // 1 << 30.
  const uint64_t limit = wanted < (1ull << 30) ? wanted : (1ull << 30);
  // The wall clock's lead over UTC, for %z and %s.
  const int64_t offset = d->local - qv_calendar__floor_div(d->utc, 1000000);
  for (;;) {
    // Fetched again on each round, because growing the buffer may move its data.
    char *cursor = reinterpret_cast<char *>(text->data);
    char *end = cursor + text->capacity;
    // 0 means that the text did not fit or that a field has no name to print. The two cannot be
    // told apart, so the loop retries with more room until the limit. The buffer's existing
    // capacity gets one try even if it is above the limit.
    if (text->capacity != 0 && qv_strftime_engine_at(fmt->bytes, &d->fields, offset, &cursor, end) != 0) {
      text->size = (uint32_t)(cursor - reinterpret_cast<char *>(text->data));
      break;
    }
    if (text->capacity >= limit) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "can't format date");
    uint32_t want = text->capacity < 32 ? 64 : text->capacity * 2;
    // Drops the partial output, as the next round writes from the start.
    text->size = 0;
    qv_buffer__prepare(text, want);
  }
  qv_object_t *s = qv_core_string__create_from(text->data, text->size);
  text->size = 0;
  qv_native__result_new(m, s);
}

void qv_core_Date__parse(qv_machine_t *m) {
  const qv_core_string_t *value = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  const qv_core_string_t *fmt = qv_native__string_of(qv_native__arg(m, 1), qv_native__arg_tag(m, 1));
  const uint32_t zone = zone_of(qv_native__arg(m, 2), qv_native__arg_tag(m, 2));
  const char *error = "can't parse date";
  // Without a format the text is read as ISO 8601. A missing value matches neither branch and ends
  // in the general parse error.
  if (value != nullptr && fmt == nullptr) {
    qv_tz_offset_t offset{0, 0, 0};
    qv_tm_t fields{};
    if (qv_core_time__parse_iso(value->bytes, value->length, &fields, &offset)) {
      qv_object_t *made = nullptr;
      const int r = qv_core_date__from_iso_fields(&fields, &offset, zone, &made);
      if (r == QV_DATE_OK) return qv_native__result_new(m, made);
      error = r == QV_DATE_IN_GAP ? kIllegalDate : "out of memory";
    }
  } else if (value != nullptr) {
    qv_tm_t fields{};
    bool offset_read = false;
    if (qv_date__parse_with_offset(value->bytes, value->length, fmt->bytes, &fields, &offset_read) != nullptr) {
      // A numeric offset has already moved the fields to UTC: the instant
      // is known, and the Date shows it in its zone, as for ISO text.
      const qv_tz_offset_t offset{0, 0, (uint8_t)(offset_read ? 1 : 0)};
      qv_object_t *made = nullptr;
      const int r = qv_core_date__from_iso_fields(&fields, &offset, zone, &made);
      if (r == QV_DATE_OK) return qv_native__result_new(m, made);
      error = r == QV_DATE_IN_GAP ? kIllegalDate : "out of memory";
    }
  }
  qv_native__result_null(m);
  qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, error);
}

// First Date minus second, so positive when the first is later. It compares wall clocks and
// ignores the zones.
void qv_core_Date__diff(qv_machine_t *m) {
  qv_core_date_t *x, *y;
  two_dates(m, &x, &y);
  if (x == nullptr || y == nullptr) return;
  const uint32_t unit = qv_time__ordinal(qv_native__arg(m, 2));
  const qv_tm_t &a = x->fields, &b = y->fields;
  double r;
  // Units up to weeks have a fixed length and are computed from whole days plus a time of day;
  // months and years need the calendar.
  if (unit <= QV_UNIT_WEEKS) {
    const double days =
        (double)(a.yday - b.yday) + (double)days_between_years((int64_t)b.year + 1900, (int64_t)a.year + 1900);
    // Difference of the times of day in microseconds, negative when the first Date's clock is
    // earlier. For 1 January 2025 minus 31 December 2024 the days are -365 + 366 = 1, and t
    // corrects that for the hours.
    const double t = (double)((int64_t)a.sec - b.sec) * 1e6 + (double)((int64_t)a.us - b.us) +
                     (double)((int64_t)a.min - b.min) * 6e7 + (double)((int64_t)a.hour - b.hour) * 3.6e9;
    switch (unit) {
      case QV_UNIT_MICROSECONDS: r = days * 86400000000.0 + t; break;
      case QV_UNIT_MILLISECONDS: r = days * 86400000.0 + t / 1000; break;
      case QV_UNIT_SECONDS: r = days * 86400 + t / 1e6; break;
      case QV_UNIT_MINUTES: r = days * 1440 + t / 1e6 / 60; break;
      case QV_UNIT_HOURS: r = days * 24 + t / 1e6 / 3600; break;
      case QV_UNIT_DAYS: r = t / 1e6 / 3600 / 24 + days; break;
      default: r = (t / 8.64e10) / 7 + days / 7; break;
    }
  } else if (unit <= QV_UNIT_YEARS) {
    double months = (double)((int64_t)a.mon - b.mon) + 12.0 * (double)((int64_t)a.year - b.year);
    double fx = a.us / 8.64e10 + a.sec / 86400.0 + a.min / 1440.0 + a.hour / 24.0;
    double fy = b.us / 8.64e10 + b.sec / 86400.0 + b.min / 1440.0 + b.hour / 24.0;
    // On equal days of the month the day is left out of both sides, so just the time of day can
    // add a fraction.
    if (a.mday != b.mday) {
      fx += a.mday;
      fy += b.mday;
    }
    // Each side is a fraction of its own month. 15 March minus 31 January at midnight gives 2 +
    // 15/31 - 31/31, about 1.48. Equal sides are skipped because differing month lengths would
    // otherwise leave a remainder: 10 March 12:00 minus 10 February 12:00 stays exactly 1.
    if (fx != fy) months += fx / kPlainMonthDays[a.mon] - fy / kPlainMonthDays[b.mon];
    r = unit == QV_UNIT_YEARS ? months / 12 : months;
  } else {
    qv_native__result_null(m);
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, nullptr);
  }
  qv_native__result_float(m, r);
}

void qv_core_Date__equals(qv_machine_t *m) {
  qv_core_date_t *x, *y;
  two_dates(m, &x, &y);
  if (x == nullptr || y == nullptr) return;
  const int part = part_of(m, 2);
  if (part < 0) return;
  bool equal = true;
  // Compares from the year down to the chosen part, inclusive, so part 2 asks whether both fall on
  // the same calendar day, each by its own wall clock.
  for (int k = 0; k <= part && equal; k++) equal = part_value(x, k) == part_value(y, k);
  qv_native__result_bool(m, equal);
}

void qv_core_Date__min(qv_machine_t *m) { pick(m, true); }

void qv_core_Date__max(qv_machine_t *m) { pick(m, false); }

}  // extern "C"
