// The strptime-style reader and strftime-style formatter over broken-down
// fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/core/calendar.h"
#include "lib/core/date.h"
#include "tests/support/civil.h"

namespace {

struct Parsed {
  bool ok;
  qv_tm_t tm;
  size_t consumed;
};

Parsed parse(const std::string &text, const char *format) {
  Parsed r{};
  const char *end = qv_date__parse_internal(text.c_str(), (uint32_t)text.size(), format, &r.tm);
  r.ok = end != nullptr;
  r.consumed = end == nullptr ? 0 : (size_t)(end - text.c_str());
  return r;
}

qv_tm_t fields(int64_t year, int mon1, int mday, int hour = 0, int min = 0, int sec = 0) {
  qv_tm_t t = qv_test::civil(year, mon1, mday, hour, min, sec);
  qv_mktime_safe(&t);
  return t;
}

std::string format(const char *fmt, const qv_tm_t &t, size_t capacity = 256) {
  std::string out(capacity, '\0');
  const size_t n = qv_strftime_safe(out.data(), capacity, fmt, &t);
  if (n == 0 && capacity > 0 && out[0] != '\0') return "<fail>";
  out.resize(n);
  return out;
}

// ---- reader ----

TEST(DateReader, FullDateAndTime) {
  Parsed p = parse("2024-06-01 12:34:56", "%Y-%m-%d %H:%M:%S");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.year, 124);
  EXPECT_EQ(p.tm.mon, 5);
  EXPECT_EQ(p.tm.mday, 1);
  EXPECT_EQ(p.tm.hour, 12);
  EXPECT_EQ(p.tm.min, 34);
  EXPECT_EQ(p.tm.sec, 56);
  EXPECT_EQ(p.consumed, 19u);
  p = parse("2024-06-01 12:34:56   ", "%Y-%m-%d %H:%M:%S");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.consumed, 19u);
  EXPECT_FALSE(parse("2024-06-01 12:34:56x", "%Y-%m-%d %H:%M:%S").ok);
  p = parse("2024-06-01 12:34:56", "%F %T");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.year, 124);
  EXPECT_EQ(p.tm.mday, 1);
  EXPECT_EQ(p.tm.sec, 56);
  // whitespace in the format matches any run, including none
  EXPECT_TRUE(parse("2024-06-01T12", "%Y-%m-%d T%H").ok);
  EXPECT_TRUE(parse("2024-06-01 \t T12", "%Y-%m-%d T%H").ok);
}

// Zeroed fields name day 0; a format without a day of the month reads the
// first day of its month instead of the last day of the month before, or
// the day its day of the year names.
TEST(DateReader, AFormatWithoutADayReadsTheFirstOfTheMonth) {
  struct Case {
    const char *text, *format;
    int year, mon, mday;
  } cases[] = {
      {"2024-05", "%Y-%m", 124, 4, 1},
      {"2024", "%Y", 124, 0, 1},
      {"March 2023", "%B %Y", 123, 2, 1},
      {"13:45", "%H:%M", 0, 0, 1},
      {"2024-05-17", "%Y-%m-%d", 124, 4, 17},
      // a day of the year names its day when no month or day is given
      {"2024-060", "%Y-%j", 124, 1, 29},
      {"2023-060", "%Y-%j", 123, 2, 1},
      {"2024-366", "%Y-%j", 124, 11, 31},
      {"2024-001", "%Y-%j", 124, 0, 1},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.text, c.format);
    ASSERT_TRUE(p.ok) << c.text;
    qv_tm_t t = p.tm;
    qv_mktime_safe(&t);
    EXPECT_EQ(t.year, c.year) << c.text;
    EXPECT_EQ(t.mon, c.mon) << c.text;
    EXPECT_EQ(t.mday, c.mday) << c.text;
  }
}

