// Heap objects: plain layout, field access, stores with ownership transfer,
// attach and detach of stored graphs, release and deep copy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/object_fields.h"
#include "qv/codec.h"
#include "qv/core_types.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/sbi.h"
#include "qv/string.h"

namespace {

struct FieldDecl {
  const char *name;
  uint32_t tag;
  uint32_t type;  // declared type id for object fields
  bool nullable;
};

class Objects : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline = qv_tls_malloc_counter;
    machine = static_cast<qv_machine_t *>(calloc(1, sizeof(qv_machine_t)));
    machine->program = &prog;
    qv_program__create_module(&prog, sym("app"), &module);
    block.id = 42;
    block.refcount = 1;  // a pin: the block never becomes idle here
    other_block.id = 43;
    other_block.refcount = 1;
  }
  void TearDown() override {
    qv_free_tls(machine->error_msg.data, machine->error_msg.capacity);
    qv_free_tls(machine->text.data, machine->text.capacity);
    free(machine);
    qv_program__finalize(&prog);
    EXPECT_EQ(qv_tls_malloc_counter, baseline) << "counted memory leaked";
  }

  uint32_t sym(const std::string &s) { return qv_program__encode_symbol(&prog, s.data(), (uint32_t)s.size()); }

  uint32_t add_type(const char *name, const std::vector<FieldDecl> &fields, uint32_t parent = 0) {
    uint32_t id = 0;
    qv_program_module__create_type(&prog, module, sym(name), &id);
    for (const FieldDecl &f : fields) {
      uint32_t index = 0;
      qv_program__create_type_field(&prog, id, sym(f.name), &index);
      qv_program_type_t *t = &prog.types.data[id];
      qv_program_field_t *field = &t->fields.table.data[index];
      field->tag = f.tag;
      field->type = f.type;
      field->nullable = f.nullable;
      if (f.tag == QV_ANY) field->any_index = t->any_count++;
      if (f.nullable) field->null_index = t->nullable_count++;
    }
    qv_program_type_t *t = &prog.types.data[id];
    t->parent = parent;
    t->ancestors[0] = parent;
    if (parent != 0) t->ancestors[1] = prog.types.data[parent].ancestors[0];
    qv_object__link(t);
    return id;
  }

  qv_object_t *create(uint32_t type) { return qv_object__create_by_type_id(&prog, type); }
  bool set(qv_object_t *o, uint32_t i, uint64_t v, qv_type_t t) { return qv_object__set_at(o, i, v, t, machine); }
  bool set_obj(qv_object_t *o, uint32_t i, qv_object_t *v) {
    return set(o, i, reinterpret_cast<uint64_t>(v), QV_OBJECT);
  }
  uint64_t get(const qv_object_t *o, uint32_t i, qv_type_t *t) { return qv_object__get_offset(o, i, t, &prog); }
  void release(qv_object_t *o) { qv_object__un_mark(o, machine); }
  // The qualified name of a type, as messages write it.
  std::string type_name(uint32_t id) {
    qv_buffer_t b{};
    qv_buffer__add_type_name_by_id(&b, id, &prog);
    std::string name((const char *)b.data, b.size);
    qv_free_tls(b.data, b.capacity);
    return name;
  }
  // Makes `o` the top of a graph stored in `b`, as a loaded block holds it.
  void own(qv_object_t *o, qv_block_t *b) {
    o->owner = b;
    b->refcount += o->refcount;
  }
  // Releases a graph owned by a block the way the block release does.
  void free_graph(qv_object_t *o) {
    qv_block_t *b = o->owner;
    b->refcount -= o->refcount;
    prog.types.data[o->type].header.finalize(o, machine);
  }

  int64_t baseline = 0;
  qv_program_t prog{};
  qv_machine_t *machine = nullptr;
  uint32_t module = 0;
  qv_block_t block{};
  qv_block_t other_block{};
};

TEST_F(Objects, PlainLayoutSizes) {
  std::vector<FieldDecl> ten = {{"a", QV_ANY, 0, false}};
  const char *names[] = {"b", "c", "d", "e", "f", "g", "h", "i", "j"};
  for (const char *n : names) ten.push_back({n, QV_INT, 0, true});
  const uint32_t ten_id = add_type("Ten", ten);
  const qv_program_type_t *t = &prog.types.data[ten_id];
  EXPECT_EQ(t->values_size, 80u);
  EXPECT_EQ(t->bitmap_offset, 81u);
  EXPECT_EQ(t->bitmap_size, 2u);
  EXPECT_EQ(t->object_size, 99u);

  const uint32_t two_id = add_type("Two", {{"x", QV_INT, 0, false}, {"y", QV_FLOAT, 0, false}});
  const qv_program_type_t *two = &prog.types.data[two_id];
  EXPECT_EQ(two->object_size, 32u);
  EXPECT_EQ(two->bitmap_size, 0u);
  EXPECT_EQ(two->header.foreach_slots, qv_object__foreach_slots);
  EXPECT_EQ(two->header.finalize, qv_object__finalize);
  EXPECT_NE(two->header.save, nullptr);
  EXPECT_EQ(two->header.load, nullptr);
  EXPECT_EQ(two->header.create, nullptr);
}

TEST_F(Objects, CreateZeroedWithOneReference) {
  const uint32_t id = add_type("P", {{"x", QV_INT, 0, false}, {"n", QV_INT, 0, true}});
  qv_object_t *o = create(id);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->refcount, 1u);
  EXPECT_EQ(o->type, id);
  EXPECT_EQ(o->owner, nullptr);
  qv_type_t tag = 99;
  EXPECT_EQ(get(o, 0, &tag), 0u);
  EXPECT_EQ(tag, QV_INT);  // a non-nullable int field is present, 0
  get(o, 1, &tag);
  EXPECT_EQ(tag, QV_NULL);
  release(o);
  // A type whose layout was never computed makes no object.
  uint32_t unlinked = 0;
  qv_program_module__create_type(&prog, module, sym("Unlinked"), &unlinked);
  EXPECT_EQ(create(unlinked), nullptr);
  EXPECT_EQ(create(0), nullptr);
}

TEST_F(Objects, ClearPresenceBitHidesTheSlot) {
  const uint32_t id = add_type("P", {{"n", QV_INT, 0, true}});
  qv_object_t *o = create(id);
  reinterpret_cast<uint64_t *>(o + 1)[0] = 0xdeadbeef;  // bits without the presence bit
  qv_type_t tag = 99;
  EXPECT_EQ(get(o, 0, &tag), 0u);
  EXPECT_EQ(tag, QV_NULL);
  release(o);
}

