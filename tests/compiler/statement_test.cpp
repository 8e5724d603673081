// Statements: blocks and scopes, var, if, loops with break and continue,
// the counted for with its moved step, for-in headers, at-blocks, try and
// catch, return and throw.
#include <gtest/gtest.h>

#include "tests/compiler/front_fixture.h"

using front_test::Compiled;
using front_test::Golden;
using front_test::body_error;
using front_test::body_listing;
using front_test::expect_goldens;

namespace {

// The second word of a break or continue at `op`.
uint32_t second_word(Compiled &c, uint32_t op) { return c.program()->ops.words[op + 1].opcode; }

// Listings number the ops by word, from 1. load_const, break and continue take two words, so the
// op after "2 load_const" is 4. A block with locals ends in one pop for all of them, and an if
// without else still gets a jmp to the word right after it.
TEST(Statement, BlocksPopWhatTheyDeclare) {
  const Golden cases[] = {
      {"if (c) { }", "1 load_mvar @c\n2 pop_jof 4\n3 jmp 4\n4 call_end 0\n"},
      {"if (c) { x = 1; }",
       "1 load_mvar @c\n2 pop_jof 7\n3 load_const(i64) 1\n5 store_mvar @x\n6 jmp 7\n7 call_end 0\n"},
      {"if (c) { var a; var b; }",
       "1 load_mvar @c\n2 pop_jof 7\n3 push 0\n4 push 0\n5 pop 2\n6 jmp 7\n7 call_end 0\n"},
      // the inner a gets slot 1; after its block the name means slot 0 again
      {"var a = 1; if (c) { var a = 2; a; } a;",
       "1 push 0\n2 load_const(i64) 1\n4 store_lvar 0\n5 load_mvar @c\n6 pop_jof 15\n7 push 0\n"
       "8 load_const(i64) 2\n10 store_lvar 1\n11 load_lvar 1\n12 pop 1\n13 pop 1\n14 jmp 15\n15 load_lvar 0\n"
       "16 pop 1\n17 pop 1\n18 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
}

// A declaration pushes its slot first and stores the initializer into it afterwards, so a variable
// without one costs just the push. Type annotations leave no trace in the ops.
TEST(Statement, Var) {
  const Golden cases[] = {
      {"var a;", "1 push 0\n2 pop 1\n3 call_end 0\n"},
      {"var a: int? = 1;", "1 push 0\n2 load_const(i64) 1\n4 store_lvar 0\n5 pop 1\n6 call_end 0\n"},
      {"var m: Map<String, Array<int>?>;", "1 push 0\n2 pop 1\n3 call_end 0\n"},
      {"var without = 1;", "1 push 0\n2 load_const(i64) 1\n4 store_lvar 0\n5 pop 1\n6 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
  Compiled c("fn f() { var m: Map<String, Array<int>>; }");
  EXPECT_EQ(c.program()->s_types.size, 0u);  // a local's type is read, not recorded
  // rfind with position 0 can match just at the start, so this asks whether the message begins
  // with the given text and leaves the rest of it open.
  EXPECT_EQ(body_error("var a = 1; var a = 2;").rfind("already declared var", 0), 0u);
  // An empty error text means the body compiled. The same name is refused within one scope but may
  // be declared again in an inner block.
  EXPECT_EQ(body_error("var a = 1; if (c) { var a = 2; }"), "");
  // The names type and in are refused; the other three lack the initializer, the equals sign and
  // the type after the colon.
  for (const char *body : {"var type;", "var in = 1;", "var a = ;", "var a 1;", "var a: = 1;"})
    EXPECT_EQ(body_error(body).rfind("syntax error", 0), 0u) << body;
}

TEST(Statement, IfElse) {
  const Golden cases[] = {
      {"if (a) { } else { }", "1 load_mvar @a\n2 pop_jof 4\n3 jmp 4\n4 call_end 0\n"},
      // both jumps of the chain reach past its end
      {"if (a) { x; } else if (b) { y; } else { z; }",
       "1 load_mvar @a\n2 pop_jof 6\n3 load_mvar @x\n4 pop 1\n5 jmp 13\n6 load_mvar @b\n7 pop_jof 11\n"
       "8 load_mvar @y\n9 pop 1\n10 jmp 13\n11 load_mvar @z\n12 pop 1\n13 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
  // Branches must be blocks in braces, with the one exception that else may be followed directly
  // by another if, which then needs its own condition.
  for (const char *body : {"if a { }", "if (a) x;", "if (a { }", "if (a) { } else x;", "if (a) { } else if { }"})
    EXPECT_EQ(body_error(body).rfind("syntax error", 0), 0u) << body;
}

TEST(Statement, WhileAndDo) {
  // The first break has no locals to drop, so its pop is 0. In the second loop x is alive at the
  // continue, which jumps to the condition at 6 and skips the pop at 14.
  Compiled w("fn f() { while (ok) { break; } while (ok) { var x = 1; continue; } }");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.listing(),
            "1 load_mvar @ok\n2 pop_jof 6\n3 break (goto: 6, pop: 0)\n5 jmp 1\n6 load_mvar @ok\n7 pop_jof 16\n"
            "8 push 0\n9 load_const(i64) 1\n11 store_lvar 0\n12 continue 6\n14 pop 1\n15 jmp 6\n16 call_end 0\n");
  // The listing prints just the target of a continue. Its pop count sits in the second word, here
  // word 13, and has to be read from there.
  EXPECT_EQ(second_word(w, 12), 1u);  // the continue drops x

  // In a do loop the condition comes last, so continue goes forward to 7. That passes over the pop
  // at 6, which is why both jumps must drop y themselves.
  Compiled d("fn f() { do { var y; break; continue; } while (x); }");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.listing(),
            "1 push 0\n2 break (goto: 9, pop: 1)\n4 continue 7\n6 pop 1\n7 load_mvar @x\n8 pop_jot 1\n"
            "9 call_end 0\n");
  EXPECT_EQ(second_word(d, 4), 1u);
  // The semicolon after the block is an empty statement of its own. It can't stand in for the
  // body, as "while (x) ;" below shows.
  EXPECT_EQ(body_error("while (x) { } ;"), "");
  for (const char *body : {"do { } while (x)", "do { } (x);", "while () { }", "while (x) ;", "do x; while (y);"})
    EXPECT_EQ(body_error(body).rfind("syntax error", 0), 0u) << body;
}

TEST(Statement, BreakAndContinueNeedALoopAndRoom) {
  EXPECT_EQ(body_error("break;").rfind("syntax error", 0), 0u);
  EXPECT_EQ(body_error("continue;").rfind("syntax error", 0), 0u);
  EXPECT_EQ(body_error("while (x) { break }").rfind("syntax error", 0), 0u);
  // Sixteen jumps may be pending at a time; the seventeenth is reported as a syntax error.
  std::string sixteen = "while (x) {";
  for (int i = 0; i < 16; i++) sixteen += " break;";
  EXPECT_EQ(body_error(sixteen + " }"), "");
  EXPECT_EQ(body_error(sixteen + " break; }").rfind("syntax error", 0), 0u);
  // Jumps of enclosing loops count as long as they are pending.
  std::string nested = "while (x) {";
  for (int i = 0; i < 16; i++) nested += " continue;";
  // The sixteen continues of the outer loop are still waiting for their targets, so the single
  // break of the inner loop is the seventeenth.
  EXPECT_EQ(body_error(nested + " while (y) { break; } }").rfind("syntax error", 0), 0u);
}

// The step is read before the body but must run after it. The body takes words 9 to 18, the step
// 19 and 20, and the jmp at 21 returns to the condition at 5. A false condition goes to 22, where
// i is popped; break goes to 23, behind that pop, and so drops i itself.
TEST(CountedFor, StepMovesBehindTheBody) {
  Compiled c("fn f() { for (var i = 0; i < n; i++) { if (i == 2) { continue; } break; } }");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.listing(),
            "1 push 0\n2 load_const(i64) 0\n4 store_lvar 0\n5 load_lvar 0\n6 load_mvar @n\n7 lt 0\n"
            "8 pop_jof 22\n9 load_lvar 0\n10 load_const(i64) 2\n12 eq 0\n13 pop_jof 17\n14 continue 19\n"
            "16 jmp 17\n17 break (goto: 23, pop: 1)\n19 load_inc_lvar 0\n20 pop 1\n21 jmp 5\n22 pop 1\n"
            "23 call_end 0\n");
  // The step at 19 still needs i, so a continue that popped it would leave load_inc_lvar with the
  // wrong slot.
  EXPECT_EQ(second_word(c, 14), 0u);  // continue keeps the loop variable
}

TEST(CountedFor, JumpsAndReferencesOfTheStepKeepTheirMeaning) {
  // The step has a jump of its own: joa skips b when a has a value. The body fills words 9 and 10,
  // so the step starts at 11 and its joa must name 15, the store, in the final numbering.
  Compiled c("fn f() { for (var i = 0; i < n; i = a ?? b) { x; } }");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.listing(),
            "1 push 0\n2 load_const(i64) 0\n4 store_lvar 0\n5 load_lvar 0\n6 load_mvar @n\n7 lt 0\n"
            "8 pop_jof 17\n9 load_mvar @x\n10 pop 1\n11 load_mvar @a\n12 joa 15\n13 pop 1\n14 load_mvar @b\n"
            "15 store_lvar 0\n16 jmp 5\n17 pop 1\n18 call_end 0\n");
  // The step's references move with it; the body's stay.
  EXPECT_EQ(c.references(), "4:6:0:n\n4:11:0:a\n4:14:0:b\n4:9:0:x\n");
}

TEST(CountedFor, LambdaInTheStepMovesWhole) {
  // The step's lambda holds a try, a loop with continue and a call, each with jump targets inside
  // the moved range. The body has its own lambda and a break, whose targets must come out right as
  // well.
  Compiled c(
      "fn f() { for (var i = 0; i < n; g = fn() { try { } catch { } while (y) { continue; } info(1); }) "
      "{ var h = fn() { }; if (x) { break; } } }");
  ASSERT_TRUE(c.ok()) << c.error();
  // The body lies at 9 to 20 and the step at 21 to 42. The break drops two slots, i and h, and
  // lands at 45, behind the pop of i at 44.
  EXPECT_EQ(c.listing(),
            "1 push 0\n2 load_const(i64) 0\n4 store_lvar 0\n5 load_lvar 0\n6 load_mvar @n\n7 lt 0\n"
            "8 pop_jof 44\n"
            "9 push 0\n10 jmp 12\n11 call_end 0\n12 load_const(fn_ref)\n14 store_lvar 1\n"
            "15 load_mvar @x\n16 pop_jof 20\n17 break (goto: 45, pop: 2)\n19 jmp 20\n20 pop 1\n"
            "21 jmp 40\n22 try 25\n23 untry 0\n24 jmp 26\n25 catch_a 0\n26 load_mvar @y\n27 pop_jof 31\n"
            "28 continue 26\n30 jmp 26\n31 load_const(fn_ref)\n33 jol \"38\"\n35 load_const(i64) 1\n"
            "37 call_fn (params: 1)\n38 pop 1\n39 call_end 0\n40 load_const(fn_ref)\n42 store_mvar @g\n"
            "43 jmp 5\n44 pop 1\n45 call_end 0\n");
  const auto &fns = c.program()->functions;
  // Function ids follow the source, not the layout: the step's lambda is read first and has id 2,
  // although its code ends up behind that of the body's lambda, id 3.
  ASSERT_EQ(fns.size, 4u);
  EXPECT_EQ(fns.data[2].entry, 22u);  // the step's lambda, moved
  EXPECT_EQ(fns.data[3].entry, 11u);  // the body's lambda, in place
  // Word 41 is the second word of the load_const at 40. It holds a function id, which must stay 2
  // when the words around it move.
  EXPECT_EQ(qv_program_op__raw(&c.program()->ops.words[41]), 2u);
  // References are listed as kind, word index, a further number and name. The one to info points
  // at 32, the second word of a load_const, so moving must also cover references into the middle
  // of an op.
  EXPECT_EQ(c.references(), "4:6:0:n\n4:26:0:y\n3:32:0:info\n4:42:0:g\n4:15:0:x\n");
}

TEST(CountedFor, TypeReferencesOfTheStepAreNotOpIndexes) {
  Compiled c("fn f() { for (var i = 0; i < n; g = fn(a: Array<int>) { }) { x; } }");
  ASSERT_TRUE(c.ok()) << c.error();
  // The lambda's parameter type made type-reference entry 1; its kind-11
  // reference names that entry and must not move with the ops.
  ASSERT_EQ(c.program()->s_types.size, 2u);
  const auto &un = c.ctx()->unresolved;
  bool seen = false;
  for (uint32_t i = 0; i < un.count; i++) {
    if (un.data[i].kind == QV_UNRES_S_TYPE) {
      // The body is two words long, so an entry number shifted like an op index would read 3 here.
      EXPECT_EQ(un.data[i].op, 1u);
      seen = true;
    }
    if (un.data[i].kind == QV_UNRES_PARAM_TYPE) {
      EXPECT_EQ(un.data[i].op, 0u);
    }
  }
  // Without this flag the test would pass even if no type reference had been recorded at all.
  EXPECT_TRUE(seen);
}

TEST(CountedFor, Header) {
  // An int annotation on the loop variable is accepted. The refused headers use float, leave out
  // the initializer, write == for =, or lack the step or the closing parenthesis.
  EXPECT_EQ(body_error("for (var i: int = 0; i < 3; i++) { }"), "");
  for (const char *body : {"for (var i: float = 0; i < 3; i++) { }", "for (var i; i < 3; i++) { }",
                           "for (var i == 0; i < 3; i++) { }", "for (var i = 0; i < 3) { }",
                           "for (var i = 0; i < 3; i++ { }"})
    EXPECT_EQ(body_error(body).rfind("syntax error", 0), 0u) << body;
}

TEST(ForIn, HeadersSetFlagsAndCounts) {
  struct Case {
    const char *header;
    // Expected arg of for_st: the number of loop variables from bit 16 up, flags below. The cases
    // show 0x01 for a start bound, 0x02 for an end bound, 0x04 skip, 0x08 limit, 0x10 sampling,
    // 0x20 for the question mark, 0x40 for a start bracket turned outwards and 0x80 for such an
    // end bracket.
    uint32_t arg;
  } cases[] = {
      {"x in l", 1u << 16},
      {"k, v in m", 2u << 16},
      {"_, v in m", 2u << 16},
      {"a, b, c, d, e in l sampling 3", (5u << 16) | 0x10},
      {"x in l?", (1u << 16) | 0x20},
      {"x in l [1..5]", (1u << 16) | 0x03},
      {"x in l [1..5] limit 3", (1u << 16) | 0x0B},
      {"x in l ]1..5[", (1u << 16) | 0xC3},
      {"x in l [..]", 1u << 16},
      {"x in l ]..[", (1u << 16) | 0xC0},
      {"x in l [1..]", (1u << 16) | 0x01},
      {"x in l [..5[", (1u << 16) | 0x82},
      {"x in l skip 2", (1u << 16) | 0x04},
      {"x in l skip 2 limit 4", (1u << 16) | 0x0C},
      {"x in l limit 4", (1u << 16) | 0x08},
      {"x: int, y: String? in l? [a..b] skip 1 limit 2", (2u << 16) | 0x2F},
  };
  // In the last case two variables give 2 << 16, and question mark, limit, skip and both bounds
  // add up to 0x20 + 0x08 + 0x04 + 0x03 = 0x2F.
  for (const Case &c : cases) {
    Compiled comp(("fn f() { for (" + std::string(c.header) + ") { } }").c_str());
    ASSERT_TRUE(comp.ok()) << c.header << ": " << comp.error();
    const qv_program_t *p = comp.program();
    uint32_t found = 0;
    for (uint32_t i = 1; i < p->ops.count; i++)
      if (p->ops.words[i].opcode == QV_OP_FOR_ST) found = p->ops.words[i].arg;
    // found stays 0 when no for_st was emitted. No case expects 0, so a missing op fails too.
    EXPECT_EQ(found, c.arg) << c.header;
  }
}

TEST(ForIn, OperandsInSourceOrderAndLoopOps) {
  // The operands go on the stack as written: map, start, end, skip, limit. 131087 is 0x2000F, two
  // variables with the four flags 0x01 to 0x08. The slots for k and v are pushed at 9 and 10,
  // outside the loop, which repeats from for_do at 11; the break lands at 18, behind their pop.
  Compiled c("fn f() { for (k, v in m [s..e] skip 2 limit 4) { break; continue; } }");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.listing(),
            "1 load_mvar @m\n2 load_mvar @s\n3 load_mvar @e\n4 load_const(i64) 2\n6 load_const(i64) 4\n"
            "8 for_st 131087\n9 push 0\n10 push 0\n11 for_do 17\n12 break_for_in (goto: 18)\n"
            "14 continue_for_in 11\n16 jmp 11\n17 pop 2\n18 call_end 0\n");
  // The listing leaves this word out. It is 2, matching the two slots pushed for k and v.
  EXPECT_EQ(second_word(c, 14), 2u);
}

TEST(ForIn, Malformed) {
  // The loop variables share one scope, so a repeated name is refused just as with two var
  // statements.
  EXPECT_EQ(body_error("for (a, a in m) { }").rfind("already declared var", 0), 0u);
  // Among the refused forms, a range needs its two dots and a square bracket at the end, and
  // sampling can't be combined with limit.
  for (const char *body : {"for (x l) { }", "for (x in) { }", "for (x in l [1 5]) { }", "for (x in l [1..5) { }",
                           "for (x in l skip) { }", "for (x in l sampling 1 limit 2) { }", "for (1 in l) { }",
                           "for (in l) { }"})
    EXPECT_EQ(body_error(body).rfind("syntax error", 0), 0u) << body;
}

TEST(Statement, AtBlocks) {
  // The block takes a slot without a name for the saved time context, pushed before t is
  // evaluated. So z gets slot 1, and the closing pop of 2 covers both.
  EXPECT_EQ(body_listing("at (t) { var z; x; }"),
            "1 push 0\n2 load_mvar @t\n3 def_time 0\n4 push 0\n5 load_mvar @x\n6 pop 1\n7 undef_time 0\n"
            "8 pop 2\n9 call_end 0\n");
  // The operand of def_time and undef_time is the slot of the saved context: with a in slot 0 it
  // is 1.
  EXPECT_EQ(body_listing("var a; at (t) { }"),
            "1 push 0\n2 push 0\n3 load_mvar @t\n4 def_time 1\n5 undef_time 1\n6 pop 1\n7 pop 1\n8 call_end 0\n");
  EXPECT_EQ(body_error("at t { }").rfind("syntax error", 0), 0u);
}

// A return or break out of the block emits its own undef_time. The normal one at the block's end
// follows regardless, which is why undef_time appears twice. A try occupies two slots while its
// body runs: inside an at-block in slot 0 these are 1 and 2, and the return copies the context
// from slot 0 into slot 2 before ret.
TEST(Statement, ExitsOfAtBlocksRestoreTheTime) {
  const Golden cases[] = {
      // the value is computed at t, the saved context comes back before ret
      {"at (t) { return 1; }",
       "1 push 0\n2 load_mvar @t\n3 def_time 0\n4 load_const(i64) 1\n6 undef_time 0\n7 ret 0\n"
       "8 undef_time 0\n9 pop 1\n10 call_end 0\n"},
      // the outermost block left decides
      {"at (t) { at (u) { return; } }",
       "1 push 0\n2 load_mvar @t\n3 def_time 0\n4 push 0\n5 load_mvar @u\n6 def_time 1\n"
       "7 load_const(null)\n9 undef_time 0\n10 ret 0\n11 undef_time 1\n12 pop 1\n13 undef_time 0\n"
       "14 pop 1\n15 call_end 0\n"},
      {"while (c) { at (t) { break; } }",
       "1 load_mvar @c\n2 pop_jof 12\n3 push 0\n4 load_mvar @t\n5 def_time 0\n6 undef_time 0\n"
       "7 break (goto: 12, pop: 1)\n9 undef_time 0\n10 pop 1\n11 jmp 1\n12 call_end 0\n"},
      // a block outside the loop is not left by its break
      {"at (t) { while (c) { break; } }",
       "1 push 0\n2 load_mvar @t\n3 def_time 0\n4 load_mvar @c\n5 pop_jof 9\n6 break (goto: 9, pop: 0)\n"
       "8 jmp 4\n9 undef_time 0\n10 pop 1\n11 call_end 0\n"},
      // the try left inside the block puts back the context saved by the block
      {"at (t) { try { return 1; } catch { } }",
       "1 push 0\n2 load_mvar @t\n3 def_time 0\n4 try 12\n5 load_const(i64) 1\n7 load_lvar 0\n"
       "8 store_lvar 2\n9 ret 0\n10 untry 0\n11 jmp 13\n12 catch_a 0\n13 undef_time 0\n14 pop 1\n"
       "15 call_end 0\n"},
      // a try around the block restores by itself, the block's context is put back first
      {"try { at (t) { return 1; } } catch { }",
       "1 try 13\n2 push 0\n3 load_mvar @t\n4 def_time 2\n5 load_const(i64) 1\n7 undef_time 2\n"
       "8 ret 0\n9 undef_time 2\n10 pop 1\n11 untry 0\n12 jmp 14\n13 catch_a 0\n14 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
}

// The two slots of a running try put the first local of its body at slot 2. In the handler they
// are gone, so e has slot 0 there. The op is catch_p when the error is named and catch_a when it
// isn't. After untry a jmp leads around the handler.
TEST(Statement, TryCatch) {
  const Golden cases[] = {
      {"try { } catch { }", "1 try 4\n2 untry 0\n3 jmp 5\n4 catch_a 0\n5 call_end 0\n"},
      {"try { var a = 1; } catch (e) { var b; }",
       "1 try 9\n2 push 0\n3 load_const(i64) 1\n5 store_lvar 2\n6 pop 1\n7 untry 0\n8 jmp 12\n9 catch_p 0\n"
       "10 push 0\n11 pop 2\n12 call_end 0\n"},
      {"try { throw e; } catch (e) { return e; }",
       "1 try 6\n2 load_mvar @e\n3 throw 0\n4 untry 0\n5 jmp 10\n6 catch_p 0\n7 load_lvar 0\n8 ret 0\n"
       "9 pop 1\n10 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
  for (const char *body : {"try { }", "try { } catch (1) { }", "try { } catch (e { }", "try x; catch { }"})
    EXPECT_EQ(body_error(body).rfind("syntax error", 0), 0u) << body;
  // The name after catch lives in the same scope as the handler's body, so declaring it again
  // there is a clash, not shadowing.
  EXPECT_EQ(body_error("try { } catch (e) { var e; }").rfind("already declared var", 0), 0u);
}

// A return without a value loads null first, so ret finds a value on the stack either way. The
// closing call_end is emitted even when a return or throw comes right before it, and empty
// statements emit nothing.
TEST(Statement, ReturnThrowAndEmptyStatements) {
  const Golden cases[] = {
      {"return;", "1 load_const(null)\n3 ret 0\n4 call_end 0\n"},
      {"return 1 + 2;", "1 load_const(i64) 1\n3 load_const(i64) 2\n5 add 0\n6 ret 0\n7 call_end 0\n"},
      {"throw e;", "1 load_mvar @e\n2 throw 0\n3 call_end 0\n"},
      {";;", "1 call_end 0\n"},
  };
  expect_goldens(cases, sizeof(cases) / sizeof(cases[0]));
  for (const char *body : {"return 1", "throw;", "throw e", ")", "x y;"})
    EXPECT_EQ(body_error(body).rfind("syntax error", 0), 0u) << body;
}

}  // namespace
