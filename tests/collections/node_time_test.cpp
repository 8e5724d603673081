// nodeTime natives through a machine in a store transaction: the three
// states of a series, searches around stored times, removal, the time
// context, refused objects, a long random sequence against a std::map that
// survives closing and reopening the store, and appends against the tree that
// full inserts build.
#include <map>
#include <random>
#include <vector>

#include "tests/collections/coll_fixture.h"

extern "C" {
void qv_core_nodeTime__new(qv_machine_t *m);
void qv_core_nodeTime__newAt(qv_machine_t *m);
void qv_core_nodeTime__resolve(qv_machine_t *m);
void qv_core_nodeTime__resolveAt(qv_machine_t *m);
void qv_core_nodeTime__resolveAtWithin(qv_machine_t *m);
void qv_core_nodeTime__resolveTimeAt(qv_machine_t *m);
void qv_core_nodeTime__resolveTimeValueAt(qv_machine_t *m);
void qv_core_nodeTime__getAt(qv_machine_t *m);
void qv_core_nodeTime__removeAt(qv_machine_t *m);
void qv_core_nodeTime__setAt(qv_machine_t *m);
void qv_core_nodeTime__rangeSize(qv_machine_t *m);
void qv_core_nodeTime__size(qv_machine_t *m);
void qv_core_nodeTime__firstTime(qv_machine_t *m);
void qv_core_nodeTime__first(qv_machine_t *m);
void qv_core_nodeTime__lastTime(qv_machine_t *m);
void qv_core_nodeTime__last(qv_machine_t *m);
void qv_core_nodeTime__prev(qv_machine_t *m);
void qv_core_nodeTime__next(qv_machine_t *m);
void qv_core_nodeTime__removeAll(qv_machine_t *m);
void qv_core_nodeList__new(qv_machine_t *m);
void qv_core_nodeList__set(qv_machine_t *m);
}

