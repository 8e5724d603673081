/* The natives and type hooks of the core value types: String, Array, Map,
   Error, Tuple, geo and the geographic shapes, the integer and float tuples,
   the module-level functions of core and time's min and max. Every native
   takes the machine and finds its receiver (slot base - 1) and arguments
   (from slot base) on the value stack; the binder installs them by position
   in the declaration order of core. */
#ifndef QV_CORE_NATIVES_H
#define QV_CORE_NATIVES_H

#include <stdbool.h>

#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QV_CORE_HOOKS_DECLARE(T)                                                                                   \
  bool qv_core_##T##__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,       \
                                    qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx);   \
  qv_type_t qv_core_##T##__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx);     \
  void qv_core_##T##__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);                    \
  qv_object_t *qv_core_##T##__create(void);                                                                      \
  void qv_core_##T##__finalize(qv_object_t *self_ptr, qv_machine_t *ctx);                                         \
  void qv_core_##T##__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);

QV_CORE_HOOKS_DECLARE(String)
QV_CORE_HOOKS_DECLARE(Array)
QV_CORE_HOOKS_DECLARE(Map)
QV_CORE_HOOKS_DECLARE(Error)
/* geo is a primitive: its hooks only report "invalid state". */
QV_CORE_HOOKS_DECLARE(geo)

#undef QV_CORE_HOOKS_DECLARE

#define QV_NATIVE_DECLARE(name) void name(qv_machine_t *machine);

/* String, in declaration order. */
#define QV_CORE_STRING_NATIVES(X)                                                                            \
  X(qv_core_String__compare) X(qv_core_String__startsWith) X(qv_core_String__endsWith)                       \
  X(qv_core_String__contains) X(qv_core_String__get) X(qv_core_String__indexOf)                              \
  X(qv_core_String__indexOfFrom) X(qv_core_String__lastIndexOf) X(qv_core_String__slice)                     \
  X(qv_core_String__trim) X(qv_core_String__lowercase) X(qv_core_String__uppercase) X(qv_core_String__size)  \
  X(qv_core_String__clone) X(qv_core_String__replace) X(qv_core_String__indexOfString)                       \
  X(qv_core_String__indexOfStringFrom)

/* Array, in declaration order. */
#define QV_CORE_ARRAY_NATIVES(X)                                                                          \
  X(qv_core_Array__new) X(qv_core_Array__add) X(qv_core_Array__addAll) X(qv_core_Array__get)              \
  X(qv_core_Array__set) X(qv_core_Array__swap) X(qv_core_Array__sort) X(qv_core_Array__size)              \
  X(qv_core_Array__indexOf) X(qv_core_Array__remove) X(qv_core_Array__rangeEquals)

/* Map, in declaration order. */
#define QV_CORE_MAP_NATIVES(X)                                                                             \
  X(qv_core_Map__new) X(qv_core_Map__set) X(qv_core_Map__get) X(qv_core_Map__remove) X(qv_core_Map__size) \
  X(qv_core_Map__values)

/* Error, in declaration order. */
#define QV_CORE_ERROR_NATIVES(X) X(qv_core_Error__code) X(qv_core_Error__value) X(qv_core_Error__stack) X(qv_core_Error__new)

/* The first six module functions of core (positions 0 to 5), then time's
   min and max and Tuple's constructor. */
#define QV_CORE_MODULE_NATIVES(X)                                                                             \
  X(qv_core__valueOf) X(qv_core__valueEnum) X(qv_core__parseNumber) X(qv_core__clone) X(qv_core__sameType)    \
  X(qv_core__setFrom)
#define QV_CORE_TIME_BOUND_NATIVES(X) X(qv_core_time__min) X(qv_core_time__max)
#define QV_CORE_TUPLE_NATIVES(X) X(qv_core_Tuple__new)

/* geo and the shapes. */
#define QV_CORE_GEO_NATIVES(X)                                                                               \
  X(qv_core_geo__new) X(qv_core_geo__lat) X(qv_core_geo__lng) X(qv_core_geo__distance)                      \
  X(qv_core_geo__toString) X(qv_core_geo__toGeohash)
#define QV_CORE_GEO_CIRCLE_NATIVES(X) \
  X(qv_core_GeoCircle__new) X(qv_core_GeoCircle__contains) X(qv_core_GeoCircle__sw) X(qv_core_GeoCircle__ne)
