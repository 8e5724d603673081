#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/crc64.h"

namespace {

// Bit at a time, straight from the definition: reflected polynomial, no
// final xor.
uint64_t crc64_bitwise(uint64_t crc, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ 0x95ac9329ac4bc9b5ULL : crc >> 1;
  }
  return crc;
}

TEST(Crc64, CheckValues) {
  struct {
    const char *text;
    uint64_t crc;
  } cases[] = {
      {"123456789", 0xe9c6d914c4b8d9caULL},
      {"abc", 0x4431bb39b27363a7ULL},
      {"\x01", 0x7ad870c830358979ULL},  // the table's entry 1
  };
  for (const auto &c : cases) {
    std::string s = c.text;
    EXPECT_EQ(qv_common__crc64(0, s.data(), s.size()), c.crc) << s;
  }
}

TEST(Crc64, NoBytesKeepsRunningValue) {
  EXPECT_EQ(qv_common__crc64(0x1234567890abcdefULL, "", 0), 0x1234567890abcdefULL);
  EXPECT_EQ(qv_common__crc64(0, nullptr, 0), 0u);
}

TEST(Crc64, ChunksEqualWholeAndMatchDefinition) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> data(4099);
  for (auto &b : data) b = (uint8_t)rng();
  uint64_t whole = qv_common__crc64(0, data.data(), data.size());
  EXPECT_EQ(whole, crc64_bitwise(0, data.data(), data.size()));
  // Odd split points so chunks start at every alignment.
  for (size_t step : {1u, 3u, 7u, 8u, 13u, 64u, 1000u}) {
    uint64_t crc = 0;
    for (size_t off = 0; off < data.size(); off += step)
      crc = qv_common__crc64(crc, data.data() + off, std::min(step, data.size() - off));
    EXPECT_EQ(crc, whole) << "step " << step;
  }
  // A non-zero starting value is continued, not reset.
  EXPECT_EQ(qv_common__crc64(0xdeadbeefULL, data.data() + 1, 37), crc64_bitwise(0xdeadbeefULL, data.data() + 1, 37));
}

// Inputs long enough to be taken in parts, at every length around the
// point where that starts and with every remainder after the parts, from
// zero and from a running value: the same as one byte at a time.
TEST(Crc64, LongInputsMatchDefinition) {
  std::mt19937_64 rng(11);
  std::vector<uint8_t> data(70000);
  for (auto &b : data) b = (uint8_t)rng();
  std::vector<size_t> lengths;
  for (size_t n = 4000; n <= 4200; n++) lengths.push_back(n);
  for (size_t n : {8191u, 8192u, 8193u, 65536u, 65567u, 70000u}) lengths.push_back(n);
  for (size_t n : lengths) {
    for (uint64_t start : {0ull, 0x0123456789abcdefULL}) {
      ASSERT_EQ(qv_common__crc64(start, data.data(), n), crc64_bitwise(start, data.data(), n)) << n;
    }
  }
  // A long input with its checksum appended checks to zero, as an image
  // with its trailer does.
  const uint64_t c = qv_common__crc64(0, data.data(), 65000);
  for (int i = 0; i < 8; i++) data[65000 + i] = (uint8_t)(c >> (8 * i));
  EXPECT_EQ(qv_common__crc64(0, data.data(), 65008), 0u);
}

// The folding path (long inputs on a processor with the carry-less
// multiply) and the table path agree with the definition at every length
// around the folding loops' steps, from every alignment and from a running
// value; short inputs take the tables in both.
TEST(Crc64, BothPathsMatchDefinitionAtEveryLengthAndAlignment) {
  std::mt19937_64 rng(23);
  std::vector<uint8_t> data(1200);
  for (auto &b : data) b = (uint8_t)rng();
  for (size_t offset = 0; offset < 16; offset++) {
    for (size_t n = 0; n + offset <= 700; n++) {
      for (uint64_t start : {0ull, 0xfedcba9876543210ULL}) {
        const uint64_t want = crc64_bitwise(start, data.data() + offset, n);
        ASSERT_EQ(qv_common__crc64(start, data.data() + offset, n), want) << "length " << n << " at " << offset;
        ASSERT_EQ(qv_common__crc64_portable(start, data.data() + offset, n), want) << "length " << n << " at " << offset;
      }
    }
  }
  // The two paths also agree over an image-sized input.
  std::vector<uint8_t> big(300001);
  for (auto &b : big) b = (uint8_t)rng();
  EXPECT_EQ(qv_common__crc64(0, big.data(), big.size()), qv_common__crc64_portable(0, big.data(), big.size()));
  EXPECT_EQ(qv_common__crc64(0, big.data(), big.size()), crc64_bitwise(0, big.data(), big.size()));
}

}  // namespace
