// The cells of an Array: growth, the store rules by which a cell takes an
// object and gives up its old one, exchange, and the value order with the
// in-place sort.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lib/core/native.h"
#include "qv/array.h"
#include "qv/memory.h"

namespace {

inline qv_core_array_t *as_array(qv_object_t *o) { return reinterpret_cast<qv_core_array_t *>(o); }

constexpr uint64_t kCellBytes = sizeof(qv_core_array_cell_t);
static_assert(sizeof(qv_core_array_cell_t) == 16, "Array cell");
static_assert(sizeof(qv_core_array_t) == 32, "Array record");

// The capacity that a full Array of `size` elements grows to:
// 2^ceil(log2(size + 3)), at most the largest u32.
// 2^ceil(log2(size + 3)), at most QV_ARRAY_MAX_SIZE.
uint32_t grown_capacity(uint32_t size) {
  double c = std::pow(2.0, std::ceil(std::log((double)size + 3.0) / 0.6931471805599453));
  return c >= (double)QV_ARRAY_MAX_SIZE ? QV_ARRAY_MAX_SIZE : (uint32_t)c;
}

// Replaces the cell block by one of `capacity` cells holding the old
// elements. False when memory runs out (nothing changed).
bool resize_cells(qv_core_array_t *a, uint32_t capacity) {
  qv_core_array_cell_t *cells = static_cast<qv_core_array_cell_t *>(qv_malloc_tls(kCellBytes * capacity));
  if (cells == nullptr) return false;
  if (a->cells != nullptr) {
    memcpy(cells, a->cells, kCellBytes * a->capacity);
    qv_free_tls(a->cells, kCellBytes * a->capacity);
  }
  a->cells = cells;
  a->capacity = capacity;
  return true;
}

// Gives up the object of a cell (nothing for other values).
inline void release_old(qv_core_array_t *a, const qv_core_array_cell_t &cell, qv_machine_t *m) {
  if (cell.tag == QV_OBJECT && cell.payload != 0)
    qv_core__release_cell_object(&a->header, reinterpret_cast<qv_object_t *>(cell.payload), m);
}

// The ordered key of a non-object value in the value order, used between
// values of which at most one is a number.
inline uint64_t order_key(uint64_t v, uint32_t tag) {
  switch (tag) {
    case QV_BOOL: return (uint8_t)v;
    case QV_CHAR: return (uint64_t)(int64_t)(int8_t)(uint8_t)v + 0x8000000000000000ull;
    case QV_INT:
    case QV_TIME:
    case QV_DURATION: return v + 0x8000000000000000ull;
    case QV_FLOAT: {
      double d = qv_native__f64_of(v);
      int64_t t;
      if (d != d)
        return UINT64_MAX;  // NaN after every other value
      else if (d >= 9223372036854775808.0)
        t = INT64_MAX;
      else if (d < -9223372036854775808.0)
        t = INT64_MIN;
      else
        t = (int64_t)d;
      return (uint64_t)t + 0x8000000000000000ull;
    }
    default:
      if ((tag >= QV_NODE && tag <= QV_GEO) || (tag >= QV_TI2D && tag <= QV_TF4D)) return v;
      return 0;
  }
}

inline bool is_string_object(uint64_t v) {
  const qv_object_t *o = reinterpret_cast<const qv_object_t *>(v);
  return o != nullptr && qv_core_String != 0 && o->type == qv_core_String;
}

inline bool is_number_tag(uint32_t tag) {
  return tag == QV_INT || tag == QV_FLOAT || tag == QV_CHAR || tag == QV_TIME || tag == QV_DURATION;
}

inline int sign_of(bool less, bool greater) { return less ? -1 : greater ? 1 : 0; }

// The value of an int, char, time or duration.
inline int64_t integer_of(uint64_t v, uint32_t tag) {
  return tag == QV_CHAR ? (int64_t)(int8_t)(uint8_t)v : (int64_t)v;
}

// A float against an integer by their exact values; NaN after every number.
inline int compare_float_integer(double d, int64_t i) {
  if (d != d) return 1;
  if (d < -9223372036854775808.0) return -1;
  if (d >= 9223372036854775808.0) return 1;
  const int64_t t = (int64_t)d;  // toward zero: the fraction decides a tie
  if (t != i) return sign_of(t < i, t > i);
  return sign_of(d < (double)t, d > (double)t);
}

// Two numbers by their values: floats exactly, NaN after every number.
inline int compare_numbers(uint64_t x, uint32_t xt, uint64_t p, uint32_t pt) {
  if (xt == QV_FLOAT && pt == QV_FLOAT) {
    const double a = qv_native__f64_of(x), b = qv_native__f64_of(p);
    if (a != a || b != b) return sign_of(b != b && a == a, a != a && b == b);
    return sign_of(a < b, a > b);
  }
  if (xt == QV_FLOAT) return compare_float_integer(qv_native__f64_of(x), integer_of(p, pt));
  if (pt == QV_FLOAT) return -compare_float_integer(qv_native__f64_of(p), integer_of(x, xt));
  const int64_t a = integer_of(x, xt), b = integer_of(p, pt);
  return sign_of(a < b, a > b);
}

// The value order as one total order, so that a sort of any mix of values
// keeps each kind in order: null, then bools, below every number, numbers
// of every kind by their exact values (NaN after them), plain values of
// other kinds by their ordered keys, then Strings by their bytes, then
// other objects by address.
inline int compare_values(uint64_t x, uint32_t xt, uint64_t p, uint32_t pt) {
  if (xt == QV_OBJECT || pt == QV_OBJECT) {
    if (xt != pt) return xt == QV_OBJECT ? 1 : -1;
    const bool xs = is_string_object(x), ps = is_string_object(p);
    if (xs && ps) {
      return qv_core_string__compare(reinterpret_cast<const qv_core_string_t *>(x),
                                     reinterpret_cast<const qv_core_string_t *>(p));
    }
    if (xs != ps) return xs ? -1 : 1;
    return sign_of(x < p, x > p);
  }
  if (is_number_tag(xt) && is_number_tag(pt)) return compare_numbers(x, xt, p, pt);
  // null before every other value (its key would tie with false)
  if (xt == QV_NULL || pt == QV_NULL) return sign_of(pt != QV_NULL, xt != QV_NULL);
  const uint64_t a = order_key(x, xt), b = order_key(p, pt);
  return sign_of(a < b, a > b);
}

// A stable merge sort of the permutation `perm` of the cells: O(n log n)
// whatever the input (sorted, reversed or all equal), equal values keep
// their order.
struct sorter {
  const qv_core_array_cell_t *cells;
  uint64_t stride;
  bool asc;
  const volatile uint32_t *stop = nullptr;

