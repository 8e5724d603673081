// Date: construction, calendar arithmetic on local fields across
// daylight-saving changes, comparisons, zones, text, the stored form and
// the JSON form.
#include <cstdio>

#include "cli/globals.h"
#include "time_fixture.h"

using namespace time_test;

namespace {

// Fixture for the Date tests. A test builds Dates through make(), from_time() or date(), which
// register them with keep(), calls the natives through vm, and then checks local fields, instant
// and zone. Results that are not kept have to be dropped by the test itself, or the closing leak
// check reports them.
class Date : public TimeTest {
 protected:
  // Counted memory before the test body runs; expect_no_leak() measures against this value, so it
  // must be taken in SetUp(), before the first object is created.
  int64_t live_at_start = 0;

  void SetUp() override { live_at_start = vm.live(); }

  // Turns a call's result into a Date and hands its reference to keep(), which is why held_bytes()
  // later finds it. A null or non-object result records a failure and gives nullptr; EXPECT does
  // not stop the test, so callers that expect possible failure check the pointer with ASSERT_NE.
  qv_core_date_t *date(Val v) {
    EXPECT_EQ(v.tag, QV_OBJECT);
    if (v.tag != QV_OBJECT || v.v == 0) return nullptr;
    keep((qv_object_t *)v.v);
    return (qv_core_date_t *)v.v;
  }
  // Builds a Date from local fields in the given zone. It expects success and prints the VM's
  // message otherwise, so calls meant to fail go to qv_core_Date__new directly.
  qv_core_date_t *make(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s, int64_t us,
                       uint32_t zone) {
    Val r = vm.call_static(qv_core_Date__new, {Int(y), Int(mo), Int(d), Int(h), Int(mi), Int(s), Int(us), Zone(zone)});
    EXPECT_EQ(vm.code, 0u) << vm.message;
    return date(r);
  }
  qv_core_date_t *from_time(int64_t t, uint32_t zone) {
    return date(vm.call_static(qv_core_Date__fromTime, {T(t), Zone(zone)}));
  }
  static Val O(qv_core_date_t *d) { return Obj(&d->header); }

  // The local fields as text.
  static std::string local(const qv_core_date_t *d) {
    char buf[64];
    // The fields follow the struct tm convention: year counts from 1900 and mon from 0, so 2024-02
    // is stored as 124 and 1.
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", d->fields.year + 1900, d->fields.mon + 1,
             d->fields.mday, d->fields.hour, d->fields.min, d->fields.sec, d->fields.us);
    return buf;
  }
  // Copies the text out before dropping the string object. Without the drop the string would count
  // as a leak in expect_no_leak(), since it is not kept.
  std::string str(qv_core_date_t *d) {
    Val r = vm.call(qv_core_Date__toString, O(d), {});
    std::string s = VM::text(r);
    vm.drop(r);
    return s;
  }
  // The invariants every successful operation keeps.
  static void consistent(const qv_core_date_t *d) {
    // Floored, not truncated, division keeps the microseconds in 0..999999 before 1970: utc = -1
    // gives s = -1 and us = -1 + 1000000 = 999999.
    const int64_t s = qv_calendar__floor_div(d->utc, 1000000);
    EXPECT_EQ(d->fields.us, d->utc - s * 1000000);
    qv_tm_t t{};
    // local is the wall clock counted in seconds as if it were UTC, so a plain gmtime conversion
    // must give back the stored fields, weekday and day of year included, with no zone involved.
    qv_gmtime_r_safe(d->local, &t);
    EXPECT_EQ(t.year, d->fields.year);
    EXPECT_EQ(t.mon, d->fields.mon);
    EXPECT_EQ(t.mday, d->fields.mday);
    EXPECT_EQ(t.hour, d->fields.hour);
    EXPECT_EQ(t.min, d->fields.min);
    EXPECT_EQ(t.sec, d->fields.sec);
    EXPECT_EQ(t.wday, d->fields.wday);
    EXPECT_EQ(t.yday, d->fields.yday);
  }
  // Compares bytes, not objects: live memory must equal the starting amount plus what the kept
  // objects occupy. A missing drop makes the left side larger, a drop too many makes it smaller.
  void expect_no_leak() { EXPECT_EQ(vm.live(), live_at_start + held_bytes()); }
  // What the objects the test keeps hold of the counted memory.
  int64_t held_bytes() const {
    int64_t n = 0;
    // Whatever is not a Date is measured as a string, through its length. A test that keeps an
    // object of a third type has to extend this sum first, or that object's memory is misread.
    for (const qv_object_t *o : held)
      n += o->type == P.t_Date ? (int64_t)sizeof(qv_core_date_t)
                               : (int64_t)qv_core_string__alloc_size(((const qv_core_string_t *)o)->length);
    return n;
  }
};

// Each row must fail with a runtime error, its own message and a null result. The row with 99 in
// every field but the year shows that the year is checked before the rest. The 32-bit rows sit
// just outside what fits after subtracting 1900: INT32_MAX + 1901 - 1900 is INT32_MAX + 1.
TEST_F(Date, NewValidatesInOrder) {
  struct Case {
    int64_t y, mo, d, h, mi, s, us;
    const char *message;
  } cases[] = {
      {2024, 2, 30, 0, 0, 0, 0, "Passed day is out of bounds"},
      {2023, 2, 29, 0, 0, 0, 0, "Passed day is out of bounds"},
      {2024, 0, 1, 0, 0, 0, 0, "Passed month is out of bounds"},
      {2024, 13, 1, 0, 0, 0, 0, "Passed month is out of bounds"},
      {2024, 4, 31, 0, 0, 0, 0, "Passed day is out of bounds"},
      {2024, 4, 0, 0, 0, 0, 0, "Passed day is out of bounds"},
      {2024, 4, 1, 24, 0, 0, 0, "Passed hours are out of bounds"},
      {2024, 4, 1, -1, 0, 0, 0, "Passed hours are out of bounds"},
      {2024, 4, 1, 0, 60, 0, 0, "Passed minutes are out of bounds"},
      {2024, 4, 1, 0, 0, 60, 0, "Passed seconds are out of bounds"},
      {2024, 4, 1, 0, 0, 0, 1000000, "Passed microseconds offset is out of bounds"},
      {2024, 4, 1, 0, 0, 0, -1, "Passed microseconds offset is out of bounds"},
      {(int64_t)INT32_MAX + 1901, 1, 1, 0, 0, 0, 0, "Passed year is out of bounds"},
      {(int64_t)INT32_MIN + 1899, 1, 1, 0, 0, 0, 0, "Passed year is out of bounds"},
      {INT64_MIN, 99, 99, 99, 99, 99, 99, "Passed year is out of bounds"},
      // beyond the years the calendar converts into an instant
      {11901, 1, 1, 0, 0, 0, 0, "Passed year is out of bounds"},
      {-8101, 12, 31, 0, 0, 0, 0, "Passed year is out of bounds"},
      {2024, 3, 31, 2, 30, 0, 0, "This call would lead to an illegal date"},  // Paris skips 02:00-03:00
  };
  for (const Case &c : cases) {
    Val r = vm.call_static(qv_core_Date__new,
                           {Int(c.y), Int(c.mo), Int(c.d), Int(c.h), Int(c.mi), Int(c.s), Int(c.us), Zone(kParis)});
    EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << c.message;
    EXPECT_EQ(vm.message, c.message);
    EXPECT_EQ(r.tag, QV_NULL);
  }
  // Nothing is kept in this test, so live memory must be back at its start: a refused Date may not
  // leave its allocation behind.
  expect_no_leak();
}

