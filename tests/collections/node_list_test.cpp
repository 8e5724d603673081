// nodeList natives: sparse indexes, add after the last index, range counts,
// removal, the machine's cursor limit, refused objects, and a long random
// sequence against a std::map.
#include <map>
#include <random>

#include "tests/collections/coll_fixture.h"

extern "C" {
// Each native takes only the machine, so the tests reach them through the fixture's callv, ok and
// call, which are given the receiver and the arguments. ok is used where success is expected; call
// is used where the test then reads x->code.
void qv_core_nodeList__new(qv_machine_t *m);
void qv_core_nodeList__size(qv_machine_t *m);
void qv_core_nodeList__get(qv_machine_t *m);
void qv_core_nodeList__set(qv_machine_t *m);
void qv_core_nodeList__add(qv_machine_t *m);
void qv_core_nodeList__rangeSize(qv_machine_t *m);
void qv_core_nodeList__resolve(qv_machine_t *m);
void qv_core_nodeList__remove(qv_machine_t *m);
void qv_core_nodeList__removeAll(qv_machine_t *m);
void qv_core_nodeList__firstIndex(qv_machine_t *m);
void qv_core_nodeList__first(qv_machine_t *m);
void qv_core_nodeList__lastIndex(qv_machine_t *m);
void qv_core_nodeList__last(qv_machine_t *m);
}

