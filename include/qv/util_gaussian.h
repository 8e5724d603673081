/* Statistics of a stream of floats from its count, sum, sum of squares,
   minimum and maximum: the computations behind the util library's Gaussian
   type, for native libraries. None of them fails: degenerate inputs (no
   value, one value, equal bounds, a variance that is not positive) give 0,
   the minimum or the mean. */
#ifndef QV_UTIL_GAUSSIAN_H
#define QV_UTIL_GAUSSIAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sample standard deviation. */
double qv_util_gaussian__std(int64_t count, double sum, double sumsq, double min, double max);
/* Mean; 0 when count is 0. */
double qv_util_gaussian__avg(int64_t count, double sum);
/* Normal density at value. */
double qv_util_gaussian__probability(int64_t count, double sum, double sumsq, double value);
/* Two-sided tail probability of value: 2 (1 - Phi(|value - mean| / std)). */
double qv_util_gaussian__confidence(int64_t count, double sum, double sumsq, double value);
/* (value - min) / (max - min), and its inverse. */
double qv_util_gaussian__min_max_scale(int64_t count, double min, double max, double value);
double qv_util_gaussian__min_max_inv_scale(int64_t count, double min, double max, double value);
/* (value - mean) / std, and its inverse. */
double qv_util_gaussian__avg_std_scale(int64_t count, double sum, double sumsq, double min, double max, double value);
double qv_util_gaussian__avg_std_inv_scale(int64_t count, double sum, double sumsq, double min, double max,
                                           double value);

#ifdef __cplusplus
}
#endif

#endif
