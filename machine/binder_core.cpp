// The core library's binder: the ids of its 45 types, the hooks of its
// native types and its natives, by position in the order of core.qvl.
#include "machine/binder_tables.h"
#include "machine/link.h"
#include "qv/core_types.h"

// Keeps the functions of the core types in macro lists, expanded once to declare the native bodies
// and again to fill the tables that qv_binder__bind walks when qv_core__link runs. Position is the
// contract: entry k of a list is held against function k of the type's table in the program, and
// is bound only if that function is native and has the same module, owner and name. N marks a
// native; O marks a function that gets no native body but must keep its place, like info, at
// position 20 of these 21 entries.
#define QV_T_nodeTime(N, O)                                                                                  \
  N(core, nodeTime, new) N(core, nodeTime, newAt) N(core, nodeTime, resolve) N(core, nodeTime, resolveAt)    \
  N(core, nodeTime, resolveAtWithin) N(core, nodeTime, resolveTimeAt) N(core, nodeTime, resolveTimeValueAt)  \
  N(core, nodeTime, getAt) N(core, nodeTime, removeAt) N(core, nodeTime, setAt) N(core, nodeTime, rangeSize) \
  N(core, nodeTime, size) N(core, nodeTime, firstTime) N(core, nodeTime, first) N(core, nodeTime, lastTime)  \
  N(core, nodeTime, last) N(core, nodeTime, prev) N(core, nodeTime, next) N(core, nodeTime, removeAll)       \
  N(core, nodeTime, sample) O(core, nodeTime, info)

#define QV_T_nodeTimeCursor(N, O)                                                                           \
  N(core, nodeTimeCursor, new) N(core, nodeTimeCursor, init) N(core, nodeTimeCursor, first)                 \
  N(core, nodeTimeCursor, last) N(core, nodeTimeCursor, next) N(core, nodeTimeCursor, previous)             \
  N(core, nodeTimeCursor, lessOrEq) N(core, nodeTimeCursor, skip) N(core, nodeTimeCursor, currentTime)      \
  N(core, nodeTimeCursor, current)

// resolve at position 1 can't be taken for resolve_all at 2: symbol_is compares the lengths before
// the bytes.
#define QV_T_node(N, O) N(core, node, new) N(core, node, resolve) N(core, node, resolve_all) N(core, node, set)

// set comes before get here, at positions 2 and 3, while nodeList has get at 2 and set at 3.
// Swapping the two would make both fail the name check and stay unbound, each with a message,
// while the rest of the type was still bound.
#define QV_T_nodeIndex(N, O)                                                                                \
  N(core, nodeIndex, new) N(core, nodeIndex, size) N(core, nodeIndex, set) N(core, nodeIndex, get)          \
  N(core, nodeIndex, remove) N(core, nodeIndex, removeAll) N(core, nodeIndex, sample) O(core, nodeIndex, info)

// The list has 15 entries, info being at 14. A program whose nodeList declares fewer functions
// gets none of them bound, and without a message, because bind_type_natives returns before it
// looks at a name. A longer table is accepted and its functions from position 15 on are left
// alone.
#define QV_T_nodeList(N, O)                                                                                 \
  N(core, nodeList, new) N(core, nodeList, size) N(core, nodeList, get) N(core, nodeList, set)              \
  N(core, nodeList, add) N(core, nodeList, rangeSize) N(core, nodeList, resolve) N(core, nodeList, remove)  \
  N(core, nodeList, removeAll) N(core, nodeList, firstIndex) N(core, nodeList, first)                      \
  N(core, nodeList, lastIndex) N(core, nodeList, last) N(core, nodeList, sample) O(core, nodeList, info)

// substract has to be spelled as the program spells it, since entries are matched by exact name.
// Changing the spelling here alone would leave position 7 unbound.
#define QV_T_duration(N, O)                                                                                 \
  N(core, duration, new) N(core, duration, newf) N(core, duration, min) N(core, duration, max)              \
  N(core, duration, to) N(core, duration, tof) N(core, duration, add) N(core, duration, substract)          \
  N(core, duration, toString)

#define QV_T_time(N, O)                                                                                     \
  N(core, time, current) N(core, time, now) N(core, time, parse) N(core, time, new) N(core, time, to)       \
  N(core, time, toDate) N(core, time, toDateUTC) N(core, time, min) N(core, time, max)

