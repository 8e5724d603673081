// Calls with their argument checks, returns with the return-type check,
// jumps, break and continue, log skipping, and try, throw and catch across
// frames.
#include "machine/interpreter.h"
#include "tests/machine/vm_fixture.h"

using namespace vm_test;

namespace {

// Calls the op function directly instead of running the caller, so the frame and stack a refused
// call leaves behind can be examined. Both parameters have declared type 0, which accepts any
// value, so only the count, 3 against 2, can cause the failure.
TEST(Calls, ArgumentCountMismatchFailsBeforeTheBodyRuns) {
  Program P;
  uint32_t f = P.function("f", {{"a", 0, false}, {"b", 0, false}});
  P.push_int(1);
  P.op(QV_OP_RET);
  uint32_t caller_fn = P.function("caller");
  P.op(QV_OP_CALL_END);
  Machine M(P);
  // The call op itself, on a stack of {f, 1, 2, 3}.
  M.prepare(caller_fn);
  // The function value goes below its arguments: with three arguments pushed after it, the callee
  // is at index 4 - 3 - 1 = 0.
  qv_machine__push(M.m, f, QV_FUNCTION);
  for (int i = 1; i <= 3; i++) qv_machine__push(M.m, (uint64_t)i, QV_INT);
  qv_frame_t *caller = M.m->frames.cur;
  EXPECT_FALSE(qv_op__call_fn(M.m, 3, P.p.ops.words + 1));
  EXPECT_EQ(M.m->frames.cur, caller);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(std::string((char *)M.m->error_msg.data, M.m->error_msg.size),
            "wrong number of params for function f expected: 2 got: 3");
  // Refusal drops none of the four slots. The third argument still holds 3 at index 3, and only
  // the function's own slot has been changed.
  ASSERT_EQ(M.m->stack.size, 4u);
  EXPECT_EQ(M.m->stack.types[0], QV_NULL);  // the function value's slot
  EXPECT_EQ(M.m->stack.data[3].i, 3);
}

// With an argument count of 0 the callee is the top value itself, here the int 5, so the failure
// concerns the callee and not an argument.
TEST(Calls, CalleeSlotMustHoldAFunction) {
  Program P;
  uint32_t main = P.function("main");
  P.push_int(5);
  P.op(QV_OP_CALL_FN, 0);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(main);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.message(), "wrong variable type, function expected, got: int");
}

// One row of the table below: the parameter a function declares, the kind of argument its caller
// pushes, and the message expected.
struct ArgCase {
  const char *name;
  Param param;
  int arg;  // 0 null, 1 int, 2 String, 3 new Derived, 4 new Other, 5 enum Color, 6 enum Shade
  std::string error;  // empty: accepted
};

// Each row becomes a one-parameter function and a caller for it, all emitted before the Machine is
// built. callers[i] belongs to cases[i], so both vectors must keep the same order. The rows share
// one machine, so a refused call must also leave it fit to run the next row.
TEST(Calls, ArgumentChecks) {
  Program P;
  std::vector<ArgCase> cases = {
      {"s1", {"s", P.t_String, false}, 0, "wrong type found for parameter s of function s1 none nullable expected"},
      {"s2", {"s", P.t_String, true}, 0, ""},
      {"s3", {"v", qv_core_any, true}, 0, ""},
      {"s4", {"v", qv_core_any, false}, 0, "wrong type found for parameter v of function s4 none nullable expected"},
      {"s5", {"v", qv_core_any, false}, 4, ""},
      {"s6", {"b", P.t_Base, false}, 3, ""},
      {"s7", {"b", P.t_Base, false}, 4, "wrong type found for parameter b of function s7 Base expected"},
      {"s8", {"n", qv_core_int, false}, 1, ""},
      {"s9", {"n", qv_core_int, false}, 2, "wrong type found for parameter n of function s9 int expected"},
      {"s10", {"c", P.t_Color, false}, 5, ""},
      {"s11", {"c", P.t_Color, false}, 6, "wrong type found for parameter c of function s11 Color expected"},
      {"s12", {"u", 0, false}, 0, ""},  // no declared type
  };
  std::vector<uint32_t> callers;
  for (const ArgCase &c : cases) {
    uint32_t f = P.function(c.name, {c.param});
    // The body ignores its argument and returns 1, so a result of 1 shows that the check passed
    // and the body ran.
    P.push_int(1);
    P.op(QV_OP_RET);
    callers.push_back(P.function((std::string("call_") + c.name).c_str()));
    P.push_fn(f);
    switch (c.arg) {
      case 0:
        P.push_const(0, QV_NULL);
        break;
      case 1:
        P.push_int(3);
        break;
      case 2:
        P.push_str("text");
        break;
      case 3:
        P.op(QV_OP_PUSH_OBJ, P.t_Derived);
        break;
      case 4:
        P.op(QV_OP_PUSH_OBJ, P.t_Other);
        break;
      case 5:
        // This and the Shade case use index 1 in their enum, so s10 and s11 differ only in the
        // enum type, which is what the check has to tell apart.
        P.push_const(enum_value(P.t_Color, 1), QV_ENUM);
        break;
      default:
        P.push_const(enum_value(P.t_Shade, 1), QV_ENUM);
        break;
    }
    P.op(QV_OP_CALL_FN, 1);
    P.op(QV_OP_RET);
  }
  Machine M(P);
  // Taken once the machine exists and before any call, so the final comparison counts only what
  // the calls themselves left alive.
  int64_t before = M.live();
  for (size_t i = 0; i < cases.size(); i++) {
    M.call(callers[i]);
    if (cases[i].error.empty()) {
      EXPECT_EQ(M.code(), 0u) << cases[i].name << ": " << M.message();
      EXPECT_EQ(M.result_int(), 1) << cases[i].name;
    } else {
      EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR) << cases[i].name;
      EXPECT_EQ(M.message(), cases[i].error) << cases[i].name;
    }
  }
  // The last call's result or error may still hold references, so it is cleared before live
  // objects are counted.
  qv_machine__reset_call(M.m);
  // Every argument object was released, also after a refused call.
  EXPECT_EQ(M.live(), before);
}

