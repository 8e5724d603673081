/* Tensor: the core library's dense array of numbers. Up to 8 dimensions,
   one of six element types, elements contiguous in row-major order (last
   index fastest), no strides. This header is what natives and native
   libraries use to shape tensors and to read, write and add elements.

   Every function that can fail takes the machine last and reports there:
   it sets the machine's error code (core's ErrorCode) and appends one of the
   ERROR_TENSOR_* texts to its error message. A lookup that fails never hands
   back a usable pointer: it returns null, or zero from the typed accessors.

   Element layout, by TensorType ordinal:
     0 i32   signed 32-bit         int
     1 i64   signed 64-bit         int
     2 f32   IEEE binary32         float
     3 f64   IEEE binary64         float
     4 c64   real, imaginary f32   float (the real part)
     5 c128  real, imaginary f64   float (the real part) */
#ifndef QV_TENSOR_H
#define QV_TENSOR_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/buffer.h"
#include "qv/object.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QV_TENSOR_I32 = 0,
  QV_TENSOR_I64 = 1,
  QV_TENSOR_F32 = 2,
  QV_TENSOR_F64 = 3,
  QV_TENSOR_C64 = 4,
  QV_TENSOR_C128 = 5,
};
#define QV_TENSOR_TYPE_COUNT 6u
#define QV_TENSOR_MAX_DIM 8
/* Largest element count a shape may have (shape checks and growth). */
#define QV_TENSOR_MAX_SIZE 0x7ffffff
/* Largest element count of the C initialisers (init_xd, init_1d, ...). */
#define QV_TENSOR_MAX_INIT_SIZE 0x7fffffe

/* The shape record shared by tensors and compute-engine variables. */
typedef struct qv_core_tensor_descriptor {
  int32_t shape[8]; /* entries from nb_dim on are not meaningful */
  int8_t nb_dim;    /* 0 to 8 */
  int8_t batchDim;  /* -1 when none */
  uint8_t type;     /* TensorType ordinal */
  uint8_t nature;   /* engine variables only; 0 in a tensor */
  int32_t size;     /* elements */
  int32_t bytes;    /* tensor: bytes allocated for data */
} qv_core_tensor_descriptor_t;

typedef struct qv_core_tensor {
  qv_object_t header;
  qv_core_tensor_descriptor_t descriptor;
  qv_object_t *view_of; /* object whose memory data points into, or null */
  void *data;           /* elements, or null while nothing is allocated */
} qv_core_tensor_t;

typedef struct qv_c64 {
  float re;
  float im;
} qv_c64_t;

typedef struct qv_c128 {
  double re;
  double im;
} qv_c128_t;

/* The messages of tensor code. */
extern const char *const ERROR_TENSOR_OUT_OF_BOUND;       /* "Tensor position out of bound" */
extern const char *const ERROR_TENSOR_INCORRECT_TYPE;     /* "Incorrect type" */
extern const char *const ERROR_TENSOR_INCORRECT_DIM;      /* "Incorrect dimension" */
extern const char *const ERROR_TENSOR_UNSUPPORTED_TYPE;   /* "Unsupported type, only float and double ..." */
extern const char *const ERROR_TENSOR_DIFFERENT_TYPE;     /* "Tensors have different type" */
extern const char *const ERROR_TENSOR_DIFFERENT_SIZE;     /* "Tensors have different size" */
extern const char *const ERROR_TENSOR_DIMENSION_MISMATCH; /* "Tensors dimension mismatch" */
extern const char *const ERROR_TENSOR_INITIALIZE_FIRST;   /* "Initialize tensor first" */
extern const char *const ERROR_TENSOR_TOO_LARGE;          /* "Tensor size is too large, over the limit" */
extern const char *const ERROR_TENSOR_INCORRECT_SHAPE;    /* "Incorrect shape" */
extern const char *const ERROR_TENSOR_MATMUL;             /* "MatMul can apply on at least 2 dimensions" */
extern const char *const ERROR_TENSOR_TABLE;              /* "Can convert only 1D or 2D tensors to a table" */

/* ---- type hooks of Tensor ---- */

bool qv_core_Tensor__foreach_slots(qv_object_t *self_ptr, qv_object_type_foreach_slots_action_t *callback,
                                   qv_object_type_foreach_slots_action_t *rollback, const qv_machine_t *ctx);
