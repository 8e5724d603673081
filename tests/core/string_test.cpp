// Layout, creation and hashing of core Strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv/memory.h"
#include "qv/string.h"

namespace {

// Checks the memory layout of core Strings and the functions that create, hash and compare them,
// working on the raw objects without a VM. A small owner frees each created String at the end of
// its scope, and a fixture installs a known type id while its tests run. Tests of plain byte
// comparison, symbol ids and the size limit need neither.
struct StringRef {
  qv_object_t *o;
  explicit StringRef(qv_object_t *obj) : o(obj) {}
  // Frees the memory directly and ignores the reference count. The size is worked out from the
  // length, so a test must not change the length of a String it holds here.
  ~StringRef() { qv_free_tls(o, qv_core_string__alloc_size(s()->length)); }
  qv_core_string_t *s() const { return (qv_core_string_t *)(void *)o; }
};

// The String type id is a global variable. It is saved when the fixture is constructed, before
// SetUp replaces it, and put back so that other tests in the process see the old value.
struct StringTypeId : ::testing::Test {
  uint32_t saved = qv_core_String;
  void SetUp() override { qv_core_String = 22; }
  void TearDown() override { qv_core_String = saved; }
};

TEST_F(StringTypeId, CreateFromCopiesBytesAndCountsMemory) {
  int64_t before = qv_tls_malloc_counter;
  const char text[] = "hello";
  StringRef r(qv_core_string__create_from(text, 5));
  // 33 is the 32 bytes in front of the text plus one for the terminator, so "hello" takes 38.
  EXPECT_EQ(qv_tls_malloc_counter, before + 5 + 33);
  EXPECT_EQ(r.o->owner, nullptr);
  EXPECT_EQ(r.o->refcount, 1u);
  EXPECT_EQ(r.o->type, 22u);
  EXPECT_TRUE(qv_core_string__is(r.o));
  EXPECT_EQ(r.s()->length, 5u);
  EXPECT_EQ(r.s()->hash, 0u);
  EXPECT_STREQ(r.s()->bytes, "hello");
  EXPECT_NE((const void *)r.s()->bytes, (const void *)text);
  EXPECT_EQ(offsetof(qv_core_string_t, length), 16u);
  EXPECT_EQ(offsetof(qv_core_string_t, hash), 24u);
  EXPECT_EQ(offsetof(qv_core_string_t, bytes), 32u);
}

TEST_F(StringTypeId, EmptyAndEmbeddedZeroBytes) {
  // A null pointer is accepted when the length is 0.
  StringRef e(qv_core_string__create_from(nullptr, 0));
  EXPECT_EQ(e.s()->length, 0u);
  EXPECT_EQ(e.s()->bytes[0], 0);
  StringRef z(qv_core_string__create_from("a\0b", 3));
  EXPECT_EQ(z.s()->length, 3u);
  // Compares four bytes to include the terminator; a C string comparison would stop at the
  // embedded zero.
  EXPECT_EQ(memcmp(z.s()->bytes, "a\0b\0", 4), 0);
}

TEST_F(StringTypeId, CreateFrom2Concatenates) {
  StringRef r(qv_core_string__create_from2("abc", 3, "de", 2));
  EXPECT_EQ(r.s()->length, 5u);
  EXPECT_STREQ(r.s()->bytes, "abcde");
  EXPECT_EQ(r.o->refcount, 1u);
  // Either part may be null if its length is 0.
  StringRef left(qv_core_string__create_from2("abc", 3, nullptr, 0));
  EXPECT_STREQ(left.s()->bytes, "abc");
  StringRef right(qv_core_string__create_from2(nullptr, 0, "xy", 2));
  EXPECT_STREQ(right.s()->bytes, "xy");
}

TEST_F(StringTypeId, HashIsFnv1WithSignExtendedBytesAndIsCached) {
  StringRef a(qv_core_string__create_from("a", 1));
  // FNV-1 64 of "a": (basis * prime) ^ 'a'
  EXPECT_EQ(qv_core_string__hash(a.o), 0xaf63bd4c8601b7beull);
  // The first call stores its result in the object.
  EXPECT_EQ(a.s()->hash, 0xaf63bd4c8601b7beull);
  // Bytes below 0x80 hash the same with or without sign extension, so a high byte is needed to
  // tell them apart. Here 0x80 widens to 0xffffffffffffff80 and changes the upper 56 bits too.
  StringRef hi(qv_core_string__create_from("\x80", 1));
  uint64_t unsigned_variant = (0xcbf29ce484222325ull * 0x100000001b3ull) ^ 0x80ull;
  uint64_t signed_variant = (0xcbf29ce484222325ull * 0x100000001b3ull) ^ 0xffffffffffffff80ull;
  EXPECT_EQ(qv_core_string__hash(hi.o), signed_variant);
  EXPECT_NE(qv_core_string__hash(hi.o), unsigned_variant);
  // a cached value is trusted
  a.s()->hash = 42;
  EXPECT_EQ(qv_core_string__hash(a.o), 42u);
}

TEST_F(StringTypeId, EqualsByContent) {
  StringRef a(qv_core_string__create_from("same", 4));
  StringRef b(qv_core_string__create_from("same", 4));
  // Same length with a difference in the last byte; the next one is a shorter prefix.
  StringRef c(qv_core_string__create_from("samf", 4));
  StringRef d(qv_core_string__create_from("sam", 3));
  EXPECT_TRUE(qv_core_string__equals(a.o, b.o));
  EXPECT_EQ(a.s()->hash, b.s()->hash);
  EXPECT_FALSE(qv_core_string__equals(a.o, c.o));
  EXPECT_FALSE(qv_core_string__equals(a.o, d.o));
  EXPECT_TRUE(qv_core_string__equals(a.o, a.o));
}

// Byte ranges of every length up to 40, equal and differing in one byte at
// each position (the first, a middle, the last of the word reads alike),
// read from buffers that hold only those bytes.
TEST(String, SameBytesAtEveryLengthAndPosition) {
  for (uint32_t n = 0; n <= 40; n++) {
    std::vector<char> a(n), b(n);
    for (uint32_t i = 0; i < n; i++) a[i] = b[i] = (char)('a' + i % 26);
    EXPECT_TRUE(qv_core_string__same_bytes(a.data(), b.data(), n)) << n;
    for (uint32_t at = 0; at < n; at++) {
      // Flips one bit of one byte. The same operation below restores it, so exactly one position
      // differs at a time.
      b[at] ^= 0x20;
      EXPECT_FALSE(qv_core_string__same_bytes(a.data(), b.data(), n)) << n << " at " << at;
      b[at] ^= 0x20;
    }
  }
}

TEST(String, SymbolIdFollowsTheNul) {
  // 32 bytes of fields, four for "abc" and its terminator and four for the id make 40, which fits
  // in 48. The alignment suits the 8-byte fields.
  alignas(8) uint8_t record[48] = {};
  qv_core_string_t *s = (qv_core_string_t *)(void *)record;
  s->length = 3;
  memcpy(s->bytes, "abc", 4);
  // Lowest byte first, so these bytes read as 0x12345678.
  const uint8_t id[4] = {0x78, 0x56, 0x34, 0x12};
  memcpy(s->bytes + 4, id, 4);  // unaligned, right after the NUL
  EXPECT_EQ(qv_core_string__symbol_id(&s->header), 0x12345678u);
}

TEST(String, LengthOf4GiBEndsTheProcess) {
  // 1 + 4294967295 is 2^32. The second buffer is far shorter than claimed, so the process must end
  // before anything is copied. gtest runs the call in a child process and looks for the message in
  // its error output.
  EXPECT_DEATH(qv_core_string__create_from2("a", 1, "b", (uint64_t)UINT32_MAX), "out of memory");
}

}  // namespace