namespace coll_test {
namespace {

class NodeTimeTest : public NativeTest {
 protected:
  V nt() { return x->callv(qv_core_nodeTime__new, Null(), {}); }
  // The slot entry a handle names.
  qv_sbi_entry_t slot(V h) {
    EXPECT_TRUE(qv_machine_load(x->m, h.v >> 12));
    // The entry is copied out while the block is still held. After the release the block may leave
    // the cache, and loaded_block changes with the next load.
    qv_sbi_entry_t e = x->m->loaded_block->payload[h.v & 0xfff];
    qv_cache__release(x->m, x->m->loaded_block);
    return e;
  }
};

TEST_F(NodeTimeTest, AnEmptySeriesAnswersNothing) {
  V h = nt();
  ASSERT_EQ(h.tag, (uint32_t)QV_NODE_TIME);
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(0));
  for (qv_native_fn fn : {qv_core_nodeTime__first, qv_core_nodeTime__last, qv_core_nodeTime__firstTime,
                          qv_core_nodeTime__lastTime, qv_core_nodeTime__resolve})
    EXPECT_EQ(ok(fn, h), Null());
  EXPECT_EQ(ok(qv_core_nodeTime__rangeSize, h, {Time(-100), Time(100)}), Int(0));
  EXPECT_EQ(ok(qv_core_nodeTime__next, h, {Time(0)}), Null());
  // Removing from an empty series is allowed and does nothing. The quiet check then shows that it
  // left no block held.
  ok(qv_core_nodeTime__removeAt, h, {Time(0)});
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeTimeTest, OneValueStaysInTheSlot) {
  V h = nt();
  const int64_t t1 = 1000;
  EXPECT_EQ(ok(qv_core_nodeTime__setAt, h, {Time(t1), Int(7)}), Int(7)) << "setAt returns its value";
  EXPECT_EQ(slot(h).tag, (uint32_t)QV_OBJECT) << "one value: a singleton in the slot";
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(1));
  // A value holds from its own time onwards: at 999 there is none yet, at 1000 and 1001 the answer
  // is 7.
  EXPECT_EQ(ok(qv_core_nodeTime__resolveAt, h, {Time(t1 - 1)}), Null());
  EXPECT_EQ(ok(qv_core_nodeTime__resolveAt, h, {Time(t1)}), Int(7));
  EXPECT_EQ(ok(qv_core_nodeTime__resolveAt, h, {Time(t1 + 1)}), Int(7));
  // prev and next are strict. Asked at the stored time itself, neither of them answers with that
  // time.
  EXPECT_EQ(ok(qv_core_nodeTime__prev, h, {Time(t1)}), Null());
  EXPECT_EQ(ok(qv_core_nodeTime__next, h, {Time(t1 - 1)}), Time(t1));
  EXPECT_EQ(ok(qv_core_nodeTime__next, h, {Time(t1)}), Null());
  EXPECT_EQ(ok(qv_core_nodeTime__rangeSize, h, {Time(t1), Time(t1)}), Int(1));
  // The range is given backwards, 1005 to 995. The bounds are put in order first, so the value at
  // 1000 is counted.
  EXPECT_EQ(ok(qv_core_nodeTime__rangeSize, h, {Time(t1 + 5), Time(t1 - 5)}), Int(1));
  EXPECT_EQ(ok(qv_core_nodeTime__getAt, h, {Time(t1)}), Int(7));
  // getAt wants the exact time, unlike resolveAt, which answers 7 for the same argument above.
  EXPECT_EQ(ok(qv_core_nodeTime__getAt, h, {Time(t1 + 1)}), Null());
  EXPECT_EQ(ok(qv_core_nodeTime__firstTime, h), Time(t1));
  EXPECT_EQ(ok(qv_core_nodeTime__lastTime, h), Time(t1));
  EXPECT_EQ(ok(qv_core_nodeTime__first, h), Int(7));
  EXPECT_EQ(ok(qv_core_nodeTime__last, h), Int(7));
  // The same time again: still one value, no tree.
  EXPECT_EQ(ok(qv_core_nodeTime__setAt, h, {Time(t1), Int(8)}), Int(8));
  EXPECT_EQ(slot(h).tag, (uint32_t)QV_OBJECT);
  EXPECT_EQ(ok(qv_core_nodeTime__resolveAt, h, {Time(t1)}), Int(8));
  // Another time: a tree holding both.
  EXPECT_EQ(ok(qv_core_nodeTime__setAt, h, {Time(t1 - 50), Int(9)}), Int(9));
  // The slot now names the root block of a tree instead of holding the value itself. Every query
  // has to tell these two forms apart by the tag of the slot.
  EXPECT_EQ(slot(h).tag, (uint32_t)QV_BLOCK_REF);
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(2));
  EXPECT_EQ(ok(qv_core_nodeTime__firstTime, h), Time(t1 - 50));
  EXPECT_EQ(ok(qv_core_nodeTime__lastTime, h), Time(t1));
  EXPECT_EQ(ok(qv_core_nodeTime__first, h), Int(9));
  // The last value is 8, the one that replaced 7, so the move into a tree took over the current
  // value.
  EXPECT_EQ(ok(qv_core_nodeTime__last, h), Int(8));
  EXPECT_EQ(ok(qv_core_nodeTime__setAt, h, {Time(t1 + 50), Int(10)}), Int(10)) << "setAt on a tree";
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeTimeTest, SearchesAroundStoredTimes) {
  V h = nt();
  ok(qv_core_nodeTime__setAt, h, {Time(-5), Int(1)});
  ok(qv_core_nodeTime__setAt, h, {Time(3), Int(2)});
  EXPECT_EQ(ok(qv_core_nodeTime__first, h), Int(1)) << "negative times sort first";
  // Time 0 lies between the entries at -5 and 3, so resolveAt answers with the earlier one while
  // getAt, on the next line, finds nothing.
  EXPECT_EQ(ok(qv_core_nodeTime__resolveAt, h, {Time(0)}), Int(1));
  EXPECT_EQ(ok(qv_core_nodeTime__getAt, h, {Time(0)}), Null());
  EXPECT_EQ(ok(qv_core_nodeTime__resolveTimeAt, h, {Time(0)}), Time(-5));
  EXPECT_EQ(ok(qv_core_nodeTime__resolveTimeAt, h, {Time(-6)}), Null());
  EXPECT_EQ(ok(qv_core_nodeTime__prev, h, {Time(3)}), Time(-5));
  EXPECT_EQ(ok(qv_core_nodeTime__prev, h, {Time(4)}), Time(3));
  EXPECT_EQ(ok(qv_core_nodeTime__next, h, {Time(-5)}), Time(3));
  EXPECT_EQ(ok(qv_core_nodeTime__next, h, {Time(-100)}), Time(-5));
  // The ends of the time range have nothing before or after them. A search that stepped to t - 1
  // or t + 1 would wrap around here and find an entry.
  EXPECT_EQ(ok(qv_core_nodeTime__prev, h, {Time(INT64_MIN)}), Null());
  EXPECT_EQ(ok(qv_core_nodeTime__next, h, {Time(INT64_MAX)}), Null());
  // Within a distance: exactly d away answers, one microsecond more does not.
  EXPECT_EQ(ok(qv_core_nodeTime__resolveAtWithin, h, {Time(13), Dur(10)}), Int(2));
  EXPECT_EQ(ok(qv_core_nodeTime__resolveAtWithin, h, {Time(14), Dur(10)}), Null());
  // The distance is measured backwards only. -5 is just 5 away from -10, but it comes later, so it
  // does not count.
  EXPECT_EQ(ok(qv_core_nodeTime__resolveAtWithin, h, {Time(-10), Dur(10)}), Null());
  V tv = x->callv(qv_core_nodeTime__resolveTimeValueAt, h, {Time(2)});
  ASSERT_EQ(tv.tag, (uint32_t)QV_OBJECT);
  const qv_object_t *tuple = (const qv_object_t *)tv.v;
  EXPECT_EQ(tuple->type, qv_core_Tuple);
  EXPECT_EQ(tuple->refcount, 1u) << "the caller holds the only reference";
  qv_type_t tag = 0;
  // The tuple holds the time as a plain signed number, -5, with the tag of a time. The bias used
  // for keys inside the tree must not show here.
  EXPECT_EQ((int64_t)qv_object__get_offset(tuple, 0, &tag, &w.p), -5);
  EXPECT_EQ(tag, (qv_type_t)QV_TIME);
  EXPECT_EQ(qv_object__get_offset(tuple, 1, &tag, &w.p), 1u);
  x->drop(tv);
  EXPECT_EQ(ok(qv_core_nodeTime__resolveTimeValueAt, h, {Time(-6)}), Null());
  // The time context: the value in force at a given time, else the latest.
  x->m->time = (uint64_t)0 + QV_TIME_BIAS;
  // The context is time 0, stored with its bias, and the value in force then is the one set at -5.
  EXPECT_EQ(ok(qv_core_nodeTime__resolve, h), Int(1));
  x->m->time = QV_TIME_LATEST;
  EXPECT_EQ(ok(qv_core_nodeTime__resolve, h), Int(2));
  // The same in the one-value state.
  V one = nt();
  ok(qv_core_nodeTime__setAt, one, {Time(100), Int(5)});
  // One before and exactly at the stored time: 99 finds nothing, 100 finds the value, as in a
  // tree.
  x->m->time = (uint64_t)99 + QV_TIME_BIAS;
  EXPECT_EQ(ok(qv_core_nodeTime__resolve, one), Null());
  x->m->time = (uint64_t)100 + QV_TIME_BIAS;
  EXPECT_EQ(ok(qv_core_nodeTime__resolve, one), Int(5));
  x->m->time = QV_TIME_LATEST;
}

