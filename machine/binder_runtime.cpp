// The runtime library's binder: the ids of its 18 types and its natives,
// all of them static functions, by position in the order of runtime.qvl.
// The runtime library declares no native type.
#include "machine/binder_tables.h"
#include "machine/link.h"
#include "qv/std_types.h"

extern "C" {
// Type ids start at 0, the value that type_of in machine/block_format.cpp takes to mean no type.
// The rows of runtime_types further down hold the addresses of these globals, not their values.
#define QV_RUNTIME_TYPE_ID_DEFINE(name) uint32_t qv_runtime_##name = 0;
QV_RUNTIME_TYPES(QV_RUNTIME_TYPE_ID_DEFINE)
#undef QV_RUNTIME_TYPE_ID_DEFINE
}

// Each name serves twice: N(runtime, Runtime, sleep) first declares qv_runtime_Runtime__sleep,
// then yields the entry that pairs the string "sleep" with that function. A misspelt name still
// compiles and links, because the symbol is weak, and leaves a null function in the entry.
#define QV_T_Runtime(N, O)                                                                                  \
  N(runtime, Runtime, info) N(runtime, Runtime, sleep) N(runtime, Runtime, abi) N(runtime, Runtime, abi_headers) \
  N(runtime, Runtime, readModVar)

#define QV_T_System(N, O)                                                                                   \
  N(runtime, System, exec) N(runtime, System, snapshot) N(runtime, System, sync) N(runtime, System, tz)     \
  N(runtime, System, getEnv)

#define QV_T_Task(N, O)                                                                                     \
  N(runtime, Task, progress) N(runtime, Task, spawn) N(runtime, Task, spawnFinally) N(runtime, Task, parentId) \
  N(runtime, Task, id) N(runtime, Task, running) N(runtime, Task, history) N(runtime, Task, cancel)         \
  N(runtime, Task, info)

#define QV_T_PeriodicTask(N, O) N(runtime, PeriodicTask, all) N(runtime, PeriodicTask, set)
#define QV_T_SecurityFields(N, O) N(runtime, SecurityFields, set) N(runtime, SecurityFields, get)
#define QV_T_SecurityPolicy(N, O) N(runtime, SecurityPolicy, permissions)
// QV_T_User repeats these two names through O as its entries 0 and 1, so a change to their number
// or order has to be made there as well.
#define QV_T_SecurityEntity(N, O) N(runtime, SecurityEntity, all) N(runtime, SecurityEntity, set)
#define QV_T_OpenIDConnect(N, O) N(runtime, OpenIDConnect, config)

// User inherits SecurityEntity's two functions: they come first in its
// table and are bound by SecurityEntity's entry.
#define QV_T_User(N, O)                                                                                     \
  O(runtime, User, all) O(runtime, User, set) N(runtime, User, login) N(runtime, User, tokenLogin)          \
  N(runtime, User, renew) N(runtime, User, logout) N(runtime, User, current) N(runtime, User, me)           \
  N(runtime, User, permissions) N(runtime, User, hasPermission) N(runtime, User, setPassword)               \
  N(runtime, User, getToken) N(runtime, User, getByName) N(runtime, User, get) N(runtime, User, checkPassword)

#define QV_T_UserRole(N, O) N(runtime, UserRole, all) N(runtime, UserRole, remove) N(runtime, UserRole, set)

// Ten of the 18 types have a function list; the other eight, such as StoreStat, use a plain row
// with no entries. The order here is free, since it only creates declarations and arrays by name.
#define QV_RUNTIME_NATIVE_TYPES(X)                                                                          \
  X(Runtime) X(System) X(Task) X(PeriodicTask) X(SecurityFields) X(SecurityPolicy) X(SecurityEntity)        \
  X(OpenIDConnect) X(User) X(UserRole)

// With QV_BIND_SKIP for O, inherited functions declare nothing: User declares 13 natives, login to
// checkPassword, and no qv_runtime_User__all.
#define QV_DECLARE_TYPE_NATIVES(type) QV_T_##type(QV_BIND_DECLARE, QV_BIND_SKIP)
QV_RUNTIME_NATIVE_TYPES(QV_DECLARE_TYPE_NATIVES)
#undef QV_DECLARE_TYPE_NATIVES

namespace {

// Here O must leave an entry to keep the positions: User_natives has 15, with null functions at 0
// and 1 and login at 2. An empty list would give an array without elements, which is not valid
// C++.
#define QV_TYPE_ENTRIES(type) const qv_binder_native_t type##_natives[] = {QV_T_##type(QV_BIND_NATIVE, QV_BIND_OTHER)};
QV_RUNTIME_NATIVE_TYPES(QV_TYPE_ENTRIES)
#undef QV_TYPE_ENTRIES

const qv_binder_type_t runtime_types[] = {
    QV_BIND_TYPE_PLAIN(runtime, StoreStat),
    QV_BIND_TYPE_PLAIN(runtime, RuntimeInfo),
    QV_BIND_TYPE_NATIVES(runtime, Runtime, Runtime_natives),
    QV_BIND_TYPE_NATIVES(runtime, System, System_natives),
    QV_BIND_TYPE_PLAIN(runtime, TaskStatus),
    QV_BIND_TYPE_NATIVES(runtime, Task, Task_natives),
    QV_BIND_TYPE_PLAIN(runtime, TaskInfo),
    QV_BIND_TYPE_NATIVES(runtime, PeriodicTask, PeriodicTask_natives),
    QV_BIND_TYPE_NATIVES(runtime, SecurityFields, SecurityFields_natives),
    QV_BIND_TYPE_NATIVES(runtime, SecurityPolicy, SecurityPolicy_natives),
    QV_BIND_TYPE_NATIVES(runtime, SecurityEntity, SecurityEntity_natives),
    QV_BIND_TYPE_PLAIN(runtime, UserGroup),
    QV_BIND_TYPE_PLAIN(runtime, UserGroupPolicyType),
    QV_BIND_TYPE_PLAIN(runtime, UserGroupPolicy),
    QV_BIND_TYPE_NATIVES(runtime, OpenIDConnect, OpenIDConnect_natives),
    QV_BIND_TYPE_NATIVES(runtime, User, User_natives),
    QV_BIND_TYPE_NATIVES(runtime, UserRole, UserRole_natives),
    QV_BIND_TYPE_PLAIN(runtime, UserCredential),
};

// Only the number of rows is compared, so two swapped rows still compile.
static_assert(QV_BIND_COUNT(runtime_types) == QV_RUNTIME_TYPE_COUNT, "runtime publishes 18 type ids");

}  // namespace

extern "C" {

const qv_binder_module_t qv_runtime_binder = {
    "runtime", runtime_types, QV_BIND_COUNT(runtime_types), nullptr, 0, nullptr, nullptr,
};

// The binder's result is passed on unchanged, so the caller has to look at it.
bool qv_runtime__link(qv_program_t *program) { return qv_binder__bind(program, &qv_runtime_binder); }

}  // extern "C"