// A bad return value reports QV_ERROR_WRONG_PARAM_TYPE, whereas a bad argument in the test above
// reports QV_ERROR_RUNTIME_ERROR. f2 and f3 have the same body and differ only in the nullable
// flag, so that flag alone decides whether null may be returned.
TEST(Calls, ReturnTypeChecks) {
  Program P;
  uint32_t f1 = P.function("f1", {}, P.t_String);
  P.push_int(4);
  P.op(QV_OP_RET);
  uint32_t f2 = P.function("f2", {}, P.t_String, true);
  P.push_const(0, QV_NULL);
  P.op(QV_OP_RET);
  uint32_t f3 = P.function("f3", {}, P.t_String);
  P.push_const(0, QV_NULL);
  P.op(QV_OP_RET);
  uint32_t f4 = P.function("f4", {}, P.t_Base);
  P.op(QV_OP_PUSH_OBJ, P.t_Derived);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(f1);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
  EXPECT_EQ(M.message(), "wrong return type found for function f1 int found while String expected");
  M.call(f2);
  EXPECT_EQ(M.code(), 0u);
  EXPECT_EQ(M.m->result_type, QV_NULL);
  M.call(f3);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_PARAM_TYPE);
  EXPECT_EQ(M.message(), "wrong return type found for function f3 null found while none nullable expected");
  M.call(f4);
  EXPECT_EQ(M.code(), 0u) << M.message();
  // Passing the check against Base does not change the object: it still carries its own type,
  // Derived.
  EXPECT_EQ(((qv_object_t *)M.m->result)->type, P.t_Derived);
}

// A return with no value of its frame on the stack (code the compiler never
// writes) fails at the ret instead of taking a value from below the frame.
TEST(Calls, ReturnWithoutAValueOfItsFrameFails) {
  Program P;
  uint32_t empty = P.function("empty");
  P.op(QV_OP_RET);
  uint32_t bare = P.function("bare", {{"a", 0, false}});
  // The argument 7 is the frame's only value. Once it is popped, the nearest value lies below the
  // frame's base, and the ret must not take it.
  P.op(QV_OP_POP, 1);
  P.op(QV_OP_RET);
  uint32_t caller = P.function("caller");
  P.push_fn(bare);
  P.push_int(7);
  P.op(QV_OP_CALL_FN, 1);
  P.op(QV_OP_RET);
  Machine M(P);
  for (uint32_t f : {empty, caller}) {
    M.call(f);
    EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR) << f;
    EXPECT_EQ(M.message(), "return without a value") << f;
  }
}

// The receiver lies one slot below the frame's base, where a plain call keeps the function value.
// The slot is read as an int without looking at its tag, so this works only for an int receiver:
// 21 gives 42.
void native_double(qv_machine_t *m) {
  int64_t self = m->stack.data[m->frames.cur->base - 1].i;
  qv_machine__set_result(m, (uint64_t)(self * 2), QV_INT);
}

