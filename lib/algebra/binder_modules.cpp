// The binders of the algebra modules without native types: climate (one
// module-level native), nn_layers_names, nn and kmeans (type ids only),
// each with its module's start and stop hooks.
#include "lib/algebra/algebra.h"
#include "machine/binder_tables.h"
#include "qv/algebra_types.h"

extern "C" {
// The module name is part of the variable's name, which keeps equal type names in different
// modules apart: NNLayersNames becomes qv_nn_layers_names_NNLayersNames.
#define QV_TYPE_ID_DEFINE_NN_LAYERS_NAMES(name) uint32_t qv_nn_layers_names_##name = 0;
QV_NN_LAYERS_NAMES_TYPES(QV_TYPE_ID_DEFINE_NN_LAYERS_NAMES)
#undef QV_TYPE_ID_DEFINE_NN_LAYERS_NAMES
#define QV_TYPE_ID_DEFINE_NN(name) uint32_t qv_nn_##name = 0;
QV_NN_TYPES(QV_TYPE_ID_DEFINE_NN)
#undef QV_TYPE_ID_DEFINE_NN
#define QV_TYPE_ID_DEFINE_KMEANS(name) uint32_t qv_kmeans_##name = 0;
QV_KMEANS_TYPES(QV_TYPE_ID_DEFINE_KMEANS)
#undef QV_TYPE_ID_DEFINE_KMEANS
}

QV_BIND_DECLARE_FN(climate, utci)

namespace {

// utci belongs to the module and not to a type, so it goes in a function table. Its body, in
// climate_utci.cpp, reads four float arguments.
const qv_binder_native_t climate_functions[] = {QV_BIND_FN(climate, utci)};

const qv_binder_type_t nn_layers_names_types[] = {QV_BIND_TYPE_PLAIN(nn_layers_names, NNLayersNames)};

// The trailing comma separates the entries, because the list puts nothing between its names. Ids
// and entries expand from the same list, so a type added there gets both.
#define QV_NN_ENTRY(name) QV_BIND_TYPE_PLAIN(nn, name),
const qv_binder_type_t nn_types[] = {QV_NN_TYPES(QV_NN_ENTRY)};
#undef QV_NN_ENTRY
static_assert(QV_BIND_COUNT(nn_types) == QV_NN_TYPE_COUNT, "nn publishes 13 type ids");

const qv_binder_type_t kmeans_types[] = {QV_BIND_TYPE_PLAIN(kmeans, Kmeans)};

}  // namespace

extern "C" {

// After the name come the types and their count, the functions and their count, then the start and
// stop hooks. climate has no types, so the first pair is null and 0. The extern declaration in
// algebra.h gives this constant external linkage; without it, const would keep the table local to
// this file.
const qv_binder_module_t qv_climate_binder = {
    "climate", nullptr, 0, climate_functions, QV_BIND_COUNT(climate_functions), qv_climate__start, qv_climate__stop,
};

const qv_binder_module_t qv_nn_layers_names_binder = {
    "nn_layers_names", nn_layers_names_types, QV_BIND_COUNT(nn_layers_names_types), nullptr, 0,
    qv_nn_layers_names__start, qv_nn_layers_names__stop,
};

const qv_binder_module_t qv_nn_binder = {
    "nn", nn_types, QV_BIND_COUNT(nn_types), nullptr, 0, qv_nn__start, qv_nn__stop,
};

const qv_binder_module_t qv_kmeans_binder = {
    "kmeans", kmeans_types, QV_BIND_COUNT(kmeans_types), nullptr, 0, qv_kmeans__start, qv_kmeans__stop,
};

bool qv_climate__link(qv_program_t *program) { return qv_binder__bind(program, &qv_climate_binder); }
bool qv_nn_layers_names__link(qv_program_t *program) { return qv_binder__bind(program, &qv_nn_layers_names_binder); }
bool qv_nn__link(qv_program_t *program) { return qv_binder__bind(program, &qv_nn_binder); }
bool qv_kmeans__link(qv_program_t *program) { return qv_binder__bind(program, &qv_kmeans_binder); }

}  // extern "C"
