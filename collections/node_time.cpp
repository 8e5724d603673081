// nodeTime<T>: the persistent time series, a map from time to value. A
// series with one value keeps it in its slot as a nodeTimeSingleton {t, v};
// from the second distinct time on its values live in a tree of block type
// 3 keyed by time + 2^63.
#include "collections/collection.h"
#include "machine/slot_kind.h"
#include "qv/cache.h"
#include "qv/core_types.h"

namespace {

// Keeps each series in one slot of a slot block, in one of three states: empty, a singleton object
// holding one time and value, or a reference to the root of a tree. Methods open the handle into a
// view and branch on the state found. Many queries go through at_or_before, which yields the
// greatest entry at or before a key along with a reference that the caller must hand over or drop.
// setAt carries a series from empty to singleton to tree, and removeAt can turn a singleton back
// into an empty slot.
constexpr uint64_t kBias = QV_SBI_BIAS;

// Maps signed times onto unsigned tree keys in the same order: INT64_MIN becomes 0, -1 becomes
// 2^63 - 1, 0 becomes 2^63 and INT64_MAX becomes UINT64_MAX. Comparing unbiased times as unsigned
// would sort negative times after positive ones.
inline uint64_t biased(uint64_t t) { return t + kBias; }

// The one value of a series: its time and value.
struct single_t {
  // Borrowed from the slot: reading it takes no reference, so an object value needs a hold of its
  // own before the view is closed.
  qv_object_t *s;
  int64_t t;
  // Raw 64 bits, to be read according to vtag; for an object they are its pointer.
  uint64_t v;
  uint32_t vtag;
};

// Valid for a view in the single state, where the slot's value is a pointer to the singleton. In a
// tree state the same field holds a block id. Offset 0 is the time and offset 1 the value, the
// layout that newAt and setAt write.
single_t read_single(const qv_machine_t *m, const qv_coll_view_t &view) {
  single_t one{};
  one.s = reinterpret_cast<qv_object_t *>(qv_coll__slot(&view)->value);
  qv_type_t tt = 0, vt = 0;
  one.t = (int64_t)qv_object__get_offset(one.s, 0, &tt, m->program);
  one.v = qv_object__get_offset(one.s, 1, &vt, m->program);
  one.vtag = vt;
  return one;
}

// The one value as a tree entry, with a reference for its holder.
qv_sbi_entry_t single_entry(const single_t &one) {
  qv_sbi_entry_t e{};
  e.key = biased((uint64_t)one.t);
  e.value = one.v;
  e.count = 1;
  e.tag = one.vtag;
  // The hold lets the entry outlive the view, so callers can close the view first and pass the
  // entry on afterwards.
  qv_coll__hold(e);
  return e;
}

// The entry of the greatest time at or before the biased `key`, with a
// reference for the caller (count 0 when there is none). False with the
// error set.
bool at_or_before(qv_machine_t *m, uint64_t key, qv_sbi_entry_t *out) {
  *out = qv_sbi_entry_t{};
  qv_coll_view_t view;
  switch (qv_coll__open(m, qv_coll__self(m), qv_coll_kind_time, false, &view)) {
    case QV_COLL_FAILED:
      return false;
    case QV_COLL_EMPTY:
      // An empty series is a success with count 0, which callers tell apart from false, where the
      // error is already set and they just return.
      return true;
    case QV_COLL_SINGLE: {
      single_t one = read_single(m, view);
      // With the one value at time 10, a key for 10 or 15 yields it and a key for 9 leaves count
      // at 0.
      if (biased((uint64_t)one.t) <= key) *out = single_entry(one);
      qv_coll__close(m, &view);
      return true;
    }
    case QV_COLL_TREE:
      return qv_coll__resolve(m, view.root, key, out);
  }
  return false;
}

// Undoes the bias in wrapping arithmetic: key 2^63 + 5 gives 5, and key 2^63 - 1 gives the bits of
// -1.
inline void result_time(qv_machine_t *m, uint64_t key) { qv_machine__set_result(m, key - kBias, QV_TIME); }

// A new object of a core type (its create hook for a native layout).
qv_object_t *create_object(qv_machine_t *m, uint32_t type) {
  qv_object_t *o = qv_object__create_by_type_id(m->program, type);
  // The error is set here, so callers have just their own pins and references to give back.
  if (o == nullptr) qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  return o;
}

// Reports an insert of `value` that ended with a non-zero status.
void insert_failed(qv_machine_t *m, uint32_t status, uint64_t value, uint32_t tag) {
  // This status has a report of its own that needs the refused value and its tag; other failures
  // get the plain runtime error.
  if (status == QV_SBI_STATUS_ATTACHED)
    qv_coll__fail_attached(m, QV_ERROR_RUNTIME_ERROR, value, tag);
  else
    qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR);
}

}  // namespace

