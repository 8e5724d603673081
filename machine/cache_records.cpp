// Resolves in blocks that the cache does not hold, answered from their
// stored records. Once the cache is full, every block loaded for a lookup
// evicts another, and a block loaded for one lookup in a series many times
// the size of the cache is mostly evicted before the next lookup in it: the
// lookup then pays for decoding and building the whole block. Instead, a
// record of plain values gets a small index (record_index.h) on its first
// such lookup, and the lookups after it decode a few keys and payloads of
// the record. A block looked up this way twice within a short while is
// loaded after all, so that blocks in steady use still come into the cache.
//
// The indexes sit in sets of four by block id, the least recently used of a
// set giving way unless it is in recent use (a lookup then makes an index
// for itself alone); they and the list of recent ids take a small share of
// what the limit leaves for blocks, counted like any allocation. An index is
// dropped when its record is written or removed, and all are when the cache
// is emptied. Read-write calls use them too: a record an index is made from
// in such a call may be one the call itself wrote, which is gone again if
// the call's transaction does not commit; the indexes made in a read-write
// transaction are therefore all dropped once it has ended, whatever its end.
#include <cstring>

#include "machine/record_index.h"
#include "machine/store.h"
#include "qv/cache.h"
#include "qv/machine.h"
#include "qv/memory.h"

namespace {

constexpr uint32_t kWays = 4;

// A record that gets no index keeps one with record_bytes 0, so that it is
// not read again before its block is loaded.
struct record_set_t {
  uint64_t id[kWays];     // 0: no index
  uint64_t print[kWays];  // fingerprint of the record indexed
  uint32_t used[kWays];   // tick of the last use
  uint32_t tick;
};

constexpr uint64_t kIndexShare = 4;  // at most 1/4 of what the limit leaves for blocks
constexpr uint64_t kSetsMin = 4, kSetsMax = 1u << 14;
// An index used within this many lookups in its set does not give way.
constexpr uint32_t kStale = 64;

inline uint64_t mix(uint64_t id) {
  uint64_t k = id;
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  return k;
}

inline uint64_t floor_pow2(uint64_t n) { return n == 0 ? 0 : 1ull << (63 - __builtin_clzll(n)); }

inline uint64_t sets_of(const qv_cache_t *c) { return c->record_sets != nullptr ? c->record_set_mask + 1 : 0; }
inline uint64_t set_bytes(uint64_t sets) { return sets * sizeof(record_set_t); }
inline uint64_t index_bytes(uint64_t sets) { return sets * kWays * sizeof(qv_record_index_t); }
inline uint64_t lately_bytes(const qv_cache_t *c) { return (c->lately_mask + 1) * sizeof(uint64_t); }

// Cheap check that an index still fits the record: its length, header and
// last bytes.
uint64_t fingerprint(const uint8_t *rec, uint32_t len) {
  uint64_t a = 0, b = 0, z = 0;
  if (len >= 16) {
    memcpy(&a, rec, 8);
    memcpy(&b, rec + 8, 8);
    memcpy(&z, rec + len - 8, 8);
  }
  return mix(a ^ mix(b ^ mix(z ^ len)));
}

bool make_tables(qv_cache_t *c) {
  const uint64_t block_bytes = sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(QV_BLOCK_CLASS_MAX);
  // What the limit leaves for cached blocks besides the thread's other memory.
  int64_t counted = qv_tls_malloc_counter;
  uint64_t other = counted > 0 && (uint64_t)counted > c->held ? (uint64_t)counted - c->held : 0;
  uint64_t room = c->limit > other ? c->limit - other : 0;
  if (room < c->floor) room = c->floor;
  uint64_t sets = floor_pow2(room / kIndexShare / (kWays * sizeof(qv_record_index_t) + sizeof(record_set_t)));
  if (sets < kSetsMin) sets = kSetsMin;
  if (sets > kSetsMax) sets = kSetsMax;
  // Recent ids: a sixteenth of the blocks the limit holds. Over a series
  // much larger than the cache, where a block loaded is rarely looked up
  // again before it is evicted, few are loaded; a block in steady use is
  // loaded within some twenty lookups.
  uint64_t lately = floor_pow2(c->limit / block_bytes / 16);
  if (lately < 16) lately = 16;
  if (lately > (1u << 16)) lately = 1u << 16;
  void *s = qv_calloc_tls(set_bytes(sets));
  void *x = qv_malloc_tls(index_bytes(sets));
  uint64_t *l = (uint64_t *)qv_calloc_tls(lately * sizeof(uint64_t));
  if (s == nullptr || x == nullptr || l == nullptr) {
    if (s != nullptr) qv_free_tls(s, set_bytes(sets));
    if (x != nullptr) qv_free_tls(x, index_bytes(sets));
    if (l != nullptr) qv_free_tls(l, lately * sizeof(uint64_t));
    return false;
  }
  c->record_sets = s;
  c->record_indexes = x;
  c->record_set_mask = sets - 1;
  c->lately = l;
  c->lately_mask = lately - 1;
  return true;
}

// Whether the record of `id` is known to get no index (until it is written
// again), so that it need not be read before the block is loaded.
bool known_unindexed(const qv_cache_t *c, uint64_t id) {
  const uint64_t at = mix(id) & c->record_set_mask;
  const record_set_t *set = (const record_set_t *)c->record_sets + at;
  const qv_record_index_t *slots = (const qv_record_index_t *)c->record_indexes + at * kWays;
  for (uint32_t w = 0; w < kWays; w++)
    if (set->id[w] == id && slots[w].record_bytes == 0) return true;
  return false;
}

// The index of record `id` (`rec`, `len` bytes), made now when the cache
// has none; null when the record gets none. When every way of the set holds
// an index in recent use, none gives way: the record gets an index in `once`
// for this lookup alone, so that a series with more leaves than the indexes
// cover does not make them over and over.
const qv_record_index_t *index_of(qv_machine_t *m, uint64_t id, const uint8_t *rec, uint32_t len,
                                  qv_record_index_t *once) {
  qv_cache_t *c = &m->cache;
  const uint64_t at = mix(id) & c->record_set_mask;
  record_set_t *set = (record_set_t *)c->record_sets + at;
  qv_record_index_t *slots = (qv_record_index_t *)c->record_indexes + at * kWays;
  const uint64_t print = fingerprint(rec, len);
  uint32_t tick = ++set->tick;
  uint32_t way = kWays;
  for (uint32_t w = 0; w < kWays; w++) {
    if (set->id[w] != id) continue;
    if (set->print[w] == print) {
      set->used[w] = tick;
      return slots[w].record_bytes != 0 ? &slots[w] : nullptr;
    }
    way = w;  // the record changed: made again in place
  }
  qv_block_columns_t cols{m->codec.keys, m->codec.tags, m->codec.values, m->codec.counts};
  if (way == kWays) {
    // An empty way, else the least recently used.
    way = 0;
    for (uint32_t w = 0; w < kWays; w++) {
      if (set->id[w] == 0) {
        way = w;
        break;
      }
      if (tick - set->used[w] > tick - set->used[way]) way = w;
    }
    if (set->id[way] != 0 && tick - set->used[way] <= kStale)
      return qv_record_index__make(rec, len, &cols, false, once) ? once : nullptr;
  }
  qv_record_index_t *ix = &slots[way];
  if (!qv_record_index__make(rec, len, &cols, true, ix)) ix->record_bytes = 0;
  set->id[way] = id;
  set->print[way] = print;
  set->used[way] = tick;
  return ix->record_bytes != 0 ? ix : nullptr;
}

}  // namespace

