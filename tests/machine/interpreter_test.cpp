// The interpreter loop: frames of bytecode and natives, the native calling
// convention, stack and frame growth, the stop word, escaping errors and
// refused code.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/machine/vm_fixture.h"

using namespace vm_test;

namespace {

// Assembles small programs by hand and runs them on a machine, then checks what the run leaves
// behind: error code, result, value stack and frames. A test first emits functions into a Program,
// where op() returns the position of the emitted op and patch() fills in a jump target once it is
// known, and then builds a Machine over it and calls a function. Natives receive nothing but the
// machine, so the one that calls back into bytecode shares its callee and its recorded states with
// its test through globals, which the test must set before the call.
void native_make_string(qv_machine_t *m) {
  qv_object_t *s = qv_core_string__create_from("hi", 2);
  qv_machine__set_result(m, ptr(s), QV_OBJECT);
  qv_object__un_mark(s, m);  // the native's own reference
}

TEST(Interpreter, NativeFirstFrameOnEmptyStackLeavesResultInMachine) {
  Program P;
  uint32_t f = P.native("make", native_make_string);
  Machine M(P);
  M.call(f);
  ASSERT_EQ(M.code(), 0u);
  EXPECT_EQ(M.result_string(), "hi");
  EXPECT_EQ(M.m->stack.size, 0u);
  // A second run without resetting the result: set_result releases the
  // previous String, so exactly one String stays alive.
  int64_t one_string = M.live();
  // With no current frame, push_call starts a new first frame, while the result of the first run
  // stays in place to be replaced.
  M.m->frames.cur = nullptr;
  ASSERT_TRUE(qv_machine__push_call(M.m, f));
  M.run();
  EXPECT_EQ(M.result_string(), "hi");
  EXPECT_EQ(M.live(), one_string);
}

// A native that calls a bytecode function with 20 and returns its result
// plus one; it records the state it was called in.
uint32_t g_callback = 0;
std::vector<uint64_t> g_states;

// Runs in two steps. In state 0 it pushes a result slot, an argument and a bytecode frame, then
// returns so that the loop can run that frame. When the callee is done, the loop calls the native
// again with another state, and it picks up the value from the slot.
void native_with_callback(qv_machine_t *m) {
  qv_frame_t *f = m->frames.cur;
  g_states.push_back(f->state);
  if (f->state == 0) {
    qv_machine__push(m, 0, QV_NULL);  // the callback's result slot
    qv_machine__push(m, 20, QV_INT);
    qv_frame_t *cb = qv_machine__new_frame(m);
    // The base is the index of the callee's first argument, so this must follow both pushes. With
    // the native's own argument at base b, the slot is at b + 1 and the 20 at b + 2, which becomes
    // the callee's base.
    cb->base = m->stack.size - 1;
    cb->function = g_callback;
    cb->kind = QV_FRAME_BYTECODE;
    // The entry is an offset in words from the start of the program's code.
    cb->pc = m->program->ops.words + m->program->functions.data[g_callback].entry;
    return;
  }
  // The callee's result replaced the null in the slot just below its base, which is the first one
  // above this native's single argument.
  int64_t r = m->stack.data[m->frames.cur->base + 1].i;
  qv_machine__set_result(m, (uint64_t)(r + 1), QV_INT);
}

TEST(Interpreter, NativeThatPushesAFrameIsCalledAgainWithStateOne) {
  Program P;
  g_callback = P.function("twice", {{"x", 0, false}});
  P.op(QV_OP_LOAD_LVAR, 0);
  P.push_int(2);
  P.op(QV_OP_MUL);
  P.op(QV_OP_RET);
  uint32_t nat = P.native("outer", native_with_callback, {{"a", 0, false}});
  uint32_t main = P.function("main");
  P.push_fn(nat);
  P.push_int(1);
  P.op(QV_OP_CALL_FN, 1);
  P.op(QV_OP_RET);
  Machine M(P);
  // The vector is global, so states left by an earlier run in the same process would break the
  // comparison below.
  g_states.clear();
  M.call(main);
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.m->result_type, QV_INT);
  // twice(20) gives 40 and the native adds 1; the argument 1 that main passes plays no part.
  EXPECT_EQ(M.result_int(), 41);
  EXPECT_EQ(g_states, (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(M.m->stack.size, 0u);
}

TEST(Interpreter, StopWordEndsLoopWithTimeoutEvenInsideTry) {
  Program P;
  uint32_t f = P.function("spin");
  uint32_t t = P.op(QV_OP_TRY, 0);
  uint32_t loop = P.op(QV_OP_JMP, 0);
  // The jump targets itself, so nothing but the stop word can end this function.
  P.patch(loop, loop);
  uint32_t c = P.op(QV_OP_CATCH_A);
  P.patch(t, c);
  // A handler that caught the timeout would return 0 and leave no error code, which the checks
  // below would notice.
  P.push_int(0);
  P.op(QV_OP_RET);
  Machine M(P);
  M.prepare(f);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop reads this word on another thread while it is written, so the store has to be
    // atomic. Relaxed order is enough because no other data is handed over with it.
    __atomic_store_n(&M.stop, 1u, __ATOMIC_RELAXED);
  });
  M.run();
  setter.join();
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_TIMEOUT);
  ASSERT_NE(M.error(), nullptr);
  EXPECT_EQ(M.error()->code, (uint32_t)QV_ERROR_TIMEOUT);
  EXPECT_EQ(M.m->stack.size, 0u);
  EXPECT_EQ(M.m->frames.cur, M.m->frames.data);
}

