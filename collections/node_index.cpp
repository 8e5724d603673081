// nodeIndex<K, V>: the persistent key-to-value index. Its tree (block type
// 6) is keyed by the value hash of the key; each entry holds the pair as a
// Tuple {x: key, y: value}, or, when keys that are not equal share one hash,
// a nodeIndexBucket of such Tuples. Keys are primitive values or Strings.
#include <cstdio>
#include <cstring>

#include "collections/collection.h"
#include "lib/core/native.h"
#include "qv/cache.h"
#include "qv/codec.h"
#include "qv/core_types.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/string.h"

namespace {

using bucket_t = qv_core_node_index_bucket_t;

inline bucket_t *as_bucket(qv_object_t *o) { return reinterpret_cast<bucket_t *>(o); }

inline bool is_string(uint64_t v, uint32_t tag) {
  return tag == QV_OBJECT && v != 0 && reinterpret_cast<const qv_object_t *>(v)->type == qv_core_String;
}

// Keys are primitives or Strings.
inline bool key_allowed(uint64_t v, uint32_t tag) { return tag != QV_OBJECT || v == 0 || is_string(v, tag); }

inline uint64_t hash_of(const qv_machine_t *m, uint64_t v, uint32_t tag) {
  if (tag == QV_OBJECT && v == 0) tag = QV_NULL;
  return qslot__hash(v, tag, m->program);
}

// The key of a Tuple equals the argument.
bool tuple_has_key(const qv_machine_t *m, const qv_object_t *tuple, uint64_t key, uint32_t key_tag) {
  qv_type_t xt = 0;
  uint64_t x = qv_object__get_offset(tuple, 0, &xt, m->program);
  if (key_tag == QV_OBJECT && key == 0) key_tag = QV_NULL;
  return qslot__equals(key, key_tag, x, xt, m->program);
}

// The index in a bucket of the Tuple whose key equals the argument; -1.
int32_t bucket_find(const qv_machine_t *m, const bucket_t *b, uint64_t key, uint32_t key_tag) {
  for (uint32_t i = 0; i < b->count; i++)
    if (b->items[i] != nullptr && tuple_has_key(m, b->items[i], key, key_tag)) return (int32_t)i;
  return -1;
}

// Takes a Tuple off the block that owns it and gives up its reference.
void drop_tuple(qv_sbi_cursor_t *c, qv_block_t *leaf, qv_object_t *t) {
  if (qv_object__owned_by_block(t)) qv_block__object_detach(leaf, t, c);
  t->refcount++;
  c->ops->release_object(t, c);
}

// A new Tuple {key, value}: a String key that is not a program constant is
// copied, so that the index holds its own.
qv_object_t *make_tuple(qv_machine_t *m, uint64_t key, uint32_t key_tag, uint64_t value, uint32_t value_tag) {
  qv_object_t *t = qv_object__create_by_type_id(m->program, qv_core_Tuple);
  if (t == nullptr) return nullptr;
  if (is_string(key, key_tag)) {
    qv_object_t *s = reinterpret_cast<qv_object_t *>(key);
    if (qv_object__owned_by_program(s)) {
      qv_object__set_at(t, 0, key, QV_OBJECT, m);
    } else {
      const qv_core_string_t *str = reinterpret_cast<const qv_core_string_t *>(s);
      qv_object_t *copy = qv_core_string__try_create_from(str->bytes, str->length);
      if (copy == nullptr) {
        qv_object__un_mark(t, m);
        return nullptr;
      }
      qv_object__set_at(t, 0, reinterpret_cast<uint64_t>(copy), QV_OBJECT, m);
      qv_object__un_mark(copy, m);
    }
  } else {
    if (key_tag == QV_OBJECT && key == 0) key_tag = QV_NULL;
    qv_object__set_at(t, 0, key, (qv_type_t)key_tag, m);
  }
  if (value_tag == QV_OBJECT && value == 0) value_tag = QV_NULL;
  qv_object__set_at(t, 1, value, (qv_type_t)value_tag, m);
  return t;
}

// Room for one more Tuple in a bucket; false, the bucket unchanged, when it
// cannot be allocated.
bool bucket_room(bucket_t *b) {
  if (b->count < b->capacity) return true;
  const uint64_t cap = b->count == 0 ? 2 : (uint64_t)b->count * 2;
  if (cap > UINT32_MAX) return false;
  qv_object_t **items = static_cast<qv_object_t **>(qv_malloc_tls((size_t)cap * sizeof(qv_object_t *)));
  if (items == nullptr) return false;
  if (b->count != 0) memcpy(items, b->items, (size_t)b->count * sizeof(qv_object_t *));
  if (b->items != nullptr) qv_free_tls(b->items, (size_t)b->capacity * sizeof(qv_object_t *));
  b->items = items;
  b->capacity = (uint32_t)cap;
  return true;
}

// The new Tuple cannot join the leaf's entry: it leaves the leaf as it came
// (the set then gives it up) and the insert ends with the leaf unchanged.
bool out_of_memory(qv_sbi_cursor_t *c, qv_block_t *leaf, qv_object_t *fresh) {
  if (fresh->owner == leaf) qv_block__object_detach(leaf, fresh, c);
  c->status = QV_SBI_STATUS_NO_MEMORY;
  return true;
}

// A key joined an entry's bucket: the entry counts the keys it holds, and
// its leaf the keys below it, so that size and range counts give keys, not
// hashes (the insert refreshes the references above).
void one_more_key(qv_block_t *leaf, qv_sbi_entry_t &e) {
  e.count++;
  leaf->count++;
  leaf->flags |= QV_BLOCK_FLAG_DIRTY;
}

}  // namespace

