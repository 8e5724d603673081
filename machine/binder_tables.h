// Helpers for writing the binder tables of the built-in libraries.
//
// A type's function table is written once as a list macro taking two
// callbacks, N for a native of the type and O for any other entry (a
// function written in the language or an inherited one):
//
//   #define QV_T_Random(N, O) N(util, Random, new) N(util, Random, setSeed) ...
//
// QV_T_Random(QV_BIND_DECLARE, QV_BIND_SKIP) declares the natives, and
// { QV_T_Random(QV_BIND_NATIVE, QV_BIND_OTHER) } is the entry array.
//
// Natives and hooks are declared weak: the entry of a native that the
// executable does not contain holds null, which leaves the function unbound
// (calling it reports that the native is not bound) instead of failing the
// link of the whole executable.
#ifndef QV_MACHINE_BINDER_TABLES_H
#define QV_MACHINE_BINDER_TABLES_H

#include "qv/binder.h"
#include "qv/object.h"
#include "qv/program.h"

#define QV_BIND_WEAK __attribute__((weak))

#define QV_BIND_DECLARE(lib, type, name) extern "C" void qv_##lib##_##type##__##name(qv_machine_t *) QV_BIND_WEAK;
#define QV_BIND_SKIP(lib, type, name)
#define QV_BIND_NATIVE(lib, type, name) {#name, qv_##lib##_##type##__##name, QV_BINDER_NATIVE},
#define QV_BIND_OTHER(lib, type, name) {#name, nullptr, QV_BINDER_OTHER},

// Module functions: N(lib, name).
#define QV_BIND_DECLARE_FN(lib, name) extern "C" void qv_##lib##__##name(qv_machine_t *) QV_BIND_WEAK;
#define QV_BIND_FN(lib, name) {#name, qv_##lib##__##name, QV_BINDER_NATIVE},

// The three hooks every native type has of its own.
#define QV_BIND_DECLARE_OWN3(lib, type)                                                           \
  extern "C" qv_object_t *qv_##lib##_##type##__create(void) QV_BIND_WEAK;                          \
  extern "C" void qv_##lib##_##type##__finalize(qv_object_t *, qv_machine_t *) QV_BIND_WEAK;       \
  extern "C" void qv_##lib##_##type##__to_json(const qv_object_t *, qv_buffer_t *, const qv_program_t *) \
      QV_BIND_WEAK;

// The six hooks of a native type that can be stored.
#define QV_BIND_DECLARE_HOOKS(lib, type)                                                                      \
  QV_BIND_DECLARE_OWN3(lib, type)                                                                             \
  extern "C" bool qv_##lib##_##type##__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *, \
                                                     qv_object_type_foreach_slots_action_t *,               \
                                                     const qv_machine_t *) QV_BIND_WEAK;                    \
  extern "C" qv_type_t qv_##lib##_##type##__load(qv_slot_t *, qv_block_t *, qv_buffer_t *, const qv_machine_t *) \
      QV_BIND_WEAK;                                                                                           \
  extern "C" void qv_##lib##_##type##__save(qv_object_t *, qv_buffer_t *, const qv_program_t *) QV_BIND_WEAK;

#define QV_BIND_HOOKS(lib, type)                                                                        \
  {qv_##lib##_##type##__foreach_slots, qv_##lib##_##type##__load, qv_##lib##_##type##__save,          \
   qv_##lib##_##type##__create, qv_##lib##_##type##__finalize, qv_##lib##_##type##__to_json}
#define QV_BIND_HOOKS_OWN3(lib, type) \
  {nullptr, nullptr, nullptr, qv_##lib##_##type##__create, qv_##lib##_##type##__finalize, qv_##lib##_##type##__to_json}
#define QV_BIND_NO_HOOKS {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}

#define QV_BIND_COUNT(array) ((uint32_t)(sizeof(array) / sizeof((array)[0])))

// Entries of a module's type table.
#define QV_BIND_TYPE_PLAIN(lib, type) {#type, &qv_##lib##_##type, QV_BINDER_HOOKS_NONE, QV_BIND_NO_HOOKS, 0, nullptr}
#define QV_BIND_TYPE_NATIVES(lib, type, natives) \
  {#type, &qv_##lib##_##type, QV_BINDER_HOOKS_NONE, QV_BIND_NO_HOOKS, QV_BIND_COUNT(natives), natives}
#define QV_BIND_TYPE_HOOKED(lib, type, natives)                                            \
  {#type, &qv_##lib##_##type, QV_BINDER_HOOKS_OWN, QV_BIND_HOOKS(lib, type), QV_BIND_COUNT(natives), \
   natives}
#define QV_BIND_TYPE_HOOKED_ONLY(lib, type) \
  {#type, &qv_##lib##_##type, QV_BINDER_HOOKS_OWN, QV_BIND_HOOKS(lib, type), 0, nullptr}
#define QV_BIND_TYPE_PRIMITIVE(lib, type, natives)                                                   \
  {#type, &qv_##lib##_##type, QV_BINDER_HOOKS_PRIMITIVE, QV_BIND_HOOKS(lib, type), QV_BIND_COUNT(natives), natives}
#define QV_BIND_TYPE_PRIMITIVE_ONLY(lib, type) \
  {#type, &qv_##lib##_##type, QV_BINDER_HOOKS_PRIMITIVE, QV_BIND_HOOKS(lib, type), 0, nullptr}
#define QV_BIND_TYPE_UNSERIALIZABLE(lib, type, natives)                                              \
  {#type, &qv_##lib##_##type, QV_BINDER_HOOKS_UNSERIALIZABLE, QV_BIND_HOOKS_OWN3(lib, type),         \
   QV_BIND_COUNT(natives), natives}

#endif