TEST(DateReader, FractionsAndSubSecondConversions) {
  Parsed p = parse("10:20:30.25", "%H:%M:%S");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.sec, 30);
  EXPECT_EQ(p.tm.us, 250000);
  EXPECT_FALSE(parse("10:20:30.", "%H:%M:%S").ok);
  p = parse("10:20:30.29", "%H:%M:%S");  // exact, not 289999
  EXPECT_EQ(p.tm.us, 290000);
  p = parse("10:20:30.1234567", "%H:%M:%S");
  EXPECT_EQ(p.tm.us, 123456);
  // a "." that the format itself expects is left to the format
  p = parse("10:20:30.250", "%H:%M:%S.%s");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.us, 250000);
  EXPECT_EQ(parse("250", "%s").tm.us, 250000);
  EXPECT_EQ(parse("250", "%o").tm.us, 250);
  EXPECT_EQ(parse("1000000", "%o").tm.us, 1000000);
  EXPECT_FALSE(parse("1000001", "%o").ok);
  EXPECT_FALSE(parse("1001", "%s").ok);
  // the reader adds to us
  p = parse("5 7", "%s %o");
  EXPECT_EQ(p.tm.us, 5007);
}

TEST(DateReader, ZoneOffsetsShiftTowardUtc) {
  Parsed p = parse("01/06/2024 +0130", "%d/%m/%Y %z");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.hour, -1);
  EXPECT_EQ(p.tm.min, -30);
  p = parse("01/06/2024 +01", "%d/%m/%Y %z");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.hour, -1);
  EXPECT_EQ(p.tm.min, 0);
  p = parse("01/06/2024 -05:45", "%d/%m/%Y %z");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.hour, 5);
  EXPECT_EQ(p.tm.min, 45);
  for (const char *z : {"EST", "pdt", "GMT", "UT", "Z", "A", "Y", "L"}) {
    p = parse(std::string("01/06/2024 ") + z, "%d/%m/%Y %z");
    EXPECT_TRUE(p.ok) << z;
    EXPECT_EQ(p.tm.hour, 0) << z;
  }
  for (const char *z : {"+1", "+013", "+", "J", "K", "G", "U", "Z1", "XYZ", "+01:3"})
    EXPECT_FALSE(parse(std::string("01/06/2024 ") + z, "%d/%m/%Y %z").ok) << z;
  p = parse("01/06/2024 12:00:00 +055328", "%d/%m/%Y %T %z");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.hour, 12 - 5);
  EXPECT_EQ(p.tm.min, -53);
  EXPECT_EQ(p.tm.sec, -28);
  p = parse("01/06/2024 12:00:00 -00:44:30", "%d/%m/%Y %T %z");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.min, 44);
  EXPECT_EQ(p.tm.sec, 30);
  p = parse("01/06/2024 UTC", "%d/%m/%Y %z");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.hour, 0);
  // %Z takes a zone as %z does when there is one, else nothing
  EXPECT_TRUE(parse("12 GMT", "%H %Z").ok);
  EXPECT_TRUE(parse("12 UTC", "%H %Z").ok);
  EXPECT_FALSE(parse("12 gmt", "%H %Z").ok);  // nothing taken, text left over
  p = parse("12 +0545", "%H %Z");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.hour, 12 - 5);
  EXPECT_EQ(p.tm.min, -45);
}

TEST(DateReader, ReadsWhatTheFormatterWrites) {
  // Every conversion the formatter writes reads back to the same fields
  // (with %z and %Z the wall clock is UTC, offset +0000).
  const qv_tm_t t = fields(2024, 6, 1, 12, 34, 56);  // a Saturday
  for (const char *f : {"%c", "%F %T", "%x %X", "%D %r", "%a %A %b %B %h %C%y %e %H:%M:%S %Z",
                        "%Y %j %k:%M:%S %z", "%Y-%m-%d %I:%M:%S %p"}) {
    const std::string text = format(f, t);
    Parsed p = parse(text, f);
    ASSERT_TRUE(p.ok) << f << " " << text;
    qv_mktime_safe(&p.tm);
    EXPECT_EQ(p.tm.year, t.year) << f << " " << text;
    EXPECT_EQ(p.tm.mon, t.mon) << f << " " << text;
    EXPECT_EQ(p.tm.mday, t.mday) << f << " " << text;
    EXPECT_EQ(p.tm.hour, t.hour) << f << " " << text;
    EXPECT_EQ(p.tm.min, t.min) << f << " " << text;
    EXPECT_EQ(p.tm.sec, t.sec) << f << " " << text;
  }
  // The space-padded conversions (%e, %k, %l) read back their padding also
  // where no blank of the format stands before them.
  const qv_tm_t early = fields(2024, 6, 5, 7, 8, 9);
  for (const char *f : {"%Y-%m-%e", "[%e]%m%Y", "%Y%m%eT%k:%M:%S", "%F|%l:%M:%S%p", "%Y-%m-%d,%k:%M:%S",
                        "%b-%e-%Y %H%M%S"}) {
    const std::string text = format(f, early);
    Parsed q = parse(text, f);
    ASSERT_TRUE(q.ok) << f << " " << text;
    qv_mktime_safe(&q.tm);
    EXPECT_EQ(q.tm.mday, early.mday) << f << " " << text;
    EXPECT_EQ(q.tm.mon, early.mon) << f << " " << text;
    if (strchr(f, 'k') != nullptr || strchr(f, 'l') != nullptr) EXPECT_EQ(q.tm.hour, early.hour) << f << " " << text;
  }
  EXPECT_FALSE(parse("2024-06- ", "%Y-%m-%e").ok);
  EXPECT_FALSE(parse("2024-06- x", "%Y-%m-%e").ok);
  // the C library's %c pads the day with a space
  Parsed p = parse("Sat Jun  1 12:34:56 2024", "%c");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.mday, 1);
  EXPECT_FALSE(parse("06/01/24 12:34:56", "%c").ok);
}

