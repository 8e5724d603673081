// What the engine's own files share: the memory block's life, reading the
// fields of the model objects, and messages with values in them.
#ifndef QV_LIB_COMPUTE_ENGINE_INTERNAL_H
#define QV_LIB_COMPUTE_ENGINE_INTERNAL_H

#include <cstdint>

#include "qv/compute_engine.h"
#include "qv/machine.h"

extern "C" {

// Bytes kept after the used part of every memory block: the link to the
// block it replaced ({previous block, its size}). A block that Tensor views
// may still point into is only released with the engine.
#define QV_COMPUTE_MEMORY_TAIL 16u

// Replaces the memory block by a zeroed one of `needed` bytes (the old one
// is kept until the engine goes when views may point into it). False when
// the allocation fails: memory null and memory_size 0, or, while views may
// point into it, the old block kept (too small for the new layout).
bool qv_compute_engine__replace_memory(qv_compute_engine_t *engine, uint64_t needed, qv_machine_t *machine);
// Releases the memory block and every block it replaced.
void qv_compute_engine__release_memory(qv_compute_engine_t *engine, qv_machine_t *machine);

// The kind of the value of a fill op of a custom layer (its cell 1); after
// qv_compute_engine__convert_fills its cell 0 holds the value in the
// element type of the filled tensor and cell 1 is NONE.
enum { QV_COMPUTE_FILL_NONE = 0, QV_COMPUTE_FILL_INT = 1, QV_COMPUTE_FILL_FLOAT = 2 };
void qv_compute_engine__convert_fills(qv_compute_engine_t *engine);

}  // extern "C"

// Appends a message to the machine's error text (no code is set).
void qv_compute_engine__msg(qv_machine_t *machine, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The name of an opcode of the operation table, for messages.
const char *qv_compute_engine__op_name(uint32_t opcode);
// The name of a TensorType ordinal.
const char *qv_compute_engine__type_name(uint8_t type);

#endif

// ---- the model objects of the compute module ----

#include "qv/object.h"
#include "qv/program.h"

// Reading the declared model: type ids of the compute module resolved by
// name, fields and statics read by name.
struct qv_compute_reader_t {
  qv_machine_t *machine;
  const qv_program_t *program;
};

// The id of type `name` of the compute module (0 when the program has none).
uint32_t qv_compute_reader__type(const qv_compute_reader_t *r, const char *name);
// The exact type of an object value, or 0 for anything that is no object.
uint32_t qv_compute_reader__type_of(uint64_t v, qv_type_t tag);
// Field `name` of an object: false (tag null) when its type has no such field.
bool qv_compute_reader__field(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name, uint64_t *v,
                              qv_type_t *tag);
// Static `name` of the object's type (or of an ancestor); false when absent.
bool qv_compute_reader__static(const qv_compute_reader_t *r, uint32_t type, const char *name, uint64_t *v,
                               qv_type_t *tag);
// The symbol id of a String constant of the program, 0 for any other value.
uint32_t qv_compute_reader__symbol_of(uint64_t v, qv_type_t tag);
// The symbol id of a name given by a static String of the type (or the
// text itself when the type has no such static); 0 when the program has none.
uint32_t qv_compute_reader__name(const qv_compute_reader_t *r, uint32_t type, const char *static_name,
                                 const char *text);
// Field readers with a default for values of another kind.
double qv_compute_reader__f64(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name, double def);
int64_t qv_compute_reader__i64(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name, int64_t def);
bool qv_compute_reader__bool(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name, bool def);
// An enum field's ordinal, or def when the field holds no enum value.
int64_t qv_compute_reader__enum(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name, int64_t def);
// A float field, else the type's static `static_name`, else def.
double qv_compute_reader__f64_or_static(const qv_compute_reader_t *r, const qv_object_t *obj, const char *name,
                                        const char *static_name, double def);
// An object field holding an Array, or null.
struct qv_core_array;
struct qv_core_array *qv_compute_reader__array(const qv_compute_reader_t *r, const qv_object_t *obj,
                                                const char *name);

// Layer compilers: 0, or -1 when the layer cannot be compiled.
int32_t qv_compute_engine__compile_layer(qv_compute_engine_t *engine, const qv_compute_reader_t *r,
                                         qv_object_t *layer, uint32_t symbol, uint32_t path);
