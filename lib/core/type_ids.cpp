// The type-id globals of the core library and the tag-to-type table.
#include "qv/core_types.h"

extern "C" {

#define QV_CORE_TYPE_ID_DEFINE(name) uint32_t qv_core_##name = 0;
QV_CORE_TYPES(QV_CORE_TYPE_ID_DEFINE)
#undef QV_CORE_TYPE_ID_DEFINE

static const uint32_t no_type = 0;
static const uint32_t object_type = 0xffffffffu;

const uint32_t *const sbi_to_qv_types[QV_SBI_TYPE_COUNT] = {
    &no_type,           // 0 null
    &qv_core_bool,      // 1
    &qv_core_char,      // 2
    &qv_core_int,       // 3
    &qv_core_float,     // 4
    &qv_core_node,      // 5
    &qv_core_nodeTime,  // 6
    &qv_core_nodeIndex, // 7
    &qv_core_nodeList,  // 8
    &qv_core_nodeGeo,   // 9
    &qv_core_geo,       // 10
    &qv_core_time,      // 11
    &qv_core_duration,  // 12
    nullptr,            // 13 raw 8 bytes
    nullptr,            // 14 enum value: typed by its payload
    &object_type,       // 15 object: typed by the object
    &qv_core_ti2d,      // 16
    &qv_core_ti3d,      // 17
    &qv_core_ti4d,      // 18
    &qv_core_ti5d,      // 19
    &qv_core_ti6d,      // 20
    &qv_core_ti10d,     // 21
    &qv_core_tf2d,      // 22
    &qv_core_tf3d,      // 23
    &qv_core_tf4d,      // 24
    nullptr,            // 25 block reference
    &qv_core_function,  // 26
    &qv_core_any,       // 27
};

}  // extern "C"
