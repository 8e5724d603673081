// Slots of the persistent collections and the tree operations their natives
// run from a pinned root.
#include "collections/collection.h"

#include "machine/slot_kind.h"
#include "machine/sorted_block.h"
#include "qv/cache.h"
#include "qv/core_types.h"

const qv_coll_kind_t qv_coll_kind_time = {QV_NODE_TIME, QV_BLOCK_TYPE_NODE_TIME, true};
const qv_coll_kind_t qv_coll_kind_list = {QV_NODE_LIST, QV_BLOCK_TYPE_NODE_LIST, false};
const qv_coll_kind_t qv_coll_kind_geo = {QV_NODE_GEO, QV_BLOCK_TYPE_NODE_GEO, false};
const qv_coll_kind_t qv_coll_kind_index = {QV_NODE_INDEX, QV_BLOCK_TYPE_NODE_INDEX, false};

const char qv_coll__bad_handle[] = "the node handle names no collection of its kind";

namespace {

inline qv_object_t *object_of(const qv_sbi_entry_t &e) {
  return e.tag == QV_OBJECT && e.value != 0 ? reinterpret_cast<qv_object_t *>(e.value) : nullptr;
}

// Blocks read from the store carry no block type (0): their kind is then
// judged by their shape and by the tags of their slots.
inline bool slot_block_of(const qv_block_t *b, uint32_t type) {
  return b->block_type == type || (b->block_type == QV_BLOCK_TYPE_NONE && b->level == 1 && b->refs == 0);
}

// Ends the walks of the collection `handle` in progress (loops whose body
// empties the collection): their cursors let go of the blocks they pin,
// which no longer belong to it, so that their next step finds nothing more.
// A sampled walk goes on to its last sample key with nothing on either side,
// as over an empty collection.
void end_walks(qv_machine_t *m, uint64_t handle) {
  for (qv_sbi_cursor_t *c = m->cursors.items; c <= m->cursors.cur; c++) {
    const bool sampled = c->dispatch == qv_sbi_foreach_sample_dispatch;
    const bool walk = sampled || c->dispatch == qv_sbi_foreach_dispatch || c->dispatch == qv_sbi_foreach_skip_dispatch;
    if (!walk || c->root_handle != handle || c->depth == 0) continue;
    if (sampled) qv_sbi_cursor__release_held(c);
    qv_sbi_cursor__release_stack(c);
    c->need_load = 0;
    if (sampled && !c->inline_slot) {
      qv_sbi_op_sample_t &s = c->op.sample;
      s.from = s.target;
      if (s.state != 5) s.state = 0;
      c->inline_slot = 1;
    }
  }
}

// Takes a cursor for an operation on a pinned root; without one the root's
// pin is given back and the error set.
qv_sbi_cursor_t *cursor_for(qv_machine_t *m, qv_block_t *root) {
  qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
  if (c == nullptr) {
    qv_cache__release(m, root);
    qv_coll__fail_no_cursor(m);
  }
  return c;
}

// Runs the cursor's dispatch to its result or end. False when a load stays
// pending: the machine halts (a store of this system loads at once, so
// this is a damaged store). A block that could not be read has halted the
// machine with its error already, and the cursor's status tells the caller.
bool run(qv_machine_t *m, qv_sbi_cursor_t *c) {
  c->dispatch(c);
  if (c->need_load) {
    m->halted = 1;
    return false;
  }
  return true;
}

// Pins the slot block of a handle and checks the slot; null with the error
// set.
qv_block_t *open_slot(qv_machine_t *m, uint64_t handle, const qv_coll_kind_t &kind, uint32_t *index) {
  if (!qv_machine_load(m, handle >> 12)) return nullptr;
  qv_block_t *b = m->loaded_block;
  if (b == nullptr) {
    qv_coll__fail(m, QV_ERROR_UNRESOLVED_REF);
    return nullptr;
  }
  *index = (uint32_t)(handle & 0xfff);
  if (!qv_slot__names_collection(m, b, *index, kind.handle_tag)) {
    qv_cache__release(m, b);
    qv_coll__fail(m, QV_ERROR_UNRESOLVED_REF, qv_coll__bad_handle);
    return nullptr;
  }
  return b;
}

// Pins a view's root once more, for an operation that gives one pin back.
inline void pin_again(qv_block_t *root) { root->refcount++; }

}  // namespace