TEST_F(Objects, NullStores) {
  const uint32_t id = add_type("P", {{"x", QV_INT, 0, false}, {"n", QV_INT, 0, true}});
  qv_object_t *o = create(id);
  EXPECT_FALSE(set(o, 0, 0, QV_NULL));
  EXPECT_TRUE(set(o, 1, 5, QV_INT));
  qv_type_t tag = 0;
  EXPECT_EQ(get(o, 1, &tag), 5u);
  EXPECT_EQ(tag, QV_INT);
  EXPECT_TRUE(set(o, 1, 0, QV_NULL));
  get(o, 1, &tag);
  EXPECT_EQ(tag, QV_NULL);
  // Wrong tags are refused and change nothing.
  EXPECT_TRUE(set(o, 0, 7, QV_INT));
  EXPECT_FALSE(set(o, 0, 7, QV_FLOAT));
  EXPECT_EQ(get(o, 0, &tag), 7u);
  EXPECT_FALSE(set(o, 5, 7, QV_INT));  // no such field
  release(o);
}

// A nullable object field holding null has a slot of 0, whatever payload
// the null came with: readers that take such a field by its slot alone
// (its fixed tag is the object tag) find null there.
TEST_F(Objects, NullInANullableObjectFieldLeavesTheSlotZero) {
  const uint32_t leaf = add_type("Leaf", {});
  const uint32_t id = add_type("P", {{"o", QV_OBJECT, leaf, true}, {"n", QV_INT, 0, true}, {"k", QV_OBJECT, leaf, false}});
  const qv_program_type_t *t = &prog.types.data[id];
  EXPECT_EQ(qv_object__fixed_tag(t, 0), (uint32_t)QV_OBJECT);
  EXPECT_EQ(qv_object__fixed_tag(t, 1), 0u);
  EXPECT_EQ(qv_object__fixed_tag(t, 2), (uint32_t)QV_OBJECT);
  for (bool moved : {false, true}) {
    qv_object_t *o = create(id);
    qv_object_t *l = create(leaf);
    ASSERT_TRUE(set_obj(o, 0, l));
    release(l);
    EXPECT_EQ(qv_object__values(o)[0], reinterpret_cast<uint64_t>(l));
    if (moved) {
      uint64_t old = 0;
      uint32_t old_tag = 0;
      ASSERT_TRUE(qv_object__move_into_heap_field(&prog, o, 0, 0xdeadbeef, QV_NULL, &old, &old_tag));
      EXPECT_EQ(old_tag, (uint32_t)QV_OBJECT);
      release(reinterpret_cast<qv_object_t *>(old));
    } else {
      ASSERT_TRUE(set(o, 0, 0xdeadbeef, QV_NULL));
    }
    EXPECT_EQ(qv_object__values(o)[0], 0u);
    qv_type_t tag = 99;
    get(o, 0, &tag);
    EXPECT_EQ(tag, QV_NULL);
    release(o);
  }
}

TEST_F(Objects, AnyFieldKeepsTheTag) {
  const uint32_t id = add_type("P", {{"v", QV_ANY, 0, false}, {"w", QV_ANY, 0, true}});
  qv_object_t *o = create(id);
  EXPECT_TRUE(set(o, 0, 12, QV_INT));
  const uint8_t *tags = reinterpret_cast<const uint8_t *>(o + 1) + prog.types.data[id].values_size;
  EXPECT_EQ(tags[0], QV_INT);
  qv_type_t tag = 0;
  EXPECT_EQ(get(o, 0, &tag), 12u);
  EXPECT_EQ(tag, QV_INT);
  EXPECT_TRUE(set(o, 1, 'c', QV_CHAR));
  EXPECT_EQ(tags[1], QV_CHAR);
  EXPECT_EQ(get(o, 1, &tag), (uint64_t)'c');
  EXPECT_EQ(tag, QV_CHAR);
  EXPECT_TRUE(set(o, 0, 0, QV_NULL));
  get(o, 0, &tag);
  EXPECT_EQ(tag, QV_NULL);
  release(o);
}

TEST_F(Objects, ObjectFieldsCheckTheDeclaredType) {
  const uint32_t shape = add_type("Shape", {});
  prog.types.data[shape].is_abstract = 1;
  const uint32_t circle = add_type("Circle", {}, shape);
  const uint32_t arc = add_type("Arc", {}, circle);
  const uint32_t other = add_type("Other", {});
  const uint32_t holder = add_type("Holder", {{"s", QV_OBJECT, shape, true}});
  qv_object_t *h = create(holder);
  qv_object_t *c = create(circle);
  qv_object_t *a = create(arc);
  qv_object_t *x = create(other);
  EXPECT_TRUE(set_obj(h, 0, c));
  EXPECT_TRUE(set_obj(h, 0, a));  // grandchild type
  EXPECT_FALSE(set_obj(h, 0, x));
  qv_type_t tag = 0;
  EXPECT_EQ(get(h, 0, &tag), reinterpret_cast<uint64_t>(a));
  EXPECT_EQ(tag, QV_OBJECT);
  EXPECT_FALSE(set(h, 0, 1, QV_INT));
  release(c);
  release(a);
  release(x);
  release(h);
}

TEST_F(Objects, UnownedContainerCountsReferences) {
  const uint32_t leaf = add_type("Leaf", {});
  const uint32_t holder = add_type("Holder", {{"a", QV_OBJECT, leaf, true}, {"b", QV_OBJECT, leaf, true}});
  qv_object_t *h = create(holder);
  qv_object_t *l = create(leaf);
  EXPECT_TRUE(set_obj(h, 0, l));
  EXPECT_EQ(l->refcount, 2u);
  EXPECT_TRUE(set_obj(h, 1, l));
  EXPECT_EQ(l->refcount, 3u);
  EXPECT_TRUE(set_obj(h, 0, l));  // same value again: one reference replaces the other
  EXPECT_EQ(l->refcount, 3u);
  EXPECT_TRUE(set(h, 1, 0, QV_NULL));
  EXPECT_EQ(l->refcount, 2u);
  release(l);
  EXPECT_EQ(l->refcount, 1u);
  // An object held by a block gains a reference on the block too.
  qv_object_t *stored = create(leaf);
  own(stored, &other_block);
  EXPECT_TRUE(set_obj(h, 1, stored));
  EXPECT_EQ(stored->refcount, 2u);
  EXPECT_EQ(other_block.refcount, 3u);
  EXPECT_TRUE(set(h, 1, 0, QV_NULL));
  EXPECT_EQ(other_block.refcount, 2u);
  release(h);  // frees l with it
  free_graph(stored);
}