#define QV_CORE_GEO_POLY_NATIVES(X) X(qv_core_GeoPoly__contains) X(qv_core_GeoPoly__sw) X(qv_core_GeoPoly__ne)
#define QV_CORE_GEO_BOX_NATIVES(X) X(qv_core_GeoBox__new) X(qv_core_GeoBox__contains)

/* The integer and float tuples: new, then one accessor per lane. */
#define QV_CORE_TI2D_NATIVES(X) X(qv_core_ti2d__new) X(qv_core_ti2d__x0) X(qv_core_ti2d__x1)
#define QV_CORE_TI3D_NATIVES(X) X(qv_core_ti3d__new) X(qv_core_ti3d__x0) X(qv_core_ti3d__x1) X(qv_core_ti3d__x2)
#define QV_CORE_TI4D_NATIVES(X) \
  X(qv_core_ti4d__new) X(qv_core_ti4d__x0) X(qv_core_ti4d__x1) X(qv_core_ti4d__x2) X(qv_core_ti4d__x3)
#define QV_CORE_TI5D_NATIVES(X)                                                                            \
  X(qv_core_ti5d__new) X(qv_core_ti5d__x0) X(qv_core_ti5d__x1) X(qv_core_ti5d__x2) X(qv_core_ti5d__x3)     \
  X(qv_core_ti5d__x4)
#define QV_CORE_TI6D_NATIVES(X)                                                                            \
  X(qv_core_ti6d__new) X(qv_core_ti6d__x0) X(qv_core_ti6d__x1) X(qv_core_ti6d__x2) X(qv_core_ti6d__x3)     \
  X(qv_core_ti6d__x4) X(qv_core_ti6d__x5)
#define QV_CORE_TI10D_NATIVES(X)                                                                             \
  X(qv_core_ti10d__new) X(qv_core_ti10d__x0) X(qv_core_ti10d__x1) X(qv_core_ti10d__x2) X(qv_core_ti10d__x3)  \
  X(qv_core_ti10d__x4) X(qv_core_ti10d__x5) X(qv_core_ti10d__x6) X(qv_core_ti10d__x7) X(qv_core_ti10d__x8)   \
  X(qv_core_ti10d__x9)
#define QV_CORE_TF2D_NATIVES(X) X(qv_core_tf2d__new) X(qv_core_tf2d__x0) X(qv_core_tf2d__x1)
#define QV_CORE_TF3D_NATIVES(X) X(qv_core_tf3d__new) X(qv_core_tf3d__x0) X(qv_core_tf3d__x1) X(qv_core_tf3d__x2)
#define QV_CORE_TF4D_NATIVES(X) \
  X(qv_core_tf4d__new) X(qv_core_tf4d__x0) X(qv_core_tf4d__x1) X(qv_core_tf4d__x2) X(qv_core_tf4d__x3)

QV_CORE_STRING_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_ARRAY_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_MAP_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_ERROR_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_MODULE_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_TIME_BOUND_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_TUPLE_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_GEO_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_GEO_CIRCLE_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_GEO_POLY_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_GEO_BOX_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_TI2D_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_TI3D_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_TI4D_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_TI5D_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_TI6D_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_TI10D_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_TF2D_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_TF3D_NATIVES(QV_NATIVE_DECLARE)
QV_CORE_TF4D_NATIVES(QV_NATIVE_DECLARE)

#undef QV_NATIVE_DECLARE

/* The reader of parseNumber: an int (tag int) or a float (tag float) from
   zero-terminated text; false when the text is not a number, with `*why`
   set when there is more to say than that (an integer text beyond the
   64-bit range: qv_core__integer_out_of_range), null otherwise. */
bool qv_core__parse_number(const char *text, uint64_t *value, qv_type_t *tag, const char **why);
extern const char qv_core__integer_out_of_range[];

/* The geometry behind the shapes' natives. The south-west and north-east
   corners of a circle's bounding box (radius in metres); whether a box
   holds a point (edges included, on cell centres); whether a polygon, given
   as an Array whose geo elements are its vertices (other elements ignored,
   null for none), holds a point by the even-odd rule; and a polygon's
   bounding corners. */
void qv_core_geo__circle_bounds(uint64_t center, double radius, uint64_t *sw, uint64_t *ne);
bool qv_core_geo__box_contains(uint64_t sw, uint64_t ne, uint64_t point);
bool qv_core_geo__poly_contains(const qv_object_t *points, uint64_t point);
void qv_core_geo__poly_bounds(const qv_object_t *points, uint64_t *sw, uint64_t *ne);

#ifdef __cplusplus
}
#endif

#endif