qv_coll_state_t qv_coll__open(qv_machine_t *m, uint64_t handle, const qv_coll_kind_t &kind, bool keep_slots,
                              qv_coll_view_t *view) {
  *view = qv_coll_view_t{};
  view->handle = handle;
  // A cached slot block is read without a pin; one that must come from the
  // store arrives pinned.
  uint32_t index = (uint32_t)(handle & 0xfff);
  qv_block_t *b = qv_cache__peek(&m->cache, handle >> 12);
  bool pinned = false;
  if (b == nullptr) {
    b = open_slot(m, handle, kind, &index);
    if (b == nullptr) return QV_COLL_FAILED;
    pinned = true;
  } else if (!qv_slot__names_collection(m, b, index, kind.handle_tag)) {
    qv_coll__fail(m, QV_ERROR_UNRESOLVED_REF, qv_coll__bad_handle);
    return QV_COLL_FAILED;
  }
  const qv_sbi_entry_t slot = b->payload[index];
  view->index = index;
  if (slot.tag == QV_OBJECT || (keep_slots && slot.tag == QV_ANY)) {
    if (!pinned) qv_cache__pin(&m->cache, b);
    view->slots = b;
    return slot.tag == QV_OBJECT ? QV_COLL_SINGLE : QV_COLL_EMPTY;
  }
  if (pinned) qv_cache__release(m, b);
  if (slot.tag == QV_ANY) return QV_COLL_EMPTY;
  if (!qv_machine_load(m, slot.value)) return QV_COLL_FAILED;
  qv_block_t *root = m->loaded_block;
  if (root->block_type != kind.tree_type && root->block_type != QV_BLOCK_TYPE_NONE) {
    qv_cache__release(m, root);
    qv_coll__fail(m, QV_ERROR_UNRESOLVED_REF, qv_coll__bad_handle);
    return QV_COLL_FAILED;
  }
  view->root = root;
  return QV_COLL_TREE;
}

void qv_coll__close(qv_machine_t *m, qv_coll_view_t *view) {
  if (view->root != nullptr) qv_cache__release(m, view->root);
  if (view->slots != nullptr) qv_cache__release(m, view->slots);
  view->root = nullptr;
  view->slots = nullptr;
}

qv_block_t *qv_coll__slot_block(qv_machine_t *m, uint64_t *current, uint32_t block_type, uint8_t size_class) {
  // *current is one of the root record's slot block ids.
  if (!qv_machine__need_store(m)) return nullptr;
  qv_block_t *b = nullptr;
  if (*current != 0) {
    if (!qv_machine_load(m, *current)) return nullptr;
    b = m->loaded_block;
    if (b->block_type == QV_BLOCK_TYPE_NONE && slot_block_of(b, block_type)) b->block_type = block_type;
    if (b->block_type != block_type) {
      // Not a slot block of this kind: slots go into a new one.
      qv_cache__release(m, b);
      b = nullptr;
    } else if (b->entries >= QV_BLOCK_CAPACITY(b->size_class)) {
      size_class = b->size_class;
      qv_cache__release(m, b);
      b = nullptr;
    }
  }
  if (b == nullptr) {
    b = qv_cache__new_block(&m->cache, size_class, block_type, m);
    if (b == nullptr) {
      qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return nullptr;
    }
    b->flags |= QV_BLOCK_FLAG_ABSOLUTE | QV_BLOCK_FLAG_DIRTY;
    *current = b->id;
  }
  m->loaded_block = b;
  return b;
}

