// The dereference of a node (`->` and prefix `*`) and the time context of
// `at` blocks. A dereference is a resumable sequence of steps, since it may
// have to load blocks of the store: the node's slot block first, then, for
// a nodeTime with a tree, the path from the tree's root to the value that is
// current at the machine's time context.
#include "machine/interpreter.h"
#include "machine/slot_kind.h"
#include "qv/block.h"
#include "qv/cache.h"

extern "C" {
// One resolve step of a tree cursor (the node collections).
void qv_sbi_resolve_dispatch(qv_sbi_cursor_t *cursor) __attribute__((weak));
}

namespace {

const char kNoSeries[] = "the node handle names no collection of its kind";

enum : uint32_t {
  kSlotBlock = 1,  // the node's slot block is being loaded
  kTreeRoot = 2,   // the root block of a nodeTime tree is being loaded
  kTreeWalk = 3,   // a resolve cursor walks the tree
};

inline void replace_top(qv_machine_t *m, uint64_t value, uint32_t tag) {
  uint32_t top = m->stack.size - 1;
  m->stack.data[top].u = value;
  m->stack.types[top] = (qv_type_t)tag;
}

}  // namespace

qv_unref_result_t qv_op__unref(qv_machine_t *m) {
  uint32_t top = m->stack.size - 1;
  uint64_t handle = m->stack.data[top].u;
  for (;;) {
    switch (m->unref_state) {
      case 0: {
        uint32_t tag = m->stack.types[top];
        if (tag != QV_NODE && tag != QV_NODE_TIME) {
          qv_vm__fail(m, QV_ERROR_WRONG_PARAM_TYPE, "arrow operator can't be applied on ");
          qv_vm__msg_type_name(m, handle, tag);
          return QV_UNREF_ERROR;
        }
        m->unref_state = kSlotBlock;
        if (!qv_machine_load(m, handle >> 12)) return QV_UNREF_HALT;
        continue;
      }
      case kSlotBlock: {
        qv_block_t *b = m->loaded_block;
        m->unref_state = 0;
        if (b == nullptr) {
          qv_vm__fail(m, QV_ERROR_UNRESOLVED_REF);
          return QV_UNREF_ERROR;
        }
        uint32_t index = (uint32_t)(handle & 0xfff);
        // The handle names a slot of its own kind (handles arrive from
        // clients too).
        const bool named = m->stack.types[top] == QV_NODE ? qv_slot__names_node(m, b, index)
                                                          : qv_slot__names_collection(m, b, index, QV_NODE_TIME);
        if (!named) {
          qv_cache__release(m, b);
          qv_vm__fail(m, QV_ERROR_UNRESOLVED_REF,
                      m->stack.types[top] == QV_NODE ? "the node handle names no node" : kNoSeries);
          return QV_UNREF_ERROR;
        }
        const qv_sbi_entry_t e = b->payload[index];
        uint64_t value = e.value;
        uint32_t tag = (uint32_t)e.tag;
        if (tag == QV_BLOCK_REF) {
          // A tree: the slot block is given back before the tree is walked.
          qv_cache__release(m, b);
          m->unref_state = kTreeRoot;
          if (!qv_machine_load(m, value)) return QV_UNREF_HALT;
          continue;
        }
        if (tag == QV_ANY) {
          value = 0;
          tag = QV_NULL;
        } else if (tag == QV_OBJECT && value != 0) {
          const qv_object_t *obj = reinterpret_cast<const qv_object_t *>(value);
          if (qv_core_nodeTimeSingleton != 0 && obj->type == qv_core_nodeTimeSingleton) {
            // One value in place: it is current when its time is at or
            // before the context.
            qv_type_t ttag = 0, vtag = 0;
            uint64_t t = qv_object__get_offset(obj, 0, &ttag, m->program);
            uint64_t v = qv_object__get_offset(obj, 1, &vtag, m->program);
            if (m->time >= t + QV_TIME_BIAS) {
              value = v;
              tag = vtag;
            } else {
              value = 0;
              tag = QV_NULL;
            }
          }
        }
        // Retained before the slot block is unpinned: an object of that
        // block keeps the block pinned through its own reference.
        qv_vm__retain(value, tag);
        replace_top(m, value, tag);
        qv_cache__release(m, b);
        return QV_UNREF_DONE;
      }
      case kTreeRoot: {
        qv_block_t *root = m->loaded_block;
        if (root == nullptr) {
          m->unref_state = 0;
          qv_vm__fail(m, QV_ERROR_UNRESOLVED_REF);
          return QV_UNREF_ERROR;
        }
        if (root->block_type != QV_BLOCK_TYPE_NODE_TIME && root->block_type != QV_BLOCK_TYPE_NONE) {
          qv_cache__release(m, root);
          m->unref_state = 0;
          qv_vm__fail(m, QV_ERROR_UNRESOLVED_REF, kNoSeries);
          return QV_UNREF_ERROR;
        }
        if (m->cursors.cur >= m->cursors.last) {
          qv_cache__release(m, root);
          m->unref_state = 0;
          qv_vm__fail(m, QV_ERROR_TOO_DEEP_WORKSPACE, QV_NO_FREE_CURSOR);
          return QV_UNREF_ERROR;
        }
        if (qv_sbi_resolve_dispatch == nullptr) {
          qv_cache__release(m, root);
          m->unref_state = 0;
          qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "nodeTime trees cannot be read: the node collections are not linked");
          return QV_UNREF_ERROR;
        }
        // A cursor that resolves one key from the pinned root; the load's pin
        // passes to the cursor's level 0.
        qv_sbi_cursor_t *c = ++m->cursors.cur;
        c->dispatch = qv_sbi_resolve_dispatch;
        c->status = QV_SBI_STATUS_OK;
        c->op.resolve.key = m->time;
        c->op.resolve.result = qv_sbi_entry_t{};
        c->depth = 1;
        c->need_load = 0;
        c->done = 0;
        c->inline_slot = 0;
        c->positions[0] = 0;
        c->stack[0] = root;
        c->root_handle = handle;
        c->root_id = root->id;
        m->unref_state = kTreeWalk;
        continue;
      }
      case kTreeWalk: {
        qv_sbi_cursor_t *c = m->cursors.cur;
        c->dispatch(c);
        // A block that could not be read is no absent value.
        if (c->need_load || c->status == QV_SBI_STATUS_LOAD_FAILED) return QV_UNREF_HALT;
        uint64_t value = c->op.resolve.result.value;
        uint32_t tag = (uint32_t)c->op.resolve.result.tag;
        if (tag == QV_ANY) {
          value = 0;
          tag = QV_NULL;
        }
        qv_vm__retain(value, tag);
        replace_top(m, value, tag);
        qv_vm__cursor_pop(m);
        m->unref_state = 0;
        return QV_UNREF_DONE;
      }
      default:
        m->unref_state = 0;
        qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "inconsistent node dereference state");
        return QV_UNREF_ERROR;
    }
  }
}

bool qv_op__def_time(qv_machine_t *m, uint32_t local) {
  uint32_t top = m->stack.size - 1;
  if (m->stack.types[top] != QV_TIME) {
    qv_vm__fail(m, QV_ERROR_RUNTIME_ERROR, "wrong time");
    return false;
  }
  uint64_t t = m->stack.data[top].u;
  m->stack.size = top;
  uint32_t s = m->frames.cur->base + local;
  qv_vm__release(m, m->stack.data[s].u, m->stack.types[s]);
  m->stack.data[s].u = m->time;
  m->stack.types[s] = QV_TIME;
  m->time = t + QV_TIME_BIAS;
  return true;
}

void qv_op__undef_time(qv_machine_t *m, uint32_t local) { m->time = m->stack.data[m->frames.cur->base + local].u; }
