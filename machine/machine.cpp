// The machine record and its lifecycle: create, init, clear and destroy give
// and take its memory; start and stop open the store transaction and the
// root object before a call and write, commit and close them after it.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "machine/interpreter.h"
#include "machine/store.h"
#include "qv/block.h"
#include "qv/cache.h"
#include "qv/codec.h"
#include "qv/error.h"
#include "qv/render.h"
#include "qv/store.h"

namespace {

// Bytes of error message a machine holds room for from its start.
constexpr uint32_t kMessageRoom = 256;

constexpr uint64_t kRootBlockId = 0xffffffffffffffffull;
constexpr char kRootTypeName[] = "$$$root";
// The cache's committed state when the store could not tell its own: equal
// to no state, so that the next start empties the cache.
constexpr uint64_t kUnknownState = 0xffffffffffffffffull;

void free_buffer(qv_buffer_t *b) {
  if (b->data != nullptr) qv_free_tls(b->data, b->capacity);
  *b = qv_buffer_t{};
}

// Gives back the arrays that init allocated (those that exist).
void free_arrays(qv_machine_t *m) {
  if (m->stack.data != nullptr) qv_free_tls(m->stack.data, (size_t)m->stack.capacity * sizeof(qv_slot_t));
  if (m->stack.types != nullptr) qv_free_tls(m->stack.types, m->stack.capacity);
  m->stack.data = nullptr;
  m->stack.types = nullptr;
  m->stack.capacity = 0;
  m->stack.size = 0;
  if (m->frames.data != nullptr)
    qv_free_tls(m->frames.data, (size_t)(m->frames.end - m->frames.data) * sizeof(qv_frame_t));
  m->frames.data = m->frames.end = m->frames.cur = nullptr;
  if (m->scratch != nullptr) qv_free_tls(m->scratch, QV_MACHINE_SCRATCH_BYTES);
  m->scratch = nullptr;
}

// The root type: "$$$root" among the types of no module; 0 when absent.
uint32_t root_type(const qv_program_t *prog) {
  uint32_t name = qv_program__resolve_symbol(prog, kRootTypeName, sizeof kRootTypeName - 1);
  return name == 0 ? 0 : qv_program__resolve_anonymous_type(prog, name);
}

void finalize_object(qv_machine_t *m, qv_object_t *obj) {
  const qv_program_type_t *t = &m->program->types.data[obj->type];
  if (t->header.finalize != nullptr)
    t->header.finalize(obj, m);
  else
    qv_object__finalize(obj, m);
}

// Gives back the root object and the block that owns it.
void release_root(qv_machine_t *m) {
  if (m->root == nullptr) return;
  qv_block_t *block = m->root->owner;
  m->root->refcount = 0;
  finalize_object(m, m->root);
  m->root = nullptr;
  if (block != nullptr) qv_block__free(block, m);
}

// The objects of a block that is still pinned at stop, with the graphs
// below them that are referenced from outside.
void dump_pinned(qv_machine_t *m, qv_block_t *b) {
  if ((b->flags & QV_BLOCK_FLAG_OBJECTS) == 0) return;
  const qv_program_t *prog = m->program;
  for (uint32_t i = 0; i < b->entries; i++) {
    const qv_sbi_entry_t *e = &b->payload[i];
    if (e->tag != QV_OBJECT || e->value == 0) continue;
    qv_object_t *obj = reinterpret_cast<qv_object_t *>(e->value);
    if (obj->refcount == 0 || obj->owner == b) continue;
    m->text.size = 0;
    qv_buffer__add_custom(&m->text, e->value, QV_OBJECT, '.', 0, prog);
    fprintf(stderr, "%d elm top: %.*s %d\n", 0, (int)m->text.size, (const char *)m->text.data,
            qv_object__owned_by_program(obj) ? 1 : 0);
    qv_machine__debug_object(obj, m, 1);
  }
  m->text.size = 0;
}

// A block still pinned when the call stops.
void report_pinned(qv_machine_t *m, qv_block_t *b) {
  dump_pinned(m, b);
  fprintf(stderr, "destroying stack page during stop phase %u\n", b->refcount);
}

// The walk that looks for objects of stored graphs below a new value: it
// goes through new objects only (a stored object ends it, found), as deep as
// the value format goes, and gives up (as if it had found one) after
// kFindBudget objects, which only a value reached many times over takes.
constexpr uint32_t kFindBudget = 1u << 16;
struct find_stored_t {
  uint32_t depth;
  uint32_t visits;
  bool found;
};
thread_local find_stored_t t_find;

bool holds_stored(qv_object_t *o, const qv_machine_t *m);

bool find_stored_callback(qv_object_t *parent, qv_slot_t child, qv_type_t tag, const qv_machine_t *m) {
  (void)parent;
  if (tag != QV_OBJECT || child.u == 0) return true;
  qv_object_t *c = reinterpret_cast<qv_object_t *>(child.u);
  if (qv_object__owned_by_program(c)) return true;
  if (c->owner != nullptr || ++t_find.visits > kFindBudget) {
    t_find.found = true;
    return false;
  }
  return !holds_stored(c, m);
}

bool holds_stored(qv_object_t *o, const qv_machine_t *m) {
  const qv_program_t *prog = m->program;
  if (t_find.found || t_find.depth >= QV_CODEC_MAX_DEPTH || o->type >= prog->types.size) return t_find.found;
  qv_object_type_foreach_slots_t *walk = prog->types.data[o->type].header.foreach_slots;
  if (walk == nullptr) return false;
  t_find.depth++;
  walk(o, find_stored_callback, nullptr, m);
  t_find.depth--;
  return t_find.found;
}

// A result that belongs to a stored graph (the root's or a cached block's)
// would pin its block through the writes of stop and dangle once the root is
// released; so would a new value that holds objects of such a graph (a
// stored Array put into a new one). Either is replaced by a copy of its own.
// The callers that render the result before stop leave nothing to do here.
void detach_result(qv_machine_t *m) {
  if (m->result_type != QV_OBJECT || m->result == 0) return;
  qv_object_t *o = reinterpret_cast<qv_object_t *>(m->result);
  if (qv_object__owned_by_program(o)) return;
  if (!qv_object__owned_by_block(o)) {
    t_find = find_stored_t{0, 0, false};
    if (!holds_stored(o, m)) return;
  }
  uint32_t code = m->error_code;
  uint32_t msg = m->error_msg.size;
  qv_object_t *copy = qv_object__deep_clone_object(o, m);
  m->error_code = code;
  m->error_msg.size = msg;
  qv_object__un_mark(o, m);
  m->result = reinterpret_cast<uint64_t>(copy);
  m->result_type = copy != nullptr ? QV_OBJECT : QV_NULL;
}

}  // namespace

