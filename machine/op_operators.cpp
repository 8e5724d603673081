// The operators of the language: comparisons, arithmetic, logic, the two
// unary operators, type tests and casts. Their meaning depends only on the
// tags of the operands. A binary operator reads a (below) and b (top),
// writes its result into a's slot and drops b; on failure both operands
// stay for the error path to release.
#include <malloc.h>

#include <cmath>
#include <cstddef>
#include <cstring>

#include "compiler/opcodes.h"
#include "foundation/general_paths.h"
#include "foundation/object_fields.h"
#include "machine/interpreter.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/string.h"

namespace {

enum class Outcome { ok, wrong_operand, division_by_zero, string_too_long, out_of_memory };

// A result to write into a's slot.
struct Result {
  uint64_t value;
  uint32_t tag;
};

inline uint64_t from_bool(bool b) { return b ? 1u : 0u; }

inline bool is_compare(uint32_t op) { return op >= QV_OP_EQ && op <= QV_OP_GE; }

inline bool is_node_like(uint32_t tag) { return (tag >= QV_NODE && tag <= QV_GEO) || tag == QV_ENUM; }

// How an operator is written.
const char *operator_text(uint32_t op) {
  switch (op) {
    case QV_OP_EQ: return "==";
    case QV_OP_NE: return "!=";
    case QV_OP_LT: return "<";
    case QV_OP_LE: return "<=";
    case QV_OP_GT: return ">";
    case QV_OP_GE: return ">=";
    case QV_OP_ADD: return "+";
    case QV_OP_SUB: return "-";
    case QV_OP_MUL: return "*";
    case QV_OP_DIV: return "/";
    case QV_OP_MOD: return "%";
    case QV_OP_POW: return "^";
    case QV_OP_AND: return "&&";
    case QV_OP_OR: return "||";
    default: return "?";
  }
}

// eq, ne, lt, le, gt, ge.
__attribute__((always_inline)) inline Outcome compare(uint32_t op, uint64_t a, uint32_t ta, uint64_t b, uint32_t tb,
                                                     Result *r) {
  r->tag = QV_BOOL;
  if (ta == tb) {
    switch (ta) {
      case QV_NULL:
        r->value = from_bool(op == QV_OP_EQ || op == QV_OP_LE || op == QV_OP_GE);
        return Outcome::ok;
      case QV_BOOL: {
        uint8_t x = (uint8_t)a, y = (uint8_t)b;
        r->value = from_bool(op == QV_OP_EQ ? x == y : op == QV_OP_NE ? x != y : qv_vm__ordered(op, x, y));
        return Outcome::ok;
      }
      case QV_CHAR: {
        int8_t x = (int8_t)(uint8_t)a, y = (int8_t)(uint8_t)b;
        r->value = from_bool(op == QV_OP_EQ ? x == y : op == QV_OP_NE ? x != y : qv_vm__ordered(op, x, y));
        return Outcome::ok;
      }
      case QV_INT:
      case QV_TIME:
      case QV_DURATION: {
        int64_t x = (int64_t)a, y = (int64_t)b;
        r->value = from_bool(op == QV_OP_EQ ? x == y : op == QV_OP_NE ? x != y : qv_vm__ordered(op, x, y));
        return Outcome::ok;
      }
      case QV_FLOAT:
        r->value = from_bool(qv_vm__compare_f64(op, qv_vm__as_f64(a), qv_vm__as_f64(b)));
        return Outcome::ok;
      case QV_OBJECT: {
        if (!(op == QV_OP_EQ || op == QV_OP_NE)) return Outcome::wrong_operand;
        const qv_object_t *oa = reinterpret_cast<const qv_object_t *>(a);
        const qv_object_t *ob = reinterpret_cast<const qv_object_t *>(b);
        bool eq = oa == ob || (oa != nullptr && ob != nullptr && qv_vm__is_string(a, QV_OBJECT) &&
                               qv_vm__is_string(b, QV_OBJECT) && qv_vm__strings_equal(oa, ob));
        r->value = from_bool(op == QV_OP_EQ ? eq : !eq);
        return Outcome::ok;
      }
      default:
        // Node handles, geo, enum values, and the tags the language gives
        // no order: equal payloads are equal; only the first have an order.
        if (op == QV_OP_EQ || op == QV_OP_NE) {
          r->value = from_bool((a == b) == (op == QV_OP_EQ));
          return Outcome::ok;
        }
        if (!is_node_like(ta)) return Outcome::wrong_operand;
        r->value = from_bool(qv_vm__ordered(op, a, b));
        return Outcome::ok;
    }
  }
  if ((ta == QV_INT && tb == QV_FLOAT) || (ta == QV_FLOAT && tb == QV_INT)) {
    double x = ta == QV_INT ? (double)(int64_t)a : qv_vm__as_f64(a);
    double y = tb == QV_INT ? (double)(int64_t)b : qv_vm__as_f64(b);
    r->value = from_bool(qv_vm__compare_f64(op, x, y));
    return Outcome::ok;
  }
  if (op == QV_OP_EQ || op == QV_OP_NE) {
    r->value = from_bool(op == QV_OP_NE);
    return Outcome::ok;
  }
  return Outcome::wrong_operand;
}

// Integer quotient and remainder with the most negative int by -1 defined
// (the quotient wraps to itself, the remainder is 0); the divisor is not 0.
inline int64_t int_div(int64_t a, int64_t b) { return b == -1 ? (int64_t)(0 - (uint64_t)a) : a / b; }
inline int64_t int_mod(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }

Outcome arith_f64(uint32_t op, double x, double y, Result *r) {
  double v = 0;
  switch (op) {
    case QV_OP_ADD:
      v = x + y;
      break;
    case QV_OP_SUB:
      v = x - y;
      break;
    case QV_OP_MUL:
      v = x * y;
      break;
    case QV_OP_DIV:
      v = x / y;
      break;
    default:
      v = std::pow(x, y);
      break;
  }
  r->value = qv_vm__f64_bits(v);
  r->tag = QV_FLOAT;
  return Outcome::ok;
}

// add, sub, mul, div, mod, pow.
__attribute__((always_inline)) inline Outcome arith(qv_machine_t *m, uint32_t op, uint64_t a, uint32_t ta, uint64_t b,
                                                   uint32_t tb, Result *r) {
  // Divisor rule of div and mod: only ints and floats divide, and a zero
  // divisor (int 0, float +0.0: the raw payload is 0) is an error.
  if (op == QV_OP_DIV || op == QV_OP_MOD) {
    if (tb != QV_INT && tb != QV_FLOAT) return Outcome::wrong_operand;
    if (b == 0) return Outcome::division_by_zero;
    if (ta != QV_INT && ta != QV_FLOAT) return Outcome::wrong_operand;
    if (op == QV_OP_MOD) {
      // Both tags int: the integer remainder. A float is truncated (two
      // floats) or rounded (a float with an int) to an int first.
      int64_t x, y;
      if (ta == QV_INT && tb == QV_INT) {
        x = (int64_t)a;
        y = (int64_t)b;
      } else if (ta == QV_FLOAT && tb == QV_FLOAT) {
        x = qv_vm__f64_trunc(qv_vm__as_f64(a));
        y = qv_vm__f64_trunc(qv_vm__as_f64(b));
      } else {
        x = ta == QV_FLOAT ? qv_vm__f64_round(qv_vm__as_f64(a)) : (int64_t)a;
        y = tb == QV_FLOAT ? qv_vm__f64_round(qv_vm__as_f64(b)) : (int64_t)b;
      }
      // A float divisor that truncates or rounds to 0 divides by zero too.
      if (y == 0) return Outcome::division_by_zero;
      r->value = (uint64_t)int_mod(x, y);
      r->tag = QV_INT;
      return Outcome::ok;
    }
    if (ta == QV_INT && tb == QV_INT) {
      r->value = (uint64_t)int_div((int64_t)a, (int64_t)b);
      r->tag = QV_INT;
      return Outcome::ok;
    }
    double x = ta == QV_INT ? (double)(int64_t)a : qv_vm__as_f64(a);
    double y = tb == QV_INT ? (double)(int64_t)b : qv_vm__as_f64(b);
    return arith_f64(op, x, y, r);
  }

  if (ta == tb) {
    switch (ta) {
      case QV_INT:
        if (op == QV_OP_POW) return arith_f64(op, (double)(int64_t)a, (double)(int64_t)b, r);
        r->value = op == QV_OP_ADD ? a + b : op == QV_OP_SUB ? a - b : a * b;
        r->tag = QV_INT;
        return Outcome::ok;
      case QV_FLOAT:
        return arith_f64(op, qv_vm__as_f64(a), qv_vm__as_f64(b), r);
      case QV_TIME:
        if (op == QV_OP_ADD) return Outcome::wrong_operand;
        if (op == QV_OP_POW) return arith_f64(op, (double)(int64_t)a, (double)(int64_t)b, r);
        // time - time is a duration; time * time stays a time.
        r->value = op == QV_OP_SUB ? a - b : a * b;
        r->tag = op == QV_OP_SUB ? QV_DURATION : QV_TIME;
        return Outcome::ok;
      case QV_DURATION:
        if (op == QV_OP_POW) return arith_f64(op, (double)(int64_t)a, (double)(int64_t)b, r);
        r->value = op == QV_OP_ADD ? a + b : op == QV_OP_SUB ? a - b : a * b;
        r->tag = QV_DURATION;
        return Outcome::ok;
      case QV_OBJECT:
        if (op != QV_OP_ADD || !qv_vm__is_string(a, ta) || !qv_vm__is_string(b, tb)) return Outcome::wrong_operand;
        {
          const qv_core_string_t *sa = reinterpret_cast<const qv_core_string_t *>(a);
          const qv_core_string_t *sb = reinterpret_cast<const qv_core_string_t *>(b);
          qv_object_t *s = qv_core_string__try_create_from2(sa->bytes, sa->length, sb->bytes, sb->length);
          if (s == nullptr)
            return (uint64_t)sa->length + sb->length > QV_STRING_MAX_LENGTH ? Outcome::string_too_long
                                                                              : Outcome::out_of_memory;
          r->value = reinterpret_cast<uint64_t>(s);
          r->tag = QV_OBJECT;
        }
        return Outcome::ok;
      default:
        if (!is_node_like(ta)) return Outcome::wrong_operand;
        if (op == QV_OP_POW) return arith_f64(op, (double)a, (double)b, r);
        r->value = op == QV_OP_ADD ? a + b : op == QV_OP_SUB ? a - b : a * b;
        r->tag = ta;
        return Outcome::ok;
    }
  }
  if ((ta == QV_INT && tb == QV_FLOAT) || (ta == QV_FLOAT && tb == QV_INT)) {
    double x = ta == QV_INT ? (double)(int64_t)a : qv_vm__as_f64(a);
    double y = tb == QV_INT ? (double)(int64_t)b : qv_vm__as_f64(b);
    return arith_f64(op, x, y, r);
  }
  if ((op == QV_OP_ADD || op == QV_OP_SUB) &&
      ((ta == QV_TIME && tb == QV_DURATION) || (ta == QV_DURATION && tb == QV_TIME))) {
    r->value = op == QV_OP_ADD ? a + b : a - b;
    r->tag = QV_TIME;
    return Outcome::ok;
  }
  (void)m;
  return Outcome::wrong_operand;
}

// Truthiness of a float: not 0.0 (NaN is true).
inline bool truthy_f64(uint64_t v) { return qv_vm__as_f64(v) != 0.0 || std::isnan(qv_vm__as_f64(v)); }

// and, or.
Outcome logic(uint32_t op, uint64_t a, uint32_t ta, uint64_t b, uint32_t tb, Result *r) {
  bool is_and = op == QV_OP_AND;
  r->tag = QV_BOOL;
  if (ta == tb) {
    switch (ta) {
      case QV_NULL:
        r->value = 0;
        return Outcome::ok;
      case QV_BOOL: {
        bool x = (uint8_t)a != 0, y = (uint8_t)b != 0;
        r->value = from_bool(is_and ? x && y : x || y);
        return Outcome::ok;
      }
      case QV_FLOAT: {
        bool x = truthy_f64(a), y = truthy_f64(b);
        r->value = from_bool(is_and ? x && y : x || y);
        return Outcome::ok;
      }
      case QV_OBJECT:
        r->value = from_bool(is_and ? a != 0 && b != 0 : a != 0 || b != 0);
        return Outcome::ok;
      case QV_CHAR:
      case QV_INT:
      case QV_TIME:
      case QV_DURATION:
        break;
      default:
        if (!is_node_like(ta)) return Outcome::wrong_operand;
        break;
    }
    r->value = from_bool(is_and ? a != 0 && b != 0 : (a | b) != 0);
    return Outcome::ok;
  }
  if ((ta == QV_INT && tb == QV_FLOAT) || (ta == QV_FLOAT && tb == QV_INT)) {
    uint64_t x = ta == QV_FLOAT ? (uint64_t)qv_vm__f64_round(qv_vm__as_f64(a)) : a;
    uint64_t y = tb == QV_FLOAT ? (uint64_t)qv_vm__f64_round(qv_vm__as_f64(b)) : b;
    r->value = from_bool(is_and ? x != 0 && y != 0 : (x | y) != 0);
    return Outcome::ok;
  }
  return Outcome::wrong_operand;
}

}  // namespace