extern "C" {

void qv_core_nodeTime__new(qv_machine_t *m) { qv_coll__new(m, &m->node_time_block, QV_NODE_TIME); }

// Creates a series that already holds one value: builds the singleton, claims the next free slot
// of the current block, attaches the object to that block and returns the slot's handle.
void qv_core_nodeTime__newAt(qv_machine_t *m) {
  const uint64_t initial = qv_coll__arg(m, 0);
  const uint64_t value = qv_coll__arg(m, 1);
  const uint32_t tag = qv_coll__arg_tag(m, 1);
  qv_block_t *b = qv_coll__slot_block(m, &m->node_time_block, QV_BLOCK_TYPE_COLLECTION_SLOTS, QV_BLOCK_CLASS_MAX);
  if (b == nullptr) return;
  qv_object_t *s = create_object(m, qv_core_nodeTimeSingleton);
  // The block came back pinned, so this exit has to release it as the later ones do.
  if (s == nullptr) return qv_cache__release(m, b);
  qv_object__set_at(s, 0, initial, QV_TIME, m);
  qv_object__set_at(s, 1, value, (qv_type_t)tag, m);
  // The slot is taken whatever happens to the value.
  const uint32_t index = b->entries;
  qv_sbi_entry_t &slot = b->payload[index];
  slot = qv_sbi_entry_t{};
  // The slot's key combines the kind with the index, marking the slot as one of a nodeTime.
  slot.key = qv_slot__kind_key(QV_NODE_TIME) | index;
  slot.count = 1;
  bool attached = qv_block__object_attach(b, s, &m->cursors.items[0]);
  if (attached) {
    slot.value = reinterpret_cast<uint64_t>(s);
    slot.tag = QV_OBJECT;
    b->flags |= QV_BLOCK_FLAG_OBJECTS;
  } else {
    // A refused object leaves value 0 and the no-value tag, so the claimed slot reads as holding
    // nothing while the counters below still move past it.
    slot.tag = QV_ANY;
  }
  b->flags |= QV_BLOCK_FLAG_DIRTY;
  b->count++;
  b->entries++;
  // Drops the reference from creation. After a successful attach the block keeps the object;
  // otherwise this gives up the singleton.
  qv_object__un_mark(s, m);
  if (!attached) {
    qv_cache__release(m, b);
    return qv_coll__fail_attached(m, QV_ERROR_RUNTIME_ERROR, value, tag);
  }
  // The handle packs the block id above 12 bits of slot index: block 5, index 3 gives 5 * 4096 + 3
  // = 20483. It is built before the release because it reads the block.
  qv_machine__set_result(m, b->id << 12 | index, QV_NODE_TIME);
  qv_cache__release(m, b);
}

void qv_core_nodeTime__resolve(qv_machine_t *m) {
  qv_sbi_entry_t e;
  if (!at_or_before(m, m->time, &e)) return;
  qv_coll__hand_over(m, e);
}

void qv_core_nodeTime__resolveAt(qv_machine_t *m) {
  qv_sbi_entry_t e;
  if (!at_or_before(m, biased(qv_coll__arg(m, 0)), &e)) return;
  qv_coll__hand_over(m, e);
}

void qv_core_nodeTime__resolveAtWithin(qv_machine_t *m) {
  const int64_t r = (int64_t)qv_coll__arg(m, 0);
  // The distance limit is inclusive: with r = 100 and an entry at 95, d = 5 returns the value and
  // d = 4 returns null. A negative d has to be excluded before the unsigned cast, which would turn
  // it into a huge limit.
  const int64_t d = (int64_t)qv_coll__arg(m, 1);
  qv_sbi_entry_t e;
  if (!at_or_before(m, biased((uint64_t)r), &e)) return;
  // The entry found lies at or before r: its distance is the difference of
  // the biased keys, which fits 64 bits even between the ends of time.
  if (e.count != 0 && d >= 0 && biased((uint64_t)r) - e.key <= (uint64_t)d)
    return qv_coll__hand_over(m, e);
  // Reached with an entry that is too far away as well as with none; the former still carries a
  // reference to give back.
  qv_coll__drop(m, e);
  qv_coll__result_null(m);
}

void qv_core_nodeTime__resolveTimeAt(qv_machine_t *m) {
  qv_sbi_entry_t e;
  if (!at_or_before(m, biased(qv_coll__arg(m, 0)), &e)) return;
  // The answer needs just the key, so the value's reference is given up at once.
  qv_coll__drop(m, e);
  if (e.count == 0) return qv_coll__result_null(m);
  result_time(m, e.key);
}

void qv_core_nodeTime__resolveTimeValueAt(qv_machine_t *m) {
  qv_sbi_entry_t e;
  if (!at_or_before(m, biased(qv_coll__arg(m, 0)), &e)) return;
  if (e.count == 0) return qv_coll__result_null(m);
  qv_object_t *tuple = create_object(m, qv_core_Tuple);
  // The entry's reference is still ours when the tuple cannot be made.
  if (tuple == nullptr) return qv_coll__drop(m, e);
  qv_object__set_at(tuple, 0, e.key - kBias, QV_TIME, m);
  // An entry without a value shows up in the tuple as null, not as the internal no-value tag.
  uint32_t tag = e.tag == QV_ANY ? (uint32_t)QV_NULL : (uint32_t)e.tag;
  qv_object__set_at(tuple, 1, e.value, (qv_type_t)tag, m);
  qv_coll__drop(m, e);
  // The result slot takes the tuple before the creation reference is dropped; the other way round
  // the tuple could be freed before it is returned.
  qv_machine__set_result(m, reinterpret_cast<uint64_t>(tuple), QV_OBJECT);
  qv_object__un_mark(tuple, m);
}

void qv_core_nodeTime__getAt(qv_machine_t *m) {
  const uint64_t key = biased(qv_coll__arg(m, 0));
  qv_sbi_entry_t e;
  if (!at_or_before(m, key, &e)) return;
  // The lookup answers the nearest earlier entry, so equality decides: with times 10 and 20,
  // asking for 15 finds 10 and returns null.
  if (e.count != 0 && e.key == key) return qv_coll__hand_over(m, e);
  qv_coll__drop(m, e);
  qv_coll__result_null(m);
}

void qv_core_nodeTime__removeAt(qv_machine_t *m) {
  const int64_t t = (int64_t)qv_coll__arg(m, 0);
  qv_coll_view_t view;
  switch (qv_coll__open(m, qv_coll__self(m), qv_coll_kind_time, false, &view)) {
    case QV_COLL_FAILED:
    case QV_COLL_EMPTY:
      return;
    case QV_COLL_SINGLE: {
      single_t one = read_single(m, view);
      // A different time leaves the series untouched.
      if (one.t == t) {
        // The slot is emptied before the singleton is released, so it does not point at an object
        // that may be gone. The series is then empty again, and its handle stays the same.
        qv_sbi_entry_t *slot = qv_coll__slot(&view);
        slot->value = 0;
        slot->tag = QV_ANY;
        view.slots->flags |= QV_BLOCK_FLAG_DIRTY;
        qv_coll__release_stored(m, view.slots, one.s);
      }
      qv_coll__close(m, &view);
      return;
    }
    case QV_COLL_TREE: {
      uint32_t status = 0;
      qv_coll__remove(m, view.root, biased((uint64_t)t), nullptr, &status);
      return;
    }
  }
}

void qv_core_nodeTime__setAt(qv_machine_t *m) {
  const int64_t t = (int64_t)qv_coll__arg(m, 0);
  const uint64_t value = qv_coll__arg(m, 1);
  uint32_t tag = qv_coll__arg_tag(m, 1);
  // A null object is stored as plain null, so later steps see one form of null.
  if (tag == QV_OBJECT && value == 0) tag = QV_NULL;
  // The result slot is the receiver's: the handle is read first.
  const uint64_t self = qv_coll__self(m);
  // The value is also the method's result, and writing it overwrites the receiver, which is why
  // self was read above.
  qv_coll__result_arg(m, 1);
  // True means the append path has dealt with the write; otherwise the general path below opens
  // the series.
  if (qv_coll__append(m, self, qv_coll_kind_time, biased((uint64_t)t), value, tag)) return;
  qv_coll_view_t view;
  qv_coll_state_t st = qv_coll__open(m, self, qv_coll_kind_time, true, &view);
  if (st == QV_COLL_FAILED) return;
  if (st == QV_COLL_TREE) {
    uint32_t status = 0;
    if (!qv_coll__insert(m, &view, qv_coll_kind_time, biased((uint64_t)t), value, tag, nullptr, QV_COLL_GROW_PLAIN,
                         &status))
      return;
    if (status != QV_SBI_STATUS_OK) insert_failed(m, status, value, tag);
    return;
  }
  // The empty test must come first, since read_single would follow a slot that holds no singleton.
  // Replacing the value at the same time with anything but a function skips the admission step.
  if (st == QV_COLL_EMPTY || read_single(m, view).t != t || tag == QV_FUNCTION) {
    // A new time, or a value that may be refused: a refused value must
    // leave the series as it was.
    uint32_t status = 0;
    bool done = false;
    if (!qv_coll__admit(m, &view, biased((uint64_t)t), value, tag, &status, &done)) return;
    if (done) {
      if (status != QV_SBI_STATUS_OK) insert_failed(m, status, value, tag);
      return;
    }
  }
  // The cursor is needed to detach the singleton and to write into a new tree block. From here on
  // every path has to reach the close and the give at the end.
  qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
  if (c == nullptr) {
    qv_coll__close(m, &view);
    return qv_coll__fail_no_cursor(m);
  }
  qv_block_t *slots = view.slots;
  qv_sbi_entry_t *slot = qv_coll__slot(&view);
  if (st == QV_COLL_EMPTY) {
    // The first value stays in the slot.
    qv_object_t *s = create_object(m, qv_core_nodeTimeSingleton);
    if (s != nullptr) {
      // The singleton belongs to the slot block, with refcount 0 in place of the reference it was
      // created with, so no un_mark follows as it does in newAt.
      s->owner = slots;
      s->refcount = 0;
      slots->flags |= QV_BLOCK_FLAG_OBJECTS | QV_BLOCK_FLAG_DIRTY;
      slot->value = reinterpret_cast<uint64_t>(s);
      slot->tag = QV_OBJECT;
      qv_object__set_at(s, 0, (uint64_t)t, QV_TIME, m);
      if (!qv_object__set_at(s, 1, value, (qv_type_t)tag, m))
        qv_coll__fail_attached(m, QV_ERROR_RUNTIME_ERROR, value, tag);
    }
  } else {
    single_t one = read_single(m, view);
    // Writing the same time again replaces the value inside the singleton; the slot and the time
    // stay as they are.
    if (one.t == t) {
      slots->flags |= QV_BLOCK_FLAG_OBJECTS | QV_BLOCK_FLAG_DIRTY;
      if (!qv_object__set_at(one.s, 1, value, (qv_type_t)tag, m))
        qv_coll__fail_attached(m, QV_ERROR_RUNTIME_ERROR, value, tag);
    } else {
      // A second time: the series becomes a tree holding both values.
      qv_block_t *root = qv_cache__new_block(&m->cache, 0, QV_BLOCK_TYPE_NODE_TIME, m);
      // The root is made before anything is changed, so running out of memory leaves the one-value
      // series intact.
      if (root == nullptr) {
        qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
      } else {
        qv_object_t *s = one.s;
        // Detaching from the slot block and then taking a reference keeps the singleton, and with
        // it the old value, alive while that value is copied into the tree.
        if (qv_object__owned_by_block(s)) qv_block__object_detach(slots, s, c);
        s->refcount++;
        qv_sbi_entry_t a{};
        a.key = biased((uint64_t)one.t);
        a.value = one.vtag == QV_NULL ? 0 : one.v;
        a.count = 1;
        a.tag = one.vtag;
        qv_sbi_block__add_value(c, root, &a, c->scratch);
        // Runs after the old value was added to the root, so an object value has its place in the
        // tree before the singleton lets go of it.
        qv_object__un_mark(s, m);
        // From here the slot names the root by block id, and the tag is what makes later opens see
        // a tree instead of a singleton.
        slot->value = root->id;
        slot->tag = QV_BLOCK_REF;
        slots->flags |= QV_BLOCK_FLAG_DIRTY;
        qv_sbi_entry_t bnew{};
        bnew.key = biased((uint64_t)t);
        bnew.value = tag == QV_NULL ? 0 : value;
        bnew.count = 1;
        bnew.tag = tag;
        qv_sbi_block__add_value(c, root, &bnew, c->scratch);
        // The block's pin is given back once both entries are in; the slot refers to it by id, not
        // by pointer.
        qv_cache__release(m, root);
        if (c->status != QV_SBI_STATUS_OK) insert_failed(m, c->status, value, tag);
      }
    }
  }
  qv_coll__close(m, &view);
  qv_sbi_cursor__give(m);
}

void qv_core_nodeTime__rangeSize(qv_machine_t *m) {
  const int64_t a = (int64_t)qv_coll__arg(m, 0), b = (int64_t)qv_coll__arg(m, 1);
  qv_coll_view_t view;
  switch (qv_coll__open(m, qv_coll__self(m), qv_coll_kind_time, false, &view)) {
    case QV_COLL_FAILED:
      return;
    case QV_COLL_EMPTY:
      return qv_coll__result_int(m, 0);
    case QV_COLL_SINGLE: {
      single_t one = read_single(m, view);
      // The bounds may come in either order and both count: a = 20, b = 10 with the one time at 10
      // gives 1.
      int64_t lo = a < b ? a : b, hi = a < b ? b : a;
      qv_coll__close(m, &view);
      return qv_coll__result_int(m, one.t >= lo && one.t <= hi ? 1 : 0);
    }
    case QV_COLL_TREE: {
      uint64_t n = 0;
      // The size operation gives the root's pin back itself, so no close follows on this path.
      if (!qv_coll__size(m, view.root, biased((uint64_t)a), biased((uint64_t)b), &n)) return;
      return qv_coll__result_int(m, (int64_t)n);
    }
  }
}

void qv_core_nodeTime__size(qv_machine_t *m) {
  qv_coll_view_t view;
  switch (qv_coll__open(m, qv_coll__self(m), qv_coll_kind_time, false, &view)) {
    case QV_COLL_FAILED:
      return;
    case QV_COLL_EMPTY:
      return qv_coll__result_int(m, 0);
    case QV_COLL_SINGLE:
      qv_coll__close(m, &view);
      return qv_coll__result_int(m, 1);
    case QV_COLL_TREE: {
      // Read from the root's count without walking the tree; a root left without entries gives 0.
      int64_t n = view.root->entries == 0 ? 0 : (int64_t)view.root->count;
      qv_coll__close(m, &view);
      return qv_coll__result_int(m, n);
    }
  }
}

void qv_core_nodeTime__firstTime(qv_machine_t *m) {
  qv_coll_view_t view;
  switch (qv_coll__open(m, qv_coll__self(m), qv_coll_kind_time, false, &view)) {
    case QV_COLL_FAILED:
      return;
    case QV_COLL_EMPTY:
      return qv_coll__result_null(m);
    case QV_COLL_SINGLE: {
      single_t one = read_single(m, view);
      qv_coll__close(m, &view);
      return qv_machine__set_result(m, (uint64_t)one.t, QV_TIME);
    }
    case QV_COLL_TREE: {
      const qv_block_t *r = view.root;
      if (r->entries == 0) {
        qv_coll__close(m, &view);
        return qv_coll__result_null(m);
      }
      // The smallest key is read from the root block alone, and copied before the close gives up
      // the pin.
      uint64_t key = qv_block__first(r);
      qv_coll__close(m, &view);
      return result_time(m, key);
    }
  }
}

void qv_core_nodeTime__first(qv_machine_t *m) {
  qv_coll_view_t view;
  switch (qv_coll__open(m, qv_coll__self(m), qv_coll_kind_time, false, &view)) {
    case QV_COLL_FAILED:
      return;
    case QV_COLL_EMPTY:
      return qv_coll__result_null(m);
    case QV_COLL_SINGLE: {
      // The reference is taken while the view is still open, so an object value survives the close
      // on the next line.
      qv_sbi_entry_t e = single_entry(read_single(m, view));
      qv_coll__close(m, &view);
      return qv_coll__hand_over(m, e);
    }
    case QV_COLL_TREE: {
      qv_sbi_entry_t e;
      if (!qv_coll__first(m, view.root, &e)) return;
      return qv_coll__hand_over(m, e);
    }
  }
}

void qv_core_nodeTime__lastTime(qv_machine_t *m) {
  qv_sbi_entry_t e;
  // UINT64_MAX is the key of INT64_MAX, so no stored time is above it and the lookup yields the
  // last entry.
  if (!at_or_before(m, UINT64_MAX, &e)) return;
  qv_coll__drop(m, e);
  if (e.count == 0) return qv_coll__result_null(m);
  result_time(m, e.key);
}

void qv_core_nodeTime__last(qv_machine_t *m) {
  qv_sbi_entry_t e;
  if (!at_or_before(m, UINT64_MAX, &e)) return;
  qv_coll__hand_over(m, e);
}

void qv_core_nodeTime__prev(qv_machine_t *m) {
  const uint64_t x = qv_coll__arg(m, 0);
  // Nothing lies before the smallest time. Its key is 0, and subtracting 1 would wrap to
  // UINT64_MAX and return the last time instead.
  if ((int64_t)x == INT64_MIN) return qv_coll__result_null(m);
  qv_sbi_entry_t e;
  // One below the key makes the lookup strict: for x = 20 with times 10 and 20 it answers 10.
  if (!at_or_before(m, biased(x) - 1, &e)) return;
  qv_coll__drop(m, e);
  if (e.count == 0) return qv_coll__result_null(m);
  result_time(m, e.key);
}

void qv_core_nodeTime__next(qv_machine_t *m) {
  const int64_t x = (int64_t)qv_coll__arg(m, 0);
  // Mirrors the guard in prev: the key of INT64_MAX plus 1 would wrap to 0 and the walk would find
  // the first time.
  if (x == INT64_MAX) return qv_coll__result_null(m);
  const uint64_t from = biased((uint64_t)x) + 1;
  qv_coll_view_t view;
  switch (qv_coll__open(m, qv_coll__self(m), qv_coll_kind_time, false, &view)) {
    case QV_COLL_FAILED:
      return;
    case QV_COLL_EMPTY:
      return qv_coll__result_null(m);
    case QV_COLL_SINGLE: {
      single_t one = read_single(m, view);
      qv_coll__close(m, &view);
      if (x < one.t) return qv_machine__set_result(m, (uint64_t)one.t, QV_TIME);
      return qv_coll__result_null(m);
    }
    case QV_COLL_TREE: {
      // The first key of a walk from just above x.
      qv_block_t *root = view.root;
      qv_sbi_cursor_t *c = qv_sbi_cursor__take(m);
      if (c == nullptr) {
        // The walk never started, so the root's pin from the open is released here.
        qv_cache__release(m, root);
        return qv_coll__fail_no_cursor(m);
      }
      qv_sbi__foreach(c, root, from, UINT64_MAX, 1);
      qv_cache__release(m, root);
      c->dispatch(c);
      // A result exists when the walk reports done with a path still on its stack; depth 0 means
      // it ran out of entries.
      bool found = c->done && c->depth != 0;
      // Key and status are copied out before the cursor goes back to the machine, where another
      // operation may reuse it.
      uint64_t key = c->op.foreach.result.key;
      uint32_t status = c->status;
      qv_sbi_cursor__give(m);
      if (status != QV_SBI_STATUS_OK) return qv_coll__fail(m, QV_ERROR_WRONG_STATE);
      if (!found) return qv_coll__result_null(m);
      return result_time(m, key);
    }
  }
}

void qv_core_nodeTime__removeAll(qv_machine_t *m) { qv_coll__remove_all(m, qv_coll__self(m), qv_coll_kind_time); }

}  // extern "C"