extern "C" {

bool qv_machine__init(qv_machine_t *m, uint64_t memory_limit) {
  if (!qv_cache__create(&m->cache, memory_limit)) return false;
  m->cache.floor = QV_MACHINE_CACHE_FLOOR;
  m->frames.cur = nullptr;
  m->error_code = QV_ERROR_NONE;
  m->result_type = QV_NULL;
  m->time = QV_TIME_LATEST;
  m->try_depth = 0;
  m->try_pc = 0;
  m->out_fd = STDOUT_FILENO;
  m->out_lock = nullptr;
  m->task_index = -1;
  m->open_store = nullptr;
  m->store_failed = 0;
  m->stack.capacity = QV_MACHINE_STACK_INITIAL;
  m->stack.size = 0;
  m->stack.data = static_cast<qv_slot_t *>(qv_malloc_tls(QV_MACHINE_STACK_INITIAL * sizeof(qv_slot_t)));
  m->stack.types = static_cast<qv_type_t *>(qv_malloc_tls(QV_MACHINE_STACK_INITIAL));
  m->scratch = static_cast<uint8_t *>(qv_malloc_tls(QV_MACHINE_SCRATCH_BYTES));
  size_t frame_bytes = QV_MACHINE_FRAMES_INITIAL * sizeof(qv_frame_t);
  m->frames.data = static_cast<qv_frame_t *>(qv_malloc_tls(frame_bytes));
  m->frames.end = m->frames.data == nullptr ? nullptr : m->frames.data + QV_MACHINE_FRAMES_INITIAL;
  m->spare_error = qv_core_error__create_spare();
  // Room for the message of an error taken now, while memory is there: the
  // first error of a machine may be that memory ran out, and its message
  // must not need a block then.
  const bool msg_room = qv_buffer__try_prepare(&m->error_msg, kMessageRoom);
  if (m->stack.data == nullptr || m->stack.types == nullptr || m->scratch == nullptr || m->frames.data == nullptr ||
      m->spare_error == nullptr || !msg_room) {
    free_arrays(m);
    free_buffer(&m->error_msg);
    qv_core_error__free_spare(m->spare_error);
    m->spare_error = nullptr;
    qv_cache__destroy(&m->cache, &m->cursors.items[0], 1);
    return false;
  }
  memset(m->frames.data, 0, frame_bytes);
  for (uint32_t i = 0; i < QV_MACHINE_CURSORS; i++) {
    qv_sbi_cursor_t *c = &m->cursors.items[i];
    c->ops = &qv_cache_block_ops;
    c->machine = m;
    c->scratch = reinterpret_cast<qv_sbi_entry_t *>(m->scratch);
  }
  m->cursors.cur = m->cursors.items - 1;
  m->cursors.last = m->cursors.items + (QV_MACHINE_CURSORS - 1);
  m->loops.cur = m->loops.items - 1;
  m->loops.last = m->loops.items + (QV_MACHINE_LOOPS - 1);
  return true;
}

qv_machine_t *qv_machine__create(uint64_t memory_limit) {
  qv_machine_t *m = static_cast<qv_machine_t *>(qv_malloc_tls(sizeof(qv_machine_t)));
  if (m == nullptr) return nullptr;
  memset(m, 0, sizeof *m);
  if (!qv_machine__init(m, memory_limit)) {
    qv_free_tls(m, sizeof *m);
    return nullptr;
  }
  return m;
}

void qv_machine__clear(qv_machine_t *m) {
  free_buffer(&m->out);
  qv_vm__release(m, m->result, m->result_type);
  m->result = 0;
  m->result_type = QV_NULL;
  // Whatever a call left behind goes before the blocks that own it.
  qv_vm__drop_to(m, 0);
  qv_vm__loops_pop_to(m, 0);
  while (m->cursors.cur >= m->cursors.items) qv_vm__cursor_pop(m);
  release_root(m);
  if (m->cache.lru_head != nullptr) qv_cache__destroy(&m->cache, &m->cursors.items[0], m->error_code);
  free_buffer(&m->block_buf);
  free_arrays(m);
  for (uint32_t i = 0; i < QV_MACHINE_FRAGS; i++) free_buffer(&m->frags[i]);
  free_buffer(&m->text);
  free_buffer(&m->error_msg);
  free_buffer(&m->spawn_buf);
  qv_meta_map__destroy(&m->meta);
  qv_core_error__free_spare(m->spare_error);
  m->spare_error = nullptr;
}

void qv_machine__destroy(qv_machine_t *m) {
  if (m == nullptr) return;
  qv_machine__clear(m);
  qv_free_tls(m, sizeof *m);
}

void qv_machine__reset_call(qv_machine_t *m) {
  qv_vm__drop_to(m, 0);
  qv_vm__loops_pop_to(m, 0);
  while (m->cursors.cur >= m->cursors.items) qv_vm__cursor_pop(m);
  qv_vm__release(m, m->result, m->result_type);
  m->result = 0;
  m->result_type = QV_NULL;
  m->try_depth = 0;
  m->try_pc = 0;
  m->error_code = QV_ERROR_NONE;
  m->error_msg.size = 0;
  m->halted = 0;
  m->unref_state = 0;
  m->time = QV_TIME_LATEST;
  m->frames.cur = nullptr;
  m->cursors.cur = m->cursors.items - 1;
  m->loops.cur = m->loops.items - 1;
  for (uint32_t i = 0; i < QV_MACHINE_FRAGS; i++) m->frags[i].size = 0;
  if (m->spare_error == nullptr) m->spare_error = qv_core_error__create_spare();
}

bool qv_machine__start(qv_machine_t *m, struct MDBX_env *env, uint32_t dbi) {
  m->spawn_buf.size = 0;
  m->spawn_buf.cursor = m->spawn_buf.data;
  if (m->mode == QV_MODE_COPY_ON_WRITE || m->mode == QV_MODE_VOLATILE) return false;
  if (!qv_store__begin(&m->store, env, dbi, m->mode == QV_MODE_WRITE)) return false;
  m->cache.writes_at_start = m->cache.writes;
  const qv_program_t *prog = m->program;
  uint32_t type_id = root_type(prog);
  if (type_id == 0) {
    qv_store__abort(&m->store);
    return false;
  }
  // A root object left by a stop that never ran goes first.
  release_root(m);
  // The cached blocks belong to the committed state the cache was filled
  // from; a transaction that reads another (a commit came in between, made
  // by any thread or process) must not see them beside its own root record.
  // A machine that never began a transaction has nothing of any state.
  const uint64_t state = m->store.snapshot != 0 ? m->store.snapshot : kUnknownState;
  if (state != m->world_version || state == kUnknownState) {
    if (m->world_version != 0 && m->cache.used != 0) qv_cache__empty(&m->cache, m);
    m->world_version = state;
  }
  qv_block_t *block = qv_block__new(0);
  if (block == nullptr) {
    qv_store__abort(&m->store);
    return false;
  }
  block->level = 1;
  block->refcount = 1;
  block->id = kRootBlockId;
  block->flags |= QV_BLOCK_FLAG_DIRTY;
  switch (qv_store__read_root(m, block)) {
    case QV_STORE_FOUND:
      m->root->owner = block;
      break;
    case QV_STORE_MISSING: {
      m->last_block_id = 0;
      m->node_time_block = 0;
      m->node_list_block = 0;
      m->node_index_block = 0;
      m->node_geo_block = 0;
      qv_object_t *root = qv_object__create_by_type_id(prog, type_id);
      if (root == nullptr) {
        qv_block__free(block, m);
        qv_store__abort(&m->store);
        return false;
      }
      root->owner = block;
      m->root = root;
      break;
    }
    default:
      // A damaged root record: the call must not run on it.
      qv_block__free(block, m);
      qv_meta_map__destroy(&m->meta);
      qv_store__abort(&m->store);
      return false;
  }
  block->flags &= (uint8_t)~QV_BLOCK_FLAG_DIRTY;
  return true;
}

bool qv_machine__open_deferred_store(qv_machine_t *m) {
  bool (*open)(qv_machine_t *) = m->open_store;
  if (open == nullptr) return m->store_failed == 0;
  m->open_store = nullptr;  // once, whatever the outcome
  if (open(m)) return true;
  m->store_failed = 1;
  m->halted = 1;
  qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "the store could not be opened");
  return false;
}

