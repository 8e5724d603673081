// Table on the standard library's program: the natives with the column
// statistics and metadata of the examples, bounds, removing rows, sorting
// by one column and by several in turn against Array sorting of the same
// values, the JSON form, the stored form of every kind of column kept
// whole across a save and a load, and the loader refusing counts that the
// bytes cannot hold.
#include <cmath>
#include <cstring>
#include <vector>

#include "qv/codec.h"
#include "qv/render.h"
#include "qv/table.h"
#include "qv/time.h"
#include "tests/collections/coll_fixture.h"

extern "C" {
// Declared by hand so that its address can go in the list below.
void qv_core_Date__fromEpoch(qv_machine_t *m);
}

// The script programs name the natives only inside a string, which the linker does not see. Taking
// the addresses here makes it resolve them, and the attribute keeps the array in the object
// although no code reads it. A native left out of the list may be missing from the linked test.
__attribute__((used)) void *const qv_test_linked_table[] = {
    (void *)qv_core_Table__foreach_slots, (void *)qv_core_Table__load,   (void *)qv_core_Table__save,
    (void *)qv_core_Table__create,        (void *)qv_core_Table__finalize, (void *)qv_core_Table__to_json,
    (void *)qv_core_Table__new,           (void *)qv_core_Table__getMeta, (void *)qv_core_Table__set,
    (void *)qv_core_Table__get,           (void *)qv_core_Table__cols,   (void *)qv_core_Table__rows,
    (void *)qv_core_Table__sort,          (void *)qv_core_Table__remove, (void *)qv_core_Date__fromEpoch,
};

namespace {

using coll_test::Null;
using coll_test::Session;
using coll_test::Store;
using coll_test::V;
using coll_test::World;

// The tests run these functions by name, so renaming one here breaks a test at run time and not at
// compile time. The helpers ending in At start from rowsOf, which has 5 rows and 2 columns: valid
// rows are 0 to 4 and valid columns 0 and 1.
const char kProgram[] = R"(
fn example(): Table {
  var t = Table::new(2);
  t.set(4, 1, 7);
  return t;
}
fn column(values: Array<any?>): Table {
  var t = Table::new(1);
  for (var i = 0; i < values.size(); i++) { t.set(i, 0, values.get(i)); }
  return t;
}
fn meta(t: Table, c: int): TableColumnMeta? { return t.getMeta(c); }
fn ints(): Table { return column([1, 2, 3, 4]); }
fn floats(): Table { return column([1.0, 2.0]); }
fn single(): Table { return column([2.5]); }
fn same(): Table { return column([3, 3, 3]); }
fn times(): Table { return column([time::new(0, DurationUnit::seconds), time::new(10, DurationUnit::seconds)]); }
fn dates(): Table {
  return column([Date::fromEpoch(0, TimeZone::Europe_Paris), Date::fromEpoch(7200, TimeZone::UTC)]);
}
fn square(): Table {
  var t = Table::new(2);
  t.set(0, 0, 1); t.set(0, 1, "b"); t.set(1, 0, 2.5); t.set(1, 1, null);
  return t;
}
fn rowsOf(): Table {
  var t = Table::new(2);
  for (var r = 0; r < 5; r++) { t.set(r, 0, r); t.set(r, 1, "row ${r}"); }
  return t;
}
fn removed(from: int, to: int): Table {
  var t = rowsOf();
  t.remove(from, to);
  return t;
}
fn sorted(): Table {
  var t = Table::new(2);
  t.set(0, 0, 3); t.set(0, 1, "c");
  t.set(1, 0, 1); t.set(1, 1, "a");
  t.set(2, 0, 2); t.set(2, 1, "b");
  t.sort(0, true);
  return t;
}
fn getAt(r: int, c: int): any? { return rowsOf().get(r, c); }
fn setAt(r: int, c: int): Table { var t = rowsOf(); t.set(r, c, 1); return t; }
fn sortAt(c: int): Table { var t = rowsOf(); t.sort(c, true); return t; }
fn removeAt(a: int, b: int): Table { var t = rowsOf(); t.remove(a, b); return t; }
)";

// The compiled program is shared by the suite, while the Store and the Session on it are made anew
// for a test. The Session is given the Store, so TearDown deletes it before the member s is
// destroyed.
class TableTest : public ::testing::Test {
 protected:
  static World *w;
  Store s;
  Session *x = nullptr;

