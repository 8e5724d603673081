// Arguments of calls that arrive from outside: binary values after an ABI
// header, and JSON values (checked once parsed).
#include <cmath>

#include "qv/codec.h"
#include "tests/machine/vm_fixture.h"

using namespace vm_test;

// Feeds arguments to the machine and compares the error code, the error text and the value stack
// with what the call should leave. ParamsProgram supplies the callable functions; a test calls
// M.prepare with a function's id before handing over its arguments, then reads the results from
// M.m. Binary tests fill a buffer with a header and saved values for qv_machine__parse_bin_params,
// while JSON tests pass built cells to qv_machine__accept_json_params or text to
// qv_machine__parse_json_params. The weak declaration lets the tests link without the JSON reader:
// its address is then null, and the two text tests use that to decide which one is skipped.
extern "C" bool qv_io_json__parse_str_report(qv_machine_t *machine, uint64_t *value, uint32_t *tag, const char *text,
                                             uint64_t length, bool ignore_types, qv_buffer_t *report)
    __attribute__((weak));

namespace {

// The functions the tests call, kept as ids. Each body is a lone QV_OP_CALL_END, since the tests
// look only at how arguments arrive. The third value of a parameter says whether null is accepted:
// f takes null for s but not for a.
struct ParamsProgram {
  Program P;
  uint32_t f = 0, zero = 0, base = 0, color = 0, direct = 0, direct2 = 0, floats = 0, nullable_int = 0;
  ParamsProgram() {
    f = P.function("f", {{"a", qv_core_int, false}, {"s", P.t_String, true}});
    P.op(QV_OP_CALL_END);
    zero = P.function("zero");
    P.op(QV_OP_CALL_END);
    base = P.function("base", {{"b", P.t_Base, false}});
    P.op(QV_OP_CALL_END);
    color = P.function("color", {{"c", P.t_Color, false}});
    P.op(QV_OP_CALL_END);
    // With is_json_direct_param set, the whole JSON value becomes the single argument, with no
    // array around it.
    direct = P.function("direct", {{"v", qv_core_any, true}});
    P.fn(direct)->is_json_direct_param = 1;
    P.op(QV_OP_CALL_END);
    // The flag works only with one nullable parameter of type any, so this function exists to be
    // refused whatever value is sent.
    direct2 = P.function("direct2", {{"v", qv_core_any, true}, {"w", qv_core_any, true}});
    P.fn(direct2)->is_json_direct_param = 1;
    P.op(QV_OP_CALL_END);
    // Covers both conversions in one call: an int given for x becomes a float, and floats given
    // for n and m become ints.
    floats = P.function("floats", {{"x", qv_core_float, false}, {"n", qv_core_int, false}, {"m", qv_core_int, false}});
    P.op(QV_OP_CALL_END);
    nullable_int = P.function("nullable_int", {{"n", qv_core_int, true}});
    P.op(QV_OP_CALL_END);
  }
};

// A binary payload: the ABI header, then the values.
class Payload {
 public:
  // Starts zeroed; the save calls give it its storage, which this object owns and the destructor
  // releases by capacity, not by size.
  qv_buffer_t b{};
  Payload(const qv_abi_t *abi, const qv_program_t *prog, std::initializer_list<std::pair<int64_t, uint32_t>> values) {
    qv_abi__save_header(abi, &b);
    // The cast keeps the bits of a negative int, so -3 is saved as the same 64-bit pattern the
    // test later reads back.
    for (auto &v : values) EXPECT_TRUE(qv_slot__save((uint64_t)v.first, v.second, &b, prog));
    // Saving moves only the cursor as far as this class relies on it, so the size has to be set
    // from it before the buffer is parsed.
    b.size = (uint32_t)(b.cursor - b.data);
  }
  ~Payload() { qv_free_tls(b.data, b.capacity); }
};

// The length comes from the size field, so the message needs no terminating zero.
std::string error_text(qv_machine_t *m) { return std::string((const char *)m->error_msg.data, m->error_msg.size); }

TEST(BinaryParams, ValuesArePushedInParameterOrder) {
  ParamsProgram T;
  Machine M(T.P);
  uint64_t hi = ptr(T.P.string_constant("hi"));
  // The constant is added before linking, and linking is done before the payload saves it; the
  // other binary tests that send a String keep the same order.
  T.P.link_symbols();
  Payload pl(&T.P.abi, &T.P.p, {{5, QV_INT}, {hi, QV_OBJECT}});
  M.prepare(T.f);
  qv_machine__parse_bin_params(M.m, T.f, &pl.b);
  ASSERT_EQ(M.code(), 0u) << error_text(M.m);
  ASSERT_EQ(M.m->stack.size, 2u);
  EXPECT_EQ(M.m->stack.types[0], QV_INT);
  EXPECT_EQ(M.m->stack.data[0].i, 5);
  EXPECT_EQ(M.m->stack.types[1], QV_OBJECT);
  // Compares addresses, not characters: the saved String has to come back as the program's own
  // constant.
  EXPECT_EQ(M.m->stack.data[1].u, hi);
  EXPECT_EQ(pl.b.cursor, pl.b.data + pl.b.size);
  // A null for the nullable String.
  Payload pn(&T.P.abi, &T.P.p, {{-3, QV_INT}, {0, QV_NULL}});
  // The machine is reused. The new arguments are expected from slot 0 again, so the two values of
  // the first call must not stay beneath them.
  M.prepare(T.f);
  qv_machine__parse_bin_params(M.m, T.f, &pn.b);
  ASSERT_EQ(M.code(), 0u) << error_text(M.m);
  EXPECT_EQ(M.m->stack.data[0].i, -3);
  EXPECT_EQ(M.m->stack.types[1], QV_NULL);
}

TEST(BinaryParams, HeaderMustMatchTheProgramsAbi) {
  ParamsProgram T;
  Machine M(T.P);
  for (int variant = 0; variant < 3; variant++) {
    // A fresh payload each time, so that exactly one header field is wrong per variant.
    Payload pl(&T.P.abi, &T.P.p, {});
    if (variant == 0) pl.b.data[0] = 2;        // major
    // Flipping one bit makes the stamp differ whatever its value is.
    if (variant == 1) pl.b.data[2] ^= 1;       // stamp
    if (variant == 2) pl.b.data[4] = 4;        // version 4 > 3
    M.prepare(T.zero);
    qv_machine__parse_bin_params(M.m, T.zero, &pl.b);
    EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR) << variant;
    EXPECT_EQ(error_text(M.m), "wrong abi header") << variant;
  }
  // A payload shorter than a header.
  qv_buffer_t shortp{};
  uint8_t three[3] = {1, 0, 7};
  // The bytes live in a local array, so this buffer must not go to qv_free_tls. Three bytes are
  // fewer than the 8 of a header, and the refusal reads the same as for a mismatch.
  shortp.data = three;
  shortp.size = 3;
  M.prepare(T.zero);
  qv_machine__parse_bin_params(M.m, T.zero, &shortp);
  EXPECT_EQ(error_text(M.m), "wrong abi header");
}