/* Binary form: u8 nb_dim, u8 type, i32 shape[nb_dim], i32 size, then the
   elements (none when the tensor has no data). Tag 15, or 29 on bad input. */
qv_type_t qv_core_Tensor__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *ctx);
void qv_core_Tensor__save(qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);
/* An empty tensor: no dimensions, size 0, type i32, batchDim -1, no data. */
qv_object_t *qv_core_Tensor__create(void);
void qv_core_Tensor__finalize(qv_object_t *self_ptr, qv_machine_t *ctx);
/* {"_type":"core.Tensor","data":"<hex of the ABI header and binary form>"} */
void qv_core_Tensor__to_json(const qv_object_t *self_ptr, qv_buffer_t *buf, const qv_program_t *prog);

/* ---- element types ---- */

/* Element bytes of a TensorType ordinal (0 to 5). */
uint8_t qv_core_tensor_descriptor__type_size(uint8_t type);
/* The value tag of an element: 3 (int) for i32 and i64, 4 (float) else. */
uint8_t qv_core_tensor_descriptor__type(uint8_t type);
/* "dim":n,"shape":[...],"type":<TensorType JSON> */
void qv_core_tensor_descriptor__to_json(const qv_core_tensor_descriptor_t *d, qv_buffer_t *buf,
                                        const qv_program_t *prog);
/* The text form {"dim":..,"shape":[..],"type":..,"data":..} of a tensor. */
void qv_core_tensor__to_text(const qv_core_tensor_t *t, qv_buffer_t *buf, const qv_program_t *prog);

/* ---- shaping ---- */

/* Shapes the tensor to n dimensions of `type`. Storage is replaced by
   zeroed storage only when it must grow; otherwise the old bytes stay and
   are read under the new type and shape. n from 0 to 8 and every dimension
   >= 0, else 14; product at most 0x7fffffe, else 20. n = 0 gives one
   element. False when refused (nothing changed) or memory runs out. */
bool qv_core_tensor__init_xd(qv_core_tensor_t *t, int64_t n, const int64_t *dims, uint8_t type, qv_machine_t *m);
bool qv_core_tensor__init_1d(qv_core_tensor_t *t, int64_t d0, uint8_t type, qv_machine_t *m);
bool qv_core_tensor__init_2d(qv_core_tensor_t *t, int64_t d0, int64_t d1, uint8_t type, qv_machine_t *m);
bool qv_core_tensor__init_3d(qv_core_tensor_t *t, int64_t d0, int64_t d1, int64_t d2, uint8_t type,
                             qv_machine_t *m);
bool qv_core_tensor__init_4d(qv_core_tensor_t *t, int64_t d0, int64_t d1, int64_t d2, int64_t d3, uint8_t type,
                             qv_machine_t *m);
bool qv_core_tensor__init_5d(qv_core_tensor_t *t, int64_t d0, int64_t d1, int64_t d2, int64_t d3, int64_t d4,
                             uint8_t type, qv_machine_t *m);
bool qv_core_tensor__init_1d_internal(qv_core_tensor_t *t, const int64_t *dims, uint8_t type, qv_machine_t *m);
bool qv_core_tensor__init_2d_internal(qv_core_tensor_t *t, const int64_t *dims, uint8_t type, qv_machine_t *m);

/* ---- storage ---- */

/* Room for n elements (zeroed beyond the kept ones); size and shape stay.
   n above 0x7ffffff: 20 and false. Nothing happens when it already fits. */
bool qv_core_tensor__set_capacity(qv_core_tensor_t *t, int32_t n, qv_machine_t *m);
/* Room for size + n elements, the capacity growing from 2 * size + 1 by
   doubling. Above 0x7ffffff elements: 20 and false. */
bool qv_core_tensor__increase_capacity(qv_core_tensor_t *t, int32_t n, qv_machine_t *m);
/* After a descriptor was written directly: fresh zeroed storage when the
   storage is too small for size elements (old contents not kept). */
bool qv_core_tensor__update_capacity(qv_core_tensor_t *t);
/* Zeroes the storage and makes the tensor empty (type i32, no dimensions,
   size 0, batchDim -1); keeps data and bytes. Does not mark the owner. */
