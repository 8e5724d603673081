/* Morton (Z-order) codes: N lanes of w bits packed into one u64, bit j of
   lane k at bit j * N + k. The tuple types of the core library and the geo
   code use them; bits above N * w are ignored when unpacking. */
#ifndef QV_MORTON_H
#define QV_MORTON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Packs `n` lanes (n * width <= 64) of `width` bits each; lane bits above
   `width` are ignored. */
uint64_t qv_morton__interleave64(const uint64_t *lanes, uint32_t n, uint32_t width);
/* Unpacks lane k (k < n) of `width` bits. */
uint64_t qv_morton__lane64(uint64_t code, uint32_t n, uint32_t width, uint32_t k);

/* The tuple layouts: lane k of the code, less the lane's bias, to out[k].
   Float lanes are written as float32 bit patterns. */
void qv_morton__deinterleave64_2di(uint64_t code, int32_t *out);
void qv_morton__deinterleave64_2df(uint64_t code, float *out);
void qv_morton__deinterleave64_3di(uint64_t code, int32_t *out);
void qv_morton__deinterleave64_3df(uint64_t code, float *out);
void qv_morton__deinterleave64_4di(uint64_t code, int16_t *out);
void qv_morton__deinterleave64_4df(uint64_t code, float *out);
void qv_morton__deinterleave64_5di(uint64_t code, int16_t *out);
void qv_morton__deinterleave64_6di(uint64_t code, int16_t *out);
void qv_morton__deinterleave64_10di(uint64_t code, int8_t *out);

/* The two 32-bit lanes of a 2-lane code: even bits to lane 0, odd bits to
   lane 1. */
void qv_morton__split2(uint64_t code, uint32_t *lane0, uint32_t *lane1);
uint64_t qv_morton__join2(uint32_t lane0, uint32_t lane1);

#ifdef __cplusplus
}
#endif

#endif
