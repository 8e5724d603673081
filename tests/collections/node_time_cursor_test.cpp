// nodeTimeCursor against a reference walk (a std::map) of the same series:
// an unbound cursor, empty and one-value series, the small tree of the
// examples, a walk of more than 100,000 points forwards, backwards and in a
// random mix of moves across block boundaries, before and after the store
// is reopened; object values that outlive the move; every pin given back.
#include <map>
#include <random>

#include "tests/collections/coll_fixture.h"

extern "C" {
void qv_core_nodeTime__new(qv_machine_t *m);
void qv_core_nodeTime__setAt(qv_machine_t *m);
void qv_core_nodeTime__removeAll(qv_machine_t *m);
void qv_core_nodeTimeCursor__new(qv_machine_t *m);
void qv_core_nodeTimeCursor__init(qv_machine_t *m);
void qv_core_nodeTimeCursor__first(qv_machine_t *m);
void qv_core_nodeTimeCursor__last(qv_machine_t *m);
void qv_core_nodeTimeCursor__next(qv_machine_t *m);
void qv_core_nodeTimeCursor__previous(qv_machine_t *m);
void qv_core_nodeTimeCursor__lessOrEq(qv_machine_t *m);
void qv_core_nodeTimeCursor__skip(qv_machine_t *m);
void qv_core_nodeTimeCursor__currentTime(qv_machine_t *m);
void qv_core_nodeTimeCursor__current(qv_machine_t *m);
void qv_core_nodeTimeCursor__to_json(const qv_object_t *, qv_buffer_t *, const qv_program_t *);
}

namespace coll_test {
namespace {

class CursorTest : public NativeTest {
 protected:
  // The fixture's own reference to the cursor object, or null once it has been given back.
  V cursor = Null();

  void SetUp() override {
    NativeTest::SetUp();
    cursor = x->callv(qv_core_nodeTimeCursor__new, Null(), {});
    ASSERT_EQ(cursor.tag, (uint32_t)QV_OBJECT);
  }
  void TearDown() override {
    // The cursor goes first because it holds blocks of the path it stands on, and quiet() would
    // report them. x is tested because TearDown also runs after a SetUp that failed early.
    drop_cursor();
    if (x != nullptr) {
      std::string why;
      EXPECT_TRUE(x->quiet(&why)) << why;
    }
    NativeTest::TearDown();
  }
  // Setting the field to null makes a second call harmless. A test may drop its cursor early, and
  // TearDown then has nothing left to drop.
  void drop_cursor() {
    if (cursor.tag == QV_OBJECT) x->drop(cursor);
    cursor = Null();
  }

  // Runs one cursor native and discards its result. Where the cursor ended up is read separately
  // through at().
  void move(qv_native_fn fn, std::initializer_list<V> args = {}) { ok(fn, cursor, args); }
  // The entry the cursor stands on: (time, value), or two nulls.
  std::pair<V, V> at() { return {ok(qv_core_nodeTimeCursor__currentTime, cursor), ok(qv_core_nodeTimeCursor__current, cursor)}; }

