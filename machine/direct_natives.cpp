// The natives that have a direct form, which the method call ops run
// without a frame, and the in-place kinds that name them.
#include "machine/interpreter.h"
#include "qv/core_natives.h"

extern "C" {
bool qv_core_Array__add_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                               const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_Map__get_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                             const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_Map__set_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                             const qv_type_t *tags, qv_vm_direct_result *result);
void qv_util_HistogramFloat__add(qv_machine_t *m);
void qv_util_HistogramInt__add(qv_machine_t *m);
bool qv_util_HistogramFloat__add_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                        const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_util_HistogramInt__add_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                      const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_String__get_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_String__size_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                 const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_String__indexOf_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                    const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_String__indexOfFrom_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                        const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_String__compare_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                    const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_String__startsWith_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                       const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_String__endsWith_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                     const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_String__contains_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                     const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_String__lastIndexOf_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                        const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_String__slice_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                  const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_String__indexOfString_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                          const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_Array__swap_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_Array__remove_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                  const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_Map__remove_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                                const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_Map__size_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                              const qv_type_t *tags, qv_vm_direct_result *result);
}

const qv_vm_direct_native qv_vm__direct_natives[] = {
    {qv_core_Array__add, qv_core_Array__add_direct},
    {qv_core_Map__get, qv_core_Map__get_direct},
    {qv_core_Map__set, qv_core_Map__set_direct},
    {qv_util_HistogramFloat__add, qv_util_HistogramFloat__add_direct},
    {qv_util_HistogramInt__add, qv_util_HistogramInt__add_direct},
    {qv_core_String__get, qv_core_String__get_direct},
    {qv_core_String__size, qv_core_String__size_direct},
    {qv_core_String__indexOf, qv_core_String__indexOf_direct},
    {qv_core_String__indexOfFrom, qv_core_String__indexOfFrom_direct},
    {qv_core_String__compare, qv_core_String__compare_direct},
    {qv_core_String__startsWith, qv_core_String__startsWith_direct},
    {qv_core_String__endsWith, qv_core_String__endsWith_direct},
    {qv_core_String__contains, qv_core_String__contains_direct},
    {qv_core_String__lastIndexOf, qv_core_String__lastIndexOf_direct},
    {qv_core_String__slice, qv_core_String__slice_direct},
    {qv_core_String__indexOfString, qv_core_String__indexOfString_direct},
    {qv_core_Array__swap, qv_core_Array__swap_direct},
    {qv_core_Array__remove, qv_core_Array__remove_direct},
    {qv_core_Map__remove, qv_core_Map__remove_direct},
    {qv_core_Map__size, qv_core_Map__size_direct},
};

namespace {
constexpr uint32_t kCount = sizeof qv_vm__direct_natives / sizeof qv_vm__direct_natives[0];
// A call site that ran a direct native keeps its index in 16 bits.
static_assert(kCount <= 0x10000, "direct natives beyond what a call site's entry holds");
}

uint32_t qv_vm__direct_kind_of(qv_native_fn fn) {
  for (uint32_t i = 0; i < kCount; i++)
    if (qv_vm__direct_natives[i].native == fn) return QV_INLINE_DIRECT + i;
  return QV_INLINE_NONE;
}
