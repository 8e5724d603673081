// node natives (chains of node slot blocks, set and its refusals,
// resolve_all), collection slot blocks, handle checks, nodeGeo, and the
// stored form of a collection slot.
#include <random>

#include "foundation/meta_map.h"
#include "tests/collections/coll_fixture.h"

extern "C" {
void qv_core_node__new(qv_machine_t *m);
void qv_core_node__resolve(qv_machine_t *m);
void qv_core_node__set(qv_machine_t *m);
void qv_core_nodeList__new(qv_machine_t *m);
void qv_core_nodeList__set(qv_machine_t *m);
void qv_core_nodeGeo__new(qv_machine_t *m);
void qv_core_nodeGeo__size(qv_machine_t *m);
void qv_core_nodeGeo__rangeSize(qv_machine_t *m);
void qv_core_nodeGeo__get(qv_machine_t *m);
void qv_core_nodeGeo__set(qv_machine_t *m);
void qv_core_nodeGeo__resolve(qv_machine_t *m);
void qv_core_nodeGeo__remove(qv_machine_t *m);
void qv_core_nodeGeo__firstIndex(qv_machine_t *m);
void qv_core_nodeGeo__first(qv_machine_t *m);
void qv_core_nodeGeo__lastIndex(qv_machine_t *m);
void qv_core_nodeGeo__last(qv_machine_t *m);
}