  V series() { return x->callv(qv_core_nodeTime__new, Null(), {}); }
  // The series takes its own reference to an object value, so a caller that made a string still
  // has to drop it.
  void put(V h, int64_t t, V v) { ok(qv_core_nodeTime__setAt, h, {Time(t), v}); }
};

const std::pair<V, V> kNowhere{Null(), Null()};
std::pair<V, V> entry(int64_t t, int64_t v) { return {Time(t), Int(v)}; }

TEST_F(CursorTest, UnboundEmptyAndOneValue) {
  // This cursor has never been given a series. Every move on it must succeed and leave it standing
  // nowhere.
  EXPECT_EQ(at(), kNowhere);
  for (qv_native_fn fn : {qv_core_nodeTimeCursor__first, qv_core_nodeTimeCursor__next, qv_core_nodeTimeCursor__last,
                          qv_core_nodeTimeCursor__previous})
    move(fn);
  move(qv_core_nodeTimeCursor__lessOrEq, {Time(5)});
  EXPECT_EQ(at(), kNowhere);

  V e = series();
  // init also places the cursor on the first entry. An empty series has none, so the cursor stays
  // nowhere, while the one-value series below puts it on (42, 7) without a further move.
  move(qv_core_nodeTimeCursor__init, {e});
  EXPECT_EQ(at(), kNowhere);

  V one = series();
  put(one, 42, Int(7));
  move(qv_core_nodeTimeCursor__init, {one});
  EXPECT_EQ(at(), entry(42, 7));
  // Without a tree each move finds the one entry or nothing, as it would in
  // a tree holding that one time: nothing lies before it or after it.
  struct Step {
    qv_native_fn fn;
    int64_t t;  // the argument of lessOrEq
    bool on;
  };
  // The order matters, since each step starts where the one before it left the cursor. For example
  // lessOrEq(41) finds nothing, lessOrEq(42) comes back to the entry, and previous then leaves it
  // again. The last two steps show that previous from nowhere stays nowhere.
  const Step steps[] = {
      {qv_core_nodeTimeCursor__first, 0, true},      {qv_core_nodeTimeCursor__lessOrEq, 41, false},
      {qv_core_nodeTimeCursor__lessOrEq, 42, true},  {qv_core_nodeTimeCursor__previous, 0, false},
      {qv_core_nodeTimeCursor__last, 0, true},       {qv_core_nodeTimeCursor__next, 0, false},
      {qv_core_nodeTimeCursor__first, 0, true},      {qv_core_nodeTimeCursor__lessOrEq, INT64_MAX, true},
      {qv_core_nodeTimeCursor__lessOrEq, INT64_MIN, false}, {qv_core_nodeTimeCursor__previous, 0, false},
  };
  for (const Step &st : steps) {
    if (st.fn == qv_core_nodeTimeCursor__lessOrEq)
      move(st.fn, {Time(st.t)});
    else
      move(st.fn);
    // The pointer difference is the index of the step, so a failure says which row of the table
    // went wrong.
    EXPECT_EQ(at(), st.on ? entry(42, 7) : kNowhere) << &st - steps;
  }

  qv_buffer_t b{};
  // Only the type name is written: the series the cursor is bound to and its position do not
  // appear.
  qv_core_nodeTimeCursor__to_json((const qv_object_t *)cursor.v, &b, &w.p);
  EXPECT_EQ(std::string((const char *)b.data, b.size), "{\"_type\":\"core.nodeTimeCursor\"}");
  // The buffer is freed by its capacity, the size that was allocated, not by the number of bytes
  // used.
  qv_free_tls(b.data, b.capacity);
}

TEST_F(CursorTest, TheSmallTreeOfTheExamples) {
  V h = series();
  for (int64_t t : {10, 20, 30}) put(h, t, Int(t * 10));
  move(qv_core_nodeTimeCursor__init, {h});
  EXPECT_EQ(at(), entry(10, 100));
  move(qv_core_nodeTimeCursor__next);
  EXPECT_EQ(at(), entry(20, 200));
  move(qv_core_nodeTimeCursor__next);
  EXPECT_EQ(at(), entry(30, 300));
  // Only the entry at 30 is left, so a skip of 5 runs out and stays on it. next behaves
  // differently: from the last entry it moves to nowhere.
  move(qv_core_nodeTimeCursor__skip, {Int(5)});
  EXPECT_EQ(at(), entry(30, 300));
  move(qv_core_nodeTimeCursor__next);
  EXPECT_EQ(at(), kNowhere);
  // A second next past the end changes nothing, and last can still bring the cursor back.
  move(qv_core_nodeTimeCursor__next);
  EXPECT_EQ(at(), kNowhere);
  move(qv_core_nodeTimeCursor__last);
  move(qv_core_nodeTimeCursor__previous);
  EXPECT_EQ(at(), entry(20, 200));
  // 25 is not stored, so the cursor goes to the nearest time below it, 20. For 5 there is no such
  // time and it ends up nowhere.
  move(qv_core_nodeTimeCursor__lessOrEq, {Time(25)});
  EXPECT_EQ(at(), entry(20, 200));
  move(qv_core_nodeTimeCursor__lessOrEq, {Time(5)});
  EXPECT_EQ(at(), kNowhere);
  move(qv_core_nodeTimeCursor__lessOrEq, {Time(30)});
  EXPECT_EQ(at(), entry(30, 300));
  move(qv_core_nodeTimeCursor__lessOrEq, {Time(INT64_MIN)});
  EXPECT_EQ(at(), kNowhere);
  move(qv_core_nodeTimeCursor__first);
  EXPECT_EQ(at(), entry(10, 100));
  move(qv_core_nodeTimeCursor__previous);
  EXPECT_EQ(at(), kNowhere);
}

// The cursor follows its series as it is at each move: grown past the tree
// it was bound to, emptied, down to one value, filled again.
TEST_F(CursorTest, TheSeriesChangingUnderTheCursor) {
  V h = series();
  for (int64_t t = 0; t < 10; t++) put(h, t, Int(t));
  move(qv_core_nodeTimeCursor__init, {h});
  move(qv_core_nodeTimeCursor__next);
  EXPECT_EQ(at(), entry(1, 1));
  // The tree grows from 10 to 6000 entries while the cursor stands on time 1. The next move must
  // still give 2, not a position taken from blocks as they were before.
  for (int64_t t = 10; t < 6000; t++) put(h, t, Int(t));
  move(qv_core_nodeTimeCursor__next);
  EXPECT_EQ(at(), entry(2, 2));
  move(qv_core_nodeTimeCursor__last);
  EXPECT_EQ(at(), entry(5999, 5999));
  move(qv_core_nodeTimeCursor__first);
  int64_t n = 0;
  while (at() != kNowhere) {
    EXPECT_EQ(at(), entry(n, n));
    n++;
    move(qv_core_nodeTimeCursor__next);
  }
  EXPECT_EQ(n, 6000);
  move(qv_core_nodeTimeCursor__lessOrEq, {Time(4000)});
  // The series doubles while the cursor stands in the middle, at 4000. One step forward and one
  // back must find the neighbours in the grown tree.
  for (int64_t t = 6000; t < 12000; t++) put(h, t, Int(t));
  move(qv_core_nodeTimeCursor__next);
  EXPECT_EQ(at(), entry(4001, 4001));
  move(qv_core_nodeTimeCursor__previous);
  EXPECT_EQ(at(), entry(4000, 4000));

  ok(qv_core_nodeTime__removeAll, h);
  // The entries under the cursor are gone, so the move has to notice the emptied series instead of
  // following the path it had.
  move(qv_core_nodeTimeCursor__next);
  EXPECT_EQ(at(), kNowhere);
  move(qv_core_nodeTimeCursor__last);
  EXPECT_EQ(at(), kNowhere);
  put(h, 50, Int(5));
  move(qv_core_nodeTimeCursor__first);
  EXPECT_EQ(at(), entry(50, 5));
  put(h, 70, Int(7));
  put(h, 90, Int(9));
  // The cursor was placed while the series held one value. Two more have turned it into a tree
  // since, and next must go on from time 50 to 70.
  move(qv_core_nodeTimeCursor__next);
  EXPECT_EQ(at(), entry(70, 7));
  move(qv_core_nodeTimeCursor__lessOrEq, {Time(89)});
  EXPECT_EQ(at(), entry(70, 7));
  ok(qv_core_nodeTime__removeAll, h);
  put(h, 60, Int(6));
  // The cursor stood on 70 when the series was emptied. Its new single value lies at 60, before
  // that time, so previous finds it.
  move(qv_core_nodeTimeCursor__previous);
  EXPECT_EQ(at(), entry(60, 6));
  move(qv_core_nodeTimeCursor__next);
  EXPECT_EQ(at(), kNowhere);
}

TEST_F(CursorTest, ObjectValuesOutliveTheMove) {
  V h = series();
  for (int t = 0; t < 3; t++) {
    qv_object_t *s = x->str("value " + std::to_string(t));
    put(h, t, Obj(s));
    x->drop(Obj(s));
  }
  move(qv_core_nodeTimeCursor__init, {h});
  // This reference belongs to the test. Three moves take the cursor over times 1 and 2 and then
  // off the end, and the text must still be readable afterwards.
  V first = x->callv(qv_core_nodeTimeCursor__current, cursor, {});
  move(qv_core_nodeTimeCursor__next);
  move(qv_core_nodeTimeCursor__next);
  move(qv_core_nodeTimeCursor__next);
  EXPECT_EQ(Session::text(first), "value 0");
  x->drop(first);
}

// The one object value of a single-value series stays readable through the
// moves that find it again, and the cursor gives its reference back.
TEST_F(CursorTest, TheObjectOfASingleValueSeries) {
  V h = series();
  qv_object_t *s = x->str("alone");
  put(h, 5, Obj(s));
  x->drop(Obj(s));
  move(qv_core_nodeTimeCursor__init, {h});
  // next leaves the single entry and last finds it again, so the cursor gives up the object and
  // takes it a second time before it is read.
  move(qv_core_nodeTimeCursor__next);
  move(qv_core_nodeTimeCursor__last);
  V v = x->callv(qv_core_nodeTimeCursor__current, cursor, {});
  EXPECT_EQ(Session::text(v), "alone");
  x->drop(v);
  // Time 4 lies before the only entry, so the cursor ends nowhere and may hold no reference to the
  // string. TearDown checks that none is left over.
  move(qv_core_nodeTimeCursor__lessOrEq, {Time(4)});
  EXPECT_EQ(at(), kNowhere);
}

TEST_F(CursorTest, LongSeriesAgainstAReferenceWalk) {
  std::map<int64_t, int64_t> ref;
  V h = series();
  // Fixed seeds give the same series and the same jumps on every run, so a failure can be
  // repeated.
  std::mt19937_64 rnd(11);
  int64_t t = -3000000;
  for (int i = 0; i < 120000; i++) {
    // Each gap is 1 to 50, so the times rise strictly and no entry replaces another. Starting at
    // -3000000 puts negative times into the walk.
    t += 1 + (int64_t)(rnd() % 50);
    ref[t] = i;
    put(h, t, Int(i));
  }
  // Run once on the live store and once after the reopen. An ASSERT in here returns from the
  // lambda only, so the test goes on after it.
  auto check_walks = [&]() {
    move(qv_core_nodeTimeCursor__init, {h});
    size_t n = 0;
    for (auto it = ref.begin(); it != ref.end(); ++it, ++n) {
      ASSERT_EQ(at(), entry(it->first, it->second)) << n;
      move(qv_core_nodeTimeCursor__next);
    }
    EXPECT_EQ(at(), kNowhere);
    // The forward walk ended past the last entry. last has to bring the cursor back from there.
    move(qv_core_nodeTimeCursor__last);
    for (auto it = ref.rbegin(); it != ref.rend(); ++it) {
      ASSERT_EQ(at(), entry(it->first, it->second));
      move(qv_core_nodeTimeCursor__previous);
    }
    EXPECT_EQ(at(), kNowhere);
    // Random jumps followed by a few steps either way.
    std::mt19937_64 r2(12);
    for (int k = 0; k < 300; k++) {
      // q runs from 100 before the first time to 99 after the last, so some jumps can fall before
      // every entry and others beyond the end.
      int64_t q = ref.begin()->first - 100 + (int64_t)(r2() % (uint64_t)(ref.rbegin()->first - ref.begin()->first + 200));
      move(qv_core_nodeTimeCursor__lessOrEq, {Time(q)});
      // upper_bound gives the first time after q. The entry before it is the answer lessOrEq must
      // give, and if it is the very first there is no answer.
      auto it = ref.upper_bound(q);
      if (it == ref.begin()) {
        EXPECT_EQ(at(), kNowhere);
        continue;
      }
      --it;
      ASSERT_EQ(at(), entry(it->first, it->second)) << q;
      for (int s = 0; s < 40; s++) {
        bool forward = r2() % 2 == 0;
        if (forward) {
          move(qv_core_nodeTimeCursor__next);
          ++it;
        } else {
          move(qv_core_nodeTimeCursor__previous);
          // The map iterator may not be moved before begin(), so this is tested before the
          // decrement. The cursor has already made its move and must stand nowhere.
          if (it == ref.begin()) {
            EXPECT_EQ(at(), kNowhere);
            break;
          }
          --it;
        }
        if (it == ref.end()) {
          EXPECT_EQ(at(), kNowhere);
          break;
        }
        ASSERT_EQ(at(), entry(it->first, it->second)) << q << " step " << s;
      }
    }
  };
  check_walks();
  // The blocks of the cursor's path are given back before the store closes.
  drop_cursor();
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
  x->reopen();
  // The old cursor was dropped before the reopen, so a new one is made. The handle h is only a
  // number and still names the series.
  cursor = x->callv(qv_core_nodeTimeCursor__new, Null(), {});
  check_walks();
}

}  // namespace
}  // namespace coll_test
