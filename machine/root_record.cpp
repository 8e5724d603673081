// The root record, the value of key 0: the machine's last block id and its
// four current slot block ids, the meta map, and the root object whose
// fields are the program's module variables.
#include <cstdio>
#include <cstring>

#include "foundation/meta_map.h"
#include "foundation/stored_kept.h"
#include "machine/store.h"
#include "qv/abi.h"
#include "qv/codec.h"
#include "qv/machine.h"

namespace {

constexpr uint32_t kIdsBytes = 40;

inline void put_u32(qv_buffer_t *s, uint32_t v) {
  memcpy(s->cursor, &v, 4);
  s->cursor += 4;
}
inline void put_u64(qv_buffer_t *s, uint64_t v) {
  memcpy(s->cursor, &v, 8);
  s->cursor += 8;
}

bool take(qv_buffer_t *s, void *out, uint32_t n) {
  if (qv_codec__remaining(s) < n) return false;
  memcpy(out, s->cursor, n);
  s->cursor += n;
  return true;
}

qv_store_read_t damaged(qv_machine_t *m, const char *why) {
  fprintf(stderr, "root record: damaged (%s)\n", why);
  qv_meta_map__allocate(&m->meta, 0);
  return QV_STORE_FAILED;
}

void finalize_root(qv_machine_t *m, qv_object_t *root) {
  const qv_program_type_t *t = &m->program->types.data[root->type];
  if (t->header.finalize != nullptr)
    t->header.finalize(root, m);
  else
    qv_object__finalize(root, m);
}

// A root record that cannot be written whole (a module variable the reader
// would refuse, a stream that cannot grow) is never written: the record as
// it was stays, and the call does not commit. The reason becomes the call's
// error.
int root_not_written(qv_machine_t *machine) {
  qv_store__fail_unwritten(machine, "module variables hold ");
  qv_buffer_t *t = &machine->text;
  t->size = 0;
  t->cursor = nullptr;
  return QV_ROOT_NOT_WRITTEN;
}

}  // namespace

extern "C" {

qv_store_read_t qv_store__read_root(qv_machine_t *machine, qv_block_t *root_block) {
  qv_buffer_t view{};
  qv_store_read_t st = qv_store__read(&machine->store, NULL_BLOCK, &view);
  if (st != QV_STORE_FOUND) return st;
  uint64_t ids[5];
  uint32_t n;
  if (!take(&view, ids, kIdsBytes) || !take(&view, &n, 4)) return damaged(machine, "shorter than its header");
  if (qv_codec__remaining(&view) < (uint64_t)n * 16 + 4) return damaged(machine, "meta entries cut short");
  if (!qv_meta_map__allocate(&machine->meta, n)) return damaged(machine, "out of memory for the meta map");
  for (uint32_t i = 0; i < n; i++) {
    uint64_t kv[2] = {0, 0};
    take(&view, kv, 16);
    if (kv[1] == 0) return damaged(machine, "meta entry without a value");
    if (!qv_meta_map__put(&machine->meta, kv[0], qv_meta_map__key_hash(kv[0]), kv[1]))
      return damaged(machine, "out of memory for the meta map");
  }
  uint32_t k = 0;
  take(&view, &k, 4);
  const qv_abi_t *abi = machine->program->abi;
  if (abi == nullptr || k >= abi->type_count || abi->types[k].is_enum || abi->types[k].is_native)
    return damaged(machine, "root type index outside the ABI");
  qv_slot_t s;
  s.u = 0;
  if (qv_object__load(&s, root_block, &abi->types[k], &view, machine) != QV_OBJECT || s.o == nullptr)
    return damaged(machine, qv_codec__last_error());
  if (view.cursor != view.data + view.capacity) {
    finalize_root(machine, s.o);
    return damaged(machine, "bytes after the root object");
  }
  machine->last_block_id = ids[0];
  machine->node_time_block = ids[1];
  machine->node_list_block = ids[2];
  machine->node_index_block = ids[3];
  machine->node_geo_block = ids[4];
  machine->root = s.o;
  return QV_STORE_FOUND;
}

int qv_store__write_root(qv_machine_t *machine) {
  const qv_program_t *prog = machine->program;
  qv_object_t *root = machine->root;
  const qv_program_type_t *type = &prog->types.data[root->type];
  const qv_meta_map_t *meta = &machine->meta;
  uint32_t n = 0;
  for (uint32_t i = 0; i < meta->capacity; i++)
    if (meta->entries[i].value != 0) n++;

  qv_buffer_t *t = &machine->text;
  t->size = 0;
  t->cursor = t->data;
  (void)qv_codec__save_failed();
  if (!qv_codec__reserve(t, kIdsBytes + 4 + 16 * n + 4)) return root_not_written(machine);
  put_u64(t, machine->last_block_id);
  put_u64(t, machine->node_time_block);
  put_u64(t, machine->node_list_block);
  put_u64(t, machine->node_index_block);
  put_u64(t, machine->node_geo_block);
  put_u32(t, n);
  for (uint32_t i = 0; i < meta->capacity; i++) {
    if (meta->entries[i].value == 0) continue;
    put_u64(t, meta->entries[i].key);
    put_u64(t, meta->entries[i].value);
  }
  put_u32(t, type->abi_index);
  // Objects held in any-typed variables and in Arrays or Maps that did not
  // change keep what they hold for older declarations (see stored_kept.h).
  const bool writing = qv_stored_kept__writing(true);
  if (type->header.save != nullptr)
    type->header.save(root, t, prog);
  else
    qv_object__save(root, t, prog);
  qv_stored_kept__writing(writing);
  if (qv_codec__save_failed()) return root_not_written(machine);
  int rc = qv_store__write(&machine->store, NULL_BLOCK, t->data, (size_t)(t->cursor - t->data));
  // `text` goes back to its text role.
  t->size = 0;
  t->cursor = nullptr;
  return rc;
}

}  // extern "C"