// new stands last, at position 3. Nothing treats position 0 as the constructor, so the order has
// to follow the library's declarations.
#define QV_T_Error(N, O) N(core, Error, code) N(core, Error, value) N(core, Error, stack) N(core, Error, new)

#define QV_T_Table(N, O)                                                                                    \
  N(core, Table, new) N(core, Table, getMeta) N(core, Table, set) N(core, Table, get) N(core, Table, cols)  \
  N(core, Table, rows) N(core, Table, sort) N(core, Table, remove)

// indexOf and indexOfFrom are at 5 and 6 but indexOfString and indexOfStringFrom at 15 and 16.
// Moving the later pair up beside the first would shift the eight entries in between, and each of
// them would fail its name check.
#define QV_T_String(N, O)                                                                                   \
  N(core, String, compare) N(core, String, startsWith) N(core, String, endsWith) N(core, String, contains)  \
  N(core, String, get) N(core, String, indexOf) N(core, String, indexOfFrom) N(core, String, lastIndexOf)   \
  N(core, String, slice) N(core, String, trim) N(core, String, lowercase) N(core, String, uppercase)        \
  N(core, String, size) N(core, String, clone) N(core, String, replace) N(core, String, indexOfString)       \
  N(core, String, indexOfStringFrom)

#define QV_T_Array(N, O)                                                                                    \
  N(core, Array, new) N(core, Array, add) N(core, Array, addAll) N(core, Array, get) N(core, Array, set)    \
  N(core, Array, swap) N(core, Array, sort) N(core, Array, size) N(core, Array, indexOf)                    \
  N(core, Array, remove) N(core, Array, rangeEquals)

// clone, at position 16, shares its name with clone of String and Date and with the module's own
// clone. The owner check keeps them apart: a type's function must carry that type's id, the
// module's own must carry 0.
#define QV_T_Tensor(N, O)                                                                                   \
  N(core, Tensor, init) N(core, Tensor, get) N(core, Tensor, getImag) N(core, Tensor, set)                  \
  N(core, Tensor, setImag) N(core, Tensor, add) N(core, Tensor, append) N(core, Tensor, fill)               \
  N(core, Tensor, setCapacity) N(core, Tensor, sum) N(core, Tensor, size) N(core, Tensor, type)             \
  N(core, Tensor, shape) N(core, Tensor, dim) N(core, Tensor, initPos) N(core, Tensor, incPos)              \
  N(core, Tensor, clone) N(core, Tensor, copyElementsFrom) N(core, Tensor, reset) N(core, Tensor, toTable)  \
  N(core, Tensor, toString)

#define QV_T_Map(N, O)                                                                                      \
  N(core, Map, new) N(core, Map, set) N(core, Map, get) N(core, Map, remove) N(core, Map, size)             \
  N(core, Map, values)

#define QV_T_Tuple(N, O) N(core, Tuple, new)

#define QV_T_geo(N, O)                                                                                      \
  N(core, geo, new) N(core, geo, lat) N(core, geo, lng) N(core, geo, distance) N(core, geo, toString)       \
  N(core, geo, toGeohash)

#define QV_T_GeoCircle(N, O) \
  N(core, GeoCircle, new) N(core, GeoCircle, contains) N(core, GeoCircle, sw) N(core, GeoCircle, ne)
#define QV_T_GeoPoly(N, O) N(core, GeoPoly, contains) N(core, GeoPoly, sw) N(core, GeoPoly, ne)
#define QV_T_GeoBox(N, O) N(core, GeoBox, new) N(core, GeoBox, contains)

// Almost the names of nodeList but not its places: rangeSize is at 2 here and at 5 there, and
// there is no add. One list can't serve both types.
#define QV_T_nodeGeo(N, O)                                                                                  \
  N(core, nodeGeo, new) N(core, nodeGeo, size) N(core, nodeGeo, rangeSize) N(core, nodeGeo, get)            \
  N(core, nodeGeo, set) N(core, nodeGeo, resolve) N(core, nodeGeo, remove) N(core, nodeGeo, removeAll)      \
  N(core, nodeGeo, firstIndex) N(core, nodeGeo, first) N(core, nodeGeo, lastIndex) N(core, nodeGeo, last)   \
  N(core, nodeGeo, sample) O(core, nodeGeo, info)