TEST(BinaryParams, HeaderAloneCallsAFunctionWithoutParameters) {
  ParamsProgram T;
  Machine M(T.P);
  Payload pl(&T.P.abi, &T.P.p, {});
  M.prepare(T.zero);
  qv_machine__parse_bin_params(M.m, T.zero, &pl.b);
  EXPECT_EQ(M.code(), 0u);
  EXPECT_EQ(M.m->stack.size, 0u);
}

TEST(BinaryParams, BytesAfterTheLastParameterAreNotRead) {
  ParamsProgram T;
  Machine M(T.P);
  uint64_t hi = ptr(T.P.string_constant("hi"));
  T.P.link_symbols();
  // A third value, then bytes that are no value at all.
  Payload pl(&T.P.abi, &T.P.p, {{7, QV_INT}, {hi, QV_OBJECT}, {6, QV_INT}});
  // Taken before the stray bytes are appended, because it is measured back from the end of the
  // third value.
  const uint32_t args_end = pl.b.size - 2;  // the third value is a tag and one varint byte
  qv_buffer__add_str(&pl.b, "\xff\xff\xff", 3);
  M.prepare(T.f);
  qv_machine__parse_bin_params(M.m, T.f, &pl.b);
  ASSERT_EQ(M.code(), 0u) << error_text(M.m);
  ASSERT_EQ(M.m->stack.size, 2u);
  EXPECT_EQ(M.m->stack.data[0].i, 7);
  EXPECT_EQ(M.m->stack.data[1].u, hi);
  // Before the call the cursor stood past the third value, so this also shows that parsing starts
  // over from the beginning of the data and stops after the second value.
  EXPECT_EQ(pl.b.cursor, pl.b.data + args_end);
  // A function without parameters reads nothing after the header.
  Payload pz(&T.P.abi, &T.P.p, {{5, QV_INT}});
  M.prepare(T.zero);
  qv_machine__parse_bin_params(M.m, T.zero, &pz.b);
  EXPECT_EQ(M.code(), 0u) << error_text(M.m);
  EXPECT_EQ(M.m->stack.size, 0u);
  // The header takes 8 bytes and the int 2, so the size is 10 and the cursor has to rest at 8.
  EXPECT_EQ(pz.b.cursor, pz.b.data + pz.b.size - 2);
}

