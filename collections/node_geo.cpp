// nodeGeo<T>: the persistent geographic index, a map from a geo position to
// a value in a tree of block type 5 keyed by the position's 64-bit code (the
// interleaved quantised latitude and longitude, a Z-order of positions).
#include "collections/family.h"

extern "C" {

void qv_core_nodeGeo__new(qv_machine_t *m) { qv_family__new(m, qv_family_geo); }
void qv_core_nodeGeo__size(qv_machine_t *m) { qv_family__size(m, qv_family_geo); }
void qv_core_nodeGeo__rangeSize(qv_machine_t *m) { qv_family__range_size(m, qv_family_geo); }
void qv_core_nodeGeo__get(qv_machine_t *m) { qv_family__get(m, qv_family_geo); }
void qv_core_nodeGeo__set(qv_machine_t *m) { qv_family__set(m, qv_family_geo); }
void qv_core_nodeGeo__resolve(qv_machine_t *m) { qv_family__resolve(m, qv_family_geo); }
void qv_core_nodeGeo__remove(qv_machine_t *m) { qv_family__remove(m, qv_family_geo); }
void qv_core_nodeGeo__removeAll(qv_machine_t *m) { qv_family__remove_all(m, qv_family_geo); }
void qv_core_nodeGeo__firstIndex(qv_machine_t *m) { qv_family__first_index(m, qv_family_geo); }
void qv_core_nodeGeo__first(qv_machine_t *m) { qv_family__first(m, qv_family_geo); }
void qv_core_nodeGeo__lastIndex(qv_machine_t *m) { qv_family__last_index(m, qv_family_geo); }
void qv_core_nodeGeo__last(qv_machine_t *m) { qv_family__last(m, qv_family_geo); }

}  // extern "C"
