// Tuple lane layouts and the Morton codes under them.
#include <gtest/gtest.h>

#include <cstring>

#include "qv/morton.h"

namespace {

// Checks that lanes packed into a 64-bit Morton code come back unchanged, and that the tuple
// decoders turn such codes into the right integers and floats. Expected codes are either written
// out as bit patterns or built by biasing each lane by half its range and interleaving, which the
// decoder under test must undo. The tests share no state and can run in any order.
uint32_t bits_of(float f) {
  uint32_t b;
  // Copying the bytes reads the bit pattern without the undefined behaviour of a pointer cast
  // between float and integer.
  memcpy(&b, &f, 4);
  return b;
}

TEST(Morton, InterleaveAndLanesAreInverse) {
  const uint32_t layouts[][2] = {{2, 32}, {3, 21}, {4, 16}, {5, 12}, {6, 10}, {10, 6}};
  for (auto &l : layouts) {
    uint32_t n = l[0], w = l[1];
    uint64_t lanes[10];
    // The mask cuts each test value to w bits, because a lane can give back no more than that. The
    // widest layout has w = 32, so the 64-bit shift stays in range.
    for (uint32_t k = 0; k < n; k++) lanes[k] = (0x9E3779B97F4A7C15ull * (k + 1)) & ((1ull << w) - 1);
    uint64_t code = qv_morton__interleave64(lanes, n, w);
    for (uint32_t k = 0; k < n; k++) EXPECT_EQ(qv_morton__lane64(code, n, w, k), lanes[k]) << n << " " << k;
  }
  // bit j of lane k sits at bit j * n + k
  uint64_t one[3] = {0, 0, 1};
  // Bit 0 of lane 2 lands at 0 * 3 + 2 = 2.
  EXPECT_EQ(qv_morton__interleave64(one, 3, 21), 1ull << 2);
  uint64_t hi[3] = {0, 1ull << 20, 0};
  // Bit 20, the top bit of a 21-bit lane, lands at 20 * 3 + 1 = 61 for lane 1.
  EXPECT_EQ(qv_morton__interleave64(hi, 3, 21), 1ull << 61);
}

TEST(Morton, Split2AndJoin2) {
  uint32_t a, b;
  // Bits 62 and 63 are set. Bit 62 is bit 31 of the even lane and bit 63 is bit 31 of the odd one,
  // so both halves read 0x80000000.
  qv_morton__split2(0xC000000000000000ull, &a, &b);
  EXPECT_EQ(a, 0x80000000u);
  EXPECT_EQ(b, 0x80000000u);
  // The mask keeps the even bits, which belong to the first argument, so the second must leave no
  // trace there.
  EXPECT_EQ(qv_morton__join2(0x12345678u, 0x9abcdef0u) & 0x5555555555555555ull,
            qv_morton__join2(0x12345678u, 0) );
  qv_morton__split2(qv_morton__join2(0x12345678u, 0x9abcdef0u), &a, &b);
  EXPECT_EQ(a, 0x12345678u);
  EXPECT_EQ(b, 0x9abcdef0u);
}

TEST(Morton, IntegerTuplesOfZerosMinimaAndMaxima) {
  int32_t i32[3];
  int16_t i16[6];
  int8_t i8[10];
  // Integer lanes are stored with half their range added, so order is kept and zero has just the
  // top bit set: 0x80000000 - 2^31 = 0. An all-zero code therefore gives the minimum and all ones
  // the maximum.
  qv_morton__deinterleave64_2di(0xC000000000000000ull, i32);
  EXPECT_EQ(i32[0], 0);
  EXPECT_EQ(i32[1], 0);
  qv_morton__deinterleave64_2di(0, i32);
  EXPECT_EQ(i32[0], INT32_MIN);
  qv_morton__deinterleave64_2di(~0ull, i32);
  EXPECT_EQ(i32[1], INT32_MAX);

  // Bits 60 to 62 are bit 20 of the three lanes, and 2^20 - 2^20 = 0. The range is -1048576 to
  // 1048575.
  qv_morton__deinterleave64_3di(0x7000000000000000ull, i32);
  for (int k = 0; k < 3; k++) EXPECT_EQ(i32[k], 0);
  qv_morton__deinterleave64_3di(0x7FFFFFFFFFFFFFFFull, i32);
  for (int k = 0; k < 3; k++) EXPECT_EQ(i32[k], 1048575);
  qv_morton__deinterleave64_3di(0, i32);
  for (int k = 0; k < 3; k++) EXPECT_EQ(i32[k], -1048576);

  qv_morton__deinterleave64_4di(0xF000000000000000ull, i16);
  for (int k = 0; k < 4; k++) EXPECT_EQ(i16[k], 0);
  qv_morton__deinterleave64_4di(0, i16);
  for (int k = 0; k < 4; k++) EXPECT_EQ(i16[k], -32768);

  // Five 12-bit lanes fill 60 bits. Bits 55 to 59 are bit 11 of each lane, the bias of 2048.
  qv_morton__deinterleave64_5di(0x0F80000000000000ull, i16);
  for (int k = 0; k < 5; k++) EXPECT_EQ(i16[k], 0);
  qv_morton__deinterleave64_5di(0x0FFFFFFFFFFFFFFFull, i16);
  for (int k = 0; k < 5; k++) EXPECT_EQ(i16[k], 2047);
  qv_morton__deinterleave64_5di(0xFFFFFFFFFFFFFFFFull, i16);  // bits above 60 are ignored
  for (int k = 0; k < 5; k++) EXPECT_EQ(i16[k], 2047);

  qv_morton__deinterleave64_6di(0x0FC0000000000000ull, i16);
  for (int k = 0; k < 6; k++) EXPECT_EQ(i16[k], 0);
  qv_morton__deinterleave64_6di(0x0FFFFFFFFFFFFFFFull, i16);
  for (int k = 0; k < 6; k++) EXPECT_EQ(i16[k], 511);

  // Ten 6-bit lanes have a bias of 32, set by bits 50 to 59, so values run from -32 to 31 and fit
  // int8_t.
  qv_morton__deinterleave64_10di(0x0FFC000000000000ull, i8);
  for (int k = 0; k < 10; k++) EXPECT_EQ(i8[k], 0);
  qv_morton__deinterleave64_10di(0, i8);
  for (int k = 0; k < 10; k++) EXPECT_EQ(i8[k], -32);
  qv_morton__deinterleave64_10di(0x0FFFFFFFFFFFFFFFull, i8);
  for (int k = 0; k < 10; k++) EXPECT_EQ(i8[k], 31);
}

TEST(Morton, IntegerLanesKeepTheirOrder) {
  // ti4d (-1, 2, -300, 32767)
  int16_t want[4] = {-1, 2, -300, 32767};
  uint64_t lanes[4];
  // The sum is done in int, so 32767 + 32768 = 65535 does not overflow; -300 becomes 32468.
  for (int k = 0; k < 4; k++) lanes[k] = (uint64_t)(want[k] + 32768);
  int16_t got[4];
  qv_morton__deinterleave64_4di(qv_morton__interleave64(lanes, 4, 16), got);
  for (int k = 0; k < 4; k++) EXPECT_EQ(got[k], want[k]);
}

TEST(Morton, FloatTuples) {
  float f[4];
  qv_morton__deinterleave64_2df(0xC000000000000000ull, f);
  // Comparing bits tells +0.0 from -0.0, which compare equal as floats.
  EXPECT_EQ(bits_of(f[0]), 0u);
  EXPECT_EQ(bits_of(f[1]), 0u);

  // tf2d keeps the whole float32
  uint64_t l2[2] = {(uint64_t)(uint32_t)(bits_of(0.1f) + 0x80000000u), (uint64_t)(uint32_t)(bits_of(-2.5f) + 0x80000000u)};
  // Adding 0x80000000 modulo 2^32 flips just the sign bit: -2.5f is 0xC0200000 and travels as
  // 0x40200000.
  qv_morton__deinterleave64_2df(qv_morton__interleave64(l2, 2, 32), f);
  EXPECT_EQ((double)f[0], 0.10000000149011612);
  EXPECT_EQ(f[1], -2.5f);

  // tf3d keeps the top 21 bits, tf4d the top 16
  uint64_t l3[3] = {((bits_of(1.1f) >> 11) + 0x100000u) & 0x1FFFFF, ((bits_of(-1.1f) >> 11) + 0x100000u) & 0x1FFFFF,
                    ((bits_of(0.0f) >> 11) + 0x100000u) & 0x1FFFFF};
  // The 21 bits hold the sign, the exponent and 12 mantissa bits. The mask drops the carry when
  // the bias flips a set sign bit: -1.1f gives 0x17F199, then 0x07F199.
  qv_morton__deinterleave64_3df(qv_morton__interleave64(l3, 3, 21), f);
  EXPECT_EQ((double)f[0], 1.099853515625);
  EXPECT_EQ((double)f[1], -1.099853515625);
  EXPECT_EQ(f[2], 0.0f);

  uint64_t l4[4];
  const float in4[4] = {1.1f, -65504.0f, 65504.0f, 0.0f};
  for (int k = 0; k < 4; k++) l4[k] = ((bits_of(in4[k]) >> 16) + 0x8000u) & 0xFFFF;
  qv_morton__deinterleave64_4df(qv_morton__interleave64(l4, 4, 16), f);
  // 1.1f is 0x3F8CCCCD; its top half 0x3F8C with zeros below is 1.09375.
  EXPECT_EQ((double)f[0], 1.09375);
  EXPECT_EQ(f[1], -65280.0f);  // the lower half of the float32 is dropped, not rounded
  EXPECT_EQ(f[2], 65280.0f);
  EXPECT_EQ(f[3], 0.0f);
}

}  // namespace
