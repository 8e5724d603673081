// Calendar kernel: seconds to fields and back, ISO 8601 reading and the
// ISO text of a Date, the ISO week number.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lib/core/calendar.h"
#include "qv/memory.h"
#include "tests/support/civil.h"

namespace {

struct Civil {
  int64_t year;
  int32_t mon, mday, hour, min, sec, wday, yday;
};

Civil civil(int64_t seconds) {
  qv_tm_t t{};
  qv_gmtime_r_safe(seconds, &t);
  return Civil{(int64_t)t.year + 1900, t.mon + 1, t.mday, t.hour, t.min, t.sec, t.wday, t.yday};
}

qv_tm_t fields(int64_t year, int32_t mon1, int32_t mday, int32_t hour = 0, int32_t min = 0, int32_t sec = 0) {
  return qv_test::civil(year, mon1, mday, hour, min, sec);
}

TEST(Calendar, GmtimeKnownInstants) {
  struct Case {
    int64_t s;
    Civil c;
  } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0, 4, 0}},
      {-1, {1969, 12, 31, 23, 59, 59, 3, 364}},
      {951868800, {2000, 3, 1, 0, 0, 0, 3, 60}},
      {4107542400, {2100, 3, 1, 0, 0, 0, 1, 59}},
      {951782400, {2000, 2, 29, 0, 0, 0, 2, 59}},
      {1709210096, {2024, 2, 29, 12, 34, 56, 4, 59}},
      {-62135596800, {1, 1, 1, 0, 0, 0, 1, 0}},
      {-62135596801, {0, 12, 31, 23, 59, 59, 0, 365}},
      {253402300799, {9999, 12, 31, 23, 59, 59, 5, 364}},
  };
  for (const Case &k : cases) {
    Civil c = civil(k.s);
    EXPECT_EQ(c.year, k.c.year) << k.s;
    EXPECT_EQ(c.mon, k.c.mon) << k.s;
    EXPECT_EQ(c.mday, k.c.mday) << k.s;
    EXPECT_EQ(c.hour, k.c.hour) << k.s;
    EXPECT_EQ(c.min, k.c.min) << k.s;
    EXPECT_EQ(c.sec, k.c.sec) << k.s;
    EXPECT_EQ(c.wday, k.c.wday) << k.s;
    EXPECT_EQ(c.yday, k.c.yday) << k.s;
  }
}

TEST(Calendar, GmtimeLeavesMicrosecondsAndSurvivesExtremes) {
  qv_tm_t t{};
  t.us = 123;
  qv_gmtime_r_safe(INT64_MIN, &t);
  EXPECT_EQ(t.us, 123);
  EXPECT_GE(t.sec, 0);
  EXPECT_LE(t.sec, 59);
  qv_gmtime_r_safe(INT64_MAX, &t);
  EXPECT_GE(t.wday, 0);
  EXPECT_LE(t.wday, 6);
  EXPECT_EQ(t.us, 123);
}

TEST(Calendar, MktimeInvertsGmtime) {
  // every day over the supported range would be slow; a stride that is
  // prime to 7, 24 and 60 visits every weekday, hour and minute
  const int64_t lo = -10060LL * 365 * 86400, hi = 9920LL * 365 * 86400;  // years -8100..11900
  for (int64_t s = lo; s < hi; s += 86400LL * 397 + 3607) {
    qv_tm_t t{};
    qv_gmtime_r_safe(s, &t);
    qv_tm_t u = t;
    u.wday = -1;
    u.yday = -1;
    ASSERT_EQ(qv_mktime_safe(&u), s);
    ASSERT_EQ(u.wday, t.wday) << s;
    ASSERT_EQ(u.yday, t.yday) << s;
    ASSERT_EQ(u.mday, t.mday) << s;
  }
}