TEST_F(Objects, StoringIntoAStoredGraphAttaches) {
  const uint32_t leaf = add_type("Leaf", {});
  const uint32_t node = add_type("Node", {{"child", QV_OBJECT, leaf, true}});
  const uint32_t root_t = add_type("Root", {{"n", QV_OBJECT, node, true}, {"m", QV_OBJECT, node, true}});
  qv_object_t *root = create(root_t);
  own(root, &block);
  EXPECT_EQ(block.refcount, 2u);

  qv_object_t *v = create(node);
  qv_object_t *c = create(leaf);
  ASSERT_TRUE(set_obj(v, 0, c));
  release(c);
  EXPECT_EQ(c->refcount, 1u);

  block.flags = 0;
  ASSERT_TRUE(set_obj(root, 0, v));
  EXPECT_EQ(block.refcount, 3u);  // v's one outside reference
  EXPECT_EQ(v->refcount, 1u);
  EXPECT_EQ(v->owner, &block);
  EXPECT_EQ(c->refcount, 0u);  // its only reference is now internal
  EXPECT_EQ(c->owner, &block);
  EXPECT_EQ(block.flags & QV_BLOCK_FLAG_DIRTY, QV_BLOCK_FLAG_DIRTY);

  // Storing the same object again in the same slot changes nothing.
  EXPECT_TRUE(set_obj(root, 0, v));
  EXPECT_EQ(block.refcount, 3u);
  // The same object cannot be referenced twice inside one graph.
  EXPECT_FALSE(set_obj(root, 1, v));
  qv_object_t *other_root = create(root_t);
  own(other_root, &block);
  EXPECT_FALSE(set_obj(other_root, 0, v));
  // Nor can an object of another block.
  qv_object_t *foreign = create(node);
  own(foreign, &other_block);
  EXPECT_FALSE(set_obj(root, 1, foreign));
  qv_type_t tag = 0;
  get(root, 1, &tag);
  EXPECT_EQ(tag, QV_NULL);

  release(v);  // drop the creator's reference: now only the block's graph holds v
  EXPECT_EQ(v->refcount, 0u);
  EXPECT_EQ(block.refcount, 3u);
  free_graph(other_root);
  free_graph(root);
  free_graph(foreign);
  EXPECT_EQ(block.refcount, 1u);
  EXPECT_EQ(other_block.refcount, 1u);
}

TEST_F(Objects, FailedAttachLeavesEverythingAsItWas) {
  const uint32_t leaf = add_type("Leaf", {});
  const uint32_t node = add_type("Node", {{"a", QV_OBJECT, leaf, true}, {"b", QV_OBJECT, leaf, true}});
  const uint32_t top = add_type("Top", {{"n", QV_OBJECT, node, true}});
  qv_object_t *root = create(top);
  own(root, &block);
  qv_object_t *v = create(node);
  qv_object_t *good = create(leaf);
  qv_object_t *foreign = create(leaf);
  own(foreign, &other_block);
  ASSERT_TRUE(set_obj(v, 0, good));
  ASSERT_TRUE(set_obj(v, 1, foreign));
  EXPECT_EQ(good->refcount, 2u);
  block.flags = 0;
  const uint32_t before = block.refcount;
  EXPECT_FALSE(set_obj(root, 0, v));
  EXPECT_EQ(block.refcount, before);
  EXPECT_EQ(v->owner, nullptr);
  EXPECT_EQ(v->refcount, 1u);
  EXPECT_EQ(good->owner, nullptr);
  EXPECT_EQ(good->refcount, 2u);
  EXPECT_EQ(foreign->owner, &other_block);
  EXPECT_EQ(block.flags & QV_BLOCK_FLAG_DIRTY, 0);
  release(good);
  release(v);
  EXPECT_EQ(foreign->refcount, 1u);
  free_graph(foreign);
  free_graph(root);
}

// A function is stored as its names, so a lambda, which has none, cannot be
// kept: a stored graph refuses it with a reason, directly or inside an object
// being attached, and a named function is taken.
TEST_F(Objects, StoredGraphsRefuseLambdas) {
  uint32_t named = 0, lambda = 0;
  ASSERT_TRUE(qv_program__create_function(&prog, module, 0, sym("inc"), &named));
  ASSERT_TRUE(qv_program__create_function(&prog, module, 0, 0, &lambda));
  const uint32_t holder = add_type("Holder", {{"f", QV_FUNCTION, 0, true}, {"a", QV_ANY, 0, true}});
  const uint32_t top = add_type("Top", {{"h", QV_OBJECT, holder, true}});
  struct Case {
    const char *what;
    uint32_t field;
    uint32_t function;
    bool stored;
  } cases[] = {
      {"lambda in a function field", 0, lambda, false},
      {"lambda in an any field", 1, lambda, false},
      {"named function in a function field", 0, named, true},
      {"named function in an any field", 1, named, true},
  };
  for (const Case &c : cases) {
    qv_object_t *root = create(holder);
    own(root, &block);
    block.flags = 0;
    (void)qv_object__take_store_error();
    EXPECT_EQ(set(root, c.field, c.function, QV_FUNCTION), c.stored) << c.what;
    const char *why = qv_object__take_store_error();
    qv_type_t tag = 0;
    const uint64_t v = get(root, c.field, &tag);
    if (c.stored) {
      EXPECT_EQ(why, nullptr) << c.what;
      EXPECT_EQ(tag, QV_FUNCTION) << c.what;
      EXPECT_EQ(v, c.function) << c.what;
    } else {
      ASSERT_NE(why, nullptr) << c.what;
      EXPECT_NE(std::string(why).find("anonymous function"), std::string::npos) << c.what;
      EXPECT_EQ(tag, QV_NULL) << c.what;
      EXPECT_EQ(block.flags & QV_BLOCK_FLAG_DIRTY, 0) << c.what;
    }
    free_graph(root);

    // The same value held by a free object: taken there, and refused
    // again when that object joins a stored graph.
    qv_object_t *h = create(holder);
    ASSERT_TRUE(set(h, c.field, c.function, QV_FUNCTION)) << c.what;
    qv_object_t *t = create(top);
    own(t, &block);
    (void)qv_object__take_store_error();
    EXPECT_EQ(set_obj(t, 0, h), c.stored) << c.what;
    EXPECT_EQ(qv_object__take_store_error() == nullptr, c.stored) << c.what;
    EXPECT_EQ(h->owner, c.stored ? &block : nullptr) << c.what;
    release(h);
    free_graph(t);
  }
  EXPECT_EQ(block.refcount, 1u);
}

