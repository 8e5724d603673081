// The index of a stored record of plain values, and lookups through it. The
// record is read the way the loader reads it: a record the loader would
// refuse, or one with content of another kind, gets no index.
#include "machine/record_index.h"

#include <cstring>

#include "qv/object.h"

namespace {

struct record_reader_t {
  const uint8_t *rec;
  uint32_t len;
  uint32_t at = 0;

  bool bytes(void *out, uint32_t n) {
    if (len - at < n) return false;
    memcpy(out, rec + at, n);
    at += n;
    return true;
  }
  // n values of a stream, with marks; false when it does not read cleanly.
  bool stream(uint64_t *values, uint32_t n, uint32_t every, qv_compressor_mark_t *marks, uint32_t *start) {
    *start = at;
    uint32_t used = qv_compressor__decode_marked(values, n, rec + at, len - at, every, marks);
    if (used == QV_COMPRESSOR_BAD_INPUT || used > len - at) return false;
    at += used;
    return true;
  }
};

inline bool plain_tag(uint8_t tag) { return tag != QV_OBJECT && tag != QV_ENUM && tag != QV_SYMBOL_STRING; }

constexpr uint8_t kKnownFlags = QV_BLOCK_VALUES_SAME_TAG | QV_BLOCK_VALUES_SAME_PAYLOAD | QV_BLOCK_VALUES_REGULAR_KEYS;

}  // namespace

bool qv_record_index__make(const uint8_t *rec, uint32_t len, const qv_block_columns_t *cols, bool marked,
                           qv_record_index_t *ix) {
  record_reader_t r{rec, len};
  uint8_t head[QV_BLOCK_HEADER_BYTES];
  if (!r.bytes(head, sizeof head)) return false;
  uint16_t entries, refs;
  memcpy(&entries, head + 2, 2);
  memcpy(&refs, head + 4, 2);
  const uint8_t size_class = head[0], level = head[1];
  if (size_class > QV_BLOCK_CLASS_MAX || entries > QV_BLOCK_CAPACITY(size_class) || level == 0) return false;
  // Values only, relative keys, no objects.
  if (refs != 0 || entries == 0 || (head[6] & 1) || (head[7] & 1)) return false;
  const uint32_t v = entries;
  uint8_t flags;
  if (!r.bytes(&flags, 1) || (flags & ~kKnownFlags) || !(flags & QV_BLOCK_VALUES_SAME_TAG)) return false;
  memset(ix, 0, sizeof *ix);
  ix->record_bytes = len;
  ix->entries = entries;
  ix->regular = (flags & QV_BLOCK_VALUES_REGULAR_KEYS) != 0;
  ix->same_payload = (flags & QV_BLOCK_VALUES_SAME_PAYLOAD) != 0;
  ix->marked = marked || !ix->regular;
  if (ix->regular) {
    if (!r.bytes(&ix->first, 8) || !r.bytes(&ix->step, 8)) return false;
    uint64_t span, last;
    if (v > 1 && (ix->step == 0 || __builtin_mul_overflow(ix->step, (uint64_t)(v - 1), &span) ||
                  __builtin_add_overflow(ix->first, span, &last)))
      return false;
  } else {
    if (!r.stream(cols->keys, v, QV_RECORD_EVERY, ix->marks, &ix->keys_at)) return false;
    // Strictly ascending keys, as a tree block holds them.
    uint64_t key = cols->keys[0];
    ix->mark_keys[0] = key;
    for (uint32_t i = 1; i < v; i++) {
      uint64_t next = key + cols->keys[i];
      if (next <= key) return false;
      key = next;
      if (i % QV_RECORD_EVERY == 0) ix->mark_keys[i / QV_RECORD_EVERY] = key;
    }
  }
  if (!r.bytes(&ix->tag, 1) || ix->tag > QV_SYMBOL_STRING || !plain_tag(ix->tag)) return false;
  uint16_t p;
  if (!r.bytes(&p, 2) || p != v) return false;
  if (ix->same_payload) {
    if (!r.bytes(&ix->one, 8)) return false;
  } else if (!ix->marked) {
    // The payloads are the last part of the record.
    ix->values_at = r.at;
    return r.at < len;
  } else if (!r.stream(cols->values, v, ix->regular ? QV_RECORD_EVERY_REGULAR : QV_RECORD_EVERY,
                       ix->regular ? ix->marks : ix->marks + QV_RECORD_MARKS / 2, &ix->values_at)) {
    return false;
  }
  // Nothing may follow: the loader refuses a record with bytes after its end.
  return r.at == len;
}

bool qv_record_index__at_or_before(const uint8_t *rec, uint32_t len, const qv_record_index_t *ix, uint64_t key,
                                   uint64_t *scratch, qv_sbi_entry_t *out) {
  *out = qv_sbi_entry_t{};
  if (len != ix->record_bytes) return false;
  const uint32_t v = ix->entries;
  const uint32_t E = ix->regular ? QV_RECORD_EVERY_REGULAR : QV_RECORD_EVERY;
  const qv_compressor_mark_t *value_marks = ix->regular ? ix->marks : ix->marks + QV_RECORD_MARKS / 2;
  uint64_t run[QV_RECORD_EVERY];
  uint32_t i;
  uint64_t at_key;
  if (ix->regular) {
    if (key < ix->first) return true;
    uint64_t k = v > 1 ? (key - ix->first) / ix->step : 0;
    i = k < v - 1 ? (uint32_t)k : v - 1;
    at_key = ix->first + (uint64_t)i * ix->step;
  } else {
    if (key < ix->mark_keys[0]) return true;
    // The last mark at or below the key, then the keys after it.
    uint32_t lo = 0, hi = (v + E - 1) / E - 1;
    while (lo < hi) {
      uint32_t mid = (lo + hi + 1) / 2;
      if (ix->mark_keys[mid] <= key)
        lo = mid;
      else
        hi = mid - 1;
    }
    uint32_t from = lo * E, n = v - from < E ? v - from : E;
    if (!qv_compressor__decode_from(run, n, rec + ix->keys_at, len - ix->keys_at, &ix->marks[lo])) return false;
    at_key = ix->mark_keys[lo];
    i = from;
    for (uint32_t j = 1; j < n; j++) {
      uint64_t next = at_key + run[j];
      if (next > key) break;
      at_key = next;
      i++;
    }
  }
  uint64_t payload = ix->one;
  if (!ix->same_payload && !ix->marked) {
    const qv_compressor_mark_t start{};
    if (!qv_compressor__decode_from(scratch, i + 1, rec + ix->values_at, len - ix->values_at, &start)) return false;
    payload = scratch[i];
  } else if (!ix->same_payload) {
    uint32_t m = i / E, n = i % E + 1;
    if (!qv_compressor__decode_from(run, n, rec + ix->values_at, len - ix->values_at, &value_marks[m]))
      return false;
    payload = run[n - 1];
  }
  out->key = at_key;
  out->value = payload;
  out->count = 1;
  out->tag = ix->tag;
  return true;
}
