// Inline parts of the binary value codec shared by its writers and readers:
// the stream reservation and little-endian raw words. The exported interface
// is include/qv/codec.h.
#ifndef QV_FOUNDATION_CODEC_H
#define QV_FOUNDATION_CODEC_H

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qv/buffer.h"
#include "qv/codec.h"
#include "qv/memory.h"

namespace qv_codec {

// The slow part of reserve: grows the stream until the reservation `total`
// is below the capacity. Null, the stream unchanged, when the growth cannot
// be had (or the stream would pass 4 GiB - 1 bytes); the save under way is
// then marked failed, for want of memory.
uint8_t *reserve_grown(qv_buffer_t *b, uint64_t total);

// Announces n more bytes at the cursor and grows the stream (doubling, from
// 1 MiB) until the announced total is below the capacity. Returns the cursor,
// or null when the room cannot be had: the writer then writes nothing (see
// reserve_grown). A buffer that holds bytes but no cursor yet is written
// after its `size` bytes.
inline uint8_t *reserve(qv_buffer_t *b, uint32_t n) {
  if (b->cursor == nullptr && b->data != nullptr)
    b->cursor = b->data + (b->size < b->capacity ? b->size : b->capacity);
  uint64_t total = (uint64_t)b->size + n;
  if (b->cursor != nullptr) {
    uint64_t at = (uint64_t)(b->cursor - b->data) + n;
    if (at > total) total = at;
  }
  if (__builtin_expect(total >= b->capacity, 0)) return reserve_grown(b, total);
  b->size = (uint32_t)total;
  return b->cursor;
}

inline uint8_t *put_varu64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) {
    if (v < 0x80) {
      *p++ = (uint8_t)v;
      return p;
    }
    *p++ = (uint8_t)(v | 0x80);
    v >>= 7;
  }
  *p++ = (uint8_t)v;  // the top 8 bits, whole
  return p;
}

inline uint8_t *put_varu32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    if (v < 0x80) {
      *p++ = (uint8_t)v;
      return p;
    }
    *p++ = (uint8_t)(v | 0x80);
    v >>= 7;
  }
  *p++ = (uint8_t)v;  // the top 4 bits
  return p;
}

// Raw words are little-endian: on a little-endian host one unaligned copy,
// elsewhere byte by byte.
inline uint8_t *put_u64le(uint8_t *p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
  }
  return p + 8;
}

inline uint64_t get_u64le(const uint8_t *p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(&v, p, 8);
  } else {
    for (int i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i);
  }
  return v;
}

// Checked varint reads between p and end; p advances only on success.
inline bool get_varu64(const uint8_t *&p, const uint8_t *end, uint64_t &out) {
  const uint8_t *q = p;
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) {
    if (q >= end) return false;
    uint8_t b = *q++;
    v |= (uint64_t)(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      p = q;
      return true;
    }
  }
  if (q >= end) return false;
  v |= (uint64_t)*q++ << 56;
  out = v;
  p = q;
  return true;
}

inline bool get_varu32(const uint8_t *&p, const uint8_t *end, uint32_t &out) {
  const uint8_t *q = p;
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    if (q >= end) return false;
    uint8_t b = *q++;
    v |= (uint32_t)(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      p = q;
      return true;
    }
  }
  if (q >= end || *q > 0x0f) return false;  // the fifth byte holds 4 bits only
  v |= (uint32_t)*q++ << 28;
  out = v;
  p = q;
  return true;
}

// Writes `obj`, a plain object, with its type's current layout into `out`
// (the bytes its save hook gives, with no record of an older layout in
// place of any object it holds), leaving the thread's save state as it
// was, for comparison with another such writing: a field that is not
// nullable and holds null (its stored value was left out when it was
// read) is written as nothing, and the places of such fields follow the
// bytes. False when it cannot be written whole otherwise.
bool encode_current(qv_object_t *obj, const qv_program_t *prog, std::vector<uint8_t> &out);

}  // namespace qv_codec

#endif