  static void SetUpTestSuite() { w = new World(kProgram); }
  static void TearDownTestSuite() {
    delete w;
    w = nullptr;
  }
  // When the program does not compile, the assertion ends SetUp with x still null. The test body
  // is then skipped, but TearDown runs all the same, and its delete of a null pointer does
  // nothing.
  void SetUp() override {
    ASSERT_TRUE(w->ok) << w->error;
    x = new Session(*w, s);
    x->start();
  }
  void TearDown() override { delete x; }

  // The text is copied out by its size, but the buffer is freed by its capacity, the amount that
  // was allocated. The copy has to come before the free.
  std::string json(V v) {
    qv_buffer_t b{};
    qv_buffer__add_as_json(&b, v.v, v.tag, &w->p);
    std::string out((const char *)b.data, b.size);
    qv_free_tls(b.data, b.capacity);
    return out;
  }
  // For calls that must succeed: an error in the script is recorded as a test failure, yet the
  // value is still returned and the test goes on. Tests that expect an error call x->run
  // themselves and look at the code.
  V run(const char *fn, std::initializer_list<V> args = {}) {
    V r = x->run(fn, args);
    EXPECT_EQ(x->code, 0u) << fn << ": " << x->message;
    return r;
  }
  // The Table is the result of one run and the argument of the next, so a reference of its own is
  // held across the second run. It is dropped once the JSON text, which no longer depends on the
  // Table, has been made.
  std::string meta(const char *fn, int64_t col) {
    V t = run(fn);
    Session::retain(t.v, t.tag);
    std::string out = json(run("meta", {t, coll_test::Int(col)}));
    x->drop(t);
    return out;
  }
  // Casts without looking at the tag, so the value must be known to hold a Table. Cells lie row
  // after row: row r, column c is at r * cols + c.
  static const qv_core_table_t *tab(V v) { return (const qv_core_table_t *)v.v; }
  // A new Table of the C interface.
  qv_object_t *fresh(uint32_t cols) {
    // The caller owns the returned Table and has to give it up with qv_object__un_mark.
    qv_object_t *t = qv_core_Table__create();
    EXPECT_TRUE(qv_core_Table__init_cols(t, cols));
    return t;
  }
  void set(qv_object_t *t, int64_t r, int64_t c, V v) {
    EXPECT_TRUE(qv_core_Table__set_internal(x->m, t, r, c, v.v, v.tag)) << x->m->error_msg.size;
  }
  // The bytes written run from data to cursor. They begin with the type prefix, the object tag and
  // the type's index, because the value is saved as a whole slot.
  std::vector<uint8_t> save(qv_object_t *t) {
    qv_buffer_t b{};
    EXPECT_TRUE(qv_slot__save((uint64_t)t, QV_OBJECT, &b, &w->p));
    std::vector<uint8_t> out(b.data, b.cursor);
    qv_free_tls(b.data, b.capacity);
    return out;
  }
  // The buffer wants writable memory, hence the copy. Its size is the exact length of the input,
  // so a stream that was cut short ends where the loader can notice it. The slot is zeroed first
  // so that it has a defined value when the load fails.
  qv_type_t load(const std::vector<uint8_t> &bytes, qv_slot_t *out) {
    std::vector<uint8_t> copy(bytes);
    qv_buffer_t in{};
    in.data = in.cursor = copy.data();
    in.capacity = in.size = (uint32_t)copy.size();
    out->u = 0;
    return qv_slot__load(out, nullptr, &in, x->m);
  }
  // The hand-written streams below give this index a single byte, and the cast would drop higher
  // bits, so the index has to stay small enough for that.
  uint8_t table_abi() const { return (uint8_t)w->p.types.data[qv_core_Table].abi_index; }
};

World *TableTest::w = nullptr;

const char kMetaType[] = "{\"_type\":\"core.TableColumnMeta\",";

