/* CRC-64 with the Jones polynomial, reflected (0x95ac9329ac4bc9b5), no final
   xor: the checksum of program image trailers and of the security policy. */
#ifndef QV_FOUNDATION_CRC64_H
#define QV_FOUNDATION_CRC64_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Continues the checksum `crc` (0 for a fresh one) over `len` bytes. Feeding
   a range in chunks gives the same value as one call over all of it. */
uint64_t qv_common__crc64(uint64_t crc, const void *bytes, uint64_t len);

/* The same checksum without the processor's carry-less multiply, which
   qv_common__crc64 uses where the processor has it. */
uint64_t qv_common__crc64_portable(uint64_t crc, const void *bytes, uint64_t len);

#ifdef __cplusplus
}
#endif

#endif
