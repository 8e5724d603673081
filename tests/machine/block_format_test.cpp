// The stored block format: golden bytes, the flag rules of the value
// section, references, objects, constants and enums, random round trips, and
// records that are cut short or damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "machine/block_format.h"
#include "machine/sorted_block.h"
#include "machine_fixture.h"

namespace {

// Builds blocks entry by entry, saves them to bytes and loads the bytes back, so a test can check
// the record, the loaded block or the refusal. Blocks made by block() and those returned by load()
// both go into one list, and the fixture frees them at teardown, so tests must not free them.
// Saving can reorder the source block, so entries are compared after save(), not before. Damaged
// records are edited copies of a saved record or handwritten bytes, and a refused load shows as a
// null pointer.
struct format_test : testing::Test {
  test_program p;
  // Built from p.prog, so p has to be declared first; members are destroyed in reverse order,
  // which also lets tm go before the program it points to.
  test_machine tm{&p.prog, 64ull << 20};
  std::vector<qv_block_t *> blocks;

  ~format_test() override {
    // The destructor body runs before the members are destroyed, so tm.m is still usable here.
    // Freeing the loaded blocks as well means that a block accepted from damaged bytes must also
    // survive being freed.
    for (qv_block_t *b : blocks) qv_block__free(b, tm.m);
  }

  qv_block_t *block(uint8_t size_class = 0) {
    qv_block_t *b = qv_block__new(size_class);
    // Taken before the push, so the first block gets id 1. Loaded blocks lengthen the same list,
    // so ids made after a load skip numbers.
    b->id = 1 + blocks.size();
    blocks.push_back(b);
    return b;
  }

  // Adds one value entry through the real insertion path, so keys given out of order land in the
  // block's tail. The fatal assertion leaves only this helper; the calling test carries on.
  void add(qv_block_t *b, uint64_t key, uint64_t value, uint8_t tag = QV_INT) {
    qv_sbi_entry_t e{};
    e.key = key;
    e.value = value;
    e.count = 1;
    e.tag = tag;
    qv_sbi_block__add(tm.cursor(), b, &e, tm.cursor()->scratch);
    ASSERT_EQ(tm.cursor()->status, 0u);
  }

  // Same path as add(), but the value is the child's block id, and count and level describe the
  // subtree below it. The block's own level follows from the references added: levels 1, 3 and 2
  // give a block of level 4.
  void add_ref(qv_block_t *b, uint64_t key, uint64_t child, uint64_t count, uint8_t level) {
    qv_sbi_entry_t e{};
    e.key = key;
    e.value = child;
    e.count = count;
    e.level = level;
    e.tag = QV_BLOCK_REF;
    qv_sbi_block__add(tm.cursor(), b, &e, tm.cursor()->scratch);
  }

  // Returns the record as a vector of exactly the bytes written, from data up to the cursor. The
  // buffer starts zeroed, is grown by the save, and is released here with its capacity. The block
  // is not const because saving sorts its tail in place.
  std::vector<uint8_t> save(qv_block_t *b) {
    qv_buffer_t buf{};
    qv_block__save(b, &buf, tm.cursor());
    std::vector<uint8_t> bytes(buf.data, buf.cursor);
    qv_free_tls(buf.data, buf.capacity);
    return bytes;
  }

  // Loads from a heap copy of exactly the record's bytes, so that a read past
  // the end is caught by the sanitizer.
  qv_block_t *load(const std::vector<uint8_t> &bytes, uint64_t id = 99, size_t *consumed = nullptr) {
    // An empty record still gets one byte, because malloc(0) may return null; the capacity below
    // stays 0, so the loader is told there is nothing to read.
    uint8_t *copy = (uint8_t *)malloc(bytes.empty() ? 1 : bytes.size());
    if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
    qv_buffer_t view{};
    view.data = copy;
    view.cursor = copy;
    view.capacity = (uint32_t)bytes.size();
    qv_block_t *b = qv_block__load(&view, tm.m, id);
    // Measured before the copy is freed, since both pointers point into it. Freeing the copy
    // straight after the load also means a loaded block cannot keep pointers into the record
    // without the sanitizer noticing.
    if (consumed != nullptr) *consumed = (size_t)(view.cursor - view.data);
    free(copy);
    if (b != nullptr) blocks.push_back(b);
    return b;
  }

