/* The opcodes of the bytecode and what each one's words mean. */
#ifndef QV_COMPILER_OPCODES_H
#define QV_COMPILER_OPCODES_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QV_OP_INTERRUPT = 0,
  QV_OP_PUSH = 1,
  QV_OP_POP = 2,
  QV_OP_JMP = 3,
  QV_OP_POP_JOF = 4,
  QV_OP_POP_JOT = 5,
  QV_OP_JOF = 6,
  QV_OP_JOT = 7,
  QV_OP_JON = 8,
  QV_OP_JOA = 9,
  QV_OP_LOAD_CONST = 10,
  QV_OP_LOAD_LVAR = 11,
  QV_OP_LOAD_MVAR = 12,
  QV_OP_READ_NFIELD = 13,
  QV_OP_PUSH_NFIELD = 14,
  QV_OP_READ_OFFSET = 15,
  QV_OP_READ_OFFSET_PUSH = 16,
  QV_OP_STORE_LVAR = 17,
  QV_OP_STORE_MVAR = 18,
  QV_OP_STORE_NFIELD = 19,
  QV_OP_STORE_OFIELD = 20,
  QV_OP_STORE_OFFSET = 21,
  QV_OP_IS = 22,
  QV_OP_CAST = 23,
  QV_OP_LOAD_THIS = 24,
  QV_OP_INC_LOAD_LVAR = 25,
  QV_OP_LOAD_INC_LVAR = 26,
  QV_OP_DEC_LOAD_LVAR = 27,
  QV_OP_LOAD_DEC_LVAR = 28,
  QV_OP_DEF_TIME = 29,
  QV_OP_UNDEF_TIME = 30,
  QV_OP_LOAD_STR = 31,
  QV_OP_STORE_STR = 32,
  QV_OP_STORE_FRAG = 33,
  QV_OP_PUSH_STR = 34,
  QV_OP_PUSH_ARR = 35,
  QV_OP_PUSH_OBJ = 36,
  QV_OP_CALL_FN = 37,
  QV_OP_CALL_MET = 38,
  QV_OP_CALL_END = 39,
  QV_OP_RET = 40,
  QV_OP_NOT = 41,
  QV_OP_NOOP = 42,
  QV_OP_TRY = 43,
  QV_OP_UNTRY = 44,
  QV_OP_THROW = 45,
  QV_OP_CATCH_A = 46,
  QV_OP_CATCH_P = 47,
  QV_OP_EQ = 48,
  QV_OP_NE = 49,
  QV_OP_LT = 50,
  QV_OP_LE = 51,
  QV_OP_GT = 52,
  QV_OP_GE = 53,
  QV_OP_UMINUS = 54,
  QV_OP_UNREF = 55,
  QV_OP_ADD = 56,
  QV_OP_SUB = 57,
  QV_OP_MUL = 58,
  QV_OP_DIV = 59,
  QV_OP_MOD = 60,
  QV_OP_POW = 61,
  QV_OP_AND = 62,
  QV_OP_OR = 63,
  QV_OP_FOR_ST = 64,
  QV_OP_FOR_DO = 65,
  QV_OP_BREAK = 66,
  QV_OP_BREAK_FOR_IN = 67,
  QV_OP_CONTINUE = 68,
  QV_OP_CONTINUE_FOR_IN = 69,
  QV_OP_JOL = 70,
  QV_OP_COUNT = 71,
};

/* Loop flags of for_st (bits 0-15 of its argument; bits 16-31 hold the
   number of loop variables). */
enum {
  QV_LOOP_FROM = 0x01,
  QV_LOOP_TO = 0x02,
  QV_LOOP_SKIP = 0x04,
  QV_LOOP_LIMIT = 0x08,
  QV_LOOP_SAMPLING = 0x10,
  QV_LOOP_NULLABLE = 0x20,
  QV_LOOP_FROM_EXCLUSIVE = 0x40,
  QV_LOOP_TO_EXCLUSIVE = 0x80,
};

/* Name of an opcode as the listing prints it; "?" above the table. */
const char *qv_opcode__name(uint32_t opcode);
/* 2 for ops followed by a second word, else 1 (also for unknown opcodes). */
uint32_t qv_opcode__words(uint32_t opcode);
/* True for ops whose argument is an absolute op index (jump target). */
bool qv_opcode__arg_is_target(uint32_t opcode);

#ifdef __cplusplus
}
#endif

#endif
