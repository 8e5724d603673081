// Natives called from the call ops: the argument checks the call op
// remembers, at every stack depth and argument count, the values given back
// after the call, failures (also after a result was placed) reported at the
// call op with the callers' frames, and natives that call back into code.
// Each program runs more than once, so that the call ops also run with what
// they remembered.
#include <string>
#include <vector>

#include "machine/interpreter.h"
#include "qv/core_natives.h"
#include "tests/machine/vm_fixture.h"

using namespace vm_test;

namespace {

// self * 100 + the sum of (k + 1) * argument k: every argument counts, and
// at its own place.
void native_weigh(qv_machine_t *m) {
  const qv_frame_t *f = m->frames.cur;
  const qv_program_function_t *fn = &m->program->functions.data[f->function];
  int64_t r = m->stack.types[f->base - 1] == QV_INT ? m->stack.data[f->base - 1].i * 100 : 0;
  for (uint32_t k = 0; k < fn->param_count; k++) r += (int64_t)(k + 1) * m->stack.data[f->base + k].i;
  qv_machine__set_result(m, (uint64_t)r, QV_INT);
}

struct WeighCase {
  uint32_t args;  // of the native
  uint32_t pad;   // values below the call
  bool method;    // a method of int called on 7, else a function
};

// A function main(a0 .. an-1) that pushes `pad` nulls and calls the native
// with its parameters, for every count of arguments the call ops remember
// and beyond, with few and many values below the arguments.
TEST(NativeCalls, RememberedArgumentTagsAtEveryDepthAndCount) {
  const std::vector<WeighCase> cases = {
      {0, 0, false}, {0, 3, false}, {1, 0, false}, {1, 3, false}, {2, 0, false}, {3, 0, false},
      {4, 0, false}, {5, 0, false}, {0, 0, true},  {1, 0, true},  {1, 3, true},  {2, 0, true},
      {3, 1, true},  {4, 0, true},  {4, 5, true},  {5, 0, true},
  };
  static const char *const names[] = {"p0", "p1", "p2", "p3", "p4"};
  for (const WeighCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "args " << c.args << " pad " << c.pad << " method " << c.method);
    Program P;
    std::vector<Param> params;
    for (uint32_t k = 0; k < c.args; k++) params.push_back({names[k], qv_core_int, false});
    const std::string name = "weigh" + std::to_string(c.args);
    uint32_t nat = 0;
    {
      // (params into an initializer list of the right length)
      const Param *p = params.data();
      switch (c.args) {
        case 0: nat = P.native(name.c_str(), native_weigh, {}, c.method ? qv_core_int : 0); break;
        case 1: nat = P.native(name.c_str(), native_weigh, {p[0]}, c.method ? qv_core_int : 0); break;
        case 2: nat = P.native(name.c_str(), native_weigh, {p[0], p[1]}, c.method ? qv_core_int : 0); break;
        case 3: nat = P.native(name.c_str(), native_weigh, {p[0], p[1], p[2]}, c.method ? qv_core_int : 0); break;
        case 4:
          nat = P.native(name.c_str(), native_weigh, {p[0], p[1], p[2], p[3]}, c.method ? qv_core_int : 0);
          break;
        default:
          nat = P.native(name.c_str(), native_weigh, {p[0], p[1], p[2], p[3], p[4]}, c.method ? qv_core_int : 0);
          break;
      }
    }
    std::vector<Param> main_params;
    for (uint32_t k = 0; k < c.args; k++) main_params.push_back({names[k], 0, true});
    uint32_t main = 0;
    {
      const Param *p = main_params.data();
      switch (c.args) {
        case 0: main = P.function("main"); break;
        case 1: main = P.function("main", {p[0]}); break;
        case 2: main = P.function("main", {p[0], p[1]}); break;
        case 3: main = P.function("main", {p[0], p[1], p[2]}); break;
        case 4: main = P.function("main", {p[0], p[1], p[2], p[3]}); break;
        default: main = P.function("main", {p[0], p[1], p[2], p[3], p[4]}); break;
      }
    }
    for (uint32_t k = 0; k < c.pad; k++) P.op(QV_OP_PUSH);
    if (c.method)
      P.push_int(7);
    else
      P.push_fn(nat);
    for (uint32_t k = 0; k < c.args; k++) P.op(QV_OP_LOAD_LVAR, k);
    if (c.method)
      P.op2(QV_OP_CALL_MET, c.args, P.sym(name.c_str()));
    else
      P.op(QV_OP_CALL_FN, c.args);
    P.op(QV_OP_RET);
    Machine M(P);

    const int64_t ints[] = {3, -5, 11, 1000, 2};
    int64_t expected = c.method ? 700 : 0;
    for (uint32_t k = 0; k < c.args; k++) expected += (int64_t)(k + 1) * ints[k];
    // Ints, ints again (as remembered), a String at each place (refused
    // with the parameter's name), ints once more.
    auto run = [&](int32_t string_at) {
      M.prepare(main);
      for (uint32_t k = 0; k < c.args; k++) {
        if ((int32_t)k == string_at)
          qv_machine__push(M.m, ptr(P.string_constant("x")), QV_OBJECT);
        else
          qv_machine__push(M.m, (uint64_t)ints[k], QV_INT);
      }
      M.run();
    };
    for (int round = 0; round < 2; round++) {
      run(-1);
      ASSERT_EQ(M.code(), 0u) << M.message();
      EXPECT_EQ(M.m->result_type, QV_INT);
      EXPECT_EQ(M.result_int(), expected);
      EXPECT_EQ(M.m->stack.size, 0u);
    }
    for (uint32_t at = 0; at < c.args; at++) {
      run((int32_t)at);
      EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR) << at;
      EXPECT_EQ(M.message().rfind(std::string("wrong type found for parameter ") + names[at], 0), 0u)
          << M.message();
      EXPECT_EQ(M.m->stack.size, 0u);
      run(-1);
      ASSERT_EQ(M.code(), 0u) << M.message();
      EXPECT_EQ(M.result_int(), expected);
    }
  }
}

