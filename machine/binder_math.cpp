// The math library's binder: the id of MathConstants and the 28 module
// natives, by position in the order of math.qvl.
#include "machine/binder_tables.h"
#include "machine/link.h"
#include "qv/std_types.h"

extern "C" {
// Stays 0 until qv_math__link finds the type in the program.
uint32_t qv_math_MathConstants = 0;
}

// The integer and float forms are separate entries: min is at position 19 and minf at 22.
#define QV_MATH_FUNCTIONS(F)                                                                                \
  F(math, cos) F(math, sin) F(math, tan) F(math, sqrt) F(math, floor) F(math, ceil) F(math, cosh)           \
  F(math, sinh) F(math, tanh) F(math, acos) F(math, asin) F(math, atan) F(math, log) F(math, log2)          \
  F(math, log10) F(math, pow) F(math, trunc) F(math, round) F(math, abs) F(math, min) F(math, max)          \
  F(math, absf) F(math, minf) F(math, maxf) F(math, nan) F(math, infinite) F(math, isNaN) F(math, roundp)

QV_MATH_FUNCTIONS(QV_BIND_DECLARE_FN)

namespace {

const qv_binder_native_t math_functions[] = {QV_MATH_FUNCTIONS(QV_BIND_FN)};
// Catches a lost or extra entry at build time; a swapped pair shows only when linking, by the name
// check.
static_assert(QV_BIND_COUNT(math_functions) == 28, "math declares 28 natives");

const qv_binder_type_t math_types[] = {
    QV_BIND_TYPE_PLAIN(math, MathConstants),
};

}  // namespace

extern "C" {

// With 27 functions in the program, all but roundp, at position 27, could still be bound.
const qv_binder_module_t qv_math_binder = {
    "math", math_types, QV_BIND_COUNT(math_types), math_functions, QV_BIND_COUNT(math_functions), nullptr, nullptr,
};

bool qv_math__link(qv_program_t *program) { return qv_binder__bind(program, &qv_math_binder); }

}  // extern "C"
