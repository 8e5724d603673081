/* A stable, top-down merge sort of signed 64-bit integers and of doubles,
   ascending, over an inclusive index range, in the caller's array. A merge
   step inserts the right run's elements into the left run by shifting; a
   sort of more than 32 elements merges through one block the size of half
   the range instead (the same order, in n log n steps), and shifts when
   that block cannot be had. The caller keeps every index of the range
   inside the array. */
#ifndef QV_MERGE_SORT_H
#define QV_MERGE_SORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sorts values[lo..hi] (both ends included); nothing when lo >= hi. */
void qv_sort_merge_i64(int64_t *values, int32_t lo, int32_t hi);
void qv_sort_merge_f64(double *values, int32_t lo, int32_t hi);

/* Merges the sorted runs values[start..mid] and values[mid+1..end] in place;
   requires mid < end. */
void qv_sort_merge_internal_i64(int64_t *values, int32_t start, int32_t mid, int32_t end);
void qv_sort_merge_internal_f64(double *values, int32_t start, int32_t mid, int32_t end);

/* The recursion behind the sorts; requires lo < hi. */
void qv_sort_merge_internal_rec_i64(int64_t *values, int32_t lo, int32_t hi);
void qv_sort_merge_internal_rec_f64(double *values, int32_t lo, int32_t hi);

#ifdef __cplusplus
}
#endif

#endif