// A new String "hi" as the result.
void native_make(qv_machine_t *m) {
  qv_object_t *s = qv_core_string__create_from("hi", 2);
  qv_machine__set_result(m, ptr(s), QV_OBJECT);
  qv_object__un_mark(s, m);
}

// The length of its String argument.
void native_length(qv_machine_t *m) {
  const qv_core_string_t *s = (const qv_core_string_t *)m->stack.data[m->frames.cur->base].u;
  qv_machine__set_result(m, s->length, QV_INT);
}

// Places a new String as its result, then fails.
void native_place_then_fail(qv_machine_t *m) {
  native_make(m);
  qv_machine__error(m, QV_ERROR_WRONG_STATE, "failed after its result");
}

// Fails at once.
void native_fail(qv_machine_t *m) { qv_machine__error(m, QV_ERROR_WRONG_STATE, "failed"); }

// main calls helper, helper calls the native (a function or a method of
// int) with a new String as its argument: the native's success gives the
// result, its failure an Error whose frames name main's and helper's call
// ops; the String and a placed result are given back either way.
TEST(NativeCalls, FailuresAreReportedAtTheCallOpWithTheCallersFrames) {
  struct Case {
    qv_native_fn body;
    bool method;
    uint32_t code;
    const char *message;
  };
  const std::vector<Case> cases = {
      {native_length, false, 0, ""},
      {native_length, true, 0, ""},
      {native_place_then_fail, false, QV_ERROR_WRONG_STATE, "failed after its result"},
      {native_place_then_fail, true, QV_ERROR_WRONG_STATE, "failed after its result"},
      {native_fail, false, QV_ERROR_WRONG_STATE, "failed"},
      {native_fail, true, QV_ERROR_WRONG_STATE, "failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.message << " method " << c.method);
    Program P;
    uint32_t make = P.native("make", native_make);
    uint32_t nat = P.native("nat", c.body, {{"s", P.t_String, false}}, c.method ? qv_core_int : 0);
    uint32_t helper = P.function("helper");
    P.push_int(1);  // a value below the call
    if (c.method)
      P.push_int(7);
    else
      P.push_fn(nat);
    P.push_fn(make);
    P.op(QV_OP_CALL_FN, 0);
    const uint32_t inner_call = P.here();
    if (c.method)
      P.op2(QV_OP_CALL_MET, 1, P.sym("nat"));
    else
      P.op(QV_OP_CALL_FN, 1);
    P.op(QV_OP_RET);
    uint32_t main = P.function("main");
    P.push_fn(helper);
    uint32_t outer_call = P.op(QV_OP_CALL_FN, 0);
    P.op(QV_OP_RET);
    Machine M(P);
    int64_t live = 0;
    for (int round = 0; round < 3; round++) {
      M.call(main);
      EXPECT_EQ(M.m->stack.size, 0u);
      if (c.code == 0) {
        ASSERT_EQ(M.code(), 0u) << M.message();
        EXPECT_EQ(M.m->frames.cur, M.m->frames.data);
        EXPECT_EQ(M.result_int(), 2);
      } else {
        EXPECT_EQ(M.code(), c.code);
        EXPECT_EQ(M.message(), c.message);
        qv_core_error_t *e = M.error();
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->frame_count, 2u);
        EXPECT_EQ(e->frames[0].function, P.sym("main"));
        // A calling frame stands at the op its callee returns to; the
        // native's caller at the call op.
        EXPECT_EQ(e->frames[0].line, outer_call + 1);
        EXPECT_EQ(e->frames[1].function, P.sym("helper"));
        EXPECT_EQ(e->frames[1].line, inner_call);
      }
      // Nothing is kept from one run to the next.
      if (round == 1) live = M.live();
      if (round == 2) {
        EXPECT_EQ(M.live(), live);
      }
    }
  }
}