TEST(Interpreter, StopWordIsTestedAfterNativeCalls) {
  Program P;
  uint32_t nat = P.native("nothing", +[](qv_machine_t *) {});
  uint32_t f = P.function("f");
  P.push_fn(nat);
  P.op(QV_OP_CALL_FN, 0);
  P.push_int(7);
  P.op(QV_OP_RET);
  Machine M(P);
  // Set before the call, and the code has no jump: a loop that tested the word at jumps alone
  // would return 7.
  M.stop = 1;
  M.call(f);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_TIMEOUT);
}

TEST(Interpreter, EscapingErrorEmptiesStackAndListsFramesFirstFrameFirst) {
  Program P;
  uint32_t inner = P.function("inner");
  P.push_int(1);
  P.push_str("x");
  // Subtracting a String from an int fails while values of both functions are still on the stack,
  // so the unwinding has to release those of main as well.
  uint32_t failing = P.op(QV_OP_SUB);  // wrong operand
  P.op(QV_OP_RET);
  uint32_t main = P.function("main");
  P.op(QV_OP_PUSH);
  P.push_fn(inner);
  uint32_t call = P.op(QV_OP_CALL_FN, 0);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(main);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_OPERAND);
  EXPECT_EQ(M.m->stack.size, 0u);
  qv_core_error_t *e = M.error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, (uint32_t)QV_ERROR_WRONG_OPERAND);
  ASSERT_EQ(e->frame_count, 2u);
  EXPECT_EQ(P.symbol_text(e->frames[0].function), "main");
  EXPECT_EQ(P.symbol_text(e->frames[0].module), "app");
  // A calling frame stands at the op its callee returns to.
  EXPECT_EQ(e->frames[0].line, call + 1);
  EXPECT_EQ(P.symbol_text(e->frames[1].function), "inner");
  EXPECT_EQ(e->frames[1].line, failing);
  // The error was raised by an op, not thrown with a value, so the Error carries null.
  EXPECT_EQ(e->value_tag, (uint32_t)QV_NULL);
  // The message buffer was emptied into the Error.
  EXPECT_EQ(M.m->error_msg.size, 0u);
}

TEST(Interpreter, CallEndOfFirstFrameReportsRemainingValues) {
  Program P;
  uint32_t f = P.function("f");
  P.push_int(1);
  P.push_int(2);
  P.op(QV_OP_CALL_END);
  Machine M(P);
  // The count goes to standard output, so capturing has to start before the call.
  testing::internal::CaptureStdout();
  M.call(f);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "remaining 2\n");
  EXPECT_EQ(M.code(), 0u);
  EXPECT_EQ(M.m->stack.size, 2u);
  EXPECT_EQ(M.m->stack.data[1].i, 2);
}

