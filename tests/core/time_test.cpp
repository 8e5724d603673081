// time: the unit conversions, the natives of time and the hooks that catch
// misuse of a primitive type.
#include <sys/time.h>

#include "time_fixture.h"

using namespace time_test;

namespace {

class Time : public TimeTest {};

// Units up to the week are plain divisions that drop the remainder. Months and years count
// calendar boundaries in UTC since January 1970: May 2024 is 54 years and 4 months on, which gives
// 652.
TEST_F(Time, IntegerConversion) {
  struct Case {
    int64_t v;
    uint32_t unit;
    int64_t expect;
  } cases[] = {
      {1234567, US, 1234567},
      {1234567, MS, 1234},
      {-1234567, MS, -1234},
      {-1, SEC, 0},  // toward zero
      {-1999999, SEC, -1},
      {3 * 60000000LL + 5, MIN, 3},
      {7 * 3600000000LL - 1, HOUR, 6},
      {86400000000LL * 45, DAY, 45},
      {604800000000LL * 3, WEEK, 3},
      {86400000000LL * 45, MONTH, 1},            // 45 days: one calendar month boundary
      {31536000000000LL - 1, MONTH, 11},         // a year less one microsecond
      {31536000000000LL, YEAR, 1},
      {-1, MONTH, 0},                            // seconds truncate first
      {-1000000, MONTH, -1},                     // 1969-12-31T23:59:59
      {-1000000, YEAR, -1},
      {us_at(2024, 5, 17), MONTH, 12 * 54 + 4},
      {us_at(2024, 5, 17), YEAR, 54},
      {123, 9, 123},                             // unknown units leave the value
      {123, 0xFFFFFFFFu, 123},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qv_time__conv(c.v, c.unit), c.expect) << c.v << " unit " << c.unit;
    // The native must give the same answer as the plain function, as an int and no longer as a
    // time.
    Val r = vm.call(qv_core_time__to, T(c.v), {Unit(c.unit)});
    EXPECT_EQ(r.tag, QV_INT);
    EXPECT_EQ((int64_t)r.v, c.expect) << c.v << " unit " << c.unit;
  }
}

// convf takes the unit first and the value second, the reverse of conv. Both are numbers, so
// swapped arguments would compile.
TEST_F(Time, FloatConversion) {
  EXPECT_DOUBLE_EQ(qv_time__convf(US, 1500), 1500);
  EXPECT_DOUBLE_EQ(qv_time__convf(MS, 1500), 1.5);
  EXPECT_DOUBLE_EQ(qv_time__convf(SEC, 1500000), 1.5);
  EXPECT_DOUBLE_EQ(qv_time__convf(MIN, 90e6), 1.5);
  EXPECT_DOUBLE_EQ(qv_time__convf(HOUR, 5400e6), 1.5);
  EXPECT_DOUBLE_EQ(qv_time__convf(DAY, 129600e6), 1.5);
  EXPECT_DOUBLE_EQ(qv_time__convf(WEEK, 907200e6), 1.5);
  // 45 days and 6 hours: 1970-02-15T06:00, day of the year 45
  const double v = (45 * 86400.0 + 6 * 3600) * 1e6;
  // Day 45 of the year counts as 45 * 12 / 365 months and the 6 hours as 6 / 730, since a month
  // has 730 hours: about 1.488 in all.
  EXPECT_DOUBLE_EQ(qv_time__convf(MONTH, v), 45 * 12.0 / 365 + 6 / 730.0);
  EXPECT_DOUBLE_EQ(qv_time__convf(YEAR, v), 45 / 365.0 + 6 / 8760.0);
  // the month of the year does not enter, only the day of the year
  const double w = (double)us_at(1971, 3, 1, 0, 30, 15);
  // One full year gives 12 months, and 1 March has 59 days of its year before it. 43800 and
  // 2628000 are the minutes and seconds of a 730-hour month.
  EXPECT_DOUBLE_EQ(qv_time__convf(MONTH, w), 12 + 59 * 12.0 / 365 + 30 / 43800.0 + 15 / 2628000.0);
  EXPECT_DOUBLE_EQ(qv_time__convf(YEAR, w), 1 + 59 / 365.0 + 30 / 525600.0 + 15 / 31536000.0);
  // half a second rounds up to the next second
  EXPECT_DOUBLE_EQ(qv_time__convf(YEAR, 59.5e6), 1 / 525600.0);
  EXPECT_DOUBLE_EQ(qv_time__convf(42, 7.25), 7.25);
  // values beyond the integer range do not fault
  EXPECT_TRUE(std::isfinite(qv_time__convf(MONTH, 1e300)));
  // A NaN must not pass through to the result, which has to be finite.
  EXPECT_TRUE(std::isfinite(qv_time__convf(YEAR, std::nan(""))));
}