TEST_F(TableTest, StatisticsOfTheExamples) {
  V t = run("example");
  ASSERT_EQ(t.tag, (uint32_t)QV_OBJECT);
  // One set at row 4 of an empty Table makes 5 rows: the rows before it come into being with null
  // cells.
  EXPECT_EQ(tab(t)->rows, 5u);
  EXPECT_EQ(tab(t)->cols, 2u);
  // The size counts the cells that are not null. Column 1 has four nulls and the 7, so its size is
  // 1, and the mix leaves it without a type or statistics. Column 0 was never set and has size 0.
  EXPECT_EQ(meta("example", 1), std::string(kMetaType) + "\"size\":1,\"index\":false}");
  EXPECT_EQ(meta("example", 0), std::string(kMetaType) + "\"size\":0,\"index\":false}");
  // Asking for the meta of a column outside 0 to 1 answers null and raises no error, unlike get,
  // set and sort, which report out of bounds.
  EXPECT_EQ(meta("example", 2), "null");
  EXPECT_EQ(meta("example", -1), "null");
  // The mean 2.5 is rounded away from zero to 3. The squared deviations add up to 5, divided by n
  // - 1 = 3 that is 1.67, whose root 1.29 rounds to 1.
  EXPECT_EQ(meta("ints", 0),
            std::string(kMetaType) + "\"type\":\"core.int\",\"size\":4,\"index\":false,\"min\":1,\"max\":4,\"avg\":3,\"std\":1}");
  // Floats are not rounded: two deviations of 0.5 give 0.5 / 1, and the root of 0.5 is the number
  // expected.
  EXPECT_EQ(meta("floats", 0), std::string(kMetaType) +
                                   "\"type\":\"core.float\",\"size\":2,\"index\":false,\"min\":1.0,\"max\":2.0,"
                                   "\"avg\":1.5,\"std\":0.7071067811865476}");
  // With one value n - 1 is 0. The deviation must then be 0.0 and not the NaN that dividing zero
  // by zero would give.
  EXPECT_NE(meta("single", 0).find("\"std\":0.0"), std::string::npos);
  // The closing brace belongs to the match: without it a deviation such as 0.5 would pass as well.
  EXPECT_NE(meta("same", 0).find("\"std\":0}"), std::string::npos);
  std::string tm = meta("times", 0);
  // Times of 0 s and 10 s have their mean at 5 s. The deviation is the root of 50, 7.0710678 s,
  // written as a duration of 7 s and 71068 us after rounding.
  EXPECT_NE(tm.find("\"min\":{\"_type\":\"core.time\",\"epoch\":0"), std::string::npos) << tm;
  EXPECT_NE(tm.find("\"avg\":{\"_type\":\"core.time\",\"epoch\":5"), std::string::npos) << tm;
  EXPECT_NE(tm.find("\"std\":{\"_type\":\"core.duration\",\"s\":7,\"us\":71068}"), std::string::npos) << tm;
  // Dates: min, max and mean in the zone of the first Date.
  std::string dm = meta("dates", 0);
  EXPECT_NE(dm.find("\"type\":\"core.Date\""), std::string::npos) << dm;
  // The larger Date is 7200 s, 02:00 in UTC, and is shown as 03:00 because the first Date is in
  // Paris, one hour ahead. The mean of 3600 s becomes 02:00 in the same way.
  EXPECT_NE(dm.find("\"max\":{\"_type\":\"core.Date\",\"iso\":\"1970-01-01T03:00:00.000000+01:00\""), std::string::npos)
      << dm;
  EXPECT_NE(dm.find("\"avg\":{\"_type\":\"core.Date\",\"iso\":\"1970-01-01T02:00:00.000000+01:00\""), std::string::npos)
      << dm;
  // Two deviations of 3600 s give the root of 25920000, about 5091.17 s. The match stops at the
  // whole seconds.
  EXPECT_NE(dm.find("\"std\":{\"_type\":\"core.duration\",\"s\":5091"), std::string::npos) << dm;
  // The JSON of the Table writes the same statistics in the column order of
  // the form.
  std::string tj = json(run("times"));
  // In this form index comes after std, while in the meta object on its own index stands before
  // min. The two texts are therefore not interchangeable in the expectations.
  EXPECT_NE(tj.find("\"std\":{\"_type\":\"core.duration\",\"s\":7,\"us\":71068},\"index\":false}"), std::string::npos)
      << tj;
}

