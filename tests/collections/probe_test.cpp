/*
 * Compiles a one-file project together with the standard library sources in a fresh temporary
 * directory, updates an ABI for it, links it, and prints a few core type ids; the asserts cover
 * only these stages, not the printed numbers.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include "compiler/abi_update.h"
#include "compiler/context.h"
#include "compiler/project.h"
#include "machine/link.h"
#include "qv/abi.h"
#include "qv/core_types.h"
#include "qv/program.h"

// The order matters: the ABI is built from the compiled program and attached to it before linking.
// Compile errors are printed ahead of the assert, which leaves the test at once. `main`, which
// would sum to 3, is never run. `dir` is a writable array because mkdtemp replaces its X's in
// place.
TEST(Probe, CompileStd) {
  qv_program_t p{};
  qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&p, nullptr);
  char dir[] = "/tmp/qv_probe_XXXXXX";
  std::string d = mkdtemp(dir);
  FILE *f = fopen((d + "/project.qvl").c_str(), "w");
  fputs("fn main(): int { var n = nodeTime<int>::new(); n.setAt(time::new(1, DurationUnit::seconds), 3); var s = 0; for (t: time, v: int in n) { s = s + v; } return s; }\n", f);
  fclose(f);
  qv_project_options_t o{};
  o.std_sources = qv_lib_std_sources;
  o.std_count = QV_LIB_STD_MODULES;
  qv_program__compile_project_with(ctx, (d + "/project.qvl").c_str(), &o);
  if (ctx->error_code != 0) qv_program_print_compile_error(ctx, stdout);
  ASSERT_EQ(ctx->error_code, 0u);
  qv_abi_t abi{};
  qv_buffer_t buf{};
  ASSERT_TRUE(qv_abi__update_in(&abi, &p, &buf, (d + "/updates").c_str()));
  p.abi = &abi;
  ASSERT_TRUE(qv_program__link(&p, nullptr, nullptr));
  printf("Tuple %u singleton %u bucket %u abi %u\n", qv_core_Tuple, qv_core_nodeTimeSingleton, qv_core_nodeIndexBucket,
         p.types.data[qv_core_Tuple].abi_index);
  qv_program_compiler_context__finalize(ctx);
  std::filesystem::remove_all(d);
}