TEST_F(Time, NewScalesByTheDeclaredLength) {
  Val r = vm.call_static(qv_core_time__new, {Int(1700000000), Unit(SEC)});
  EXPECT_EQ(r.tag, QV_TIME);
  EXPECT_EQ((int64_t)r.v, 1700000000LL * 1000000);
  r = vm.call_static(qv_core_time__new, {Int(-3), Unit(DAY)});
  EXPECT_EQ((int64_t)r.v, -3 * 86400000000LL);
  // A month here is the fixed 730 hours, not a calendar month, so new does not mirror the integer
  // conversion: one month gives 1970-01-31T10:00, which converts back to 0 months.
  r = vm.call_static(qv_core_time__new, {Int(2), Unit(MONTH)});
  EXPECT_EQ((int64_t)r.v, 2 * 2628000000000LL);
  // a product beyond the int64 microseconds is a runtime error, not wrapped
  for (const auto &[v, unit] : {std::pair<int64_t, uint32_t>{INT64_MAX, MS}, {INT64_MIN / 1000 - 1, MS}, {292472, YEAR}}) {
    // The inputs lie just past the range or far beyond it. INT64_MAX microseconds are about
    // 292471.2 years of 365 days, so 292472 is the first count of years that does not fit.
    r = vm.call_static(qv_core_time__new, {Int(v), Unit(unit)});
    EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << v << " gave " << (int64_t)r.v;
    EXPECT_EQ(vm.message, "time out of the 64-bit range of microseconds") << v;
  }
  // The division truncates toward zero, so this is the lowest number of milliseconds that still
  // fits; one less is refused above.
  r = vm.call_static(qv_core_time__new, {Int(INT64_MIN / 1000), Unit(MS)});
  EXPECT_EQ(vm.code, 0u) << vm.message;
  EXPECT_EQ((int64_t)r.v, INT64_MIN / 1000 * 1000);
  // the length is the enum's declared value, read from the program
  P.type(P.t_DurationUnit)->statics.table.data[SEC].value = 7;
  // The changed length cannot reach other tests, because gtest builds a new fixture, and with it a
  // new program, for each one.
  r = vm.call_static(qv_core_time__new, {Int(3), Unit(SEC)});
  EXPECT_EQ((int64_t)r.v, 21);
}

// An offset is subtracted to reach UTC: 12:00+02:00 is 10:00, and 00:30+01 falls on the day
// before. Text without an offset is read as UTC. A fraction is filled up with zeros to six digits,
// so .1234 is 123400 microseconds.
TEST_F(Time, ParseIso) {
  struct Case {
    const char *text;
    int64_t expect;
  } cases[] = {
      {"2024-02-29T12:00:00+02:00", us_at(2024, 2, 29, 10)},
      {"2024-02-29T10:00:00Z", us_at(2024, 2, 29, 10)},
      {"2024-02-29T10:00:00", us_at(2024, 2, 29, 10)},
      {"2024-02-29", us_at(2024, 2, 29)},
      {"2024-01-01T00:00:00.5", us_at(2024, 1, 1) + 500000},
      {"2024-01-01T00:00:00.25Z", us_at(2024, 1, 1) + 250000},
      {"2024-01-01T00:00:00.1234", us_at(2024, 1, 1) + 123400},
      {"2024-01-01T00:00:00.123456", us_at(2024, 1, 1) + 123456},
      {"2024-01-01T00:30:00-05:30", us_at(2024, 1, 1, 6, 0)},
      {"2024-01-01T00:30:00+01", us_at(2023, 12, 31, 23, 30)},
      {"1969-12-31T23:59:59.999999", -1},
  };
  for (const Case &c : cases) {
    Val r = vm.call_static(qv_core_time__parse, {S(c.text)});
    EXPECT_EQ(vm.code, 0u) << c.text;
    EXPECT_EQ(r.tag, QV_TIME) << c.text;
    EXPECT_EQ((int64_t)r.v, c.expect) << c.text;
  }
  for (const char *bad : {"2024-02", "", "tomorrow", "2024-01-01T1", "2024-01-01T10:30+01x", "2024-13-40",
                          "2023-02-29", "2024-01-01T25:00:00Z", "2024-01-01T00:00:00+25:00"}) {
    // The bad texts are incomplete, have something left over after the offset, or are well formed
    // with a field out of range, such as 29 February in 2023. They share one message.
    Val r = vm.call_static(qv_core_time__parse, {S(bad)});
    EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << bad;
    EXPECT_EQ(vm.message, "bad time format") << bad;
    EXPECT_EQ(r.tag, QV_NULL) << bad;  // the result slot is left as it was
  }
  Val r = vm.call_static(qv_core_time__parse, {Null()});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(r.tag, QV_NULL);
}