namespace coll_test {
namespace {

class NodeTest : public NativeTest {
 protected:
  V node(V value) { return ok(qv_core_node__new, Null(), {value}); }
  // A handle packs the block id above its low 12 bits and the slot index within them, so h.v >> 12
  // is the cache key. This looks only in the cache and loads nothing. The expectation is not
  // fatal: a block missing from the cache still comes back as null, and callers read its fields
  // directly.
  qv_block_t *block_of(V h) {
    qv_block_t *b = qv_cache_map__get(&x->m->cache, h.v >> 12);
    EXPECT_NE(b, nullptr);
    return b;
  }
};

TEST(StoredForm, CollectionSlotsSurviveTheStore) {
  World w;
  Store s;
  Session x(w, s);
  EXPECT_TRUE(store_keeps_tree_slots(x.m))
      << "a collection slot naming its tree's root (a value entry with tag 25) must load back: the stored block "
         "format refuses it";
}

TEST_F(NodeTest, NewResolveAndSet) {
  V a = node(Int(5));
  ASSERT_EQ(a.tag, (uint32_t)QV_NODE);
  EXPECT_EQ(ok(qv_core_node__resolve, a), Int(5));
  // set returns the value it was given, so this checks the result and the next line checks what
  // was stored.
  EXPECT_EQ(ok(qv_core_node__set, a, {Int(6)}), Int(6));
  EXPECT_EQ(ok(qv_core_node__resolve, a), Int(6));
  // A node holding null is still a valid handle. Resolving it gives null as a value and not as an
  // error.
  V n = node(Null());
  EXPECT_EQ(ok(qv_core_node__resolve, n), Null());
  // a and n are plain numbers naming a block and a slot, so the same handles must find the same
  // values once the store has been closed and opened again.
  x->reopen();
  EXPECT_EQ(ok(qv_core_node__resolve, a), Int(6)) << "a node survives the store";
  EXPECT_EQ(ok(qv_core_node__resolve, n), Null());
  EXPECT_EQ(ok(qv_core_node__set, a, {Int(7)}), Int(7)) << "a node read back from the store can be set";
}

TEST_F(NodeTest, ValuesOfOneTypeShareAChain) {
  // One node for each kind of value. The block part of each handle shows which chain it went to,
  // and the low 12 bits show its place in the block.
  V i1 = node(Int(1)), i2 = node(Int(2)), f = node(Float(1.0)), z = node(Null());
  EXPECT_EQ(i1.v >> 12, i2.v >> 12) << "ints share a block";
  EXPECT_EQ((i2.v & 0xfff), (i1.v & 0xfff) + 1);
  EXPECT_NE(i1.v >> 12, f.v >> 12) << "floats have a chain of their own";
  EXPECT_NE(i1.v >> 12, z.v >> 12) << "null goes to the chain of any";
  qv_block_t *b = block_of(i1);
  EXPECT_EQ(b->size_class, 7);
  EXPECT_NE(b->flags & QV_BLOCK_FLAG_ABSOLUTE, 0);
  // The 2049th int starts a new block of class 7, without absolute keys.
  for (int k = 2; k < 2048; k++) node(Int(k));
  // i1 and i2 took slots 0 and 1 and the loop took slots 2 to 2047, so this int finds the block
  // full and lands at index 0 of another.
  V next = node(Int(9));
  EXPECT_NE(next.v >> 12, i1.v >> 12);
  EXPECT_EQ(next.v & 0xfff, 0u);
  EXPECT_EQ(block_of(next)->size_class, 7);
  EXPECT_EQ(block_of(next)->flags & QV_BLOCK_FLAG_ABSOLUTE, 0);
  // Objects go 256 to a block.
  V o1{};
  // Strings 0 to 255 fill the first object block. The one at k == 256 is the first that has to go
  // into a second.
  for (int k = 0; k < 257; k++) {
    qv_object_t *s = x->str("o" + std::to_string(k));
    V h = node(Obj(s));
    // The node's block keeps a reference of its own, so ours is dropped at once. A string that
    // stayed alive only through ours would not be readable at the end.
    x->drop(Obj(s));
    if (k == 0) o1 = h;
    if (k == 256) {
      EXPECT_NE(h.v >> 12, o1.v >> 12);
      EXPECT_EQ(h.v & 0xfff, 0u);
      EXPECT_EQ(block_of(h)->size_class, 4);
    }
  }
  EXPECT_EQ(block_of(o1)->size_class, 4);
  // Resolving the very first object shows that the move to a second block left the first one's
  // contents alone. The result carries a reference that the test has to drop.
  V r = x->callv(qv_core_node__resolve, o1, {});
  EXPECT_EQ(Session::text(r), "o0");
  x->drop(r);
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeTest, SetRefusesStoredObjectsAndReleasesReplacedOnes) {
  qv_object_t *s = x->str("stored");
  V a = node(Obj(s));
  EXPECT_EQ(s->refcount, 1u) << "ours; the node's block holds the other";
  EXPECT_NE(s->owner, nullptr);
  // Setting the node's own object again is refused, and the slot is kept.
  V r = x->callv(qv_core_node__set, a, {Obj(s)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_ASSIGN_ERROR);
  EXPECT_EQ(x->message,
            "The object or one of its content is currently attached to another structure. Remove it first.");
  EXPECT_EQ(r, Obj(s)) << "the argument is still the result";
  // The returned argument carries a reference besides the one from x->str, which is dropped near
  // the end of the test.
  x->drop(r);
  V b = node(Int(0));
  call(qv_core_node__set, b, {Obj(s)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_ASSIGN_ERROR);
  // A refused set must leave the target as it was: b still holds the 0 it was created with.
  EXPECT_EQ(ok(qv_core_node__resolve, b), Int(0));
  call(qv_core_node__new, Null(), {Obj(s)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_ASSIGN_ERROR) << "new refuses it too";
  // Replacing the object with a primitive releases it: ours is the last
  // reference.
  qv_block_t *blk = (qv_block_t *)s->owner;
  // The owner has to be read before the set, which clears s->owner. A stored object accounts for
  // one reference on its block, so replacing it with an int must lower the count by exactly one.
  uint32_t pins = blk->refcount;
  ok(qv_core_node__set, a, {Int(1)});
  EXPECT_EQ(s->owner, nullptr);
  EXPECT_EQ(s->refcount, 1u);
  EXPECT_EQ(blk->refcount, pins - 1);
  x->drop(Obj(s));
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeTest, HandlesAreCheckedAgainstTheirBlock) {
  V list = x->callv(qv_core_nodeList__new, Null(), {});
  // The list gets an entry so that its slot is a real collection slot in use, not an empty one.
  ok(qv_core_nodeList__set, list, {Int(0), Int(1)});
  V a = node(Int(3));
  struct Case {
    const char *what;
    uint64_t handle;
  };
  // Both handles name blocks that exist, so the block lookup alone cannot refuse them. The first
  // keeps the block of a but asks for index 0x800, which is 2048, one past the last index of a
  // full block of 2048. The second points at a slot that belongs to a list.
  const Case cases[] = {
      {"index past the entries", (a.v & ~0xfffull) | 0x800},
      {"a collection slot", list.v},
  };
  for (const Case &c : cases) {
    // The tag says node in both cases, so the refusal has to come from what the block holds and
    // not from the handle's type.
    call(qv_core_node__resolve, V{c.handle, QV_NODE});
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_UNRESOLVED_REF) << c.what;
    call(qv_core_node__set, V{c.handle, QV_NODE}, {Int(1)});
    EXPECT_EQ(x->code, (uint32_t)QV_ERROR_UNRESOLVED_REF) << c.what;
  }
  // A zero handle names block 0 and is reported as wrong_null, which keeps it apart from handles
  // whose block exists but does not fit.
  call(qv_core_node__resolve, V{0, QV_NODE});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_WRONG_NULL);
  std::string why;
  EXPECT_TRUE(x->quiet(&why)) << why;
}

TEST_F(NodeTest, CollectionSlotBlocksFillUp) {
  V first = x->callv(qv_core_nodeList__new, Null(), {});
  EXPECT_EQ(first.v & 0xfff, 0u);
  EXPECT_EQ(block_of(first)->size_class, 7);
  // The machine remembers the id of the block that takes new lists. It must move on when that
  // block is full, as the last line of the test checks.
  EXPECT_EQ(x->m->node_list_block, first.v >> 12);
  for (int k = 1; k < 2048; k++) x->callv(qv_core_nodeList__new, Null(), {});
  V next = x->callv(qv_core_nodeList__new, Null(), {});
  EXPECT_NE(next.v >> 12, first.v >> 12) << "the 2049th collection of a kind goes into a new block";
  EXPECT_EQ(next.v & 0xfff, 0u);
  EXPECT_EQ(x->m->node_list_block, next.v >> 12);
}

TEST_F(NodeTest, ResolveAllThroughAProgram) {
  // In resolveAll the null element is allowed and stays in its place as null. resolveAllWrong uses
  // Array<any> so that the int 3 gets past the compiler and is refused by the native at run time.
  World p(R"(
fn resolveAll(): Array<any?> {
  var a = node<int>::new(10);
  var b = node<String>::new("twenty");
  var arr = Array<node?> {};
  arr.add(a);
  arr.add(null);
  arr.add(b);
  return node::resolve_all(arr);
}
fn resolveAllWrong(): Array<any?> {
  var arr = Array<any> {};
  arr.add(node<int>::new(1));
  arr.add(3);
  return node::resolve_all(arr);
}
fn deref(): int {
  var a = node<int>::new(41);
  return *a + 1;
}
)");
  ASSERT_TRUE(p.ok) << p.error;
  Store s2;
  // These functions live in their own program, so they need a session and a store of their own
  // besides the fixture's.
  Session y(p, s2);
  y.start();
  V r = y.run("resolveAll");
  ASSERT_EQ(y.code, 0u) << y.message;
  std::vector<V> e = Session::elements(r);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], Int(10));
  EXPECT_EQ(e[1], Null());
  EXPECT_EQ(Session::text(e[2]), "twenty");
  y.run("resolveAllWrong");
  EXPECT_EQ(y.code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  V d = y.run("deref");
  EXPECT_EQ(y.code, 0u) << y.message;
  // The star operator resolves the node: 41 + 1 gives 42.
  EXPECT_EQ(d, Int(42));
}

TEST_F(NodeTest, GeoIndex) {
  V g = x->callv(qv_core_nodeGeo__new, Null(), {});
  ASSERT_EQ(g.tag, (uint32_t)QV_NODE_GEO);
  for (qv_native_fn fn : {qv_core_nodeGeo__first, qv_core_nodeGeo__last, qv_core_nodeGeo__firstIndex,
                          qv_core_nodeGeo__lastIndex})
    EXPECT_EQ(ok(fn, g), Null());
  EXPECT_EQ(ok(qv_core_nodeGeo__get, g, {Geo(5)}), Null());
  EXPECT_EQ(ok(qv_core_nodeGeo__size, g), Int(0));
  // The widest possible range over an empty index counts nothing and raises no error.
  EXPECT_EQ(ok(qv_core_nodeGeo__rangeSize, g, {Geo(0), Geo(UINT64_MAX)}), Int(0));
  // Codes above 2^63 are ordered as unsigned numbers, without a bias.
  const uint64_t high = 0x9000000000000000ull, low = 0x10;
  // As a signed number this code would be negative and sort before 0x10. The checks on first and
  // last below hold only if keys are compared unsigned.
  EXPECT_EQ(ok(qv_core_nodeGeo__set, g, {Geo(high), Int(2)}), Int(2));
  EXPECT_EQ(ok(qv_core_nodeGeo__firstIndex, g), Geo(high)) << "a single position";
  ok(qv_core_nodeGeo__set, g, {Geo(low), Int(1)});
  EXPECT_EQ(ok(qv_core_nodeGeo__get, g, {Geo(high)}), Int(2));
  EXPECT_EQ(ok(qv_core_nodeGeo__firstIndex, g), Geo(low));
  EXPECT_EQ(ok(qv_core_nodeGeo__lastIndex, g), Geo(high));
  EXPECT_EQ(ok(qv_core_nodeGeo__first, g), Int(1));
  EXPECT_EQ(ok(qv_core_nodeGeo__last, g), Int(2));
  // resolve takes the nearest position at or below the one asked for. Just under high that is low,
  // whose value is 1.
  EXPECT_EQ(ok(qv_core_nodeGeo__resolve, g, {Geo(high - 1)}), Int(1));
  // The bounds may come in either order and both ends count, so high..low and low..high each give
  // 2. Moving both ends inwards by one leaves out both entries.
  EXPECT_EQ(ok(qv_core_nodeGeo__rangeSize, g, {Geo(high), Geo(low)}), Int(2));
  EXPECT_EQ(ok(qv_core_nodeGeo__rangeSize, g, {Geo(low), Geo(high)}), Int(2));
  EXPECT_EQ(ok(qv_core_nodeGeo__rangeSize, g, {Geo(low + 1), Geo(high - 1)}), Int(0));
  ok(qv_core_nodeGeo__remove, g, {Geo(low)});
  EXPECT_EQ(ok(qv_core_nodeGeo__size, g), Int(1));
  // A stored object elsewhere: runtime_error with the message.
  V l = x->callv(qv_core_nodeList__new, Null(), {});
  qv_object_t *s = x->str("taken");
  ok(qv_core_nodeList__set, l, {Int(0), Obj(s)});
  // The list owns the string, so the index may not take it. The error here is runtime_error, where
  // a node's set gives assign_error for the same situation.
  call(qv_core_nodeGeo__set, g, {Geo(7), Obj(s)});
  EXPECT_EQ(x->code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(x->message, kStringAttached);
  x->drop(Obj(s));
}

}  // namespace
}  // namespace coll_test
