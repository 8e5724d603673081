// The natives of String, its stored form and its JSON form.
#include <gtest/gtest.h>

#include "core_fixture.h"

using namespace core_test;

namespace {

// Runs the String natives through a test VM and checks their results, error codes and reference
// counts, then does the same for the JSON, save, load and create hooks. Strings made by the
// fixture are kept alive in one list until teardown, so tests can pass them as receivers and
// arguments without releasing them. The typed helpers make a call, check that it succeeded with
// the expected tag, and give the result up before returning a plain C++ value. Tests of failing
// calls use the VM directly, because the helpers treat an error code as a test failure.
class StringNatives : public ::testing::Test {
 protected:
  Program P;
  // Built from P, so it must be declared after it; members are destroyed in reverse order, which
  // also keeps P alive longer than the VM.
  VM vm{P};
  // Holds one reference for each String made by S.
  std::vector<qv_object_t *> held;

  // The body runs before the members are destroyed, so vm is still usable for the drops.
  ~StringNatives() override {
    for (qv_object_t *o : held) vm.drop(o);
  }
  // The returned Val borrows the reference in held. Callers must not drop it themselves, or
  // teardown would release it a second time.
  Val S(const std::string &s) {
    held.push_back(vm.str(s));
    return Obj(held.back());
  }
  // Calls a native on a String receiver; the result must be an int.
  int64_t int_of(qv_native_fn fn, const std::string &self, std::initializer_list<Val> args) {
    Val r = vm.call(fn, S(self), args);
    // EXPECT is used because gtest's ASSERT macros return without a value and so compile only in
    // void functions. After a mismatch the helper carries on.
    EXPECT_EQ(vm.code, 0u) << vm.message;
    EXPECT_EQ(r.tag, QV_INT);
    vm.drop(r);
    return (int64_t)r.v;
  }
  bool bool_of(qv_native_fn fn, const std::string &self, std::initializer_list<Val> args) {
    Val r = vm.call(fn, S(self), args);
    EXPECT_EQ(vm.code, 0u) << vm.message;
    EXPECT_EQ(r.tag, QV_BOOL);
    vm.drop(r);
    return r.v != 0;
  }
  // A String result as text ("<null>" for null); the result is given up.
  std::string text_of(qv_native_fn fn, const std::string &self, std::initializer_list<Val> args) {
    Val r = vm.call(fn, S(self), args);
    EXPECT_EQ(vm.code, 0u) << vm.message;
    // Null carries no object, so there is nothing to drop on this path.
    if (r.tag == QV_NULL) return "<null>";
    EXPECT_EQ(r.tag, QV_OBJECT);
    const qv_object_t *o = (const qv_object_t *)r.v;
    EXPECT_EQ(o->owner, nullptr);
    EXPECT_EQ(o->refcount, 1u);  // ours only: the result slot is gone
    // The text is copied out first, because the drop below gives up the only reference to the
    // object.
    std::string t = VM::text(r);
    vm.drop(r);
    return t;
  }
};

// The result is exactly -1, 0 or 1. At the first differing byte the larger unsigned value wins, so
// 0x80 sorts after 'a' although it is negative as a signed char. If one string is a prefix of the
// other, the shorter sorts first.
TEST_F(StringNatives, CompareByUnsignedBytes) {
  struct Case {
    // Texts with zero bytes are built with an explicit length, since a plain literal would be cut
    // at the first zero.
    std::string a, b;
    int64_t expected;
  } cases[] = {
      {"abc", "abc", 0},  {"abc", "abd", -1}, {"b", "abc", 1},     {"", "", 0},     {"", "a", -1},
      {"\x80", "a", 1},   {"ab", "abc", -1},  {std::string("a\0x", 3), std::string("a\0y", 3), -1},
      // every byte counts, zero bytes too
      {std::string("a\0", 2), "a", 1}, {std::string("a\0y", 3), std::string("a\0y", 3), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(int_of(qv_core_String__compare, c.a, {S(c.b)}), c.expected) << c.a;
}

// An empty argument matches every receiver tried here, even an empty one, and an argument longer
// than the receiver gives false, not an error.
TEST_F(StringNatives, StartsEndsWithAndContains) {
  struct Case {
    qv_native_fn fn;
    std::string self, arg;
    bool expected;
  } cases[] = {
      {qv_core_String__startsWith, "abc", "", true},   {qv_core_String__startsWith, "", "", true},
      {qv_core_String__startsWith, "abc", "ab", true}, {qv_core_String__startsWith, "abc", "b", false},
      {qv_core_String__startsWith, "ab", "abc", false},
      {qv_core_String__endsWith, "abc", "", true},     {qv_core_String__endsWith, "abc", "bc", true},
      {qv_core_String__endsWith, "abc", "ab", false},  {qv_core_String__endsWith, "bc", "abc", false},
      {qv_core_String__contains, "", "", true},        {qv_core_String__contains, "abc", "", true},
      {qv_core_String__contains, "", "a", false},      {qv_core_String__contains, "abcd", "bc", true},
      {qv_core_String__contains, "abcd", "ce", false},
      // zero bytes are bytes like the others
      {qv_core_String__contains, std::string("a\0bc", 4), "bc", true},
      {qv_core_String__contains, "abc", std::string("a\0", 2), false},
      {qv_core_String__startsWith, std::string("a\0b", 3), std::string("a\0c", 3), false},
      {qv_core_String__startsWith, std::string("a\0b", 3), std::string("a\0", 2), true},
      {qv_core_String__endsWith, std::string("x\0b", 3), std::string("y\0b", 3), false},
      {qv_core_String__endsWith, std::string("x\0b", 3), std::string("\0b", 2), true},
  };
  // The receiver and the argument of each case are new Strings that stay in held until teardown.
  for (const Case &c : cases) EXPECT_EQ(bool_of(c.fn, c.self, {S(c.arg)}), c.expected) << c.self << " / " << c.arg;
}

TEST_F(StringNatives, GetReturnsTheByteAsCharAndChecksBounds) {
  Val r = vm.call(qv_core_String__get, S("a\xff"), {Int(1)});
  EXPECT_EQ(vm.code, 0u);
  EXPECT_EQ(r.tag, QV_CHAR);
  // The byte is zero-extended: 0xff stays 255 and does not become a negative value.
  EXPECT_EQ(r.v, 0xffu);
  // 3 is the length of "abc", the first index past the end; -1 is just below the start.
  for (int64_t i : {3, -1}) {
    r = vm.call(qv_core_String__get, S("abc"), {Int(i)});
    EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
    EXPECT_EQ(vm.message, "out of bounds");
    vm.drop(r);  // no result: the receiver stays in its slot
  }
}

TEST_F(StringNatives, CharSearches) {
  // Both 1 and 3 hold 'b'; the first match wins. A miss is -1, not an error.
  EXPECT_EQ(int_of(qv_core_String__indexOf, "abcb", {Char('b')}), 1);
  EXPECT_EQ(int_of(qv_core_String__indexOf, "abc", {Char('z')}), -1);
  // the low 8 bits of the char
  EXPECT_EQ(int_of(qv_core_String__indexOf, "a\xe9", {Tagged(0x1e9, QV_CHAR)}), 1);
  // The start index counts from the beginning of the string and is itself searched: from 2 the 'b'
  // at 1 is skipped and 4 is found, while from 1 the result is 1.
  EXPECT_EQ(int_of(qv_core_String__indexOfFrom, "abcabc", {Char('b'), Int(2)}), 4);
  EXPECT_EQ(int_of(qv_core_String__indexOfFrom, "abcabc", {Char('b'), Int(1)}), 1);
  // A start equal to the length leaves nothing to search and is a plain miss.
  EXPECT_EQ(int_of(qv_core_String__indexOfFrom, "abcabc", {Char('b'), Int(6)}), -1);
  // A negative start acts like 0, unlike get, which fails on a negative index.
  EXPECT_EQ(int_of(qv_core_String__indexOfFrom, "abc", {Char('a'), Int(-5)}), 0);
  EXPECT_EQ(int_of(qv_core_String__lastIndexOf, "abca", {Char('a')}), 3);
  EXPECT_EQ(int_of(qv_core_String__lastIndexOf, "", {Char('a')}), -1);
  EXPECT_EQ(int_of(qv_core_String__lastIndexOf, "bcd", {Char('a')}), -1);
}

TEST_F(StringNatives, StringSearches) {
  EXPECT_EQ(int_of(qv_core_String__indexOfString, "abcabc", {S("ca")}), 2);
  // An empty needle is not found here, although contains answers true for it. Code that swaps one
  // call for the other changes behaviour in this case.
  EXPECT_EQ(int_of(qv_core_String__indexOfString, "abc", {S("")}), -1);
  EXPECT_EQ(int_of(qv_core_String__indexOfString, "", {S("a")}), -1);
  EXPECT_EQ(int_of(qv_core_String__indexOfString, "abc", {S("x")}), -1);
  // "c" sits at 2 and 5; starting at 3 leaves 5, counted from the beginning of the string.
  EXPECT_EQ(int_of(qv_core_String__indexOfStringFrom, "abcabc", {S("c"), Int(3)}), 5);
  EXPECT_EQ(int_of(qv_core_String__indexOfStringFrom, "abcabc", {S("a"), Int(6)}), -1);
  EXPECT_EQ(int_of(qv_core_String__indexOfStringFrom, "abcabc", {S("a"), Int(1)}), 3);
  EXPECT_EQ(int_of(qv_core_String__indexOfStringFrom, "abcabc", {S(""), Int(0)}), -1);
  EXPECT_EQ(int_of(qv_core_String__indexOfStringFrom, "abc", {S("a"), Int(-2)}), 0);
  // past an embedded zero byte too
  EXPECT_EQ(int_of(qv_core_String__indexOfString, std::string("a\0b", 3), {S("b")}), 2);
  // The needle's zero byte must not match the terminator stored after "ab", so the search has to
  // stop at the length.
  EXPECT_EQ(int_of(qv_core_String__indexOfString, "ab", {S(std::string("b\0", 2))}), -1);
  // The needle occurs at 1 and 3, and the start of 2 rules out the first.
  EXPECT_EQ(int_of(qv_core_String__indexOfStringFrom, std::string("a\0b\0b", 5), {S(std::string("\0b", 2)), Int(2)}),
            3);
}

// The end index is exclusive. Bounds that are empty, reversed or past the end give null rather
// than a shortened or empty string, while a negative bound is an error.
TEST_F(StringNatives, Slice) {
  EXPECT_EQ(text_of(qv_core_String__slice, "abc", {Int(0), Int(3)}), "abc");
  EXPECT_EQ(text_of(qv_core_String__slice, "abc", {Int(1), Int(2)}), "b");
  EXPECT_EQ(text_of(qv_core_String__slice, "abc", {Int(1), Int(1)}), "<null>");
  EXPECT_EQ(text_of(qv_core_String__slice, "abc", {Int(2), Int(1)}), "<null>");
  // An end of 4 on three bytes is not clamped to 3.
  EXPECT_EQ(text_of(qv_core_String__slice, "abc", {Int(0), Int(4)}), "<null>");
  // Each pair makes one bound negative, so both bounds have to be checked.
  for (auto args : {std::pair<int64_t, int64_t>{-1, 2}, {0, -1}}) {
    Val r = vm.call(qv_core_String__slice, S("abc"), {Int(args.first), Int(args.second)});
    EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_WRONG_PARAMS);
    EXPECT_EQ(vm.message, "negative bounds forbidden for slice function");
    EXPECT_EQ(r.tag, QV_OBJECT);  // no result set: the receiver stays
    vm.drop(r);
  }
}

TEST_F(StringNatives, TrimAndCase) {
  EXPECT_EQ(text_of(qv_core_String__trim, " \t\r\nx \v\f", {}), "x");
  // Trimming everything away leaves an empty String, not the null that an empty slice gives.
  EXPECT_EQ(text_of(qv_core_String__trim, " \t ", {}), "");
  EXPECT_EQ(text_of(qv_core_String__trim, "", {}), "");
  EXPECT_EQ(text_of(qv_core_String__trim, "a b", {}), "a b");
  // Just ASCII letters change case. The two bytes \xc3\x89 are one accented capital in UTF-8 and
  // pass through untouched.
  EXPECT_EQ(text_of(qv_core_String__lowercase, "AbC-\xc3\x89z", {}), "abc-\xc3\x89z");
  EXPECT_EQ(text_of(qv_core_String__uppercase, "aBc-\xc3\xa9Z", {}), "ABC-\xc3\xa9Z");
  EXPECT_EQ(text_of(qv_core_String__clone, "same", {}), "same");
  EXPECT_EQ(int_of(qv_core_String__size, std::string("a\0b", 3), {}), 3);
}

TEST_F(StringNatives, CloneAndTrimMakeNewStrings) {
  Val self = S("x");
  for (qv_native_fn fn : {qv_core_String__clone, qv_core_String__trim}) {
    Val r = vm.call(fn, self, {});
    // The addresses must differ even though "x" has nothing to trim, so a caller never gets the
    // receiver back as the result.
    EXPECT_NE(r.v, self.v);
    vm.drop(r);
  }
}

// Matches are taken from the left without overlap: "aaaa" with "aa" to "b" gives two matches and
// "bb". The result may grow, shrink or keep its size, and an empty search text leaves the string
// as it is.
TEST_F(StringNatives, Replace) {
  struct Case {
    std::string self, s, s2, expected;
  } cases[] = {
      {"aaa", "a", "bb", "bbbbbb"}, {"xax", "a", "", "xx"},  {"", "a", "b", ""},
      {"abab", "ab", "c", "cc"},    {"aaaa", "aa", "b", "bb"}, {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},      {"hello world", "o", "0", "hell0 w0rld"},
      {std::string("a\0b\0", 4), std::string("\0", 1), "-", "a-b-"},
      {std::string("\0a\0", 3), "a", "", std::string("\0\0", 2)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(text_of(qv_core_String__replace, c.self, {S(c.s), S(c.s2)}), c.expected) << c.self;
}

TEST_F(StringNatives, ArgumentsThatAreNotStringsFail) {
  vm.run(qv_core_String__contains, S("abc"), {Null()});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
  // The first argument is valid, so this fails only if the second is checked as well.
  vm.run(qv_core_String__replace, S("abc"), {S("a"), Int(3)});
  EXPECT_EQ(vm.code, (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
}

TEST_F(StringNatives, SymbolReceiverWorksAndIsNeverReleased) {
  qv_object_t *hello = P.constant("hello");
  Val r = vm.call(qv_core_String__uppercase, Obj(hello), {});
  EXPECT_EQ(VM::text(r), "HELLO");
  vm.drop(r);
  // A constant of the program is not counted. A reference left behind by the call would show up
  // here as 1.
  EXPECT_EQ(hello->refcount, 0u);
}

TEST_F(StringNatives, NativesLeakNothing) {
  // Taken before the first String is made, so the test's own receivers and arguments are part of
  // the balance.
  int64_t before = vm.live();
  {
    Val a = S("  Mixed Case  ");
    for (qv_native_fn fn : {qv_core_String__trim, qv_core_String__lowercase, qv_core_String__uppercase,
                            qv_core_String__clone})
      vm.drop(vm.call(fn, a, {}));
    vm.drop(vm.call(qv_core_String__replace, a, {S("e"), S("EE")}));
    vm.drop(vm.call(qv_core_String__slice, a, {Int(1), Int(4)}));
  }
  // The destructor would come too late for the comparison below, so the held Strings are dropped
  // by hand.
  for (qv_object_t *o : held) vm.drop(o);
  // Without this the destructor would drop the same Strings again.
  held.clear();
  EXPECT_EQ(vm.live(), before);
}

// ---- hooks ----

TEST_F(StringNatives, JsonFormIsValidJson) {
  // Quote and backslash each gain a backslash, and the result includes the surrounding quotes.
  EXPECT_EQ(vm.json(S("a\"b\\c")), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(vm.json(S("\t\n\r\b\f")), "\"\\t\\n\\r\\b\\f\"");
  // control bytes JSON has no short escape for
  EXPECT_EQ(vm.json(S("\x07\x1b\x0b\x01")), "\"\\u0007\\u001b\\u000b\\u0001\"");
  EXPECT_EQ(vm.json(S("caf\xc3\xa9")), "\"caf\xc3\xa9\"");
  // The hook is called directly on a zeroed buffer and allocates the space itself, so the test has
  // to free it.
  qv_buffer_t b{};
  qv_core_String__to_json((const qv_object_t *)S("x\"").v, &b, &P.p);
  EXPECT_EQ(std::string((const char *)b.data, b.size), "\"x\\\"\"");
  qv_free_tls(b.data, b.capacity);
}

TEST_F(StringNatives, HeapStringSavesAndLoadsBack) {
  std::string bytes("bin\0\xff", 5);
  Val s = S(bytes);
  std::vector<uint8_t> saved = vm.save(s);
  // tag, ABI index of String, varu32(length * 2), the bytes
  ASSERT_EQ(saved.size(), 3u + 5u);
  EXPECT_EQ(saved[0], QV_OBJECT);
  // 5 * 2 = 10. The low bit is 0 for raw bytes; a symbol writes an odd number instead.
  EXPECT_EQ(saved[2], 10u);
  Val back;
  ASSERT_EQ(vm.load(saved, &back), QV_OBJECT);
  EXPECT_EQ(VM::text(back), bytes);
  const qv_core_string_t *str = (const qv_core_string_t *)back.v;
  EXPECT_EQ(str->header.refcount, 1u);
  // The hash is not part of the saved form; 0 means it has not been computed yet.
  EXPECT_EQ(str->hash, 0u);
  // The terminator is not saved either, so loading has to add it.
  EXPECT_EQ(str->bytes[5], 0);
  vm.drop(back);
}

TEST_F(StringNatives, SymbolStringSavesAsItsIdThroughTheHook) {
  qv_object_t *hello = P.constant("hello");
  qv_buffer_t b{};
  // The hook writes the String's body alone, without the tag and type index that vm.save puts in
  // front.
  qv_core_String__save(hello, &b, &P.p);
  uint32_t id = qv_core_string__symbol_id(hello);
  uint32_t written = (uint32_t)(b.cursor - b.data);
  EXPECT_EQ(qv_unpack_varu32(b.data), id * 2 + 1);
  // A reading view over the bytes just written. It borrows b's memory, so b alone is freed at the
  // end.
  qv_buffer_t in{};
  in.data = b.data;
  in.cursor = b.data;
  // Input ends at the written bytes, not at the size of the allocation.
  in.capacity = written;
  qv_slot_t s;
  EXPECT_EQ(qv_core_String__load(&s, nullptr, &in, vm.m), QV_OBJECT);
  // Loading finds the symbol itself by its id and makes no copy.
  EXPECT_EQ(s.o, hello);
  EXPECT_EQ(in.cursor, b.data + written);
  // an id of 0 or beyond the symbols is bad input
  for (uint32_t bad : {1u, 0x7fffu}) {
    // The previous load may have moved the cursor, so it is rewound. The bad value is packed over
    // the old bytes: 1 decodes to id 0 and 0x7fff to id 16383.
    in.cursor = b.data;
    in.capacity = qv_pack_varu32(bad, b.data);
    EXPECT_EQ(qv_core_String__load(&s, nullptr, &in, vm.m), QV_DECODE_FAILED);
  }
  qv_free_tls(b.data, b.capacity);
}

TEST_F(StringNatives, TruncatedInputLoadsAsFailureAndAllocatesNothing) {
  std::vector<uint8_t> saved = vm.save(S("hello"));
  // Counted after the save, because the source String stays alive in held.
  int64_t before = vm.live();
  // Tries every proper prefix, from no input at all to one byte short.
  for (size_t cut = 0; cut < saved.size(); cut++) {
    Val v;
    std::vector<uint8_t> part(saved.begin(), saved.begin() + cut);
    EXPECT_EQ(vm.load(part, &v), QV_DECODE_FAILED) << cut;
  }
  // a length of 2^31 - 1 bytes with three bytes behind it
  std::vector<uint8_t> huge = {QV_OBJECT, 0, 0xfe, 0xff, 0xff, 0xff, 0x0f, 'a', 'b', 'c'};
  Val v;
  // The five length bytes decode to 0xfffffffe, which is even and so means 2^31 - 1 raw bytes. The
  // length has to be compared with the input that is left.
  EXPECT_EQ(vm.load(huge, &v), QV_DECODE_FAILED);
  EXPECT_EQ(vm.live(), before);
}

TEST_F(StringNatives, LoadIntoAnOwnerGivesCountZero) {
  Block block;
  std::vector<uint8_t> saved = vm.save(S("owned"));
  Val v;
  // The third argument makes the block the owner of the loaded String.
  ASSERT_EQ(vm.load(saved, &v, block.b), QV_OBJECT);
  qv_object_t *o = (qv_object_t *)v.v;
  EXPECT_EQ(o->owner, block.b);
  EXPECT_EQ(o->refcount, 0u);
  // The count is 0, so there is no reference to drop and the test finalizes the object directly.
  qv_core_String__finalize(o, vm.m);
}

TEST_F(StringNatives, CreateHookMakesAnEmptyString) {
  qv_object_t *o = qv_core_String__create();
  EXPECT_EQ(VM::text(o), "");
  // The caller receives the single reference and must drop it.
  EXPECT_EQ(o->refcount, 1u);
  EXPECT_EQ(o->type, qv_core_String);
  vm.drop(o);
}

}  // namespace