// Mean and sample standard deviation of values far from zero, closer
// together than their size: the reference is taken in two passes in long
// double (the mean first, then the squared deviations from it).
TEST_F(TableTest, StatisticsKeepTheirDigitsFarFromZero) {
  struct Case {
    const char *what;
    uint32_t tag;
    std::vector<double> values;  // floats, or whole numbers for the integer tags
  };
  std::vector<Case> cases;
  Case far{"floats near 1e9", QV_FLOAT, {}};
  // The deviation here is about 30.3, a variance near 917. The squares are near 1e18 and their sum
  // near 1e19, where neighbouring doubles are 2048 apart, so a variance taken as the difference of
  // such sums would be lost in the rounding.
  for (int i = 0; i < 10; i++) far.values.push_back(1.0e9 + 10.0 * i);
  cases.push_back(far);
  Case neg{"negative floats near -2.5e12 in scrambled order", QV_FLOAT, {}};
  // Multiplying by 7 modulo 10 visits 0 to 9 once in the order 0, 7, 4, 1, 8, 5, 2, 9, 6, 3. Steps
  // of 0.125 are exact in a double of this size, so the inputs carry no rounding of their own.
  for (int i = 0; i < 10; i++) neg.values.push_back(-2.5e12 + 0.125 * ((i * 7) % 10));
  cases.push_back(neg);
  Case times{"times 10 s apart in 2026 (microseconds)", QV_TIME, {}};
  // About 1.78e15 microseconds, below 2^53, so the doubles in the case hold these whole numbers
  // exactly.
  for (int i = 0; i < 10; i++) times.values.push_back((1780000000.0 + 10.0 * i) * 1e6);
  cases.push_back(times);
  // Floats near the largest double: their sums, squares and distances from
  // one another leave the doubles, their mean and deviation do not.
  cases.push_back(Case{"floats near the largest double", QV_FLOAT, {1.0e308, 1.5e308, 1.7e308, 1.2e308}});
  cases.push_back(Case{"floats at both ends of the doubles", QV_FLOAT, {-1.7e308, 1.7e308, 0.0, 1.0e308}});
  cases.push_back(Case{"the largest double, twice", QV_FLOAT, {1.7976931348623157e308, 1.7976931348623157e308, 1.7e308}});
  cases.push_back(Case{"floats near 1e200, as far apart", QV_FLOAT, {1.0e200, 3.0e200, 2.0e200, -1.0e200}});
  // Doubles near 4e18 are 512 apart, and the offsets are multiples of that, so the conversion to
  // an integer is exact. The sum of the four is 1.6e19, beyond a signed 64-bit integer.
  cases.push_back(Case{"ints near 2^62", QV_INT, {4.0e18, 4.0e18 + 1024, 4.0e18 + 4096, 4.0e18 + 2048}});
  // This case and the next ones tell rounding to nearest from its neighbours: -2.5 must give -3,
  // -3.33 must give -3 where rounding down gives -4, -2.67 must give -3 where cutting off gives
  // -2, and -0.4 must give 0.
  cases.push_back(Case{"negative ints, mean -2.5", QV_INT, {-3, -2}});
  cases.push_back(Case{"negative ints, mean -3.33", QV_INT, {-4, -3, -3}});
  cases.push_back(Case{"negative ints, mean -2.67", QV_INT, {-2, -3, -3}});
  cases.push_back(Case{"ints across zero, mean -0.4", QV_INT, {-3, 1, 0, 1, -1}});
  cases.push_back(Case{"negative times, mean -1.5 us", QV_TIME, {-1, -2}});
  for (const Case &c : cases) {
    qv_object_t *t = fresh(1);
    for (size_t r = 0; r < c.values.size(); r++)
      set(t, (int64_t)r, 0,
          c.tag == QV_FLOAT ? coll_test::Float(c.values[r]) : V{(uint64_t)(int64_t)c.values[r], c.tag});
    // The reference needs a long double with a wider range than double. Where the two types are
    // the same, the sums of the cases near 1e308 would overflow here too.
    long double mean = 0, m2 = 0;
    for (double v : c.values) mean += v;
    mean /= c.values.size();
    for (double v : c.values) m2 += ((long double)v - mean) * ((long double)v - mean);
    const long double stdev = std::sqrt(m2 / (c.values.size() - 1));
    // The C interface is used in two steps: the statistics of the column are computed first, and
    // the meta object is made from the column after that.
    qv_core_table__column_stats((qv_core_table_t *)t, 0, &w->p);
    qv_object_t *meta = qv_core_Table__create_meta(t, 0, x->m);
    ASSERT_NE(meta, nullptr) << c.what;
    qv_type_t avg_tag = 0, std_tag = 0;
    // Fields are read by their position in the meta: type, size, index, min, max, avg, std,
    // counted from 0. The mean is 5 and the deviation 6, so a field added before them shifts both.
    const uint64_t avg = qv_object__get_offset(meta, 5, &avg_tag, &w->p);
    const uint64_t sd = qv_object__get_offset(meta, 6, &std_tag, &w->p);
    if (c.tag == QV_FLOAT) {
      ASSERT_EQ(avg_tag, QV_FLOAT) << c.what;
      double got_avg, got_std;
      // The 64-bit payload holds the bits of the double. Copying them keeps the value, where a
      // conversion would turn the bit pattern into a number.
      memcpy(&got_avg, &avg, 8);
      memcpy(&got_std, &sd, 8);
      // The bound for the mean is relative to the mean, that for the deviation to the deviation
      // itself. For the values near 1e9 the deviation of 30.3 must therefore be right to about
      // 3e-11.
      EXPECT_NEAR(got_avg, (double)mean, std::fabs((double)mean) * 1e-15) << c.what;
      EXPECT_NEAR(got_std, (double)stdev, (double)stdev * 1e-12) << c.what;
    } else {
      // Whole numbers: the mean and deviation rounded to the nearest
      // integer, halves away from zero.
      EXPECT_EQ((int64_t)avg, (int64_t)std::llroundl(mean)) << c.what;
      // A deviation is not negative, so adding a half and cutting off rounds to nearest.
      EXPECT_EQ((int64_t)sd, (int64_t)(stdev + 0.5L)) << c.what;
      // The distance between times is a duration, so the tag of the deviation differs from that of
      // the column.
      EXPECT_EQ((uint32_t)std_tag, c.tag == QV_TIME ? (uint32_t)QV_DURATION : c.tag) << c.what;
    }
    qv_object__un_mark(meta, x->m);
    qv_object__un_mark(t, x->m);
  }
  // Columns holding infinities: the mean is the sum's, the deviation 0 when
  // the infinities have one sign, NaN otherwise.
  struct Special {
    std::vector<double> values;
    double avg, std;
  } specials[] = {
      {{INFINITY, 1.0}, INFINITY, 0.0},
      {{1.0, -INFINITY, 2.0}, -INFINITY, 0.0},
      {{1.0, INFINITY, -INFINITY}, NAN, NAN},
  };
  for (const Special &c : specials) {
    qv_object_t *t = fresh(1);
    for (size_t r = 0; r < c.values.size(); r++) set(t, (int64_t)r, 0, coll_test::Float(c.values[r]));
    qv_core_table__column_stats((qv_core_table_t *)t, 0, &w->p);
    qv_object_t *meta = qv_core_Table__create_meta(t, 0, x->m);
    ASSERT_NE(meta, nullptr);
    qv_type_t tag = 0;
    const uint64_t avg = qv_object__get_offset(meta, 5, &tag, &w->p), sd = qv_object__get_offset(meta, 6, &tag, &w->p);
    double got_avg, got_std;
    memcpy(&got_avg, &avg, 8);
    memcpy(&got_std, &sd, 8);
    // NaN is not equal to itself and needs isnan. The infinities below are compared with EXPECT_EQ
    // because their difference is NaN, which a tolerance check would refuse.
    if (std::isnan(c.avg)) {
      EXPECT_TRUE(std::isnan(got_avg)) << got_avg;
      EXPECT_TRUE(std::isnan(got_std)) << got_std;
    } else {
      EXPECT_EQ(got_avg, c.avg);
      EXPECT_EQ(got_std, c.std);
    }
    qv_object__un_mark(meta, x->m);
    qv_object__un_mark(t, x->m);
  }
}

