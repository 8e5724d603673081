// clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I include -I . fuzz/compile_fuzz.cpp compiler/{context,emit,scanner,number_literal,scope,type_ref,expression,operand,template_literal,object_literal,lambda,statement,loop_statement,pragma,function_decl,declaration,program,symbols,program_map,op_array,permissions,program_release,opcodes}.cpp foundation/{memory,buffer}.cpp -o build/compile_fuzz
//
// Fuzz target of the compiler front end: any byte string is compiled as the
// project module of a fresh program; the compiler must end with a result or
// a compile error, never with a crash, a leak or an overflow.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "compiler/compiler.h"
#include "compiler/context.h"
#include "qv/program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);  // a NUL inside ends the text early
  qv_program_t program{};
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&program, nullptr);
  static const char *const levels[] = {"error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 5; i++)
    ctx->log_symbols[i] = qv_program__encode_symbol(&program, levels[i], (uint32_t)strlen(levels[i]));
  qv_compiler__begin_text(ctx, reinterpret_cast<const uint8_t *>(text.c_str()));
  uint32_t module = 0;
  qv_program__create_module(&program, qv_program__encode_symbol(&program, "project", 7), &module);
  ctx->current_module = module;
  qv_compiler__module_text(ctx, true);
  if (ctx->error_code != 0) {
    qv_compiler__take_error_position(ctx);
    FILE *null = fopen("/dev/null", "w");
    if (null != nullptr) {
      qv_program_print_compile_error(ctx, null);
      fclose(null);
    }
  } else if (ctx->states.top != ctx->states.base) {
    __builtin_trap();  // a successful text leaves only its root state
  }
  qv_program_compiler_context__finalize(ctx);
  qv_program__finalize(&program);
  return 0;
}