TEST(Calls, MethodCalls) {
  Program P;
  uint32_t dbl = P.sym("double");
  P.native("double", native_double, {}, qv_core_int);
  uint32_t area = P.function("area", {}, 0, false, P.t_Base);
  // No ops are emitted for area. The abstract flag must stop the call before entry 0 is used as a
  // place to run.
  P.fn(area)->is_abstract = 1;
  P.fn(area)->entry = 0;
  uint32_t get = P.function("get", {{"k", qv_core_int, false}}, 0, false, P.t_Other);
  // get returns this.a + k, so it needs both the receiver and the argument in their proper slots.
  P.op(QV_OP_LOAD_THIS);
  P.op(QV_OP_READ_NFIELD, P.sym("a"));
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_ADD);
  P.op(QV_OP_RET);

  uint32_t on_int = P.function("on_int");
  P.push_int(21);
  P.op2(QV_OP_CALL_MET, 0, dbl);
  P.op(QV_OP_RET);
  uint32_t on_null = P.function("on_null");
  P.push_const(0, QV_NULL);
  P.op2(QV_OP_CALL_MET, 0, dbl);
  P.op(QV_OP_RET);
  uint32_t abstract = P.function("abstract");
  P.op(QV_OP_PUSH_OBJ, P.t_Derived);
  P.op2(QV_OP_CALL_MET, 0, P.sym("area"));
  P.op(QV_OP_RET);
  uint32_t count = P.function("count");
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  // The receiver is not counted as an argument: get is called here on an object with a count of 0,
  // and the error says 0 detected, 1 expected.
  P.op2(QV_OP_CALL_MET, 0, P.sym("get"));
  P.op(QV_OP_RET);
  uint32_t good = P.function("good");
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.push_int(5);
  P.op2(QV_OP_CALL_MET, 1, P.sym("get"));
  P.op(QV_OP_RET);
  // Derived inherits area from Base in a resolved program.
  qv_program_map__put(&P.type(P.t_Derived)->functions.map, qv_program_map__hash_off(P.sym("area")), area,
                      P.sym("area"));
  (void)get;
  Machine M(P);
  M.call(on_int);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 42);
  M.call(on_null);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.message(), "type null has no function named double");
  M.call(abstract);
  EXPECT_EQ(M.message(), "area is abstract");
  M.call(count);
  EXPECT_EQ(M.message(), "wrong number of params for function get 0 detected 1 expected");
  M.call(good);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 5);  // field a is 0
}

TEST(Calls, ThrowInsideTryGivesCatchAnErrorWithTheValue) {
  Program P;
  uint32_t f = P.function("f");
  uint32_t t = P.op(QV_OP_TRY);
  P.push_int(42);
  P.op(QV_OP_THROW);
  // The catch's position is known only now, so the try emitted earlier gets its target here.
  // catch_p leaves the Error on the stack, and the ret that follows returns it.
  P.patch(t, P.op(QV_OP_CATCH_P));
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(f);
  ASSERT_EQ(M.code(), 0u);
  qv_core_error_t *e = M.error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, (uint32_t)QV_ERROR_THROW);
  EXPECT_EQ(e->value_tag, (uint32_t)QV_INT);
  EXPECT_EQ(e->value, 42u);
  // A try_pc of 0 means that no try is active: entering the catch has ended it.
  EXPECT_EQ(M.m->try_pc, 0u);
}

// With no try to land in, the throw ends the run. The thrown object stays reachable through the
// Error, which holds a reference until the call is reset.
TEST(Calls, UncaughtThrowEndsTheRunWithTheThrownValue) {
  Program P;
  uint32_t f = P.function("f");
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.op(QV_OP_THROW);
  Machine M(P);
  int64_t before = M.live();
  M.call(f);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_THROW);
  qv_core_error_t *e = M.error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value_tag, (uint32_t)QV_OBJECT);
  EXPECT_EQ(((qv_object_t *)e->value)->type, P.t_Other);
  qv_machine__reset_call(M.m);  // releases the Error and, with it, the thrown object
  EXPECT_EQ(M.live(), before);
}