TEST(DateReader, Years) {
  EXPECT_EQ(parse("68", "%y").tm.year, 168);  // 2068
  EXPECT_EQ(parse("69", "%y").tm.year, 69);   // 1969
  EXPECT_EQ(parse("00", "%y").tm.year, 100);
  EXPECT_EQ(parse("1905", "%C%y").tm.year, 5);
  EXPECT_EQ(parse("2005", "%C%y").tm.year, 105);
  EXPECT_EQ(parse("1705", "%C%y").tm.year, -195);
  EXPECT_EQ(parse("05 19", "%y %C").tm.year, 5);
  EXPECT_EQ(parse("0", "%Y").tm.year, -1900);
  EXPECT_EQ(parse("9999", "%Y").tm.year, 8099);
  Parsed p = parse("x", "%Y");
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.tm.year, 0);
  // A year before year 0 reads back with the sign the formatter writes, by
  // %Y and %G and the conversions made of %Y.
  for (int64_t year : {-8100, -44, -1, 0, 1, 2024}) {
    const qv_tm_t t = fields(year, 3, 5, 6, 7, 8);
    for (const char *f : {"%Y-%m-%d", "%F %T", "%c", "%Y %j", "%G-W%V-%u %T", "%Y%m%d"}) {
      const std::string text = format(f, t);
      Parsed q = parse(text, f);
      ASSERT_TRUE(q.ok) << f << " " << text;
      qv_mktime_safe(&q.tm);
      EXPECT_EQ((int64_t)q.tm.year + 1900, year) << f << " " << text;
      EXPECT_EQ(q.tm.yday, t.yday) << f << " " << text;
    }
  }
  for (const char *bad : {"-", "--1", "-x", "+2024"}) EXPECT_FALSE(parse(bad, "%Y").ok) << bad;
  EXPECT_FALSE(parse("-", "%G").ok);
}

TEST(DateReader, WeeksAndDaysOfTheWeekNameADay) {
  // every day of some years, written by weeks and read back
  for (int64_t year : {1999, 2000, 2004, 2020, 2021, 2024, 2025, 2026, 2100}) {
    for (int yday = 0; yday < 366; yday++) {
      qv_tm_t t = fields(year, 1, 1 + yday);
      if (t.year + 1900 != year) break;
      for (const char *f : {"%G-W%V-%u", "%GW%V%w", "%Y %U %w", "%Y %U %a", "%Y %W %u", "%Y %W %A", "%C%y %U %A"}) {
        const std::string text = format(f, t);
        Parsed p = parse(text, f);
        ASSERT_TRUE(p.ok) << f << " " << text;
        qv_mktime_safe(&p.tm);
        EXPECT_TRUE(p.tm.year == t.year && p.tm.mon == t.mon && p.tm.mday == t.mday)
            << f << " " << text << " read as " << p.tm.year + 1900 << "-" << p.tm.mon + 1 << "-" << p.tm.mday;
      }
    }
  }
  // an ISO week without a day is its Monday; a week with a month or a day
  // of the month leaves them be
  Parsed p = parse("2020-W53", "%G-W%V");
  ASSERT_TRUE(p.ok);
  qv_mktime_safe(&p.tm);
  EXPECT_EQ(p.tm.year + 1900, 2020);
  EXPECT_EQ(p.tm.mon, 11);
  EXPECT_EQ(p.tm.mday, 28);
  p = parse("2024-06-01 W10", "%Y-%m-%d W%W");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.mon, 5);
  EXPECT_EQ(p.tm.mday, 1);
  EXPECT_FALSE(parse("x2024", "%G").ok);
}