bool qv_machine__stop(qv_machine_t *m) {
  // A caller that has not checked its call without @write yet: the change
  // becomes the call's error here, before anything is written.
  if (m->frames.data != nullptr) qv_machine__check_read_only(m, m->frames.data[0].function);
  detach_result(m);
  qv_vm__drop_to(m, 0);
  qv_vm__loops_pop_to(m, 0);
  while (m->cursors.cur >= m->cursors.items) qv_vm__cursor_pop(m);

  bool ok = true;
  bool failed_call = m->error_code != QV_ERROR_NONE;
  if (m->cache.used != 0 && !failed_call) {
    // The dirty idle blocks go in id order, so that the store appends to
    // its tree; blocks still pinned are reported and left alone.
    qv_block_t *b = nullptr;
    if (!qv_cache__flush_reporting(m, &b, report_pinned)) {
      // The call's error says that its changes are not stored, for its
      // caller to report once: a block whose values could not be saved has
      // made that cause the error already; a put the store refused (a full
      // store, which the store has reported) gets the message that the
      // cache's autosync gives. The values themselves are the user's data:
      // nothing of them is shown.
      if (m->error_code == QV_ERROR_NONE) {
        qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR,
                    "the call's changes are not stored: a changed block could not be written to the store");
      }
      ok = false;
    }
  }

  int root_error = 0;
  if (m->root != nullptr) {
    qv_block_t *root_block = m->root->owner;
    if (ok && !failed_call && root_block != nullptr && (root_block->flags & QV_BLOCK_FLAG_DIRTY) != 0) {
      root_error = qv_store__write_root(m);
      if (root_error != 0) {
        if (root_error != QV_ROOT_NOT_WRITTEN) fprintf(stderr, "unmanaged error root\n");
        ok = false;  // the call's changes are not committed
      }
    }
  }
  // The root goes in every case, also after a failed put.
  release_root(m);
  qv_meta_map__destroy(&m->meta);

  // Nothing of a call whose changes are not stored may stay behind in the
  // cache: blocks it dirtied are dropped, and so is every block once it
  // wrote some (a block written, evicted and read again is clean but holds
  // what the store gives up), so that the next call reads the store as it
  // is.
  bool stored = ok && !failed_call;
  if (!stored && (m->cache.writes != m->cache.writes_at_start || qv_cache__any_dirty(&m->cache)))
    qv_cache__empty(&m->cache, m);

  if (m->open_store != nullptr || m->store_failed != 0) {
    // No transaction was begun: the call never used the store, or its
    // store could not be opened.
    m->open_store = nullptr;
    return ok && m->store_failed == 0;
  }
  switch (m->mode) {
    case QV_MODE_WRITE:
      if (!ok) {
        qv_store__abort(&m->store);
        return false;
      }
      if (failed_call) {
        // A failed call commits nothing, not even the blocks that autosync
        // wrote while it ran.
        qv_store__abort(&m->store);
        return true;
      }
      if (!qv_store__commit(&m->store)) {
        qv_cache__empty(&m->cache, m);
        return false;
      }
      // The cache holds the state this commit made.
      m->world_version = m->store.snapshot != 0 ? m->store.snapshot : kUnknownState;
      return true;
    case QV_MODE_COPY_ON_WRITE:
    case QV_MODE_VOLATILE:
      return false;
    default:
      qv_store__abort(&m->store);
      if (root_error != 0) {
        fprintf(stderr, "error: (%d) %s\n", root_error, qv_store__strerror(root_error));
        fprintf(stderr, "unmanaged error sync\n");
        return false;
      }
      return ok;
  }
}