// An object whose type cannot be stored (its walk refuses it) is refused by
// a stored graph with a reason that names the type, whether it is stored
// itself or held by an object that joins the graph; nothing is attached.
TEST_F(Objects, StoredGraphsNameTheTypeThatCannotBeStored) {
  const uint32_t sealed = add_type("Sealed", {});
  const uint32_t ink = add_type("Ink", {});
  for (uint32_t id : {sealed, ink}) prog.types.data[id].header.foreach_slots = qv_unserializable__foreach_slots;
  const uint32_t holder = add_type("Holder", {{"a", QV_ANY, 0, true}});
  const uint32_t top = add_type("Top", {{"h", QV_OBJECT, holder, true}});
  struct Case {
    const char *what;
    uint32_t type;
    bool nested;
    const char *why;
  } cases[] = {
      {"stored itself", sealed, false, "a Sealed can't be stored"},
      {"held by an object that joins the graph", sealed, true, "a Sealed can't be stored"},
      {"a name that starts with a vowel", ink, false, "an Ink can't be stored"},
  };
  for (const Case &c : cases) {
    qv_object_t *value = create(c.type);
    qv_object_t *h = create(holder);
    qv_object_t *root = create(c.nested ? top : holder);
    own(root, &block);
    block.flags = 0;
    const uint32_t before = block.refcount;
    (void)qv_object__take_store_error();
    if (c.nested) {
      ASSERT_TRUE(set_obj(h, 0, value)) << c.what;
      EXPECT_FALSE(set_obj(root, 0, h)) << c.what;
    } else {
      EXPECT_FALSE(set_obj(root, 0, value)) << c.what;
    }
    const char *why = qv_object__take_store_error();
    ASSERT_NE(why, nullptr) << c.what;
    EXPECT_STREQ(why, c.why) << c.what;
    EXPECT_EQ(block.refcount, before) << c.what;
    EXPECT_EQ(value->owner, nullptr) << c.what;
    EXPECT_EQ(h->owner, nullptr) << c.what;
    EXPECT_EQ(block.flags & QV_BLOCK_FLAG_DIRTY, 0) << c.what;
    release(h);
    release(value);
    free_graph(root);
  }
  EXPECT_EQ(block.refcount, 1u);
}

TEST_F(Objects, ReplacingInAStoredGraphDetachesTheOldValue) {
  const uint32_t leaf = add_type("Leaf", {});
  const uint32_t node = add_type("Node", {{"child", QV_OBJECT, leaf, true}});
  const uint32_t top = add_type("Top", {{"n", QV_OBJECT, node, true}});
  qv_object_t *root = create(top);
  own(root, &block);
  qv_object_t *kept = create(node);
  qv_object_t *child = create(leaf);
  set_obj(kept, 0, child);
  release(child);
  ASSERT_TRUE(set_obj(root, 0, kept));  // kept keeps one outside reference
  EXPECT_EQ(block.refcount, 3u);
  block.flags = 0;
  ASSERT_TRUE(set(root, 0, 0, QV_NULL));
  EXPECT_EQ(block.flags & QV_BLOCK_FLAG_DIRTY, QV_BLOCK_FLAG_DIRTY);
  EXPECT_EQ(block.refcount, 2u);
  EXPECT_EQ(kept->owner, nullptr);
  EXPECT_EQ(kept->refcount, 1u);
  EXPECT_EQ(child->owner, nullptr);
  EXPECT_EQ(child->refcount, 1u);  // the parent's reference is counted again
  release(kept);                   // frees kept and child
  free_graph(root);
}

// The scalar store agrees with the full store wherever it takes a value:
// the same result, value, tag and changed mark, field by field, from
// several earlier values; where it declines, nothing has changed.
TEST_F(Objects, ScalarStoresAgreeWithTheFullStore) {
  const uint32_t leaf = add_type("Leaf", {});
  const uint32_t id = add_type("P", {{"i", QV_INT, 0, false},
                                     {"n", QV_INT, 0, true},
                                     {"f", QV_FLOAT, 0, false},
                                     {"a", QV_ANY, 0, false},
                                     {"an", QV_ANY, 0, true},
                                     {"o", QV_OBJECT, leaf, true},
                                     {"t", QV_TIME, 0, true}});
  struct Value {
    uint64_t v;
    qv_type_t t;
  };
  const Value values[] = {{5, QV_INT},  {0, QV_INT},  {7, QV_CHAR}, {0x4000000000000000, QV_FLOAT},
                          {0, QV_NULL}, {1, QV_BOOL}, {9, QV_TIME}, {5, QV_DURATION},
                          {0, QV_OBJECT}};  // a new Leaf
  int declined = 0;
  for (bool stored : {false, true}) {
    for (uint32_t field = 0; field < 7; field++) {
      for (const Value &before : values) {
        for (const Value &now : values) {
          qv_object_t *full = create(id);
          qv_object_t *fast = create(id);
          if (stored) {
            own(full, &block);
            own(fast, &other_block);
          }
          auto drop_both = [&] {
            for (qv_object_t *o : {full, fast}) {
              if (stored)
                free_graph(o);
              else
                release(o);
            }
          };
          // An object value: a Leaf of each, the field's reference the only one.
          auto store_before = [&](qv_object_t *o) {
            if (before.t != QV_OBJECT) return set(o, field, before.v, before.t);
            qv_object_t *l = create(leaf);
            const bool done = set_obj(o, field, l);
            release(l);
            return done;
          };
          const bool had = store_before(full);
          EXPECT_EQ(store_before(fast), had);
          block.flags = other_block.flags = 0;
          if (now.t == QV_OBJECT) {
            drop_both();
            continue;
          }
          const bool ok = set(full, field, now.v, now.t);
          if (qv_object__set_scalar_at(fast, field, now.v, now.t, &prog)) {
            EXPECT_TRUE(ok) << field << " " << (int)now.t;
          } else {
            declined++;
            EXPECT_EQ(other_block.flags, 0);  // nothing changed
            EXPECT_EQ(set(fast, field, now.v, now.t), ok);
          }
          qv_type_t a = 0, b = 0;
          const uint64_t full_value = get(full, field, &a), fast_value = get(fast, field, &b);
          EXPECT_EQ(a, b) << field << " " << (int)before.t << " " << (int)now.t;
          if (a != QV_OBJECT) {
            EXPECT_EQ(full_value, fast_value) << field << " " << (int)now.t;
          }
          EXPECT_EQ(block.flags, other_block.flags) << field << " " << (int)before.t << " " << (int)now.t;
          drop_both();
        }
      }
    }
  }
  EXPECT_GT(declined, 0);
}

