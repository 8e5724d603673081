// Error: the natives, the stack text, the JSON form and the stored form.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "lib/core/native.h"
#include "tests/support/exhaust_memory.h"

using namespace core_test;

namespace {

// Builds Errors from a machine state set up by hand and checks them in every form: fields,
// natives, stack text, JSON and stored bytes. The program has two functions, main and Item.check,
// with ops at 12:5 and 40:9, which is where the positions in the expected texts come from. The
// usual path is make(): it pushes the frames, sets error_code and error_msg, lets create_internal
// turn them into an Error, and resets the machine. The caller then owns one reference and drops
// it.
class ErrorTest : public ::testing::Test {
 protected:
  Program P;
  // Built from P, so P has to be declared before it: members are initialised in the order of
  // declaration.
  VM vm{P};
  uint32_t f_main = 0, f_helper = 0;
  const qv_program_op_t *op_main = nullptr, *op_helper = nullptr;

  ErrorTest() {
    f_main = P.function(P.app, 0, "main");
    f_helper = P.function(P.app, P.t_Item, "check");
    op_main = P.op_at(P.app, 12, 5);
    op_helper = P.op_at(P.app, 40, 9);
    // Linking comes after the functions and ops are added. A test that adds a name later links
    // again before using it.
    P.link_symbols();
  }

  // Frames main -> Item.check (bytecode) -> a native on top.
  void push_frames() {
    // Clears what an earlier call left, so the frames below are the whole call stack.
    qv_machine__reset_call(vm.m);
    qv_frame_t *f = qv_machine__new_frame(vm.m);
    f->function = f_main;
    f->pc = op_main;
    f = qv_machine__new_frame(vm.m);
    f->function = f_helper;
    f->pc = op_helper;
    f = qv_machine__new_frame(vm.m);
    // A native frame has no op to take a line from. It stays out of the Error, which is why three
    // pushed frames give a frame_count of 2.
    f->kind = QV_FRAME_NATIVE;
    f->function = 0;
  }

  // Without frames the machine is still reset first, so the Error sees an empty call stack and not
  // what an earlier call left.
  qv_core_error_t *make(uint32_t code, const std::string &message, bool frames) {
    if (frames)
      push_frames();
    else
      qv_machine__reset_call(vm.m);
    vm.m->error_code = code;
    qv_buffer__add_str(&vm.m->error_msg, message.data(), (uint32_t)message.size());
    qv_core_error_t *e = qv_core_error__create_internal(vm.m);
    // The Error is complete at this point; the reset readies the machine for the next call and
    // leaves the Error alive.
    qv_machine__reset_call(vm.m);
    return e;
  }

