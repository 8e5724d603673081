// Node handles arrive from clients too: a handle of one kind of collection
// (or of a node) that names another's slot is refused, for trees of one
// block and of several levels, while the blocks are cached and once read
// back from the store (where no block carries its type), including slots
// written before a slot carried its kind.
#include "tests/collections/coll_fixture.h"

extern "C" {
void qv_core_nodeTime__new(qv_machine_t *m);
void qv_core_nodeTime__size(qv_machine_t *m);
void qv_core_nodeTime__setAt(qv_machine_t *m);
void qv_core_nodeList__new(qv_machine_t *m);
void qv_core_nodeList__size(qv_machine_t *m);
void qv_core_nodeList__set(qv_machine_t *m);
void qv_core_nodeIndex__new(qv_machine_t *m);
void qv_core_nodeIndex__size(qv_machine_t *m);
void qv_core_nodeIndex__set(qv_machine_t *m);
void qv_core_nodeGeo__new(qv_machine_t *m);
void qv_core_nodeGeo__size(qv_machine_t *m);
void qv_core_nodeGeo__set(qv_machine_t *m);
void qv_core_node__new(qv_machine_t *m);
void qv_core_node__resolve(qv_machine_t *m);
void qv_core_node__set(qv_machine_t *m);
}

namespace coll_test {
namespace {

struct Kind {
  const char *name;
  uint32_t tag;
  qv_native_fn make, size, set;
  V key(int64_t i) const {
    switch (tag) {
      case QV_NODE_TIME:
        return Time(i);
      case QV_NODE_GEO:
        return Geo((uint64_t)i * 7919);
      default:
        return Int(i);
    }
  }
};

const Kind kKinds[] = {
    {"nodeTime", QV_NODE_TIME, qv_core_nodeTime__new, qv_core_nodeTime__size, qv_core_nodeTime__setAt},
    {"nodeList", QV_NODE_LIST, qv_core_nodeList__new, qv_core_nodeList__size, qv_core_nodeList__set},
    {"nodeIndex", QV_NODE_INDEX, qv_core_nodeIndex__new, qv_core_nodeIndex__size, qv_core_nodeIndex__set},
    {"nodeGeo", QV_NODE_GEO, qv_core_nodeGeo__new, qv_core_nodeGeo__size, qv_core_nodeGeo__set},
};

// One collection of a kind with `n` values.
struct Made {
  const Kind *kind;
  int64_t n;
  V handle;
};

class HandleKindTest : public NativeTest {
 protected:
  std::vector<Made> made;
  V node;

  // A collection of every kind, empty, with one value and with values on
  // several levels, and one node.
  void make_all() {
    for (const Kind &k : kKinds) {
      for (int64_t n : {0, 1, 5000}) {
        V h = x->callv(k.make, Null(), {});
        EXPECT_EQ(h.tag, k.tag);
        for (int64_t i = 0; i < n; i++) ok(k.set, h, {k.key(i), Int(i)});
        made.push_back({&k, n, h});
      }
    }
    node = x->callv(qv_core_node__new, Null(), {Int(77)});
  }

  qv_block_t *pin(uint64_t id) {
    EXPECT_TRUE(qv_machine_load(x->m, id));
    return x->m->loaded_block;
  }

  // Every handle works as its own kind and is refused as every other kind
  // and as a node; the node is refused as every collection.
  void check_all(const std::string &when) {
    for (const Made &c : made) {
      const std::string what = when + ": " + c.kind->name + " of " + std::to_string(c.n);
      EXPECT_EQ(ok(c.kind->size, V{c.handle.v, c.kind->tag}), Int(c.n)) << what;
      for (const Kind &other : kKinds) {
        if (&other == c.kind) continue;
        const V forged{c.handle.v, other.tag};
        call(other.size, forged);
        EXPECT_EQ(x->code, (uint32_t)QV_ERROR_UNRESOLVED_REF) << what << " as " << other.name;
        EXPECT_EQ(x->message, qv_coll__bad_handle) << what << " as " << other.name;
        call(other.set, forged, {other.key(1), Int(-1)});
        EXPECT_EQ(x->code, (uint32_t)QV_ERROR_UNRESOLVED_REF) << what << " as " << other.name << ", set";
      }
      for (qv_native_fn fn : {qv_core_node__resolve, qv_core_node__set}) {
        call(fn, V{c.handle.v, QV_NODE}, {Int(-1)});
        EXPECT_EQ(x->code, (uint32_t)QV_ERROR_UNRESOLVED_REF) << what << " as a node";
      }
      EXPECT_EQ(ok(c.kind->size, c.handle), Int(c.n)) << what << ": the refused calls changed nothing";
    }
    for (const Kind &k : kKinds) {
      call(k.size, V{node.v, k.tag});
      EXPECT_EQ(x->code, (uint32_t)QV_ERROR_UNRESOLVED_REF) << when << ": the node as " << k.name;
    }
    EXPECT_EQ(ok(qv_core_node__resolve, node), Int(77)) << when;
    std::string why;
    EXPECT_TRUE(x->quiet(&why)) << when << ": " << why;
  }
};

TEST_F(HandleKindTest, HandlesOfAnotherKindAreRefusedForEveryTreeSize) {
  make_all();
  // The trees of 5000 values have levels.
  for (const Made &c : made) {
    if (c.n != 5000) continue;
    qv_block_t *slots = pin(c.handle.v >> 12);
    const uint64_t root = slots->payload[c.handle.v & 0xfff].value;
    qv_cache__release(x->m, slots);
    qv_block_t *r = pin(root);
    EXPECT_GT(r->level, 1) << c.kind->name;
    qv_cache__release(x->m, r);
  }
  check_all("cached");
  x->reopen();
  check_all("read back");
}

TEST_F(HandleKindTest, SlotsWrittenWithoutTheirKindAreJudgedByTheirBlock) {
  // A store of an earlier version: its collection slots carry no kind.
  make_all();
  for (const Made &c : made) {
    qv_block_t *slots = pin(c.handle.v >> 12);
    qv_sbi_entry_t &slot = slots->payload[c.handle.v & 0xfff];
    EXPECT_EQ(slot.key >> 32, c.kind->tag) << c.kind->name << ": a new slot carries its kind";
    slot.key = 0;
    slots->flags |= QV_BLOCK_FLAG_DIRTY;
    qv_cache__release(x->m, slots);
  }
  x->reopen();
  check_all("read back without kinds");
}

}  // namespace
}  // namespace coll_test