// 39 entries, from new at 0 to max at 38. A Date table of 38 functions would leave the whole type
// without natives, so an entry added here needs its declaration in the library at the same time.
#define QV_T_Date(N, O)                                                                                     \
  N(core, Date, new) N(core, Date, fromTime) N(core, Date, fromEpoch) N(core, Date, add)                    \
  N(core, Date, substract) N(core, Date, floor) N(core, Date, ceiling) N(core, Date, startOfWeek)           \
  N(core, Date, endOfWeek) N(core, Date, clone) N(core, Date, toTime) N(core, Date, toString)               \
  N(core, Date, get) N(core, Date, year) N(core, Date, month) N(core, Date, weekOfYear) N(core, Date, day)  \
  N(core, Date, hours) N(core, Date, minutes) N(core, Date, seconds) N(core, Date, microseconds)            \
  N(core, Date, dayOfYear) N(core, Date, dayOfWeek) N(core, Date, leapYear) N(core, Date, daysInYear)       \
  N(core, Date, daysInMonth) N(core, Date, isLeap) N(core, Date, totalDaysInYear)                           \
  N(core, Date, totalDaysInMonth) N(core, Date, set) N(core, Date, setTimeZone)                             \
  N(core, Date, shiftTimeZone) N(core, Date, getTimeZone) N(core, Date, format) N(core, Date, parse)        \
  N(core, Date, diff) N(core, Date, equals) N(core, Date, min) N(core, Date, max)

// In the ti and tf lists accessor xN sits at position N + 1, because new takes 0: ti2d has 3
// entries and ti10d has 11, with x9 at 10.
#define QV_T_ti2d(N, O) N(core, ti2d, new) N(core, ti2d, x0) N(core, ti2d, x1)
#define QV_T_ti3d(N, O) N(core, ti3d, new) N(core, ti3d, x0) N(core, ti3d, x1) N(core, ti3d, x2)
#define QV_T_ti4d(N, O) \
  N(core, ti4d, new) N(core, ti4d, x0) N(core, ti4d, x1) N(core, ti4d, x2) N(core, ti4d, x3)
#define QV_T_ti5d(N, O) \
  N(core, ti5d, new) N(core, ti5d, x0) N(core, ti5d, x1) N(core, ti5d, x2) N(core, ti5d, x3) N(core, ti5d, x4)
#define QV_T_ti6d(N, O)                                                                                     \
  N(core, ti6d, new) N(core, ti6d, x0) N(core, ti6d, x1) N(core, ti6d, x2) N(core, ti6d, x3)                \
  N(core, ti6d, x4) N(core, ti6d, x5)
#define QV_T_ti10d(N, O)                                                                                    \
  N(core, ti10d, new) N(core, ti10d, x0) N(core, ti10d, x1) N(core, ti10d, x2) N(core, ti10d, x3)           \
  N(core, ti10d, x4) N(core, ti10d, x5) N(core, ti10d, x6) N(core, ti10d, x7) N(core, ti10d, x8)            \
  N(core, ti10d, x9)
#define QV_T_tf2d(N, O) N(core, tf2d, new) N(core, tf2d, x0) N(core, tf2d, x1)
#define QV_T_tf3d(N, O) N(core, tf3d, new) N(core, tf3d, x0) N(core, tf3d, x1) N(core, tf3d, x2)
#define QV_T_tf4d(N, O) \
  N(core, tf4d, new) N(core, tf4d, x0) N(core, tf4d, x1) N(core, tf4d, x2) N(core, tf4d, x3)

// These are matched with owner 0. Unlike a type's table, a short one still binds its first part:
// if the program had 10 functions, valueOf to warn would be bound, and info, debug and trace would
// stay unbound after one message.
#define QV_CORE_FUNCTIONS(F)                                                                                \
  F(core, valueOf) F(core, valueEnum) F(core, parseNumber) F(core, clone) F(core, sameType) F(core, setFrom) \
  F(core, println) F(core, print) F(core, error) F(core, warn) F(core, info) F(core, debug) F(core, trace)