  std::string stack(qv_core_error_t *e) {
    Val r = vm.call(qv_core_Error__stack, Obj(&e->header), {});
    std::string s = VM::text(r);
    vm.drop(r);
    return s;
  }
};

TEST_F(ErrorTest, FramesAreRecordedOutermostFirst) {
  qv_core_error_t *e = make(QV_ERROR_WRONG_NULL, "boom", true);
  // Records run from the outermost call inward, main at 0 and check at 1. The stack text and the
  // JSON list them the other way round, innermost first.
  ASSERT_EQ(e->frame_count, 2u);
  EXPECT_EQ(P.symbol_text(e->frames[0].function), "main");
  // A function outside any type is recorded with type 0.
  EXPECT_EQ(e->frames[0].type, 0u);
  EXPECT_EQ(e->frames[0].line, 12u);
  EXPECT_EQ(P.symbol_text(e->frames[1].function), "check");
  EXPECT_EQ(P.symbol_text(e->frames[1].type), "Item");
  EXPECT_EQ(e->frames[1].line, 40u);
  EXPECT_EQ(e->frames[1].column, 9u);
  vm.drop(&e->header);
}

TEST_F(ErrorTest, NativesCodeValueAndStack) {
  qv_core_error_t *e = make(QV_ERROR_WRONG_NULL, "boom", true);
  Val code = vm.call(qv_core_Error__code, Obj(&e->header), {});
  EXPECT_EQ(code.tag, QV_ENUM);
  EXPECT_EQ(code.v, P.enum_value(P.t_ErrorCode, QV_ERROR_WRONG_NULL));
  Val value = vm.call(qv_core_Error__value, Obj(&e->header), {});
  EXPECT_EQ(value.tag, QV_NULL);
  // The stack text has code, value and stack but no line for the message "boom"; the message is
  // part of the JSON form.
  EXPECT_EQ(stack(e),
            "Quivane Runtime exception\n  code: {\"_type\":\"core.ErrorCode\",\"field\":\"wrong_null\"}\n  stack:"
            "\n    at check (src/app.qvl:40:9)\n    at main (src/app.qvl:12:5)\n");
  // a value shows in the stack text and in value()
  qv_object_t *s = vm.str("thrown");
  // The Error takes over the one reference that vm.str returned, so s is not dropped here.
  e->value = ptr(s);
  e->value_tag = QV_OBJECT;
  EXPECT_EQ(stack(e),
            "Quivane Runtime exception\n  code: {\"_type\":\"core.ErrorCode\",\"field\":\"wrong_null\"}\n  value: "
            "thrown\n  stack:\n    at check (src/app.qvl:40:9)\n    at main (src/app.qvl:12:5)\n");
  value = vm.call(qv_core_Error__value, Obj(&e->header), {});
  EXPECT_EQ(value.v, ptr(s));
  // One count belongs to the Error and one to the Val that value() returned. Dropping the Val
  // leaves the Error's own.
  EXPECT_EQ(s->refcount, 2u);
  vm.drop(value);
  vm.drop(&e->header);  // releases the value with it
}

TEST_F(ErrorTest, JsonForm) {
  // The quotes and the newline make sure the message is escaped in the JSON form. With a null
  // value there is no "value" key at all.
  qv_core_error_t *e = make(QV_ERROR_RUNTIME_ERROR, "bad \"thing\"\n", true);
  EXPECT_EQ(vm.json(&e->header),
            "{\"_type\":\"core.Error\",\"code\":{\"_type\":\"core.ErrorCode\",\"field\":\"runtime_error\"},"
            "\"msg\":\"bad \\\"thing\\\"\\n\",\"stack\":[\"check (src/app.qvl:40:9)\",\"main (src/app.qvl:12:5)\"]}");
  // A plain int needs no reference. It is written between msg and stack, as a bare number.
  e->value = 7;
  e->value_tag = QV_INT;
  EXPECT_EQ(vm.json(&e->header),
            "{\"_type\":\"core.Error\",\"code\":{\"_type\":\"core.ErrorCode\",\"field\":\"runtime_error\"},"
            "\"msg\":\"bad \\\"thing\\\"\\n\",\"value\":7,\"stack\":[\"check (src/app.qvl:40:9)\","
            "\"main (src/app.qvl:12:5)\"]}");
  vm.drop(&e->header);
}

TEST_F(ErrorTest, WithoutFramesMessageOrValue) {
  // An empty message leaves out the "msg" key, as a null value leaves out "value", but "stack"
  // stays as an empty list.
  qv_core_error_t *e = make(QV_ERROR_NONE, "", false);
  EXPECT_EQ(e->frame_count, 0u);
  EXPECT_EQ(vm.json(&e->header),
            "{\"_type\":\"core.Error\",\"code\":{\"_type\":\"core.ErrorCode\",\"field\":\"none\"},\"stack\":[]}");
  EXPECT_EQ(stack(e), "Quivane Runtime exception\n  code: {\"_type\":\"core.ErrorCode\",\"field\":\"none\"}\n  stack:\n");
  vm.drop(&e->header);
}

TEST_F(ErrorTest, FramesWithoutModuleAreNotPrintedButKept) {
  qv_core_error_t *e = make(QV_ERROR_THROW, "x", true);
  // Two ways for a frame to have no module: the number 0, and a symbol that exists but belongs to
  // no module. Both frames are skipped when printing.
  e->frames[0].module = 0;
  e->frames[1].module = P.sym("gone");  // names no module of the program
  P.link_symbols();
  EXPECT_EQ(stack(e), "Quivane Runtime exception\n  code: {\"_type\":\"core.ErrorCode\",\"field\":\"throw\"}\n  stack:\n");
  std::string j = vm.json(&e->header);
  EXPECT_NE(j.find("\"stack\":[]}"), std::string::npos) << j;
  Val back;
  // Saving must not filter as printing does: both records come back, with their module numbers
  // unchanged.
  ASSERT_EQ(vm.load(vm.save(Obj(&e->header)), &back), QV_OBJECT);
  qv_core_error_t *b = (qv_core_error_t *)back.v;
  ASSERT_EQ(b->frame_count, 2u);
  EXPECT_EQ(b->frames[0].module, 0u);
  EXPECT_EQ(b->frames[1].module, P.sym("gone"));
  vm.drop(back);
  vm.drop(&e->header);
}

// Calls new with a stack laid out by hand, so that two bytecode frames lie below the native and
// can be recorded. The result slot comes first and the argument above it; the native's base is the
// argument's index, and the result is read at base - 1.
TEST_F(ErrorTest, NewKeepsTheTextOfItsValueOnly) {
  push_frames();
  vm.push(Null());  // the result slot
  vm.push(Obj(P.constant("boom")));
  qv_frame_t *f = qv_machine__new_frame(vm.m);
  f->kind = QV_FRAME_NATIVE;
  f->base = vm.m->stack.size - 1;
  qv_core_Error__new(vm.m);
  // Making an Error is not raising one: the machine's own code and message stay empty.
  EXPECT_EQ(vm.m->error_code, 0u);
  EXPECT_EQ(vm.m->error_msg.size, 0u);
  uint32_t r = f->base - 1;
  ASSERT_EQ(vm.m->stack.types[r], QV_OBJECT);
  qv_core_error_t *e = (qv_core_error_t *)vm.m->stack.data[r].o;
  EXPECT_EQ(e->header.refcount, 1u);
  EXPECT_EQ(e->code, 0u);
  EXPECT_EQ(std::string(qv_core_error__message(e), e->message_length), "boom");
  // The argument is turned into the message and is not kept as the value.
  EXPECT_EQ(e->value_tag, QV_NULL);
  EXPECT_EQ(e->frame_count, 2u);
  std::string j = vm.json(&e->header);
  EXPECT_NE(j.find("\"msg\":\"boom\""), std::string::npos);
  EXPECT_EQ(j.find("\"value\""), std::string::npos);
  qv_machine__reset_call(vm.m);  // releases the Error
  // a number's text
  Val r2 = vm.call_static(qv_core_Error__new, {Float(2.5)});
  qv_core_error_t *e2 = (qv_core_error_t *)r2.v;
  EXPECT_EQ(std::string(qv_core_error__message(e2), e2->message_length), "2.5");
  vm.drop(r2);
  // a String's bytes as they are, escaped once in the JSON form
  Val r3 = vm.call_static(qv_core_Error__new, {Obj(P.constant("say \"hi\"\\\n"))});
  // Quote, backslash and newline are stored raw. Escaping on storage as well would double the
  // backslashes in the JSON below.
  qv_core_error_t *e3 = (qv_core_error_t *)r3.v;
  EXPECT_EQ(std::string(qv_core_error__message(e3), e3->message_length), "say \"hi\"\\\n");
  std::string j3 = vm.json(&e3->header);
  EXPECT_NE(j3.find("\"msg\":\"say \\\"hi\\\"\\\\\\n\""), std::string::npos) << j3;
  vm.drop(r3);
}

// A failure whose Error cannot be had for want of memory still gets one:
// without its frame records when there is room for its code and message,
// else the machine's spare, an "out of memory" runtime error.
TEST_F(ErrorTest, AFailureWhoseErrorCannotBeHadGetsALesserOne) {
  if (!test_support::kCanExhaustMemory) GTEST_SKIP() << "the sanitizer's shadow needs the whole address space";
  // 4000 frames: their records take 80 KB, more than any piece left.
  qv_machine__reset_call(vm.m);
  for (int i = 0; i < 4000; i++) {
    qv_frame_t *f = qv_machine__new_frame(vm.m);
    ASSERT_NE(f, nullptr);
    f->function = f_main;
    f->pc = op_main;
  }
  vm.m->error_code = QV_ERROR_WRONG_NULL;
  qv_buffer__add_cstr(&vm.m->error_msg, "boom");
  // Remembered so that the checks can tell the spare from a newly allocated Error, and so that it
  // can be freed at the end.
  qv_core_error_t *const spare = vm.m->spare_error;
  ASSERT_NE(spare, nullptr);
  // The size of an Error with no frame records and the four bytes of "boom".
  const size_t lesser = qv_core_error__alloc_size(0, 4);
  // What the Error is in a process whose memory is full.
  auto made = [this](qv_core_error_t *e, uint32_t code, const std::string &message) {
    if (e == nullptr || e->header.type != qv_core_Error || e->header.refcount != 1 || e->frame_count != 0) return false;
    return e->code == code && std::string(qv_core_error__message(e), e->message_length) == message;
  };
  // Room for the Error without its records: a piece of that size given back.
  void *room = nullptr;
  int status = test_support::with_memory_exhausted(
      {1u << 20, 128u << 10, 4096},
      [&]() {
        // The piece is taken here and given back at the start of the next callback, so an
        // allocation of just this size can succeed while the 80 KB for the records cannot.
        room = qv_malloc_tls(lesser);
        return room != nullptr ? 0 : 50;
      },
      [&]() {
        qv_free_tls(room, lesser);
        qv_core_error_t *e = qv_core_error__create_for_failure(vm.m);
        if (!made(e, QV_ERROR_WRONG_NULL, "boom")) return 10;
        // The Error must be a new one and the spare must still be in its place, ready for a worse
        // failure.
        return e != spare && vm.m->spare_error == spare ? 0 : 11;
      });
  EXPECT_EQ(status, 0);
  // No room at all: the spare, handed out once.
  status = test_support::with_memory_exhausted({1u << 20, 128u << 10, 4096, lesser, 16}, [&]() {
    qv_core_error_t *e = qv_core_error__create_for_failure(vm.m);
    if (!made(e, QV_ERROR_RUNTIME_ERROR, "out of memory")) return 20;
    if (e != spare || vm.m->spare_error != nullptr) return 21;
    // The spare went out with the first call, so a second failure gets null.
    return qv_core_error__create_for_failure(vm.m) == nullptr ? 0 : 22;
  });
  EXPECT_EQ(status, 0);
  // In this process the memory is there: the whole Error.
  qv_core_error_t *e = qv_core_error__create_for_failure(vm.m);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->frame_count, 4000u);
  EXPECT_EQ(vm.m->spare_error, spare);
  vm.drop(&e->header);
  // A spare handed out is made again at the next call.
  vm.m->spare_error = nullptr;
  qv_machine__reset_call(vm.m);
  EXPECT_NE(vm.m->spare_error, nullptr);
  // The machine no longer points to the old spare, so the test has to free it.
  qv_core_error__free_spare(spare);
}

