/* The project version: major and minor from the VERSION file of the working
   directory, the patch number counted by git as the commits since VERSION
   last changed, and the branch name; the full form adds the short commit
   hash: "1.2.37-feature-x-y+1a2b3c4". */
#ifndef QV_CLI_VERSION_H
#define QV_CLI_VERSION_H

#include <stdbool.h>

#include "qv/buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* On success the buffer holds the version text (its size is the text's
   length, not NUL-terminated) and the result is true. False when VERSION is
   missing or malformed or git gives no count; the buffer's content is then
   unspecified. git's own error output goes to standard error. */
bool qv_version__fill(qv_buffer_t *buf, bool full);

/* The branch part of a version from a branch name: upper case letters
   lowered, a to z and 0 to 9 kept, anything else "-". Appended to buf. */
void qv_version__add_branch(qv_buffer_t *buf, const char *name, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
