// Blocks in the store: reading a block by id into the machine's cache, and
// writing (or removing) a dirty block, through the call's transaction.
#include <cstdio>

#include "machine/store.h"
#include "qv/cache.h"
#include "qv/codec.h"
#include "qv/machine.h"
#include "qv/memory.h"

extern "C" {

void qv_store__fail_unwritten(qv_machine_t *machine, const char *holder) {
  machine->error_code = QV_ERROR_RUNTIME_ERROR;
  machine->error_msg.size = 0;
  if (qv_codec__out_of_memory()) {
    qv_buffer__add_cstr(&machine->error_msg, "out of memory");
    return;
  }
  qv_buffer__add_cstr(&machine->error_msg, "the call's changes are not stored: ");
  qv_buffer__add_cstr(&machine->error_msg, holder);
  qv_buffer__add_cstr(&machine->error_msg, qv_codec__last_error());
}

void qv_store__fail_descent(qv_sbi_cursor_t *cursor) {
  cursor->status = QV_SBI_STATUS_LOAD_FAILED;
  // The call cannot go on as if the walk had ended there: the machine halts
  // with the error of a block that cannot be read, whatever reads the
  // cursor's outcome.
  qv_machine_t *m = cursor->machine;
  if (m != nullptr && m->halted == 0) {
    if (m->error_code == QV_ERROR_NONE) qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, QV_STORE_UNREADABLE_BLOCK);
    m->halted = 1;
  }
  if (cursor->depth > 0) cursor->depth--;
  while (cursor->depth > 0) {
    cursor->depth--;
    qv_block_t *b = cursor->stack[cursor->depth];
    cursor->stack[cursor->depth] = nullptr;
    if (b == nullptr || b->id == 0) continue;
    if (b->refcount == 0) {
      qv_object__broken_count(cursor->machine, "inconsistency error (qv_cache__release)\n",
                              "release of an unpinned block", nullptr);
      continue;
    }
    if (--b->refcount == 0) cursor->ops->lru_add(cursor, b);
  }
  cursor->need_load = 0;
}

qv_store_read_t qv_store__fetch(qv_store_t *store, qv_machine_t *machine, uint64_t id, qv_block_t **out) {
  *out = nullptr;
  qv_buffer_t view{};
  qv_store_read_t st = qv_store__read(store, id, &view);
  if (st != QV_STORE_FOUND) return st;
  const int64_t before = qv_tls_malloc_counter;
  qv_block_t *b = qv_block__load(&view, machine, id);
  if (b == nullptr) return QV_STORE_FAILED;
  const int64_t taken = qv_tls_malloc_counter - before;
  if (view.cursor != view.data + view.capacity) {
    fprintf(stderr, "block %lu: damaged record (%lu bytes after its end)\n", (unsigned long)id,
            (unsigned long)(view.data + view.capacity - view.cursor));
    qv_block__free(b, machine);
    return QV_STORE_FAILED;
  }
  b->refcount = 1;
  qv_cache__count_objects(b, taken > 0 ? (uint64_t)taken : 0);
  if (!qv_cache_map__put(&machine->cache, b)) {
    qv_block__free(b, machine);
    if (machine->error_code == QV_ERROR_NONE) qv_machine__error(machine, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return QV_STORE_NO_MEMORY;
  }
  machine->cache.loads++;
  *out = b;
  return QV_STORE_FOUND;
}

qv_block_t *qv_store__get(qv_store_t *store, qv_sbi_cursor_t *cursor, uint64_t id) {
  qv_block_t *b = nullptr;
  if (store->read_txn == nullptr || qv_store__fetch(store, cursor->machine, id, &b) != QV_STORE_FOUND) {
    qv_store__fail_descent(cursor);
    return nullptr;
  }
  return b;
}

bool qv_store__put(qv_store_t *store, qv_block_t *block, qv_sbi_cursor_t *cursor) {
  if (store->write_txn == nullptr) return false;
  qv_buffer_t *buf = &cursor->machine->block_buf;
  buf->size = 0;
  buf->cursor = buf->data;
  int rc;
  if (block->flags & QV_BLOCK_FLAG_DELETED) {
    rc = qv_store__delete(store, block->id);
  } else {
    (void)qv_codec__save_failed();
    qv_block__save(block, buf, cursor);
    if (qv_codec__save_failed()) {
      // A value the reader would refuse (nested too deeply) is never written,
      // nor a record whose stream could not grow: the block stays dirty and
      // the store as it was.
      qv_store__fail_unwritten(cursor->machine, "a collection holds ");
      return false;
    }
    rc = qv_store__write(store, block->id, buf->data, (size_t)(buf->cursor - buf->data));
  }
  qv_cache__forget_record(&cursor->machine->cache, block->id);
  // A refused write leaves the block dirty; libmdbx has spoiled the
  // transaction, so the call cannot commit and the caller must know.
  if (rc != 0) return false;
  cursor->machine->cache.writes++;
  block->flags &= (uint8_t)~QV_BLOCK_FLAG_DIRTY;
  return true;
}

}  // extern "C"
