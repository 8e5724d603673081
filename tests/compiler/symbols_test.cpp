// Interned symbols, the program map and fragment bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "qv/memory.h"
#include "qv/program.h"

namespace {

// Owns one program and finalizes it at scope end, so a failed ASSERT that leaves a test early
// still releases it. intern passes the length along, so an empty name or one with odd bytes goes
// in as it is.
struct Program {
  qv_program_t p{};
  ~Program() { qv_program__finalize(&p); }
  uint32_t intern(const std::string &s) { return qv_program__encode_symbol(&p, s.data(), (uint32_t)s.size()); }
};

// Owns a bare map, for tests that work on it without a program. The destructor frees the entries,
// which the allocation count test relies on.
struct Map {
  qv_program_map_t m{};
  ~Map() { qv_program_map__free(&m); }
};

// Offset basis of 64-bit FNV-1: the hash before the first byte, and so also the hash of the empty
// name.
constexpr uint64_t kBasis = 0xcbf29ce484222325ULL;
// The 64-bit FNV prime. Each byte multiplies by it, modulo 2^64, before the xor.
constexpr uint64_t kPrime = 0x100000001b3ULL;

TEST(SymbolHash, MatchesPublishedFnv1Vectors) {
  EXPECT_EQ(qv_program__hash_bytes("", 0), kBasis);
  // FNV-1 (multiply, then xor), not FNV-1a.
  EXPECT_EQ(qv_program__hash_bytes("a", 1), 0xaf63bd4c8601b7beULL);
  EXPECT_EQ(qv_program__hash_bytes("foobar", 6), 0x340d8765a4dda9c2ULL);
}

// Bytes count as signed: 0x80 is -128 and widens to 0xffffffffffffff80, so the xor flips the upper
// 56 bits too. Names with bytes below 0x80 hash the same either way, so plain ASCII tests can't
// tell the difference.
TEST(SymbolHash, HighBytesAreSignExtended) {
  const char high[] = {(char)0x80};
  const char top[] = {(char)0xff};
  EXPECT_EQ(qv_program__hash_bytes(high, 1), (kBasis * kPrime) ^ 0xffffffffffffff80ULL);
  EXPECT_NE(qv_program__hash_bytes(high, 1), (kBasis * kPrime) ^ 0x80ULL);
  EXPECT_EQ(qv_program__hash_bytes(top, 1), (kBasis * kPrime) ^ 0xffffffffffffffffULL);
}

// Names of every length up to a few turns of eight bytes, and at every
// offset of the buffer, hash as the byte-at-a-time definition does: the
// eight-byte turns and the bytes after them, high bytes included.
TEST(SymbolHash, LongNamesMatchTheByteByByteDefinition) {
  uint8_t buf[64];
  // The odd factor makes all 64 bytes different, and high bytes turn up early: the second is 37 +
  // 0x71 = 0x96.
  for (uint32_t i = 0; i < sizeof buf; i++) buf[i] = (uint8_t)(i * 37 + 0x71);
  for (uint32_t start = 0; start < 8; start++) {
    for (uint32_t len = 0; len + start <= sizeof buf; len++) {
      uint64_t h = kBasis;
      // The casts go through int8_t and int64_t to get the sign extension; a direct cast from
      // uint8_t would fill with zeros.
      for (uint32_t i = 0; i < len; i++) h = (h * kPrime) ^ (uint64_t)(int64_t)(int8_t)buf[start + i];
      EXPECT_EQ(qv_program__hash_bytes(buf + start, len), h) << "start " << start << ", length " << len;
    }
  }
}

TEST(Symbols, FirstNameGetsIdOneAndReinterningChangesNothing) {
  Program prog;
  EXPECT_EQ(prog.intern("alpha"), 1u);
  EXPECT_EQ(prog.intern("beta"), 2u);
  // Kept to show that a name met again adds no bytes to the arena.
  const uint32_t arena = prog.p.symbols.arena.size;
  EXPECT_EQ(prog.intern("alpha"), 1u);
  EXPECT_EQ(prog.p.symbols.arena.size, arena);
  // The size is in bytes, four per entry: two names plus entry 0, which belongs to no symbol since
  // ids start at 1.
  EXPECT_EQ(prog.p.symbols.offsets.size, 3u * 4u);
}

TEST(Symbols, RecordHasTheShapeOfAString) {
  Program prog;
  const std::string name = "hello_world";
  const uint32_t id = prog.intern(name);
  const qv_program_symbol_t *rec = qv_program__get_symbol(&prog.p, id);
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(rec);
  const uint32_t offset = (uint32_t)(raw - prog.p.symbols.arena.data);
  EXPECT_EQ(offset, 8u);  // the first 8 bytes of the arena hold no record
  EXPECT_EQ(offset % 8, 0u);
  EXPECT_EQ(rec->header.owner, nullptr);
  EXPECT_EQ(rec->header.refcount, 0u);
  EXPECT_EQ(rec->header.type, 0u);
  EXPECT_EQ(rec->length, name.size());
  EXPECT_EQ(rec->hash, qv_program__hash_bytes(name.data(), (uint32_t)name.size()));
  EXPECT_EQ(std::string(rec->bytes, rec->length), name);
  EXPECT_EQ(rec->bytes[name.size()], '\0');
  uint32_t stored_id;
  // The name starts at byte 32, its closing zero is at 43 and the id follows at 44. The position
  // moves with the length, so it need not be aligned and is read with memcpy.
  memcpy(&stored_id, raw + 33 + name.size(), 4);
  EXPECT_EQ(stored_id, id);
  EXPECT_EQ(qv_program__get_symbol_off(&rec->header), id);
  // (11 + 44) & ~7 = 48 bytes for the record.
  EXPECT_EQ(prog.p.symbols.arena.size, 8u + 48u);
}

TEST(Symbols, RecordSizesFollowTheLength) {
  Program prog;
  uint32_t expected_end = 8;
  for (uint32_t len = 0; len < 20; len++) {
    // An arena that was never used has size 0, but its first record still goes to offset 8.
    const uint32_t before = prog.p.symbols.arena.size == 0 ? 8 : prog.p.symbols.arena.size;
    const uint32_t id = prog.intern(std::string(len, 'x'));
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(qv_program__get_symbol(&prog.p, id));
    EXPECT_EQ((uint32_t)(rec - prog.p.symbols.arena.data), before);
    // 32 bytes before the name, one closing zero and four for the id make 37, rounded up to a
    // multiple of 8. Length 3 gives exactly 40, length 4 gives 41 and so 48.
    expected_end = before + ((37 + len + 7) & ~7u);
    EXPECT_EQ(prog.p.symbols.arena.size, expected_end) << "length " << len;
  }
}

// Every byte of a record is written, whatever the arena held before: the
// room reserved for a whole image's names is filled with other bytes here.
TEST(Symbols, RecordsAreWrittenWholeIntoReservedRoom) {
  Program prog;
  // Room for 20 names of lengths 0 to 19, which add up to 190 bytes.
  qv_program__reserve_symbols(&prog.p, 20, 20 * 19 / 2);
  qv_buffer_t *arena = &prog.p.symbols.arena;
  // 44 is 37 plus at most 7 bytes of padding, so 8 + 880 + 190 = 1078 covers the worst case. The
  // fill below works only if the arena needn't grow while the names go in.
  ASSERT_GT(arena->capacity, 8u + 20u * 44u + 20u * 19u / 2u);
  // Any byte that interning leaves out keeps the value 0xab and fails one of the zero checks
  // below.
  memset(arena->data, 0xab, arena->capacity);
  for (uint32_t len = 0; len < 20; len++) {
    const std::string name(len, (char)('a' + len));
    const uint32_t id = prog.intern(name);
    const uint8_t *rec = reinterpret_cast<const uint8_t *>(qv_program__get_symbol(&prog.p, id));
    const uint32_t size = (37 + len + 7) & ~7u;
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(rec[i], 0) << "length " << len << ", header byte " << i;
    uint32_t stored_length, stored_id;
    uint64_t stored_hash;
    memcpy(&stored_length, rec + 16, 4);
    memcpy(&stored_hash, rec + 24, 8);
    memcpy(&stored_id, rec + 33 + len, 4);
    EXPECT_EQ(stored_length, len);
    // These four bytes are the gap between the 32-bit length and the hash, which is aligned to 8.
    for (uint32_t i = 20; i < 24; i++) EXPECT_EQ(rec[i], 0) << "length " << len << ", byte " << i;
    EXPECT_EQ(stored_hash, qv_program__hash_bytes(name.data(), len));
    EXPECT_EQ(memcmp(rec + 32, name.data(), len), 0);
    EXPECT_EQ(rec[32 + len], 0);
    EXPECT_EQ(stored_id, id);
    // For length 0 the id ends at byte 36 and the record at 40, so bytes 37 to 39 are padding.
    for (uint32_t i = 37 + len; i < size; i++) EXPECT_EQ(rec[i], 0) << "length " << len << ", padding byte " << i;
    EXPECT_EQ(qv_program__resolve_symbol(&prog.p, name.data(), len), id);
  }
}

TEST(Symbols, EmptyNameHasItsOwnRecordAndKeyOne) {
  Program prog;
  prog.intern("x");
  const uint32_t before = prog.p.symbols.arena.size;
  const uint32_t id = prog.intern("");
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(prog.p.symbols.arena.size - before, 40u);
  EXPECT_EQ(prog.intern(""), id);
  EXPECT_EQ(qv_program__resolve_symbol(&prog.p, "", 0), id);
  uint32_t value = 0;
  // A symbol's map key is its length plus one. The empty name therefore has key 1 and not 0, a key
  // the map refuses.
  EXPECT_TRUE(qv_program_map__get_key(&prog.p.symbols.map, 1, kBasis, &value));
  EXPECT_EQ(value, id);
}

TEST(Symbols, ResolveNeverAdds) {
  Program prog;
  EXPECT_EQ(qv_program__resolve_symbol(&prog.p, "nope", 4), 0u);
  prog.intern("name");
  // "nope" and "name" have the same length and so the same key, 5; the hash has to keep them
  // apart.
  EXPECT_EQ(qv_program__resolve_symbol(&prog.p, "nope", 4), 0u);
  EXPECT_EQ(qv_program__resolve_symbol(&prog.p, "nam", 3), 0u);
  EXPECT_EQ(qv_program__resolve_symbol(&prog.p, "name", 4), 1u);
  EXPECT_EQ(prog.p.symbols.offsets.size, 2u * 4u);
}

TEST(Symbols, ManyNamesStayFindableAcrossGrowth) {
  Program prog;
  for (int i = 0; i < 2000; i++) ASSERT_EQ(prog.intern("sym" + std::to_string(i)), (uint32_t)i + 1);
  for (int i = 0; i < 2000; i++) {
    const std::string s = "sym" + std::to_string(i);
    ASSERT_EQ(qv_program__resolve_symbol(&prog.p, s.data(), (uint32_t)s.size()), (uint32_t)i + 1);
    const qv_program_symbol_t *rec = qv_program__get_symbol(&prog.p, (uint32_t)i + 1);
    ASSERT_EQ(std::string(rec->bytes, rec->length), s);
  }
}

// A new name goes into the symbol map where its lookup stopped: the map
// comes out slot for slot as the one that qv_program_map__put makes of the
// same names in the same order, across growth and with room reserved
// beforehand, names met again included.
TEST(Symbols, MapEqualsTheOnePutMakes) {
  for (bool reserve : {false, true}) {
    Program prog;
    Map expected;
    if (reserve) {
      qv_program__reserve_symbols(&prog.p, 700, 7000);
      // The plain map must start with the same capacity as the reserved one, or the slots can't
      // match: 700 names are prepared for as 1050 keys. More than 2000 different names follow, so
      // this round still grows.
      qv_program_map__prepare(&expected.m, 700 + 700 / 2);
    }
    uint32_t next = 1;
    for (int i = 0; i < 3000; i++) {
      // Short names of few letters share hashes' low bits often; every
      // fifth one is a name met before.
      const std::string s = i % 5 == 4 ? "n" + std::to_string(i / 7) : "n" + std::to_string(i);
      const uint32_t id = prog.intern(s);
      // An id equal to next means the name was new. Just then is it put into the expected map,
      // since a name met again must leave the program's map as it was.
      if (id == next) {
        qv_program_map__put(&expected.m, qv_program__hash_bytes(s.data(), (uint32_t)s.size()), id,
                            (uint32_t)s.size() + 1);
        next++;
      }
      ASSERT_LT(id, next) << s;
    }
    const qv_program_map_t &got = prog.p.symbols.map;
    ASSERT_EQ(got.capacity, expected.m.capacity) << reserve;
    ASSERT_EQ(got.count, expected.m.count) << reserve;
    // Comparing slot by slot checks the placement and not just the contents, so a different probe
    // or growth order would show up.
    for (uint32_t k = 0; k < got.capacity; k++) {
      ASSERT_EQ(got.entries[k].key, expected.m.entries[k].key) << reserve << " slot " << k;
      ASSERT_EQ(got.entries[k].value, expected.m.entries[k].value) << reserve << " slot " << k;
      ASSERT_EQ(got.entries[k].hash, expected.m.entries[k].hash) << reserve << " slot " << k;
    }
  }
}

TEST(ProgramMap, MurmurFinaliser) {
  // Zero passes through the shifts and multiplications unchanged, so key 0 hashes to 0.
  EXPECT_EQ(qv_program_map__hash_off(0), 0u);
  uint64_t h = 1;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  EXPECT_EQ(qv_program_map__hash_off(1), h);
  EXPECT_NE(qv_program_map__hash_off(2), qv_program_map__hash_off(1));
}

TEST(ProgramMap, GrowsAtNinetyPercent) {
  Map map;
  // The limit is 90 percent of the capacity, rounded down: 57 of 64, then 115 of 128. The 57th key
  // still fits, and the 58th doubles the table.
  for (uint32_t k = 1; k <= 57; k++) qv_program_map__put(&map.m, qv_program_map__hash_off(k), k * 10, k);
  EXPECT_EQ(map.m.capacity, 64u);
  EXPECT_EQ(map.m.grow_limit, 57u);
  EXPECT_EQ(map.m.count, 57u);
  EXPECT_EQ(map.m.mask, 63u);
  qv_program_map__put(&map.m, qv_program_map__hash_off(58), 580, 58);
  EXPECT_EQ(map.m.capacity, 128u);
  EXPECT_EQ(map.m.grow_limit, 115u);
  EXPECT_EQ(map.m.count, 58u);
  EXPECT_EQ(map.m.mask, 127u);
  for (uint32_t k = 1; k <= 58; k++) EXPECT_EQ(qv_program_map__get(&map.m, k), k * 10) << k;
}

TEST(ProgramMap, PrepareSizing) {
  struct Case {
    uint32_t n, capacity, limit;
  };
  // The capacity is the smallest power of two from 16 up whose limit lies above n. For 13 the
  // limit 14 will do, 14 already needs 32, and 1000 passes over 1024, whose limit is 921, to 2048.
  const Case cases[] = {{0, 16, 14},   {13, 16, 14},    {14, 32, 28},     {27, 32, 28},
                        {28, 64, 57},   {56, 64, 57},    {57, 128, 115},   {114, 128, 115},
                        {115, 256, 230}, {1000, 2048, 1843}};
  for (const Case &c : cases) {
    Map map;
    qv_program_map__prepare(&map.m, c.n);
    EXPECT_EQ(map.m.capacity, c.capacity) << c.n;
    EXPECT_EQ(map.m.grow_limit, c.limit) << c.n;
    EXPECT_EQ(map.m.count, 0u);
    EXPECT_EQ(map.m.mask, (uint64_t)c.capacity - 1);
    // Room for n keys without growing.
    for (uint32_t k = 1; k <= c.n; k++) qv_program_map__put(&map.m, qv_program_map__hash_off(k), k, k);
    EXPECT_EQ(map.m.capacity, c.capacity) << c.n;
  }
}

TEST(ProgramMap, NeverWrittenMapReportsAbsent) {
  qv_program_map_t map{};
  map.entries = reinterpret_cast<qv_program_map_entry_t *>(0x10);  // must not be touched
  // A value that no lookup would produce, to show that a miss leaves the output as it was.
  uint32_t value = 99;
  EXPECT_FALSE(qv_program_map__get_key(&map, 5, qv_program_map__hash_off(5), &value));
  EXPECT_EQ(value, 99u);
  EXPECT_EQ(qv_program_map__get(&map, 5), 0u);
}

TEST(ProgramMap, RobinHoodKeepsEveryKeyReachable) {
  Map map;
  std::set<uint32_t> keys;
  // Keys sharing a home slot, plus a spread of others.
  for (uint32_t k = 1; k < 5000; k += 7) keys.insert(k);
  for (uint32_t k : keys) {
    // put_new takes the value before the key. Storing k + 1 keeps value and key apart, so swapped
    // arguments would be noticed.
    ASSERT_TRUE(qv_program_map__put_new(&map.m, k + 1, k));
  }
  EXPECT_EQ(map.m.count, keys.size());
  for (uint32_t k : keys) ASSERT_EQ(qv_program_map__get(&map.m, k), k + 1) << k;
  // These keys lie right beside stored ones, and none of them was put in, so each search has to
  // end without a match.
  for (uint32_t k = 2; k < 5000; k += 7) ASSERT_EQ(qv_program_map__get(&map.m, k), 0u) << k;
  // Colliding hashes: all on one home slot.
  Map same;
  // All 40 entries carry the same hash, so the key alone tells them apart and the lookups must
  // walk along the whole run.
  for (uint32_t k = 1; k <= 40; k++) qv_program_map__put(&same.m, 0x1234, k, k);
  for (uint32_t k = 1; k <= 40; k++) {
    uint32_t v = 0;
    ASSERT_TRUE(qv_program_map__get_key(&same.m, k, 0x1234, &v));
    EXPECT_EQ(v, k);
  }
  // The hash matches 40 entries but the key none. The output pointer may be null when just
  // presence matters.
  EXPECT_FALSE(qv_program_map__get_key(&same.m, 41, 0x1234, nullptr));
}

// A refused put_new keeps the old value: key 3 stays at 7. Key 0 is turned down by both calls,
// put_new returning false and put doing nothing, so the count stays 1.
TEST(ProgramMap, PutNewRefusesPresentKeysAndKeyZero) {
  Map map;
  EXPECT_TRUE(qv_program_map__put_new(&map.m, 7, 3));
  EXPECT_FALSE(qv_program_map__put_new(&map.m, 8, 3));
  EXPECT_EQ(qv_program_map__get(&map.m, 3), 7u);
  EXPECT_FALSE(qv_program_map__put_new(&map.m, 1, 0));
  qv_program_map__put(&map.m, 0, 1, 0);
  EXPECT_EQ(map.m.count, 1u);
}

TEST(ProgramMap, FreeGivesTheEntriesBack) {
  // The counter is compared with its value at the start, as it covers the thread and needn't be
  // zero here. The inner scope ends the map before the last check.
  const int64_t before = qv_tls_malloc_counter;
  {
    Map map;
    for (uint32_t k = 1; k < 300; k++) qv_program_map__put(&map.m, qv_program_map__hash_off(k), k, k);
    EXPECT_GT(qv_tls_malloc_counter, before);
  }
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

TEST(Fragments, EqualFragmentsShareAnOffset) {
  qv_buffer_t frags{};
  Map map;
  // A fragment's offset is where its bytes begin in the buffer: "hello " fills 0 to 5, so "world"
  // starts at 6 and the next new fragment at 11.
  const uint32_t a = qv_program__encode_fragment_in(&frags, &map.m, "hello ", 6);
  const uint32_t b = qv_program__encode_fragment_in(&frags, &map.m, "world", 5);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 6u);
  EXPECT_EQ(qv_program__encode_fragment_in(&frags, &map.m, "hello ", 6), a);
  // A prefix of a stored fragment is a different key (length) and is appended.
  EXPECT_EQ(qv_program__encode_fragment_in(&frags, &map.m, "hello", 5), 11u);
  // 6 + 5 + 5 bytes: the repeated "hello " added nothing, while "hello" was appended although the
  // same bytes already stand at offset 0.
  EXPECT_EQ(frags.size, 16u);
  // The empty fragment is never entered: it names the current end.
  EXPECT_EQ(qv_program__encode_fragment_in(&frags, &map.m, "", 0), 16u);
  EXPECT_EQ(map.m.count, 3u);
  EXPECT_EQ(std::string((const char *)frags.data, frags.size), "hello worldhello");
  // The buffer isn't part of the Map fixture, so it is given back by hand, with its capacity and
  // not its size.
  qv_free_tls(frags.data, frags.capacity);
}

}  // namespace