// A method of int that calls back main's lambda `twice` with 20 plus its
// receiver and returns that result plus one; `fail` makes the callback fail.
uint32_t g_callback = 0;
std::vector<uint64_t> g_states;

void native_call_back(qv_machine_t *m) {
  qv_frame_t *f = m->frames.cur;
  g_states.push_back(f->state);
  if (f->state == 0) {
    const int64_t self = m->stack.data[f->base - 1].i;
    qv_machine__push(m, 0, QV_NULL);
    qv_machine__push(m, (uint64_t)(20 + self), QV_INT);
    qv_frame_t *cb = qv_machine__new_frame(m);
    cb->base = m->stack.size - 1;
    cb->function = g_callback;
    cb->kind = QV_FRAME_BYTECODE;
    cb->pc = m->program->ops.words + m->program->functions.data[g_callback].entry;
    return;
  }
  // The callback's result is in the slot pushed first.
  const int64_t r = m->stack.data[f->base].i;
  qv_machine__set_result(m, (uint64_t)(r + 1), QV_INT);
}

TEST(NativeCalls, NativeCallingBackIsResumedAndItsCallbacksFailuresKeepTheirFrames) {
  Program P;
  g_callback = P.function("twice", {{"x", 0, false}});
  P.op(QV_OP_LOAD_LVAR, 0);
  P.op(QV_OP_LOAD_LVAR, 0);
  P.push_int(100);
  P.op(QV_OP_GT);
  uint32_t skip = P.op(QV_OP_POP_JOF, 0);
  P.push_str("x");
  uint32_t failing = P.op(QV_OP_SUB);  // int less a String
  P.patch(skip, P.here());
  P.push_int(2);
  P.op(QV_OP_MUL);
  P.op(QV_OP_RET);
  P.native("back", native_call_back, {}, qv_core_int);
  uint32_t main = P.function("main", {{"v", 0, false}});
  P.op(QV_OP_LOAD_LVAR, 0);
  const uint32_t first = P.here();
  P.op2(QV_OP_CALL_MET, 0, P.sym("back"));
  P.push_int(1);
  P.op2(QV_OP_CALL_MET, 0, P.sym("back"));
  P.op(QV_OP_ADD);
  P.op(QV_OP_RET);
  Machine M(P);
  for (int round = 0; round < 2; round++) {
    g_states.clear();
    M.call(main, {{5, QV_INT}});
    ASSERT_EQ(M.code(), 0u) << M.message();
    // (20 + 5) * 2 + 1 and (20 + 1) * 2 + 1
    EXPECT_EQ(M.result_int(), 51 + 43);
    EXPECT_EQ(g_states, (std::vector<uint64_t>{0, 1, 0, 1}));
    EXPECT_EQ(M.m->stack.size, 0u);
  }
  // A receiver of 90 makes the callback fail: main after its call op, then
  // the callback at its failing op.
  M.call(main, {{90, QV_INT}});
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_WRONG_OPERAND);
  EXPECT_EQ(M.m->stack.size, 0u);
  qv_core_error_t *e = M.error();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->frame_count, 2u);
  EXPECT_EQ(e->frames[0].function, P.sym("main"));
  EXPECT_EQ(e->frames[0].line, first + 2);
  EXPECT_EQ(e->frames[1].function, P.sym("twice"));
  EXPECT_EQ(e->frames[1].line, failing);
  // The same call site works again afterwards.
  g_states.clear();
  M.call(main, {{5, QV_INT}});
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 94);
}

