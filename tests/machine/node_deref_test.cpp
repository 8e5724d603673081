// The dereference of nodes at the machine's time context, and the time
// context of at-blocks.
#include "qv/block.h"
#include "qv/cache.h"
#include "tests/machine/vm_fixture.h"

using namespace vm_test;

// Weak, so the program links without a definition and the address is then null; the tree test at
// the end of these cases reads that to decide whether it applies.
extern "C" void qv_sbi_resolve_dispatch(qv_sbi_cursor_t *cursor) __attribute__((weak));

namespace {

// Added to a signed time to get the machine's unsigned time context, so that signed order
// survives: -5 becomes 2^63 - 5, still below 2^63 + 1000. The largest value, UINT64_MAX, stands
// for the latest time.
const uint64_t kBias = 0x8000000000000000ull;

// A clean, idle block of the machine's cache (a node slot block unless
// told otherwise) holding the given entries.
qv_block_t *slot_block(qv_machine_t *m, std::initializer_list<qv_sbi_entry_t> entries,
                       uint32_t type = QV_BLOCK_TYPE_NODE_SLOTS) {
  qv_block_t *b = qv_cache__new_block(&m->cache, 0, type, m);
  uint16_t n = 0;
  for (const qv_sbi_entry_t &e : entries) b->payload[n++] = e;
  b->entries = n;
  b->flags &= (uint8_t)~QV_BLOCK_FLAG_DIRTY;
  // Gives back the pin held since creation, so a block starts each test at refcount 0 and a higher
  // count after a run is a pin the dereference kept.
  qv_cache__release(m, b);
  return b;
}

inline qv_sbi_entry_t entry(uint64_t value, uint8_t tag) { return qv_sbi_entry_t{0, value, 1, 0, tag}; }
// The low 12 bits hold the slot index and the rest the block id, so index must stay below 4096:
// block 3, slot 5 gives 3 * 4096 + 5 = 12293.
inline uint64_t handle(const qv_block_t *b, uint32_t index) { return b->id << 12 | index; }

// An object owned by block b, as a loaded graph holds it.
qv_object_t *owned(qv_block_t *b, qv_object_t *o) {
  // The block stands as the owner, so the object's own count starts at 0 and counts just the
  // references taken from outside. The caller still has to store the pointer in a payload entry.
  o->owner = b;
  o->refcount = 0;
  b->flags |= QV_BLOCK_FLAG_OBJECTS;
  return o;
}

// deref(node) -> node->; at(t) { deref(node) }
struct DerefProgram {
  // Builds the bytecode functions the tests share; the numbers kept here are what a test passes to
  // the machine's call. A test may add functions of its own to P before it builds its Machine.
  Program P;
  uint32_t deref = 0, deref_at = 0, time_now = 0, nested = 0, caught = 0;
  DerefProgram() {
    deref = P.function("deref", {{"n", 0, false}});
    P.op(QV_OP_LOAD_LVAR, 0);
    P.op(QV_OP_UNREF);
    P.op(QV_OP_RET);
    // The parameters are locals 0 and 1, so the null pushed first becomes local 2, the slot where
    // DEF_TIME keeps the previous context for UNDEF_TIME to put back.
    deref_at = P.function("deref_at", {{"n", 0, false}, {"t", 0, false}});
    P.op(QV_OP_PUSH);  // local 2 saves the context
    P.op(QV_OP_LOAD_LVAR, 1);
    P.op(QV_OP_DEF_TIME, 2);
    P.op(QV_OP_LOAD_LVAR, 0);
    P.op(QV_OP_UNREF);
    P.op(QV_OP_UNDEF_TIME, 2);
    P.op(QV_OP_RET);
    time_now = P.native("time_now", +[](qv_machine_t *m) { qv_machine__set_result(m, m->time, QV_INT); });
    // at(t1) { at(t2) { } ; return time } -> the context of the outer block
    nested = P.function("nested", {{"t1", 0, false}, {"t2", 0, false}});
    P.op(QV_OP_PUSH);  // local 2
    P.op(QV_OP_PUSH);  // local 3
    P.op(QV_OP_LOAD_LVAR, 0);
    P.op(QV_OP_DEF_TIME, 2);
    P.op(QV_OP_LOAD_LVAR, 1);
    P.op(QV_OP_DEF_TIME, 3);
    // Restores from local 3, which holds the outer block's context. The outer block is still open
    // when time_now runs, so t1 = 100 and t2 = 50 must answer with the context of 100.
    P.op(QV_OP_UNDEF_TIME, 3);
    P.push_fn(time_now);
    P.op(QV_OP_CALL_FN, 0);
    P.op(QV_OP_RET);
    // try { at(t) { fail } } catch { return time }
    caught = P.function("caught", {{"t", 0, false}});
    P.op(QV_OP_PUSH);  // local 1
    uint32_t t = P.op(QV_OP_TRY);
    P.op(QV_OP_LOAD_LVAR, 0);
    P.op(QV_OP_DEF_TIME, 1);
    P.push_int(1);
    P.push_str("x");
    // An int less a String fails inside the at-block, before any UNDEF_TIME, so the context can be
    // put back only by the catch.
    P.op(QV_OP_SUB);
    P.op(QV_OP_RET);
    // The catch op is emitted first and its position then patched into the try op, which was
    // written before its target was known.
    P.patch(t, P.op(QV_OP_CATCH_A));
    P.push_fn(time_now);
    P.op(QV_OP_CALL_FN, 0);
    P.op(QV_OP_RET);
  }
};

TEST(NodeDeref, ArrowOnANonNodeIsRefused) {
  DerefProgram D;
  Machine M(D.P);
  M.call(D.deref, {{7, QV_INT}});
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
  EXPECT_EQ(M.message(), "arrow operator can't be applied on int");
  // A refused operand must leave no half-done dereference behind for the next call to resume.
  EXPECT_EQ(M.m->unref_state, 0u);
}

TEST(NodeDeref, SlotValuesAndObjects) {
  DerefProgram D;
  Machine M(D.P);
  qv_object_t *obj = qv_object__create(D.P.type(D.P.t_Other));
  // The object's slot starts as 0 because the object needs its owning block first; the pointer is
  // filled in two lines below.
  qv_block_t *b = slot_block(M.m, {entry(42, QV_INT), entry(0, QV_OBJECT)});
  qv_block_t *series = slot_block(M.m, {entry(0, QV_ANY)}, QV_BLOCK_TYPE_COLLECTION_SLOTS);
  b->payload[1].value = ptr(owned(b, obj));
  M.call(D.deref, {{handle(b, 0), QV_NODE}});
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.m->result_type, QV_INT);
  EXPECT_EQ(M.result_int(), 42);
  EXPECT_EQ(b->refcount, 0u);  // the slot block ends unpinned
  M.call(D.deref, {{handle(series, 0), QV_NODE_TIME}});  // an empty nodeTime
  ASSERT_EQ(M.code(), 0u);
  EXPECT_EQ(M.m->result_type, QV_NULL);
  M.call(D.deref, {{handle(b, 1), QV_NODE}});
  ASSERT_EQ(M.code(), 0u);
  EXPECT_EQ(M.m->result, ptr(obj));
  EXPECT_EQ(obj->refcount, 1u);  // one more reference: the result's
  EXPECT_EQ(b->refcount, 1u);    // which keeps its block pinned
  // Dropping the result releases its reference to the object, and with the last such reference the
  // pin on the owning block.
  qv_machine__reset_call(M.m);
  EXPECT_EQ(obj->refcount, 0u);
  EXPECT_EQ(b->refcount, 0u);
}