// A value stored near the start of time is far more than any small distance
// before a time near its end, though the 64-bit difference of the two wraps.
TEST_F(NodeTimeTest, WithinADistanceAcrossTheWholeTimeRange) {
  // One value lives in the slot and two make a tree, so both search paths are put through the same
  // limits.
  for (int values : {1, 2}) {
    V h = nt();
    ok(qv_core_nodeTime__setAt, h, {Time(INT64_MIN), Int(1)});
    if (values == 2) ok(qv_core_nodeTime__setAt, h, {Time(INT64_MIN + 1), Int(2)});
    // The time of the latest value, which is the one a search from far ahead finds: INT64_MIN for
    // one value, INT64_MIN + 1 for two.
    const int64_t last = INT64_MIN + values - 1;
    // From INT64_MIN to INT64_MAX the true distance is 2^64 - 1, which reads as -1 when taken as a
    // signed number. A signed comparison would find that smaller than a distance of 1 and answer
    // with the value.
    for (int64_t d : {1, 2, 3, 10'000'000})
      EXPECT_EQ(ok(qv_core_nodeTime__resolveAtWithin, h, {Time(INT64_MAX), Dur(d)}), Null()) << values << " " << d;
    EXPECT_EQ(ok(qv_core_nodeTime__resolveAtWithin, h, {Time(INT64_MAX - 1), Dur(3)}), Null()) << values;
    // Even the longest duration, 2^63 - 1, covers only about half of the time range, so the value
    // stays out of reach.
    EXPECT_EQ(ok(qv_core_nodeTime__resolveAtWithin, h, {Time(INT64_MAX), Dur(INT64_MAX)}), Null()) << values;
    // Exactly INT64_MAX after the value, so the longest duration just reaches it. The sum cannot
    // overflow because last is negative: for one value it is -1. The next two lines test the same
    // edge with a distance of 5.
    EXPECT_EQ(ok(qv_core_nodeTime__resolveAtWithin, h, {Time(last + INT64_MAX), Dur(INT64_MAX)}), Int(values));
    EXPECT_EQ(ok(qv_core_nodeTime__resolveAtWithin, h, {Time(last + 5), Dur(5)}), Int(values));
    EXPECT_EQ(ok(qv_core_nodeTime__resolveAtWithin, h, {Time(last + 6), Dur(5)}), Null());
  }
}

