// Array: cells and growth, the natives with their range errors, the value
// order of sort, ownership of objects in free and stored Arrays, the stored
// and JSON forms.
#include <gtest/gtest.h>

#include "core_fixture.h"

using namespace core_test;

namespace {

// Exercises the Array natives and the functions beneath them against a real Program and VM. A test
// builds an Array, calls a native through `vm.call` or `vm.run` or calls a `qv_core_array__`
// function directly, then reads the cells, size, capacity and reference counts or compares the
// JSON text. The VM keeps the code and message of the last call, which is how failures are
// checked. Objects handed to `keep` are released by the fixture after the test body; what a test
// makes without it, it must drop or finalize itself, and several tests compare `vm.live()` before
// and after to prove that this balances.
class ArrayTest : public ::testing::Test {
 protected:
  Program P;
  VM vm{P};
  // One entry stands for one reference to give back, so an object must be entered once for each
  // reference the fixture is to release.
  std::vector<qv_object_t *> held;

  // The body runs before the members are destroyed, so `vm` can still release the objects here.
  // `vm` is built from `P`, which is why `P` is declared first and outlives it.
  ~ArrayTest() override {
    for (qv_object_t *o : held) vm.drop(o);
  }
  // Hands the caller's reference over to the fixture. A test that also dropped the result would
  // release it twice.
  qv_object_t *keep(qv_object_t *o) {
    held.push_back(o);
    return o;
  }
  // The Array counts its own reference for each object cell, so a String made by `S` and placed in
  // an `A` is held twice: once by `held` and once by the cell.
  qv_object_t *A(std::initializer_list<Val> values) { return keep(vm.array(values)); }
  Val S(const std::string &s) { return Obj(keep(vm.str(s))); }

  // The elements as text: ints, floats, bools, null, Strings.
  std::string dump(qv_object_t *a) { return vm.json(a); }
  // Reads the state left by the latest call, so it must follow the failing call directly, with no
  // other native run between them.
  void expect_error(uint32_t code, const std::string &message) {
    EXPECT_EQ(vm.code, code);
    EXPECT_EQ(vm.message, message);
  }
};

TEST_F(ArrayTest, NewMakesNullElements) {
  // A negative length is no error: it gives the same empty Array as 0, with no cells allocated and
  // one reference that belongs to the caller.
  for (int64_t n : {0, -3}) {
    Val r = vm.call_static(qv_core_Array__new, {Int(n)});
    ASSERT_EQ(r.tag, QV_OBJECT);
    qv_core_array_t *a = VM::arr((qv_object_t *)r.v);
    EXPECT_EQ(a->size, 0u);
    EXPECT_EQ(a->capacity, 0u);
    EXPECT_EQ(a->cells, nullptr);
    EXPECT_EQ(a->header.refcount, 1u);
    vm.drop(r);
  }
  Val r = vm.call_static(qv_core_Array__new, {Int(3)});
  EXPECT_EQ(vm.json(r), "[null,null,null]");
  // The constructor allocates exactly the length asked for. The rounding up seen in GrowthRule
  // starts with the first add.
  EXPECT_EQ(VM::arr((qv_object_t *)r.v)->capacity, 3u);
  vm.drop(r);
}

TEST_F(ArrayTest, GrowthRule) {
  qv_object_t *a = A({});
  std::vector<uint32_t> seen;
  for (int i = 0; i < 40; i++) {
    uint32_t cap = VM::arr(a)->capacity;
    // Each call appends one slot and returns its index, so the size grows by one per round and the
    // result equals `i`.
    ASSERT_EQ(qv_core_array__ensure_index(a), (uint32_t)i);
    // Only changes are recorded, so `seen` lists the growth steps: 40 slots pass through 8, 16 and
    // 32 and end at 64.
    if (VM::arr(a)->capacity != cap) seen.push_back(VM::arr(a)->capacity);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{8, 16, 32, 64}));
  struct Case {
    int64_t initial;
    uint32_t grown;
  } cases[] = {{13, 16}, {14, 32}, {1, 4}, {5, 8}, {29, 32}, {30, 64}};
  // Each Array starts full, so one add must grow it. The expected capacities equal the smallest
  // power of two that is at least the initial length plus 3: 13 gives 16, while 14 gives 17 and so
  // 32; 29 gives 32 and 30 gives 64. An empty Array does not follow this, as the last step shows:
  // it gets 8, not 4.
  for (const Case &c : cases) {
    Val r = vm.call_static(qv_core_Array__new, {Int(c.initial)});
    qv_object_t *o = (qv_object_t *)r.v;
    vm.run(qv_core_Array__add, Obj(o), {Int(7)});
    EXPECT_EQ(VM::arr(o)->capacity, c.grown) << c.initial;
    EXPECT_EQ(VM::arr(o)->size, (uint32_t)c.initial + 1);
    // The added value lies directly behind the initial nulls, at the index equal to the old size.
    EXPECT_EQ(VM::arr(o)->cells[c.initial].tag, QV_INT);
    vm.drop(r);
  }
  // the first add to an empty Array allocates 8 cells
  Val r = vm.call_static(qv_core_Array__new, {Int(0)});
  vm.run(qv_core_Array__add, r, {Int(1)});
  EXPECT_EQ(VM::arr((qv_object_t *)r.v)->capacity, 8u);
  vm.drop(r);
}

