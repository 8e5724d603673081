// Opcodes of values, variables, fields, Array elements and strings.
#include "machine/interpreter.h"
#include "tests/machine/vm_fixture.h"

using namespace vm_test;

// Each test assembles bytecode by hand in a Program, runs it on a Machine and checks the result
// slot, the error code and message, reference counts and the thread's counted memory. A run starts
// with fresh call state, so a result has to be examined before the next call. The last test
// instead drives the operators directly on the machine's stack. The weak declaration is null when
// the core library is not linked, and the offset write tests branch or skip on that.
extern "C" bool qv_core_array__set_slot(qv_object_t *array, uint32_t index, uint64_t value, uint32_t tag,
                                        qv_machine_t *machine) __attribute__((weak));

namespace {

// The first object goes from count 1 to 2 on the load and back to 1 when the same reference is
// stored over itself. Storing the second object then drops the first to 0. After the return only
// the result's reference is left, so exactly one object's size stays counted.
TEST(Values, StoreLvarMovesReferencesAndReleasesTheOldObject) {
  Program P;
  uint32_t f = P.function("f");
  P.op(QV_OP_PUSH_OBJ, P.t_Other);  // local 0
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_STORE_LVAR, 0);        // the same object back: counts unchanged
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.op(QV_OP_STORE_LVAR, 0);        // the first object is released
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_RET);
  Machine M(P);
  // Taken once the machine exists, because live() subtracts the machine's own buffers and leaves
  // what objects and blocks occupy.
  int64_t before = M.live();
  M.call(f);
  ASSERT_EQ(M.code(), 0u) << M.message();
  qv_object_t *o = (qv_object_t *)M.m->result;
  EXPECT_EQ(o->refcount, 1u);
  EXPECT_EQ(M.live() - before, (int64_t)P.type(P.t_Other)->object_size);
}

// The program owns its symbol Strings, so loading, popping and returning one leaves its count at
// 0. After the pop of two, local 0 is the top of the stack again and is what the return hands
// back.
TEST(Values, ConstantsAndSymbolStringsAreNotCounted) {
  Program P;
  uint32_t f = P.function("f");
  P.push_str("hello");
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_POP, 2);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(f);
  ASSERT_EQ(M.code(), 0u);
  EXPECT_EQ(M.result_string(), "hello");
  EXPECT_EQ(((qv_object_t *)M.m->result)->refcount, 0u);
}

// pop 2 over objects: a last reference is freed, a shared one only loses
// the popped slot's count, whatever the other slot holds.
TEST(Values, PopOfTwoGivesBackTheObjectsAmongThem) {
  Program P;
  uint32_t f = P.function("f");
  P.op(QV_OP_PUSH_OBJ, P.t_Other);  // local 0: kept
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_PUSH_OBJ, P.t_Other);  // its only reference
  P.op(QV_OP_POP, 2);
  // The two mixed pairs put the object first on top of an int and then below one, so a pop that
  // checked only one of its two slots would leave a count behind.
  P.push_int(3);
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_POP, 2);
  P.op(QV_OP_LOAD_LVAR, 0);
  P.push_int(4);
  P.op(QV_OP_POP, 2);
  P.op(QV_OP_RET);
  Machine M(P);
  int64_t before = M.live();
  M.call(f);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.m->result_type, QV_OBJECT);
  EXPECT_EQ(((qv_object_t *)M.m->result)->refcount, 1u);
  EXPECT_EQ(M.live() - before, (int64_t)P.type(P.t_Other)->object_size);
}

