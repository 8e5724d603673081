// duration: construction by unit, conversions, calendar steps, text form,
// and the hooks that catch misuse of a primitive type.
#include "time_fixture.h"

using namespace time_test;

namespace {

// Runs the duration natives through the test machine and looks at the raw result: a Val whose tag
// should be QV_DURATION and whose value is a signed count of microseconds. The two makers build a
// duration from an amount and a unit, and text() gives its printed form. The makers check the tag
// but not vm.code, so tests that expect an error call the native themselves and read vm.code and
// vm.message afterwards.
class Duration : public TimeTest {
 protected:
  int64_t make(int64_t v, uint32_t unit) {
    Val r = vm.call_static(qv_core_duration__new, {Int(v), Unit(unit)});
    EXPECT_EQ(r.tag, QV_DURATION);
    // The cast gives a negative duration its sign back; make(-2, u) relies on it.
    return (int64_t)r.v;
  }
  int64_t makef(double v, uint32_t unit) {
    Val r = vm.call_static(qv_core_duration__newf, {Float(v), Unit(unit)});
    EXPECT_EQ(r.tag, QV_DURATION);
    return (int64_t)r.v;
  }
  std::string text(int64_t us) {
    Val r = vm.call(qv_core_duration__toString, D(us), {});
    // The characters are copied out before the drop, since the drop may release the string that
    // holds them.
    std::string s = VM::text(r);
    vm.drop(r);
    return s;
  }
};

TEST_F(Duration, NewUsesTheDeclaredLengths) {
  // Indexed by the unit's number, from microsecond at 0 to year at 8. The year is 365 days and the
  // month a twelfth of it, 2628000 seconds or about 30.4 days, so twelve months make exactly one
  // year.
  const int64_t lengths[9] = {1, 1000, 1000000, 60000000, 3600000000, 86400000000, 604800000000, 2628000000000,
                              31536000000000};
  for (uint32_t u = 0; u < 9; u++) {
    EXPECT_EQ(make(3, u), 3 * lengths[u]) << u;
    EXPECT_EQ(make(-2, u), -2 * lengths[u]) << u;
  }
  // With the table entry for minutes set to 11, two minutes become 22 microseconds. This shows
  // that new reads the length from the enum's static table at run time and has no constant of its
  // own.
  P.type(P.t_DurationUnit)->statics.table.data[MIN].value = 11;
  EXPECT_EQ(make(2, MIN), 22);
}

TEST_F(Duration, NewfRoundsToTheNearestMicrosecond) {
  EXPECT_EQ(makef(1.5, SEC), 1500000);
  // This is -0.4 microseconds, which rounds to 0, while 0.6 microseconds further down rounds up to
  // 1.
  EXPECT_EQ(makef(-0.0000004, SEC), 0);
  EXPECT_EQ(makef(0.0000004, SEC), 0);
  EXPECT_EQ(makef(0.0000006, SEC), 1);
  EXPECT_EQ(makef(-1.5, US), -2);  // a half away from zero, as the literal -1.5us
  EXPECT_EQ(makef(1.5, US), 2);
  EXPECT_EQ(makef(2.5, HOUR), 9000000000);
  EXPECT_EQ(makef(0.1, SEC), 100000);
  // negative amounts are the opposites of the positive ones
  for (double v : {0.1, 2.3, 0.29, 4.35, 1e-6, 123.456789}) {
    EXPECT_EQ(makef(-v, SEC), -makef(v, SEC)) << v;
    EXPECT_EQ(makef(-v, MIN), -makef(v, MIN)) << v;
  }
  // 2.3 has no exact binary form, so its product with 1000000 may land just beside 2300000;
  // cutting off the fraction instead of rounding could then be one microsecond short.
  EXPECT_EQ(makef(-2.3, SEC), -2300000);
}

// A duration beyond the int64 microseconds, made or stepped, is a runtime
// error, never a wrapped or clamped value; the largest ones still fit.
TEST_F(Duration, OverflowIsARuntimeError) {
  // One call and its outcome: self counts when is_static is false, want when fits is true. The
  // cases sit on both sides of the limit. 292471 years are about 9.223365e18 microseconds, under
  // the maximum of about 9.223372e18, and one more year goes over. Subtracting INT64_MIN from 0
  // fails because 2^63 is one above the maximum, yet -1 minus INT64_MAX is exactly INT64_MIN and
  // fits.
  struct Case {
    const char *what;
    void (*fn)(qv_machine_t *);
    bool is_static;
    Val self;
    std::vector<Val> args;
    int64_t want;  // when it fits
    bool fits;
  } cases[] = {
      {"new(INT64_MAX, years)", qv_core_duration__new, true, {}, {Int(INT64_MAX), Unit(YEAR)}, 0, false},
      {"new(INT64_MIN, ms)", qv_core_duration__new, true, {}, {Int(INT64_MIN), Unit(MS)}, 0, false},
      {"new(292471, years)", qv_core_duration__new, true, {}, {Int(292471), Unit(YEAR)}, 292471 * 31536000000000LL,
       true},
      {"new(292472, years)", qv_core_duration__new, true, {}, {Int(292472), Unit(YEAR)}, 0, false},
      {"new(INT64_MIN, us)", qv_core_duration__new, true, {}, {Int(INT64_MIN), Unit(US)}, INT64_MIN, true},
      {"newf(1e300, years)", qv_core_duration__newf, true, {}, {Float(1e300), Unit(YEAR)}, 0, false},
      {"newf(-1e300, years)", qv_core_duration__newf, true, {}, {Float(-1e300), Unit(YEAR)}, 0, false},
      {"newf(inf, us)", qv_core_duration__newf, true, {}, {Float(INFINITY), Unit(US)}, 0, false},
      {"newf(-2^63, us)", qv_core_duration__newf, true, {}, {Float(-9223372036854775808.0), Unit(US)}, INT64_MIN,
       true},
      {"INT64_MAX + 1us", qv_core_duration__add, false, D(INT64_MAX), {Int(1), Unit(US)}, 0, false},
      {"INT64_MIN - 1us", qv_core_duration__substract, false, D(INT64_MIN), {Int(1), Unit(US)}, 0, false},
      {"0 + INT64_MAX years", qv_core_duration__add, false, D(0), {Int(INT64_MAX), Unit(YEAR)}, 0, false},
      {"0 - INT64_MIN us", qv_core_duration__substract, false, D(0), {Int(INT64_MIN), Unit(US)}, 0, false},
      {"-1 - INT64_MAX us", qv_core_duration__substract, false, D(-1), {Int(INT64_MAX), Unit(US)}, INT64_MIN, true},
  };
  for (const Case &c : cases) {
    // Static natives take both values as arguments; add and substract take the duration as
    // receiver, followed by amount and unit.
    Val r = c.is_static ? vm.call_static(c.fn, {c.args[0], c.args[1]}) : vm.call(c.fn, c.self, {c.args[0], c.args[1]});
    if (c.fits) {
      EXPECT_EQ(vm.code, 0u) << c.what << ": " << vm.message;
      EXPECT_EQ(r.tag, QV_DURATION) << c.what;
      EXPECT_EQ((int64_t)r.v, c.want) << c.what;
    } else {
      EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << c.what << " gave " << (int64_t)r.v;
      EXPECT_EQ(vm.message, "duration out of the 64-bit range of microseconds") << c.what;
    }
  }
}

// NaN is no number of units: newf refuses it instead of giving 0 s.
TEST_F(Duration, NewfOfNaNIsARuntimeError) {
  // NaN compares false with every bound, so a plain range check could let it through. It has its
  // own message, different from the overflow one.
  for (uint32_t unit : {US, SEC, YEAR}) {
    Val r = vm.call_static(qv_core_duration__newf, {Float(NAN), Unit(unit)});
    EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << unit << " gave " << (int64_t)r.v;
    EXPECT_EQ(vm.message, "NaN is not a duration") << unit;
  }
}

TEST_F(Duration, ToAndTof) {
  // three declared months are 91 days and a bit
  const int64_t three_months = make(3, MONTH);
  // Three months are 91.25 days and the fraction is dropped. In the same way 45 days are about
  // 1.48 months and give 1.
  Val r = vm.call(qv_core_duration__to, D(three_months), {Unit(DAY)});
  EXPECT_EQ(r.tag, QV_INT);
  EXPECT_EQ((int64_t)r.v, 91);
  r = vm.call(qv_core_duration__to, D(86400000000LL * 45), {Unit(MONTH)});
  EXPECT_EQ((int64_t)r.v, 1);
  // The division goes toward zero: -1 microsecond is 0 seconds, where rounding down would give -1.
  r = vm.call(qv_core_duration__to, D(-1), {Unit(SEC)});
  EXPECT_EQ((int64_t)r.v, 0);
  r = vm.call(qv_core_duration__tof, D(90000000), {Unit(MIN)});
  EXPECT_EQ(r.tag, QV_FLOAT);
  EXPECT_DOUBLE_EQ(as_f64(r.v), 1.5);
  r = vm.call(qv_core_duration__tof, D(86400000000LL * 45), {Unit(MONTH)});
  EXPECT_DOUBLE_EQ(as_f64(r.v), 45 * 12.0 / 365);
}

// Steps by two of every unit in both directions from 10 microseconds, so a lost receiver would
// show in the result. Only the month differs from the length new uses: 2678400 seconds against
// 2628000, which is 14 hours more per step.
TEST_F(Duration, AddAndSubstractStep) {
  struct Case {
    uint32_t unit;
    int64_t step;
  } steps[] = {{US, 1},
               {MS, 1000},
               {SEC, 1000000},
               {MIN, 60000000},
               {HOUR, 3600000000},
               {DAY, 86400000000},
               {WEEK, 604800000000},
               {MONTH, 2678400000000},  // 31 days, not the declared month
               {YEAR, 31536000000000}};
  for (const Case &c : steps) {
    Val r = vm.call(qv_core_duration__add, D(10), {Int(2), Unit(c.unit)});
    EXPECT_EQ(r.tag, QV_DURATION);
    EXPECT_EQ((int64_t)r.v, 10 + 2 * c.step) << c.unit;
    r = vm.call(qv_core_duration__substract, D(10), {Int(2), Unit(c.unit)});
    EXPECT_EQ((int64_t)r.v, 10 - 2 * c.step) << c.unit;
  }
  Val r = vm.call(qv_core_duration__add, D(0), {Int(1), Unit(MONTH)});
  EXPECT_EQ((int64_t)r.v, 2678400000000);
  // an unknown unit returns the receiver
  r = vm.call(qv_core_duration__add, D(77), {Int(1), Tagged((uint64_t)9 << 32 | P.t_DurationUnit, QV_ENUM)});
  EXPECT_EQ(r.tag, QV_DURATION);
  EXPECT_EQ((int64_t)r.v, 77);
}

TEST_F(Duration, MinMax) {
  // The comparison must be signed: read as unsigned, -3 would be larger than 4 and both results
  // would swap.
  Val r = vm.call_static(qv_core_duration__min, {D(-3), D(4)});
  EXPECT_EQ(r.tag, QV_DURATION);
  EXPECT_EQ((int64_t)r.v, -3);
  r = vm.call_static(qv_core_duration__max, {D(-3), D(4)});
  EXPECT_EQ((int64_t)r.v, 4);
}

// The unit chosen is the largest one that fits into the magnitude, so 999 stays in microseconds,
// 90 minutes become 1.5hour and seven days become 1week. The sign plays no part in the choice.
TEST_F(Duration, ToStringPicksTheLargestUnit) {
  EXPECT_EQ(text(0), "0us");
  EXPECT_EQ(text(999), "999us");
  EXPECT_EQ(text(1000), "1ms");
  EXPECT_EQ(text(-3600000000), "-1hour");
  EXPECT_EQ(text(90 * 60000000LL), "1.5hour");
  EXPECT_EQ(text(2 * 86400000000LL), "2day");
  EXPECT_EQ(text(604800000000), "1week");
  EXPECT_EQ(text(2628000000000), "1month");
  EXPECT_EQ(text(30000000), "30s");
  EXPECT_EQ(text(120000000), "2min");
  // One microsecond over a year leaves a long fraction, so the test checks just the start and the
  // unit, not the digits between.
  const std::string y = text(31536000000001);
  EXPECT_EQ(y.substr(y.size() - 4), "year");
  EXPECT_EQ(y.substr(0, 2), "1.");
  // Making the texts must leave nothing behind in the machine's own text buffer.
  EXPECT_EQ(vm.m->text.size, 0u);
}

TEST_F(Duration, HooksOnlyReportMisuse) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(qv_core_duration__create(), nullptr);
  EXPECT_TRUE(qv_core_duration__foreach_slots(nullptr, nullptr, nullptr, nullptr));
  qv_core_duration__save(nullptr, nullptr, nullptr);
  qv_core_duration__finalize(nullptr, nullptr);
  qv_core_duration__to_json(nullptr, nullptr, nullptr);
  std::string expect;
  // One line for each of the five hooks called above; foreach_slots still returns true after its
  // report.
  for (int k = 0; k < 5; k++) expect += "invalid state\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expect);
  // Captured separately because load stays silent and reports through its return value instead.
  testing::internal::CaptureStdout();
  qv_slot_t s;
  EXPECT_EQ(qv_core_duration__load(&s, nullptr, nullptr, nullptr), QV_DECODE_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