TEST_F(ArrayTest, GetSetRemoveAndRangeErrors) {
  qv_object_t *a = A({Int(10), Int(20), Int(30)});
  Val r = vm.call(qv_core_Array__get, Obj(a), {Int(1)});
  EXPECT_EQ(r.tag, QV_INT);
  EXPECT_EQ((int64_t)r.v, 20);
  // -1 lies just below the range and 3 is the first index past it. The "max" in the message is the
  // size, not the last valid index.
  for (int64_t i : {-1, 3}) {
    for (qv_native_fn fn : {qv_core_Array__get, qv_core_Array__remove}) {
      vm.run(fn, Obj(a), {Int(i)});
      expect_error(QV_ERROR_RUNTIME_ERROR, "index " + std::to_string(i) + " is out of range (max: 3)");
    }
    vm.run(qv_core_Array__set, Obj(a), {Int(i), Int(0)});
    expect_error(QV_ERROR_RUNTIME_ERROR, "index " + std::to_string(i) + " is out of range (max: 3)");
  }
  // `set` returns the value it stored, here with the float's tag although the cell held an int
  // before.
  r = vm.call(qv_core_Array__set, Obj(a), {Int(2), Float(1.5)});
  EXPECT_EQ(r.tag, QV_FLOAT);
  vm.run(qv_core_Array__remove, Obj(a), {Int(0)});
  // The code is 0 again although earlier calls failed, so a successful call does not keep an old
  // error.
  EXPECT_EQ(vm.code, 0u);
  EXPECT_EQ(dump(a), "[20,1.5]");
  EXPECT_EQ(VM::arr(a)->capacity, 8u);  // cells never shrink
  Val size = vm.call(qv_core_Array__size, Obj(a), {});
  EXPECT_EQ((int64_t)size.v, 2);
  // After the remove the size is 2, so index 2 is refused although the capacity of 8 has room for
  // it: the limit is the size.
  EXPECT_FALSE(qv_core_array__set_slot(a, 2, 1, QV_INT, vm.m));
}

TEST_F(ArrayTest, Swap) {
  qv_object_t *a = A({Int(1), Int(2), Int(3)});
  vm.run(qv_core_Array__swap, Obj(a), {Int(0), Int(2)});
  EXPECT_EQ(dump(a), "[3,2,1]");
  // One bad index is enough to refuse the swap, and the message names both.
  vm.run(qv_core_Array__swap, Obj(a), {Int(0), Int(5)});
  expect_error(QV_ERROR_RUNTIME_ERROR, "index swap i: 0 and j: 5 is out of range (max: 3)");
  vm.run(qv_core_Array__swap, Obj(a), {Int(-1), Int(1)});
  expect_error(QV_ERROR_RUNTIME_ERROR, "index swap i: -1 and j: 1 is out of range (max: 3)");
  // Neither refused swap moved an element; the order is still that of the first, valid swap.
  EXPECT_EQ(dump(a), "[3,2,1]");
  EXPECT_FALSE(qv_core_array__swap(a, 1, 3));
}

