// The natives shared by nodeList and nodeGeo.
#include "collections/family.h"

#include "qv/cache.h"

// The two families run the same code below and differ only in this data. List indexes are shifted
// by a bias on their way into the tree, while geo keys go in unchanged. A failed list set reports
// wrong_state without a message; a failed geo set reports runtime_error and, for a value held
// elsewhere, the attached-object error.
const qv_family_t qv_family_list = {&qv_coll_kind_list,       QV_SBI_BIAS, QV_INT, &qv_machine_t::node_list_block,
                                    QV_ERROR_WRONG_STATE, false};
const qv_family_t qv_family_geo = {&qv_coll_kind_geo,          0, QV_GEO, &qv_machine_t::node_geo_block,
                                   QV_ERROR_RUNTIME_ERROR, true};

namespace {

// Unsigned addition wraps, so each 64-bit argument maps to a distinct tree key and result_key's
// subtraction restores it exactly.
inline uint64_t key_of(const qv_family_t &f, uint64_t arg) { return arg + f.bias; }

inline void result_key(qv_machine_t *m, const qv_family_t &f, uint64_t key) {
  qv_machine__set_result(m, key - f.bias, f.key_tag);
}

// The entry at or before a tree key, with a reference for the caller; count
// 0 for an empty collection or when there is none.
bool at_or_before(qv_machine_t *m, const qv_family_t &f, uint64_t key, qv_sbi_entry_t *out) {
  *out = qv_sbi_entry_t{};
  qv_coll_view_t view;
  switch (qv_coll__open(m, qv_coll__self(m), *f.kind, false, &view)) {
    case QV_COLL_TREE:
      // The resolve gives back the root's pin, so this path must not close the view as well.
      return qv_coll__resolve(m, view.root, key, out);
    case QV_COLL_FAILED:
      return false;
    default:
      qv_coll__close(m, &view);
      return true;
  }
}

}  // namespace

// The member pointer selects the family's own current slot block id, passed by address so that a
// newly made block can be recorded there.
void qv_family__new(qv_machine_t *m, const qv_family_t &f) { qv_coll__new(m, &(m->*f.current), f.kind->handle_tag); }

void qv_family__size(qv_machine_t *m, const qv_family_t &f) {
  qv_coll_view_t view;
  qv_coll_state_t st = qv_coll__open(m, qv_coll__self(m), *f.kind, false, &view);
  if (st == QV_COLL_FAILED) return;
  // The root carries the count of the whole tree, so no walk is needed; it has to be read before
  // the close unpins the root.
  int64_t n = st == QV_COLL_TREE ? (int64_t)view.root->count : 0;
  qv_coll__close(m, &view);
  qv_coll__result_int(m, n);
}

void qv_family__get(qv_machine_t *m, const qv_family_t &f) {
  const uint64_t key = key_of(f, qv_coll__arg(m, 0));
  qv_sbi_entry_t e;
  if (!at_or_before(m, f, key, &e)) return;
  // The lookup may land on a smaller key: with values at 3 and 7, get(5) finds the entry of 3,
  // drops its reference and yields null, whereas resolve(5) yields the value of 3.
  if (e.count != 0 && e.key == key) return qv_coll__hand_over(m, e);
  qv_coll__drop(m, e);
  qv_coll__result_null(m);
}

void qv_family__resolve(qv_machine_t *m, const qv_family_t &f) {
  qv_sbi_entry_t e;
  if (!at_or_before(m, f, key_of(f, qv_coll__arg(m, 0)), &e)) return;
  qv_coll__hand_over(m, e);
}

void qv_family__last(qv_machine_t *m, const qv_family_t &f) {
  qv_sbi_entry_t e;
  // No key exceeds UINT64_MAX, so the entry at or before it is the greatest one.
  if (!at_or_before(m, f, UINT64_MAX, &e)) return;
  qv_coll__hand_over(m, e);
}

void qv_family__last_index(qv_machine_t *m, const qv_family_t &f) {
  qv_sbi_entry_t e;
  if (!at_or_before(m, f, UINT64_MAX, &e)) return;
  // Only the key is wanted, so the value's reference must go; the key stays readable because the
  // entry is a local copy.
  qv_coll__drop(m, e);
  if (e.count == 0) return qv_coll__result_null(m);
  result_key(m, f, e.key);
}

