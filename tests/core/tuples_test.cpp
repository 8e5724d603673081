// The integer and float tuples: codes, lane accessors, range checks.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "qv/morton.h"

using namespace core_test;

namespace {

// One integer tuple type with the codes it must produce. Lanes are stored relative to lo, so all
// lanes at lo give code 0; zeros is the code of all-zero lanes, all_max that of all lanes at hi.
// In ti10d a lane has 6 bits: 0 becomes 32, only its top bit set, and the ten top bits land in
// bits 59 to 50, giving 0x0FFC000000000000.
struct IntTuple {
  const char *name;
  qv_native_fn ctor;
  std::vector<qv_native_fn> lanes;
  qv_type_t tag;
  int64_t lo, hi;
  uint64_t zeros, all_max;
};

// Lane accessors must be listed in the constructor's argument order, since lane k is later
// compared with argument k.
const std::vector<IntTuple> &int_tuples() {
  static const std::vector<IntTuple> t = {
      {"ti2d", qv_core_ti2d__new, {qv_core_ti2d__x0, qv_core_ti2d__x1}, QV_TI2D, INT32_MIN, INT32_MAX,
       0xC000000000000000ull, 0xFFFFFFFFFFFFFFFFull},
      {"ti3d", qv_core_ti3d__new, {qv_core_ti3d__x0, qv_core_ti3d__x1, qv_core_ti3d__x2}, QV_TI3D, -1048576,
       1048575, 0x7000000000000000ull, 0x7FFFFFFFFFFFFFFFull},
      {"ti4d",
       qv_core_ti4d__new,
       {qv_core_ti4d__x0, qv_core_ti4d__x1, qv_core_ti4d__x2, qv_core_ti4d__x3},
       QV_TI4D,
       -32768,
       32767,
       0xF000000000000000ull,
       0xFFFFFFFFFFFFFFFFull},
      {"ti5d",
       qv_core_ti5d__new,
       {qv_core_ti5d__x0, qv_core_ti5d__x1, qv_core_ti5d__x2, qv_core_ti5d__x3, qv_core_ti5d__x4},
       QV_TI5D,
       -2048,
       2047,
       0x0F80000000000000ull,
       0x0FFFFFFFFFFFFFFFull},
      {"ti6d",
       qv_core_ti6d__new,
       {qv_core_ti6d__x0, qv_core_ti6d__x1, qv_core_ti6d__x2, qv_core_ti6d__x3, qv_core_ti6d__x4, qv_core_ti6d__x5},
       QV_TI6D,
       -512,
       511,
       0x0FC0000000000000ull,
       0x0FFFFFFFFFFFFFFFull},
      {"ti10d",
       qv_core_ti10d__new,
       {qv_core_ti10d__x0, qv_core_ti10d__x1, qv_core_ti10d__x2, qv_core_ti10d__x3, qv_core_ti10d__x4,
        qv_core_ti10d__x5, qv_core_ti10d__x6, qv_core_ti10d__x7, qv_core_ti10d__x8, qv_core_ti10d__x9},
       QV_TI10D,
       -32,
       31,
       0x0FFC000000000000ull,
       0x0FFFFFFFFFFFFFFFull},
  };
  return t;
}

// Runs native constructors directly on a machine. Each make call overwrites vm.code and
// vm.message, so expectations on them must come before the next call.
class Tuples : public ::testing::Test {
 protected:
  Program P;
  VM vm{P};