TEST(Calendar, MktimeNormalises) {
  // 2023-01-31 moved to February becomes 2023-03-03
  qv_tm_t t = fields(2023, 2, 31);
  int64_t s = qv_mktime_safe(&t);
  EXPECT_EQ(t.mon, 2);
  EXPECT_EQ(t.mday, 3);
  EXPECT_EQ(t.yday, 61);
  EXPECT_EQ(s, 1677801600);
  // day 0 of March 2024 is 29 February
  t = fields(2024, 3, 0);
  qv_mktime_safe(&t);
  EXPECT_EQ(t.mon, 1);
  EXPECT_EQ(t.mday, 29);
  // one second before the epoch
  t = fields(1970, 1, 1, 0, 0, -1);
  EXPECT_EQ(qv_mktime_safe(&t), -1);
  EXPECT_EQ(t.year, 69);
  EXPECT_EQ(t.mon, 11);
  EXPECT_EQ(t.mday, 31);
  EXPECT_EQ(t.hour, 23);
  EXPECT_EQ(t.min, 59);
  EXPECT_EQ(t.sec, 59);
  EXPECT_EQ(t.wday, 3);
  // month 13, day 40 of 2024 is 2025-02-09
  t = fields(2024, 13, 40);
  qv_mktime_safe(&t);
  EXPECT_EQ(t.year, 125);
  EXPECT_EQ(t.mon, 1);
  EXPECT_EQ(t.mday, 9);
  // negative carries use floor division
  t = fields(2024, 1, 1, -1, -61, -3601);
  int64_t expect = 1704067200 - 3600 - 61 * 60 - 3601;
  EXPECT_EQ(qv_mktime_safe(&t), expect);
  EXPECT_EQ(t.year, 123);
  EXPECT_EQ(t.mon, 11);
  EXPECT_EQ(t.mday, 31);
  EXPECT_GE(t.sec, 0);
  EXPECT_GE(t.min, 0);
  EXPECT_GE(t.hour, 0);
  // month -1 is December of the year before
  t = fields(2024, 0, 15);
  qv_mktime_safe(&t);
  EXPECT_EQ(t.year, 123);
  EXPECT_EQ(t.mon, 11);
}

TEST(Calendar, MktimeHugeDayCountsAreExact) {
  // the 400-year shortcut must agree with a plain day count
  for (int32_t mday : {146097, 146098, 2000000000, -146098, -2000000000, 146097 * 2 + 1}) {
    qv_tm_t t = fields(2000, 3, 1);
    t.mday = mday;
    const int64_t s = qv_mktime_safe(&t);
    const int64_t base = 951868800;  // 2000-03-01
    if (s == -1) {
      EXPECT_TRUE(t.year < -10000 || t.year > 10000) << mday;
      continue;
    }
    EXPECT_EQ(s, base + ((int64_t)mday - 1) * 86400) << mday;
  }
}

TEST(Calendar, MktimeYearOutOfRange) {
  qv_tm_t t = fields(1900 + 10001, 1, 1);
  t.wday = 77;
  EXPECT_EQ(qv_mktime_safe(&t), -1);
  EXPECT_EQ(t.wday, 77);
  EXPECT_EQ(t.year, 10001);
  t = fields(1900 + 10000, 12, 31, 23, 59, 59);
  EXPECT_GT(qv_mktime_safe(&t), 0);
  t = fields(1900 - 10000, 1, 1);
  t.wday = 77;
  EXPECT_LT(qv_mktime_safe(&t), 0);
  EXPECT_GE(t.wday, 0);
  EXPECT_LE(t.wday, 6);
  // carries that push the year out
  t = fields(1900 + 10000, 12, 31, 24, 0, 0);
  t.wday = 5;
  EXPECT_EQ(qv_mktime_safe(&t), -1);
  EXPECT_EQ(t.year, 10001);
  EXPECT_EQ(t.wday, 5);
}

// ---- ISO 8601 reading ----

struct IsoCase {
  const char *text;
  int ok;
  int year, mon1, mday, hour, min, sec, us;
  int off_h, off_m, present;
};

