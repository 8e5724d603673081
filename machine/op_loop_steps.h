// The fused steps of loops that the dispatch loop (qv_machine__exec,
// machine/interpreter.cpp) expands in its handlers: an arithmetic step
// `x = x <add,sub> y`, its jump back and the loop's condition run as one,
// the condition's comparison at one of the shared tails (loop_tests_lc,
// loop_tests_ll); the pop of a body's locals holding objects before a
// stepped local; and `s = a + b + c` of three int locals. They are macros,
// not functions, because they work on the loop's own registers (the stack
// copies SD and ST, the frame base fb, pc) and go on at its labels. Nothing but interpreter.cpp includes this.
#ifndef QV_MACHINE_OP_LOOP_STEPS_H
#define QV_MACHINE_OP_LOOP_STEPS_H

// x = x <add,sub> y; with y a local (`y_local`) or an int constant, its
// jmp back and the loop's condition there, which tests x: l c <eq..ge>
// pop_jof with an int constant (`cond_ll` false) or l l ... (fused_at and
// loop_steps_checked made sure of those operands when the table was made).
// Two ints are stepped (wrapping, as add and sub do) and the comparison
// made at once (loop_tests_*); anything else, or the stop word set, runs
// the step's first op alone. A condition l l whose other local holds no int
// runs by its own code.
#define F_ARITH_LOOP(label, y_local, sub, cond_ll)                               \
  label : {                                                                      \
    const uint32_t base = fb;                                                    \
    const uint32_t s = base + pc->arg;                                           \
    uint64_t y;                                                                  \
    if (y_local) {                                                               \
      const uint32_t t = base + pc[1].arg;                                       \
      if (UNLIKELY(ST[s] != QV_INT || ST[t] != QV_INT || stop_set(stop))) PLAIN(); \
      y = SD[t].u;                                                               \
    } else {                                                                     \
      if (UNLIKELY(ST[s] != QV_INT || stop_set(stop))) PLAIN();                  \
      y = second_word(pc + 1);                                                   \
    }                                                                            \
    SD[s].u = (sub) ? SD[s].u - y : SD[s].u + y;                                 \
    pc = ops + pc[(y_local) ? 4 : 5].arg;                                        \
    if (cond_ll) {                                                               \
      if (UNLIKELY(ST[base + pc[1].arg] != QV_INT)) NEXT();                      \
      goto *loop_tests_ll[pc[2].opcode - QV_OP_EQ];                              \
    }                                                                            \
    goto *loop_tests_lc[pc[3].opcode - QV_OP_EQ];                                \
  }

// The condition of F_ARITH_LOOP (pc at it), its operands ints: l c
// <eq..ge> pop_jof or l l ...
#define LOOP_TEST(label, cond_ll, expr)                                          \
  label : {                                                                      \
    const int64_t a = SD[fb + pc->arg].i;                                        \
    const int64_t b = (cond_ll) ? SD[fb + pc[1].arg].i : (int64_t)second_word(pc + 1); \
    pc = (expr) ? pc + ((cond_ll) ? 4 : 5) : ops + pc[(cond_ll) ? 3 : 4].arg;    \
    NEXT();                                                                      \
  }

// load_lvar a, load_lvar b, add, load_lvar c, add, store_lvar d: three
// ints summed (wrapping as add does) into a local below the top that holds
// no object; anything else runs as l l add, then l add store_lvar.
#define F_LL_ADD_L_ADD_ST(label)                                                                                         \
  label : {                                                                                                              \
    const uint32_t a = fb + pc->arg, b = fb + pc[1].arg, c = fb + pc[3].arg, d = fb + pc[5].arg;                         \
    if (UNLIKELY(d >= sp || ST[d] == QV_OBJECT || ST[a] != QV_INT || ST[b] != QV_INT || ST[c] != QV_INT)) goto f_ll_add; \
    SD[d].u = SD[a].u + SD[b].u + SD[c].u;                                                                               \
    ST[d] = QV_INT;                                                                                                      \
    pc += 6;                                                                                                             \
    NEXT();                                                                                                              \
  }

// The pop n (one or two values) of a loop step fused with it (above, the
// stepped local's op next), where objects are among the values: where they
// are above the stepped local, the pop runs here as its own code runs it
// (one value given back, or two that go by a count down alone) and the
// step goes on by its own code; else the pop's own code runs.
#define POP_STEP_OBJECTS(label)                                                                                  \
  label : {                                                                                                      \
    const uint32_t size = sp, n = pc->arg;                                                                       \
    if (UNLIKELY(fb + pc[1].arg + n >= size)) PLAIN();                                                           \
    if (n == 1) {                                                                                                \
      SET_SIZE(size - 1);                                                                                        \
      qv_vm__release(m, SD[size - 1].u, ST[size - 1]);                                                           \
    } else {                                                                                                     \
      if (UNLIKELY(!qv_vm__drops_plainly(SD, ST, size - 1) || !qv_vm__drops_plainly(SD, ST, size - 2))) PLAIN(); \
      qv_vm__drop_plainly(SD, ST, size - 1);                                                                     \
      qv_vm__drop_plainly(SD, ST, size - 2);                                                                     \
      SET_SIZE(size - 2);                                                                                        \
    }                                                                                                            \
    pc++;                                                                                                        \
    NEXT();                                                                                                      \
  }

#endif