void qv_family__set(qv_machine_t *m, const qv_family_t &f) {
  const uint64_t key = key_of(f, qv_coll__arg(m, 0));
  // The result slot is the receiver's: the handle is read first.
  const uint64_t self = qv_coll__self(m);
  qv_coll__result_arg(m, 1);
  // A false return has changed nothing and set no error, so the general insert can start afresh.
  if (qv_coll__append(m, self, *f.kind, key, qv_coll__arg(m, 1), qv_coll__arg_tag(m, 1))) return;
  qv_coll_view_t view;
  // The slot block stays pinned because the insert may have to write a new root into the slot.
  if (qv_coll__open(m, self, *f.kind, true, &view) == QV_COLL_FAILED) return;
  uint32_t status = 0;
  if (!qv_coll__insert(m, &view, *f.kind, key, qv_coll__arg(m, 1), qv_coll__arg_tag(m, 1), nullptr,
                       QV_COLL_GROW_OBJECTS, &status))
    return;
  if (status == QV_SBI_STATUS_OK) return;
  if (f.set_message && status == QV_SBI_STATUS_ATTACHED)
    qv_coll__fail_attached(m, f.set_failure, qv_coll__arg(m, 1), qv_coll__arg_tag(m, 1));
  else
    qv_coll__fail(m, f.set_failure);
}

void qv_family__range_size(qv_machine_t *m, const qv_family_t &f) {
  const uint64_t a = key_of(f, qv_coll__arg(m, 0)), b = key_of(f, qv_coll__arg(m, 1));
  qv_coll_view_t view;
  switch (qv_coll__open(m, qv_coll__self(m), *f.kind, false, &view)) {
    case QV_COLL_FAILED:
      return;
    case QV_COLL_TREE: {
      uint64_t n = 0;
      // Both ends count: with keys 3, 7 and 9, the range 3 to 7 gives 2.
      if (qv_coll__size(m, view.root, a, b, &n)) qv_coll__result_int(m, (int64_t)n);
      return;
    }
    default:
      qv_coll__close(m, &view);
      return qv_coll__result_int(m, 0);
  }
}

void qv_family__remove(qv_machine_t *m, const qv_family_t &f) {
  const uint64_t key = key_of(f, qv_coll__arg(m, 0));
  qv_coll_view_t view;
  switch (qv_coll__open(m, qv_coll__self(m), *f.kind, false, &view)) {
    case QV_COLL_TREE: {
      uint32_t status = 0;
      // The status is not looked at, so removing an absent key raises no error.
      qv_coll__remove(m, view.root, key, nullptr, &status);
      return;
    }
    case QV_COLL_FAILED:
      return;
    default:
      qv_coll__close(m, &view);
      return;
  }
}

void qv_family__remove_all(qv_machine_t *m, const qv_family_t &f) { qv_coll__remove_all(m, qv_coll__self(m), *f.kind); }

void qv_family__first_index(qv_machine_t *m, const qv_family_t &f) {
  qv_coll_view_t view;
  qv_coll_state_t st = qv_coll__open(m, qv_coll__self(m), *f.kind, false, &view);
  if (st == QV_COLL_FAILED) return;
  const qv_block_t *r = view.root;
  // The state is tested first because only an opened tree has a root to read; a tree emptied by
  // removals may still have a root, with no entries.
  if (st != QV_COLL_TREE || r->entries == 0) {
    qv_coll__close(m, &view);
    return qv_coll__result_null(m);
  }
  // Copied out while the root is still pinned.
  uint64_t key = qv_block__first(r);
  qv_coll__close(m, &view);
  result_key(m, f, key);
}

void qv_family__first(qv_machine_t *m, const qv_family_t &f) {
  qv_coll_view_t view;
  qv_coll_state_t st = qv_coll__open(m, qv_coll__self(m), *f.kind, false, &view);
  if (st == QV_COLL_FAILED) return;
  if (st != QV_COLL_TREE) {
    qv_coll__close(m, &view);
    return qv_coll__result_null(m);
  }
  qv_sbi_entry_t e;
  if (!qv_coll__first(m, view.root, &e)) return;
  qv_coll__hand_over(m, e);
}