TEST_F(ArrayTest, RangeEqualsChecksAndStrictEquality) {
  qv_object_t *a = A({Int(1), Int(1), Int(1)});
  struct Case {
    int64_t start, end;
    const char *message;
  } errors[] = {
      {-1, 9, "requested start index -1 is out of bounds"},
      {1, 9, "requested end index 9 is out of range (max: 3)"},
      {-2, 1, "requested start index -2 is out of bounds"},
      {2, 1, "start of range is greater than end: 2 > 1"},
  };
  // The table also fixes the order of the checks. With -1 and 9 both ends are bad and the start is
  // reported; with 1 and 9 the end is reported; start against end matters only when both lie
  // within bounds.
  for (const Case &c : errors) {
    vm.run(qv_core_Array__rangeEquals, Obj(a), {Int(c.start), Int(c.end), Int(1)});
    expect_error(QV_ERROR_RUNTIME_ERROR, c.message);
  }
  // Checks the code and the tag as well, so that a refused call cannot pass for a plain false.
  auto range_equals = [&](qv_object_t *arr, int64_t s, int64_t e, Val v) {
    Val r = vm.call(qv_core_Array__rangeEquals, Obj(arr), {Int(s), Int(e), v});
    EXPECT_EQ(vm.code, 0u) << vm.message;
    EXPECT_EQ(r.tag, QV_BOOL);
    return r.v != 0;
  };
  // The end is exclusive, so 2 to 2 is an empty range, and an empty range answers false rather
  // than true.
  EXPECT_FALSE(range_equals(a, 2, 2, Int(1)));
  EXPECT_TRUE(range_equals(a, 0, 3, Int(1)));
  // Strict equality compares the kind too: int 1 and float 1.0 differ here, while `indexOf` treats
  // them as equal.
  EXPECT_FALSE(range_equals(a, 0, 3, Float(1.0)));
  qv_object_t *mixed = A({Int(1), Float(1.0), Int(1)});
  EXPECT_FALSE(range_equals(mixed, 0, 3, Int(1)));
  // The range 1 to 2 covers only the float in the middle, so the ints on both sides do not matter.
  EXPECT_TRUE(range_equals(mixed, 1, 2, Float(1.0)));
  qv_object_t *nulls = A({Null(), Null()});
  EXPECT_TRUE(range_equals(nulls, 0, 2, Null()));
  EXPECT_FALSE(range_equals(nulls, 0, 2, Int(0)));
  qv_object_t *strings = A({S("ab"), S("ab")});
  EXPECT_TRUE(range_equals(strings, 0, 2, S("ab")));
  EXPECT_FALSE(range_equals(strings, 0, 2, S("ac")));
  // NaN is unequal to itself, even when it is both the element and the value sought.
  qv_object_t *nan = A({Float(NAN)});
  EXPECT_FALSE(range_equals(nan, 0, 1, Float(NAN)));
  // function values are equal when they are the same function
  qv_object_t *fns = A({Tagged(7, QV_FUNCTION), Tagged(7, QV_FUNCTION), Tagged(8, QV_FUNCTION)});
  EXPECT_TRUE(range_equals(fns, 0, 2, Tagged(7, QV_FUNCTION)));
  EXPECT_FALSE(range_equals(fns, 0, 3, Tagged(7, QV_FUNCTION)));
  // The payload is 7 on both sides; only the tag tells the function from the int.
  EXPECT_FALSE(range_equals(fns, 0, 1, Int(7)));
}

TEST_F(ArrayTest, IndexOfUsesValueEquality) {
  qv_object_t *a = A({Int(1), Float(1.0), S("x"), Null(), Char('a')});
  auto index_of = [&](Val v) {
    Val r = vm.call(qv_core_Array__indexOf, Obj(a), {v});
    EXPECT_EQ(r.tag, QV_INT);
    return (int64_t)r.v;
  };
  // The int 1 at index 0 answers for the float 1.0, ahead of the exact match at index 1: the first
  // equal element wins, whatever its kind.
  EXPECT_EQ(index_of(Float(1.0)), 0);
  EXPECT_EQ(index_of(Int(1)), 0);
  EXPECT_EQ(index_of(S("x")), 2);
  EXPECT_EQ(index_of(Null()), 3);
  // A char equals the int of its code, and 'a' is 97.
  EXPECT_EQ(index_of(Int(97)), 4);
  EXPECT_EQ(index_of(S("y")), -1);
  EXPECT_EQ(index_of(Int(2)), -1);
  // a function value is found when it is the same function, and is no number
  qv_object_t *fns = A({Int(7), Tagged(8, QV_FUNCTION), Tagged(7, QV_FUNCTION)});
  Val r = vm.call(qv_core_Array__indexOf, Obj(fns), {Tagged(7, QV_FUNCTION)});
  // Index 0 holds the int 7 with the same payload, but it is passed over because a function equals
  // no number.
  EXPECT_EQ(r.v, 2u);
  r = vm.call(qv_core_Array__indexOf, Obj(fns), {Tagged(9, QV_FUNCTION)});
  EXPECT_EQ((int64_t)r.v, -1);
}

TEST_F(ArrayTest, SortAcrossTags) {
  qv_object_t *a = A({Int(3), Null(), Bool(true), Int(-2), Float(1.5)});
  vm.run(qv_core_Array__sort, Obj(a), {Bool(true)});
  // Null comes first, then bools, then numbers, so true stands before -2 although its payload is
  // 1.
  EXPECT_EQ(dump(a), "[null,true,-2,1.5,3]");
  vm.run(qv_core_Array__sort, Obj(a), {Bool(false)});
  EXPECT_EQ(dump(a), "[3,1.5,-2,true,null]");
  qv_object_t *s = A({S("b"), S("c"), S("a"), S("ab")});
  vm.run(qv_core_Array__sort, Obj(s), {Bool(true)});
  EXPECT_EQ(dump(s), "[\"a\",\"ab\",\"b\",\"c\"]");
  // Chars and times take their place among the numbers by value: -10, then the time -5, then 'a'
  // as 97, then 100.
  qv_object_t *chars = A({Int(100), Char('a'), Tagged((uint64_t)-5, QV_TIME), Int(-10)});
  vm.run(qv_core_Array__sort, Obj(chars), {Bool(true)});
  EXPECT_EQ(VM::arr(chars)->cells[0].tag, QV_INT);
  EXPECT_EQ((int64_t)VM::arr(chars)->cells[0].payload, -10);
  EXPECT_EQ(VM::arr(chars)->cells[1].tag, QV_TIME);
  EXPECT_EQ(VM::arr(chars)->cells[2].tag, QV_CHAR);
  EXPECT_EQ((int64_t)VM::arr(chars)->cells[3].payload, 100);
  qv_object_t *empty = A({});
  // Sorting nothing succeeds and leaves the cells unallocated.
  EXPECT_TRUE(qv_core_array__sort(empty, true));
  EXPECT_EQ(VM::arr(empty)->cells, nullptr);
}

