/* Array: the growable sequence of tagged values of the core library. After
   the object header: a pointer to `capacity` cells, the size and the
   capacity. A cell is a 16-byte tagged value; cells [0, size) are the
   elements.

   Ownership: an Array without owner holds one reference on every object in
   its cells. An Array owned by a stored block shares that owner with the
   objects in its cells (they hold no reference for the cell) and every
   change marks the block dirty. Objects owned by the program are never
   counted. */
#ifndef QV_ARRAY_H
#define QV_ARRAY_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_core_array_cell {
  uint64_t payload;
  uint32_t tag; /* qv_type_t; 0 = null */
  uint32_t unused;
} qv_core_array_cell_t;

typedef struct qv_core_array {
  qv_object_t header;
  qv_core_array_cell_t *cells;
  uint32_t size;
  uint32_t capacity;
} qv_core_array_t;

/* Stores a value into the existing cell `index` by the cell store rules: an
   object gains the Array's reference (or is attached to the Array's stored
   block); the cell's old object is given up. False when `index` is not
   below the size or the store is refused (an object of another stored
   block, an attach walk that refuses, an Array that is a program
   constant); the Array is then unchanged. The caller keeps its own
   reference on the value. */
bool qv_core_array__set_slot(qv_object_t *array, uint32_t index, uint64_t payload, uint32_t tag,
                             qv_machine_t *machine);

/* The most elements an Array holds: its cells stay below 4 GiB. */
#define QV_ARRAY_MAX_SIZE ((uint32_t)((1ull << 32) / 16 - 1))

/* The runtime error of an Array that would hold more. */
extern const char qv_core_array__too_large[];

/* Makes room for `more` elements past the size. Null when there is room,
   else the runtime error: the Array would pass QV_ARRAY_MAX_SIZE, or
   memory runs out ("out of memory"); the Array is then unchanged. */
const char *qv_core_array__reserve(qv_object_t *array, uint64_t more);

/* Appends one null element, growing the cells (8, then powers of two, at
   most QV_ARRAY_MAX_SIZE), and returns its index, the old size. UINT32_MAX,
   nothing appended, when the Array cannot grow (QV_ARRAY_MAX_SIZE elements,
   or memory runs out). */
uint32_t qv_core_array__ensure_index(qv_object_t *array);

/* Appends a value: ensure_index then the cell store rules. False when
   nothing could be appended or the store was refused; the Array then holds
   the elements it held before. */
bool qv_core_array__add_slot(qv_object_t *array, uint64_t payload, uint32_t tag, qv_machine_t *machine);

/* Appends an object (tag object) as the new last element. */
bool qv_core_array__set_object_at(qv_object_t *array, qv_object_t *object, qv_machine_t *machine);

/* Exchanges two cells; false when either index is not below the size. Does
   not mark the owner dirty. */
bool qv_core_array__swap(qv_object_t *array, uint32_t i, uint32_t j);

/* Sorts the elements in the value order (ascending or descending); equal
   elements keep their order. Marks the owner dirty. False, nothing changed, when the working
   memory cannot be allocated. */
bool qv_core_array__sort(qv_object_t *array, bool asc);

/* The same, ended early (nothing changed) when `*stop` (null: never) is
   seen set between its passes. */
typedef enum qv_array_sort { QV_ARRAY_SORTED = 0, QV_ARRAY_SORT_NO_MEMORY = 1, QV_ARRAY_SORT_STOPPED = 2 } qv_array_sort_t;
qv_array_sort_t qv_core_array__sort_until(qv_object_t *array, bool asc, const volatile uint32_t *stop);

/* Sorts the indexes perm[0 .. n) by the cells cells[perm[k] x stride] in the
   value order, stably (equal cells keep their order), in n log n whatever
   the input; tmp is room for n more indexes. */
void qv_core_array__sort_indexes(const qv_core_array_cell_t *cells, uint32_t stride, uint32_t *perm, uint32_t *tmp,
                                 uint32_t n, bool asc);

/* The value order: true when x moves in front of the pivot p in a sort of
   the given direction. It is one total order: null and bools below every
   number, numbers of every kind (int, char, time, duration, float) by their
   exact values with NaN after them, plain values of other kinds by their
   ordered 64-bit key, then Strings by their bytes, then other objects by
   address. */
bool qv_core_array__moves_before(uint64_t x, uint32_t x_tag, uint64_t p, uint32_t p_tag, bool asc);

/* A new empty Array (no cells) with room for `capacity` cells; null when
   memory runs out. */
qv_object_t *qv_core_array__create_with_capacity(uint32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
