// The binders refer to natives and hooks weakly, and a test program links
// only the objects of the runtime library that it names: the hooks and
// natives of the value types these tests store are named here, so that the
// linked program binds them as the executable does.
#include "qv/core_natives.h"

extern "C" {
// C linkage keeps the parameter list out of the symbol name, so this declaration with its machine
// parameter and the ones below written with (void) link alike. Within one translation unit the two
// forms cannot be mixed: if an included header declared one of the (void) names with its real
// parameters, the compiler would reject the pair as conflicting declarations.
void qv_core_Tuple__new(qv_machine_t *machine);
// The (void) form is enough because the table below only takes the address. No call may go through
// such a declaration where the definition takes parameters, as loops_test.cpp shows qv_op__for_st
// to do.
void qv_sbi_resolve_dispatch(void);
// The interpreter declares the loop ops weak; named here by address only,
// with declarations of their own, they are linked in.
void qv_op__for_st(void);
// The loop ops are named together because the programs in loops_test.cpp also break and continue
// inside for-in loops. A weak reference that nothing resolves does not fail the link; it stays
// null and shows up only when the program runs.
void qv_op__for_do(void);
void qv_op__break_for_in(void);
void qv_op__continue_for_in(void);
// The natives and hooks of the node collections.
void qv_core_nodeTime__new(void);
// A declaration alone links nothing in, since the compiler emits no reference for it. A native
// added here also needs its entry in the table at the end of the file, and an entry there compiles
// only if its name is declared here or in the included header.
void qv_core_nodeTime__newAt(void);
void qv_core_nodeTime__resolve(void);
void qv_core_nodeTime__resolveAt(void);
void qv_core_nodeTime__resolveAtWithin(void);
void qv_core_nodeTime__resolveTimeAt(void);
void qv_core_nodeTime__resolveTimeValueAt(void);
void qv_core_nodeTime__getAt(void);
void qv_core_nodeTime__removeAt(void);
void qv_core_nodeTime__setAt(void);
void qv_core_nodeTime__rangeSize(void);
void qv_core_nodeTime__size(void);
void qv_core_nodeTime__firstTime(void);
void qv_core_nodeTime__first(void);
void qv_core_nodeTime__lastTime(void);
void qv_core_nodeTime__last(void);
void qv_core_nodeTime__prev(void);
void qv_core_nodeTime__next(void);
void qv_core_nodeTime__removeAll(void);
// handle_kind_test.cpp declares some of these natives again with their machine parameter and calls
// them. The two files may differ because each is compiled by itself and the linker matches the
// names only.
void qv_core_nodeList__new(void);
void qv_core_nodeList__size(void);
void qv_core_nodeList__get(void);
void qv_core_nodeList__set(void);
void qv_core_nodeList__add(void);
void qv_core_nodeList__rangeSize(void);
void qv_core_nodeList__resolve(void);
void qv_core_nodeList__remove(void);
void qv_core_nodeList__removeAll(void);
void qv_core_nodeList__firstIndex(void);
void qv_core_nodeList__first(void);
void qv_core_nodeList__lastIndex(void);
void qv_core_nodeList__last(void);
void qv_core_nodeGeo__new(void);
void qv_core_nodeGeo__size(void);
void qv_core_nodeGeo__rangeSize(void);
void qv_core_nodeGeo__get(void);
void qv_core_nodeGeo__set(void);
void qv_core_nodeGeo__resolve(void);
void qv_core_nodeGeo__remove(void);
void qv_core_nodeGeo__removeAll(void);
void qv_core_nodeGeo__firstIndex(void);
void qv_core_nodeGeo__first(void);
void qv_core_nodeGeo__lastIndex(void);
void qv_core_nodeGeo__last(void);
// The index has a shorter list than the other three collections: no range size, no resolve, and no
// first or last. This fits the loop tests, which expect a bounded loop over an index to be
// refused.
void qv_core_nodeIndex__new(void);
void qv_core_nodeIndex__size(void);
void qv_core_nodeIndex__set(void);
void qv_core_nodeIndex__get(void);
void qv_core_nodeIndex__remove(void);
void qv_core_nodeIndex__removeAll(void);
void qv_core_node__new(void);
void qv_core_node__resolve(void);
void qv_core_node__resolve_all(void);
void qv_core_node__set(void);
// Index buckets get the same six hooks that the table lists for String, Array, Map and Error: slot
// walk, load, save, create, finalize and JSON. Keep the set whole when a type is added, because a
// hook left out can stay null without an error from the linker.
void qv_core_nodeIndexBucket__foreach_slots(void);
void qv_core_nodeIndexBucket__load(void);
void qv_core_nodeIndexBucket__save(void);
void qv_core_nodeIndexBucket__create(void);
void qv_core_nodeIndexBucket__finalize(void);
void qv_core_nodeIndexBucket__to_json(void);
// Times, durations and positions.
void qv_core_time__new(void);
void qv_core_time__to(void);
void qv_core_duration__new(void);
void qv_core_duration__to(void);
}