TEST(Interpreter, StackGrowsThroughManyPushesWithoutLosingValues) {
  Program P;
  uint32_t f = P.function("sum");
  const int n = 100000;
  for (int i = 0; i < n; i++) P.push_int(i);
  // n - 1 additions fold the n values into one. None is folded before all are pushed, so the stack
  // holds 100000 entries at its peak.
  for (int i = 1; i < n; i++) P.op(QV_OP_ADD);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(f);
  ASSERT_EQ(M.code(), 0u) << M.message();
  // The cast comes first because the product, 100000 * 99999 = 9999900000, does not fit in 32
  // bits.
  EXPECT_EQ(M.result_int(), (int64_t)n * (n - 1) / 2);
  EXPECT_GE(M.m->stack.capacity, (uint32_t)n);
}

// A native's push onto a stack that cannot grow (here one whose doubling
// would pass 4 GiB entries) is a runtime error of the machine, and the
// object it would have pushed is given up.
TEST(Interpreter, NativePushOntoAStackThatCannotGrowIsARuntimeError) {
  Program P;
  Machine M(P);
  const qv_machine_t saved = *M.m;
  // Doubling 0x80000000 gives 0x100000000, one more than a 32-bit capacity can hold, so growth has
  // to be refused.
  M.m->stack.size = M.m->stack.capacity = 0x80000000u;  // claimed only: nothing is read or written
  EXPECT_FALSE(qv_machine__check_capacity(M.m));
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(std::string((const char *)M.m->error_msg.data, M.m->error_msg.size), "out of memory");
  // Cleared so that the error seen after the push below is the push's own.
  M.m->error_code = QV_ERROR_NONE;
  M.m->error_msg.size = 0;
  qv_object_t *s = qv_core_string__create_from("given up", 8);
  // Taken after the String is created, so a lower count later can only come from freeing. The push
  // consumes the reference even when it fails, and the caller must not release it again.
  const int64_t before = qv_tls_malloc_counter;
  EXPECT_FALSE(qv_machine__push(M.m, reinterpret_cast<uint64_t>(s), QV_OBJECT));
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.m->stack.size, 0x80000000u);
  EXPECT_LT(qv_tls_malloc_counter, before);  // the String is freed
  // The real size and capacity must be back before the next push, which would otherwise write far
  // outside the array, and before the machine is destroyed.
  M.m->stack.size = saved.stack.size;
  M.m->stack.capacity = saved.stack.capacity;
  M.m->error_code = QV_ERROR_NONE;
  M.m->error_msg.size = 0;
  // A stack with room takes the value as before.
  EXPECT_TRUE(qv_machine__push(M.m, 7, QV_INT));
  EXPECT_EQ(M.m->stack.size, saved.stack.size + 1);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_NONE);
}

TEST(Interpreter, FrameArrayDoublesOnSeventeenthNestedCall) {
  Program P;
  // rec(n) = n == 0 ? 0 : rec(n - 1) + 1
  uint32_t rec = P.function("rec", {{"n", 0, false}});
  P.op(QV_OP_LOAD_LVAR, 0);
  P.push_int(0);
  P.op(QV_OP_EQ);
  // Jumps over the base case when n is not 0; the target is patched once the recursive part
  // begins.
  uint32_t jump = P.op(QV_OP_POP_JOF, 0);
  P.push_int(0);
  P.op(QV_OP_RET);
  P.patch(jump, P.here());
  P.push_fn(rec);
  P.op(QV_OP_LOAD_LVAR, 0);
  P.push_int(1);
  P.op(QV_OP_SUB);
  P.op(QV_OP_CALL_FN, 1);
  P.push_int(1);
  P.op(QV_OP_ADD);
  P.op(QV_OP_RET);
  Machine M(P);
  EXPECT_EQ(M.m->frames.end - M.m->frames.data, 16);
  // rec(15) has the calls for n = 15 down to 0 open at once, which is 16 frames and just fills the
  // array.
  M.call(rec, {{15, QV_INT}});  // 16 frames: no growth
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 15);
  EXPECT_EQ(M.m->frames.end - M.m->frames.data, 16);
  M.call(rec, {{16, QV_INT}});  // the 17th frame doubles the array
  ASSERT_EQ(M.code(), 0u) << M.message();
  // The right sum also shows that the 16 callers' frames survived the move to the larger array.
  EXPECT_EQ(M.result_int(), 16);
  EXPECT_EQ(M.m->frames.end - M.m->frames.data, 32);
}