TEST_F(NodeTimeTest, RemovingTimes) {
  V h = nt();
  ok(qv_core_nodeTime__setAt, h, {Time(10), Int(1)});
  ok(qv_core_nodeTime__removeAt, h, {Time(11)});
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(1)) << "another time leaves the value";
  ok(qv_core_nodeTime__removeAt, h, {Time(10)});
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(0));
  // Removing the only value turns the slot back into the empty form, the same tag a series has
  // when nothing was ever stored.
  EXPECT_EQ(slot(h).tag, (uint32_t)QV_ANY);
  // The emptying has to be written to the store as well. If the block were not marked as changed,
  // the old value would come back here.
  x->reopen();
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(0)) << "the emptied slot was stored";
  EXPECT_EQ(ok(qv_core_nodeTime__resolveAt, h, {Time(10)}), Null());
  // The same handle goes on through the other states: a hundred values make a tree, and removing
  // them one at a time empties it.
  for (int64_t t = 0; t < 100; t++) ok(qv_core_nodeTime__setAt, h, {Time(t), Int(t)});
  for (int64_t t = 0; t < 100; t++) ok(qv_core_nodeTime__removeAt, h, {Time(t)});
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(0));
  for (qv_native_fn fn :
       {qv_core_nodeTime__first, qv_core_nodeTime__last, qv_core_nodeTime__firstTime, qv_core_nodeTime__lastTime})
    EXPECT_EQ(ok(fn, h), Null());
  EXPECT_EQ(slot(h).tag, (uint32_t)QV_BLOCK_REF) << "an emptied tree stays";
  // removeAll, then a new one-value series in the same slot.
  for (int64_t t = 0; t < 10; t++) ok(qv_core_nodeTime__setAt, h, {Time(t), Int(t)});
  ok(qv_core_nodeTime__removeAll, h);
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(0));
  ok(qv_core_nodeTime__setAt, h, {Time(5), Int(50)});
  // After removeAll a single value goes into the slot itself again. This differs from removing
  // each time in turn, which leaves the series with its empty tree.
  EXPECT_EQ(slot(h).tag, (uint32_t)QV_OBJECT);
  EXPECT_EQ(ok(qv_core_nodeTime__resolveAt, h, {Time(6)}), Int(50));
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeTimeTest, NewAtMakesAOneValueSeries) {
  V h = x->callv(qv_core_nodeTime__newAt, Null(), {Time(42), Int(4)});
  ASSERT_EQ(x->code, 0u) << x->message;
  ASSERT_EQ(h.tag, (uint32_t)QV_NODE_TIME);
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(1));
  EXPECT_EQ(ok(qv_core_nodeTime__getAt, h, {Time(42)}), Int(4));
  // A series made by newAt has to reach the store with its first value, without any later setAt.
  x->reopen();
  EXPECT_EQ(ok(qv_core_nodeTime__getAt, h, {Time(42)}), Int(4));
}