TEST_F(TableTest, JsonForms) {
  // Both columns mix kinds of cells, so their type is null, written out here although the meta on
  // its own leaves it away. The data is a list of rows.
  EXPECT_EQ(json(run("square")),
            "{\"_type\":\"core.Table\",\"meta\":[{\"_type\":\"core.TableColumnMeta\",\"type\":null,\"size\":2,"
            "\"index\":false},{\"_type\":\"core.TableColumnMeta\",\"type\":null,\"size\":1,\"index\":false}],"
            "\"data\":[[1,\"b\"],[2.5,null]]}");
  // Without rows the metas of both columns are still written, and the data is an empty list.
  qv_object_t *t = fresh(2);
  EXPECT_EQ(json(coll_test::Obj(t)),
            "{\"_type\":\"core.Table\",\"meta\":[{\"_type\":\"core.TableColumnMeta\",\"type\":null,\"size\":0,"
            "\"index\":false},{\"_type\":\"core.TableColumnMeta\",\"type\":null,\"size\":0,\"index\":false}],"
            "\"data\":[]}");
  qv_object__un_mark(t, x->m);
}

TEST_F(TableTest, BoundsAndRemoval) {
  // a and b are the two arguments in the order of the script function; sortAt takes the column
  // alone and ignores b. Reading row 5 fails, while writing row 9 is allowed because set adds
  // rows. In removeAt the end may not pass the 5 rows or lie before the start, and an empty range
  // such as 1 to 1 is accepted.
  struct Case {
    const char *fn;
    int64_t a, b;
    bool fails;
  } cases[] = {
      {"getAt", -1, 0, true},   {"getAt", 0, 2, true},    {"getAt", 5, 0, true},  {"getAt", 4, 1, false},
      {"setAt", 0, -1, true},   {"setAt", -1, 0, true},   {"setAt", 0, 2, true},  {"setAt", 9, 1, false},
      {"sortAt", -1, 0, true},  {"sortAt", 2, 0, true},   {"sortAt", 1, 0, false}, {"removeAt", 2, 1, true},
      {"removeAt", 0, 6, true}, {"removeAt", -1, 1, true}, {"removeAt", 1, 1, false},
  };
  for (const Case &c : cases) {
    if (std::string(c.fn) == "sortAt")
      x->run(c.fn, {coll_test::Int(c.a)});
    else
      x->run(c.fn, {coll_test::Int(c.a), coll_test::Int(c.b)});
    if (c.fails) {
      EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR) << c.fn << " " << c.a << " " << c.b;
      EXPECT_EQ(x->message, "out of bounds") << c.fn;
    } else {
      EXPECT_EQ(x->code, 0u) << c.fn << " " << c.a << " " << c.b << ": " << x->message;
    }
  }
  // The end of the range is not removed: 1 to 3 takes out rows 1 and 2 and leaves 0, 3 and 4,
  // moved up without gaps.
  V r = run("removed", {coll_test::Int(1), coll_test::Int(3)});
  ASSERT_EQ(tab(r)->rows, 3u);
  const int64_t left[3] = {0, 3, 4};
  for (uint32_t k = 0; k < 3; k++) {
    EXPECT_EQ(tab(r)->cells[k * 2].payload, (uint64_t)left[k]);
    EXPECT_EQ(Session::text(V{tab(r)->cells[k * 2 + 1].payload, QV_OBJECT}), "row " + std::to_string(left[k]));
  }
  // The freed cells at the end are null again.
  for (uint32_t k = 6; k < 10; k++) EXPECT_EQ(tab(r)->cells[k].tag, (uint32_t)QV_NULL);
  EXPECT_EQ(tab(run("removed", {coll_test::Int(0), coll_test::Int(5)}))->rows, 0u);
  EXPECT_EQ(tab(run("removed", {coll_test::Int(2), coll_test::Int(2)}))->rows, 5u);
  V sorted = run("sorted");
  // The keys 3, 1, 2 came with c, a, b. After the sort key k + 1 must still sit beside its own
  // letter, which fails if cells are moved without their row.
  for (uint32_t k = 0; k < 3; k++) {
    EXPECT_EQ(tab(sorted)->cells[k * 2].payload, k + 1);
    EXPECT_EQ(Session::text(V{tab(sorted)->cells[k * 2 + 1].payload, QV_OBJECT}), std::string(1, (char)('a' + k)));
  }
}