extern "C" {

// ---- the bucket type ----

bool qv_core_nodeIndexBucket__add(qv_object_t *bucket, qv_object_t *tuple) {
  bucket_t *b = as_bucket(bucket);
  if (!bucket_room(b)) return false;
  tuple->owner = b->header.owner;
  b->items[b->count++] = tuple;
  return true;
}

qv_object_t *qv_core_nodeIndexBucket__create(void) {
  bucket_t *b = static_cast<bucket_t *>(qv_calloc_tls(sizeof(bucket_t)));
  if (b == nullptr) return nullptr;
  b->header.refcount = 1;
  b->header.type = qv_core_nodeIndexBucket;
  return &b->header;
}

bool qv_core_nodeIndexBucket__foreach_slots(qv_object_t *self, qv_object_type_foreach_slots_action_t *visit,
                                            qv_object_type_foreach_slots_action_t *undo, const qv_machine_t *ctx) {
  bucket_t *b = as_bucket(self);
  for (uint32_t i = 0; i < b->count; i++) {
    qv_slot_t s;
    s.o = b->items[i];
    if (!visit(self, s, QV_OBJECT, ctx)) {
      if (undo != nullptr) {
        for (uint32_t j = i; j-- > 0;) {
          qv_slot_t r;
          r.o = b->items[j];
          undo(self, r, QV_OBJECT, ctx);
        }
      }
      return false;
    }
  }
  return true;
}

void qv_core_nodeIndexBucket__finalize(qv_object_t *self, qv_machine_t *ctx) {
  bucket_t *b = as_bucket(self);
  for (uint32_t i = 0; i < b->count; i++)
    if (b->items[i] != nullptr)
      qv_core__finalize_cell_object(self, b->items[i], ctx, "qv_core_nodeIndexBucket__finalize");
  if (b->items != nullptr) qv_free_tls(b->items, (size_t)b->capacity * sizeof(qv_object_t *));
  qv_free_tls(b, sizeof(bucket_t));
}

void qv_core_nodeIndexBucket__save(qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {
  bucket_t *b = as_bucket(self);
  uint8_t count[4] = {(uint8_t)b->count, (uint8_t)(b->count >> 8), (uint8_t)(b->count >> 16),
                      (uint8_t)(b->count >> 24)};
  qv_codec__write_bytes(buf, count, 4);
  for (uint32_t i = 0; i < b->count; i++)
    qv_slot__save(reinterpret_cast<uint64_t>(b->items[i]), QV_OBJECT, buf, prog);
}

qv_type_t qv_core_nodeIndexBucket__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx) {
  s->u = 0;
  uint8_t raw[4];
  if (!qv_codec__read_bytes(buf, raw, 4)) return QV_DECODE_FAILED;
  uint32_t count = (uint32_t)raw[0] | (uint32_t)raw[1] << 8 | (uint32_t)raw[2] << 16 | (uint32_t)raw[3] << 24;
  // Every Tuple takes at least its tag byte.
  if (count > qv_codec__remaining(buf)) return QV_DECODE_FAILED;
  qv_object_t *obj = qv_core_nodeIndexBucket__create();
  if (obj == nullptr) return QV_DECODE_FAILED;
  bucket_t *b = as_bucket(obj);
  obj->owner = owner;
  obj->refcount = owner == nullptr ? 1 : 0;
  qv_machine_t *m = const_cast<qv_machine_t *>(ctx);
  if (count > 0) {
    b->items = static_cast<qv_object_t **>(qv_malloc_tls((size_t)count * sizeof(qv_object_t *)));
    if (b->items == nullptr) {
      qv_free_tls(b, sizeof(bucket_t));
      return QV_DECODE_FAILED;
    }
    b->capacity = count;
  }
  for (uint32_t i = 0; i < count; i++) {
    qv_slot_t v;
    qv_type_t tag = qv_slot__load(&v, owner, buf, ctx);
    if (tag == QV_DECODE_FAILED) {
      // A damaged bucket is dropped whole: no Tuple of it is ever read.
      if (owner == nullptr)
        qv_object__un_mark(obj, m);
      else
        qv_core_nodeIndexBucket__finalize(obj, m);
      return QV_DECODE_FAILED;
    }
    if (tag != QV_OBJECT || v.o == nullptr || !qv_coll__is_tuple(v.o)) {
      // Buckets hold Tuples only: anything else is a damaged or forged
      // stream, refused like a cut one.
      if (tag == QV_OBJECT && v.o != nullptr)
        qv_core__finalize_cell_object(obj, v.o, m, "qv_core_nodeIndexBucket__load");
      if (owner == nullptr)
        qv_object__un_mark(obj, m);
      else
        qv_core_nodeIndexBucket__finalize(obj, m);
      return QV_DECODE_FAILED;
    }
    b->items[b->count++] = v.o;
  }
  s->o = obj;
  return QV_OBJECT;
}

void qv_core_nodeIndexBucket__to_json(const qv_object_t *self, qv_buffer_t *buf, const qv_program_t *prog) {
  qv_buffer__add_cstr(buf, "{\"");
  qv_buffer__add_cstr(buf, qv_buffer_type_header);
  qv_buffer__add_cstr(buf, "\":\"");
  qv_buffer__add_type_qname(buf, reinterpret_cast<uint64_t>(self), QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\"}");
}

// ---- collision handlers ----

// set: the leaf already holds an entry with the key's hash; the new Tuple
// (the cursor's pending value) is attached to the leaf.
bool qv_core_node_index__set_collision_catcher(qv_sbi_cursor_t *c, qv_block_t *leaf, int32_t at) {
  qv_machine_t *m = c->machine;
  qv_sbi_entry_t &e = leaf->payload[at];
  const uint64_t key = qv_coll__arg(m, 0);
  const uint32_t key_tag = qv_coll__arg_tag(m, 0);
  qv_object_t *fresh = reinterpret_cast<qv_object_t *>(c->op.insert.entry.value);
  if (e.tag != QV_OBJECT || e.value == 0) {
    fprintf(stderr, "inconsistency: qv_core_node_index__set_collision_catcher\n");
    return false;
  }
  qv_object_t *o = reinterpret_cast<qv_object_t *>(e.value);
  if (qv_coll__is_tuple(o)) {
    if (tuple_has_key(m, o, key, key_tag)) return false;
    qv_object_t *bo = qv_core_nodeIndexBucket__create();
    if (bo == nullptr) return out_of_memory(c, leaf, fresh);
    if (!bucket_room(as_bucket(bo))) {  // room for both Tuples, before anything changes
      qv_free_tls(bo, sizeof(bucket_t));
      return out_of_memory(c, leaf, fresh);
    }
    bo->refcount = 0;
    bo->owner = leaf;
    qv_core_nodeIndexBucket__add(bo, o);
    qv_core_nodeIndexBucket__add(bo, fresh);
    e.value = reinterpret_cast<uint64_t>(bo);
    one_more_key(leaf, e);
    return true;
  }
  if (qv_coll__is_bucket(o)) {
    bucket_t *b = as_bucket(o);
    int32_t i = bucket_find(m, b, key, key_tag);
    if (i >= 0) {
      qv_object_t *old = b->items[i];
      b->items[i] = fresh;
      fresh->owner = leaf;
      drop_tuple(c, leaf, old);
    } else if (!qv_core_nodeIndexBucket__add(o, fresh)) {
      return out_of_memory(c, leaf, fresh);
    } else {
      one_more_key(leaf, e);
    }
    leaf->flags |= QV_BLOCK_FLAG_DIRTY;
    return true;
  }
  fprintf(stderr, "inconsistency: qv_core_node_index__set_collision_catcher (bad object)\n");
  return false;
}

// remove: true keeps the entry (the key was not in it, or another Tuple of
// its bucket remains).
bool qv_core_smap__remove_catcher(qv_sbi_cursor_t *c, qv_block_t *leaf, int32_t at) {
  qv_machine_t *m = c->machine;
  const qv_sbi_entry_t &e = leaf->payload[at];
  const uint64_t key = qv_coll__arg(m, 0);
  const uint32_t key_tag = qv_coll__arg_tag(m, 0);
  if (e.tag == QV_OBJECT && e.value != 0) {
    qv_object_t *o = reinterpret_cast<qv_object_t *>(e.value);
    if (qv_coll__is_tuple(o)) return !tuple_has_key(m, o, key, key_tag);
    if (qv_coll__is_bucket(o)) {
      bucket_t *b = as_bucket(o);
      int32_t i = bucket_find(m, b, key, key_tag);
      if (i < 0) return true;
      if (b->count == 1) return false;
      qv_object_t *gone = b->items[i];
      b->items[i] = b->items[b->count - 1];
      b->count--;
      // One key less for the entry and its leaf; the removal refreshes the
      // references above.
      if (leaf->payload[at].count > 1) {
        leaf->payload[at].count--;
        leaf->count--;
      }
      leaf->flags |= QV_BLOCK_FLAG_DIRTY;
      drop_tuple(c, leaf, gone);
      return true;
    }
  }
  fprintf(stderr, "inconsistency: qv_core_smap__remove_catcher\n");
  return false;
}

// ---- natives ----

void qv_core_nodeIndex__new(qv_machine_t *m) { qv_coll__new(m, &m->node_index_block, QV_NODE_INDEX); }

void qv_core_nodeIndex__size(qv_machine_t *m) {
  qv_coll_view_t view;
  qv_coll_state_t st = qv_coll__open(m, qv_coll__self(m), qv_coll_kind_index, false, &view);
  if (st == QV_COLL_FAILED) return;
  int64_t n = st == QV_COLL_TREE ? (int64_t)view.root->count : 0;
  qv_coll__close(m, &view);
  qv_coll__result_int(m, n);
}

void qv_core_nodeIndex__set(qv_machine_t *m) {
  const uint64_t key = qv_coll__arg(m, 0), value = qv_coll__arg(m, 1);
  const uint32_t key_tag = qv_coll__arg_tag(m, 0), value_tag = qv_coll__arg_tag(m, 1);
  // The result slot is the receiver's: the handle is read first.
  const uint64_t self = qv_coll__self(m);
  qv_coll__result_arg(m, 1);
  if (!key_allowed(key, key_tag))
    return qv_coll__fail(m, QV_ERROR_WRONG_PARAMS, "Unsupported key type. Must be native type or String.");
  qv_coll_view_t view;
  if (qv_coll__open(m, self, qv_coll_kind_index, true, &view) == QV_COLL_FAILED) return;
  qv_object_t *t = make_tuple(m, key, key_tag, value, value_tag);
  if (t == nullptr) {
    qv_coll__close(m, &view);
    return qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  }
  // The set holds the Tuple's one reference until the insert is over; the
  // tree's blocks then keep it (a stored object needs no reference of its
  // own). A tree that cannot place it (a damaged block, a refused value)
  // drops only values it carries that nothing holds, so the set gives the
  // Tuple up here, once, whatever became of it. Every entry of an index is
  // an object, so a full leaf root grows its size class as a list's does
  // with objects: blocks of 16 entries would make the trees of large
  // indexes deep, slow and large in the store.
  uint32_t status = 0;
  bool ran = qv_coll__insert(m, &view, qv_coll_kind_index, hash_of(m, key, key_tag), reinterpret_cast<uint64_t>(t),
                             QV_OBJECT, qv_core_node_index__set_collision_catcher, QV_COLL_GROW_OBJECTS, &status);
  qv_object__un_mark(t, m);
  if (ran && status == QV_SBI_STATUS_ATTACHED)
    qv_coll__fail_attached(m, QV_ERROR_RUNTIME_ERROR, value, value_tag);
  else if (ran && status == QV_SBI_STATUS_NO_MEMORY)
    qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  else if (ran && status != QV_SBI_STATUS_OK)
    qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR);
}