void qv_coll__new(qv_machine_t *m, uint64_t *current, uint32_t handle_tag) {
  qv_block_t *b = qv_coll__slot_block(m, current, QV_BLOCK_TYPE_COLLECTION_SLOTS, QV_BLOCK_CLASS_MAX);
  if (b == nullptr) return;
  uint32_t index = b->entries;
  qv_sbi_entry_t &slot = b->payload[index];
  slot = qv_sbi_entry_t{};
  slot.key = qv_slot__kind_key(handle_tag);
  slot.tag = QV_ANY;
  b->flags |= QV_BLOCK_FLAG_DIRTY;
  b->count++;
  qv_machine__set_result(m, b->id << 12 | index, handle_tag);
  b->entries++;
  qv_cache__release(m, b);
}

bool qv_coll__resolve(qv_machine_t *m, qv_block_t *root, uint64_t key, qv_sbi_entry_t *out) {
  qv_sbi_cursor_t *c = cursor_for(m, root);
  if (c == nullptr) return false;
  qv_sbi__resolve(c, root, key);
  qv_cache__release(m, root);
  bool ok = run(m, c);
  uint32_t status = c->status;
  *out = c->op.resolve.result;
  bool done = c->done != 0;
  qv_coll__hold(*out);
  qv_sbi_cursor__give(m);
  if (!ok || status != QV_SBI_STATUS_OK || !done) {
    qv_coll__drop(m, *out);
    *out = qv_sbi_entry_t{};
    if (ok) qv_coll__fail(m, QV_ERROR_WRONG_STATE);
    return false;
  }
  return true;
}

bool qv_coll__size(qv_machine_t *m, qv_block_t *root, uint64_t a, uint64_t b, uint64_t *count) {
  qv_sbi_cursor_t *c = cursor_for(m, root);
  if (c == nullptr) return false;
  qv_sbi__size(c, root, a, b);
  qv_cache__release(m, root);
  bool ok = run(m, c);
  uint32_t status = c->status;
  *count = c->op.size.count;
  qv_sbi_cursor__give(m);
  if (!ok) return false;
  if (status != QV_SBI_STATUS_OK) {
    qv_coll__fail(m, QV_ERROR_WRONG_STATE);
    return false;
  }
  return true;
}

bool qv_coll__remove(qv_machine_t *m, qv_block_t *root, uint64_t key, qv_sbi_entry_hook_t *hook, uint32_t *status) {
  qv_sbi_cursor_t *c = cursor_for(m, root);
  if (c == nullptr) return false;
  qv_sbi__remove(c, root, key);
  c->op.remove.on_remove = hook;
  qv_cache__release(m, root);
  bool ok = run(m, c);
  *status = c->status;
  qv_sbi_cursor__give(m);
  if (!ok) return false;
  if (*status != QV_SBI_STATUS_OK && *status != QV_SBI_STATUS_NOT_FOUND) {
    qv_coll__fail(m, QV_ERROR_WRONG_STATE);
    return false;
  }
  return true;
}

bool qv_coll__first(qv_machine_t *m, qv_block_t *root, qv_sbi_entry_t *out) {
  *out = qv_sbi_entry_t{};
  qv_block_t *b = root;
  for (uint32_t depth = 0;; depth++) {
    if (b->entries == 0) break;
    if (b->refs == 0) {
      *out = b->payload[b->min_index];
      break;
    }
    uint64_t child = b->payload[0].value;
    qv_cache__release(m, b);
    if (depth >= QV_SBI_MAX_DEPTH || !qv_machine_load(m, child)) {
      if (m->error_code == QV_ERROR_NONE) qv_coll__fail(m, QV_ERROR_WRONG_STATE);
      return false;
    }
    b = m->loaded_block;
  }
  qv_coll__hold(*out);
  qv_cache__release(m, b);
  return true;
}

