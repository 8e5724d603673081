// The binders refer to natives and hooks weakly, and a test program links
// only the objects of the runtime library that it names: the hooks of the
// core types these tests keep in windows and queues, and of the Tables that
// histograms and profiles fill, are named here, so that
// the linked program binds them as the executable does.
#include "qv/core_natives.h"
#include "qv/table.h"

extern "C" {
extern void *const qv_util_test_linked_hooks[];
__attribute__((used)) void *const qv_util_test_linked_hooks[] = {
    (void *)qv_core_String__foreach_slots, (void *)qv_core_String__load,     (void *)qv_core_String__save,
    (void *)qv_core_String__create,        (void *)qv_core_String__finalize, (void *)qv_core_String__to_json,
    (void *)qv_core_Array__foreach_slots,  (void *)qv_core_Array__load,      (void *)qv_core_Array__save,
    (void *)qv_core_Array__create,         (void *)qv_core_Array__finalize,  (void *)qv_core_Array__to_json,
    (void *)qv_core_Table__foreach_slots,  (void *)qv_core_Table__load,      (void *)qv_core_Table__save,
    (void *)qv_core_Table__create,         (void *)qv_core_Table__finalize,  (void *)qv_core_Table__to_json,
};
}
