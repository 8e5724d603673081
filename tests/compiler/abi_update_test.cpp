// ABI update and upgrade journal: schema changes from one build to the next,
// the journal lines each writes, and values written with the codec before a
// change read back correctly after it (and written again after it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/abi_update.h"
#include "foundation/os.h"
#include "foundation/stored_drops.h"
#include "qv/abi.h"
#include "qv/codec.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/program.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- schemas

struct FieldDef {
  // The fields of the root are named with a dot, as in "app.total"; the name is one symbol and is
  // never split here.
  std::string name;
  // A name outside the four primitives is looked up with World::type_id once the schema's types
  // have all been created, so it may refer to a type that stands later in the list.
  std::string type;  // int, float, bool, any, or a type of the schema
  bool nullable = false;
};

// The helpers below fill this by position (name, fields, values), so the order of the first three
// members matters; the flags follow with defaults and are set afterwards.
struct TypeDef {
  std::string name;  // a type of module app; "$$$root" and "<...>" have no module
  std::vector<FieldDef> fields;
  std::vector<std::string> values;  // of an enum
  bool is_enum = false;
  bool is_native = false;
  bool is_abstract = false;
};

using Schema = std::vector<TypeDef>;

TypeDef plain_def(const std::string &name, std::vector<FieldDef> fields) { return TypeDef{name, std::move(fields), {}}; }

// An enum is abstract as well, and FirstBuildAddsEveryType expects both flags in the stored
// layout. The position of a value in the list becomes its index, so {"red", "green", "blue"} gives
// green 1.
TypeDef enum_def(const std::string &name, std::vector<std::string> values) {
  TypeDef t{name, {}, std::move(values)};
  t.is_enum = true;
  t.is_abstract = true;
  return t;
}

// A native type has no fields and World::link passes over it.
TypeDef native_def(const std::string &name) {
  TypeDef t{name, {}, {}};
  t.is_native = true;
  return t;
}

TypeDef root_def(std::vector<FieldDef> fields) {
  TypeDef t{"$$$root", std::move(fields), {}};
  t.is_abstract = true;
  return t;
}

// Type ids follow the order of the schema, after core's int, float, bool and
// any: in the base, Color 5 ... $$$root 11, and the first build gives them
// the ABI indexes 0 to 10 in the same order.
Schema base_schema() {
  return {
      enum_def("Color", {"red", "green", "blue"}),
      plain_def("Inner", {{"a", "int"}, {"b", "float"}}),
      plain_def("Tag", {{"name", "int"}}),
      plain_def("Item",
                {{"x", "int"}, {"label", "any", true}, {"color", "Color"}, {"inner", "Inner"}, {"note", "int", true}}),
      plain_def("Box", {{"item", "Item"}}),
      native_def("Handle"),
      root_def({{"app.total", "int"}, {"app.box", "Box", true}}),
  };
}

// Returns a reference into the schema so that a change can be made in place. An unknown name is
// recorded as a test failure and yields the first type, which keeps the caller going but needs a
// schema that is not empty.
TypeDef &def(Schema &s, const std::string &name) {
  for (TypeDef &t : s)
    if (t.name == name) return t;
  ADD_FAILURE() << "no type " << name;
  return s[0];
}

// Works on its own copy. The types after the erased one move down by one program id: without Tag,
// Item is program type 7 instead of 8, while its ABI index stays 7. That is why the two numbers
// must not be mixed.
Schema without(Schema s, const std::string &name) {
  for (size_t i = 0; i < s.size(); i++)
    if (s[i].name == name) s.erase(s.begin() + (long)i);
  return s;
}

// ---------------------------------------------------------------- store