TEST(Values, ArrayLiteralsAndOffsetReads) {
  Program P;
  uint32_t empty = P.function("empty");
  P.op(QV_OP_PUSH_ARR, 0);
  P.op(QV_OP_RET);
  uint32_t three = P.function("three");
  P.push_int(1);
  P.push_int(2);
  P.push_int(3);
  P.op(QV_OP_PUSH_ARR, 3);
  P.op(QV_OP_RET);
  struct R {
    const char *name;
    uint64_t index;
    uint32_t tag;
    bool keep;
    uint32_t code;
    std::string message;
    int64_t value;
  };
  // An enum offset is read by its index, the high half of its value, so index 1 picks 20. An int
  // offset is signed, which is why the all-ones value is reported as -1. A float is refused even
  // when it is whole. The rows with keep set run the pushing form of the read, which must give the
  // same values and errors.
  std::vector<R> rows = {
      {"r0", 2, QV_INT, false, 0, "", 30},
      {"r1", enum_value(P.t_Color, 1), QV_ENUM, false, 0, "", 20},
      {"r2", (uint64_t)-1, QV_INT, false, QV_ERROR_RUNTIME_ERROR, "-1 is out of bounds, array size is 3", 0},
      {"r3", 3, QV_INT, true, QV_ERROR_RUNTIME_ERROR, "3 is out of bounds, array size is 3", 0},
      {"r4", f64(1.0), QV_FLOAT, false, QV_ERROR_WRONG_NUMERIC, "type float is not a valid offset", 0},
      {"r5", 0, QV_INT, true, 0, "", 10},
  };
  std::vector<uint32_t> fns;
  // Function ids are collected in row order, so fns[i] below belongs to rows[i]. Each function
  // builds its own [10, 20, 30].
  for (const R &r : rows) {
    fns.push_back(P.function(r.name));
    P.push_int(10);
    P.push_int(20);
    P.push_int(30);
    P.op(QV_OP_PUSH_ARR, 3);
    P.push_const(r.index, r.tag);
    P.op(r.keep ? QV_OP_READ_OFFSET_PUSH : QV_OP_READ_OFFSET);
    P.op(QV_OP_RET);
  }
  uint32_t not_array = P.function("not_array");
  P.push_int(1);
  P.push_int(0);
  P.op(QV_OP_READ_OFFSET);
  P.op(QV_OP_RET);
  Machine M(P);
  int64_t before = M.live();
  M.call(empty);
  ASSERT_EQ(M.code(), 0u) << M.message();
  const Array *a = (const Array *)M.m->result;
  EXPECT_EQ(a->header.type, P.t_Array);
  EXPECT_EQ(a->size, 0u);
  // An empty literal allocates no cells; only the Array itself takes memory.
  EXPECT_EQ(a->cells, nullptr);
  M.call(three);
  // The pointer must be fetched again, since starting this call reset the state that held the
  // previous result.
  a = (const Array *)M.m->result;
  ASSERT_EQ(a->size, 3u);
  EXPECT_EQ(a->cells[0].value, 1u);
  EXPECT_EQ(a->cells[2].value, 3u);
  EXPECT_EQ(a->cells[2].tag, (uint32_t)QV_INT);
  for (size_t i = 0; i < rows.size(); i++) {
    M.call(fns[i]);
    EXPECT_EQ(M.code(), rows[i].code) << rows[i].name;
    if (rows[i].code == 0) {
      EXPECT_EQ(M.result_int(), rows[i].value) << rows[i].name;
    } else {
      EXPECT_EQ(M.message(), rows[i].message) << rows[i].name;
    }
  }
  M.call(not_array);
  EXPECT_EQ(M.message(), "offset read is invalid on type int");
  // The last result still belongs to the machine; resetting the call gives it up, so the memory
  // can be compared with the start.
  qv_machine__reset_call(M.m);
  EXPECT_EQ(M.live(), before);
}

