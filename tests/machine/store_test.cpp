// The block store on libmdbx: transactions of calls, block reads and
// writes, deletions, read-only calls, a full store, damaged records, the root
// record and the store statistics.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <mdbx.h>

#include "machine/sorted_block.h"
#include "machine_fixture.h"

namespace {

// Each test gets its own program and store. The machines are locals of the test bodies, so they
// are gone before `st` closes and before `p`, whose program they point to.
struct store_test : testing::Test {
  test_program p;
  test_store st;

  // Rebuilds what `make_block(id, n)` filled in instead of keeping a copy: the id seeds the
  // generator, and entry i has key 1000 + 3i, so entry 2 has key 1006. The generator must be drawn
  // once per entry, in order. A failed ASSERT leaves only this helper; the calling test goes on.
  static void expect_content(const qv_block_t *b, uint64_t id, uint32_t n) {
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->entries, n);
    std::mt19937_64 rng(id);
    for (uint32_t i = 0; i < n; i++) {
      EXPECT_EQ(b->payload[i].key, 1000 + i * 3);
      EXPECT_EQ(b->payload[i].value, rng());
    }
  }

  // Writes through the machine's own cursor. The block still belongs to the caller, who frees it
  // whether or not the put succeeded.
  bool put(test_machine &tm, qv_block_t *b) {
    bool ok = qv_store__put(&tm.m->store, b, tm.cursor());
    return ok;
  }
};

TEST_F(store_test, NewStoreHasNoRootRecord) {
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  // A read-only call opens no write transaction, and the null pointer here is what shows it.
  EXPECT_EQ(tm.m->store.write_txn, nullptr);
  qv_buffer_t view{};
  // The root record lives in the same table as the blocks, under the key NULL_BLOCK.
  EXPECT_EQ(qv_store__read(&tm.m->store, NULL_BLOCK, &view), QV_STORE_MISSING);
  qv_block_t *root = qv_block__new(0);
  EXPECT_EQ(qv_store__read_root(tm.m, root), QV_STORE_MISSING);
  qv_block__free(root, tm.m);
  qv_store__abort(&tm.m->store);
}

TEST_F(store_test, BlocksPutInAWriteCallAreReadBackLater) {
  {
    test_machine tm(&p.prog, 64u << 20);
    ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
    // In a write call both pointers are the one write transaction, so reads see what the call has
    // put but not yet committed.
    EXPECT_EQ(tm.m->store.read_txn, tm.m->store.write_txn);
    for (uint64_t id = 1; id <= 20; id++) {
      // Sizes run through 1 to 16: block 1 has 6 entries, block 3 has 16 and block 16 has 1. The
      // check after reopening repeats this formula, so the two must change together.
      qv_block_t *b = make_block(id, (uint32_t)id * 5 % 16 + 1);
      ASSERT_TRUE(b->flags & QV_BLOCK_FLAG_DIRTY);
      EXPECT_TRUE(put(tm, b));
      // A successful put clears the dirty flag, so the block no longer counts as having changes to
      // write.
      EXPECT_FALSE(b->flags & QV_BLOCK_FLAG_DIRTY);
      qv_block__free(b, tm.m);
    }
    EXPECT_TRUE(qv_store__commit(&tm.m->store));
    EXPECT_EQ(tm.m->store.write_txn, nullptr);
  }
  // With the environment closed and the first machine gone, the blocks below can come only from
  // the file.
  st.close();
  st.open(64ull << 20);
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  for (uint64_t id = 1; id <= 20; id++) {
    qv_block_t *b = qv_store__get(&tm.m->store, tm.cursor(), id);
    expect_content(b, id, (uint32_t)id * 5 % 16 + 1);
    // The get hands the block back pinned once, entered in the machine's cache under its id, and
    // clean, since it equals its record.
    EXPECT_EQ(b->refcount, 1u);
    EXPECT_EQ(qv_cache_map__get(&tm.m->cache, id), b);
    EXPECT_FALSE(b->flags & QV_BLOCK_FLAG_DIRTY);
  }
  qv_store__abort(&tm.m->store);
}

