// The program listing of the print command, on a hand-built function.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compiler/opcodes.h"
#include "qv/program.h"
#include "tests/support/capture.h"

namespace {

// Builds a program op by op without the compiler front end and releases it at the end. Both op and
// word append one entry and return its index. An instruction with an operand word therefore takes
// two indices, and the listing skips the second one.
struct Program {
  qv_program_t p{};
  ~Program() { qv_program__finalize(&p); }
  uint32_t sym(const std::string &s) { return qv_program__encode_symbol(&p, s.data(), (uint32_t)s.size()); }
  uint32_t op(uint32_t opcode, uint32_t arg) {
    return qv_program__create_op(&p, qv_program_op__make(opcode, arg), qv_program_pos__head(1, 1), 0);
  }
  // Appends a raw 64-bit operand for the op just before it. It takes an index like an op does, so
  // the order of the calls is the layout of the code.
  uint32_t word(uint64_t raw) { return qv_program__create_op(&p, raw, qv_program_pos__head(1, 1), 0); }
  std::string listing() {
    return qv_test::capture([&](FILE *out) { qv_program__print(&p, out); });
  }
};

// One listing line: the op index left-aligned in 5 columns, a dot, the name
// left-aligned in 25 columns, then the operand text.
std::string line(uint32_t index, const std::string &name, const std::string &rest) {
  std::string idx = std::to_string(index);
  // The maximum keeps resize from cutting a text that is already wider than its column. Index 4
  // and the name load_str give "4    .load_str" followed by 17 spaces.
  idx.resize(std::max<size_t>(idx.size(), 5), ' ');
  std::string n = name;
  n.resize(std::max<size_t>(n.size(), 25), ' ');
  return idx + "." + n + rest + "\n";
}

// The first argument takes the low 32 bits: pair(2, 8) is 0x0000000800000002.
uint64_t pair(uint32_t lo, uint32_t hi) { return (uint64_t)lo | ((uint64_t)hi << 32); }

TEST(Listing, ProgramWithoutCodePrintsNothing) {
  Program prog;
  EXPECT_EQ(prog.listing(), "");
}

TEST(Listing, HandBuiltFunction) {
  Program prog;
  uint32_t m = 0;
  qv_program__create_module(&prog.p, prog.sym("app"), &m);
  uint32_t color = 0, point = 0, idx = 0, norm = 0, main_fn = 0;
  qv_program_module__create_type(&prog.p, m, prog.sym("Color"), &color);
  // Static fields are numbered in order of creation, RED 0 and GREEN 1. The enum constant below
  // relies on this; idx itself is not read again.
  qv_program__create_type_static_field(&prog.p, color, prog.sym("RED"), &idx);
  qv_program__create_type_static_field(&prog.p, color, prog.sym("GREEN"), &idx);
  qv_program_module__create_type(&prog.p, m, prog.sym("Point"), &point);
  qv_program__create_function(&prog.p, m, point, prog.sym("norm"), &norm);
  qv_program__create_function(&prog.p, m, 0, prog.sym("main"), &main_fn);
  // The two leading bytes move the text away from offset 0, so a listing that ignored the offset
  // would print "xxHi the".
  qv_buffer__add_str(&prog.p.fragments, "xxHi there", 10);
  double one_and_half = 1.5;
  uint64_t f64;
  memcpy(&f64, &one_and_half, 8);

  // Indices start at 1, and the numbers in the expected text depend on it.
  EXPECT_EQ(prog.op(QV_OP_PUSH, 0), 1u);
  // The comma keeps an op and its operand word on one line. Each such pair moves the index on by
  // 2.
  prog.op(QV_OP_LOAD_CONST, QV_INT), prog.word((uint64_t)-42);
  prog.op(QV_OP_LOAD_CONST, QV_BOOL), prog.word(0x0101);
  prog.op(QV_OP_LOAD_CONST, QV_BOOL), prog.word(0x0100);  // only the low byte counts
  prog.op(QV_OP_LOAD_CONST, QV_NULL), prog.word(0);
  prog.op(QV_OP_LOAD_CONST, QV_CHAR), prog.word('x');
  prog.op(QV_OP_LOAD_CONST, QV_FLOAT), prog.word(f64);
  // The top bit is set, so the value shows that a geo constant is printed unsigned, while the time
  // after it is printed signed.
  prog.op(QV_OP_LOAD_CONST, QV_GEO), prog.word(0xfedcba9876543210ULL);
  prog.op(QV_OP_LOAD_CONST, QV_TIME), prog.word((uint64_t)-5);
  prog.op(QV_OP_LOAD_CONST, QV_DURATION), prog.word(7);
  prog.op(QV_OP_LOAD_CONST, QV_ENUM), prog.word(pair(color, 1));
  // The function norm belongs to Point and is listed with its type in front. The function main was
  // created with type 0 and appears by its bare name.
  prog.op(QV_OP_LOAD_CONST, QV_FUNCTION), prog.word(pair(norm, 0));
  prog.op(QV_OP_LOAD_CONST, QV_FUNCTION), prog.word(pair(main_fn, 0));
  // Twelve constants of two words each follow the push, so this op lands at 2 + 12 * 2 = 26. The
  // check catches a miscount here and not in the long text at the end.
  EXPECT_EQ(prog.op(QV_OP_LOAD_CONST, QV_OBJECT), 26u);
  prog.word(pair(QV_OP_PUSH, 0));  // would read as a push if it were not skipped
  prog.op(QV_OP_LOAD_STR, prog.sym("hello"));
  prog.op(QV_OP_STORE_STR, 2), prog.word(pair(3, 0));
  // The operand word gives offset 2 and length 8 within the fragments, which selects "Hi there".
  prog.op(QV_OP_STORE_FRAG, 1), prog.word(pair(2, 8));
  prog.op(QV_OP_CALL_FN, 2);
  prog.op(QV_OP_CALL_MET, 1), prog.word(pair(prog.sym("norm"), 0));
  // The jump target comes from the op and the pop count from the word after it. The break_for_in
  // below carries a count too, but its line shows the target alone.
  prog.op(QV_OP_BREAK, 40), prog.word(pair(2, 0));
  prog.op(QV_OP_BREAK_FOR_IN, 41), prog.word(pair(3, 0));
  prog.op(QV_OP_CONTINUE, 30), prog.word(pair(1, 0));
  prog.op(QV_OP_CONTINUE_FOR_IN, 29), prog.word(pair(0, 0));
  // The listing shows 50 from the operand word and not the 4 held in the op.
  prog.op(QV_OP_JOL, 4), prog.word(pair(50, 0));
  prog.op(QV_OP_FOR_ST, (2u << 16) | QV_LOOP_FROM | QV_LOOP_TO_EXCLUSIVE);
  prog.op(QV_OP_JMP, 1);
  prog.op(QV_OP_CALL_END, 0);

  // The first two lines are spelled out in full, so the column widths do not rest on the helper
  // alone. The line for the unknown type is literal as well: its 24-character name ends without
  // padding, where line would add a space.
  const std::string expected =
      std::string("1    .push                     0\n") +
      "2    .load_const(i64)          -42\n" +
      line(4, "load_const(bool)", "true") +
      line(6, "load_const(bool)", "false") +
      line(8, "load_const(null)", "") +
      line(10, "load_const(char)", "'x'") +
      line(12, "load_const(f64)", "1.500000") +
      line(14, "load_const(geo)", "18364758544493064720") +
      line(16, "load_const(time)", "-5") +
      line(18, "load_const(duration)", "7") +
      line(20, "load_const(enum)", "Color::GREEN") +
      line(22, "load_const(fn_ref)", "Point::norm") +
      line(24, "load_const(fn_ref)", "main") +
      "26   .load_const(unknown_type)\n" +
      line(28, "load_str", "\"hello\"") +
      line(29, "store_str", "\"3\"") +
      line(31, "store_frag", "\"Hi there\"") +
      line(33, "call_fn", "(params: 2)") +
      line(34, "call_met", "norm(params: 1)") +
      line(36, "break", "(goto: 40, pop: 2)") +
      line(38, "break_for_in", "(goto: 41)") +
      line(40, "continue", "30") +
      line(42, "continue_for_in", "29") +
      line(44, "jol", "\"50\"") +
      line(46, "for_st", std::to_string((2u << 16) | 0x81u)) +
      line(47, "jmp", "1") +
      line(48, "call_end", "0");
  EXPECT_EQ(prog.listing(), expected);
}

}  // namespace
