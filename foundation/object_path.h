// The objects a walk of a value is inside, outermost first, as the
// rendering and the copy of a value keep them per thread: a value that
// reaches one of them again holds itself. The first entries lie in the
// record itself; a path that grows past them moves, whole, to a block of the
// heap until the walk is back out of its outermost object. (A record of the
// full depth in each thread's own storage would be cleared at the start of
// every process and thread, for values that are seldom more than a few
// objects deep.)
#ifndef QV_FOUNDATION_OBJECT_PATH_H
#define QV_FOUNDATION_OBJECT_PATH_H

#include <cstdint>
#include <cstring>

#include "qv/memory.h"
#include "qv/object.h"

template <uint32_t Limit>
struct qv_object_path_t {
  static constexpr uint32_t kNear = 32;
  static_assert(Limit > kNear, "the heap block holds more than the record");

  uint32_t depth;
  const qv_object_t *near[kNear];
  const qv_object_t **far;  // Limit entries while the path has left `near`

  const qv_object_t *const *entries() const { return far != nullptr ? far : near; }

  bool holds(const qv_object_t *obj) const {
    const qv_object_t *const *e = entries();
    for (uint32_t i = 0; i < depth; i++)
      if (e[i] == obj) return true;
    return false;
  }

  // Adds the object the walk goes into; the caller has checked that the
  // path is shorter than Limit.
  void push(const qv_object_t *obj) {
    if (far == nullptr && depth == kNear) {
      far = static_cast<const qv_object_t **>(qv_malloc_tls(sizeof(const qv_object_t *) * Limit));
      if (far == nullptr) qv_memory__fatal("path of a nested value", sizeof(const qv_object_t *) * Limit);
      memcpy(far, near, sizeof near);
    }
    (far != nullptr ? far : near)[depth++] = obj;
  }

  // The walk leaves its innermost object.
  void pop() {
    if (--depth == 0 && far != nullptr) {
      qv_free_tls(far, sizeof(const qv_object_t *) * Limit);
      far = nullptr;
    }
  }
};

#endif
