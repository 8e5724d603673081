// Sorted blocks in memory: placement of out-of-order values in the tail,
// reordering, lookups, removals, references and levels, object ownership,
// and long random scripts checked against a reference map and the block's
// own consistency check.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "machine/sorted_block.h"
#include "machine_fixture.h"
#include "tests/support/exhaust_memory.h"

namespace {

// Builds a stored value with count 1 and level 0. A `value` of 0 means "derive it from the key",
// so key 20 carries 60; a later check of `value == key * 3` then shows that an entry was moved as
// a whole. A real payload of 0 cannot be made this way.
qv_sbi_entry_t value_entry(uint64_t key, uint64_t value = 0, uint8_t tag = QV_INT) {
  qv_sbi_entry_t e{};
  e.key = key;
  e.value = value == 0 ? key * 3 : value;
  e.count = 1;
  e.level = 0;
  e.tag = tag;
  return e;
}

// For a reference, `value` holds the child's id, `count` the number of entries beneath it and
// `level` the child's own level. The block adds `count` to its total and takes a level one above
// its highest child.
qv_sbi_entry_t ref_entry(uint64_t key, uint64_t child, uint64_t count, uint8_t level) {
  qv_sbi_entry_t e{};
  e.key = key;
  e.value = child;
  e.count = count;
  e.level = level;
  e.tag = QV_BLOCK_REF;
  return e;
}

// Owns one block and a scratch buffer large enough for any size class. The destructor frees the
// block without a machine, so a test that stores objects frees the block itself with its machine
// and puts an empty one in `b`.
struct block_holder {
  qv_block_t *b;
  std::vector<qv_sbi_entry_t> scratch = std::vector<qv_sbi_entry_t>(QV_BLOCK_ENTRIES_MAX);
  explicit block_holder(uint8_t size_class = 0) : b(qv_block__new(size_class)) {}
  ~block_holder() { qv_block__free(b, nullptr); }
  qv_sbi_entry_t *s() { return scratch.data(); }
};

// The block's own check passes without printing anything.
void expect_consistent(const qv_block_t *b) {
  // Both captures end before the first expectation, otherwise the text of a failed expectation
  // would land in the captured output. GoogleTest allows one capture per stream at a time, so this
  // must not be called while a test captures output itself.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  bool ok = qv_block__check(b);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
}

// Values lie behind the references, in `[refs, entries)`, and the last `tail` of them may be out
// of order. Sorting the keys lets a test compare content without depending on which part a key was
// placed in.
std::vector<uint64_t> value_keys_in_order(const qv_block_t *b) {
  std::vector<uint64_t> keys;
  for (int i = b->refs; i < b->entries; i++) keys.push_back(b->payload[i].key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// An empty leaf has nothing to point at: the first key reads as 0, while the last index and both
// value lookups give -1. Callers have to test for -1 before they index the payload.
TEST(SortedBlock, NewBlockIsAnEmptyDirtyLeaf) {
  block_holder h(3);
  EXPECT_EQ(h.b->size_class, 3);
  EXPECT_EQ(h.b->level, 1);
  EXPECT_EQ(h.b->entries, 0);
  EXPECT_EQ(h.b->id, 0u);
  EXPECT_EQ(h.b->refcount, 0u);
  EXPECT_TRUE(h.b->flags & QV_BLOCK_FLAG_DIRTY);
  EXPECT_EQ(qv_block__first(h.b), 0u);
  EXPECT_EQ(qv_block__last(h.b), -1);
  EXPECT_EQ(qv_block__previous_or_equals_value(h.b, 5), -1);
  EXPECT_EQ(qv_block__next_or_equals_value(h.b, 5), -1);
  EXPECT_EQ(qv_sbi_block_payload_max, 49152u);
}

TEST(SortedBlock, InOrderValuesExtendTheSortedPart) {
  block_holder h;
  // Each key exceeds the largest so far, so it is appended to the sorted part and the tail stays
  // 0. `add` returns the number of entries it added: 1 here, 0 when it refuses an object.
  for (uint64_t k : {10, 20, 30}) {
    qv_sbi_entry_t e = value_entry(k);
    EXPECT_EQ(qv_sbi_block__add(nullptr, h.b, &e, h.s()), 1u);
  }
  EXPECT_EQ(h.b->tail, 0);
  EXPECT_EQ(h.b->min_index, 0);
  EXPECT_EQ(h.b->max_index, 2);
  EXPECT_EQ(h.b->count, 3u);
  expect_consistent(h.b);
}

TEST(SortedBlock, OutOfOrderValueGoesToTheTailAndALargerOneTakesTheSortedEnd) {
  block_holder h;
  for (uint64_t k : {10, 20, 30, 5}) {
    qv_sbi_entry_t e = value_entry(k);
    qv_sbi_block__add(nullptr, h.b, &e, h.s());
  }
  // 5 is below the sorted end 30, so it becomes the tail at index 3 and `min_index` points there.
  // Adding 40 then extends the sorted part: 40 takes index 3, 5 moves to index 4, and `min_index`
  // has to follow the moved entry.
  EXPECT_EQ(h.b->tail, 1);
  EXPECT_EQ(h.b->payload[3].key, 5u);
  EXPECT_EQ(h.b->min_index, 3);
  qv_sbi_entry_t e = value_entry(40);
  qv_sbi_block__add(nullptr, h.b, &e, h.s());
  EXPECT_EQ(h.b->payload[3].key, 40u);
  EXPECT_EQ(h.b->payload[4].key, 5u);
  EXPECT_EQ(h.b->min_index, 4);
  EXPECT_EQ(h.b->max_index, 3);
  EXPECT_EQ(h.b->tail, 1);
  expect_consistent(h.b);
}

TEST(SortedBlock, FullTailIsReorderedBeforeTheNextOutOfOrderValue) {
  block_holder h;  // class 0: tail limit 4
  for (uint64_t k : {100, 200, 300, 50, 40, 30, 20}) {
    qv_sbi_entry_t e = value_entry(k);
    qv_sbi_block__add(nullptr, h.b, &e, h.s());
  }
  // 100, 200 and 300 form the sorted part and the four falling keys fill the tail to its limit.
  // The next key, 10, finds no room there, so the tail is merged first; afterwards at most 10
  // itself may still be in the tail.
  ASSERT_EQ(h.b->tail, 4);
  qv_sbi_entry_t e = value_entry(10);
  qv_sbi_block__add(nullptr, h.b, &e, h.s());
  EXPECT_LE(h.b->tail, 1);
  EXPECT_EQ(h.b->entries, 8);
  std::vector<uint64_t> sorted_part;
  for (int i = 0; i < h.b->entries - h.b->tail; i++) sorted_part.push_back(h.b->payload[i].key);
  EXPECT_TRUE(std::is_sorted(sorted_part.begin(), sorted_part.end()));
  EXPECT_EQ(h.b->payload[h.b->min_index].key, 10u);
  expect_consistent(h.b);
}

TEST(SortedBlock, LookupsAtTheEdges) {
  block_holder h;
  for (uint64_t k : {10, 20, 30}) {
    qv_sbi_entry_t e = value_entry(k);
    qv_sbi_block__add(nullptr, h.b, &e, h.s());
  }
  // Leaf: below every value gives -1.
  EXPECT_EQ(qv_block__previous_or_equals_value(h.b, 5), -1);
  EXPECT_EQ(qv_block__next_or_equals_value(h.b, 31), -1);
  // 25 lies between 20 and 30: the previous value is 20 at index 1. Above all keys, 99 gives the
  // last index, 2, while the opposite lookup with 31 finds nothing and gives -1.
  EXPECT_EQ(qv_block__previous_or_equals_value(h.b, 25), 1);
  EXPECT_EQ(qv_block__previous_or_equals_value(h.b, 99), 2);
  EXPECT_EQ(qv_block__next_or_equals_value(h.b, 11), 1);

  // Sorted part 10, 20 and a tail 30 (added after the tail began).
  block_holder t;
  for (uint64_t k : {10, 20, 5}) {
    qv_sbi_entry_t e = value_entry(k);
    qv_sbi_block__add(nullptr, t.b, &e, t.s());
  }
  qv_sbi_entry_t e30 = value_entry(30);
  qv_sbi_block__add_after(nullptr, t.b, &e30, 2, t.s());  // after 5: not the sorted end
  // Without a tail, the lookups below would be answered from the sorted part and prove nothing. No
  // sorted key reaches 25, so 30 can only be found by searching the tail as well.
  ASSERT_GT(t.b->tail, 0);
  int32_t at = qv_block__next_or_equals_value(t.b, 25);
  ASSERT_GE(at, 0);
  EXPECT_EQ(t.b->payload[at].key, 30u);
  int32_t idx = -7;
  EXPECT_TRUE(qv_sbi_block__exists(t.b, 30, &idx));
  EXPECT_EQ(t.b->payload[idx].key, 30u);
  EXPECT_FALSE(qv_sbi_block__exists(t.b, 25, &idx));
  expect_consistent(t.b);
}

TEST(SortedBlock, ReferenceLookups) {
  block_holder h;
  for (uint64_t k : {100, 200, 300}) {
    qv_sbi_entry_t r = ref_entry(k, k / 100, 5, 1);
    qv_sbi_block__add(nullptr, h.b, &r, h.s());
  }
  for (uint64_t k : {1000, 1100}) {
    qv_sbi_entry_t v = value_entry(k);
    qv_sbi_block__add(nullptr, h.b, &v, h.s());
  }
  // The three references count 5 each and the two values 1 each, 17 in all. The children are of
  // level 1, so this block is of level 2.
  EXPECT_EQ(h.b->refs, 3);
  EXPECT_EQ(h.b->level, 2);
  EXPECT_EQ(h.b->count, 17u);
  EXPECT_EQ(qv_block__previous_or_equals_refs(h.b, 99), -1);
  EXPECT_EQ(qv_block__previous_or_equals_refs(h.b, 100), 0);
  EXPECT_EQ(qv_block__previous_or_equals_refs(h.b, 250), 1);
  EXPECT_EQ(qv_block__previous_or_equals_refs(h.b, 999), 2);
  // The two negative results differ: -1 means the key is below the first reference, -2 that no
  // reference applies, because the key is at or above the smallest value (1000) or the block has
  // no references. 999 still belongs to the last reference.
  EXPECT_EQ(qv_block__previous_or_equals_refs(h.b, 1000), -2);
  // Inner block: below every value gives refs - 1.
  EXPECT_EQ(qv_block__previous_or_equals_value(h.b, 500), 2);
  EXPECT_EQ(qv_block__first(h.b), 100u);
  EXPECT_EQ(qv_block__last(h.b), 4);
  expect_consistent(h.b);

  block_holder leaf;
  EXPECT_EQ(qv_block__previous_or_equals_refs(leaf.b, 10), -2);
}

TEST(SortedBlock, ReferenceInsertedBeforeValuesShiftsTheirIndexes) {
  block_holder h;
  qv_sbi_entry_t r = ref_entry(300, 3, 2, 1);
  qv_sbi_block__add(nullptr, h.b, &r, h.s());
  for (uint64_t k : {1000, 1100}) {
    qv_sbi_entry_t v = value_entry(k);
    qv_sbi_block__add(nullptr, h.b, &v, h.s());
  }
  // References stay sorted in front of the values, so 100 goes to index 0 and everything behind it
  // moves up by one. `min_index` and `max_index` count from the start of the payload, hence they
  // go from 1 and 2 to 2 and 3. The child of level 3 raises the block to level 4.
  qv_sbi_entry_t r2 = ref_entry(100, 1, 4, 3);
  qv_sbi_block__add(nullptr, h.b, &r2, h.s());
  EXPECT_EQ(h.b->payload[0].key, 100u);
  EXPECT_EQ(h.b->payload[1].key, 300u);
  EXPECT_EQ(h.b->level, 4);
  EXPECT_EQ(h.b->min_index, 2);
  EXPECT_EQ(h.b->max_index, 3);
  expect_consistent(h.b);
}

TEST(SortedBlock, RemovingTheOnlyReferenceLowersTheLevel) {
  block_holder h;
  qv_sbi_entry_t r = ref_entry(10, 7, 3, 1);
  qv_sbi_block__add(nullptr, h.b, &r, h.s());
  ASSERT_EQ(h.b->level, 2);
  // The level has to be worked out again from the references that remain: with none left the block
  // is a leaf of level 1. The 3 entries counted under the reference leave the total too.
  qv_block__remove(h.b, 0);
  EXPECT_EQ(h.b->level, 1);
  EXPECT_EQ(h.b->refs, 0);
  EXPECT_EQ(h.b->count, 0u);
}

TEST(SortedBlock, RemovingTheLastValueClearsTheExtremes) {
  block_holder h;
  qv_sbi_entry_t v = value_entry(42);
  qv_sbi_block__add(nullptr, h.b, &v, h.s());
  qv_block__remove(h.b, 0);
  EXPECT_EQ(h.b->entries, 0);
  // The extremes of an empty block are 0, not -1, so they look like a valid index. `entries` has
  // to be checked before the payload is read through them.
  EXPECT_EQ(h.b->min_index, 0);
  EXPECT_EQ(h.b->max_index, 0);
}

TEST(SortedBlock, RemovingASortedValueKeepsTheTailAndItsExtremes) {
  block_holder h;
  for (uint64_t k : {10, 20, 30, 5, 1}) {
    qv_sbi_entry_t e = value_entry(k);
    qv_sbi_block__add(nullptr, h.b, &e, h.s());
  }
  ASSERT_EQ(h.b->tail, 2);
  // The payload is 10, 20, 30 and the tail 5, 1. Taking out index 1 closes the gap, so the
  // smallest key moves from index 4 to 3 and the largest from 2 to 1; both extremes must be moved
  // along although neither was removed.
  qv_block__remove(h.b, 1);  // 20
  EXPECT_EQ(h.b->tail, 2);
  EXPECT_EQ(h.b->payload[h.b->min_index].key, 1u);
  EXPECT_EQ(h.b->payload[h.b->max_index].key, 30u);
  EXPECT_EQ(h.b->count, 4u);
  expect_consistent(h.b);
  // "First" is the entry at index 0, not the smallest key: 10 goes, while 1 stays in the tail.
  qv_sbi_block__remove_first(h.b);  // 10
  EXPECT_EQ(value_keys_in_order(h.b), (std::vector<uint64_t>{1, 5, 30}));
  expect_consistent(h.b);
}

TEST(SortedBlock, ReorderMergesTheTail) {
  block_holder h(1);
  for (uint64_t k : {10, 30, 50, 40, 20, 60, 5}) {
    qv_sbi_entry_t e = value_entry(k);
    qv_sbi_block__add_value(nullptr, h.b, &e, h.s());
  }
  uint8_t flags = h.b->flags;
  // Reordering changes only the places of the entries, so the flags must come out as they went in.
  // Afterwards the extremes are simply the two ends, 0 and 6, and each value still matches its
  // key.
  qv_block__reorder(h.b, h.s());
  EXPECT_EQ(h.b->tail, 0);
  EXPECT_EQ(h.b->min_index, 0);
  EXPECT_EQ(h.b->max_index, 6);
  EXPECT_EQ(h.b->flags, flags);
  for (int i = 1; i < h.b->entries; i++) EXPECT_LT(h.b->payload[i - 1].key, h.b->payload[i].key);
  for (int i = 0; i < h.b->entries; i++) EXPECT_EQ(h.b->payload[i].value, h.b->payload[i].key * 3);
}

TEST(SortedBlock, ScaleUpKeepsEntriesAndCounts) {
  block_holder h;
  for (uint64_t k = 1; k <= 16; k++) {
    // 7 and 17 have no common factor, so `k * 7 % 17` takes each of 1 to 16 once. The keys are
    // therefore 2 to 17 without duplicates, in a scattered order that starts 8, 15, 5, 12 and
    // fills both the sorted part and the tail.
    qv_sbi_entry_t e = value_entry(k * 7 % 17 + 1);
    qv_sbi_block__add(nullptr, h.b, &e, h.s());
  }
  std::vector<uint64_t> before = value_keys_in_order(h.b);
  uint16_t tail = h.b->tail;
  qv_sbi_block__scale_up(h.b);
  EXPECT_EQ(h.b->size_class, 1);
  // Growing does not reorder: the tail keeps its length, and only the room for entries changes.
  EXPECT_EQ(h.b->tail, tail);
  EXPECT_EQ(value_keys_in_order(h.b), before);
  EXPECT_EQ(h.b->count, 16u);
  expect_consistent(h.b);
}

TEST(SortedBlock, EveryByteOfAGrownBlockIsGivenBack) {
  // Taken before the block exists, and the block is freed by hand rather than by a holder, because
  // the last check must run after the free. The counter returns to its start only if each growth
  // gives back the payload it replaces.
  int64_t before = qv_tls_malloc_counter;
  qv_block_t *b = qv_block__new(0);
  EXPECT_GT(qv_tls_malloc_counter, before);
  for (int i = 0; i < 4; i++) qv_sbi_block__scale_up(b);
  EXPECT_EQ(b->size_class, 4);
  qv_block__free(b, nullptr);
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

TEST(SortedBlock, DebugPrintShowsReferencesAndValues) {
  block_holder h;
  qv_sbi_entry_t r = ref_entry(5, 3, 9, 1);
  qv_sbi_block__add(nullptr, h.b, &r, h.s());
  // 20 opens the sorted part and 10 goes to the tail, and the print keeps that order. In the
  // header, `1/3` is references over entries, `ds` the total count 9 + 1 + 1 = 11, and `no` the
  // tail length 1.
  for (uint64_t k : {20, 10}) {
    qv_sbi_entry_t v = value_entry(k);
    qv_sbi_block__add(nullptr, h.b, &v, h.s());
  }
  testing::internal::CaptureStdout();
  qv_block__print_debug(h.b);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Level: 2, key: 5 -> 20, K: 1/3, ds: 11 ,no: 1]:\t[key: 5 (9), lev: 1],(v: 20),(v: 10)\n");
}

TEST(SortedBlock, CheckReportsAnOrderError) {
  block_holder h;
  for (uint64_t k : {10, 20, 30}) {
    qv_sbi_entry_t e = value_entry(k);
    qv_sbi_block__add(nullptr, h.b, &e, h.s());
  }
  // Written past `add`, which would have put 5 into the tail. The sorted part now reads 10, 5, 30,
  // and the check must fail with this one message.
  h.b->payload[1].key = 5;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qv_block__check(h.b));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "order error!\n");
}

TEST(SortedBlock, DescentStackPinsAndUnpins) {
  block_holder root;
  root.b->id = 9;
  qv_sbi_cursor_t c{};
  qv_sbi_stack__init(&c, root.b);
  EXPECT_EQ(c.depth, 1);
  EXPECT_EQ(c.root_id, 9u);
  EXPECT_EQ(root.b->refcount, 1u);
  // Prepares the next level before its block is there: the position is recorded, the stack slot is
  // null and `need_load` asks for the load.
  qv_sbi_stack__prepare(&c, 3);
  EXPECT_EQ(c.depth, 2);
  EXPECT_EQ(c.need_load, 1);
  EXPECT_EQ(c.positions[1], 3);
  EXPECT_EQ(c.stack[1], nullptr);
  root.b->refcount = 2;  // a second pin keeps it off the idle list
  // The first pop drops the prepared slot, which holds no block and so releases no pin. The second
  // drops the root and takes its count from 2 to 1.
  qv_sbi_stack__pop(&c, &c);
  qv_sbi_stack__pop(&c, &c);
  EXPECT_EQ(c.depth, 0);
  EXPECT_EQ(root.b->refcount, 1u);
}

// ---- random scripts against a reference model ----

struct model_t {
  // Key to stored value. Both maps iterate in key order, as the block's sorted contents should
  // read.
  std::map<uint64_t, uint64_t> values;
  std::map<uint64_t, std::pair<uint64_t, uint8_t>> refs;  // key -> count, level
};

// Compares references by index, since they are always sorted, and values by key, since a tail may
// hold them in any order. The expected level starts at 1 for a leaf. A failed ASSERT returns from
// this helper only, so the script has to look for failures itself.
void expect_matches(const qv_block_t *b, const model_t &m) {
  ASSERT_EQ(b->refs, m.refs.size());
  ASSERT_EQ((size_t)(b->entries - b->refs), m.values.size());
  uint64_t count = m.values.size();
  uint8_t level = 1;
  int i = 0;
  for (auto &[k, cl] : m.refs) {
    EXPECT_EQ(b->payload[i].key, k);
    EXPECT_EQ(b->payload[i].count, cl.first);
    count += cl.first;
    level = std::max<uint8_t>(level, cl.second + 1);
    i++;
  }
  EXPECT_EQ(b->count, count);
  EXPECT_EQ(b->level, level);
  std::vector<uint64_t> keys;
  for (auto &[k, v] : m.values) keys.push_back(k);
  EXPECT_EQ(value_keys_in_order(b), keys);
  for (int j = b->refs; j < b->entries; j++) {
    auto it = m.values.find(b->payload[j].key);
    ASSERT_NE(it, m.values.end());
    EXPECT_EQ(b->payload[j].value, it->second);
  }
}

void expect_lookups(const qv_block_t *b, const model_t &m, uint64_t key) {
  // previous or equal among the values
  auto up = m.values.upper_bound(key);
  int32_t prev = qv_block__previous_or_equals_value(b, key);
  if (up == m.values.begin()) {
    // Below every value the result is the index just before the values. In a block without values
    // `entries` equals `refs`, so both branches name the last reference, or -1 in an empty block.
    EXPECT_EQ(prev, m.values.empty() ? (int32_t)b->entries - 1 : (int32_t)b->refs - 1);
  } else {
    ASSERT_GE(prev, b->refs);
    EXPECT_EQ(b->payload[prev].key, std::prev(up)->first);
  }
  auto lo = m.values.lower_bound(key);
  int32_t next = qv_block__next_or_equals_value(b, key);
  if (lo == m.values.end()) {
    EXPECT_EQ(next, -1);
  } else {
    ASSERT_GE(next, b->refs);
    EXPECT_EQ(b->payload[next].key, lo->first);
  }
  int32_t idx = -1;
  bool found = qv_sbi_block__exists(b, key, &idx);
  EXPECT_EQ(found, m.values.count(key) == 1);
  if (found) {
    EXPECT_EQ(b->payload[idx].key, key);
  }
  int32_t r = qv_block__previous_or_equals_refs(b, key);
  // The order of the cases matters: values win over references, so a key at or above the smallest
  // value gives -2 even when references exist.
  if (m.refs.empty() || (!m.values.empty() && key >= m.values.begin()->first)) {
    EXPECT_EQ(r, -2);
  } else if (key < m.refs.begin()->first) {
    EXPECT_EQ(r, -1);
  } else {
    auto ru = m.refs.upper_bound(key);
    ASSERT_GE(r, 0);
    EXPECT_EQ(b->payload[r].key, std::prev(ru)->first);
  }
}

class SortedBlockScript : public testing::TestWithParam<uint32_t> {};

TEST_P(SortedBlockScript, RandomOperationsKeepTheBlockConsistent) {
  std::mt19937_64 rng(GetParam());
  // Seeds 1 to 6 start in classes 1, 2, 0, 1, 2, 0, so each of the three starting classes runs
  // with two seeds.
  block_holder h((uint8_t)(GetParam() % 3));
  model_t m;
  const uint64_t value_base = 1'000'000;
  // The loop ends because the script makes at most 4000 additions, which cannot use up the 6000
  // keys it draws from.
  auto fresh_value_key = [&] {
    for (;;) {
      uint64_t k = value_base + rng() % 6000;
      if (!m.values.count(k)) return k;
    }
  };
  for (int step = 0; step < 4000; step++) {
    uint32_t cap = QV_BLOCK_CAPACITY(h.b->size_class);
    bool full = h.b->entries == cap;
    // A full block grows in about half the cases while a larger class exists. If it stays full,
    // the operation is forced to 6 or 7, a removal of a value, so no insertion ever meets a full
    // block.
    if (full && h.b->size_class < QV_BLOCK_CLASS_MAX && rng() % 2 == 0) {
      qv_sbi_block__scale_up(h.b);
      full = false;
    }
    uint32_t op = rng() % 10;
    if (full) op = 6 + rng() % 2;
    switch (op) {
      case 0:
      case 1: {
        qv_sbi_entry_t e = value_entry(fresh_value_key());
        qv_sbi_block__add(nullptr, h.b, &e, h.s());
        m.values[e.key] = e.value;
        break;
      }
      case 2: {
        // Mostly ascending appends, as time series write them.
        uint64_t k = m.values.empty() ? value_base : m.values.rbegin()->first + 1 + rng() % 3;
        if (rng() % 4 == 0) k = fresh_value_key();
        if (m.values.count(k)) break;
        qv_sbi_entry_t e = value_entry(k);
        qv_sbi_block__add_value(nullptr, h.b, &e, h.s());
        m.values[k] = e.value;
        break;
      }
      case 3: {
        qv_sbi_entry_t e = value_entry(fresh_value_key());
        // For a key below all values this is the index of the last reference, or -1 without
        // references, so `add_after` is also run with a position that names no value.
        int32_t p = qv_block__previous_or_equals_value(h.b, e.key);
        qv_sbi_block__add_after(nullptr, h.b, &e, p, h.s());
        m.values[e.key] = e.value;
        break;
      }
      case 4: {
        // With at most 8 references a full block always holds values too, so the forced removal
        // has something to take. Reference keys run from 1 to 500, far below `value_base`, which
        // keeps every reference in front of the values.
        if (m.refs.size() >= 8) break;
        uint64_t k = 1 + rng() % 500;
        if (m.refs.count(k)) break;
        uint8_t level = (uint8_t)(1 + rng() % 3);
        uint64_t cnt = 1 + rng() % 1000;
        qv_sbi_entry_t e = ref_entry(k, 77, cnt, level);
        qv_sbi_block__add(nullptr, h.b, &e, h.s());
        m.refs[k] = {cnt, level};
        break;
      }
      case 5:
        qv_block__reorder(h.b, h.s());
        break;
      case 6:
      case 7:
      case 8: {
        if (m.values.empty()) break;
        auto it = m.values.begin();
        std::advance(it, rng() % m.values.size());
        int32_t idx = -1;
        // The index is looked up right before the removal, because insertions, removals and
        // reorderings all move entries.
        ASSERT_TRUE(qv_sbi_block__exists(h.b, it->first, &idx));
        qv_block__remove(h.b, idx);
        m.values.erase(it);
        break;
      }
      case 9: {
        if (m.refs.empty()) break;
        uint32_t i = rng() % m.refs.size();
        auto it = m.refs.begin();
        std::advance(it, i);
        // References are sorted, so the i-th one of the model is at payload index i. For index 0
        // both ways of removal must have the same effect, and the script picks one at random.
        if (i == 0 && rng() % 2)
          qv_sbi_block__remove_first(h.b);
        else
          qv_block__remove(h.b, (int32_t)i);
        m.refs.erase(it);
        break;
      }
    }
    // The tail limit is checked after every step, the costlier comparisons after every seventh.
    ASSERT_LE(h.b->tail, qv_block_tail_limit[h.b->size_class]);
    if (step % 7 == 0) {
      expect_consistent(h.b);
      expect_matches(h.b, m);
      // The keys run from 10 below the smallest possible value to beyond the drawn range, so
      // misses on either side occur. The next call uses 0 to 599, around the references.
      for (int q = 0; q < 4; q++) expect_lookups(h.b, m, value_base - 10 + rng() % 6020);
      expect_lookups(h.b, m, rng() % 600);
    }
    if (HasFatalFailure() || HasFailure()) {
      ADD_FAILURE() << "seed " << GetParam() << " step " << step;
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SortedBlockScript, testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

// ---- objects ----

TEST(SortedBlockObjects, UnownedObjectIsAttachedAndOwnedObjectsAreRefused) {
  test_program p;
  test_machine tm(&p.prog, 64u << 20);
  // The cursor carries the outcome: `status` stays 0 when the object was taken and is set when it
  // was refused.
  qv_sbi_cursor_t *c = &tm.m->cursors.items[0];
  block_holder h;
  h.b->id = 5;
  h.b->refcount = 1;  // the cache's pin
  qv_object_t *o = p.new_item(7);
  qv_sbi_entry_t e = value_entry(10, (uint64_t)(uintptr_t)o, QV_OBJECT);
  EXPECT_EQ(qv_sbi_block__add(c, h.b, &e, h.s()), 1u);
  EXPECT_EQ(c->status, 0u);
  EXPECT_EQ(o->owner, h.b);
  EXPECT_EQ(h.b->refcount, 2u);  // the pin and the object's one outside reference
  EXPECT_TRUE(h.b->flags & QV_BLOCK_FLAG_OBJECTS);

  // The same object again (now owned by a stored block) is refused: add adds nothing.
  qv_sbi_entry_t again = value_entry(20, (uint64_t)(uintptr_t)o, QV_OBJECT);
  EXPECT_EQ(qv_sbi_block__add(c, h.b, &again, h.s()), 0u);
  EXPECT_EQ(c->status, (uint32_t)QV_SBI_STATUS_ATTACHED);
  EXPECT_EQ(h.b->entries, 1);

  // add_value still adds the key, with a null value.
  c->status = 0;
  qv_sbi_block__add_value(c, h.b, &again, h.s());
  // The status was set back to 0 before this call, so the refusal seen here comes from `add_value`
  // itself.
  EXPECT_EQ(c->status, (uint32_t)QV_SBI_STATUS_ATTACHED);
  ASSERT_EQ(h.b->entries, 2);
  EXPECT_EQ(h.b->payload[1].key, 20u);
  EXPECT_EQ(h.b->payload[1].tag, QV_NULL);
  EXPECT_EQ(h.b->payload[1].value, 0u);

  // A program constant is stored as it is, without a change of owner.
  c->status = 0;
  qv_object_t *hello = p.symbol_string(p.sym_hello);
  qv_sbi_entry_t s = value_entry(30, (uint64_t)(uintptr_t)hello, QV_OBJECT);
  EXPECT_EQ(qv_sbi_block__add(c, h.b, &s, h.s()), 1u);
  EXPECT_EQ(c->status, 0u);
  // A constant's owner is its program, stored in the same field as a block. A non-null owner alone
  // is therefore no reason to refuse an object.
  EXPECT_EQ(hello->owner, (qv_block_t *)&p.prog);

  // The outside reference goes: the block's count follows.
  qv_object__un_mark(o, tm.m);
  // The object's count drops to 0, yet the block still owns it. The same release takes the block
  // from 2 to 1, which leaves the cache's pin.
  EXPECT_EQ(o->refcount, 0u);
  EXPECT_EQ(h.b->refcount, 1u);
  // Freeing the block finalizes its own objects and leaves the constant.
  qv_block__free(h.b, tm.m);
  // The holder's destructor frees without a machine, so it is given a fresh block that holds no
  // objects.
  h.b = qv_block__new(0);
  EXPECT_EQ(hello->owner, (qv_block_t *)&p.prog);
}

TEST(SortedBlockObjects, DetachGivesTheGraphBackItsOwnReferences) {
  test_program p;
  test_machine tm(&p.prog, 64u << 20);
  qv_sbi_cursor_t *c = &tm.m->cursors.items[0];
  block_holder h;
  h.b->id = 6;
  qv_object_t *child = p.new_item(2);
  qv_object_t *parent = p.new_item(1, child, tm.m);  // parent.b = child
  qv_object__un_mark(child, tm.m);                   // only the parent holds it now
  ASSERT_EQ(child->refcount, 1u);
  // Attaching takes references inside the graph out of the counts: the child, held only by its
  // parent, goes from 1 to 0, while the parent's single outside reference is counted on the block.
  // Detaching must count the inner reference again, or the child would be left at 0 without an
  // owner.
  ASSERT_TRUE(qv_block__object_attach(h.b, parent, c));
  EXPECT_EQ(parent->owner, h.b);
  EXPECT_EQ(child->owner, h.b);
  EXPECT_EQ(child->refcount, 0u);
  EXPECT_EQ(h.b->refcount, 1u);
  qv_block__object_detach(h.b, parent, c);
  EXPECT_EQ(parent->owner, nullptr);
  EXPECT_EQ(child->owner, nullptr);
  EXPECT_EQ(child->refcount, 1u);
  EXPECT_EQ(h.b->refcount, 0u);
  qv_object__un_mark(parent, tm.m);
}

TEST(SortedBlockObjects, AttachAndDetachFollowWhatTheFieldsHoldNow) {
  test_program p;
  test_machine tm(&p.prog, 64u << 20);
  qv_sbi_cursor_t *c = &tm.m->cursors.items[0];
  // Item {a: int, b: any}: b empty, an int, a float, then an object.
  struct {
    const char *what;
    uint8_t tag;
  } cases[] = {{"empty", QV_NULL}, {"int", QV_INT}, {"float", QV_FLOAT}, {"object", QV_OBJECT}};
  for (auto k : cases) {
    block_holder h;
    h.b->id = 9;
    qv_object_t *child = k.tag == QV_OBJECT ? p.new_item(2) : nullptr;
    qv_object_t *parent = p.new_item(1, child, tm.m);
    if (child != nullptr) qv_object__un_mark(child, tm.m);
    if (k.tag == QV_INT || k.tag == QV_FLOAT) {
      // 77 is stored as raw bits under either tag. Attach and detach must go by the tag the field
      // holds now, since following these bits as an object pointer would read a wrong address.
      ASSERT_TRUE(qv_object__set_at(parent, 1, 77, (qv_type_t)k.tag, tm.m)) << k.what;
    }
    parent->refcount = 2;  // two outside holders
    ASSERT_TRUE(qv_block__object_attach(h.b, parent, c)) << k.what;
    EXPECT_EQ(parent->owner, h.b) << k.what;
    EXPECT_EQ(h.b->refcount, 2u) << k.what;
    if (child != nullptr) {
      EXPECT_EQ(child->owner, h.b);
      EXPECT_EQ(child->refcount, 0u);
    }
    qv_block__object_detach(h.b, parent, c);
    EXPECT_EQ(parent->owner, nullptr) << k.what;
    EXPECT_EQ(parent->refcount, 2u) << k.what;
    EXPECT_EQ(h.b->refcount, 0u) << k.what;
    if (child != nullptr) {
      EXPECT_EQ(child->owner, nullptr);
      EXPECT_EQ(child->refcount, 1u);
    }
    // The two holders were only written into the count, so it is set to 1 here to let a single
    // release free the parent and, through it, the child.
    parent->refcount = 1;
    qv_object__un_mark(parent, tm.m);
  }
}

}  // namespace

// A block whose larger payload cannot be allocated stays as it was, and the
// caller learns it; with the memory it doubles and keeps its entries.
TEST(SortedBlockGrowth, ScaleUpWithoutMemoryLeavesTheBlockUnchanged) {
  if (!test_support::kCanExhaustMemory) GTEST_SKIP() << "the sanitizer needs the whole address space";
  for (uint8_t cls : {0, 3}) {
    SCOPED_TRACE(testing::Message() << "class " << (int)cls);
    const size_t doubled = 2u * QV_BLOCK_PAYLOAD_BYTES(cls);
    qv_block_t *b = qv_block__new(cls);
    ASSERT_NE(b, nullptr);
    // The keys are written straight into the payload and `entries` stays 0, so growth is expected
    // to carry over the payload whatever `entries` says.
    for (uint32_t i = 0; i < 16; i++) b->payload[i].key = 1000 + i;
    // The callback reports by number because an assertion message could need memory itself: 11
    // means the growth succeeded, 12 that the class or payload pointer changed, 13 that a key was
    // lost, and 0 that the block is as it was.
    const int status = test_support::with_memory_exhausted({1u << 20, 64u << 10, doubled, 4096, 64}, [cls, b]() {
      const qv_sbi_entry_t *payload = b->payload;
      if (qv_sbi_block__scale_up(b)) return 11;
      if (b->size_class != cls || b->payload != payload) return 12;
      for (uint32_t i = 0; i < 16; i++)
        if (b->payload[i].key != 1000 + i) return 13;
      return 0;
    });
    EXPECT_EQ(status, 0);
    qv_block__free(b, nullptr);
  }
  // The counterpart with memory at hand: the same setup must now grow to class 1 with its keys
  // intact.
  qv_block_t *b = qv_block__new(0);
  for (uint32_t i = 0; i < 16; i++) b->payload[i].key = 1000 + i;
  ASSERT_TRUE(qv_sbi_block__scale_up(b));
  EXPECT_EQ(b->size_class, 1u);
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(b->payload[i].key, 1000u + i);
  qv_block__free(b, nullptr);
}