// c fails multiplying an int by a String, and neither b nor a has a try, so the error passes
// through both to main's catch. b and a each keep an extra value on the stack, which the unwinding
// has to drop as well.
TEST(Calls, ErrorThreeCallsDeepLandsInTheOutermostCatch) {
  Program P;
  uint32_t c = P.function("c");
  P.push_int(1);
  P.push_str("x");
  P.op(QV_OP_MUL);
  P.op(QV_OP_RET);
  uint32_t b = P.function("b");
  P.op(QV_OP_PUSH);
  P.push_fn(c);
  P.op(QV_OP_CALL_FN, 0);
  P.op(QV_OP_RET);
  uint32_t a = P.function("a");
  P.push_int(9);  // a local that the catch drops
  P.push_fn(b);
  P.op(QV_OP_CALL_FN, 0);
  P.op(QV_OP_RET);
  uint32_t main = P.function("main");
  uint32_t t = P.op(QV_OP_TRY);
  P.push_fn(a);
  P.op(QV_OP_CALL_FN, 0);
  P.op(QV_OP_RET);
  P.patch(t, P.op(QV_OP_CATCH_P));
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(main);
  ASSERT_EQ(M.code(), 0u) << M.message();
  qv_core_error_t *e = M.error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, (uint32_t)QV_ERROR_WRONG_OPERAND);
  // The trace still lists all four frames, outermost first, although three of them are gone by the
  // time the catch runs.
  ASSERT_EQ(e->frame_count, 4u);
  EXPECT_EQ(P.symbol_text(e->frames[0].function), "main");
  EXPECT_EQ(P.symbol_text(e->frames[1].function), "a");
  EXPECT_EQ(P.symbol_text(e->frames[2].function), "b");
  EXPECT_EQ(P.symbol_text(e->frames[3].function), "c");
  EXPECT_EQ(M.m->frames.cur, M.m->frames.data);
  EXPECT_EQ(M.m->stack.size, 0u);
}

TEST(Calls, CatchWithoutParameterDropsTheThrownObject) {
  Program P;
  uint32_t f = P.function("f");
  uint32_t t = P.op(QV_OP_TRY);
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  // Of the two objects, this one is thrown and the first is left on the stack at the throw. The
  // catch must release both, or the live count would end above its start.
  P.op(QV_OP_PUSH_OBJ, P.t_Other);
  P.op(QV_OP_THROW);
  P.patch(t, P.op(QV_OP_CATCH_A));
  P.push_int(3);
  P.op(QV_OP_RET);
  Machine M(P);
  int64_t before = M.live();
  M.call(f);
  ASSERT_EQ(M.code(), 0u);
  EXPECT_EQ(M.result_int(), 3);
  EXPECT_EQ(M.m->error_msg.size, 0u);
  EXPECT_EQ(M.live(), before);
}

// Dividing an int by a String after the untry must end the run. If the try were still active, its
// catch would return 7 with code 0.
TEST(Calls, UntryEndsTheTry) {
  Program P;
  uint32_t f = P.function("f");
  uint32_t t = P.op(QV_OP_TRY);
  P.op(QV_OP_UNTRY);
  P.push_int(1);
  P.push_str("x");
  P.op(QV_OP_DIV);
  P.op(QV_OP_RET);
  P.patch(t, P.op(QV_OP_CATCH_A));
  P.push_int(7);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(f);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_OPERAND);
}

TEST(Calls, ReturnUnwindsTheTriesOfItsFrame) {
  Program P;
  uint32_t inner = P.function("inner");
  uint32_t t = P.op(QV_OP_TRY);
  P.push_int(5);
  P.op(QV_OP_RET);  // leaves with its try still active
  P.patch(t, P.op(QV_OP_CATCH_A));
  P.push_int(-1);
  P.op(QV_OP_RET);
  uint32_t main = P.function("main");
  P.push_fn(inner);
  P.op(QV_OP_CALL_FN, 0);
  P.push_str("x");
  // Computes 5 - "x" in main. If inner's try had survived its return, the error would be caught
  // there and -1 returned with code 0.
  P.op(QV_OP_SUB);  // must not land in inner's catch
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(main);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_OPERAND);
  EXPECT_EQ(M.m->try_pc, 0u);
}

TEST(Calls, BreakOutOfATryLeavesIt) {
  Program P;
  uint32_t main = P.function("main");
  uint32_t outer = P.op(QV_OP_TRY);
  uint32_t loop = P.here();
  uint32_t inner = P.op(QV_OP_TRY);
  // break is two words long: the jump target, patched below, and then the number of slots to drop.
  uint32_t brk = P.op(QV_OP_BREAK, 0);
  P.word(2);  // drop the inner try's two slots
  P.patch(inner, P.op(QV_OP_CATCH_A));
  P.push_int(7);  // reached only when the inner try caught the later error
  P.op(QV_OP_RET);
  P.op(QV_OP_JMP, loop);
  P.patch(brk, P.here());
  // This error comes after the break, so the outer try must catch it and give 99. A result of 7
  // would mean that the inner try was still active.
  P.push_int(1);
  P.push_str("x");
  P.op(QV_OP_SUB);
  P.op(QV_OP_RET);
  P.patch(outer, P.op(QV_OP_CATCH_P));
  // catch_p pushed the Error, which is not wanted here, so it is dropped before the result is
  // pushed.
  P.op(QV_OP_POP, 1);
  P.push_int(99);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(main);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 99);
}