// The operands are pushed as container, offset, value. Float and enum offsets both fail here with
// a wrong parameter type, although a read accepts an enum offset and reports a float one as a
// wrong numeric.
TEST(Values, OffsetWrites) {
  Program P;
  uint32_t float_index = P.function("float_index");
  P.op(QV_OP_PUSH_ARR, 0);
  P.push_float(1.0);
  P.push_int(5);
  P.op(QV_OP_STORE_OFFSET);
  P.op(QV_OP_RET);
  uint32_t enum_index = P.function("enum_index");
  P.op(QV_OP_PUSH_ARR, 0);
  P.push_const(enum_value(P.t_Color, 0), QV_ENUM);
  P.push_int(5);
  P.op(QV_OP_STORE_OFFSET);
  P.op(QV_OP_RET);
  uint32_t not_array = P.function("not_array");
  P.push_str("s");
  P.push_int(0);
  P.push_int(5);
  P.op(QV_OP_STORE_OFFSET);
  P.op(QV_OP_RET);
  uint32_t negative = P.function("negative");
  P.push_int(1);
  P.op(QV_OP_PUSH_ARR, 1);
  P.push_int(-1);
  P.push_int(5);
  P.op(QV_OP_STORE_OFFSET);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(float_index);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
  EXPECT_EQ(M.message(), "type float is not a valid offset");
  M.call(enum_index);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
  EXPECT_EQ(M.message(), "type Color is not a valid offset");
  M.call(not_array);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.message(), "offset write is invalid on type String");
  M.call(negative);
  if (qv_core_array__set_slot == nullptr) {
    EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  } else {
    // A negative index never reaches the Array.
    EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_ASSIGN_ERROR);
    // Only the start and the offset are compared; the text between them is not pinned down.
    EXPECT_EQ(M.message().substr(0, 14), "can't assign 5");
    EXPECT_NE(M.message().find(" on off -1"), std::string::npos);
  }
}

TEST(Values, OffsetWritesIntoAnArray) {
  if (qv_core_array__set_slot == nullptr) GTEST_SKIP() << "the core library is not linked";
  Program P;
  uint32_t f = P.function("f");
  P.push_int(1);
  P.push_int(2);
  P.op(QV_OP_PUSH_ARR, 2);
  // Offset 1 replaces the int 2 of [1, 2] with an object whose only reference moves from the stack
  // into the cell.
  P.push_int(1);
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.op(QV_OP_STORE_OFFSET);  // leaves the Array
  P.op(QV_OP_RET);
  // Offset 1 is one past the end of a one-element Array: a write there fails and does not append.
  uint32_t g = P.function("beyond");
  P.push_int(1);
  P.op(QV_OP_PUSH_ARR, 1);
  P.push_int(1);
  P.push_int(5);
  P.op(QV_OP_STORE_OFFSET);
  P.op(QV_OP_RET);
  Machine M(P);
  int64_t before = M.live();
  M.call(f);
  ASSERT_EQ(M.code(), 0u) << M.message();
  const Array *a = (const Array *)M.m->result;
  ASSERT_EQ(a->size, 2u);
  EXPECT_EQ(a->cells[0].value, 1u);
  ASSERT_EQ(a->cells[1].tag, (uint32_t)QV_OBJECT);
  EXPECT_EQ(((qv_object_t *)a->cells[1].value)->refcount, 1u);  // the Array's reference only
  M.call(g);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_ASSIGN_ERROR);
  EXPECT_EQ(M.message().substr(0, 17), "can't assign 5 to");
  EXPECT_EQ(M.message().substr(M.message().size() - 9), " on off 1");
  qv_machine__reset_call(M.m);
  EXPECT_EQ(M.live(), before);
}

