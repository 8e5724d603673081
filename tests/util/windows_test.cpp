// TimeWindow, SlidingWindow and Queue against a plain list under long
// random sequences of adds, expiries, limit changes and clears; their
// stored forms (round trip, and refusal of records that do not fit); the
// JSON forms.
#include <algorithm>
#include <cmath>
#include <deque>
#include <random>

#include "tests/util/util_fixture.h"

extern "C" {
// These natives take the machine alone, so the tests do not call them directly: they pass the
// function pointer, the receiver and the arguments to ok, call or x->callv.
void qv_util_TimeWindow__configure(qv_machine_t *);
void qv_util_TimeWindow__add(qv_machine_t *);
void qv_util_TimeWindow__update(qv_machine_t *);
void qv_util_TimeWindow__clear(qv_machine_t *);
void qv_util_TimeWindow__size(qv_machine_t *);
void qv_util_TimeWindow__sum(qv_machine_t *);
void qv_util_TimeWindow__min(qv_machine_t *);
void qv_util_TimeWindow__max(qv_machine_t *);
void qv_util_TimeWindow__median(qv_machine_t *);
void qv_util_TimeWindow__std(qv_machine_t *);
void qv_util_TimeWindow__avg(qv_machine_t *);
void qv_util_TimeWindow__firstTime(qv_machine_t *);
void qv_util_TimeWindow__lastTime(qv_machine_t *);
void qv_util_TimeWindow__first(qv_machine_t *);
void qv_util_TimeWindow__last(qv_machine_t *);
void qv_util_SlidingWindow__configure(qv_machine_t *);
void qv_util_SlidingWindow__add(qv_machine_t *);
void qv_util_SlidingWindow__clear(qv_machine_t *);
void qv_util_SlidingWindow__size(qv_machine_t *);
void qv_util_SlidingWindow__sum(qv_machine_t *);
void qv_util_SlidingWindow__min(qv_machine_t *);
void qv_util_SlidingWindow__max(qv_machine_t *);
void qv_util_SlidingWindow__median(qv_machine_t *);
void qv_util_SlidingWindow__std(qv_machine_t *);
void qv_util_SlidingWindow__avg(qv_machine_t *);
void qv_util_Queue__setCapacity(qv_machine_t *);
void qv_util_Queue__enqueue(qv_machine_t *);
void qv_util_Queue__dequeue(qv_machine_t *);
void qv_util_Queue__head(qv_machine_t *);
void qv_util_Queue__tail(qv_machine_t *);
void qv_util_Queue__clear(qv_machine_t *);
void qv_util_Queue__size(qv_machine_t *);
void qv_util_Queue__capacity(qv_machine_t *);
}

