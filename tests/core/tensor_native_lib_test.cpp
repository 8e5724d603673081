// A native library (tests/fixtures/native_lib/qvtensorlib.c) creates,
// reads and writes tensors through the exported interface of qv/tensor.h.
#include <dlfcn.h>

#include "tests/core/tensor_fixture.h"

namespace {

using namespace tensor_test;

const std::string kLibDir = std::string(QV_BINARY_DIR) + "/native_libs";

// The standard library and the library's module, added as the compiler
// would declare it, linked against the shared object.
struct LibraryWorld {
  World w;
  uint32_t make = 0, scale = 0, peek = 0;
  LibraryWorld() {
    uint32_t lib = 0;
    uint32_t name = qv_program__encode_symbol(&w.p, "qvtensorlib", 11);
    EXPECT_TRUE(qv_program__create_module(&w.p, name, &lib));
    qv_program_module_t *m = &w.p.modules.table.data[lib];
    m->lib = name;
    m->has_natives = 1;
    make = native(lib, "make", {{"rows", qv_core_int}, {"cols", qv_core_int}});
    scale = native(lib, "scale", {{"t", qv_core_Tensor}, {"factor", qv_core_float}});
    peek = native(lib, "peek", {{"t", qv_core_Tensor}, {"i", qv_core_int}, {"j", qv_core_int}});
  }
  uint32_t native(uint32_t lib, const char *name, std::initializer_list<std::pair<const char *, uint32_t>> params) {
    uint32_t id = 0;
    EXPECT_TRUE(qv_program__create_function(&w.p, lib, 0, qv_program__encode_symbol(&w.p, name, (uint32_t)strlen(name)), &id));
    qv_program_function_t *f = &w.p.functions.data[id];
    f->is_native = 1;
    uint32_t k = 0;
    for (auto &prm : params) {
      f->param_names[k] = qv_program__encode_symbol(&w.p, prm.first, (uint32_t)strlen(prm.first));
      f->param_types[k] = prm.second;
      k++;
    }
    f->param_count = (uint8_t)k;
    return id;
  }
};

// Runs a function of the program with arguments; the result stays the
// machine's until the next run.
V run(Machine &M, uint32_t function, std::initializer_list<V> args) {
  qv_machine__reset_call(M.m);
  EXPECT_TRUE(qv_machine__push_call(M.m, function));
  for (const V &a : args) {
    if (a.tag == QV_OBJECT && a.v != 0) qv_object__mark((qv_object_t *)(uintptr_t)a.v);
    qv_machine__push(M.m, a.v, a.tag);
  }
  qv_machine__exec(M.m, nullptr);
  M.code = M.m->error_code;
  return V{M.m->result, M.m->result_type};
}

TEST(TensorNativeLibrary, ReadsAndWritesTensorsThroughTheInterface) {
  LibraryWorld L;
  ASSERT_TRUE(L.w.link(kLibDir.c_str())) << L.w.error;
  Machine M(L.w);
  V made = run(M, L.make, {Int(2), Int(3)});
  ASSERT_EQ(M.code, 0u);
  ASSERT_EQ(made.tag, (uint32_t)QV_OBJECT);
  Tensor t(M.m);
  ASSERT_TRUE(qv_core_tensor__clone_internal(t, (const qv_core_tensor_t *)(uintptr_t)made.v));
  EXPECT_EQ(text(t, &L.w.p),
            R"({"dim":2,"shape":[2,3],"type":{"_type":"core.TensorType","field":"f64"},"data":[[0.0,1.0,2.0],[10.0,11.0,12.0]]})");
  run(M, L.scale, {t.val(), Float(0.5)});
  ASSERT_EQ(M.code, 0u);
  EXPECT_EQ(t.at<double>(5), 6.0);
  V v = run(M, L.peek, {t.val(), Int(1), Int(1)});
  ASSERT_EQ(M.code, 0u);
  EXPECT_EQ(as_f64(v.v), 5.5);
  // A failed lookup hands back nothing: the library reports the error.
  run(M, L.peek, {t.val(), Int(2), Int(0)});
  EXPECT_EQ(M.code, (uint32_t)QV_ERROR_RUNTIME_ERROR);
  const qv_core_error_t *e = (const qv_core_error_t *)(uintptr_t)M.m->result;
  ASSERT_EQ(M.m->result_type, (uint32_t)QV_OBJECT);
  EXPECT_EQ(std::string(qv_core_error__message(e), e->message_length), "Tensor position out of bound");
  // A type the library did not expect is refused by the typed accessors.
  Tensor f(M.m);
  ASSERT_TRUE(qv_core_tensor__init_2d(f, 1, 1, QV_TENSOR_F32, M.m));
  run(M, L.scale, {f.val(), Float(2)});
  EXPECT_EQ(M.code, (uint32_t)QV_ERROR_WRONG_TYPE);
  qv_machine__reset_call(M.m);
}

}  // namespace