// The types with natives, for declaring them and writing their entries.
#define QV_CORE_NATIVE_TYPES(X)                                                                             \
  X(nodeTime) X(nodeTimeCursor) X(node) X(nodeIndex) X(nodeList) X(duration) X(time) X(Error) X(Table)      \
  X(String) X(Array) X(Tensor) X(Map) X(Tuple) X(geo) X(GeoCircle) X(GeoPoly) X(GeoBox) X(nodeGeo) X(Date)  \
  X(ti2d) X(ti3d) X(ti4d) X(ti5d) X(ti6d) X(ti10d) X(tf2d) X(tf3d) X(tf4d)

// The second argument decides what an O entry turns into. It is skipped here, since a function
// without a native body has nothing to declare.
#define QV_DECLARE_TYPE_NATIVES(type) QV_T_##type(QV_BIND_DECLARE, QV_BIND_SKIP)
// Has to come before the entry tables, which refer to the functions declared here.
QV_CORE_NATIVE_TYPES(QV_DECLARE_TYPE_NATIVES)
#undef QV_DECLARE_TYPE_NATIVES
QV_CORE_FUNCTIONS(QV_BIND_DECLARE_FN)

QV_BIND_DECLARE_HOOKS(core, nodeIndexBucket)
QV_BIND_DECLARE_HOOKS(core, Error)
QV_BIND_DECLARE_HOOKS(core, Table)
QV_BIND_DECLARE_HOOKS(core, String)
QV_BIND_DECLARE_HOOKS(core, Array)
QV_BIND_DECLARE_HOOKS(core, Tensor)
QV_BIND_DECLARE_HOOKS(core, Map)
QV_BIND_DECLARE_HOOKS(core, Date)
QV_BIND_DECLARE_OWN3(core, nodeTimeCursor)

// The primitive native types (values, never objects): their library may
// give them hooks that only report misuse.
#define QV_CORE_PRIMITIVE_TYPES(X)                                                                          \
  X(bool) X(char) X(int) X(float) X(function) X(nodeTime) X(node) X(nodeIndex) X(nodeList) X(duration)      \
  X(time) X(geo) X(nodeGeo) X(ti2d) X(ti3d) X(ti4d) X(ti5d) X(ti6d) X(ti10d) X(tf2d) X(tf3d) X(tf4d)
#define QV_DECLARE_PRIMITIVE_HOOKS(type) QV_BIND_DECLARE_HOOKS(core, type)
QV_CORE_PRIMITIVE_TYPES(QV_DECLARE_PRIMITIVE_HOOKS)
#undef QV_DECLARE_PRIMITIVE_HOOKS