namespace {

using namespace util_test;

// The reference: entries in arrival order with the running sums kept the
// way the windows keep them.
struct Entry {
  V v;
  // Stays 0 for windows that do not order by time.
  int64_t t = 0;
};
// The sums are adjusted on push and pop instead of being counted afresh, so exact comparison with
// a window needs values whose sums carry no rounding. With a NaN or an infinity the running sum
// would stay NaN after that value has left, which is why the tests with such values use sums_of
// instead.
struct Ref {
  std::deque<Entry> e;
  double sum = 0, sumsq = 0;
  // Set by the first float and kept after that float has been popped; clear alone resets it. It
  // decides whether median and extreme answer in Float or Int: after pushing 0.5 and 2 and popping
  // 0.5, the minimum is still Float(2).
  bool floats = false;
  void push(V v, int64_t t = 0) {
    e.push_back({v, t});
    double f = qslot__to_f64(v.v, v.tag);
    sum += f;
    sumsq += f * f;
    if (v.tag == QV_FLOAT) floats = true;
  }
  // Needs a non-empty list, which the callers check first. The front value is read before
  // pop_front destroys it.
  void pop() {
    double f = qslot__to_f64(e.front().v.v, e.front().v.tag);
    sum -= f;
    sumsq -= f * f;
    e.pop_front();
  }
  void clear() {
    e.clear();
    sum = sumsq = 0;
    floats = false;
  }
  // Sorts a copy, so arrival order in e is untouched. With n = 5 it takes index 2; with n = 4 it
  // takes the mean of indexes 1 and 2.
  V median() const {
    if (e.empty()) return Null();
    size_t n = e.size();
    if (floats) {
      std::vector<double> x;
      for (auto &i : e) x.push_back(qslot__to_f64(i.v.v, i.v.tag));
      std::sort(x.begin(), x.end());
      return Float(n % 2 ? x[(n + 1) / 2 - 1] : (x[n / 2 - 1] + x[n / 2]) * 0.5);
    }
    std::vector<int64_t> x;
    for (auto &i : e) x.push_back(qslot__to_i64(i.v.v, i.v.tag));
    std::sort(x.begin(), x.end());
    // Integer division drops the fraction toward zero: -2 and -1 give -3 / 2 = -1, where the float
    // branch would give -1.5.
    return Int(n % 2 ? x[(n + 1) / 2 - 1] : (x[n / 2] + x[n / 2 - 1]) / 2);
  }
  V extreme(bool largest) const {
    if (e.empty()) return Null();
    if (floats) {
      double b = qslot__to_f64(e[0].v.v, e[0].v.tag);
      for (auto &i : e) {
        double f = qslot__to_f64(i.v.v, i.v.tag);
        if (largest ? f > b : f < b) b = f;
      }
      return Float(b);
    }
    int64_t b = qslot__to_i64(e[0].v.v, e[0].v.tag);
    for (auto &i : e) {
      int64_t f = qslot__to_i64(i.v.v, i.v.tag);
      if (largest ? f > b : f < b) b = f;
    }
    return Int(b);
  }
  // Sample standard deviation from the running sums: for 1 and 3, sum is 4 and sumsq 10, so (10 -
  // 16 / 2) / 1 = 2 and the result is sqrt(2). The guard gives 0 for fewer than two entries,
  // avoiding a division by n - 1 = 0, and also when the difference is not positive, avoiding the
  // root of a negative number.
  double std() const {
    double n = (double)e.size();
    if (e.size() >= 2 && sumsq > sum * sum / n) return std::sqrt((sumsq - sum * sum / n) / (n - 1));
    return 0.0;
  }
};

// Values whose sums are exact: small ints, halves, nulls.
V random_value(std::mt19937_64 &rng) {
  // One draw in eight is null, two are halves from -500 to 500, and five are ints from -1000 to
  // 1000. The cast to int64_t comes before the subtraction because rng() is unsigned and would
  // wrap below zero.
  switch (rng() % 8) {
    case 0: return Null();
    case 1:
    case 2: return Float((double)((int64_t)(rng() % 2001) - 1000) * 0.5);
    default: return Int((int64_t)(rng() % 2001) - 1000);
  }
}

class Windows : public UtilTest {
 protected:
  // The statistics natives of a window against the reference.
  template <class N>
  void expect_stats(qv_object_t *w, const Ref &ref, N size, N sum, N avg, N std, N min, N max, N median,
                    const std::string &where) {
    V self = Obj(w);
    EXPECT_EQ(ok(size, self), Int((int64_t)ref.e.size())) << where;
    // Sums, averages and deviations are compared for exact equality. That holds because
    // random_value gives multiples of 0.5, whose squares are multiples of 0.25, and the totals
    // stay far below the range where a double rounds them.
    EXPECT_EQ(as_f64(ok(sum, self).v), ref.sum) << where;
    EXPECT_EQ(as_f64(ok(avg, self).v), ref.e.empty() ? 0.0 : ref.sum / (double)ref.e.size()) << where;
    EXPECT_EQ(as_f64(ok(std, self).v), ref.std()) << where;
    EXPECT_EQ(ok(min, self), ref.extreme(false)) << where;
    EXPECT_EQ(ok(max, self), ref.extreme(true)) << where;
    EXPECT_EQ(ok(median, self), ref.median()) << where;
  }
};

TEST_F(Windows, TimeWindowFollowsAPlainListUnderRandomAddsExpiriesAndClears) {
  // A fixed seed makes the sequence the same on each run, so the step number in a failure message
  // is enough to reach the failing state again.
  std::mt19937_64 rng(7);
  qv_object_t *w = make(qv_util_TimeWindow);
  const int64_t span = 50;
  ok(qv_util_TimeWindow__configure, Obj(w), {V{(uint64_t)span, QV_DURATION}});
  Ref ref;
  int64_t now = 1000;
  for (int step = 0; step < 4000; step++) {
    // Out of 100 draws, about 80 add, 17 move the time on and 3 clear. Among the adds, 70 go
    // forward by 0 to 6, 7 go back by up to 29 and 3 go back by up to 399, well past the span of
    // 50.
    const uint64_t op = rng() % 100;
    if (op < 80) {
      // Mostly forward in time; sometimes back, sometimes far back.
      int64_t t = op < 70 ? now + (int64_t)(rng() % 7) : now - (int64_t)(rng() % (op < 77 ? 30 : 400));
      V v = random_value(rng);
      ok(qv_util_TimeWindow__add, Obj(w), {Time(t), v});
      // Expiry on add looks at the old entries before the new one goes in. A time later than the
      // last entry drops fronts older than t - span; a time before the first entry drops fronts
      // later than t + span; anything between drops nothing. The bounds are strict: with span 50
      // and a front at 1000, an add at 1050 keeps it and one at 1051 drops it. Entries stand in
      // arrival order, so the loop stops at the first front that fits, even if a later entry does
      // not.
      if (!ref.e.empty()) {
        if (ref.e.back().t < t) {
          while (!ref.e.empty() && ref.e.front().t < t - span) ref.pop();
        } else if (t < ref.e.front().t) {
          while (!ref.e.empty() && ref.e.front().t > t + span) ref.pop();
        }
      }
      // Pushed after the expiry, so the new entry is not itself tested and the list holds at least
      // one entry after an add.
      ref.push(v, t);
      // The clock does not follow an add that went back in time, so later forward adds start again
      // from the latest time seen.
      now = std::max(now, t);
    } else if (op < 97) {
      // An update moves time on without adding, so unlike an add it can leave the window empty.
      now += (int64_t)(rng() % 40);
      ok(qv_util_TimeWindow__update, Obj(w), {Time(now)});
      while (!ref.e.empty() && ref.e.front().t < now - span) ref.pop();
    } else {
      // Clearing drops the entries and keeps the span: the model goes on expiring with 50 and the
      // window is not configured again.
      ok(qv_util_TimeWindow__clear, Obj(w));
      ref.clear();
    }
    const std::string where = "step " + std::to_string(step);
    expect_stats(w, ref, qv_util_TimeWindow__size, qv_util_TimeWindow__sum, qv_util_TimeWindow__avg,
                 qv_util_TimeWindow__std, qv_util_TimeWindow__min, qv_util_TimeWindow__max,
                 qv_util_TimeWindow__median, where);
    if (ref.e.empty()) {
      EXPECT_EQ(ok(qv_util_TimeWindow__first, Obj(w)), Null()) << where;
      EXPECT_EQ(ok(qv_util_TimeWindow__firstTime, Obj(w)), Null()) << where;
    } else {
      EXPECT_EQ(ok(qv_util_TimeWindow__first, Obj(w)), ref.e.front().v) << where;
      EXPECT_EQ(ok(qv_util_TimeWindow__last, Obj(w)), ref.e.back().v) << where;
      EXPECT_EQ(ok(qv_util_TimeWindow__firstTime, Obj(w)), Time(ref.e.front().t)) << where;
      EXPECT_EQ(ok(qv_util_TimeWindow__lastTime, Obj(w)), Time(ref.e.back().t)) << where;
    }
    if (step % 500 == 499) {
      // The stored form restores the same window, the ring's layout too.
      qv_object_t *back = load(qv_util_TimeWindow, save(w));
      // load returns nullptr when the record is refused, and save would then read through it, so
      // the test must stop here.
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(save(back), save(w));
      expect_stats(back, ref, qv_util_TimeWindow__size, qv_util_TimeWindow__sum, qv_util_TimeWindow__avg,
                   qv_util_TimeWindow__std, qv_util_TimeWindow__min, qv_util_TimeWindow__max,
                   qv_util_TimeWindow__median, where + " loaded");
    }
    // Once window and model differ, the following steps would mostly repeat the same failure, so
    // the first bad step ends the test.
    if (HasFailure()) return;
  }
}

TEST_F(Windows, SlidingWindowFollowsAPlainListUnderRandomAddsLimitsAndClears) {
  std::mt19937_64 rng(11);
  qv_object_t *w = make(qv_util_SlidingWindow);
  Ref ref;
  // The window is not configured before the first adds, so this is also a check of its default
  // limit of 1.
  int64_t limit = 1;
  for (int step = 0; step < 4000; step++) {
    const uint64_t op = rng() % 100;
    if (op < 90) {
      V v = random_value(rng);
      ok(qv_util_SlidingWindow__add, Obj(w), {v});
      while (!ref.e.empty() && (int64_t)ref.e.size() >= limit) ref.pop();
      // The model makes room first and then pushes, so the newest value always stays. With a limit
      // of 0 or less the loop above ends only because the list is empty, leaving one entry after
      // the push.
      ref.push(v);
    } else if (op < 98) {
      limit = (int64_t)(rng() % 40) - 3;  // 0 and negative limits keep the newest value only
      // Changing the limit drops nothing by itself. With 10 entries and a new limit of 4, the size
      // stays 10 until the next add, which removes 7 and appends 1.
      ok(qv_util_SlidingWindow__configure, Obj(w), {Int(limit)});
    } else {
      ok(qv_util_SlidingWindow__clear, Obj(w));
      ref.clear();
    }
    const std::string where = "step " + std::to_string(step);
    expect_stats(w, ref, qv_util_SlidingWindow__size, qv_util_SlidingWindow__sum, qv_util_SlidingWindow__avg,
                 qv_util_SlidingWindow__std, qv_util_SlidingWindow__min, qv_util_SlidingWindow__max,
                 qv_util_SlidingWindow__median, where);
    if (step % 400 == 399) {
      qv_object_t *back = load(qv_util_SlidingWindow, save(w));
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(save(back), save(w));
    }
    if (HasFailure()) return;
  }
}

TEST_F(Windows, QueueFollowsAPlainListWithStringsAndBounds) {
  std::mt19937_64 rng(13);
  qv_object_t *q = make(qv_util_Queue);
  std::deque<std::string> ref;
  // -1 means no bound. It is the queue's default, as the capacity check below expects it from the
  // first step.
  int64_t limit = -1;
  auto text = [](V v) { return coll_test::Session::text(v); };
  for (int step = 0; step < 3000; step++) {
    const uint64_t op = rng() % 100;
    const std::string where = "step " + std::to_string(step);
    if (op < 55) {
      // The step number makes each string different, so an entry lost, repeated or out of order
      // shows up in the comparison.
      std::string s = "s" + std::to_string(step);
      ok(qv_util_Queue__enqueue, Obj(q), {str(s)});
      // Any limit other than -1 bounds the queue, including 0 and -2: enqueue then empties it and
      // keeps the new string alone. A full queue gives up its oldest entry instead of refusing the
      // new one.
      if (limit != -1)
        while (!ref.empty() && (int64_t)ref.size() >= limit) ref.pop_front();
      ref.push_back(s);
    } else if (op < 90) {
      // The result is taken through callv and dropped by hand at the end of this branch, after its
      // text has been compared, since the queue no longer holds the string.
      V r = x->callv(qv_util_Queue__dequeue, Obj(q), {});
      if (ref.empty()) {
        EXPECT_EQ(r, Null()) << where;
      } else {
        EXPECT_EQ(text(r), ref.front()) << where;
        ref.pop_front();
      }
      x->drop(r);
    } else if (op < 97) {
      int64_t n = (int64_t)(rng() % 20) - 2;
      // Uses call instead of ok because an error is an expected outcome here; the code and message
      // are then read from x.
      call(qv_util_Queue__setCapacity, Obj(q), {Int(n)});
      // The capacity can change only while the queue is empty. On refusal limit keeps its old
      // value, and the capacity check after the branches confirms that the queue kept it too.
      if (ref.empty()) {
        EXPECT_EQ(x->code, 0u) << where;
        limit = n;
      } else {
        EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << where;
        EXPECT_EQ(x->message, "Cannot set capacity if queue is not empty.") << where;
      }
    } else {
      ok(qv_util_Queue__clear, Obj(q));
      ref.clear();
    }
    EXPECT_EQ(ok(qv_util_Queue__size, Obj(q)), Int((int64_t)ref.size())) << where;
    EXPECT_EQ(ok(qv_util_Queue__capacity, Obj(q)), Int(limit)) << where;
    if (!ref.empty()) {
      // In this queue head is the newest entry and tail the oldest, the one that dequeue takes
      // next.
      EXPECT_EQ(text(ok(qv_util_Queue__head, Obj(q))), ref.back()) << where;
      EXPECT_EQ(text(ok(qv_util_Queue__tail, Obj(q))), ref.front()) << where;
    }
    if (step % 300 == 299) {
      qv_object_t *back = load(qv_util_Queue, save(q));
      ASSERT_NE(back, nullptr) << where;
      EXPECT_EQ(json(back), json(q)) << where;
    }
    if (HasFailure()) return;
  }
}

TEST_F(Windows, EdgeCasesOfThePart) {
  // Default span 1 us: adds at 10, 11, 12 keep 11 and 12.
  qv_object_t *w = make(qv_util_TimeWindow);
  EXPECT_EQ(json(w), "{\"_type\":\"util.TimeWindow\"}");
  // At the add of 12 the bound is 12 - 1 = 11, so 10 expires and 11, being exactly one span old,
  // stays.
  for (int64_t t : {10, 11, 12}) ok(qv_util_TimeWindow__add, Obj(w), {Time(t), Int(t)});
  EXPECT_EQ(json(w), "{\"_type\":\"util.TimeWindow\",\"11\":11,\"12\":12}");
  // std of [2, 4, 4, 4, 5, 5, 7, 9] is sqrt(32/7).
  qv_object_t *s = make(qv_util_SlidingWindow);
  // The limit only has to exceed the eight values; with the default of 1 a single value would
  // remain and std would be 0.
  ok(qv_util_SlidingWindow__configure, Obj(s), {Int(100)});
  // The mean is 5 and the squared deviations are 9, 1, 1, 1, 0, 0, 4 and 16, which add up to 32;
  // the divisor is 8 - 1 = 7.
  for (int64_t v : {2, 4, 4, 4, 5, 5, 7, 9}) ok(qv_util_SlidingWindow__add, Obj(s), {Int(v)});
  EXPECT_DOUBLE_EQ(as_f64(ok(qv_util_SlidingWindow__std, Obj(s)).v), std::sqrt(32.0 / 7.0));
  // Medians of ints round toward zero.
  ok(qv_util_SlidingWindow__clear, Obj(s));
  // The limit of 100 outlives the clear, so both values stay. Their sum -3 halved is -1.5, cut to
  // -1.
  for (int64_t v : {-2, -1}) ok(qv_util_SlidingWindow__add, Obj(s), {Int(v)});
  EXPECT_EQ(ok(qv_util_SlidingWindow__median, Obj(s)), Int(-1));
  // One float among the ints turns the median into a float: the middle of -2, -1 and 0.5 is -1,
  // now given as Float.
  ok(qv_util_SlidingWindow__add, Obj(s), {Float(0.5)});
  EXPECT_EQ(ok(qv_util_SlidingWindow__median, Obj(s)), Float(-1.0));
  EXPECT_EQ(json(s), "{\"_type\":\"util.SlidingWindow\",\"values\":[-2,-1,0.5]}");
  // A large window's median needs more than the machine's scratch.
  ok(qv_util_SlidingWindow__clear, Obj(s));
  ok(qv_util_SlidingWindow__configure, Obj(s), {Int(20001)});
  // Values arrive in descending order, so the median has to order them; among 0 to 20000 the
  // middle index 10000 holds 10000.
  for (int64_t v = 20000; v >= 0; v--) ok(qv_util_SlidingWindow__add, Obj(s), {Int(v)});
  EXPECT_EQ(ok(qv_util_SlidingWindow__median, Obj(s)), Int(10000));
  // Queue head() after write reached the end of the ring, through a save.
  qv_object_t *q = make(qv_util_Queue);
  // Eight values go in and three come out, leaving 3 to 7. The further enqueue is made on the
  // loaded copy, so it must continue from the restored write position without losing or reordering
  // entries.
  for (int64_t v = 0; v < 8; v++) ok(qv_util_Queue__enqueue, Obj(q), {Int(v)});
  for (int i = 0; i < 3; i++) ok(qv_util_Queue__dequeue, Obj(q));
  EXPECT_EQ(ok(qv_util_Queue__head, Obj(q)), Int(7));
  qv_object_t *back = load(qv_util_Queue, save(q));
  ASSERT_NE(back, nullptr);
  ok(qv_util_Queue__enqueue, Obj(back), {Int(8)});
  EXPECT_EQ(json(back), "{\"_type\":\"util.Queue\",\"values\":[3,4,5,6,7,8]}");
}

// The sums over the entries as they stand, summed afresh in arrival order.
struct Sums {
  double sum = 0, sumsq = 0;
};
// Counts from the entries alone, so nothing remains of a value that has left. The running sums in
// Ref cannot serve here: infinity minus infinity is NaN, and so is anything computed from it.
Sums sums_of(const Ref &ref) {
  Sums s;
  for (const Entry &i : ref.e) {
    const double f = qslot__to_f64(i.v.v, i.v.tag);
    s.sum += f;
    s.sumsq += f * f;
  }
  return s;
}

// NaN compares unequal to itself, so two NaN results need their own test; infinities of the same
// sign are equal under ==.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Mostly values whose sums are exact, with NaN and the infinities.
V value_or_nonfinite(std::mt19937_64 &rng) {
  // A quarter of the draws are not finite, and the small windows below let these values leave
  // again often.
  switch (rng() % 12) {
    case 0: return Float(NAN);
    case 1: return Float(INFINITY);
    case 2: return Float(-INFINITY);
    default: return random_value(rng);
  }
}

class WindowSums : public Windows {
 protected:
  // sum, avg and std of a window against the sums over its entries.
  template <class N>
  void expect_sums(qv_object_t *w, const Ref &ref, N sum, N avg, N std, const std::string &where) {
    const Sums s = sums_of(ref);
    const double n = (double)ref.e.size();
    const double avg_expected = ref.e.empty() ? 0.0 : s.sum / n;
    // With a NaN or an infinity among the entries the comparison is false (NaN > NaN, or infinity
    // > infinity), so the expected deviation is 0 while sum and average are not finite.
    const double std_expected = ref.e.size() >= 2 && s.sumsq > s.sum * s.sum / n
                                    ? std::sqrt((s.sumsq - s.sum * s.sum / n) / (n - 1))
                                    : 0.0;
    const double got_sum = as_f64(ok(sum, Obj(w)).v), got_avg = as_f64(ok(avg, Obj(w)).v),
                 got_std = as_f64(ok(std, Obj(w)).v);
    EXPECT_TRUE(same(got_sum, s.sum)) << where << ": sum " << got_sum << ", entries give " << s.sum;
    EXPECT_TRUE(same(got_avg, avg_expected)) << where << ": avg " << got_avg << ", entries give " << avg_expected;
    EXPECT_TRUE(same(got_std, std_expected)) << where << ": std " << got_std << ", entries give " << std_expected;
  }
};

TEST_F(WindowSums, SlidingWindowSumsDescribeTheEntriesOnceANonFiniteValueHasLeft) {
  for (uint64_t seed : {3u, 17u, 29u}) {
    std::mt19937_64 rng(seed);
    qv_object_t *w = make(qv_util_SlidingWindow);
    Ref ref;
    int64_t limit = 4;
    ok(qv_util_SlidingWindow__configure, Obj(w), {Int(limit)});
    for (int step = 0; step < 3000; step++) {
      const uint64_t op = rng() % 100;
      if (op < 94) {
        V v = value_or_nonfinite(rng);
        ok(qv_util_SlidingWindow__add, Obj(w), {v});
        while (!ref.e.empty() && (int64_t)ref.e.size() >= limit) ref.pop();
        ref.push(v);
      } else if (op < 99) {
        // Limits run from 1 to 12, short enough for windows to turn over quickly and be free of
        // non-finite values many times in a run.
        limit = (int64_t)(rng() % 12) + 1;
        ok(qv_util_SlidingWindow__configure, Obj(w), {Int(limit)});
      } else {
        ok(qv_util_SlidingWindow__clear, Obj(w));
        ref.clear();
      }
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      expect_sums(w, ref, qv_util_SlidingWindow__sum, qv_util_SlidingWindow__avg, qv_util_SlidingWindow__std,
                  where);
      if (step % 50 == 49) {
        qv_object_t *back = load(qv_util_SlidingWindow, save(w));
        ASSERT_NE(back, nullptr) << where;
        // The copy must report the sums of its entries whether or not a non-finite value was
        // present when it was saved.
        expect_sums(back, ref, qv_util_SlidingWindow__sum, qv_util_SlidingWindow__avg,
                    qv_util_SlidingWindow__std, where + " loaded");
        EXPECT_EQ(save(back), save(w)) << where;
      }
      if (HasFailure()) return;
    }
  }
}

TEST_F(WindowSums, TimeWindowSumsDescribeTheEntriesOnceANonFiniteValueHasLeft) {
  for (uint64_t seed : {5u, 23u}) {
    std::mt19937_64 rng(seed);
    qv_object_t *w = make(qv_util_TimeWindow);
    const int64_t span = 10;
    ok(qv_util_TimeWindow__configure, Obj(w), {V{(uint64_t)span, QV_DURATION}});
    Ref ref;
    int64_t now = 0;
    for (int step = 0; step < 3000; step++) {
      const uint64_t op = rng() % 100;
      if (op < 90) {
        // Time does not go back in this test, so only expiry from the old end has to be modelled.
        // Adds at an unchanged time expire nothing.
        now += (int64_t)(rng() % 4);
        V v = value_or_nonfinite(rng);
        ok(qv_util_TimeWindow__add, Obj(w), {Time(now), v});
        if (!ref.e.empty() && ref.e.back().t < now)
          while (!ref.e.empty() && ref.e.front().t < now - span) ref.pop();
        ref.push(v, now);
      } else {
        // A step of 11 to 14 exceeds the span of 10 and empties the window, so the sums must
        // return to 0 even from NaN.
        now += (int64_t)(rng() % 15);
        ok(qv_util_TimeWindow__update, Obj(w), {Time(now)});
        while (!ref.e.empty() && ref.e.front().t < now - span) ref.pop();
      }
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      expect_sums(w, ref, qv_util_TimeWindow__sum, qv_util_TimeWindow__avg, qv_util_TimeWindow__std, where);
      if (step % 50 == 49) {
        qv_object_t *back = load(qv_util_TimeWindow, save(w));
        ASSERT_NE(back, nullptr) << where;
        expect_sums(back, ref, qv_util_TimeWindow__sum, qv_util_TimeWindow__avg, qv_util_TimeWindow__std,
                    where + " loaded");
      }
      if (HasFailure()) return;
    }
  }
}

TEST_F(WindowSums, SumsPastTheLargestDoubleRecoverOnceTheLargeValuesHaveLeft) {
  // A running sum (or sum of squares) of finite values that passed the
  // largest double, then values that fit: the sums describe the entries
  // left. The large values leave before the small ones arrive, so no term
  // is lost to rounding and the figures are exact.
  struct Case {
    const char *what;
    std::vector<double> large;
  } cases[] = {
      {"sum past the largest double", {1.5e308, 1.5e308}},
      {"negative sum past it", {-1.5e308, -1.5e308}},
      {"squares past it", {1e200}},
      {"squares and sum past it", {1e308, 1e308, 1e308}},
  };
  for (const Case &c : cases) {
    qv_object_t *w = make(qv_util_SlidingWindow);
    // The limit equals the number of large values, so they are all in the window together for the
    // first check.
    ok(qv_util_SlidingWindow__configure, Obj(w), {Int((int64_t)c.large.size())});
    Ref ref;
    for (double v : c.large) {
      ok(qv_util_SlidingWindow__add, Obj(w), {Float(v)});
      ref.push(Float(v));
    }
    expect_sums(w, ref, qv_util_SlidingWindow__sum, qv_util_SlidingWindow__avg, qv_util_SlidingWindow__std,
                c.what);
    // At limit 1 the add of 3 first removes all the large values. Raising the limit to 2
    // afterwards lets 4 join, giving 3 and 4: sum 7, average 3.5 and deviation sqrt(25 - 24.5).
    ok(qv_util_SlidingWindow__configure, Obj(w), {Int(1)});
    ok(qv_util_SlidingWindow__add, Obj(w), {Float(3)});
    ok(qv_util_SlidingWindow__configure, Obj(w), {Int(2)});
    ok(qv_util_SlidingWindow__add, Obj(w), {Float(4)});
    ref.clear();
    ref.push(Float(3));
    ref.push(Float(4));
    expect_sums(w, ref, qv_util_SlidingWindow__sum, qv_util_SlidingWindow__avg, qv_util_SlidingWindow__std,
                c.what);
    qv_object_t *back = load(qv_util_SlidingWindow, save(w));
    ASSERT_NE(back, nullptr);
    expect_sums(back, ref, qv_util_SlidingWindow__sum, qv_util_SlidingWindow__avg, qv_util_SlidingWindow__std,
                std::string(c.what) + " loaded");
  }
}

// A window stored while a NaN or an infinity was in it (or after, by a
// build that kept such a sum) holds a non-finite sum; loading counts the
// sums again from the entries, whatever sums were stored.
TEST_F(WindowSums, AStoredNonFiniteSumIsCountedAgainOnLoad) {
  qv_object_t *w = make(qv_util_SlidingWindow);
  ok(qv_util_SlidingWindow__configure, Obj(w), {Int(2)});  // limit 2: one byte, then kind
  for (double v : {2.0, 3.0}) ok(qv_util_SlidingWindow__add, Obj(w), {Float(v)});
  const std::vector<uint8_t> good = save(w);
  // The entries 2 and 3 give sum 5 and sum of squares 13. The last two cases spoil one field and
  // leave the other right, so a bad value in either one must be noticed.
  struct Case {
    double sum, sumsq;
  } cases[] = {{NAN, NAN}, {INFINITY, INFINITY}, {-INFINITY, NAN}, {5.0, NAN}, {NAN, 13.0}};
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = good;
    // The limit and the kind take a byte each, so the sum starts at byte 2 and the sum of squares
    // 8 bytes later. A limit whose varint needs more than one byte would shift both offsets.
    memcpy(&bytes[2], &c.sum, 8);
    memcpy(&bytes[10], &c.sumsq, 8);
    qv_object_t *back = load(qv_util_SlidingWindow, bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(as_f64(ok(qv_util_SlidingWindow__sum, Obj(back)).v), 5.0) << c.sum << " " << c.sumsq;
    EXPECT_EQ(as_f64(ok(qv_util_SlidingWindow__avg, Obj(back)).v), 2.5) << c.sum << " " << c.sumsq;
    EXPECT_DOUBLE_EQ(as_f64(ok(qv_util_SlidingWindow__std, Obj(back)).v), std::sqrt(0.5)) << c.sum << " " << c.sumsq;
    // Saving again gives the original bytes, so the recount replaced the stored sums too, not just
    // the reported figures.
    EXPECT_EQ(save(back), good) << c.sum << " " << c.sumsq;
  }
  // So are finite stored sums that the entries do not give.
  std::vector<uint8_t> odd = good;
  // The next double above 5. EXPECT_EQ is needed below, because EXPECT_DOUBLE_EQ allows 4 units in
  // the last place and would accept this value as 5.
  const double other = 5.000000000000001;
  memcpy(&odd[2], &other, 8);
  qv_object_t *back = load(qv_util_SlidingWindow, odd);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(as_f64(ok(qv_util_SlidingWindow__sum, Obj(back)).v), 5.0);
  EXPECT_EQ(save(back), good);
}

// A value far larger than the others rounds them away in a plain running
// sum, and takes them along when it leaves; the sums keep what rounding
// dropped, also through a stored form saved while the large value was in
// the window.
TEST_F(WindowSums, ALargeValueThatLeavesTakesNoSmallOneWithIt) {
  // Doubles near 1e17 are 16 apart, so adding 1 changes nothing. In the squares case the sum still
  // holds the small values, but 1e18 has a spacing of 128 and swallows their squares.
  struct Case {
    const char *what;
    double large;
    std::vector<double> small;
  } cases[] = {
      {"sum", 1e17, {1.0, 2.0}},
      {"negative", -1e17, {1.0, 2.0, 3.0}},
      {"squares", 1e9, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}},
      {"fractions", 3e16, {0.1, 0.2, 0.7, 0.25}},
  };
  for (const Case &c : cases) {
    for (const bool reload : {false, true}) {
      const std::string where = std::string(c.what) + (reload ? " reloaded" : "");
      qv_object_t *w = make(qv_util_SlidingWindow);
      // The window has room for the large value and all small ones but the last. Adding that last
      // one pushes the large value out and leaves exactly the small list.
      ok(qv_util_SlidingWindow__configure, Obj(w), {Int((int64_t)c.small.size())});
      ok(qv_util_SlidingWindow__add, Obj(w), {Float(c.large)});
      for (size_t i = 0; i + 1 < c.small.size(); i++) ok(qv_util_SlidingWindow__add, Obj(w), {Float(c.small[i])});
      // From here on the loaded copy takes the place of the window, so what rounding dropped must
      // have come through the stored form.
      if (reload) w = load(qv_util_SlidingWindow, save(w));
      ASSERT_NE(w, nullptr);
      ok(qv_util_SlidingWindow__add, Obj(w), {Float(c.small.back())});  // the large value leaves
      // numpy.sum, numpy.mean and numpy.std(ddof=1) of the small values
      // agree with these within 1e-12 relative.
      double sum = 0, sumsq = 0;
      for (double v : c.small) sum += v;
      const double n = (double)c.small.size(), mean = sum / n;
      // Squared distances from the mean avoid subtracting two nearly equal totals, so the expected
      // value does not suffer from the rounding under test.
      for (double v : c.small) sumsq += (v - mean) * (v - mean);
      const double std = std::sqrt(sumsq / (n - 1));
      EXPECT_NEAR(as_f64(ok(qv_util_SlidingWindow__sum, Obj(w)).v), sum, 1e-12 * std::fabs(sum)) << where;
      EXPECT_NEAR(as_f64(ok(qv_util_SlidingWindow__avg, Obj(w)).v), mean, 1e-12 * std::fabs(mean)) << where;
      EXPECT_NEAR(as_f64(ok(qv_util_SlidingWindow__std, Obj(w)).v), std, 1e-9 * std) << where;
    }
  }
  qv_object_t *t = make(qv_util_TimeWindow);
  ok(qv_util_TimeWindow__configure, Obj(t), {V{10, QV_DURATION}});
  ok(qv_util_TimeWindow__add, Obj(t), {Time(0), Float(1e9)});
  for (int64_t i = 1; i <= 5; i++) ok(qv_util_TimeWindow__add, Obj(t), {Time(i), Float((double)i)});
  // With span 10 the bound is 11 - 10 = 1: the large value at time 0 expires and the entry at 1
  // stays. The values 1 to 6 remain, with sum 21 and deviation sqrt(17.5 / 5).
  ok(qv_util_TimeWindow__add, Obj(t), {Time(11), Float(6.0)});
  EXPECT_EQ(ok(qv_util_TimeWindow__size, Obj(t)), Int(6));
  EXPECT_EQ(as_f64(ok(qv_util_TimeWindow__sum, Obj(t)).v), 21.0);
  EXPECT_NEAR(as_f64(ok(qv_util_TimeWindow__std, Obj(t)).v), 1.8708286933869707, 1e-12);
}

