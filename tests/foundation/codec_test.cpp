// Binary value codec: varints, zigzag, tagged values, plain object graphs
// through the ABI (also after the program's types changed), and refusal of
// truncated, corrupted and hostile input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/stored_drops.h"
#include "foundation/stored_kept.h"
#include "qv/abi.h"
#include "qv/block.h"
#include "qv/codec.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/program.h"
#include "qv/sbi.h"
#include "tests/support/exhaust_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- varints

struct VarCase {
  uint64_t value;
  Bytes bytes;
};

TEST(CodecVarint, Varu64Vectors) {
  const VarCase cases[] = {
      {0, {0}},
      {1, {1}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {(1ull << 56) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {1ull << 56, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {1ull << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto &c : cases) {
    uint8_t out[16];
    uint32_t n = qv_pack_varu64(c.value, out);
    EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.value;
    EXPECT_EQ(qv_unpack_varu64(c.bytes.data()), c.value);
    // The checked reader takes exactly these bytes, and refuses every prefix.
    Bytes copy = c.bytes;
    qv_buffer_t in = {copy.data(), (uint32_t)copy.size(), 0, copy.data()};
    uint64_t v = 0;
    ASSERT_TRUE(qv_codec__read_varu64(&in, &v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(in.cursor, copy.data() + copy.size());
    for (size_t cut = 0; cut < copy.size(); cut++) {
      qv_buffer_t part = {copy.data(), (uint32_t)cut, 0, copy.data()};
      EXPECT_FALSE(qv_codec__read_varu64(&part, &v));
      EXPECT_EQ(part.cursor, copy.data());
    }
  }
}

TEST(CodecVarint, Varu32Vectors) {
  const VarCase cases[] = {
      {0, {0}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {(1u << 28) - 1, {0xff, 0xff, 0xff, 0x7f}},
      {1u << 28, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {UINT32_MAX, {0xff, 0xff, 0xff, 0xff, 0x0f}},
  };
  for (const auto &c : cases) {
    uint8_t out[8];
    uint32_t n = qv_pack_varu32((uint32_t)c.value, out);
    EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.value;
    EXPECT_EQ(qv_unpack_varu32(c.bytes.data()), c.value);
    Bytes copy = c.bytes;
    qv_buffer_t in = {copy.data(), (uint32_t)copy.size(), 0, copy.data()};
    uint32_t v = 0;
    ASSERT_TRUE(qv_codec__read_varu32(&in, &v));
    EXPECT_EQ(v, c.value);
  }
  // A fifth byte carries 4 bits only; more is a damaged varint.
  Bytes bad = {0xff, 0xff, 0xff, 0xff, 0x1f};
  qv_buffer_t in = {bad.data(), (uint32_t)bad.size(), 0, bad.data()};
  uint32_t v;
  EXPECT_FALSE(qv_codec__read_varu32(&in, &v));
}

TEST(CodecVarint, Zigzag) {
  const struct {
    int64_t x;
    uint64_t u;
  } cases[] = {{0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {64, 128}, {INT64_MAX, UINT64_MAX - 1}, {INT64_MIN, UINT64_MAX}};
  for (const auto &c : cases) {
    EXPECT_EQ(qv_zigzag_encode(c.x), c.u) << c.x;
    EXPECT_EQ(qv_zigzag_decode(c.u), c.x) << c.u;
  }
}

// ---------------------------------------------------------------- fixture

// The machine record begins with its program pointer; that is all the codec
// reads of it.
struct FakeMachine {
  qv_program_t *program;
};

struct FieldSpec {
  const char *name;
  uint32_t tag;
  uint32_t type;
  bool nullable;
};

// A program built by hand, linked, with an ABI that describes it as the ABI
// update would.
class World {
 public:
  qv_program_t p{};
  qv_abi_t abi{};
  FakeMachine m{&p};
  uint32_t mod = 0;

  World() { p.abi = &abi; }
  ~World() {
    qv_abi__finalize(&abi);
    qv_program__finalize(&p);
  }
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  qv_machine_t *ctx() { return reinterpret_cast<qv_machine_t *>(&m); }
  uint32_t sym(const char *s) { return qv_program__encode_symbol(&p, s, (uint32_t)strlen(s)); }
  void begin(const char *module = "app") { qv_program__create_module(&p, sym(module), &mod); }
  qv_program_type_t &type(uint32_t id) { return p.types.data[id]; }

  uint32_t declare(const char *name, bool abstract = false) {
    uint32_t id = 0;
    qv_program_module__create_type(&p, mod, sym(name), &id);
    type(id).is_abstract = abstract;
    return id;
  }
  uint32_t declare_enum(const char *name, std::initializer_list<const char *> values) {
    uint32_t id = declare(name, true);
    type(id).is_enum = 1;
    for (const char *v : values) {
      uint32_t s = sym(v), idx;
      qv_program__create_type_static_field(&p, id, s, &idx);
    }
    return id;
  }
  void fields(uint32_t t, std::initializer_list<FieldSpec> specs) {
    for (const auto &f : specs) {
      uint32_t s = sym(f.name), idx = 0;
      qv_program__create_type_field(&p, t, s, &idx);
      qv_program_field_t &pf = type(t).fields.table.data[idx];
      pf.type = f.type;
      pf.tag = f.tag;
      pf.nullable = f.nullable;
      if (f.tag == QV_ANY) pf.any_index = type(t).any_count++;
      if (f.nullable) pf.null_index = type(t).nullable_count++;
    }
  }
  void extend(uint32_t child, uint32_t parent) {
    type(child).parent = parent;
    type(child).ancestors[0] = parent;
    for (int i = 0; i < 3; i++) type(child).ancestors[i + 1] = type(parent).ancestors[i];
  }
  uint32_t function(const char *name, uint32_t owner = 0) {
    uint32_t id = 0;
    qv_program__create_function(&p, mod, owner, sym(name), &id);
    return id;
  }
  uint32_t field_index(uint32_t t, const char *name) {
    uint32_t idx = UINT32_MAX;
    uint32_t s = qv_program__resolve_symbol(&p, name, (uint32_t)strlen(name));
    EXPECT_TRUE(qv_program__resolve_field(&type(t), s, &idx)) << name;
    return idx;
  }
  qv_program_symbol_t *symbol(const char *s) {
    return qv_program__get_symbol(&p, qv_program__resolve_symbol(&p, s, (uint32_t)strlen(s)));
  }

  // Layouts of plain types, and the symbols become program constants.
  void link() {
    for (uint32_t i = 1; i < p.types.size; i++)
      if (!type(i).is_native) qv_object__link(&type(i));
    uint32_t n = p.symbols.offsets.size / 4;
    for (uint32_t id = 1; id < n; id++) qv_program__get_symbol(&p, id)->header.owner = reinterpret_cast<qv_block_t *>(&p);
  }

  // Appends one current layout per given type, as the ABI update does for
  // new or changed types.
  void append_layouts(const std::vector<uint32_t> &ids) {
    uint32_t nfields = 0;
    for (uint32_t id : ids) nfields += type(id).is_enum ? type(id).statics.table.size : type(id).fields.table.size;
    uint32_t n = abi.type_count, ff = abi.field_count;
    ASSERT_TRUE(qv_abi__append(&abi, (uint32_t)ids.size(), nfields));
    std::vector<uint32_t> new_fields;
    for (uint32_t id : ids) {
      qv_program_type_t &t = type(id);
      qv_abi_type_t &e = abi.types[n];
      e.module = p.modules.table.data[t.module].name;
      e.name = t.name;
      e.first_field = ff;
      e.program_type = id;
      e.current = n;
      e.is_native = t.is_native;
      e.is_abstract = t.is_abstract;
      e.is_enum = t.is_enum;
      t.abi_index = n;
      uint32_t nullable = 0;
      if (t.is_enum) {
        e.field_count = t.statics.table.size;
        for (uint32_t k = 0; k < e.field_count; k++) {
          qv_abi_field_t &f = abi.fields[ff++];
          f.name = t.statics.table.data[k].name;
          f.tag = QV_ANY;
          f.present = 1;
          f.index = k;
        }
      } else {
        e.field_count = t.fields.table.size;
        for (uint32_t k = 0; k < e.field_count; k++) {
          const qv_program_field_t &pf = t.fields.table.data[k];
          qv_abi_field_t &f = abi.fields[ff];
          f.name = pf.name;
          f.type = pf.type;
          f.program_type = pf.type;
          f.any_index = pf.any_index;
          f.index = k;
          f.tag = (uint8_t)pf.tag;
          f.nullable = pf.nullable;
          f.present = 1;
          nullable += pf.nullable;
          new_fields.push_back(ff++);
        }
        e.bitmap_size = (nullable + 7) / 8;
      }
      n++;
    }
    for (uint32_t at : new_fields) {
      uint32_t declared = abi.fields[at].type;
      abi.fields[at].type = declared != 0 ? type(declared).abi_index : 0;
    }
  }

  void build_abi() {
    std::vector<uint32_t> ids;
    for (uint32_t i = 1; i < p.types.size; i++) ids.push_back(i);
    append_layouts(ids);
  }

  // What the ABI update does with stored layouts of a changed program, in
  // short: each stored layout finds its type by name, its fields (or enum
  // values) are matched by name, and every type writes with a new layout.
  void adopt_stored_layouts() {
    for (uint32_t i = 1; i < p.types.size; i++) type(i).abi_index = QV_ABI_NONE;
    for (uint32_t i = 0; i < abi.type_count; i++) {
      qv_abi_type_t &e = abi.types[i];
      uint32_t module = qv_program__resolve_module(&p, e.module);
      uint32_t id = module == 0 ? 0 : qv_program__resolve_type(&p, module, e.name);
      ASSERT_NE(id, 0u) << "stored type " << i << " has no program type";
      e.program_type = id;
      e.previous = type(id).abi_index;
      e.current = QV_ABI_NONE;
      type(id).abi_index = i;
      for (uint32_t k = 0; k < e.field_count; k++) {
        qv_abi_field_t &f = abi.fields[e.first_field + k];
        uint32_t idx;
        f.present = 0;
        if (e.is_enum) {
          if (qv_program__resolve_static_field(&type(id), f.name, &idx)) {
            f.present = 1;
            f.index = idx;
          }
        } else if (qv_program__resolve_field(&type(id), f.name, &idx)) {
          const qv_program_field_t &pf = type(id).fields.table.data[idx];
          if (pf.tag == f.tag || pf.tag == QV_ANY) {
            f.present = 1;
            f.index = idx;
            f.any_index = pf.any_index;
          }
        }
      }
    }
    uint32_t stored = abi.type_count;
    build_abi();
    for (uint32_t i = 0; i < stored; i++) abi.types[i].current = type(abi.types[i].program_type).abi_index;
  }
};

// An encoding written into a growing stream.
struct Encoded {
  Bytes bytes;
  bool ok = false;
};

Encoded encode(World &w, uint64_t payload, uint32_t tag) {
  qv_buffer_t out = {};
  Encoded e;
  e.ok = qv_slot__save(payload, tag, &out, &w.p);
  if (out.data != nullptr) e.bytes.assign(out.data, out.cursor);
  qv_free_tls(out.data, out.capacity);
  return e;
}

// Decodes from an exactly sized copy, so that a read past the end is seen by
// the sanitizer.
struct Decoded {
  qv_type_t tag;
  qv_slot_t value;
  size_t consumed;
};

Decoded decode(World &w, const Bytes &bytes, qv_block_t *owner = nullptr) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
  if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
  qv_buffer_t in = {copy.get(), (uint32_t)bytes.size(), (uint32_t)bytes.size(), copy.get()};
  Decoded d;
  d.value.u = 0;
  d.tag = qv_slot__load(&d.value, owner, &in, w.ctx());
  d.consumed = (size_t)(in.cursor - copy.get());
  return d;
}

void release(World &w, const Decoded &d) {
  if (d.tag == QV_OBJECT && d.value.o != nullptr) {
    if (d.value.o->owner == nullptr) qv_object__un_mark(d.value.o, w.ctx());
    else if (!qv_object__owned_by_program(d.value.o)) qv_object__finalize(d.value.o, w.ctx());
  }
}

// ---------------------------------------------------------------- tagged values

class CodecValues : public ::testing::Test {
 protected:
  World w;
  uint32_t color = 0, box = 0, fn = 0, method = 0;
  void SetUp() override {
    w.begin();
    color = w.declare_enum("Color", {"red", "green", "blue"});
    box = w.declare("Box");
    w.fields(box, {{"v", QV_ANY, 0, true}});
    fn = w.function("handler");
    method = w.function("open", box);
    for (const char *s : {"s1", "s2", "s3", "five"}) w.sym(s);
    w.link();
    w.build_abi();
  }
};

TEST_F(CodecValues, FormatVectors) {
  double f = 1.5;
  uint64_t fbits;
  memcpy(&fbits, &f, 8);
  const struct {
    uint32_t tag;
    uint64_t payload;
    Bytes bytes;
  } cases[] = {
      {QV_NULL, 0, {0}},
      {QV_INT, 0, {3, 0}},
      {QV_INT, (uint64_t)-1, {3, 1}},
      {QV_INT, 1, {3, 2}},
      {QV_INT, 64, {3, 128, 1}},
      {QV_BOOL, 1, {1, 1}},
      {QV_CHAR, 0xfe, {2, 0xfe}},
      {QV_FLOAT, fbits, {4, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f}},
      {QV_TIME, (uint64_t)-2, {11, 3}},
      {QV_DURATION, 1000000, {12, 0x80, 0x89, 0x7a}},
      {QV_NODE, 300, {5, 0xac, 0x02}},
      {QV_NODE_GEO, 1ull << 63, {9, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
      {QV_BLOCK_REF, 2, {25, 2}},
      {QV_GEO, 0x0102030405060708ull, {10, 8, 7, 6, 5, 4, 3, 2, 1}},
      {QV_TF2D, 0xff, {22, 0xff, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    Encoded e = encode(w, c.payload, c.tag);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.bytes, c.bytes) << "tag " << c.tag;
    Decoded d = decode(w, c.bytes);
    EXPECT_EQ(d.tag, c.tag);
    EXPECT_EQ(d.value.u, c.tag == QV_BOOL || c.tag == QV_CHAR ? (c.payload & 0xff) : c.payload);
    EXPECT_EQ(d.consumed, c.bytes.size());
    // Every shorter prefix of a value with a payload is refused.
    for (size_t cut = 0; cut < c.bytes.size(); cut++) {
      EXPECT_EQ(decode(w, Bytes(c.bytes.begin(), c.bytes.begin() + (long)cut)).tag, QV_DECODE_FAILED)
          << "tag " << c.tag << " cut at " << cut;
    }
  }
}

TEST_F(CodecValues, WritesAfterExistingContents) {
  // A buffer that holds text and no cursor yet gets the value after its text;
  // one with a cursor gets it at the cursor.
  qv_buffer_t buf = {};
  qv_buffer__add_str(&buf, "abc", 3);
  ASSERT_TRUE(qv_slot__save(64, QV_INT, &buf, &w.p));
  EXPECT_EQ(Bytes(buf.data, buf.cursor), (Bytes{'a', 'b', 'c', 3, 128, 1}));
  ASSERT_TRUE(qv_slot__save(1, QV_BOOL, &buf, &w.p));
  EXPECT_EQ(Bytes(buf.data, buf.cursor), (Bytes{'a', 'b', 'c', 3, 128, 1, 1, 1}));
  qv_free_tls(buf.data, buf.capacity);
}

TEST_F(CodecValues, ProgramStringBySymbolId) {
  qv_program_symbol_t *five = w.symbol("five");
  uint32_t id = qv_program__get_symbol_off(&five->header);
  Encoded e = encode(w, reinterpret_cast<uint64_t>(five), QV_OBJECT);
  ASSERT_TRUE(e.ok);
  uint8_t expect[8];
  uint32_t n = qv_pack_varu32(id * 2 + 1, expect);
  Bytes want = {QV_SYMBOL_STRING};
  want.insert(want.end(), expect, expect + n);
  EXPECT_EQ(e.bytes, want);
  Decoded d = decode(w, e.bytes);
  EXPECT_EQ(d.tag, QV_OBJECT);
  EXPECT_EQ(d.value.o, &five->header);

  // The vector of the format: symbol id 5 is written 28, 11.
  Decoded five_id = decode(w, {28, 11});
  ASSERT_EQ(five_id.tag, QV_OBJECT);
  EXPECT_EQ(five_id.value.o, &qv_program__get_symbol(&w.p, 5)->header);

  uint32_t count = w.p.symbols.offsets.size / 4;
  uint8_t big[8];
  Bytes beyond = {28};
  n = qv_pack_varu32(count * 2 + 1, big);
  beyond.insert(beyond.end(), big, big + n);
  EXPECT_EQ(decode(w, beyond).tag, QV_DECODE_FAILED);
  EXPECT_EQ(decode(w, {28, 1}).tag, QV_DECODE_FAILED);  // symbol id 0
  EXPECT_EQ(decode(w, {28}).tag, QV_DECODE_FAILED);
}

TEST_F(CodecValues, TagsWithoutValue) {
  const struct {
    Bytes bytes;
    qv_type_t tag;
    size_t consumed;
  } cases[] = {{{40, 3, 2}, QV_ANY, 1}, {{27}, QV_ANY, 1}, {{29, 3, 2}, QV_ANY, 1}, {{255}, QV_ANY, 1}, {{}, QV_DECODE_FAILED, 0}};
  for (const auto &c : cases) {
    Decoded d = decode(w, c.bytes);
    EXPECT_EQ(d.tag, c.tag);
    EXPECT_EQ(d.consumed, c.consumed);
  }
}

TEST_F(CodecValues, EnumValues) {
  uint64_t green = (uint64_t)color | (1ull << 32);
  Encoded e = encode(w, green, QV_ENUM);
  ASSERT_TRUE(e.ok);
  uint32_t k = w.type(color).abi_index;
  EXPECT_EQ(e.bytes, (Bytes{QV_ENUM, (uint8_t)k, 1}));
  Decoded d = decode(w, e.bytes);
  EXPECT_EQ(d.tag, QV_ENUM);
  EXPECT_EQ(d.value.u, green);

  uint32_t box_k = w.type(box).abi_index;
  const Bytes bad[] = {
      {QV_ENUM, (uint8_t)k, 3},                 // value index beyond the enum
      {QV_ENUM, (uint8_t)box_k, 0},             // a type that is no enum
      {QV_ENUM, (uint8_t)w.abi.type_count, 0},  // no such stored type
      {QV_ENUM, (uint8_t)k},                    // cut short
  };
  for (const auto &b : bad) EXPECT_EQ(decode(w, b).tag, QV_DECODE_FAILED);
}

TEST_F(CodecValues, FunctionsByName) {
  for (uint32_t f : {fn, method}) {
    Encoded e = encode(w, f, QV_FUNCTION);
    ASSERT_TRUE(e.ok);
    Decoded d = decode(w, e.bytes);
    EXPECT_EQ(d.tag, QV_FUNCTION);
    EXPECT_EQ(d.value.u, f);
  }
  uint32_t mod_name = w.p.modules.table.data[w.mod].name;
  uint32_t unused = w.p.types.data[box].name;  // a symbol that names no function
  uint32_t count = w.p.symbols.offsets.size / 4;
  const struct {
    Bytes bytes;
    qv_type_t tag;
  } cases[] = {
      {{QV_FUNCTION, (uint8_t)mod_name, 0, (uint8_t)unused}, QV_NULL},  // no function of that name now
      {{QV_FUNCTION, (uint8_t)unused, 0, (uint8_t)unused}, QV_NULL},    // no module of that name
      {{QV_FUNCTION, 0, 0, 0}, QV_NULL},
      {{QV_FUNCTION, (uint8_t)mod_name, 0, (uint8_t)count}, QV_DECODE_FAILED},
      {{QV_FUNCTION, (uint8_t)count, 0, 1}, QV_DECODE_FAILED},
      {{QV_FUNCTION, (uint8_t)mod_name, 0}, QV_DECODE_FAILED},
  };
  ASSERT_LT(count, 128u);
  for (const auto &c : cases) EXPECT_EQ(decode(w, c.bytes).tag, c.tag);
}

TEST_F(CodecValues, ObjectTypeIndexChecked) {
  uint32_t k = w.type(color).abi_index;
  EXPECT_EQ(decode(w, {QV_OBJECT, (uint8_t)k}).tag, QV_DECODE_FAILED);  // an enum is no object
  EXPECT_EQ(decode(w, {QV_OBJECT, (uint8_t)w.abi.type_count, 0}).tag, QV_DECODE_FAILED);
  EXPECT_EQ(decode(w, {QV_OBJECT, 0xff, 0xff, 0xff, 0xff, 0x0f}).tag, QV_DECODE_FAILED);
}

// Nested Boxes: each is an object whose any field holds the next one.
Bytes nested_boxes(uint32_t box_index, uint32_t depth) {
  Bytes b;
  for (uint32_t i = 0; i < depth; i++) {
    b.push_back(QV_OBJECT);
    b.push_back((uint8_t)box_index);
    b.push_back(1);  // presence bitmap: v is present
  }
  b.push_back(QV_INT);
  b.push_back(2);
  return b;
}

TEST_F(CodecValues, NestingDepthLimited) {
  uint32_t k = w.type(box).abi_index;
  ASSERT_LT(k, 128u);
  int64_t before = qv_tls_malloc_counter;
  Decoded ok = decode(w, nested_boxes(k, QV_CODEC_MAX_DEPTH / 2));
  ASSERT_EQ(ok.tag, QV_OBJECT);
  release(w, ok);
  EXPECT_EQ(qv_tls_malloc_counter, before);

  Decoded deep = decode(w, nested_boxes(k, 200000));
  EXPECT_EQ(deep.tag, QV_DECODE_FAILED);
  EXPECT_NE(std::string(qv_codec__last_error()).find("deep"), std::string::npos);
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

// A stream that cannot grow for want of memory: each writer writes nothing
// and leaves the stream as it was, the save is marked failed with "out of
// memory", and a value that does not fit fails whole.
TEST_F(CodecValues, WritesThatCannotGrowTheStreamWriteNothingAndFailTheSave) {
  if (!test_support::kCanExhaustMemory) GTEST_SKIP() << "the sanitizer's shadow needs the whole address space";
  uint32_t v = w.field_index(box, "v");
  // A chain of 100 Boxes ending in an int: some 300 bytes.
  qv_object_t *head = qv_object__create(&w.type(box));
  qv_object_t *cur = head;
  for (uint32_t i = 0; i < 100; i++) {
    qv_object_t *next = qv_object__create(&w.type(box));
    ASSERT_TRUE(qv_object__set_at(cur, v, reinterpret_cast<uint64_t>(next), QV_OBJECT, w.ctx()));
    qv_object__un_mark(next, w.ctx());
    cur = next;
  }
  ASSERT_TRUE(qv_object__set_at(cur, v, 2, QV_INT, w.ctx()));
  qv_buffer_t out = {};
  ASSERT_TRUE(qv_codec__reserve(&out, 1));
  const uint32_t end = out.capacity - 20;  // room for 19 more bytes
  out.cursor = out.data + end;
  out.size = end;
  const qv_buffer_t before = out;
  static const uint8_t bytes[64] = {1, 2, 3};
  const int status = test_support::with_memory_exhausted({1u << 20, 64u << 10, 4096, 64}, [&]() {
    // Each writer with the reservation raised so far that its own bytes
    // reach the capacity: it must grow the stream.
    const struct {
      uint32_t raised;
      std::function<bool()> write;
    } writers[] = {
        {0, [&] { return qv_codec__reserve(&out, 20); }},
        {0, [&] { return qv_codec__write_bytes(&out, bytes, 20); }},
        {12, [&] { return qv_abi__save_header(&w.abi, &out); }},
        {11, [&] { return qv_codec__write_varu64(&out, 1); }},
        {15, [&] { return qv_codec__write_varu32(&out, 1); }},
        {11, [&] { return qv_codec__write_zigzag(&out, -1); }},
    };
    int code = 10;
    for (const auto &wr : writers) {
      (void)qv_codec__save_failed();
      out.size = before.size + wr.raised;
      if (wr.write()) return code;
      if (out.data != before.data || out.capacity != before.capacity || out.cursor != before.cursor ||
          out.size != before.size + wr.raised)
        return code + 1;
      if (!qv_codec__out_of_memory() || std::string(qv_codec__last_error()) != "out of memory") return code + 2;
      if (!qv_codec__save_failed()) return code + 3;
      code += 4;
    }
    out.size = before.size;
    if (qv_slot__save(reinterpret_cast<uint64_t>(head), QV_OBJECT, &out, &w.p)) return 40;
    if (!qv_codec__out_of_memory() || out.data != before.data || out.capacity != before.capacity) return 41;
    // The caller drops what the failed save wrote; a value that fits goes in.
    out.cursor = before.cursor;
    out.size = before.size;
    if (!qv_slot__save(64, QV_INT, &out, &w.p) || out.cursor != before.cursor + 3) return 42;
    if (Bytes(before.cursor, out.cursor) != (Bytes{3, 128, 1})) return 43;
    return 0;
  });
  EXPECT_EQ(status, 0);
  qv_free_tls(out.data, out.capacity);
  qv_object__un_mark(head, w.ctx());
}

// A stream that would pass 4 GiB - 1 bytes is refused before any growth.
TEST(CodecStream, AStreamPastFourGiBIsRefusedUnchanged) {
  qv_buffer_t out = {};
  out.size = UINT32_MAX - 4;
  (void)qv_codec__save_failed();
  EXPECT_FALSE(qv_codec__write_bytes(&out, "123456789", 9));
  EXPECT_EQ(out.size, UINT32_MAX - 4);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(out.cursor, nullptr);
  EXPECT_TRUE(qv_codec__save_failed());
  EXPECT_FALSE(qv_codec__out_of_memory());
  EXPECT_NE(std::string(qv_codec__last_error()).find("4 GiB"), std::string::npos);
}

TEST_F(CodecValues, DeepAndCyclicGraphsAreNotWritten) {
  int64_t before = qv_tls_malloc_counter;
  uint32_t v = w.field_index(box, "v");
  // A chain deeper than the limit.
  qv_object_t *head = qv_object__create(&w.type(box));
  qv_object_t *cur = head;
  for (uint32_t i = 0; i < QV_CODEC_MAX_DEPTH + 10; i++) {
    qv_object_t *next = qv_object__create(&w.type(box));
    ASSERT_TRUE(qv_object__set_at(cur, v, reinterpret_cast<uint64_t>(next), QV_OBJECT, w.ctx()));
    qv_object__un_mark(next, w.ctx());
    cur = next;
  }
  Encoded e = encode(w, reinterpret_cast<uint64_t>(head), QV_OBJECT);
  EXPECT_FALSE(e.ok);
  EXPECT_TRUE(qv_codec__save_failed());  // the mark is kept for writers that call hooks themselves
  EXPECT_FALSE(qv_codec__save_failed());
  qv_object__un_mark(head, w.ctx());

  // A free object that holds itself.
  qv_object_t *self = qv_object__create(&w.type(box));
  ASSERT_TRUE(qv_object__set_at(self, v, reinterpret_cast<uint64_t>(self), QV_OBJECT, w.ctx()));
  EXPECT_FALSE(encode(w, reinterpret_cast<uint64_t>(self), QV_OBJECT).ok);
  // Break the cycle to free it.
  ASSERT_TRUE(qv_object__set_at(self, v, 0, QV_NULL, w.ctx()));
  qv_object__un_mark(self, w.ctx());
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

// ---------------------------------------------------------------- object graphs

// A native type whose objects hold one u64; its load hook refuses the value
// 0xdead, as a hook refuses bad input.
struct Blob {
  qv_object_t header;
  uint64_t value;
};
uint32_t g_blob_type = 0;

void blob_save(qv_object_t *self, qv_buffer_t *buf, const qv_program_t *) {
  qv_codec__write_varu64(buf, reinterpret_cast<Blob *>(self)->value);
}
qv_type_t blob_load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *) {
  uint64_t v;
  if (!qv_codec__read_varu64(buf, &v) || v == 0xdead) return QV_DECODE_FAILED;
  Blob *b = static_cast<Blob *>(qv_malloc_tls(sizeof(Blob)));
  b->header.owner = owner;
  b->header.refcount = owner == nullptr ? 1 : 0;
  b->header.type = g_blob_type;
  b->value = v;
  s->o = &b->header;
  return QV_OBJECT;
}
void blob_finalize(qv_object_t *self, qv_machine_t *) { qv_free_tls(self, sizeof(Blob)); }
bool blob_foreach(qv_object_t *, qv_object_type_foreach_slots_action_t *, qv_object_type_foreach_slots_action_t *,
                  const qv_machine_t *) {
  return true;
}

qv_object_t *new_blob(uint64_t v) {
  Blob *b = static_cast<Blob *>(qv_malloc_tls(sizeof(Blob)));
  memset(b, 0, sizeof *b);
  b->header.refcount = 1;
  b->header.type = g_blob_type;
  b->value = v;
  return &b->header;
}

class CodecGraphs : public ::testing::Test {
 protected:
  World w;
  uint32_t color, shape, circle, square, leaf, tree, blob;
  uint32_t fn_a, fn_b;

  void SetUp() override {
    w.begin();
    color = w.declare_enum("Color", {"red", "green", "blue"});
    shape = w.declare("Shape", true);
    circle = w.declare("Circle");
    square = w.declare("Square");
    w.extend(circle, shape);
    w.extend(square, shape);
    w.fields(circle, {{"r", QV_FLOAT, 0, false}});
    w.fields(square, {{"side", QV_INT, 0, false}, {"mark", QV_ANY, 0, true}});
    blob = w.declare("Blob");
    w.type(blob).is_native = 1;
    w.type(blob).object_size = sizeof(Blob);
    w.type(blob).header = {blob_foreach, blob_load, blob_save, nullptr, blob_finalize, nullptr};
    g_blob_type = blob;
    leaf = w.declare("Leaf");
    w.fields(leaf, {{"n", QV_INT, 0, false},
                    {"x", QV_FLOAT, 0, false},
                    {"t", QV_TIME, 0, false},
                    {"d", QV_DURATION, 0, true},
                    {"b", QV_BOOL, 0, false},
                    {"c", QV_CHAR, 0, true},
                    {"g", QV_GEO, 0, false},
                    {"p", QV_TI3D, 0, true},
                    {"nd", QV_NODE_LIST, 0, false},
                    {"fn", QV_FUNCTION, 0, true},
                    {"blob", QV_OBJECT, blob, true}});
    tree = w.declare("Tree");
    w.fields(tree, {{"label", QV_ANY, 0, true},
                    {"left", QV_OBJECT, tree, true},
                    {"right", QV_OBJECT, tree, true},
                    {"leaf", QV_OBJECT, leaf, false},
                    {"color", QV_ENUM, color, false},
                    {"alt", QV_ENUM, color, true},
                    {"shape", QV_OBJECT, shape, true},
                    {"note", QV_ANY, 0, false}});
    fn_a = w.function("a");
    fn_b = w.function("b", tree);
    for (const char *s : {"alpha", "beta", "gamma"}) w.sym(s);
    w.link();
    w.build_abi();
  }

  void set(qv_object_t *o, uint32_t type, const char *field, uint64_t v, uint32_t tag) {
    ASSERT_TRUE(qv_object__set_at(o, w.field_index(type, field), v, (qv_type_t)tag, w.ctx())) << field;
  }
  void set_obj(qv_object_t *o, uint32_t type, const char *field, qv_object_t *v) {
    set(o, type, field, reinterpret_cast<uint64_t>(v), QV_OBJECT);
    qv_object__un_mark(v, w.ctx());  // the field holds it now
  }

  // A random value for an any field.
  void random_any(std::mt19937_64 &rng, int depth, uint64_t &v, uint32_t &tag) {
    switch (rng() % 11) {
      case 0: tag = QV_NULL; v = 0; break;
      case 1: tag = QV_INT; v = rng(); break;
      case 2: { tag = QV_FLOAT; double d = std::ldexp((double)(int64_t)rng(), -30); memcpy(&v, &d, 8); break; }
      case 3: tag = QV_BOOL; v = rng() & 1; break;
      case 4: tag = QV_TIME; v = rng(); break;
      case 5: tag = QV_ENUM; v = color | ((rng() % 3) << 32); break;
      case 6: tag = QV_OBJECT; v = reinterpret_cast<uint64_t>(w.symbol(rng() & 1 ? "alpha" : "beta")); break;
      case 7: tag = QV_FUNCTION; v = rng() & 1 ? fn_a : fn_b; break;
      case 8: tag = QV_TF3D; v = rng(); break;
      case 9: tag = QV_OBJECT; v = reinterpret_cast<uint64_t>(random_leaf(rng)); break;
      default:
        if (depth > 0) {
          tag = QV_OBJECT;
          v = reinterpret_cast<uint64_t>(random_tree(rng, depth - 1));
        } else {
          tag = QV_CHAR;
          v = rng() & 0xff;
        }
        break;
    }
  }
  void put_any(qv_object_t *o, uint32_t type, const char *field, std::mt19937_64 &rng, int depth) {
    uint64_t v;
    uint32_t tag;
    random_any(rng, depth, v, tag);
    set(o, type, field, v, tag);
    if (tag == QV_OBJECT && !qv_object__owned_by_program(reinterpret_cast<qv_object_t *>(v)))
      qv_object__un_mark(reinterpret_cast<qv_object_t *>(v), w.ctx());
  }

  qv_object_t *random_leaf(std::mt19937_64 &rng) {
    qv_object_t *o = qv_object__create(&w.type(leaf));
    set(o, leaf, "n", rng(), QV_INT);
    double x = (double)(int64_t)rng() / 7.0;
    uint64_t xb;
    memcpy(&xb, &x, 8);
    set(o, leaf, "x", xb, QV_FLOAT);
    set(o, leaf, "t", rng() >> (rng() % 64), QV_TIME);
    if (rng() & 1) set(o, leaf, "d", (uint64_t)-(int64_t)(rng() % 1000), QV_DURATION);
    set(o, leaf, "b", rng() & 1, QV_BOOL);
    if (rng() & 1) set(o, leaf, "c", rng() & 0xff, QV_CHAR);
    set(o, leaf, "g", rng(), QV_GEO);
    if (rng() & 1) set(o, leaf, "p", rng(), QV_TI3D);
    // Any handle but 0, which names no collection (a field holding it is null).
    set(o, leaf, "nd", std::max<uint64_t>(1, rng() >> (rng() % 64)), QV_NODE_LIST);
    if (rng() & 1) set(o, leaf, "fn", rng() & 1 ? fn_a : fn_b, QV_FUNCTION);
    if (rng() & 1) set_obj(o, leaf, "blob", new_blob(rng() % 100000));
    return o;
  }

  qv_object_t *random_shape(std::mt19937_64 &rng) {
    if (rng() & 1) {
      qv_object_t *c = qv_object__create(&w.type(circle));
      set(c, circle, "r", 0x4000000000000000ull, QV_FLOAT);
      return c;
    }
    qv_object_t *s = qv_object__create(&w.type(square));
    set(s, square, "side", rng() % 50, QV_INT);
    if (rng() & 1) put_any(s, square, "mark", rng, 0);
    return s;
  }

  qv_object_t *random_tree(std::mt19937_64 &rng, int depth) {
    qv_object_t *o = qv_object__create(&w.type(tree));
    if (rng() % 3) put_any(o, tree, "label", rng, depth);
    if (depth > 0 && rng() % 2) set_obj(o, tree, "left", random_tree(rng, depth - 1));
    if (depth > 0 && rng() % 2) set_obj(o, tree, "right", random_tree(rng, depth - 1));
    set_obj(o, tree, "leaf", random_leaf(rng));
    set(o, tree, "color", color | ((rng() % 3) << 32), QV_ENUM);
    if (rng() & 1) set(o, tree, "alt", color | ((rng() % 3) << 32), QV_ENUM);
    if (rng() & 1) set_obj(o, tree, "shape", random_shape(rng));
    put_any(o, tree, "note", rng, 0);
    return o;
  }

  // Structural equality of two values of the same program.
  void expect_same(uint64_t a, qv_type_t ta, uint64_t b, qv_type_t tb, const std::string &path) {
    ASSERT_EQ(ta, tb) << path;
    if (ta != QV_OBJECT) {
      EXPECT_EQ(a, b) << path;
      return;
    }
    const qv_object_t *oa = reinterpret_cast<const qv_object_t *>(a);
    const qv_object_t *ob = reinterpret_cast<const qv_object_t *>(b);
    if (qv_object__owned_by_program(oa)) {
      EXPECT_EQ(oa, ob) << path;
      return;
    }
    ASSERT_EQ(oa->type, ob->type) << path;
    if (oa->type == blob) {
      EXPECT_EQ(reinterpret_cast<const Blob *>(oa)->value, reinterpret_cast<const Blob *>(ob)->value) << path;
      return;
    }
    const qv_program_type_t &t = w.type(oa->type);
    for (uint32_t i = 0; i < t.fields.table.size; i++) {
      qv_type_t fa, fb;
      uint64_t va = qv_object__get_offset(oa, i, &fa, &w.p);
      uint64_t vb = qv_object__get_offset(ob, i, &fb, &w.p);
      expect_same(va, fa, vb, fb, path + "." + std::to_string(i));
    }
  }

  // Every object of a decoded graph has the given owner and count.
  void expect_owned(const qv_object_t *o, const qv_block_t *owner, uint32_t refcount) {
    if (qv_object__owned_by_program(o)) return;
    EXPECT_EQ(o->owner, owner);
    EXPECT_EQ(o->refcount, refcount);
    if (o->type == blob) return;
    const qv_program_type_t &t = w.type(o->type);
    for (uint32_t i = 0; i < t.fields.table.size; i++) {
      qv_type_t tag;
      uint64_t v = qv_object__get_offset(o, i, &tag, &w.p);
      if (tag == QV_OBJECT) expect_owned(reinterpret_cast<const qv_object_t *>(v), owner, refcount);
    }
  }
};

TEST_F(CodecGraphs, RandomGraphsRoundTrip) {
  int64_t before = qv_tls_malloc_counter;
  for (uint64_t seed = 1; seed <= 150; seed++) {
    std::mt19937_64 rng(seed);
    qv_object_t *root = random_tree(rng, 4);
    Encoded e = encode(w, reinterpret_cast<uint64_t>(root), QV_OBJECT);
    ASSERT_TRUE(e.ok) << seed;

    Decoded d = decode(w, e.bytes);
    ASSERT_EQ(d.tag, QV_OBJECT) << seed << ": " << qv_codec__last_error();
    EXPECT_EQ(d.consumed, e.bytes.size());
    expect_same(reinterpret_cast<uint64_t>(root), QV_OBJECT, d.value.u, QV_OBJECT, "root");
    expect_owned(d.value.o, nullptr, 1);
    Encoded again = encode(w, d.value.u, QV_OBJECT);
    EXPECT_EQ(again.bytes, e.bytes) << seed;
    release(w, d);

    // Decoded into a block: every member belongs to it with no outside count.
    qv_block_t block{};
    block.id = 77;
    Decoded in_block = decode(w, e.bytes, &block);
    ASSERT_EQ(in_block.tag, QV_OBJECT);
    expect_owned(in_block.value.o, &block, 0);
    EXPECT_EQ(block.refcount, 0u);
    release(w, in_block);

    qv_object__un_mark(root, w.ctx());
    ASSERT_EQ(qv_tls_malloc_counter, before) << seed;
  }
}

TEST_F(CodecGraphs, TruncatedGraphRefusedWithoutLeak) {
  std::mt19937_64 rng(99);
  qv_object_t *root = random_tree(rng, 3);
  Encoded e = encode(w, reinterpret_cast<uint64_t>(root), QV_OBJECT);
  qv_object__un_mark(root, w.ctx());
  ASSERT_TRUE(e.ok);
  ASSERT_GT(e.bytes.size(), 40u);
  int64_t before = qv_tls_malloc_counter;
  qv_block_t block{};
  block.id = 5;
  for (size_t cut = 0; cut < e.bytes.size(); cut++) {
    Bytes part(e.bytes.begin(), e.bytes.begin() + (long)cut);
    Decoded d = decode(w, part, cut % 2 ? &block : nullptr);
    ASSERT_EQ(d.tag, QV_DECODE_FAILED) << "cut at " << cut;
    ASSERT_EQ(qv_tls_malloc_counter, before) << "cut at " << cut;
  }
}

TEST_F(CodecGraphs, CorruptedBytesNeverCrash) {
  std::mt19937_64 rng(7);
  qv_object_t *root = random_tree(rng, 3);
  Encoded e = encode(w, reinterpret_cast<uint64_t>(root), QV_OBJECT);
  qv_object__un_mark(root, w.ctx());
  ASSERT_TRUE(e.ok);
  int64_t before = qv_tls_malloc_counter;
  int failed = 0;
  for (int round = 0; round < 3000; round++) {
    Bytes b = e.bytes;
    int flips = 1 + (int)(rng() % 4);
    for (int i = 0; i < flips; i++) b[rng() % b.size()] = (uint8_t)rng();
    Decoded d = decode(w, b);
    ASSERT_LE(d.consumed, b.size());
    if (d.tag == QV_DECODE_FAILED) failed++;
    release(w, d);
    ASSERT_EQ(qv_tls_malloc_counter, before) << "round " << round;
  }
  EXPECT_GT(failed, 0);
}

TEST_F(CodecGraphs, AbstractFieldCarriesTypeIndex) {
  std::mt19937_64 rng(3);
  int64_t before = qv_tls_malloc_counter;
  // Tree with only its leaf and color set; its nullable fields label, left,
  // right, alt and shape are bits 0 to 4 of its one bitmap byte.
  qv_object_t *t = qv_object__create(&w.type(tree));
  set_obj(t, tree, "leaf", random_leaf(rng));
  set(t, tree, "color", color, QV_ENUM);
  Encoded base = encode(w, reinterpret_cast<uint64_t>(t), QV_OBJECT);
  ASSERT_TRUE(base.ok);
  ASSERT_EQ(base.bytes[2], 0);      // no nullable field present
  ASSERT_EQ(base.bytes.back(), 0);  // note: a tagged null

  // With a Circle in the abstract Shape field, the Circle's stored type index
  // precedes it and it comes back as a Circle.
  qv_object_t *c = qv_object__create(&w.type(circle));
  set(c, circle, "r", 0, QV_FLOAT);
  set_obj(t, tree, "shape", c);
  Encoded with_shape = encode(w, reinterpret_cast<uint64_t>(t), QV_OBJECT);
  ASSERT_TRUE(with_shape.ok);
  size_t shape_at = base.bytes.size() - 1;
  EXPECT_EQ(with_shape.bytes[2], 0x10);
  EXPECT_EQ(with_shape.bytes[shape_at], w.type(circle).abi_index);
  Decoded d = decode(w, with_shape.bytes);
  ASSERT_EQ(d.tag, QV_OBJECT);
  qv_type_t tag;
  uint64_t v = qv_object__get_offset(d.value.o, w.field_index(tree, "shape"), &tag, &w.p);
  ASSERT_EQ(tag, QV_OBJECT);
  EXPECT_EQ(reinterpret_cast<qv_object_t *>(v)->type, circle);
  release(w, d);
  qv_object__un_mark(t, w.ctx());

  // The same bytes with a Leaf where a Shape is declared: the Leaf is dropped,
  // the field stays absent and nothing leaks.
  qv_object_t *lf = random_leaf(rng);
  qv_buffer_t out = {};
  qv_codec__write_varu32(&out, w.type(leaf).abi_index);
  qv_object__save(lf, &out, &w.p);
  Bytes leaf_value(out.data, out.cursor);
  qv_free_tls(out.data, out.capacity);
  qv_object__un_mark(lf, w.ctx());
  Bytes crafted(base.bytes.begin(), base.bytes.end() - 1);
  crafted[2] = 0x10;
  crafted.insert(crafted.end(), leaf_value.begin(), leaf_value.end());
  crafted.push_back(0);
  Decoded wrong = decode(w, crafted);
  ASSERT_EQ(wrong.tag, QV_OBJECT) << qv_codec__last_error();
  qv_object__get_offset(wrong.value.o, w.field_index(tree, "shape"), &tag, &w.p);
  EXPECT_EQ(tag, QV_NULL);
  release(w, wrong);

  // The index of an enum, or of no stored type, where a Shape is declared
  // fails the whole object.
  for (uint32_t k : {w.type(color).abi_index, w.abi.type_count}) {
    Bytes bad = crafted;
    bad[shape_at] = (uint8_t)k;
    EXPECT_EQ(decode(w, bad).tag, QV_DECODE_FAILED);
  }
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

TEST_F(CodecGraphs, NativeLoadFailureFailsTheObject) {
  int64_t before = qv_tls_malloc_counter;
  std::mt19937_64 rng(11);
  qv_object_t *l = random_leaf(rng);
  set_obj(l, leaf, "blob", new_blob(0xdead));
  Encoded e = encode(w, reinterpret_cast<uint64_t>(l), QV_OBJECT);
  ASSERT_TRUE(e.ok);
  // The hook gives no reason: the type names what could not be read, never
  // the reason of an earlier failure or none at all.
  Bytes cut(e.bytes.begin(), e.bytes.begin() + 1);
  EXPECT_EQ(decode(w, cut).tag, QV_DECODE_FAILED);
  const std::string earlier = qv_codec__last_error();
  EXPECT_EQ(decode(w, e.bytes).tag, QV_DECODE_FAILED);
  EXPECT_EQ("stored Blob damaged", std::string(qv_codec__last_error())) << earlier;
  qv_object__un_mark(l, w.ctx());
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

TEST_F(CodecGraphs, NullInFieldThatIsNotNullableIsNotWritten) {
  qv_object_t *t = qv_object__create(&w.type(tree));  // leaf never set
  Encoded e = encode(w, reinterpret_cast<uint64_t>(t), QV_OBJECT);
  EXPECT_FALSE(e.ok);
  EXPECT_NE(std::string(qv_codec__last_error()).find("not nullable"), std::string::npos);
  qv_object__un_mark(t, w.ctx());
}

// ---------------------------------------------------------------- changed programs

std::string temp_path(const char *name) {
  return std::string(::testing::TempDir()) + "/codec_" + std::to_string(getpid()) + "_" + name;
}

// Version 1 of a program writes values; version 2 changes its types and
// reads them through the ABI file and the stored layouts.
TEST(CodecEvolution, ReadsValuesOfAnEarlierProgram) {
  std::string path = temp_path("abi");
  Bytes stored;
  uint32_t fn_kept_v1 = 0;
  {
    World v1;
    v1.begin();
    uint32_t color = v1.declare_enum("Color", {"red", "green", "blue"});
    uint32_t item = v1.declare("Item");
    v1.fields(item, {{"a", QV_INT, 0, false},
                     {"gone", QV_OBJECT, item, true},   // removed in v2
                     {"b", QV_FLOAT, 0, false},
                     {"c", QV_ENUM, color, false},
                     {"d", QV_INT, 0, false},           // becomes any in v2
                     {"h", QV_FUNCTION, 0, true},
                     {"k", QV_FUNCTION, 0, true}});
    fn_kept_v1 = v1.function("kept");
    uint32_t fn_dropped = v1.function("dropped");
    v1.link();
    v1.build_abi();

    qv_object_t *gone = qv_object__create(&v1.type(item));
    qv_object_t *o = qv_object__create(&v1.type(item));
    auto set = [&](qv_object_t *obj, const char *f, uint64_t v, uint32_t tag) {
      ASSERT_TRUE(qv_object__set_at(obj, v1.field_index(item, f), v, (qv_type_t)tag, v1.ctx()));
    };
    set(o, "a", (uint64_t)-5, QV_INT);
    set(o, "gone", reinterpret_cast<uint64_t>(gone), QV_OBJECT);
    qv_object__un_mark(gone, v1.ctx());
    double b = 2.25;
    uint64_t bb;
    memcpy(&bb, &b, 8);
    set(o, "b", bb, QV_FLOAT);
    set(o, "c", color | (2ull << 32), QV_ENUM);  // blue
    set(o, "d", 9, QV_INT);
    set(o, "h", fn_kept_v1, QV_FUNCTION);
    set(o, "k", fn_dropped, QV_FUNCTION);
    Encoded e = encode(v1, reinterpret_cast<uint64_t>(o), QV_OBJECT);
    ASSERT_TRUE(e.ok);
    stored = e.bytes;
    // A tagged enum value on its own as well.
    Encoded green = encode(v1, color | (1ull << 32), QV_ENUM);
    stored.insert(stored.end(), green.bytes.begin(), green.bytes.end());
    qv_object__un_mark(o, v1.ctx());
    ASSERT_TRUE(qv_abi__save_to(&v1.abi, &v1.p, path.c_str()));
  }

  World v2;
  ASSERT_TRUE(qv_abi__load_symbols_from(&v2.p, path.c_str()));
  ASSERT_EQ(qv_abi__read_types(&v2.abi, path.c_str()), (uint32_t)QV_ABI_READ_OK);
  v2.begin();
  // Enum values reordered and one added; Item's fields reordered, one
  // removed, one added (nullable), one changed to any.
  uint32_t color = v2.declare_enum("Color", {"blue", "yellow", "red", "green"});
  uint32_t item = v2.declare("Item");
  v2.fields(item, {{"added", QV_INT, 0, true},
                   {"k", QV_FUNCTION, 0, true},
                   {"d", QV_ANY, 0, false},
                   {"c", QV_ENUM, color, false},
                   {"b", QV_FLOAT, 0, false},
                   {"h", QV_FUNCTION, 0, true},
                   {"a", QV_INT, 0, false}});
  uint32_t kept = v2.function("kept");
  v2.link();
  v2.adopt_stored_layouts();

  int64_t before = qv_tls_malloc_counter;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[stored.size()]);
  memcpy(copy.get(), stored.data(), stored.size());
  qv_buffer_t in = {copy.get(), (uint32_t)stored.size(), (uint32_t)stored.size(), copy.get()};
  qv_slot_t s;
  ASSERT_EQ(qv_slot__load(&s, nullptr, &in, v2.ctx()), QV_OBJECT) << qv_codec__last_error();
  qv_object_t *o = s.o;
  EXPECT_EQ(o->type, item);
  auto get = [&](const char *f, qv_type_t *tag) { return qv_object__get_offset(o, v2.field_index(item, f), tag, &v2.p); };
  qv_type_t tag;
  EXPECT_EQ((int64_t)get("a", &tag), -5);
  EXPECT_EQ(tag, QV_INT);
  double b;
  uint64_t bb = get("b", &tag);
  memcpy(&b, &bb, 8);
  EXPECT_EQ(b, 2.25);
  uint64_t c = get("c", &tag);
  EXPECT_EQ(tag, QV_ENUM);
  EXPECT_EQ(c, color | (0ull << 32));  // blue is value 0 now
  EXPECT_EQ(get("d", &tag), 9u);
  EXPECT_EQ(tag, QV_INT);  // the any field took the stored int with its tag
  get("added", &tag);
  EXPECT_EQ(tag, QV_NULL);
  EXPECT_EQ(get("h", &tag), kept);
  EXPECT_EQ(tag, QV_FUNCTION);
  get("k", &tag);
  EXPECT_EQ(tag, QV_NULL);  // the function was removed
  EXPECT_NE(kept, 0u);

  qv_slot_t e;
  ASSERT_EQ(qv_slot__load(&e, nullptr, &in, v2.ctx()), QV_ENUM);
  EXPECT_EQ(e.u, color | (3ull << 32));  // green moved to index 3
  EXPECT_EQ(in.cursor, copy.get() + stored.size());

  // Written again, it reads back through the new layout.
  Encoded again = encode(v2, reinterpret_cast<uint64_t>(o), QV_OBJECT);
  ASSERT_TRUE(again.ok);
  Decoded d = decode(v2, again.bytes);
  ASSERT_EQ(d.tag, QV_OBJECT);
  EXPECT_EQ(qv_object__get_offset(d.value.o, v2.field_index(item, "a"), &tag, &v2.p), (uint64_t)-5);
  release(v2, d);
  qv_object__un_mark(o, v2.ctx());
  EXPECT_EQ(qv_tls_malloc_counter, before);
  unlink(path.c_str());
}

// An object read from a stored block with values the current type no
// longer has is written back to the store as the record it was read from
// while it is unchanged, and with the current layout once it changed; other
// writers (files, HTTP bodies, copies) and values read from elsewhere always
// use the current layout.
TEST(CodecEvolution, UnchangedObjectsOfTheStoreKeepTheirRecord) {
  std::string path = temp_path("abi");
  Bytes stored;
  {
    World v1;
    v1.begin();
    uint32_t item = v1.declare("Item");
    v1.fields(item, {{"a", QV_INT, 0, false}, {"gone", QV_INT, 0, true}, {"b", QV_FLOAT, 0, false}});
    v1.link();
    v1.build_abi();
    qv_object_t *o = qv_object__create(&v1.type(item));
    ASSERT_TRUE(qv_object__set_at(o, v1.field_index(item, "a"), 7, QV_INT, v1.ctx()));
    ASSERT_TRUE(qv_object__set_at(o, v1.field_index(item, "gone"), 99, QV_INT, v1.ctx()));
    Encoded e = encode(v1, reinterpret_cast<uint64_t>(o), QV_OBJECT);
    ASSERT_TRUE(e.ok);
    stored = e.bytes;
    qv_object__un_mark(o, v1.ctx());
    ASSERT_TRUE(qv_abi__save_to(&v1.abi, &v1.p, path.c_str()));
  }
  World v2;
  ASSERT_TRUE(qv_abi__load_symbols_from(&v2.p, path.c_str()));
  ASSERT_EQ(qv_abi__read_types(&v2.abi, path.c_str()), (uint32_t)QV_ABI_READ_OK);
  v2.begin();
  uint32_t item = v2.declare("Item");
  v2.fields(item, {{"a", QV_INT, 0, false}, {"b", QV_FLOAT, 0, false}});
  v2.link();
  v2.adopt_stored_layouts();
  const uint64_t kept_before = qv_stored_kept__count();

  qv_block_t *block = qv_block__new(0);
  block->id = 42;  // a block of the store
  auto load = [&](qv_block_t *owner) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[stored.size()]);
    memcpy(copy.get(), stored.data(), stored.size());
    qv_buffer_t in = {copy.get(), (uint32_t)stored.size(), (uint32_t)stored.size(), copy.get()};
    qv_slot_t s;
    EXPECT_EQ(qv_slot__load(&s, owner, &in, v2.ctx()), QV_OBJECT) << qv_codec__last_error();
    return s.o;
  };
  auto store_write = [&](qv_object_t *o) {
    const bool was = qv_stored_kept__writing(true);
    Encoded e = encode(v2, reinterpret_cast<uint64_t>(o), QV_OBJECT);
    qv_stored_kept__writing(was);
    EXPECT_TRUE(e.ok);
    return e.bytes;
  };
  auto drop = [&](qv_object_t *o) { qv_object__finalize(o, v2.ctx()); };
  (void)qv_stored_drops__take();

  qv_object_t *o = load(block);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(qv_stored_kept__count(), kept_before + 1);
  const Bytes current = encode(v2, reinterpret_cast<uint64_t>(o), QV_OBJECT).bytes;
  EXPECT_NE(current, stored);
  EXPECT_EQ(current, encode(v2, reinterpret_cast<uint64_t>(o), QV_OBJECT).bytes) << "not a write to the store";
  EXPECT_EQ(store_write(o), stored) << "unchanged: the record it was read from";
  EXPECT_EQ(store_write(o), stored);
  // Changed and changed back before the store is written: still unchanged.
  ASSERT_TRUE(qv_object__set_at(o, v2.field_index(item, "a"), 8, QV_INT, v2.ctx()));
  ASSERT_TRUE(qv_object__set_at(o, v2.field_index(item, "a"), 7, QV_INT, v2.ctx()));
  EXPECT_EQ(store_write(o), stored);
  // Changed when the store is written: the current layout, and its record is
  // forgotten (changed back afterwards, it stays in the current layout).
  ASSERT_TRUE(qv_object__set_at(o, v2.field_index(item, "a"), 8, QV_INT, v2.ctx()));
  const Bytes changed = store_write(o);
  EXPECT_EQ(changed, encode(v2, reinterpret_cast<uint64_t>(o), QV_OBJECT).bytes);
  EXPECT_EQ(qv_stored_kept__count(), kept_before);
  ASSERT_TRUE(qv_object__set_at(o, v2.field_index(item, "a"), 7, QV_INT, v2.ctx()));
  EXPECT_EQ(store_write(o), current);
  drop(o);

  // A freed object takes its record with it.
  o = load(block);
  EXPECT_EQ(qv_stored_kept__count(), kept_before + 1);
  drop(o);
  EXPECT_EQ(qv_stored_kept__count(), kept_before);
  // Values read from elsewhere than a stored block keep nothing.
  qv_block_t *outside = qv_block__new(0);
  for (qv_block_t *owner : {(qv_block_t *)nullptr, outside}) {
    o = load(owner);
    EXPECT_EQ(qv_stored_kept__count(), kept_before);
    EXPECT_EQ(store_write(o), current);
    if (owner == nullptr)
      qv_object__un_mark(o, v2.ctx());
    else
      drop(o);
  }
  (void)qv_stored_drops__take();
  qv_block__free(block, v2.ctx());
  qv_block__free(outside, v2.ctx());
  unlink(path.c_str());
}

// A field that changed to an object type (not nullable) reads as null: the
// object then has no binary form of its own, but while unchanged it is
// written back to the store as its record, so that the collection or Array
// around it can still be written.
TEST(CodecEvolution, UnchangedObjectsWithFieldsLeftNullKeepTheirRecord) {
  std::string path = temp_path("abi_null");
  Bytes stored;
  {
    World v1;
    v1.begin();
    uint32_t pt = v1.declare("Pt");
    v1.fields(pt, {{"x", QV_INT, 0, false}});
    uint32_t item = v1.declare("Item");
    v1.fields(item, {{"a", QV_INT, 0, false}, {"p", QV_INT, 0, false}});
    v1.link();
    v1.build_abi();
    qv_object_t *o = qv_object__create(&v1.type(item));
    for (const char *f : {"a", "p"})
      ASSERT_TRUE(qv_object__set_at(o, v1.field_index(item, f), 7, QV_INT, v1.ctx()));
    Encoded e = encode(v1, reinterpret_cast<uint64_t>(o), QV_OBJECT);
    ASSERT_TRUE(e.ok);
    stored = e.bytes;
    qv_object__un_mark(o, v1.ctx());
    ASSERT_TRUE(qv_abi__save_to(&v1.abi, &v1.p, path.c_str()));
  }
  World v2;
  ASSERT_TRUE(qv_abi__load_symbols_from(&v2.p, path.c_str()));
  ASSERT_EQ(qv_abi__read_types(&v2.abi, path.c_str()), (uint32_t)QV_ABI_READ_OK);
  v2.begin();
  uint32_t pt = v2.declare("Pt");
  v2.fields(pt, {{"x", QV_INT, 0, false}});
  uint32_t item = v2.declare("Item");
  v2.fields(item, {{"a", QV_INT, 0, false}, {"p", QV_OBJECT, pt, false}});
  v2.link();
  v2.adopt_stored_layouts();
  const uint64_t kept_before = qv_stored_kept__count();
  (void)qv_stored_drops__take();

  qv_block_t *block = qv_block__new(0);
  block->id = 43;  // a block of the store
  std::unique_ptr<uint8_t[]> copy(new uint8_t[stored.size()]);
  memcpy(copy.get(), stored.data(), stored.size());
  qv_buffer_t in = {copy.get(), (uint32_t)stored.size(), (uint32_t)stored.size(), copy.get()};
  qv_slot_t s;
  ASSERT_EQ(qv_slot__load(&s, block, &in, v2.ctx()), QV_OBJECT) << qv_codec__last_error();
  qv_object_t *o = s.o;
  auto store_write = [&]() {
    const bool was = qv_stored_kept__writing(true);
    Encoded e = encode(v2, reinterpret_cast<uint64_t>(o), QV_OBJECT);
    qv_stored_kept__writing(was);
    return e;
  };

  EXPECT_EQ(qv_stored_kept__count(), kept_before + 1);
  Encoded unchanged = store_write();
  ASSERT_TRUE(unchanged.ok) << qv_codec__last_error();
  EXPECT_EQ(unchanged.bytes, stored) << "unchanged: the record it was read from";
  // Changed, it is written as the program declares it, which a field left
  // null does not allow.
  ASSERT_TRUE(qv_object__set_at(o, v2.field_index(item, "a"), 8, QV_INT, v2.ctx()));
  EXPECT_FALSE(store_write().ok);
  EXPECT_EQ(std::string(qv_codec__last_error()), "null object in a field that is not nullable");
  EXPECT_EQ(qv_stored_kept__count(), kept_before);
  qv_object__finalize(o, v2.ctx());
  (void)qv_stored_drops__take();
  qv_block__free(block, v2.ctx());
  unlink(path.c_str());
}

}  // namespace

// ---------------------------------------------------------------- nesting limit

// A record whose fields hold chains, written as the root record and the
// blocks write their objects: the record itself at no depth, its values one
// level down.
class CodecDepth : public ::testing::Test {
 protected:
  World w;
  uint32_t link = 0, holder = 0;

  void SetUp() override {
    w.begin();
    link = w.declare("Link");
    holder = w.declare("Holder");
    w.fields(link, {{"n", QV_INT, 0, false}, {"next", QV_OBJECT, link, true}});
    w.fields(holder, {{"first", QV_OBJECT, link, true},
                      {"mid", QV_ANY, 0, true},
                      {"after", QV_INT, 0, false},
                      {"last", QV_OBJECT, link, true}});
    w.link();
    w.build_abi();
  }

  void set(qv_object_t *o, uint32_t type, const char *field, uint64_t v, uint32_t tag) {
    ASSERT_TRUE(qv_object__set_at(o, w.field_index(type, field), v, (qv_type_t)tag, w.ctx())) << field;
  }
  void set_obj(qv_object_t *o, uint32_t type, const char *field, qv_object_t *v) {
    set(o, type, field, reinterpret_cast<uint64_t>(v), QV_OBJECT);
    qv_object__un_mark(v, w.ctx());
  }
  qv_object_t *chain(uint32_t length) {
    qv_object_t *head = qv_object__create(&w.type(link));
    qv_object_t *cur = head;
    for (uint32_t i = 1; i < length; i++) {
      qv_object_t *x = qv_object__create(&w.type(link));
      set(x, link, "n", i, QV_INT);
      set_obj(cur, link, "next", x);
      cur = x;
    }
    return head;
  }
  // Length of the chain in `field` of a Holder; its n values are checked.
  uint32_t length_of(const qv_object_t *h, const char *field) {
    qv_type_t tag = 0;
    uint64_t v = qv_object__get_offset(h, w.field_index(holder, field), &tag, &w.p);
    uint32_t n = 0;
    while (tag == QV_OBJECT && v != 0) {
      const qv_object_t *o = reinterpret_cast<const qv_object_t *>(v);
      qv_type_t ntag = 0;
      EXPECT_EQ(qv_object__get_offset(o, w.field_index(link, "n"), &ntag, &w.p), n);
      n++;
      v = qv_object__get_offset(o, w.field_index(link, "next"), &tag, &w.p);
    }
    return n;
  }
  Bytes save_record(qv_object_t *h, bool *ok) {
    qv_buffer_t out = {};
    (void)qv_codec__save_failed();
    qv_object__save(h, &out, &w.p);
    *ok = !qv_codec__save_failed();
    Bytes b(out.data, out.cursor);
    qv_free_tls(out.data, out.capacity);
    return b;
  }
  qv_object_t *load_record(const Bytes &bytes) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
    memcpy(copy.get(), bytes.data(), bytes.size());
    qv_buffer_t in = {copy.get(), (uint32_t)bytes.size(), (uint32_t)bytes.size(), copy.get()};
    qv_slot_t s;
    s.u = 0;
    const qv_abi_type_t *stored = &w.abi.types[w.type(holder).abi_index];
    if (qv_object__load(&s, nullptr, stored, &in, w.ctx()) != QV_OBJECT) return nullptr;
    EXPECT_EQ(in.cursor, copy.get() + bytes.size());
    return s.o;
  }
};

// Whatever the writer accepts the reader reads back: chains right at the
// limit in a typed field, in an any field and as a lone value; one object
// more is refused by the writer.
TEST_F(CodecDepth, WriterAndReaderAgreeAtTheLimit) {
  int64_t before = qv_tls_malloc_counter;
  struct Case {
    const char *field;
    uint32_t length;
    bool written;
  };
  const Case cases[] = {
      {"first", 1, true},
      {"first", QV_CODEC_MAX_DEPTH, true},
      {"mid", QV_CODEC_MAX_DEPTH, true},
      {"last", QV_CODEC_MAX_DEPTH, true},
      {"first", QV_CODEC_MAX_DEPTH + 1, false},
      {"mid", QV_CODEC_MAX_DEPTH + 1, false},
      {"last", 50000, false},
  };
  for (const Case &c : cases) {
    qv_object_t *h = qv_object__create(&w.type(holder));
    set(h, holder, "after", 42, QV_INT);
    set_obj(h, holder, c.field, chain(c.length));
    bool ok = false;
    Bytes bytes = save_record(h, &ok);
    EXPECT_EQ(ok, c.written) << c.field << " " << c.length;
    if (c.written) {
      qv_object_t *back = load_record(bytes);
      ASSERT_NE(back, nullptr) << qv_codec__last_error();
      EXPECT_EQ(length_of(back, c.field), c.length);
      qv_type_t tag = 0;
      EXPECT_EQ(qv_object__get_offset(back, w.field_index(holder, "after"), &tag, &w.p), 42u);
      qv_object__un_mark(back, w.ctx());
    }
    qv_object__un_mark(h, w.ctx());
  }
  // A lone value is one level down already, as in a record's field.
  for (uint32_t length : {QV_CODEC_MAX_DEPTH, QV_CODEC_MAX_DEPTH + 1}) {
    qv_object_t *head = chain(length);
    Encoded e = encode(w, reinterpret_cast<uint64_t>(head), QV_OBJECT);
    (void)qv_codec__save_failed();
    EXPECT_EQ(e.ok, length <= QV_CODEC_MAX_DEPTH) << length;
    if (e.ok) {
      Decoded d = decode(w, e.bytes);
      ASSERT_EQ(d.tag, QV_OBJECT) << qv_codec__last_error();
      EXPECT_EQ(d.consumed, e.bytes.size());
      release(w, d);
    }
    qv_object__un_mark(head, w.ctx());
  }
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

// Earlier writers left out an object field at the limit instead of failing;
// a record so written reads back with that chain cut where it was written and
// every other field whole.
TEST_F(CodecDepth, RecordOfAnEarlierWriterReadsBackCut) {
  int64_t before = qv_tls_malloc_counter;
  qv_object_t *h = qv_object__create(&w.type(holder));
  set_obj(h, holder, "first", chain(QV_CODEC_MAX_DEPTH + 23));
  set(h, holder, "mid", 7, QV_INT);
  set(h, holder, "after", 42, QV_INT);
  set_obj(h, holder, "last", chain(2));
  bool ok = true;
  Bytes bytes = save_record(h, &ok);  // the bytes such a writer kept
  EXPECT_FALSE(ok);
  qv_object_t *back = load_record(bytes);
  ASSERT_NE(back, nullptr) << qv_codec__last_error();
  EXPECT_EQ(length_of(back, "first"), QV_CODEC_MAX_DEPTH);
  qv_type_t tag = 0;
  EXPECT_EQ(qv_object__get_offset(back, w.field_index(holder, "mid"), &tag, &w.p), 7u);
  EXPECT_EQ(tag, QV_INT);
  EXPECT_EQ(qv_object__get_offset(back, w.field_index(holder, "after"), &tag, &w.p), 42u);
  EXPECT_EQ(length_of(back, "last"), 2u);
  // What is read now is written whole.
  Bytes again = save_record(back, &ok);
  EXPECT_TRUE(ok);
  qv_object__un_mark(back, w.ctx());
  qv_object__un_mark(h, w.ctx());
  EXPECT_EQ(qv_tls_malloc_counter, before);
}