  static uint64_t u64_at(const std::vector<uint8_t> &v, size_t at) {
    uint64_t x;
    memcpy(&x, v.data() + at, 8);
    return x;
  }
};

// What every loaded block must be: a tree block's keys strictly ascending
// (references, then values), references below the block's level; a slot
// block (absolute keys, or value keys all 0 without references) is an array
// in slot order.
void expect_sorted_and_levelled(const qv_block_t *b) {
  EXPECT_EQ(b->tail, 0u);
  // References rule out the all-zero form, so a block with any reference and no absolute flag is
  // held to strict ordering. An empty block leaves this true, which is harmless because the loop
  // below has nothing to visit.
  bool all_zero = b->refs == 0;
  for (int i = 0; i < b->entries; i++) all_zero = all_zero && b->payload[i].key == 0;
  const bool slots = (b->flags & QV_BLOCK_FLAG_ABSOLUTE) != 0 || all_zero;
  for (int i = 0; i < b->entries; i++) {
    // The comparison runs across the whole payload, so at i == refs it also checks that the first
    // value key lies above the last reference key.
    if (i > 0 && !slots) {
      EXPECT_GT(b->payload[i].key, b->payload[i - 1].key) << i;
    }
    if (i < b->refs) {
      EXPECT_LT(b->payload[i].level, b->level) << i;
    }
  }
}

// Compares what a record carries, leaving out id, flags, refcount and the min and max indexes,
// which tests check on their own. Object payloads do not fit here, because a loaded object has a
// new address. The two assertions come first so that the loop cannot index past the shorter block,
// but they only leave this helper.
void expect_same_entries(const qv_block_t *a, const qv_block_t *b) {
  ASSERT_EQ(a->entries, b->entries);
  ASSERT_EQ(a->refs, b->refs);
  EXPECT_EQ(a->level, b->level);
  EXPECT_EQ(a->size_class, b->size_class);
  EXPECT_EQ(a->count, b->count);
  for (int i = 0; i < a->entries; i++) {
    EXPECT_EQ(a->payload[i].key, b->payload[i].key) << i;
    EXPECT_EQ(a->payload[i].value, b->payload[i].value) << i;
    EXPECT_EQ(a->payload[i].count, b->payload[i].count) << i;
    EXPECT_EQ(a->payload[i].level, b->payload[i].level) << i;
    EXPECT_EQ(a->payload[i].tag, b->payload[i].tag) << i;
  }
}

// Keys are 100 + 10 * i, so the four of them shrink to a first key and a difference. With one
// shared tag and one shared payload the flag byte is 1 + 2 + 4 = 7, and the record is 16 + 1 + 8 +
// 8 + 1 + 2 + 8 = 44 bytes.
TEST_F(format_test, EvenlySpacedEqualIntsGolden) {
  qv_block_t *b = block();
  for (uint64_t k : {100, 110, 120, 130}) add(b, k, 7);
  std::vector<uint8_t> rec = save(b);
  const std::vector<uint8_t> golden = {
      0, 1, 4, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,  // class 0, level 1, 4 entries, 0 refs, count 4
      0x07,                                            // same tag, same payload, regular keys
      100, 0, 0, 0, 0, 0, 0, 0,                        // first key
      10, 0, 0, 0, 0, 0, 0, 0,                         // difference
      3,                                               // int
      4, 0,                                            // P
      7, 0, 0, 0, 0, 0, 0, 0,                          // the payload
  };
  EXPECT_EQ(rec, golden);
  qv_block_t *back = load(rec);
  ASSERT_NE(back, nullptr);
  expect_same_entries(b, back);
  EXPECT_EQ(back->id, 99u);
  // A loaded block starts with no holders and not dirty, since it matches the stored bytes.
  EXPECT_EQ(back->refcount, 0u);
  EXPECT_FALSE(back->flags & QV_BLOCK_FLAG_DIRTY);
}

TEST_F(format_test, EmptyLeafIsTheHeaderAlone) {
  qv_block_t *b = block(2);
  std::vector<uint8_t> rec = save(b);
  ASSERT_EQ(rec.size(), 16u);
  EXPECT_EQ(rec[0], 2);
  qv_block_t *back = load(rec);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->entries, 0);
  EXPECT_EQ(back->size_class, 2);
}