namespace {

// The same lists again, now as table rows. An O entry becomes a row of another kind instead of
// vanishing: bind_type_natives passes over it but still counts it, so k stays equal to the
// position in the program's table.
#define QV_TYPE_ENTRIES(type) const qv_binder_native_t type##_natives[] = {QV_T_##type(QV_BIND_NATIVE, QV_BIND_OTHER)};
// Makes one array per type, such as Map_natives with 6 rows. Types without functions to bind, such
// as any or ErrorCode, stay out of the list, because an array can't have zero elements.
QV_CORE_NATIVE_TYPES(QV_TYPE_ENTRIES)
#undef QV_TYPE_ENTRIES

const qv_binder_native_t core_functions[] = {QV_CORE_FUNCTIONS(QV_BIND_FN)};

// Types are looked up by name, so unlike function rows these can change order without changing
// what is bound. A name the program lacks gets id 0 and the loop goes on with the next row. The
// kind of a row that brings hooks has to agree with the program: a primitive row needs a type that
// is native and primitive, the others one that is native and not primitive. If it doesn't agree,
// the hooks are left out with a message, but the natives are still tried.
const qv_binder_type_t core_types[] = {
    QV_BIND_TYPE_PLAIN(core, any),
    QV_BIND_TYPE_PRIMITIVE_ONLY(core, bool),
    QV_BIND_TYPE_PRIMITIVE_ONLY(core, char),
    QV_BIND_TYPE_PRIMITIVE_ONLY(core, int),
    QV_BIND_TYPE_PRIMITIVE_ONLY(core, float),
    QV_BIND_TYPE_PRIMITIVE_ONLY(core, function),
    QV_BIND_TYPE_PRIMITIVE(core, nodeTime, nodeTime_natives),
    QV_BIND_TYPE_PLAIN(core, nodeTimeSingleton),
    QV_BIND_TYPE_PLAIN(core, NodeInfo),
    QV_BIND_TYPE_UNSERIALIZABLE(core, nodeTimeCursor, nodeTimeCursor_natives),
    QV_BIND_TYPE_PRIMITIVE(core, node, node_natives),
    QV_BIND_TYPE_HOOKED_ONLY(core, nodeIndexBucket),
    QV_BIND_TYPE_PRIMITIVE(core, nodeIndex, nodeIndex_natives),
    QV_BIND_TYPE_PRIMITIVE(core, nodeList, nodeList_natives),
    QV_BIND_TYPE_PRIMITIVE(core, duration, duration_natives),
    QV_BIND_TYPE_PRIMITIVE(core, time, time_natives),
    QV_BIND_TYPE_PLAIN(core, ErrorCode),
    QV_BIND_TYPE_HOOKED(core, Error, Error_natives),
    QV_BIND_TYPE_PLAIN(core, SamplingMode),
    QV_BIND_TYPE_PLAIN(core, TableColumnMeta),
    QV_BIND_TYPE_HOOKED(core, Table, Table_natives),
    QV_BIND_TYPE_PLAIN(core, DurationUnit),
    QV_BIND_TYPE_HOOKED(core, String, String_natives),
    QV_BIND_TYPE_HOOKED(core, Array, Array_natives),
    QV_BIND_TYPE_PLAIN(core, TensorType),
    QV_BIND_TYPE_HOOKED(core, Tensor, Tensor_natives),
    QV_BIND_TYPE_HOOKED(core, Map, Map_natives),
    QV_BIND_TYPE_NATIVES(core, Tuple, Tuple_natives),
    QV_BIND_TYPE_PRIMITIVE(core, geo, geo_natives),
    QV_BIND_TYPE_NATIVES(core, GeoCircle, GeoCircle_natives),
    QV_BIND_TYPE_NATIVES(core, GeoPoly, GeoPoly_natives),
    QV_BIND_TYPE_NATIVES(core, GeoBox, GeoBox_natives),
    QV_BIND_TYPE_PRIMITIVE(core, nodeGeo, nodeGeo_natives),
    QV_BIND_TYPE_PLAIN(core, DatePart),
    QV_BIND_TYPE_HOOKED(core, Date, Date_natives),
    QV_BIND_TYPE_PLAIN(core, TimeZone),
    QV_BIND_TYPE_PRIMITIVE(core, ti2d, ti2d_natives),
    QV_BIND_TYPE_PRIMITIVE(core, ti3d, ti3d_natives),
    QV_BIND_TYPE_PRIMITIVE(core, ti4d, ti4d_natives),
    QV_BIND_TYPE_PRIMITIVE(core, ti5d, ti5d_natives),
    QV_BIND_TYPE_PRIMITIVE(core, ti6d, ti6d_natives),
    QV_BIND_TYPE_PRIMITIVE(core, ti10d, ti10d_natives),
    QV_BIND_TYPE_PRIMITIVE(core, tf2d, tf2d_natives),
    QV_BIND_TYPE_PRIMITIVE(core, tf3d, tf3d_natives),
    QV_BIND_TYPE_PRIMITIVE(core, tf4d, tf4d_natives),
};

// Checks the number of rows only: a row repeated in place of a missing one would still pass.
static_assert(QV_BIND_COUNT(core_types) == QV_CORE_TYPE_COUNT, "core publishes 45 type ids");

}  // namespace

extern "C" {

// The two nulls at the end are the start and stop functions. qv_binder__bind stores them only when
// they are not null, so the module's lifecycle keeps what it had.
const qv_binder_module_t qv_core_binder = {
    "core", core_types, QV_BIND_COUNT(core_types), core_functions, QV_BIND_COUNT(core_functions), nullptr, nullptr,
};

// False means that the program has no module named core, and then nothing is written. Entries that
// don't match still give true, so true is no proof that each native has a body.
bool qv_core__link(qv_program_t *program) { return qv_binder__bind(program, &qv_core_binder); }

}  // extern "C"