// One refused payload for f. The values are raw 64-bit patterns with their tags, so a float goes
// in as its bits.
struct BinCase {
  const char *what;
  std::vector<std::pair<uint64_t, uint32_t>> values;
  uint32_t cut;  // bytes cut off the end
  std::string message;
};

TEST(BinaryParams, RefusedPayloads) {
  ParamsProgram T;
  Machine M(T.P);
  uint64_t text = ptr(T.P.string_constant("text"));
  T.P.link_symbols();
  // The count is reported when the data ends too early, the type when a value is present but does
  // not fit. In the last case the int fills bytes 8 and 9, so the shortened String is reported at
  // byte 10, where it starts, not where the data runs out.
  std::vector<BinCase> cases = {
      {"no values for two parameters", {}, 0, "wrong number of params for function f 0 detected 2 expected"},
      {"one value for two parameters", {{5, QV_INT}}, 0, "wrong number of params for function f 1 detected 2 expected"},
      {"a String for an int",
       {{text, QV_OBJECT}, {0, QV_NULL}},
       0,
       "wrong type found for parameter a of function f type String found while int expected"},
      {"null for a non-nullable int",
       {{0, QV_NULL}, {0, QV_NULL}},
       0,
       "wrong type found for parameter a of function f type null found while none nullable expected"},
      // Binary values are never converted: not even a float that is an int.
      {"a float for an int",
       {{f64(2.0), QV_FLOAT}, {0, QV_NULL}},
       0,
       "wrong type found for parameter a of function f type float found while int expected"},
      {"a cut value",
       {{5, QV_INT}, {text, QV_OBJECT}},
       1,
       "wrong value found for parameter s of function f: the value at byte 10 cannot be decoded (truncated String)"},
  };
  // Live objects are counted after the constant exists, so any rise by the end comes from the
  // refused calls.
  int64_t before = M.live();
  for (const BinCase &c : cases) {
    qv_buffer_t b{};
    qv_abi__save_header(&T.P.abi, &b);
    for (auto &v : c.values) ASSERT_TRUE(qv_slot__save(v.first, v.second, &b, &T.P.p));
    // The cut byte stays in the storage and only the size shrinks; the reader has to respect the
    // size, which the cursor check below confirms.
    b.size = (uint32_t)(b.cursor - b.data) - c.cut;
    M.prepare(T.f);
    qv_machine__parse_bin_params(M.m, T.f, &b);
    EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR) << c.what;
    EXPECT_EQ(error_text(M.m), c.message) << c.what;
    EXPECT_LE(b.cursor, b.data + b.size) << c.what;
    qv_free_tls(b.data, b.capacity);
  }
  // Whatever the last call still holds is dropped first, otherwise it would be counted as left
  // over.
  qv_machine__reset_call(M.m);
  EXPECT_EQ(M.live(), before);
}

// A value whose tag byte names no value is refused with that tag and where
// it stands (the header's 8 bytes count), whatever failed before it.
TEST(BinaryParams, AnUndecodableValueIsNamedWithItsPlace) {
  ParamsProgram T;
  Machine M(T.P);
  struct Case {
    std::vector<uint8_t> values;  // after the header
    std::string message;
  };
  // In the first case a valid int covers bytes 8 and 9, which puts the bad tag at 10. In the last,
  // the tag at byte 8 has nothing after it, and the place given is still that of the tag.
  const Case cases[] = {
      {{0x03, 0x0a, 27}, "wrong value found for parameter s of function f: the value at byte 10 cannot be decoded "
                         "(unknown value tag 27)"},
      {{0xff}, "wrong value found for parameter a of function f: the value at byte 8 cannot be decoded (unknown "
               "value tag 255)"},
      {{0x03}, "wrong value found for parameter a of function f: the value at byte 8 cannot be decoded (truncated "
               "value)"},
  };
  for (const Case &c : cases) {
    qv_buffer_t b{};
    qv_abi__save_header(&T.P.abi, &b);
    // The size has to cover the header before the raw bytes are added, so that they follow it.
    b.size = (uint32_t)(b.cursor - b.data);
    qv_buffer__add_str(&b, c.values.data(), (uint32_t)c.values.size());
    M.prepare(T.f);
    qv_machine__parse_bin_params(M.m, T.f, &b);
    EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
    EXPECT_EQ(error_text(M.m), c.message);
    qv_free_tls(b.data, b.capacity);
  }
}

