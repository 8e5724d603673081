// The binders refer to natives and hooks weakly, and a test program links
// only the objects of the runtime library that it names: the hooks and
// natives of the value types these tests store are named here, so that the
// linked program binds them as the executable does.
#include "qv/core_natives.h"

extern "C" {
void qv_core_Tuple__new(qv_machine_t *machine);
}

__attribute__((used)) void *const qv_test_linked_hooks[] = {
    (void *)qv_core_String__foreach_slots, (void *)qv_core_String__load,     (void *)qv_core_String__save,
    (void *)qv_core_String__create,        (void *)qv_core_String__finalize, (void *)qv_core_String__to_json,
    (void *)qv_core_Array__foreach_slots,  (void *)qv_core_Array__load,      (void *)qv_core_Array__save,
    (void *)qv_core_Array__create,         (void *)qv_core_Array__finalize,  (void *)qv_core_Array__to_json,
    (void *)qv_core_Map__foreach_slots,    (void *)qv_core_Map__load,        (void *)qv_core_Map__save,
    (void *)qv_core_Map__create,           (void *)qv_core_Map__finalize,    (void *)qv_core_Map__to_json,
    (void *)qv_core_Error__foreach_slots,  (void *)qv_core_Error__load,      (void *)qv_core_Error__save,
    (void *)qv_core_Error__create,         (void *)qv_core_Error__finalize,  (void *)qv_core_Error__to_json,
    (void *)qv_core_Array__new,            (void *)qv_core_Array__add,       (void *)qv_core_Array__size,
    (void *)qv_core_Array__get,            (void *)qv_core_Map__new,         (void *)qv_core_Map__set,
    (void *)qv_core_Tuple__new,            (void *)qv_core_String__size,
};
