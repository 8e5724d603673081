// The in-place merge sort of integers and doubles: split in the middle, sort
// both halves, then insert the right run's elements into the left run.
#include <cstring>

#include "qv/merge_sort.h"

namespace {

// Doubles are compared as `b >= a` so that a NaN never passes anything.
inline bool in_order(int64_t left, int64_t right) { return left <= right; }
inline bool in_order(double left, double right) { return right >= left; }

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

template <class T>
void sort_rec(T *v, int32_t lo, int32_t hi) {
  int32_t mid = lo + ((hi - lo) >> 1);
  if (lo < mid) sort_rec(v, lo, mid);
  if (mid + 1 < hi) sort_rec(v, mid + 1, hi);
  merge(v, lo, mid, hi);
}

}  // namespace

extern "C" {

void qv_sort_merge_internal_i64(int64_t *values, int32_t start, int32_t mid, int32_t end) {
  merge(values, start, mid, end);
}
void qv_sort_merge_internal_f64(double *values, int32_t start, int32_t mid, int32_t end) {
  merge(values, start, mid, end);
}
void qv_sort_merge_internal_rec_i64(int64_t *values, int32_t lo, int32_t hi) { sort_rec(values, lo, hi); }
void qv_sort_merge_internal_rec_f64(double *values, int32_t lo, int32_t hi) { sort_rec(values, lo, hi); }

void qv_sort_merge_i64(int64_t *values, int32_t lo, int32_t hi) {
  if (lo < hi) sort_rec(values, lo, hi);
}
void qv_sort_merge_f64(double *values, int32_t lo, int32_t hi) {
  if (lo < hi) sort_rec(values, lo, hi);
}

}  // extern "C"