bool qv_coll__last_key(qv_machine_t *m, qv_block_t *root, bool *found, uint64_t *key) {
  *found = false;
  qv_block_t *b = root;
  for (uint32_t depth = 0;; depth++) {
    if (b->entries > b->refs) {
      *found = true;
      *key = b->payload[b->max_index].key;
      break;
    }
    if (b->refs == 0) break;
    uint64_t child = b->payload[b->refs - 1].value;
    if (b != root) qv_cache__release(m, b);
    if (depth >= QV_SBI_MAX_DEPTH || !qv_machine_load(m, child)) {
      if (m->error_code == QV_ERROR_NONE) qv_coll__fail(m, QV_ERROR_WRONG_STATE);
      return false;
    }
    b = m->loaded_block;
  }
  if (b != root) qv_cache__release(m, b);
  return true;
}

bool qv_coll__key_span(qv_machine_t *m, const qv_coll_view_t *view, qv_coll_state_t state, bool *found,
                       uint64_t *first, uint64_t *last) {
  *found = false;
  if (state == QV_COLL_SINGLE) {
    qv_type_t tag = 0;
    const auto *one = reinterpret_cast<const qv_object_t *>(qv_coll__slot(view)->value);
    *first = *last = qv_object__get_offset(one, 0, &tag, m->program) + (1ull << 63);
    *found = true;
    return true;
  }
  if (state != QV_COLL_TREE || view->root->entries == 0) return true;
  *first = qv_block__first(view->root);
  return qv_coll__last_key(m, view->root, found, last);
}

namespace {

// Names the tree's new root in the collection's slot: in the slot block the
// view pins, else in the slot block pinned again for the write. False with
// the error set when that block cannot be had.
bool write_root(qv_machine_t *m, const qv_coll_view_t *view, uint64_t root) {
  qv_block_t *b = view->slots;
  if (b == nullptr) {
    if (!qv_machine_load(m, view->handle >> 12)) return false;
    b = m->loaded_block;
  }
  qv_sbi_entry_t &slot = b->payload[view->index];
  slot.value = root;
  slot.tag = QV_BLOCK_REF;
  b->flags |= QV_BLOCK_FLAG_DIRTY;
  if (b != view->slots) qv_cache__release(m, b);
  return true;
}

// The most blocks an append walks through without a cursor; deeper trees
// take the tree insert.
constexpr uint32_t kAppendDepth = 32;

}  // namespace

bool qv_coll__insert(qv_machine_t *m, qv_coll_view_t *view, const qv_coll_kind_t &kind, uint64_t key,
                     uint64_t value, uint32_t tag, qv_sbi_entry_hook_t *on_equal, qv_coll_grow_t grow,
                     uint32_t *status) {
  bool done = false;
  if (!qv_coll__admit(m, view, key, value, tag, status, &done)) return false;
  if (done) return true;
  if (qv_coll__append_to_root(m, view, key, value, tag)) {
    *status = QV_SBI_STATUS_OK;
    return true;
  }
  qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
  if (c == nullptr) {
    qv_coll__close(m, view);
    qv_coll__fail_no_cursor(m);
    return false;
  }
  qv_block_t *root = view->root;
  if (root == nullptr) {
    root = qv_cache__new_block(&m->cache, 0, kind.tree_type, m);
    if (root == nullptr) {
      qv_sbi_cursor__give(m);
      qv_coll__close(m, view);
      qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return false;
    }
    write_root(m, view, root->id);
  }
  view->root = nullptr;
  if (root->level == 1 && root->entries >= QV_BLOCK_CAPACITY(root->size_class)) {
    bool objects = (root->flags & QV_BLOCK_FLAG_OBJECTS) != 0;
    uint8_t limit = objects ? (grow == QV_COLL_GROW_OBJECTS ? 3 : 0) : 6;
    if ((!objects || grow == QV_COLL_GROW_OBJECTS) && root->size_class <= limit && !qv_sbi_block__scale_up(root)) {
      // Nothing has changed yet: the insert is refused whole.
      qv_cache__release(m, root);
      qv_sbi_cursor__give(m);
      qv_coll__close(m, view);
      qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      return false;
    }
  }
  qv_sbi__insert(c, root, key, value, tag);
  c->op.insert.on_equal = on_equal;
  qv_cache__release(m, root);
  bool ok = run(m, c);
  *status = c->status;
  // Whatever the outcome, the slot names the root the tree has now.
  const qv_sbi_op_insert_t &in = c->op.insert;
  uint64_t new_root = in.root_after != in.root_before ? in.root_after : 0;
  qv_sbi_cursor__give(m);
  if (new_root != 0 && !write_root(m, view, new_root)) ok = false;
  qv_coll__close(m, view);
  if (!ok && *status == QV_SBI_STATUS_OK) *status = QV_SBI_STATUS_LOAD_FAILED;
  if (*status == QV_SBI_STATUS_NO_MEMORY) {
    // The tree refused the insert whole.
    qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
    return false;
  }
  return true;
}

