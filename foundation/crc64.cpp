#include "foundation/crc64.h"

#include <array>
#include <string.h>

namespace {

constexpr uint64_t k_poly = 0x95ac9329ac4bc9b5ULL;

// tables[0] is the classic byte table; tables[k][i] is the checksum of byte
// i followed by k zero bytes, which lets the loop take eight bytes per step.
using crc_tables_t = std::array<std::array<uint64_t, 256>, 8>;

constexpr crc_tables_t make_tables() {
  crc_tables_t t{};
  for (uint64_t i = 0; i < 256; i++) {
    uint64_t c = i;
    for (int b = 0; b < 8; b++) c = (c & 1) ? (c >> 1) ^ k_poly : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (int i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}

constexpr crc_tables_t k_tables = make_tables();
static_assert(k_tables[0][1] == 0x7ad870c830358979ULL);

}  // namespace

extern "C" uint64_t qv_common__crc64(uint64_t crc, const void *bytes, uint64_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  while (len >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);  // little-endian host
    w ^= crc;
    crc = k_tables[7][w & 0xff] ^ k_tables[6][(w >> 8) & 0xff] ^ k_tables[5][(w >> 16) & 0xff] ^
          k_tables[4][(w >> 24) & 0xff] ^ k_tables[3][(w >> 32) & 0xff] ^
          k_tables[2][(w >> 40) & 0xff] ^ k_tables[1][(w >> 48) & 0xff] ^ k_tables[0][w >> 56];
    p += 8;
    len -= 8;
  }
  while (len--) crc = (crc >> 8) ^ k_tables[0][(crc ^ *p++) & 0xff];
  return crc;
}