  // Whether cell a goes strictly before cell b in the sort's order: a moves
  // before b and b does not move before a (the value order answers "moves
  // before" for equal values of some kinds and not of others).
  bool less(uint32_t a, uint32_t b) const {
    const qv_core_array_cell_t &x = cells[a * stride];
    const qv_core_array_cell_t &y = cells[b * stride];
    const int c = compare_values(x.payload, x.tag, y.payload, y.tag);
    return asc ? c < 0 : c > 0;
  }

  // Sorts perm[0, n) using tmp (room for n entries); runs of 16 are sorted
  // by insertion first, then merged pairwise, alternating between the two.
  // False, perm left a permutation, when the stop word is seen set before
  // a merge pass.
  bool sort(uint32_t *perm, uint32_t *tmp, uint32_t n) const {
    const uint32_t run = 16;
    for (uint32_t lo = 0; lo < n; lo += run) {
      uint32_t hi = lo + run < n ? lo + run : n;
      for (uint32_t i = lo + 1; i < hi; i++) {
        uint32_t v = perm[i], j = i;
        while (j > lo && less(v, perm[j - 1])) {
          perm[j] = perm[j - 1];
          j--;
        }
        perm[j] = v;
      }
    }
    uint32_t *from = perm, *to = tmp;
    for (uint64_t width = run; width < n; width *= 2) {
      if (stop != nullptr && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0) return false;
      for (uint64_t lo = 0; lo < n; lo += 2 * width) {
        uint64_t mid = lo + width < n ? lo + width : n;
        uint64_t hi = lo + 2 * width < n ? lo + 2 * width : n;
        uint64_t i = lo, j = mid, k = lo;
        // Already in order: copy the pair as it is.
        if (mid < hi && !less(from[mid], from[mid - 1])) {
          memcpy(to + lo, from + lo, (hi - lo) * sizeof *to);
          continue;
        }
        while (i < mid && j < hi) to[k++] = less(from[j], from[i]) ? from[j++] : from[i++];
        while (i < mid) to[k++] = from[i++];
        while (j < hi) to[k++] = from[j++];
      }
      uint32_t *t = from;
      from = to;
      to = t;
    }
    if (from != perm) memcpy(perm, from, (size_t)n * sizeof *perm);
    return true;
  }
};

}  // namespace

