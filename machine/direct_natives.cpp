// The natives that have a direct form, which the method call ops run
// without a frame, and the in-place kinds that name them.
#include "machine/interpreter.h"
#include "qv/core_natives.h"
#include "qv/value.h"

extern "C" {
// The direct forms share one signature: the receiver comes as a value and its tag, the arguments
// as parallel arrays of slots and tags, and the outcome goes through result. They have to match
// the type of the table's second column, so a new one is declared here the same way.
bool qv_core_Array__add_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                               const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_Map__get_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                             const qv_type_t *tags, qv_vm_direct_result *result);
bool qv_core_Map__set_direct(qv_machine_t *m, uint64_t self, uint32_t self_tag, const qv_slot_t *args,
                             const qv_type_t *tags, qv_vm_direct_result *result);
// The ordinary forms of these two are declared here because the table takes their addresses too.
// They receive nothing but the machine, unlike the direct forms, which are handed their receiver
// and arguments.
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

// Each row pairs a native's ordinary form with its direct one. A row's position is part of the
// kind that qv_vm__direct_kind_of returns: qv_core_Map__get in row 1 gives QV_INLINE_DIRECT + 1.
// Inserting or moving a row therefore changes the kinds of the rows after it, while adding one at
// the end leaves the others as they are.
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
// Taken from the table itself, so a new row is counted without another edit.
constexpr uint32_t kCount = sizeof qv_vm__direct_natives / sizeof qv_vm__direct_natives[0];
// A call site that ran a direct native keeps its index in 16 bits.
static_assert(kCount <= 0x10000, "direct natives beyond what a call site's entry holds");

// The table's natives by address, open addressing at most half full: the
// binder asks for the kind of every native it binds, hundreds at each start.
constexpr uint32_t kSlots = 128;
// Half the slots at least stay empty, which is what ends a probe for an absent native, and a power
// of two lets a mask replace the modulo. The 20 rows need 40 slots of the 128; past 64 rows kSlots
// has to double.
static_assert(kCount * 2 <= kSlots && (kSlots & (kSlots - 1)) == 0, "the index of direct natives needs more slots");

// Two parallel arrays under one slot number. A null native marks a free slot; position cannot show
// that, since 0 is the valid position of the first row.
struct native_index {
  qv_native_fn native[kSlots];
  uint32_t position[kSlots];
};

// The slot where probing for fn starts, 0 to 127. Building and lookup both have to start from it,
// or a stored native would not be found.
inline uint32_t home_slot(qv_native_fn fn) {
  return (uint32_t)(qslot__mix(reinterpret_cast<uintptr_t>(fn)) & (kSlots - 1));
}

// The index is built on the first call and only read afterwards. C++ runs the initializer of a
// local static once, even when several threads arrive together.
const native_index &natives_by_address() {
  static const native_index index = [] {
    // The empty braces set every slot to null, which the probe below relies on to find a free one.
    native_index x{};
    for (uint32_t i = 0; i < kCount; i++) {
      const qv_native_fn fn = qv_vm__direct_natives[i].native;
      // A taken slot sends the probe to the next one, wrapping at the end: from slot 127 it goes
      // on at 0.
      uint32_t s = home_slot(fn);
      while (x.native[s] != nullptr && x.native[s] != fn) s = (s + 1) & (kSlots - 1);
      // A native listed twice keeps its first position, as a scan would.
      if (x.native[s] == nullptr) {
        x.native[s] = fn;
        x.position[s] = i;
      }
    }
    return x;
  }();
  return index;
}

}  // namespace

// Gives the number of rows to code outside, which cannot reach kCount in the unnamed namespace.
const uint32_t qv_vm__direct_native_count = kCount;

// Returns QV_INLINE_DIRECT plus the native's row in the table, or QV_INLINE_NONE for a native
// without a direct form. For qv_core_Map__size, in row 19, that is QV_INLINE_DIRECT + 19.
uint32_t qv_vm__direct_kind_of(qv_native_fn fn) {
  // Null is also the mark of a free slot: without this test it would match the first one and come
  // back as row 0, the kind of qv_core_Array__add.
  if (fn == nullptr) return QV_INLINE_NONE;
  const native_index &x = natives_by_address();
  // The loop has no bound of its own; it ends at a match or at one of the free slots the assertion
  // above guarantees.
  for (uint32_t s = home_slot(fn);; s = (s + 1) & (kSlots - 1)) {
    if (x.native[s] == fn) return QV_INLINE_DIRECT + x.position[s];
    // A free slot proves the native absent: building would have put it here at the latest, and
    // entries are not removed.
    if (x.native[s] == nullptr) return QV_INLINE_NONE;
  }
}
