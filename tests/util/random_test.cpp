// Random: its exact sequences from fixed seeds against a reimplementation of
// the xorshift generator and the polar method, its edge cases and errors,
// and the exported functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "qv/geohash.h"
#include "qv/std_types.h"
#include "qv/util_random.h"
#include "tests/support/std_world.h"

extern "C" {
void qv_util_Random__new(qv_machine_t *);
void qv_util_Random__setSeed(qv_machine_t *);
void qv_util_Random__char(qv_machine_t *);
void qv_util_Random__uniform(qv_machine_t *);
void qv_util_Random__uniformf(qv_machine_t *);
void qv_util_Random__uniformGeo(qv_machine_t *);
void qv_util_Random__normal(qv_machine_t *);
void qv_util_Random__gaussian(qv_machine_t *);
void qv_util_Gaussian__add(qv_machine_t *);
}

namespace {

using namespace qv_test;

// Array elements are drawn from left to right, and ThroughTheLanguage repeats that order. The two
// normal calls cover a fresh pair and its kept half; r.seed comes last so that it shows the state
// after all the draws.
const char kProject[] =
    "use util;\n"
    "fn draws(): Array<any> {\n"
    "  var r = Random::new();\n"
    "  r.setSeed(123456789);\n"
    "  return [r.uniform(-50, 50), r.uniformf(1.0, 2.0), r.char(), r.normal(10.0, 2.0), r.normal(10.0, 2.0), r.seed];\n"
    "}\n"
    "fn main() { }\n";

// The generator, written again from its definition.
struct Reference {
  // Unsigned, so that the right shift in step brings in zeros; on a signed negative state it would
  // copy the sign bit and give another sequence.
  uint64_t state;
  // The second deviate of a pair, already without avg and std; 0 means that none is kept.
  double spare = 0;

  // A state of 0 maps to itself, so a Reference has to start from a non-zero seed.
  uint64_t step() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  double u() {
    // Only the low 32 bits count, read as signed and made positive. INT32_MIN has no int32
    // counterpart and is taken as INT32_MAX, so u lies in 0..1 with both ends possible.
    const int32_t low = (int32_t)(uint32_t)step();
    const int64_t a = low == INT32_MIN ? INT32_MAX : std::llabs(low);
    return (double)a / 2147483647.0;
  }
  // min + floor(u (max - min + 1)), max when u = 1 (small ranges only).
  int64_t uniform(int64_t min, int64_t max) {
    // With u = 1 the floor lands one past the end: for 0..10 it gives 11, which the next line
    // brings back to 10.
    const int64_t v = min + (int64_t)std::floor(u() * (double)(max - min + 1));
    return v > max ? max : v;
  }
  // The fused form rounds once. A separate multiply and add could differ in the last bit, and the
  // tests compare bit patterns.
  double uniformf(double min, double max) { return std::fma(max - min, u(), min); }
  char letter() { return (char)('a' + uniform(0, 25)); }
  double normal(double avg, double std) {
    // A kept deviate is used up without a step of the generator, scaled by the avg and std of this
    // call, not of the call that made it.
    if (spare != 0) {
      const double z = spare;
      spare = 0;
      return std::fma(z, std, avg);
    }
    double x, y, s;
    // Draws points in the square -1..1 until one falls inside the unit circle. s = 0 is rejected
    // as well, because the logarithm and the division below need s > 0. Each round costs two
    // steps, x before y, so the number of steps per pair varies.
    do {
      x = 2 * u() - 1;
      y = 2 * u() - 1;
      s = std::fma(x, x, y * y);
    } while (!(s > 0 && s < 1));
    const double f = std::sqrt(-2 * std::log(s) / s);
    // The y half is kept for the next call and the x half returned now; swapping them would break
    // the match with the native.
    spare = f * y;
    return std::fma(f * x, std, avg);
  }
};

// The seed whose next state is `target`: the step undone shift by shift.
uint64_t seed_before(uint64_t target) {
  // Solves y = x ^ (x << k) by repetition: the lowest k bits of y are already those of x, and each
  // pass makes k more bits right, so 64 / k + 1 passes cover the word.
  auto undo_left = [](uint64_t y, int k) {
    uint64_t x = y;
    for (int i = 0; i < 64 / k + 1; i++) x = y ^ (x << k);
    return x;
  };
  // The same from the other end: the top k bits are right at once and each pass extends them
  // downwards.
  auto undo_right = [](uint64_t y, int k) {
    uint64_t x = y;
    for (int i = 0; i < 64 / k + 1; i++) x = y ^ (x >> k);
    return x;
  };
  // The shifts are undone in the reverse of step's order: 5, then 17, then 13.
  return undo_left(undo_right(undo_left(target, 5), 17), 13);
}

class RandomTest : public ::testing::Test {
 protected:
  StdWorld &w = StdWorld::get(kProject);
  Direct d{w};
  qv_object_t *r = nullptr;

