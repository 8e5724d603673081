// The fused steps of loops that the dispatch loop (qv_machine__exec,
// machine/interpreter.cpp) expands in its handlers: an arithmetic step
// `x = x <add,sub> y`, its jump back and the loop's condition run as one,
// the condition's comparison at one of the shared tails (loop_tests_lc,
// loop_tests_ll). They are macros, not functions, because they work on the
// loop's own registers (the stack copies SD and ST, the frame base fb, pc)
// and go on at its labels. Nothing but interpreter.cpp includes this.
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

#endif
