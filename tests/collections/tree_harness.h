// A tree driven directly through the cursor operations, with a reference
// std::map beside it, for the tree tests.
#ifndef QV_TESTS_COLLECTIONS_TREE_HARNESS_H
#define QV_TESTS_COLLECTIONS_TREE_HARNESS_H

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/collections/coll_fixture.h"

namespace coll_test {

// The left and right keys are copied whether or not a neighbour was found, so they mean something
// only when has_left or has_right is true.
struct Row {
  uint64_t key;
  bool has_left, has_right;
  uint64_t left, right;
};

class Tree {
 public:
  qv_machine_t *m;
  uint64_t root_id = 0;
  bool grow;  // a full leaf root grows a size class before it splits

  Tree(qv_machine_t *machine, bool grow_root, uint8_t size_class = 0) : m(machine), grow(grow_root) {
    qv_block_t *r = qv_cache__new_block(&m->cache, size_class, QV_BLOCK_TYPE_NODE_LIST, m);
    root_id = r->id;
    qv_cache__release(m, r);
  }

  // Comes back pinned: each caller releases it with qv_cache__release once the cursor is set up or
  // the field it wants is copied. A failed load is recorded as a test failure but does not stop
  // the call.
  qv_block_t *root() {
    EXPECT_TRUE(qv_machine_load(m, root_id));
    return m->loaded_block;
  }

  // Returns the cursor's status, 0 on success.
  uint32_t insert(uint64_t key, uint64_t value, uint32_t tag = QV_INT) {
    qv_block_t *r = root();
    // Only a full leaf root without objects grows, up to a starting class of 6. The same r and
    // root_id are used afterwards, so growth has to happen in place.
    if (grow && r->level == 1 && r->entries >= QV_BLOCK_CAPACITY(r->size_class) &&
        (r->flags & QV_BLOCK_FLAG_OBJECTS) == 0 && r->size_class <= 6)
      qv_sbi_block__scale_up(r);
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
    EXPECT_NE(c, nullptr);
    qv_sbi__insert(c, r, key, value, tag);
    qv_cache__release(m, r);
    c->dispatch(c);
    EXPECT_EQ(c->depth, 0);
    uint32_t status = c->status;
    // A split of the root puts a new block on top; without following it, later calls would start
    // below the real root. The op fields are read before the cursor is given back.
    if (c->op.insert.root_after != c->op.insert.root_before) root_id = c->op.insert.root_after;
    qv_sbi_cursor__give(m);
    return status;
  }

  // Unlike insert, this leaves root_id alone: the tree is entered through the same block after a
  // removal.
  uint32_t remove(uint64_t key) {
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
    qv_block_t *r = root();
    qv_sbi__remove(c, r, key);
    qv_cache__release(m, r);
    c->dispatch(c);
    EXPECT_EQ(c->depth, 0);
    uint32_t status = c->status;
    qv_sbi_cursor__give(m);
    return status;
  }

  // The entry at or before key; count 0 when none.
  qv_sbi_entry_t resolve(uint64_t key) {
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
    qv_block_t *r = root();
    qv_sbi__resolve(c, r, key);
    qv_cache__release(m, r);
    c->dispatch(c);
    EXPECT_EQ(c->done, 1);
    qv_sbi_entry_t e = c->op.resolve.result;
    qv_sbi_cursor__give(m);
    return e;
  }

  // Each dispatch yields one entry and keeps its place in the cursor, which therefore stays taken
  // for the whole loop.
  std::vector<uint64_t> walk(uint64_t from, uint64_t to, uint64_t limit = UINT64_MAX) {
    std::vector<uint64_t> keys;
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
    qv_block_t *r = root();
    qv_sbi__foreach(c, r, from, to, limit);
    qv_cache__release(m, r);
    for (;;) {
      c->done = 0;
      c->dispatch(c);
      // Depth 0 means the walk has ended and this dispatch brought no entry, so the test comes
      // before the push.
      if (c->depth == 0) break;
      keys.push_back(c->op.foreach.result.key);
      // Stops a walk that would not end, after 1000001 keys.
      if (keys.size() > 1000000) break;
    }
    qv_sbi_cursor__give(m);
    return keys;
  }

  // Loops as walk does, but the entry is read from op.skip.
  std::vector<uint64_t> skip(uint64_t from, uint64_t to, uint64_t limit, uint64_t step) {
    std::vector<uint64_t> keys;
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
    qv_block_t *r = root();
    qv_sbi__foreach_skip(c, r, from, to, limit, step);
    qv_cache__release(m, r);
    for (;;) {
      c->done = 0;
      c->dispatch(c);
      if (c->depth == 0) break;
      keys.push_back(c->op.skip.result.key);
      if (keys.size() > 1000000) break;
    }
    qv_sbi_cursor__give(m);
    return keys;
  }

  std::vector<Row> sample(uint64_t from, uint64_t to, uint64_t step) {
    std::vector<Row> rows;
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
    qv_block_t *r = root();
    qv_sbi__foreach_sample(c, r, from, to, step);
    qv_cache__release(m, r);
    for (;;) {
      c->done = 0;
      c->dispatch(c);
      // The last row can arrive with depth already 0, so only depth 0 with done still clear means
      // no row. This is why done is reset before each dispatch.
      if (c->depth == 0 && !c->done) break;
      const qv_sbi_op_sample_t &s = c->op.sample;
      rows.push_back(Row{s.row_key, s.left_kind != 0, s.right_kind != 0, s.left.key, s.right.key});
      if (c->depth == 0 || rows.size() > 1000000) break;
    }
    qv_sbi_cursor__give(m);
    return rows;
  }

  uint64_t size(uint64_t a, uint64_t b) {
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
    qv_block_t *r = root();
    qv_sbi__size(c, r, a, b);
    qv_cache__release(m, r);
    c->dispatch(c);
    EXPECT_EQ(c->depth, 0);
    uint64_t n = c->op.size.count;
    qv_sbi_cursor__give(m);
    return n;
  }

  // The invariants; "" when they hold.
  std::string check(uint64_t *values = nullptr) {
    char why[256] = {0};
    uint64_t n = 0;
    bool ok = qv_sbi_tree__check(m, root_id, &n, why, sizeof why);
    // The count is written even when the check fails.
    if (values != nullptr) *values = n;
    return ok ? std::string() : std::string(why);
  }

  // A tree that is a single leaf has height 1.
  uint8_t height() {
    qv_block_t *r = root();
    uint8_t l = r->level;
    qv_cache__release(m, r);
    return l;
  }
};

// A machine of the world inside a write transaction, for tests of trees.
class TreeTest : public ::testing::Test {
 protected:
  World w;
  Store s;
  Session *session = nullptr;
  qv_machine_t *m = nullptr;

  void SetUp() override {
    ASSERT_TRUE(w.ok) << w.error;
    session = new Session(w, s);
    session->start();
    m = session->m;
  }
  // Ends the session before w and s, from which it was built, are destroyed.
  void TearDown() override { delete session; }

  // Refreshes only the fixture's m; a Tree made earlier keeps the machine pointer it was given.
  void reopen() {
    session->reopen();
    m = session->m;
  }
};

}  // namespace coll_test

#endif