bool qv_machine__begin_group(qv_machine_t *m, struct MDBX_env *env) {
  return qv_store__begin_group(&m->store, env);
}

bool qv_machine__end_group(qv_machine_t *m, bool commit) {
  const bool changed = m->store.group_changes != 0;
  if (qv_store__end_group(&m->store, commit)) {
    // The cache holds the state the group made (or, without changes, the
    // one it began from).
    if (commit && changed) m->world_version = m->store.snapshot != 0 ? m->store.snapshot : kUnknownState;
    else if (!commit && changed) qv_cache__empty(&m->cache, m);
    return commit || !changed;
  }
  qv_cache__empty(&m->cache, m);
  m->world_version = kUnknownState;
  return false;
}

void qv_machine__debug_object(qv_object_t *object, qv_machine_t *m, uint32_t depth) {
  const qv_program_t *prog = m->program;
  if (object == nullptr || object->type == 0 || object->type >= prog->types.size) return;
  const qv_program_type_t *t = &prog->types.data[object->type];
  if (t->is_native || depth > 64) return;
  for (uint32_t i = 0; i < t->fields.table.size; i++) {
    qv_type_t tag = 0;
    uint64_t v = qv_object__get_offset(object, i, &tag, prog);
    if (tag != QV_OBJECT || v == 0) continue;
    qv_object_t *child = reinterpret_cast<qv_object_t *>(v);
    if (child->refcount != 0 && !qv_object__owned_by_program(child)) {
      m->text.size = 0;
      qv_buffer__add_custom(&m->text, v, QV_OBJECT, '.', 0, prog);
      fprintf(stderr, "%u elm: %.*s %d\n", depth, (int)m->text.size, (const char *)m->text.data, 0);
      m->text.size = 0;
    }
    qv_machine__debug_object(child, m, depth + 1);
  }
}

}  // extern "C"
