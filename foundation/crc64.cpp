#include "foundation/crc64.h"

#include <array>
#include <string.h>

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

}  // namespace

extern "C" uint64_t qv_common__crc64(uint64_t crc, const void *bytes, uint64_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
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