TEST_F(ErrorTest, SavesAndLoadsBack) {
  qv_core_error_t *e = make(QV_ERROR_ASSIGN_ERROR, "can't assign", true);
  qv_object_t *value = vm.array({Int(1), Obj(P.constant("v"))});
  e->value = ptr(value);
  e->value_tag = QV_OBJECT;
  std::vector<uint8_t> bytes = vm.save(Obj(&e->header));
  Val back;
  ASSERT_EQ(vm.load(bytes, &back), QV_OBJECT);
  // The loader must read exactly what was saved; bytes left over would put whatever follows in a
  // stream out of step.
  EXPECT_EQ(vm.consumed, bytes.size());
  qv_core_error_t *b = (qv_core_error_t *)back.v;
  EXPECT_EQ(b->header.refcount, 1u);
  EXPECT_EQ(b->code, e->code);
  ASSERT_EQ(b->frame_count, e->frame_count);
  EXPECT_EQ(memcmp(b->frames, e->frames, sizeof(qv_core_error_frame_t) * e->frame_count), 0);
  EXPECT_EQ(std::string(qv_core_error__message(b), b->message_length), "can't assign");
  // The JSON texts also compare the value, an array with an int and a string, which the field
  // checks above do not cover.
  EXPECT_EQ(vm.json(back), vm.json(&e->header));
  vm.drop(back);
  vm.drop(&e->header);
}

