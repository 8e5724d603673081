// The natives that nodeList and nodeGeo share: the same steps over the same
// tree operations, differing in the tree's block type, the transform from
// argument to tree key, the tag of the keys they give back and how a failed
// insert is reported.
#ifndef QV_COLLECTIONS_FAMILY_H
#define QV_COLLECTIONS_FAMILY_H

#include <cstdint>

#include "collections/collection.h"

struct qv_family_t {
  const qv_coll_kind_t *kind;
  uint64_t bias;                    // added to a key argument to make the tree key
  uint32_t key_tag;                 // tag of the keys given back
  uint64_t qv_machine_t::*current;  // the machine's current slot block of the kind
  uint32_t set_failure;             // error code of a failed set
  bool set_message;                 // a failed set of a refused object adds the message
};

extern const qv_family_t qv_family_list;
extern const qv_family_t qv_family_geo;

void qv_family__new(qv_machine_t *m, const qv_family_t &f);
void qv_family__size(qv_machine_t *m, const qv_family_t &f);
void qv_family__get(qv_machine_t *m, const qv_family_t &f);
void qv_family__set(qv_machine_t *m, const qv_family_t &f);
void qv_family__range_size(qv_machine_t *m, const qv_family_t &f);
void qv_family__resolve(qv_machine_t *m, const qv_family_t &f);
void qv_family__remove(qv_machine_t *m, const qv_family_t &f);
void qv_family__remove_all(qv_machine_t *m, const qv_family_t &f);
void qv_family__first_index(qv_machine_t *m, const qv_family_t &f);
void qv_family__first(qv_machine_t *m, const qv_family_t &f);
void qv_family__last_index(qv_machine_t *m, const qv_family_t &f);
void qv_family__last(qv_machine_t *m, const qv_family_t &f);

#endif