TEST(Interpreter, UnknownOpcodeIsARuntimeError) {
  for (uint32_t opcode : {0u, 71u, 200u, 0xffffffffu}) {
    Program P;
    uint32_t f = P.function("f");
    // Leaves a value on the stack, so that the size check below proves it was dropped.
    P.push_int(1);
    P.op(opcode, 0);
    P.op(QV_OP_RET);
    Machine M(P);
    M.call(f);
    EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR) << opcode;
    EXPECT_EQ(M.message(), "unknown opcode " + std::to_string(opcode));
    EXPECT_EQ(M.m->stack.size, 0u);
  }
}

TEST(Interpreter, FunctionsWithoutBodyAreRefused) {
  Program P;
  uint32_t unbound = P.native("unbound", nullptr);
  uint32_t abstract = P.function("shape");
  // An entry of 0 marks a function without code.
  P.fn(abstract)->entry = 0;
  P.fn(abstract)->is_abstract = 1;
  uint32_t call_unbound = P.function("a");
  P.push_fn(unbound);
  P.op(QV_OP_CALL_FN, 0);
  P.op(QV_OP_RET);
  uint32_t call_abstract = P.function("b");
  P.push_fn(abstract);
  P.op(QV_OP_CALL_FN, 0);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(call_unbound);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.message(), "native function unbound is not bound");
  M.call(call_abstract);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.message(), "shape is abstract");
  // The entry is still 0, so with the abstract mark gone the call is refused for its missing code
  // instead. The mark is therefore tested first.
  P.fn(abstract)->is_abstract = 0;
  M.call(call_abstract);
  EXPECT_EQ(M.message(), "function shape has no code");
  // As the first frame of a call the same functions cannot be pushed.
  qv_machine__reset_call(M.m);
  EXPECT_FALSE(qv_machine__push_call(M.m, unbound));
  EXPECT_EQ(M.m->frames.cur, nullptr);
}

TEST(Interpreter, AnUnboundNativeOfATypeIsNamedWithItsType) {
  Program P;
  uint32_t table_type = 0;
  qv_program_module__create_type(&P.p, P.core, P.sym("Table"), &table_type);
  uint32_t sort = P.native("sort", nullptr, {}, table_type);
  uint32_t caller = P.function("a");
  P.push_fn(sort);
  P.op(QV_OP_CALL_FN, 0);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(caller);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_EQ(M.message(), "native function Table::sort is not bound");
  qv_machine__reset_call(M.m);
  EXPECT_FALSE(qv_machine__push_call(M.m, sort));
  // The loop never ran, so the text is still in the machine's buffer and has not moved into an
  // Error.
  EXPECT_EQ(std::string((const char *)M.m->error_msg.data, M.m->error_msg.size),
            "native function Table::sort is not bound");
}

void native_fails(qv_machine_t *m) { qv_machine__error(m, QV_ERROR_WRONG_STATE, "boom"); }

TEST(Interpreter, NativeFailureIsReportedAtItsCallOp) {
  Program P;
  uint32_t nat = P.native("fails", native_fails);
  uint32_t f = P.function("f");
  P.push_fn(nat);
  uint32_t call = P.op(QV_OP_CALL_FN, 0);
  P.op(QV_OP_RET);
  Machine M(P);
  M.call(f);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_STATE);
  EXPECT_EQ(M.message(), "boom");
  ASSERT_NE(M.error(), nullptr);
  ASSERT_EQ(M.error()->frame_count, 1u);
  // The failing native is not listed itself. Its caller is reported at the call op, not at the op
  // after it as when a bytecode callee fails.
  EXPECT_EQ(M.error()->frames[0].line, call);
  // A failing native run as the first frame escapes the same way.
  M.call(nat);
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_STATE);
  EXPECT_EQ(M.message(), "boom");
  // There is no bytecode caller to list, so the Error has no frames.
  EXPECT_EQ(M.error()->frame_count, 0u);
}

TEST(Interpreter, ExecOnAFailedMachineTakesTheErrorPathAtOnce) {
  Program P;
  uint32_t f = P.function("f");
  P.push_int(5);
  P.op(QV_OP_RET);
  Machine M(P);
  M.prepare(f);
  // Set between preparing and running: the function would return 5 if the loop executed even its
  // first ops before looking at the code.
  M.m->error_code = QV_ERROR_WRONG_STATE;
  M.run();
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_STATE);
  // An Error is made although only the code was set and no message was written.
  ASSERT_NE(M.error(), nullptr);
}

}  // namespace