TEST_F(ErrorTest, DamagedStoredFormsLoadAsFailureWithoutLeaks) {
  qv_core_error_t *e = make(QV_ERROR_TIMEOUT, "message bytes", true);
  e->value = ptr(vm.str("value"));
  e->value_tag = QV_OBJECT;
  std::vector<uint8_t> bytes = vm.save(Obj(&e->header));
  vm.drop(&e->header);
  // Counted after the Error is dropped, so that anything a failed load leaves behind shows as a
  // difference at the end.
  int64_t before = vm.live();
  // Cuts the stored form at every length from 0 to one byte short. The late cuts fail after
  // frames, message or part of the value have been read, and those must be released again.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    Val v;
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + cut);
    EXPECT_EQ(vm.load(part, &v), QV_DECODE_FAILED) << cut;
  }
  uint8_t abi = (uint8_t)P.type(P.t_Error)->abi_index;
  std::vector<std::vector<uint8_t>> bad = {
      {QV_OBJECT, abi, 21, 0, 0, QV_NULL},                           // no such ErrorCode
      {QV_OBJECT, abi, 1, 0xff, 0xff, 0xff, 0xff, 0x0f, 0, QV_NULL},  // frames beyond the bytes
      {QV_OBJECT, abi, 1, 0, 0xff, 0xff, 0xff, 0xff, 0x0f, QV_NULL},  // message beyond the bytes
  };
  for (const auto &b : bad) {
    Val v;
    EXPECT_EQ(vm.load(b, &v), QV_DECODE_FAILED);
  }
  EXPECT_EQ(vm.live(), before);
}