// ---- JSON arguments, once parsed ----

// A core Array of the given cells, as the JSON reader makes one.
qv_object_t *array_of(std::initializer_list<std::pair<uint64_t, uint32_t>> cells) {
  // Cells are copied in as they are, with no reference added for an object, so the array only
  // borrows what the caller owns. An empty list gets null cells and no allocation.
  Array *a = (Array *)array_create();
  a->capacity = a->size = (uint32_t)cells.size();
  a->cells = a->size ? (Cell *)qv_malloc_tls(a->size * sizeof(Cell)) : nullptr;
  uint32_t i = 0;
  for (auto &c : cells) a->cells[i++] = Cell{c.first, c.second, 0};
  return &a->header;
}

// One call and its outcome. The pushed values are compared only when the expected code is 0.
struct JsonCase {
  const char *what;
  uint32_t function;
  uint64_t value;
  uint32_t tag;
  uint32_t code;
  std::string message;
  std::vector<std::pair<uint64_t, uint32_t>> pushed;
};

TEST(JsonParams, ChecksAndConversions) {
  ParamsProgram T;
  Machine M(T.P);
  qv_object_t *derived = qv_object__create(T.P.type(T.P.t_Derived));
  qv_object_t *other = qv_object__create(T.P.type(T.P.t_Other));
  auto A = [](std::initializer_list<std::pair<uint64_t, uint32_t>> cells) { return ptr(array_of(cells)); };
  // Unlike binary values, these may be converted: 3 becomes 3.0 for the float, 1.5 becomes 2 and
  // -2.5 becomes -2 for the ints. Codes are finer too: a wrong count or shape gives
  // QV_ERROR_WRONG_PARAMS, a value that does not fit gives QV_ERROR_WRONG_PARAM_TYPE.
  std::vector<JsonCase> cases = {
      {"empty array, no parameters", T.zero, A({}), QV_OBJECT, 0, "", {}},
      {"one value, no parameters", T.zero, A({{1, QV_INT}}), QV_OBJECT, QV_ERROR_WRONG_PARAMS,
       "wrong number of params for function zero 1 detected 0 expected", {}},
      {"conversions", T.floats, A({{3, QV_INT}, {f64(1.5), QV_FLOAT}, {f64(-2.5), QV_FLOAT}}), QV_OBJECT, 0, "",
       {{f64(3.0), QV_FLOAT}, {2, QV_INT}, {(uint64_t)-2, QV_INT}}},
      {"null for a nullable int", T.nullable_int, A({{0, QV_NULL}}), QV_OBJECT, 0, "", {{0, QV_NULL}}},
      {"null for an int", T.f, A({{0, QV_NULL}, {0, QV_NULL}}), QV_OBJECT, QV_ERROR_WRONG_PARAM_TYPE,
       "wrong type found for parameter a type null found while none nullable expected", {}},
      {"subtype", T.base, A({{ptr(derived), QV_OBJECT}}), QV_OBJECT, 0, "", {{ptr(derived), QV_OBJECT}}},
      {"unrelated type", T.base, A({{ptr(other), QV_OBJECT}}), QV_OBJECT, QV_ERROR_WRONG_PARAM_TYPE,
       "wrong type found for parameter b type Other found while Base expected", {}},
      {"enum of another type", T.color, A({{enum_value(T.P.t_Shade, 0), QV_ENUM}}), QV_OBJECT,
       QV_ERROR_WRONG_PARAM_TYPE, "wrong type found for parameter c type Shade found while Color expected", {}},
      {"not an array", T.zero, ptr(other), QV_OBJECT, QV_ERROR_WRONG_PARAMS,
       "the arguments of function zero must be a JSON array, not Other", {}},
      {"direct value", T.direct, ptr(other), QV_OBJECT, 0, "", {{ptr(other), QV_OBJECT}}},
      {"direct with two parameters", T.direct2, 7, QV_INT, QV_ERROR_WRONG_PARAMS,
       "wrong number of params for function direct2(json_direct_param support only one param of type any nullable)",
       {}},
  };
  for (const JsonCase &c : cases) {
    M.prepare(c.function);
    qv_machine__accept_json_params(M.m, c.function, c.value, c.tag);
    EXPECT_EQ(M.code(), c.code) << c.what;
    EXPECT_EQ(error_text(M.m), c.message) << c.what;
    if (c.code == 0) {
      ASSERT_EQ(M.m->stack.size, c.pushed.size()) << c.what;
      for (size_t i = 0; i < c.pushed.size(); i++) {
        EXPECT_EQ(M.m->stack.data[i].u, c.pushed[i].first) << c.what << " " << i;
        EXPECT_EQ(M.m->stack.types[i], c.pushed[i].second) << c.what << " " << i;
      }
    }
  }
  // The stack took its own references: after the stack and the parsed trees
  // are gone, the objects are gone too.
  qv_machine__reset_call(M.m);
  // One reference is left, the one from qv_object__create, so each push was matched by a release.
  EXPECT_EQ(derived->refcount, 1u);
  EXPECT_EQ(other->refcount, 1u);
  // Picks out just the arrays built by A: other is passed bare in two cases, and the 7 is no
  // object.
  for (const JsonCase &c : cases)
    if (c.value != ptr(other) && c.tag == QV_OBJECT) {
      Array *a = (Array *)c.value;
      // The cells never held counted references, so releasing them would take away the ones that
      // the last two lines of the test give up.
      a->size = 0;  // the cells' objects are the fixture's
      array_finalize(&a->header, M.m);
    }
  qv_object__un_mark(derived, M.m);
  qv_object__un_mark(other, M.m);
}