TEST_F(ArrayTest, SortManyValuesBothWays) {
  qv_object_t *a = A({});
  // A fixed seed makes the sequence the same in each run, so a failure can be repeated.
  uint64_t x = 12345;
  for (int i = 0; i < 2000; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 24 bits, so the cast value is not negative and the result lies in -500 to
    // 499. Every third element becomes a quarter of such a value, which a double holds exactly;
    // ints and floats therefore interleave and also tie.
    int64_t v = (int64_t)(x >> 40) % 1000 - 500;
    if (i % 3 == 0)
      qv_core_array__add_slot(a, f64((double)v / 4), QV_FLOAT, vm.m);
    else
      qv_core_array__add_slot(a, (uint64_t)v, QV_INT, vm.m);
  }
  // The descending pass gets the ascending result as its input, not the first random order.
  for (bool asc : {true, false}) {
    ASSERT_TRUE(qv_core_array__sort(a, asc));
    const qv_core_array_t *arr = VM::arr(a);
    ASSERT_EQ(arr->size, 2000u);
    for (uint32_t i = 1; i < arr->size; i++) {
      double prev = qslot__to_f64(arr->cells[i - 1].payload, arr->cells[i - 1].tag);
      double cur = qslot__to_f64(arr->cells[i].payload, arr->cells[i].tag);
      // ints and floats compare by their exact values
      if (asc)
        ASSERT_LE(prev, cur) << i;
      else
        ASSERT_GE(prev, cur) << i;
    }
  }
}

// Sorted, reversed and constant inputs (the worst cases of a quicksort)
// sort in n log n; values that compare equal keep their order.
TEST_F(ArrayTest, SortOfAnyShapeIsQuickAndStable) {
  // For this many elements, a sort that compares about n * n / 2 pairs would need some 20 billion
  // comparisons, while n log n is about 3.5 million.
  const uint32_t n = 200000;
  struct Shape {
    const char *name;
    int64_t (*value)(uint32_t i);
  } shapes[] = {
      {"ascending", [](uint32_t i) { return (int64_t)i; }},
      {"descending", [](uint32_t i) { return -(int64_t)i; }},
      {"constant", [](uint32_t) { return (int64_t)7; }},
      {"sawtooth", [](uint32_t i) { return (int64_t)(i % 100); }},
  };
  for (const Shape &sh : shapes) {
    for (bool asc : {true, false}) {
      // A fresh Array for each direction lets the descending sort meet the original shape too, not
      // the output of the ascending one.
      qv_object_t *a = A({});
      for (uint32_t i = 0; i < n; i++) qv_core_array__add_slot(a, (uint64_t)sh.value(i), QV_INT, vm.m);
      ASSERT_TRUE(qv_core_array__sort(a, asc));
      const qv_core_array_t *arr = VM::arr(a);
      ASSERT_EQ(arr->size, n);
      for (uint32_t i = 1; i < n; i++) {
        int64_t prev = (int64_t)arr->cells[i - 1].payload, cur = (int64_t)arr->cells[i].payload;
        ASSERT_TRUE(asc ? prev <= cur : prev >= cur) << sh.name << " " << asc << " at " << i;
      }
    }
  }
  // Equal Strings that are distinct objects keep their order.
  qv_object_t *b1 = keep(vm.str("b")), *a1 = keep(vm.str("a")), *b2 = keep(vm.str("b")), *a2 = keep(vm.str("a"));
  qv_object_t *s = A({Obj(b1), Obj(a1), Obj(b2), Obj(a2)});
  for (bool asc : {true, false}) {
    ASSERT_TRUE(qv_core_array__sort(s, asc));
    const qv_core_array_t *arr = VM::arr(s);
    // Descending is not the ascending result reversed: from a1, a2, b1, b2 a reversal would give
    // b2, b1, a2, a1, but equal elements must keep their order, so b1, b2, a1, a2 is expected.
    std::vector<qv_object_t *> want = asc ? std::vector<qv_object_t *>{a1, a2, b1, b2}
                                          : std::vector<qv_object_t *>{b1, b2, a1, a2};
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ((qv_object_t *)arr->cells[i].payload, want[i]) << asc << " " << i;
    // The descending sort that follows starts from this order.
  }
}