// Checks that the local fields, the derived weekday and day of year, and the UTC instant all agree
// after construction, in UTC, in a repeated hour and in a zone west of Greenwich.
TEST_F(Date, NewFillsFieldsAndInstant) {
  qv_core_date_t *d = make(2024, 2, 29, 23, 59, 59, 999999, kUtc);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(local(d), "2024-02-29 23:59:59.999999");
  EXPECT_EQ(d->utc, us_at(2024, 2, 29, 23, 59, 59, 999999));
  // Sunday is 0, so 4 is a Thursday. The day of year below counts from 0: 31 days of January plus
  // 28 full days of February give 59.
  EXPECT_EQ(d->fields.wday, 4);
  EXPECT_EQ(d->fields.yday, 59);
  EXPECT_EQ(d->zone, kUtc);
  consistent(d);
  // a local time that occurs twice: Paris resolves to the second one
  d = make(2024, 10, 27, 2, 30, 0, 0, kParis);
  // 02:30 happens first at +02:00 (00:30Z) and again at +01:00 (01:30Z). The expected instant is
  // the later one, and the offset in the text confirms it.
  EXPECT_EQ(d->utc, us_at(2024, 10, 27, 1, 30));
  EXPECT_EQ(str(d), "2024-10-27T02:30:00.000000+01:00");
  consistent(d);
  d = make(2024, 7, 1, 12, 0, 0, 0, kNewYork);
  // New York is at -04:00 in July, so 12:00 local is 16:00Z.
  EXPECT_EQ(d->utc, us_at(2024, 7, 1, 16));
  EXPECT_EQ(str(d), "2024-07-01T12:00:00.000000-04:00");
}

// Goes from an instant to local fields by each route: fromTime, fromEpoch, the two conversions on
// a time value, and the C functions. The instant is given, so the zone decides just how it is
// displayed.
TEST_F(Date, FromInstants) {
  // One microsecond before the epoch. Rounding toward zero would give second 0 with a negative
  // microsecond; flooring gives the last microsecond of 1969.
  qv_core_date_t *d = from_time(-1, kUtc);
  EXPECT_EQ(local(d), "1969-12-31 23:59:59.999999");
  EXPECT_EQ(str(d), "1969-12-31T23:59:59.999999+00:00");
  consistent(d);
  d = from_time(us_at(2024, 7, 1, 10, 0, 0, 5), kParis);
  EXPECT_EQ(local(d), "2024-07-01 12:00:00.000005");
  // local holds whole seconds of the Paris wall clock, 12:00 and not 10:00; the 5 microseconds
  // live in the fields and in utc.
  EXPECT_EQ(d->local, at(2024, 7, 1, 12));
  consistent(d);
  // fromEpoch takes seconds. 1717245296 is 12:34:56Z, which Tokyo at +09:00 shows as 21:34:56.
  d = date(vm.call_static(qv_core_Date__fromEpoch, {Int(1717245296), Zone(kTokyo)}));
  EXPECT_EQ(local(d), "2024-06-01 21:34:56.000000");
  EXPECT_EQ(d->utc, 1717245296LL * 1000000);
  // Midnight UTC at -05:00 falls on the previous day, so here the conversion has to carry through
  // day, month and year.
  d = date(vm.call(qv_core_time__toDate, T(us_at(2024, 1, 1)), {Zone(kNewYork)}));
  EXPECT_EQ(local(d), "2023-12-31 19:00:00.000000");
  EXPECT_EQ(d->zone, kNewYork);
  d = date(vm.call(qv_core_time__toDateUTC, T(us_at(2024, 1, 1, 1, 2, 3, 4)), {}));
  EXPECT_EQ(local(d), "2024-01-01 01:02:03.000004");
  EXPECT_EQ(d->zone, kUtc);
  // the C interface
  qv_object_t *o = qv_core_time__create_date_from_time(&P.p, us_at(2040, 5, 6, 7, 8, 9), kParis);
  ASSERT_NE(o, nullptr);
  // The C function returns an object with one reference owned by the caller. It is not passed to
  // keep(), so the drop further down has to release it.
  EXPECT_EQ(o->refcount, 1u);
  EXPECT_EQ(o->type, P.t_Date);
  EXPECT_EQ(local((qv_core_date_t *)o), "2040-05-06 09:08:09.000000");
  // Overwrites the existing object in place, zone included: the same pointer now shows the new
  // instant in UTC.
  qv_core_time__set_date_from_time(o, -1, kUtc);
  EXPECT_EQ(local((qv_core_date_t *)o), "1969-12-31 23:59:59.999999");
  vm.drop(o);
  expect_no_leak();
}

// Epoch seconds are multiplied by 1000000, so the accepted range ends where that product would
// leave 64 bits. Values past either end must give an error and null, not a wrapped instant.
TEST_F(Date, FromEpochBeyondTheTimeRangeFails) {
  // Integer division truncates toward zero at both ends, giving 9223372036854 and -9223372036854.
  // Both products still fit, while one second further out does not.
  const int64_t last = INT64_MAX / 1000000, first = INT64_MIN / 1000000;
  const struct {
    int64_t epoch;
    bool fits;
  } cases[] = {
      {last, true}, {first, true}, {last + 1, false}, {first - 1, false}, {INT64_MAX, false}, {INT64_MIN, false},
  };
  for (const auto &c : cases) {
    Val r = vm.call_static(qv_core_Date__fromEpoch, {Int(c.epoch), Zone(kUtc)});
    if (c.fits) {
      EXPECT_EQ(vm.code, 0u) << c.epoch << ": " << vm.message;
      qv_core_date_t *d = date(r);
      ASSERT_NE(d, nullptr) << c.epoch;
      EXPECT_EQ(d->utc, c.epoch * 1000000) << c.epoch;
    } else {
      EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << c.epoch;
      EXPECT_EQ(vm.message, "time out of the 64-bit range of microseconds") << c.epoch;
      EXPECT_EQ(r.tag, QV_NULL) << c.epoch;
    }
  }
  expect_no_leak();
}

// Hour arithmetic around the hour that Paris skips on 31 March 2024. When the resulting wall clock
// does not exist, the Date leaves the gap in the direction of the movement instead of failing as
// set does.
TEST_F(Date, AddAndSubstractAcrossTheSpringGap) {
  qv_core_date_t *d = make(2024, 3, 31, 1, 30, 0, 0, kParis);
  vm.run(qv_core_Date__add, O(d), {Int(1), Part(P_HOURS)});
  EXPECT_EQ(vm.code, 0u);
  // 01:30 plus one hour would read 02:30, which does not exist, so it becomes 03:30 at +02:00.
  // That is 01:30Z, exactly one hour after the starting 00:30Z.
  EXPECT_EQ(local(d), "2024-03-31 03:30:00.000000");
  EXPECT_EQ(d->utc, us_at(2024, 3, 31, 1, 30));
  consistent(d);
  vm.run(qv_core_Date__substract, O(d), {Int(1), Part(P_HOURS)});
  EXPECT_EQ(local(d), "2024-03-31 01:30:00.000000");
  EXPECT_EQ(d->utc, us_at(2024, 3, 31, 0, 30));
  // a negative amount moves the other way out of the gap
  d = make(2024, 3, 31, 3, 30, 0, 0, kParis);
  // 03:30 minus one hour also lands on 02:30, but moving backward the result is 01:30, before the
  // gap.
  vm.run(qv_core_Date__add, O(d), {Int(-1), Part(P_HOURS)});
  EXPECT_EQ(local(d), "2024-03-31 01:30:00.000000");
  d = make(2024, 3, 31, 1, 30, 0, 0, kParis);
  // Subtracting -1 must behave as adding 1, including the choice of direction out of the gap.
  vm.run(qv_core_Date__substract, O(d), {Int(-1), Part(P_HOURS)});
  EXPECT_EQ(local(d), "2024-03-31 03:30:00.000000");
}

