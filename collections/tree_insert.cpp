// Inserting into a tree. A block never splits in halves: when it is full the
// insert carries one entry up into the parent level (the greatest value that
// a smaller new key displaces, or a block's first entry), pushes a run of
// entries down into a new child chosen by the block's split plan, or grows a
// new root. The states of an insert cursor:
//   0 descend to the block whose values the key belongs among, and place it
//   1 place the pending value beside the full child it came up from
//   2 carry the pending entry (a reference) up, rotating first entries
//   3 refresh the references on the path up to the root
#include <cstdio>
#include <cstring>

#include "collections/tree.h"
#include "machine/sorted_block.h"
#include "qv/memory.h"
#include "qv/object.h"

namespace {

constexpr size_t kEntry = sizeof(qv_sbi_entry_t);
// An insertion takes a few steps per level; far more means the tree is
// damaged, and the insertion stops rather than spin.
constexpr uint32_t kStepLimit = 1u << 20;

inline uint16_t ref_limit(const qv_block_t *b) { return qv_sbi_ref_limit[b->size_class]; }

// The new blocks an insert may take. It takes them only after it met a full
// block in state 0, the first place where it changes anything; from there
// each level of the path takes at most one (a run pushed down, a sibling
// holding the pending value, an entry moved into a block of its own) before
// the insertion goes up a level or ends, and a new root above the old one
// takes one more: the root's level plus one in all. That many blocks are
// held ready in the cache before the first change, so that taking one
// cannot fail. fresh_block checks the bound: an insert that needs more
// reports it and takes a block that may not be had.
//
// A new block takes the size class of the block it comes from, and a root
// grows its class only while it is the tree's one block: all blocks of a
// tree are of one class. Blocks of the root's class and of the full
// block's are held ready.
inline uint32_t blocks_bound(const qv_sbi_cursor_t *c) { return (uint32_t)c->stack[0]->level + 1; }

// Holds the blocks ready. False, with nothing changed and the cursor's
// status set (no_memory, or load_failed when the store cannot be used),
// when they cannot be had.
bool reserve_blocks(qv_sbi_cursor_t *c, const qv_block_t *full) {
  qv_machine_t *m = c->machine;
  if (!qv_machine__need_store(m)) {
    c->status = QV_SBI_STATUS_LOAD_FAILED;
    return false;
  }
  qv_cache_t *cache = &m->cache;
  const uint32_t bound = blocks_bound(c);
  const uint8_t root_class = c->stack[0]->size_class, full_class = full->size_class;
  // The block map must also take them all without growing on the way.
  if ((cache->used + 2 * (uint64_t)bound > cache->capacity && !qv_cache__room_for(cache, 2 * (uint64_t)bound)) ||
      (cache->ready_count[root_class] < bound && !qv_cache__hold_ready(cache, root_class, bound)) ||
      (cache->ready_count[full_class] < bound && !qv_cache__hold_ready(cache, full_class, bound))) {
    c->status = QV_SBI_STATUS_NO_MEMORY;
    return false;
  }
  c->op.insert.reserved = root_class == full_class ? bound : 2 * bound;
  return true;
}

// A new pinned block of the cache, from those held ready.
qv_block_t *fresh_block(qv_sbi_cursor_t *c, uint8_t size_class, uint32_t block_type) {
  qv_sbi_op_insert_t &in = c->op.insert;
  qv_block_t *b = nullptr;
  if (in.taken < in.reserved) b = qv_cache__take_ready(&c->machine->cache, size_class, block_type, c->machine);
  if (b == nullptr) {
    // The insert has already changed the tree: a block that cannot be had
    // now leaves it broken.
    fprintf(stderr, "inconsistency: qv_sbi_insert_dispatch needs more new blocks than it holds ready\n");
    b = c->ops->new_block(c, size_class, block_type);
    if (b == nullptr) qv_memory__fatal("tree block", QV_BLOCK_PAYLOAD_BYTES(size_class));
  }
  in.taken++;
  return b;
}

inline qv_block_t *parent_of(const qv_sbi_cursor_t *c) { return c->depth >= 2 ? c->stack[c->depth - 2] : nullptr; }

// The greatest key of a block: its greatest value, else its last reference.
inline uint64_t greatest_key(const qv_block_t *b) {
  if (b->entries > b->refs) return b->payload[b->max_index].key;
  if (b->refs > 0) return b->payload[b->refs - 1].key;
  return 0;
}

inline qv_sbi_entry_t ref_to(const qv_block_t *child) {
  qv_sbi_entry_t r{};
  r.key = qv_sbi__first_key(child);
  r.value = child->id;
  r.count = child->count;
  r.level = child->level;
  r.tag = QV_BLOCK_REF;
  return r;
}

inline qv_object_t *object_of(const qv_sbi_entry_t &e) {
  return e.tag == QV_OBJECT && e.value != 0 ? reinterpret_cast<qv_object_t *>(e.value) : nullptr;
}

// Takes an entry's object off the block that owns it (the entry leaves it).
void detach_object(qv_sbi_cursor_t *c, qv_block_t *b, const qv_sbi_entry_t &e) {
  qv_object_t *o = object_of(e);
  if (o != nullptr && o->owner == b) qv_block__object_detach(b, o, c);
}

// Gives up a detached object that no entry holds any more.
void drop_object(qv_sbi_cursor_t *c, qv_object_t *o) {
  if (o == nullptr || qv_object__owned_by_program(o)) return;
  o->refcount++;
  c->ops->release_object(o, c);
}

// A carried value that cannot be placed any more is freed when nothing
// else holds it.
void drop_pending(qv_sbi_cursor_t *c) {
  qv_sbi_entry_t &e = c->op.insert.entry;
  qv_object_t *o = object_of(e);
  if (o != nullptr && o->owner == nullptr && o->refcount == 0) drop_object(c, o);
  e.tag = QV_NULL;
  e.value = 0;
}

uint8_t level_from_refs(const qv_block_t *b) {
  uint8_t top = 0;
  for (int32_t i = 0; i < b->refs; i++)
    if (b->payload[i].level > top) top = (uint8_t)b->payload[i].level;
  return (uint8_t)(top + 1);
}

// Makes an object value join block `b`. False (status 1) when it is refused:
// owned by another stored block, or its graph cannot be attached.
bool take_object(qv_sbi_cursor_t *c, qv_block_t *b, qv_object_t *o) {
  if (o->owner == nullptr) {
    if (qv_block__object_attach(b, o, c)) {
      b->flags |= QV_BLOCK_FLAG_OBJECTS;
      return true;
    }
  } else if (!qv_object__owned_by_block(o)) {
    return true;  // a program constant is stored as it is
  }
  c->status = QV_SBI_STATUS_ATTACHED;
  return false;
}

// The greatest and smallest value indexes after the greatest value's slot
// changed.
void recompute_extremes(qv_sbi_cursor_t *c, qv_block_t *b) {
  if (b->tail > qv_block_tail_limit[b->size_class]) {
    qv_block__reorder(b, c->scratch);
    return;
  }
  const qv_sbi_entry_t *pl = b->payload;
  int32_t n = b->entries, start = n - b->tail;
  int32_t mn = -1, mx = -1;
  if (start > b->refs) {
    mn = b->refs;
    mx = start - 1;
  }
  for (int32_t i = start; i < n; i++) {
    if (mn < 0 || pl[i].key < pl[mn].key) mn = i;
    if (mx < 0 || pl[i].key > pl[mx].key) mx = i;
  }
  b->min_index = (uint16_t)mn;
  b->max_index = (uint16_t)mx;
}

// The key already holds a value in `b` at index `at`: the new value
// replaces it (or the on_equal handler deals with it).
void replace_existing(qv_sbi_cursor_t *c, qv_block_t *b, int32_t at) {
  qv_sbi_op_insert_t &in = c->op.insert;
  qv_sbi_entry_t old = b->payload[at];
  qv_object_t *o = object_of(in.entry);
  if (o != nullptr) {
    // The same object stored again under its own key changes nothing.
    if (o->owner == b && old.tag == QV_OBJECT && old.value == in.entry.value) return;
    if (!take_object(c, b, o)) return;
  }
  if (in.on_equal != nullptr && in.on_equal(c, b, at)) {
    b->flags |= QV_BLOCK_FLAG_DIRTY;
    return;
  }
  qv_object_t *gone = object_of(old);
  if (gone != nullptr) detach_object(c, b, old);
  qv_sbi_entry_t &slot = b->payload[at];
  slot.value = in.entry.value;
  slot.tag = in.entry.tag;
  b->flags |= QV_BLOCK_FLAG_DIRTY;
  drop_object(c, gone);
}

// A full block receives a key strictly between its smallest and greatest
// values: the key takes the greatest value's slot and the greatest value is
// carried on instead.
void displace_greatest(qv_sbi_cursor_t *c, qv_block_t *b) {
  qv_sbi_op_insert_t &in = c->op.insert;
  int32_t gi = b->max_index;
  qv_sbi_entry_t g = b->payload[gi];
  qv_sbi_entry_t k = in.entry;
  qv_object_t *o = object_of(k);
  if (o != nullptr && !take_object(c, b, o)) {
    k.value = 0;
    k.tag = QV_NULL;
  }
  detach_object(c, b, g);
  b->payload[gi] = k;
  // The counts differ when the greatest value stands for several keys (a
  // bucket of an index).
  b->count = b->count - g.count + k.count;
  b->flags = (uint8_t)((b->flags | QV_BLOCK_FLAG_DIRTY) & ~QV_BLOCK_FLAG_PLAN_VALID);
  int32_t n = b->entries;
  if (gi == n - b->tail - 1) b->tail++;
  recompute_extremes(c, b);
  in.entry = g;
}

// A new block of `b`'s class and type holding only the pending value, and
// the reference to it.
qv_sbi_entry_t sibling_with_pending(qv_sbi_cursor_t *c, const qv_block_t *b) {
  qv_block_t *s = fresh_block(c, b->size_class, b->block_type);
  qv_sbi_block__add_value(c, s, &c->op.insert.entry, c->scratch);
  qv_sbi_entry_t r = ref_to(s);
  qv_sbi__unpin(c, s);
  return r;
}

// Carries out the plan; returns the block that now holds the run.
qv_block_t *push_down(qv_sbi_cursor_t *c, qv_block_t *b, qv_block_t *p) {
  qv_sbi_op_insert_t &in = c->op.insert;
  b->flags |= QV_BLOCK_FLAG_DIRTY;
  qv_block_t *nb = fresh_block(c, b->size_class, b->block_type);
  qv_sbi_entry_t *pb = b->payload, *pn = nb->payload;
  const int32_t start = b->split_start, len = b->split_length;
  qv_block_t *holder;
  if ((b->flags & QV_BLOCK_FLAG_PLAN_VALUES) == 0) {
    // A run of references goes one level down, into the new block.
    memcpy(pn, pb + start, (size_t)len * kEntry);
    nb->entries = nb->refs = (uint16_t)len;
    nb->level = (uint8_t)(b->split_level + 1);
    nb->count = b->split_sum;
    pb[start] = ref_to(nb);
    memmove(pb + start + 1, pb + start + len, (size_t)(b->entries - start - len) * kEntry);
    uint16_t gone = (uint16_t)(len - 1);
    bool had_values = b->entries > b->refs;
    b->entries = (uint16_t)(b->entries - gone);
    b->refs = (uint16_t)(b->refs - gone);
    if (had_values) {
      b->min_index = (uint16_t)(b->min_index - gone);
      b->max_index = (uint16_t)(b->max_index - gone);
    }
    if (nb->level >= b->level) b->level = (uint8_t)(nb->level + 1);
    holder = nb;
    qv_sbi__unpin(c, nb);
  } else {
    // The run ends with the values: the entries before it move into the new
    // block, which takes the old block's place above it.
    // The values' counts: 1 each, more for an entry that stands for
    // several keys (a bucket of an index).
    uint64_t v = 0;
    for (int32_t i = b->refs; i < b->entries; i++) v += pb[i].count;
    uint64_t plan = b->split_sum + v;
    for (int32_t i = 0; i < start; i++)
      if (i >= b->refs) fprintf(stderr, "inconsistency: qv_sbi_insert_push_down\n");
    memcpy(pn, pb, (size_t)start * kEntry);
    nb->entries = nb->refs = (uint16_t)start;
    nb->min_index = nb->max_index = 0;
    nb->level = b->level;
    nb->count = b->count - plan;
    bool had_values = b->entries > b->refs;
    memmove(pb, pb + start, (size_t)(b->entries - start) * kEntry);
    b->entries = (uint16_t)(b->entries - start);
    b->refs = (uint16_t)(b->refs - start);
    if (had_values) {
      b->min_index = (uint16_t)(b->min_index - start);
      b->max_index = (uint16_t)(b->max_index - start);
    }
    b->count = plan;
    b->level = (uint8_t)(b->split_level + 1);
    qv_sbi_entry_t r = ref_to(b);
    int32_t at = nb->refs == 0 ? -1 : qv_block__previous_or_equals_refs(nb, r.key);
    if (at < 0) at = -1;
    qv_sbi_block__add_after(c, nb, &r, at, c->scratch);
    if (p == nullptr) {
      in.root_after = nb->id;
      c->positions[c->depth - 1] = QV_SBI_NEW_ROOT_POSITION;
    } else {
      qv_sbi_entry_t &pr = p->payload[c->positions[c->depth - 1]];
      p->count = p->count - pr.count + nb->count;
      pr = ref_to(nb);
      p->flags = (uint8_t)((p->flags | QV_BLOCK_FLAG_DIRTY) & ~QV_BLOCK_FLAG_PLAN_VALID);
      if (nb->level >= p->level) p->level = (uint8_t)(nb->level + 1);
    }
    // The new block's pin passes to the stack; the old block's goes.
    c->stack[c->depth - 1] = nb;
    qv_sbi__unpin(c, b);
    holder = b;
  }
  b->flags &= (uint8_t)~QV_BLOCK_FLAG_PLAN_VALID;
  in.state = 0;
  return holder;
}

// A new root above the block `b` (the root), holding the pending value
// after its reference to `b`. The insertion ends.
void grow_root(qv_sbi_cursor_t *c, qv_block_t *b) {
  qv_sbi_op_insert_t &in = c->op.insert;
  qv_block_t *r = fresh_block(c, b->size_class, b->block_type);
  r->payload[0] = ref_to(b);
  r->entries = r->refs = 1;
  r->level = (uint8_t)(b->level + 1);
  r->count = b->count;
  qv_sbi_block__add_after(c, r, &in.entry, 0, c->scratch);
  in.root_after = r->id;
  qv_sbi__unpin(c, r);
  qv_sbi__end(c);
}

// The full-block step for the block on top of the stack.
void full_block(qv_sbi_cursor_t *c, qv_block_t *b) {
  qv_sbi_op_insert_t &in = c->op.insert;
  qv_block_t *p = parent_of(c);
  if ((b->flags & QV_BLOCK_FLAG_PLAN_VALID) == 0) qv_sbi_insert_split(b);
  bool plan = (b->flags & QV_BLOCK_FLAG_PLAN_RUN) != 0;
  bool full_height = (b->flags & QV_BLOCK_FLAG_PLAN_FULL) != 0;
  if (!full_height && plan) {
    push_down(c, b, p);
    return;
  }
  if (p == nullptr) {
    if (full_height && plan)
      push_down(c, b, nullptr);
    else
      grow_root(c, b);
    return;
  }
  // A displaced greatest value that stood for several keys (a bucket of an
  // index) left the block with fewer: its reference learns it first.
  qv_sbi_insert_step(c, p);
  qv_sbi__go_up(c);
  in.state = 1;
}

void state_descend(qv_sbi_cursor_t *c, qv_block_t *b) {
  qv_sbi_op_insert_t &in = c->op.insert;
  const uint64_t key = in.entry.key;
  int32_t i = qv_block__previous_or_equals_refs(b, key);
  if (i != -2) {
    qv_sbi__descend(c, i);
    return;
  }
  if (b->entries == 0) {
    qv_sbi_block__add_value(c, b, &in.entry, c->scratch);
    in.state = 3;
    return;
  }
  int32_t at = -1;
  if (qv_sbi_block__exists(b, key, &at)) {
    replace_existing(c, b, at);
    in.state = 3;
    return;
  }
  if (qv_sbi__has_room(b)) {
    qv_sbi_block__add_value(c, b, &in.entry, c->scratch);
    in.state = 3;
    return;
  }
  // A full block: whatever follows may take new blocks, which are had
  // before anything changes.
  if (in.reserved == 0 && !reserve_blocks(c, b)) {
    qv_sbi__end(c);
    return;
  }
  if (b->entries > b->refs) {
    uint64_t mn = b->payload[b->min_index].key, mx = b->payload[b->max_index].key;
    if (key > mn && key < mx) displace_greatest(c, b);
  }
  full_block(c, b);
}

// Places the pending value beside the full child it came up from.
void state_beside(qv_sbi_cursor_t *c, qv_block_t *b) {
  qv_sbi_op_insert_t &in = c->op.insert;
  const uint64_t key = in.entry.key;
  int32_t p = c->positions[c->depth];
  if (p >= b->entries || p >= b->refs) {
    // The child's reference is gone: search again from here.
    in.state = 0;
    return;
  }
  const bool room = qv_sbi__has_room(b);
  int32_t q;
  if (b->payload[p].key < key) {
    q = p + 1;
    if (room) {
      if (q >= b->entries || q >= b->refs) {
        qv_sbi_block__add_after(c, b, &in.entry, p, c->scratch);
        in.state = 3;
        return;
      }
      in.state = 0;
      qv_sbi__descend(c, q);
      return;
    }
  } else {
    q = p;
    if (room && b->refs < ref_limit(b)) {
      qv_sbi_entry_t r = sibling_with_pending(c, b);
      qv_sbi_block__add_after(c, b, &r, q - 1, c->scratch);
      in.state = 3;
      return;
    }
  }

  if ((b->flags & QV_BLOCK_FLAG_PLAN_VALID) == 0) qv_sbi_insert_split(b);
  const bool plan = (b->flags & QV_BLOCK_FLAG_PLAN_RUN) != 0;
  const bool full_height = (b->flags & QV_BLOCK_FLAG_PLAN_FULL) != 0;
  qv_block_t *parent = parent_of(c);
  if (parent != nullptr) {
    bool inside = qv_sbi__first_key(b) < key && key < greatest_key(b);
    if (full_height && !inside) {
      qv_sbi__go_up(c);
      return;
    }
    if (plan) {
      push_down(c, b, parent);
      return;
    }
    if (q == 0 && full_height) {
      qv_sbi__go_up(c);
      return;
    }
    qv_sbi_entry_t e0 = b->payload[0];
    if (e0.key > key) {
      qv_sbi__go_up(c);
      return;
    }
    // The block's first entry makes room and is carried up in place of the
    // pending value.
    detach_object(c, b, e0);
    qv_block__remove(b, 0);
    b->flags |= QV_BLOCK_FLAG_DIRTY;
    int32_t after = q - 2;
    bool next_is_ref = q - 1 >= 0 && q - 1 < b->refs;
    if (next_is_ref) {
      qv_sbi_entry_t r = sibling_with_pending(c, b);
      qv_sbi_block__add_after(c, b, &r, after, c->scratch);
    } else {
      qv_sbi_block__add_after(c, b, &in.entry, after, c->scratch);
    }
    in.entry = e0;
    qv_sbi_insert_step(c, parent);
    qv_sbi__go_up(c);
    in.state = 2;
    return;
  }
  // At the root.
  if (plan) {
    push_down(c, b, nullptr);
    return;
  }
  if (q == 0 && full_height) {
    qv_block_t *r = fresh_block(c, b->size_class, b->block_type);
    r->payload[0] = ref_to(b);
    r->entries = r->refs = 1;
    r->level = (uint8_t)(b->level + 1);
    r->count = b->count;
    in.root_after = r->id;
    c->stack[0] = r;
    c->positions[1] = 0;
    qv_sbi__unpin(c, b);
    return;
  }
  int32_t i = q == 0 ? 0 : q - 1;
  qv_sbi_entry_t e = b->payload[i];
  if (i >= b->refs || e.level + 2 > 255) {
    if (i >= b->refs) fprintf(stderr, "qv_sbi_insert_backward inconsistency\n");
    c->status = QV_SBI_STATUS_MAX_HEIGHT;
    return;
  }
  // The entry before the pending key's place moves one level down, into a
  // block of its own with room to spare.
  qv_block_t *w = fresh_block(c, b->size_class, b->block_type);
  w->payload[0] = e;
  w->entries = w->refs = 1;
  w->level = (uint8_t)(e.level + 1);
  w->count = e.count;
  b->payload[i] = ref_to(w);
  if (w->level >= b->level) b->level = (uint8_t)(w->level + 1);
  b->flags = (uint8_t)((b->flags | QV_BLOCK_FLAG_DIRTY) & ~QV_BLOCK_FLAG_PLAN_VALID);
  qv_sbi__unpin(c, w);
  in.state = 0;
}

// Carries the pending reference up.
void state_carry(qv_sbi_cursor_t *c, qv_block_t *b) {
  qv_sbi_op_insert_t &in = c->op.insert;
  if (b->refs < ref_limit(b) && qv_sbi__has_room(b)) {
    qv_sbi_block__add(c, b, &in.entry, c->scratch);
    in.state = 3;
    return;
  }
  if (b->entries > 0 && b->payload[0].key < in.entry.key) {
    // The block's first entry is the smallest: it goes up instead.
    qv_sbi_entry_t first = b->payload[0];
    detach_object(c, b, first);
    if (b->refs < 2 || b->payload[1].key <= in.entry.key) {
      qv_block__remove(b, 0);
      int32_t at;
      if (in.entry.level > 0) {
        at = qv_block__previous_or_equals_refs(b, in.entry.key);
        if (at == -2) at = (int32_t)b->refs - 1;
      } else {
        at = qv_block__previous_or_equals_value(b, in.entry.key);
      }
      qv_sbi_block__add_after(c, b, &in.entry, at < 0 ? -1 : at, c->scratch);
    } else {
      b->payload[0] = in.entry;
      b->count = b->count - first.count + in.entry.count;
      if (first.level != in.entry.level) b->level = level_from_refs(b);
    }
    b->flags = (uint8_t)((b->flags | QV_BLOCK_FLAG_DIRTY) & ~QV_BLOCK_FLAG_PLAN_VALID);
    in.entry = first;
  }
  if ((b->flags & QV_BLOCK_FLAG_PLAN_VALID) == 0) qv_sbi_insert_split(b);
  const bool plan = (b->flags & QV_BLOCK_FLAG_PLAN_RUN) != 0;
  qv_block_t *parent = parent_of(c);
  if (plan) {
    qv_block_t *holder = push_down(c, b, parent);
    in.state = 2;
    // The pending reference belongs inside the block that received the run
    // when its key falls among the run's keys.
    qv_block_t *x = qv_sbi__top(c);
    int32_t i = qv_block__previous_or_equals_refs(x, in.entry.key);
    if (i >= 0 && i < x->refs && x->payload[i].value == holder->id) {
      qv_sbi__descend(c, i);
      return;
    }
    if (x->refs < ref_limit(x) && qv_sbi__has_room(x)) {
      qv_sbi_block__add(c, x, &in.entry, c->scratch);
      in.state = 3;
      return;
    }
    if (parent == nullptr) return;
    qv_sbi_insert_step(c, parent);
    qv_sbi__go_up(c);
    return;
  }
  if (parent == nullptr) {
    // A new root holding the pending reference and the old root.
    qv_block_t *r = fresh_block(c, b->size_class, b->block_type);
    r->payload[0] = in.entry;
    r->payload[1] = ref_to(b);
    r->entries = r->refs = 2;
    r->count = in.entry.count + b->count;
    uint8_t top = in.entry.level > b->level ? (uint8_t)in.entry.level : b->level;
    r->level = (uint8_t)(top + 1);
    in.root_after = r->id;
    qv_sbi__unpin(c, r);
    qv_sbi__end(c);
    return;
  }
  qv_sbi_insert_step(c, parent);
  qv_sbi__go_up(c);
}

}  // namespace

