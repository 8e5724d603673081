// The ml module's binder: the ids of its six types, the hooks of
// GaussianND, PCA and Polynomial and the natives of those three and of
// Solver, by position in the order of ml.qvl, and the module's start and
// stop hooks.
#include "lib/algebra/algebra.h"
#include "machine/binder_tables.h"
#include "qv/algebra_types.h"

extern "C" {
// Each name in the list becomes a writable global with C linkage: PCA gives qv_ml_PCA, which holds
// 0 until an id is assigned.
#define QV_ML_TYPE_ID_DEFINE(name) uint32_t qv_ml_##name = 0;
QV_ML_TYPES(QV_ML_TYPE_ID_DEFINE)
#undef QV_ML_TYPE_ID_DEFINE
}

// One list serves both the declarations and the entry table: N receives each native, O each method
// that takes a place in the order without a native. The row order is the binding position, counted
// from 0, so learn is 0 and clone is 17. A row inserted out of step with ml.qvl would shift the
// natives after it onto the wrong methods.
#define QV_T_GaussianND(N, O)                                                                      \
  N(ml, GaussianND, learn) N(ml, GaussianND, avg) N(ml, GaussianND, std) N(ml, GaussianND, min)   \
  N(ml, GaussianND, max) N(ml, GaussianND, sum) N(ml, GaussianND, sum_square)                     \
  N(ml, GaussianND, covariance) N(ml, GaussianND, correlation) N(ml, GaussianND, dimensions)      \
  N(ml, GaussianND, total) N(ml, GaussianND, clear) N(ml, GaussianND, min_max_scaling)            \
  N(ml, GaussianND, inverse_min_max_scaling) N(ml, GaussianND, crop)                              \
  N(ml, GaussianND, standard_scaling) N(ml, GaussianND, inverse_standard_scaling)                 \
  N(ml, GaussianND, clone)
#define QV_T_PCA(N, O)                                                                             \
  N(ml, PCA, learn) N(ml, PCA, set_dim) N(ml, PCA, transform) N(ml, PCA, inverse_transform)       \
  N(ml, PCA, space) N(ml, PCA, avg) N(ml, PCA, std) N(ml, PCA, correlation) N(ml, PCA, dim_info)  \
  N(ml, PCA, selected_dim) N(ml, PCA, get_dim) N(ml, PCA, best_dim) N(ml, PCA, clone)
#define QV_T_Solver(N, O) N(ml, Solver, solve)
// Positions 5 and 6 are compress and decompress, written in the language.
#define QV_T_Polynomial(N, O)                                                                      \
  N(ml, Polynomial, new) N(ml, Polynomial, learn) N(ml, Polynomial, predict)                      \
  N(ml, Polynomial, predictValue) N(ml, Polynomial, getDegrees) O(ml, Polynomial, compress)       \
  O(ml, Polynomial, decompress)

// Solver is in this list but not in the hooked one, so it gets native declarations and an entry
// table but no hook declarations. Membership in the two lists has to agree with the macro that
// each type uses in ml_types.
#define QV_ML_NATIVE_TYPES(X) X(GaussianND) X(PCA) X(Solver) X(Polynomial)
#define QV_ML_HOOKED_TYPES(X) X(GaussianND) X(PCA) X(Polynomial)

#define QV_DECLARE_TYPE_NATIVES(type) QV_T_##type(QV_BIND_DECLARE, QV_BIND_SKIP)
QV_ML_NATIVE_TYPES(QV_DECLARE_TYPE_NATIVES)
#undef QV_DECLARE_TYPE_NATIVES

#define QV_DECLARE_TYPE_HOOKS(type) QV_BIND_DECLARE_HOOKS(ml, type)
QV_ML_HOOKED_TYPES(QV_DECLARE_TYPE_HOOKS)
#undef QV_DECLARE_TYPE_HOOKS

namespace {

// Pasting the type name makes the array names, such as PCA_natives, that the assertions and
// ml_types refer to. An O row still fills an entry, which keeps the positions in step.
#define QV_TYPE_ENTRIES(type) const qv_binder_native_t type##_natives[] = {QV_T_##type(QV_BIND_NATIVE, QV_BIND_OTHER)};
QV_ML_NATIVE_TYPES(QV_TYPE_ENTRIES)
#undef QV_TYPE_ENTRIES

static_assert(QV_BIND_COUNT(GaussianND_natives) == 18, "GaussianND binds 18 natives");
static_assert(QV_BIND_COUNT(PCA_natives) == 13, "PCA binds 13 natives");
static_assert(QV_BIND_COUNT(Solver_natives) == 1, "Solver binds 1 native");
// Five natives and two methods written in the language make 7. Only the length is checked: two
// swapped rows would still pass.
static_assert(QV_BIND_COUNT(Polynomial_natives) == 7, "Polynomial's table has 7 entries");

const qv_binder_type_t ml_types[] = {
    QV_BIND_TYPE_HOOKED(ml, GaussianND, GaussianND_natives),
    QV_BIND_TYPE_PLAIN(ml, HeatMapProfile),
    QV_BIND_TYPE_HOOKED(ml, PCA, PCA_natives),
    QV_BIND_TYPE_NATIVES(ml, Solver, Solver_natives),
    QV_BIND_TYPE_HOOKED(ml, Polynomial, Polynomial_natives),
    QV_BIND_TYPE_PLAIN(ml, TimeSeriesDecomposition),
};

// The table is written by hand, apart from the list that defines the ids, so this catches a type
// left out of it.
static_assert(QV_BIND_COUNT(ml_types) == QV_ML_TYPE_COUNT, "ml publishes 6 type ids");

}  // namespace

extern "C" {

const qv_binder_module_t qv_ml_binder = {
    "ml", ml_types, QV_BIND_COUNT(ml_types), nullptr, 0, qv_ml__start, qv_ml__stop,
};

bool qv_ml__link(qv_program_t *program) { return qv_binder__bind(program, &qv_ml_binder); }

}  // extern "C"
