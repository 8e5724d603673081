// Fixtures of the block tests: a small linked program with its ABI, a machine
// record prepared just far enough for the cache and the store, and a store in
// a temporary directory.
#ifndef QV_TESTS_MACHINE_FIXTURE_H
#define QV_TESTS_MACHINE_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "foundation/meta_map.h"
#include "machine/sorted_block.h"
#include "machine/store.h"
#include "qv/abi.h"
#include "qv/block.h"
#include "qv/cache.h"
#include "qv/machine.h"
#include "qv/memory.h"
#include "qv/object.h"
#include "qv/program.h"

// A program with two plain types, linked, and the ABI they are stored with:
//   m.Item {a: int, b: any}   ABI index 0
//   $$$root {x: any}          ABI index 1
//   m.Color {red, green, blue} ABI index 2 (an enum)
// Every symbol is a String constant owned by the program.
struct test_program {
  qv_program_t prog{};
  qv_abi_t abi{};
  uint32_t mod = 0, item = 0, root = 0, color = 0;
  uint32_t sym_hello = 0, sym_world = 0;

  uint32_t sym(const char *text) { return qv_program__encode_symbol(&prog, text, (uint32_t)strlen(text)); }

  void add_field(uint32_t type, const char *name, uint32_t tag) {
    uint32_t i = 0;
    qv_program__create_type_field(&prog, type, sym(name), &i);
    qv_program_type_t *t = &prog.types.data[type];
    qv_program_field_t *f = &t->fields.table.data[i];
    f->tag = tag;
    if (tag == QV_ANY) f->any_index = t->any_count++;
  }

  test_program() {
    uint32_t m_name = sym("m"), item_name = sym("Item"), root_name = sym("$$$root");
    qv_program__create_module(&prog, m_name, &mod);
    qv_program_module__create_type(&prog, mod, item_name, &item);
    add_field(item, "a", QV_INT);
    add_field(item, "b", QV_ANY);
    root = qv_program__create_anonymous_type(&prog, root_name);
    add_field(root, "x", QV_ANY);
    prog.types.data[root].is_abstract = 1;
    uint32_t color_name = sym("Color");
    qv_program_module__create_type(&prog, mod, color_name, &color);
    prog.types.data[color].is_enum = 1;
    prog.types.data[color].is_abstract = 1;
    uint32_t red = sym("red"), green = sym("green"), blue = sym("blue");
    sym_hello = sym("hello");
    sym_world = sym("world");
    // Linking makes every symbol a constant of the program.
    uint32_t n = prog.symbols.offsets.size / 4;
    for (uint32_t id = 1; id < n; id++) qv_program__get_symbol(&prog, id)->header.owner = (qv_block_t *)&prog;
    qv_object__link(&prog.types.data[item]);
    qv_object__link(&prog.types.data[root]);
    prog.types.data[item].abi_index = 0;
    prog.types.data[root].abi_index = 1;
    prog.types.data[color].abi_index = 2;

    prog.abi = &abi;
    qv_abi__append(&abi, 3, 6);
    abi.types[0] = qv_abi_type_t{m_name, item_name, 0, 2, 0, item, 0, QV_ABI_NONE, 0, 0, 0, 0, 0};
    abi.fields[0] = qv_abi_field_t{sym("a"), 0, 0, 0, 0, QV_INT, 0, 1};
    abi.fields[1] = qv_abi_field_t{sym("b"), 0, 0, 0, 1, QV_ANY, 0, 1};
    abi.types[1] = qv_abi_type_t{0, root_name, 0, 1, 2, root, 1, QV_ABI_NONE, 0, 0, 1, 0, 0};
    abi.fields[2] = qv_abi_field_t{sym("x"), 0, 0, 0, 0, QV_ANY, 0, 1};
    abi.types[2] = qv_abi_type_t{m_name, color_name, 0, 3, 3, color, 2, QV_ABI_NONE, 0, 0, 1, 1, 0};
    abi.fields[3] = qv_abi_field_t{red, 2, 0, 0, 0, QV_ANY, 0, 1};
    abi.fields[4] = qv_abi_field_t{green, 2, 0, 0, 1, QV_ANY, 0, 1};
    abi.fields[5] = qv_abi_field_t{blue, 2, 0, 0, 2, QV_ANY, 0, 1};
  }
  ~test_program() {
    qv_abi__finalize(&abi);
    qv_program__finalize(&prog);
  }

