/* Type ids of the core library's types, published when the core library is
   bound (0 until then), and the table from a value tag to its type's id. */
#ifndef QV_CORE_TYPES_H
#define QV_CORE_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The types and enums of core, in declaration order (the order in which the
   core binder publishes them). */
#define QV_CORE_TYPES(X) \
  X(any)                 \
  X(bool)                \
  X(char)                \
  X(int)                 \
  X(float)               \
  X(function)            \
  X(nodeTime)            \
  X(nodeTimeSingleton)   \
  X(NodeInfo)            \
  X(nodeTimeCursor)      \
  X(node)                \
  X(nodeIndexBucket)     \
  X(nodeIndex)           \
  X(nodeList)            \
  X(duration)            \
  X(time)                \
  X(ErrorCode)           \
  X(Error)               \
  X(SamplingMode)        \
  X(TableColumnMeta)     \
  X(Table)               \
  X(DurationUnit)        \
  X(String)              \
  X(Array)               \
  X(TensorType)          \
  X(Tensor)              \
  X(Map)                 \
  X(Tuple)               \
  X(geo)                 \
  X(GeoCircle)           \
  X(GeoPoly)             \
  X(GeoBox)              \
  X(nodeGeo)             \
  X(DatePart)            \
  X(Date)                \
  X(TimeZone)            \
  X(ti2d)                \
  X(ti3d)                \
  X(ti4d)                \
  X(ti5d)                \
  X(ti6d)                \
  X(ti10d)               \
  X(tf2d)                \
  X(tf3d)                \
  X(tf4d)

#define QV_CORE_TYPE_ID_DECLARE(name) extern uint32_t qv_core_##name;
QV_CORE_TYPES(QV_CORE_TYPE_ID_DECLARE)
#undef QV_CORE_TYPE_ID_DECLARE

#define QV_CORE_TYPE_COUNT 45u

/* Tag 0 to 27: the address of the global holding the type id of the tag's
   language type. Tag 0 points to a constant 0 and tag 15 (objects, whose
   type is in the object) to a constant 0xffffffff; tags 13, 14 (enum
   values, typed by their payload) and 25 have no entry (null). */
#define QV_SBI_TYPE_COUNT 28u
extern const uint32_t *const sbi_to_qv_types[QV_SBI_TYPE_COUNT];

/* The type id of a tag's language type; 0 when the tag has none, and
   0xffffffff for objects (their type is in the object). */
static inline uint32_t qv_core__type_of_tag(uint32_t tag) {
  if (tag >= QV_SBI_TYPE_COUNT || sbi_to_qv_types[tag] == 0) return 0;
  return *sbi_to_qv_types[tag];
}

#ifdef __cplusplus
}
#endif

#endif
