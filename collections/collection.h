// What the natives of the persistent collections share: the kinds of
// collection, opening the slot that a node handle names (checked: a handle
// arrives from clients too), making new slots, and running one tree
// operation on a cursor of the machine from a pinned root.
//
// A node handle is a slot block id shifted left by 12, or-ed with the index
// of the slot in that block. A collection slot holds tag 27 (empty), tag 25
// (the id of its tree's root block) or, for a time series only, tag 15 (the
// one value of the series, a nodeTimeSingleton object).
#ifndef QV_COLLECTIONS_COLLECTION_H
#define QV_COLLECTIONS_COLLECTION_H

#include <cstdint>

#include "collections/tree.h"
#include "qv/core_types.h"
#include "qv/index_bucket.h"
#include "qv/machine.h"
#include "qv/object.h"
#include "qv/sbi.h"

// One kind of collection.
struct qv_coll_kind_t {
  uint32_t handle_tag;  // value tag of its handles
  uint32_t tree_type;   // block type of its tree's blocks
  bool single;          // a slot may hold one value in place (nodeTime)
};

extern const qv_coll_kind_t qv_coll_kind_time;
extern const qv_coll_kind_t qv_coll_kind_list;
extern const qv_coll_kind_t qv_coll_kind_geo;
extern const qv_coll_kind_t qv_coll_kind_index;

// What a handle's slot holds.
enum qv_coll_state_t : uint32_t {
  QV_COLL_FAILED = 0,  // the machine's error is set; nothing stays pinned
  QV_COLL_EMPTY = 1,
  QV_COLL_SINGLE = 2,  // the slot block stays pinned (view.slots)
  QV_COLL_TREE = 3,    // the root stays pinned (view.root)
};

struct qv_coll_view_t {
  qv_block_t *slots;  // the slot block, when it stays pinned
  uint32_t index;     // the slot's index in it
  qv_block_t *root;   // the tree's root block, pinned
  uint64_t handle;    // the handle opened
};

// The message of a handle that names no slot of its kind.
extern const char qv_coll__bad_handle[];

// Opens the slot named by `handle`. The slot block is checked (a collection
// slot block, the index below its entry count, a slot tag of the kind) and
// so is the root (a block of the kind's tree type). The slot block stays
// pinned in state SINGLE, and with `keep_slots` in state EMPTY too; in state
// TREE it does not (an insert that changes the root pins it again).
qv_coll_state_t qv_coll__open(qv_machine_t *m, uint64_t handle, const qv_coll_kind_t &kind, bool keep_slots,
                              qv_coll_view_t *view);
// Gives back the blocks a view still pins.
void qv_coll__close(qv_machine_t *m, qv_coll_view_t *view);
// The slot entry of a view whose slot block is pinned.
inline qv_sbi_entry_t *qv_coll__slot(const qv_coll_view_t *view) { return &view->slots->payload[view->index]; }

// Pins the machine's current slot block (`*current`: its id, 0 for none) of
// `block_type` with room for one more slot, making a new block (size class
// `size_class`, absolute keys) when there is none or it is full. Null with
// the error set when the current block cannot be loaded.
qv_block_t *qv_coll__slot_block(qv_machine_t *m, uint64_t *current, uint32_t block_type, uint8_t size_class);
// The collection `new`: an empty slot in the machine's current collection
// slot block of the kind; the handle (tag of the kind) becomes the result.
void qv_coll__new(qv_machine_t *m, uint64_t *current, uint32_t handle_tag);

// ---- one tree operation from a pinned root; the root's pin is given back ----

// The value entry with the greatest key at or below `key` (count 0 when
// none); an object value in it carries one reference for the caller (see
// qv_coll__hand_over). False with the error set: no free cursor
// (too_deep_workspace) or a block missing (wrong_state).
bool qv_coll__resolve(qv_machine_t *m, qv_block_t *root, uint64_t key, qv_sbi_entry_t *out);
// The number of values with keys between a and b, both included.
bool qv_coll__size(qv_machine_t *m, qv_block_t *root, uint64_t a, uint64_t b, uint64_t *count);
// Removes the value of `key`; `*status` is the cursor's (3: not there).
bool qv_coll__remove(qv_machine_t *m, qv_block_t *root, uint64_t key, qv_sbi_entry_hook_t *hook, uint32_t *status);
// The value entry with the smallest key, by descending along first entries
// (no cursor); an object value carries one reference for the caller. False
// with the error set when a block cannot be loaded.
bool qv_coll__first(qv_machine_t *m, qv_block_t *root, qv_sbi_entry_t *out);