TEST(Values, IncrementsAndDecrements) {
  Program P;
  // Builds a function that returns a two-element Array: what the operator pushed, then what the
  // local holds afterwards. That tells the forms apart: from 41, post-increment gives [41, 42] and
  // pre-increment gives [42, 42].
  auto run = [&](const char *name, uint64_t v, uint32_t tag, uint32_t op) {
    uint32_t f = P.function(name);
    P.push_const(v, tag);  // local 0
    P.op(op, 0);
    P.op(QV_OP_LOAD_LVAR, 0);
    P.op(QV_OP_PUSH_ARR, 2);  // [pushed, local]
    P.op(QV_OP_RET);
    return f;
  };
  uint32_t post_inc = run("post_inc", 41, QV_INT, QV_OP_LOAD_INC_LVAR);
  uint32_t pre_inc = run("pre_inc", 41, QV_INT, QV_OP_INC_LOAD_LVAR);
  uint32_t post_dec = run("post_dec", 41, QV_INT, QV_OP_LOAD_DEC_LVAR);
  uint32_t pre_dec_time = run("pre_dec_time", 100, QV_TIME, QV_OP_DEC_LOAD_LVAR);
  uint32_t float_inc = run("float_inc", f64(1.5), QV_FLOAT, QV_OP_LOAD_INC_LVAR);
  // Incrementing the largest int wraps to the smallest one without an error.
  uint32_t wraps = run("wraps", (uint64_t)INT64_MAX, QV_INT, QV_OP_INC_LOAD_LVAR);
  uint32_t on_string = P.function("on_string");
  P.push_str("s");
  P.op(QV_OP_LOAD_INC_LVAR, 0);
  P.op(QV_OP_RET);
  Machine M(P);
  // Copies both values out of the Array, because the next call gives the result up. The equal tags
  // show that the pushed value and the local keep the same type, such as time for 100 becoming 99.
  auto pair = [&](uint32_t f) {
    M.call(f);
    EXPECT_EQ(M.code(), 0u) << M.message();
    const Array *a = (const Array *)M.m->result;
    EXPECT_EQ(a->cells[0].tag, a->cells[1].tag);
    return std::make_pair(a->cells[0].value, a->cells[1].value);
  };
  EXPECT_EQ(pair(post_inc), std::make_pair((uint64_t)41, (uint64_t)42));
  EXPECT_EQ(pair(pre_inc), std::make_pair((uint64_t)42, (uint64_t)42));
  EXPECT_EQ(pair(post_dec), std::make_pair((uint64_t)41, (uint64_t)40));
  EXPECT_EQ(pair(pre_dec_time), std::make_pair((uint64_t)99, (uint64_t)99));
  EXPECT_EQ(pair(float_inc), std::make_pair(f64(1.5), f64(2.5)));
  EXPECT_EQ(pair(wraps), std::make_pair((uint64_t)INT64_MIN, (uint64_t)INT64_MIN));
  M.call(on_string);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_NUMERIC);
  EXPECT_EQ(M.message(), "operator ++ can't take String");
}

TEST(Values, NestedInterpolationsUseTheirOwnBuffers) {
  Program P;
  // Appends the text to the program's shared fragment bytes and packs its place into one word,
  // offset in the low half and length in the high half. If "a=" lies at offset n, its word is n |
  // 2 << 32 and "<" follows at n + 2.
  auto frag = [&](const char *text) {
    uint32_t off = P.p.fragments.size;
    qv_buffer__add_str(&P.p.fragments, text, (uint32_t)strlen(text));
    return (uint64_t)off | (uint64_t)strlen(text) << 32;
  };
  uint64_t a = frag("a="), x = frag("<"), y = frag(">"), bang = frag("!");
  uint32_t f = P.function("f");
  P.push_int(5);                        // local 0
  P.op2(QV_OP_STORE_FRAG, 0, a);
  P.op2(QV_OP_STORE_STR, 0, 1);         // "a=5"
  P.op2(QV_OP_STORE_FRAG, 1, x);
  // The inner template is built in buffer 1 while buffer 0 already holds "a=5"; sharing one buffer
  // would mix the two texts. Storing a value leaves it on the stack, hence the pop after it.
  P.push_float(2.5);
  P.op2(QV_OP_STORE_STR, 1, 1);
  P.op(QV_OP_POP, 1);
  P.op2(QV_OP_STORE_FRAG, 1, y);
  P.op(QV_OP_PUSH_STR, 1);              // "<2.5>"
  P.op2(QV_OP_STORE_STR, 0, 1);
  P.op(QV_OP_POP, 1);
  P.op2(QV_OP_STORE_FRAG, 0, bang);
  P.op(QV_OP_PUSH_STR, 0);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(f);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_string(), "a=5<2.5>!");
  // Pushing the finished String empties its buffer, so a later template at the same level starts
  // with no text.
  EXPECT_EQ(M.m->frags[0].size, 0u);
  EXPECT_EQ(M.m->frags[1].size, 0u);
}

