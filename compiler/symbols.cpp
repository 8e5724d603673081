// Interned names of the program and the string-literal fragment bytes.
#include <cstring>

#include "compiler/program_alloc.h"
#include "qv/program.h"

namespace {

constexpr uint32_t kArenaReserved = 8;
constexpr uint32_t kRecordHeader = 32;

inline uint32_t record_size(uint32_t length) { return (length + 44u) & ~7u; }

inline const qv_program_symbol_t *record_at(const qv_program_t *program, uint32_t offset) {
  return reinterpret_cast<const qv_program_symbol_t *>(program->symbols.arena.data + offset);
}

inline uint32_t symbol_count(const qv_program_t *program) { return program->symbols.offsets.size / 4u; }

// Where a lookup of a name in the symbol map that did not find it stopped:
// the slot and the number of probes before it (the place of the name in
// the map), or a distance of UINT32_MAX when it went through every slot.
struct miss_t {
  uint64_t slot;
  uint32_t distance;
};

// Finds the id of a name in the symbol map: hash equal, stored length equal
// and stored bytes equal.
bool find(const qv_program_t *program, const void *bytes, uint32_t length, uint64_t hash, uint32_t *id,
          miss_t *miss) {
  const qv_program_map_t *map = &program->symbols.map;
  miss->distance = UINT32_MAX;
  if (map->capacity == 0) return false;
  const uint32_t key = length + 1u;
  uint64_t slot = hash & map->mask;
  for (uint32_t i = 0; i < map->capacity; i++) {
    const qv_program_map_entry_t *e = &map->entries[slot];
    if (e->key == 0 || ((slot - (e->hash & map->mask)) & map->mask) < i) {
      *miss = miss_t{slot, i};
      return false;
    }
    if (e->key == key && e->hash == hash) {
      const uint32_t *offsets = reinterpret_cast<const uint32_t *>(program->symbols.offsets.data);
      const qv_program_symbol_t *rec = record_at(program, offsets[e->value]);
      if (length == 0 || memcmp(rec->bytes, bytes, length) == 0) {
        *id = e->value;
        return true;
      }
    }
    slot = (slot + 1) & map->mask;
  }
  return false;
}

void add_u32(qv_buffer_t *buf, uint32_t v) {
  qv_buffer__prepare(buf, 4);
  memcpy(buf->data + buf->size, &v, 4);
  buf->size += 4;
}

}  // namespace

extern "C" {

// Each byte, taken as signed, is mixed in after a multiplication by the
// prime. Eight bytes a turn: the same steps in the same order, without a
// test and a jump between each (a loaded program hashes every name it has).
uint64_t qv_program__hash_bytes(const void *bytes, uint32_t length) {
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  const int8_t *p = static_cast<const int8_t *>(bytes);
  uint64_t h = 0xcbf29ce484222325ULL;
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8)
    for (uint32_t k = 0; k < 8; k++) h = (h * kPrime) ^ (uint64_t)(int64_t)p[i + k];
  for (; i < length; i++) h = (h * kPrime) ^ (uint64_t)(int64_t)p[i];
  return h;
}