// Each entry is a strong reference, which makes the linker pull in the object that defines the
// name; a weak reference would not fetch it from a library. A name that no linked object defines
// therefore fails the link at once. The array is const at namespace scope, so it has internal
// linkage and nothing here reads it: without the used attribute the compiler could drop it, and
// the references with it.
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
    // The interpreter's for-in loop ops and the node dereference's search.
    (void *)qv_op__for_st,                 (void *)qv_op__for_do,            (void *)qv_op__break_for_in,
    (void *)qv_op__continue_for_in,        (void *)qv_sbi_resolve_dispatch,
    (void *)qv_core_nodeTime__new,
    (void *)qv_core_nodeTime__newAt,
    (void *)qv_core_nodeTime__resolve,
    (void *)qv_core_nodeTime__resolveAt,
    (void *)qv_core_nodeTime__resolveAtWithin,
    (void *)qv_core_nodeTime__resolveTimeAt,
    (void *)qv_core_nodeTime__resolveTimeValueAt,
    (void *)qv_core_nodeTime__getAt,
    (void *)qv_core_nodeTime__removeAt,
    (void *)qv_core_nodeTime__setAt,
    (void *)qv_core_nodeTime__rangeSize,
    (void *)qv_core_nodeTime__size,
    (void *)qv_core_nodeTime__firstTime,
    (void *)qv_core_nodeTime__first,
    (void *)qv_core_nodeTime__lastTime,
    (void *)qv_core_nodeTime__last,
    (void *)qv_core_nodeTime__prev,
    (void *)qv_core_nodeTime__next,
    (void *)qv_core_nodeTime__removeAll,
    (void *)qv_core_nodeList__new,
    (void *)qv_core_nodeList__size,
    (void *)qv_core_nodeList__get,
    (void *)qv_core_nodeList__set,
    (void *)qv_core_nodeList__add,
    (void *)qv_core_nodeList__rangeSize,
    (void *)qv_core_nodeList__resolve,
    (void *)qv_core_nodeList__remove,
    (void *)qv_core_nodeList__removeAll,
    (void *)qv_core_nodeList__firstIndex,
    (void *)qv_core_nodeList__first,
    (void *)qv_core_nodeList__lastIndex,
    (void *)qv_core_nodeList__last,
    (void *)qv_core_nodeGeo__new,
    (void *)qv_core_nodeGeo__size,
    (void *)qv_core_nodeGeo__rangeSize,
    (void *)qv_core_nodeGeo__get,
    (void *)qv_core_nodeGeo__set,
    (void *)qv_core_nodeGeo__resolve,
    (void *)qv_core_nodeGeo__remove,
    (void *)qv_core_nodeGeo__removeAll,
    (void *)qv_core_nodeGeo__firstIndex,
    (void *)qv_core_nodeGeo__first,
    (void *)qv_core_nodeGeo__lastIndex,
    (void *)qv_core_nodeGeo__last,
    (void *)qv_core_nodeIndex__new,
    (void *)qv_core_nodeIndex__size,
    (void *)qv_core_nodeIndex__set,
    (void *)qv_core_nodeIndex__get,
    (void *)qv_core_nodeIndex__remove,
    (void *)qv_core_nodeIndex__removeAll,
    (void *)qv_core_node__new,
    (void *)qv_core_node__resolve,
    (void *)qv_core_node__resolve_all,
    (void *)qv_core_node__set,
    (void *)qv_core_nodeIndexBucket__foreach_slots,
    (void *)qv_core_nodeIndexBucket__load,
    (void *)qv_core_nodeIndexBucket__save,
    (void *)qv_core_nodeIndexBucket__create,
    (void *)qv_core_nodeIndexBucket__finalize,
    (void *)qv_core_nodeIndexBucket__to_json,
    (void *)qv_core_time__new,
    (void *)qv_core_time__to,
    (void *)qv_core_duration__new,
    (void *)qv_core_duration__to,
    (void *)qv_core_geo__new,
};