bool qv_coll__admit(qv_machine_t *m, qv_coll_view_t *view, uint64_t key, uint64_t value, uint32_t tag, uint32_t *status,
                    bool *done) {
  *done = false;
  *status = QV_SBI_STATUS_OK;
  (void)qv_object__take_store_error();
  if (!qv_object__storable_value(m, value, (qv_type_t)tag)) {
    qv_coll__close(m, view);
    qv_coll__fail(m, QV_ERROR_ASSIGN_ERROR, qv_object__take_store_error());
    return false;
  }
  if (tag != QV_OBJECT || value == 0) return true;
  qv_object_t *o = reinterpret_cast<qv_object_t *>(value);
  if (qv_object__owned_by_program(o)) return true;
  if (o->owner == nullptr) {
    // The attach is tried on a pinned block of the view and given back at
    // once: the insert attaches the value again to the block that takes it.
    qv_block_t *trial = view->slots != nullptr ? view->slots : view->root;
    qv_sbi_cursor_t *c = &m->cursors.items[0];
    if (trial != nullptr && qv_block__object_attach(trial, o, c)) {
      qv_block__object_detach(trial, o, c);
      return true;
    }
  } else if (view->root != nullptr) {
    // An object of a stored block is taken only as the value it already is.
    pin_again(view->root);
    qv_sbi_entry_t e;
    if (!qv_coll__resolve(m, view->root, key, &e)) {
      qv_coll__close(m, view);
      return false;
    }
    const bool same = e.count != 0 && e.key == key && e.tag == QV_OBJECT && e.value == value;
    qv_coll__drop(m, e);
    if (same) {
      *done = true;
      qv_coll__close(m, view);
      return true;
    }
  }
  *status = QV_SBI_STATUS_ATTACHED;
  *done = true;
  qv_coll__close(m, view);
  return true;
}

bool qv_coll__append_to_root(qv_machine_t *m, qv_coll_view_t *view, uint64_t key, uint64_t value, uint32_t tag) {
  qv_block_t *root = view->root;
  if (root == nullptr || !qv_coll__plain_value(tag) || m->cursors.cur >= m->cursors.last || root->level == 255) return false;
  // A key above every value of a root that holds values and has room: the
  // insert would place it among the root's values and change nothing else.
  if (root->entries <= root->refs || root->entries >= QV_BLOCK_CAPACITY(root->size_class) ||
      key <= root->payload[root->max_index].key)
    return false;
  qv_sbi_entry_t e{};
  e.key = key;
  e.value = tag == QV_NULL ? 0 : value;
  e.count = 1;
  e.tag = tag;
  qv_sbi_block__append_value(root, &e);
  qv_coll__close(m, view);
  return true;
}

