/* Quantizer of the util library: each dimension has its own sorted bounds,
   a key falls into one interval of its dimension, and the intervals of all
   dimensions combine in mixed radix, the last dimension least significant. */
#ifndef QV_QUANTIZER_H
#define QV_QUANTIZER_H

#include <stdint.h>

#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_util_quantizer {
  qv_object_t header;
  uint32_t dimensions;
  uint32_t *bound_counts; /* dimensions entries */
  uint32_t total_bounds;
  int64_t *bounds; /* total_bounds entries, dimension after dimension, ascending */
  uint32_t slot_count; /* product of the bound counts (configure refuses more than 2^32 - 1) */
} qv_util_quantizer_t;

/* The slot of a key vector (an Array of ints): -1 when a key lies above the
   last bound of its dimension. A key that is not an int, or a key count
   that differs from the dimension count, sets wrong_params (4) on the
   machine; the sum so far is then the result. */
int64_t qv_util_quantizer__get_slot(const qv_object_t *quantizer, const qv_object_t *keys, qv_machine_t *machine);

#ifdef __cplusplus
}
#endif

#endif