TEST(Values, FieldReadsAndStores) {
  Program P;
  uint32_t a = P.sym("a"), b = P.sym("b");
  uint32_t good = P.function("good");
  // A store consumes the value but leaves the object on the stack, so the next store can follow at
  // once. Field a is reached by name and b by its offset 1. The final read replaces the object
  // with 7 + 1 = 8.
  P.op(QV_OP_PUSH_OBJ, P.t_Derived);
  P.push_int(7);
  P.op(QV_OP_STORE_NFIELD, a);
  P.push_str("hello");
  P.op(QV_OP_STORE_OFIELD, 1);
  P.op(QV_OP_PUSH_NFIELD, a);  // {obj, 7}
  P.push_int(1);
  P.op(QV_OP_ADD);
  P.op(QV_OP_STORE_NFIELD, a);  // a = a + 1
  P.op(QV_OP_READ_NFIELD, a);
  P.op(QV_OP_RET);
  uint32_t read_int = P.function("read_int");
  P.push_int(1);
  P.op(QV_OP_READ_NFIELD, a);
  P.op(QV_OP_RET);
  uint32_t store_int = P.function("store_int");
  P.push_int(1);
  P.push_int(2);
  P.op(QV_OP_STORE_NFIELD, a);
  P.op(QV_OP_RET);
  // A String is refused for the int field a, and the message shows a still at 0. The next function
  // does the same by offset, with an int for the String field b.
  uint32_t refused = P.function("refused");
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.push_str("hello");
  P.op(QV_OP_STORE_NFIELD, a);
  P.op(QV_OP_RET);
  uint32_t refused_offset = P.function("refused_offset");
  P.op(QV_OP_PUSH_OBJ, P.t_Derived);
  P.push_int(3);
  P.op(QV_OP_STORE_OFIELD, 1);
  P.op(QV_OP_RET);
  // A missing field on an object reads as null, whereas reading a property of an int is an error.
  uint32_t unknown = P.function("unknown");
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.op(QV_OP_READ_NFIELD, b);  // Other has no b: null
  P.op(QV_OP_RET);
  Machine M(P);
  int64_t before = M.live();
  M.call(good);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 8);
  M.call(read_int);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.message(), "property a can not be read on type int");
  M.call(store_int);
  EXPECT_EQ(M.message(), "set property invalid on type int");
  M.call(refused);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_ASSIGN_ERROR);
  EXPECT_EQ(M.message(), "can't assign hello to {\"_type\":\"app.Other\",\"a\":0} and property a");
  M.call(refused_offset);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_ASSIGN_ERROR);
  EXPECT_EQ(M.message(), "can't assign 3 to {\"_type\":\"app.Derived\",\"a\":0} and offset 1");
  M.call(unknown);
  EXPECT_EQ(M.code(), 0u);
  EXPECT_EQ(M.m->result_type, QV_NULL);
  qv_machine__reset_call(M.m);
  // The refused values and their target objects were released as well, so failed stores leave
  // nothing counted.
  EXPECT_EQ(M.live(), before);
}

// The fixture gives Array a create hook and Error only a finalize hook, so the same opcode makes
// an Array but fails for an Error.
TEST(Values, ObjectsOfNativeTypesComeFromTheirCreateHook) {
  Program P;
  uint32_t arr = P.function("arr");
  P.op(QV_OP_PUSH_OBJ, P.t_Array);
  P.op(QV_OP_RET);
  uint32_t err = P.function("err");
  P.op(QV_OP_PUSH_OBJ, P.t_Error);  // Errors have no create hook
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(arr);
  ASSERT_EQ(M.code(), 0u);
  EXPECT_EQ(((qv_object_t *)M.m->result)->type, P.t_Array);
  M.call(err);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.message(), "an Error is not made with a literal: throw a value, or make one with Error::new(value)");
}

TEST(Values, ModuleVariablesNeedAStartedCall) {
  Program P;
  uint32_t f = P.function("f");
  P.op(QV_OP_LOAD_MVAR, 0);
  P.op(QV_OP_RET);
  Machine M(P);
  // This runs the function without qv_machine__start, so the module variable load has to end in a
  // runtime error.
  M.call(f);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
}

}  // namespace

