/* Byte ranges and counted text: constant-time comparison, hexadecimal text,
   trimming and decimal number parsing. Nothing here allocates. */
#ifndef QV_FOUNDATION_BYTES_H
#define QV_FOUNDATION_BYTES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the two ranges hold the same bytes (1 for length 0), else 0. Reads
   every byte and takes no branch on their contents. */
int qv_common__consttime_memequal(const void *a, const void *b, uint64_t len);

/* Lower-case hexadecimal, high nibble first; no terminator is written. */
uint64_t qv_common__bin2hex_len(uint64_t n);
void qv_common__bin2hex(char *out, const void *bytes, uint64_t n);

/* Decodes n / 2 character pairs (either case). A character that is no hex
   digit reads as 0xf in the high and 0xff in the low position, so decoding
   never fails; an odd trailing character is ignored. Returns 1. */
uint64_t qv_common__hex2bin_len(uint64_t n);
int qv_common__hex2bin(uint8_t *out, const char *text, uint64_t n);

/* Strips leading and trailing spaces (the space character only). */
void qv_common__str_trim(const char **text, uint32_t *len);

/* The value of the leading decimal digits; *len becomes the number of digits
   read (0 when the text does not start with one). Overflow wraps. */
uint64_t qv_common__parse_number(const char *text, uint32_t *len);

/* An optional "-" and decimal digits; *len becomes the number of digits read,
   the sign not counted ("-" alone or empty text: 0 with length 0). */
int64_t qv_common__parse_sign_number(const char *text, uint32_t *len);

#ifdef __cplusplus
}
#endif

#endif
