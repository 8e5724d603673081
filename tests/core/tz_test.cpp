// Time-zone tables and conversions: offsets in force, local to UTC with
// gaps and overlaps, the first day of the week, and the tables' shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "lib/core/calendar.h"
#include "lib/core/tz_db.h"
#include "tests/support/civil.h"

namespace {

// Ordinals of the TimeZone enum of core.
enum : uint32_t {
  kAccra = 0,
  kUtc = 177,
  kNewYork = 342,
  kLordHowe = 358,
  kSydney = 365,
  kLondon = 419,
  kTokyo = 450,
  kMaldives = 473,
  kApia = 494,
  kParis = 506,
  kKiritimati = 513,
  kKolkata = 284,
  kShanghai = 312,
  kBerlin = 398,
  kSaoPaulo = 200,
  kDublin = 406,
};

int64_t at(int64_t year, int mon1, int mday, int hour = 0, int min = 0, int sec = 0) {
  return qv_test::utc_seconds(year, mon1, mday, hour, min, sec);
}

int64_t local_of(uint32_t zone, int64_t utc) {
  int64_t local = 0;
  EXPECT_EQ(qv_dtz_utc_to_time_zone(zone, utc, &local), 0);
  return local;
}

// Every offset the zone ever uses.
std::vector<int64_t> zone_offsets(uint32_t zone) {
  const qv_dtz_db_t &db = qv_dtz_db;
  std::set<int64_t> s;
  for (uint32_t k = 0; k < db.full_count[zone]; k++) s.insert(db.offsets[db.full_offset_ids[db.full_first[zone] + k]]);
  if (db.recent_first[zone] != QV_DTZ_NO_RECENT)
    for (uint32_t k = 0; k < db.recent_count[zone]; k++)
      s.insert(db.recent_base[zone] + db.offsets[db.recent_offset_ids[db.recent_first[zone] + k]]);
  return std::vector<int64_t>(s.begin(), s.end());
}

// Whether some UTC instant shows `local` on the zone's clock: such an
// instant is local minus one of the zone's offsets.
bool local_exists(uint32_t zone, int64_t local, const std::vector<int64_t> &offsets) {
  for (int64_t o : offsets)
    if (local_of(zone, local - o) == local) return true;
  return false;
}

TEST(TimeZone, OffsetsInForce) {
  struct Case {
    uint32_t zone;
    int64_t utc;
    int64_t offset;
  } cases[] = {
      {kUtc, 0, 0},
      {kUtc, at(2024, 6, 1), 0},
      {kUtc, -(INT64_C(1) << 40), 0},
      {kParis, at(1850, 1, 1), 561},                // opening entry: Paris mean time
      {kParis, -2486592561 - 1, 561},               // just before the second entry
      {kParis, at(1950, 1, 1), 3600},
      {kParis, at(2023, 6, 1), 7200},               // after the cut-off, before the first recent entry
      {kParis, 1711846799, 3600},                   // 2024-03-31T00:59:59Z
      {kParis, 1711846800, 7200},                   // the transition itself takes the new offset
      {kParis, at(2024, 10, 27, 0, 59, 59), 7200},
      {kParis, at(2024, 10, 27, 1, 0, 0), 3600},
      {kParis, at(2437, 7, 1), 7200},
      {kParis, at(2437, 10, 25, 1, 0, 0), 3600},    // last recent entry
      {kParis, at(2600, 7, 1), 3600},               // its offset stays
      {kNewYork, at(1800, 1, 1), -17762},
      {kNewYork, at(2024, 1, 1), -18000},
      {kNewYork, at(2024, 7, 1), -14400},
      {kNewYork, at(2300, 7, 1), -14400},
      {kTokyo, at(1880, 1, 1), 33539},
      {kTokyo, at(1951, 6, 1), 36000},
      {kTokyo, at(2100, 7, 1), 32400},              // no recent range: last full offset forever
      {kAccra, at(1900, 1, 1), -968},
      {kAccra, at(2000, 1, 1), 0},
      {kSydney, at(2024, 1, 1), 39600},
      {kSydney, at(2024, 7, 1), 36000},
      {kLordHowe, at(2024, 1, 1), 39600},
      {kLordHowe, at(2024, 7, 1), 37800},
      {kKolkata, at(2024, 1, 1), 19800},
      {kDublin, at(2024, 1, 1), 0},
      {kDublin, at(2024, 7, 1), 3600},
      {kApia, at(2011, 12, 29), -36000},
      {kApia, at(2011, 12, 31), 50400},
      {kLondon, at(2024, 7, 1), 3600},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(local_of(c.zone, c.utc) - c.utc, c.offset) << c.zone << " at " << c.utc;
    EXPECT_EQ(qv_dtz__offset_at(c.zone, c.utc), c.offset) << c.zone << " at " << c.utc;
  }
  // Paris at the spring change: 01:59:59 then 03:00:00
  EXPECT_EQ(local_of(kParis, 1711846799), at(2024, 3, 31, 1, 59, 59));
  EXPECT_EQ(local_of(kParis, 1711846800), at(2024, 3, 31, 3, 0, 0));
}

TEST(TimeZone, LocalToUtcGapsAndOverlaps) {
  struct Case {
    uint32_t zone;
    int64_t local;
    int result;
    int64_t utc;
    uint32_t gap;
  } cases[] = {
      // clocks turned back: east of UTC the later occurrence, west the earlier
      {kParis, at(2024, 10, 27, 2, 30), 0, at(2024, 10, 27, 1, 30), 0},
      {kNewYork, at(2024, 11, 3, 1, 30), 0, at(2024, 11, 3, 5, 30), 0},
      // clocks jumped forward
      {kParis, at(2024, 3, 31, 2, 30), 1, at(2024, 3, 31, 0, 30, 1), 3600},
      {kParis, at(2024, 3, 31, 2, 0), 1, at(2024, 3, 31, 0, 0, 1), 3600},
      {kParis, at(2024, 3, 31, 3, 0), 0, at(2024, 3, 31, 1, 0), 0},
      {kParis, at(2024, 3, 31, 1, 59, 59), 0, at(2024, 3, 31, 0, 59, 59), 0},
      {kNewYork, at(2024, 3, 10, 2, 30), 1, at(2024, 3, 10, 7, 30, 1), 3600},  // first guess + 1 s
      {kLordHowe, at(2024, 10, 6, 2, 15), 1, at(2024, 10, 5, 15, 15, 1), 1800},
      {kParis, at(2300, 3, 25, 2, 30), 1, at(2300, 3, 25, 0, 30, 1), 3600},
      {kParis, at(2300, 7, 1, 12, 0), 0, at(2300, 7, 1, 10, 0), 0},
      // whole days skipped
      {kKiritimati, at(1994, 12, 31, 12, 0), 1, at(1994, 12, 30, 22, 0, 1), 86400},
      {kApia, at(2011, 12, 30, 12, 0), 1, at(2011, 12, 29, 22, 0, 1), 86400},
      // plain times
      {kUtc, at(2024, 3, 31, 2, 30), 0, at(2024, 3, 31, 2, 30), 0},
      {kTokyo, at(2024, 6, 1, 16, 0), 0, at(2024, 6, 1, 7, 0), 0},
      {kParis, at(1850, 6, 1), 0, at(1850, 6, 1) - 561, 0},
      {kParis, at(2023, 6, 1, 12, 0), 0, at(2023, 6, 1, 10, 0), 0},
  };
  for (const Case &c : cases) {
    int64_t utc = 0;
    uint32_t gap = 0;
    EXPECT_EQ(qv_dtz_time_zone_to_utc(c.zone, c.local, &utc, &gap), c.result) << c.zone << " " << c.local;
    EXPECT_EQ(utc, c.utc) << c.zone << " " << c.local;
    EXPECT_EQ(gap, c.gap) << c.zone << " " << c.local;
  }
  // the gap output is optional
  int64_t utc = 0;
  EXPECT_EQ(qv_dtz_time_zone_to_utc(kParis, at(2024, 3, 31, 2, 30), &utc, nullptr), 1);
}

TEST(TimeZone, EveryZoneRoundTrips) {
  // Local times that some instant shows convert back to such an instant.
  for (uint32_t z = 0; z < QV_DTZ_ZONES; z++) {
    for (int64_t u = at(1850, 1, 1); u < at(2450, 1, 1); u += 86400LL * 37 + 3623) {
      const int64_t local = local_of(z, u);
      int64_t back = 0;
      ASSERT_EQ(qv_dtz_time_zone_to_utc(z, local, &back, nullptr), 0) << z << " " << u;
      ASSERT_EQ(local_of(z, back), local) << z << " " << u;
    }
  }
}

TEST(TimeZone, GapsAgreeWithAnExhaustiveSearch) {
  // Around every transition of every zone since 1900, a local time is
  // reported as existing exactly when some instant shows it, and then as
  // the occurrence whose offset is in force at the numerically equal instant.
  const qv_dtz_db_t &db = qv_dtz_db;
  const int64_t from = at(1900, 1, 1), to = at(2100, 1, 1);
  for (uint32_t z = 0; z < QV_DTZ_ZONES; z++) {
    const std::vector<int64_t> offsets = zone_offsets(z);
    std::vector<int64_t> transitions;
    for (uint32_t k = 1; k < db.full_count[z]; k++) transitions.push_back(db.full_instants[db.full_first[z] + k]);
    if (db.recent_first[z] != QV_DTZ_NO_RECENT)
      for (uint32_t k = 0; k < db.recent_count[z]; k++) transitions.push_back(db.recent_instants[db.recent_first[z] + k]);
    for (int64_t t : transitions) {
      if (t < from || t > to) continue;
      for (int64_t base : {local_of(z, t), local_of(z, t - 1)}) {
        for (int64_t d = -5400; d <= 5400; d += 900) {
          for (int64_t e : {-1, 0, 1}) {
            const int64_t local = base + d + e;
            int64_t utc = 0;
            uint32_t gap = 0;
            const int r = qv_dtz_time_zone_to_utc(z, local, &utc, &gap);
            const bool exists = local_exists(z, local, offsets);
            ASSERT_EQ(r == 0, exists) << "zone " << z << " local " << local;
            if (r == 0) {
              ASSERT_EQ(local_of(z, utc), local) << "zone " << z << " local " << local;
              const int64_t same = local - qv_dtz__offset_at(z, local);
              if (local_of(z, same) == local) {
                ASSERT_EQ(utc, same) << "zone " << z << " local " << local;
              }
            } else {
              ASSERT_GT(gap, 0u) << "zone " << z << " local " << local;
            }
          }
        }
      }
    }
  }
}

TEST(TimeZone, UtcAnswersWithoutVerification) {
  for (int64_t l : {INT64_C(0), INT64_C(-1), INT64_C(1) << 40, -(INT64_C(1) << 40)}) {
    int64_t utc = 1;
    uint32_t gap = 7;
    EXPECT_EQ(qv_dtz_time_zone_to_utc(kUtc, l, &utc, &gap), 0);
    EXPECT_EQ(utc, l);
    EXPECT_EQ(gap, 7u);
  }
}

TEST(TimeZone, ExtremeInstantsDoNotFault) {
  for (uint32_t z : {kUtc, kParis, kNewYork, kTokyo, kLordHowe}) {
    for (int64_t t : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, QV_DTZ_OPENING, QV_DTZ_OPENING - 1}) {
      int64_t local = 0, utc = 0;
      qv_dtz_utc_to_time_zone(z, t, &local);
      qv_dtz_time_zone_to_utc(z, t, &utc, nullptr);
    }
  }
}