TEST_F(Date, AddByParts) {
  struct Case {
    const char *start;
    int64_t value;
    uint32_t part;
    const char *expect;
  } cases[] = {
      {"2024-01-31", 1, P_MONTHS, "2024-03-02 00:00:00.000000"},
      {"2023-01-31", 1, P_MONTHS, "2023-03-03 00:00:00.000000"},
      {"2024-02-29", 1, P_YEARS, "2025-03-01 00:00:00.000000"},
      {"2024-02-29", -13, P_MONTHS, "2023-01-29 00:00:00.000000"},
      {"2024-12-31", 1, P_DAYS, "2025-01-01 00:00:00.000000"},
      {"2024-01-01", -1, P_SECONDS, "2023-12-31 23:59:59.000000"},
      {"2024-01-01", 1500000, P_MICROSECONDS, "2024-01-01 00:00:01.500000"},
      {"2024-01-01", -1, P_MICROSECONDS, "2023-12-31 23:59:59.999999"},
      {"2024-01-01", -2500000, P_MICROSECONDS, "2023-12-31 23:59:57.500000"},
      {"2024-01-01", 90, P_MINUTES, "2024-01-01 01:30:00.000000"},
      {"2024-01-01", 2147483647, P_SECONDS, "2092-01-19 03:14:07.000000"},
  };
  for (const Case &c : cases) {
    // A null format selects ISO parsing, and a text without a time part means midnight in the
    // given zone.
    qv_core_date_t *d = date(vm.call_static(qv_core_Date__parse, {S(c.start), Null(), Zone(kUtc)}));
    vm.run(qv_core_Date__add, O(d), {Int(c.value), Part(c.part)});
    EXPECT_EQ(vm.code, 0u) << c.start << " " << c.value;
    EXPECT_EQ(local(d), c.expect) << c.start << " " << c.value;
    consistent(d);
  }
  qv_core_date_t *d = make(2024, 1, 1, 0, 0, 0, 0, kUtc);
  vm.run(qv_core_Date__substract, O(d), {Int(3), Part(P_DAYS)});
  EXPECT_EQ(local(d), "2023-12-29 00:00:00.000000");
  // amounts beyond 32 bits and unknown parts change nothing
  for (int64_t v : {(int64_t)INT32_MAX + 1, (int64_t)INT32_MIN - 1}) {
    vm.run(qv_core_Date__add, O(d), {Int(v), Part(P_DAYS)});
    EXPECT_EQ(vm.message, "out of bounds parameters");
  }
  // The limit applies to the amount after negation: subtracting 2^31 adds -2^31, which still fits
  // in 32 bits, whereas add with the same number is refused just below.
  vm.run(qv_core_Date__substract, O(d), {Int((int64_t)INT32_MAX + 1), Part(P_SECONDS)});
  EXPECT_EQ(vm.code, 0u);  // -2^31 fits
  vm.run(qv_core_Date__add, O(d), {Int((int64_t)INT32_MAX + 1), Part(P_SECONDS)});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  // The mirror case: negating INT32_MIN gives 2^31, one more than 32 bits hold, so this
  // subtraction is refused.
  vm.run(qv_core_Date__substract, O(d), {Int(INT32_MIN), Part(P_SECONDS)});
  EXPECT_EQ(vm.message, "out of bounds parameters");
  const std::string before = local(d);
  // An enum value packs its number into the upper 32 bits and its type into the lower ones. The
  // valid parts are 0 to 6, so 7 is the first unknown one; the Date must come out unchanged.
  vm.run(qv_core_Date__add, O(d), {Int(1), Tagged((uint64_t)7 << 32 | P.t_DatePart, QV_ENUM)});
  EXPECT_EQ(vm.message, "Illegal state");
  EXPECT_EQ(local(d), before);
}

// floor sets everything below the given part to its lowest value and ceiling to its highest, both
// on the local fields. For microseconds there is nothing below, so both leave the value as it is.
TEST_F(Date, FloorAndCeiling) {
  struct Case {
    uint32_t part;
    const char *floor, *ceiling;
  } cases[] = {
      {P_YEARS, "2024-01-01 00:00:00.000000", "2024-12-31 23:59:59.999999"},
      {P_MONTHS, "2024-05-01 00:00:00.000000", "2024-05-31 23:59:59.999999"},
      {P_DAYS, "2024-05-17 00:00:00.000000", "2024-05-17 23:59:59.999999"},
      {P_HOURS, "2024-05-17 13:00:00.000000", "2024-05-17 13:59:59.999999"},
      {P_MINUTES, "2024-05-17 13:45:00.000000", "2024-05-17 13:45:59.999999"},
      {P_SECONDS, "2024-05-17 13:45:12.000000", "2024-05-17 13:45:12.999999"},
      {P_MICROSECONDS, "2024-05-17 13:45:12.345678", "2024-05-17 13:45:12.345678"},
  };
  for (const Case &c : cases) {
    // Both functions change the receiver, so ceiling gets a new Date further down rather than the
    // one already floored.
    qv_core_date_t *d = make(2024, 5, 17, 13, 45, 12, 345678, kParis);
    vm.run(qv_core_Date__floor, O(d), {Part(c.part)});
    EXPECT_EQ(local(d), c.floor);
    consistent(d);
    d = make(2024, 5, 17, 13, 45, 12, 345678, kParis);
    vm.run(qv_core_Date__ceiling, O(d), {Part(c.part)});
    EXPECT_EQ(local(d), c.ceiling);
    consistent(d);
  }
  // February tests that the last day comes from the actual month length: the 29th in 2024 and the
  // 28th in 2023.
  qv_core_date_t *d = make(2024, 2, 10, 0, 0, 0, 0, kUtc);
  vm.run(qv_core_Date__ceiling, O(d), {Part(P_MONTHS)});
  EXPECT_EQ(local(d), "2024-02-29 23:59:59.999999");
  d = make(2023, 2, 10, 0, 0, 0, 0, kUtc);
  vm.run(qv_core_Date__ceiling, O(d), {Part(P_MONTHS)});
  EXPECT_EQ(local(d), "2023-02-28 23:59:59.999999");
  vm.run(qv_core_Date__floor, O(d), {Tagged((uint64_t)9 << 32 | P.t_DatePart, QV_ENUM)});
  EXPECT_EQ(vm.message, "Illegal state");
  vm.run(qv_core_Date__ceiling, O(d), {Tagged((uint64_t)7 << 32 | P.t_DatePart, QV_ENUM)});
  EXPECT_EQ(vm.message, "Illegal state");
  // a floor that lands in a gap moves forward out of it: Santiago skips
  // from Sunday 00:00 to 01:00
  const uint32_t santiago = 198;
  d = make(2024, 9, 8, 12, 0, 0, 0, santiago);
  vm.run(qv_core_Date__floor, O(d), {Part(P_DAYS)});
  EXPECT_EQ(local(d), "2024-09-08 01:00:00.000000");
  // 01:00 at -03:00 is 04:00Z, the same instant that midnight would have been at the earlier
  // offset of -04:00.
  EXPECT_EQ(d->utc, us_at(2024, 9, 8, 4));
  consistent(d);
}

// The first day of the week depends on the Date's zone: Monday for Paris, Sunday for New York. The
// same wall clock can therefore belong to different weeks.
TEST_F(Date, Weeks) {
  qv_core_date_t *d = make(2024, 6, 9, 15, 0, 0, 7, kParis);  // a Sunday
  // In a Monday week, Sunday the 9th is the last day, so the start is six days back, on the 3rd.
  // In New York the same Sunday is itself the start, and just the time is cleared.
  vm.run(qv_core_Date__startOfWeek, O(d), {});
  EXPECT_EQ(local(d), "2024-06-03 00:00:00.000000");
  consistent(d);
  d = make(2024, 6, 9, 15, 0, 0, 7, kNewYork);
  vm.run(qv_core_Date__startOfWeek, O(d), {});
  EXPECT_EQ(local(d), "2024-06-09 00:00:00.000000");
  d = make(2024, 6, 5, 1, 0, 0, 0, kParis);  // a Wednesday
  vm.run(qv_core_Date__endOfWeek, O(d), {});
  EXPECT_EQ(local(d), "2024-06-09 23:59:59.999999");
  // The end of the Paris day is at +02:00, so 23:59:59.999999 local is 21:59:59.999999Z.
  EXPECT_EQ(d->utc, us_at(2024, 6, 9, 21, 59, 59, 999999));
  consistent(d);
  d = make(2024, 6, 8, 1, 0, 0, 0, kNewYork);  // a Saturday ends a Sunday week
  vm.run(qv_core_Date__endOfWeek, O(d), {});
  EXPECT_EQ(local(d), "2024-06-08 23:59:59.999999");
}

