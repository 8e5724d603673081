// The merge sort (stability, sub-ranges, NaN kept), the Quantizer's slots,
// and GaussianProfile's slots with its compressed stored form.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <cmath>
#include <random>

#include "qv/codec.h"
#include "qv/merge_sort.h"
#include "tests/support/exhaust_memory.h"
#include "tests/util/util_fixture.h"

extern "C" {
void qv_util_Quantizer__configure(qv_machine_t *);
void qv_util_Quantizer__size(qv_machine_t *);
void qv_util_Quantizer__dimensions(qv_machine_t *);
void qv_util_Quantizer__quantize(qv_machine_t *);
void qv_util_GaussianProfile__new(qv_machine_t *);
void qv_util_GaussianProfile__add(qv_machine_t *);
void qv_util_GaussianProfile__avg(qv_machine_t *);
void qv_util_GaussianProfile__std(qv_machine_t *);
void qv_util_GaussianProfile__min(qv_machine_t *);
void qv_util_GaussianProfile__max(qv_machine_t *);
void qv_util_GaussianProfile__size(qv_machine_t *);
void qv_util_GaussianProfile__sumsq(qv_machine_t *);
}

namespace {

using namespace util_test;

TEST(MergeSort, SortsStablyInPlaceAndOnlyTheRange) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 200; round++) {
    const int n = 1 + (int)(rng() % 300);
    // Keys with many repeats, some far negative, against std::stable_sort
    // over a random sub-range (the rest must stay as it was).
    std::vector<int64_t> v(n);
    for (auto &x : v) x = (int64_t)(rng() % 50) - 25 + (rng() % 7 == 0 ? INT64_MIN / 2 : 0);
    std::vector<int64_t> expect = v;
    const int lo = (int)(rng() % n), hi = lo + (int)(rng() % (n - lo));
    std::stable_sort(expect.begin() + lo, expect.begin() + hi + 1);
    qv_sort_merge_i64(v.data(), lo, hi);
    ASSERT_EQ(v, expect) << "round " << round;
  }
  int64_t two[2] = {2, 1};
  qv_sort_merge_i64(two, 0, 1);
  EXPECT_EQ(two[0], 1);
  int64_t same[3] = {3, 2, 1};
  qv_sort_merge_i64(same, 2, 0);  // lo > hi: unchanged
  EXPECT_EQ(same[0], 3);
  int64_t extremes[4] = {INT64_MAX, -1, INT64_MIN, 0};
  qv_sort_merge_i64(extremes, 0, 3);
  EXPECT_EQ(extremes[0], INT64_MIN);
  EXPECT_EQ(extremes[3], INT64_MAX);
  // -0.0 and 0.0 are equal and keep their order; NaN values stay.
  double d[5] = {0.0, -0.0, NAN, 1.0, -1.0};
  qv_sort_merge_f64(d, 0, 4);
  int nans = 0, signed_zero_at = -1, zero_at = -1;
  for (int i = 0; i < 5; i++) {
    if (std::isnan(d[i])) nans++;
    if (d[i] == 0 && std::signbit(d[i])) signed_zero_at = i;
    if (d[i] == 0 && !std::signbit(d[i])) zero_at = i;
  }
  EXPECT_EQ(nans, 1);
  EXPECT_LT(zero_at, signed_zero_at);
}

// The merge by shifting, as one merge step does it: a sort made of these
// steps is the order every sort must give, NaN placements included.
template <class T>
void shifting_sort(T *v, int32_t lo, int32_t hi) {
  const int32_t mid = lo + ((hi - lo) >> 1);
  if (lo < mid) shifting_sort(v, lo, mid);
  if (mid + 1 < hi) shifting_sort(v, mid + 1, hi);
  if constexpr (std::is_same<T, double>::value)
    qv_sort_merge_internal_f64(v, lo, mid, hi);
  else
    qv_sort_merge_internal_i64(v, lo, mid, hi);
}