TEST(NodeDeref, SlotIndexBeyondTheBlockIsUnresolved) {
  DerefProgram D;
  Machine M(D.P);
  qv_block_t *b = slot_block(M.m, {entry(1, QV_INT)});
  // The block exists but has a single entry, so index 5 fails on the range check, after which the
  // block must be unpinned again.
  M.call(D.deref, {{handle(b, 5), QV_NODE}});
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_UNRESOLVED_REF);
  EXPECT_EQ(b->refcount, 0u);
}

TEST(NodeDeref, HandlesOfAnotherKindAreUnresolved) {
  // Handles arrive from clients too: a node handle must name a node's
  // slot, a nodeTime handle the slot of a time series, whatever the blocks
  // say of themselves (blocks read from the store carry no block type).
  DerefProgram D;
  Machine M(D.P);
  qv_block_t *list_root = slot_block(M.m, {entry(3, QV_INT)}, QV_BLOCK_TYPE_NODE_LIST);
  qv_block_t *time_root = slot_block(M.m, {entry(3, QV_INT)}, QV_BLOCK_TYPE_NODE_TIME);
  qv_block_t *node = slot_block(M.m, {entry(7, QV_INT)});
  qv_sbi_entry_t list_slot = entry(list_root->id, QV_BLOCK_REF);
  // The upper 32 bits of a slot's key carry the kind of collection it holds; entries left with a
  // zero key have no kind.
  list_slot.key = (uint64_t)QV_NODE_LIST << 32;
  qv_sbi_entry_t time_slot = entry(time_root->id, QV_BLOCK_REF);
  time_slot.key = (uint64_t)QV_NODE_TIME << 32;
  qv_sbi_entry_t old_list_slot = entry(0, QV_ANY);
  // The handles below rely on this order: 0 is the list, 1 the series, 2 a reference to the list's
  // tree without a kind, 3 an empty slot.
  qv_block_t *slots = slot_block(M.m, {list_slot, time_slot, entry(list_root->id, QV_BLOCK_REF), entry(0, QV_ANY)},
                                 QV_BLOCK_TYPE_COLLECTION_SLOTS);
  qv_block_t *old_slots = slot_block(M.m, {old_list_slot}, QV_BLOCK_TYPE_COLLECTION_SLOTS);
  // Makes old_slots the machine's current block for list slots, so its entry counts as a list's
  // although its key names no kind.
  M.m->node_list_block = old_slots->id;
  struct Case {
    const char *what;
    uint64_t handle;
    uint32_t tag;
    bool named;
  };
  const Case cases[] = {
      {"a node's slot as a node", handle(node, 0), QV_NODE, true},
      {"a series' slot as a node", handle(slots, 1), QV_NODE, false},
      {"an empty collection slot as a node", handle(slots, 3), QV_NODE, false},
      {"a tree block as a node", handle(time_root, 0), QV_NODE, false},
      {"a tree block as a series", handle(time_root, 0), QV_NODE_TIME, false},
      {"a node's slot as a series", handle(node, 0), QV_NODE_TIME, false},
      {"a list's slot as a series", handle(slots, 0), QV_NODE_TIME, false},
      {"a slot without a kind naming a list's tree", handle(slots, 2), QV_NODE_TIME, false},
      {"a slot without a kind in the current list slot block", handle(old_slots, 0), QV_NODE_TIME, false},
      {"a series' slot as a series", handle(slots, 1), QV_NODE_TIME, true},
  };
  for (const Case &c : cases) {
    M.call(D.deref, {{c.handle, c.tag}});
    if (c.named) {
      EXPECT_EQ(M.code(), 0u) << c.what << ": " << M.message();
      // 7 is the value in the node's own slot; 3 is the entry of the tree block that the series'
      // slot refers to.
      EXPECT_EQ(M.result_int(), c.tag == QV_NODE ? 7 : 3) << c.what;
    } else {
      EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_UNRESOLVED_REF) << c.what;
      EXPECT_NE(M.message().find("the node handle names no"), std::string::npos) << c.what << ": " << M.message();
    }
    for (const qv_block_t *b : {list_root, time_root, node, slots, old_slots})
      EXPECT_EQ(b->refcount, 0u) << c.what << ": block " << b->id << " ends unpinned";
    EXPECT_EQ(M.m->unref_state, 0u) << c.what;
  }
}

