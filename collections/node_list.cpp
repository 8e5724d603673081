// nodeList<T>: the persistent sparse list, a map from a signed 64-bit index
// to a value, in a tree of block type 4 keyed by index + 2^63.
#include "collections/family.h"
#include "qv/cache.h"

extern "C" {

void qv_core_nodeList__new(qv_machine_t *m) { qv_family__new(m, qv_family_list); }
void qv_core_nodeList__size(qv_machine_t *m) { qv_family__size(m, qv_family_list); }
void qv_core_nodeList__get(qv_machine_t *m) { qv_family__get(m, qv_family_list); }
void qv_core_nodeList__set(qv_machine_t *m) { qv_family__set(m, qv_family_list); }
void qv_core_nodeList__rangeSize(qv_machine_t *m) { qv_family__range_size(m, qv_family_list); }
void qv_core_nodeList__resolve(qv_machine_t *m) { qv_family__resolve(m, qv_family_list); }
void qv_core_nodeList__remove(qv_machine_t *m) { qv_family__remove(m, qv_family_list); }
void qv_core_nodeList__removeAll(qv_machine_t *m) { qv_family__remove_all(m, qv_family_list); }
void qv_core_nodeList__firstIndex(qv_machine_t *m) { qv_family__first_index(m, qv_family_list); }
void qv_core_nodeList__first(qv_machine_t *m) { qv_family__first(m, qv_family_list); }
void qv_core_nodeList__lastIndex(qv_machine_t *m) { qv_family__last_index(m, qv_family_list); }
void qv_core_nodeList__last(qv_machine_t *m) { qv_family__last(m, qv_family_list); }

// add(value) stores the value after the greatest index in use (at 0 in an
// empty list), so that it never lands on a stored index.
void qv_core_nodeList__add(qv_machine_t *m) {
  // The result slot is the receiver's: the handle is read first.
  const uint64_t self = qv_coll__self(m);
  qv_coll__result_arg(m, 0);
  uint64_t next = 0;
  if (qv_coll__append_next(m, self, qv_coll_kind_list, qv_coll__arg(m, 0), qv_coll__arg_tag(m, 0), &next)) return;
  qv_coll_view_t view;
  if (qv_coll__open(m, self, qv_coll_kind_list, true, &view) == QV_COLL_FAILED) return;
  uint64_t key = QV_SBI_BIAS;
  if (view.root != nullptr) {
    bool found = false;
    uint64_t last = 0;
    if (!qv_coll__last_key(m, view.root, &found, &last)) return qv_coll__close(m, &view);
    if (found) {
      if (last == UINT64_MAX) {
        qv_coll__close(m, &view);
        return qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR, "the list holds a value at the greatest index");
      }
      key = last + 1;
    }
  }
  uint32_t status = 0;
  if (!qv_coll__insert(m, &view, qv_coll_kind_list, key, qv_coll__arg(m, 0), qv_coll__arg_tag(m, 0), nullptr,
                       QV_COLL_GROW_PLAIN, &status))
    return;
  if (status == QV_SBI_STATUS_ATTACHED)
    qv_coll__fail_attached(m, QV_ERROR_RUNTIME_ERROR, qv_coll__arg(m, 0), qv_coll__arg_tag(m, 0));
  else if (status != QV_SBI_STATUS_OK)
    qv_coll__fail(m, QV_ERROR_RUNTIME_ERROR);
}

}  // extern "C"
