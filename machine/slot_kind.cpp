// The checks of what a node handle names.
#include "machine/slot_kind.h"

#include "qv/core_types.h"
#include "qv/object.h"

namespace {

// A block read from the store (block type 0) may be a slot block when it is
// a leaf without references.
inline bool slot_block_of(const qv_block_t *b, uint32_t type) {
  return b->block_type == type || (b->block_type == QV_BLOCK_TYPE_NONE && b->level == 1 && b->refs == 0);
}

// The one value of a time series kept in its slot.
inline bool is_singleton(const qv_sbi_entry_t &e) {
  return e.tag == QV_OBJECT && e.value != 0 && qv_core_nodeTimeSingleton != 0 &&
         reinterpret_cast<const qv_object_t *>(e.value)->type == qv_core_nodeTimeSingleton;
}

}  // namespace

uint32_t qv_slot__current_kind(const qv_machine_t *m, uint64_t id) {
  if (id == 0) return 0;
  if (id == m->node_time_block) return QV_NODE_TIME;
  if (id == m->node_list_block) return QV_NODE_LIST;
  if (id == m->node_index_block) return QV_NODE_INDEX;
  if (id == m->node_geo_block) return QV_NODE_GEO;
  return 0;
}

bool qv_slot__names_collection(const qv_machine_t *m, const qv_block_t *b, uint32_t index, uint32_t handle_tag) {
  if (index >= b->entries || !slot_block_of(b, QV_BLOCK_TYPE_COLLECTION_SLOTS)) return false;
  const qv_sbi_entry_t &slot = b->payload[index];
  if (slot.tag != QV_ANY && slot.tag != QV_BLOCK_REF && !(handle_tag == QV_NODE_TIME && is_singleton(slot)))
    return false;
  const uint32_t kind = qv_slot__kind_of(slot);
  if (kind != 0) return kind == handle_tag;
  const uint32_t current = qv_slot__current_kind(m, b->id);
  return current == 0 || current == handle_tag;
}

bool qv_slot__names_node(const qv_machine_t *m, const qv_block_t *b, uint32_t index) {
  if (index >= b->entries) return false;
  if (b->block_type == QV_BLOCK_TYPE_NODE_SLOTS) return true;
  if (b->block_type != QV_BLOCK_TYPE_NONE || b->level != 1 || b->refs != 0) return false;
  const qv_sbi_entry_t &e = b->payload[index];
  if (e.key != 0 || e.level != 0 || e.tag == QV_BLOCK_REF || e.tag == QV_ANY || is_singleton(e)) return false;
  return qv_slot__current_kind(m, b->id) == 0;
}