// Whether a full leaf root may grow a size class before an insert.
enum qv_coll_grow_t : uint32_t {
  QV_COLL_GROW_PLAIN = 0,    // only without objects, up to class 7
  QV_COLL_GROW_OBJECTS = 1,  // also with objects, up to class 4
};

// Inserts (key, value, tag) into the collection of a view opened with
// `keep_slots`; an empty slot gets its tree first. The view's blocks are
// given back. False, nothing changed, when no cursor is free (error
// too_deep_workspace) or the memory the insert needs cannot be had (error
// runtime_error "out of memory"); otherwise `*status` is the insert's (0
// done, 1 the value is an object another stored structure owns, 2 the tree
// is at its maximum height, 20 a block was missing). A new root is written
// into the slot.
bool qv_coll__insert(qv_machine_t *m, qv_coll_view_t *view, const qv_coll_kind_t &kind, uint64_t key,
                     uint64_t value, uint32_t tag, qv_sbi_entry_hook_t *on_equal, qv_coll_grow_t grow,
                     uint32_t *status);

// Whether a value of tag `tag` needs none of qv_coll__admit's checks (no
// object, no function value), so that the appends may place it at once.
inline bool qv_coll__plain_value(uint32_t tag) { return tag != QV_OBJECT && tag != QV_FUNCTION; }

// Settles an object value before an insert places anything, so that a
// refused value leaves the collection as it was (size, values and blocks).
// A value that is no object, a program constant, or an object no stored
// block owns whose graph can be attached is for the insert to place
// (*done false). Otherwise the view is closed and *done is true: *status 0
// when the object is already the value of `key` (nothing to do), 1 when it
// is refused (it belongs to another stored structure, or its graph cannot
// be stored). False, the view closed, with the error set when a block of
// the tree cannot be had. The view is one opened with the slot block kept.
bool qv_coll__admit(qv_machine_t *m, qv_coll_view_t *view, uint64_t key, uint64_t value, uint32_t tag,
                    uint32_t *status, bool *done);

// The insert of a key greater than every value of a root that holds values
// and has room, for a value that is not an object: the entry is added to the
// root's values, where the tree insert would put it, without a cursor (one
// must still be free, as the insert needs one), and the view is closed.
// False, with nothing done, when the insert is not such an append.
bool qv_coll__append_to_root(qv_machine_t *m, qv_coll_view_t *view, uint64_t key, uint64_t value, uint32_t tag);

// The insert of a key greater than every key of the collection `handle`
// names, when it holds a tree whose blocks on the way are cached and the
// block that takes the key has room, for a value that is not an object:
// done without a cursor or a pin (one cursor must still be free, as the
// insert needs one), leaving the tree exactly as the insert leaves it.
// False, with nothing done and no error set, in every other case: the
// caller then opens the collection and inserts.
bool qv_coll__append(qv_machine_t *m, uint64_t handle, const qv_coll_kind_t &kind, uint64_t key, uint64_t value,
                     uint32_t tag);
// As qv_coll__append with the key one above the greatest key the collection
// holds (a collection without values takes the insert); the key comes back
// in *key.
bool qv_coll__append_next(qv_machine_t *m, uint64_t handle, const qv_coll_kind_t &kind, uint64_t value, uint32_t tag,
                          uint64_t *key);

// Empties a collection slot (tag 27; count 1; key unchanged); a one-value
// object in it is released. The blocks of a dropped tree stay in the store.
void qv_coll__remove_all(qv_machine_t *m, uint64_t handle, const qv_coll_kind_t &kind);

// Releases an object value that a slot or entry of `block` held and no
// longer holds: detached from the block, then one reference released.
void qv_coll__release_stored(qv_machine_t *m, qv_block_t *block, qv_object_t *object);

