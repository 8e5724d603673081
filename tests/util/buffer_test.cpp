// Buffer: its text forms, padding, bounds, growth (also appended to itself
// and near 4 GiB), its stored form and its JSON form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/std_types.h"
#include "tests/support/std_world.h"

extern "C" {
// Drives the util.Buffer natives one by one and checks the bytes, errors and capacities they leave
// behind. SetUp makes a new Buffer for each test, and the helpers pass it as the receiver through
// Direct, which then holds the result, code and message of the last call. Most checks read the
// object's memory directly through raw() and text() instead of asking the natives. The later tests
// write and reload the stored form, print the JSON form, and run a compiled function that uses
// Buffer from the language.
void qv_util_Buffer__new(qv_machine_t *);
void qv_util_Buffer__add(qv_machine_t *);
void qv_util_Buffer__addAndPad(qv_machine_t *);
void qv_util_Buffer__get(qv_machine_t *);
void qv_util_Buffer__size(qv_machine_t *);
void qv_util_Buffer__clear(qv_machine_t *);
void qv_util_Buffer__toString(qv_machine_t *);
void qv_util_Buffer__save(qv_object_t *, qv_buffer_t *, const qv_program_t *);
qv_type_t qv_util_Buffer__load(qv_slot_t *, qv_block_t *, qv_buffer_t *, const qv_machine_t *);
}

namespace {

using namespace qv_test;

// built() yields "x=", then 42 filled with '_' to five characters, then the word for true:
// x=42___true.
const char kProject[] =
    "use util;\n"
    "fn built(): String {\n"
    "  var b = Buffer::new();\n"
    "  b.add(\"x=\");\n"
    "  b.addAndPad(42, 5, '_');\n"
    "  b.add(true);\n"
    "  return b.toString();\n"
    "}\n"
    "fn main() { }\n";

// Mirrors the memory of a Buffer object: the header comes first, so a qv_object_t pointer can be
// cast to reach the bytes. It has to match the layout the natives use, or raw() would read the
// wrong fields.
struct buffer_object {
  qv_object_t header;
  qv_buffer_t bytes;
};

class BufferTest : public ::testing::Test {
 protected:
  StdWorld &w = StdWorld::get(kProject);
  Direct d{w};
  qv_object_t *b = nullptr;

