// Records of stored objects that hold values the program does not read,
// kept while the objects live (see stored_kept.h). Such objects are rare
// (only objects of layouts older than their type that lost values), so one
// lock is enough; a count read without it spares every other object the
// lock when it is freed or written.
#include "foundation/stored_kept.h"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "foundation/codec.h"
#include "foundation/stored_drops.h"
#include "qv/program.h"

namespace {

struct kept_t {
  uint32_t layout;             // ABI type index of the stored layout
  std::vector<uint8_t> record;  // the bytes read, after the layout
  std::vector<uint8_t> now;     // the object written with the current layout, when it was read
};

std::mutex g_lock;
std::unordered_map<const qv_object_t *, kept_t> *g_kept;  // created at the first record, never freed

thread_local bool t_writing;  // this thread writes the store

}  // namespace

std::atomic<uint64_t> qv_stored_kept_records{0};

bool qv_stored_kept__writing(bool on) {
  const bool was = t_writing;
  t_writing = on;
  return was;
}

bool qv_stored_kept__is_writing(void) { return t_writing; }

void qv_stored_kept__note(qv_object_t *obj, qv_block_t *owner, uint32_t layout, const uint8_t *record,
                          const uint8_t *end, uint64_t drops_before, const qv_program_t *prog) {
  if (qv_stored_drops__seen() == drops_before) return;
  if (obj == nullptr || owner == nullptr || owner->id == 0 || end < record) return;
  if (obj->type == 0 || obj->type >= prog->types.size || prog->types.data[obj->type].is_native) return;
  try {
    kept_t k;
    k.layout = layout;
    k.record.assign(record, end);
    if (!qv_codec::encode_current(obj, prog, k.now)) return;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_kept == nullptr) g_kept = new std::unordered_map<const qv_object_t *, kept_t>();
    auto placed = g_kept->insert_or_assign(obj, std::move(k));
    if (placed.second) qv_stored_kept_records.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    // Out of memory: the object is written as any other.
  }
}

bool qv_stored_kept__record(qv_object_t *obj, const qv_program_t *prog, uint32_t *layout,
                            std::vector<uint8_t> &record) {
  if (!t_writing || qv_stored_kept_records.load(std::memory_order_relaxed) == 0) return false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_kept == nullptr || g_kept->find(obj) == g_kept->end()) return false;
  }
  std::vector<uint8_t> now;
  bool encoded = false;
  try {
    encoded = qv_codec::encode_current(obj, prog, now);
  } catch (...) {
  }
  std::lock_guard<std::mutex> hold(g_lock);
  auto at = g_kept->find(obj);
  if (at == g_kept->end()) return false;
  if (encoded && at->second.now == now) {
    try {
      record = at->second.record;
      *layout = at->second.layout;
      return true;
    } catch (...) {
    }
  }
  // Changed: the object is written with the current layout, and its record
  // no longer describes what the store holds of it.
  g_kept->erase(at);
  qv_stored_kept_records.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void qv_stored_kept__forget_kept(const qv_object_t *obj) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_kept != nullptr && g_kept->erase(obj) != 0) qv_stored_kept_records.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t qv_stored_kept__count(void) { return qv_stored_kept_records.load(std::memory_order_relaxed); }
