/* Deterministic random fills and the declaration of internal state
   variables of the compute engine.

   Every fill follows from its seed alone: the same seed and count always
   give the same values, on every machine. A fill of `count` values is made
   of blocks of four: block b starts the generator from seed + 53 * b (64-bit
   wrap-around) and derives one value from each of the next four states; the
   last block writes only the values still missing. So a fill of 8 values at
   seed s equals a fill of 4 at s followed by a fill of 4 at s + 53, and a
   fill of 5 values gives the first five of a fill of 8. Nothing is written
   when `count` is 0 or less. The fills never fail and allocate nothing. */
#ifndef QV_COMPUTE_RANDOM_H
#define QV_COMPUTE_RANDOM_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/compute.h"
#include "qv/machine.h"
#include "qv/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- fills ---- */

/* Uniform in [0, 1). */
void qv_compute_ops__random_f64(int32_t count, uint64_t seed, double *out);
void qv_compute_ops__random_f32(int32_t count, uint64_t seed, float *out);
/* The generator's states themselves, in [0, 5559060566555523). */
void qv_compute_ops__random_i64(int32_t count, uint64_t seed, int64_t *out);
/* The magnitude of the low 32 bits of each state read as a signed integer
   (the most negative one stays as it is). */
void qv_compute_ops__random_i32(int32_t count, uint64_t seed, int32_t *out);
/* Uniform in [min, max). */
void qv_compute_ops__random_uniform_f64(int32_t count, uint64_t seed, double *out, double min, double max);
void qv_compute_ops__random_uniform_f32(int32_t count, uint64_t seed, float *out, float min, float max);
/* min plus the truncated product of a uniform [0, 1) value and max - min,
   the difference taken in wrapping 32-bit arithmetic. */
void qv_compute_ops__random_uniform_i32(int32_t count, uint64_t seed, int32_t *out, int32_t min, int32_t max);
/* Normal with the given mean and standard deviation (polar method). */
void qv_compute_ops__random_normal_f64(int32_t count, uint64_t seed, double *out, double mean, double std);
void qv_compute_ops__random_normal_f32(int32_t count, uint64_t seed, float *out, float mean, float std);

/* The seed at which a fill following one of `count` values starts fresh
   blocks: seed + 53 * ((count - 1) / 4 + 1), the division truncating toward
   zero (so seed + 53 for any count up to 4, 0 and below included). */
uint64_t qv_ops__cpu__random_next_seed(int32_t count, uint64_t seed);

/* ---- internal state variables ----

   An operation declares the shape of one of its internal state variables
   with these, one i64 per dimension, a dimension of 0 marking the batch
   dimension. The element count is the product of the non-zero dimensions;
   above 134217727 it fails with 7 "weights will overflow, please reduce
   size". A variable not yet defined (value offset -1) takes the type, the
   dimensions, the element count and, when a dimension is 0, the last such
   index as its batch dimension. A variable already defined must have
   exactly that type, those dimensions and that count, else 7 "One of
   internal state has incorrect dimensions"; a negative dimension fails the
   same way. Failures are reported into the machine; the result is false. */
bool qv_compute_ops__init_var_1d(qv_compute_var_t *var, int64_t d0, uint8_t type, qv_machine_t *machine);
bool qv_compute_ops__init_var_2d(qv_compute_var_t *var, int64_t d0, int64_t d1, uint8_t type,
                                 qv_machine_t *machine);
bool qv_compute_ops__init_var_3d(qv_compute_var_t *var, int64_t d0, int64_t d1, int64_t d2, uint8_t type,
                                 qv_machine_t *machine);
bool qv_compute_ops__init_var_4d(qv_compute_var_t *var, int64_t d0, int64_t d1, int64_t d2, int64_t d3,
                                 uint8_t type, qv_machine_t *machine);
bool qv_compute_ops__init_var_5d(qv_compute_var_t *var, int64_t d0, int64_t d1, int64_t d2, int64_t d3, int64_t d4,
                                 uint8_t type, qv_machine_t *machine);
bool qv_compute_ops__init_var_6d(qv_compute_var_t *var, int64_t d0, int64_t d1, int64_t d2, int64_t d3, int64_t d4,
                                 int64_t d5, uint8_t type, qv_machine_t *machine);

/* ---- tensor checks ---- */

/* True when the tensor has exactly 2 dimensions and type f32 or f64. */
bool qv_tensor__check_dim_type(const qv_core_tensor_t *tensor);
/* True when the n x n row-major matrix equals its transpose exactly (a NaN
   off the diagonal makes it false); true for n of 1 or less. */
bool qv_tensor__check_is_symmetric_f64(const double *values, int64_t n);
bool qv_tensor__check_is_symmetric_f32(const float *values, int64_t n);

#ifdef __cplusplus
}
#endif

#endif
