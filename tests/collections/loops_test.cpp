// for-in loops run by the machine over programs compiled from source: Arrays
// and Maps, the node collections with bounds, skips, limits and sampling,
// the operand checks with their messages, nesting limits, and break and
// return out of a loop over a collection.
#include <string>

#include "tests/collections/coll_fixture.h"

extern "C" {
bool qv_op__for_st(qv_machine_t *m, uint32_t arg);
}

namespace coll_test {
namespace {

// Each function is one case, run by its name from the tests below. Those returning Array<any>
// record the loop variables in the order visited, so the order is checked along with the values.
// Those returning int count steps or pack several results into one number. In the cases expected
// to fail, the value returned after the loop does not matter, as the call should halt before
// reaching it.
const char kProgram[] = R"(
fn arrayPairs(): Array<any> {
  var out = Array<any> {};
  for (i: int, v: int in [10, 20, 30]) { out.add(i); out.add(v); }
  return out;
}
fn arrayReverse(): Array<any> {
  var a = [10, 20, 30];
  var out = Array<any> {};
  for (i: int, v: int in a [2..0]) { out.add(i); }
  return out;
}
fn arraySkip(): Array<any> {
  var out = Array<any> {};
  for (i: int, v: int in [10, 20, 30] skip 1) { out.add(i); }
  return out;
}
fn arrayLimit(): Array<any> {
  var out = Array<any> {};
  for (i: int, v: int in [10, 20, 30] limit 2) { out.add(i); }
  return out;
}
fn arrayExclusive(): Array<any> {
  var out = Array<any> {};
  for (i: int, v: int in [10, 20, 30] ]0..2]) { out.add(i); }
  return out;
}
fn arrayOneVariable(): int {
  var n = 0;
  for (v: int in [10, 20, 30]) { n = n + 1; }
  return n;
}
fn arraySampling(): int {
  var n = 0;
  for (i: int, v: int in [10, 20, 30] sampling 2) { n = n + 1; }
  return n;
}
fn arrayOutOfBounds(): int {
  var n = 0;
  for (i: int, v: int in [10, 20, 30] [0..5]) { n = n + 1; }
  return n;
}
fn arrayEmpty(): int {
  var n = 0;
  for (i: int, v: int in Array<int> {}) { n = n + 1; }
  return n;
}
fn mapEntries(): int {
  var m = Map<String, int> {};
  m.set("a", 1);
  m.set("b", 2);
  var n = 0;
  for (k: String, v: int in m) { n = n + v; }
  return n;
}
fn mapWalks(): int {
  var bad = 0;
  for (var n = 0; n < 120; n++) {
    var m = Map<int, int> {};
    for (var i = 0; i < n; i++) { m.set(i * 7, i); }
    for (var i = 0; i < n; i = i + 3) { m.remove(i * 7); }
    var vals = m.values();
    var j = 0;
    for (k: int, v: int in m) {
      if (j >= vals.size() || vals.get(j)!! != v || k != v * 7) { bad++; }
      j++;
    }
    if (j != m.size()) { bad = bad + 1000; }
  }
  return bad;
}
fn mapBounded(): int {
  var m = Map<String, int> {};
  m.set("a", 1);
  for (k: String, v: int in m [0..1]) { }
  return 0;
}
fn nothing(): Array<int>? { return null; }
fn nullable(): int {
  var n = 0;
  for (i: int, v: int in nothing()?) { n = n + 1; }
  return n;
}
fn notNullable(): int {
  for (i: int, v: int in nothing()) { }
  return 0;
}
fn badLimit(): int {
  for (i: int, v: int in [1] limit -1) { }
  return 0;
}
fn zeroLimit(): int {
  var n = 0;
  for (i: int, v: int in [1, 2] limit 0) { n = n + 1; }
  return n;
}
fn series(): nodeTime<int> {
  var n = nodeTime<int>::new();
  n.setAt(10time, 1);
  n.setAt(20time, 2);
  n.setAt(30time, 3);
  return n;
}
fn timeDescending(): Array<any> {
  var out = Array<any> {};
  for (t: time, v: int in series() [30time..10time]) { out.add(t); out.add(v); }
  return out;
}
fn timeExclusive(): Array<any> {
  var out = Array<any> {};
  for (t: time, v: int in series() [30time..10time[) { out.add(v); }
  return out;
}
fn timeSingle(): Array<any> {
  var n = nodeTime<int>::new();
  n.setAt(7time, 70);
  var out = Array<any> {};
  for (t: time, v: int in n) { out.add(t); out.add(v); }
  for (t: time, v: int in n [8time..9time]) { out.add(v); }
  return out;
}
fn sampledFourVariables(): int {
  for (s: time, a: time?, b: int?, c: time? in series() sampling 5us) { }
  return 0;
}
fn sampledIntStep(): int {
  for (s: time, a: time?, b: int?, c: time?, d: int? in series() sampling 5) { }
  return 0;
}
fn sampled(): Array<any> {
  var out = Array<any> {};
  for (s: time, a: time?, b: int?, c: time?, d: int? in series() [5time..35time] sampling 10us) {
    out.add(s); out.add(a); out.add(b); out.add(c); out.add(d);
  }
  return out;
}
fn sampledSingle(): Array<any> {
  var n = nodeTime<int>::new();
  n.setAt(10time, 1);
  var out = Array<any> {};
  for (s: time, a: time?, b: int?, c: time?, d: int? in n [0time..20time] sampling 10us) {
    out.add(s); out.add(a); out.add(b); out.add(c); out.add(d);
  }
  return out;
}
fn sampledUnbounded(): Array<any> {
  var out = Array<any> {};
  for (s: time, a: time?, b: int?, c: time?, d: int? in series() sampling 15us) { out.add(s); }
  for (s: time, a: time?, b: int?, c: time?, d: int? in series() [15time..] sampling 10us) { out.add(s); }
  for (s: time, a: time?, b: int?, c: time?, d: int? in series() [..12time] sampling 1us) { out.add(s); }
  var one = nodeTime<int>::new();
  one.setAt(7time, 1);
  for (s: time, a: time?, b: int?, c: time?, d: int? in one sampling 1s) { out.add(s); out.add(b); }
  var l = nodeList<int>::new();
  l.set(3, 30); l.set(9, 90);
  for (s: int, a: int?, b: int?, c: int?, d: int? in l sampling 4) { out.add(s); }
  for (s: time, a: time?, b: int?, c: time?, d: int? in nodeTime<int>::new() sampling 1us) { out.add(s); }
  return out;
}
fn listSkip(): Array<any> {
  var l = nodeList<int>::new();
  var i = 0;
  while (i < 10) { l.add(i * 10); i = i + 1; }
  var out = Array<any> {};
  for (i: int, v: int in l skip 2) { out.add(i); }
  for (i: int, v: int in l [8..0] skip 3 limit 2) { out.add(i); }
  return out;
}
fn listBig(): int {
  var l = nodeList<int>::new();
  var i = 0;
  while (i < 20000) { l.set(i * 3 - 30000, i); i = i + 1; }
  var sum = 0;
  var count = 0;
  var last = -100000;
  var ordered = true;
  for (i: int, v: int in l) {
    sum = sum + v;
    count = count + 1;
    if (i <= last) { ordered = false; }
    last = i;
  }
  if (!ordered) { return -1; }
  var back = 0;
  for (i: int, v: int in l [29997..-30000]) { back = back + 1; }
  if (back != count) { return -2; }
  return sum;
}
fn geoLoop(): Array<any> {
  var g = nodeGeo<int>::new();
  g.set(300geo, 3);
  g.set(100geo, 1);
  g.set(200geo, 2);
  var out = Array<any> {};
  for (k: geo, v: int in g) { out.add(v); }
  return out;
}
fn geoThreeVariables(): int {
  var g = nodeGeo<int>::new();
  g.set(1geo, 1);
  for (k: geo, v: int, w: int in g) { }
  return 0;
}
fn indexPairs(): int {
  var ix = nodeIndex<any, int>::new();
  ix.set("a", 1);
  ix.set("b", 2);
  ix.set(true, 4);
  ix.set(false, 8);
  ix.set(1.25, 16);
  ix.set(1.75, 32);
  var sum = 0;
  var count = 0;
  for (k: any, v: int in ix) { sum = sum + v; count = count + 1; }
  return sum * 100 + count;
}
fn indexBounded(): int {
  var ix = nodeIndex<String, int>::new();
  ix.set("a", 1);
  for (k: String, v: int in ix [1..2]) { }
  return 0;
}
fn emptyLoops(): int {
  var n = 0;
  for (i: int, v: int in nodeList<int>::new()) { n = n + 1; }
  for (t: time, v: int in nodeTime<int>::new()) { n = n + 1; }
  for (k: any, v: int in nodeIndex<any, int>::new()) { n = n + 1; }
  for (g: geo, v: int in nodeGeo<int>::new()) { n = n + 1; }
  for (s: int, a: int?, b: int?, c: int?, d: int? in nodeList<int>::new() [0..20] sampling 10) { n = n + 100; }
  return n;
}
fn sampledStrings(): int {
  var l = nodeList<String>::new();
  var i = 0;
  while (i < 5000) { l.set(i * 10, "v${i}"); i = i + 1; }
  var rows = 0;
  var found = 0;
  for (s: int, a: int?, b: String?, c: int?, d: String? in l [5..49995] sampling 1000) {
    rows = rows + 1;
    if (b == "v${(s - 5) / 10}") { found = found + 1; }
    if (s > 40000) { break; }
  }
  return rows * 1000 + found;
}
fn filledStrings(): nodeList<String> {
  var l = nodeList<String>::new();
  var i = 0;
  while (i < 5000) { l.set(i * 10, "v${i}"); i = i + 1; }
  return l;
}
fn sampledStringsReturn(): int {
  for (s: int, a: int?, b: String?, c: int?, d: String? in filledStrings() [5..49995] sampling 1000) {
    if (s > 20000) { return s; }
  }
  return 0;
}
fn sampledStringsFail(): int {
  var zero = 0;
  for (s: int, a: int?, b: String?, c: int?, d: String? in filledStrings() [5..49995] sampling 1000) {
    if (s > 20000) { return s / zero; }
  }
  return 0;
}
fn breakOut(): int {
  var n = series();
  var count = 0;
  for (i: int, x: int in [1, 2, 3]) {
    for (t: time, v: int in n) {
      count = count + 1;
      if (v == 2) { break; }
    }
  }
  return count;
}
fn continueOn(): int {
  var sum = 0;
  for (t: time, v: int in series()) {
    if (v == 2) { continue; }
    sum = sum + v;
  }
  return sum;
}
fn returnFromLoop(): int {
  for (t: time, v: int in series()) {
    if (v == 2) { return v; }
  }
  return 0;
}
)";

// The compiled program is shared by the suite, while every test gets its own store and session, so
// no collection made by one test is seen by another.
class LoopsTest : public ::testing::Test {
 protected:
  static World *w;
  Store s;
  Session *x = nullptr;

  // Compiling here costs one compile for the whole suite. A source that does not compile still
  // leaves w set, and SetUp then reports the error for each test.
  static void SetUpTestSuite() { w = new World(kProgram); }
  static void TearDownTestSuite() {
    delete w;
    w = nullptr;
  }
  // A failed assertion returns before x is set; googletest then skips the test body but still runs
  // TearDown, where deleting a null pointer does nothing.
  void SetUp() override {
    ASSERT_TRUE(w->ok) << w->error;
    x = new Session(*w, s);
    x->start();
  }
  // The session goes first: it was made from s, and s, a member of the fixture, is destroyed only
  // after TearDown.
  void TearDown() override { delete x; }

  // The check does not stop the test, so a call that failed is reported with its message and the
  // comparison in the caller then fails as well. Nothing here checks what the call left held; the
  // tests call quiet() for that.
  std::vector<V> array(const char *fn) {
    V r = x->run(fn);
    EXPECT_EQ(x->code, 0u) << fn << ": " << x->message;
    return Session::elements(r);
  }
  // The cast back to signed matters for results below zero: listBig returns -1 or -2 to tell which
  // of its checks failed.
  int64_t number(const char *fn) {
    V r = x->run(fn);
    EXPECT_EQ(x->code, 0u) << fn << ": " << x->message;
    EXPECT_EQ(r.tag, (uint32_t)QV_INT) << fn;
    return (int64_t)r.v;
  }
  // Both the code and the exact message text are compared, so rewording a message in the runtime
  // means changing it here too. The quiet check shows that a halted call left nothing behind,
  // which lets the next call of the test use the same session.
  void fails(const char *fn, uint32_t code, const std::string &message) {
    x->run(fn);
    EXPECT_EQ(x->code, code) << fn;
    EXPECT_EQ(x->message, message) << fn;
    std::string why;
    EXPECT_TRUE(x->quiet(&why)) << fn << ": " << why;
  }
  void quiet() {
    std::string why;
    EXPECT_TRUE(x->quiet(&why)) << why;
  }
};

World *LoopsTest::w = nullptr;

// For loops that record only ints; expected rows that mix in times or nulls are spelled out as V
// values.
std::vector<V> ints(std::initializer_list<int64_t> v) {
  std::vector<V> out;
  for (int64_t i : v) out.push_back(Int(i));
  return out;
}

// Bounds given high to low walk backwards, so [2..0] gives 2, 1, 0. A skip of 1 passes over one
// element after each visited one, giving 0, 2, and the outward bracket in ]0..2] drops index 0.
TEST_F(LoopsTest, ArrayLoops) {
  EXPECT_EQ(array("arrayPairs"), ints({0, 10, 1, 20, 2, 30}));
  EXPECT_EQ(array("arrayReverse"), ints({2, 1, 0}));
  EXPECT_EQ(array("arraySkip"), ints({0, 2}));
  EXPECT_EQ(array("arrayLimit"), ints({0, 1}));
  EXPECT_EQ(array("arrayExclusive"), ints({1, 2}));
  EXPECT_EQ(number("arrayEmpty"), 0);
  fails("arrayOneVariable", QV_ERROR_WRONG_PARAMS, "iteration over Array requires 2 param 1 found");
  fails("arraySampling", QV_ERROR_WRONG_PARAM_TYPE, "sampling is not supported on Array");
  // Bounds past the end of an Array are an error, here [0..5] on three elements. A time series
  // differs: timeSingle walks [8time..9time] beside its only value at 7 and just gets no step.
  fails("arrayOutOfBounds", QV_ERROR_RUNTIME_ERROR, "out of bounds");
}

TEST_F(LoopsTest, MapsNullsAndLimits) {
  EXPECT_EQ(number("mapEntries"), 3);
  // Maps of 0 to 119 entries lose every third key and are then compared with values(). With n = 4
  // the keys 0, 7, 14, 21 go in, 0 and 21 are removed, and the loop must give 7 with 1 and 14 with
  // 2. A wrong entry adds 1 to the result and a wrong number of steps adds 1000, so the figure
  // hints at what broke.
  EXPECT_EQ(number("mapWalks"), 0) << "every entry once, in entry order, around the free ones";
  fails("mapBounded", QV_ERROR_WRONG_PARAM_TYPE, "bounded iteration is not supported on Map");
  EXPECT_EQ(number("nullable"), 0);
  fails("notNullable", QV_ERROR_WRONG_NULL,
        "a for-in loop cannot walk null (write in c? to walk nothing when c is null)");
  fails("badLimit", QV_ERROR_WRONG_PARAM_TYPE, "limit requires a positive i64 param while -1 found");
  // Zero is accepted and runs no step, although the message for -1 asks for a positive limit.
  EXPECT_EQ(number("zeroLimit"), 0);
}

// The outward bracket in [30time..10time[ leaves out the bound at 10, so only 3 and 2 remain. The
// step of a sampled loop must suit the key: a plain 5 is refused for times, while sampledUnbounded
// samples a list with a plain 4.
TEST_F(LoopsTest, TimeSeriesLoops) {
  std::vector<V> d = array("timeDescending");
  EXPECT_EQ(d, (std::vector<V>{Time(30), Int(3), Time(20), Int(2), Time(10), Int(1)}));
  EXPECT_EQ(array("timeExclusive"), ints({3, 2}));
  EXPECT_EQ(array("timeSingle"), (std::vector<V>{Time(7), Int(70)})) << "a one-value series, outside the bounds";
  fails("sampledFourVariables", QV_ERROR_WRONG_PARAMS, "a sampled for-in loop takes 5 variables, 4 found");
  fails("sampledIntStep", QV_ERROR_WRONG_PARAM_TYPE,
        "the sampling of a for-in loop must be a positive duration, not int");
  quiet();
}

TEST_F(LoopsTest, SampledLoops) {
  // Rows at 5, 15, 25, 35 between the values at 10, 20, 30.
  std::vector<V> r = array("sampled");
  // Each row is five values: the sample point, then the key and value at or before it, then the
  // key and value at or after it, with nulls where a side has none. At 25 that is 20 with 2 and 30
  // with 3. Since the bounds are explicit, rows run on to 35, past the last value.
  std::vector<V> want = {Time(5),  Null(),   Null(), Time(10), Int(1),  Time(15), Time(10), Int(1),   Time(20), Int(2),
                         Time(25), Time(20), Int(2), Time(30), Int(3),  Time(35), Time(30), Int(3),   Null(),   Null()};
  EXPECT_EQ(r, want);
  // A one-value series: the row on its time holds it on both sides, a row
  // before it has it after, as a series of more values has.
  std::vector<V> one = array("sampledSingle");
  std::vector<V> want_one = {Time(0),  Null(),   Null(),   Time(10), Int(1), Time(10), Time(10), Int(1),
                             Time(10), Int(1),   Time(20), Time(10), Int(1), Null(),   Null()};
  EXPECT_EQ(one, want_one);
  // Without a bound, the walk starts and ends at the collection's own first
  // and last keys.
  std::vector<V> open = array("sampledUnbounded");
  // In order: a step of 15 from 10 gives 10 and 25, as 40 is past 30; from 15 by 10 gives 15 and
  // 25; up to 12 by 1 gives 10, 11, 12; the single value gives its time 7 and its value 1; list
  // keys 3 and 9 by 4 give 3 and 7, as 11 is past 9. The empty series adds nothing.
  std::vector<V> want_open = {Time(10), Time(25), Time(15), Time(25), Time(10), Time(11),
                              Time(12), Time(7),  Int(1),   Int(3),   Int(7)};
  EXPECT_EQ(open, want_open);
  quiet();
}

TEST_F(LoopsTest, ListGeoAndIndexLoops) {
  // A skip of 2 over indexes 0 to 9 gives 0, 3, 6, 9. The second loop goes down from 8 with a skip
  // of 3, so 8 then 4, and the limit of 2 stops it before 0.
  EXPECT_EQ(array("listSkip"), ints({0, 3, 6, 9, 8, 4}));
  // The keys run from -30000 to 29997 in steps of 3, so the order check also crosses from negative
  // to positive. The expected number is the sum of the values 0 to 19999; the program returns it
  // only if the keys rose throughout and the backward walk made as many steps.
  EXPECT_EQ(number("listBig"), (int64_t)20000 * 19999 / 2);
  EXPECT_EQ(array("geoLoop"), ints({1, 2, 3}));
  fails("geoThreeVariables", QV_ERROR_WRONG_PARAMS, "iteration over GeoIndex requires 2 param 3 found");
  // The values are distinct powers of two adding up to 63, and the count of 6 is packed below
  // them, giving 6306. A pair missed or visited twice changes the result.
  EXPECT_EQ(number("indexPairs"), 63 * 100 + 6) << "every pair once, buckets included";
  fails("indexBounded", QV_ERROR_WRONG_PARAM_TYPE, "bounded iteration is not supported on SMap");
  quiet();
}

TEST_F(LoopsTest, EmptyCollectionsRunNoStep) {
  // The four plain loops would add 1 a step and the sampled one 100 a row. That last loop has
  // bounds, yet an empty list gives no rows even so.
  EXPECT_EQ(number("emptyLoops"), 0);
  quiet();
}

TEST_F(LoopsTest, SampledLoopOverObjectsLeftWithBreak) {
  // Rows at 5, 1005, ... 40005: the left neighbour of s is the value at
  // s - 5; the loop breaks after 40005 and gives back what it holds.
  EXPECT_EQ(number("sampledStrings"), 41 * 1000 + 41);
  quiet();
  // Leaving by return, or by an error, gives back what the walk holds too.
  EXPECT_EQ(number("sampledStringsReturn"), 20005);
  quiet();
  // The division by zero strikes at 20005, in the middle of the walk. Only a nonzero code is asked
  // for, so this calls run directly instead of fails, which would need an exact code and message.
  x->run("sampledStringsFail");
  EXPECT_NE(x->code, 0u);
  quiet();
}

TEST_F(LoopsTest, LeavingLoopsEarly) {
  // Each inner loop counts the values 1 and 2 before it breaks, so three outer steps give 6. A
  // break that left both loops would give 2.
  EXPECT_EQ(number("breakOut"), 6) << "the inner loop breaks at 2 each time; the outer goes on";
  quiet();
  EXPECT_EQ(number("continueOn"), 4);
  quiet();
  EXPECT_EQ(number("returnFromLoop"), 2);
  quiet();
}

TEST(LoopNesting, SixteenLoopsRunAndTheSeventeenthIsRefused) {
  // Builds the source of a function with depth loops inside each other, each with its own variable
  // names and over a one-element array, so the innermost line runs once whatever the depth.
  auto nested = [](int depth) {
    std::string src = "fn nested(): int {\n  var n = 0;\n";
    for (int i = 0; i < depth; i++) src += "for (i" + std::to_string(i) + ": int, v" + std::to_string(i) + ": int in [1]) {\n";
    src += "n = n + 1;\n";
    for (int i = 0; i < depth; i++) src += "}\n";
    src += "return n;\n}\n";
    return src;
  };
  {
    // A World of its own is needed because the source is generated. The inner block ends this
    // world, store and session before the deeper program gets its own.
    World w(nested(16));
    ASSERT_TRUE(w.ok) << w.error;
    Store s;
    Session x(w, s);
    x.start();
    V r = x.run("nested");
    ASSERT_EQ(x.code, 0u) << x.message;
    EXPECT_EQ(r, Int(1));
  }
  World w(nested(17));
  // Seventeen loops still compile; the limit is met only when the program runs, which is why the
  // refusal is looked for in the code of the call.
  ASSERT_TRUE(w.ok) << w.error;
  Store s;
  Session x(w, s);
  x.start();
  x.run("nested");
  EXPECT_EQ(x.code, (uint32_t)QV_ERROR_TOO_DEEP_ITERATOR);
}

}  // namespace
}  // namespace coll_test