TEST_F(Objects, ScalarOverAnObjectInAnAnyFieldDetachesIt) {
  // An int stored over an object held by an `any` field of a stored graph:
  // the object leaves the graph, its reference counted again outside.
  const uint32_t leaf = add_type("Leaf", {});
  const uint32_t top = add_type("Top", {{"v", QV_ANY, 0, true}});
  qv_object_t *root = create(top);
  own(root, &block);
  qv_object_t *kept = create(leaf);
  ASSERT_TRUE(set_obj(root, 0, kept));
  EXPECT_EQ(kept->owner, &block);
  block.flags = 0;
  ASSERT_TRUE(set(root, 0, reinterpret_cast<uint64_t>(kept), QV_INT));  // the same word as an int
  EXPECT_EQ(block.flags & QV_BLOCK_FLAG_DIRTY, QV_BLOCK_FLAG_DIRTY);
  EXPECT_EQ(kept->owner, nullptr);
  EXPECT_EQ(kept->refcount, 1u);
  qv_type_t tag = 0;
  EXPECT_EQ(get(root, 0, &tag), reinterpret_cast<uint64_t>(kept));
  EXPECT_EQ(tag, QV_INT);
  release(kept);
  free_graph(root);
}

TEST_F(Objects, DirtyOnlyWhenSomethingChanges) {
  const uint32_t id = add_type("P", {{"x", QV_INT, 0, false}, {"n", QV_INT, 0, true}});
  qv_object_t *o = create(id);
  own(o, &block);
  block.flags = 0;
  EXPECT_TRUE(set(o, 0, 0, QV_INT));  // same tag, same payload
  EXPECT_EQ(block.flags, 0);
  EXPECT_TRUE(set(o, 1, 0, QV_NULL));  // absent stays absent
  EXPECT_EQ(block.flags, 0);
  EXPECT_TRUE(set(o, 0, 1, QV_INT));
  EXPECT_EQ(block.flags, QV_BLOCK_FLAG_DIRTY);
  block.flags = 0;
  EXPECT_TRUE(set(o, 1, 0, QV_INT));  // absent to present 0
  EXPECT_EQ(block.flags, QV_BLOCK_FLAG_DIRTY);
  block.flags = 0;
  qv_object__declare_dirty(o);
  EXPECT_EQ(block.flags, QV_BLOCK_FLAG_DIRTY);
  free_graph(o);

  // An `any` field: the same payload under another tag is a change.
  const uint32_t any_id = add_type("A", {{"v", QV_ANY, 0, false}});
  qv_object_t *a = create(any_id);
  own(a, &block);
  EXPECT_TRUE(set(a, 0, 3, QV_INT));
  block.flags = 0;
  EXPECT_TRUE(set(a, 0, 3, QV_INT));
  EXPECT_EQ(block.flags, 0);
  EXPECT_TRUE(set(a, 0, 3, QV_CHAR));
  EXPECT_EQ(block.flags, QV_BLOCK_FLAG_DIRTY);
  qv_type_t tag = 0;
  EXPECT_EQ(get(a, 0, &tag), 3u);
  EXPECT_EQ(tag, QV_CHAR);
  free_graph(a);
}

TEST_F(Objects, ProgramConstantsAreNeverCountedNorChanged) {
  const uint32_t leaf = add_type("Leaf", {});
  const uint32_t holder = add_type("Holder", {{"a", QV_OBJECT, leaf, true}, {"x", QV_INT, 0, false}});
  qv_object_t *constant = create(leaf);
  constant->owner = reinterpret_cast<qv_block_t *>(&prog);
  qv_object_t *h = create(holder);
  EXPECT_TRUE(set_obj(h, 0, constant));
  EXPECT_EQ(constant->refcount, 1u);
  qv_object_t *stored = create(holder);
  own(stored, &block);
  EXPECT_TRUE(set_obj(stored, 0, constant));
  EXPECT_EQ(constant->owner, reinterpret_cast<qv_block_t *>(&prog));
  release(constant);
  EXPECT_EQ(constant->refcount, 1u);
  // Fields of a constant are not written.
  qv_object_t *const_holder = create(holder);
  const_holder->owner = reinterpret_cast<qv_block_t *>(&prog);
  EXPECT_FALSE(set(const_holder, 1, 5, QV_INT));
  release(h);
  free_graph(stored);
  constant->owner = nullptr;
  release(constant);
  const_holder->owner = nullptr;
  release(const_holder);
}

