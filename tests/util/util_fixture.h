// Fixtures of the util library tests: the standard library compiled and
// linked (coll_test::NativeTest), objects of the util types made through
// their create hooks, and the hook-level stored form of an object.
#ifndef QV_TESTS_UTIL_UTIL_FIXTURE_H
#define QV_TESTS_UTIL_UTIL_FIXTURE_H

#include <cstdlib>
#include <vector>

#include "qv/histogram.h"
#include "qv/quantizer.h"
#include "qv/render.h"
#include "qv/std_types.h"
#include "qv/util_windows.h"
#include "tests/collections/coll_fixture.h"

namespace util_test {

using coll_test::Float;
using coll_test::Int;
using coll_test::Null;
using coll_test::Obj;
using coll_test::Time;
using coll_test::V;
using qv_test::as_f64;
using qv_test::f64;

// The type record of a util type.
inline const qv_program_type_t &type_of(const coll_test::World &w, uint32_t id) { return w.p.types.data[id]; }

class UtilTest : public coll_test::NativeTest {
 protected:
  std::vector<qv_object_t *> owned;

  void TearDown() override {
    for (qv_object_t *o : owned) qv_object__un_mark(o, x->m);
    coll_test::NativeTest::TearDown();
  }
  // A new object of a util type, released at the end of the test.
  qv_object_t *make(uint32_t type) {
    qv_object_t *o = qv_object__create_by_type_id(&w.p, type);
    EXPECT_NE(o, nullptr);
    owned.push_back(o);
    return o;
  }
  // The object's stored form through its save hook.
  std::vector<uint8_t> save(qv_object_t *o) {
    qv_buffer_t b{};
    type_of(w, o->type).header.save(o, &b, &w.p);
    std::vector<uint8_t> bytes(b.data, b.cursor);
    qv_free_tls(b.data, b.capacity);
    return bytes;
  }
  // Loads the bytes (exactly those) through the type's load hook; the new
  // object, when any, is released at the end of the test.
  qv_object_t *load(uint32_t type, const std::vector<uint8_t> &bytes, qv_type_t *tag_out = nullptr) {
    uint8_t *data = (uint8_t *)malloc(bytes.size() + 1);
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    qv_buffer_t in{};
    in.data = in.cursor = data;
    in.capacity = in.size = (uint32_t)bytes.size();
    qv_slot_t s;
    s.u = 0;
    qv_type_t tag = type_of(w, type).header.load(&s, nullptr, &in, x->m);
    free(data);
    if (tag_out != nullptr) *tag_out = tag;
    if (tag != QV_OBJECT) return nullptr;
    owned.push_back(s.o);
    return s.o;
  }
  std::string json(const qv_object_t *o) {
    qv_buffer_t b{};
    qv_buffer__add_as_json(&b, (uint64_t)o, QV_OBJECT, &w.p);
    std::string s((const char *)b.data, b.size);
    qv_free_tls(b.data, b.capacity);
    return s;
  }
  // A new String, released at the end of the test.
  V str(const std::string &s) {
    qv_object_t *o = qv_core_string__create_from(s.data(), (uint32_t)s.size());
    owned.push_back(o);
    return Obj(o);
  }
};

}  // namespace util_test

#endif
