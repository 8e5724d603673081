// A small program for value tests: module core with a type for every tag
// (their ids published in the core type-id globals while the fixture
// lives), and module app with an enum, plain types and a function.
#ifndef QV_TESTS_FOUNDATION_TEST_PROGRAM_H
#define QV_TESTS_FOUNDATION_TEST_PROGRAM_H

#include <cstring>
#include <string>
#include <vector>

#include "qv/core_types.h"
#include "qv/memory.h"
#include "qv/program.h"
#include "qv/render.h"
#include "qv/string.h"
#include "tests/support/hand_program.h"
#include "tests/support/type_globals.h"

namespace qv_test {

// The rows of a table go to add_field in order, so a row's position is the number that set() takes
// as its field index.
struct FieldSpec {
  const char *name;
  uint32_t tag;
  bool nullable;
  uint32_t type;  // declared type id for objects and enums
};

// Builds the program in its constructor and lends out ids and objects for the tests. What object()
// and string() return stays owned here: tests must not free it, since the destructor frees each
// one itself.
class TestProgram {
 public:
  qv_program_t p{};
  uint32_t core = 0, app = 0;
  uint32_t t_String = 0, t_Color = 0, t_Point = 0, t_Anon = 0, t_Draft = 0, t_Native = 0;
  uint32_t f_main = 0;

  // The order matters: the modules give the ids that type creation needs, and String and Color
  // must exist before the table of Point names their ids.
  TestProgram() {
    qv_program__create_module(&p, sym("core"), &core);
    qv_program__create_module(&p, sym("app"), &app);
    t_String = core_type("String", &qv_core_String, true);
// The name is both turned into text and pasted onto qv_core_, so a type and the global that
// publishes its id cannot drift apart.
#define QV_TEST_CORE_TYPE(name) core_type(#name, &qv_core_##name, false);
    QV_TEST_CORE_TYPE(any)
    QV_TEST_CORE_TYPE(bool)
    QV_TEST_CORE_TYPE(char)
    QV_TEST_CORE_TYPE(int)
    QV_TEST_CORE_TYPE(float)
    QV_TEST_CORE_TYPE(function)
    QV_TEST_CORE_TYPE(node)
    QV_TEST_CORE_TYPE(nodeTime)
    QV_TEST_CORE_TYPE(nodeIndex)
    QV_TEST_CORE_TYPE(nodeList)
    QV_TEST_CORE_TYPE(nodeGeo)
    QV_TEST_CORE_TYPE(geo)
    QV_TEST_CORE_TYPE(time)
    QV_TEST_CORE_TYPE(duration)
    QV_TEST_CORE_TYPE(ti2d)
    QV_TEST_CORE_TYPE(ti3d)
    QV_TEST_CORE_TYPE(ti4d)
    QV_TEST_CORE_TYPE(ti5d)
    QV_TEST_CORE_TYPE(ti6d)
    QV_TEST_CORE_TYPE(ti10d)
    QV_TEST_CORE_TYPE(tf2d)
    QV_TEST_CORE_TYPE(tf3d)
    QV_TEST_CORE_TYPE(tf4d)
#undef QV_TEST_CORE_TYPE

    qv_program_module__create_type(&p, app, sym("Color"), &t_Color);
    // The pointer is looked up afresh for each use, so none into the type table is held across a
    // call that creates another type.
    type(t_Color)->is_enum = 1;
    type(t_Color)->is_abstract = 1;
    uint32_t idx;
    qv_program__create_type_static_field(&p, t_Color, sym("red"), &idx);
    qv_program__create_type_static_field(&p, t_Color, sym("green"), &idx);

    qv_program_module__create_type(&p, app, sym("Point"), &t_Point);
    qv_program_module__create_type(&p, app, sym("Draft"), &t_Draft);
    type(t_Draft)->is_placeholder = 1;
    t_Anon = qv_program__create_anonymous_type(&p, sym("$anon"));
    qv_program_module__create_type(&p, app, sym("Handle"), &t_Native);
    type(t_Native)->is_native = 1;

    // Seven slots take 56 bytes, the one QV_ANY field a tag byte at 56, the three nullable fields
    // a bitmap byte at 57: 16 + 57 + 1 makes an object of 74 bytes.
    plain(t_Point, {{"x", QV_INT, false, t_int()},
                    {"label", QV_OBJECT, true, t_String},
                    {"extra", QV_ANY, false, 0},
                    {"color", QV_ENUM, true, t_Color},
                    {"ratio", QV_FLOAT, false, 0},
                    {"note", QV_OBJECT, false, t_String},
                    {"next", QV_OBJECT, true, t_Point}});
    plain(t_Anon, {{"v", QV_INT, false, 0}});
    plain(t_Draft, {{"v", QV_INT, false, 0}});

    qv_program__create_function(&p, app, 0, sym("main"), &f_main);
  }

  // Objects go first because size_of() reads their types from p, which finalize then tears down.
  // Refcounts are not looked at here.
  ~TestProgram() {
    for (qv_object_t *o : objects_) qv_free_tls(o, size_of(o));
    qv_program__finalize(&p);
  }

