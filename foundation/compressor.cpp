#include "foundation/compressor.h"

#include <array>

// The stream fills each byte from bit 0 upwards while every field is written
// most significant bit first. Reversing the bits of each byte turns that into
// a plain MSB-first stream, which both loops below work on through a 64-bit
// accumulator instead of one bit at a time.

namespace {

constexpr std::array<uint8_t, 256> make_rev8() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; i++) {
    uint8_t r = 0;
    for (int b = 0; b < 8; b++)
      if (i & (1 << b)) r |= (uint8_t)(0x80 >> b);
    t[i] = r;
  }
  return t;
}

constexpr std::array<uint8_t, 256> k_rev8 = make_rev8();

// A window reused for an XOR that would carry more than this many bits
// beyond the XOR's meaningful span is abandoned for a new one.
constexpr int k_window_slack = 17;

struct bit_writer_t {
  uint8_t *out;
  uint64_t acc;  // pending bits, MSB-aligned
  int nbits;     // always below 8 between puts

  // w <= 32
  inline void put(uint64_t v, int w) {
    acc |= v << (64 - nbits - w);
    nbits += w;
    while (nbits >= 8) {
      *out++ = k_rev8[acc >> 56];
      acc <<= 8;
      nbits -= 8;
    }
  }

  // w in 1..64
  inline void put_wide(uint64_t v, int w) {
    if (w > 32) {
      put(v >> 32, w - 32);
      put(v & 0xffffffffULL, 32);
    } else {
      put(v & (~0ULL >> (64 - w)), w);
    }
  }
};

struct bit_reader_t {
  const uint8_t *in;
  const uint8_t *end;
  uint64_t acc;  // unread bits, MSB-aligned
  int nbits;

  inline void refill() {
    while (nbits <= 56 && in < end) {
      acc |= (uint64_t)k_rev8[*in++] << (56 - nbits);
      nbits += 8;
    }
  }

  // w in 1..32; false when the input ends first
  inline bool get(int w, uint64_t *v) {
    if (nbits < w) {
      refill();
      if (nbits < w) return false;
    }
    *v = acc >> (64 - w);
    acc <<= w;
    nbits -= w;
    return true;
  }

  // w in 1..64
  inline bool get_wide(int w, uint64_t *v) {
    if (w <= 32) return get(w, v);
    uint64_t hi, lo;
    if (!get(w - 32, &hi) || !get(32, &lo)) return false;
    *v = (hi << 32) | lo;
    return true;
  }
};

}  // namespace

extern "C" uint32_t qv_compressor__encode(const uint64_t *values, uint32_t n, uint8_t *out) {
  out[0] = 0;
  if (n == 0) return 0;
  bit_writer_t w{out, 0, 0};
  uint64_t prev = 0;
  int lead = 64, trail = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t v = values[i];
    uint64_t x = prev ^ v;
    prev = v;
    if (x == 0) {
      w.put(0, 1);
      continue;
    }
    int h = __builtin_clzll(x);
    int t = __builtin_ctzll(x);
    if (h < lead || t < trail || trail + lead + k_window_slack < h + t) {
      int m = 63 - h - t;
      // 1, 1, h (6 bits), m (6 bits)
      w.put((uint64_t)(0x3u << 12) | ((uint64_t)h << 6) | (uint64_t)m, 14);
      w.put_wide(x >> t, m + 1);
      lead = h;
      trail = t;
    } else {
      w.put(0x2, 2);
      w.put_wide(x >> trail, 64 - lead - trail);
    }
  }
  uint32_t used = (uint32_t)(w.out - out);
  // The partly filled last byte, or a cleared byte after a stream that ends
  // on a byte boundary (not counted).
  *w.out = w.nbits > 0 ? k_rev8[w.acc >> 56] : 0;
  return used + (w.nbits > 0 ? 1 : 0);
}

extern "C" uint32_t qv_compressor__decode(uint64_t *values, uint32_t n, const uint8_t *in, uint32_t in_len) {
  if (n == 0) return 0;
  bit_reader_t r{in, in + in_len, 0, 0};
  uint64_t prev = 0;
  int count = 0, shift = 0;  // no window until the first one is opened
  for (uint32_t i = 0; i < n; i++) {
    uint64_t bit;
    if (!r.get(1, &bit)) return QV_COMPRESSOR_BAD_INPUT;
    if (bit) {
      if (!r.get(1, &bit)) return QV_COMPRESSOR_BAD_INPUT;
      if (bit) {
        uint64_t hm;
        if (!r.get(12, &hm)) return QV_COMPRESSOR_BAD_INPUT;
        int h = (int)(hm >> 6), m = (int)(hm & 63);
        if (h + m > 63) return QV_COMPRESSOR_BAD_INPUT;  // window past bit 63
        count = m + 1;
        shift = 63 - h - m;
      } else if (count == 0) {
        return QV_COMPRESSOR_BAD_INPUT;  // reuse of a window never opened
      }
      uint64_t y;
      if (!r.get_wide(count, &y)) return QV_COMPRESSOR_BAD_INPUT;
      prev ^= y << shift;
    }
    values[i] = prev;
  }
  uint64_t consumed_bits = (uint64_t)(r.in - in) * 8 - (uint64_t)r.nbits;
  return (uint32_t)((consumed_bits + 7) / 8);
}