void qv_core_nodeIndex__get(qv_machine_t *m) {
  const uint64_t key = qv_coll__arg(m, 0);
  const uint32_t key_tag = qv_coll__arg_tag(m, 0);
  qv_coll_view_t view;
  qv_coll_state_t st = qv_coll__open(m, qv_coll__self(m), qv_coll_kind_index, false, &view);
  if (st == QV_COLL_FAILED) return;
  if (st != QV_COLL_TREE) {
    qv_coll__close(m, &view);
    return qv_coll__result_null(m);
  }
  if (m->cursors.cur >= m->cursors.last) {
    qv_coll__close(m, &view);
    return qv_coll__fail_no_cursor(m);
  }
  if (key_tag == QV_NULL || (key_tag == QV_OBJECT && key == 0)) {
    qv_coll__close(m, &view);
    return qv_coll__result_null(m);
  }
  if (!key_allowed(key, key_tag)) {
    qv_coll__close(m, &view);
    return qv_coll__fail(m, QV_ERROR_WRONG_PARAMS);
  }
  const uint64_t hash = hash_of(m, key, key_tag);
  qv_sbi_entry_t e;
  if (!qv_coll__resolve(m, view.root, hash, &e)) return;
  qv_sbi_entry_t answer{};
  if (e.count != 0 && e.key == hash && e.tag == QV_OBJECT && e.value != 0) {
    qv_object_t *o = reinterpret_cast<qv_object_t *>(e.value);
    const qv_object_t *tuple = nullptr;
    if (qv_coll__is_tuple(o)) {
      if (tuple_has_key(m, o, key, key_tag)) tuple = o;
    } else if (qv_coll__is_bucket(o)) {
      int32_t i = bucket_find(m, as_bucket(o), key, key_tag);
      if (i >= 0) tuple = as_bucket(o)->items[i];
    } else {
      fprintf(stderr, "inconsistency: qv_core_nodeIndex__get\n");
    }
    if (tuple != nullptr) {
      qv_type_t yt = 0;
      answer.value = qv_object__get_offset(tuple, 1, &yt, m->program);
      answer.tag = yt;
    }
  }
  qv_coll__result_entry(m, answer);
  qv_coll__drop(m, e);
}

void qv_core_nodeIndex__remove(qv_machine_t *m) {
  const uint64_t key = qv_coll__arg(m, 0);
  const uint32_t key_tag = qv_coll__arg_tag(m, 0);
  qv_coll_view_t view;
  qv_coll_state_t st = qv_coll__open(m, qv_coll__self(m), qv_coll_kind_index, false, &view);
  if (st == QV_COLL_FAILED) return;
  if (st != QV_COLL_TREE) return qv_coll__close(m, &view);
  if (m->cursors.cur >= m->cursors.last) {
    qv_coll__close(m, &view);
    return qv_coll__fail_no_cursor(m);
  }
  if (!key_allowed(key, key_tag)) {
    qv_coll__close(m, &view);
    return qv_coll__fail(m, QV_ERROR_WRONG_PARAMS);
  }
  uint32_t status = 0;
  qv_coll__remove(m, view.root, hash_of(m, key, key_tag), qv_core_smap__remove_catcher, &status);
}

void qv_core_nodeIndex__removeAll(qv_machine_t *m) { qv_coll__remove_all(m, qv_coll__self(m), qv_coll_kind_index); }

}  // extern "C"
