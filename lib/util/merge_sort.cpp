// The stable merge sort of integers and doubles: split in the middle, sort
// both halves, then merge the right run into the left run. A merge step on
// its own inserts the right run's elements into the left run by shifting;
// a whole sort of more than a few elements merges through a copy of the
// left run instead, which gives the very same order (NaN placements
// included) in n log n steps where the shifting could take n^2.
#include <cstring>

#include "foundation/general_paths.h"
#include "qv/memory.h"
#include "qv/merge_sort.h"

namespace {

// Doubles are compared as `b >= a` so that a NaN never passes anything.
inline bool in_order(int64_t left, int64_t right) { return left <= right; }
inline bool in_order(double left, double right) { return right >= left; }

// Sorts of at most this many elements shift in place and allocate nothing.
constexpr int64_t kShiftOnly = 32;

template <class T>
void merge(T *v, int32_t start, int32_t mid, int32_t end) {
  T b = v[mid + 1];
  if (in_order(v[mid], b)) return;
  int32_t i = mid + 1;
  if (i > end || mid < start) return;
  for (int32_t j = start;; j++) {
    if (!in_order(v[j], b)) {
      memmove(v + j + 1, v + j, sizeof(T) * (size_t)(i - j));
      v[j] = b;
      i++;
      mid++;
    }
    if (j + 1 > mid || i > end) return;
    b = v[i];
  }
}

// The same merge through a copy of the left run: at each step the current
// left element goes first unless the current right element is not in order
// after it, exactly the choice by which the shifting merge inserts.
template <class T>
void merge_copy(T *v, int32_t start, int32_t mid, int32_t end, T *left) {
  if (in_order(v[mid], v[mid + 1])) return;
  const int32_t n = mid - start + 1;
  memcpy(left, v + start, sizeof(T) * (size_t)n);
  int32_t p = 0, q = mid + 1, k = start;
  while (p < n && q <= end) v[k++] = in_order(left[p], v[q]) ? left[p++] : v[q++];
  if (p < n) memcpy(v + k, left + p, sizeof(T) * (size_t)(n - p));
}

template <class T>
void sort_rec(T *v, int32_t lo, int32_t hi, T *left) {
  int32_t mid = lo + ((hi - lo) >> 1);
  if (lo < mid) sort_rec(v, lo, mid, left);
  if (mid + 1 < hi) sort_rec(v, mid + 1, hi, left);
  if (left != nullptr)
    merge_copy(v, lo, mid, hi, left);
  else
    merge(v, lo, mid, hi);
}

// A sort of values[lo..hi], lo < hi: the left runs are copied into one
// block of the largest left run's size; without it (and on the general
// paths) the merges shift.
template <class T>
void sort(T *v, int32_t lo, int32_t hi) {
  const int64_t n = (int64_t)hi - lo + 1;
  T *left = nullptr;
  size_t bytes = 0;
  if (n > kShiftOnly && !qv_general_paths_on()) {
    bytes = sizeof(T) * (size_t)(((uint64_t)((int64_t)hi - lo) >> 1) + 1);
    left = static_cast<T *>(qv_malloc_tls(bytes));
  }
  sort_rec(v, lo, hi, left);
  if (left != nullptr) qv_free_tls(left, bytes);
}

}  // namespace

extern "C" {

void qv_sort_merge_internal_i64(int64_t *values, int32_t start, int32_t mid, int32_t end) {
  merge(values, start, mid, end);
}
void qv_sort_merge_internal_f64(double *values, int32_t start, int32_t mid, int32_t end) {
  merge(values, start, mid, end);
}
void qv_sort_merge_internal_rec_i64(int64_t *values, int32_t lo, int32_t hi) { sort(values, lo, hi); }
void qv_sort_merge_internal_rec_f64(double *values, int32_t lo, int32_t hi) { sort(values, lo, hi); }

void qv_sort_merge_i64(int64_t *values, int32_t lo, int32_t hi) {
  if (lo < hi) sort(values, lo, hi);
}
void qv_sort_merge_f64(double *values, int32_t lo, int32_t hi) {
  if (lo < hi) sort(values, lo, hi);
}

}  // extern "C"