  // Calls a constructor with the given arguments (as many as it takes).
  Val make(qv_native_fn ctor, const std::vector<Val> &args) {
    qv_machine__reset_call(vm.m);
    // Slot 0 is reserved for the result and the arguments start at slot 1, hence the frame's base
    // of 1.
    vm.push(Null());
    for (const Val &a : args) vm.push(a);
    qv_frame_t *f = qv_machine__new_frame(vm.m);
    f->kind = QV_FRAME_NATIVE;
    f->base = 1;
    ctor(vm.m);
    // Result, error code and message are copied out before the reset below readies the machine for
    // another call. After a failed constructor r is just what slot 0 holds, so tests of failures
    // look at vm.code or vm.message instead.
    Val r{vm.m->stack.data[0].u, vm.m->stack.types[0]};
    vm.code = vm.m->error_code;
    vm.message.assign((const char *)vm.m->error_msg.data, vm.m->error_msg.size);
    vm.m->frames.cur = nullptr;
    qv_machine__reset_call(vm.m);
    return r;
  }
  Val make_ints(qv_native_fn ctor, const std::vector<int64_t> &xs) {
    std::vector<Val> args;
    for (int64_t x : xs) args.push_back(Int(x));
    return make(ctor, args);
  }
  Val make_floats(qv_native_fn ctor, const std::vector<double> &xs) {
    std::vector<Val> args;
    for (double x : xs) args.push_back(Float(x));
    return make(ctor, args);
  }
};

TEST_F(Tuples, IntegerCodesOfZerosAndBounds) {
  for (const IntTuple &t : int_tuples()) {
    size_t n = t.lanes.size();
    Val z = make_ints(t.ctor, std::vector<int64_t>(n, 0));
    EXPECT_EQ(vm.code, 0u) << t.name;
    EXPECT_EQ(z.tag, t.tag) << t.name;
    EXPECT_EQ(z.v, t.zeros) << t.name;
    EXPECT_EQ(make_ints(t.ctor, std::vector<int64_t>(n, t.lo)).v, 0u) << t.name;
    EXPECT_EQ(make_ints(t.ctor, std::vector<int64_t>(n, t.hi)).v, t.all_max) << t.name;
  }
}

TEST_F(Tuples, IntegerLanesReadBackTheArguments) {
  uint64_t x = 7;
  for (const IntTuple &t : int_tuples()) {
    size_t n = t.lanes.size();
    for (int round = 0; round < 50; round++) {
      std::vector<int64_t> args;
      for (size_t k = 0; k < n; k++) {
        // A linear congruential step from a fixed start, wrapping modulo 2^64, so failures repeat.
        // The later shift drops the low bits, which have short periods in such a generator.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // Both ends count: ti10d gives 31 + 32 + 1 = 64 and ti2d gives 2^32, which needs the
        // 64-bit arithmetic.
        uint64_t span = (uint64_t)(t.hi - t.lo) + 1;
        args.push_back(t.lo + (int64_t)((x >> 11) % span));
      }
      // Random draws rarely hit the ends of a wide range, so the first round forces both limits,
      // in different lanes.
      if (round == 0) args[0] = t.lo, args[n - 1] = t.hi;
      Val code = make_ints(t.ctor, args);
      ASSERT_EQ(vm.code, 0u) << t.name;
      for (size_t k = 0; k < n; k++) {
        Val lane = vm.call(t.lanes[k], code, {});
        EXPECT_EQ(lane.tag, QV_INT);
        EXPECT_EQ((int64_t)lane.v, args[k]) << t.name << " x" << k;
      }
    }
  }
}

// One past either limit must fail, such as 1048576 for ti3d and -33 for ti10d, while -32 and 31
// pass. With two bad arguments the lower index is named: 40000 in x1 wins over 99999 in x3.
TEST_F(Tuples, IntegerRangeChecksNameTheFirstBadArgument) {
  make_ints(qv_core_ti3d__new, {1048576, 0, 0});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(vm.message, "argument x0 overflow\n");
  make_ints(qv_core_ti4d__new, {0, 40000, 0, 99999});
  EXPECT_EQ(vm.message, "argument x1 overflow\n");
  make_ints(qv_core_ti10d__new, {-32, 31, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(vm.code, 0u);
  make_ints(qv_core_ti10d__new, {0, 0, 0, 0, 0, 0, 0, 0, 0, -33});
  EXPECT_EQ(vm.message, "argument x9 overflow\n");
  make_ints(qv_core_ti10d__new, {0, 0, 0, 0, 0, 0, 0, 32, 0, 0});
  EXPECT_EQ(vm.message, "argument x7 overflow\n");
  // The cast comes first because INT32_MAX + 1 would overflow int.
  make_ints(qv_core_ti2d__new, {0, (int64_t)INT32_MAX + 1});
  EXPECT_EQ(vm.message, "argument x1 overflow\n");
}

// The offset lets signed order survive an unsigned comparison: -1 is stored as 0x7FFFFFFF and 0 as
// 0x80000000, so {-1, -1} gives 0x3FFFFFFFFFFFFFFF, below the 0xC000000000000000 of {0, 0}.
TEST_F(Tuples, ZOrderOfCodes) {
  uint64_t a = make_ints(qv_core_ti2d__new, {-1, -1}).v;
  uint64_t b = make_ints(qv_core_ti2d__new, {0, 0}).v;
  uint64_t c = make_ints(qv_core_ti2d__new, {0, 1}).v;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(Tuples, FloatCodesAndLanes) {
  EXPECT_EQ(make_floats(qv_core_tf2d__new, {0.0, 0.0}).v, 0xC000000000000000ull);
  Val t = make_floats(qv_core_tf2d__new, {0.1, 0});
  EXPECT_EQ(t.tag, QV_TF2D);
  EXPECT_EQ(as_f64(vm.call(qv_core_tf2d__x0, t, {}).v), 0.10000000149011612);
  Val t4 = make_floats(qv_core_tf4d__new, {1.1, -2.0, 0.0, 65504});
  EXPECT_EQ(t4.tag, QV_TF4D);
  EXPECT_EQ(as_f64(vm.call(qv_core_tf4d__x0, t4, {}).v), 1.09375);
  EXPECT_EQ(as_f64(vm.call(qv_core_tf4d__x1, t4, {}).v), -2.0);
  EXPECT_EQ(as_f64(vm.call(qv_core_tf4d__x2, t4, {}).v), 0.0);
  EXPECT_EQ(as_f64(vm.call(qv_core_tf4d__x3, t4, {}).v), 65280.0);  // the upper half of its float32
  Val t3 = make_floats(qv_core_tf3d__new, {1.1, -1.5, 1e30});
  EXPECT_EQ(as_f64(vm.call(qv_core_tf3d__x0, t3, {}).v), 1.099853515625);
  EXPECT_EQ(as_f64(vm.call(qv_core_tf3d__x1, t3, {}).v), -1.5);
  EXPECT_NEAR(as_f64(vm.call(qv_core_tf3d__x2, t3, {}).v), 1e30, 1e27);
  // the accessors agree with the de-interleave functions
  float lanes[4];
  qv_morton__deinterleave64_4df(t4.v, lanes);
  EXPECT_EQ(lanes[0], 1.09375f);
  EXPECT_EQ(lanes[1], -2.0f);
}

// Limits are inclusive: 65504 passes in tf4d and 65504.01 does not. 1e39 is finite as a double, so
// it is reported as overflow, not as infinite.
TEST_F(Tuples, FloatChecks) {
  make_floats(qv_core_tf4d__new, {65504, -65504, 0, 0});
  EXPECT_EQ(vm.code, 0u);
  make_floats(qv_core_tf4d__new, {0, 0, 65504.01, 0});
  EXPECT_EQ(vm.message, "argument x2 overflow\n");
  make_floats(qv_core_tf2d__new, {1, NAN});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(vm.message, "argument x1 NaN or infinite\n");
  make_floats(qv_core_tf3d__new, {1e39, 0, 0});
  EXPECT_EQ(vm.message, "argument x0 overflow\n");
  make_floats(qv_core_tf3d__new, {0, -INFINITY, NAN});
  EXPECT_EQ(vm.message, "argument x1 NaN or infinite\n");
  make_floats(qv_core_tf2d__new, {3.4028234663852886e38, -3.4028234663852886e38});
  EXPECT_EQ(vm.code, 0u);
}

TEST_F(Tuples, FloatLanesOrderLikeTheirValues) {
  double values[] = {-1000, -1.5, -0.25, 0, 0.25, 1.5, 1000};
  uint64_t prev = 0;
  for (size_t i = 0; i < sizeof values / sizeof values[0]; i++) {
    uint64_t lane = qv_morton__lane64(make_floats(qv_core_tf4d__new, {values[i], 0, 0, 0}).v, 4, 16, 0);
    // The stored lanes are compared as unsigned integers, without decoding, starting with 0.25
    // against the lane of 0.
    if (i != 0 && values[i] > 0) {
      EXPECT_GT(lane, prev) << values[i];
    }
    prev = lane;
  }
}

}  // namespace