// A release past zero. The shipped executable reports it and goes on; the
// test build fails the call with an error naming the operation (one that
// no try catches), and aborts when there is no call to fail.
TEST_F(Objects, DoubleReleaseIsReported) {
  const uint32_t id = add_type("P", {});
  qv_object_t *o = create(id);
  own(o, &block);  // owned, so the object is not freed when its count drops
  const uint32_t block_count = block.refcount;
  release(o);
  EXPECT_EQ(o->refcount, 0u);
  EXPECT_EQ(block.refcount, block_count - 1);
  EXPECT_EQ(machine->error_code, (uint32_t)QV_ERROR_NONE);
  testing::internal::CaptureStderr();
  release(o);
  const std::string err = testing::internal::GetCapturedStderr();
#if defined(QV_TEST_BUILD)
  const std::string why = "broken reference count: double unref of " + type_name(id);
  EXPECT_EQ(err, why + "\n");
  EXPECT_EQ(machine->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(std::string((const char *)machine->error_msg.data, machine->error_msg.size), why);
  EXPECT_EQ(machine->halted, 1u);
  EXPECT_DEATH(qv_object__un_mark(o, nullptr), "broken reference count: double unref");
#else
  char expected[64];
  snprintf(expected, sizeof expected, "double unref %p\n", static_cast<void *>(o));
  EXPECT_EQ(err, expected);
  EXPECT_EQ(machine->error_code, (uint32_t)QV_ERROR_NONE);
  EXPECT_EQ(machine->halted, 0u);
#endif
  EXPECT_EQ(o->refcount, 0u);
  EXPECT_EQ(block.refcount, block_count - 1);
  free_graph(o);
}

TEST_F(Objects, IdleBlockAlreadyListedIsReported) {
  const uint32_t id = add_type("P", {});
  qv_object_t *o = create(id);
  qv_block_t listed{};
  listed.id = 77;
  qv_block_t sentinel{};
  listed.prev = &sentinel;  // already linked
  own(o, &listed);
  testing::internal::CaptureStderr();
  release(o);
  const std::string err = testing::internal::GetCapturedStderr();
#if defined(QV_TEST_BUILD)
  EXPECT_EQ(err, "broken reference count: lru inconsistency of block 77\n");
  EXPECT_EQ(machine->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(std::string((const char *)machine->error_msg.data, machine->error_msg.size),
            "broken reference count: lru inconsistency of block 77");
#else
  EXPECT_EQ(err, "lru inconsistency 77\n");
  EXPECT_EQ(machine->error_code, (uint32_t)QV_ERROR_NONE);
#endif
  EXPECT_EQ(listed.refcount, 0u);
  listed.refcount = 0;
  o->owner = nullptr;
  o->refcount = 1;
  release(o);
}

TEST_F(Objects, LastOutsideReferenceMakesTheBlockIdle) {
  ASSERT_TRUE(qv_cache__create(&machine->cache, 64ull << 20));
  const uint32_t id = add_type("P", {});
  qv_object_t *o = create(id);
  qv_block_t stored{};
  stored.id = 500;
  own(o, &stored);
  EXPECT_EQ(stored.refcount, 1u);
  release(o);
  EXPECT_EQ(stored.refcount, 0u);
  EXPECT_EQ(machine->cache.lru_length, 1u);
  EXPECT_EQ(stored.prev, machine->cache.lru_head);
  EXPECT_EQ(machine->cache.lru_head->next, &stored);
  // Take it off the list again before the cache goes away.
  stored.prev->next = stored.next;
  stored.next->prev = stored.prev;
  machine->cache.lru_length = 0;
  qv_cache__destroy(&machine->cache, &machine->cursors.items[0], 1);
  o->owner = nullptr;
  o->refcount = 1;
  release(o);
}

TEST_F(Objects, FinalizeOfAStoredGraphFreesTheInternalChildren) {
  const uint32_t leaf = add_type("Leaf", {{"x", QV_INT, 0, false}});
  const uint32_t node = add_type("Node", {{"a", QV_OBJECT, leaf, true}, {"b", QV_OBJECT, leaf, true}});
  qv_object_t *root = create(node);
  own(root, &block);
  ASSERT_TRUE(set_obj(root, 0, create(leaf)));  // the creator's reference becomes the block's
  qv_type_t tag = 0;
  qv_object_t *a = reinterpret_cast<qv_object_t *>(get(root, 0, &tag));
  EXPECT_EQ(a->owner, &block);
  EXPECT_EQ(a->refcount, 1u);
  release(a);  // now only internal
  EXPECT_EQ(block.refcount, 2u);
  testing::internal::CaptureStderr();
  free_graph(root);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no double unref for the internal child
  EXPECT_EQ(block.refcount, 1u);
}

TEST_F(Objects, ForeachSlotsRollsBackInReverseOrder) {
  const uint32_t id = add_type("P", {{"a", QV_INT, 0, false}, {"b", QV_INT, 0, true}, {"c", QV_ANY, 0, false}, {"d", QV_INT, 0, false}});
  qv_object_t *o = create(id);
  set(o, 0, 10, QV_INT);
  set(o, 2, 30, QV_FLOAT);
  set(o, 3, 40, QV_INT);
  static std::vector<std::pair<uint64_t, int>> visited, undone;
  visited.clear();
  undone.clear();
  auto cb = [](qv_object_t *, qv_slot_t s, qv_type_t t, const qv_machine_t *) {
    visited.push_back({s.u, t});
    return visited.size() < 3;
  };
  auto rb = [](qv_object_t *, qv_slot_t s, qv_type_t t, const qv_machine_t *) {
    undone.push_back({s.u, t});
    return true;
  };
  EXPECT_FALSE(qv_object__foreach_slots(o, cb, rb, machine));
  const std::vector<std::pair<uint64_t, int>> v_expected = {{10, QV_INT}, {0, QV_NULL}, {30, QV_FLOAT}};
  const std::vector<std::pair<uint64_t, int>> u_expected = {{0, QV_NULL}, {10, QV_INT}};
  EXPECT_EQ(visited, v_expected);
  EXPECT_EQ(undone, u_expected);
  visited.clear();
  undone.clear();
  auto all = [](qv_object_t *, qv_slot_t s, qv_type_t t, const qv_machine_t *) {
    visited.push_back({s.u, t});
    return true;
  };
  EXPECT_TRUE(qv_object__foreach_slots(o, all, nullptr, machine));
  EXPECT_EQ(visited.size(), 4u);
  EXPECT_TRUE(undone.empty());
  release(o);
}

TEST_F(Objects, AccessByName) {
  const uint32_t id = add_type("P", {{"x", QV_INT, 0, false}, {"y", QV_INT, 0, true}});
  qv_object_t *o = create(id);
  EXPECT_TRUE(qv_object__set(o, sym("y"), 9, QV_INT, machine));
  EXPECT_FALSE(qv_object__set(o, sym("zz"), 9, QV_INT, machine));
  qv_type_t tag = 0;
  EXPECT_EQ(qv_object__get(o, sym("y"), &tag, machine), 9u);
  EXPECT_EQ(tag, QV_INT);
  EXPECT_EQ(qv_object__get(o, sym("zz"), &tag, machine), 0u);
  EXPECT_EQ(tag, QV_NULL);
  release(o);
}

TEST_F(Objects, DeepCopyOfPlainGraph) {
  const uint32_t leaf = add_type("Leaf", {{"v", QV_ANY, 0, true}});
  const uint32_t node = add_type("Node", {{"l", QV_OBJECT, leaf, true}, {"n", QV_INT, 0, false}});
  qv_object_t *n = create(node);
  qv_object_t *l = create(leaf);
  set(l, 0, 3, QV_INT);
  set_obj(n, 0, l);
  release(l);
  set(n, 1, 77, QV_INT);
  own(n, &block);  // a stored original; the copy belongs to nobody
  qv_object_t *copy = qv_object__deep_clone_object(n, machine);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->owner, nullptr);
  EXPECT_EQ(copy->refcount, 1u);
  qv_type_t tag = 0;
  EXPECT_EQ(get(copy, 1, &tag), 77u);
  qv_object_t *lc = reinterpret_cast<qv_object_t *>(get(copy, 0, &tag));
  ASSERT_EQ(tag, QV_OBJECT);
  EXPECT_NE(lc, l);
  EXPECT_EQ(lc->refcount, 1u);
  EXPECT_EQ(lc->owner, nullptr);
  EXPECT_EQ(get(lc, 0, &tag), 3u);
  EXPECT_EQ(tag, QV_INT);  // the any tag byte is copied
  release(copy);
  free_graph(n);
}

struct CoreIdsGuard {
  uint32_t string = qv_core_String, array = qv_core_Array;
  ~CoreIdsGuard() {
    qv_core_String = string;
    qv_core_Array = array;
  }
};

TEST_F(Objects, DeepCopyOfStrings) {
  CoreIdsGuard guard;
  const uint32_t string_t = add_type("String", {});
  prog.types.data[string_t].is_native = 1;
  qv_core_String = string_t;
  const uint32_t holder = add_type("Holder", {{"s", QV_OBJECT, string_t, false}});
  // A symbol String (owned by the program) is shared, not copied.
  qv_program_symbol_t *symbol = qv_program__get_symbol(&prog, sym("constant text"));
  symbol->header.owner = reinterpret_cast<qv_block_t *>(&prog);
  symbol->header.type = string_t;
  EXPECT_EQ(qv_object__deep_clone_object(&symbol->header, machine), &symbol->header);
  // A heap String gets a new String with the same bytes.
  qv_object_t *heap = qv_core_string__create_from("abc", 3);
  qv_object_t *h = create(holder);
  set_obj(h, 0, heap);
  release(heap);
  qv_object_t *copy = qv_object__deep_clone_object(h, machine);
  ASSERT_NE(copy, nullptr);
  qv_type_t tag = 0;
  qv_object_t *s = reinterpret_cast<qv_object_t *>(get(copy, 0, &tag));
  EXPECT_NE(s, heap);
  const qv_core_string_t *str = reinterpret_cast<const qv_core_string_t *>(s);
  EXPECT_EQ(std::string(str->bytes, str->length), "abc");
  EXPECT_EQ(s->refcount, 1u);
  // Strings are freed by their own finalize hook.
  prog.types.data[string_t].header.finalize = [](qv_object_t *o, qv_machine_t *) {
    qv_free_tls(o, qv_core_string__alloc_size(reinterpret_cast<qv_core_string_t *>(o)->length));
  };
  release(copy);
  release(h);
}

struct TestArray {
  qv_object_t header;
  struct Cell {
    uint64_t payload;
    uint32_t tag;
    uint32_t unused;
  } *cells;
  uint32_t size;
  uint32_t capacity;
};

TEST_F(Objects, DeepCopyOfArrays) {
  CoreIdsGuard guard;
  const uint32_t array_t = add_type("Array", {});
  qv_program_type_t *at = &prog.types.data[array_t];
  at->is_native = 1;
  at->header.create = []() -> qv_object_t * {
    TestArray *a = static_cast<TestArray *>(qv_malloc_tls(sizeof(TestArray)));
    memset(a, 0, sizeof *a);
    a->header.refcount = 1;
    return &a->header;
  };
  at->header.finalize = [](qv_object_t *o, qv_machine_t *m) {
    TestArray *a = reinterpret_cast<TestArray *>(o);
    for (uint32_t i = 0; i < a->size; i++)
      if (a->cells[i].tag == QV_OBJECT && a->cells[i].payload != 0)
        qv_object__un_mark(reinterpret_cast<qv_object_t *>(a->cells[i].payload), m);
    qv_free_tls(a->cells, sizeof(TestArray::Cell) * a->capacity);
    qv_free_tls(a, sizeof(TestArray));
  };
  qv_core_Array = array_t;
  const uint32_t leaf = add_type("Leaf", {{"x", QV_INT, 0, false}});

  TestArray *arr = reinterpret_cast<TestArray *>(qv_object__create_by_type_id(&prog, array_t));
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr->header.type, array_t);
  arr->capacity = 4;
  arr->cells = static_cast<TestArray::Cell *>(qv_malloc_tls(sizeof(TestArray::Cell) * 4));
  memset(arr->cells, 0, sizeof(TestArray::Cell) * 4);
  qv_object_t *l = create(leaf);
  set(l, 0, 5, QV_INT);
  arr->cells[0] = {reinterpret_cast<uint64_t>(l), QV_OBJECT, 0};
  arr->cells[1] = {99, QV_INT, 0};
  arr->size = 2;

  TestArray *copy = reinterpret_cast<TestArray *>(qv_object__deep_clone_object(&arr->header, machine));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->capacity, 4u);
  EXPECT_EQ(copy->size, 2u);
  EXPECT_EQ(copy->header.type, array_t);
  EXPECT_EQ(copy->cells[1].payload, 99u);
  EXPECT_EQ(copy->cells[1].tag, QV_INT);
  qv_object_t *lc = reinterpret_cast<qv_object_t *>(copy->cells[0].payload);
  EXPECT_NE(lc, l);
  qv_type_t tag = 0;
  EXPECT_EQ(get(lc, 0, &tag), 5u);
  release(&copy->header);
  release(&arr->header);
}

