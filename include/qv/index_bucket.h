/* The entry of a nodeIndex whose keys share one hash: its Tuples {x: key,
   y: value} in a bucket, and the number of keys a tree entry of an index
   stands for (its count: the bucket's Tuples, 1 for any other value). */
#ifndef QV_INDEX_BUCKET_H
#define QV_INDEX_BUCKET_H

#include <stdint.h>

#include "qv/core_types.h"
#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_core_node_index_bucket_t {
  qv_object_t header;
  qv_object_t **items;
  uint32_t count;
  uint32_t capacity;
} qv_core_node_index_bucket_t;

static inline bool qv_index_bucket__is(const qv_object_t *o) {
  return o != 0 && qv_core_nodeIndexBucket != 0 && o->type == qv_core_nodeIndexBucket;
}

/* The keys of a stored value entry: a bucket's Tuples (at least 1), else 1. */
static inline uint64_t qv_index_bucket__keys(uint64_t value, uint32_t tag) {
  const qv_object_t *o = (const qv_object_t *)(uintptr_t)value;
  if (tag != QV_OBJECT || !qv_index_bucket__is(o)) return 1;
  const uint32_t n = ((const qv_core_node_index_bucket_t *)(const void *)o)->count;
  return n > 1 ? n : 1;
}

#ifdef __cplusplus
}
#endif

#endif