namespace {

// The appends: with `next` the key is one above the greatest key held, and
// comes back in *key.
template <bool next>
bool append(qv_machine_t *m, uint64_t handle, const qv_coll_kind_t &kind, uint64_t *key, uint64_t value, uint32_t tag) {
  if (!qv_coll__plain_value(tag) || m->cursors.cur >= m->cursors.last) return false;
  qv_cache_t *cache = &m->cache;
  // Every block on the way is looked up without a pin: nothing on the way
  // releases a block, loads one or grows one, so none can leave the cache.
  const qv_block_t *slots = qv_cache__peek(cache, handle >> 12);
  const uint32_t index = (uint32_t)(handle & 0xfff);
  if (slots == nullptr || !qv_slot__names_collection(m, slots, index, kind.handle_tag) || slots->payload[index].tag != QV_BLOCK_REF) return false;
  qv_block_t *b = qv_cache__peek(cache, slots->payload[index].value);
  if (b == nullptr || (b->block_type != kind.tree_type && b->block_type != QV_BLOCK_TYPE_NONE) || b->level == 255)
    return false;
  // The tree insert descends along last references while a block holds no
  // values, and places a key above all of them among the values of the
  // first block that holds any (the greatest key is that block's greatest
  // value).
  qv_block_t *path[kAppendDepth];
  uint32_t depth = 0;
  while (b->entries == b->refs) {
    if (b->refs == 0 || depth + 1 >= kAppendDepth) return false;
    const qv_sbi_entry_t &r = b->payload[b->refs - 1];
    if (r.tag != QV_BLOCK_REF) return false;
    qv_block_t *child = qv_cache__peek(cache, r.value);
    if (child == nullptr || child->level != r.level) return false;
    path[depth++] = b;
    b = child;
  }
  const uint64_t greatest = b->payload[b->max_index].key;
  if (next) {
    if (greatest == UINT64_MAX) return false;
    *key = greatest + 1;
  }
  if (b->entries >= QV_BLOCK_CAPACITY(b->size_class) || *key <= greatest || (b->refs > 0 && *key < b->payload[0].key))
    return false;
  for (uint32_t i = 0; i < depth; i++)
    if (*key <= path[i]->payload[path[i]->refs - 1].key) return false;
  qv_sbi_entry_t e{};
  e.key = *key;
  e.value = tag == QV_NULL ? 0 : value;
  e.count = 1;
  e.tag = tag;
  qv_sbi_block__append_value(b, &e);
  // The references on the way up take the new counts, as the insert's
  // refresh does; their keys, levels and children stay.
  while (depth > 0) {
    qv_block_t *p = path[--depth];
    qv_sbi_entry_t &r = p->payload[p->refs - 1];
    p->count = p->count - r.count + b->count;
    r.key = qv_sbi__first_key(b);
    r.count = b->count;
    p->flags |= QV_BLOCK_FLAG_DIRTY;
    b = p;
  }
  return true;
}

}  // namespace

bool qv_coll__append(qv_machine_t *m, uint64_t handle, const qv_coll_kind_t &kind, uint64_t key, uint64_t value,
                     uint32_t tag) {
  return append<false>(m, handle, kind, &key, value, tag);
}

bool qv_coll__append_next(qv_machine_t *m, uint64_t handle, const qv_coll_kind_t &kind, uint64_t value, uint32_t tag,
                          uint64_t *key) {
  return append<true>(m, handle, kind, key, value, tag);
}

void qv_coll__release_stored(qv_machine_t *m, qv_block_t *block, qv_object_t *o) {
  if (o == nullptr || qv_object__owned_by_program(o)) return;
  if (o->owner == block) qv_block__object_detach(block, o, &m->cursors.items[0]);
  o->refcount++;
  qv_object__un_mark(o, m);
}

void qv_coll__remove_all(qv_machine_t *m, uint64_t handle, const qv_coll_kind_t &kind) {
  uint32_t index = 0;
  qv_block_t *b = open_slot(m, handle, kind, &index);
  if (b == nullptr) return;
  end_walks(m, handle);
  qv_sbi_entry_t *slot = &b->payload[index];
  if (slot->tag == QV_OBJECT) qv_coll__release_stored(m, b, object_of(*slot));
  slot->value = 0;
  slot->count = 1;
  slot->level = 0;
  slot->tag = QV_ANY;
  b->flags |= QV_BLOCK_FLAG_DIRTY;
  qv_cache__release(m, b);
  m->loaded_block = nullptr;
}