TEST_F(Time, CurrentReadsTheTimeContext) {
  // outside any context the machine holds "latest"
  Val r = vm.call_static(qv_core_time__current, {});
  EXPECT_EQ(r.tag, QV_TIME);
  // With the bias of 2^63, INT64_MAX becomes the highest unsigned 64-bit value and INT64_MIN
  // becomes 0, so the context sorts as an unsigned number.
  EXPECT_EQ((int64_t)r.v, INT64_MAX);
  // inside: the context is t + 2^63; reset_call of the test machine
  // restores "latest", so the native is run by hand
  for (int64_t t : {INT64_C(0), INT64_C(-1), us_at(2024, 6, 1), INT64_MIN}) {
    qv_machine__reset_call(vm.m);
    // This null is the slot for the result. The frame's base is 1 and there are no arguments, so
    // the native writes its answer just below the base, at index 0, where it is read back.
    qv_machine__push(vm.m, 0, QV_NULL);
    qv_frame_t *f = qv_machine__new_frame(vm.m);
    f->kind = QV_FRAME_NATIVE;
    f->base = 1;
    // Set after the reset, which would otherwise put "latest" back.
    vm.m->time = (uint64_t)t + QV_TIME_BIAS;
    qv_core_time__current(vm.m);
    EXPECT_EQ(vm.m->stack.types[0], QV_TIME);
    EXPECT_EQ((int64_t)vm.m->stack.data[0].u, t);
    // The frame was opened by hand, so it is also taken away by hand before the machine is reset.
    vm.m->frames.cur = nullptr;
    qv_machine__reset_call(vm.m);
  }
}

TEST_F(Time, NowIsTheWallClock) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Two clock readings enclose the native's. The bounds are inclusive because all three may fall
  // in the same microsecond.
  const int64_t before = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
  Val r = vm.call_static(qv_core_time__now, {});
  gettimeofday(&tv, nullptr);
  const int64_t after = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
  EXPECT_EQ(r.tag, QV_TIME);
  EXPECT_GE((int64_t)r.v, before);
  EXPECT_LE((int64_t)r.v, after);
}

TEST_F(Time, MinAndMaxStillWork) {
  // A negative operand shows that the comparison is signed: the bits of -5 read as unsigned would
  // be the larger number.
  Val r = vm.call_static(qv_core_time__min, {T(5), T(-5)});
  EXPECT_EQ((int64_t)r.v, -5);
  r = vm.call_static(qv_core_time__max, {T(5), T(-5)});
  EXPECT_EQ((int64_t)r.v, 5);
}

TEST_F(Time, HooksOnlyReportMisuse) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(qv_core_time__create(), nullptr);
  // This hook reports the misuse and still returns true.
  EXPECT_TRUE(qv_core_time__foreach_slots(nullptr, nullptr, nullptr, nullptr));
  qv_core_time__save(nullptr, nullptr, nullptr);
  qv_core_time__finalize(nullptr, nullptr);
  qv_core_time__to_json(nullptr, nullptr, nullptr);
  std::string expect;
  for (int k = 0; k < 5; k++) expect += "invalid state\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expect);
  testing::internal::CaptureStdout();
  qv_slot_t s;
  // Loading differs from the other hooks: it refuses through its return tag alone and prints
  // nothing.
  EXPECT_EQ(qv_core_time__load(&s, nullptr, nullptr, nullptr), QV_DECODE_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
