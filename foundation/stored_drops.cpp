// Counts of dropped stored values. Drops are rare (only values of layouts
// older than their type), so one lock is enough.
#include "foundation/stored_drops.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

std::mutex g_lock;
std::map<std::pair<uint32_t, uint32_t>, uint64_t> *g_counts;  // created at the first drop, never freed
thread_local uint64_t t_seen;  // values left out by this thread, counted or not

}  // namespace

void qv_stored_drops__count(uint32_t layout, uint32_t field) {
  t_seen++;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_counts == nullptr) g_counts = new (std::nothrow) std::map<std::pair<uint32_t, uint32_t>, uint64_t>();
  if (g_counts == nullptr) return;
  try {
    (*g_counts)[{layout, field}]++;
  } catch (...) {
    // Out of memory: this value goes uncounted.
  }
}

std::vector<qv_stored_drop_t> qv_stored_drops__take() {
  std::vector<qv_stored_drop_t> out;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_counts == nullptr) return out;
  out.reserve(g_counts->size());
  for (const auto &entry : *g_counts) out.push_back({entry.first.first, entry.first.second, entry.second});
  g_counts->clear();
  return out;
}

uint64_t qv_stored_drops__seen(void) { return t_seen; }
