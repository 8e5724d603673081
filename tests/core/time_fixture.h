// Fixtures of the time, duration and Date tests: the core test program
// with the enums DurationUnit, DatePart and TimeZone and the native type
// Date, and a test case base with helpers for the natives' enum arguments.
#ifndef QV_TESTS_CORE_TIME_FIXTURE_H
#define QV_TESTS_CORE_TIME_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "lib/core/calendar.h"
#include "lib/core/date.h"
#include "lib/core/tz_db.h"
#include "qv/time.h"
#include "tests/support/civil.h"

namespace time_test {

using namespace core_test;

// Positions in the TimeZone enum. The constructor gives four of them real names; kLordHowe and
// kKolkata keep generated ones such as "zone358".
enum : uint32_t { kUtc = 177, kNewYork = 342, kTokyo = 450, kParis = 506, kLordHowe = 358, kKolkata = 284 };
// The order must match the names given to add_enum for DurationUnit, since these numbers select
// the enum's values by position: SEC is 2, as "seconds" is the third name.
enum : uint32_t { US = 0, MS, SEC, MIN, HOUR, DAY, WEEK, MONTH, YEAR };
// Bound in the same way to the names of DatePart.
enum : uint32_t { P_YEARS = 0, P_MONTHS, P_DAYS, P_HOURS, P_MINUTES, P_SECONDS, P_MICROSECONDS };

// The core test program with the time types of core.
class TimeProgram : public Program {
 public:
  uint32_t t_DurationUnit = 0, t_DatePart = 0, t_TimeZone = 0, t_Date = 0;

  // Each type's id is also stored in the library's global for it, so the natives and this program
  // agree on the ids. link_symbols comes last, when all the names exist.
  TimeProgram() {
    t_DurationUnit = add_enum("DurationUnit", {"microseconds", "milliseconds", "seconds", "minutes", "hours", "days",
                                               "weeks", "months", "years"});
    // Microseconds in one of each unit. A year is 365 days and a month a twelfth of that, 730
    // hours, so twelve months make exactly one year.
    const int64_t lengths[9] = {1, 1000, 1000000, 60000000, 3600000000, 86400000000, 604800000000, 2628000000000,
                                31536000000000};
    for (uint32_t i = 0; i < 9; i++) {
      type(t_DurationUnit)->statics.table.data[i].tag = QV_INT;
      type(t_DurationUnit)->statics.table.data[i].value = (uint64_t)lengths[i];
    }
    qv_core_DurationUnit = t_DurationUnit;
    t_DatePart = add_enum("DatePart", {"years", "months", "days", "hours", "minutes", "seconds", "microseconds"});
    qv_core_DatePart = t_DatePart;
    // TimeZone: 562 values; a few carry their real names
    std::vector<std::string> zones;
    for (uint32_t i = 0; i < QV_DTZ_ZONES; i++) zones.push_back("zone" + std::to_string(i));
    zones[kUtc] = "UTC";
    zones[kParis] = "Europe_Paris";
    zones[kNewYork] = "America_New_York";
    zones[kTokyo] = "Asia_Tokyo";
    // add_enum takes a fixed list of literals, so the same steps are done by hand for names built
    // at run time. Fields are created in order, which makes a zone's position its number.
    uint32_t id = 0, index = 0;
    qv_program_module__create_type(&p, core, sym("TimeZone"), &id);
    type(id)->is_enum = 1;
    type(id)->is_abstract = 1;
    for (const std::string &z : zones) qv_program__create_type_static_field(&p, id, sym(z.c_str()), &index);
    t_TimeZone = id;
    qv_core_TimeZone = id;

    qv_program_module__create_type(&p, core, sym("Date"), &id);
    type(id)->is_native = 1;
    // The hooks are given by position, so their order has to follow the fields of qv_type_hooks_t.
    type(id)->header = qv_type_hooks_t{qv_core_Date__foreach_slots, qv_core_Date__load,     qv_core_Date__save,
                                       qv_core_Date__create,        qv_core_Date__finalize, qv_core_Date__to_json};
    t_Date = id;
    qv_core_Date = id;
    link_symbols();
  }

 private:
  // The values get no content here; DurationUnit has its lengths filled in afterwards.
  uint32_t add_enum(const char *name, std::initializer_list<const char *> values) {
    uint32_t id = 0, index = 0;
    qv_program_module__create_type(&p, core, sym(name), &id);
    type(id)->is_enum = 1;
    type(id)->is_abstract = 1;
    for (const char *v : values) qv_program__create_type_static_field(&p, id, sym(v), &index);
    return id;
  }
};

class TimeTest : public ::testing::Test {
 protected:
  // P is declared before vm because vm is built on it, and members are destroyed in reverse order.
  // The held objects are dropped in the destructor's body, while both still exist.
  TimeProgram P;
  VM vm{P};
  std::vector<qv_object_t *> held;

  ~TimeTest() override {
    for (qv_object_t *o : held) vm.drop(o);
  }
  // Takes over the caller's reference until the test ends and returns the object, so that a call
  // can be wrapped, as S does.
  qv_object_t *keep(qv_object_t *o) {
    held.push_back(o);
    return o;
  }
  // Values of the time types and enums.
  static Val T(int64_t us) { return Tagged((uint64_t)us, QV_TIME); }
  static Val D(int64_t us) { return Tagged((uint64_t)us, QV_DURATION); }
  Val S(const std::string &s) { return Obj(keep(vm.str(s))); }
  Val Unit(uint32_t u) { return Tagged(P.enum_value(P.t_DurationUnit, u), QV_ENUM); }
  Val Part(uint32_t part) { return Tagged(P.enum_value(P.t_DatePart, part), QV_ENUM); }
  Val Zone(uint32_t zone) { return Tagged(P.enum_value(P.t_TimeZone, zone), QV_ENUM); }

  // Seconds since the epoch of a UTC calendar time.
  static int64_t at(int64_t year, int mon1, int mday, int hour = 0, int min = 0, int sec = 0) {
    return qv_test::utc_seconds(year, mon1, mday, hour, min, sec);
  }
  // The microseconds always count forward, before 1970 too: 1969-12-31 23:59:59 with us = 999999
  // is -1000000 + 999999 = -1.
  static int64_t us_at(int64_t year, int mon1, int mday, int hour = 0, int min = 0, int sec = 0, int us = 0) {
    return at(year, mon1, mday, hour, min, sec) * 1000000 + us;
  }
};

}  // namespace time_test

#endif
