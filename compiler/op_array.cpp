// The program's one array of op words and the source position of each word.
#include <cstring>

#include "compiler/program_alloc.h"
#include "qv/program.h"

namespace {

// Grows two parallel arrays, op words and source positions, that share one count and one capacity,
// so an index into one is valid in the other. Callers should hold op indices across appends, not
// pointers, since growth reassigns both arrays.
constexpr uint32_t kFirstCapacity = 256;

void resize(qv_program_t *program, uint32_t capacity) {
  auto &ops = program->ops;
  ops.words = static_cast<qv_program_op_t *>(
      qv_program_alloc::regrow(ops.words, sizeof(qv_program_op_t), ops.capacity, capacity));
  ops.positions = static_cast<qv_program_pos_t *>(
      qv_program_alloc::regrow(ops.positions, sizeof(qv_program_pos_t), ops.capacity, capacity));
  ops.capacity = capacity;
}

}  // namespace

extern "C" {

uint32_t qv_program__create_op(qv_program_t *program, uint64_t word, uint64_t position_head, uint32_t column) {
  auto &ops = program->ops;
  if (ops.capacity == 0) {
    resize(program, kFirstCapacity);
    ops.count = 1;  // word 0 stays zero: op index 0 names no code
  } else if (ops.count >= ops.capacity) {
    resize(program, ops.capacity * 2);
  }
  const uint32_t index = ops.count++;
  // The low half of the packed word is the opcode and the high half its argument.
  ops.words[index].opcode = (uint32_t)word;
  ops.words[index].arg = (uint32_t)(word >> 32);
  ops.positions[index].module = (uint32_t)position_head;
  ops.positions[index].line = (uint32_t)(position_head >> 32);
  ops.positions[index].column = column;
  return index;
}

void qv_program__prepare_ops(qv_program_t *program, uint32_t n) {
  auto &ops = program->ops;
  // The strict comparison leaves room for word 0: on an empty program, n = 256 needs 257 words and
  // so gets 512.
  if ((uint64_t)ops.count + n < ops.capacity) return;
  uint64_t capacity = ops.capacity == 0 ? kFirstCapacity : ops.capacity;
  while ((uint64_t)ops.count + n >= capacity) capacity *= 2;
  resize(program, (uint32_t)capacity);
  // Otherwise the next append would find capacity present and hand out index 0.
  if (ops.count == 0) ops.count = 1;
}

}  // extern "C"
