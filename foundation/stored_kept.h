// Stored records of objects that hold values the running program does not
// read: values of a field the type no longer has, or whose type changed in
// a way that does not keep them (see stored_drops.h). Such values stay in
// the store until what holds them is written again as the program declares
// it. But a collection writes its elements in blocks of neighbouring keys,
// and an Array, a Map or an index bucket writes all its elements together:
// writing one element writes its neighbours again too. An object that the
// program did not change is therefore written as the record it was read
// from (its stored layout and bytes), which keeps those values; one that
// changed is written with the current layout, without them.
//
// The record of such an object is kept from the moment it is read until the
// object is freed. "Not changed" means that the object, written with the
// current layout, gives the very bytes it gave when it was read: the old
// record then reads back as exactly what the program sees. Only values read
// from the store and written back to it take part (not .qvb files, HTTP
// bodies or copies).
#ifndef QV_FOUNDATION_STORED_KEPT_H
#define QV_FOUNDATION_STORED_KEPT_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "qv/object.h"
#include "qv/sbi.h"
#include "qv/value.h"

// Marks the writes of this thread as writes to the store (a block record or
// the root record) while `on`; only they write kept records. Returns the
// mark as it was, to be given back when the write ends.
bool qv_stored_kept__writing(bool on);
bool qv_stored_kept__is_writing(void);

// Keeps the record of `obj`, a plain object just read with stored layout
// `layout` from the bytes [record, end), when reading it left values out
// (`drops_before` is qv_stored_drops__seen() before it was read) and it
// belongs to a stored block. Nothing is kept when the object cannot be
// written, or memory is short: it is then written as any other.
void qv_stored_kept__note(qv_object_t *obj, qv_block_t *owner, uint32_t layout, const uint8_t *record,
                          const uint8_t *end, uint64_t drops_before, const qv_program_t *prog);

// When the store is being written and `obj` is unchanged since it was read
// with a kept record: true, with the record's stored layout in *layout and
// its bytes (what follows the layout) in `record`, to be written in place
// of the object. False for any other object; an object that changed is
// written with the current layout, and its record is forgotten.
bool qv_stored_kept__record(qv_object_t *obj, const qv_program_t *prog, uint32_t *layout,
                            std::vector<uint8_t> &record);

// Number of records kept now (read without the lock: every object freed
// asks, and almost always none is kept).
extern std::atomic<uint64_t> qv_stored_kept_records;

// Forgets the record kept for `obj`, which is being freed.
void qv_stored_kept__forget_kept(const qv_object_t *obj);
inline void qv_stored_kept__forget(const qv_object_t *obj) {
  if (qv_stored_kept_records.load(std::memory_order_relaxed) != 0) qv_stored_kept__forget_kept(obj);
}

// Number of records kept (for tests).
uint64_t qv_stored_kept__count(void);

#endif