bool qv_op__append_in_place(qv_machine_t *m, uint32_t left, uint32_t local) {
  qv_slot_t *const sd = m->stack.data;
  const qv_type_t *const st = m->stack.types;
  if (left + 2 != m->stack.size || local >= left) return false;
  if (st[left] != QV_OBJECT || st[left + 1] != QV_OBJECT || st[local] != QV_OBJECT) return false;
  const uint64_t a = sd[left].u, b = sd[left + 1].u;
  if (a == 0 || b == 0 || sd[local].u != a) return false;
  auto *sa = reinterpret_cast<qv_core_string_t *>(a);
  const auto *sb = reinterpret_cast<const qv_core_string_t *>(b);
  if (!qv_core_string__is(&sa->header) || !qv_core_string__is(&sb->header)) return false;
  if (sa->header.owner != nullptr || sa->header.refcount != 2) return false;
  // A String of the start-up region is no block of the process allocator.
  if (qv_memory__in_region(sa)) return false;
  const uint64_t length = (uint64_t)sa->length + sb->length;
  if (length > QV_STRING_MAX_LENGTH) return false;
  const size_t need = qv_core_string__alloc_size(length);
  if (malloc_usable_size(sa) < need) {
    // Room for about half as much again, so that appends in a row copy
    // the String a logarithmic number of times.
    const size_t room = need + need / 2;
    void *grown = realloc(sa, room);
    if (grown == nullptr) return false;
    sa = static_cast<qv_core_string_t *>(grown);
    sd[left].u = sd[local].u = reinterpret_cast<uint64_t>(sa);
  }
  // (The memory count follows the String's size, which is what its
  // release gives back.)
  qv_tls_malloc_counter += (int64_t)(need - qv_core_string__alloc_size(sa->length));
  memcpy(sa->bytes + sa->length, sb->bytes, sb->length);
  // The new length, and 0 for the table hash kept (the word after it), in
  // one store.
  static_assert(offsetof(qv_core_string_t, mixed) == offsetof(qv_core_string_t, length) + 4 &&
                __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  const uint64_t length_word = length;
  memcpy(reinterpret_cast<char *>(sa) + offsetof(qv_core_string_t, length), &length_word, sizeof length_word);
  sa->bytes[length] = 0;
  sa->hash = 0;
  m->stack.size = left + 1;
  qv_vm__release(m, b, QV_OBJECT);
  return true;
}

bool qv_op__pow(qv_machine_t *m) {
  const uint32_t size = m->stack.size;
  if (size >= 2) {
    const uint32_t sa = size - 2;
    const uint32_t ta = m->stack.types[sa], tb = m->stack.types[sa + 1];
    if ((ta == QV_INT || ta == QV_FLOAT) && (tb == QV_INT || tb == QV_FLOAT)) {
      const qv_slot_t *const d = m->stack.data;
      const double x = ta == QV_INT ? (double)d[sa].i : qv_vm__as_f64(d[sa].u);
      const double y = tb == QV_INT ? (double)d[sa + 1].i : qv_vm__as_f64(d[sa + 1].u);
      m->stack.data[sa].u = qv_vm__f64_bits(std::pow(x, y));
      m->stack.types[sa] = QV_FLOAT;
      m->stack.size = sa + 1;
      return true;
    }
  }
  return qv_op__binary(m, QV_OP_POW);
}

namespace {

// The operator rules for every operand (compare, logic, arith), and the
// errors they report.
__attribute__((noinline)) bool binary_general(qv_machine_t *m, uint32_t op);

}  // namespace

// Comparisons of two chars, bools, times or durations (the scalars whose
// comparisons the dispatch loop leaves here) are answered by `compare` before
// the general rules' frame is set up.
bool qv_op__binary(qv_machine_t *m, uint32_t op) {
  const uint32_t size = m->stack.size;
#if defined(QV_TEST_BUILD)
  // The test build's general paths: every pair by the operator rules.
  if (qv_general_paths) return binary_general(m, op);
#endif
  if (size >= 2 && is_compare(op)) {
    const uint32_t s = size - 2;
    const uint32_t ta = m->stack.types[s];
    if (ta == m->stack.types[s + 1] && (ta == QV_CHAR || ta == QV_BOOL || ta == QV_TIME || ta == QV_DURATION)) {
      qv_slot_t *const d = m->stack.data;
      Result r = {0, QV_NULL};
      (void)compare(op, d[s].u, ta, d[s + 1].u, ta, &r);
      d[s].u = r.value;
      m->stack.types[s] = QV_BOOL;
      m->stack.size = s + 1;
      return true;
    }
  }
  return binary_general(m, op);
}

namespace {

bool binary_general(qv_machine_t *m, uint32_t op) {
  if (m->stack.size < 2) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "operator without operands");
    return false;
  }
  uint32_t sa = m->stack.size - 2;
  uint64_t a = m->stack.data[sa].u, b = m->stack.data[sa + 1].u;
  uint32_t ta = m->stack.types[sa], tb = m->stack.types[sa + 1];
  Result r = {0, QV_NULL};
  Outcome out;
  if (is_compare(op)) {
    out = compare(op, a, ta, b, tb, &r);
  } else if (op == QV_OP_AND || op == QV_OP_OR) {
    out = logic(op, a, ta, b, tb, &r);
  } else {
    out = arith(m, op, a, ta, b, tb, &r);
  }
  if (out == Outcome::wrong_operand) {
    qv_vm__fail(m, QV_ERROR_WRONG_OPERAND, "operator ");
    qv_vm__msg(m, operator_text(op));
    qv_vm__msg(m, " can't take ");
    qv_vm__msg_type_name(m, a, ta);
    qv_vm__msg(m, " and ");
    qv_vm__msg_type_name(m, b, tb);
    return false;
  }
  if (out != Outcome::ok) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR,
                out == Outcome::division_by_zero  ? "division by zero"
                : out == Outcome::string_too_long ? qv_core_string__too_long
                                                  : "out of memory");
    return false;
  }
  // The operands' references go (after the test: the result of a join
  // holds its own bytes).
  m->stack.types[sa + 1] = QV_NULL;
  m->stack.size = sa + 1;
  m->stack.data[sa].u = r.value;
  m->stack.types[sa] = (qv_type_t)r.tag;
  qv_vm__release(m, a, ta);
  qv_vm__release(m, b, tb);
  return true;
}

}  // namespace

