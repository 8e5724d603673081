// The program listing of the print command: one line per op.
#include <cstdio>

#include "compiler/opcodes.h"
#include "qv/program.h"

namespace {

// Prints a compiled program as text, walking the op words once from index 1 and starting each line
// with the op's index, so that jump targets can be looked up in the listing. The opcode's word
// count decides whether the following word is read along as an operand; such an operand is
// consumed and gets no line of its own. Constants go to print_load_const, which picks the format
// by type tag, and names come through symbol_text as a length and bytes for the %.*s conversion.
struct Text {
  int len;
  const char *bytes;
};

// Id 0 means no name. offsets.size is in bytes, so dividing by 4 gives the number of entries: a
// size of 40 admits ids 1 to 9. Other ids yield an empty text instead of a lookup.
Text symbol_text(const qv_program_t *program, uint32_t id) {
  if (id == 0 || program->symbols.offsets.size / 4u <= id) return {0, ""};
  const qv_program_symbol_t *s = qv_program__get_symbol(program, id);
  return {(int)s->length, s->bytes};
}

void print_load_const(const qv_program_t *program, FILE *out, unsigned long i, uint32_t tag, uint64_t value) {
  switch (tag) {
    case QV_NULL:
      fprintf(out, "%-5lu.%-25s\n", i, "load_const(null)");
      break;
    case QV_BOOL:
      fprintf(out, "%-5lu.%-25s%s\n", i, "load_const(bool)", (value & 0xff) != 0 ? "true" : "false");
      break;
    case QV_CHAR:
      fprintf(out, "%-5lu.%-25s'%c'\n", i, "load_const(char)", (char)(value & 0xff));
      break;
    case QV_INT:
      fprintf(out, "%-5lu.%-25s%li\n", i, "load_const(i64)", (long)value);
      break;
    case QV_FLOAT: {
      double d;
      // Copies the bits instead of converting the number: 0x3FF0000000000000 prints as 1.000000.
      __builtin_memcpy(&d, &value, 8);
      fprintf(out, "%-5lu.%-25s%f\n", i, "load_const(f64)", d);
      break;
    }
    case QV_GEO:
      fprintf(out, "%-5lu.%-25s%lu\n", i, "load_const(geo)", (unsigned long)value);
      break;
    case QV_TIME:
      fprintf(out, "%-5lu.%-25s%li\n", i, "load_const(time)", (long)value);
      break;
    case QV_DURATION:
      fprintf(out, "%-5lu.%-25s%li\n", i, "load_const(duration)", (long)value);
      break;
    case QV_ENUM: {
      // The low half is the type id and the high half the position among the type's statics:
      // 0x0000000200000005 is entry 2 of type 5. A position past the table prints an empty value
      // name.
      const uint32_t type_id = (uint32_t)value;
      const uint32_t index = (uint32_t)(value >> 32);
      const qv_program_type_t *t = &program->types.data[type_id];
      const Text type_name = symbol_text(program, t->name);
      const Text value_name = index < t->statics.table.size
                                  ? symbol_text(program, t->statics.table.data[index].name)
                                  : Text{0, ""};
      fprintf(out, "%-5lu.%-25s%.*s::%.*s\n", i, "load_const(enum)", type_name.len, type_name.bytes,
              value_name.len, value_name.bytes);
      break;
    }
    case QV_FUNCTION: {
      const qv_program_function_t *f = &program->functions.data[(uint32_t)value];
      const Text fn_name = symbol_text(program, f->name);
      if (f->owner != 0) {
        const Text owner = symbol_text(program, program->types.data[f->owner].name);
        fprintf(out, "%-5lu.%-25s%.*s::%.*s\n", i, "load_const(fn_ref)", owner.len, owner.bytes, fn_name.len,
                fn_name.bytes);
      } else {
        fprintf(out, "%-5lu.%-25s%.*s\n", i, "load_const(fn_ref)", fn_name.len, fn_name.bytes);
      }
      break;
    }
    default:
      fprintf(out, "%-5lu.load_const(unknown_type)\n", i);
      break;
  }
}

}  // namespace

extern "C" {

void qv_program__print(const qv_program_t *program, FILE *out) {
  const uint32_t count = program->ops.count;
  if (count <= 1) return;
  const qv_program_op_t *words = program->ops.words;
  for (uint32_t i = 1; i < count; i++) {
    const unsigned long li = i;
    const qv_program_op_t op = words[i];
    const char *name = qv_opcode__name(op.opcode);
    // A two-word op cut off at the end of the table is printed with a zero operand rather than
    // reading past the words.
    const bool has_second = qv_opcode__words(op.opcode) == 2 && i + 1 < count;
    const qv_program_op_t second = has_second ? words[i + 1] : qv_program_op_t{0, 0};
    switch (op.opcode) {
      case QV_OP_LOAD_CONST:
        print_load_const(program, out, li, op.arg, qv_program_op__raw(&second));
        break;
      case QV_OP_LOAD_STR: {
        const Text t = symbol_text(program, op.arg);
        fprintf(out, "%-5lu.%-25s\"%.*s\"\n", li, name, t.len, t.bytes);
        break;
      }
      case QV_OP_STORE_STR:
        // In a second word the opcode field holds plain data, here the number to print.
        fprintf(out, "%-5lu.%-25s\"%u\"\n", li, name, second.opcode);
        break;
      case QV_OP_STORE_FRAG: {
        const uint32_t off = second.opcode;
        const uint32_t len = second.arg;
        // The sum is taken in 64 bits because it could wrap in 32: offset 0xFFFFFFFF with length 2
        // would give 1 and pass the check.
        const bool inside = (uint64_t)off + len <= program->fragments.size;
        fprintf(out, "%-5lu.%-25s\"%.*s\"\n", li, name, inside ? (int)len : 0,
                inside && len != 0 ? (const char *)program->fragments.data + off : "");
        break;
      }
      case QV_OP_JOL:
        fprintf(out, "%-5lu.%-25s\"%u\"\n", li, name, second.opcode);
        break;
      case QV_OP_CALL_FN:
        fprintf(out, "%-5lu.%-25s(params: %u)\n", li, name, op.arg);
        break;
      case QV_OP_CALL_MET: {
        const Text t = symbol_text(program, second.opcode);
        fprintf(out, "%-5lu.%-25s%.*s(params: %u)\n", li, name, t.len, t.bytes, op.arg);
        break;
      }
      case QV_OP_BREAK:
        fprintf(out, "%-5lu.%-25s(goto: %u, pop: %u)\n", li, name, op.arg, second.opcode);
        break;
      case QV_OP_BREAK_FOR_IN:
        fprintf(out, "%-5lu.%-25s(goto: %u)\n", li, name, op.arg);
        break;
      default:
        fprintf(out, "%-5lu.%-25s%u\n", li, name, op.arg);
        break;
    }
    // Steps over the operand, which would otherwise be decoded as an op: after a two-word op at 7
    // the next line is 9.
    if (has_second) i++;
  }
}

}  // extern "C"