TEST(Calendar, ParseIso) {
  const IsoCase cases[] = {
      {"2024-02-29", 1, 2024, 2, 29, 0, 0, 0, 0, 0, 0, 0},
      {"2024-02-29T12:00:00+02:00", 1, 2024, 2, 29, 12, 0, 0, 0, -2, 0, 1},
      {"2024-02-29T10:00:00Z", 1, 2024, 2, 29, 10, 0, 0, 0, 0, 0, 1},
      {"2024-02-29T10:00:00z", 1, 2024, 2, 29, 10, 0, 0, 0, 0, 0, 1},
      {"2024-01-01T00:00:00.5", 1, 2024, 1, 1, 0, 0, 0, 500000, 0, 0, 0},
      {"2024-01-01T00:00:00,123", 1, 2024, 1, 1, 0, 0, 0, 123000, 0, 0, 0},
      {"2024-01-01T00:00:00.123456", 1, 2024, 1, 1, 0, 0, 0, 123456, 0, 0, 0},
      {"2024-01-01T00:00:00.1234", 1, 2024, 1, 1, 0, 0, 0, 123400, 0, 0, 0},
      {"2024-01-01T00:00:00.12345", 1, 2024, 1, 1, 0, 0, 0, 123450, 0, 0, 0},
      {"2024-01-01T00:00:00.05", 1, 2024, 1, 1, 0, 0, 0, 50000, 0, 0, 0},
      {"2024-01-01T00:00:00.000001", 1, 2024, 1, 1, 0, 0, 0, 1, 0, 0, 0},
      {"2024-01-01T00:00:00.1234567Z", 1, 2024, 1, 1, 0, 0, 0, 123456, 0, 0, 1},
      {"2024-01-01T00:00:00.9999999", 1, 2024, 1, 1, 0, 0, 0, 999999, 0, 0, 0},
      {"2024-01-01T10:30:00.25+01", 1, 2024, 1, 1, 10, 30, 0, 250000, -1, 0, 1},
      {"2024-01-01T10:30-05:30", 1, 2024, 1, 1, 10, 30, 0, 0, 5, 30, 1},
      {"2024-01-01T10:30+0530", 1, 2024, 1, 1, 10, 30, 0, 0, -5, -30, 1},
      {"2024-01-01T10:30+05:", 1, 2024, 1, 1, 10, 30, 0, 0, -5, 0, 1},
      {"2024-01-01T10:30:00+05:53:28", 1, 2024, 1, 1, 10, 30, -28, 0, -5, -53, 1},
      {"2024-01-01T10:30:00-004430", 1, 2024, 1, 1, 10, 30, 30, 0, 0, 44, 1},
      {"2024-01-01T10", 1, 2024, 1, 1, 10, 0, 0, 0, 0, 0, 0},
      {"2024-01-01T10:30", 1, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 0},
      {"2024-01-01T10:30:00.", 1, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 0},
      // A space may stand for the "T" before a time; blanks may end the
      // text, other text after what is read is refused (an offset after a
      // space would otherwise be left out of the instant).
      {"2024-01-01 10:30", 1, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 0},
      {"2024-01-01 10:30:15.5Z", 1, 2024, 1, 1, 10, 30, 15, 500000, 0, 0, 1},
      {"2024-01-01 10:30:15+02:00", 1, 2024, 1, 1, 10, 30, 15, 0, -2, 0, 1},
      {"2024-01-01 note", 0, 2024, 1, 1, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-01 \t\r\n", 1, 2024, 1, 1, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-01 1", 0, 2024, 1, 1, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-01 10:3", 0, 2024, 1, 1, 10, 0, 0, 0, 0, 0, 0},
      // an offset or "Z" right after the hour, the basic form of the time,
      // a lower-case "t"
      {"2024-01-01T10+02:00", 1, 2024, 1, 1, 10, 0, 0, 0, -2, 0, 1},
      {"2024-01-01T10-0330", 1, 2024, 1, 1, 10, 0, 0, 0, 3, 30, 1},
      {"2024-01-01T10Z", 1, 2024, 1, 1, 10, 0, 0, 0, 0, 0, 1},
      {"2024-01-01T10 note", 0, 2024, 1, 1, 10, 0, 0, 0, 0, 0, 0},
      {"2024-01-01T1030", 1, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 0},
      {"2024-01-01T103015.25+0100", 1, 2024, 1, 1, 10, 30, 15, 250000, -1, 0, 1},
      {"2024-01-01T103015Z", 1, 2024, 1, 1, 10, 30, 15, 0, 0, 0, 1},
      {"2024-01-01t10:30:15z", 1, 2024, 1, 1, 10, 30, 15, 0, 0, 0, 1},
      {"2024-01-01T103", 0, 2024, 1, 1, 10, 0, 0, 0, 0, 0, 0},
      {"2024-01-01T10301", 0, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 0},
      {"2024-01-01T10:30:00 trailing", 0, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 0},
      {"2024-01-01T10:30:00 +02:00", 0, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 0},
      {"2024-01-01T10:30:00 PST", 0, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 0},
      {"2024-01-01T10:30:00+02:00 x", 0, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 1},
      {"2024-01-01T10:30:00+02:00x", 0, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 1},
      {"2024-01-01T10:30:00+02:00 ", 1, 2024, 1, 1, 10, 30, 0, 0, -2, 0, 1},
      {"2024-01-01T10:30:00Z ", 1, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 1},
      {"2024-01-01T10:30:00 ", 1, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 0},
      {"2024-13-40", 0, 2024, 13, 40, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-01T1", 0, 2024, 1, 1, 0, 0, 0, 0, 0, 0, 0},
      {"2024-01-01T10:30+01x", 0, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 1},
      {"2024-01-01T10:30+0", 0, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 1},
      {"2024-01-01T10:30+", 0, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 1},
      {"2024-01-01T10:30Zx", 0, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 0},
      {"2024-01-01T10:3", 0, 2024, 1, 1, 10, 0, 0, 0, 0, 0, 0},
      {"2024-01-01T10:30:0", 0, 2024, 1, 1, 10, 30, 0, 0, 0, 0, 0},
      {"2024-02", 0, 2024, 2, 0, 0, 0, 0, 0, 0, 0, 0},
      {"2024-2-01", 0, 2024, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"24-02-01", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"not a date", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const IsoCase &c : cases) {
    qv_tm_t t{};
    t.us = -7;  // untouched on failure
    qv_tz_offset_t off{0, 0, 0};
    const uint8_t ok = qv_core_time__parse_iso(c.text, strlen(c.text), &t, &off);
    ASSERT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(off.present, c.present) << c.text;
    if (!ok) {
      EXPECT_EQ(t.us, -7) << c.text;
      continue;
    }
    EXPECT_EQ(t.year, c.year - 1900) << c.text;
    EXPECT_EQ(t.mon, c.mon1 - 1) << c.text;
    EXPECT_EQ(t.mday, c.mday) << c.text;
    EXPECT_EQ(t.hour, c.hour) << c.text;
    EXPECT_EQ(t.min, c.min) << c.text;
    EXPECT_EQ(t.sec, c.sec) << c.text;
    EXPECT_EQ(t.us, c.us) << c.text;
    EXPECT_EQ(off.hours, c.off_h) << c.text;
    EXPECT_EQ(off.minutes, c.off_m) << c.text;
  }
}

TEST(Calendar, ParseIsoRefusesFieldsOutOfRange) {
  struct Case {
    const char *text;
    int ok;
  } cases[] = {
      {"2024-12-31", 1},
      {"2024-13-01", 0},
      {"2024-00-10", 0},
      {"2024-01-00", 0},
      {"2024-01-31", 1},
      {"2024-01-32", 0},
      {"2024-04-31", 0},
      {"2024-02-29", 1},
      {"2023-02-29", 0},
      {"2000-02-29", 1},
      {"1900-02-29", 0},
      {"2024-02-30T00:00:00Z", 0},
      {"2024-01-01T23:59:59", 1},
      {"2024-01-01T25:00:00Z", 0},
      {"2024-01-01T24:00:00Z", 1},  // the end of the day
      {"2024-01-01T24:00:01Z", 0},
      {"2024-01-01T24:01Z", 0},
      {"2024-01-01T24:00:00.5Z", 0},
      {"2024-01-01T23:60:00Z", 0},
      {"2024-01-01T2360", 0},
      {"2024-01-01T23:59:60Z", 1},  // a leap second
      {"2024-01-01T23:59:61Z", 0},
      {"2024-01-01T235961", 0},
      {"2024-01-01T99", 0},
      {"2024-01-01T00:00:00+23:59", 1},
      {"2024-01-01T00:00:00+24:00", 0},
      {"2024-01-01T00:00:00-25:00", 0},
      {"2024-01-01T00:00:00+01:60", 0},
      {"2024-01-01T00:00:00+00:09:21", 1},
      {"2024-01-01T00:00:00+00:09:60", 0},
      {"0000-01-01T00:00:00Z", 1},
      {"9999-12-31T23:59:59.999999Z", 1},
      // years of the calendar's range, signed or of five or six digits
      {"10000-01-01T00:00:00Z", 1},
      {"11900-12-31T23:59:59Z", 1},
      {"11901-01-01T00:00:00Z", 0},
      {"-8100-01-01T00:00:00Z", 1},
      {"-8101-12-31T00:00:00Z", 0},
      {"+2024-01-01", 1},
      {"-0044-03-15", 1},
      {"1234567-01-01", 0},
      {"-44-03-15", 0},
  };
  for (const Case &c : cases) {
    qv_tm_t t{};
    qv_tz_offset_t off{0, 0, 0};
    EXPECT_EQ(qv_core_time__parse_iso(c.text, strlen(c.text), &t, &off), c.ok) << c.text;
  }
}

// The ISO text of a UTC Date of fields `f` at second `at`.
std::string utc_date_text(const qv_tm_t &f, int64_t at) {
  qv_core_date_t d{};
  d.fields = f;
  d.local = at;
  d.utc = at * 1000000;
  qv_buffer_t b{};
  qv_core_date__print_iso(&b, &d, nullptr);
  const std::string text((const char *)b.data, b.size);
  qv_free_tls(b.data, b.capacity);
  return text;
}

TEST(Calendar, EveryPrintedDayReadsBack) {
  // the text of every day of a leap and a common year, at a leap and at
  // the last second of the day, reads back as the same fields
  for (int64_t day = 0; day < 366 + 365; day++) {
    for (int64_t second : {0, 86399}) {
      const int64_t at = 946684800 + day * 86400 + second;  // from 2000-01-01
      qv_tm_t f{};
      qv_gmtime_r_safe(at, &f);
      const std::string text = utc_date_text(f, at);
      qv_tm_t back{};
      qv_tz_offset_t off{0, 0, 0};
      ASSERT_EQ(qv_core_time__parse_iso(text.data(), text.size(), &back, &off), 1) << text;
      EXPECT_EQ(qv_mktime_safe(&back), at) << text;
    }
  }
  // years of fewer or more than four digits, and before year 0
  for (int64_t year : {-8000, -44, -1, 0, 1, 99, 999, 1000, 9999, 10000, 11899}) {
    qv_tm_t f = fields(year, 2, 28, 13, 14, 15);
    const int64_t at = qv_mktime_safe(&f);
    const std::string text = utc_date_text(f, at);
    qv_tm_t back{};
    qv_tz_offset_t off{0, 0, 0};
    ASSERT_EQ(qv_core_time__parse_iso(text.data(), text.size(), &back, &off), 1) << text;
    EXPECT_EQ(back.year, year - 1900) << text;
    EXPECT_EQ(qv_mktime_safe(&back), at) << text;
  }
}

TEST(Calendar, ParseIsoStaysWithinLength) {
  // a prefix of a longer text: the bytes after `length` are not read
  const char *text = "2024-01-01T10:30:00Z";
  qv_tm_t t{};
  qv_tz_offset_t off{0, 0, 0};
  ASSERT_EQ(qv_core_time__parse_iso(text, 13, &t, &off), 1);
  EXPECT_EQ(t.hour, 10);
  EXPECT_EQ(t.min, 0);
  t = qv_tm_t{};
  EXPECT_EQ(qv_core_time__parse_iso(text, 9, &t, &off), 0);
  // "Z" followed by a NUL inside the length still ends the text
  const char z[] = "2024-01-01T10:30Z\0rest";
  EXPECT_EQ(qv_core_time__parse_iso(z, sizeof z - 1, &t, &off), 1);
  EXPECT_EQ(qv_core_time__parse_iso(nullptr, 10, &t, &off), 0);
  // a long fraction neither overflows nor fails: truncated to microseconds
  off = qv_tz_offset_t{0, 0, 0};
  const char *longer = "2024-01-01T00:00:00.123456789123456789";
  EXPECT_EQ(qv_core_time__parse_iso(longer, strlen(longer), &t, &off), 1);
  EXPECT_EQ(t.us, 123456);
}

TEST(Calendar, ParseIsoOffsetRequired) {
  struct Case {
    const char *text;
    int ok;
    int off_h, off_m;
  } cases[] = {
      {"2024-01-01T10:30:00+01:00", 1, -1, 0},
      {"2024-01-01T10:30:00-0200", 1, 2, 0},
      {"2024-01-01T10:30:00 01", 0, 0, 0},     // a non-sign byte read as the offset's first digit
      {"2024-01-01T10:30:0001:30", 1, -1, -30},  // as if a "+" preceded it
      {"2024-01-01T10:30:00", 0, 0, 0},
      {"2024-01-01T10:30:00Z", 0, 0, 0},
      {"2024-01-01", 0, 0, 0},
      {"2024-01-01T10", 0, 0, 0},
      {"2024-01-01+0100", 0, 0, 0},  // a sign where digits are required
      {"2024-01-01T10+0100", 0, 0, 0},
      {"2024-01-01T0905", 1, -5, 0},
      {"2024-01-01T0930", 0, 0, 0},  // no offset of 30 hours
  };
  for (const auto &c : cases) {
    qv_tm_t t{};
    qv_tz_offset_t off{99, 0, 1};
    ASSERT_EQ(qv_core_time__parse_iso(c.text, strlen(c.text), &t, &off), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(off.hours, c.off_h) << c.text;
      EXPECT_EQ(off.minutes, c.off_m) << c.text;
    }
  }
  // an ending text clears the hours
  qv_tm_t t{};
  qv_tz_offset_t off{99, 0, 1};
  EXPECT_EQ(qv_core_time__parse_iso("2024-01-01", 10, &t, &off), 0);
  EXPECT_EQ(off.hours, 0);
}

// ---- ISO 8601 writing ----

std::string print(int64_t local, int64_t utc, int64_t year, int mon1, int mday, int hour, int min, int sec,
                  int us) {
  qv_core_date_t d{};
  d.fields = fields(year, mon1, mday, hour, min, sec);
  d.fields.us = us;
  d.local = local;
  d.utc = utc;
  qv_buffer_t b{};
  qv_core_date__print_iso(&b, &d, nullptr);
  std::string s((const char *)b.data, b.size);
  qv_free_tls(b.data, b.capacity);
  return s;
}

TEST(Calendar, PrintIso) {
  const int64_t noon = 1709294400;  // 2024-03-01T12:00:00Z
  EXPECT_EQ(print(noon, noon * 1000000, 2024, 3, 1, 12, 0, 0, 0), "2024-03-01T12:00:00Z");
  EXPECT_EQ(print(noon, noon * 1000000 + 250, 2024, 3, 1, 12, 0, 0, 250), "2024-03-01T12:00:00.000250+00:00");
  EXPECT_EQ(print(noon, noon * 1000000 + 1, 2024, 3, 1, 12, 0, 0, 1), "2024-03-01T12:00:00.000001+00:00");
  // Paris in summer: local noon is 10:00Z
  const int64_t paris = 1719835200;  // 2024-07-01T12:00:00 read as UTC
  EXPECT_EQ(print(paris, (paris - 7200) * 1000000, 2024, 7, 1, 12, 0, 0, 0),
            "2024-07-01T12:00:00.000000+02:00");
  // New York in winter
  const int64_t ny = 1704110400;  // 2024-01-01T12:00:00
  EXPECT_EQ(print(ny, (ny + 18000) * 1000000, 2024, 1, 1, 12, 0, 0, 0), "2024-01-01T12:00:00.000000-05:00");
  // India, half an hour; seconds of an offset (a local mean time's) are kept
  EXPECT_EQ(print(ny, (ny - 19800) * 1000000, 2024, 1, 1, 12, 0, 0, 0), "2024-01-01T12:00:00.000000+05:30");
  EXPECT_EQ(print(ny, (ny - 561) * 1000000, 2024, 1, 1, 12, 0, 0, 0), "2024-01-01T12:00:00.000000+00:09:21");
  EXPECT_EQ(print(ny, (ny - 59) * 1000000, 2024, 1, 1, 12, 0, 0, 0), "2024-01-01T12:00:00.000000+00:00:59");
  EXPECT_EQ(print(ny, (ny + 2670) * 1000000, 2024, 1, 1, 12, 0, 0, 0), "2024-01-01T12:00:00.000000-00:44:30");
  // before the epoch, and years of fewer than four digits
  EXPECT_EQ(print(-1, -1, 1969, 12, 31, 23, 59, 59, 999999), "1969-12-31T23:59:59.999999+00:00");
  EXPECT_EQ(print(0, 0, 999, 1, 2, 3, 4, 5, 0), "0999-01-02T03:04:05Z");
  EXPECT_EQ(print(0, 0, -44, 3, 15, 0, 0, 0, 0), "-0044-03-15T00:00:00Z");
  // the two ends of the time range, in UTC: the instant less its
  // microseconds must not wrap around
  EXPECT_EQ(print(-9223372036855, INT64_MIN, -290308, 12, 21, 19, 59, 5, 224192),
            "-290308-12-21T19:59:05.224192+00:00");
  EXPECT_EQ(print(9223372036854, INT64_MAX, 294247, 1, 10, 4, 0, 54, 775807),
            "294247-01-10T04:00:54.775807+00:00");
  EXPECT_EQ(print(-9223372036855 + 3600, INT64_MIN, -290308, 12, 21, 20, 59, 5, 224192),
            "-290308-12-21T20:59:05.224192+01:00");
}

TEST(Calendar, PrintedIsoReadsBackWithItsFraction) {
  // what the writer gives, the reader takes back to the same microsecond
  const int64_t noon = 1709294400;  // 2024-03-01T12:00:00Z
  const int32_t micros[] = {1, 250, 5000, 123456, 500000, 999999};
  for (int32_t us : micros) {
    for (int32_t offset : {0, 7200, -19800, 561, 21208, -2670, 59, -1}) {
      const std::string text = print(noon + offset, noon * 1000000 + us, 2024, 3, 1, 12, 0, 0, us);
      qv_tm_t t{};
      qv_tz_offset_t off{0, 0, 0};
      ASSERT_EQ(qv_core_time__parse_iso(text.data(), text.size(), &t, &off), 1) << text;
      EXPECT_EQ(t.us, us) << text;
      // the offset's seconds move the seconds read (0 in the text)
      EXPECT_EQ(-(off.hours * 3600 + off.minutes * 60 + t.sec), offset) << text;
    }
  }
}

TEST(Calendar, IsoWeek) {
  struct Case {
    int64_t year;
    int mon1, mday, week;
  } cases[] = {
      {2021, 1, 3, 53}, {2021, 1, 4, 1},  {2024, 12, 30, 1}, {2024, 12, 29, 52}, {2020, 12, 31, 53},
      {2026, 1, 1, 1},  {2027, 1, 1, 53}, {2024, 6, 1, 22},  {2015, 12, 31, 53}, {2016, 1, 3, 53},
      {2008, 12, 29, 1}, {2010, 1, 3, 53}, {2005, 1, 2, 53},  {2005, 1, 3, 1},
  };
  for (const auto &c : cases) {
    qv_tm_t t = fields(c.year, c.mon1, c.mday);
    qv_mktime_safe(&t);
    EXPECT_EQ(qv_calendar__iso_week(&t), c.week) << c.year << "-" << c.mon1 << "-" << c.mday;
  }
}

TEST(Calendar, LeapRuleAndMonthLengths) {
  EXPECT_TRUE(qv_calendar__is_leap(2000));
  EXPECT_TRUE(qv_calendar__is_leap(2024));
  EXPECT_FALSE(qv_calendar__is_leap(1900));
  EXPECT_FALSE(qv_calendar__is_leap(2100));
  EXPECT_FALSE(qv_calendar__is_leap(2023));
  EXPECT_TRUE(qv_calendar__is_leap(-4));
  EXPECT_TRUE(qv_calendar__is_leap(0));
  EXPECT_FALSE(qv_calendar__is_leap(-100));
  EXPECT_EQ(qv_calendar__month_days(1, 2024), 29);
  EXPECT_EQ(qv_calendar__month_days(1, 2023), 28);
  EXPECT_EQ(qv_calendar__month_days(3, 2023), 30);
  EXPECT_EQ(qv_calendar__month_days(11, 2023), 31);
  EXPECT_EQ(qv_calendar__month_days(12, 2023), 0);
}

}  // namespace

namespace {

// Floor division and remainder over the whole 64-bit range: the remainder
// is never negative for a positive divisor and a == q * b + r.
TEST(Calendar, FloorDivisionAndRemainderAtTheEnds) {
  struct Case {
    int64_t a, b, q, r;
  } cases[] = {
      {7, 3, 2, 1},
      {-7, 3, -3, 2},
      {-6, 3, -2, 0},
      {-1, 1000000, -1, 999999},
      {INT64_MIN, 1000000, -9223372036855, 224192},
      {INT64_MAX, 1000000, 9223372036854, 775807},
      {INT64_MIN + 1, 86400, -106751991167301, 30593},
      {INT64_MIN, 86400, -106751991167301, 30592},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(qv_calendar__floor_div(c.a, c.b), c.q) << c.a << " / " << c.b;
    EXPECT_EQ(qv_calendar__floor_mod(c.a, c.b), c.r) << c.a << " % " << c.b;
  }
}

}  // namespace
