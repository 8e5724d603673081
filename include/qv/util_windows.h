/* TimeWindow, SlidingWindow and Queue of the util library: one ring array of
   cells that starts at 8 cells and doubles when full. The entries are the
   `count` cells from `head` in ring order; `write` is the cell the next
   entry goes to (a Queue's may rest at `capacity`, which stands for cell 0);
   cells without an entry have tag 0. `departed` counts the entries that
   have left from the oldest end (evicted, dequeued, cleared) since the
   record was made or loaded; kept in memory only, it lets the machine's
   for-in loop, which reads these records, go on from the entry it visited
   last while its body changes the ring. */
#ifndef QV_UTIL_WINDOWS_H
#define QV_UTIL_WINDOWS_H

#include <stdint.h>

#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_util_time_window_cell {
  uint64_t payload;
  int64_t time; /* microseconds since the epoch; kept after the entry leaves */
  uint32_t tag;
  uint32_t unused;
} qv_util_time_window_cell_t;

typedef struct qv_util_window_cell {
  uint64_t payload;
  uint32_t tag;
  uint32_t unused;
} qv_util_window_cell_t;

/* The entries whose numeric forms are not finite, by kind. The running
   sums keep only the finite terms; these counts stand for the others, so a
   NaN or an infinity stops counting once its entry has left. Kept in memory
   only: a load counts them again from the entries. */
typedef struct qv_util_window_nonfinite {
  uint32_t nan;     /* NaN values (their squares are NaN too) */
  uint32_t pos_inf; /* +infinity */
  uint32_t neg_inf; /* -infinity */
  uint32_t sq_inf;  /* values whose square is +infinity (NaN excluded) */
} qv_util_window_nonfinite_t;

/* What the running sums have rounded away of their terms (compensated
   summation), so that a large value that leaves the window takes no small
   one with it. Kept in memory only: a load sums the entries again. */
typedef struct qv_util_window_compensation {
  double sum;
  double sumsq;
} qv_util_window_compensation_t;

/* kind: 3 (int) or 4 (float), the form of min, max and median. sum and
   sumsq: the running sums of the finite terms (see above), with their
   compensation. */
typedef struct qv_util_time_window {
  qv_object_t header;
  int64_t span;
  uint8_t kind;
  double sum;
  double sumsq;
  qv_util_time_window_cell_t *cells;
  uint32_t count;
  uint32_t capacity;
  uint32_t write;
  uint32_t head;
  qv_util_window_nonfinite_t nonfinite;
  qv_util_window_compensation_t lost;
  uint64_t departed;
} qv_util_time_window_t;

typedef struct qv_util_sliding_window {
  qv_object_t header;
  int64_t limit;
  uint8_t kind;
  double sum;
  double sumsq;
  qv_util_window_cell_t *cells;
  uint32_t count;
  uint32_t capacity;
  uint32_t write;
  uint32_t head;
  qv_util_window_nonfinite_t nonfinite;
  qv_util_window_compensation_t lost;
  uint64_t departed;
} qv_util_sliding_window_t;

/* limit -1: unbounded. */
typedef struct qv_util_queue {
  qv_object_t header;
  int64_t limit;
  qv_util_window_cell_t *cells;
  uint32_t count;
  uint32_t capacity;
  uint32_t write;
  uint32_t head;
  uint64_t departed;
} qv_util_queue_t;

#ifdef __cplusplus
}
#endif

#endif