TEST(NodeDeref, SingleValueNodeTimeAnswersByTheTimeContext) {
  DerefProgram D;
  Machine M(D.P);
  const int64_t t1 = 1000;
  qv_object_t *single = qv_object__create(D.P.type(D.P.t_singleton));
  // Attribute 0 is the time from which the single value holds and attribute 1 the value itself, so
  // a context of 1000 or later gives 55 and 999 gives null.
  ASSERT_TRUE(qv_object__set_at(single, 0, (uint64_t)t1, QV_TIME, M.m));
  ASSERT_TRUE(qv_object__set_at(single, 1, 55, QV_INT, M.m));
  qv_block_t *b = slot_block(M.m, {entry(0, QV_OBJECT)}, QV_BLOCK_TYPE_COLLECTION_SLOTS);
  b->payload[0].value = ptr(owned(b, single));
  uint64_t h = handle(b, 0);
  M.call(D.deref, {{h, QV_NODE_TIME}});  // latest
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 55);
  M.call(D.deref_at, {{h, QV_NODE_TIME}, {(uint64_t)t1, QV_TIME}});
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 55);
  M.call(D.deref_at, {{h, QV_NODE_TIME}, {(uint64_t)(t1 - 1), QV_TIME}});
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.m->result_type, QV_NULL);
  // Read as unsigned without the bias, -5 would be a huge number later than t1 and would wrongly
  // give 55.
  M.call(D.deref_at, {{h, QV_NODE_TIME}, {(uint64_t)-5, QV_TIME}});  // before the epoch, before t1
  EXPECT_EQ(M.m->result_type, QV_NULL);
  EXPECT_EQ(M.m->time, UINT64_MAX);  // latest again after the call
  EXPECT_EQ(b->refcount, 0u);
}