// An Error of a stored graph that its container gives up (a Map entry
// replaced while the Map loads, say) leaves the block with its value: both
// go, each once, and the block keeps no count of them.
TEST_F(ErrorTest, ReleasedFromAStoredGraphTakesItsValueAlong) {
  qv_core_error_t *e = make(QV_ERROR_TIMEOUT, "late", false);
  e->value = ptr(vm.str("value"));
  e->value_tag = QV_OBJECT;
  std::vector<uint8_t> bytes = vm.save(Obj(&e->header));
  vm.drop(&e->header);
  const int64_t before = vm.live();
  Block blk;
  Val back;
  ASSERT_EQ(vm.load(bytes, &back, blk.b), QV_OBJECT);
  qv_core_error_t *b = (qv_core_error_t *)back.v;
  ASSERT_EQ(b->value_tag, QV_OBJECT);
  // Objects loaded into a block have it as their owner, the value as well as the Error itself.
  EXPECT_EQ(((qv_object_t *)b->value)->owner, blk.b);
  // Stands in for the Map: the release gets just an object owned by the same block as the Error.
  qv_object_t container{};
  container.owner = blk.b;
  testing::internal::CaptureStderr();
  // This release takes the place of vm.drop(back); dropping it as well would release the Error
  // twice.
  qv_core__release_cell_object(&container, &b->header, vm.m);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(blk.b->refcount, 1u);
  EXPECT_EQ(vm.live(), before);
}

// The create hook gives null. In these tests an Error comes from create_internal,
// create_for_failure, new or load.
TEST_F(ErrorTest, CreateHookMakesNothing) { EXPECT_EQ(qv_core_Error__create(), nullptr); }

}  // namespace