// The stop word set while a native runs ends the run after it, reported at
// its call op, by the remembered call too.
uint32_t *g_stop = nullptr;

TEST(NativeCalls, StopWordSetByANativeEndsTheRunAtItsCallOp) {
  Program P;
  uint32_t nat = P.native("stop", +[](qv_machine_t *m) {
    __atomic_store_n(g_stop, 1u, __ATOMIC_RELAXED);
    qv_machine__set_result(m, 3, QV_INT);
  });
  uint32_t main = P.function("main");
  P.push_fn(nat);
  uint32_t call = P.op(QV_OP_CALL_FN, 0);
  P.op(QV_OP_RET);
  Machine M(P);
  g_stop = &M.stop;
  for (int round = 0; round < 2; round++) {
    M.stop = 0;
    M.call(main);
    EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_TIMEOUT);
    ASSERT_NE(M.error(), nullptr);
    ASSERT_EQ(M.error()->frame_count, 1u);
    EXPECT_EQ(M.error()->frames[0].line, call);
    EXPECT_EQ(M.m->stack.size, 0u);
  }
}

}  // namespace

// The call sites run Map.get, Map.set, String.get and String.size in place
// by their direct kinds: the kinds name those natives in the table of
// direct natives.
TEST(NativeCalls, DirectKindsAnsweredInPlace) {
  EXPECT_EQ(qv_vm__direct_kind_of(qv_core_Map__get), QV_DIRECT_MAP_GET);
  EXPECT_EQ(qv_vm__direct_kind_of(qv_core_Map__set), QV_DIRECT_MAP_SET);
  EXPECT_EQ(qv_vm__direct_kind_of(qv_core_String__get), QV_DIRECT_STRING_GET);
  EXPECT_EQ(qv_vm__direct_kind_of(qv_core_String__size), QV_DIRECT_STRING_SIZE);
  EXPECT_EQ(qv_vm__direct_natives[QV_DIRECT_MAP_GET - QV_INLINE_DIRECT].native, qv_core_Map__get);
}

// Every native of the table is found at its own position; natives without
// a direct form, and no native at all, have none.
TEST(NativeCalls, DirectKindOfEveryNativeOfTheTable) {
  ASSERT_GT(qv_vm__direct_native_count, QV_DIRECT_STRING_SIZE - QV_INLINE_DIRECT);
  for (uint32_t i = 0; i < qv_vm__direct_native_count; i++) {
    uint32_t first = i;
    for (uint32_t j = 0; j < i; j++) {
      if (qv_vm__direct_natives[j].native == qv_vm__direct_natives[i].native) {
        first = j;
        break;
      }
    }
    EXPECT_EQ(qv_vm__direct_kind_of(qv_vm__direct_natives[i].native), QV_INLINE_DIRECT + first) << "entry " << i;
  }
  EXPECT_EQ(qv_vm__direct_kind_of(qv_core_Map__new), QV_INLINE_NONE);
  EXPECT_EQ(qv_vm__direct_kind_of(qv_core_Array__get), QV_INLINE_NONE);
  EXPECT_EQ(qv_vm__direct_kind_of(nullptr), QV_INLINE_NONE);
  EXPECT_EQ(qv_vm__inline_op_of(qv_core_Array__get), QV_INLINE_ARRAY_GET);
  EXPECT_EQ(qv_vm__inline_op_of(qv_core_Map__set), QV_DIRECT_MAP_SET);
}
