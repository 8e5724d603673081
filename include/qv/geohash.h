/* The geo code: latitude and longitude indexes interleaved in one u64
   (latitude on the even bits, longitude on the odd bits); the latitude band
   is the Web-Mercator band [-85.05112878, 85.05112878]. */
#ifndef QV_GEOHASH_H
#define QV_GEOHASH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QV_GEO_LAT_MAX 85.05112878
#define QV_GEO_LAT_SPAN 170.10225756

/* The code of a point in degrees; out-of-range coordinates are clamped and
   NaN gives index 0. */
uint64_t qv_core_geohash__encode(double lat, double lng);

/* The centre of the code's cell, in degrees. */
void qv_core_geohash__decode(uint64_t code, double *lat, double *lng);

/* Great-circle distance in metres between the cell centres of two codes. */
double qv_core_geohash__distance(uint64_t a, uint64_t b);

#ifdef __cplusplus
}
#endif

#endif
