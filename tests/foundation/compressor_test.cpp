/*
 * Checks the qv_compressor functions for arrays of 64-bit values, where each value is stored as
 * its XOR with the one before it. reference_encode builds the expected stream one bit at a time,
 * and encode and decode_exact wrap the functions under test so that uncleared output bytes and
 * reads past the end show up. Fixed streams pin the layout bit by bit, while make_sequence feeds
 * the round-trip, strided, marked and truncated decoding tests with several shapes of data. Tests
 * share no state, and each randomised one seeds its own generator, so a failure can be repeated
 * alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "foundation/compressor.h"

namespace {

// A plain bit-at-a-time writer of the stream layout: bytes fill from bit 0,
// fields go most significant bit first.
struct ref_writer_t {
  std::vector<uint8_t> bytes;
  uint64_t nbits = 0;
  // Writes the low w bits of v and ignores the higher ones; put(2, 2) writes a 1 and then a 0. A
  // byte is added only when its first bit arrives, so bytes.size() is nbits / 8 rounded up.
  void put(uint64_t v, int w) {
    for (int i = w - 1; i >= 0; i--) {
      if (nbits / 8 >= bytes.size()) bytes.push_back(0);
      if ((v >> i) & 1) bytes[nbits / 8] |= (uint8_t)(1u << (nbits % 8));
      nbits++;
    }
  }
};

// Each value takes one of three forms. A repeat is a single 0. Bits 1, 1 open a new window: 6 bits
// of h, 6 bits of m, then the m + 1 bits from the highest to the lowest set bit of the XOR. Bits
// 1, 0 reuse the last window. For {5}, h = 61, t = 0 and m = 2, giving 2 + 6 + 6 + 3 = 17 bits, or
// 3 bytes.
std::vector<uint8_t> reference_encode(const std::vector<uint64_t> &values) {
  ref_writer_t w;
  uint64_t prev = 0;
  // With lead at 64 the first non-zero XOR always has h < lead, so a window is opened before one
  // can be reused.
  int lead = 64, trail = 0;
  for (uint64_t v : values) {
    uint64_t x = prev ^ v;
    prev = v;
    // Must come before the bit counts: __builtin_clzll and __builtin_ctzll are undefined for zero.
    // A repeat leaves the window as it was.
    if (x == 0) {
      w.put(0, 1);
      continue;
    }
    int h = __builtin_clzll(x), t = __builtin_ctzll(x);
    // A window can be reused only if it covers every set bit of the XOR, hence the first two
    // tests. The third gives up one that fits but carries more than 17 needless bits. A new window
    // costs 12 more header bits, so at 18 wasted bits it saves 6.
    if (h < lead || t < trail || trail + lead + 17 < h + t) {
      int m = 63 - h - t;
      w.put(3, 2);
      w.put((uint64_t)h, 6);
      w.put((uint64_t)m, 6);
      w.put(x >> t, m + 1);
      lead = h;
      trail = t;
    } else {
      w.put(2, 2);
      w.put(x >> trail, 64 - lead - trail);
    }
  }
  return w.bytes;
}

std::vector<uint8_t> encode(const std::vector<uint64_t> &values, uint32_t *used) {
  std::vector<uint8_t> out(qv_compressor__encode_bound((uint32_t)values.size()), 0xaa);
  *used = qv_compressor__encode(values.data(), (uint32_t)values.size(), out.data());
  return out;
}

// Decodes from a heap block of exactly `len` bytes so that a read past the
// end is caught by the address sanitizer.
uint32_t decode_exact(const uint8_t *stream, uint32_t len, std::vector<uint64_t> &values) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[len > 0 ? len : 1]);
  if (len > 0) memcpy(exact.get(), stream, len);
  return qv_compressor__decode(values.data(), (uint32_t)values.size(), exact.get(), len);
}

bool bit_at(const std::vector<uint8_t> &bytes, uint64_t pos) { return (bytes[pos / 8] >> (pos % 8)) & 1; }

// The last case passes through all three forms: 1 opens a window (15 bits), the repeat takes 1
// bit, the XOR 3 needs one more leading bit and opens another (16 bits), and the XOR 1 fits in
// that one (4 bits). That makes 36 bits, so 5 bytes.
TEST(Compressor, ByteVectors) {
  struct {
    std::vector<uint64_t> values;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {{0, 0, 0}, {0x00}},
      {{5}, {0xbf, 0x50, 0x01}},
      {{1, 1, 2, 3}, {0xff, 0x40, 0x7f, 0xe0, 0x09}},
  };
  for (const auto &c : cases) {
    uint32_t used;
    std::vector<uint8_t> out = encode(c.values, &used);
    ASSERT_EQ(used, c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + used), c.bytes);
    std::vector<uint64_t> back(c.values.size());
    EXPECT_EQ(decode_exact(out.data(), used, back), used);
    EXPECT_EQ(back, c.values);
  }
}

TEST(Compressor, EmptyArray) {
  // Encoding nothing reports 0 bytes yet still clears the first one, so the output needs room for
  // a byte even when the array is empty.
  uint8_t out[2] = {0xaa, 0xaa};
  EXPECT_EQ(qv_compressor__encode(nullptr, 0, out), 0u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0xaa);
  EXPECT_EQ(qv_compressor__decode(nullptr, 0, out, 0), 0u);
}

TEST(Compressor, FullWidthValueTakes78Bits) {
  std::vector<uint64_t> values = {(1ULL << 63) + 1};
  uint32_t used;
  std::vector<uint8_t> out = encode(values, &used);
  EXPECT_EQ(used, 10u);  // 78 bits
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + used), reference_encode(values));
  // 1, 1, h = 0, m = 63
  for (int i = 0; i < 2; i++) EXPECT_TRUE(bit_at(out, i));
  for (int i = 2; i < 8; i++) EXPECT_FALSE(bit_at(out, i));
  for (int i = 8; i < 14; i++) EXPECT_TRUE(bit_at(out, i));
  std::vector<uint64_t> back(1);
  EXPECT_EQ(decode_exact(out.data(), used, back), used);
  EXPECT_EQ(back, values);
}

TEST(Compressor, StreamEndingOnByteBoundaryClearsNextByte) {
  // The bits fill byte 0 exactly, and the encoder still writes a zero to byte 1 without counting
  // it, so callers must size the output by the bound and not by the stream's length.
  std::vector<uint64_t> values(8, 0);  // eight 0 bits
  uint32_t used;
  std::vector<uint8_t> out = encode(values, &used);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x00);
}

TEST(Compressor, WindowRule) {
  // After a 64-bit window, an XOR of 1 wastes 63 bits: a new window (1, 1).
  {
    std::vector<uint64_t> values = {~0ULL, ~0ULL - 1};
    uint32_t used;
    std::vector<uint8_t> out = encode(values, &used);
    EXPECT_TRUE(bit_at(out, 78));
    EXPECT_TRUE(bit_at(out, 79));
  }
  // Window h = 40, t = 0 (24 bits). An XOR with h + t = 57 wastes exactly 17
  // bits and keeps the window (1, 0); one with h + t = 58 does not.
  uint64_t first = 0xffffffULL;  // h = 40
  {
    std::vector<uint64_t> values = {first, first ^ 0x7fULL};  // h = 57
    uint32_t used;
    std::vector<uint8_t> out = encode(values, &used);
    uint64_t second = 2 + 12 + 24;
    EXPECT_TRUE(bit_at(out, second));
    EXPECT_FALSE(bit_at(out, second + 1));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + used), reference_encode(values));
  }
  {
    std::vector<uint64_t> values = {first, first ^ 0x3fULL};  // h = 58
    uint32_t used;
    std::vector<uint8_t> out = encode(values, &used);
    uint64_t second = 2 + 12 + 24;
    EXPECT_TRUE(bit_at(out, second));
    EXPECT_TRUE(bit_at(out, second + 1));
  }
}

// Draws from the caller's generator, so a sequence depends on what was drawn before it. The shapes
// lead the encoder to different forms: runs give single 0 bits, while the shifted values keep
// moving the window.
std::vector<uint64_t> make_sequence(int kind, size_t n, std::mt19937_64 &rng) {
  std::vector<uint64_t> v(n);
  uint64_t acc = rng();
  for (size_t i = 0; i < n; i++) {
    switch (kind) {
      case 0: v[i] = rng(); break;                            // no structure
      case 1: acc += 1 + rng() % 16; v[i] = acc; break;       // increasing keys
      case 2: if (rng() % 8 == 0) acc = rng(); v[i] = acc; break;  // runs
      case 3: v[i] = rng() % 1000; break;                     // small counts
      case 4: v[i] = rng() << (rng() % 64); break;            // shifting spans
      default: v[i] = (rng() % 3 == 0) ? 0 : (rng() >> (rng() % 64)); break;
    }
  }
  return v;
}

TEST(Compressor, RandomRoundTripsMatchReference) {
  std::mt19937_64 rng(42);
  for (int kind = 0; kind < 6; kind++) {
    for (size_t n : {1u, 2u, 7u, 64u, 1000u, 5000u}) {
      std::vector<uint64_t> values = make_sequence(kind, n, rng);
      uint32_t used;
      std::vector<uint8_t> out = encode(values, &used);
      ASSERT_LE(used, qv_compressor__encode_bound((uint32_t)n));
      ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + used), reference_encode(values))
          << "kind " << kind << " n " << n;
      std::vector<uint64_t> back(n);
      ASSERT_EQ(decode_exact(out.data(), used, back), used);
      ASSERT_EQ(back, values) << "kind " << kind << " n " << n;
    }
  }
}

// Values decoded into every stride-th word of an array land there and
// nowhere else, from exact-size heap copies of the stream.
TEST(Compressor, StridedDecodeFillsOneFieldOfRecords) {
  std::mt19937_64 rng(23);
  for (int kind = 0; kind < 6; kind++) {
    for (uint32_t n : {1u, 3u, 100u, 2048u}) {
      std::vector<uint64_t> values = make_sequence(kind, n, rng);
      uint32_t used;
      std::vector<uint8_t> out = encode(values, &used);
      std::unique_ptr<uint8_t[]> exact(new uint8_t[used]);
      memcpy(exact.get(), out.data(), used);
      for (uint32_t stride : {1u, 3u}) {
        std::unique_ptr<uint64_t[]> records(new uint64_t[(size_t)n * stride]);
        // With stride 3, words 1 and 2 of each record must keep this pattern; with stride 1 there
        // are no such words and the values lie side by side.
        for (size_t w = 0; w < (size_t)n * stride; w++) records[w] = 0x5a5a5a5a5a5a5a5aull;
        ASSERT_EQ(qv_compressor__decode_strided(records.get(), stride, n, exact.get(), used), used);
        for (uint32_t i = 0; i < n; i++) {
          ASSERT_EQ(records[(size_t)i * stride], values[i]) << "kind " << kind << " n " << n << " at " << i;
          for (uint32_t f = 1; f < stride; f++) ASSERT_EQ(records[(size_t)i * stride + f], 0x5a5a5a5a5a5a5a5aull);
        }
      }
      // Cut short, it is refused as the plain decoder refuses it.
      std::unique_ptr<uint64_t[]> records(new uint64_t[(size_t)n * 3]);
      EXPECT_EQ(qv_compressor__decode_strided(records.get(), 3, n, exact.get(), used / 2), QV_COMPRESSOR_BAD_INPUT)
          << "kind " << kind << " n " << n;
    }
  }
}

// Marks taken while decoding let any run of values be read again from its
// mark alone, from exact-size heap copies of the stream.
TEST(Compressor, MarkedDecodeResumesAtEveryMark) {
  std::mt19937_64 rng(17);
  for (int kind = 0; kind < 6; kind++) {
    for (uint32_t n : {1u, 5u, 64u, 300u, 2048u}) {
      std::vector<uint64_t> values = make_sequence(kind, n, rng);
      uint32_t used;
      std::vector<uint8_t> out = encode(values, &used);
      std::unique_ptr<uint8_t[]> exact(new uint8_t[used]);
      memcpy(exact.get(), out.data(), used);
      for (uint32_t every : {1u, 7u, 128u}) {
        // One mark for each started run: 300 values with a mark every 128 need (300 + 127) / 128 =
        // 3, the last run holding 44.
        std::vector<qv_compressor_mark_t> marks((n + every - 1) / every);
        std::vector<uint64_t> back(n);
        ASSERT_EQ(qv_compressor__decode_marked(back.data(), n, exact.get(), used, every, marks.data()), used);
        ASSERT_EQ(back, values) << "kind " << kind << " n " << n;
        for (uint32_t m = 0; m < marks.size(); m++) {
          uint32_t from = m * every, len = std::min(every, n - from);
          // A mark has to carry the value before its run because decoding XORs onto it; the stream
          // itself starts from 0.
          EXPECT_EQ(marks[m].prev, from == 0 ? 0 : values[from - 1]);
          std::vector<uint64_t> part(len);
          ASSERT_TRUE(qv_compressor__decode_from(part.data(), len, exact.get(), used, &marks[m]))
              << "kind " << kind << " n " << n << " mark " << m;
          ASSERT_TRUE(std::equal(part.begin(), part.end(), values.begin() + from))
              << "kind " << kind << " n " << n << " mark " << m;
          // On to the end of the stream from this mark.
          std::vector<uint64_t> rest(n - from);
          ASSERT_TRUE(qv_compressor__decode_from(rest.data(), n - from, exact.get(), used, &marks[m]));
          ASSERT_TRUE(std::equal(rest.begin(), rest.end(), values.begin() + from));
        }
      }
    }
  }
}

TEST(Compressor, MarksThatDoNotFitRefused) {
  std::vector<uint64_t> values{1, 2, 3, 1000, 5};
  uint32_t used;
  std::vector<uint8_t> out = encode(values, &used);
  std::vector<uint64_t> back(5);
  // In order: a position one bit past the stream, more than 64 bits, a shift of 64, and 10 bits
  // shifted by 60, where each number is in range but their sum is 70.
  struct bad_mark_t {
    uint32_t bit;
    uint8_t count, shift;
  } cases[] = {{used * 8 + 1, 0, 0}, {0, 65, 0}, {0, 1, 64}, {0, 10, 60}};
  for (const bad_mark_t &c : cases) {
    qv_compressor_mark_t k{};
    k.bit = c.bit;
    k.count = c.count;
    k.shift = c.shift;
    EXPECT_FALSE(qv_compressor__decode_from(back.data(), 1, out.data(), used, &k)) << "bit " << c.bit;
  }
  // A mark at the very end reads nothing more.
  qv_compressor_mark_t end{};
  end.bit = used * 8;
  EXPECT_FALSE(qv_compressor__decode_from(back.data(), 1, out.data(), used, &end));
  EXPECT_EQ(qv_compressor__decode_marked(back.data(), 5, out.data(), used, 0, nullptr), QV_COMPRESSOR_BAD_INPUT);
}

TEST(Compressor, StreamsFollowEachOther) {
  std::mt19937_64 rng(3);
  std::vector<uint64_t> a = make_sequence(1, 100, rng), b = make_sequence(0, 37, rng);
  std::vector<uint8_t> out(qv_compressor__encode_bound(100) + qv_compressor__encode_bound(37));
  // The first stream has to be encoded before the second, since the encoder may clear the byte
  // after its end, which is where the next stream begins.
  uint32_t ua = qv_compressor__encode(a.data(), 100, out.data());
  uint32_t ub = qv_compressor__encode(b.data(), 37, out.data() + ua);
  std::vector<uint64_t> ra(100), rb(37);
  uint32_t total = ua + ub;
  // The decoder is given everything that follows and stops after 100 values; the count it returns
  // is what locates the second stream.
  uint32_t ra_used = qv_compressor__decode(ra.data(), 100, out.data(), total);
  ASSERT_EQ(ra_used, ua);
  EXPECT_EQ(qv_compressor__decode(rb.data(), 37, out.data() + ra_used, total - ra_used), ub);
  EXPECT_EQ(ra, a);
  EXPECT_EQ(rb, b);
}

TEST(Compressor, TruncatedInputRefused) {
  std::mt19937_64 rng(5);
  for (int kind = 0; kind < 6; kind++) {
    std::vector<uint64_t> values = make_sequence(kind, 40, rng);
    uint32_t used;
    std::vector<uint8_t> out = encode(values, &used);
    std::vector<uint64_t> back(values.size());
    for (uint32_t len = 0; len < used; len++)
      ASSERT_EQ(decode_exact(out.data(), len, back), QV_COMPRESSOR_BAD_INPUT) << "kind " << kind << " len " << len;
  }
}

TEST(Compressor, MalformedStreamsRefused) {
  std::vector<uint64_t> back(2);
  {
    // A reused window before any was opened: bits 1, 0.
    ref_writer_t w;
    w.put(2, 2);
    w.put(0, 6);
    EXPECT_EQ(decode_exact(w.bytes.data(), (uint32_t)w.bytes.size(), back), QV_COMPRESSOR_BAD_INPUT);
  }
  {
    // A window reaching past bit 63: h = 63, m = 1.
    ref_writer_t w;
    w.put(3, 2);
    w.put(63, 6);
    w.put(1, 6);
    w.put(3, 2);
    // Padding, so that the refusal cannot come from running out of input: the window asks for 63 +
    // 2 = 65 bits of a 64-bit value.
    w.put(0, 16);
    EXPECT_EQ(decode_exact(w.bytes.data(), (uint32_t)w.bytes.size(), back), QV_COMPRESSOR_BAD_INPUT);
  }
}

TEST(Compressor, GarbageNeverReadsPastItsEnd) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> back(50);
  for (int round = 0; round < 2000; round++) {
    std::vector<uint8_t> junk(rng() % 40);
    for (auto &b : junk) b = (uint8_t)rng();
    // Some junk may form a complete stream by chance, so either outcome is accepted; the
    // exact-size copy is what exposes a read past the end.
    uint32_t used = decode_exact(junk.data(), (uint32_t)junk.size(), back);
    ASSERT_TRUE(used == QV_COMPRESSOR_BAD_INPUT || used <= junk.size());
  }
}

}  // namespace