uint32_t qv_program__encode_symbol(qv_program_t *program, const void *bytes, uint32_t length) {
  const uint64_t hash = qv_program__hash_bytes(bytes, length);
  uint32_t id = 0;
  miss_t miss;
  if (find(program, bytes, length, hash, &id, &miss)) return id;

  qv_buffer_t *arena = &program->symbols.arena;
  qv_buffer_t *offsets = &program->symbols.offsets;
  if (arena->size == 0) {
    qv_buffer__prepare(arena, kArenaReserved);
    memset(arena->data, 0, kArenaReserved);
    arena->size = kArenaReserved;
  }
  if (offsets->size == 0) add_u32(offsets, 0);

  id = symbol_count(program);
  const uint32_t size = record_size(length);
  // A whole image's names are interned one after another into room made
  // beforehand (qv_program__reserve_symbols): the test of that room is made
  // here, the call only when it runs short.
  if ((uint64_t)arena->size + size + 1 >= arena->capacity) qv_buffer__prepare(arena, size);
  const uint32_t offset = arena->size;
  uint8_t *rec = arena->data + offset;
  // The record: 16 zero bytes, the u32 length, 4 zero bytes, the u64 hash,
  // the name, a NUL, the u32 id, zero bytes up to a multiple of 8. The last
  // 8 bytes are cleared first: the name and the id written after them
  // overwrite what they share.
  memset(rec + size - 8, 0, 8);
  memset(rec, 0, 16);
  memcpy(rec + 16, &length, 4);
  memset(rec + 20, 0, 4);
  memcpy(rec + 24, &hash, 8);
  if (length != 0) memcpy(rec + kRecordHeader, bytes, length);
  rec[kRecordHeader + length] = 0;
  memcpy(rec + kRecordHeader + length + 1, &id, 4);
  arena->size += size;

  // The new name goes where its lookup stopped, unless the map grows.
  if (miss.distance == UINT32_MAX ||
      !qv_program_map__put_at(&program->symbols.map, miss.slot, miss.distance, hash, id, length + 1u))
    qv_program_map__put(&program->symbols.map, hash, id, length + 1u);
  if ((uint64_t)offsets->size + 4 + 1 >= offsets->capacity) qv_buffer__prepare(offsets, 4);
  memcpy(offsets->data + offsets->size, &offset, 4);
  offsets->size += 4;
  return id;
}

void qv_program__reserve_symbols(qv_program_t *program, uint32_t count, uint64_t bytes) {
  if (symbol_count(program) > 1 || program->symbols.map.count != 0 || count == 0) return;
  // Room for half as many again: the map is then at most about half full,
  // where each lookup and insert of the names that follow probes a slot or
  // two (at the fill that `count` alone gives, several).
  qv_program_map__prepare(&program->symbols.map, count + count / 2);
  qv_buffer_t *arena = &program->symbols.arena;
  if (arena->size == 0) {
    // Each record takes its name's bytes and at most 44 more (record_size).
    const uint64_t need = kArenaReserved + bytes + 44ull * count;
    if (need <= UINT32_MAX) qv_buffer__prepare(arena, (uint32_t)need);
  }
  if (program->symbols.offsets.size == 0 && count < UINT32_MAX / 4) qv_buffer__prepare(&program->symbols.offsets, (count + 1u) * 4u);
}

uint32_t qv_program__resolve_symbol(const qv_program_t *program, const void *bytes, uint32_t length) {
  uint32_t id = 0;
  miss_t miss;
  if (!find(program, bytes, length, qv_program__hash_bytes(bytes, length), &id, &miss)) return 0;
  return id;
}

qv_program_symbol_t *qv_program__get_symbol(const qv_program_t *program, uint32_t id) {
  const uint32_t *offsets = reinterpret_cast<const uint32_t *>(program->symbols.offsets.data);
  return reinterpret_cast<qv_program_symbol_t *>(program->symbols.arena.data + offsets[id]);
}

uint32_t qv_program__get_symbol_off(const qv_object_t *str) {
  const uint8_t *rec = reinterpret_cast<const uint8_t *>(str);
  uint32_t length;
  uint32_t id;
  memcpy(&length, rec + 16, 4);
  memcpy(&id, rec + kRecordHeader + length + 1, 4);
  return id;
}

uint32_t qv_program__encode_fragment_in(qv_buffer_t *fragments, qv_program_map_t *map, const void *bytes,
                                        uint32_t length) {
  if (length == 0) return fragments->size;
  const uint64_t hash = qv_program__hash_bytes(bytes, length);
  if (map->capacity != 0) {
    uint64_t slot = hash & map->mask;
    for (uint32_t i = 0; i < map->capacity; i++) {
      const qv_program_map_entry_t *e = &map->entries[slot];
      if (e->key == 0) break;
      if (((slot - (e->hash & map->mask)) & map->mask) < i) break;
      if (e->key == length && e->hash == hash && memcmp(fragments->data + e->value, bytes, length) == 0)
        return e->value;
      slot = (slot + 1) & map->mask;
    }
  }
  const uint32_t offset = fragments->size;
  qv_buffer__prepare(fragments, length);
  memcpy(fragments->data + offset, bytes, length);
  fragments->size += length;
  qv_program_map__put(map, hash, offset, length);
  return offset;
}

}  // extern "C"