  uint32_t sym(const char *s) { return qv_program__encode_symbol(&p, s, (uint32_t)strlen(s)); }
  qv_program_type_t *type(uint32_t id) { return &p.types.data[id]; }
  uint32_t t_int() const { return qv_core_int; }

  // A zeroed object of a plain type, freed with the fixture.
  qv_object_t *object(uint32_t type_id) {
    // The type must have been through plain(), which sets object_size. Zeroed memory leaves the
    // presence bits clear, so nullable fields start as null.
    qv_object_t *o = (qv_object_t *)qv_calloc_tls(type(type_id)->object_size);
    o->refcount = 1;
    o->type = type_id;
    objects_.push_back(o);
    return o;
  }
  // A heap String freed with the fixture.
  qv_object_t *string(const std::string &s) {
    qv_object_t *o = qv_core_string__create_from(s.data(), s.size());
    objects_.push_back(o);
    return o;
  }

  // Stores the raw slot, then the tag byte of a QV_ANY field, then the presence bit. No refcount
  // changes, so a stored object must outlive its use here. With null_index 1 the bit is mask 2 of
  // the first bitmap byte.
  void set(qv_object_t *o, uint32_t field, uint64_t v, uint32_t tag) {
    const qv_program_type_t *t = type(o->type);
    const qv_program_field_t *f = &t->fields.table.data[field];
    uint8_t *base = (uint8_t *)(o + 1);
    memcpy(base + 8 * field, &v, 8);
    if (f->tag == QV_ANY) base[t->values_size + f->any_index] = (uint8_t)tag;
    if (f->nullable) {
      uint8_t *bit = base + t->bitmap_offset + f->null_index / 8;
      if (tag != QV_NULL)
        *bit |= (uint8_t)(1u << (f->null_index % 8));
      else
        *bit &= (uint8_t)~(1u << (f->null_index % 8));
    }
  }

  // The index sits in the high half and the type id in the low one: index 1 of type 30 is
  // 0x10000001E.
  static uint64_t enum_value(uint32_t type_id, uint32_t index) { return (uint64_t)index << 32 | type_id; }
  static uint64_t ptr(const qv_object_t *o) { return (uint64_t)(uintptr_t)o; }

  std::string json(uint64_t v, uint32_t tag) {
    qv_buffer_t b{};
    qv_buffer__add_as_json(&b, v, tag, &p);
    return take(&b);
  }
  std::string add(uint64_t v, uint32_t tag, uint8_t dec = '.', uint8_t grp = 0) {
    qv_buffer_t b{};
    qv_buffer__add_custom(&b, v, tag, dec, grp, &p);
    return take(&b);
  }
  std::string text(uint64_t v, uint32_t tag, uint8_t dec = '.', uint8_t grp = 0) {
    qv_buffer_t b{};
    qv_buffer__add_as_string_custom(&b, v, tag, dec, grp, &p);
    return take(&b);
  }
  // Copies the bytes out before freeing them, and frees by capacity, the size allocated, not by
  // the bytes used. The reset leaves no pointer to freed memory in the caller's buffer.
  static std::string take(qv_buffer_t *b) {
    std::string s((const char *)b->data, b->size);
    qv_free_tls(b->data, b->capacity);
    *b = qv_buffer_t{};
    return s;
  }

 private:
  CoreGlobals globals_;  // put back after the program is gone
  std::vector<qv_object_t *> objects_;

  // Needs the core module's id, so the constructor creates that module first.
  uint32_t core_type(const char *name, uint32_t *global, bool native) {
    uint32_t id;
    qv_program_module__create_type(&p, core, sym(name), &id);
    type(id)->is_native = native ? 1 : 0;
    *global = id;
    return id;
  }

  // A String's size follows from its length, other objects have the fixed size of their type; the
  // free call needs the allocated size.
  uint32_t size_of(const qv_object_t *o) {
    if (o->type == t_String) return (uint32_t)qv_core_string__alloc_size(((const qv_core_string_t *)(const void *)o)->length);
    return type(o->type)->object_size;
  }

  // Fields and the plain layout: slots, any tag bytes, presence bitmap.
  void plain(uint32_t id, std::initializer_list<FieldSpec> fields) {
    // Fields come before the layout, because the counts of QV_ANY and nullable fields are read
    // back from the type below.
    for (const FieldSpec &s : fields) add_field(&p, id, s.name, s.tag, s.nullable, s.type);
    qv_program_type_t *t = type(id);
    const uint32_t any = t->any_count, nullable = t->nullable_count;
    t->values_size = 8 * t->fields.table.size;
    t->bitmap_offset = t->values_size + any;
    // Rounds up to whole bytes: 3 nullable fields take 1 byte, 9 take 2, none takes 0.
    t->bitmap_size = (nullable + 7) / 8;
    t->object_size = 16 + t->bitmap_offset + t->bitmap_size;
  }
};

}  // namespace qv_test

#endif
