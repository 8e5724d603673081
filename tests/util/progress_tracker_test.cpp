// ProgressTracker.update: speed, fraction and remaining time, the first
// update, a count beyond the total and an update with nothing processed.
#include <gtest/gtest.h>

#include "foundation/os.h"
#include "qv/std_types.h"
#include "tests/support/std_world.h"

// Takes just the machine: the receiver and arguments reach it through Direct::call, which also
// collects the error code.
extern "C" void qv_util_ProgressTracker__update(qv_machine_t *);

namespace {

using namespace qv_test;

const char kProject[] = "use util;\nfn main() { }\n";

// Indexes of the tracker's fields as qv_object__set_at and qv_object__get_offset take them,
// counted from 0, so the order here must match the type's own field order.
enum { kStart, kTotal, kCounter, kDuration, kProgress, kSpeed, kRemaining };

class ProgressTest : public ::testing::Test {
 protected:
  StdWorld &w = StdWorld::get(kProject);
  Direct d{w};
  qv_object_t *p = nullptr;
  void SetUp() override {
    ASSERT_EQ(w.error, "") << "the test program did not build";
    p = qv_object__create_by_type_id(&w.p, qv_util_ProgressTracker);
  }
  void TearDown() override { qv_object__un_mark(p, d.m); }
  void set(uint32_t field, uint64_t v, qv_type_t tag) { ASSERT_TRUE(qv_object__set_at(p, field, v, tag, d.m)); }
  // Returns the tag with the value, since a null field can be told from a stored 0 only by its
  // tag.
  Val get(uint32_t field) {
    qv_type_t tag = 0;
    const uint64_t v = qv_object__get_offset(p, field, &tag, &w.p);
    return Val{v, tag};
  }
  // Checks the error code too, so every test that updates also proves the call raised nothing.
  void update(int64_t nb) {
    d.call(qv_util_ProgressTracker__update, {Int(nb)}, Obj(p));
    EXPECT_EQ(d.code, 0u);
  }
};

TEST_F(ProgressTest, TwoSecondsInAQuarterDone) {
  set(kStart, (uint64_t)(qv_common__current_us() - 2000000), QV_TIME);
  set(kTotal, 200, QV_INT);
  // 50 items in about 2 s is 25 per second; the 150 left need about 6 s, three times the elapsed
  // time.
  update(50);
  // Expectations use the stored duration, not a second clock reading, because time passes between
  // setting the start and the update.
  const double elapsed = (double)(int64_t)get(kDuration).v;
  EXPECT_EQ(get(kDuration).tag, QV_DURATION);
  EXPECT_GE(elapsed, 2e6);
  EXPECT_LT(elapsed, 2.5e6);
  EXPECT_EQ(get(kCounter).v, 50u);
  EXPECT_DOUBLE_EQ(as_f64(get(kSpeed).v), 50 / elapsed * 1e6);
  EXPECT_NEAR(as_f64(get(kSpeed).v), 25.0, 0.1);
  EXPECT_EQ(as_f64(get(kProgress).v), 0.25);
  EXPECT_EQ(get(kRemaining).tag, QV_DURATION);
  // Two microseconds of slack absorb the rounding to a whole duration.
  EXPECT_NEAR((double)(int64_t)get(kRemaining).v, 3 * elapsed, 2.0);
}

TEST_F(ProgressTest, BeyondTheTotal) {
  set(kStart, (uint64_t)(qv_common__current_us() - 1000000), QV_TIME);
  set(kTotal, 200, QV_INT);
  // A count of 300 against a total of 200 raises the total to 300, which keeps the fraction at 1.0
  // and the remaining time at 0 instead of negative.
  update(300);
  EXPECT_EQ(get(kTotal).v, 300u);
  EXPECT_EQ(as_f64(get(kProgress).v), 1.0);
  EXPECT_EQ(get(kRemaining).tag, QV_DURATION);
  EXPECT_EQ(get(kRemaining).v, 0u);
}

TEST_F(ProgressTest, FirstUpdateSetsTheStart) {
  const int64_t before = qv_common__current_us();
  update(10);
  EXPECT_EQ(get(kStart).tag, QV_TIME);
  EXPECT_GE((int64_t)get(kStart).v, before);
  EXPECT_EQ(get(kCounter).v, 10u);
  // Start and update can fall in the same microsecond; with a duration of 0 there is nothing to
  // divide by, so the speed stays null. On a slower run this branch is skipped.
  if ((int64_t)get(kDuration).v == 0) {
    EXPECT_EQ(get(kSpeed).tag, QV_NULL);
    EXPECT_EQ(get(kProgress).tag, QV_NULL);
  }
  // Without a total no fraction and no estimate.
  EXPECT_EQ(get(kRemaining).tag, QV_NULL);
}

// Nothing processed yet: speed 0, progress 0 and no estimate instead of a
// division by zero.
TEST_F(ProgressTest, NothingProcessedYet) {
  set(kStart, (uint64_t)(qv_common__current_us() - 1000000), QV_TIME);
  set(kTotal, 100, QV_INT);
  update(0);
  EXPECT_EQ(as_f64(get(kSpeed).v), 0.0);
  EXPECT_EQ(as_f64(get(kProgress).v), 0.0);
  EXPECT_EQ(get(kRemaining).tag, QV_NULL);
  // 25 of 100 in about a second is enough for an estimate to appear after the earlier null.
  update(25);
  EXPECT_EQ(get(kRemaining).tag, QV_DURATION);
}

}  // namespace