void qv_core_tensor__reset_internal(qv_core_tensor_t *t);
/* Makes dst a copy of src (descriptor and elements); dst's count becomes 1
   and its owner null. False when memory runs out (dst unchanged). */
bool qv_core_tensor__clone_internal(qv_core_tensor_t *dst, const qv_core_tensor_t *src);
/* The finalize hook as a function. */
void qv_core_tensor__finalize(qv_core_tensor_t *t, qv_machine_t *m);

/* ---- elements by position (pos: one i64 per dimension) ---- */

/* The address of the element at pos; null, with 20 "Tensor position out of
   bound" on the machine, when pos is outside the tensor, and null when an
   error is already pending on the machine. */
void *qv_core_tensor__get(qv_core_tensor_t *t, const int64_t *pos, qv_machine_t *m);
/* Copies one element's bytes from `value` to pos; marks the owner dirty.
   Nothing is written when the position is refused or an error is pending. */
void qv_core_tensor__set(qv_core_tensor_t *t, const int64_t *pos, const void *value, qv_machine_t *m);
/* Adds the element at `value` to the element at pos in the element type's
   arithmetic (integers wrap around); returns its address, or null as get. */
void *qv_core_tensor__add(qv_core_tensor_t *t, const int64_t *pos, const void *value, qv_machine_t *m);
/* Whether an Array of ints is a valid position; its element number. Reports
   nothing. */
bool qv_core_tensor__check_pos(const qv_core_tensor_t *t, const qv_object_t *pos, uint32_t *offset);
/* Stores an int (tag 3) or float (tag 4) value at element `offset` (which the
   caller keeps inside the storage), converted to the element type; a complex
   element keeps its imaginary part. Other tags: 5 "Tensors have different
   type", false, nothing written. */
bool qv_core_tensor__unsafe_set(qv_core_tensor_t *t, uint32_t offset, int32_t tag, int64_t payload,
                                qv_machine_t *m);

/* ---- whole tensors ---- */

/* Largest absolute element difference; -1 with the error set when the types
   or shapes differ. */
double qv_core_tensor__diff(const qv_core_tensor_t *a, const qv_core_tensor_t *b, qv_machine_t *m);
/* Validates a shape given as an Array of ints (at most 8, each >= 0) and its
   element count below 0x7ffffff; with allow_zero a dimension of 0 counts
   as 1 (a batch dimension). Reports nothing. */
bool qv_core_tensor__check_shape(const qv_object_t *shape, int32_t *size, bool allow_zero);
/* Prints the tensor on the standard output. */
void qv_core_tensor__print(const qv_core_tensor_t *t, const char *name);

/* ---- typed accessors ----
   get / set / add, by 1, 2, 3 or n indexes, for each element type: the
   type must match (else 13 "Incorrect type"), then the number of dimensions
   (else 14 "Incorrect dimension"), then the position (else 20). get and
   add return 0 on any failure. */
#define QV_TENSOR_TYPED_DECLARE(S, T)                                                                         \
  T qv_core_tensor__get_1d_##S(qv_core_tensor_t *t, int64_t i, qv_machine_t *m);                                \
  T qv_core_tensor__get_2d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, qv_machine_t *m);                     \
  T qv_core_tensor__get_3d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, int64_t k, qv_machine_t *m);          \
  T qv_core_tensor__get_nd_##S(qv_core_tensor_t *t, int32_t n, const int64_t *pos, qv_machine_t *m);            \
  void qv_core_tensor__set_1d_##S(qv_core_tensor_t *t, int64_t i, T value, qv_machine_t *m);                    \
  void qv_core_tensor__set_2d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, T value, qv_machine_t *m);         \
  void qv_core_tensor__set_3d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, int64_t k, T value,                \
                                  qv_machine_t *m);                                                              \
  void qv_core_tensor__set_nd_##S(qv_core_tensor_t *t, int32_t n, const int64_t *pos, T value, qv_machine_t *m); \
  T qv_core_tensor__add_1d_##S(qv_core_tensor_t *t, int64_t i, T value, qv_machine_t *m);                       \
  T qv_core_tensor__add_2d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, T value, qv_machine_t *m);            \
  T qv_core_tensor__add_3d_##S(qv_core_tensor_t *t, int64_t i, int64_t j, int64_t k, T value, qv_machine_t *m); \
  T qv_core_tensor__add_nd_##S(qv_core_tensor_t *t, int32_t n, const int64_t *pos, T value, qv_machine_t *m);

