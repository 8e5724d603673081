// Store statistics: how much of the fixed map is allocated, used, free and
// available again, in bytes and as percentages, written into a StoreStat.
#include <cstring>

#include "machine/store.h"
#include "qv/machine.h"
#include "qv/object.h"

namespace {

// Each value is the field index handed to qv_object__set_at, so reordering or inserting one makes
// figures land in other fields of the object.
enum : uint32_t {
  kCapacityBytes = 0,
  kAllocatedBytes,
  kAllocatedRatio,
  kRemainedBytes,
  kRemainedRatio,
  kUsedBytes,
  kUsedRatio,
  kAvailableBytes,
  kAvailableRatio,
};

inline void set_int(qv_object_t *stat, uint32_t field, uint64_t v, qv_machine_t *m) {
  qv_object__set_at(stat, field, v, QV_INT, m);
}

inline void set_float(qv_object_t *stat, uint32_t field, double v, qv_machine_t *m) {
  // The slot takes 64 raw bits, so the double's bit pattern is copied; a cast to uint64_t would
  // turn 2.5 into 2.
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  qv_object__set_at(stat, field, bits, QV_FLOAT, m);
}

}  // namespace

extern "C" {

bool qv_store_stat__fill(struct MDBX_env *env, struct MDBX_txn *txn, uint32_t table, qv_object_t *stat,
                         qv_machine_t *machine) {
  qv_store_space_t sp;
  int rc = qv_store__space(env, txn, table, &sp);
  // On failure no field of stat has been set yet, and the machine carries the store's error text.
  if (rc != 0) {
    qv_machine__begin_msg(machine);
    qv_buffer__add_cstr(&machine->error_msg, qv_store__strerror(rc));
    machine->error_code = QV_ERROR_RUNTIME_ERROR;
    return false;
  }
  uint64_t pages = sp.page_size == 0 ? 0 : sp.map_size / sp.page_size;
  // One percent of the map in pages, so dividing a page count by it gives a percentage: with 1000
  // pages it is 10.0, and 250 allocated pages give 25.0.
  double pct = (double)pages / 100.0;
  // Page numbers start at 0, hence the + 1: last_page 249 of 1000 pages means 250 allocated and
  // 750 remained.
  uint64_t allocated = sp.last_page + 1;
  uint64_t remained = pages - sp.last_page - 1;
  // Continuing with listed 50 and reusable 30, used is 200 and available is 780.
  uint64_t used = allocated - sp.listed;
  uint64_t available = remained + sp.reusable;
  set_int(stat, kCapacityBytes, sp.map_size, machine);
  set_int(stat, kAllocatedBytes, sp.page_size * allocated, machine);
  set_float(stat, kAllocatedRatio, (double)allocated / pct, machine);
  set_int(stat, kRemainedBytes, sp.page_size * remained, machine);
  set_float(stat, kRemainedRatio, (double)remained / pct, machine);
  set_int(stat, kUsedBytes, sp.page_size * used, machine);
  set_float(stat, kUsedRatio, (double)used / pct, machine);
  set_int(stat, kAvailableBytes, sp.page_size * available, machine);
  set_float(stat, kAvailableRatio, (double)available / pct, machine);
  return true;
}

}  // extern "C"