// A float for an int parameter becomes the nearest int (halves up) when the int
// it rounds to exists; any other (NaN, the infinities, past the 64-bit
// range) is refused as a String would be, never turned into some int.
TEST(JsonParams, AFloatForAnIntIsRoundedOnlyWithinTheIntRange) {
  ParamsProgram T;
  Machine M(T.P);
  const std::string refused =
      "wrong type found for parameter n type float found while int expected; the float is outside the range of an int";
  struct Case {
    double x;
    bool accepted;
    int64_t n;  // the int pushed when accepted
  };
  // Adding 0.5 and taking the floor explains the plain rows: -2.5 gives -2 and -0.7 gives -1. It
  // fails for 0.49999999999999994, where the sum rounds to 1.0, and for 2^52 + 1, where it rounds
  // to 2^52 + 2. The limits are not symmetric: -2^63 is an int and is accepted, while 2^63 is one
  // past the largest int and is refused.
  const Case cases[] = {
      {1.5, true, 2},
      {-2.5, true, -2},
      {2.0, true, 2},
      {-2.0, true, -2},
      {-1.0, true, -1},
      {-0.7, true, -1},
      {-0.5, true, 0},
      {-0.3, true, 0},
      {0.49, true, 0},
      {-0.0, true, 0},
      // x + 0.5 itself rounds for these: the nearest int is kept exactly.
      {0.49999999999999994, true, 0},
      {-0.5000000000000001, true, -1},
      {4503599627370497.0, true, 4503599627370497},  // 2^52 + 1
      {-4503599627370497.0, true, -4503599627370497},
      {4503599627370495.5, true, 4503599627370496},
      {-4503599627370495.5, true, -4503599627370495},
      {9007199254740993.0, true, 9007199254740992},  // the float 2^53
      {9.2e18, true, 9200000000000000000},
      {-9223372036854775808.0, true, INT64_MIN},
      {9223372036854774784.0, true, 9223372036854774784},  // the largest float below 2^63
      {9223372036854775807.0, false, 0},                   // that is 2^63
      {9.3e18, false, 0},
      {-9.3e18, false, 0},
      {1e300, false, 0},
      {-1e300, false, 0},
      {INFINITY, false, 0},
      {-INFINITY, false, 0},
      {NAN, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.x);
    // The parameter accepts null, yet a float out of range must be refused and not pushed as null.
    M.prepare(T.nullable_int);
    qv_object_t *args = array_of({{f64(c.x), QV_FLOAT}});
    qv_machine__accept_json_params(M.m, T.nullable_int, ptr(args), QV_OBJECT);
    if (c.accepted) {
      EXPECT_EQ(M.code(), 0u) << error_text(M.m);
      ASSERT_EQ(M.m->stack.size, 1u);
      EXPECT_EQ(M.m->stack.types[0], QV_INT);
      EXPECT_EQ(M.m->stack.data[0].i, c.n);
    } else {
      EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
      EXPECT_EQ(error_text(M.m), refused);
      EXPECT_EQ(M.m->stack.size, 0u);
    }
    // The cells hold plain floats, so the array can be released whole, without emptying it first.
    qv_object__un_mark(args, M.m);
  }
}