TEST(MergeSort, LargeSortsGiveTheShiftingOrderBitForBit) {
  std::mt19937_64 rng(11);
  const double specials[] = {NAN, -NAN, 0.0, -0.0, INFINITY, -INFINITY, 1.0, 1.0};
  for (int round = 0; round < 300; round++) {
    const int n = 1 + (int)(rng() % 700);
    std::vector<double> d(n);
    std::vector<int64_t> i(n);
    for (int k = 0; k < n; k++) {
      d[k] = rng() % 4 == 0 ? specials[rng() % 8] : (double)((int64_t)(rng() % 40) - 20) * 0.5;
      i[k] = (int64_t)(rng() % 60) - 30;
    }
    const int lo = (int)(rng() % n), hi = lo + (int)(rng() % (n - lo));
    std::vector<double> dw = d;
    std::vector<int64_t> iw = i;
    if (lo < hi) {
      shifting_sort(dw.data(), lo, hi);
      shifting_sort(iw.data(), lo, hi);
    }
    qv_sort_merge_f64(d.data(), lo, hi);
    qv_sort_merge_i64(i.data(), lo, hi);
    ASSERT_EQ(memcmp(d.data(), dw.data(), sizeof(double) * (size_t)n), 0) << "round " << round;
    ASSERT_EQ(i, iw) << "round " << round;
  }
}

// Descending input is the worst case of the shifting merge (n^2 / 4 moves
// in the last merge alone); a sort of 400,000 elements is quick.
TEST(MergeSort, DescendingLargeArraySortsQuickly) {
  const int n = 400000;
  std::vector<double> d(n);
  std::vector<int64_t> i(n);
  for (int k = 0; k < n; k++) {
    d[k] = (double)(n - k) * 0.5;
    i[k] = n - k;
  }
  const auto begin = std::chrono::steady_clock::now();
  qv_sort_merge_f64(d.data(), 0, n - 1);
  qv_sort_merge_i64(i.data(), 0, n - 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
  EXPECT_TRUE(std::is_sorted(i.begin(), i.end()));
  EXPECT_EQ(i[0], 1);
  EXPECT_LT(seconds, 5.0);
}

class Util : public UtilTest {
 protected:
  // A new Array of the values (one reference, released at the end).
  qv_object_t *array(const std::vector<V> &values) {
    qv_object_t *a = qv_core_array__create_with_capacity(0);
    for (const V &v : values) qv_core_array__add_slot(a, v.v, v.tag, x->m);
    owned.push_back(a);
    return a;
  }
  qv_object_t *ints(std::initializer_list<int64_t> l) {
    std::vector<V> v;
    for (int64_t i : l) v.push_back(Int(i));
    return array(v);
  }
};

TEST_F(Util, QuantizerSlots) {
  qv_object_t *q = make(qv_util_Quantizer);
  EXPECT_EQ(ok(qv_util_Quantizer__size, Obj(q)), Int(0));
  EXPECT_EQ(ok(qv_util_Quantizer__dimensions, Obj(q)), Int(0));
  EXPECT_EQ(json(q), "{\"_type\":\"util.Quantizer\"}");
  ok(qv_util_Quantizer__configure, Obj(q), {Obj(array({Obj(ints({30, 10, 20}))}))});
  EXPECT_EQ(ok(qv_util_Quantizer__size, Obj(q)), Int(3));
  const std::pair<int64_t, int64_t> one[] = {{5, 0}, {10, 0}, {11, 1}, {30, 2}, {31, -1}};
  for (auto [k, slot] : one) EXPECT_EQ(ok(qv_util_Quantizer__quantize, Obj(q), {Obj(ints({k}))}), Int(slot)) << k;
  ok(qv_util_Quantizer__configure, Obj(q), {Obj(array({Obj(ints({0, 10})), Obj(ints({100, 200, 300}))}))});
  EXPECT_EQ(ok(qv_util_Quantizer__size, Obj(q)), Int(6));
  struct Case {
    int64_t a, b, slot;
  } two[] = {{5, 150, 4}, {0, 100, 0}, {10, 300, 5}, {11, 0, -1}, {0, 301, -1}};
  for (const Case &c : two)
    EXPECT_EQ(ok(qv_util_Quantizer__quantize, Obj(q), {Obj(ints({c.a, c.b}))}), Int(c.slot)) << c.a << "," << c.b;
  EXPECT_EQ(ok(qv_util_Quantizer__quantize, Obj(q), {Obj(ints({}))}), Int(0));
  // A bad element keeps the configuration; a key count that differs from
  // the dimensions is refused.
  // Each refusal says what is wrong and where.
  struct Refusal {
    std::vector<V> dims;
    const char *message;
  } refusals[] = {
      {{Obj(ints({1, 2})), Obj(array({Int(3), Float(1.5)}))},
       "Quantizer::configure: bound 1 of dimension 1 is not an int"},
      {{Obj(ints({1, 2})), Int(3)}, "Quantizer::configure: dimension 1 is not an Array of ints"},
      {{Null()}, "Quantizer::configure: dimension 0 is not an Array of ints"},
  };
  for (const Refusal &r : refusals) {
    call(qv_util_Quantizer__configure, Obj(q), {Obj(array(r.dims))});
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
    EXPECT_EQ(x->message, r.message);
    EXPECT_EQ(ok(qv_util_Quantizer__size, Obj(q)), Int(6));
  }
  call(qv_util_Quantizer__configure, Obj(q), {Null()});
  EXPECT_EQ(x->message, "Quantizer::configure: the dimensions are not an Array");
  call(qv_util_Quantizer__quantize, Obj(q), {Obj(array({Int(5), Float(150.0)}))});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  EXPECT_EQ(x->message, "Quantizer::quantize: key 1 is not an int");
  call(qv_util_Quantizer__quantize, Obj(q), {Null()});
  EXPECT_EQ(x->message, "Quantizer::quantize: the keys are not an Array");
  call(qv_util_Quantizer__quantize, Obj(q), {Obj(ints({1}))});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  ok(qv_util_Quantizer__configure, Obj(q), {Obj(array({Obj(ints({1, 2})), Obj(ints({}))}))});
  EXPECT_EQ(ok(qv_util_Quantizer__size, Obj(q)), Int(0));
  ok(qv_util_Quantizer__configure, Obj(q), {Obj(array({}))});
  EXPECT_EQ(ok(qv_util_Quantizer__size, Obj(q)), Int(1));
  // No stored form: it refuses to join a stored graph.
  EXPECT_FALSE(type_of(w, qv_util_Quantizer).header.foreach_slots(q, nullptr, nullptr, x->m));
}

// Slot numbers stay exact up to the largest 32-bit slot count; a
// configuration with more slots than that is refused and the previous one
// stays.
TEST_F(Util, QuantizerSlotCountLimit) {
  qv_object_t *q = make(qv_util_Quantizer);
  std::vector<V> twenty, keys;
  for (int d = 0; d < 20; d++) twenty.push_back(Obj(ints({1, 2, 3})));
  for (int d = 0; d < 20; d++) keys.push_back(Int(3));
  ok(qv_util_Quantizer__configure, Obj(q), {Obj(array(twenty))});
  EXPECT_EQ(ok(qv_util_Quantizer__size, Obj(q)), Int(3486784401));  // 3^20
  EXPECT_EQ(ok(qv_util_Quantizer__quantize, Obj(q), {Obj(array(keys))}), Int(3486784400));
  struct Case {
    int dims, bounds;
    bool empty;
  } refused[] = {{32, 2, false}, {33, 2, false}, {40, 3, false}, {64, 16, false}, {33, 2, true}};
  for (const Case &c : refused) {
    std::vector<V> dims;
    if (c.empty) dims.push_back(Obj(ints({})));
    for (int d = 0; d < c.dims; d++) {
      std::vector<V> b;
      for (int i = 0; i < c.bounds; i++) b.push_back(Int(i));
      dims.push_back(Obj(array(b)));
    }
    call(qv_util_Quantizer__configure, Obj(q), {Obj(array(dims))});
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_PARAMS) << c.dims << " x " << c.bounds;
    EXPECT_EQ(x->message, "Quantizer::configure: more than 4294967295 slots");
    EXPECT_EQ(ok(qv_util_Quantizer__size, Obj(q)), Int(3486784401));
    EXPECT_EQ(ok(qv_util_Quantizer__dimensions, Obj(q)), Int(20));
  }
}