// Entries close together far from zero: their spread is lost in the
// rounding of the sum of squares, and std measures it on the entries
// (Python's statistics.stdev of the same doubles within 1e-6 relative).
TEST_F(WindowSums, StdOfEntriesCloseTogetherFarFromZero) {
  // For 1.7e9 the squares are near 2.9e18, where doubles are 512 apart, while the squared
  // deviations of the four values add up to about 5e-6.
  struct Case {
    const char *what;
    std::vector<double> values;
    double std;  // Python's statistics.stdev(values), exact on the doubles
  } cases[] = {
      {"equal", std::vector<double>(100, 1e15), 0.0},
      {"equal with a fraction", std::vector<double>(50, 1e15 + 0.125), 0.0},
      {"epoch seconds", {1.7e9, 1.7e9 + 0.001, 1.7e9 + 0.002, 1.7e9 + 0.003}, 0.001291023998721424},
      {"ones and twos far out", {1e8 + 1, 1e8 + 2, 1e8 + 1, 1e8 + 2}, 0.5773502691896257},
      {"negative", {-1e12 - 0.5, -1e12, -1e12 + 0.5}, 0.5},
  };
  for (const Case &c : cases) {
    qv_object_t *s = make(qv_util_SlidingWindow);
    // The limit is the number of values under test, so the three unrelated ones added first have
    // left by the time std is read.
    ok(qv_util_SlidingWindow__configure, Obj(s), {Int((int64_t)c.values.size())});
    qv_object_t *t = make(qv_util_TimeWindow);
    ok(qv_util_TimeWindow__configure, Obj(t), {V{1000000, QV_DURATION}});
    // Other values first, which leave again, as in a window that moves on.
    for (double v : {3.0, -7.5, 1e6}) ok(qv_util_SlidingWindow__add, Obj(s), {Float(v)});
    for (double v : c.values) {
      ok(qv_util_SlidingWindow__add, Obj(s), {Float(v)});
      // All entries share one time, so none of them expires.
      ok(qv_util_TimeWindow__add, Obj(t), {Time(5), Float(v)});
    }
    for (qv_object_t *w : {s, load(qv_util_SlidingWindow, save(s))}) {
      ASSERT_NE(w, nullptr);
      const double got = as_f64(ok(qv_util_SlidingWindow__std, Obj(w)).v);
      // The tolerance is relative to the expected value, so for the equal entries it is 0 and the
      // result must be exactly 0.
      EXPECT_NEAR(got, c.std, 1e-6 * c.std) << c.what;
    }
    EXPECT_NEAR(as_f64(ok(qv_util_TimeWindow__std, Obj(t)).v), c.std, 1e-6 * c.std) << c.what;
  }
}

