// Fuzz target of the stored block format: an input is one block record as
// the store keeps it. A record that loads must pass the block checker (tree
// blocks; slot blocks are arrays whose keys repeat), save again, and the
// saved record must load again with the same entries (keys, tags, counts
// and levels; the payloads of scalar values). Every block and object an
// input makes is freed; the counted bytes must come back to what they were
// and the sanitizers watch every read. The corpus starts from blocks built
// here and from every block of a store that the runtime fills with
// collections of every kind.
#include <mdbx.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_world.h"
#include "machine/block_format.h"
#include "qv/block.h"
#include "qv/buffer.h"
#include "qv/codec.h"
#include "qv/store.h"

namespace {

using qv_fuzz::world_t;

constexpr uint64_t kBlockId = 7;

qv_block_columns_t columns_of(qv_machine_t *m) {
  return qv_block_columns_t{m->codec.keys, m->codec.tags, m->codec.values, m->codec.counts};
}

void free_buffer(qv_buffer_t *b) {
  qv_free_tls(b->data, b->capacity);
  *b = qv_buffer_t{};
}

qv_block_t *load(world_t *w, uint8_t *data, size_t size, uint32_t *consumed) {
  qv_block_columns_t cols = columns_of(w->machine);
  qv_buffer_t view{};
  view.data = data;
  view.cursor = data;
  view.capacity = (uint32_t)size;
  const char *why = nullptr;
  qv_block_t *b = qv_block_format__load(&view, &w->program, &cols, kBlockId, w->machine, &why);
  if (consumed != nullptr) *consumed = (uint32_t)(view.cursor - data);
  return b;
}

// The saved record of a block, in `out` (cursor at its end).
void save(world_t *w, qv_block_t *b, qv_buffer_t *out) {
  qv_block_columns_t cols = columns_of(w->machine);
  qv_block_format__save(b, out, &w->program, &cols, (qv_sbi_entry_t *)w->machine->scratch);
}

bool scalar_tag(uint8_t tag) { return tag == QV_INT || tag == QV_FLOAT || tag == QV_TIME || tag == QV_DURATION; }

void expect_same(const qv_block_t *a, const qv_block_t *b) {
  bool same = a->entries == b->entries && a->refs == b->refs && a->level == b->level && a->count == b->count;
  for (int32_t i = 0; same && i < a->entries; i++) {
    const qv_sbi_entry_t &x = a->payload[i], &y = b->payload[i];
    same = x.key == y.key && x.tag == y.tag && x.count == y.count && x.level == y.level &&
           (!scalar_tag((uint8_t)x.tag) || x.value == y.value);
  }
  if (!same) {
    fprintf(stderr, "a loaded block saves into a record that loads with other entries\n");
    abort();
  }
}

// ---- seeds ----

struct seeder_t {
  world_t *w;
  qv_sbi_cursor_t *cursor;
  const char *dir;
  int n = 0;