// ---- natives' arguments and results ----

inline uint32_t qv_coll__base(const qv_machine_t *m) { return m->frames.cur->base; }
inline uint64_t qv_coll__self(const qv_machine_t *m) { return m->stack.data[qv_coll__base(m) - 1].u; }
inline uint64_t qv_coll__arg(const qv_machine_t *m, uint32_t i) { return m->stack.data[qv_coll__base(m) + i].u; }
inline uint32_t qv_coll__arg_tag(const qv_machine_t *m, uint32_t i) { return m->stack.types[qv_coll__base(m) + i]; }
// A machine halted by a block it could not read keeps that error.
inline void qv_coll__fail(qv_machine_t *m, uint32_t code, const char *message = nullptr) {
  if (m->halted != 0) return;
  qv_machine__error(m, code, message);
}
// Every tree cursor is taken by the walks and operations already running.
inline void qv_coll__fail_no_cursor(qv_machine_t *m) {
  qv_coll__fail(m, QV_ERROR_TOO_DEEP_WORKSPACE, QV_NO_FREE_CURSOR);
}
// An object value refused because another persistent structure holds it.
inline void qv_coll__fail_attached(qv_machine_t *m, uint32_t code, uint64_t value, uint32_t tag) {
  if (m->halted != 0) return;
  qv_machine__fail_attached(m, code, value, tag);
}
inline void qv_coll__result_null(qv_machine_t *m) { qv_machine__set_result(m, 0, QV_NULL); }
inline void qv_coll__result_int(qv_machine_t *m, int64_t v) { qv_machine__set_result(m, (uint64_t)v, QV_INT); }
// A stored value as a result; an object takes one reference.
inline void qv_coll__result_entry(qv_machine_t *m, const qv_sbi_entry_t &e) {
  uint32_t tag = e.tag;
  uint64_t value = e.value;
  if (tag == QV_ANY || tag == QV_BLOCK_REF || (tag == QV_OBJECT && value == 0)) {
    tag = QV_NULL;
    value = 0;
  }
  qv_machine__set_result(m, value, tag);
}
// An entry that carries a reference for its holder becomes the result; the
// holder's reference goes.
inline void qv_coll__hand_over(qv_machine_t *m, const qv_sbi_entry_t &e) {
  qv_coll__result_entry(m, e);
  if (e.tag == QV_OBJECT && e.value != 0) qv_object__un_mark(reinterpret_cast<qv_object_t *>(e.value), m);
}
// Drops the reference that an entry carries for its holder.
inline void qv_coll__drop(qv_machine_t *m, const qv_sbi_entry_t &e) {
  if (e.tag == QV_OBJECT && e.value != 0) qv_object__un_mark(reinterpret_cast<qv_object_t *>(e.value), m);
}
// Takes a reference for the holder of an entry.
inline void qv_coll__hold(const qv_sbi_entry_t &e) {
  if (e.tag == QV_OBJECT && e.value != 0) qv_object__mark(reinterpret_cast<qv_object_t *>(e.value));
}
// The greatest key of a tree (no cursor): false with the error set when a
// block cannot be loaded; *found is false for a tree without values. The
// root stays pinned.
bool qv_coll__last_key(qv_machine_t *m, qv_block_t *root, bool *found, uint64_t *key);

// The smallest and greatest keys of the collection a view opened in `state`
// holds (*found false when it holds none). A single value kept in its slot is
// a nodeTime's: its time, biased. The view keeps what it pinned. False with
// the error set when a block cannot be loaded.
bool qv_coll__key_span(qv_machine_t *m, const qv_coll_view_t *view, qv_coll_state_t state, bool *found,
                       uint64_t *first, uint64_t *last);

inline bool qv_coll__is_tuple(const qv_object_t *o) { return qv_core_Tuple != 0 && o->type == qv_core_Tuple; }
inline bool qv_coll__is_bucket(const qv_object_t *o) { return qv_index_bucket__is(o); }

// The value argument i as its own result (the setters return it).
inline void qv_coll__result_arg(qv_machine_t *m, uint32_t i) {
  qv_machine__set_result(m, qv_coll__arg(m, i), qv_coll__arg_tag(m, i));
}

#endif
