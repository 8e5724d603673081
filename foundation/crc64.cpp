#include "foundation/crc64.h"

#include <array>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "foundation/cpu.h"

namespace {

constexpr uint64_t k_poly = 0x95ac9329ac4bc9b5ULL;

// tables[0] is the classic byte table; tables[k][i] is the checksum of byte
// i followed by k zero bytes, which lets the loop take eight bytes per step.
using crc_tables_t = std::array<std::array<uint64_t, 256>, 8>;

// One bit further: in the register's order (the top bit the coefficient of
// x^0), a multiplication by x modulo the polynomial.
constexpr uint64_t times_x(uint64_t a) { return (a & 1) ? (a >> 1) ^ k_poly : a >> 1; }

constexpr crc_tables_t make_tables() {
  crc_tables_t t{};
  for (uint64_t i = 0; i < 256; i++) {
    uint64_t c = i;
    for (int b = 0; b < 8; b++) c = times_x(c);
    t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (int i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}

constexpr crc_tables_t k_tables = make_tables();
static_assert(k_tables[0][1] == 0x7ad870c830358979ULL);

// The checksum after eight more bytes, read little-endian into w.
inline uint64_t step8(uint64_t crc, uint64_t w) {
  w ^= crc;
  return k_tables[7][w & 0xff] ^ k_tables[6][(w >> 8) & 0xff] ^ k_tables[5][(w >> 16) & 0xff] ^
         k_tables[4][(w >> 24) & 0xff] ^ k_tables[3][(w >> 32) & 0xff] ^ k_tables[2][(w >> 40) & 0xff] ^
         k_tables[1][(w >> 48) & 0xff] ^ k_tables[0][w >> 56];
}

inline uint64_t load8(const uint8_t *p) {
  uint64_t w;
  memcpy(&w, p, 8);  // little-endian host
  return w;
}

uint64_t crc_serial(uint64_t crc, const uint8_t *p, uint64_t len) {
  for (; len >= 8; p += 8, len -= 8) crc = step8(crc, load8(p));
  while (len--) crc = (crc >> 8) ^ k_tables[0][(crc ^ *p++) & 0xff];
  return crc;
}

// Polynomials modulo the CRC's, in the register's order: k_one is x^0.
constexpr uint64_t k_one = 1ull << 63;

uint64_t multiply(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  for (uint64_t m = k_one; m != 0 && a != 0; m >>= 1) {
    if (a & m) {
      product ^= b;
      a ^= m;
    }
    b = times_x(b);
  }
  return product;
}

// x^(8 n): what a checksum is multiplied by when n zero bytes follow.
uint64_t x_to_bytes(uint64_t n) {
  uint64_t result = k_one, power = k_one >> 8;  // x^8
  for (; n != 0; n >>= 1) {
    if (n & 1) result = multiply(result, power);
    power = multiply(power, power);
  }
  return result;
}

// Long inputs are taken as four parts at once, each with its own running
// checksum (the table lookups of one part wait on its previous step, those
// of four parts overlap), then joined: with no initial or final xor the
// checksum is linear, so that of a || b is that of a times x^(8 |b|), plus
// that of b.
constexpr uint64_t k_parallel_min = 4096;

uint64_t crc_tables(uint64_t crc, const uint8_t *p, uint64_t len) {
  if (len < k_parallel_min) return crc_serial(crc, p, len);
  const uint64_t part = (len / 4) & ~(uint64_t)7;
  const uint8_t *p1 = p + part, *p2 = p1 + part, *p3 = p2 + part;
  uint64_t c0 = crc, c1 = 0, c2 = 0, c3 = 0;
  for (uint64_t i = 0; i < part; i += 8) {
    c0 = step8(c0, load8(p + i));
    c1 = step8(c1, load8(p1 + i));
    c2 = step8(c2, load8(p2 + i));
    c3 = step8(c3, load8(p3 + i));
  }
  const uint64_t shift = x_to_bytes(part);
  crc = multiply(multiply(multiply(c0, shift) ^ c1, shift) ^ c2, shift) ^ c3;
  return crc_serial(crc, p3 + part, len - 4 * part);
}

#if defined(__x86_64__)

// Folding with the carry-less multiply. Sixteen bytes loaded little-endian
// are a polynomial T of degree < 128 in the register's order: the low half H
// holds the terms x^127..x^64, the high half L x^63..x^0. Moving T on by d
// bits, T x^d = H x^(d+64) + L x^d, keeps its checksum when each power is
// replaced by its remainder; the product of two words in the register's
// order comes out one degree low (bit k is the coefficient of x^(126-k)),
// which the constants x^(d+63) and x^(d-1) make up for.
constexpr uint64_t x_to_bits(unsigned n) {
  uint64_t r = k_one;
  for (unsigned i = 0; i < n; i++) r = times_x(r);
  return r;
}

struct fold_t {
  uint64_t high, low;  // for H, for L
};
constexpr fold_t k_fold128 = {x_to_bits(128 + 63), x_to_bits(128 - 1)};
constexpr fold_t k_fold512 = {x_to_bits(512 + 63), x_to_bits(512 - 1)};
static_assert(x_to_bits(8) == (k_one >> 8), "x_to_bits counts in the register's order");

// Below this the tables are as fast (the set-up and the final sixteen bytes
// cost what a few table steps do).
constexpr uint64_t k_fold_min = 128;

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i t, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(t, k, 0x00), _mm_clmulepi64_si128(t, k, 0x11)), next);
}

__attribute__((target("pclmul,sse2"))) uint64_t crc_folded(uint64_t crc, const uint8_t *p, uint64_t len) {
  const __m128i k128 = _mm_set_epi64x((long long)k_fold128.low, (long long)k_fold128.high);
  const __m128i k512 = _mm_set_epi64x((long long)k_fold512.low, (long long)k_fold512.high);
  auto load = [](const uint8_t *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); };
  // The running checksum joins the first eight bytes: crc x^(8 len) plus
  // the checksum of the bytes is that of the bytes with crc added to their
  // highest 64 terms.
  __m128i t0 = _mm_xor_si128(load(p), _mm_cvtsi64_si128((long long)crc));
  __m128i t1 = load(p + 16), t2 = load(p + 32), t3 = load(p + 48);
  p += 64;
  len -= 64;
  for (; len >= 64; p += 64, len -= 64) {
    t0 = fold(t0, k512, load(p));
    t1 = fold(t1, k512, load(p + 16));
    t2 = fold(t2, k512, load(p + 32));
    t3 = fold(t3, k512, load(p + 48));
  }
  __m128i t = fold(fold(fold(t0, k128, t1), k128, t2), k128, t3);
  for (; len >= 16; p += 16, len -= 16) t = fold(t, k128, load(p));
  // What is left is the checksum of T's sixteen bytes, then of the rest.
  uint8_t last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(last), t);
  return crc_serial(crc_serial(0, last, 16), p, len);
}

const bool k_has_clmul = qv_cpu__has_clmul();

#endif

}  // namespace

extern "C" uint64_t qv_common__crc64(uint64_t crc, const void *bytes, uint64_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
#if defined(__x86_64__)
  if (len >= k_fold_min && k_has_clmul) return crc_folded(crc, p, len);
#endif
  return crc_tables(crc, p, len);
}

extern "C" uint64_t qv_common__crc64_portable(uint64_t crc, const void *bytes, uint64_t len) {
  return crc_tables(crc, static_cast<const uint8_t *>(bytes), len);
}