QV_TENSOR_TYPED_DECLARE(i64, int64_t)
QV_TENSOR_TYPED_DECLARE(i32, int32_t)
QV_TENSOR_TYPED_DECLARE(f32, float)
QV_TENSOR_TYPED_DECLARE(f64, double)
QV_TENSOR_TYPED_DECLARE(c64, qv_c64_t)
QV_TENSOR_TYPED_DECLARE(c128, qv_c128_t)
#undef QV_TENSOR_TYPED_DECLARE

/* ---- descriptor checks and result shapes ----
   Failures set the machine's error code, append the message and return
   false. */

bool qv_core_tensor_descriptor__check_type(const qv_core_tensor_descriptor_t *a,
                                           const qv_core_tensor_descriptor_t *b, qv_machine_t *m);
bool qv_core_tensor_descriptor__check_dim(const qv_core_tensor_descriptor_t *a,
                                          const qv_core_tensor_descriptor_t *b, qv_machine_t *m);
bool qv_core_tensor_descriptor__supported_types(const qv_core_tensor_descriptor_t *d, qv_machine_t *m);
bool qv_core_tensor_descriptor__default_check(const qv_core_tensor_descriptor_t *a,
                                              const qv_core_tensor_descriptor_t *b, qv_machine_t *m);
bool qv_core_tensor_descriptor__update_size(qv_core_tensor_descriptor_t *d, qv_machine_t *m);
bool qv_core_tensor_descriptor__sum_check_result(const qv_core_tensor_descriptor_t *d, int64_t dim,
                                                 const qv_core_tensor_descriptor_t *result, qv_machine_t *m);
bool qv_core_tensor_descriptor__sum_size(const qv_core_tensor_descriptor_t *d, int64_t dim,
                                         qv_core_tensor_descriptor_t *out);
bool qv_core_tensor_descriptor__tensor_mult_check(const qv_core_tensor_descriptor_t *a, bool ta,
                                                  const qv_core_tensor_descriptor_t *b, bool tb, qv_machine_t *m);
bool qv_core_tensor_descriptor__tensor_mult_check_result(const qv_core_tensor_descriptor_t *a, bool ta,
                                                         const qv_core_tensor_descriptor_t *b, bool tb,
                                                         const qv_core_tensor_descriptor_t *c, qv_machine_t *m);
bool qv_core_tensor_descriptor__tensor_mult_size(const qv_core_tensor_descriptor_t *a, bool ta,
                                                 const qv_core_tensor_descriptor_t *b, bool tb,
                                                 qv_core_tensor_descriptor_t *out, qv_machine_t *m);
bool qv_core_tensor_descriptor__add_bias_check_result(const qv_core_tensor_descriptor_t *x,
                                                      const qv_core_tensor_descriptor_t *bias,
                                                      const qv_core_tensor_descriptor_t *r, qv_machine_t *m);
bool qv_core_tensor_descriptor__add_bias_size(const qv_core_tensor_descriptor_t *x,
                                              const qv_core_tensor_descriptor_t *bias,
                                              qv_core_tensor_descriptor_t *out, qv_machine_t *m);
/* Product of the dimensions but the last two (a 0 counts as 1); 1 below 3
   dimensions. */
uint32_t qv_core_tensor_descriptor__matrix_count(const qv_core_tensor_descriptor_t *d);
/* Product of the dimensions but the last; 1 below 2 dimensions. */
uint32_t qv_core_tensor_descriptor__nb_arrays(const qv_core_tensor_descriptor_t *d);
/* The last dimension (nb_dim >= 1). */
int32_t qv_core_tensor_descriptor__leading_dim(const qv_core_tensor_descriptor_t *d);
/* Next position in row-major order; false (all 0) after the last one. */
bool qv_core_tensor_descriptor__increment_index(int32_t n, const int32_t *shape, int32_t *index);
uint32_t qv_core_tensor_descriptor__index_to_offset(int32_t n, const int32_t *shape, const int32_t *index);

#ifdef __cplusplus
}

static_assert(sizeof(qv_core_tensor_descriptor_t) == 44, "tensor descriptor");
static_assert(sizeof(qv_c64_t) == 8 && sizeof(qv_c128_t) == 16, "complex elements");
#endif

#endif