struct Store {
  std::string dir, abi, updates;
  Store() {
    static int n = 0;
    // The process id separates test processes running at the same time, and the counter separates
    // the stores within one process.
    dir = std::string(::testing::TempDir()) + "/abi_update_" + std::to_string(getpid()) + "_" + std::to_string(n++);
    // Only the directory is made. The paths abi and updates do not exist yet, which is how the
    // first World on a store comes to read a missing ABI file.
    qv_common__mkpath(dir.c_str());
    abi = dir + "/abi";
    updates = dir + "/updates";
  }
  // A World keeps a reference to its store, so the store has to be declared first and outlive it.
  ~Store() { qv_common__deep_delete(dir.c_str()); }
  // The journal of a version is a file named by its number. A file that cannot be opened gives an
  // empty string, the same as an empty journal.
  std::string journal(uint32_t version) const {
    std::ifstream f(updates + "/" + std::to_string(version));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// The codec reads the program through the first member of the machine.
struct FakeMachine {
  qv_program_t *program;
};

// ---------------------------------------------------------------- world

// One start of the command line on a store: the ABI file read, its symbols
// interned, the program built from a schema, the ABI updated, the plain
// types laid out.
class World {
 public:
  qv_program_t p{};
  qv_abi_t abi{};
  FakeMachine m{&p};
  uint32_t core = 0, app = 0;
  // Set by update(), so that a test can tell whether the version moved.
  uint32_t version_before = 0;
  std::string out;      // what the update printed
  std::string journal;  // the journal it wrote, if any

  // The symbols of the ABI file go in before build() interns any name, because the stored layouts
  // refer to names by symbol id and text() looks these up in this program. The constructor stops
  // short of the update, which leaves a test room to add functions first.
  World(const Store &store, const Schema &schema) : store_(store) {
    // encode() and read() hand the codec only the program or the machine, so the ABI must be
    // reachable from the program.
    p.abi = &abi;
    uint32_t r = qv_abi__read_types(&abi, store.abi.c_str());
    // A missing file is the normal case for the first build on a store. Any other result counts as
    // a failure but does not stop the constructor.
    EXPECT_TRUE(r == QV_ABI_READ_OK || r == QV_ABI_READ_MISSING) << r;
    if (r == QV_ABI_READ_OK) {
      EXPECT_TRUE(qv_abi__load_symbols_from(&p, store.abi.c_str()));
    }
    build(schema);
  }
  ~World() {
    qv_free_tls(scratch_.data, scratch_.capacity);
    qv_abi__finalize(&abi);
    qv_program__finalize(&p);
  }
  // The members point at each other (p.abi at abi, m.program at p) and link() stores the address
  // of p in the symbols, so a copy would still refer to the original.
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  // Only one pointer lies behind this cast, so it may be given only to calls that use nothing of
  // the machine but its program.
  qv_machine_t *ctx() { return reinterpret_cast<qv_machine_t *>(&m); }
  uint32_t sym(const std::string &s) { return qv_program__encode_symbol(&p, s.data(), (uint32_t)s.size()); }
  // Ids index the table directly and count from 1, as 0 stands for no type. The pointer goes into
  // the table, so fetch it anew after creating a type, as build() does.
  qv_program_type_t *type(uint32_t id) { return &p.types.data[id]; }
  static bool no_module(const std::string &name) { return name == "$$$root" || name[0] == '<'; }
  // Types without a module are found by their symbol alone, the others by app and symbol. The
  // primitives live in core and are not found here. The result is a program id, not an ABI index.
  uint32_t type_id(const std::string &name) {
    uint32_t s = qv_program__resolve_symbol(&p, name.data(), (uint32_t)name.size());
    if (no_module(name)) return qv_program__resolve_anonymous_type(&p, s);
    return qv_program__resolve_type(&p, app, s);
  }
  std::string text(uint32_t id) const {
    const qv_program_symbol_t *s = qv_program__get_symbol(&p, id);
    return std::string(s->bytes, s->length);
  }

  // The argument replaces the journal directory, for the tests in which writing must fail. The
  // version can move even when the update fails, as it does for a lost native type, so the journal
  // is read whenever the number changed and not only on success.
  bool update(const std::string &updates = "") {
    version_before = abi.version;
    // gtest allows one capture of the standard output at a time, so it must be ended right after
    // the call, whatever the result.
    testing::internal::CaptureStdout();
    bool ok = qv_abi__update_in(&abi, &p, &scratch_, updates.empty() ? store_.updates.c_str() : updates.c_str());
    out = testing::internal::GetCapturedStdout();
    journal = abi.version != version_before ? store_.journal(abi.version) : "";
    // The layouts are computed only now, because the update can add types to the program, such as
    // a removed type that stored values still need. make(), encode() and read() depend on this
    // step.
    if (ok) link();
    return ok;
  }
  // Kept apart from update(): the next World on the store sees only what was saved. A failed
  // assertion here ends this method, not the test that called it.
  void save() { ASSERT_TRUE(qv_abi__save_to(&abi, &p, store_.abi.c_str())); }

  // ---- values

  struct Val {
    // The raw 64 bits of the value, as they stand in an object's body; the tag tells how to read
    // them.
    uint64_t u;
    uint32_t tag;
  };
  static Val I(int64_t v) { return {(uint64_t)v, QV_INT}; }
  static Val F(double v) {
    uint64_t u;
    // Copies the bits of the double. A cast to an integer would turn 2.5 into 2.
    memcpy(&u, &v, 8);
    return {u, QV_FLOAT};
  }
  static Val O(qv_object_t *o) { return {(uint64_t)(uintptr_t)o, QV_OBJECT}; }
  // Packs an enum value as the program type id in the low 32 bits and the value's index in the
  // high 32. With the base schema, green of Color is type 5, index 1, so 0x100000005; describe()
  // takes it apart the same way.
  Val E(const std::string &type_name, const std::string &value) {
    uint32_t t = type_id(type_name), idx = 0;
    EXPECT_TRUE(qv_program__resolve_static_field(type(t), sym(value), &idx)) << value;
    return {(uint64_t)t | ((uint64_t)idx << 32), QV_ENUM};
  }

  // A new object whose fields are set by name; objects given as field
  // values become its own.
  qv_object_t *make(const std::string &type_name, std::initializer_list<std::pair<const char *, Val>> fields) {
    const qv_program_type_t *t = type(type_id(type_name));
    qv_object_t *o = qv_object__create(t);
    EXPECT_NE(o, nullptr) << type_name;
    // The body starts right after the header: 8 bytes per field, then from values_size one tag
    // byte per any field, and from bitmap_offset one bit per nullable field.
    uint8_t *body = reinterpret_cast<uint8_t *>(o + 1);
    for (const auto &[name, v] : fields) {
      uint32_t k = 0;
      EXPECT_TRUE(qv_program__resolve_field(t, sym(name), &k)) << name;
      // For Item, label is field 1, so its value goes to byte 8 and its tag to the first tag byte.
      const qv_program_field_t &f = t->fields.table.data[k];
      memcpy(body + 8 * k, &v.u, 8);
      if (f.tag == QV_ANY) body[t->values_size + f.any_index] = (uint8_t)v.tag;
      // A set bit means that the field holds a value; a nullable field left out of the list keeps
      // a clear bit and reads as null. In Item, label has bit 0 and note bit 1, so setting both
      // makes the byte 3.
      if (f.nullable) body[t->bitmap_offset + f.null_index / 8] |= (uint8_t)(1u << (f.null_index % 8));
    }
    return o;
  }

  // The bytes are copied out of the codec's buffer before it is freed, so they can outlive this
  // World and be read by a later one. The cursor points just past the last byte written.
  Bytes encode(qv_object_t *o) {
    qv_buffer_t b{};
    EXPECT_TRUE(qv_slot__save((uint64_t)(uintptr_t)o, QV_OBJECT, &b, &p)) << qv_codec__last_error();
    Bytes bytes(b.data, b.cursor);
    qv_free_tls(b.data, b.capacity);
    return bytes;
  }

  // Decodes a value and describes it with the current program's names;
  // "decode failed: ..." when it cannot be read. With `again`, the decoded
  // value's own encoding (as this program writes it) is returned there.
  std::string read(const Bytes &bytes, Bytes *again = nullptr) {
    // The input buffer wants a pointer it may write through; the copy keeps the caller's bytes as
    // they were for further reads.
    Bytes copy = bytes;
    // For reading, the cursor starts at the first byte.
    qv_buffer_t in = {copy.data(), (uint32_t)copy.size(), (uint32_t)copy.size(), copy.data()};
    qv_slot_t s;
    qv_type_t tag = qv_slot__load(&s, nullptr, &in, ctx());
    if (tag == QV_DECODE_FAILED) return std::string("decode failed: ") + qv_codec__last_error();
    std::string d = describe(s.u, tag);
    // Encoding and describing both come before un_mark, since the object must not be used after
    // it. When decoding fails or the value is no object, the caller's `again` is left as it was.
    if (again != nullptr && tag == QV_OBJECT) *again = encode(s.o);
    if (tag == QV_OBJECT && s.o != nullptr) qv_object__un_mark(s.o, ctx());
    return d;
  }

  // Recurses through the fields in the order of the current program, so a value must be a tree
  // without cycles. Bool has no case and falls to the default; the test that needs it formats it
  // itself.
  std::string describe(uint64_t u, uint32_t tag) {
    switch (tag) {
      case QV_NULL:
        return "null";
      case QV_INT:
        return std::to_string((int64_t)u);
      case QV_FLOAT: {
        double d;
        memcpy(&d, &u, 8);
        std::ostringstream ss;
        // Default stream formatting drops a zero fraction: 4.0 reads as "4" and 2.5 as "2.5".
        ss << d;
        return ss.str();
      }
      case QV_ENUM: {
        // The names come from the current program, so an enum value shows the right name only if
        // the codec translated its stored index.
        const qv_program_type_t *t = type((uint32_t)u);
        return text(t->statics.table.data[u >> 32].name);
      }
      case QV_OBJECT: {
        const qv_object_t *o = reinterpret_cast<const qv_object_t *>(u);
        const qv_program_type_t *t = type(o->type);
        std::string s = text(t->name) + "{";
        for (uint32_t k = 0; k < t->fields.table.size; k++) {
          qv_type_t ft;
          // Also gives the tag found for this field: null for a nullable field without a value,
          // and the tag of the stored value for an any field.
          uint64_t v = qv_object__get_offset(o, k, &ft, &p);
          s += (k ? "," : "") + text(t->fields.table.data[k].name) + "=" + describe(v, ft);
        }
        return s + "}";
      }
      default:
        return "tag " + std::to_string(tag);
    }
  }

  // Journal lines as a list.
  std::vector<std::string> lines() const {
    // An empty journal gives an empty list, which is what a step without changes expects.
    std::vector<std::string> v;
    std::istringstream ss(journal);
    for (std::string l; std::getline(ss, l);) v.push_back(l);
    return v;
  }

 private:
  const Store &store_;
  qv_buffer_t scratch_{};

  // Two passes: first every type with its flags and enum values, then the fields. A field needs
  // the id of its type, and whether that type is an enum decides its tag, so neither may depend on
  // the order of the schema.
  void build(const Schema &schema) {
    qv_program__create_module(&p, sym("core"), &core);
    qv_program__create_module(&p, sym("app"), &app);
    uint32_t id;
    // Created first and in this order, which gives them program ids 1 to 4 and, in a first build,
    // ABI indexes 0 to 3.
    for (const char *prim : {"int", "float", "bool", "any"}) qv_program_module__create_type(&p, core, sym(prim), &id);
    for (const TypeDef &t : schema) {
      qv_program_module__create_type(&p, no_module(t.name) ? 0 : app, sym(t.name), &id);
      type(id)->is_enum = t.is_enum;
      type(id)->is_native = t.is_native;
      type(id)->is_abstract = t.is_abstract;
      for (const std::string &v : t.values) {
        uint32_t idx;
        qv_program__create_type_static_field(&p, id, sym(v), &idx);
      }
    }
    for (const TypeDef &t : schema) {
      uint32_t tid = type_id(t.name);
      for (const FieldDef &f : t.fields) {
        uint32_t k;
        qv_program__create_type_field(&p, tid, sym(f.name), &k);
        qv_program_field_t *pf = &type(tid)->fields.table.data[k];
        static const std::pair<const char *, uint32_t> prims[] = {
            {"int", QV_INT}, {"float", QV_FLOAT}, {"bool", QV_BOOL}, {"any", QV_ANY}};
        // 0 marks a name not found among the primitives, and the check after the loop then takes
        // it for a type of the schema. This relies on none of the four tags being 0.
        pf->tag = 0;
        for (const auto &[name, tag] : prims)
          if (f.type == name) {
            pf->tag = tag;
            pf->type = qv_program__resolve_type(&p, core, sym(name));
          }
        if (pf->tag == 0) {
          pf->type = type_id(f.type);
          EXPECT_NE(pf->type, 0u) << f.type;
          pf->tag = type(pf->type)->is_enum ? QV_ENUM : QV_OBJECT;
        }
        pf->nullable = f.nullable;
        // Any fields and nullable fields are numbered separately, each in field order. In Item,
        // label is any field 0 and nullable field 0, and note is nullable field 1.
        qv_program_type_t *tt = type(tid);
        if (pf->tag == QV_ANY) pf->any_index = tt->any_count++;
        if (f.nullable) pf->null_index = tt->nullable_count++;
      }
    }
  }

  void link() {
    // Slot 0 holds no type.
    for (uint32_t i = 1; i < p.types.size; i++)
      if (!type(i)->is_native) qv_object__link(type(i));
    // The size of the offsets is in bytes and each takes 4, so 40 bytes cover the ids 1 to 9.
    // Symbols interned later are not reached; make() and E() use names of the schema, which are
    // there already.
    for (uint32_t id = 1; id < p.symbols.offsets.size / 4; id++)
      qv_program__get_symbol(&p, id)->header.owner = reinterpret_cast<qv_block_t *>(&p);
  }
};

// The value written before every change: a Box holding an Item that holds a
// Tag in an any field, an enum, a nested object and a nullable int.
Bytes base_value(World &w) {
  // The parts are built from the inside out, and each is owned by the object it is placed in. That
  // is why only the box is given up at the end.
  qv_object_t *inner = w.make("Inner", {{"a", World::I(1)}, {"b", World::F(2.5)}});
  qv_object_t *tag = w.make("Tag", {{"name", World::I(7)}});
  qv_object_t *item = w.make("Item", {{"x", World::I(5)},
                                      {"label", World::O(tag)},
                                      {"color", w.E("Color", "green")},
                                      {"inner", World::O(inner)},
                                      {"note", World::I(9)}});
  qv_object_t *box = w.make("Box", {{"item", World::O(item)}});
  Bytes b = w.encode(box);
  qv_object__un_mark(box, w.ctx());
  return b;
}

// Fields appear in declaration order and enum values by name, so reordering fields changes this
// text while reordering enum values does not.
const char *const kBaseText = "Box{item=Item{x=5,label=Tag{name=7},color=green,inner=Inner{a=1,b=2.5},note=9}}";

// ---------------------------------------------------------------- first builds

TEST(AbiUpdate, FirstBuildAddsEveryType) {
  Store store;
  World w(store, base_schema());
  // The update reads the clock itself. These two readings enclose it, and the check of the stamp
  // tries each second between them, so a tick during the update does no harm.
  uint32_t before = qv_common__current_s();
  ASSERT_TRUE(w.update()) << w.out;
  uint32_t after = qv_common__current_s();
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.abi.version, 1u);
  // The number in brackets is the ABI index. In a first build it is one less than the program id:
  // Item is program type 8 and layout 7.
  const std::vector<std::string> expect = {
      "ADD_TYPE \"core.int\" (0)",   "ADD_TYPE \"core.float\" (1)", "ADD_TYPE \"core.bool\" (2)",
      "ADD_TYPE \"core.any\" (3)",   "ADD_ENUM \"app.Color\" (4)",  "ADD_TYPE \"app.Inner\" (5)",
      "ADD_TYPE \"app.Tag\" (6)",    "ADD_TYPE \"app.Item\" (7)",   "ADD_TYPE \"app.Box\" (8)",
      "ADD_TYPE \"app.Handle\" (9)", "ADD_TYPE \"$$$root\" (10)",
  };
  EXPECT_EQ(w.lines(), expect);

  // The new layouts describe the program.
  ASSERT_EQ(w.abi.type_count, 11u);
  const qv_abi_type_t &item = w.abi.types[7];
  EXPECT_EQ(w.text(item.module), "app");
  EXPECT_EQ(w.text(item.name), "Item");
  EXPECT_EQ(item.field_count, 5u);
  EXPECT_EQ(item.current, 7u);
  EXPECT_EQ(item.program_type, w.type_id("Item"));
  // Two nullable fields, label and note, fit in one byte.
  EXPECT_EQ(item.bitmap_size, 1u);
  EXPECT_EQ(w.type(w.type_id("Item"))->abi_index, 7u);
  const qv_abi_field_t *f = w.abi.fields + item.first_field;
  EXPECT_EQ(w.text(f[2].name), "color");
  EXPECT_EQ(f[2].tag, QV_ENUM);
  EXPECT_EQ(f[2].type, 4u);  // the ABI index of Color
  EXPECT_EQ(f[3].type, 5u);  // Inner
  EXPECT_EQ(f[1].tag, QV_ANY);
  EXPECT_TRUE(f[1].nullable);
  const qv_abi_type_t &color = w.abi.types[4];
  EXPECT_TRUE(color.is_enum);
  EXPECT_TRUE(color.is_abstract);
  // The values of an enum are stored as the fields of its layout, in order, so first_field + 1 is
  // green.
  EXPECT_EQ(color.field_count, 3u);
  EXPECT_EQ(w.abi.fields[color.first_field + 1].tag, QV_ANY);
  EXPECT_TRUE(w.abi.types[9].is_native);
  EXPECT_EQ(w.abi.types[10].module, 0u);

  // The stamp: low 16 bits of type count ^ field count ^ the time.
  bool stamp_ok = false;
  for (uint32_t t = before; t <= after; t++)
    stamp_ok |= w.abi.stamp == (uint16_t)(w.abi.type_count ^ w.abi.field_count ^ t);
  EXPECT_TRUE(stamp_ok) << w.abi.stamp;
  w.save();

  // The same program again: no journal, same version, same stamp.
  World again(store, base_schema());
  // This is the stamp loaded from the file, taken before the update gets a chance to replace it.
  uint16_t stamp = again.abi.stamp;
  ASSERT_TRUE(again.update()) << again.out;
  EXPECT_EQ(again.abi.version, 1u);
  EXPECT_EQ(again.journal, "");
  EXPECT_EQ(again.abi.stamp, stamp);
  EXPECT_EQ(again.abi.type_count, 11u);
  EXPECT_EQ(again.read(base_value(again)), kBaseText);
}

TEST(AbiUpdate, ExposedFunctionSignatures) {
  Store store;
  World w(store, base_schema());
  // Of the three functions, hidden is never exposed, and so only two signatures are expected.
  uint32_t get = 0, hidden = 0, open = 0;
  qv_program__create_function(&w.p, w.app, 0, w.sym("get"), &get);
  qv_program__create_function(&w.p, w.app, 0, w.sym("hidden"), &hidden);
  qv_program__create_function(&w.p, w.app, w.type_id("Box"), w.sym("open"), &open);
  // Taken after the last function is created, because the pointer goes into the functions table.
  qv_program_function_t *f = &w.p.functions.data[get];
  f->is_exposed = 1;
  f->param_count = 2;
  f->param_names[0] = w.sym("n");
  // Parameter and return types are program ids here but ABI indexes in the stored signature: Item
  // goes in as 8 and comes out as 7, Color as 5 and 4.
  f->param_types[0] = qv_program__resolve_type(&w.p, w.core, w.sym("int"));
  f->param_names[1] = w.sym("item");
  f->param_types[1] = w.type_id("Item");
  f->param_nullable[1] = 1;
  f->ret_type = w.type_id("Color");
  f->ret_nullable = 1;
  w.p.functions.data[open].is_exposed = 1;
  w.p.functions.data[open].is_task = 1;
  ASSERT_TRUE(w.update()) << w.out;

  ASSERT_EQ(w.abi.function_count, 2u);
  const qv_abi_function_t &a = w.abi.functions[0];
  EXPECT_EQ(w.text(a.module), "app");
  // Holds the symbol of the type a function belongs to, and 0 for a function of the module itself;
  // open gives "Box" below.
  EXPECT_EQ(a.type, 0u);
  EXPECT_EQ(w.text(a.name), "get");
  EXPECT_EQ(a.param_count, 2u);
  EXPECT_EQ(a.param_types[0], 0u);  // core.int has ABI index 0
  EXPECT_EQ(a.param_types[1], 7u);  // Item
  EXPECT_EQ(a.param_nullable[0], 0);
  EXPECT_EQ(a.param_nullable[1], 1);
  EXPECT_EQ(w.text(a.param_names[1]), "item");
  EXPECT_EQ(a.ret_type, 4u);  // Color
  EXPECT_EQ(a.ret_nullable, 1);
  EXPECT_EQ(a.is_task, 0);
  const qv_abi_function_t &b = w.abi.functions[1];
  EXPECT_EQ(w.text(b.type), "Box");
  EXPECT_EQ(w.text(b.name), "open");
  EXPECT_EQ(b.ret_type, 0u);
  EXPECT_EQ(b.is_task, 1);
}

// ---------------------------------------------------------------- changes

struct Step {
  // The whole schema of the step, not a difference from the step before.
  Schema schema;
  // Empty when the update must write no journal and keep the version.
  std::vector<std::string> lines;  // the journal of this step's update
  std::string base_text;           // how the value written first reads now
};

struct Scenario {
  const char *name;
  std::vector<Step> steps;  // after a first build of the base schema
};

// Applies the change to its own copy, by default of the base. Later steps therefore repeat earlier
// changes, as the step that adds black also repeats the new order of the values.
Schema changed(std::function<void(Schema &)> change, Schema s = base_schema()) {
  change(s);
  return s;
}

std::vector<Scenario> scenarios() {
  // The first build used the indexes 0 to 10, so new layouts start at 11. A new layout of Item
  // also renews the types that hold it: Box has an Item field and the root has a Box field.
  const std::vector<std::string> item_chain = {"UPDATE_TYPE \"app.Item\" (11)", "UPDATE_TYPE \"app.Box\" (12)",
                                               "UPDATE_TYPE \"$$$root\" (13)"};
  // Stored values follow names, not positions. Green is written as index 1 and has index 2 in
  // blue, red, green, yet still reads as green. Removing Tag renews no other layout, since Item
  // refers to it only through an any field, and the stored Tag stays readable.
  return {
      {"add a nullable field",
       {{changed([](Schema &s) { def(s, "Item").fields.push_back({"extra", "int", true}); }), item_chain,
         "Box{item=Item{x=5,label=Tag{name=7},color=green,inner=Inner{a=1,b=2.5},note=9,extra=null}}"}}},
      {"remove a field",
       {{changed([](Schema &s) { def(s, "Item").fields.pop_back(); }), item_chain,
         "Box{item=Item{x=5,label=Tag{name=7},color=green,inner=Inner{a=1,b=2.5}}}"}}},
      {"reorder fields",
       {{changed([](Schema &s) {
           auto &f = def(s, "Item").fields;
           // The list on the right copies the five fields before the assignment begins, so reading
           // from the vector being replaced is fine.
           f = {f[4], f[3], f[0], f[2], f[1]};
         }),
         item_chain, "Box{item=Item{note=9,inner=Inner{a=1,b=2.5},x=5,color=green,label=Tag{name=7}}}"}}},
      {"change a field to any",
       {{changed([](Schema &s) { def(s, "Item").fields[0].type = "any"; }), item_chain, kBaseText}}},
      {"reorder enum values, then add one",
       {{changed([](Schema &s) { def(s, "Color").values = {"blue", "red", "green"}; }),
         {"UPDATE_ENUM \"app.Color\" (11)", "UPDATE_TYPE \"app.Item\" (12)", "UPDATE_TYPE \"app.Box\" (13)",
          "UPDATE_TYPE \"$$$root\" (14)"},
         kBaseText},
        {changed([](Schema &s) { def(s, "Color").values = {"blue", "red", "green", "black"}; }),
         {"UPDATE_ENUM \"app.Color\" (15)", "UPDATE_TYPE \"app.Item\" (16)", "UPDATE_TYPE \"app.Box\" (17)",
          "UPDATE_TYPE \"$$$root\" (18)"},
         kBaseText}}},
      {"a nested type's layout changed",
       {{changed([](Schema &s) { def(s, "Inner").fields.push_back({"c", "int", true}); }),
         {"UPDATE_TYPE \"app.Inner\" (11)", "UPDATE_TYPE \"app.Item\" (12)", "UPDATE_TYPE \"app.Box\" (13)",
          "UPDATE_TYPE \"$$$root\" (14)"},
         "Box{item=Item{x=5,label=Tag{name=7},color=green,inner=Inner{a=1,b=2.5,c=null},note=9}}"},
        // Building it again changes nothing: the new layouts are current.
        {changed([](Schema &s) { def(s, "Inner").fields.push_back({"c", "int", true}); }), {},
         "Box{item=Item{x=5,label=Tag{name=7},color=green,inner=Inner{a=1,b=2.5,c=null},note=9}}"}}},
      {"remove and re-add a type",
       {{without(base_schema(), "Tag"), {"REMOVE_TYPE \"app.Tag\" (6)"}, kBaseText},
        {without(base_schema(), "Tag"), {}, kBaseText},
        {base_schema(), {"REUSE_TYPE \"app.Tag\" (6)"}, kBaseText},
        {base_schema(), {}, kBaseText}}},
  };
}

TEST(AbiUpdate, SchemaChangesKeepStoredValues) {
  for (const Scenario &sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    Store store;
    std::vector<std::pair<Bytes, std::string>> written;  // bytes and how they read
    {
      World w(store, base_schema());
      ASSERT_TRUE(w.update()) << w.out;
      written.emplace_back(base_value(w), kBaseText);
      ASSERT_EQ(w.read(written[0].first), kBaseText);
      w.save();
    }
    for (size_t n = 0; n < sc.steps.size(); n++) {
      const Step &step = sc.steps[n];
      SCOPED_TRACE("step " + std::to_string(n + 1));
      World w(store, step.schema);
      ASSERT_TRUE(w.update()) << w.out;
      EXPECT_EQ(w.out, "");
      EXPECT_EQ(w.lines(), step.lines);
      // One update raises the version by one, however many lines its journal has.
      EXPECT_EQ(w.abi.version, w.version_before + (step.lines.empty() ? 0 : 1));
      EXPECT_EQ(w.read(written[0].first), step.base_text);
      // Every value written so far reads as it did, and this program's own
      // encoding of it reads the same.
      std::vector<std::pair<Bytes, std::string>> fresh;
      // The new encodings are collected in `fresh`, because growing `written` inside the loop
      // would invalidate the references into it. The list doubles with each step, so the scenario
      // of four steps ends with 16 values.
      for (const auto &[bytes, text] : written) {
        Bytes again;
        std::string now = w.read(bytes, &again);
        // The first value is recognised by its address. Its text may change from step to step and
        // was compared with base_text above; the others must read as they did when written.
        if (&bytes != &written[0].first) {
          EXPECT_EQ(now, text);
        }
        EXPECT_EQ(w.read(again), now);
        fresh.emplace_back(again, now);
      }
      written.insert(written.end(), fresh.begin(), fresh.end());
      w.save();
    }
  }
}

// ---------------------------------------------------------------- refusals

struct Refusal {
  const char *name;
  Schema schema;
  std::string out;      // printed on the standard output
  std::string journal;  // written to the journal
};

TEST(AbiUpdate, IncompatibleChangesAreRefused) {
  // Fields are matched by name, so renaming note to memo counts as dropping one and adding the
  // other. Losing a native type is the one case here that leaves a line in the journal as well as
  // on the standard output.
  const Refusal cases[] = {
      {"add a non-nullable field", changed([](Schema &s) { def(s, "Item").fields.push_back({"y", "int"}); }),
       "ERROR: abi update failed: can't add a non-nullable field \"y\" in type \"app.Item\"\n", ""},
      {"make a nullable field non-nullable", changed([](Schema &s) { def(s, "Item").fields[4].nullable = false; }),
       "ERROR: abi update failed: can't add a non-nullable field \"note\" in type \"app.Item\"\n", ""},
      {"rename a field into a non-nullable one",
       changed([](Schema &s) { def(s, "Item").fields[4] = {"memo", "int", false}; }),
       "ERROR: abi update failed: can't add a non-nullable field \"memo\" in type \"app.Item\"\n", ""},
      {"turn a type into an enum",
       changed([](Schema &s) {
         def(s, "Tag") = enum_def("Tag", {"a"});
       }),
       "upgrade failed: type changed nature \"app.Tag\"\n", ""},
      {"turn a native type into a plain one", changed([](Schema &s) { def(s, "Handle").is_native = false; }),
       "upgrade failed: type changed nature \"app.Handle\"\n", ""},
      {"lose a native type", without(base_schema(), "Handle"),
       "FATAL: missing native ABI type from program \"app.Handle\" (9)\n",
       "FATAL: missing native ABI type from program \"app.Handle\" (9)\n"},
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    {
      World w(store, base_schema());
      ASSERT_TRUE(w.update());
      w.save();
    }
    // This World is never saved, and each case has a store of its own, so one refusal cannot
    // influence the next.
    World w(store, c.schema);
    EXPECT_FALSE(w.update());
    EXPECT_EQ(w.out, c.out);
    EXPECT_EQ(w.journal, c.journal);
  }
}

TEST(AbiUpdate, RemovedTypeBuiltFromSeveralLayouts) {
  // Tag loses its field for another, then disappears: its type is rebuilt
  // from both stored layouts, gets one layout that holds both, and the field
  // that only the older layout has does not count as added.
  Store store;
  Bytes old_tag, new_tag;
  {
    World w(store, base_schema());
    ASSERT_TRUE(w.update());
    qv_object_t *tag = w.make("Tag", {{"name", World::I(3)}});
    old_tag = w.encode(tag);
    qv_object__un_mark(tag, w.ctx());
    w.save();
  }
  {
    // Leaves Tag with two stored layouts: 6 with only name, and 11 with only label. No other type
    // is renewed, as none has a field of type Tag.
    World w(store, changed([](Schema &s) { def(s, "Tag").fields = {{"label", "int", true}}; }));
    ASSERT_TRUE(w.update()) << w.out;
    EXPECT_EQ(w.lines(), std::vector<std::string>{"UPDATE_TYPE \"app.Tag\" (11)"});
    qv_object_t *tag = w.make("Tag", {{"label", World::I(4)}});
    new_tag = w.encode(tag);
    qv_object__un_mark(tag, w.ctx());
    w.save();
  }
  // The first run removes the type and writes layout 12. The second starts from the saved result
  // and must find nothing left to do, while both old values still read the same.
  for (int run = 0; run < 2; run++) {
    World w(store, without(base_schema(), "Tag"));
    ASSERT_TRUE(w.update()) << w.out;
    if (run == 0) {
      EXPECT_EQ(w.lines(), (std::vector<std::string>{"REMOVE_TYPE \"app.Tag\" (6)", "REMOVE_TYPE \"app.Tag\" (11)",
                                                     "UPDATE_TYPE \"app.Tag\" (12)"}));
    } else {
      EXPECT_EQ(w.journal, "");
    }
    // Layout 6 knows no label, so it reads as null. The value of layout 11 lacks name, which is an
    // int that cannot be null and so reads as 0.
    EXPECT_EQ(w.read(old_tag), "Tag{name=3,label=null}");
    EXPECT_EQ(w.read(new_tag), "Tag{name=0,label=4}");  // a nullable field of a removed type
    Bytes again;
    ASSERT_EQ(w.read(old_tag, &again), "Tag{name=3,label=null}");
    EXPECT_EQ(w.read(again), "Tag{name=3,label=null}");
    w.save();
  }
  // Declared again: the first removed layout is reused, the later ones
  // belong to a type that has a layout by then.
  World w(store, changed([](Schema &s) { def(s, "Tag").fields = {{"label", "int", true}}; }));
  ASSERT_TRUE(w.update()) << w.out;
  EXPECT_EQ(w.lines(), (std::vector<std::string>{"REUSE_TYPE \"app.Tag\" (6)", "UPDATE_TYPE \"app.Tag\" (11)",
                                                 "UPDATE_TYPE \"app.Tag\" (12)", "UPDATE_TYPE \"app.Tag\" (13)"}));
  // The declared type has no field called name, so the stored 3 no longer appears, and label was
  // never set in this value.
  EXPECT_EQ(w.read(old_tag), "Tag{label=null}");
}

TEST(AbiUpdate, OutdatedLayoutNamesItsSuccessor) {
  Store store;
  {
    World w(store, base_schema());
    ASSERT_TRUE(w.update());
    w.save();
  }
  World w(store, changed([](Schema &s) { def(s, "Item").fields.insert(def(s, "Item").fields.begin(), {"extra", "int", true}); }));
  ASSERT_TRUE(w.update()) << w.out;
  const uint32_t item = w.type_id("Item");
  EXPECT_EQ(w.type(item)->abi_index, 11u);
  const qv_abi_type_t &old = w.abi.types[7];
  const qv_abi_type_t &now = w.abi.types[11];
  EXPECT_EQ(old.current, 11u);
  EXPECT_EQ(old.previous, QV_ABI_NONE);  // the type had no layout before this one claimed it
  EXPECT_EQ(old.program_type, item);
  EXPECT_EQ(now.current, 11u);
  EXPECT_EQ(now.previous, 0u);
  EXPECT_EQ(now.field_count, 6u);
  // Extra, label and note make three nullable fields, still one byte.
  EXPECT_EQ(now.bitmap_size, 1u);
  // The old layout's fields, matched by name, moved up by one.
  for (uint32_t k = 0; k < old.field_count; k++) {
    const qv_abi_field_t &f = w.abi.fields[old.first_field + k];
    EXPECT_TRUE(f.present) << k;
    EXPECT_EQ(f.index, k + 1) << k;
  }
  // Box and the root embed Item: their old layouts name their new ones.
  EXPECT_EQ(w.abi.types[8].current, 12u);
  EXPECT_EQ(w.abi.types[10].current, 13u);
  // Layout 12 is the new Box, and its item field refers to the new Item layout, not to 7.
  EXPECT_EQ(w.abi.fields[w.abi.types[12].first_field].type, 11u);
}

TEST(AbiUpdate, TypesOfNoModule) {
  Store store;
  Schema with_anonymous = base_schema();
  with_anonymous.push_back(plain_def("<a,b>", {{"a", "any"}, {"b", "any"}}));
  Bytes value;
  {
    World w(store, with_anonymous);
    ASSERT_TRUE(w.update());
    const std::vector<std::string> lines = w.lines();
    // Eleven from the base schema and one for the type without a module.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[10], "ADD_TYPE \"$$$root\" (10)");
    EXPECT_EQ(lines[11], "ADD_TYPE \"<a,b>\" (11)");
    qv_object_t *anon = w.make("<a,b>", {{"a", World::I(1)}, {"b", World::I(2)}});
    // Note is left out and Inner gets no fields at all, so the expected text below also covers
    // defaults: null for the nullable field, 0 for a and b.
    qv_object_t *item = w.make("Item", {{"x", World::I(4)},
                                        {"label", World::O(anon)},
                                        {"color", w.E("Color", "blue")},
                                        {"inner", World::O(w.make("Inner", {}))}});
    value = w.encode(item);
    qv_object__un_mark(item, w.ctx());
    w.save();
  }
  // The schema no longer has the anonymous type, so reading the label depends on the type rebuilt
  // from its stored layout.
  World w(store, base_schema());
  ASSERT_TRUE(w.update()) << w.out;
  EXPECT_EQ(w.lines(), std::vector<std::string>{"REMOVE_TYPE \".<a,b>\" (11)"});
  EXPECT_EQ(w.read(value), "Item{x=4,label=<a,b>{a=1,b=2},color=blue,inner=Inner{a=0,b=0},note=null}");
}

// A field whose type changed keeps the stored values that convert without
// loss (int to float always, float to int when integral); the others are
// dropped and counted per stored layout and field.
TEST(AbiUpdate, ChangedFieldTypesKeepValuesThatConvert) {
  Store store;
  std::vector<Bytes> written;
  {
    World w(store, base_schema());
    ASSERT_TRUE(w.update()) << w.out;
    // The pairs differ in b: 2.5 cannot become an int, 4.0 can.
    for (const auto &[a, b] : {std::pair<int64_t, double>{1, 2.5}, {-3, 4.0}}) {
      qv_object_t *inner = w.make("Inner", {{"a", World::I(a)}, {"b", World::F(b)}});
      written.push_back(w.encode(inner));
      qv_object__un_mark(inner, w.ctx());
    }
    qv_object_t *tag = w.make("Tag", {{"name", World::I(7)}});
    written.push_back(w.encode(tag));
    qv_object__un_mark(tag, w.ctx());
    w.save();
  }
  World w(store, changed([](Schema &s) {
            def(s, "Inner").fields = {{"a", "float"}, {"b", "int"}};
            def(s, "Tag").fields = {{"name", "bool"}};
          }));
  ASSERT_TRUE(w.update()) << w.out;
  EXPECT_EQ(w.out, "");
  const qv_abi_type_t &inner = w.abi.types[5], &tag = w.abi.types[6];
  EXPECT_EQ(inner.current, w.type(w.type_id("Inner"))->abi_index);
  EXPECT_NE(inner.current, 5u);
  EXPECT_EQ(w.abi.fields[inner.first_field].present, 1);
  // Present although 2.5 will be lost: a float field can become an int field, and whether a given
  // value converts is decided when it is read. From int to bool there is no conversion, so that
  // field is marked absent.
  EXPECT_EQ(w.abi.fields[inner.first_field + 1].present, 1);
  EXPECT_EQ(w.abi.fields[tag.first_field].present, 0) << "an int does not become a bool";

  // Empties the record of drops, which may hold some from earlier reads, so the counts below come
  // from the three reads that follow.
  qv_stored_drops__take();
  // Each value read: the field tags and values.
  auto fields = [&w](const Bytes &bytes) {
    Bytes copy = bytes;
    qv_buffer_t in = {copy.data(), (uint32_t)copy.size(), (uint32_t)copy.size(), copy.data()};
    qv_slot_t s;
    EXPECT_EQ(qv_slot__load(&s, nullptr, &in, w.ctx()), QV_OBJECT) << qv_codec__last_error();
    std::string d;
    const qv_program_type_t *t = w.type(s.o->type);
    for (uint32_t k = 0; k < t->fields.table.size; k++) {
      qv_type_t ft;
      uint64_t v = qv_object__get_offset(s.o, k, &ft, &w.p);
      d += (k ? " " : "") + std::string(ft == QV_FLOAT ? "float " : ft == QV_INT ? "int " : "bool ") +
           (ft == QV_BOOL ? std::to_string(v) : w.describe(v, ft));
    }
    qv_object__un_mark(s.o, w.ctx());
    return d;
  };
  // The dropped value leaves the default of the new type, 0, as the field cannot be null.
  EXPECT_EQ(fields(written[0]), "float 1 int 0");
  EXPECT_EQ(fields(written[1]), "float -3 int 4");
  EXPECT_EQ(fields(written[2]), "bool 0");
  const std::vector<qv_stored_drop_t> drops = qv_stored_drops__take();
  // One entry per layout and field. Inner.b was read twice but counts once, since 4.0 converted to
  // 4.
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].layout, 5u);  // Inner.b: 2.5 is no int
  EXPECT_EQ(drops[0].field, 1u);
  EXPECT_EQ(drops[0].count, 1u);
  EXPECT_EQ(drops[1].layout, 6u);  // Tag.name
  EXPECT_EQ(drops[1].field, 0u);
  EXPECT_EQ(drops[1].count, 1u);
  EXPECT_TRUE(qv_stored_drops__take().empty());
}

