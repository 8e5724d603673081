// Fixtures of the security policy tests: a program (the standard library
// and a project that declares permissions of its own) compiled and linked
// once per process; a test body that runs in a fresh working directory.
#ifndef QV_TESTS_RUNTIME_SECURITY_FIXTURE_H
#define QV_TESTS_RUNTIME_SECURITY_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "compiler/context.h"
#include "compiler/project.h"
#include "foundation/os.h"
#include "lib/runtime/security_objects.h"
#include "lib/runtime/security_policy.h"
#include "machine/link.h"
#include "qv/core_natives.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "tests/support/capture.h"

namespace security_test {

// The two annotations add permissions to those of the standard library, so the tests can check
// that a policy covers the names a project declares.
inline const char kProject[] =
    "@permission(\"reports.read\")\n"
    "fn report(): int { return 1; }\n"
    "@permission(\"reports.write\")\n"
    "fn change(): int { return 2; }\n"
    "fn main() { }\n";

// The hooks of the core containers are bound through weak references:
// naming them here links their definitions into the test program.
[[gnu::used]] static void *const kCoreHooks[] = {
    (void *)&qv_core_String__finalize, (void *)&qv_core_Array__finalize, (void *)&qv_core_Map__finalize,
    (void *)&qv_core_Map__load,        (void *)&qv_core_Map__save,       (void *)&qv_core_Array__load,
    (void *)&qv_core_Map__to_json,     (void *)&qv_core_Array__to_json,  (void *)&qv_core_String__to_json,
};

class World {
 public:
  qv_program_t p{};
  std::string error;

  // The static is built at the first call and then shared by all tests of the process, so whatever
  // a test changes in the program stays changed for the later ones.
  static World &get() {
    static World w;
    return w;
  }
  // The name is looked up as a symbol first. A name the program has never seen gives symbol 0 and,
  // like a symbol that is no permission, QV_PERMISSION_NONE.
  uint32_t permission(const char *name) const {
    uint32_t id = QV_PERMISSION_NONE;
    const uint32_t sym = qv_program__resolve_symbol(&p, name, (uint32_t)strlen(name));
    if (sym == 0 || !qv_program__resolve_permission(&p, sym, &id)) return QV_PERMISSION_NONE;
    return id;
  }

 private:
  World() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char dir[] = "/tmp/qv_security_world_XXXXXX";
    std::string d = mkdtemp(dir);
    // The stream is a temporary: it is closed at the end of this statement, so the source is
    // complete on disk before the compiler opens it.
    std::ofstream(d + "/project.qvl") << kProject;
    qv_lib_std__register();
    qv_program_compiler_context_t *ctx = qv_program_compiler_context__create(&p, nullptr);
    ctx->skip_tests = 1;
    qv_program__compile_project(ctx, (d + "/project.qvl").c_str());
    // The messages are taken from the context, so this has to come before it is finalized.
    if (ctx->error_code != 0) error = qv_test::capture([&](FILE *m) { qv_program_print_compile_error(ctx, m); });
    qv_program_compiler_context__finalize(ctx);
    // Linking is tried only for a program that compiled; either failure is kept in error, which
    // SetUp checks.
    if (error.empty() && !qv_program__link(&p, nullptr, nullptr)) error = "link failed";
    std::filesystem::remove_all(d);
  }
};

// A file that can't be opened gives an empty string, not an error.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned mode_of(const char *path) {
  struct stat st;
  // The mask keeps the set-id and sticky bits beside the permissions. A missing file gives 0.
  return stat(path, &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
}

// A test in its own working directory, with a machine over the program.
class SecurityTest : public ::testing::Test {
 protected:
  World &w = World::get();
  qv_machine_t *m = nullptr;
  qv_buffer_t buf{};
  std::string dir;
  // Empty until getcwd succeeds; TearDown goes back only if there is something here.
  char old[PATH_MAX] = {};

  void SetUp() override {
    ASSERT_EQ(w.error, "");
    char templ[] = "/tmp/qv_security_XXXXXX";
    dir = mkdtemp(templ);
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    m = qv_machine__create(16ull << 20);
    m->program = &w.p;
  }
  void TearDown() override {
    // m is still null when SetUp stopped early, and TearDown runs in that case too.
    if (m != nullptr) qv_machine__destroy(m);
    qv_free_tls(buf.data, buf.capacity);
    if (old[0] != 0) {
      EXPECT_EQ(chdir(old), 0);
    }
    // The directory is removed last, after the process has left it.
    std::filesystem::remove_all(dir);
  }

  // The field of an object, by name.
  uint64_t field(const qv_object_t *o, const char *name, qv_type_t *tag) {
    return qv_object__get(o, policy_objects::symbol(&w.p, name), tag, m);
  }
  qv_object_t *entity(qv_object_t *policy, uint32_t i) {
    qv_type_t tag = QV_NULL;
    const qv_core_array_t *a = policy_objects::as_array(policy_objects::as_object(field(policy, "entities", &tag)));
    // Null when the policy has no entities array or the position is past its end.
    return a != nullptr && i < a->size ? policy_objects::as_object(a->cells[i].payload) : nullptr;
  }
  int64_t flags_of(qv_object_t *policy, uint32_t i) {
    qv_type_t tag = QV_NULL;
    const uint64_t v = field(entity(policy, i), "permissions_flags", &tag);
    // -1 means that the field holds no Int; a mask with all 64 bits set reads as -1 as well.
    return tag == QV_INT ? (int64_t)v : -1;
  }
  std::string json(const qv_object_t *o) {
    qv_buffer_t b{};
    qv_buffer__add_as_json(&b, policy_objects::payload(o), QV_OBJECT, &w.p);
    std::string s((const char *)b.data, b.size);
    qv_free_tls(b.data, b.capacity);
    return s;
  }
};

}  // namespace security_test

#endif