TEST_F(Objects, DeepCopyOfAnUnsavableNativeFails) {
  const uint32_t blob = add_type("Blob", {});
  qv_program_type_t *bt = &prog.types.data[blob];
  bt->is_native = 1;
  bt->header.save = nullptr;
  bt->header.create = []() -> qv_object_t * {
    qv_object_t *o = static_cast<qv_object_t *>(qv_malloc_tls(sizeof(qv_object_t)));
    memset(o, 0, sizeof *o);
    o->refcount = 1;
    return o;
  };
  bt->header.finalize = [](qv_object_t *o, qv_machine_t *) { qv_free_tls(o, sizeof(qv_object_t)); };
  const uint32_t holder = add_type("Holder", {{"a", QV_INT, 0, false}, {"b", QV_OBJECT, blob, true}});
  qv_object_t *h = create(holder);
  qv_object_t *b = create(blob);
  ASSERT_NE(b, nullptr);
  set_obj(h, 1, b);
  release(b);
  const int64_t before = qv_tls_malloc_counter;
  EXPECT_EQ(qv_object__deep_clone_object(h, machine), nullptr);
  EXPECT_EQ(machine->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(std::string((const char *)machine->error_msg.data, machine->error_msg.size),
            "cannot clone native type app.Blob");
  // The partial copy was released; only the message and text buffers grew.
  EXPECT_EQ(qv_tls_malloc_counter - before,
            (int64_t)machine->error_msg.capacity + (int64_t)machine->text.capacity);
  EXPECT_EQ(machine->text.size, 0u);
  release(h);
}

TEST(UnserializableHooks, RefuseEverything) {
  qv_object_t o{};
  EXPECT_FALSE(qv_unserializable__foreach_slots(&o, nullptr, nullptr, nullptr));
  qv_buffer_t buf{};
  qv_unserializable__save(&o, &buf, nullptr);
  EXPECT_EQ(buf.size, 0u);
  qv_slot_t s;
  EXPECT_EQ(qv_unserializable__load(&s, nullptr, &buf, nullptr), QV_DECODE_FAILED);
}

}  // namespace

namespace {

// Walks a chain through field 0 and returns its length; *last is its end.
uint32_t chain_length(const qv_object_t *o, const qv_program_t *prog, qv_object_t **last = nullptr) {
  uint32_t n = 0;
  while (o != nullptr) {
    n++;
    if (last != nullptr) *last = const_cast<qv_object_t *>(o);
    qv_type_t tag = 0;
    uint64_t next = qv_object__get_offset(o, 0, &tag, prog);
    o = tag == QV_OBJECT ? reinterpret_cast<const qv_object_t *>(next) : nullptr;
  }
  return n;
}

}  // namespace