TEST(NodeDeref, TimeContextsNestAndCatchRestoresTheTrysContext) {
  DerefProgram D;
  Machine M(D.P);
  M.call(D.nested, {{100, QV_TIME}, {50, QV_TIME}});
  ASSERT_EQ(M.code(), 0u) << M.message();
  // time_now returns the raw context, so the expected value carries the bias.
  EXPECT_EQ(M.m->result, 100 + kBias);
  M.call(D.caught, {{100, QV_TIME}});
  ASSERT_EQ(M.code(), 0u) << M.message();
  // The try was entered at the latest time, and the catch must bring that back although the
  // at-block was left by an error.
  EXPECT_EQ(M.m->result, UINT64_MAX);
}

TEST(NodeDeref, AtNeedsATime) {
  DerefProgram D;
  Machine M(D.P);
  // The int is refused when the at-block opens, before the dereference, so the handle 0 is not
  // looked up.
  M.call(D.deref_at, {{0, QV_NODE}, {100, QV_INT}});
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.message(), "wrong time");
}

TEST(NodeDeref, TreeWithoutTheNodeCollectionsFailsLoudlyAndUnpins) {
  if (qv_sbi_resolve_dispatch != nullptr) GTEST_SKIP() << "the node collections are linked";
  DerefProgram D;
  Machine M(D.P);
  qv_block_t *root = slot_block(M.m, {entry(3, QV_INT)}, QV_BLOCK_TYPE_NODE_TIME);
  // The slot refers to a tree block, so its value has to come from the node collections; without
  // them the call must end in an error with both blocks unpinned.
  qv_block_t *b = slot_block(M.m, {entry(root->id, QV_BLOCK_REF)}, QV_BLOCK_TYPE_COLLECTION_SLOTS);
  M.call(D.deref, {{handle(b, 0), QV_NODE_TIME}});
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_NE(M.message().find("node collections"), std::string::npos);
  EXPECT_EQ(root->refcount, 0u);
  EXPECT_EQ(b->refcount, 0u);
}

TEST(NodeDeref, MissingBlockHaltsWithAnErrorNoTryCatches) {
  DerefProgram D;
  // The catch would return -1, so an error code after the call shows that the handler was passed
  // over.
  uint32_t guarded = D.P.function("guarded", {{"n", 0, false}});
  uint32_t t = D.P.op(QV_OP_TRY);
  D.P.op(QV_OP_LOAD_LVAR, 0);
  D.P.op(QV_OP_UNREF);
  D.P.op(QV_OP_RET);
  D.P.patch(t, D.P.op(QV_OP_CATCH_A));
  D.P.push_int(-1);
  D.P.op(QV_OP_RET);
  Store S;
  Machine M(D.P);
  // Slot 0 of block 4242, an id that no block was created under here.
  uint64_t missing = (uint64_t)4242 << 12;
  EXPECT_TRUE(M.call_in(S, QV_MODE_READ, guarded, {{missing, QV_NODE}}));
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_NULL);
  EXPECT_EQ(M.m->halted, 1u);
  ASSERT_NE(M.error(), nullptr);
  EXPECT_EQ(M.error()->code, (uint32_t)QV_ERROR_WRONG_NULL);
  EXPECT_EQ(M.m->unref_state, 0u);
  // One below the first item means the cursor stack is empty: the abandoned lookup left no cursor
  // open.
  EXPECT_EQ(M.m->cursors.cur, M.m->cursors.items - 1);
  // Running the halted machine again takes the error path at once.
  M.m->frames.cur = M.m->frames.data;
  M.run();
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_NULL);
}

}  // namespace