  qv_object_t *symbol_string(uint32_t id) { return (qv_object_t *)qv_program__get_symbol(&prog, id); }

  // A new Item {a, b} without owner; b holds `child` (one more reference
  // on it) when given.
  qv_object_t *new_item(int64_t a, qv_object_t *child = nullptr, qv_machine_t *m = nullptr) {
    qv_object_t *o = qv_object__create(&prog.types.data[item]);
    uint64_t *slots = (uint64_t *)(o + 1);
    slots[0] = (uint64_t)a;
    if (child != nullptr) {
      EXPECT_TRUE(qv_object__set_at(o, 1, (uint64_t)(uintptr_t)child, QV_OBJECT, m));
    }
    return o;
  }
  static int64_t item_a(const qv_object_t *o) { return (int64_t)((const uint64_t *)(o + 1))[0]; }
};

// A machine record with its cache, cursors, scratch and program: what the
// cache and the store use.
struct test_machine {
  qv_machine_t *m;
  test_machine(qv_program_t *prog, uint64_t limit) {
    m = (qv_machine_t *)calloc(1, sizeof(qv_machine_t));
    m->program = prog;
    EXPECT_TRUE(qv_cache__create(&m->cache, limit));
    m->scratch = (uint8_t *)malloc(QV_MACHINE_SCRATCH_BYTES);
    for (auto &c : m->cursors.items) {
      c.ops = &qv_cache_block_ops;
      c.machine = m;
      c.scratch = (qv_sbi_entry_t *)m->scratch;
    }
    m->cursors.cur = m->cursors.items - 1;
    m->cursors.last = &m->cursors.items[QV_MACHINE_CURSORS - 1];
  }
  ~test_machine() {
    qv_cache__destroy(&m->cache, &m->cursors.items[0], 1);
    for (qv_buffer_t *b : {&m->block_buf, &m->text, &m->error_msg}) qv_free_tls(b->data, b->capacity);
    qv_meta_map__destroy(&m->meta);
    free(m->scratch);
    free(m);
  }
  qv_sbi_cursor_t *cursor() { return &m->cursors.items[0]; }
  std::string error() const { return std::string((const char *)m->error_msg.data, m->error_msg.size); }
};

struct temp_dir {
  std::string path;
  temp_dir() {
    char t[] = "/tmp/qv_store_test_XXXXXX";
    path = mkdtemp(t);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
};

// A store file in a temporary directory, its environment and table.
struct test_store {
  temp_dir dir;
  std::string file;
  struct MDBX_env *env = nullptr;
  uint32_t dbi = 0;
  explicit test_store(uint64_t size = 64ull << 20) : file(dir.path + "/data.bin") { open(size); }
  void open(uint64_t size) {
    env = qv_store__create_env(file.c_str(), size, 4);
    EXPECT_NE(env, nullptr);
    EXPECT_TRUE(qv_store__create_world(env, nullptr, &dbi));
  }
  void close() {
    qv_store__close_env(env, dbi);
    env = nullptr;
  }
  ~test_store() {
    if (env != nullptr) close();
  }
};

// A block of the given id whose n entries follow from the id: keys 1000,
// 1003, ... and values drawn from a generator seeded with the id.
inline qv_block_t *make_block(uint64_t id, uint32_t n, uint8_t size_class = 0) {
  qv_block_t *b = qv_block__new(size_class);
  b->id = id;
  qv_sbi_entry_t scratch[QV_BLOCK_ENTRIES_MAX];
  std::mt19937_64 rng(id);
  for (uint32_t i = 0; i < n; i++) {
    qv_sbi_entry_t e{};
    e.key = 1000 + i * 3;
    e.value = rng();
    e.count = 1;
    e.tag = QV_INT;
    qv_sbi_block__add(nullptr, b, &e, scratch);
  }
  return b;
}

#endif
