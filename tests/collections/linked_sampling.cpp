// The sampling natives, the time-series cursor and the Table type they fill
// are named here, so that the test programs bind them as the executable does
// (the binders refer to natives and hooks weakly).
#include "qv/table.h"

extern "C" {
void qv_core_nodeTime__sample(qv_machine_t *m);
void qv_core_nodeList__sample(qv_machine_t *m);
void qv_core_nodeGeo__sample(qv_machine_t *m);
void qv_core_nodeIndex__sample(qv_machine_t *m);
void qv_core_nodeTimeCursor__new(qv_machine_t *m);
void qv_core_nodeTimeCursor__create(void);
}

__attribute__((used)) void *const qv_test_linked_sampling[] = {
    (void *)qv_core_nodeTime__sample,      (void *)qv_core_nodeList__sample,     (void *)qv_core_nodeGeo__sample,
    (void *)qv_core_nodeIndex__sample,     (void *)qv_core_nodeTimeCursor__new,  (void *)qv_core_nodeTimeCursor__create,
    (void *)qv_core_Table__foreach_slots,  (void *)qv_core_Table__load,          (void *)qv_core_Table__save,
    (void *)qv_core_Table__create,         (void *)qv_core_Table__finalize,      (void *)qv_core_Table__to_json,
    (void *)qv_core_Table__new,            (void *)qv_core_Table__rows,
};
