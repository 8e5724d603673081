// The fused sequences of the interpreter's dispatch table: frequent runs of
// ops that get code of their own at the index of their first op, and the
// functions that find them in a program's ops when the table is made.
#ifndef QV_MACHINE_FUSED_TABLE_H
#define QV_MACHINE_FUSED_TABLE_H

#include <stdint.h>

#include "compiler/opcodes.h"
#include "qv/program.h"

namespace qv_fused {

// The fused sequences ("l" a load_lvar, "c" a load_const, then the ops).
enum fused_kind : uint32_t {
  FUSED_NONE = 0,
  FUSED_LC_CMP_JF = 1,     // l c <eq..ge> pop_jof: + comparison (6)
  FUSED_LC_CMP_JT = 7,     // l c <eq..ge> pop_jot
  FUSED_LL_CMP_JF = 13,    // l l <eq..ge> pop_jof
  FUSED_LL_CMP_JT = 19,    // l l <eq..ge> pop_jot
  FUSED_LL_ARITH_ST = 25,  // l l <add,sub,mul> store_lvar: + operator (3)
  FUSED_LC_ARITH_ST = 28,  // l c <add,sub,mul> store_lvar
  FUSED_LL_ARITH = 31,     // l l <add,sub,mul>
  FUSED_LC_ARITH = 34,     // l c <add,sub,mul>
  FUSED_INC_POP = 37,      // <inc_load,load_inc>_lvar pop
  FUSED_DEC_POP = 38,      // <dec_load,load_dec>_lvar pop
  FUSED_INC_POP_JMP = 39,  // <inc_load,load_inc>_lvar pop jmp
  FUSED_DEC_POP_JMP = 40,  // <dec_load,load_dec>_lvar pop jmp
  // The step of a loop and its jump back to a condition fused as
  // l c <eq..ge> pop_jof (or l l ...): the condition is tested at once.
  FUSED_INC_LOOP_LC = 41,  // + comparison (6)
  FUSED_INC_LOOP_LL = 47,
  FUSED_DEC_LOOP_LC = 53,
  FUSED_DEC_LOOP_LL = 59,
  FUSED_L_NFIELD = 65,     // l read_nfield: a field of a local object
  FUSED_L_RET = 66,        // l ret
  FUSED_T_NFIELD = 67,     // load_this read_nfield: a field of `this`
  // A binary operator whose right operand is a constant or a local, the
  // left one the value on top of the stack.
  FUSED_C_CMP = 68,        // c <eq..ge>: + comparison (6)
  FUSED_C_ARITH = 74,      // c <add,sub,mul,div,mod>: + operator (5)
  FUSED_L_CMP = 79,        // l <eq..ge>
  FUSED_L_ARITH = 85,      // l <add,sub,mul,div,mod>
  // An operator on the two values on top of the stack, its result stored
  // into a local below them.
  FUSED_ARITH_ST = 90,     // <add,sub,mul,div,mod> store_lvar: + operator (5)
  FUSED_LC_DIV = 95,       // l c div
  FUSED_LC_MOD = 96,       // l c mod
  // A binary operator whose right operand is a field of a local object,
  // the left one the value on top of the stack.
  FUSED_LF_CMP = 97,       // l read_nfield <eq..ge>: + comparison (6)
  FUSED_LF_ARITH = 103,    // l read_nfield <add,sub,mul>: + operator (3)
  // load_lvar (the receiver), up to two arguments each a load_lvar or a
  // load_const, then call_met of that many arguments
  FUSED_CALL_0 = 106,
  FUSED_CALL_L = 107,
  FUSED_CALL_C = 108,
  FUSED_CALL_LL = 109,
  FUSED_CALL_LC = 110,
  FUSED_CALL_CL = 111,
  FUSED_CALL_CC = 112,
  FUSED_LF_ARITH_ST = 113,  // l read_nfield <add,sub,mul> store_lvar: + operator (3)
  // A comparison whose left operand is on the stack, then pop_jof / pop_jot:
  // with a constant, a local or the top value as its right operand.
  FUSED_C_CMP_JF = 116,     // c <eq..ge> pop_jof: + comparison (6)
  FUSED_C_CMP_JT = 122,     // c <eq..ge> pop_jot
  FUSED_L_CMP_JF = 128,     // l <eq..ge> pop_jof
  FUSED_L_CMP_JT = 134,     // l <eq..ge> pop_jot
  FUSED_CMP_JF = 140,       // <eq..ge> pop_jof
  FUSED_CMP_JT = 146,       // <eq..ge> pop_jot
  // Method calls as FUSED_CALL_* with an argument computed as a local plus,
  // minus or modulo an int constant (load_lvar, load_const of an int, add,
  // sub, or mod by an int other than 0 and -1: "a")
  FUSED_CALL_A = 152,
  FUSED_CALL_AL = 153,
  FUSED_CALL_AC = 154,
  FUSED_CALL_LA = 155,
  FUSED_CALL_CA = 156,
  // A jmp forward: no loop goes round through it, so it skips the stop word.
  FUSED_JMP_FWD = 157,
  // && and || in a condition (see short_circuits): the jof or jot after the
  // left operand, and the and or or with the pop_jof after it.
  FUSED_JOF_AND = 158,
  FUSED_AND_TAIL = 159,
  FUSED_JOT_OR = 160,
  FUSED_OR_TAIL = 161,
  // A declaration with its value: push, then load_const (or load_lvar),
  // then store_lvar into the slot the push made.
  FUSED_DECL_C = 162,
  FUSED_DECL_L = 163,
  // push, then l l (or l c) <add,sub,mul> store_lvar into the pushed slot:
  // + operator (3)
  FUSED_DECL_LL_ARITH = 164,
  FUSED_DECL_LC_ARITH = 167,
  FUSED_LC_DIV_ST = 170,   // l c div store_lvar
  FUSED_LC_MOD_ST = 171,   // l c mod store_lvar
  FUSED_DECL_LC_DIV = 172, // push, then l c div store_lvar into the pushed slot
  FUSED_DECL_LC_MOD = 173, // push, then l c mod store_lvar into the pushed slot
  FUSED_C_ARITH_ST = 174,  // c <add,sub,mul,div,mod> store_lvar: + operator (5)
  FUSED_L_ARITH_ST = 179,  // l <add,sub,mul,div,mod> store_lvar
  FUSED_LL_LOAD = 184,     // l l, where the second starts no sequence of its own
  FUSED_POP_POP = 185,     // pop pop
  FUSED_DECL_SITE = 186,   // push, a call site of one argument, store_lvar
  FUSED_L_LC_ARITH = 187,  // l, then l c <add,sub,mul>: + operator (3)
  FUSED_NOT_JF = 190,      // not pop_jof
  FUSED_NOT_JT = 191,      // not pop_jot
  // load_lvar, load_str, eq or ne, pop_jof or pop_jot: + 1 for ne, + 2
  // for pop_jot
  FUSED_LS_EQ_J = 192,
  FUSED_L_JF = 196,        // l pop_jof: a bool local tested
  FUSED_L_JT = 197,        // l pop_jot
  FUSED_L_NOT_JF = 198,    // l not pop_jof
  FUSED_L_NOT_JT = 199,    // l not pop_jot
  // The first operand of a short-circuit pair (see short_circuits) as a
  // comparison, jumping where the pair would go: l c <eq..ge> jof|jot,
  // l l <eq..ge> jof|jot: + comparison (6)
  FUSED_LC_CMP_PAIR = 200,
  FUSED_LL_CMP_PAIR = 206,
  // The second operand of such a pair as a comparison of the top value:
  // c <eq..ge> and|or pop_jof, l <eq..ge> and|or pop_jof
  FUSED_C_CMP_TAIL = 212,
  FUSED_L_CMP_TAIL = 218,
  // c <eq..ge> jof|jot, l <eq..ge> jof|jot: a computed value compared as
  // the first operand of a pair (ints and floats)
  FUSED_C_CMP_PAIR = 224,
  FUSED_L_CMP_PAIR = 230,
  // A bool local as the first operand of such a pair (l jof|jot), and a
  // bool local negated as the second (l not and|or pop_jof)
  FUSED_BOOL_PAIR = 236,
  FUSED_NOT_TAIL = 237,
  FUSED_NOT_BOOL_PAIR = 238,  // l not jof|jot: a bool local negated as the first operand
  FUSED_L_ST = 239,           // l store_lvar: a local's value into another local
  // o.f = o.f <add,sub,mul> x; with o a local (l l) or this (t t) and x a
  // constant (c) or a local (l): + operator (3)
  FUSED_FIELD_STEP_LC = 240,
  FUSED_FIELD_STEP_LL = 243,
  FUSED_FIELD_STEP_TC = 246,
  FUSED_FIELD_STEP_TL = 249,
  // ++o.f; and o.f++; (-- too) as statements, o a local (L) or this (T):
  // the field stepped, the value the expression gives dropped
  FUSED_FIELD_INC_L = 252,
  FUSED_FIELD_INC_T = 253,
  FUSED_FIELD_INC_L_POST = 254,
  FUSED_FIELD_INC_T_POST = 255,
  FUSED_L_JON_NFIELD = 256,  // l jon read_nfield: o?.f on a local o
  FUSED_LL_READ_OFFSET = 257,  // l l read_offset: a[i] with a and i locals
  FUSED_STORE_NFIELD_POP = 258,  // store_nfield pop: the statement o.f = v;
  // pop n (the locals of a loop's body, one or two values), then the step
  // of the loop as FUSED_INC_LOOP_LC: + comparison (6)
  FUSED_POP_INC_LOOP_LC = 259,
  // load_str, eq or ne, pop_jof or pop_jot: the value on the stack against
  // a literal: + 1 for ne, + 2 for pop_jot
  FUSED_S_EQ_J = 265,
  // A jmp back to a for_do: a Map, Array, window or queue walk's next entry
  // taken with the jump (qv_op__for_next) where it can be.
  FUSED_JMP_FOR_DO = 269,
  // l read_nfield c <eq,ne> pop_jof|pop_jot: a field of a local object
  // tested for equality with a constant, then the jump
  FUSED_LFC_EQ_J = 270,
  // load_mvar, joa L, pop 1, load_const c, L: a module variable's value, or
  // the constant where it is null (`v ?? c`)
  FUSED_MVAR_OR_C = 271,
  // joa L, pop 1, load_const c, L: the value on top, or the constant where
  // it is null (`x ?? c`)
  FUSED_JOA_OR_C = 272,
  // m.set(k, (m.get(k) ?? c) + d); (or - d) with m and k two locals and c
  // and d int constants: l l l l call_met joa pop c c <add,sub> call_met pop
  FUSED_MAP_COUNT = 273,
  // <add,sub,mul> store_nfield pop: the statement o.f = a <op> b; with o,
  // a and b on the stack: + operator (3)
  FUSED_ARITH_FIELD_POP = 274,
  // l c <eq,ne> pop_jof|pop_jot with the constant null: a local tested for
  // null by its tag
  FUSED_L_NULL_J = 277,
  // l jon read_nfield jon (o?.a?...), with o a local: the field read, and
  // where it is null the second jon's jump taken; with a read_nfield after
  // it (o?.a?.b), that field of the object read too
  FUSED_L_JON_NFIELD_JON = 278,
  // pop n (one or two values), then the step of a loop as FUSED_INC_POP_JMP
  FUSED_POP_INC_POP_JMP = 279,
  // l jon read_nfield store_lvar: x = o?.f; with o and x locals
  FUSED_L_JON_NFIELD_ST = 280,
  // c <eq,ne> pop_jof|pop_jot with the constant null: the value on top
  // tested for null by its tag
  FUSED_C_NULL_J = 281,
  // x = x <add,sub,mul> a.get(i); with x, a and i locals: l l l call_met
  // <add,sub,mul> store_lvar, run where the call site runs Array gets in
  // place: + operator (3)
  FUSED_ACC_ARRAY_GET = 282,
  // l <add,sub> <eq..ge> pop_jof|pop_jot: the value below the top compared
  // with the top plus or minus a local (`j < n - 1 - i`), then the jump:
  // + 6 x operator (2) + comparison (6)
  FUSED_L_ARITH_CMP_J = 285,
  FUSED_L_LL_ARITH = 297,  // l, then l l <add,sub,mul>: + operator (3)
  // l l mul <add,sub>: the product of two locals added to or taken from
  // the value on top of the stack (`x + a * b`): + operator (2)
  FUSED_LL_MUL_TOP = 300,
  // A call of a function value with its pushes: l l call_fn 1 (a local's
  // function value, a local argument), c l l call_fn 2 (a constant
  // function, two local arguments)
  FUSED_FN_SITE = 302,
  // not jof, where the jof's target is a pop_jof further on (a `!b` that
  // an `&&` goes on after): where the jof would jump with false, the
  // pop_jof's jump is taken at once
  FUSED_NOT_JOF_POP = 304,
  FUSED_NOT_AND = 305,  // not and: `a && !b` of two bools
  // not and jof, the jof as for FUSED_NOT_JOF_POP
  FUSED_NOT_AND_JOF_POP = 306,
  // A call of a constant function with one argument and its pushes: c l
  // call_fn 1 (a local argument), c l c <add,sub,mod> call_fn 1 (a local
  // plus, minus or modulo an int constant, as FUSED_CALL_A's: "a")
  FUSED_FN_SITE_CL = 307,
  FUSED_FN_SITE_CA = 308,
  // c l a call_fn 2, c a l call_fn 2: two arguments, one of them computed
  FUSED_FN_SITE_CLA = 309,
  FUSED_FN_SITE_CAL = 310,
  // x = x <add,sub> y; with y a local (l l <add,sub> store_lvar) or an int
  // constant (l c ...), then the jmp back to a condition on x fused as
  // l c <eq..ge> pop_jof (with an int constant) or l l ...: the condition
  // tested at once. + 1 for sub, + 2 for a condition l l
  FUSED_LL_STEP_LOOP = 311,
  FUSED_LC_STEP_LOOP = 315,
  // l l add l add store_lvar: three int locals summed into a local below
  // the top (`s = s + k + v`)
  FUSED_LL_ADD_L_ADD_ST = 319,
  FUSED_COUNT = 320,
};

inline bool is_compare(uint32_t op) { return op >= QV_OP_EQ && op <= QV_OP_GE; }
inline bool is_loop_step(uint32_t kind) { return kind >= FUSED_INC_LOOP_LC && kind < FUSED_INC_LOOP_LC + 24; }
inline bool is_arith_loop_step(uint32_t kind) {
  return kind >= FUSED_LL_STEP_LOOP && kind < FUSED_LC_STEP_LOOP + 4;
}
inline bool is_pop_loop_step(uint32_t kind) {
  return kind >= FUSED_POP_INC_LOOP_LC && kind < FUSED_POP_INC_LOOP_LC + 6;
}
inline bool is_arith(uint32_t op) { return op >= QV_OP_ADD && op <= QV_OP_MUL; }
inline bool is_int_arith(uint32_t op) { return op >= QV_OP_ADD && op <= QV_OP_MOD; }
inline bool is_cond_pop_jump(uint32_t op) { return op == QV_OP_POP_JOF || op == QV_OP_POP_JOT; }

// The method call on a local receiver whose load_lvar is at op index k
// (FUSED_CALL_*), if the ops from there are one.
uint32_t call_at(const qv_program_op_t *words, uint32_t count, uint32_t k);

// FUSED_MAP_COUNT when the ops from index k (a load_lvar) are its
// statement, else FUSED_NONE.
uint32_t map_count_at(const qv_program_op_t *words, uint32_t count, uint32_t k);

// The fused kind of the sequence at op index k, FUSED_NONE when none.
uint32_t fused_at(const qv_program_op_t *words, uint32_t count, uint32_t k);

// Sets both ops of each `a && b` / `a || b` pair of a condition that can
// run as one (and the comparisons before them) in `at`, from the fused
// code `fused` (a not before either that cannot run with the pair gets its
// code of `plain`). False when memory runs out.
bool short_circuits(const qv_program_op_t *words, uint32_t count, void **at, void *const *plain,
                    void *const *fused);

// Sets back to plain code the fused loop steps whose condition has other
// code in `at`.
void loop_steps_checked(const qv_program_op_t *words, uint32_t count, void **at, void *const *plain,
                        void *const *fused);

// The dispatch table.
//
// The loop does not decode opcodes: every op index of the program has the
// address of the code that runs the op found there, in a table made once
// per program (kept in `exec_code`, made again when the ops were reallocated,
// grew or changed: qv_program__ops_changed). Some frequent sequences of ops
// get fused code at the index of their first op: it runs the whole sequence
// when the operands are what it expects (ints, mostly) and otherwise runs
// the first op alone, so the sequence then goes on op by op. The ops inside
// a sequence keep their own code, so a jump into the middle of one runs as
// before. The table depends on the opcodes and on some of their arguments:
// what a fused sequence's code takes for given without reading it when it
// runs (a jump's target, a constant's tag, the count of a pop, which local
// an op names) is tested when the table is made. Whatever changes a word of
// the ops in place calls qv_program__ops_changed, so the next run makes the
// table again.

struct vm_code {
  const qv_program_op_t *words;
  uint32_t count;
  uint32_t functions;
  uint32_t changes;  // the ops' change count the table was made at
  // followed by count + 1 handler addresses, count + 1 method entries,
  // count + 1 field entries, count + 1 call entries, then a call entry
  // per function of the program
};

inline void **code_at(vm_code *c) { return reinterpret_cast<void **>(c + 1); }

// The method entries (one per op, then one more), the field entries and
// the call entries follow the handler addresses, each array as long as
// theirs; then one call entry per function of the program.
inline uint64_t *code_methods(vm_code *c) { return reinterpret_cast<uint64_t *>(code_at(c) + c->count + 1); }
inline uint64_t *code_fields(vm_code *c) { return code_methods(c) + c->count + 1; }
inline uint64_t *code_calls(vm_code *c) { return code_fields(c) + c->count + 1; }

// A field entry that holds nothing yet.
constexpr uint64_t kNoFieldEntry = UINT64_MAX;

// The table of the program's current ops (the kept one, else a new one
// that replaces it), with `plain` the code of each opcode and `fused` the
// code of each fused kind (null: every op by its own code, the test
// build's general paths). Null when memory runs out.
vm_code *code_of(qv_program_t *prog, void *const *plain, void *const *fused);

}  // namespace qv_fused

#endif