TEST(DateReader, TwelveHourClock) {
  EXPECT_EQ(parse("12:05 AM", "%I:%M %p").tm.hour, 0);
  EXPECT_EQ(parse("12:05 PM", "%I:%M %p").tm.hour, 12);
  EXPECT_EQ(parse("01:05 pm", "%I:%M %p").tm.hour, 13);
  EXPECT_EQ(parse("11:05 am", "%l:%M %p").tm.hour, 11);
  EXPECT_FALSE(parse("13:05 PM", "%I:%M %p").ok);
  EXPECT_FALSE(parse("00:05 AM", "%I:%M %p").ok);
  EXPECT_FALSE(parse("13:05 PM", "%H:%M %p").ok);  // already past noon
  EXPECT_FALSE(parse("11:05 XM", "%H:%M %p").ok);
  // the meridian may come first; an offset moves the hour either way
  EXPECT_EQ(parse("PM 01:05", "%p %I:%M").tm.hour, 13);
  EXPECT_EQ(parse("pm 12:05", "%p %I:%M").tm.hour, 12);
  EXPECT_EQ(parse("AM 12:05", "%p %I:%M").tm.hour, 0);
  EXPECT_FALSE(parse("PM 13:05", "%p %H:%M").ok);
  EXPECT_EQ(parse("11:05 PM -0300", "%I:%M %p %z").tm.hour, 23 + 3);
  EXPECT_EQ(parse("11:05 -0300 PM", "%I:%M %z %p").tm.hour, 23 + 3);
  EXPECT_EQ(parse("10:05 +0500 PM", "%I:%M %z %p").tm.hour, 22 - 5);
}

TEST(DateReader, Names) {
  Parsed p = parse("monday JANUARY", "%A %B");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.wday, 1);
  EXPECT_EQ(p.tm.mon, 0);
  p = parse("Mon Jan", "%A %B");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.wday, 1);
  EXPECT_EQ(p.tm.mon, 0);
  p = parse("SAT dec", "%a %h");
  EXPECT_EQ(p.tm.wday, 6);
  EXPECT_EQ(p.tm.mon, 11);
  EXPECT_FALSE(parse("Mo", "%a").ok);
  EXPECT_FALSE(parse("Janvier", "%b").ok);  // "Jan" then "vier" is left over
}

TEST(DateReader, NumbersAndRanges) {
  struct Case {
    const char *text, *format;
    bool ok;
  } cases[] = {
      {"31", "%d", true},   {"32", "%d", false},  {"0", "%d", false},  {"7", "%e", true},   {"23", "%H", true},
      {"24", "%H", false},  {"12", "%I", true},   {"13", "%I", false}, {"366", "%j", true}, {"367", "%j", false},
      {"12", "%m", true},   {"13", "%m", false},  {"59", "%M", true},  {"60", "%M", false}, {"60", "%S", true},
      {"61", "%S", false},  {"53", "%U", true},   {"54", "%W", false}, {"53", "%V", true},  {"7", "%u", true},
      {"8", "%u", false},   {"0", "%u", false},   {"6", "%w", true},   {"7", "%w", false},  {"99", "%g", true},
      {"2024", "%G", true}, {"%", "%%", true},   {"x", "%%", false},  {"5", "%Q", false},  {"", "%d", false},
      {"7", "%k", true},    {"12", "%l", true},   {"-1", "%d", false}, {"1 2", "%n1%t2", true},
      {"  1", "%n%d", true},
  };
  for (const Case &c : cases) EXPECT_EQ(parse(c.text, c.format).ok, c.ok) << c.text << " / " << c.format;
  EXPECT_EQ(parse("7", "%u").tm.wday, 0);
  EXPECT_EQ(parse("100", "%j").tm.yday, 99);
  // a failure resets the field it was reading
  Parsed p = parse("13", "%m");
  EXPECT_EQ(p.tm.mon, 0);
  p = parse("9", "%u");
  EXPECT_EQ(p.tm.wday, 0);
  // digits stop at the width
  p = parse("20240601", "%Y%m%d");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.tm.year, 124);
  EXPECT_EQ(p.tm.mon, 5);
  EXPECT_EQ(p.tm.mday, 1);
}