// Reads the fields through get with a part number and through the named getters, then the derived
// calendar values, then the static helpers that need no Date.
TEST_F(Date, Accessors) {
  qv_core_date_t *d = make(2024, 12, 30, 13, 45, 12, 345678, kUtc);
  // Indexed by part number, from 0 for years to 6 for microseconds. The getters table below must
  // keep the same order, since both loops use this array.
  const int64_t expect[7] = {2024, 12, 30, 13, 45, 12, 345678};
  for (uint32_t p = 0; p < 7; p++) {
    Val r = vm.call(qv_core_Date__get, O(d), {Part(p)});
    EXPECT_EQ(r.tag, QV_INT);
    EXPECT_EQ((int64_t)r.v, expect[p]) << p;
  }
  qv_native_fn getters[7] = {qv_core_Date__year,  qv_core_Date__month,   qv_core_Date__day,
                             qv_core_Date__hours, qv_core_Date__minutes, qv_core_Date__seconds,
                             qv_core_Date__microseconds};
  for (uint32_t p = 0; p < 7; p++) EXPECT_EQ((int64_t)vm.call(getters[p], O(d), {}).v, expect[p]) << p;
  vm.run(qv_core_Date__get, O(d), {Tagged((uint64_t)7 << 32 | P.t_DatePart, QV_ENUM)});
  EXPECT_EQ(vm.message, "Illegal state");
  // Week numbers follow ISO 8601: Monday 30 December 2024 belongs to the week whose Thursday is 2
  // January 2025, so it is week 1 although the year is still 2024.
  EXPECT_EQ((int64_t)vm.call(qv_core_Date__weekOfYear, O(d), {}).v, 1);
  // Counted from 0: 30 December is the 365th day of a leap year, hence 364. Day of week counts
  // from Sunday as 0, which makes this Monday 1.
  EXPECT_EQ((int64_t)vm.call(qv_core_Date__dayOfYear, O(d), {}).v, 364);
  EXPECT_EQ((int64_t)vm.call(qv_core_Date__dayOfWeek, O(d), {}).v, 1);
  Val r = vm.call(qv_core_Date__leapYear, O(d), {});
  EXPECT_EQ(r.tag, QV_BOOL);
  EXPECT_EQ(r.v, 1u);
  EXPECT_EQ((int64_t)vm.call(qv_core_Date__daysInYear, O(d), {}).v, 366);
  EXPECT_EQ((int64_t)vm.call(qv_core_Date__daysInMonth, O(d), {}).v, 31);
  d = make(2023, 2, 1, 0, 0, 0, 0, kUtc);
  EXPECT_EQ((int64_t)vm.call(qv_core_Date__daysInMonth, O(d), {}).v, 28);
  EXPECT_EQ(vm.call(qv_core_Date__leapYear, O(d), {}).v, 0u);
  // Week 1 of 2023 starts on Monday 2 January, so Monday 30 January opens week 5 and 1 February
  // falls in it.
  EXPECT_EQ((int64_t)vm.call(qv_core_Date__weekOfYear, O(d), {}).v, 5);
  // the static helpers
  struct Leap {
    int64_t year;
    bool leap;
  } leaps[] = {{2000, true}, {1900, false}, {2024, true}, {2023, false}, {-4, true}, {INT64_MIN, true}};
  // The rule must hold for negative years too. INT64_MIN is -2^63, divisible by 4 but not by 100,
  // so it counts as a leap year, and testing it must not overflow.
  for (const Leap &l : leaps) {
    EXPECT_EQ(vm.call_static(qv_core_Date__isLeap, {Int(l.year)}).v, l.leap ? 1u : 0u) << l.year;
    EXPECT_EQ((int64_t)vm.call_static(qv_core_Date__totalDaysInYear, {Int(l.year)}).v, l.leap ? 366 : 365);
  }
  EXPECT_EQ((int64_t)vm.call_static(qv_core_Date__totalDaysInMonth, {Int(2), Int(2024)}).v, 29);
  // 2100 is divisible by 100 but not by 400, so its February has 28 days.
  EXPECT_EQ((int64_t)vm.call_static(qv_core_Date__totalDaysInMonth, {Int(2), Int(2100)}).v, 28);
  EXPECT_EQ((int64_t)vm.call_static(qv_core_Date__totalDaysInMonth, {Int(9), Int(2100)}).v, 30);
  EXPECT_EQ((int64_t)vm.call_static(qv_core_Date__totalDaysInMonth, {Int(12), Int(2100)}).v, 31);
  vm.call_static(qv_core_Date__totalDaysInMonth, {Int(13), Int(2024)});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(vm.message, "Passed month is out of bounds");
}

// set replaces one field and normalizes the result, so an oversized day carries into the next
// month. Where the new wall clock does not exist it fails, unlike add, which moves on.
TEST_F(Date, Set) {
  qv_core_date_t *d = make(2024, 2, 10, 10, 0, 0, 0, kUtc);
  Val r = vm.call(qv_core_Date__set, O(d), {Int(31), Part(P_DAYS)});
  EXPECT_EQ(r.v, (uint64_t)d);  // the receiver comes back
  // The returned receiver counts as a reference in its own right and has to be dropped, separately
  // from the one that keep() holds.
  vm.drop(r);
  // 31 February 2024 is two days past the 29th, which makes it 2 March.
  EXPECT_EQ(local(d), "2024-03-02 10:00:00.000000");
  consistent(d);
  // The calls build on each other: the day stays at the 2 left by the carry above, and the later
  // calls fill in the remaining fields one at a time.
  vm.run(qv_core_Date__set, O(d), {Int(1999), Part(P_YEARS)});
  vm.run(qv_core_Date__set, O(d), {Int(7), Part(P_MONTHS)});
  vm.run(qv_core_Date__set, O(d), {Int(4), Part(P_HOURS)});
  vm.run(qv_core_Date__set, O(d), {Int(5), Part(P_MINUTES)});
  vm.run(qv_core_Date__set, O(d), {Int(6), Part(P_SECONDS)});
  vm.run(qv_core_Date__set, O(d), {Int(7), Part(P_MICROSECONDS)});
  EXPECT_EQ(local(d), "1999-07-02 04:05:06.000007");
  consistent(d);
  // microseconds beyond a second carry into the seconds: the same instant
  // as adding them, and the fields stay in step with it
  const int64_t before = d->utc;
  vm.run(qv_core_Date__set, O(d), {Int(2000000), Part(P_MICROSECONDS)});
  // The old 7 microseconds are replaced, not added to: the instant loses 7 and gains 2000000,
  // which moves second 06 to 08 and leaves the microseconds at 0.
  EXPECT_EQ(d->utc, before - 7 + 2000000);
  EXPECT_EQ(local(d), "1999-07-02 04:05:08.000000");
  consistent(d);
  vm.run(qv_core_Date__set, O(d), {Int((int64_t)INT32_MAX + 1), Part(P_DAYS)});
  EXPECT_EQ(vm.message, "out of bounds parameters");
  vm.run(qv_core_Date__set, O(d), {Int(1), Tagged((uint64_t)8 << 32 | P.t_DatePart, QV_ENUM)});
  EXPECT_EQ(vm.message, "Illegal state");
  // into a gap: an error, and the Date stays as it was
  d = make(2024, 3, 31, 1, 30, 0, 0, kParis);
  const int64_t utc = d->utc;
  // 02:30 is skipped in Paris that day. The instant and fields are compared afterwards to show
  // that the failed call wrote nothing.
  r = vm.call(qv_core_Date__set, O(d), {Int(2), Part(P_HOURS)});
  EXPECT_EQ(vm.message, "This call would lead to an illegal date");
  EXPECT_EQ(d->utc, utc);
  EXPECT_EQ(local(d), "2024-03-31 01:30:00.000000");
  consistent(d);
  vm.drop(r);
}