// Mixed values of a column: ints, floats, times, Strings and nulls.
std::vector<V> mixed_values(Session *x, std::vector<qv_object_t *> *owned) {
  std::vector<V> vals;
  // The kinds alternate, so neighbours differ in type. Among the 60 values are six nulls, at i =
  // 4, 14 and so on up to 54.
  for (int i = 0; i < 60; i++) {
    switch (i % 5) {
      case 0: vals.push_back(coll_test::Int((i * 37) % 23 - 11)); break;
      case 1: vals.push_back(coll_test::Float(((i * 13) % 17) / 3.0 - 2)); break;
      case 2: {
        // The text repeats: i = 2 and i = 57 both give s3, as two separate objects. The caller
        // releases the strings through owned.
        qv_object_t *s = x->str("s" + std::to_string((i * 7) % 11));
        owned->push_back(s);
        vals.push_back(coll_test::Obj(s));
        break;
      }
      case 3: vals.push_back(coll_test::Time((i * 5) % 9)); break;
      default: vals.push_back(i % 10 == 4 ? Null() : coll_test::Int(i % 7)); break;
    }
  }
  return vals;
}

TEST_F(TableTest, SortingFollowsTheArrayOrderAndMovesWholeRows) {
  std::vector<qv_object_t *> owned;
  std::vector<V> a = mixed_values(x, &owned), b;
  // The second key takes just the values 0 to 3, 15 times each, so sorting by it meets many ties.
  for (size_t i = 0; i < a.size(); i++) b.push_back(coll_test::Int((int64_t)((i * 11) % 4)));
  for (bool asc : {true, false}) {
    // Column 0: the values; column 1: a second key; column 2: the row's origin.
    qv_object_t *t = fresh(3);
    for (size_t i = 0; i < a.size(); i++) {
      set(t, (int64_t)i, 0, a[i]);
      set(t, (int64_t)i, 1, b[i]);
      set(t, (int64_t)i, 2, coll_test::Int((int64_t)i));
    }
    // Sorts the Table by one column and an Array of the same values, and compares them position by
    // position. The values must be given in the present row order of the Table, so that both sorts
    // start from the same sequence.
    auto check = [&](uint32_t col, const std::vector<V> &values) {
      qv_object_t *ref = qv_core_Array__create();
      ref->type = qv_core_Array;
      for (const V &v : values) qv_core_array__add_slot(ref, v.v, v.tag, x->m);
      ASSERT_TRUE(qv_core_array__sort(ref, asc));
      ASSERT_TRUE(qv_core_table__sort(t, col, asc));
      const qv_core_table_t *tt = (const qv_core_table_t *)t;
      const qv_core_array_t *ra = (const qv_core_array_t *)ref;
      for (uint32_t r = 0; r < tt->rows; r++) {
        const qv_core_array_cell_t &c = tt->cells[r * 3 + col];
        EXPECT_EQ(c.tag, ra->cells[r].tag) << r;
        // For objects the tags alone are compared, since the payload is a pointer and equal
        // Strings are different objects.
        if (c.tag != QV_OBJECT) { EXPECT_EQ(c.payload, ra->cells[r].payload) << r; }
        // Every row still holds the values it was given.
        uint64_t origin = tt->cells[r * 3 + 2].payload;
        // Column 2 tells which input row this was, so the other two cells can be checked against
        // the values that row was given, wherever the sort has put it.
        EXPECT_EQ(tt->cells[r * 3].payload, a[origin].v);
        EXPECT_EQ(tt->cells[r * 3 + 1].payload, b[origin].v);
      }
      qv_object__un_mark(ref, x->m);
    };
    // By one column, then by several in turn: the last sort decides.
    check(0, a);
    // The first sort has moved the rows, so b no longer matches column 1. Its values are read back
    // in their present order for the reference.
    std::vector<V> now_b;
    const qv_core_table_t *tt = (const qv_core_table_t *)t;
    for (uint32_t r = 0; r < tt->rows; r++) now_b.push_back(V{tt->cells[r * 3 + 1].payload, tt->cells[r * 3 + 1].tag});
    check(1, now_b);
    qv_object__un_mark(t, x->m);
  }
  // The strings were put in the Tables of both directions, so they are given up after the loop.
  for (qv_object_t *o : owned) qv_object__un_mark(o, x->m);
}