TEST_F(format_test, RegularKeysNeedTwoValuesAndDeltaKeys) {
  qv_block_t *one = block();
  add(one, 42, 5);
  std::vector<uint8_t> r1 = save(one);
  // A single value trivially shares its tag and payload with itself, which sets bits 1 and 2,
  // while bit 4 for regular keys stays clear.
  EXPECT_EQ(r1[16], 0x03);  // one value: its key goes through the compressor

  qv_block_t *two = block();
  add(two, 7, 1);
  add(two, 1000, 2);
  std::vector<uint8_t> r2 = save(two);
  // Any two ascending keys are evenly spaced, so two values are enough for the regular form: first
  // key 7, difference 1000 - 7 = 993. The payloads 1 and 2 differ, so bit 2 is clear.
  EXPECT_EQ(r2[16], 0x04 | 0x01);
  EXPECT_EQ(u64_at(r2, 17), 7u);
  EXPECT_EQ(u64_at(r2, 25), 993u);

  qv_block_t *abs = block();
  abs->flags |= QV_BLOCK_FLAG_ABSOLUTE;
  for (uint64_t k : {100, 110, 120}) add(abs, k, 1);
  std::vector<uint8_t> r3 = save(abs);
  EXPECT_EQ(r3[7], 1);
  // These keys are evenly spaced too, yet the absolute flag, stored in header byte 7, keeps them
  // out of the regular form.
  EXPECT_EQ(r3[16] & 0x04, 0);
  for (auto *b : {one, two, abs}) {
    qv_block_t *back = load(save(b));
    ASSERT_NE(back, nullptr);
    expect_same_entries(b, back);
    EXPECT_EQ(back->flags & QV_BLOCK_FLAG_ABSOLUTE, b->flags & QV_BLOCK_FLAG_ABSOLUTE);
  }
}

TEST_F(format_test, TailIsSortedOnSaveAndTheLoadedBlockHasNone) {
  qv_block_t *b = block(1);
  // The keys 10, 30 and 20 arrive below the 70 already present, which is what leaves a tail. Each
  // value is key + 1, so a sort that moved keys without their values would show up.
  for (uint64_t k : {50, 60, 70, 10, 30, 20}) add(b, k, k + 1);
  ASSERT_GT(b->tail, 0);
  std::vector<uint8_t> rec = save(b);
  EXPECT_EQ(b->tail, 0);  // saving reordered the block
  qv_block_t *back = load(rec);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->tail, 0);
  EXPECT_EQ(back->min_index, 0);
  // Six sorted values and no references put the smallest key at index 0 and the largest at 5.
  EXPECT_EQ(back->max_index, 5);
  for (int i = 1; i < back->entries; i++) EXPECT_LT(back->payload[i - 1].key, back->payload[i].key);
  expect_same_entries(b, back);
}