TEST(JsonParams, TextNeedsTheJsonReader) {
  // The opposite condition guards TextIsParsedAndChecked, so one of the two runs in any build.
  if (qv_io_json__parse_str_report != nullptr) GTEST_SKIP() << "the JSON reader is linked";
  ParamsProgram T;
  Machine M(T.P);
  M.prepare(T.zero);
  qv_machine__parse_json_params(M.m, T.zero, (const uint8_t *)"[]", 2);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_NE(error_text(M.m).find("JSON reader"), std::string::npos);
}

}  // namespace

namespace {

TEST(JsonParams, TextIsParsedAndChecked) {
  if (qv_io_json__parse_str_report == nullptr) GTEST_SKIP() << "the JSON reader is not linked";
  ParamsProgram T;
  Machine M(T.P);
  // Blanks around the array and between its items are allowed. 1.5 stays a float for x, and 3
  // arrives as an int without conversion.
  const char *ok = " [ 1.5 , 3, 4 ] ";
  M.prepare(T.floats);
  qv_machine__parse_json_params(M.m, T.floats, (const uint8_t *)ok, (uint32_t)strlen(ok));
  ASSERT_EQ(M.code(), 0u) << error_text(M.m);
  ASSERT_EQ(M.m->stack.size, 3u);
  EXPECT_EQ(M.m->stack.types[0], QV_FLOAT);
  EXPECT_EQ(as_f64(M.m->stack.data[0].u), 1.5);
  EXPECT_EQ(M.m->stack.types[1], QV_INT);
  // Text that is not JSON: the code stays wrong_params, the message says
  // why and where.
  struct Bad {
    // Columns count from 1 and bytes from 0: in "[1 2]" the 2 is column 4 but byte 3. An
    // unterminated string is placed at its opening quote, and text after the value at its first
    // character that is not blank.
    const char *text, *why, *where;
  } bads[] = {
      {"[1, ", "a value expected", "at line 1, column 5 (byte 4), at the end of the input"},
      {"[1 2]", "',' or ']' expected", "at line 1, column 4 (byte 3)"},
      {"[\n 9223372036854775808, null]", "integer out of the 64-bit range", "at line 2, column 2 (byte 2)"},
      {"[1, \"open]", "unterminated string", "at line 1, column 5 (byte 4)"},
      {"[1.5, 2]junk", "text after the value", "at line 1, column 9 (byte 8)"},
      {"[1.5, 2]\n[3.5, 4]", "text after the value", "at line 2, column 1 (byte 9)"},
  };
  for (const Bad &b : bads) {
    M.prepare(T.f);
    // Reading fails before parameters are checked. "[1.5, 2]" by itself would be a type error for
    // f, whose s is a String, but with text behind it the code is wrong_params.
    qv_machine__parse_json_params(M.m, T.f, (const uint8_t *)b.text, (uint32_t)strlen(b.text));
    EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_PARAMS) << b.text;
    const std::string text = error_text(M.m);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(text.rfind("the arguments cannot be read as JSON: ", 0), 0u) << text;
    EXPECT_NE(text.find(b.why), std::string::npos) << text;
    EXPECT_NE(text.find(b.where), std::string::npos) << text;
    // Values read before the error, such as the 1 in "[1, ", must not reach the stack.
    EXPECT_EQ(M.m->stack.size, 0u) << b.text;
  }
  // Well-formed JSON, but an object: without is_json_direct_param the arguments have to come as an
  // array, even for a function that takes none.
  const char *object = "{\"a\": 1}";
  M.prepare(T.zero);
  qv_machine__parse_json_params(M.m, T.zero, (const uint8_t *)object, (uint32_t)strlen(object));
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_PARAMS);
  EXPECT_EQ(error_text(M.m), "");
}

}  // namespace