namespace coll_test {
namespace {

class NodeListTest : public NativeTest {
 protected:
  V list() { return x->callv(qv_core_nodeList__new, Null(), {}); }
};

// Covers a list that has never held a value. The readers answer null or 0 instead of failing, and
// remove and removeAll must succeed with nothing to remove.
TEST_F(NodeListTest, AnEmptyListAnswersNothing) {
  V l = list();
  ASSERT_EQ(l.tag, (uint32_t)QV_NODE_LIST);
  for (qv_native_fn fn : {qv_core_nodeList__first, qv_core_nodeList__last, qv_core_nodeList__firstIndex,
                          qv_core_nodeList__lastIndex})
    EXPECT_EQ(ok(fn, l), Null());
  EXPECT_EQ(ok(qv_core_nodeList__get, l, {Int(0)}), Null());
  EXPECT_EQ(ok(qv_core_nodeList__resolve, l, {Int(0)}), Null());
  EXPECT_EQ(ok(qv_core_nodeList__size, l), Int(0));
  // The range spans negative and positive indexes, so the 0 comes from the list being empty and
  // not from a narrow range.
  EXPECT_EQ(ok(qv_core_nodeList__rangeSize, l, {Int(-10), Int(10)}), Int(0));
  ok(qv_core_nodeList__remove, l, {Int(0)});
  ok(qv_core_nodeList__removeAll, l);
  EXPECT_EQ(ok(qv_core_nodeList__size, l), Int(0));
}

TEST_F(NodeListTest, SparseIndexes) {
  V l = list();
  // set answers the value it stored, which is checked here once.
  EXPECT_EQ(ok(qv_core_nodeList__set, l, {Int(-5), Int(100)}), Int(100));
  ok(qv_core_nodeList__set, l, {Int(3), Int(200)});
  EXPECT_EQ(ok(qv_core_nodeList__firstIndex, l), Int(-5));
  EXPECT_EQ(ok(qv_core_nodeList__lastIndex, l), Int(3));
  EXPECT_EQ(ok(qv_core_nodeList__first, l), Int(100));
  EXPECT_EQ(ok(qv_core_nodeList__last, l), Int(200));
  // resolve answers the value at the greatest stored index not above the one asked for. With -5
  // and 3 stored, 0 falls back to -5 and gives 100, while get of 0 is an exact lookup and gives
  // null. -6 lies below every stored index, so resolve has nothing to fall back to.
  EXPECT_EQ(ok(qv_core_nodeList__resolve, l, {Int(0)}), Int(100));
  EXPECT_EQ(ok(qv_core_nodeList__get, l, {Int(0)}), Null());
  EXPECT_EQ(ok(qv_core_nodeList__resolve, l, {Int(-6)}), Null());
  // The bounds may come in either order and both ends count: 5 to -5 covers the stored -5 and 3,
  // which makes 2. The range -4 to 2 fits between the two and counts 0.
  EXPECT_EQ(ok(qv_core_nodeList__rangeSize, l, {Int(5), Int(-5)}), Int(2));
  EXPECT_EQ(ok(qv_core_nodeList__rangeSize, l, {Int(-5), Int(5)}), Int(2));
  EXPECT_EQ(ok(qv_core_nodeList__rangeSize, l, {Int(-4), Int(2)}), Int(0));
  ok(qv_core_nodeList__set, l, {Int(3), Int(300)});
  EXPECT_EQ(ok(qv_core_nodeList__size, l), Int(2)) << "set of a stored index replaces";
  EXPECT_EQ(ok(qv_core_nodeList__get, l, {Int(3)}), Int(300));
}

TEST_F(NodeListTest, AddGoesAfterTheLastIndex) {
  V l = list();
  ok(qv_core_nodeList__add, l, {Int(1)});
  EXPECT_EQ(ok(qv_core_nodeList__lastIndex, l), Int(0)) << "an empty list takes index 0";
  V m = list();
  ok(qv_core_nodeList__set, m, {Int(10), Int(1)});
  ok(qv_core_nodeList__add, m, {Int(2)});
  EXPECT_EQ(ok(qv_core_nodeList__get, m, {Int(11)}), Int(2));
  // After a removal below the greatest index, add does not land on a
  // stored index.
  V n = list();
  // Indexes 0, 1 and 2 hold 0, 10 and 20. Removing index 0 leaves two values, so an add placed by
  // the size would overwrite index 2. Placed after the last index, it goes to 3.
  for (int64_t i = 0; i < 3; i++) ok(qv_core_nodeList__add, n, {Int(i * 10)});
  ok(qv_core_nodeList__remove, n, {Int(0)});
  EXPECT_EQ(ok(qv_core_nodeList__add, n, {Int(99)}), Int(99));
  EXPECT_EQ(ok(qv_core_nodeList__get, n, {Int(2)}), Int(20)) << "index 2 keeps its value";
  EXPECT_EQ(ok(qv_core_nodeList__get, n, {Int(3)}), Int(99));
  EXPECT_EQ(ok(qv_core_nodeList__size, n), Int(3));
  // Negative indexes only: add goes right after the greatest.
  V o = list();
  ok(qv_core_nodeList__set, o, {Int(-7), Int(1)});
  ok(qv_core_nodeList__add, o, {Int(2)});
  EXPECT_EQ(ok(qv_core_nodeList__get, o, {Int(-6)}), Int(2));
  // The greatest index in use leaves no room after it.
  V p = list();
  ok(qv_core_nodeList__set, p, {Int(INT64_MAX), Int(1)});
  // INT64_MAX + 1 cannot be represented, so add has to fail instead of wrapping round to a
  // negative index. The size read afterwards shows that the failed add stored nothing.
  call(qv_core_nodeList__add, p, {Int(2)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(ok(qv_core_nodeList__size, p), Int(1));
}

// Emptying a list by single removals is a different state from a new list, yet it has to answer
// the same way: size 0 and null from both ends.
TEST_F(NodeListTest, AListWithEveryValueRemovedKeepsItsTree) {
  V l = list();
  for (int64_t i = 0; i < 500; i++) ok(qv_core_nodeList__add, l, {Int(i)});
  for (int64_t i = 0; i < 500; i++) ok(qv_core_nodeList__remove, l, {Int(i)});
  EXPECT_EQ(ok(qv_core_nodeList__size, l), Int(0));
  for (qv_native_fn fn : {qv_core_nodeList__first, qv_core_nodeList__last, qv_core_nodeList__firstIndex,
                          qv_core_nodeList__lastIndex})
    EXPECT_EQ(ok(fn, l), Null());
  // The next add goes to index 0, not 500: the position comes from the values stored now, not from
  // a counter of past adds.
  ok(qv_core_nodeList__add, l, {Int(7)});
  EXPECT_EQ(ok(qv_core_nodeList__firstIndex, l), Int(0));
}

TEST_F(NodeListTest, WithEveryCursorTakenSearchesFailButFirstAnswers) {
  V l = list();
  ok(qv_core_nodeList__set, l, {Int(4), Int(40)});
  // Takes the machine's whole supply of cursors, so that one more take gives null. get and set
  // then fail with QV_ERROR_TOO_DEEP_WORKSPACE, while first and firstIndex still answer and so
  // cannot depend on a free cursor.
  for (uint32_t i = 0; i < QV_MACHINE_CURSORS; i++) ASSERT_NE(qv_sbi_cursor__take(x->m), nullptr);
  EXPECT_EQ(qv_sbi_cursor__take(x->m), nullptr);
  call(qv_core_nodeList__get, l, {Int(4)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_TOO_DEEP_WORKSPACE);
  call(qv_core_nodeList__set, l, {Int(5), Int(50)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_TOO_DEEP_WORKSPACE);
  EXPECT_EQ(ok(qv_core_nodeList__first, l), Int(40));
  EXPECT_EQ(ok(qv_core_nodeList__firstIndex, l), Int(4));
  // Gives back exactly as many cursors as were taken, before the size and quiet checks run on the
  // machine.
  for (uint32_t i = 0; i < QV_MACHINE_CURSORS; i++) qv_sbi_cursor__give(x->m);
  EXPECT_EQ(ok(qv_core_nodeList__size, l), Int(1)) << "the refused set changed nothing";
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

// Once list a holds the String, list b may not store it. The two natives report this differently:
// set gives QV_ERROR_WRONG_STATE with an empty message, add gives QV_ERROR_RUNTIME_ERROR with
// kStringAttached.
TEST_F(NodeListTest, ObjectsOwnedElsewhereAreRefused) {
  V a = list(), b = list();
  qv_object_t *s = x->str("mine");
  ok(qv_core_nodeList__set, a, {Int(0), Obj(s)});
  call(qv_core_nodeList__set, b, {Int(0), Obj(s)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_STATE);
  EXPECT_EQ(x->message, "");
  call(qv_core_nodeList__add, b, {Obj(s)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(x->message, kStringAttached);
  // The object returned by get comes with a reference of its own, so r and s are dropped
  // separately although they are the same object.
  V r = x->callv(qv_core_nodeList__get, a, {Int(0)});
  EXPECT_EQ(r, Obj(s));
  x->drop(r);
  x->drop(Obj(s));
}

TEST_F(NodeListTest, ARefusedObjectLeavesTheListAsItWas) {
  // Lists of every shape meet an object of another list and a new object
  // that holds one: neither may leave a key, a value or a block behind.
  V owner = list(), empty = list(), one = list(), big = list();
  qv_object_t *s = x->str("owned");
  ok(qv_core_nodeList__set, owner, {Int(0), Obj(s)});
  x->drop(Obj(s));
  ok(qv_core_nodeList__set, one, {Int(4), Int(40)});
  // Only even keys from 0 to 5998 are stored. That makes 2998 a stored key and 2999 a new key in
  // the middle of the tree, not one past its end.
  for (int64_t i = 0; i < 3000; i++) ok(qv_core_nodeList__set, big, {Int(i * 2), Int(i)});
  struct Target {
    const char *what;
    V handle;
    int64_t size;
    int64_t stored;  // a key that holds a value (-1: none)
    V last;
  };
  const Target targets[] = {{"empty", empty, 0, -1, Null()},
                            {"one value", one, 1, 4, Int(4)},
                            {"a tree of levels", big, 3000, 2998, Int(5998)}};
  struct Op {
    const char *what;
    bool add;
    int64_t key;  // -1: the target's stored key
  };
  // For add, the key 0 only says which index is compared before and after, since add picks its
  // own. A key of -1 stands for the target's stored key, and that case is skipped for the empty
  // list, which has none.
  const Op ops[] = {{"add", true, 0}, {"set of a new key", false, 2999}, {"set of a stored key", false, -1}};
  for (bool holder : {false, true}) {
    for (const Target &t : targets) {
      for (const Op &op : ops) {
        if (op.key < 0 && t.stored < 0) continue;
        const std::string what = std::string(t.what) + ", " + op.what + (holder ? ", a Tuple holding it" : "");
        // Each case starts with a reopen because the any_dirty check below means something only if
        // earlier changes have not left dirty blocks. The owned String is therefore fetched anew
        // each time.
        x->reopen();
        V mine = x->callv(qv_core_nodeList__get, owner, {Int(0)});
        ASSERT_EQ(Session::text(mine), "owned");
        V value = mine;
        qv_object_t *tuple = nullptr;
        if (holder) {
          tuple = qv_object__create_by_type_id(x->m->program, qv_core_Tuple);
          // Puts the owned String one level down, so the refusal has to come from what the new
          // Tuple holds; the Tuple itself belongs to no list.
          ASSERT_TRUE(qv_object__set_at(tuple, 1, mine.v, QV_OBJECT, x->m));
          value = Obj(tuple);
        }
        // Block ids and the value at the key are noted before the attempt, so that the checks
        // after it compare against this exact state.
        const uint64_t blocks = x->m->last_block_id;
        const int64_t key = op.key < 0 ? t.stored : op.key;
        V before = x->callv(qv_core_nodeList__get, t.handle, {Int(key)});
        if (op.add)
          call(qv_core_nodeList__add, t.handle, {value});
        else
          call(qv_core_nodeList__set, t.handle, {Int(key), value});
        // Only a nonzero code is asked for, because add and set refuse an owned object with
        // different codes.
        EXPECT_NE(x->code, 0u) << what;
        EXPECT_EQ(ok(qv_core_nodeList__size, t.handle), Int(t.size)) << what;
        EXPECT_EQ(ok(qv_core_nodeList__get, t.handle, {Int(key)}), before) << what;
        EXPECT_EQ(ok(qv_core_nodeList__lastIndex, t.handle), t.last) << what;
        EXPECT_EQ(x->m->last_block_id, blocks) << what << ": no block was made";
        EXPECT_FALSE(qv_cache__any_dirty(&x->m->cache)) << what << ": no block was changed";
        // Both references are given up before the quiet check, the Tuple first and then the String
        // it holds.
        if (tuple != nullptr) x->drop(Obj(tuple));
        x->drop(mine);
        std::string why;
        ASSERT_TRUE(x->quiet(&why)) << what << ": " << why;
      }
    }
  }
}

TEST_F(NodeListTest, ObjectValuesKeepTheirOwnerAcrossSplits) {
  V l = list();
  // Strings written out of order force displacements and splits: every
  // value must stay owned by the block that holds it.
  std::mt19937_64 rng(9);
  std::map<int64_t, std::string> ref;
  for (int i = 0; i < 6000; i++) {
    int64_t k = (int64_t)(rng() % 20000);
    // The step number makes each text unique. Keys repeat among the 6000 draws, and a stale value
    // left under a replaced key would then show up as a different text.
    std::string t = "s" + std::to_string(k) + "-" + std::to_string(i);
    qv_object_t *s = x->str(t);
    ok(qv_core_nodeList__set, l, {Int(k), Obj(s)});
    x->drop(Obj(s));
    ref[k] = t;
  }
  std::string why;
  ASSERT_TRUE(x->quiet(&why)) << why;
  for (auto &kv : ref) {
    V r = x->callv(qv_core_nodeList__get, l, {Int(kv.first)});
    ASSERT_EQ(Session::text(r), kv.second);
    const qv_object_t *o = (const qv_object_t *)r.v;
    // A stored String must name an owner, and that owner must have a nonzero id.
    ASSERT_NE(o->owner, nullptr);
    ASSERT_NE(((const qv_object_owner_t *)(const void *)o->owner)->id, 0u);
    x->drop(r);
  }
  ASSERT_TRUE(x->quiet(&why)) << why;
}

// Walks that start from a collection's handle, as the table sampling of
// collections drives them.
TEST_F(NodeListTest, WalksFromAHandle) {
  V l = list();
  for (int64_t i = 0; i <= 10; i++) ok(qv_core_nodeList__set, l, {Int(i), Int(i * 100)});
  // Tree keys are unsigned, so a list index is shifted by QV_SBI_BIAS to get its key. The loops
  // below subtract the bias again to recover the index.
  auto key = [](int64_t i) { return (uint64_t)i + QV_SBI_BIAS; };
  // A sampled walk with a row limit: it is tested only when the walk moves
  // past a stored value, so the rows at 0 and 5 come, and no more.
  {
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(x->m);
    qv_sbi__foreach_sample_rk(c, l.v, key(0), key(10), 5, 2);
    // The order matters: the walk is set up first, then its dispatch function is chosen, then load
    // brings in the starting position. Only after that can dispatch be called for rows.
    c->dispatch = qv_sbi_foreach_sample_dispatch;
    c->ops->load(c);
    std::vector<int64_t> rows;
    for (;;) {
      // done is cleared before each dispatch, which sets it when it has a row. If it is still 0
      // afterwards, the walk is over.
      c->done = 0;
      c->dispatch(c);
      if (!c->done) break;
      rows.push_back((int64_t)(c->op.sample.row_key - QV_SBI_BIAS));
    }
    qv_sbi_cursor__give(x->m);
    EXPECT_EQ(rows, (std::vector<int64_t>{0, 5}));
  }
  // Thinning 10 values to 4 rows: step 3 at a rate of 0.4 gives the values
  // at positions 0, 3, 5 and 7.
  {
    V m10 = list();
    for (int64_t i = 0; i < 10; i++) ok(qv_core_nodeList__set, m10, {Int(i), Int(i)});
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(x->m);
    qv_sbi__foreach_skip_rk(c, m10.v, key(0), key(9), 4, 0, 10);
    // Keeping 4 of 10 values is a rate of 0.4. One value in every 2.5 would be wanted, and the
    // whole step expected is 3.
    EXPECT_EQ(c->op.skip.step, 3u);
    EXPECT_DOUBLE_EQ(c->op.skip.rate, 0.4);
    c->dispatch = qv_sbi_foreach_skip_dispatch;
    c->ops->load(c);
    std::vector<int64_t> got;
    for (;;) {
      c->done = 0;
      c->dispatch(c);
      // This walk is judged by its depth, not by done: depth 0 means that it has left the tree and
      // result holds no further value.
      if (c->depth == 0) break;
      got.push_back((int64_t)(c->op.skip.result.key - QV_SBI_BIAS));
    }
    qv_sbi_cursor__give(x->m);
    EXPECT_EQ(got, (std::vector<int64_t>{0, 3, 5, 7}));
  }
  // An empty collection ends a walk at its first load, nothing pinned.
  {
    V e = list();
    qv_sbi_cursor_t *c = qv_sbi_cursor__take(x->m);
    qv_sbi__foreach_rk(c, e.v, 0, UINT64_MAX, UINT64_MAX);
    c->dispatch = qv_sbi_foreach_dispatch;
    c->ops->load(c);
    EXPECT_EQ(c->depth, 0);
    qv_sbi_cursor__give(x->m);
  }
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeListTest, RandomSequenceAgreesWithAMap) {
  const bool reopens = store_keeps_tree_slots(x->m);
  V l = list();
  std::map<int64_t, int64_t> ref;
  std::mt19937_64 rng(21);
  // Gives indexes from -4000 to 3999. The range is small enough for 20000 steps to hit stored
  // indexes often.
  auto any_index = [&]() { return (int64_t)(rng() % 8000) - 4000; };
  for (int step = 0; step < 20000; step++) {
    uint32_t op = rng() % 100;
    if (op < 40) {
      int64_t k = any_index(), v = (int64_t)rng();
      ok(qv_core_nodeList__set, l, {Int(k), Int(v)});
      ref[k] = v;
    } else if (op < 50) {
      int64_t v = (int64_t)rng();
      ok(qv_core_nodeList__add, l, {Int(v)});
      // Mirrors add: index 0 for an empty list, otherwise one past the greatest key.
      ref[ref.empty() ? 0 : ref.rbegin()->first + 1] = v;
    } else if (op < 70) {
      int64_t k = any_index();
      ok(qv_core_nodeList__remove, l, {Int(k)});
      ref.erase(k);
    } else if (op < 80) {
      int64_t k = any_index();
      auto it = ref.find(k);
      ASSERT_EQ(ok(qv_core_nodeList__get, l, {Int(k)}), it == ref.end() ? Null() : Int(it->second)) << k;
    } else if (op < 90) {
      int64_t k = any_index();
      // upper_bound finds the first key above k, so the entry before it is the greatest key not
      // above k, which is what resolve answers. If upper_bound is already the first entry, no such
      // key exists and null is expected.
      auto it = ref.upper_bound(k);
      ASSERT_EQ(ok(qv_core_nodeList__resolve, l, {Int(k)}), it == ref.begin() ? Null() : Int(std::prev(it)->second));
    } else if (op < 97) {
      int64_t a = any_index(), b = any_index();
      // The bounds are drawn in no order, so they are sorted for the map. lower_bound to
      // upper_bound counts both ends, as rangeSize does.
      int64_t want = std::distance(ref.lower_bound(std::min(a, b)), ref.upper_bound(std::max(a, b)));
      ASSERT_EQ(ok(qv_core_nodeList__rangeSize, l, {Int(a), Int(b)}), Int(want));
    } else {
      ASSERT_EQ(ok(qv_core_nodeList__size, l), Int((int64_t)ref.size()));
      ASSERT_EQ(ok(qv_core_nodeList__firstIndex, l), ref.empty() ? Null() : Int(ref.begin()->first));
      ASSERT_EQ(ok(qv_core_nodeList__lastIndex, l), ref.empty() ? Null() : Int(ref.rbegin()->first));
      ASSERT_EQ(ok(qv_core_nodeList__first, l), ref.empty() ? Null() : Int(ref.begin()->second));
      ASSERT_EQ(ok(qv_core_nodeList__last, l), ref.empty() ? Null() : Int(ref.rbegin()->second));
    }
    // Reopens after steps 4999, 9999, 14999 and 19999 where the store keeps trees, so later steps
    // work on blocks read back and the final quiet check follows a reopen.
    if (reopens && step % 5000 == 4999) x->reopen();
  }
  std::string why;
  ASSERT_TRUE(x->quiet(&why)) << why;
}

}  // namespace
}  // namespace coll_test