TEST_F(format_test, ReferencesAndValuesRoundTrip) {
  qv_block_t *b = block(3);
  b->block_type = QV_BLOCK_TYPE_NODE_TIME;
  // Block type and these two flags are set only to show that they are not stored: the loaded block
  // must come back without them.
  b->flags |= QV_BLOCK_FLAG_DELETED | QV_BLOCK_FLAG_PLAN_VALID;
  add_ref(b, 10, 501, 300, 1);
  // A count of 1 << 40 does not fit in 32 bits, so a narrower field in the record would lose it.
  add_ref(b, 20, 502, 1ull << 40, 3);
  add_ref(b, 30, 503, 17, 2);
  add(b, 1000, 4, QV_FLOAT);
  add(b, 1001, 0, QV_NULL);
  std::vector<uint8_t> rec = save(b);
  // One more than the highest reference level, 3, and not more than the last one added.
  EXPECT_EQ(rec[1], 4);  // level
  EXPECT_EQ(rec[4], 3);  // refs
  qv_block_t *back = load(rec);
  ASSERT_NE(back, nullptr);
  expect_same_entries(b, back);
  EXPECT_EQ(back->block_type, 0u);
  EXPECT_FALSE(back->flags & (QV_BLOCK_FLAG_DELETED | QV_BLOCK_FLAG_PLAN_VALID | QV_BLOCK_FLAG_DIRTY));
  // The indexes cover values only: three references fill 0 to 2, so the two values sit at 3 and 4.
  EXPECT_EQ(back->min_index, 3);
  EXPECT_EQ(back->max_index, 4);
}

TEST_F(format_test, StringConstantsTravelAsSymbolIds) {
  qv_block_t *b = block();
  qv_object_t *hello = p.symbol_string(p.sym_hello);
  add(b, 1, (uint64_t)(uintptr_t)hello, QV_OBJECT);
  add(b, 2, 5);
  std::vector<uint8_t> rec = save(b);
  // flags: no common tag, payloads differ (5 and the symbol id), regular keys
  ASSERT_NE(p.sym_hello, 5u);
  EXPECT_EQ(rec[16], 0x04);
  // Tags start at byte 33: 16 bytes of header, one flag byte, then 8 for the first key and 8 for
  // the difference. With no common tag there is one byte per value, and the string has its own
  // stored tag even though it loads back as QV_OBJECT.
  EXPECT_EQ(rec[33], QV_SYMBOL_STRING);
  EXPECT_EQ(rec[34], QV_INT);
  qv_block_t *back = load(rec);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->payload[0].tag, QV_OBJECT);
  EXPECT_EQ(back->payload[0].value, (uint64_t)(uintptr_t)hello);
  EXPECT_EQ(back->payload[1].value, 5u);

  // A symbol id equal to an int payload counts as an equal payload.
  qv_block_t *same = block();
  add(same, 1, (uint64_t)(uintptr_t)hello, QV_OBJECT);
  add(same, 2, p.sym_hello);
  // Payloads are compared in their stored form, after the string pointer has become its symbol id.
  // The tags still differ, so bit 1 stays clear.
  EXPECT_EQ(save(same)[16], 0x04 | 0x02);
}

TEST_F(format_test, ObjectsAreWrittenWithTheirAbiIndexAndOwnedByTheLoadedBlock) {
  qv_block_t *b = block();
  qv_object_t *inner = p.new_item(11);
  qv_object_t *outer = p.new_item(22, inner, tm.m);
  // The outer item keeps the inner one alive from here on, so the test gives up its own reference.
  qv_object__un_mark(inner, tm.m);
  add(b, 5, (uint64_t)(uintptr_t)outer, QV_OBJECT);
  add(b, 6, 123);
  qv_object__un_mark(outer, tm.m);  // the block holds it now
  std::vector<uint8_t> rec = save(b);
  EXPECT_EQ(rec[6], 1);  // holds objects
  qv_block_t *back = load(rec);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->entries, 2);
  EXPECT_TRUE(back->flags & QV_BLOCK_FLAG_OBJECTS);
  qv_object_t *o = (qv_object_t *)(uintptr_t)back->payload[0].value;
  EXPECT_EQ(back->payload[0].tag, QV_OBJECT);
  // The load builds a fresh object instead of returning the saved pointer. It and its child belong
  // to the loaded block, with a refcount of 0, so their lifetime follows that block.
  EXPECT_NE(o, outer);
  EXPECT_EQ(o->owner, back);
  EXPECT_EQ(o->refcount, 0u);
  EXPECT_EQ(o->type, p.item);
  EXPECT_EQ(test_program::item_a(o), 22);
  qv_type_t tag = 0;
  uint64_t child = qv_object__get_offset(o, 1, &tag, &p.prog);
  ASSERT_EQ(tag, QV_OBJECT);
  EXPECT_EQ(test_program::item_a((qv_object_t *)(uintptr_t)child), 11);
  EXPECT_EQ(((qv_object_t *)(uintptr_t)child)->owner, back);
  EXPECT_EQ(back->payload[1].value, 123u);
}

