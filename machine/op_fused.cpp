// Finding the fused sequences of a program's ops, for the interpreter's
// dispatch table (see fused_table.h).
#include "machine/fused_table.h"

#include "machine/interpreter.h"

#include <cstdlib>
#include <cstring>

namespace qv_fused {

// Whether op index k holds a load_const of an int other than 0 and -1 and
// the operator `op` follows it.
static bool int_divisor_at(const qv_program_op_t *words, uint32_t count, uint32_t k, uint32_t op) {
  if (k + 2 >= count || words[k].opcode != QV_OP_LOAD_CONST || words[k].arg != QV_INT || words[k + 2].opcode != op)
    return false;
  const int64_t c = (int64_t)qv_program_op__raw(&words[k + 1]);
  return c != 0 && c != -1;
}

// Whether the joa at op index k starts `?? c`: joa L, pop 1, load_const c
// (no object), L.
static bool or_constant_at(const qv_program_op_t *words, uint32_t count, uint32_t k) {
  return k + 4 <= count && words[k].opcode == QV_OP_JOA && words[k].arg == k + 4 &&
         words[k + 1].opcode == QV_OP_POP && words[k + 1].arg == 1 && words[k + 2].opcode == QV_OP_LOAD_CONST &&
         words[k + 2].arg != QV_OBJECT;
}

// The method call on a local receiver whose load_lvar is at op index k
// (FUSED_CALL_*), if the ops from there are one.
uint32_t call_at(const qv_program_op_t *words, uint32_t count, uint32_t k) {
  auto op = [&](uint32_t i) { return i < count ? words[i].opcode : UINT32_MAX; };
  // The kind of each argument: 0 a load_lvar, 1 a load_const, 2 a local
  // plus or minus an int constant, or modulo one other than 0 and -1.
  static constexpr uint32_t kTwo[3][3] = {{FUSED_CALL_LL, FUSED_CALL_LC, FUSED_CALL_LA},
                                          {FUSED_CALL_CL, FUSED_CALL_CC, FUSED_CALL_CA},
                                          {FUSED_CALL_AL, FUSED_CALL_AC, FUSED_NONE}};
  uint32_t i = k + 1, n = 0, kinds[2] = {0, 0};
  for (;;) {
    const uint32_t o = op(i);
    if (o == QV_OP_CALL_MET) {
      if (i + 1 >= count || words[i].arg != n) return FUSED_NONE;
      if (n == 0) return FUSED_CALL_0;
      if (n == 1) return kinds[0] == 0 ? FUSED_CALL_L : kinds[0] == 1 ? FUSED_CALL_C : FUSED_CALL_A;
      return kTwo[kinds[0]][kinds[1]];
    }
    if (n == 2) return FUSED_NONE;
    if (o == QV_OP_LOAD_LVAR && op(i + 1) == QV_OP_LOAD_CONST && words[i + 1].arg == QV_INT &&
        (op(i + 3) == QV_OP_ADD || op(i + 3) == QV_OP_SUB || int_divisor_at(words, count, i + 1, QV_OP_MOD))) {
      kinds[n] = 2;
      i += 4;
    } else if (o == QV_OP_LOAD_LVAR) {
      kinds[n] = 0;
      i += 1;
    } else if (o == QV_OP_LOAD_CONST) {
      kinds[n] = 1;
      i += 2;
    } else {
      return FUSED_NONE;
    }
    n++;
  }
}

// The call of a function value with its pushes from op index k, if the ops
// from there are one: two load_lvars and call_fn 1 (FUSED_FN_SITE), or a
// load_const of a function (not the index 0 of none), then two load_lvars
// and call_fn 2 (FUSED_FN_SITE + 1), one load_lvar and call_fn 1
// (FUSED_FN_SITE_CL), or a load_lvar, a load_const of an int, add, sub or
// mod by an int other than 0 and -1 ("a"), and call_fn 1
// (FUSED_FN_SITE_CA), or two arguments, a load_lvar and an "a" in either
// order, and call_fn 2 (FUSED_FN_SITE_CLA, FUSED_FN_SITE_CAL).
static uint32_t fn_site_at(const qv_program_op_t *words, uint32_t count, uint32_t k) {
  auto op = [&](uint32_t i) { return i < count ? words[i].opcode : UINT32_MAX; };
  auto call = [&](uint32_t i, uint32_t n) { return op(i) == QV_OP_CALL_FN && words[i].arg == n; };
  if (op(k) == QV_OP_LOAD_LVAR)
    return op(k + 1) == QV_OP_LOAD_LVAR && call(k + 2, 1) ? FUSED_FN_SITE : FUSED_NONE;
  if (op(k) != QV_OP_LOAD_CONST || words[k].arg != QV_FUNCTION || op(k + 2) != QV_OP_LOAD_LVAR ||
      (uint32_t)qv_program_op__raw(&words[k + 1]) == 0)
    return FUSED_NONE;
  // Whether the load_lvar at op index i starts an "a" argument.
  auto computed = [&](uint32_t i) {
    return op(i) == QV_OP_LOAD_LVAR && op(i + 1) == QV_OP_LOAD_CONST && words[i + 1].arg == QV_INT &&
           (op(i + 3) == QV_OP_ADD || op(i + 3) == QV_OP_SUB || int_divisor_at(words, count, i + 1, QV_OP_MOD));
  };
  if (computed(k + 2)) {
    if (call(k + 6, 1)) return FUSED_FN_SITE_CA;
    return op(k + 6) == QV_OP_LOAD_LVAR && call(k + 7, 2) ? FUSED_FN_SITE_CAL : FUSED_NONE;
  }
  if (op(k + 3) == QV_OP_LOAD_LVAR && call(k + 4, 2)) return FUSED_FN_SITE + 1;
  if (call(k + 3, 1)) return FUSED_FN_SITE_CL;
  if (computed(k + 3) && call(k + 7, 2)) return FUSED_FN_SITE_CLA;
  return FUSED_NONE;
}

// The statement `o.f = o.f <add,sub,mul> x;` from op index k: o and o
// again (the same local, or this), read_nfield f, x (load_const or
// load_lvar), the operator, store_nfield f, pop 1. Its fused kind, or
// FUSED_NONE.
uint32_t field_step_at(const qv_program_op_t *words, uint32_t count, uint32_t k) {
  auto op = [&](uint32_t i) { return i < count ? words[i].opcode : UINT32_MAX; };
  const uint32_t o0 = op(k);
  const bool self = o0 == QV_OP_LOAD_THIS;
  if ((!self && o0 != QV_OP_LOAD_LVAR) || op(k + 1) != o0 || op(k + 2) != QV_OP_READ_NFIELD) return FUSED_NONE;
  if (!self && words[k].arg != words[k + 1].arg) return FUSED_NONE;
  const bool constant = op(k + 3) == QV_OP_LOAD_CONST;
  if (!constant && op(k + 3) != QV_OP_LOAD_LVAR) return FUSED_NONE;
  const uint32_t at = k + (constant ? 5 : 4);
  if (!is_arith(op(at)) || op(at + 1) != QV_OP_STORE_NFIELD || op(at + 2) != QV_OP_POP) return FUSED_NONE;
  if (words[at + 1].arg != words[k + 2].arg || words[at + 2].arg != 1) return FUSED_NONE;
  const uint32_t base = self ? (constant ? FUSED_FIELD_STEP_TC : FUSED_FIELD_STEP_TL)
                             : (constant ? FUSED_FIELD_STEP_LC : FUSED_FIELD_STEP_LL);
  return base + (op(at) - QV_OP_ADD);
}

// The statements ++o.f; and o.f++; (and --) from op index k: o (a local
// or this), push_nfield f, load_const of an int, add or sub, store_nfield
// f, read_nfield f, then pop 1 (prefix) or an int constant added or
// subtracted again and pop 1 (postfix: the value before the step,
// computed and dropped). Its fused kind, or FUSED_NONE.
uint32_t field_inc_at(const qv_program_op_t *words, uint32_t count, uint32_t k) {
  auto op = [&](uint32_t i) { return i < count ? words[i].opcode : UINT32_MAX; };
  auto int_const = [&](uint32_t i) { return op(i) == QV_OP_LOAD_CONST && words[i].arg == QV_INT; };
  auto step = [&](uint32_t i) { return op(i) == QV_OP_ADD || op(i) == QV_OP_SUB; };
  const bool self = op(k) == QV_OP_LOAD_THIS;
  if ((!self && op(k) != QV_OP_LOAD_LVAR) || op(k + 1) != QV_OP_PUSH_NFIELD || !int_const(k + 2) || !step(k + 4) ||
      op(k + 5) != QV_OP_STORE_NFIELD || op(k + 6) != QV_OP_READ_NFIELD)
    return FUSED_NONE;
  const uint32_t name = words[k + 1].arg;
  if (words[k + 5].arg != name || words[k + 6].arg != name) return FUSED_NONE;
  if (op(k + 7) == QV_OP_POP && words[k + 7].arg == 1) return self ? FUSED_FIELD_INC_T : FUSED_FIELD_INC_L;
  if (int_const(k + 7) && step(k + 9) && op(k + 10) == QV_OP_POP && words[k + 10].arg == 1)
    return self ? FUSED_FIELD_INC_T_POST : FUSED_FIELD_INC_L_POST;
  return FUSED_NONE;
}


uint32_t map_count_at(const qv_program_op_t *words, uint32_t count, uint32_t k) {
  if (k + 16 > count) return FUSED_NONE;
  const qv_program_op_t *const w = words + k;
  auto int_const = [&](uint32_t i) { return w[i].opcode == QV_OP_LOAD_CONST && w[i].arg == QV_INT; };
  if (w[0].opcode != QV_OP_LOAD_LVAR || w[1].opcode != QV_OP_LOAD_LVAR || w[0].arg == w[1].arg ||
      w[2].opcode != QV_OP_LOAD_LVAR || w[2].arg != w[0].arg || w[3].opcode != QV_OP_LOAD_LVAR ||
      w[3].arg != w[1].arg || w[4].opcode != QV_OP_CALL_MET || w[4].arg != 1)
    return FUSED_NONE;
  if (w[6].opcode != QV_OP_JOA || w[6].arg != k + 10 || w[7].opcode != QV_OP_POP || w[7].arg != 1 ||
      !int_const(8) || !int_const(10) || (w[12].opcode != QV_OP_ADD && w[12].opcode != QV_OP_SUB) ||
      w[13].opcode != QV_OP_CALL_MET || w[13].arg != 2 || w[15].opcode != QV_OP_POP || w[15].arg != 1)
    return FUSED_NONE;
  return FUSED_MAP_COUNT;
}

// The condition a loop's step at op index k (an int local stepped, pop 1,
// jmp) jumps back to, when it tests the local the step stepped: its fused
// kind (l c or l l <eq..ge> pop_jof, ...), else FUSED_NONE.
uint32_t loop_condition_at(const qv_program_op_t *words, uint32_t count, uint32_t k) {
  const uint32_t target = k + 2 < count ? words[k + 2].arg : 0;
  if (target == k || target >= count || words[target].arg != words[k].arg) return FUSED_NONE;
  return fused_at(words, count, target);
}

// The step x = x <add,sub> y; at op index k (l l or l c, the operator,
// store_lvar x) with the jmp after it at op index j, when the jmp goes to a
// condition that tests x as l c <eq..ge> pop_jof with an int constant or
// l l ...: the step's fused kind (FUSED_LL_STEP_LOOP or
// FUSED_LC_STEP_LOOP as `base`), else FUSED_NONE.
static uint32_t arith_loop_at(const qv_program_op_t *words, uint32_t count, uint32_t k, uint32_t j, uint32_t base) {
  const uint32_t target = words[j].arg;
  // (the shape of a condition first, so that no sequence but one is looked
  // for there)
  if (target >= count || words[target].opcode != QV_OP_LOAD_LVAR || words[target].arg != words[k].arg)
    return FUSED_NONE;
  const uint32_t o1 = target + 1 < count ? words[target + 1].opcode : UINT32_MAX;
  const uint32_t at = o1 == QV_OP_LOAD_CONST ? target + 3 : target + 2;
  if ((o1 != QV_OP_LOAD_CONST && o1 != QV_OP_LOAD_LVAR) || at >= count || !is_compare(words[at].opcode))
    return FUSED_NONE;
  const uint32_t sub = words[j - 2].opcode == QV_OP_SUB ? 1 : 0;
  const uint32_t cond = fused_at(words, count, target);
  if (cond >= FUSED_LC_CMP_JF && cond < FUSED_LC_CMP_JF + 6 && words[target + 1].arg == QV_INT) return base + sub;
  if (cond >= FUSED_LL_CMP_JF && cond < FUSED_LL_CMP_JF + 6) return base + sub + 2;
  return FUSED_NONE;
}

// The jmp of a loop step of kind FUSED_LL_STEP_LOOP.. or FUSED_LC_STEP_LOOP..
// that starts at op index k.
static uint32_t arith_loop_jump(uint32_t kind, uint32_t k) { return k + (kind >= FUSED_LC_STEP_LOOP ? 5 : 4); }

// Whether the sequences of a fused kind end with a pop_jof or pop_jot
// whose jump their code takes.
static bool ends_in_pop_jump(uint32_t kind) {
  return (kind >= FUSED_LC_CMP_JF && kind < FUSED_LL_CMP_JT + 6) ||
         (kind >= FUSED_C_CMP_JF && kind < FUSED_CMP_JT + 6) || kind == FUSED_NOT_JF || kind == FUSED_NOT_JT ||
         (kind >= FUSED_LS_EQ_J && kind <= FUSED_L_NOT_JT) || (kind >= FUSED_S_EQ_J && kind < FUSED_S_EQ_J + 4) ||
         kind == FUSED_LFC_EQ_J || kind == FUSED_L_NULL_J || kind == FUSED_C_NULL_J ||
         (kind >= FUSED_L_ARITH_CMP_J && kind < FUSED_L_ARITH_CMP_J + 12);
}

static uint32_t sequence_at(const qv_program_op_t *words, uint32_t count, uint32_t k);

// Whether the jof at op index j jumps forward to a pop_jof that jumps
// forward too: a false it jumps with is then dropped there and the jump
// taken (without the stop word, as every forward jump of a fused sequence).
static bool jof_to_pop_jof(const qv_program_op_t *words, uint32_t count, uint32_t j) {
  const uint32_t l = words[j].arg;
  return l > j && l < count && words[l].opcode == QV_OP_POP_JOF && words[l].arg > l && words[l].arg <= count;
}

// The fused sequence that starts at op index k, if any. The code of a
// sequence that ends with a conditional jump skips the stop word: one
// whose jump goes back (a do-while's condition) runs op by op.
uint32_t fused_at(const qv_program_op_t *words, uint32_t count, uint32_t k) {
  const uint32_t kind = sequence_at(words, count, k);
  if (!ends_in_pop_jump(kind)) return kind;
  uint32_t j = k;
  while (j < count && words[j].opcode != QV_OP_POP_JOF && words[j].opcode != QV_OP_POP_JOT)
    j += qv_opcode__words(words[j].opcode);
  return j < count && words[j].arg > j ? kind : FUSED_NONE;
}

// The fused sequence that starts at op index k, if any, whatever way its
// jump goes.
static uint32_t sequence_at(const qv_program_op_t *words, uint32_t count, uint32_t k) {
  auto op = [&](uint32_t i) { return i < count ? words[i].opcode : UINT32_MAX; };
  const uint32_t o0 = op(k);
  if (o0 == QV_OP_LOAD_LVAR) {
    if (map_count_at(words, count, k) != FUSED_NONE) return FUSED_MAP_COUNT;
    const uint32_t call = call_at(words, count, k);
    if (call != FUSED_NONE) return call;
    const uint32_t site = fn_site_at(words, count, k);
    if (site != FUSED_NONE) return site;
    const uint32_t o1 = op(k + 1);
    if (o1 == QV_OP_LOAD_CONST) {
      const uint32_t o3 = op(k + 3), o4 = op(k + 4);
      if (words[k + 1].arg == QV_NULL && (o3 == QV_OP_EQ || o3 == QV_OP_NE) && is_cond_pop_jump(o4))
        return FUSED_L_NULL_J;
      if (is_compare(o3) && is_cond_pop_jump(o4))
        return (o4 == QV_OP_POP_JOF ? FUSED_LC_CMP_JF : FUSED_LC_CMP_JT) + (o3 - QV_OP_EQ);
      if ((o3 == QV_OP_ADD || o3 == QV_OP_SUB) && o4 == QV_OP_STORE_LVAR && words[k + 1].arg == QV_INT &&
          words[k + 4].arg == words[k].arg && op(k + 5) == QV_OP_JMP) {
        const uint32_t loop = arith_loop_at(words, count, k, k + 5, FUSED_LC_STEP_LOOP);
        if (loop != FUSED_NONE) return loop;
      }
      if (is_arith(o3)) return (o4 == QV_OP_STORE_LVAR ? FUSED_LC_ARITH_ST : FUSED_LC_ARITH) + (o3 - QV_OP_ADD);
      // (an int divisor other than 0 and -1, which the code takes for given)
      if (o3 == QV_OP_DIV && int_divisor_at(words, count, k + 1, o3))
        return o4 == QV_OP_STORE_LVAR ? FUSED_LC_DIV_ST : FUSED_LC_DIV;
      if (o3 == QV_OP_MOD && int_divisor_at(words, count, k + 1, o3))
        return o4 == QV_OP_STORE_LVAR ? FUSED_LC_MOD_ST : FUSED_LC_MOD;
    } else if (o1 == QV_OP_LOAD_LVAR) {
      const uint32_t step = field_step_at(words, count, k);
      if (step != FUSED_NONE) return step;
      const uint32_t o2 = op(k + 2), o3 = op(k + 3);
      if (is_compare(o2) && is_cond_pop_jump(o3))
        return (o3 == QV_OP_POP_JOF ? FUSED_LL_CMP_JF : FUSED_LL_CMP_JT) + (o2 - QV_OP_EQ);
      if (o2 == QV_OP_MUL && (o3 == QV_OP_ADD || o3 == QV_OP_SUB)) return FUSED_LL_MUL_TOP + (o3 - QV_OP_ADD);
      if ((o2 == QV_OP_ADD || o2 == QV_OP_SUB) && o3 == QV_OP_STORE_LVAR && words[k + 3].arg == words[k].arg &&
          op(k + 4) == QV_OP_JMP) {
        const uint32_t loop = arith_loop_at(words, count, k, k + 4, FUSED_LL_STEP_LOOP);
        if (loop != FUSED_NONE) return loop;
      }
      if (o2 == QV_OP_ADD && o3 == QV_OP_LOAD_LVAR && op(k + 4) == QV_OP_ADD && op(k + 5) == QV_OP_STORE_LVAR)
        return FUSED_LL_ADD_L_ADD_ST;
      if (is_arith(o2)) return (o3 == QV_OP_STORE_LVAR ? FUSED_LL_ARITH_ST : FUSED_LL_ARITH) + (o2 - QV_OP_ADD);
      if (o2 == QV_OP_READ_OFFSET) return FUSED_LL_READ_OFFSET;
      if (o2 == QV_OP_LOAD_LVAR && op(k + 3) == QV_OP_CALL_MET && words[k + 3].arg == 1 && is_arith(op(k + 5)) &&
          op(k + 6) == QV_OP_STORE_LVAR && words[k + 6].arg == words[k].arg)
        return FUSED_ACC_ARRAY_GET + (op(k + 5) - QV_OP_ADD);
      // (a < b <op> c: the two loads, then c joined and compared at once)
      const uint32_t after = fused_at(words, count, k + 2);
      if (after >= FUSED_L_ARITH_CMP_J && after < FUSED_L_ARITH_CMP_J + 12) return FUSED_LL_LOAD;
      const uint32_t next = fused_at(words, count, k + 1);
      // (l l l l <op>: the two loads, then l l <op>)
      if (next == FUSED_NONE || (next >= FUSED_L_LL_ARITH && next < FUSED_L_LL_ARITH + 3)) return FUSED_LL_LOAD;
      if (next >= FUSED_LC_ARITH && next < FUSED_LC_ARITH + 3) return FUSED_L_LC_ARITH + (next - FUSED_LC_ARITH);
      if (next >= FUSED_LL_ARITH && next < FUSED_LL_ARITH + 3) return FUSED_L_LL_ARITH + (next - FUSED_LL_ARITH);
      if (next == FUSED_LL_ADD_L_ADD_ST) return FUSED_L_LL_ARITH;
    } else if (o1 == QV_OP_READ_NFIELD) {
      const uint32_t o2 = op(k + 2), o4 = op(k + 4), o5 = op(k + 5);
      if (o2 == QV_OP_LOAD_CONST && (o4 == QV_OP_EQ || o4 == QV_OP_NE) && is_cond_pop_jump(o5)) return FUSED_LFC_EQ_J;
      if (is_compare(o2)) return FUSED_LF_CMP + (o2 - QV_OP_EQ);
      if (is_arith(o2)) return (op(k + 3) == QV_OP_STORE_LVAR ? FUSED_LF_ARITH_ST : FUSED_LF_ARITH) + (o2 - QV_OP_ADD);
      return FUSED_L_NFIELD;
    } else if (o1 == QV_OP_PUSH_NFIELD) {
      return field_inc_at(words, count, k);
    } else if (o1 == QV_OP_JON && op(k + 2) == QV_OP_READ_NFIELD) {
      if (op(k + 3) == QV_OP_STORE_LVAR) return FUSED_L_JON_NFIELD_ST;
      return op(k + 3) == QV_OP_JON ? FUSED_L_JON_NFIELD_JON : FUSED_L_JON_NFIELD;
    } else if (o1 == QV_OP_RET) {
      return FUSED_L_RET;
    } else if (o1 == QV_OP_STORE_LVAR) {
      return FUSED_L_ST;
    } else if (is_cond_pop_jump(o1)) {
      return o1 == QV_OP_POP_JOF ? FUSED_L_JF : FUSED_L_JT;
    } else if (o1 == QV_OP_NOT && is_cond_pop_jump(op(k + 2))) {
      return op(k + 2) == QV_OP_POP_JOF ? FUSED_L_NOT_JF : FUSED_L_NOT_JT;
    } else if (o1 == QV_OP_LOAD_STR) {
      const uint32_t o2 = op(k + 2), o3 = op(k + 3);
      if ((o2 == QV_OP_EQ || o2 == QV_OP_NE) && is_cond_pop_jump(o3))
        return FUSED_LS_EQ_J + (o2 == QV_OP_NE ? 1 : 0) + (o3 == QV_OP_POP_JOT ? 2 : 0);
    } else if (is_compare(o1)) {
      const uint32_t o2 = op(k + 2);
      if (is_cond_pop_jump(o2)) return (o2 == QV_OP_POP_JOF ? FUSED_L_CMP_JF : FUSED_L_CMP_JT) + (o1 - QV_OP_EQ);
      return FUSED_L_CMP + (o1 - QV_OP_EQ);
    } else if (is_int_arith(o1)) {
      if ((o1 == QV_OP_ADD || o1 == QV_OP_SUB) && is_compare(op(k + 2)) && is_cond_pop_jump(op(k + 3)))
        return FUSED_L_ARITH_CMP_J + 6 * (o1 - QV_OP_ADD) + (op(k + 2) - QV_OP_EQ);
      return (op(k + 2) == QV_OP_STORE_LVAR ? FUSED_L_ARITH_ST : FUSED_L_ARITH) + (o1 - QV_OP_ADD);
    }
    return FUSED_NONE;
  }
  if (o0 == QV_OP_LOAD_CONST) {
    const uint32_t site = fn_site_at(words, count, k);
    if (site != FUSED_NONE) return site;
    const uint32_t o2 = op(k + 2), o3 = op(k + 3);
    if (words[k].arg == QV_NULL && (o2 == QV_OP_EQ || o2 == QV_OP_NE) && is_cond_pop_jump(o3)) return FUSED_C_NULL_J;
    if (is_compare(o2) && is_cond_pop_jump(o3))
      return (o3 == QV_OP_POP_JOF ? FUSED_C_CMP_JF : FUSED_C_CMP_JT) + (o2 - QV_OP_EQ);
    if (is_compare(o2)) return FUSED_C_CMP + (o2 - QV_OP_EQ);
    if (is_int_arith(o2)) return (o3 == QV_OP_STORE_LVAR ? FUSED_C_ARITH_ST : FUSED_C_ARITH) + (o2 - QV_OP_ADD);
    return FUSED_NONE;
  }
  if (o0 == QV_OP_LOAD_MVAR && op(k + 1) == QV_OP_JOA && or_constant_at(words, count, k + 1))
    return FUSED_MVAR_OR_C;
  if (o0 == QV_OP_JOA && or_constant_at(words, count, k)) return FUSED_JOA_OR_C;
  if (o0 == QV_OP_LOAD_THIS && op(k + 1) == QV_OP_READ_NFIELD) return FUSED_T_NFIELD;
  if (o0 == QV_OP_LOAD_THIS && op(k + 1) == QV_OP_PUSH_NFIELD) return field_inc_at(words, count, k);
  if (o0 == QV_OP_LOAD_THIS) return field_step_at(words, count, k);
  if (o0 == QV_OP_PUSH && op(k + 1) == QV_OP_LOAD_CONST && op(k + 3) == QV_OP_STORE_LVAR) return FUSED_DECL_C;
  if (o0 == QV_OP_PUSH && op(k + 1) == QV_OP_LOAD_LVAR && op(k + 2) == QV_OP_STORE_LVAR) return FUSED_DECL_L;
  if (o0 == QV_OP_PUSH && op(k + 1) == QV_OP_LOAD_LVAR) {
    // a call site of one argument: the words of the receiver, the argument
    // and the call
    const uint32_t site = call_at(words, count, k + 1);
    const uint32_t length = site == FUSED_CALL_L ? 4 : site == FUSED_CALL_C ? 5 : site == FUSED_CALL_A ? 7 : 0;
    if (length != 0 && op(k + 1 + length) == QV_OP_STORE_LVAR) return FUSED_DECL_SITE;
    // The declared local is the slot the push makes (which the code checks),
    // so the locals read are below the top when their indices are below its.
    const uint32_t value = fused_at(words, count, k + 1);
    const uint32_t local = words[k + 1].arg;
    if (value >= FUSED_LL_ARITH_ST && value < FUSED_LL_ARITH_ST + 3 && local < words[k + 4].arg &&
        words[k + 2].arg < words[k + 4].arg)
      return FUSED_DECL_LL_ARITH + (value - FUSED_LL_ARITH_ST);
    if (value >= FUSED_LC_ARITH_ST && value < FUSED_LC_ARITH_ST + 3 && local < words[k + 5].arg)
      return FUSED_DECL_LC_ARITH + (value - FUSED_LC_ARITH_ST);
    if ((value == FUSED_LC_DIV_ST || value == FUSED_LC_MOD_ST) && local < words[k + 5].arg)
      return FUSED_DECL_LC_DIV + (value - FUSED_LC_DIV_ST);
  }
  if (o0 == QV_OP_POP && op(k + 1) == QV_OP_POP) return FUSED_POP_POP;
  if (o0 == QV_OP_POP && (words[k].arg == 1 || words[k].arg == 2)) {
    const uint32_t step = fused_at(words, count, k + 1);
    if (step >= FUSED_INC_LOOP_LC && step < FUSED_INC_LOOP_LC + 6)
      return FUSED_POP_INC_LOOP_LC + (step - FUSED_INC_LOOP_LC);
    if (step == FUSED_INC_POP_JMP) return FUSED_POP_INC_POP_JMP;
    return FUSED_NONE;
  }
  if (o0 == QV_OP_LOAD_STR && (op(k + 1) == QV_OP_EQ || op(k + 1) == QV_OP_NE) && is_cond_pop_jump(op(k + 2)))
    return FUSED_S_EQ_J + (op(k + 1) == QV_OP_NE ? 1 : 0) + (op(k + 2) == QV_OP_POP_JOT ? 2 : 0);
  if (o0 == QV_OP_NOT && is_cond_pop_jump(op(k + 1)))
    return op(k + 1) == QV_OP_POP_JOF ? FUSED_NOT_JF : FUSED_NOT_JT;
  if (o0 == QV_OP_NOT && op(k + 1) == QV_OP_JOF && jof_to_pop_jof(words, count, k + 1)) return FUSED_NOT_JOF_POP;
  if (o0 == QV_OP_NOT && op(k + 1) == QV_OP_AND)
    return op(k + 2) == QV_OP_JOF && jof_to_pop_jof(words, count, k + 2) ? FUSED_NOT_AND_JOF_POP : FUSED_NOT_AND;
  if (o0 == QV_OP_JMP && words[k].arg > k) return FUSED_JMP_FWD;
  if (o0 == QV_OP_JMP && words[k].arg < count && words[words[k].arg].opcode == QV_OP_FOR_DO &&
      qv_op__for_next != nullptr)
    return FUSED_JMP_FOR_DO;
  if (is_compare(o0) && is_cond_pop_jump(op(k + 1)))
    return (op(k + 1) == QV_OP_POP_JOF ? FUSED_CMP_JF : FUSED_CMP_JT) + (o0 - QV_OP_EQ);
  if (is_int_arith(o0) && op(k + 1) == QV_OP_STORE_LVAR) return FUSED_ARITH_ST + (o0 - QV_OP_ADD);
  if (o0 == QV_OP_STORE_NFIELD && op(k + 1) == QV_OP_POP && words[k + 1].arg == 1) return FUSED_STORE_NFIELD_POP;
  if (is_arith(o0) && op(k + 1) == QV_OP_STORE_NFIELD && op(k + 2) == QV_OP_POP && words[k + 2].arg == 1)
    return FUSED_ARITH_FIELD_POP + (o0 - QV_OP_ADD);
  if (o0 >= QV_OP_INC_LOAD_LVAR && o0 <= QV_OP_LOAD_DEC_LVAR && op(k + 1) == QV_OP_POP && words[k + 1].arg == 1) {
    const bool inc = o0 == QV_OP_INC_LOAD_LVAR || o0 == QV_OP_LOAD_INC_LVAR;
    if (op(k + 2) != QV_OP_JMP) return inc ? FUSED_INC_POP : FUSED_DEC_POP;
    const uint32_t target = k + 2 < count ? words[k + 2].arg : 0;
    const uint32_t cond = loop_condition_at(words, count, k);
    if (cond >= FUSED_LC_CMP_JF && cond < FUSED_LC_CMP_JF + 6 && words[target + 1].arg == QV_INT)
      return (inc ? FUSED_INC_LOOP_LC : FUSED_DEC_LOOP_LC) + (cond - FUSED_LC_CMP_JF);
    if (cond >= FUSED_LL_CMP_JF && cond < FUSED_LL_CMP_JF + 6)
      return (inc ? FUSED_INC_LOOP_LL : FUSED_DEC_LOOP_LL) + (cond - FUSED_LL_CMP_JF);
    return inc ? FUSED_INC_POP_JMP : FUSED_DEC_POP_JMP;
  }
  return FUSED_NONE;
}

// `a && b` in a condition compiles to [a] jof L, [b] and, L: pop_jof E
// (`||` to jot and or). When nothing outside [b] jumps to the and, and no
// other jof or jot jumps to L, the pair runs as: the jof drops a (a bool, as
// it requires) and either jumps to E or goes on to b; the and (whose left
// operand is then always gone) decides on b alone. Both ops of a pair are
// set in `at`, or neither. False when memory runs out.
bool short_circuits(const qv_program_op_t *words, uint32_t count, void **at, void *const *plain,
                    void *const *fused) {
  // For each op index: how many jof/jot jump there, and the first and last
  // op that jumps there.
  uint32_t *jumps_in = static_cast<uint32_t *>(calloc((size_t)count + 1, 3 * sizeof(uint32_t)));
  if (jumps_in == nullptr) return false;
  uint32_t *conditional = jumps_in, *first = jumps_in + count + 1, *last = jumps_in + 2 * ((size_t)count + 1);
  for (uint32_t k = 0; k < count; k += qv_opcode__words(words[k].opcode)) {
    const uint32_t o = words[k].opcode, t = words[k].arg;
    if (!qv_opcode__arg_is_target(o) || t > count) continue;
    if (o == QV_OP_JOF || o == QV_OP_JOT) conditional[t]++;
    if (first[t] == 0 || k < first[t] - 1) first[t] = k + 1;  // stored + 1: 0 is none
    last[t] = k + 1 > last[t] ? k + 1 : last[t];
  }
  for (uint32_t k = 0; k < count; k += qv_opcode__words(words[k].opcode)) {
    const uint32_t o = words[k].opcode, l = words[k].arg;
    if ((o != QV_OP_JOF && o != QV_OP_JOT) || l <= k + 2 || l >= count) continue;
    const uint32_t join = o == QV_OP_JOF ? QV_OP_AND : QV_OP_OR;
    // (the pop_jof jumps forward: the code of a pair skips the stop word)
    if (words[l].opcode != QV_OP_POP_JOF || words[l].arg <= l || words[l - 1].opcode != join ||
        conditional[l] != 1)
      continue;
    // the and/or is one word: every jump to it comes from b
    if (first[l - 1] != 0 && (first[l - 1] - 1 <= k || last[l - 1] - 1 >= l - 1)) continue;
    at[k] = fused[o == QV_OP_JOF ? FUSED_JOF_AND : FUSED_JOT_OR];
    at[l - 1] = fused[o == QV_OP_JOF ? FUSED_AND_TAIL : FUSED_OR_TAIL];
    // A comparison with a constant or a local before the jof (of a local,
    // or of the top value), and one of the top value before the and, run
    // with the jump. (An index that is no op's start is never run, so
    // a match there is harmless.)
    auto op = [&](uint32_t i) { return i < count ? words[i].opcode : UINT32_MAX; };
    if (k >= 4 && op(k - 4) == QV_OP_LOAD_LVAR && op(k - 3) == QV_OP_LOAD_CONST && is_compare(op(k - 1)))
      at[k - 4] = fused[FUSED_LC_CMP_PAIR + (op(k - 1) - QV_OP_EQ)];
    if (k >= 3 && op(k - 3) == QV_OP_LOAD_LVAR && op(k - 2) == QV_OP_LOAD_LVAR && is_compare(op(k - 1)))
      at[k - 3] = fused[FUSED_LL_CMP_PAIR + (op(k - 1) - QV_OP_EQ)];
    if (k >= 3 && op(k - 3) == QV_OP_LOAD_CONST && is_compare(op(k - 1)))
      at[k - 3] = fused[FUSED_C_CMP_PAIR + (op(k - 1) - QV_OP_EQ)];
    if (k >= 2 && op(k - 2) == QV_OP_LOAD_LVAR && is_compare(op(k - 1)))
      at[k - 2] = fused[FUSED_L_CMP_PAIR + (op(k - 1) - QV_OP_EQ)];
    if (l >= k + 5 && op(l - 4) == QV_OP_LOAD_CONST && is_compare(op(l - 2)))
      at[l - 4] = fused[FUSED_C_CMP_TAIL + (op(l - 2) - QV_OP_EQ)];
    if (l >= k + 4 && op(l - 3) == QV_OP_LOAD_LVAR && is_compare(op(l - 2)))
      at[l - 3] = fused[FUSED_L_CMP_TAIL + (op(l - 2) - QV_OP_EQ)];
    if (k >= 1 && op(k - 1) == QV_OP_LOAD_LVAR) at[k - 1] = fused[FUSED_BOOL_PAIR];
    if (k >= 2 && op(k - 2) == QV_OP_LOAD_LVAR && op(k - 1) == QV_OP_NOT) at[k - 2] = fused[FUSED_NOT_BOOL_PAIR];
    if (l >= k + 4 && op(l - 3) == QV_OP_LOAD_LVAR && op(l - 2) == QV_OP_NOT) at[l - 3] = fused[FUSED_NOT_TAIL];
    // A not before the jof keeps a for an and, and one before the and takes
    // a from under b: the pair has dropped it, so they run alone.
    if (k >= 1 && op(k - 1) == QV_OP_NOT && at[k - 1] == fused[FUSED_NOT_JOF_POP]) at[k - 1] = plain[QV_OP_NOT];
    if (op(l - 2) == QV_OP_NOT && at[l - 2] == fused[FUSED_NOT_AND]) at[l - 2] = plain[QV_OP_NOT];
  }
  free(jumps_in);
  return true;
}

// A loop's step fused with its condition (FUSED_*_LOOP_*) runs the
// condition's code itself, without looking at the table: a step whose
// condition has other code in the table (`at`, as short_circuits left it)
// is set back to a step and jump alone, and a pop before it to its own code.
void loop_steps_checked(const qv_program_op_t *words, uint32_t count, void **at, void *const *plain,
                        void *const *fused) {
  for (uint32_t k = 0; k < count; k++) {
    const uint32_t o = words[k].opcode;
    if (o == QV_OP_LOAD_LVAR) {
      // x = x <add,sub> y; and the jmp: else the step alone (l l or l c
      // <add,sub> store_lvar)
      uint32_t kind = FUSED_LL_STEP_LOOP;
      while (kind < FUSED_LC_STEP_LOOP + 4 && at[k] != fused[kind]) kind++;
      if (!is_arith_loop_step(kind)) continue;
      const uint32_t target = words[arith_loop_jump(kind, k)].arg;
      if (at[target] == fused[fused_at(words, count, target)]) continue;
      const uint32_t sub = (kind - FUSED_LL_STEP_LOOP) & 1;
      at[k] = fused[(kind >= FUSED_LC_STEP_LOOP ? FUSED_LC_ARITH_ST : FUSED_LL_ARITH_ST) + sub];
      continue;
    }
    if (o != QV_OP_POP && (o < QV_OP_INC_LOAD_LVAR || o > QV_OP_LOAD_DEC_LVAR)) continue;
    const uint32_t kind = fused_at(words, count, k);
    const bool popped = is_pop_loop_step(kind);
    if (!popped && !is_loop_step(kind)) continue;
    if (at[k] != fused[kind]) continue;
    const uint32_t step = popped ? k + 1 : k;
    const uint32_t cond = loop_condition_at(words, count, step);
    if (at[words[step + 2].arg] == fused[cond]) continue;
    const bool inc = words[step].opcode == QV_OP_INC_LOAD_LVAR || words[step].opcode == QV_OP_LOAD_INC_LVAR;
    at[k] = popped ? fused[FUSED_POP_INC_POP_JMP] : fused[inc ? FUSED_INC_POP_JMP : FUSED_DEC_POP_JMP];
  }
}

// The table of the program's current ops: the kept one, else a new one
// that replaces it. Null when memory runs out.
vm_code *code_of(qv_program_t *prog, void *const *plain, void *const *fused) {
  for (;;) {
    vm_code *kept = static_cast<vm_code *>(__atomic_load_n(&prog->exec_code, __ATOMIC_ACQUIRE));
    const qv_program_op_t *words = prog->ops.words;
    const uint32_t count = prog->ops.count;
    const uint32_t changes = prog->ops.changes;
    if (kept != nullptr && kept->words == words && kept->count == count && kept->changes == changes) return kept;
    const uint32_t functions = prog->functions.size;
    vm_code *c = static_cast<vm_code *>(malloc(sizeof(vm_code) +
                                               ((size_t)count + 1) * (sizeof(void *) + 3 * sizeof(uint64_t)) +
                                               (size_t)functions * sizeof(uint64_t)));
    if (c == nullptr) return nullptr;
    c->words = words;
    c->count = count;
    c->functions = functions;
    c->changes = changes;
    void **at = code_at(c);
    uint64_t *fields = code_fields(c);
    uint64_t *methods = code_methods(c);
    uint64_t *calls = code_calls(c);
    for (uint32_t k = 0; k <= count; k++) {
      fields[k] = kNoFieldEntry;
      methods[k] = 0;
      calls[k] = 0;
    }
    memset(calls + count + 1, 0, (size_t)functions * sizeof(uint64_t));
#if defined(QV_TEST_BUILD)
    // The general paths (no `fused`): every op by its own code.
    if (fused == nullptr) {
      for (uint32_t k = 0; k < count; k++) {
        const uint32_t opcode = words[k].opcode;
        at[k] = plain[opcode < (uint32_t)QV_OP_COUNT ? opcode : 0];
      }
      at[count] = plain[0];
    } else {
#endif
    for (uint32_t k = 0; k < count; k++) {
      const uint32_t opcode = words[k].opcode;
      const uint32_t kind = fused_at(words, count, k);
      at[k] = kind != FUSED_NONE ? fused[kind] : plain[opcode < (uint32_t)QV_OP_COUNT ? opcode : 0];
    }
    at[count] = plain[0];
    if (!short_circuits(words, count, at, plain, fused)) {
      free(c);
      return nullptr;
    }
    loop_steps_checked(words, count, at, plain, fused);
#if defined(QV_TEST_BUILD)
    }
#endif
    // Runs of the same program on other threads may race to publish theirs.
    if (__atomic_compare_exchange_n(&prog->exec_code, reinterpret_cast<void **>(&kept), c, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      free(kept);
      return c;
    }
    free(c);
  }
}

}  // namespace qv_fused

// Whether a call site (its first op at pc, the call op at call) has an
// argument computed modulo a constant.
bool qv_op__site_has_modulo(const qv_program_op_t *pc, const qv_program_op_t *call) {
  for (const qv_program_op_t *op = pc + 1; op < call; op += qv_opcode__words(op->opcode))
    if (op->opcode == QV_OP_MOD) return true;
  return false;
}