TEST_F(TableTest, EveryKindOfColumnSurvivesSaveAndLoad) {
  qv_object_t *t = fresh(8);
  // Marks column 0 as an index, to see that the flag is stored too.
  qv_core_Table__set_meta_col_index(t, 0);
  std::vector<qv_object_t *> owned;
  // An enum payload has the value in the upper 32 bits and the type in the lower ones, here value
  // 3 of qv_core_SamplingMode.
  const uint64_t mode = (uint64_t)3 << 32 | qv_core_SamplingMode;
  for (int64_t r = 0; r < 40; r++) {
    set(t, r, 0, coll_test::Int(r * r - 700));
    set(t, r, 1, coll_test::Time(r * 1000003 - 5));
    set(t, r, 2, coll_test::Float(r / 7.0));
    set(t, r, 3, V{(uint64_t)(r % 4) << 32 | qv_core_SamplingMode, QV_ENUM});
    // The same String object goes into column 4 and, when r % 3 is 1, into column 5 as well, so
    // one object is reached from two cells.
    qv_object_t *s = x->str("text " + std::to_string(r));
    owned.push_back(s);
    set(t, r, 4, coll_test::Obj(s));
    // A mixed column, an all-null column and a Date column.
    set(t, r, 5, r % 3 == 0 ? coll_test::Int(r) : r % 3 == 1 ? coll_test::Obj(s) : V{mode, QV_ENUM});
    qv_object_t *d = qv_core_time__create_date_from_time(&w->p, r * 86400000000ll, 200);
    owned.push_back(d);
    set(t, r, 7, coll_test::Obj(d));
  }
  set(t, 3, 5, coll_test::Dur(-12));
  std::vector<uint8_t> bytes = save(t);
  qv_slot_t back;
  ASSERT_EQ(load(bytes, &back), (qv_type_t)QV_OBJECT);
  const qv_core_table_t *a = (const qv_core_table_t *)t, *b = (const qv_core_table_t *)back.o;
  ASSERT_EQ(b->cols, a->cols);
  ASSERT_EQ(b->rows, a->rows);
  EXPECT_EQ(b->columns[0].index, 1);
  for (uint32_t r = 0; r < a->rows; r++) {
    for (uint32_t c = 0; c < a->cols; c++) {
      const qv_core_array_cell_t &x0 = a->cells[r * a->cols + c], &y0 = b->cells[r * b->cols + c];
      // The tag is asserted first because it decides how the payload is to be read.
      ASSERT_EQ(y0.tag, x0.tag) << r << "," << c;
      if (x0.tag != QV_OBJECT) {
        EXPECT_EQ(y0.payload, x0.payload) << r << "," << c;
      } else {
        // Loaded objects lie at other addresses, so their JSON is compared and not the pointers.
        EXPECT_EQ(json(V{y0.payload, QV_OBJECT}), json(V{x0.payload, QV_OBJECT})) << r << "," << c;
      }
    }
  }
  // The loaded Table writes the same bytes again.
  EXPECT_EQ(save(back.o), bytes);
  qv_object__un_mark(back.o, x->m);
  // Every shorter prefix is refused, but for the bare type prefix: a
  // stream that ends before the counts holds an empty Table.
  for (size_t n = 0; n < bytes.size(); n += 1 + n / 64) {
    // The step is 1 + n / 64: lengths below 64 are tried one by one, later ones at growing
    // distances, which keeps the number of loads small.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
    qv_slot_t s2;
    qv_type_t got = load(cut, &s2);
    // Two bytes are the object tag and the type's index. A Table is made from them, so it has to
    // be released here, unlike the refused prefixes.
    if (n == 2) {
      ASSERT_EQ(got, (qv_type_t)QV_OBJECT);
      EXPECT_EQ(((qv_core_table_t *)s2.o)->cols, 0u);
      qv_object__un_mark(s2.o, x->m);
      continue;
    }
    EXPECT_EQ(got, (qv_type_t)QV_DECODE_FAILED) << n;
  }
  qv_object__un_mark(t, x->m);
  for (qv_object_t *o : owned) qv_object__un_mark(o, x->m);
}

