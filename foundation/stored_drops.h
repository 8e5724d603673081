// The count of stored values that a run does not read, per stored layout
// and field: values of a field the current type no longer has, or whose
// type changed in a way that does not keep them. They stay in the store
// until what holds them is written again. The readers of stored data count,
// from any thread; the command reports the counts when it ends.
#ifndef QV_FOUNDATION_STORED_DROPS_H
#define QV_FOUNDATION_STORED_DROPS_H

#include <cstdint>
#include <vector>

struct qv_stored_drop_t {
  uint32_t layout;  // ABI type index of the layout the value was stored with
  uint32_t field;   // position of the field in that layout
  uint64_t count;
};

// Counts one value of field `field` of stored layout `layout` left out.
void qv_stored_drops__count(uint32_t layout, uint32_t field);

// The number of values this thread left out so far: a reader compares it
// before and after it reads a value to know whether that value lost any.
uint64_t qv_stored_drops__seen(void);

// The counts so far, by layout and field, and clears them.
std::vector<qv_stored_drop_t> qv_stored_drops__take();

#endif