bool qv_op__not(qv_machine_t *m) {
  uint32_t s = m->stack.size - 1;
  if (m->stack.types[s] != QV_BOOL) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "operator ! can't take ");
    qv_vm__msg_type_name(m, m->stack.data[s].u, m->stack.types[s]);
    return false;
  }
  m->stack.data[s].u = from_bool((uint8_t)m->stack.data[s].u == 0);
  return true;
}

bool qv_op__uminus(qv_machine_t *m) {
  uint32_t s = m->stack.size - 1;
  switch (m->stack.types[s]) {
    case QV_INT:
    case QV_DURATION:
      m->stack.data[s].u = 0 - m->stack.data[s].u;
      return true;
    case QV_FLOAT:
      m->stack.data[s].u ^= 0x8000000000000000ull;
      return true;
    default:
      qv_vm__fail(m, QV_ERROR_WRONG_OPERAND, "operator - can't take ");
      qv_vm__msg_type_name(m, m->stack.data[s].u, m->stack.types[s]);
      return false;
  }
}

bool qv_vm__value_is(const qv_program_t *prog, uint64_t value, uint32_t tag, uint32_t type) {
  // Every value but null is an `any`.
  if (type == qv_core_any && type != 0) return tag != QV_NULL && !(tag == QV_OBJECT && value == 0);
  if (tag == QV_OBJECT)
    return value != 0 && qv_object__is_instance(prog, reinterpret_cast<const qv_object_t *>(value), type);
  return qv_vm__type_of(value, tag) == type;
}