// A field that was any keeps the stored values that are of its new type.
TEST(AbiUpdate, AnyFieldGivenATypeKeepsValuesOfThatType) {
  Store store;
  Bytes with_tag, with_int;
  {
    World w(store, base_schema());
    ASSERT_TRUE(w.update()) << w.out;
    with_tag = base_value(w);
    qv_object_t *inner = w.make("Inner", {{"a", World::I(1)}, {"b", World::F(2.5)}});
    qv_object_t *item = w.make("Item", {{"x", World::I(6)},
                                        {"label", World::I(5)},
                                        {"color", w.E("Color", "red")},
                                        {"inner", World::O(inner)}});
    with_int = w.encode(item);
    qv_object__un_mark(item, w.ctx());
    w.save();
  }
  // The new label accepts only a Tag. One stored Item holds a Tag there and the other an int, so
  // the same field keeps one value and drops the other.
  World w(store, changed([](Schema &s) { def(s, "Item").fields[1] = {"label", "Tag", true}; }));
  ASSERT_TRUE(w.update()) << w.out;
  qv_stored_drops__take();
  EXPECT_EQ(w.read(with_tag), kBaseText);
  // A dropped value in a nullable field reads as null, not as 0. Note is null because it was never
  // set.
  EXPECT_EQ(w.read(with_int), "Item{x=6,label=null,color=red,inner=Inner{a=1,b=2.5},note=null}");
  const std::vector<qv_stored_drop_t> drops = qv_stored_drops__take();
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].layout, 7u);  // Item.label: an int is no Tag
  EXPECT_EQ(drops[0].field, 1u);
  EXPECT_EQ(drops[0].count, 1u);
}

// A journal that cannot be written (a full disk) is reported once and stops
// the update, so that the ABI is not saved without its journal.
TEST(AbiUpdate, JournalOnAFullDisk) {
  // The device refuses every write with "no space left"; a system without it cannot run this test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Store store;
  // Its own directory: the fixture reads the store's journal back, and
  // /dev/full reads without end.
  const std::string full = store.dir + "/full";
  qv_common__mkpath(full.c_str());
  // The journal of the first build is the file named 1, so a link of that name sends it to the
  // device: opening succeeds and writing fails.
  ASSERT_EQ(symlink("/dev/full", (full + "/1").c_str()), 0);
  World w(store, base_schema());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(w.update(full));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "disk write error: No space left on device\n");
  EXPECT_EQ(w.out, "upgrade failed: can't write the upgrade journal\n");
}

TEST(AbiUpdate, JournalThatCannotBeOpened) {
  Store store;
  std::string blocker = store.dir + "/file";
  // The temporary stream is closed at the end of the statement, so a regular file stands there
  // before the update runs. No directory can be made below it, and opening the journal fails.
  std::ofstream(blocker) << "x";
  World w(store, base_schema());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(w.update(blocker + "/updates"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "can't open cache storage\n");
}

}  // namespace