TEST(DateReader, DaysMustBeOfTheirMonthAndOffsetsOfTheDay) {
  struct Case {
    const char *text, *format;
    bool ok;
  } cases[] = {
      {"2024-02-29", "%Y-%m-%d", true},
      {"2023-02-29", "%Y-%m-%d", false},
      {"2024-02-30", "%Y-%m-%d", false},
      {"2024-04-31", "%Y-%m-%d", false},
      {"31/12/2024", "%d/%m/%Y", true},
      {"31/11/2024", "%d/%m/%Y", false},
      {"Feb 30 2024", "%b %d %Y", false},
      {"02-29", "%m-%d", true},  // no year: any year's days
      {"02-30", "%m-%d", false},
      {"2024-366", "%Y-%j", true},
      {"2023-366", "%Y-%j", false},
      {"2023-365", "%Y-%j", true},
      {"2024-06-01 12:00 +2300", "%Y-%m-%d %H:%M %z", true},
      {"2024-06-01 12:00 +2400", "%Y-%m-%d %H:%M %z", false},
      {"2024-06-01 12:00 +25:00", "%Y-%m-%d %H:%M %z", false},
      {"2024-06-01 12:00 +0160", "%Y-%m-%d %H:%M %z", false},
      {"2024-06-01 12:00 +01:60", "%Y-%m-%d %H:%M %z", false},
      {"2024-06-01 12:00 +00:09:21", "%Y-%m-%d %H:%M %z", true},
      {"2024-06-01 12:00 +000960", "%Y-%m-%d %H:%M %z", false},
      {"2024-06-01 12:00 +0530 +0100", "%Y-%m-%d %H:%M %z %Z", false},  // two offsets that disagree
  };
  for (const Case &c : cases) {
    qv_tm_t t{};
    EXPECT_EQ(qv_date__parse_internal(c.text, (uint32_t)strlen(c.text), c.format, &t) != nullptr, c.ok)
        << c.text << " / " << c.format;
  }
}

TEST(DateReader, AnOffsetWrittenTwiceMovesTheFieldsOnce) {
  // format's %z and %Z both write the offset: reading both moves the fields
  // by it once
  for (const char *text : {"2021-01-03 00:00:00 +0530 +0530", "2021-01-03 00:00:00 +0530"}) {
    qv_tm_t t{};
    const char *format = strlen(text) > 26 ? "%F %T %z %Z" : "%F %T %z";
    ASSERT_NE(qv_date__parse_internal(text, (uint32_t)strlen(text), format, &t), nullptr) << text;
    qv_mktime_safe(&t);
    EXPECT_EQ(t.mday, 2) << text;
    EXPECT_EQ(t.hour, 18) << text;
    EXPECT_EQ(t.min, 30) << text;
  }
}