bool qv_op__is(qv_machine_t *m, uint32_t type) {
  uint32_t s = m->stack.size - 1;
  uint64_t v = m->stack.data[s].u;
  uint32_t tag = m->stack.types[s];
  bool yes = tag != QV_NULL && qv_vm__value_is(m->program, v, tag, type);
  m->stack.data[s].u = from_bool(yes);
  m->stack.types[s] = QV_BOOL;
  qv_vm__release(m, v, tag);
  return true;
}

bool qv_op__cast(qv_machine_t *m, uint32_t target) {
  uint32_t s = m->stack.size - 1;
  uint64_t v = m->stack.data[s].u;
  uint32_t tag = m->stack.types[s];
  if (tag == target) return true;
  if (target == QV_INT) {
    bool done = true;
    if (tag == QV_ENUM) {
      v = v >> 32;
    } else if (tag == QV_CHAR) {
      v = (uint64_t)(int64_t)(int8_t)(uint8_t)v;
    } else if ((tag >= QV_NODE && tag <= QV_NODE_GEO) || (tag >= QV_TI2D && tag <= QV_TF4D)) {
      // handles and tuples keep their payload
    } else if (tag == QV_FLOAT) {
      // An int holds [-2^63, 2^63): a float rounding outside it (the
      // infinities included) has no int to give.
      const double x = qv_vm__as_f64(v);
      if (x >= 9223372036854775808.0 || x < -9223372036854775808.0) {
        qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "cannot cast ");
        if (x - x == 0)
          qv_vm__msg_value(m, v, tag);
        else
          qv_vm__msg(m, x > 0 ? "Infinity" : "-Infinity");
        qv_vm__msg(m, " to int: it is beyond the range of int");
        return false;
      }
      v = (uint64_t)qv_vm__f64_round_away(x);
    } else {
      done = false;
    }
    if (done) {
      m->stack.data[s].u = v;
      m->stack.types[s] = QV_INT;
      return true;
    }
  } else if (target == QV_FLOAT && tag == QV_INT) {
    m->stack.data[s].u = qv_vm__f64_bits((double)(int64_t)v);
    m->stack.types[s] = QV_FLOAT;
    return true;
  }
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "cannot cast ");
  qv_vm__msg_type_qname(m, v, tag);
  qv_vm__msg(m, " to ");
  qv_vm__msg_type_name(m, 0, target);
  return false;
}

// A jump on a condition found something else than a bool.
void qv_op__fail_condition(qv_machine_t *m, uint64_t value, uint32_t tag) {
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "a condition must be a bool, not ");
  qv_vm__msg_type_name(m, value, tag);
}