extern "C" {

const char qv_core_array__too_large[] = "an Array cannot hold 4 GiB or more";

const char *qv_core_array__reserve(qv_object_t *array, uint64_t more) {
  qv_core_array_t *a = as_array(array);
  const uint64_t need = (uint64_t)a->size + more;
  if (need <= a->capacity) return nullptr;
  if (need > QV_ARRAY_MAX_SIZE) return qv_core_array__too_large;
  uint32_t capacity = a->capacity == 0 ? (need > 8 ? (uint32_t)need : 8) : grown_capacity(a->size);
  if (capacity < need) capacity = (uint32_t)need;
  return resize_cells(a, capacity) ? nullptr : "out of memory";
}

qv_object_t *qv_core_array__create_with_capacity(uint32_t capacity) {
  qv_core_array_t *a = static_cast<qv_core_array_t *>(qv_malloc_tls(sizeof(qv_core_array_t)));
  if (a == nullptr) return nullptr;
  memset(a, 0, sizeof *a);
  a->header.refcount = 1;
  a->header.type = qv_core_Array;
  if (capacity != 0 && !resize_cells(a, capacity)) {
    qv_free_tls(a, sizeof *a);
    return nullptr;
  }
  return &a->header;
}

uint32_t qv_core_array__ensure_index(qv_object_t *array) {
  qv_core_array_t *a = as_array(array);
  if (a->size >= QV_ARRAY_MAX_SIZE) return UINT32_MAX;
  if (a->size >= a->capacity) {
    uint32_t capacity = a->capacity == 0 ? (a->size + 1 > 8 ? a->size + 1 : 8) : grown_capacity(a->size);
    if (!resize_cells(a, capacity)) return UINT32_MAX;
  }
  uint32_t index = a->size;
  a->cells[index].payload = 0;
  a->cells[index].tag = QV_NULL;
  a->cells[index].unused = 0;
  a->size = index + 1;
  return index;
}

bool qv_core_array__set_slot(qv_object_t *array, uint32_t index, uint64_t payload, uint32_t tag,
                             qv_machine_t *machine) {
  qv_core_array_t *a = as_array(array);
  if (index >= a->size) return false;
  // Constants of the program are shared by every thread and never change.
  if (qv_object__owned_by_program(array)) return false;
  qv_block_t *owner = array->owner;
  if (tag == QV_OBJECT && payload == 0) tag = QV_NULL;
  if (owner != nullptr && !qv_object__storable_value(machine, payload, (qv_type_t)tag)) return false;
  if (tag == QV_OBJECT) {
    qv_object_t *x = reinterpret_cast<qv_object_t *>(payload);
    if (owner == nullptr) {
      qv_object__mark(x);
    } else if (qv_object__owned_by_block(x)) {
      return false;
    } else if (x->owner == nullptr) {
      if (!qv_core__attach(owner, x, machine)) return false;
      if (index >= a->size) {
        fputs("Array out of bound\n", stderr);
        return false;
      }
    }
  }
  qv_core_array_cell_t old = a->cells[index];
  a->cells[index].payload = payload;
  a->cells[index].tag = tag;
  release_old(a, old, machine);
  qv_core__declare_dirty(array);
  return true;
}

bool qv_core_array__add_slot(qv_object_t *array, uint64_t payload, uint32_t tag, qv_machine_t *machine) {
  // An Array of the heap with room: the value gains a reference and goes
  // in the next cell.
  qv_core_array_t *a = as_array(array);
  if (array->owner == nullptr && a->size < a->capacity) {
    if (tag == QV_OBJECT) {
      if (payload == 0)
        tag = QV_NULL;
      else
        qv_object__mark(reinterpret_cast<qv_object_t *>(payload));
    }
    a->cells[a->size] = qv_core_array_cell_t{payload, tag, 0};
    a->size++;
    return true;
  }
  if (qv_object__owned_by_program(array)) return false;
  uint32_t index = qv_core_array__ensure_index(array);
  if (index == UINT32_MAX) return false;
  if (qv_core_array__set_slot(array, index, payload, tag, machine)) return true;
  // A refused value leaves the Array as it was: the null cell appended for
  // it goes again (it holds nothing to release).
  if (a->size == index + 1) a->size = index;
  return false;
}

bool qv_core_array__set_object_at(qv_object_t *array, qv_object_t *object, qv_machine_t *machine) {
  return qv_core_array__add_slot(array, reinterpret_cast<uint64_t>(object), QV_OBJECT, machine);
}

bool qv_core_array__swap(qv_object_t *array, uint32_t i, uint32_t j) {
  qv_core_array_t *a = as_array(array);
  if (i >= a->size || j >= a->size) return false;
  qv_core_array_cell_t t = a->cells[i];
  a->cells[i] = a->cells[j];
  a->cells[j] = t;
  return true;
}

bool qv_core_array__moves_before(uint64_t x, uint32_t x_tag, uint64_t p, uint32_t p_tag, bool asc) {
  const int c = compare_values(x, x_tag, p, p_tag);
  return asc ? c <= 0 : c > 0;
}

void qv_core_array__sort_indexes(const qv_core_array_cell_t *cells, uint32_t stride, uint32_t *perm, uint32_t *tmp,
                                 uint32_t n, bool asc) {
  if (n == 0) return;
  sorter s{cells, stride, asc};
  s.sort(perm, tmp, n);
}

bool qv_core_array__sort(qv_object_t *array, bool asc) {
  return qv_core_array__sort_until(array, asc, nullptr) == QV_ARRAY_SORTED;
}

qv_array_sort_t qv_core_array__sort_until(qv_object_t *array, bool asc, const volatile uint32_t *stop) {
  qv_core_array_t *a = as_array(array);
  if (a->size == 0) return QV_ARRAY_SORTED;
  uint64_t perm_bytes = 2 * sizeof(uint32_t) * (uint64_t)a->size;
  uint32_t *perm = static_cast<uint32_t *>(qv_malloc_tls(perm_bytes));
  if (perm == nullptr) return QV_ARRAY_SORT_NO_MEMORY;
  qv_core_array_cell_t *cells = static_cast<qv_core_array_cell_t *>(qv_malloc_tls(kCellBytes * a->capacity));
  if (cells == nullptr) {
    qv_free_tls(perm, perm_bytes);
    return QV_ARRAY_SORT_NO_MEMORY;
  }
  for (uint32_t k = 0; k < a->size; k++) perm[k] = k;
  sorter s{a->cells, 1, asc, stop};
  if (!s.sort(perm, perm + a->size, a->size)) {
    qv_free_tls(cells, kCellBytes * a->capacity);
    qv_free_tls(perm, perm_bytes);
    return QV_ARRAY_SORT_STOPPED;
  }
  for (uint32_t k = 0; k < a->size; k++) cells[k] = a->cells[perm[k]];
  qv_free_tls(a->cells, kCellBytes * a->capacity);
  qv_free_tls(perm, perm_bytes);
  a->cells = cells;
  qv_core__declare_dirty(array);
  return QV_ARRAY_SORTED;
}

}  // extern "C"
