// The opcode table: names and word counts of the 71 opcodes.
#include "compiler/opcodes.h"

namespace {

// Answers what an opcode is called, how many words it takes and whether its argument is a jump
// target, all from one constant table indexed by the opcode number. Numbers outside the table get
// "?", one word and no target, so a walk over the ops still advances past them.
struct OpInfo {
  const char *name;
  uint8_t words;
  bool target;
};

// Only its position ties a row to its opcode, so the order must follow the enum: "jmp" is the
// fourth row because QV_OP_JMP is 3. A new opcode needs its row at the matching place.
constexpr OpInfo kOps[QV_OP_COUNT] = {
    {"interrupt", 1, false},        {"push", 1, false},          {"pop", 1, false},
    {"jmp", 1, true},               {"pop_jof", 1, true},        {"pop_jot", 1, true},
    {"jof", 1, true},               {"jot", 1, true},            {"jon", 1, true},
    {"joa", 1, true},               {"load_const", 2, false},    {"load_lvar", 1, false},
    {"load_mvar", 1, false},        {"read_nfield", 1, false},   {"push_nfield", 1, false},
    {"read_offset", 1, false},      {"read_offset_push", 1, false}, {"store_lvar", 1, false},
    {"store_mvar", 1, false},       {"store_nfield", 1, false},  {"store_ofield", 1, false},
    {"store_offset", 1, false},     {"is", 1, false},            {"cast", 1, false},
    {"load_this", 1, false},        {"inc_load_lvar", 1, false}, {"load_inc_lvar", 1, false},
    {"dec_load_lvar", 1, false},    {"load_dec_lvar", 1, false}, {"def_time", 1, false},
    {"undef_time", 1, false},       {"load_str", 1, false},      {"store_str", 2, false},
    {"store_frag", 2, false},       {"push_str", 1, false},      {"push_arr", 1, false},
    {"push_obj", 1, false},         {"call_fn", 1, false},       {"call_met", 2, false},
    {"call_end", 1, false},         {"ret", 1, false},           {"not", 1, false},
    {"noop", 1, false},             {"try", 1, true},            {"untry", 1, false},
    {"throw", 1, false},            {"catch_a", 1, false},       {"catch_p", 1, false},
    {"eq", 1, false},               {"ne", 1, false},            {"lt", 1, false},
    {"le", 1, false},               {"gt", 1, false},            {"ge", 1, false},
    {"uminus", 1, false},           {"unref", 1, false},         {"add", 1, false},
    {"sub", 1, false},              {"mul", 1, false},           {"div", 1, false},
    {"mod", 1, false},              {"pow", 1, false},           {"and", 1, false},
    {"or", 1, false},               {"for_st", 1, false},        {"for_do", 1, true},
    {"break", 2, true},             {"break_for_in", 2, true},   {"continue", 2, true},
    {"continue_for_in", 2, true},   {"jol", 2, false},
};

static_assert(sizeof(kOps) / sizeof(kOps[0]) == 71, "one entry per opcode");

}  // namespace

extern "C" {

const char *qv_opcode__name(uint32_t opcode) { return opcode < QV_OP_COUNT ? kOps[opcode].name : "?"; }

// A walk over the ops adds this to its index; the 2 for load_const keeps its payload word from
// being read as an opcode.
uint32_t qv_opcode__words(uint32_t opcode) { return opcode < QV_OP_COUNT ? kOps[opcode].words : 1u; }

// The answer for jol is false although it jumps: its argument is a log level and its target sits
// in the second word, so code that moves jump targets has to handle it apart.
bool qv_opcode__arg_is_target(uint32_t opcode) { return opcode < QV_OP_COUNT && kOps[opcode].target; }

}  // extern "C"