// A write call that changed nothing leaves the store as it was (no new
// transaction to make durable); one that put a block ends with the newest
// meta page synced (steady: not signed weak), so the block survives a crash.
TEST_F(store_test, OnlyACallThatChangedSomethingCommitsAndSyncs) {
  // Takes a fresh snapshot of the environment outside any transaction of the test, so that values
  // from before and after a commit can be compared.
  auto info = [&] {
    MDBX_envinfo i{};
    EXPECT_EQ(mdbx_env_info_ex(st.env, nullptr, &i, sizeof i), MDBX_SUCCESS);
    return i;
  };
  // Picks the meta page with the highest transaction id and looks at the sign of that one alone:
  // with ids 5, 6 and 4 it is the second. An older page may well be steady from an earlier sync
  // and would prove nothing about the last commit.
  auto newest_is_steady = [](const MDBX_envinfo &i) {
    const uint64_t txnids[3] = {i.mi_meta0_txnid, i.mi_meta1_txnid, i.mi_meta2_txnid};
    const uint64_t signs[3] = {i.mi_meta0_sign, i.mi_meta1_sign, i.mi_meta2_sign};
    int newest = 0;
    for (int k = 1; k < 3; k++)
      if (txnids[k] > txnids[newest]) newest = k;
    return signs[newest] > 1;  // 0: no sign, 1: weak (not synced), else steady
  };
  const uint64_t before = info().mi_recent_txnid;
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  // Committing without changes counts as success and still ends the transaction; only the
  // transaction id shows that nothing was written.
  EXPECT_TRUE(qv_store__commit(&tm.m->store));
  EXPECT_EQ(tm.m->store.write_txn, nullptr);
  EXPECT_EQ(info().mi_recent_txnid, before) << "nothing committed for a call without changes";

  // The same machine can begin again once its commit has ended the previous transaction.
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  qv_block_t *b = make_block(7, 3);
  ASSERT_TRUE(put(tm, b));
  qv_block__free(b, tm.m);
  EXPECT_TRUE(qv_store__commit(&tm.m->store));
  const MDBX_envinfo after = info();
  EXPECT_GT(after.mi_recent_txnid, before);
  EXPECT_TRUE(newest_is_steady(after)) << "the call's commit is synced";
}

TEST_F(store_test, DeletedBlocksAreRemovedAndNeverStoredOnesAreFine) {
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  // This block is kept past its commit because the same object carries the deletion in the next
  // call.
  qv_block_t *b = make_block(7, 3);
  ASSERT_TRUE(put(tm, b));
  ASSERT_TRUE(qv_store__commit(&tm.m->store));

  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  // A deletion travels through the ordinary put: the deleted flag makes it remove the record
  // instead of writing one. Dirty has to be set again because the first put cleared it.
  b->flags |= QV_BLOCK_FLAG_DELETED | QV_BLOCK_FLAG_DIRTY;
  EXPECT_TRUE(put(tm, b));
  qv_block_t *never = make_block(8, 1);
  // A block fresh from `make_block` is dirty already, so the deleted flag is enough. No record 8
  // exists, and the put must still report success.
  never->flags |= QV_BLOCK_FLAG_DELETED;
  EXPECT_TRUE(put(tm, never));
  ASSERT_TRUE(qv_store__commit(&tm.m->store));

  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  qv_buffer_t view{};
  EXPECT_EQ(qv_store__read(&tm.m->store, 7, &view), QV_STORE_MISSING);
  EXPECT_EQ(qv_store__read(&tm.m->store, 8, &view), QV_STORE_MISSING);
  qv_store__abort(&tm.m->store);
  qv_block__free(b, tm.m);
  qv_block__free(never, tm.m);
}

TEST_F(store_test, ReadOnlyCallCannotPut) {
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  qv_block_t *b = make_block(3, 2);
  EXPECT_FALSE(put(tm, b));
  // The refused block stays dirty, so its change is not mistaken for one that has been stored.
  EXPECT_TRUE(b->flags & QV_BLOCK_FLAG_DIRTY);
  EXPECT_FALSE(qv_store__commit(&tm.m->store));  // nothing to commit in a read-only call
  // The failed commit does not stand in for ending the call; the read transaction is still ended
  // by the abort.
  qv_store__abort(&tm.m->store);
  qv_block__free(b, tm.m);
}