  void SetUp() override {
    ASSERT_EQ(w.error, "") << "the test program did not build";
    r = qv_object__create_by_type_id(&w.p, qv_util_Random);
  }
  void TearDown() override {
    d.release();
    // r is still null when SetUp stopped at a failed build.
    if (r != nullptr) qv_object__un_mark(r, d.m);
  }
  // Goes through the native rather than writing the field, so that a deviate kept from earlier
  // draws is cleared too.
  void seed(int64_t s) { d.call(qv_util_Random__setSeed, {Int(s)}, Obj(r)); }
  // Field 0 holds the generator's state, which is also what scripts read as r.seed.
  int64_t state() const {
    qv_type_t tag = 0;
    return (int64_t)qv_object__get_offset(r, 0, &tag, &w.p);
  }
  Val call(qv_native_fn fn, std::initializer_list<Val> args) { return d.call(fn, args, Obj(r)); }
};

TEST(RandomSeedInverse, UndoesOneStep) {
  Reference ref{seed_before(0x123456789abcdefull)};
  EXPECT_EQ(ref.step(), 0x123456789abcdefull);
}

TEST_F(RandomTest, SequencesFollowTheGenerator) {
  // Negative seeds and both int extremes set the top bit, where a signed right shift would show.
  for (int64_t s : std::vector<int64_t>{1, 42, -7, 123456789, INT64_MIN, INT64_MAX}) {
    SCOPED_TRACE(s);
    seed(s);
    Reference ref{(uint64_t)s};
    for (int i = 0; i < 50; i++) {
      // Cases 3 and 4 both go to default, so each group of five draws one normal pair: the first
      // call computes it and the second takes the kept half.
      switch (i % 5) {
        case 0:
          call(qv_util_Random__uniform, {Int(-1000), Int(1000)});
          EXPECT_EQ(d.result.tag, QV_INT);
          EXPECT_EQ((int64_t)d.result.v, ref.uniform(-1000, 1000));
          break;
        case 1:
          call(qv_util_Random__uniformf, {Float(-2.5), Float(7.25)});
          EXPECT_EQ(d.result.tag, QV_FLOAT);
          EXPECT_EQ(f64(d.f()), f64(ref.uniformf(-2.5, 7.25)));
          break;
        case 2:
          call(qv_util_Random__char, {});
          EXPECT_EQ(d.result.tag, QV_CHAR);
          EXPECT_EQ((char)d.result.v, ref.letter());
          break;
        default:
          call(qv_util_Random__normal, {Float(100.0), Float(15.0)});
          EXPECT_EQ(f64(d.f()), f64(ref.normal(100.0, 15.0)));
          break;
      }
      // Compared after every draw, so that an extra or missing step shows where it happens, even
      // if the value happened to agree.
      EXPECT_EQ((uint64_t)state(), ref.state);
    }
  }
}

TEST_F(RandomTest, FirstStepFromSeedOne) {
  seed(1);
  call(qv_util_Random__uniform, {Int(0), Int(100)});
  // 1 ^ 1 << 13 = 8193; >> 17 changes nothing; 8193 ^ 8193 << 5 = 270369.
  EXPECT_EQ(state(), 270369);
  EXPECT_EQ((int64_t)d.result.v, 0);  // 100 * 270369 / (2^31 - 1) < 1
}

TEST_F(RandomTest, EdgesOfTheRange) {
  seed(99);
  for (int i = 0; i < 20; i++) {
    // With one possible value, u times 1 floors to 0, or to 1 when u = 1, and the clamp covers
    // that case.
    call(qv_util_Random__uniform, {Int(5), Int(5)});
    EXPECT_EQ((int64_t)d.result.v, 5);
  }
  // A state whose low 32 bits are 2^31 - 1 draws u = 1.
  const uint64_t top = seed_before(0x000000017fffffffull);
  // Seeded again before each call, because a draw moves the state away from the one prepared.
  seed((int64_t)top);
  call(qv_util_Random__uniform, {Int(0), Int(10)});
  EXPECT_EQ((int64_t)d.result.v, 10);
  seed((int64_t)top);
  call(qv_util_Random__uniformf, {Float(0.0), Float(1.0)});
  EXPECT_EQ(d.f(), 1.0);
  seed((int64_t)top);
  call(qv_util_Random__char, {});
  EXPECT_EQ((char)d.result.v, 'z');
  // The smallest int32 as the low bits also counts as u = 1.
  seed((int64_t)seed_before(0x80000000ull));
  call(qv_util_Random__uniformf, {Float(0.0), Float(1.0)});
  EXPECT_EQ(d.f(), 1.0);
}

// Ranges wider than 2^63 are computed without signed overflow and stay in
// range, also at both ends of u.
TEST_F(RandomTest, WholeIntRange) {
  // The same draw in unsigned arithmetic: the range holds 2^64 values, so the offset is u times
  // 2^64, added to INT64_MIN with wraparound. For u = 0.5 the offset is 2^63 and the result 0.
  seed(7);
  Reference ref{7};
  for (int i = 0; i < 200; i++) {
    call(qv_util_Random__uniform, {Int(INT64_MIN), Int(INT64_MAX)});
    ASSERT_EQ(d.code, 0u);
    const double x = ref.u() * 18446744073709551616.0;
    // u = 1 gives exactly 2^64, which does not fit and whose conversion would be undefined, so the
    // offset stops at UINT64_MAX.
    const uint64_t offset = x < 18446744073709551616.0 ? (uint64_t)x : UINT64_MAX;
    EXPECT_EQ((int64_t)d.result.v, (int64_t)(offset + (uint64_t)INT64_MIN));
  }
  seed((int64_t)seed_before(0x000000017fffffffull));
  call(qv_util_Random__uniform, {Int(INT64_MIN), Int(INT64_MAX)});
  EXPECT_EQ((int64_t)d.result.v, INT64_MAX);
  // The low 32 bits are 0 but the state is not: a target of 0 would need seed 0, which means
  // seeding from the clock.
  seed((int64_t)seed_before(0x0000000100000000ull));  // u = 0
  call(qv_util_Random__uniform, {Int(INT64_MIN), Int(INT64_MAX)});
  EXPECT_EQ((int64_t)d.result.v, INT64_MIN);
  seed((int64_t)seed_before(0x000000017fffffffull));
  // The distance from -5 to INT64_MAX is itself beyond int64, though the upper end is not reached
  // by wrapping from INT64_MIN.
  call(qv_util_Random__uniform, {Int(-5), Int(INT64_MAX)});
  EXPECT_EQ((int64_t)d.result.v, INT64_MAX);
}

// Every int of a small range is drawn about equally often, the two ends
// included: 60,000 draws of a die give each face 10,000 times within 5 %
// (a chi-square check at six faces would allow far more), and a range
// across zero is no different.
TEST_F(RandomTest, UniformIntsAndLettersCoverTheirRangesEvenly) {
  struct Case {
    int64_t min, max;
  } cases[] = {{1, 6}, {-1, 1}, {-3, 2}, {0, 1}};
  for (const Case &c : cases) {
    // A fixed seed makes the counts the same on every run. For a die the standard deviation is
    // about 91, so the 500 allowed is more than five of them.
    seed(123);
    std::vector<int64_t> counts((size_t)(c.max - c.min + 1), 0);
    const int draws = 10000 * (int)counts.size();
    for (int i = 0; i < draws; i++) {
      call(qv_util_Random__uniform, {Int(c.min), Int(c.max)});
      const int64_t v = (int64_t)d.result.v;
      ASSERT_TRUE(v >= c.min && v <= c.max) << v;
      // Index 0 stands for min, so in -3..2 a draw of -3 counts at 0; the assertion above keeps
      // the index in bounds.
      counts[(size_t)(v - c.min)]++;
    }
    for (size_t k = 0; k < counts.size(); k++)
      EXPECT_NEAR((double)counts[k], 10000.0, 500.0) << c.min << ".." << c.max << ": " << c.min + (int64_t)k;
  }
  // The same for the letters: each of the 26 about 10,000 times.
  seed(99);
  std::vector<int64_t> letters(26, 0);
  for (int i = 0; i < 260000; i++) {
    call(qv_util_Random__char, {});
    const char c = (char)d.result.v;
    ASSERT_TRUE(c >= 'a' && c <= 'z') << (int)c;
    letters[(size_t)(c - 'a')]++;
  }
  for (size_t k = 0; k < 26; k++) EXPECT_NEAR((double)letters[k], 10000.0, 500.0) << (char)('a' + k);
}

// Float bounds whose distance is beyond the largest double still give a
// finite draw between them, also at both ends of u.
TEST_F(RandomTest, WholeFloatRange) {
  // hi - lo is 2.5e308, which overflows to infinity, so Reference::uniformf cannot serve here. The
  // expected value weighs the two ends instead, in units of 1e308: u = 0.5 gives -0.5 + 0.75 =
  // 0.25.
  const double lo = -1.0e308, hi = 1.5e308;
  seed(11);
  Reference ref{11};
  for (int i = 0; i < 200; i++) {
    call(qv_util_Random__uniformf, {Float(lo), Float(hi)});
    ASSERT_EQ(d.code, 0u);
    const double u = ref.u();
    const double v = d.f();
    ASSERT_TRUE(v >= lo && v <= hi) << v;
    EXPECT_NEAR(v / 1.0e308, (1.0 - u) * -1.0 + u * 1.5, 1e-12);
  }
  seed((int64_t)seed_before(0x0000000100000000ull));  // u = 0
  call(qv_util_Random__uniformf, {Float(lo), Float(hi)});
  EXPECT_EQ(d.f(), lo);
  seed((int64_t)seed_before(0x000000017fffffffull));  // u = 1
  call(qv_util_Random__uniformf, {Float(-1.7976931348623157e308), Float(1.7976931348623157e308)});
  EXPECT_EQ(d.f(), 1.7976931348623157e308);
}

TEST_F(RandomTest, Errors) {
  seed(5);
  call(qv_util_Random__uniform, {Int(6), Int(5)});
  EXPECT_EQ(d.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(d.message, "min is higher than max");
  EXPECT_EQ(state(), 5);  // no draw
  call(qv_util_Random__uniformf, {Float(1.0), Float(0.5)});
  EXPECT_EQ(d.message, "min is higher than max");
  call(qv_util_Random__normal, {Float(0.0), Float(-1.0)});
  EXPECT_EQ(d.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(d.message, "negative std");
  // Same longitude, with the latitudes swapped in the call below, so latitude alone causes the
  // refusal.
  const uint64_t south = qv_core_geohash__encode(-10, 0), north = qv_core_geohash__encode(10, 0);
  call(qv_util_Random__uniformGeo, {Val{north, QV_GEO}, Val{south, QV_GEO}});
  EXPECT_EQ(d.message, "min is higher than max");
}

TEST_F(RandomTest, NormalKeepsTheSecondDeviate) {
  seed(31337);
  // This call must also leave no deviate behind, or the next normal would not start a fresh pair
  // as the Reference does.
  call(qv_util_Random__normal, {Float(3.0), Float(0.0)});
  EXPECT_EQ(d.f(), 3.0);
  EXPECT_EQ(state(), 31337);  // std 0: no draw

  Reference ref{31337};
  call(qv_util_Random__normal, {Float(0.0), Float(1.0)});
  EXPECT_EQ(f64(d.f()), f64(ref.normal(0.0, 1.0)));
  // The kept half costs no step, so the state has to be the same after the next call.
  const int64_t after_pair = state();
  // The second call uses the kept deviate, whatever its avg and std.
  call(qv_util_Random__normal, {Float(50.0), Float(3.0)});
  EXPECT_EQ(f64(d.f()), f64(ref.normal(50.0, 3.0)));
  EXPECT_EQ(state(), after_pair);
  // setSeed clears it.
  call(qv_util_Random__normal, {Float(0.0), Float(1.0)});
  // Reseeds while half a pair is still kept. If it survived, the next call would return it instead
  // of the first deviate of the new sequence.
  seed(31337);
  Reference again{31337};
  call(qv_util_Random__normal, {Float(0.0), Float(1.0)});
  EXPECT_EQ(f64(d.f()), f64(again.normal(0.0, 1.0)));
}

TEST_F(RandomTest, UniformGeo) {
  const uint64_t sw = qv_core_geohash__encode(45.0, 5.0), ne = qv_core_geohash__encode(47.5, 10.0);
  double lat0, lng0, lat1, lng1;
  // Encoding rounds the coordinates, so the bounds for the Reference are decoded from the same
  // geohashes the native receives.
  qv_core_geohash__decode(sw, &lat0, &lng0);
  qv_core_geohash__decode(ne, &lat1, &lng1);
  seed(2024);
  Reference ref{2024};
  for (int i = 0; i < 20; i++) {
    call(qv_util_Random__uniformGeo, {Val{sw, QV_GEO}, Val{ne, QV_GEO}});
    EXPECT_EQ(d.result.tag, QV_GEO);
    // Latitude is drawn before longitude; the other order would give each the wrong u.
    const double lat = ref.uniformf(lat0, lat1);
    const double lng = ref.uniformf(lng0, lng1);
    EXPECT_EQ(d.result.v, qv_core_geohash__encode(lat, lng));
  }
}

TEST_F(RandomTest, GaussianProfile) {
  qv_object_t *g = qv_object__create_by_type_id(&w.p, qv_util_Gaussian);
  seed(77);
  call(qv_util_Random__gaussian, {Obj(g)});
  EXPECT_EQ(d.f(), 0.0);  // empty profile
  d.call(qv_util_Gaussian__add, {Float(4.5)}, Obj(g));
  call(qv_util_Random__gaussian, {Obj(g)});
  EXPECT_EQ(d.f(), 4.5);  // one value
  // Neither the empty profile nor the single value used the generator, so the Reference below can
  // start from 77.
  EXPECT_EQ(state(), 77);
  for (double v : {1.0, 2.0, 8.0}) d.call(qv_util_Gaussian__add, {Float(v)}, Obj(g));
  // 4 values: mean 3.875, sample std of {4.5, 1, 2, 8}.
  const double sum = 15.5, sum_sq = 4.5 * 4.5 + 1 + 4 + 64;
  // Sample variance from the running sums: (89.25 - 15.5^2 / 4) / 3 is about 9.73, a std of about
  // 3.12.
  const double std = std::sqrt((sum_sq - sum * sum / 4) / 3);
  Reference ref{77};
  call(qv_util_Random__gaussian, {Obj(g)});
  EXPECT_EQ(f64(d.f()), f64(ref.normal(sum / 4, std)));
  // A count set by hand to the smallest int: the spread has no meaning
  // (its variance is negative), and the draw is NaN.
  EXPECT_TRUE(qv_object__set_at(g, 2, (uint64_t)INT64_MIN, QV_INT, d.m));
  call(qv_util_Random__gaussian, {Obj(g)});
  EXPECT_EQ(d.code, 0u);
  EXPECT_TRUE(std::isnan(d.f())) << d.f();
  d.release();
  qv_object__un_mark(g, d.m);
}

TEST_F(RandomTest, ExportedFunctionsMatchTheNatives) {
  qv_object_t *other = qv_object__create_by_type_id(&w.p, qv_util_Random);
  seed(555);
  // Both generators start alike and receive the same calls in turn, so each exported function is
  // compared with its native from an equal state.
  qv_util_random__set_seed(other, 555, d.m);
  call(qv_util_Random__uniform, {Int(-3), Int(3)});
  EXPECT_EQ(qv_util_random__uniform_i64(other, -3, 3, d.m), (int64_t)d.result.v);
  call(qv_util_Random__uniformf, {Float(0.0), Float(10.0)});
  EXPECT_EQ(qv_util_random__uniform_f64(other, d.m, 0.0, 10.0), d.f());
  call(qv_util_Random__normal, {Float(1.0), Float(2.0)});
  EXPECT_EQ(qv_util_random__normal_f64(other, d.m, 1.0, 2.0), d.f());
  // Taken from r but checked against other, which also proves that the two are still in step after
  // the calls above.
  Reference ref{(uint64_t)state()};
  const int32_t a = qv_util_random__i32(other, d.m);
  EXPECT_EQ((double)a / 2147483647.0, ref.u());
  EXPECT_EQ(qv_util_random__f64(other, d.m), ref.u());
  // The refused range returns 0 and reports through the machine's error_code. This call does not
  // go through Direct, so the test resets the code and message itself.
  EXPECT_EQ(qv_util_random__uniform_i64(other, 2, 1, d.m), 0);
  EXPECT_EQ(d.m->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  d.m->error_code = 0;
  d.m->error_msg.size = 0;
  qv_object__un_mark(other, d.m);
}

// A seed of 0 seeds from the clock at the first draw.
TEST_F(RandomTest, ZeroSeedsFromTheClock) {
  seed(0);
  call(qv_util_Random__uniform, {Int(0), Int(9)});
  // 0 would be a dead end for the generator, since every further step would give 0 again.
  EXPECT_NE(state(), 0);
  call(qv_util_Random__new, {});
  qv_type_t tag = 0;
  // A new Random already holds a non-zero seed before any draw.
  EXPECT_NE(qv_object__get_offset(d.obj(), 0, &tag, &w.p), 0u);
}

TEST_F(RandomTest, ThroughTheLanguage) {
  TestStore st;
  Call c(w, st, "project::draws");
  ASSERT_TRUE(c.ok()) << c.json;
  // Must be the seed written in draws(), and the calls below must follow the order of its array.
  Reference ref{123456789};
  const int64_t a = ref.uniform(-50, 50);
  const double b = ref.uniformf(1.0, 2.0);
  const char l = ref.letter();
  // Declarators are evaluated in order, so n1 is the fresh deviate and n2 the kept one.
  const double n1 = ref.normal(10.0, 2.0), n2 = ref.normal(10.0, 2.0);
  qv_buffer_t text{};
  // Floats are written by the runtime's own JSON writer, so that the comparison does not depend on
  // how the C++ library prints doubles. The buffer is reused by setting its size back to 0.
  qv_buffer__add_as_json(&text, f64(b), QV_FLOAT, &w.p);
  std::string bs((const char *)text.data, text.size);
  text.size = 0;
  qv_buffer__add_as_json(&text, f64(n1), QV_FLOAT, &w.p);
  std::string n1s((const char *)text.data, text.size);
  text.size = 0;
  qv_buffer__add_as_json(&text, f64(n2), QV_FLOAT, &w.p);
  std::string n2s((const char *)text.data, text.size);
  qv_free_tls(text.data, text.capacity);
  // The state is printed as signed, since the language shows the seed as an int.
  EXPECT_EQ(c.json, "[" + std::to_string(a) + "," + bs + ",\"" + std::string(1, l) + "\"," + n1s + "," + n2s + "," +
                        std::to_string((int64_t)ref.state) + "]");
}

}  // namespace