  void SetUp() override {
    ASSERT_EQ(w.error, "") << "the test program did not build";
    d.call(qv_util_Buffer__new, {});
    b = d.obj();
    // The fixture takes its own reference before release() lets go of the call's result; in the
    // other order b could be left pointing at a freed object.
    qv_object__mark(b);
    d.release();
  }
  void TearDown() override {
    d.release();
    qv_object__un_mark(b, d.m);
  }
  buffer_object *raw() const { return reinterpret_cast<buffer_object *>(b); }
  // Built from pointer and length, so zero bytes survive and no terminator is needed.
  std::string text() const { return std::string((const char *)raw()->bytes.data, raw()->bytes.size); }
  void add(Val v) { d.call(qv_util_Buffer__add, {v}, Obj(b)); }
  void add_str(const std::string &s) {
    qv_object_t *o = qv_core_string__create_from(s.data(), s.size());
    add(Obj(o));
    // create_from hands its caller a reference, which is dropped here once the call is over.
    qv_object__un_mark(o, d.m);
  }
  // The cast through uint8_t keeps fill characters above 127 from being sign-extended.
  void pad(Val v, int64_t max, char c) { d.call(qv_util_Buffer__addAndPad, {v, Int(max), Char((uint8_t)c)}, Obj(b)); }
  std::vector<uint8_t> saved() {
    qv_buffer_t out{};
    qv_util_Buffer__save(b, &out, &w.p);
    // The cursor stands behind the last byte written, so the range from data to cursor is the
    // whole stored form.
    std::vector<uint8_t> bytes(out.data, out.cursor);
    qv_free_tls(out.data, out.capacity);
    return bytes;
  }
};

TEST_F(BufferTest, StartsEmptyWithRoomFor32) {
  EXPECT_EQ(raw()->bytes.size, 0u);
  EXPECT_EQ(raw()->bytes.capacity, 32u);
  EXPECT_EQ(b->type, qv_util_Buffer);
}

TEST_F(BufferTest, TextForms) {
  add(Int(12));
  add(Float(0.5));
  add_str("ab");
  // Nothing separates the parts: 12 followed by 0.5 reads as 120.5.
  EXPECT_EQ(text(), "120.5ab");
  add(Null());
  add(Bool(false));
  add(Char('Z'));
  add(Float(2e10));
  EXPECT_EQ(text(), "120.5abnullfalseZ2.0E10");
  d.call(qv_util_Buffer__size, {}, Obj(b));
  EXPECT_EQ(d.result.tag, QV_INT);
  // 7 characters from before, then 4 for null, 5 for false, 1 for Z and 6 for 2.0E10 make 23.
  EXPECT_EQ(d.result.v, 23u);
  d.call(qv_util_Buffer__toString, {}, Obj(b));
  EXPECT_EQ(d.str(), text());
}

TEST_F(BufferTest, Padding) {
  const auto str = [&](const char *s) { return qv_core_string__create_from(s, strlen(s)); };
  qv_object_t *ab = str("ab"), *abcdef = str("abcdef");
  // The number is the exact width of the added piece: shorter text is filled on the right, longer
  // text is cut, and 0 adds nothing. A negative width is an error that leaves the text alone.
  pad(Obj(ab), 5, '.');
  EXPECT_EQ(text(), "ab...");
  pad(Obj(abcdef), 3, '.');
  EXPECT_EQ(text(), "ab...abc");
  pad(Int(7), 0, '.');
  EXPECT_EQ(text(), "ab...abc");
  pad(Float(1.25), 6, ' ');
  EXPECT_EQ(text(), "ab...abc1.25  ");
  pad(Int(7), -1, '.');
  EXPECT_EQ(d.code, (uint32_t)QV_ERROR_WRONG_PARAMS);
  EXPECT_EQ(text(), "ab...abc1.25  ");
  qv_object__un_mark(ab, d.m);
  qv_object__un_mark(abcdef, d.m);
}

TEST_F(BufferTest, GetAndBounds) {
  add_str("a\xe9z");
  d.call(qv_util_Buffer__get, {Int(1)}, Obj(b));
  EXPECT_EQ(d.result.tag, QV_CHAR);
  // 0xe9 comes back as 233, an unsigned byte, not as a negative char.
  EXPECT_EQ(d.result.v, 233u);
  // The text has 3 bytes, so 3 is the first index past the end.
  for (int64_t i : {-1, 3}) {
    d.call(qv_util_Buffer__get, {Int(i)}, Obj(b));
    EXPECT_EQ(d.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
    EXPECT_EQ(d.message, "out of bounds");
  }
}

TEST_F(BufferTest, ClearKeepsTheBlock) {
  add_str(std::string(100, 'q'));
  const uint32_t capacity = raw()->bytes.capacity;
  const uint8_t *block = raw()->bytes.data;
  d.call(qv_util_Buffer__clear, {}, Obj(b));
  EXPECT_EQ(raw()->bytes.size, 0u);
  EXPECT_EQ(raw()->bytes.capacity, capacity);
  add_str("again");
  // Five bytes fit the block kept by clear, so the same address shows that nothing was allocated
  // anew.
  EXPECT_EQ(raw()->bytes.data, block);
  EXPECT_EQ(text(), "again");
}

TEST_F(BufferTest, AddedToItself) {
  add_str("0123456789");
  add(Obj(b));
  EXPECT_EQ(text(), "01234567890123456789");
  add(Obj(b));  // grows past 32 bytes while copying itself
  EXPECT_EQ(text(), "0123456789012345678901234567890123456789");
  // The Buffer holds 40 bytes at this point, so a width of 45 appends all of them and five dashes.
  pad(Obj(b), 45, '-');
  EXPECT_EQ(text().substr(40), std::string("0123456789012345678901234567890123456789") + "-----");
}

// Near 4 GiB an append fails with an error and leaves the Buffer as it was
// (the size is set by hand: nothing that large is allocated).
TEST_F(BufferTest, NearFourGiBFailsCleanly) {
  add_str("abc");
  buffer_object *r = raw();
  const uint32_t real = r->bytes.size;
  // Adding 4 gives 4294967294, which still fits in 32 bits, yet the append is refused: the limit
  // takes effect before the sum could wrap.
  r->bytes.size = UINT32_MAX - 5;
  add_str("abcd");
  EXPECT_EQ(d.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(d.message, "Buffer would grow beyond 4 GiB");
  pad(Int(1), 100, ' ');
  EXPECT_EQ(d.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(r->bytes.size, UINT32_MAX - 5);
  // The true size must be back before text() reads the bytes. In 32 bits, 3 + UINT32_MAX would
  // wrap to 2, so this width also tests the sum itself.
  r->bytes.size = real;
  pad(Int(1), (int64_t)UINT32_MAX, ' ');
  EXPECT_EQ(d.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(text(), "abc");
}

TEST_F(BufferTest, StoredForm) {
  // An empty Buffer is stored as its length alone, one zero byte.
  EXPECT_EQ(saved(), std::vector<uint8_t>{0});
  std::vector<uint8_t> empty = saved();
  qv_buffer_t in = {empty.data(), (uint32_t)empty.size(), 0, empty.data()};
  qv_slot_t s{};
  ASSERT_EQ(qv_util_Buffer__load(&s, nullptr, &in, d.m), QV_OBJECT);
  EXPECT_EQ(reinterpret_cast<buffer_object *>(s.o)->bytes.size, 0u);
  EXPECT_EQ(reinterpret_cast<buffer_object *>(s.o)->bytes.capacity, 4u);
  qv_object__un_mark(s.o, d.m);

  add_str(std::string(200, 'x') + "\n\"end");
  std::vector<uint8_t> full = saved();
  // The 200 x's and 5 further characters follow a length that takes two bytes.
  EXPECT_EQ(full.size(), 2u + 205u);
  qv_buffer_t in2 = {full.data(), (uint32_t)full.size(), 0, full.data()};
  ASSERT_EQ(qv_util_Buffer__load(&s, nullptr, &in2, d.m), QV_OBJECT);
  const buffer_object *back = reinterpret_cast<buffer_object *>(s.o);
  EXPECT_EQ(std::string((const char *)back->bytes.data, back->bytes.size), text());
  EXPECT_EQ(back->bytes.capacity, 256u);
  // Loading must stop right behind its own bytes, since a following value would be read from
  // there.
  EXPECT_EQ(in2.cursor, full.data() + full.size());
  qv_object__un_mark(s.o, d.m);

  // Fewer bytes than the length says; a length near 4 GiB.
  qv_buffer_t cut = {full.data(), (uint32_t)full.size() - 1, 0, full.data()};
  EXPECT_EQ(qv_util_Buffer__load(&s, nullptr, &cut, d.m), QV_DECODE_FAILED);
  uint8_t huge[] = {0xff, 0xff, 0xff, 0xff, 0x0f, 'a'};
  qv_buffer_t in3 = {huge, sizeof huge, 0, huge};
  EXPECT_EQ(qv_util_Buffer__load(&s, nullptr, &in3, d.m), QV_DECODE_FAILED);
}

// The JSON form is a JSON string: quotes and control bytes are escaped.
TEST_F(BufferTest, JsonFormIsEscaped) {
  add_str("a\"b\\\n\x01");
  EXPECT_EQ(d.json(Obj(b)), "\"a\\\"b\\\\\\n\\u0001\"");
}

TEST_F(BufferTest, InTheLanguage) {
  TestStore st;
  Call c(w, st, "project::built");
  ASSERT_TRUE(c.ok()) << c.json;
  EXPECT_EQ(c.json, "\"x=42___true\"");
}

}  // namespace