TEST_F(store_test, AFullStoreSaysSoAndLosesNothingCommitted) {
  // A store of 1 MiB of its own, next to the fixture's, so that it fills after a few dozen large
  // blocks.
  test_store small(1ull << 20);
  {
    test_machine tm(&p.prog, 64u << 20);
    ASSERT_TRUE(qv_store__begin(&tm.m->store, small.env, small.dbi, true));
    for (uint64_t id = 1; id <= 5; id++) {
      // These blocks are committed before the store is filled, and their content follows from
      // their ids, so the end of the test can check them whole.
      qv_block_t *b = make_block(id, 16);
      ASSERT_TRUE(put(tm, b));
      qv_block__free(b, tm.m);
    }
    ASSERT_TRUE(qv_store__commit(&tm.m->store));
  }
  {
    test_machine tm(&p.prog, 64u << 20);
    ASSERT_TRUE(qv_store__begin(&tm.m->store, small.env, small.dbi, true));
    testing::internal::CaptureStderr();
    bool refused = false;
    // The bound only keeps the loop finite: 300 blocks of about 20 KB are some 6 MB, far more than
    // 1 MiB can take, so a put must be refused well before id 400.
    for (uint64_t id = 100; id < 400 && !refused; id++) {
      qv_block_t *b = make_block(id, 2048, 7);  // random payloads: about 20 KB a block
      refused = !put(tm, b);
      if (refused) {
        EXPECT_TRUE(b->flags & QV_BLOCK_FLAG_DIRTY);
      }
      qv_block__free(b, tm.m);
    }
    EXPECT_TRUE(refused);
    // Writes after the refusal (a cache that goes on evicting, the flush at
    // the end) are refused with the same cause, and say nothing more.
    for (uint64_t id = 500; id < 504; id++) {
      qv_block_t *b = make_block(id, 16);
      EXPECT_FALSE(put(tm, b));
      // Once an operation has failed for lack of space, libmdbx marks the transaction as broken
      // and answers later ones with MDBX_BAD_TXN. That includes the delete of block 1, which was
      // committed earlier and has to survive.
      EXPECT_EQ(qv_store__write(&tm.m->store, id, "x", 1), MDBX_BAD_TXN);
      EXPECT_EQ(qv_store__delete(&tm.m->store, 1), MDBX_BAD_TXN);
      qv_block__free(b, tm.m);
    }
    // A broken transaction cannot be committed, so the blocks it accepted before the refusal are
    // lost with it.
    EXPECT_FALSE(qv_store__commit(&tm.m->store));
    std::string err = testing::internal::GetCapturedStderr();
    const std::string full = "QUIVANE Store is full, increase the limit with --store or QUIVANE_STORE\n";
    size_t at = err.find(full);
    EXPECT_NE(at, std::string::npos) << err;
    // The search starts one past the first hit, so it finds only a second copy of the message.
    EXPECT_EQ(err.find(full, at + 1), std::string::npos);
    EXPECT_EQ(err.find("mdb_put"), std::string::npos) << err;
    EXPECT_NE(err.find("mdbx_txn_commit: ("), std::string::npos);
  }
  small.close();
  small.open(1ull << 20);
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, small.env, small.dbi, false));
  for (uint64_t id = 1; id <= 5; id++) expect_content(qv_store__get(&tm.m->store, tm.cursor(), id), id, 16);
  // Block 100 was the first one put by the failed call; its absence shows that nothing of that
  // call was kept.
  qv_buffer_t view{};
  EXPECT_EQ(qv_store__read(&tm.m->store, 100, &view), QV_STORE_MISSING);
  qv_store__abort(&tm.m->store);
}