TEST_F(format_test, EnumValuesFollowTheAbi) {
  qv_block_t *b = block();
  // An enum payload has the value's index in the high 32 bits and the type id in the low 32, so
  // this is value 1 of p.color.
  uint64_t green = (1ull << 32) | p.color;
  add(b, 9, green, QV_ENUM);
  std::vector<uint8_t> rec = save(b);
  // The stored payload names the ABI index (2), not the type id.
  EXPECT_EQ(u64_at(rec, rec.size() - 8), (1ull << 32) | 2u);
  qv_block_t *back = load(rec);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->payload[0].value, green);
  // A later program that reordered the values reads the current index.
  p.abi.fields[4].index = 0;
  // The same bytes are loaded again after the ABI entry changed. Index 0 leaves the high half
  // empty, so the payload is the bare type id.
  qv_block_t *moved = load(rec);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->payload[0].value, (uint64_t)p.color);
}

TEST_F(format_test, RandomBlocksRoundTrip) {
  // The fixed seed lets a failing round number be reproduced.
  std::mt19937_64 rng(7);
  const uint8_t tags[] = {QV_NULL, QV_BOOL, QV_INT, QV_FLOAT, QV_TIME, QV_GEO, QV_DURATION, QV_NODE, QV_TF3D};
  for (int round = 0; round < 600; round++) {
    uint8_t size_class = (uint8_t)(rng() % 8);
    qv_block_t *b = block(size_class);
    uint32_t cap = QV_BLOCK_CAPACITY(size_class);
    if (rng() % 3 == 0) b->flags |= QV_BLOCK_FLAG_ABSOLUTE;
    // About a quarter of the blocks get references, at most 11 and always fewer than the capacity,
    // so the value count below cannot wrap.
    uint32_t refs = rng() % 4 == 0 ? (uint32_t)(rng() % std::min<uint32_t>(cap, 12)) : 0;
    uint64_t ref_key = 0;
    for (uint32_t i = 0; i < refs; i++) {
      // Steps of at least 1 keep reference keys strictly ascending. Eleven steps of at most 1000
      // stay under 11000, far below the value keys, which start at 1 << 50.
      ref_key += 1 + rng() % 1000;
      add_ref(b, ref_key, rng(), rng() % (1ull << 48), 1 + rng() % 5);
    }
    uint32_t values = (uint32_t)(rng() % (cap - refs + 1));
    // 0: evenly spaced keys, 1: one tag, 2: one value, 3: none of these;
    // 4 to 6 combine them (4: spaced keys and one tag, 5: all three, 6: one
    // tag and one value).
    uint32_t pattern = rng() % 7;
    bool spaced = pattern == 0 || pattern == 4 || pattern == 5;
    bool same_tag = pattern == 1 || pattern >= 4;
    bool same_value = pattern == 2 || pattern == 5 || pattern == 6;
    uint64_t base = (1ull << 50) + rng() % 1000, step = 1 + rng() % 100000;
    uint8_t one_tag = tags[rng() % 9];
    uint64_t one_value = rng();
    std::vector<uint64_t> keys;
    for (uint32_t i = 0; i < values; i++) keys.push_back(spaced ? base + i * step : base + rng() % (1ull << 40));
    std::sort(keys.begin(), keys.end());
    // Random keys can collide, and a tree block needs distinct ones. unique() only drops
    // neighbours, hence the sort before it; the block may end up with fewer than the chosen number
    // of values.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // Half the blocks are filled in shuffled order so that saving also has to sort a tail.
    if (rng() % 2) std::shuffle(keys.begin(), keys.end(), rng);
    for (uint64_t k : keys) {
      uint8_t tag = same_tag ? one_tag : tags[rng() % 9];
      uint64_t v = same_value ? one_value : (tag == QV_NULL ? 0 : rng());
      add(b, k, v, tag);
    }
    std::vector<uint8_t> rec = save(b);
    size_t consumed = 0;
    qv_block_t *back = load(rec, 7, &consumed);
    ASSERT_NE(back, nullptr) << "round " << round;
    // The record has to describe its own length: the loader stops exactly at its end, neither
    // short of it nor beyond.
    EXPECT_EQ(consumed, rec.size());
    expect_same_entries(b, back);
    // The assertions inside the helpers do not stop this test, so the loop checks for failure
    // itself and ends at the first bad round.
    if (HasFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
}

TEST_F(format_test, RecordsCutShortAreRefused) {
  qv_block_t *b = block(2);
  add_ref(b, 1, 100, 5, 1);
  add_ref(b, 2, 101, 6, 1);
  // Squares make the key spacing uneven and the tags alternate, so neither the regular key form
  // nor the common tag applies. With references and an object added, the cuts fall in many
  // different parts of a record.
  for (uint64_t k = 0; k < 20; k++) add(b, 1000 + k * k, k * 31, k % 2 ? QV_INT : QV_FLOAT);
  qv_object_t *o = p.new_item(3);
  add(b, 5000, (uint64_t)(uintptr_t)o, QV_OBJECT);
  qv_object__un_mark(o, tm.m);
  std::vector<uint8_t> rec = save(b);
  // The whole record must load first, otherwise the refusals below would prove nothing about the
  // cut.
  ASSERT_NE(load(rec), nullptr);
  testing::internal::CaptureStderr();
  for (size_t len = 0; len < rec.size(); len++) {
    std::vector<uint8_t> cut(rec.begin(), rec.begin() + len);
    EXPECT_EQ(load(cut), nullptr) << "length " << len;
  }
  std::string err = testing::internal::GetCapturedStderr();
  // 99 is the default id of load(), so this checks that the message names the block being loaded.
  EXPECT_NE(err.find("block 99: damaged record"), std::string::npos);
}

TEST_F(format_test, HeadersThatDoNotFitAreRefused) {
  qv_block_t *b = block();
  add(b, 1, 1);
  std::vector<uint8_t> rec = save(b);
  struct {
    size_t at;
    uint8_t byte;
  } faults[] = {{0, 8}, {1, 0}, {2, 17}, {4, 2}};
  testing::internal::CaptureStderr();
  // In turn: a size class past the last one, 7; level 0, where an empty leaf already has 1; 17
  // entries in a class 0 block; and 2 references among 1 entry.
  for (auto f : faults) {
    std::vector<uint8_t> bad = rec;
    bad[f.at] = f.byte;
    EXPECT_EQ(load(bad), nullptr) << "byte " << f.at;
  }
  std::vector<uint8_t> bad_tag = rec;
  // Counted from the end, because the compressed key before it varies in length: 8 bytes of
  // payload, 2 of P, then the tag makes 11.
  bad_tag[rec.size() - 11] = 40;  // the tag byte
  EXPECT_EQ(load(bad_tag), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST_F(format_test, RecordsOutOfOrderOrWithBadLevelsAreRefused) {
  // Records a loaded block could not be searched in.
  const std::vector<uint8_t> equal_regular_keys = {
      0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x07, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x03, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> references_at_the_leaf_level = {
      0x00, 0x01, 0x09, 0x00, 0x09, 0x00, 0x2c, 0x00, 0x00, 0x0e, 0x00, 0x00,
      0x09, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x30, 0x30,
      0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x00, 0x00, 0x00, 0x3b, 0x00};
  testing::internal::CaptureStderr();
  // Regular form with first key 100 and difference 0, so both entries would have key 100.
  EXPECT_EQ(load(equal_regular_keys), nullptr);
  // The header claims level 1 with 9 entries, all of them references, but a leaf has no level
  // below it to refer to.
  EXPECT_EQ(load(references_at_the_leaf_level), nullptr);

  // Valid records, then each with one fault: a reference at the block's own
  // level, a value key at or below the last reference key, equal delta keys.
  qv_block_t *b = block(3);
  add_ref(b, 10, 77, 4, 1);
  add_ref(b, 20, 78, 4, 1);
  for (uint64_t k : {30, 31, 45, 46, 80}) add(b, k, k * 3);
  const std::vector<uint8_t> rec = save(b);
  ASSERT_NE(load(rec), nullptr);
  for (int level : {2, 3}) {
    qv_block_t *c = block(3);
    add_ref(c, 10, 77, 4, 1);
    add_ref(c, 20, 78, 4, (uint8_t)level);
    // Adding the reference set the block's level above it, so the level is forced back to 2 to get
    // a record the normal path would not produce.
    c->level = 2;
    EXPECT_EQ(load(save(c)), nullptr) << "reference level " << level << " in a block of level 2";
  }
  // 20 equals the last reference key and 5 lies below it. The value keys themselves ascend to 90,
  // so only the boundary between the two sections is wrong.
  for (uint64_t first : {20, 5}) {
    qv_block_t *c = block(3);
    add_ref(c, 10, 77, 4, 1);
    add_ref(c, 20, 78, 4, 1);
    add(c, first, 1);
    add(c, 90, 2);
    EXPECT_EQ(load(save(c)), nullptr) << "value key " << first << " after reference key 20";
  }
  testing::internal::GetCapturedStderr();
}

// Slot blocks are arrays: every slot key is 0, or the slot index for a
// series made at a given index, so keys repeat and need not ascend. Each
// form the collections write loads back equal and saves to the same bytes.
TEST_F(format_test, SlotBlocksWithRepeatedKeysRoundTrip) {
  struct shape {
    const char *name;
    bool absolute;
    std::vector<uint64_t> keys;
    std::vector<uint8_t> tags;
  };
  const std::vector<shape> shapes = {
      {"two empty collections", true, {0, 0}, {QV_ANY, QV_ANY}},
      {"collections with roots", true, {0, 0, 0}, {QV_BLOCK_REF, QV_ANY, QV_BLOCK_REF}},
      {"a series made at an index among others", true, {0, 5, 0, 2}, {QV_ANY, QV_BLOCK_REF, QV_ANY, QV_BLOCK_REF}},
      {"first block of a node chain", true, {0, 0, 0}, {QV_INT, QV_INT, QV_INT}},
      {"later block of a node chain", false, {0, 0, 0, 0}, {QV_INT, QV_FLOAT, QV_INT, QV_INT}},
      {"later block, one slot", false, {0}, {QV_INT}},
      {"later block, two slots", false, {0, 0}, {QV_INT, QV_INT}},
  };
  for (const shape &sh : shapes) {
    qv_block_t *b = block(7);
    if (sh.absolute) b->flags |= QV_BLOCK_FLAG_ABSOLUTE;
    for (size_t i = 0; i < sh.keys.size(); i++) {
      // Written straight into the payload, because slots are placed by position and their keys may
      // repeat. Entries and count must therefore be kept up by hand, while refs stays 0: a slot
      // tagged QV_BLOCK_REF is still stored in the value section.
      qv_sbi_entry_t &e = b->payload[b->entries++];
      e = qv_sbi_entry_t{};
      e.key = sh.keys[i];
      e.value = sh.tags[i] == QV_BLOCK_REF ? 1000 + i : i * 7;
      e.tag = sh.tags[i];
      e.count = 1;  // what a value entry loads with: value counts are not stored
      b->count++;
    }
    const std::vector<uint8_t> rec = save(b);
    qv_block_t *got = load(rec);
    ASSERT_NE(got, nullptr) << sh.name;
    expect_same_entries(b, got);
    EXPECT_EQ((got->flags & QV_BLOCK_FLAG_ABSOLUTE) != 0, sh.absolute) << sh.name;
    // Saving the loaded block must give the same bytes, so nothing is lost or reordered over
    // repeated round trips.
    EXPECT_EQ(save(got), rec) << sh.name;
  }
  // Repeated keys other than the zero keys of a slot chain, or keys that fall,
  // are still refused in a block stored as deltas.
  testing::internal::CaptureStderr();
  // One case per rule: 4, 4 repeats a key other than zero; 0, 0, 3 starts like a slot chain but is
  // not all zero; 9, 3 falls. Filling the payload directly leaves no tail, so saving does not sort
  // the last one into a valid order.
  for (const std::vector<uint64_t> &keys : std::vector<std::vector<uint64_t>>{{4, 4}, {0, 0, 3}, {9, 3}}) {
    qv_block_t *b = block(3);
    for (uint64_t k : keys) {
      qv_sbi_entry_t &e = b->payload[b->entries++];
      e = qv_sbi_entry_t{};
      e.key = k;
      e.tag = QV_INT;
    }
    EXPECT_EQ(load(save(b)), nullptr) << keys[0] << "," << keys[1];
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(format_test, DamagedBytesNeverReadOutsideTheRecord) {
  std::mt19937_64 rng(11);
  qv_block_t *b = block(3);
  add_ref(b, 3, 77, 9, 2);
  // The factor k % 7 + 1 makes the keys jump back, for example 542 at k = 6 and then 507 at k = 7,
  // so the block also goes through the tail before it is saved.
  for (uint64_t k = 0; k < 60; k++) add(b, 500 + k * (k % 7 + 1), rng() % 1000, k % 3 ? QV_INT : QV_TIME);
  qv_object_t *in = p.new_item(5);
  qv_object_t *o = p.new_item(4, in, tm.m);
  qv_object__un_mark(in, tm.m);
  add(b, 99999, (uint64_t)(uintptr_t)o, QV_OBJECT);
  qv_object__un_mark(o, tm.m);
  std::vector<uint8_t> rec = save(b);
  testing::internal::CaptureStderr();
  int refused = 0;
  for (int round = 0; round < 2000; round++) {
    std::vector<uint8_t> bad = rec;
    int flips = 1 + rng() % 4;
    // Each flip inverts one bit of a fresh copy. Two flips can hit the same bit and cancel, and a
    // flipped payload bit may still give a valid record, so a successful load is allowed here.
    for (int i = 0; i < flips; i++) bad[rng() % bad.size()] ^= (uint8_t)(1u << (rng() % 8));
    qv_block_t *got = load(bad);
    if (got == nullptr) {
      refused++;
    } else {
      // Whatever is accepted must still keep the invariants that searching relies on: entries
      // within the capacity of its size class, references within the entries, and sound order and
      // levels.
      EXPECT_LE(got->entries, QV_BLOCK_CAPACITY(got->size_class));
      EXPECT_LE(got->refs, got->entries);
      expect_sorted_and_levelled(got);
    }
  }
  testing::internal::GetCapturedStderr();
  // Guards against a loader that accepts everything, which the checks on accepted blocks alone
  // might not reveal.
  EXPECT_GT(refused, 0);
}

}  // namespace
