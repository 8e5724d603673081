// The step of a for-in over a Map that the dispatch loop takes in place: the
// walk keeps, in its loop record, which entries of its current window of
// the table it found used and has not visited yet (`from`: bit k for entry
// `to` + k) and the Map's count of layout changes when it looked
// (`sampling`). While the Map's layout is unchanged, the next of those
// entries is the next used one; where neither it nor the loop variables
// hold an object, the variables take its key and value without reference
// counting. Everything else (a new window, a changed Map, objects, the
// limit) is the loop op's own step (op_loops.cpp).
#ifndef QV_MACHINE_MAP_WALK_H
#define QV_MACHINE_MAP_WALK_H

#include "foundation/general_paths.h"
#include "qv/machine.h"
#include "qv/map.h"

// Whether the innermost loop (l) is a Map walk whose next entry the walk
// found used in its window and whose Map has not changed its layout since;
// true with the loop variables set and the loop record advanced, else false
// with nothing changed. (The test build's general paths take none.)
__attribute__((always_inline)) inline bool qv_map_walk__step(qv_machine_t *m, qv_slot_t *data, qv_type_t *types) {
#if defined(QV_TEST_BUILD)
  if (qv_general_paths) return false;
#endif
  qv_loop_t *const l = m->loops.cur;
  if (l < m->loops.items || l->kind != QV_LOOP_KIND_MAP) return false;
  const uint64_t used = l->from;
  const qv_core_map_t *const map = reinterpret_cast<const qv_core_map_t *>(l->iterable);
  if (used == 0 || l->count >= (int64_t)l->limit || map->layout_changes != l->sampling) return false;
  const uint64_t i = l->to + (uint64_t)__builtin_ctzll(used);
  const qv_core_map_entry_t &e = map->entries[i];
  const uint32_t slot = l->slot;
  const uint32_t kt = e.key_tag, vt = e.value_tag;
  if (kt == QV_OBJECT || kt == QV_ANY || vt == QV_OBJECT || vt == QV_ANY || types[slot] == QV_OBJECT ||
      types[slot + 1] == QV_OBJECT)
    return false;
  data[slot].u = e.key;
  types[slot] = (qv_type_t)kt;
  data[slot + 1].u = e.value;
  types[slot + 1] = (qv_type_t)vt;
  l->from = used & (used - 1);
  l->count++;
  l->position = (int64_t)(i + 1);
  return true;
}

#endif