TEST_F(ArrayTest, ValueOrderRules) {
  // The arguments are payload and tag of the first value, then of the second, then the direction.
  // For equal values the answer depends on that direction: true when ascending (int 1 and float
  // 1.0), false when descending (1.0 and 1.0).
  EXPECT_TRUE(qv_core_array__moves_before(0, QV_NULL, 0, QV_BOOL, true));
  EXPECT_TRUE(qv_core_array__moves_before(1, QV_BOOL, (uint64_t)-100, QV_INT, true));
  // Cutting 1.9 down to the int 1 would make the two equal and the answer true, so the fraction
  // has to count.
  EXPECT_FALSE(qv_core_array__moves_before(f64(1.9), QV_FLOAT, 1, QV_INT, true));  // 1.9 > 1
  EXPECT_TRUE(qv_core_array__moves_before(1, QV_INT, f64(1.0), QV_FLOAT, true));    // equal
  EXPECT_TRUE(qv_core_array__moves_before(f64(-1.5), QV_FLOAT, (uint64_t)-1, QV_INT, true));
  // 9.3e18 is above INT64_MAX, about 9.22e18, so the float cannot be turned into an int for this
  // comparison.
  EXPECT_TRUE(qv_core_array__moves_before((uint64_t)INT64_MAX, QV_INT, f64(9.3e18), QV_FLOAT, true));
  // NaN ranks after even the largest int when ascending, and therefore comes first when
  // descending.
  EXPECT_FALSE(qv_core_array__moves_before(f64(NAN), QV_FLOAT, (uint64_t)INT64_MAX, QV_INT, true));
  EXPECT_FALSE(qv_core_array__moves_before(f64(NAN), QV_FLOAT, f64(1), QV_FLOAT, true));
  EXPECT_TRUE(qv_core_array__moves_before(f64(NAN), QV_FLOAT, f64(1), QV_FLOAT, false));
  EXPECT_TRUE(qv_core_array__moves_before(f64(2), QV_FLOAT, f64(1), QV_FLOAT, false));
  EXPECT_FALSE(qv_core_array__moves_before(f64(1), QV_FLOAT, f64(1), QV_FLOAT, false));
  EXPECT_TRUE(qv_core_array__moves_before(5, QV_INT, 1, QV_INT, false));
}

// Any mix of values sorts into one order, both ways: numbers by their exact
// values whatever their kind and NaN after them, Strings after every plain
// value and before other objects, null before false. A sort of such a mix
// left numbers out of order, and nulls among the falses.
TEST_F(ArrayTest, SortOfMixedValuesIsOneOrder) {
  const double nan = NAN;
  qv_object_t *body = keep(qv_core_array__create_with_capacity(0));  // an object that is no String
  struct Case {
    std::vector<Val> in;
    // The expected text also shows the kinds: a float with a whole value prints as 2.0 and an int
    // as 2. NaN has no JSON number, so it appears as a typed object.
    std::string asc, desc;
  } cases[] = {
      {{Float(1.7), Int(1), Float(1.5)}, "[1,1.5,1.7]", "[1.7,1.5,1]"},
      {{Float(3.0), Float(nan), Float(1.0), Float(2.0)}, "[1.0,2.0,3.0,{\"_type\":\"core.float\",\"v\":\"NaN\"}]", "[{\"_type\":\"core.float\",\"v\":\"NaN\"},3.0,2.0,1.0]"},
      {{Int(1), Float(nan), Int(0), Int(-1), Float(2.5)}, "[-1,0,1,2.5,{\"_type\":\"core.float\",\"v\":\"NaN\"}]", "[{\"_type\":\"core.float\",\"v\":\"NaN\"},2.5,1,0,-1]"},
      {{Int(3), S("b"), Int(-2), Null(), S("a"), Float(2.0), Bool(true), Obj(body), Float(-7.5)},
       "[null,true,-7.5,-2,2.0,3,\"a\",\"b\",[]]", "[[],\"b\",\"a\",3,2.0,-2,-7.5,true,null]"},
      {{Bool(false), Null(), Bool(true), Null(), Bool(false)}, "[null,null,false,false,true]",
       "[true,false,false,null,null]"},
  };
  for (const Case &c : cases) {
    qv_object_t *a = A({});
    for (const Val &v : c.in) qv_core_array__add_slot(a, v.v, v.tag, vm.m);
    ASSERT_TRUE(qv_core_array__sort(a, true));
    EXPECT_EQ(dump(a), c.asc);
    // Sorts the ascending result again, so both directions are checked on one Array.
    ASSERT_TRUE(qv_core_array__sort(a, false));
    EXPECT_EQ(dump(a), c.desc);
  }
}