// A join or a template whose String would hold 4 GiB or more fails with a
// runtime error before it takes any memory; the operands stay the caller's
// and the template's text is given up. The Strings here only claim their
// length: no byte past the first is read.
TEST(Values, StringsPastTheirLimitFailWithoutTakingMemory) {
  Program P;
  Machine M(P);
  qv_machine_t *m = M.m;
  qv_machine__reset_call(m);
  // Allocates a one-byte String and then overwrites its length, so a huge operand costs almost no
  // memory.
  auto claiming = [](uint32_t length) {
    qv_core_string_t *s = (qv_core_string_t *)qv_core_string__create_from("x", 1);
    s->length = length;
    s->header.refcount = 2;  // one for the stack, one that stays ours
    return s;
  };
  qv_core_string_t *big = claiming(1u << 31), *small = claiming(1);
  // Returns the message and clears the error, so the next check sees only its own failure.
  auto error = [&]() {
    std::string text((const char *)m->error_msg.data, m->error_msg.size);
    m->error_code = 0;
    m->error_msg.size = 0;
    return text;
  };
  // The message buffer is grown before the counter is read; otherwise writing the error text could
  // itself change the counted memory.
  qv_buffer__prepare(&m->error_msg, 256);
  const int64_t before = qv_tls_malloc_counter;

  // big + big: one byte too many; big + small fits the limit (not made here).
  qv_machine__push(m, (uint64_t)big, QV_OBJECT);
  qv_machine__push(m, (uint64_t)big, QV_OBJECT);
  // The String now sits in two stack slots besides our own reference, so its count must be 3. It
  // has to be 3 after the failed join too, with both operands still on the stack.
  big->header.refcount++;
  EXPECT_FALSE(qv_op__binary(m, QV_OP_ADD));
  EXPECT_EQ(m->error_code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(error(), qv_core_string__too_long);
  EXPECT_EQ(m->stack.size, 2u);
  EXPECT_EQ(big->header.refcount, 3u);
  EXPECT_EQ(qv_tls_malloc_counter, before);
  // Dropping the slots by hand releases nothing, so big's count stays too high until it is reset
  // at the end.
  m->stack.size = 0;

  // "${big}${big}": the second value would pass the limit.
  qv_buffer_t &text = m->frags[0];
  qv_buffer__add_str(&text, "0123", 4);
  // The buffer has real memory but only claims 2 GiB of text. Adding big's 2 GiB makes 4 GiB, past
  // the limit. The counter returning to its earlier value shows that the buffer's memory was
  // freed.
  text.size = 1u << 31;  // the first value's bytes, as far as the limit goes
  qv_machine__push(m, (uint64_t)big, QV_OBJECT);
  EXPECT_FALSE(qv_op__store_str(m, 0, 1));
  EXPECT_EQ(error(), qv_core_string__too_long);
  EXPECT_EQ(text.size, 0u);
  EXPECT_EQ(text.data, nullptr);
  EXPECT_EQ(qv_tls_malloc_counter, before);
  // A later template starts from an empty text.
  m->stack.size = 0;
  qv_machine__push(m, (uint64_t)small, QV_OBJECT);
  small->length = 1;
  EXPECT_TRUE(qv_op__store_str(m, 0, 1));
  EXPECT_TRUE(qv_op__push_str(m, 0));
  // Slot 0 still holds small, because storing it in the template did not pop it; the finished
  // String is in slot 1.
  ASSERT_EQ(m->stack.types[1], (uint32_t)QV_OBJECT);
  qv_core_string_t *made = (qv_core_string_t *)m->stack.data[1].u;
  EXPECT_EQ(std::string(made->bytes, made->length), "x");
  qv_object__un_mark(&made->header, m);
  m->stack.size = 0;

  // The real length has to be back before the release, since the fixture's finalize hook computes
  // the freed size from it. Setting each count to 1 makes the release below the last one.
  big->length = 1;
  big->header.refcount = 1;
  small->header.refcount = 1;
  qv_object__un_mark(&big->header, m);
  qv_object__un_mark(&small->header, m);
}