// A record cut anywhere, or with a field that disagrees with the ring, is
// refused without reading past the bytes.
TEST_F(Windows, LoadsRefuseTruncatedAndInconsistentRecords) {
  qv_object_t *w = make(qv_util_TimeWindow);
  // At the default span of 1 only times 9 and 10 remain after eleven adds, so the record comes
  // from a window that has dropped entries, and its values are strings.
  for (int64_t t = 0; t < 11; t++) ok(qv_util_TimeWindow__add, Obj(w), {Time(t), str("v" + std::to_string(t))});
  qv_object_t *q = make(qv_util_Queue);
  for (int64_t v = 0; v < 5; v++) ok(qv_util_Queue__enqueue, Obj(q), {Int(v)});
  for (qv_object_t *o : {w, q}) {
    const std::vector<uint8_t> bytes = save(o);
    // Covers each proper prefix, from no bytes at all to all but the last one.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
      qv_type_t tag = 0;
      std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
      EXPECT_EQ(load(o->type, part, &tag), nullptr) << "cut at " << cut;
      EXPECT_EQ(tag, QV_DECODE_FAILED);
    }
  }
  // Queue: limit, count, capacity, write, head as one-byte varints here.
  std::vector<uint8_t> good = save(q);
  ASSERT_GE(good.size(), 5u);
  EXPECT_EQ(good[1], 5);   // count
  EXPECT_EQ(good[2], 8);   // capacity
  EXPECT_EQ(good[3], 10);  // write 5, zigzag
  EXPECT_EQ(good[4], 0);   // head 0
  // Signed fields are zigzag encoded, so byte 18 is write 9 and byte 16 is head 8, both out of
  // range for 8 cells. Count 4 from head 0 ends at 4, and head 1 with count 5 ends at 6; neither
  // meets write 5.
  struct Case {
    size_t at;
    uint8_t byte;
    const char *why;
  } cases[] = {
      {1, 9, "count above the capacity"},        {1, 4, "count that does not reach write"},
      {2, 7, "capacity that is no ring size"},   {3, 18, "write beyond the capacity"},
      {4, 2, "head that does not lead to write"}, {4, 16, "head beyond the capacity"},
  };
  for (const Case &c : cases) {
    // Starts from the intact record each time, so a refusal is due to the one changed byte.
    std::vector<uint8_t> bad = good;
    bad[c.at] = c.byte;
    qv_type_t tag = 0;
    EXPECT_EQ(load(qv_util_Queue, bad, &tag), nullptr) << c.why;
    EXPECT_EQ(tag, QV_DECODE_FAILED) << c.why;
  }
  // A value outside the entries (cell 6 of 8 holds a value while count 5
  // from head 0 ends at cell 4).
  std::vector<uint8_t> stray = good;
  const size_t cells = 5;
  // The offsets below rely on this layout: 5 header bytes, 2 bytes for each of cells 0 to 4, then
  // 1 byte for each of cells 5 to 7, 18 in all.
  ASSERT_EQ(stray.size(), cells + 5 * 2 + 3);  // five int cells (tag, varint), three empty ones
  // Byte 16 is the tag of empty cell 6. Making it a bool also needs a value byte after it,
  // inserted at 17, so the record stays well formed and the misplaced value is its one fault.
  stray[cells + 5 * 2 + 1] = QV_BOOL;
  stray.insert(stray.begin() + (long)(cells + 5 * 2 + 2), 1);
  EXPECT_EQ(load(qv_util_Queue, stray), nullptr);
}

}  // namespace
