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
      // 1, 1, h (6 bits), m (6 bits), then the XOR's m + 1 bits; in one put
      // when they fit in a word.
      uint64_t head = (uint64_t)(0x3u << 12) | ((uint64_t)h << 6) | (uint64_t)m;
      if (m + 1 <= 50) {
        w.put(head << (m + 1) | x >> t, 14 + m + 1);
      } else {
        w.put(head, 14);
        w.put(x >> t, m + 1);
      }
      lead = h;
      trail = t;
    } else {
      // The XOR lies inside the window, so it has no bits above it: 1, 0,
      // then the window's bits.
      int width = 64 - lead - trail;
      if (width <= 62) {
        w.put((uint64_t)0x2 << width | x >> trail, 2 + width);
      } else {
        w.put(0x2, 2);
        w.put(x >> trail, width);
      }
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

namespace {

// The decoder's state between values: the reader, the last value and the
// window in use (count bits, placed `shift` bits up; count stays at least 1
// so that the fast step never shifts by 64, and `opened` tells whether a
// window was ever opened).
struct decoder_t {
  bit_reader_t r;
  uint64_t prev;
  int count, shift;
  bool opened;
};

// One value the careful way: every read checked against the end of the
// input, wide values in two parts. False for a stream that is truncated or
// malformed.
inline bool step_checked(decoder_t &d) {
  bit_reader_t &r = d.r;
  // The control bits and a new window's 12 bits come from one refill.
  if (r.nbits < 14) r.refill();
  if (r.nbits < 1) return false;
  if ((int64_t)r.acc >= 0) {
    // 0: the value repeats.
    r.acc <<= 1;
    r.nbits -= 1;
    return true;
  }
  if (r.nbits < 2) return false;
  if (r.acc & (1ULL << 62)) {
    // 11: a new window, h (6 bits) and m (6 bits).
    if (r.nbits < 14) return false;
    uint64_t hm = (r.acc >> 50) & 0xfff;
    r.acc <<= 14;
    r.nbits -= 14;
    int h = (int)(hm >> 6), m = (int)(hm & 63);
    if (h + m > 63) return false;  // window past bit 63
    d.count = m + 1;
    d.shift = 63 - h - m;
    d.opened = true;
  } else {
    // 10: the last window again.
    if (!d.opened) return false;  // reuse of a window never opened
    r.acc <<= 2;
    r.nbits -= 2;
  }
  uint64_t y;
  if (!r.get_wide(d.count, &y)) return false;
  d.prev ^= y << d.shift;
  return true;
}

// Decodes values [from, to) of the stream, storing value i at
// values[i * stride]. A value that reuses the window and lies whole in the
// accumulator, the most common kind, is read on a short path; any other
// value by step_checked. False for a truncated or malformed stream.
bool decode_run(decoder_t &d, uint64_t *values, size_t stride, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; i++) {
    const int used = 2 + d.count;
    if (d.opened && (d.r.acc >> 62) == 2 && used <= d.r.nbits) {
      // 10 and the window's bits; used <= nbits < 64.
      d.prev ^= ((d.r.acc << 2) >> (64 - d.count)) << d.shift;
      d.r.acc <<= used;
      d.r.nbits -= used;
    } else if (!step_checked(d)) {
      return false;
    }
    values[i * stride] = d.prev;
  }
  return true;
}

inline uint32_t bytes_read(const decoder_t &d, const uint8_t *in) {
  uint64_t consumed_bits = (uint64_t)(d.r.in - in) * 8 - (uint64_t)d.r.nbits;
  return (uint32_t)((consumed_bits + 7) / 8);
}

// The state before the next value, as a mark.
inline qv_compressor_mark_t mark_of(const decoder_t &d, const uint8_t *in) {
  qv_compressor_mark_t k{};
  k.prev = d.prev;
  k.bit = (uint32_t)((uint64_t)(d.r.in - in) * 8 - (uint64_t)d.r.nbits);
  k.count = d.opened ? (uint8_t)d.count : 0;
  k.shift = (uint8_t)d.shift;
  return k;
}

}  // namespace

extern "C" uint32_t qv_compressor__decode(uint64_t *values, uint32_t n, const uint8_t *in, uint32_t in_len) {
  if (n == 0) return 0;
  decoder_t d{{in, in + in_len, 0, 0}, 0, 1, 0, false};
  if (!decode_run(d, values, 1, 0, n)) return QV_COMPRESSOR_BAD_INPUT;
  return bytes_read(d, in);
}

extern "C" uint32_t qv_compressor__decode_strided(uint64_t *out, uint32_t stride, uint32_t n, const uint8_t *in,
                                                  uint32_t in_len) {
  if (n == 0) return 0;
  decoder_t d{{in, in + in_len, 0, 0}, 0, 1, 0, false};
  if (!decode_run(d, out, stride, 0, n)) return QV_COMPRESSOR_BAD_INPUT;
  return bytes_read(d, in);
}

extern "C" uint32_t qv_compressor__decode_marked(uint64_t *values, uint32_t n, const uint8_t *in, uint32_t in_len,
                                                 uint32_t every, qv_compressor_mark_t *marks) {
  if (n == 0) return 0;
  if (every == 0) return QV_COMPRESSOR_BAD_INPUT;
  decoder_t d{{in, in + in_len, 0, 0}, 0, 1, 0, false};
  for (uint32_t from = 0; from < n; from += every) {
    marks[from / every] = mark_of(d, in);
    uint32_t to = n - from > every ? from + every : n;
    if (!decode_run(d, values, 1, from, to)) return QV_COMPRESSOR_BAD_INPUT;
  }
  return bytes_read(d, in);
}

extern "C" bool qv_compressor__decode_from(uint64_t *values, uint32_t n, const uint8_t *in, uint32_t in_len,
                                           const qv_compressor_mark_t *mark) {
  if (mark->count > 64 || mark->shift > 63 || (mark->count > 0 && mark->count + mark->shift > 64)) return false;
  if ((uint64_t)mark->bit > (uint64_t)in_len * 8) return false;
  decoder_t d{{in + mark->bit / 8, in + in_len, 0, 0}, mark->prev, mark->count > 0 ? mark->count : 1, mark->shift,
              mark->count > 0};
  uint32_t skip = mark->bit % 8;
  if (skip > 0) {
    d.r.refill();
    if (d.r.nbits < (int)skip) return false;
    d.r.acc <<= skip;
    d.r.nbits -= (int)skip;
  }
  return decode_run(d, values, 1, 0, n);
}