TEST_F(ArrayTest, AddAllOfItselfDoublesTheElements) {
  qv_object_t *a = A({Int(1), Int(2)});
  // Source and target are the same Array, so the number of elements to copy must be settled before
  // the first append; a loop that kept reading the growing size would not end.
  vm.run(qv_core_Array__addAll, Obj(a), {Obj(a)});
  EXPECT_EQ(vm.code, 0u);
  EXPECT_EQ(dump(a), "[1,2,1,2]");
  qv_object_t *many = A({});
  // Eight adds fill the first allocation of 8 cells exactly, so the addAll below has to grow the
  // cells. A pointer into the old cells held across that growth would be stale.
  for (int i = 0; i < 8; i++) qv_core_array__add_slot(many, (uint64_t)i, QV_INT, vm.m);
  vm.run(qv_core_Array__addAll, Obj(many), {Obj(many)});  // grows while it reads
  EXPECT_EQ(dump(many), "[0,1,2,3,4,5,6,7,0,1,2,3,4,5,6,7]");
}

TEST_F(ArrayTest, CellsHoldOneReferenceEachInAFreeArray) {
  qv_object_t *constant = P.constant("shared");
  // Taken after the constant exists, so that only the String and the Array made below count.
  int64_t before = vm.live();
  {
    qv_object_t *s = vm.str("x");
    qv_object_t *a = vm.array({Obj(s), Obj(s)});
    // One reference is the test's own and two belong to the cells, although both cells hold the
    // same String.
    EXPECT_EQ(s->refcount, 3u);
    // Overwriting a cell gives up its reference, and so does the remove below: 3, then 2, then 1.
    vm.run(qv_core_Array__set, Obj(a), {Int(0), Int(5)});
    EXPECT_EQ(s->refcount, 2u);
    vm.run(qv_core_Array__remove, Obj(a), {Int(1)});
    EXPECT_EQ(s->refcount, 1u);
    vm.run(qv_core_Array__add, Obj(a), {Obj(s)});
    EXPECT_EQ(s->refcount, 2u);
    // The test's reference goes, and the one in the cell keeps the String alive until the Array is
    // dropped.
    vm.drop(s);
    vm.run(qv_core_Array__add, Obj(a), {Obj(constant)});
    // A Program constant is not counted: its refcount stays 0 although a cell now holds it.
    EXPECT_EQ(constant->refcount, 0u);
    vm.drop(a);  // frees the String with it
  }
  EXPECT_EQ(vm.live(), before);
}

TEST_F(ArrayTest, StoredArrayAttachesAndRefuses) {
  Block block;
  // Not passed to `keep`: once the block owns it, the Array is released by the finalize call at
  // the end.
  qv_object_t *a = vm.array({Int(1), Int(2)});
  // the Array becomes a member of the block's graph
  a->owner = block.b;
  // References to a member are counted on its block. The Array's one reference moves there and its
  // own count becomes 0; `pinned` then serves as the level to which the block's count must return.
  block.b->refcount += a->refcount;
  a->refcount = 0;
  uint32_t pinned = block.b->refcount;

  qv_object_t *item = qv_object__create(P.type(P.t_Item));
  // Storing a free object attaches it to the Array's block. The cell itself adds no reference;
  // only the one still held by the test shows up in the block's count.
  ASSERT_TRUE(qv_core_array__set_slot(a, 0, ptr(item), QV_OBJECT, vm.m));
  EXPECT_EQ(item->owner, block.b);
  EXPECT_EQ(item->refcount, 1u);  // our reference, now counted on the block too
  EXPECT_EQ(block.b->refcount, pinned + 1);
  EXPECT_TRUE(block.dirty());
  // The item's count falls to 0 but it is not freed, because the block owns it now. It is still
  // used below.
  vm.drop(item);
  EXPECT_EQ(block.b->refcount, pinned);

  // an object of a stored block (the same one included) is refused
  block.clean();
  // The item already sits in cell 0 of this same Array, and even so it may not be stored a second
  // time.
  Val r = vm.call(qv_core_Array__set, Obj(a), {Int(1), Obj(item)});
  const std::string stored_elsewhere = "value is already stored in another persistent structure";
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_ASSIGN_ERROR);
  EXPECT_NE(vm.message.find(stored_elsewhere), std::string::npos) << vm.message;
  EXPECT_EQ(VM::arr(a)->cells[1].tag, QV_INT);
  block.clean();
  vm.run(qv_core_Array__add, Obj(a), {Obj(item)});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_ASSIGN_ERROR);
  EXPECT_NE(vm.message.find(stored_elsewhere), std::string::npos) << vm.message;
  EXPECT_EQ(VM::arr(a)->size, 2u);  // nothing appended
  // The flag was cleared before the add, so this shows that a refused change does not mark the
  // block as dirty.
  EXPECT_FALSE(block.dirty());
  EXPECT_FALSE(qv_core_array__add_slot(a, ptr(item), QV_OBJECT, vm.m));
  EXPECT_EQ(VM::arr(a)->size, 2u);
  vm.drop(r);

  // giving the element up detaches it, and it is freed with its last reference
  int64_t before = vm.live();
  block.clean();
  // The item has no counted reference left, so detaching it also frees it, and the live count
  // falls.
  vm.run(qv_core_Array__remove, Obj(a), {Int(0)});
  EXPECT_TRUE(block.dirty());
  EXPECT_LT(vm.live(), before);
  EXPECT_EQ(block.b->refcount, pinned);

  // a child graph that reaches another stored block is refused whole
  Block other;
  qv_object_t *foreign = qv_object__create(P.type(P.t_Item));
  foreign->owner = other.b;
  foreign->refcount = 0;
  // The next lines write the foreign object straight into the holder's value and tag area, giving
  // a free object whose graph reaches a member of the other block.
  qv_object_t *holder = qv_object__create(P.type(P.t_Item));
  ((uint64_t *)(holder + 1))[1] = ptr(foreign);
  ((uint8_t *)(holder + 1))[P.type(P.t_Item)->values_size] = QV_OBJECT;
  // Refusal must leave nothing half attached: the holder stays free with its one reference, and
  // the block's count is unchanged.
  EXPECT_FALSE(qv_core_array__set_slot(a, 0, ptr(holder), QV_OBJECT, vm.m));
  EXPECT_EQ(holder->owner, nullptr);
  EXPECT_EQ(holder->refcount, 1u);
  EXPECT_EQ(block.b->refcount, pinned);
  ((uint64_t *)(holder + 1))[1] = 0;
  ((uint8_t *)(holder + 1))[P.type(P.t_Item)->values_size] = QV_NULL;
  // The member was emptied first, so this drop does not reach the foreign object, which is
  // finalized separately.
  vm.drop(holder);
  qv_object__finalize(foreign, vm.m);

  // the block's release finalizes the Array and its members
  qv_core_Array__finalize(a, vm.m);
}

