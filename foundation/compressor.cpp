#include "foundation/compressor.h"

#include <string.h>

// The stream fills each byte from bit 0 upwards while every field is written
// most significant bit first. Reversing the bits of each byte turns that into
// a plain MSB-first stream, which both loops below work on through a 64-bit
// accumulator that takes or gives eight bytes at a time (fewer at the end of
// the reader's input).

namespace {

// Reverses the bits inside each byte of x.
inline uint64_t rev_bits_in_bytes(uint64_t x) {
  x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
  x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
  x = ((x >> 4) & 0x0f0f0f0f0f0f0f0fULL) | ((x & 0x0f0f0f0f0f0f0f0fULL) << 4);
  return x;
}

inline uint8_t rev8(uint64_t b) { return (uint8_t)rev_bits_in_bytes(b & 0xff); }

// A window reused for an XOR that would carry more than this many bits
// beyond the XOR's meaningful span is abandoned for a new one.
constexpr int k_window_slack = 17;

struct bit_writer_t {
  uint8_t *out;
  uint64_t acc;  // pending bits, MSB-aligned
  int nbits;     // 0..63 between puts

  // w in 1..64, v below 2^w
  inline void put(uint64_t v, int w) {
    int room = 64 - nbits;
    if (w < room) {
      acc |= v << (room - w);
      nbits += w;
      return;
    }
    // The top `room` bits of v complete the accumulator, which goes out as
    // eight whole bytes; the rest of v starts the next one.
    int rest = w - room;
    acc |= v >> rest;
    uint64_t word = __builtin_bswap64(rev_bits_in_bytes(acc));
    memcpy(out, &word, 8);
    out += 8;
    acc = rest > 0 ? v << (64 - rest) : 0;
    nbits = rest;
  }
};

struct bit_reader_t {
  const uint8_t *in;
  const uint8_t *end;
  uint64_t acc;  // unread bits, MSB-aligned; below them possibly the next bits of the stream
  int nbits;

  // Tops the accumulator up to at least 56 bits, or to all that is left:
  // eight bytes at a time, fewer at the end of the input.
  inline void refill() {
    size_t left = (size_t)(end - in);
    uint64_t word = 0;
    if (left >= 8) {
      memcpy(&word, in, 8);
    } else {
      for (size_t k = 0; k < left; k++) word |= (uint64_t)in[k] << (8 * k);
    }
    word = rev_bits_in_bytes(__builtin_bswap64(word));
    // Bits already present below nbits are the same stream bits again.
    acc |= word >> nbits;
    size_t take = (size_t)(63 - nbits) >> 3;
    if (take > left) take = left;
    in += take;
    nbits += 8 * (int)take;
  }

  // w in 1..56; false when the input ends first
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
    if (w <= 56) return get(w, v);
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
      w.put(x >> t, m + 1);
      lead = h;
      trail = t;
    } else {
      // The XOR lies inside the window, so it has no bits above it.
      w.put(0x2, 2);
      w.put(x >> trail, 64 - lead - trail);
    }
  }
  // The whole bytes still pending, then the partly filled last byte, or a
  // cleared byte after a stream that ends on a byte boundary (not counted).
  while (w.nbits >= 8) {
    *w.out++ = rev8(w.acc >> 56);
    w.acc <<= 8;
    w.nbits -= 8;
  }
  uint32_t used = (uint32_t)(w.out - out);
  *w.out = w.nbits > 0 ? rev8(w.acc >> 56) : 0;
  return used + (w.nbits > 0 ? 1 : 0);
}

extern "C" uint32_t qv_compressor__decode(uint64_t *values, uint32_t n, const uint8_t *in, uint32_t in_len) {
  if (n == 0) return 0;
  bit_reader_t r{in, in + in_len, 0, 0};
  uint64_t prev = 0;
  int count = 0, shift = 0;  // no window until the first one is opened
  for (uint32_t i = 0; i < n; i++) {
    // The control bits and a new window's 12 bits come from one refill.
    if (r.nbits < 14) r.refill();
    if (r.nbits < 1) return QV_COMPRESSOR_BAD_INPUT;
    if ((int64_t)r.acc >= 0) {
      // 0: the value repeats.
      r.acc <<= 1;
      r.nbits -= 1;
      values[i] = prev;
      continue;
    }
    if (r.nbits < 2) return QV_COMPRESSOR_BAD_INPUT;
    if (r.acc & (1ULL << 62)) {
      // 11: a new window, h (6 bits) and m (6 bits).
      if (r.nbits < 14) return QV_COMPRESSOR_BAD_INPUT;
      uint64_t hm = (r.acc >> 50) & 0xfff;
      r.acc <<= 14;
      r.nbits -= 14;
      int h = (int)(hm >> 6), m = (int)(hm & 63);
      if (h + m > 63) return QV_COMPRESSOR_BAD_INPUT;  // window past bit 63
      count = m + 1;
      shift = 63 - h - m;
    } else {
      // 10: the last window again.
      if (count == 0) return QV_COMPRESSOR_BAD_INPUT;  // reuse of a window never opened
      r.acc <<= 2;
      r.nbits -= 2;
    }
    uint64_t y;
    if (!r.get_wide(count, &y)) return QV_COMPRESSOR_BAD_INPUT;
    prev ^= y << shift;
    values[i] = prev;
  }
  uint64_t consumed_bits = (uint64_t)(r.in - in) * 8 - (uint64_t)r.nbits;
  return (uint32_t)((consumed_bits + 7) / 8);
}