// Contrasts the two ways to change a zone: setTimeZone keeps the wall clock and moves the instant,
// shiftTimeZone keeps the instant and moves the wall clock.
TEST_F(Date, TimeZones) {
  qv_core_date_t *d = make(2024, 6, 1, 12, 0, 0, 0, kParis);
  Val r = vm.call(qv_core_Date__getTimeZone, O(d), {});
  EXPECT_EQ(r.tag, QV_ENUM);
  EXPECT_EQ(r.v, P.enum_value(P.t_TimeZone, kParis));
  // keep the wall clock
  r = vm.call(qv_core_Date__setTimeZone, O(d), {Zone(kTokyo)});
  EXPECT_EQ(r.v, (uint64_t)d);
  vm.drop(r);
  EXPECT_EQ(local(d), "2024-06-01 12:00:00.000000");
  // 12:00 read in Tokyo at +09:00 is 03:00Z; the Paris reading of the same wall clock was 10:00Z.
  EXPECT_EQ(d->utc, us_at(2024, 6, 1, 3));
  EXPECT_EQ(d->zone, kTokyo);
  consistent(d);
  // keep the instant
  vm.run(qv_core_Date__shiftTimeZone, O(d), {Zone(kNewYork)});
  // 03:00Z at -04:00 is 23:00 on the previous day, so the shift also crosses a month boundary.
  EXPECT_EQ(local(d), "2024-05-31 23:00:00.000000");
  EXPECT_EQ(d->utc, us_at(2024, 6, 1, 3));
  consistent(d);
  // a wall clock that the new zone skips
  d = make(2024, 3, 31, 2, 30, 0, 0, kTokyo);
  const int64_t utc = d->utc;
  // 02:30 exists in Tokyo but not in Paris, so keeping the wall clock is impossible. The checks
  // below cover instant, zone and fields, because a partly applied change would leave them
  // contradicting each other.
  vm.run(qv_core_Date__setTimeZone, O(d), {Zone(kParis)});
  EXPECT_EQ(vm.message, "This call would lead to an illegal date");
  EXPECT_EQ(d->utc, utc);
  EXPECT_EQ(d->zone, kTokyo);
  EXPECT_EQ(local(d), "2024-03-31 02:30:00.000000");
  consistent(d);
}

TEST_F(Date, CloneAndTime) {
  qv_core_date_t *d = make(2024, 6, 1, 12, 0, 0, 42, kParis);
  qv_core_date_t *c = date(vm.call(qv_core_Date__clone, O(d), {}));
  ASSERT_NE(c, d);
  EXPECT_EQ(local(c), local(d));
  EXPECT_EQ(c->utc, d->utc);
  EXPECT_EQ(c->local, d->local);
  EXPECT_EQ(c->zone, d->zone);
  // Changes the clone and then compares with the original: if the two shared storage, their local
  // texts would still be equal.
  vm.run(qv_core_Date__add, O(c), {Int(1), Part(P_DAYS)});
  EXPECT_NE(local(c), local(d));
  Val r = vm.call(qv_core_Date__toTime, O(d), {});
  EXPECT_EQ(r.tag, QV_TIME);
  // toTime gives the UTC instant with its microseconds: 12:00 at +02:00 is 10:00Z.
  EXPECT_EQ((int64_t)r.v, us_at(2024, 6, 1, 10, 0, 0, 42));
  expect_no_leak();
}

// diff gives x minus y as a float, with a fraction for partial units. Months count whole months
// first and then the rest over the length of the current month: 1 January to 15 March is 2 +
// 14/31. Years come to months over twelve: 30 months are 2.5. Day counts include leap days: 2020
// to 2030 has three, so 3650 + 3. Swapping the arguments changes the sign.
TEST_F(Date, Diff) {
  struct Case {
    const char *x, *y;
    uint32_t unit;
    double expect;
  } cases[] = {
      {"2024-03-15", "2024-01-01", MONTH, 2 + 14.0 / 31},
      {"2024-03-01", "2024-01-01", MONTH, 2},
      {"2024-03-01", "2024-02-28", DAY, 2},
      {"2024-03-01", "2023-03-01", DAY, 366},
      {"2023-03-01", "2024-03-01", DAY, -366},
      {"2030-01-01", "2020-01-01", DAY, 3653},
      {"2024-01-01T12:00:00", "2024-01-01", HOUR, 12},
      {"2024-01-01T12:00:00", "2024-01-01", DAY, 0.5},
      {"2024-01-01T00:00:01.500", "2024-01-01", MS, 1500},
      {"2024-01-01T00:00:01.500", "2024-01-01", US, 1500000},
      {"2024-01-01T00:00:01.500", "2024-01-01", SEC, 1.5},
      {"2024-01-01T00:01:30", "2024-01-01", MIN, 1.5},
      {"2024-01-15", "2024-01-01", WEEK, 2},
      {"2026-07-01", "2024-01-01", YEAR, 2.5},
      {"2024-01-01", "2024-03-15", MONTH, -(2 + 14.0 / 31)},
  };
  for (const Case &c : cases) {
    qv_core_date_t *x = date(vm.call_static(qv_core_Date__parse, {S(c.x), Null(), Zone(kUtc)}));
    qv_core_date_t *y = date(vm.call_static(qv_core_Date__parse, {S(c.y), Null(), Zone(kUtc)}));
    Val r = vm.call_static(qv_core_Date__diff, {O(x), O(y), Unit(c.unit)});
    EXPECT_EQ(r.tag, QV_FLOAT);
    EXPECT_NEAR(as_f64(r.v), c.expect, 1e-9) << c.x << " - " << c.y << " unit " << c.unit;
  }
  // local fields only: the same wall clock in two zones is no difference
  qv_core_date_t *a = make(2024, 6, 1, 12, 0, 0, 0, kParis);
  qv_core_date_t *b = make(2024, 6, 1, 12, 0, 0, 0, kTokyo);
  // Runs through the units by number up to YEAR, so a unit with a number above YEAR would need
  // this bound raised.
  for (uint32_t u = 0; u <= YEAR; u++)
    EXPECT_EQ(as_f64(vm.call_static(qv_core_Date__diff, {O(a), O(b), Unit(u)}).v), 0.0) << u;
  // years far apart are counted without walking them
  qv_core_date_t *far = from_time(INT64_MAX, kUtc);
  qv_core_date_t *near = make(1, 1, 1, 0, 0, 0, 0, kUtc);
  // The distance is close to 292,000 years after 1970 plus the years back to year 1. The check is
  // that the call returns a float; the number itself is not compared.
  Val r = vm.call_static(qv_core_Date__diff, {O(far), O(near), Unit(DAY)});
  EXPECT_EQ(r.tag, QV_FLOAT);
  // 9 is not a unit, and the call must report an error with a null result rather than return a
  // number.
  Val bad = vm.call_static(qv_core_Date__diff, {O(a), O(b), Tagged((uint64_t)9 << 32 | P.t_DurationUnit, QV_ENUM)});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(vm.message, "");
  EXPECT_EQ(bad.tag, QV_NULL);
}