TEST_F(ArrayTest, ProgramConstantArrayIsNeverChanged) {
  qv_object_t *a = A({Int(1)});
  // An owner that points to the Program marks the Array as one of its constants, and both set and
  // add must then refuse and leave the cells alone.
  a->owner = (qv_block_t *)&P.p;
  EXPECT_FALSE(qv_core_array__set_slot(a, 0, 2, QV_INT, vm.m));
  EXPECT_EQ(VM::arr(a)->cells[0].payload, 1u);
  EXPECT_FALSE(qv_core_array__add_slot(a, 2, QV_INT, vm.m));
  EXPECT_EQ(VM::arr(a)->size, 1u);
  // Makes the Array free again before the fixture drops it.
  a->owner = nullptr;
}

TEST_F(ArrayTest, JsonForm) {
  qv_object_t *inner = A({Int(1)});
  qv_object_t *a = A({Null(), Bool(true), Int(-4), Float(2.5), Char('"'), S("q\""), Obj(inner)});
  // A char is written as a String of one character, with the same escaping of quotes.
  EXPECT_EQ(dump(a), "[null,true,-4,2.5,\"\\\"\",\"q\\\"\",[1]]");
  EXPECT_EQ(dump(A({})), "[]");
}

TEST_F(ArrayTest, SavesAndLoadsEveryTag) {
  qv_object_t *inner = A({S("deep")});
  qv_object_t *a = A({Null(), Bool(true), Char('z'), Int(-77), Float(0.25), Tagged(123456789, QV_TIME),
                      Tagged((uint64_t)-5, QV_DURATION), Tagged(0xC000000000000000ull, QV_TI2D),
                      Tagged(0x1234, QV_GEO), S("text"), Obj(inner), Obj(P.constant("sym")),
                      Tagged(P.enum_value(P.t_Color, 2), QV_ENUM)});
  std::vector<uint8_t> bytes = vm.save(Obj(a));
  Val back;
  ASSERT_EQ(vm.load(bytes, &back), QV_OBJECT);
  EXPECT_EQ(vm.consumed, bytes.size());
  qv_core_array_t *b = VM::arr((qv_object_t *)back.v);
  const qv_core_array_t *o = VM::arr(a);
  ASSERT_EQ(b->size, o->size);
  // Loading allocates exactly the stored count, without the slack that growth leaves.
  EXPECT_EQ(b->capacity, o->size);
  for (uint32_t i = 0; i < o->size; i++) {
    EXPECT_EQ(b->cells[i].tag, o->cells[i].tag) << i;
    // The payload of an object is a pointer and differs after loading, so objects are compared
    // through their text or JSON below.
    if (o->cells[i].tag != QV_OBJECT) {
      EXPECT_EQ(b->cells[i].payload, o->cells[i].payload) << i;
    }
  }
  EXPECT_EQ(VM::text(Obj((qv_object_t *)b->cells[9].payload)), "text");
  // A constant comes back as the Program's own object, not as a copy.
  EXPECT_EQ(b->cells[11].payload, ptr(P.constant("sym")));
  EXPECT_EQ(vm.json(back), vm.json(a));
  vm.drop(back);
}