TEST_F(TableTest, TheLoaderRefusesCountsTheBytesCannotHold) {
  // Rows of null columns cost no bytes: such a Table comes back whole.
  qv_object_t *t = fresh(3);
  ASSERT_TRUE(qv_core_Table__init_rows(t, 1000));
  qv_slot_t back;
  ASSERT_EQ(load(save(t), &back), (qv_type_t)QV_OBJECT);
  EXPECT_EQ(((qv_core_table_t *)back.o)->rows, 1000u);
  qv_object__un_mark(back.o, x->m);
  qv_object__un_mark(t, x->m);

  const uint8_t abi = table_abi();
  // Counts are stored in groups of seven bits, lowest first, with the top bit set when another
  // follows. 0xff four times and 0x07 is 28 one bits and 7 * 2^28, together 2^31 - 1; 0x80 three
  // times and 0x10 is 16 * 2^21 = 2^25. Believing such a count would mean a huge allocation for a
  // few bytes of input.
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      // 2 int and float columns of 2^31 - 1 rows in a few bytes.
      {"rows beyond the bytes", {QV_OBJECT, abi, 2, 0xff, 0xff, 0xff, 0xff, 0x07, QV_INT, 0, QV_FLOAT, 0, 1, 2, 3}},
      // 3 null columns of 2^32 - 1 rows: more cells than 32 bits count.
      {"cells beyond 32 bits", {QV_OBJECT, abi, 3, 0xff, 0xff, 0xff, 0xff, 0x0f, 0, 0, 0, 0, 0, 0}},
      // 2^25 columns without their headers.
      {"columns beyond the bytes", {QV_OBJECT, abi, 0x80, 0x80, 0x80, 0x10, 1, 0, 0}},
      {"an enum column of an unknown type", {QV_OBJECT, abi, 1, 1, QV_ENUM, 0, 0x7f, 0}},
  };
  for (const Case &c : cases) {
    qv_slot_t s2;
    EXPECT_EQ(load(c.bytes, &s2), (qv_type_t)QV_DECODE_FAILED) << c.what;
  }
}

}  // namespace