TEST_F(store_test, DamagedRecordsAreRefusedWithAClearError) {
  std::vector<uint8_t> good;
  {
    test_machine tm(&p.prog, 64u << 20);
    qv_block_t *b = make_block(1, 10);
    qv_buffer_t buf{};
    // Saving to a plain buffer gives the exact bytes of a record. `buf.cursor` ends one past the
    // last byte written, while `capacity` is the size of the allocation and is what the free
    // needs.
    qv_block__save(b, &buf, tm.cursor());
    good.assign(buf.data, buf.cursor);
    qv_free_tls(buf.data, buf.capacity);
    qv_block__free(b, tm.m);
    ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
    std::vector<uint8_t> cut(good.begin(), good.end() - 3);
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> garbage(40, 0xff);
    // Raw writes take the bytes as they are, so damaged records get into the store without
    // complaint and are noticed only on loading. Record 1 is intact and shows that the raw route
    // itself works.
    EXPECT_EQ(qv_store__write(&tm.m->store, 1, good.data(), good.size()), 0);
    EXPECT_EQ(qv_store__write(&tm.m->store, 2, cut.data(), cut.size()), 0);
    EXPECT_EQ(qv_store__write(&tm.m->store, 3, longer.data(), longer.size()), 0);
    EXPECT_EQ(qv_store__write(&tm.m->store, 4, garbage.data(), garbage.size()), 0);
    // A record of length zero is present but empty, which must count as damage and not as a
    // missing block.
    EXPECT_EQ(qv_store__write(&tm.m->store, 5, "", 0), 0);
    ASSERT_TRUE(qv_store__commit(&tm.m->store));
  }
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  expect_content(qv_store__get(&tm.m->store, tm.cursor(), 1), 1, 10);
  testing::internal::CaptureStderr();
  for (uint64_t id : {2, 3, 4, 5}) {
    // The cursor is set to look busy and without error before each get, so that the depth of 0 and
    // the failed status seen afterwards come from this get and not from the previous round.
    qv_sbi_cursor_t *c = &tm.m->cursors.items[1];
    c->status = 0;
    c->depth = 1;
    EXPECT_EQ(qv_store__get(&tm.m->store, c, id), nullptr) << id;
    EXPECT_EQ(c->status, (uint32_t)QV_SBI_STATUS_LOAD_FAILED);
    EXPECT_EQ(c->depth, 0);
    // A failed load must leave no entry in the cache, or a later lookup of the id would find a
    // block that was never read whole.
    EXPECT_EQ(qv_cache_map__get(&tm.m->cache, id), nullptr);

    // The error of the previous round is cleared, so that the code and the text checked below were
    // set by this load.
    tm.m->error_code = 0;
    tm.m->error_msg.size = 0;
    EXPECT_FALSE(qv_machine_load(tm.m, id));
    EXPECT_EQ(tm.m->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
    EXPECT_FALSE(tm.error().empty());
  }
  std::string err = testing::internal::GetCapturedStderr();
  for (const char *id : {"block 2: damaged", "block 3: damaged", "block 4: damaged", "block 5: damaged"})
    EXPECT_NE(err.find(id), std::string::npos) << err;

  // A block that is simply not there is no damage: wrong_null.
  tm.m->error_code = 0;
  EXPECT_FALSE(qv_machine_load(tm.m, 6));
  EXPECT_EQ(tm.m->error_code, (uint32_t)QV_ERROR_WRONG_NULL);
  qv_store__abort(&tm.m->store);
}

TEST_F(store_test, AMissAtAnyLevelReleasesTheCursorStack) {
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  qv_block_t *root = qv_cache__new_block(&tm.m->cache, 0, QV_BLOCK_TYPE_NODE_LIST, tm.m);
  // Cleared by hand, because the block was never put and the test wants it treated as unchanged
  // when it is released.
  root->flags &= (uint8_t)~QV_BLOCK_FLAG_DIRTY;
  qv_sbi_cursor_t *c = tm.cursor();
  qv_sbi_stack__init(c, root);
  qv_cache__release(tm.m, root);  // only the cursor pins it now
  qv_sbi_stack__prepare(c, 0);
  // No block 4242 exists, so the get fails while the cursor still holds the root. It has to unwind
  // the stack itself: the root's count falls to 0 and the block moves to the LRU list. A forgotten
  // release would leave it pinned at 1.
  EXPECT_EQ(qv_store__get(&tm.m->store, c, 4242), nullptr);
  EXPECT_EQ(c->depth, 0);
  EXPECT_EQ(c->status, (uint32_t)QV_SBI_STATUS_LOAD_FAILED);
  EXPECT_EQ(root->refcount, 0u);
  EXPECT_EQ(tm.m->cache.lru_length, 1u);
  qv_store__abort(&tm.m->store);
}

TEST_F(store_test, RootRecordRoundTrip) {
  // The last key needs more than 32 bits, so a key cut to half its width would not be found again.
  const uint64_t meta_keys[] = {3, 17, 1ull << 40};
  {
    test_machine tm(&p.prog, 64u << 20);
    ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
    // The root object needs a block as its owner; this one is never stored itself.
    qv_block_t *root_block = qv_block__new(0);
    root_block->id = UINT64_MAX;
    root_block->refcount = 1;
    qv_object_t *root = qv_object__create(&p.prog.types.data[p.root]);
    root->owner = root_block;
    root->refcount = 0;
    tm.m->root = root;
    qv_object_t *item = p.new_item(5);
    ASSERT_TRUE(qv_object__set_at(root, 0, (uint64_t)(uintptr_t)item, QV_OBJECT, tm.m));
    // The root now holds the item, so the test gives up its own mark and the item goes when the
    // root is finalized.
    qv_object__un_mark(item, tm.m);
    // Five different numbers, so that two fields swapped in writing or reading would show.
    tm.m->last_block_id = 900;
    tm.m->node_time_block = 11;
    tm.m->node_list_block = 12;
    tm.m->node_index_block = 13;
    tm.m->node_geo_block = 14;
    for (uint64_t k : meta_keys) qv_meta_map__put(&tm.m->meta, k, qv_meta_map__key_hash(k), k * 2 + 1);
    EXPECT_EQ(qv_store__write_root(tm.m), 0);
    // Writing the root must leave nothing behind in the machine's text buffer.
    EXPECT_EQ(tm.m->text.size, 0u);
    qv_buffer_t view{};
    ASSERT_EQ(qv_store__read(&tm.m->store, NULL_BLOCK, &view), QV_STORE_FOUND);
    // The record opens with five 8-byte ids, 40 bytes in all, followed by the 4-byte count of meta
    // entries at offset 40. The values are copied out, since a view need not be aligned for them.
    uint64_t first[5];
    memcpy(first, view.data, sizeof first);
    EXPECT_EQ(first[0], 900u);
    EXPECT_EQ(first[1], 11u);  // time, list, index, geo in the record
    EXPECT_EQ(first[2], 12u);
    EXPECT_EQ(first[3], 13u);
    EXPECT_EQ(first[4], 14u);
    uint32_t n;
    memcpy(&n, view.data + 40, 4);
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(qv_store__commit(&tm.m->store));
    // The object is finalized while its owner block still exists, and the machine's pointer is
    // then cleared so that it does not outlive the object.
    qv_object__finalize(root, tm.m);
    qv_block__free(root_block, tm.m);
    tm.m->root = nullptr;
  }
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  qv_block_t *root_block = qv_block__new(0);
  root_block->id = UINT64_MAX;
  // The second machine starts without these values, so all that is checked below comes from the
  // record. The block passed in becomes the owner of the root object that is built.
  ASSERT_EQ(qv_store__read_root(tm.m, root_block), QV_STORE_FOUND);
  EXPECT_EQ(tm.m->last_block_id, 900u);
  EXPECT_EQ(tm.m->node_time_block, 11u);
  EXPECT_EQ(tm.m->node_list_block, 12u);
  EXPECT_EQ(tm.m->node_index_block, 13u);
  EXPECT_EQ(tm.m->node_geo_block, 14u);
  for (uint64_t k : meta_keys) {
    uint64_t v = 0;
    EXPECT_TRUE(qv_meta_map__get(&tm.m->meta, k, qv_meta_map__key_hash(k), &v));
    EXPECT_EQ(v, k * 2 + 1);
  }
  ASSERT_NE(tm.m->root, nullptr);
  EXPECT_EQ(tm.m->root->owner, root_block);
  EXPECT_EQ(tm.m->root->type, p.root);
  qv_type_t tag = 0;
  // For an object field the 64 bits returned are the pointer itself, and the tag tells that they
  // may be read as one.
  uint64_t x = qv_object__get_offset(tm.m->root, 0, &tag, &p.prog);
  ASSERT_EQ(tag, QV_OBJECT);
  EXPECT_EQ(test_program::item_a((qv_object_t *)(uintptr_t)x), 5);
  qv_object__finalize(tm.m->root, tm.m);
  qv_block__free(root_block, tm.m);
  qv_store__abort(&tm.m->store);
}

TEST_F(store_test, RootRecordWithoutMetaIsFortyEightBytesAndTheFields) {
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  qv_block_t *root_block = qv_block__new(0);
  root_block->id = UINT64_MAX;
  qv_object_t *root = qv_object__create(&p.prog.types.data[p.root]);
  root->owner = root_block;
  tm.m->root = root;
  ASSERT_EQ(qv_store__write_root(tm.m), 0);
  qv_buffer_t view{};
  ASSERT_EQ(qv_store__read(&tm.m->store, NULL_BLOCK, &view), QV_STORE_FOUND);
  // x is absent in an any field: one tag byte (null).
  EXPECT_EQ(view.capacity, 48u + 1u);
  // The fixed part is 5 * 8 bytes of ids, 4 of meta count and 4 for this index at offset 44, which
  // makes the 48.
  uint32_t abi_index;
  memcpy(&abi_index, view.data + 44, 4);
  EXPECT_EQ(abi_index, 1u);

  // Cut short, the record is refused.
  std::vector<uint8_t> cut(view.data, view.data + 47);
  // One byte less than the fixed part. The bytes were copied out beforehand, because a libmdbx
  // view is valid only until the next write of the same transaction.
  ASSERT_EQ(qv_store__write(&tm.m->store, NULL_BLOCK, cut.data(), cut.size()), 0);
  qv_block_t *other = qv_block__new(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(qv_store__read_root(tm.m, other), QV_STORE_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("root record: damaged"), std::string::npos);
  qv_store__abort(&tm.m->store);
  qv_object__finalize(root, tm.m);
  qv_block__free(root_block, tm.m);
  qv_block__free(other, tm.m);
}

TEST_F(store_test, StatisticsOfANewStoreAddUp) {
  // A StoreStat-shaped type: int, int, float, int, float, int, float, int, float.
  test_program q;
  uint32_t stat_type = 0;
  qv_program_module__create_type(&q.prog, q.mod, q.sym("StoreStat"), &stat_type);
  const char *names[] = {"capacity_bytes", "allocated_bytes", "allocated_ratio", "remained_bytes", "remained_ratio",
                         "used_bytes",     "used_ratio",      "available_bytes", "available_ratio"};
  // Field 0 and the odd ones are integers, the other even ones floats. The checks below address
  // the fields by these positions, so the order of the names matters.
  for (int i = 0; i < 9; i++) q.add_field(stat_type, names[i], i == 0 || i % 2 == 1 ? QV_INT : QV_FLOAT);
  qv_object__link(&q.prog.types.data[stat_type]);
  test_machine tm(&q.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  qv_object_t *stat = qv_object__create(&q.prog.types.data[stat_type]);
  // The machine runs on `q`, where the type was made, while the store is still the fixture's.
  ASSERT_TRUE(qv_store_stat__fill(st.env, tm.m->store.read_txn, 0, stat, tm.m));
  auto i64 = [&](uint32_t f) {
    qv_type_t t;
    uint64_t v = qv_object__get_offset(stat, f, &t, &q.prog);
    EXPECT_EQ(t, QV_INT);
    return (int64_t)v;
  };
  // A float is held as its bit pattern in the 64-bit slot, so it is copied into a double and not
  // converted.
  auto f64 = [&](uint32_t f) {
    qv_type_t t;
    uint64_t v = qv_object__get_offset(stat, f, &t, &q.prog);
    EXPECT_EQ(t, QV_FLOAT);
    double d;
    memcpy(&d, &v, 8);
    return d;
  };
  EXPECT_EQ(i64(0), 64ll << 20);
  EXPECT_GT(i64(1), 0);
  // Ratios are percentages: the allocated and the remaining share make up 100, just as their bytes
  // make up the whole 64 MiB.
  EXPECT_NEAR(f64(2) + f64(4), 100.0, 0.01);
  EXPECT_EQ(i64(1) + i64(3), 64ll << 20);
  // Allocated pages that are free again may count as available, so used may lie below allocated,
  // and available above remained.
  EXPECT_LE(i64(5), i64(1));
  EXPECT_GE(i64(7), i64(3));
  EXPECT_GE(f64(8), f64(4));
  qv_store__abort(&tm.m->store);

  // Through a write transaction, whose view of the store holds blocks, the
  // figures add up too: no page counts as free there.
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  for (uint64_t id = 1; id <= 40; id++) {
    qv_block_t *b = make_block(id, 2048, 7);
    ASSERT_TRUE(put(tm, b));
    qv_block__free(b, tm.m);
  }
  ASSERT_TRUE(qv_store__commit(&tm.m->store));
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
  ASSERT_TRUE(qv_store_stat__fill(st.env, tm.m->store.write_txn, 0, stat, tm.m));
  EXPECT_EQ(i64(0), 64ll << 20);
  // A loose lower bound of 4096 bytes a block, 163840 in all; the blocks are really about 20 KB
  // each.
  EXPECT_GT(i64(1), 40 * 4096);
  EXPECT_EQ(i64(1) + i64(3), 64ll << 20);
  // With no free pages counted, the inequalities of the read-only case become equalities.
  EXPECT_EQ(i64(5), i64(1));
  EXPECT_EQ(i64(7), i64(3));
  EXPECT_NEAR(f64(6), f64(2), 1e-9);
  EXPECT_NEAR(f64(2) + f64(4), 100.0, 0.01);
  qv_object__un_mark(stat, tm.m);
  qv_store__abort(&tm.m->store);
}

TEST(store_env, ABadPathIsReportedAndGivesNoEnvironment) {
  testing::internal::CaptureStdout();
  // The directory does not exist, so the open fails. This error is printed to standard output,
  // which is why that stream is captured here.
  struct MDBX_env *env = qv_store__create_env("/nonexistent-dir/x/data.bin", 1 << 20, 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(env, nullptr);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(out.rfind("mdb_env_open error (", 0), 0u) << out;
}

}  // namespace

namespace {

// Reads of a read-only transaction step one cursor from id to id: whatever
// the order of the keys asked for (runs up and down, gaps, keys past the
// last, the root record), each finds exactly the record stored under it.
TEST_F(store_test, ReadsInAnyOrderFindWhatALookupFinds) {
  std::vector<uint64_t> stored;
  {
    test_machine tm(&p.prog, 64u << 20);
    ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, true));
    const char bytes[] = "root";
    // The size includes the terminating zero, 5 bytes in all, which lets the check below compare
    // the view as a C string.
    ASSERT_EQ(qv_store__write(&tm.m->store, NULL_BLOCK, bytes, sizeof bytes), 0);
    for (uint64_t id = 1; id <= 400; id++) {
      // Leaves out single ids (3, 10, 17 and so on) and one long run, 201 to 229, so a stepping
      // cursor meets both short and long gaps.
      if (id % 7 == 3 || (id > 200 && id < 230)) continue;  // gaps
      qv_block_t *b = make_block(id, 1 + id % 10);
      ASSERT_TRUE(put(tm, b));
      qv_block__free(b, tm.m);
      stored.push_back(id);
    }
    ASSERT_TRUE(qv_store__commit(&tm.m->store));
  }
  std::vector<uint64_t> asks;
  for (uint64_t id = 0; id <= 420; id++) asks.push_back(id);
  // The test comes before the decrement, so the body sees 419 down to 0 and the unsigned counter
  // ends the loop without wrapping inside it.
  for (uint64_t id = 420; id-- > 0;) asks.push_back(id);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 600; i++) {
    uint64_t id = rng() % 430;
    // Runs of one to five ids in a row from a random start below 430, so jumps alternate with
    // steps and some runs lie wholly past the last block, 400.
    for (int run = (int)(rng() % 5); run >= 0; run--) asks.push_back(id++);
  }
  test_machine tm(&p.prog, 64u << 20);
  ASSERT_TRUE(qv_store__begin(&tm.m->store, st.env, st.dbi, false));
  std::set<uint64_t> present(stored.begin(), stored.end());
  for (uint64_t id : asks) {
    qv_buffer_t view{};
    qv_store_read_t got = qv_store__read(&tm.m->store, id, &view);
    if (id == NULL_BLOCK) {
      ASSERT_EQ(got, QV_STORE_FOUND);
      ASSERT_EQ(view.capacity, 5u);
      EXPECT_STREQ((const char *)view.data, "root");
      continue;
    }
    ASSERT_EQ(got, present.count(id) ? QV_STORE_FOUND : QV_STORE_MISSING) << "id " << id;
    if (got != QV_STORE_FOUND) continue;
    // Loaded straight from the view and freed again, bypassing the cache, so that repeated ids are
    // read from the store each time.
    qv_block_t *b = qv_block__load(&view, tm.m, id);
    expect_content(b, id, 1 + id % 10);
    // The load must use up the record to its last byte; stopping short or running over would mean
    // the view has the wrong length.
    EXPECT_EQ(view.cursor, view.data + view.capacity) << "id " << id;
    qv_block__free(b, tm.m);
  }
  qv_store__abort(&tm.m->store);
  // The abort must also drop the cursor the reads shared, since it belongs to the transaction that
  // has just ended.
  EXPECT_EQ(tm.m->store.read_cursor, nullptr);
}

}  // namespace