TEST(DateReader, TheNamesOfUtcAreAnOffset) {
  // Z, GMT, UTC and UT are UTC's offset: the instant is fixed, as by +0000,
  // and a second offset must then be zero too
  struct {
    const char *text;
    const char *format;
    bool ok;
    bool offset;
  } cases[] = {
      {"2024-03-05 10:00 Z", "%F %R %z", true, true},
      {"2024-03-05 10:00 GMT", "%F %R %z", true, true},
      {"2024-03-05 10:00 UTC", "%F %R %z", true, true},
      {"2024-03-05 10:00 UT", "%F %R %z", true, true},
      {"2024-03-05 10:00 +0000", "%F %R %z", true, true},
      {"2024-03-05 10:00 EST", "%F %R %z", true, false},
      {"2024-03-05 10:00", "%F %R", true, false},
      {"2024-03-05 10:00 +0000 GMT", "%F %R %z %Z", true, true},
      {"2024-03-05 10:00 Z +0000", "%F %R %z %z", true, true},
      {"2024-03-05 10:00 +0100 GMT", "%F %R %z %Z", false, false},
      {"2024-03-05 10:00 Z -0500", "%F %R %z %z", false, false},
  };
  for (const auto &c : cases) {
    qv_tm_t t{};
    bool offset = false;
    const char *end = qv_date__parse_with_offset(c.text, (uint32_t)strlen(c.text), c.format, &t, &offset);
    EXPECT_EQ(end != nullptr, c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(offset, c.offset) << c.text;
    EXPECT_EQ(t.hour, 10) << c.text;
    EXPECT_EQ(t.min, 0) << c.text;
  }
}

TEST(DateReader, Modifiers) {
  EXPECT_TRUE(parse("12", "%OH").ok);
  EXPECT_FALSE(parse("12", "%EH").ok);
  EXPECT_TRUE(parse("2024", "%EY").ok);
  EXPECT_FALSE(parse("2024", "%OY").ok);
  EXPECT_FALSE(parse("2024", "%EOY").ok);
  EXPECT_TRUE(parse("68", "%Ey").ok);
  EXPECT_FALSE(parse("Mon", "%Ea").ok);
  EXPECT_TRUE(parse("Sat Jun 01 10:00:00 2024", "%Ec").ok);
  EXPECT_FALSE(parse("Sat Jun 01 10:00:00 2024", "%Oc").ok);
  EXPECT_FALSE(parse("10:00", "%ER").ok);
  EXPECT_TRUE(parse("+0100", "%Ez").ok);
  EXPECT_TRUE(parse("+0100", "%Oz").ok);
}

TEST(DateReader, ExhaustedTextAndNulls) {
  EXPECT_FALSE(parse("2024", "%Y-%m").ok);
  EXPECT_FALSE(parse("2024", "%Y ").ok);  // a format byte left, no text
  qv_tm_t t{};
  EXPECT_EQ(qv_date__parse_internal(nullptr, 0, "%Y", &t), nullptr);
  // the reader stays within the given length
  const char text[] = "2024-06-01junk";
  EXPECT_NE(qv_date__parse_internal(text, 10, "%Y-%m-%d", &t), nullptr);
  EXPECT_EQ(qv_date__parse_internal(text, 8, "%Y-%m-%d", &t), nullptr);
}

// ---- formatter ----

TEST(DateFormatter, Conversions) {
  const qv_tm_t t = fields(2024, 6, 1, 12, 34, 56);  // a Saturday
  struct Case {
    const char *fmt, *out;
  } cases[] = {
      {"%c", "Sat Jun 01 12:34:56 2024"},
      {"%a %A %b %B %h", "Sat Saturday Jun June Jun"},
      {"%C %d %e %H %I %j %k %l", "20 01  1 12 12 153 12 12"},
      {"%m %M %S %p %u %w %y %Y", "06 34 56 PM 6 6 24 2024"},
      {"%D|%x|%X|%T|%R|%r", "06/01/24|06/01/24|12:34:56|12:34:56|12:34|12:34:56 PM"},
      {"%z %Z", "+0000 +0000"},
      {"%n%t", "\n\t"},
      {"%Q %% %F", "Q % 2024-06-01"},
      {"%s", "1717245296"},
      {"%U %W %V %G %g", "21 22 22 2024 24"},
      {"%Ey %OH", "24 12"},
      {"plain", "plain"},
      {"100%", "100%"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(format(c.fmt, t), c.out) << c.fmt;
  EXPECT_EQ(format("%j", fields(2024, 1, 1)), "001");
  EXPECT_EQ(format("%u %w", fields(2024, 6, 2)), "7 0");
  EXPECT_EQ(format("%e", fields(2024, 6, 5)), " 5");
  EXPECT_EQ(format("%I %l %p", fields(2024, 6, 5, 0)), "12 12 AM");
  EXPECT_EQ(format("%I %p", fields(2024, 6, 5, 11)), "11 AM");
  EXPECT_EQ(format("%I %p", fields(2024, 6, 5, 13)), "01 PM");
  EXPECT_EQ(format("%Y %C %y", fields(999, 1, 1)), "0999 09 99");
  EXPECT_EQ(format("%Y %C %y %G", fields(50, 1, 1)), "0050 00 50 0049");
  // a year before year 0 keeps its sign
  EXPECT_EQ(format("%Y %y %G", fields(-5, 6, 1)), "-0005 00 -0005");
  EXPECT_EQ(format("%F", fields(0, 6, 1)), "0000-06-01");
  EXPECT_EQ(format("%Y", fields(-8100, 1, 1)), "-8100");
}

TEST(DateFormatter, OffsetOfTheWallClock) {
  // The fields are a wall clock `offset` seconds ahead of UTC: %z and %Z
  // write that offset, %s the instant's seconds since the epoch.
  const qv_tm_t t = fields(2024, 6, 1, 12, 34, 56);
  struct Case {
    int64_t offset;
    const char *out;
  } cases[] = {
      {0, "+0000 +0000 1717245296"},
      {7200, "+0200 +0200 1717238096"},
      {-19800, "-0530 -0530 1717265096"},
      {20700, "+0545 +0545 1717224596"},
      {-36000, "-1000 -1000 1717281296"},
      {21208, "+055328 +055328 1717224088"},  // a local mean time's offset keeps its seconds
      {-2670, "-004430 -004430 1717247966"},
  };
  for (const Case &c : cases) {
    char buf[64];
    ASSERT_GT(qv_strftime_safe_at(buf, sizeof buf, "%z %Z %s", &t, c.offset), 0u) << c.offset;
    EXPECT_STREQ(buf, c.out) << c.offset;
  }
}

TEST(DateFormatter, IsoWeeks) {
  EXPECT_EQ(format("%G-W%V-%u", fields(2021, 1, 3)), "2020-W53-7");
  EXPECT_EQ(format("%G-W%V-%u", fields(2024, 12, 30)), "2025-W01-1");
  EXPECT_EQ(format("%G-W%V-%u", fields(2021, 1, 4)), "2021-W01-1");
  EXPECT_EQ(format("%G-W%V-%u", fields(2026, 12, 31)), "2026-W53-4");
  EXPECT_EQ(format("%G-W%V-%u", fields(2027, 1, 1)), "2026-W53-5");
  // %V agrees with the calendar's ISO week on every day of a few years
  for (int64_t day = 0; day < 366 * 8; day++) {
    qv_tm_t t{};
    qv_gmtime_r_safe((day + 19000) * 86400, &t);
    char buf[8];
    ASSERT_EQ(qv_strftime_safe(buf, sizeof buf, "%V", &t), 2u);
    ASSERT_EQ(atoi(buf), qv_calendar__iso_week(&t)) << day;
  }
}

TEST(DateFormatter, Room) {
  qv_tm_t t = fields(2024, 6, 1);
  char buf[16];
  EXPECT_EQ(qv_strftime_safe(buf, 5, "abcd", &t), 4u);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(qv_strftime_safe(buf, 5, "abcde", &t), 0u);
  EXPECT_EQ(qv_strftime_safe(buf, 0, "a", &t), 0u);
  EXPECT_EQ(qv_strftime_safe(buf, 1, "", &t), 0u);
  // a name needs room for its terminator as well
  EXPECT_EQ(qv_strftime_safe(buf, 4, "%a", &t), 3u);
  EXPECT_EQ(qv_strftime_safe(buf, 3, "%a", &t), 0u);
  EXPECT_EQ(qv_strftime_safe(buf, 5, "%Y", &t), 4u);
  EXPECT_EQ(qv_strftime_safe(buf, 4, "%Y", &t), 0u);
  // the engine reports what is left and leaves the cursor after the output
  char out[10];
  char *cursor = out;
  EXPECT_EQ(qv_strftime_engine("%H:%M", &t, &cursor, out + sizeof out), 5u);
  EXPECT_EQ(cursor, out + 5);
}

TEST(DateFormatter, NamesOutsideTheirTablesFail) {
  qv_tm_t t = fields(2024, 6, 1);
  t.wday = 7;
  char buf[64];
  EXPECT_EQ(qv_strftime_safe(buf, sizeof buf, "%a", &t), 0u);
  EXPECT_EQ(qv_strftime_safe(buf, sizeof buf, "%c", &t), 0u);
  EXPECT_EQ(qv_strftime_safe(buf, sizeof buf, "%d", &t), 2u);
  t = fields(2024, 6, 1);
  t.mon = -1;
  EXPECT_EQ(qv_strftime_safe(buf, sizeof buf, "%B", &t), 0u);
}

}  // namespace