  void add(qv_block_t *b, uint64_t key, uint64_t value, uint8_t tag, uint64_t count = 1, uint8_t level = 0) {
    qv_sbi_entry_t e{};
    e.key = key;
    e.value = value;
    e.count = count;
    e.level = level;
    e.tag = tag;
    qv_sbi_block__add(cursor, b, &e, cursor->scratch);
  }
  // A parsed value as an entry; the block takes its own reference.
  void add_text(qv_block_t *b, uint64_t key, const char *text) {
    uint64_t v = 0;
    uint32_t tag = 0;
    qv_fuzz::parse_typed(w, text, &v, &tag);
    add(b, key, v, (uint8_t)tag);
    qv_vm__release(w->machine, v, tag);
  }
  // A block of the store (id not 0): objects it takes belong to it. It is
  // pinned, so that giving back the references of the values it took does
  // not hand it to the machine's cache, which does not hold it.
  qv_block_t *block(uint8_t size_class) {
    qv_block_t *b = qv_block__new(size_class);
    b->id = 1 + (uint64_t)n;
    b->refcount = 1;
    return b;
  }
  void emit(qv_block_t *b) {
    qv_buffer_t out{};
    save(w, b, &out);
    qv_fuzz::write_seed(dir, "seed_" + std::to_string(n++), out.data, (size_t)(out.cursor - out.data));
    free_buffer(&out);
    qv_block__free(b, w->machine);
  }
};

void write_seeds(world_t *w, const char *dir) {
  seeder_t s{w, &w->machine->cursors.items[0], dir};
  // Evenly spaced ints: regular keys, one tag.
  qv_block_t *b = s.block(1);
  for (uint64_t k = 0; k < 24; k++) s.add(b, 1000 + k * 16, k * 3, QV_INT);
  s.emit(b);
  // One value under every key.
  b = s.block(0);
  for (uint64_t k = 0; k < 9; k++) s.add(b, k * k + 5, 42, QV_INT);
  s.emit(b);
  // Scalars of every kind, a String constant and free Strings.
  b = s.block(2);
  const uint8_t tags[] = {QV_NULL, QV_BOOL, QV_INT, QV_FLOAT, QV_TIME, QV_GEO, QV_DURATION, QV_NODE, QV_TF3D};
  for (uint64_t k = 0; k < 27; k++) s.add(b, 77 + k * k, tags[k % 9] == QV_NULL ? 0 : k * 0x9e3779b9u, tags[k % 9]);
  const uint32_t sym = qv_program__resolve_symbol(&w->program, "fz_scalars", 10);
  s.add(b, 5000, (uint64_t)(uintptr_t)qv_program__get_symbol(&w->program, sym), QV_OBJECT);
  s.add_text(b, 5001, "\"a free String\"");
  s.add_text(b, 5002, "[1, \"two\", [3.5]]");
  s.emit(b);
  // Program values: plain objects nested, enums, times, Maps.
  b = s.block(1);
  uint64_t key = 1;
  for (const char *text : qv_fuzz::kValueTexts) s.add_text(b, key++ * 1000, text);
  s.emit(b);
  // Objects of one plain type with scalar fields: one column per field.
  b = s.block(1);
  for (int i = 0; i < 20; i++) {
    std::string text = "{\"_type\":\"project.Flat\",\"a\":" + std::to_string(i * 7) + ",\"b\":" +
                       (i % 3 == 0 ? std::string("null") : std::to_string(i) + ".25") + "}";
    s.add_text(b, 300 + (uint64_t)i * 9, text.c_str());
  }
  s.emit(b);
  // An inner block: references to children, then values.
  b = s.block(2);
  b->level = 2;
  s.add(b, 10, 100, QV_BLOCK_REF, 5, 1);
  s.add(b, 20, 101, QV_BLOCK_REF, 6, 1);
  s.add(b, 30, 102, QV_BLOCK_REF, 7, 1);
  for (uint64_t k = 0; k < 12; k++) s.add(b, 1000 + k * k, k * 31, k % 2 ? QV_INT : QV_FLOAT);
  s.emit(b);
  // Keys stored absolute.
  b = s.block(0);
  b->flags |= QV_BLOCK_FLAG_ABSOLUTE;
  for (uint64_t k = 0; k < 10; k++) s.add(b, (k + 1) << 40, k, QV_INT);
  s.emit(b);
  // An empty leaf.
  s.emit(s.block(0));
}

// Every block of a store that the program's fz_store fills: slot blocks of
// every collection kind (absolute keys, repeated 0s and the slot indexes of
// newAt), the later blocks of node chains (keys stored as deltas, all 0),
// tree blocks with references, emptied roots.
void write_store_seeds(world_t *w, const char *dir) {
  char tmp[] = "/tmp/qv_fuzz_store_XXXXXX";
  if (mkdtemp(tmp) == nullptr) qv_fuzz::die("no temporary directory");
  const std::string path = std::string(tmp) + "/data.bin";
  MDBX_env *env = qv_store__create_env(path.c_str(), 1ull << 30, 8);
  uint32_t dbi = 0;
  if (env == nullptr || !qv_store__create_world(env, nullptr, &dbi)) qv_fuzz::die("no store");
  qv_machine_t *m = qv_machine__create(256ull << 20);
  if (m == nullptr) qv_fuzz::die("no machine");
  m->program = &w->program;
  qv_machine__reset_call(m);
  m->mode = QV_MODE_WRITE;
  if (!qv_machine__start(m, env, dbi)) qv_fuzz::die("the store does not start");
  qv_machine__reset_call(m);
  if (!qv_machine__push_call(m, qv_fuzz::function_id(&w->program, "fz_store"))) qv_fuzz::die("no fz_store");
  qv_machine__exec(m, nullptr);
  if (m->error_code != 0) {
    fprintf(stderr, "%.*s\n", (int)m->error_msg.size, (const char *)m->error_msg.data);
    qv_fuzz::die("fz_store failed");
  }
  if (!qv_machine__stop(m)) qv_fuzz::die("the store does not commit");
  qv_machine__destroy(m);

  MDBX_txn *txn = nullptr;
  MDBX_cursor *cur = nullptr;
  if (mdbx_txn_begin(env, nullptr, MDBX_TXN_RDONLY, &txn) != MDBX_SUCCESS ||
      mdbx_cursor_open(txn, dbi, &cur) != MDBX_SUCCESS)
    qv_fuzz::die("the store does not read");
  MDBX_val key, data;
  for (int rc = mdbx_cursor_get(cur, &key, &data, MDBX_FIRST); rc == MDBX_SUCCESS;
       rc = mdbx_cursor_get(cur, &key, &data, MDBX_NEXT)) {
    uint64_t id;
    memcpy(&id, key.iov_base, 8);
    if (id != 0) qv_fuzz::write_seed(dir, "store_" + std::to_string(id), data.iov_base, data.iov_len);
  }
  mdbx_cursor_close(cur);
  mdbx_txn_abort(txn);
  qv_store__close_env(env, dbi);
  std::filesystem::remove_all(tmp);
}

// A slot block, an array in slot order: keys stored absolute (any order), or
// as deltas that are all 0.
bool slot_shaped(const qv_block_t *b) {
  if (b->flags & QV_BLOCK_FLAG_ABSOLUTE) return true;
  if (b->refs != 0) return false;
  for (int32_t i = 0; i < b->entries; i++)
    if (b->payload[i].key != 0) return false;
  return b->entries > 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  world_t *w = qv_fuzz::world();
  if (const char *dir = qv_fuzz::seed_dir()) {
    write_seeds(w, dir);
    write_store_seeds(w, dir);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  world_t *w = qv_fuzz::world();
  qv_machine_t *m = w->machine;
  qv_fuzz::exact_copy_t record(data, size);
  const int64_t before = qv_fuzz::live_bytes(w);
  qv_block_t *b = load(w, record.data, record.size, nullptr);
  if (b != nullptr) {
    if (!slot_shaped(b) && !qv_block__check(b)) {
      // QV_FUZZ_BLOCK_CHECK=count: such blocks end their input and are
      // counted, so that a run can look past a fault already known.
      static const bool count_only = getenv("QV_FUZZ_BLOCK_CHECK") != nullptr &&
                                     strcmp(getenv("QV_FUZZ_BLOCK_CHECK"), "count") == 0;
      static uint64_t failed = 0;
      if (!count_only) {
        fprintf(stderr, "a loaded block fails the block check\n");
        abort();
      }
      failed++;
      if ((failed & (failed - 1)) == 0)
        fprintf(stderr, "blocks failing the block check: %llu\n", (unsigned long long)failed);
      qv_block__free(b, m);
      qv_fuzz::expect_balanced(w, before, "block");
      return 0;
    }
    qv_buffer_t *out = qv_fuzz::stream(w, 0);
    save(w, b, out);
    const uint32_t length = (uint32_t)(out->cursor - out->data);
    qv_fuzz::exact_copy_t again_bytes(out->data, length);
    uint32_t consumed = 0;
    qv_block_t *again = load(w, again_bytes.data, again_bytes.size, &consumed);
    if (again == nullptr || consumed != length) {
      fprintf(stderr, "a loaded block saves into a record that does not load whole\n");
      abort();
    }
    expect_same(b, again);
    qv_block__free(again, m);
    qv_block__free(b, m);
  }
  qv_fuzz::expect_balanced(w, before, "block");
  return 0;
}