extern "C" {

bool qv_sbi_lookup_record(qv_sbi_cursor_t *cursor, uint64_t id, uint64_t key, qv_sbi_entry_t *out) {
  qv_machine_t *m = cursor->machine;
  qv_cache_t *c = &m->cache;
  qv_store_t *st = &m->store;
  if (st->read_txn == nullptr || id == 0) return false;
  // While the cache has room for the block it is loaded: that evicts none.
  // Room is taken to end where eviction stops (at 4/5 of the limit), else
  // every block loaded after a batch of evictions would start another.
  const uint64_t block_bytes = sizeof(qv_block_t) + QV_BLOCK_PAYLOAD_BYTES(QV_BLOCK_CLASS_MAX);
  int64_t used = qv_tls_malloc_counter;
  if (used <= 0 || ((uint64_t)used + block_bytes) / 4 * 5 <= c->limit) return false;
  if (qv_cache_map__get(c, id) != nullptr) return false;
  if (c->record_sets == nullptr && !make_tables(c)) return false;
  // What was learnt in a read-write transaction that has ended since may
  // describe records it wrote and did not commit.
  const uint64_t write = st->write_txn != nullptr ? st->writes_begun : 0;
  if (c->record_write != 0 && c->record_write != write) qv_cache__forget_records(c, false);
  if (write != 0) c->record_write = write;
  // Looked up lately too: loaded.
  uint64_t *recent = &c->lately[mix(id) & c->lately_mask];
  if (*recent == id) {
    *recent = 0;
    return false;
  }
  *recent = id;
  if (known_unindexed(c, id)) return false;
  qv_buffer_t view{};
  if (qv_store__read(st, id, &view) != QV_STORE_FOUND) return false;
  qv_record_index_t once;
  const qv_record_index_t *ix = index_of(m, id, view.data, view.capacity, &once);
  return ix != nullptr && qv_record_index__at_or_before(view.data, view.capacity, ix, key, m->codec.values, out);
}

void qv_cache__forget_record(qv_cache_t *cache, uint64_t id) {
  if (cache->record_sets == nullptr) return;
  record_set_t *set = (record_set_t *)cache->record_sets + (mix(id) & cache->record_set_mask);
  for (uint32_t w = 0; w < kWays; w++)
    if (set->id[w] == id) set->id[w] = 0;
  uint64_t *recent = &cache->lately[mix(id) & cache->lately_mask];
  if (*recent == id) *recent = 0;
}

void qv_cache__forget_records(qv_cache_t *cache, bool release) {
  if (cache->record_sets == nullptr) return;
  const uint64_t sets = sets_of(cache);
  cache->record_write = 0;
  if (!release) {
    memset(cache->record_sets, 0, set_bytes(sets));
    memset(cache->lately, 0, lately_bytes(cache));
    return;
  }
  qv_free_tls(cache->record_sets, set_bytes(sets));
  qv_free_tls(cache->record_indexes, index_bytes(sets));
  qv_free_tls(cache->lately, lately_bytes(cache));
  cache->record_sets = nullptr;
  cache->record_indexes = nullptr;
  cache->record_set_mask = 0;
  cache->lately = nullptr;
  cache->lately_mask = 0;
}

}  // extern "C"