TEST_F(Util, GaussianProfileSlotsAndStoredForm) {
  call(qv_util_GaussianProfile__new, Null(), {Int(-1)});
  EXPECT_EQ(x->message, "out of bounds");
  V p = x->callv(qv_util_GaussianProfile__new, Null(), {Int(3)});
  ASSERT_EQ(p.tag, QV_OBJECT);
  owned.push_back((qv_object_t *)p.v);
  ok(qv_util_GaussianProfile__add, p, {Int(0), Float(1.0)});
  ok(qv_util_GaussianProfile__add, p, {Int(0), Float(3.0)});
  EXPECT_EQ(ok(qv_util_GaussianProfile__size, p, {Int(0)}), Int(2));
  EXPECT_EQ(ok(qv_util_GaussianProfile__avg, p, {Int(0)}), Float(2.0));
  EXPECT_EQ(ok(qv_util_GaussianProfile__std, p, {Int(0)}), Float(std::sqrt(2.0)));
  EXPECT_EQ(ok(qv_util_GaussianProfile__sumsq, p, {Int(0)}), Float(10.0));
  EXPECT_EQ(ok(qv_util_GaussianProfile__std, p, {Int(1)}), Float(0.0));
  call(qv_util_GaussianProfile__add, p, {Int(3), Float(1.0)});
  EXPECT_EQ(x->message, "out of bounds");
  // NaN counts in the size only; the next value meets a non-empty slot.
  ok(qv_util_GaussianProfile__add, p, {Int(2), Float(NAN)});
  ok(qv_util_GaussianProfile__add, p, {Int(2), Float(5.0)});
  EXPECT_EQ(ok(qv_util_GaussianProfile__min, p, {Int(2)}), Float(0.0));
  EXPECT_EQ(ok(qv_util_GaussianProfile__max, p, {Int(2)}), Float(5.0));
  EXPECT_EQ(json((qv_object_t *)p.v),
            "{\"_type\":\"util.GaussianProfile\",\"slots\":[{\"min\":1.0,\"max\":3.0,\"avg\":2.0,\"std\":"
            "1.4142135623730951,\"sum\":4.0,\"sum_squared\":10.0,\"size\":2},null,{\"min\":0.0,\"max\":5.0,\"avg\":2.5,"
            "\"std\":3.5355339059327378,\"sum\":5.0,\"sum_squared\":25.0,\"size\":2}]}");
  // Bit for bit through the compressed form; cut or padded forms refused.
  const std::vector<uint8_t> bytes = save((qv_object_t *)p.v);
  qv_object_t *back = load(qv_util_GaussianProfile, bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(save(back), bytes);
  for (size_t cut = 0; cut < bytes.size(); cut++)
    EXPECT_EQ(load(qv_util_GaussianProfile, std::vector<uint8_t>(bytes.begin(), bytes.begin() + (long)cut)), nullptr)
        << cut;
  std::vector<uint8_t> huge = bytes;
  const uint32_t slots = 4000000000u;
  memcpy(huge.data(), &slots, 4);
  EXPECT_EQ(load(qv_util_GaussianProfile, huge), nullptr);
}

// The stored form is compressed straight into the stream: with no memory
// left beside the stream's own room, a profile is still written whole (it
// was written as an empty profile, the save reported as done).
TEST_F(Util, GaussianProfileStoredFormNeedsNoMemoryBesideTheStream) {
  if (!test_support::kCanExhaustMemory) GTEST_SKIP() << "the sanitizer's shadow needs the whole address space";
  V p = x->callv(qv_util_GaussianProfile__new, Null(), {Int(2000)});
  for (int i = 0; i < 2000; i++) ok(qv_util_GaussianProfile__add, p, {Int(i), Float(i * 0.37)});
  const std::vector<uint8_t> bytes = save((qv_object_t *)p.v);
  qv_buffer_t stream{};
  ASSERT_TRUE(qv_codec__reserve(&stream, (uint32_t)bytes.size() + 4096));
  stream.size = 0;
  const qv_object_t *profile = (const qv_object_t *)p.v;
  const int status = test_support::with_memory_exhausted({1u << 20, 128u << 10, 64u << 10, 4096, 64}, [&]() {
    (void)qv_codec__save_failed();
    type_of(w, profile->type).header.save(const_cast<qv_object_t *>(profile), &stream, &w.p);
    if (qv_codec__save_failed()) return 10;
    if (std::vector<uint8_t>(stream.data, stream.cursor) != bytes) return 11;
    return 0;
  });
  EXPECT_EQ(status, 0);
  qv_free_tls(stream.data, stream.capacity);
}

// Values all the same have no spread, whatever trace of rounding their
// sums keep (seven times 0.1 or 1.1 leave one of 1e-9 or 1e-8).
TEST_F(Util, GaussianProfileOfEqualValuesHasNoSpread) {
  V p = x->callv(qv_util_GaussianProfile__new, Null(), {Int(2)});
  ASSERT_EQ(p.tag, QV_OBJECT);
  owned.push_back((qv_object_t *)p.v);
  for (int i = 0; i < 7; i++) {
    ok(qv_util_GaussianProfile__add, p, {Int(0), Float(0.1)});
    ok(qv_util_GaussianProfile__add, p, {Int(1), Float(1.1)});
  }
  EXPECT_EQ(ok(qv_util_GaussianProfile__std, p, {Int(0)}), Float(0.0));
  EXPECT_EQ(ok(qv_util_GaussianProfile__std, p, {Int(1)}), Float(0.0));
  EXPECT_NE(json((qv_object_t *)p.v).find("\"std\":0.0,\"sum\":0.7"), std::string::npos) << json((qv_object_t *)p.v);
}

}  // namespace