TEST(TimeZone, OrdinalsBeyondTheTablesReadAsUtc) {
  int64_t local = 0, utc = 0;
  EXPECT_EQ(qv_dtz_utc_to_time_zone(QV_DTZ_ZONES, 1000, &local), 0);
  EXPECT_EQ(local, 1000);
  EXPECT_EQ(qv_dtz_time_zone_to_utc(0xFFFFFFFFu, 1000, &utc, nullptr), 0);
  EXPECT_EQ(utc, 1000);
  EXPECT_EQ(qv_dtz_first_day_of_week(600), 1u);
}

TEST(TimeZone, FirstDayOfWeek) {
  EXPECT_EQ(qv_dtz_first_day_of_week(kUtc), 1u);
  EXPECT_EQ(qv_dtz_first_day_of_week(kMaldives), 5u);
  for (uint32_t z : {kNewYork, kTokyo, kKolkata, kSaoPaulo, kLondon}) EXPECT_EQ(qv_dtz_first_day_of_week(z), 0u) << z;
  for (uint32_t z : {kParis, kBerlin, kSydney, kShanghai}) EXPECT_EQ(qv_dtz_first_day_of_week(z), 1u) << z;
  // Egypt, Africa/Djibouti, Libya, Asia/Muscat, Asia/Bahrain, Asia/Kuwait,
  // Iran, Africa/Algiers, Africa/Cairo, Africa/Khartoum, Africa/Tripoli,
  // Asia/Amman, Asia/Baghdad, Asia/Damascus, Asia/Dubai, Asia/Kabul,
  // Asia/Qatar, Asia/Tehran
  const uint32_t saturday[] = {390, 19, 482, 294, 246, 288, 477, 3, 13, 28, 51, 238, 245, 260, 263, 277, 303, 318};
  for (uint32_t z : saturday) EXPECT_EQ(qv_dtz_first_day_of_week(z), 6u) << z;
  uint32_t counts[7] = {};
  for (uint32_t z = 0; z < QV_DTZ_ZONES; z++) counts[qv_dtz_first_day_of_week(z)]++;
  EXPECT_EQ(counts[6], 18u);
  EXPECT_EQ(counts[5], 1u);
  EXPECT_EQ(counts[0] + counts[1], QV_DTZ_ZONES - 19);
}