// These functions look at the local fields and ignore the instant, so Dates from different zones
// compare by what their clocks show.
TEST_F(Date, EqualsMinMax) {
  qv_core_date_t *x = make(2024, 5, 17, 10, 0, 0, 0, kUtc);
  qv_core_date_t *y = make(2024, 5, 17, 23, 0, 0, 0, kParis);
  // 10:00 in UTC and 23:00 in Paris share year, month and day, so they are equal down to days; at
  // hour precision 10 and 23 differ.
  EXPECT_EQ(vm.call_static(qv_core_Date__equals, {O(x), O(y), Part(P_DAYS)}).v, 1u);
  EXPECT_EQ(vm.call_static(qv_core_Date__equals, {O(x), O(y), Part(P_HOURS)}).v, 0u);
  EXPECT_EQ(vm.call_static(qv_core_Date__equals, {O(x), O(y), Part(P_YEARS)}).v, 1u);
  vm.call_static(qv_core_Date__equals, {O(x), O(y), Tagged((uint64_t)7 << 32 | P.t_DatePart, QV_ENUM)});
  EXPECT_EQ(vm.message, "Illegal state");
  // by local fields: 11:00 in Tokyo (02:00Z) is later than 10:00 UTC
  qv_core_date_t *z = make(2024, 5, 17, 11, 0, 0, 0, kTokyo);
  Val r = vm.call_static(qv_core_Date__min, {O(x), O(z)});
  EXPECT_EQ(r.v, (uint64_t)x);
  // min and max return one of their arguments with a reference of its own. Without these drops the
  // counts would not balance, and the leak check at the end would fail.
  vm.drop(r);
  r = vm.call_static(qv_core_Date__max, {O(x), O(z)});
  EXPECT_EQ(r.v, (uint64_t)z);
  vm.drop(r);
  // a tie gives the first
  qv_core_date_t *x2 = make(2024, 5, 17, 10, 0, 0, 0, kNewYork);
  // 10:00 in New York is 14:00Z, four hours after x, yet the local fields are the same, so it
  // counts as a tie. Both min and max then return x2 because it is passed first.
  r = vm.call_static(qv_core_Date__min, {O(x2), O(x)});
  EXPECT_EQ(r.v, (uint64_t)x2);
  vm.drop(r);
  r = vm.call_static(qv_core_Date__max, {O(x2), O(x)});
  EXPECT_EQ(r.v, (uint64_t)x2);
  vm.drop(r);
  expect_no_leak();
}

// With an offset or Z the text fixes the instant, and the zone decides how it is shown:
// 12:00+05:00 is 07:00Z, or 16:00 in Tokyo. Without one the text is the wall clock of the given
// zone. Digits past the sixth are cut, not rounded: .1234567 becomes 123456.
TEST_F(Date, ParseIso) {
  struct Case {
    const char *text;
    uint32_t zone;
    const char *local;
    int64_t utc;
  } cases[] = {
      {"2024-06-01T12:00:00+05:00", kUtc, "2024-06-01 07:00:00.000000", us_at(2024, 6, 1, 7)},
      {"2024-06-01T12:00:00+05:00", kTokyo, "2024-06-01 16:00:00.000000", us_at(2024, 6, 1, 7)},
      {"2024-06-01T12:00:00Z", kParis, "2024-06-01 14:00:00.000000", us_at(2024, 6, 1, 12)},  // "Z" is UTC
      {"2024-06-01T12:00:00", kParis, "2024-06-01 12:00:00.000000", us_at(2024, 6, 1, 10)},
      {"2024-06-01", kNewYork, "2024-06-01 00:00:00.000000", us_at(2024, 6, 1, 4)},
      {"2024-06-01T12:00:00.5", kUtc, "2024-06-01 12:00:00.500000", us_at(2024, 6, 1, 12, 0, 0, 500000)},
      {"2024-06-01T12:00:00.25Z", kTokyo, "2024-06-01 21:00:00.250000", us_at(2024, 6, 1, 12, 0, 0, 250000)},
      {"2024-06-01T12:00:00.1234567", kUtc, "2024-06-01 12:00:00.123456", us_at(2024, 6, 1, 12, 0, 0, 123456)},
      {"2024-10-27T02:30:00", kParis, "2024-10-27 02:30:00.000000", us_at(2024, 10, 27, 1, 30)},
  };
  for (const Case &c : cases) {
    qv_core_date_t *d = date(vm.call_static(qv_core_Date__parse, {S(c.text), Null(), Zone(c.zone)}));
    ASSERT_NE(d, nullptr) << c.text;
    EXPECT_EQ(local(d), c.local) << c.text;
    EXPECT_EQ(d->utc, c.utc) << c.text;
    EXPECT_EQ(d->zone, c.zone) << c.text;
    consistent(d);
  }
  for (const char *bad : {"not a date", "2024-06", ""}) {
    Val r = vm.call_static(qv_core_Date__parse, {S(bad), Null(), Zone(kUtc)});
    EXPECT_EQ(vm.message, "can't parse date") << bad;
    EXPECT_EQ(r.tag, QV_NULL);
  }
  // The text carries no offset, so 02:30 is taken as Paris wall clock, which is skipped on that
  // day.
  Val r = vm.call_static(qv_core_Date__parse, {S("2024-03-31T02:30:00"), Null(), Zone(kParis)});
  EXPECT_EQ(vm.message, "This call would lead to an illegal date");
  EXPECT_EQ(r.tag, QV_NULL);
  // without a zone: the global one
  const int32_t saved = qv_global_tz;
  // Parsing with a null zone reads this global. It is put back right after the call, before any
  // check, so that later tests do not run with Tokyo as their default.
  qv_global_tz = (int32_t)kTokyo;
  qv_core_date_t *d = date(vm.call_static(qv_core_Date__parse, {S("2024-06-01T00:00:00"), Null(), Null()}));
  qv_global_tz = saved;
  EXPECT_EQ(d->zone, kTokyo);
  // Midnight in Tokyo is 15:00Z on the day before.
  EXPECT_EQ(d->utc, us_at(2024, 5, 31, 15));
  expect_no_leak();
}

// Parsing with an explicit format. %z makes the text an instant; without it the fields are the
// wall clock of the given zone, with the same gap error as in ISO parsing.
TEST_F(Date, ParseWithFormat) {
  qv_core_date_t *d =
      date(vm.call_static(qv_core_Date__parse, {S("01/06/2024 13:45"), S("%d/%m/%Y %H:%M"), Zone(kParis)}));
  EXPECT_EQ(local(d), "2024-06-01 13:45:00.000000");
  EXPECT_EQ(d->utc, us_at(2024, 6, 1, 11, 45));
  consistent(d);
  // a numeric offset gives the instant, which the Date shows in its zone
  d = date(vm.call_static(qv_core_Date__parse, {S("01/06/2024 13:45 +0100"), S("%d/%m/%Y %H:%M %z"), Zone(kUtc)}));
  EXPECT_EQ(local(d), "2024-06-01 12:45:00.000000");
  d = date(vm.call_static(qv_core_Date__parse, {S("2024-06-01 00:30 +0100"), S("%Y-%m-%d %H:%M %z"), Zone(kUtc)}));
  // 00:30 at +01:00 is 23:30Z, so applying the offset must carry back over midnight and into the
  // previous month.
  EXPECT_EQ(local(d), "2024-05-31 23:30:00.000000");
  struct {
    const char *text;
    uint32_t zone;
    const char *local;
    int64_t utc;
  } offsets[] = {
      {"01/06/2024 13:45 +0100", kParis, "2024-06-01 14:45:00.000000", us_at(2024, 6, 1, 12, 45)},
      {"01/06/2024 12:00 +0200", kParis, "2024-06-01 12:00:00.000000", us_at(2024, 6, 1, 10)},
      {"01/06/2024 12:00 -04:00", kTokyo, "2024-06-02 01:00:00.000000", us_at(2024, 6, 1, 16)},
      // the instant is known, so a wall clock its zone skips is no error
      {"31/03/2024 02:30 +0100", kParis, "2024-03-31 03:30:00.000000", us_at(2024, 3, 31, 1, 30)},
      // the names of UTC fix the instant as +0000 does
      {"01/06/2024 12:00 +0000", kParis, "2024-06-01 14:00:00.000000", us_at(2024, 6, 1, 12)},
      {"01/06/2024 12:00 Z", kParis, "2024-06-01 14:00:00.000000", us_at(2024, 6, 1, 12)},
      {"01/06/2024 12:00 GMT", kTokyo, "2024-06-01 21:00:00.000000", us_at(2024, 6, 1, 12)},
      {"01/06/2024 12:00 UTC", kParis, "2024-06-01 14:00:00.000000", us_at(2024, 6, 1, 12)},
      {"01/06/2024 12:00 UT", kParis, "2024-06-01 14:00:00.000000", us_at(2024, 6, 1, 12)},
      {"31/03/2024 01:30 Z", kParis, "2024-03-31 03:30:00.000000", us_at(2024, 3, 31, 1, 30)},
  };
  // Compares zone, wall clock and instant separately, since the text's offset may differ from the
  // zone's. For example 12:00 -04:00 is 16:00Z, which Tokyo shows as 01:00 on the next day.
  for (const auto &c : offsets) {
    d = date(vm.call_static(qv_core_Date__parse, {S(c.text), S("%d/%m/%Y %H:%M %z"), Zone(c.zone)}));
    ASSERT_NE(d, nullptr) << c.text << ": " << vm.message;
    EXPECT_EQ(d->zone, c.zone) << c.text;
    EXPECT_EQ(local(d), c.local) << c.text;
    EXPECT_EQ(d->utc, c.utc) << c.text;
    consistent(d);
  }
  // microseconds from the text beyond a second carry into the seconds
  d = date(vm.call_static(qv_core_Date__parse, {S("2024-06-01 5 1000000"), S("%Y-%m-%d %s %o"), Zone(kUtc)}));
  // In parsing, the 5 read by %s counts as milliseconds: 5000 + 1000000 = 1005000 microseconds,
  // which carries one second and leaves .005000.
  EXPECT_EQ(local(d), "2024-06-01 00:00:01.005000");
  consistent(d);
  Val r = vm.call_static(qv_core_Date__parse, {S("2024-06-01"), S("%d/%m/%Y"), Zone(kUtc)});
  EXPECT_EQ(vm.message, "can't parse date");
  EXPECT_EQ(r.tag, QV_NULL);
  r = vm.call_static(qv_core_Date__parse, {S("2024-03-31 02:30"), S("%Y-%m-%d %H:%M"), Zone(kParis)});
  EXPECT_EQ(vm.message, "This call would lead to an illegal date");
  expect_no_leak();
}