// Every pass creates one object. For i = 1 to 4 the continue drops it; at i = 5 the comparison
// fails, the jump leaves the loop and the pop after it drops the fifth. The live count shows that
// none is left over.
TEST(Calls, ContinueDropsValuesDownToItsLevel) {
  Program P;
  // i = 0; while (true) { push junk; i++; if (i < 5) continue(drop 1); break }
  uint32_t f = P.function("f");
  P.push_int(0);  // local 0: i
  uint32_t loop = P.here();
  P.op(QV_OP_PUSH_OBJ, P.t_Other);  // junk dropped by continue
  // Increments first and then pushes the new value, so the comparison sees 1 on the first pass.
  P.op(QV_OP_INC_LOAD_LVAR, 0);
  P.push_int(5);
  P.op(QV_OP_LT);
  uint32_t jf = P.op(QV_OP_POP_JOF, 0);
  P.op(QV_OP_CONTINUE, loop);
  P.word(1);
  P.patch(jf, P.here());
  P.op(QV_OP_POP, 1);
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_RET);
  Machine M(P);
  int64_t before = M.live();
  M.call(f);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 5);
  EXPECT_EQ(M.live(), before);
}

TEST(Calls, JolSkipsLogStatementsAboveTheLevel) {
  Program P;
  uint32_t f = P.function("f");
  uint32_t j = P.op(QV_OP_JOL, 3);
  uint32_t target = P.word(0);
  P.push_int(1);
  P.op(QV_OP_RET);
  // The op's own argument holds the level 3, so the jump target sits in the word after it and is
  // written there directly instead of through patch.
  P.p.ops.words[target].opcode = P.here();
  P.push_int(0);
  P.op(QV_OP_RET);
  (void)j;
  Machine M(P);
  // Level 2 is below the statement's 3, so the jump is taken and 0 returned. At level 3 the
  // statement runs and returns 1.
  M.m->log_level = 2;
  M.call(f);
  EXPECT_EQ(M.result_int(), 0);
  M.m->log_level = 3;
  M.call(f);
  EXPECT_EQ(M.result_int(), 1);
}

// Every row becomes a function that returns 0 where the op falls through and 1 where it jumps. jon
// and joa accept an int, since they test for null or nothing at all, while the bool jumps refuse
// one.
TEST(Calls, ConditionalJumps) {
  Program P;
  struct J {
    uint32_t op;
    uint64_t v;
    uint32_t tag;
    int64_t result;  // 1 jumped, 0 fell through, -1 error
  };
  std::vector<J> rows = {
      {QV_OP_POP_JOF, 0, QV_BOOL, 1}, {QV_OP_POP_JOF, 1, QV_BOOL, 0}, {QV_OP_POP_JOT, 1, QV_BOOL, 1},
      {QV_OP_JOF, 0, QV_BOOL, 1},     {QV_OP_JOT, 0, QV_BOOL, 0},     {QV_OP_JON, 0, QV_NULL, 1},
      {QV_OP_JON, 3, QV_INT, 0},      {QV_OP_JOA, 3, QV_INT, 1},      {QV_OP_JOF, 0, QV_INT, -1},
      {QV_OP_POP_JOT, 1, QV_INT, -1},
  };
  std::vector<uint32_t> fns;
  for (size_t i = 0; i < rows.size(); i++) {
    fns.push_back(P.function(std::string("j").append(std::to_string(i)).c_str()));
    P.push_const(rows[i].v, rows[i].tag);
    uint32_t j = P.op(rows[i].op, 0);
    P.push_int(0);
    P.op(QV_OP_RET);
    P.patch(j, P.here());
    P.push_int(1);
    P.op(QV_OP_RET);
  }
  Machine M(P);
  for (size_t i = 0; i < rows.size(); i++) {
    M.call(fns[i]);
    if (rows[i].result < 0) {
      EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR) << i;
      // Both failing rows push an int, so one message serves for the two.
      EXPECT_EQ(M.message(), "a condition must be a bool, not int") << i;
    } else {
      EXPECT_EQ(M.code(), 0u) << i;
      EXPECT_EQ(M.result_int(), rows[i].result) << i;
    }
  }
}

}  // namespace