// Chains far deeper than the stack could follow are released, detached and
// refused without recursion; storing and copying stop at the depth the value
// format reads back, with a reason.
TEST_F(Objects, DeepChainsAreBoundedOrWalkedWithoutTheStack) {
  const uint32_t link = add_type("Link", {{"next", QV_OBJECT, 0, true}, {"n", QV_INT, 0, false}});
  prog.types.data[link].fields.table.data[0].type = link;
  auto chain = [&](uint32_t length) {
    qv_object_t *head = create(link);
    qv_object_t *cur = head;
    for (uint32_t i = 1; i < length; i++) {
      qv_object_t *x = create(link);
      set(x, 1, i, QV_INT);
      EXPECT_TRUE(set_obj(cur, 0, x));
      release(x);
      cur = x;
    }
    return head;
  };

  // A free chain of 300,000 goes at its last release.
  release(chain(300000));

  // Copies: whole up to the limit, refused beyond it and for a cycle.
  struct CopyCase {
    uint32_t length;
    bool self_loop;
    const char *reason;  // null: copied
  };
  const CopyCase copies[] = {
      {QV_CODEC_MAX_DEPTH, false, nullptr},
      {QV_CODEC_MAX_DEPTH + 1, false, "too deeply"},
      {300000, false, "too deeply"},
      {3, true, "holds itself"},
  };
  for (const CopyCase &c : copies) {
    qv_object_t *head = chain(c.length);
    qv_object_t *last = nullptr;
    chain_length(head, &prog, &last);
    if (c.self_loop) {
      ASSERT_TRUE(set_obj(last, 0, head));
    }
    machine->error_code = QV_ERROR_NONE;
    machine->error_msg.size = 0;
    qv_object_t *copy = qv_object__deep_clone_object(head, machine);
    if (c.reason == nullptr) {
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(chain_length(copy, &prog), c.length);
      release(copy);
    } else {
      EXPECT_EQ(copy, nullptr);
      EXPECT_EQ(machine->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
      std::string msg(reinterpret_cast<const char *>(machine->error_msg.data), machine->error_msg.size);
      EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    }
    if (c.self_loop) {
      ASSERT_TRUE(set(last, 0, 0, QV_NULL));
    }
    release(head);
  }
  machine->error_code = QV_ERROR_NONE;

  // Storing: a chain as deep as the value format reads is taken, one deeper
  // is refused with a reason and left as it was.
  qv_object_t *root = create(link);
  own(root, &block);
  const uint32_t pinned = block.refcount;
  qv_object_t *too_deep = chain(QV_CODEC_MAX_DEPTH + 1);
  (void)qv_object__take_store_error();
  EXPECT_FALSE(set_obj(root, 0, too_deep));
  const char *why = qv_object__take_store_error();
  ASSERT_NE(why, nullptr);
  EXPECT_NE(std::string(why).find("too deeply"), std::string::npos);
  EXPECT_EQ(block.refcount, pinned);
  qv_object_t *walk = too_deep;
  for (uint32_t i = 0; walk != nullptr; i++) {
    ASSERT_EQ(walk->owner, nullptr) << i;
    ASSERT_EQ(walk->refcount, 1u) << i;
    qv_type_t tag = 0;
    uint64_t next = get(walk, 0, &tag);
    walk = tag == QV_OBJECT ? reinterpret_cast<qv_object_t *>(next) : nullptr;
  }
  release(too_deep);

  qv_object_t *head = chain(QV_CODEC_MAX_DEPTH);
  ASSERT_TRUE(set_obj(root, 0, head));
  EXPECT_EQ(qv_object__take_store_error(), nullptr);
  release(head);
  // Chains added at the end, each within the limit, make the stored graph
  // far deeper than one store could; taking it off the block again walks it
  // without the stack.
  for (int round = 0; round < 150; round++) {
    qv_object_t *last = nullptr;
    chain_length(root, &prog, &last);
    qv_object_t *more = chain(QV_CODEC_MAX_DEPTH - 1);
    ASSERT_TRUE(set_obj(last, 0, more));
    release(more);
  }
  EXPECT_EQ(chain_length(root, &prog), 1 + QV_CODEC_MAX_DEPTH * 151u - 150);
  EXPECT_EQ(block.refcount, pinned);  // nothing outside holds the members
  ASSERT_TRUE(set(root, 0, 0, QV_NULL));  // detaches and frees the whole chain
  EXPECT_EQ(block.refcount, pinned);
  free_graph(root);
}

namespace {

// A native object whose finalization frees a stored graph, as the release of
// a last reference may make a block idle and the cache evict it at once.
struct EvictionProbe {
  qv_object_t *top = nullptr;  // the stored graph's top object
  int64_t freed = 0;           // bytes its finalization gave back before returning
};
EvictionProbe g_probe;

void evicting_finalize(qv_object_t *self, qv_machine_t *m) {
  const int64_t before = qv_tls_malloc_counter;
  qv_object__finalize_graph(g_probe.top, m);
  g_probe.freed = before - qv_tls_malloc_counter;
  qv_free_tls(self, sizeof(qv_object_t));
}

}  // namespace

// A stored graph freed in the middle of a release in progress is freed whole
// before its block could go, however deep it is.
TEST_F(Objects, StoredGraphFreedDuringAReleaseGoesWhole) {
  const uint32_t link = add_type("Link", {{"next", QV_ANY, 0, true}});
  const uint32_t probe = add_type("Probe", {});
  prog.types.data[probe].is_native = 1;
  prog.types.data[probe].header.finalize = evicting_finalize;

  // The stored graph: a chain of 5000 in the block.
  qv_object_t *top = create(link);
  own(top, &block);
  qv_object_t *cur = top;
  for (int i = 0; i < 5000; i++) {
    qv_object_t *x = create(link);
    ASSERT_TRUE(set_obj(cur, 0, x));
    release(x);
    cur = x;
  }
  block.refcount -= top->refcount;  // the block is let go: only the probe frees it
  g_probe = EvictionProbe{top, 0};

  // A free chain whose last object is the probe.
  qv_object_t *p = static_cast<qv_object_t *>(qv_calloc_tls(sizeof(qv_object_t)));
  p->refcount = 1;
  p->type = probe;
  qv_object_t *head = create(link);
  qv_object_t *second = create(link);
  ASSERT_TRUE(set_obj(head, 0, second));
  ASSERT_TRUE(set_obj(second, 0, p));
  release(second);
  release(p);
  release(head);  // frees head, second and the probe, which frees the graph
  EXPECT_EQ(g_probe.freed, 5001 * (int64_t)prog.types.data[link].object_size);
  EXPECT_EQ(block.refcount, 1u);
}
