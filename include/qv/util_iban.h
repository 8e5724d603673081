/* IBAN checks of the util library: the message that native libraries report
   for an Iban without a number. */
#ifndef QV_UTIL_IBAN_H
#define QV_UTIL_IBAN_H

#ifdef __cplusplus
extern "C" {
#endif

/* "Iban is invalid" */
extern const char *const QV_UTIL_IBAN__ERROR_IBAN_INVALID;

#ifdef __cplusplus
}
#endif

#endif
