// Start and stop hooks of the "algebra" modules, installed by their binders
// and run when a program is linked and unlinked. Only compute has work to
// do: its operation table is filled before any engine compiles a model.
#include <mutex>

#include "lib/algebra/algebra.h"
#include "qv/compute.h"

extern "C" {

// The table is written once, before the first engine of any program reads
// it; programs linked later (server workers, concurrently) find it filled.
bool qv_compute__start(qv_program_module_t *) {
  static std::once_flag filled;
  std::call_once(filled, qv_compute__configure);
  return true;
}

#define QV_ALGEBRA_IDLE_HOOK(name) \
  bool qv_##name(qv_program_module_t *) { return true; }
QV_ALGEBRA_IDLE_HOOK(compute__stop)
QV_ALGEBRA_IDLE_HOOK(climate__start)
QV_ALGEBRA_IDLE_HOOK(climate__stop)
QV_ALGEBRA_IDLE_HOOK(nn_layers_names__start)
QV_ALGEBRA_IDLE_HOOK(nn_layers_names__stop)
QV_ALGEBRA_IDLE_HOOK(nn__start)
QV_ALGEBRA_IDLE_HOOK(nn__stop)
QV_ALGEBRA_IDLE_HOOK(kmeans__start)
QV_ALGEBRA_IDLE_HOOK(kmeans__stop)
QV_ALGEBRA_IDLE_HOOK(ml__start)
QV_ALGEBRA_IDLE_HOOK(ml__stop)
QV_ALGEBRA_IDLE_HOOK(powerflow__start)
QV_ALGEBRA_IDLE_HOOK(powerflow__stop)
#undef QV_ALGEBRA_IDLE_HOOK

}  // extern "C"