TEST_F(ArrayTest, DamagedStoredFormsLoadAsFailureWithoutLeaks) {
  qv_object_t *a = A({S("one"), Int(2), Obj(A({S("three")}))});
  std::vector<uint8_t> bytes = vm.save(Obj(a));
  int64_t before = vm.live();
  // Each shorter prefix must fail, from no bytes at all to all but the last one.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    Val v;
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
    EXPECT_EQ(vm.load(part, &v), QV_DECODE_FAILED) << cut;
  }
  // a count far beyond the bytes given is refused before any allocation
  std::vector<uint8_t> lying = {QV_OBJECT, (uint8_t)P.type(P.t_Array)->abi_index, 0xff, 0xff, 0xff, 0xff, 0x0f,
                                QV_NULL};
  Val v;
  EXPECT_EQ(vm.load(lying, &v), QV_DECODE_FAILED);
  // Covers all the failed loads at once: elements already built before the bytes ran out must have
  // been released.
  EXPECT_EQ(vm.live(), before);
}

TEST_F(ArrayTest, LoadIntoAnOwnerAndFinalizeWithIt) {
  Block block;
  qv_object_t *a = A({S("member"), Int(1)});
  std::vector<uint8_t> bytes = vm.save(Obj(a));
  int64_t before = vm.live();
  Val v;
  // Loading with an owner attaches the whole graph to the block. Both the Array and its String
  // start with a refcount of 0, since nothing outside the block refers to them.
  ASSERT_EQ(vm.load(bytes, &v, block.b), QV_OBJECT);
  qv_core_array_t *b = VM::arr((qv_object_t *)v.v);
  EXPECT_EQ(b->header.owner, block.b);
  EXPECT_EQ(b->header.refcount, 0u);
  qv_object_t *member = (qv_object_t *)b->cells[0].payload;
  EXPECT_EQ(member->owner, block.b);
  EXPECT_EQ(member->refcount, 0u);
  // Finalizing the Array also releases its member String, which is why the live count returns to
  // its earlier value.
  qv_core_Array__finalize(&b->header, vm.m);
  EXPECT_EQ(vm.live(), before);
}

TEST_F(ArrayTest, ForeachSlotsUndoesEarlierCellsOnRefusal) {
  qv_object_t *a = A({Int(1), Int(2), Int(3), Int(4)});
  // Static because lambdas without captures can still reach them, and only such lambdas convert to
  // plain function pointers. Being static they outlast the test body, hence the clearing before
  // use.
  static std::vector<int64_t> visited, undone;
  visited.clear();
  undone.clear();
  auto visit = [](qv_object_t *, qv_slot_t s, qv_type_t, const qv_machine_t *) {
    visited.push_back(s.i);
    // Refuses the third element, so the fourth is not visited.
    return s.i != 3;
  };
  auto undo = [](qv_object_t *, qv_slot_t s, qv_type_t, const qv_machine_t *) {
    undone.push_back(s.i);
    return true;
  };
  EXPECT_FALSE(qv_core_Array__foreach_slots(a, visit, undo, vm.m));
  EXPECT_EQ(visited, (std::vector<int64_t>{1, 2, 3}));
  // The undo runs backwards over the accepted cells only; the refused 3 is not among them.
  EXPECT_EQ(undone, (std::vector<int64_t>{2, 1}));
}

TEST_F(ArrayTest, DeepCloneCopiesCells) {
  qv_object_t *a = A({S("x"), Int(3)});
  qv_object_t *copy = qv_object__deep_clone_object(a, vm.m);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, a);
  EXPECT_EQ(vm.json(copy), "[\"x\",3]");
  // The String is cloned as well: the two cells hold equal text in different objects.
  EXPECT_NE(VM::arr(copy)->cells[0].payload, VM::arr(a)->cells[0].payload);
  vm.drop(copy);
}

}  // namespace

namespace {

// A sort that sees the stop word set ends between its passes: the native
// fails with error timeout and the Array keeps its order.
TEST_F(ArrayTest, SortStopsOnTheStopWordAndChangesNothing) {
  qv_object_t *a = A({});
  // Fills the Array with 1000 down to 1, so a finished sort and an untouched order cannot be
  // confused.
  for (int i = 0; i < 1000; i++) qv_core_array__add_slot(a, (uint64_t)(1000 - i), QV_INT, vm.m);
  uint32_t stop = 1;
  // The stop word is set before the sort starts, so the first check already ends it.
  vm.m->stop = &stop;
  vm.run(qv_core_Array__sort, Obj(a), {Bool(true)});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_TIMEOUT);
  for (uint32_t i = 0; i < 1000; i++) ASSERT_EQ(VM::arr(a)->cells[i].payload, 1000u - i) << i;
  // With the word cleared the same Array sorts fully, which shows that the stopped attempt left it
  // usable.
  stop = 0;
  vm.run(qv_core_Array__sort, Obj(a), {Bool(true)});
  EXPECT_EQ(vm.code, 0u);
  for (uint32_t i = 0; i < 1000; i++) ASSERT_EQ(VM::arr(a)->cells[i].payload, i + 1) << i;
  // `stop` is a local variable, while the fixture still uses the machine afterwards to drop the
  // held objects, so the pointer must not outlive this body.
  vm.m->stop = nullptr;
}

}  // namespace