extern "C" {

void qv_sbi_insert_step(qv_sbi_cursor_t *c, qv_block_t *parent) {
  qv_block_t *child = qv_sbi__top(c);
  int32_t ri = c->positions[c->depth - 1];
  if (ri >= parent->refs) {
    fprintf(stderr, "inconsistency: qv_sbi_insert_step\n");
    return;
  }
  qv_sbi_entry_t &r = parent->payload[ri];
  uint64_t key = qv_sbi__first_key(child);
  uint8_t old_level = (uint8_t)r.level;
  bool level_changed = old_level != child->level;
  bool changed = r.key != key || level_changed || r.count != child->count || r.value != child->id;
  parent->count = parent->count - r.count + child->count;
  r.key = key;
  r.value = child->id;
  r.count = child->count;
  r.level = child->level;
  if (changed) parent->flags |= QV_BLOCK_FLAG_DIRTY;
  if (level_changed) {
    parent->flags &= (uint8_t)~QV_BLOCK_FLAG_PLAN_VALID;
    if (child->level >= parent->level)
      parent->level = (uint8_t)(child->level + 1);
    else if (old_level + 1 == parent->level)
      parent->level = level_from_refs(parent);
  }
}

void qv_sbi_insert_split(qv_block_t *b) {
  const int32_t refs = b->refs, n = b->entries;
  const int32_t v = n - refs;
  b->flags &= (uint8_t)~(QV_BLOCK_FLAG_PLAN_RUN | QV_BLOCK_FLAG_PLAN_VALUES | QV_BLOCK_FLAG_PLAN_FULL);
  if (v > 0 && refs < qv_sbi_ref_limit[b->size_class]) {
    b->split_start = (uint16_t)refs;
    b->split_length = (uint16_t)v;
    b->split_level = 0;
    b->split_sum = 0;
    b->flags |= QV_BLOCK_FLAG_PLAN_VALUES | QV_BLOCK_FLAG_PLAN_RUN | QV_BLOCK_FLAG_PLAN_VALID;
    if (refs == 0) b->flags |= QV_BLOCK_FLAG_PLAN_FULL;
    return;
  }
  b->split_start = b->split_length = 0;
  b->split_level = 0;
  b->split_sum = 0;
  b->flags |= QV_BLOCK_FLAG_PLAN_FULL;
  bool plan_values = false;
  // The current run of consecutive lower references.
  bool open = false;
  int32_t run_start = 0, run_len = 0;
  uint8_t run_level = 0;
  uint64_t run_sum = 0;
  auto better = [&](uint8_t level, int32_t len) {
    return b->split_length == 0 || level < b->split_level || len > b->split_length;
  };
  auto close = [&]() {
    if (open && run_len >= 2 && better(run_level, run_len)) {
      b->split_start = (uint16_t)run_start;
      b->split_length = (uint16_t)run_len;
      b->split_level = run_level;
      b->split_sum = run_sum;
      plan_values = false;
    }
    open = false;
  };
  const int32_t full = b->level - 1;
  for (int32_t i = 0; i < refs; i++) {
    const qv_sbi_entry_t &e = b->payload[i];
    if (e.level >= full) {
      close();
      continue;
    }
    b->flags &= (uint8_t)~QV_BLOCK_FLAG_PLAN_FULL;
    if (open && e.level >= run_level) {
      run_len++;
      run_sum += e.count;
      run_level = (uint8_t)e.level;
    } else {
      close();
      open = true;
      run_start = i;
      run_len = 1;
      run_sum = e.count;
      run_level = (uint8_t)e.level;
    }
  }
  if (open && v > 0) {
    // The run reaches the values: it takes them all.
    int32_t len = run_len + v;
    if (better(run_level, len)) {
      b->split_start = (uint16_t)run_start;
      b->split_length = (uint16_t)len;
      b->split_level = run_level;
      b->split_sum = run_sum;
      plan_values = true;
    }
    open = false;
  }
  close();
  if (plan_values) b->flags |= QV_BLOCK_FLAG_PLAN_VALUES;
  if (b->split_length > 0) b->flags |= QV_BLOCK_FLAG_PLAN_RUN;
  b->flags |= QV_BLOCK_FLAG_PLAN_VALID;
}

void qv_sbi_insert_push_down(qv_sbi_cursor_t *c, qv_block_t *b, qv_block_t *parent) { push_down(c, b, parent); }

void qv_sbi_insert_dispatch(qv_sbi_cursor_t *c) {
  qv_sbi_op_insert_t &in = c->op.insert;
  uint32_t steps = 0;
  for (;;) {
    if (c->need_load) {
      c->ops->load(c);
      if (c->need_load) return;
    }
    if (c->depth == 0) {
      // A block that could not be had ends the insertion: a carried value
      // cannot be placed any more.
      if (c->status == QV_SBI_STATUS_LOAD_FAILED) drop_pending(c);
      return;
    }
    if (c->status == QV_SBI_STATUS_MAX_HEIGHT || ++steps > kStepLimit) {
      if (c->status != QV_SBI_STATUS_MAX_HEIGHT) {
        fprintf(stderr, "inconsistency: qv_sbi_insert_dispatch\n");
        c->status = QV_SBI_STATUS_LOAD_FAILED;
      }
      drop_pending(c);
      qv_sbi__end(c);
      return;
    }
    qv_block_t *b = qv_sbi__top(c);
    switch (in.state) {
      case 0:
        state_descend(c, b);
        break;
      case 1:
        state_beside(c, b);
        break;
      case 2:
        state_carry(c, b);
        break;
      default: {
        qv_block_t *p = parent_of(c);
        if (p != nullptr) qv_sbi_insert_step(c, p);
        qv_sbi__go_up(c);
        break;
      }
    }
  }
}

}  // extern "C"