// Covers format with its shared text buffer, the offset and epoch conversions, and the two shapes
// of toString.
TEST_F(Date, FormatAndToString) {
  qv_core_date_t *d = make(2024, 6, 1, 12, 34, 56, 0, kParis);
  Val r = vm.call(qv_core_Date__format, O(d), {S("%c")});
  EXPECT_EQ(VM::text(r), "Sat Jun 01 12:34:56 2024");
  vm.drop(r);
  r = vm.call(qv_core_Date__format, O(d), {S("")});
  // An empty format still returns a string object of length zero, not null, and it has to be
  // dropped like other strings.
  EXPECT_EQ(r.tag, QV_OBJECT);
  EXPECT_EQ(VM::text(r), "");
  vm.drop(r);
  // format builds its output in the VM's text buffer, which must be empty again afterwards so that
  // the next user does not start behind old text.
  EXPECT_EQ(vm.m->text.size, 0u);
  // output larger than the text buffer grows it
  std::string big;
  for (int k = 0; k < 400; k++) big += "%Y-%m-%d ";
  r = vm.call(qv_core_Date__format, O(d), {S(big)});
  // One repetition writes ten characters of date and a space, 11 in all, so 400 of them make 4400.
  EXPECT_EQ(VM::text(r).size(), 400u * 11);
  vm.drop(r);
  EXPECT_EQ(str(d), "2024-06-01T12:34:56.000000+02:00");
  // The offset and the epoch seconds are the Date's own; what %z writes
  // reads back as the same instant.
  r = vm.call(qv_core_Date__format, O(d), {S("%Y-%m-%d %H:%M:%S %z|%s")});
  // 12:34:56 at +02:00 is 10:34:56Z, which is second 1717238096. When formatting, %s writes these
  // epoch seconds; when parsing it reads milliseconds, so it does not round-trip.
  EXPECT_EQ(VM::text(r), "2024-06-01 12:34:56 +0200|1717238096");
  vm.drop(r);
  // Summer time, winter time and UTC give three different offsets. The text is read back with
  // Paris as the zone in all three cases, so the UTC Date returns to the same instant just because
  // %z is honoured; as Paris wall clock it would be an hour off.
  for (qv_core_date_t *in : {d, make(2024, 1, 15, 23, 30, 0, 0, kParis), make(2024, 1, 15, 23, 30, 0, 0, kUtc)}) {
    r = vm.call(qv_core_Date__format, O(in), {S("%Y-%m-%d %H:%M:%S %z")});
    const std::string text = VM::text(r);
    vm.drop(r);
    const qv_core_date_t *back = date(vm.call_static(qv_core_Date__parse, {S(text), S("%Y-%m-%d %H:%M:%S %z"), Zone(kParis)}));
    ASSERT_NE(back, nullptr) << text << " " << vm.message;
    EXPECT_EQ(back->utc, in->utc) << text;
  }
  d = make(2024, 3, 1, 12, 0, 0, 0, kUtc);
  // The short form with Z appears for UTC when the microseconds are zero. With 250 microseconds
  // the six digits and +00:00 are written, and Paris above keeps the long form even at zero.
  EXPECT_EQ(str(d), "2024-03-01T12:00:00Z");
  d = make(2024, 3, 1, 12, 0, 0, 250, kUtc);
  EXPECT_EQ(str(d), "2024-03-01T12:00:00.000250+00:00");
  expect_no_leak();
}

TEST_F(Date, SaveAndLoad) {
  // The instants lie past the 32-bit second range, just before the epoch, in 1850 and at zero, so
  // both signs and large values go through the encoding.
  for (int64_t t : {us_at(2040, 5, 6, 7, 8, 9, 10), INT64_C(-1), us_at(1850, 1, 1), INT64_C(0)}) {
    qv_core_date_t *d = from_time(t, kParis);
    qv_buffer_t b{};
    qv_core_Date__save(&d->header, &b, &P.p);
    const uint32_t length = (uint32_t)(b.cursor - b.data);
    // read back from exactly those bytes: the Date is the stream's last value
    qv_buffer_t in{};
    in.data = b.data;
    in.cursor = b.data;
    in.capacity = length;
    in.size = length;
    qv_slot_t s{};
    // load puts the new object in the slot and returns its tag. With no owner block given, the
    // object comes with one reference, which keep() takes over.
    ASSERT_EQ(qv_core_Date__load(&s, nullptr, &in, vm.m), QV_OBJECT);
    qv_core_date_t *e = (qv_core_date_t *)s.o;
    keep(&e->header);
    EXPECT_EQ(in.cursor, b.data + length);
    EXPECT_EQ(e->header.refcount, 1u);
    EXPECT_EQ(e->header.type, P.t_Date);
    EXPECT_EQ(local(e), local(d));
    EXPECT_EQ(e->local, d->local);
    EXPECT_EQ(e->utc, d->utc);
    EXPECT_EQ(e->zone, d->zone);
    // every truncation fails and leaves nothing behind
    for (uint32_t cut = 0; cut < length; cut++) {
      // Rewinds before each attempt because load moves the cursor. The cut is made through
      // capacity, with the same bytes behind it.
      in.cursor = b.data;
      in.capacity = cut;
      // Measured anew for each cut, so an object left over from a failed load shows up at the
      // length that caused it.
      const int64_t live = vm.live();
      EXPECT_EQ(qv_core_Date__load(&s, nullptr, &in, vm.m), QV_DECODE_FAILED) << cut;
      EXPECT_EQ(vm.live(), live);
    }
    qv_free_tls(b.data, b.capacity);
  }
  // local seconds beyond 32 bits are kept whole
  qv_core_date_t *d = make(2040, 1, 1, 0, 0, 0, 0, kUtc);
  // 1 January 2040 is 2208988800 seconds after 1970, above the 32-bit maximum of 2147483647.
  EXPECT_GT(d->local, (int64_t)INT32_MAX);
  // a zone the tables do not have is corrupt input
  qv_buffer_t b{};
  // The stored form is the local seconds, then the instant in microseconds, both zigzag coded,
  // then the zone number. These writes must follow that order for the test to reach the zone
  // check.
  qv_codec__write_zigzag(&b, 0);
  qv_codec__write_zigzag(&b, 0);
  // QV_DTZ_ZONES is one past the last valid zone number, so it is the smallest value that must be
  // refused.
  qv_codec__write_varu32(&b, QV_DTZ_ZONES);
  qv_buffer_t in{};
  in.data = in.cursor = b.data;
  in.capacity = in.size = (uint32_t)(b.cursor - b.data);
  qv_slot_t s{};
  EXPECT_EQ(qv_core_Date__load(&s, nullptr, &in, vm.m), QV_DECODE_FAILED);
  qv_free_tls(b.data, b.capacity);
}