TEST(TimeZone, TableShape) {
  const qv_dtz_db_t &db = qv_dtz_db;
  // UTC: one opening entry of offset 0 and no recent range
  EXPECT_EQ(db.full_count[kUtc], 1u);
  EXPECT_EQ(db.full_instants[db.full_first[kUtc]], QV_DTZ_OPENING);
  EXPECT_EQ(db.offsets[db.full_offset_ids[db.full_first[kUtc]]], 0);
  EXPECT_EQ(db.recent_first[kUtc], QV_DTZ_NO_RECENT);
  // Accra: opening -968, then GMT from 1912-01-01T00:16:08Z
  ASSERT_EQ(db.full_count[kAccra], 2u);
  EXPECT_EQ(db.offsets[db.full_offset_ids[db.full_first[kAccra]]], -968);
  EXPECT_EQ(db.full_instants[db.full_first[kAccra] + 1], at(1912, 1, 1, 0, 16, 8));
  EXPECT_EQ(db.recent_first[kAccra], QV_DTZ_NO_RECENT);
  // the histories up to the cut-off
  EXPECT_EQ(db.full_count[kTokyo], 10u);
  EXPECT_EQ(db.full_count[kParis], 156u);
  EXPECT_EQ(db.full_count[kNewYork], 208u);
  EXPECT_EQ(db.recent_first[kTokyo], QV_DTZ_NO_RECENT);
  // two rule changes a year from late 2023 to 2437
  ASSERT_NE(db.recent_first[kParis], QV_DTZ_NO_RECENT);
  EXPECT_EQ(db.recent_count[kParis], 829u);
  EXPECT_EQ(db.recent_instants[db.recent_first[kParis]], at(2023, 10, 29, 1, 0));
  EXPECT_EQ(db.recent_instants[db.recent_first[kParis] + 828], at(2437, 10, 25, 1, 0));
  EXPECT_EQ(db.recent_count[kNewYork], 829u);
  EXPECT_EQ(db.recent_instants[db.recent_first[kNewYork]], at(2023, 11, 5, 6, 0));
  for (uint32_t z = 0; z < QV_DTZ_ZONES; z++) {
    ASSERT_GE(db.full_count[z], 1u);
    ASSERT_LE(db.full_first[z] + db.full_count[z], db.full_entries);
    ASSERT_EQ(db.full_instants[db.full_first[z]], QV_DTZ_OPENING);
    const uint32_t last = db.full_first[z] + db.full_count[z] - 1;
    ASSERT_LE(db.full_instants[last], QV_DTZ_CUTOFF);
    for (uint32_t k = db.full_first[z]; k < last; k++) ASSERT_LT(db.full_instants[k], db.full_instants[k + 1]);
    if (db.recent_first[z] == QV_DTZ_NO_RECENT) continue;
    ASSERT_GE(db.recent_count[z], 1u);
    ASSERT_LE(db.recent_first[z] + db.recent_count[z], db.recent_entries);
    ASSERT_GT(db.recent_instants[db.recent_first[z]], QV_DTZ_CUTOFF);
  }
  for (uint32_t k = 0; k < db.full_entries; k++) ASSERT_LT(db.full_offset_ids[k], db.offset_count);
  for (uint32_t k = 0; k < db.recent_entries; k++) ASSERT_LT(db.recent_offset_ids[k], db.offset_count);
}

}  // namespace