TEST_F(NodeTimeTest, ObjectValuesOwnedElsewhereAreRefused) {
  // A String stored in a list belongs to that list's block.
  V list = x->callv(qv_core_nodeList__new, Null(), {});
  qv_object_t *s = x->str("elsewhere");
  ok(qv_core_nodeList__set, list, {Int(0), Obj(s)});
  // The owner is what the refusals below depend on: a string without one would simply be taken
  // into the series.
  ASSERT_NE(s->owner, nullptr);
  // One series goes through its three states, empty, one value and tree. In each of them the
  // refused set must leave it exactly as it was.
  V h = nt();
  // Empty series: it stays empty.
  V r = x->callv(qv_core_nodeTime__setAt, h, {Time(1), Obj(s)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(x->message, kStringAttached);
  EXPECT_EQ(r, Obj(s)) << "the value argument is still the result";
  // The result has its own reference, so it is dropped here, while the one from x->str is kept for
  // the sets that follow.
  x->drop(r);
  EXPECT_EQ(ok(qv_core_nodeTime__getAt, h, {Time(1)}), Null());
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(0));
  EXPECT_EQ(slot(h).tag, (uint32_t)QV_ANY);
  // One value, another time: the value stays in its slot, no tree is made.
  ok(qv_core_nodeTime__setAt, h, {Time(1), Int(3)});
  // A set at a second time would normally build a tree. The object has to be refused before that,
  // or the slot would change its form for a value that never goes in.
  call(qv_core_nodeTime__setAt, h, {Time(5), Obj(s)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(1));
  EXPECT_EQ(slot(h).tag, (uint32_t)QV_OBJECT);
  // One value, same time: the previous value stays.
  call(qv_core_nodeTime__setAt, h, {Time(1), Obj(s)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(ok(qv_core_nodeTime__getAt, h, {Time(1)}), Int(3));
  // A tree: a new time stays out, a stored time keeps its value.
  ok(qv_core_nodeTime__setAt, h, {Time(2), Int(4)});
  call(qv_core_nodeTime__setAt, h, {Time(3), Obj(s)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(x->message, kStringAttached);
  EXPECT_EQ(ok(qv_core_nodeTime__getAt, h, {Time(3)}), Null());
  EXPECT_EQ(ok(qv_core_nodeTime__size, h), Int(2));
  // The last time is still 2, so no entry without a value was left behind at 3.
  EXPECT_EQ(ok(qv_core_nodeTime__lastTime, h), Time(2));
  // Replacing a stored value must test the new one before letting go of the old, or time 2 would
  // lose its 4.
  call(qv_core_nodeTime__setAt, h, {Time(2), Obj(s)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(ok(qv_core_nodeTime__getAt, h, {Time(2)}), Int(4));
  x->drop(Obj(s));
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeTimeTest, HandlesThatNameNoSeriesAreRefused) {
  V list = x->callv(qv_core_nodeList__new, Null(), {});
  ok(qv_core_nodeList__set, list, {Int(1), Int(1)});
  V h = nt();
  ok(qv_core_nodeTime__setAt, h, {Time(1), Int(1)});
  // The second time makes the series a tree, so that the value of its slot is the id of a root
  // block that can be used in a wrong handle.
  ok(qv_core_nodeTime__setAt, h, {Time(2), Int(2)});
  uint64_t root = slot(h).value;
  struct Case {
    const char *what;
    V handle;
  };
  // All three blocks exist. The first handle asks for index 4095 in the right block, the second
  // points into a tree block instead of a block of slots, and the third names a slot of another
  // collection kind.
  const Case cases[] = {
      {"slot index past the block's entries", V{(h.v & ~0xfffull) | 0xfff, QV_NODE_TIME}},
      {"a tree block", V{root << 12, QV_NODE_TIME}},
      {"a list's slot", V{list.v, QV_NODE_TIME}},
  };
  for (const Case &c : cases) {
    call(qv_core_nodeTime__size, c.handle);
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_UNRESOLVED_REF) << c.what;
    // Writing is tried as well as reading: setAt has to refuse the handle before it changes
    // anything in the block it names.
    call(qv_core_nodeTime__setAt, c.handle, {Time(5), Int(5)});
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_UNRESOLVED_REF) << c.what;
  }
  call(qv_core_nodeTime__size, V{0, QV_NODE_TIME});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_NULL) << "block 0";
  // The id is far beyond the blocks made in this test. A block that cannot be found gives the same
  // error as block 0.
  call(qv_core_nodeTime__size, V{(uint64_t)999999 << 12, QV_NODE_TIME});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_NULL) << "a block the store does not hold";
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeTimeTest, RandomSequenceAgreesWithAMapAcrossReopens) {
  // Some stores cannot load a slot that names a tree. There the sequence still runs in full, but
  // without closing the store in between.
  const bool reopens = store_keeps_tree_slots(x->m);
  V h = nt();
  std::map<int64_t, std::string> ref;
  std::mt19937_64 rng(5);
  auto text_of = [](int64_t t) { return "v" + std::to_string(t * 3); };
  // Of 100 steps about 55 set, 20 remove, 20 resolve and 5 count a range. The times come from
  // 30000 values around zero, so sets sometimes replace a value and removals often name a time
  // that is not stored.
  for (int step = 0; step < 12000; step++) {
    uint32_t op = rng() % 100;
    int64_t t = (int64_t)(rng() % 30000) - 15000;
    if (op < 55) {
      // String values make every set and removal move references, so a lost or doubled one shows
      // up in the quiet check.
      qv_object_t *s = x->str(text_of(t));
      ok(qv_core_nodeTime__setAt, h, {Time(t), Obj(s)});
      x->drop(Obj(s));
      ref[t] = text_of(t);
    } else if (op < 75) {
      ok(qv_core_nodeTime__removeAt, h, {Time(t)});
      ref.erase(t);
    } else if (op < 95) {
      V r = x->callv(qv_core_nodeTime__resolveAt, h, {Time(t)});
      // The reference answer for resolveAt is the last entry at or before t, found one step before
      // upper_bound.
      auto it = ref.upper_bound(t);
      if (it == ref.begin()) {
        ASSERT_EQ(r, Null()) << "resolveAt " << t;
      } else {
        --it;
        ASSERT_EQ(Session::text(r), it->second) << "resolveAt " << t;
      }
      x->drop(r);
    } else {
      int64_t u = (int64_t)(rng() % 30000) - 15000;
      int64_t lo = std::min(t, u), hi = std::max(t, u);
      // Both ends belong to the range, hence lower_bound for the low end and upper_bound for the
      // high one. The native gets t and u in the order they were drawn and has to sort them
      // itself.
      int64_t want = std::distance(ref.lower_bound(lo), ref.upper_bound(hi));
      ASSERT_EQ(ok(qv_core_nodeTime__rangeSize, h, {Time(t), Time(u)}), Int(want));
    }
    // True at steps 2999, 5999, 8999 and 11999. The last one comes after the final change, so when
    // the store is reopened the checks below read what was stored.
    if (step % 3000 == 2999) {
      std::string why;
      ASSERT_TRUE(x->quiet(&why)) << why;
      if (reopens) x->reopen();
    }
  }
  ASSERT_EQ(ok(qv_core_nodeTime__size, h), Int((int64_t)ref.size()));
  if (!ref.empty()) {
    ASSERT_EQ(ok(qv_core_nodeTime__firstTime, h), Time(ref.begin()->first));
    ASSERT_EQ(ok(qv_core_nodeTime__lastTime, h), Time(ref.rbegin()->first));
  }
  for (auto &kv : ref) {
    V r = x->callv(qv_core_nodeTime__getAt, h, {Time(kv.first)});
    ASSERT_EQ(Session::text(r), kv.second);
    x->drop(r);
  }
  // The tree itself.
  char why[256] = {0};
  uint64_t n = 0;
  // The structure is checked block by block, and n receives the number of entries found. It must
  // agree with the map as well as with size.
  ASSERT_TRUE(qv_sbi_tree__check(x->m, slot(h).value, &n, why, sizeof why)) << why;
  ASSERT_EQ(n, ref.size());
}

// The tree a sequence of inserts gives when each runs as a full tree insert
// on a cursor, as qv_coll__insert does without its append shortcut: a full
// leaf root grows a size class first (no objects, up to class 7). Returns
// the root id.
uint64_t insert_on_cursor(qv_machine_t *m, uint64_t root_id, uint64_t key, V value) {
  EXPECT_TRUE(qv_machine_load(m, root_id));
  qv_block_t *root = m->loaded_block;
  // Only a full leaf root without objects grows in place, and only up to class 6, which takes it
  // to class 7 at most. In other cases the insert itself has to make room.
  if (root->level == 1 && root->entries >= QV_BLOCK_CAPACITY(root->size_class) &&
      (root->flags & QV_BLOCK_FLAG_OBJECTS) == 0 && root->size_class <= 6)
    qv_sbi_block__scale_up(root);
  // The machine's cursor is borrowed and must be given back below. qv_sbi__insert sets it up with
  // the root and the entry, and dispatch then runs the work.
  qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
  EXPECT_NE(c, nullptr);
  qv_sbi__insert(c, root, key, value.v, value.tag);
  qv_cache__release(m, root);
  c->dispatch(c);
  EXPECT_EQ(c->status, 0u);
  // An insert can put a new root above the old one, so callers must go on with the returned id. It
  // is read before the cursor is given back, since it lives in the cursor.
  uint64_t after = c->op.insert.root_after;
  qv_sbi_cursor__give(m);
  return after;
}

// Two trees hold the same entries in the same places, block for block.
void expect_same_tree(qv_machine_t *m, uint64_t a_id, uint64_t b_id, int depth = 0) {
  // Stops a damaged tree whose blocks point back at each other from recursing without end.
  ASSERT_LT(depth, 64);
  ASSERT_TRUE(qv_machine_load(m, a_id));
  // The pointer is saved at once because loading the second root overwrites loaded_block.
  qv_block_t *a = m->loaded_block;
  ASSERT_TRUE(qv_machine_load(m, b_id));
  qv_block_t *b = m->loaded_block;
  EXPECT_EQ(a->size_class, b->size_class);
  EXPECT_EQ(a->level, b->level);
  EXPECT_EQ(a->refs, b->refs);
  EXPECT_EQ(a->count, b->count);
  EXPECT_EQ(a->tail, b->tail);
  EXPECT_EQ(a->min_index, b->min_index);
  EXPECT_EQ(a->max_index, b->max_index);
  // Whether a block still has to be written depends on when it was last touched, not on the shape
  // of the tree, so that flag is left out.
  EXPECT_EQ(a->flags & ~QV_BLOCK_FLAG_DIRTY, b->flags & ~QV_BLOCK_FLAG_DIRTY);
  ASSERT_EQ(a->entries, b->entries);
  std::vector<std::pair<uint64_t, uint64_t>> children;
  for (int i = 0; i < a->entries; i++) {
    const qv_sbi_entry_t &x = a->payload[i], &y = b->payload[i];
    EXPECT_EQ(x.key, y.key) << i;
    EXPECT_EQ(x.count, y.count) << i;
    EXPECT_EQ(x.level, y.level) << i;
    EXPECT_EQ(x.tag, y.tag) << i;
    // The first refs entries name child blocks. The two trees were allocated separately and their
    // ids differ, so the children are collected in pairs and compared by content. The remaining
    // entries hold values, which must be equal.
    if (i < a->refs)
      children.push_back({x.value, y.value});
    else
      EXPECT_EQ(x.value, y.value) << i;
  }
  // Both blocks are released before going down, so the comparison never holds more than one pair
  // at a time.
  qv_cache__release(m, a);
  qv_cache__release(m, b);
  for (auto &c : children) {
    expect_same_tree(m, c.first, c.second, depth + 1);
    // An ASSERT returns only from the call it is in. Without this test one difference would be
    // followed by reports from the rest of the tree.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_F(NodeTimeTest, AppendsBuildTheTreeAFullInsertBuilds) {
  // Mostly appends, with times set again, times before the last and nulls:
  // the native takes its shortcut for the appends, the reference runs every
  // insert on a cursor.
  std::mt19937_64 rng(17);
  V h = nt();
  int64_t last = 1000;
  ok(qv_core_nodeTime__setAt, h, {Time(last), Int(0)});
  ok(qv_core_nodeTime__setAt, h, {Time(last + 1), Int(1)});
  // Two values are set first because a series with one value has no tree to compare. The reference
  // tree below starts as an empty block of class 0 and gets the same two entries.
  ASSERT_EQ(slot(h).tag, (uint32_t)QV_BLOCK_REF);
  qv_block_t *r = qv_cache__new_block(&x->m->cache, 0, QV_BLOCK_TYPE_NODE_TIME, x->m);
  uint64_t ref_root = r->id;
  qv_cache__release(x->m, r);
  // Trees compare keys as unsigned numbers. Adding the bias to a signed time keeps negative times
  // before positive ones.
  ref_root = insert_on_cursor(x->m, ref_root, QV_SBI_BIAS + (uint64_t)last, Int(0));
  ref_root = insert_on_cursor(x->m, ref_root, QV_SBI_BIAS + (uint64_t)(last + 1), Int(1));
  last++;
  std::map<int64_t, V> ref{{last - 1, Int(0)}, {last, Int(1)}};
  for (int step = 0; step < 40000; step++) {
    uint32_t op = rng() % 100;
    // 85 of 100 steps append 1 to 4 after the last time and 7 set the last time again. The other 8
    // go back by up to 4999, which puts entries into the middle of blocks that earlier appends
    // filled.
    int64_t t = op < 85 ? last + 1 + (int64_t)(rng() % 4) : op < 92 ? last : last - (int64_t)(rng() % 5000);
    if (t > last) last = t;
    // About one value in 20 is null, and the rest are ints or floats in equal parts. The floats
    // are quarters, which a double holds exactly, so they compare equal. There are no objects, so
    // a full leaf root may grow in place in both trees.
    V v = rng() % 20 == 0 ? Null() : rng() % 2 ? Int((int64_t)(rng() % 1000)) : Float((double)(rng() % 100) / 4);
    ok(qv_core_nodeTime__setAt, h, {Time(t), v});
    ref_root = insert_on_cursor(x->m, ref_root, QV_SBI_BIAS + (uint64_t)t, v);
    ref[t] = v;
    if (step % 10000 == 9999) {
      expect_same_tree(x->m, slot(h).value, ref_root);
      // The ASSERTs of the comparison end only that function, so the test has to ask for failures
      // itself in order to stop.
      ASSERT_FALSE(HasFailure()) << "step " << step;
    }
  }
  expect_same_tree(x->m, slot(h).value, ref_root);
  ASSERT_EQ(ok(qv_core_nodeTime__size, h), Int((int64_t)ref.size()));
  for (int i = 0; i < 2000; i++) {
    // The times asked for run from 900 to 99 past the last entry, so they fall between entries, on
    // them and beyond the end.
    int64_t t = 900 + (int64_t)(rng() % (uint64_t)(last - 800));
    auto it = ref.upper_bound(t);
    V want = it == ref.begin() ? Null() : std::prev(it)->second;
    ASSERT_EQ(ok(qv_core_nodeTime__resolveAt, h, {Time(t)}), want) << t;
  }
  char why[256] = {0};
  uint64_t n = 0;
  // Equal trees could both be wrong in the same way, so the native's tree is also checked by
  // itself and its entries counted against the map.
  ASSERT_TRUE(qv_sbi_tree__check(x->m, slot(h).value, &n, why, sizeof why)) << why;
  ASSERT_EQ(n, ref.size());
}

}  // namespace
}  // namespace coll_test