// Stored instants at the ends of the 64-bit range load with the microsecond
// field as the floored remainder (bytes from outside may hold any instant).
TEST_F(Date, LoadsInstantsAtTheEndsOfTheRange) {
  // For INT64_MIN the floored second is -9223372036855, and the remainder is 224192. Multiplying
  // that second back by 1000000 falls below the 64-bit range, so the remainder needs a method
  // without that product; consistent() uses it and therefore does not fit here.
  struct Case {
    int64_t utc;
    int32_t us;
  } cases[] = {{INT64_MIN, 224192}, {INT64_MAX, 775807}, {-1, 999999}, {INT64_MIN + 999999, 224191}};
  for (const Case &c : cases) {
    qv_buffer_t b{};
    qv_codec__write_zigzag(&b, c.utc / 1000000);
    qv_codec__write_zigzag(&b, c.utc);
    qv_codec__write_varu32(&b, kUtc);
    qv_buffer_t in{};
    in.data = in.cursor = b.data;
    in.capacity = in.size = (uint32_t)(b.cursor - b.data);
    qv_slot_t s{};
    ASSERT_EQ(qv_core_Date__load(&s, nullptr, &in, vm.m), QV_OBJECT) << c.utc;
    qv_core_date_t *d = (qv_core_date_t *)s.o;
    keep(&d->header);
    EXPECT_EQ(d->utc, c.utc);
    EXPECT_EQ(d->fields.us, c.us) << c.utc;
    qv_free_tls(b.data, b.capacity);
  }
}

// Loading with an owner block makes the object belong to that block and start with no references
// of its own, in contrast to the ownerless load in SaveAndLoad.
TEST_F(Date, LoadIntoABlock) {
  Block blk;
  qv_core_date_t *d = make(2024, 6, 1, 0, 0, 0, 0, kUtc);
  qv_buffer_t b{};
  qv_core_Date__save(&d->header, &b, &P.p);
  qv_buffer_t in{};
  in.data = in.cursor = b.data;
  in.capacity = in.size = (uint32_t)(b.cursor - b.data);
  qv_slot_t s{};
  ASSERT_EQ(qv_core_Date__load(&s, blk.b, &in, vm.m), QV_OBJECT);
  EXPECT_EQ(s.o->owner, blk.b);
  EXPECT_EQ(s.o->refcount, 0u);
  // With a reference count of 0 there is nothing to drop, so the object is neither kept nor
  // dropped but finalized directly.
  qv_core_Date__finalize(s.o, vm.m);
  qv_free_tls(b.data, b.capacity);
}

// Changing a Date that belongs to a stored block must mark the block dirty, or the change would
// not be known to need saving. Reads and refused changes must leave the mark alone.
TEST_F(Date, ChangesMarkTheStoredOwnerDirty) {
  Block blk;
  qv_core_date_t *d = make(2024, 3, 31, 1, 30, 0, 0, kParis);
  d->header.owner = blk.b;
  // References to an owned object are counted on its block as well, so attaching the Date by hand
  // has to add them. The two last lines of the test undo both steps before the fixture releases
  // the Date.
  blk.b->refcount += d->header.refcount;
  struct Step {
    qv_native_fn fn;
    std::vector<Val> args;
    bool dirty;
  };
  // The steps run in this order on one Date, each starting from the previous result. ceiling to
  // microseconds changes no field, yet it is still expected to mark the block.
  const Step steps[] = {
      {qv_core_Date__add, {Int(1), Part(P_DAYS)}, true},
      {qv_core_Date__substract, {Int(1), Part(P_DAYS)}, true},
      {qv_core_Date__floor, {Part(P_MINUTES)}, true},
      {qv_core_Date__ceiling, {Part(P_MICROSECONDS)}, true},
      {qv_core_Date__startOfWeek, {}, true},
      {qv_core_Date__endOfWeek, {}, true},
      {qv_core_Date__set, {Int(10), Part(P_DAYS)}, true},
      {qv_core_Date__shiftTimeZone, {Zone(kTokyo)}, true},
      {qv_core_Date__setTimeZone, {Zone(kUtc)}, true},
      {qv_core_Date__get, {Part(P_DAYS)}, false},
      {qv_core_Date__toString, {}, false},
      {qv_core_Date__add, {Int((int64_t)1 << 40), Part(P_DAYS)}, false},  // refused
  };
  for (const Step &s : steps) {
    blk.clean();
    Val self = O(d);
    // A braced argument list has its length fixed in the source, hence one case per count. The
    // default passes two arguments, so a step with three would need a case of its own.
    switch (s.args.size()) {
      case 0: vm.run(s.fn, self, {}); break;
      case 1: vm.run(s.fn, self, {s.args[0]}); break;
      default: vm.run(s.fn, self, {s.args[0], s.args[1]}); break;
    }
    EXPECT_EQ(blk.dirty(), s.dirty);
  }
  // setTimeZone into a gap fails without marking
  vm.run(qv_core_Date__set, O(d), {Int(2024), Part(P_YEARS)});
  vm.run(qv_core_Date__set, O(d), {Int(3), Part(P_MONTHS)});
  vm.run(qv_core_Date__set, O(d), {Int(31), Part(P_DAYS)});
  vm.run(qv_core_Date__set, O(d), {Int(2), Part(P_HOURS)});
  // The steps left the Date in UTC at the last microsecond of a minute and hour, so after the sets
  // it reads 02:59:59.999999 on 31 March. UTC and Tokyo have that time; Paris skips it.
  vm.run(qv_core_Date__setTimeZone, O(d), {Zone(kTokyo)});
  // The set calls above marked the block, so it must be cleaned here for the final check to say
  // anything about the failing call.
  blk.clean();
  vm.run(qv_core_Date__setTimeZone, O(d), {Zone(kParis)});
  EXPECT_EQ(vm.message, "This call would lead to an illegal date");
  EXPECT_FALSE(blk.dirty());
  // Subtracts the Date's current count, which matches what was added because the calls in between
  // have released their references again.
  blk.b->refcount -= d->header.refcount;
  d->header.owner = nullptr;
}

// The JSON form holds the type name, the same text toString gives, and the zone as a nested enum
// object. UTC therefore appears with the short Z form, and the zone is written by field name, not
// by number.
TEST_F(Date, Json) {
  qv_core_date_t *d = make(2024, 7, 1, 12, 0, 0, 0, kParis);
  EXPECT_EQ(vm.json(&d->header),
            "{\"_type\":\"core.Date\",\"iso\":\"2024-07-01T12:00:00.000000+02:00\",\"tz\":{\"_type\":\"core.TimeZone\","
            "\"field\":\"Europe_Paris\"}}");
  d = make(2024, 7, 1, 12, 0, 0, 0, kUtc);
  EXPECT_EQ(vm.json(&d->header),
            "{\"_type\":\"core.Date\",\"iso\":\"2024-07-01T12:00:00Z\",\"tz\":{\"_type\":\"core.TimeZone\",\"field\":"
            "\"UTC\"}}");
}

// create gives an ownerless Date with one reference, at the epoch and in zone 0, a valid state
// before anything is filled in.
TEST_F(Date, HooksOfTheType) {
  qv_object_t *o = qv_core_Date__create();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->refcount, 1u);
  EXPECT_EQ(o->type, P.t_Date);
  EXPECT_EQ(o->owner, nullptr);
  const qv_core_date_t *d = (const qv_core_date_t *)o;
  EXPECT_EQ(d->zone, 0u);
  EXPECT_EQ(d->utc, 0);
  // A Date refers to no other objects, so the walk over its slots has nothing to visit and must
  // succeed even with null passed for the other arguments.
  EXPECT_TRUE(qv_core_Date__foreach_slots(o, nullptr, nullptr, vm.m));
  vm.drop(o);
  expect_no_leak();
}

}  // namespace
