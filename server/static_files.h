// The request paths of GET, PUT and DELETE: decoding, the split into the
// upload storage and the web roots, and lookups that never leave a root.
#ifndef QV_SERVER_STATIC_FILES_H
#define QV_SERVER_STATIC_FILES_H

#include <limits.h>
#include <stdint.h>
#include <sys/stat.h>

#include "server/server.h"

// Permission bits of the token used by the file answers.
#define QV_PERM_WEB (1ull << 4)
#define QV_PERM_FILES_READ (1ull << 10)
#define QV_PERM_FILES_WRITE (1ull << 11)
#define QV_PERM_FILES_ALL_READ (1ull << 12)
#define QV_PERM_FILES_ALL_WRITE (1ull << 13)

// The start of the names of uploads' temporary files.
#define QV_UPLOAD_TEMP_PREFIX ".qvupload-"

// A decoded request path.
typedef struct qv_file_path {
  // The decoded path below its root as the request named it (without the
  // "files" prefix), NUL-terminated: used for listings and redirects.
  char decoded[PATH_MAX];
  uint32_t decoded_length;
  // The same normalised for lookups: no empty or "." components, no
  // leading or trailing '/'; "." for the root itself.
  char rel[PATH_MAX];
  uint32_t rel_length;
  uint8_t slash;   // a '/' came before the path, or it named the storage root as "files/"
  uint8_t storage; // the path is in the upload storage
  uint8_t json;    // the query's last parameter is "json"
  int64_t offset;  // -1 when not given
  int64_t max;     // -1 when not given
} qv_file_path_t;

extern "C" {

// Decodes the slot's request path. False when it is refused: "..", a NUL, a
// path too long.
bool qv_server__decode_path(const qv_request_t *slot, qv_file_path_t *out);

// True when the decoded path names a directory with its trailing '/'.
bool qv_file_path__names_dir(const qv_file_path_t *path);

// Opens `rel` beneath the directory `root` (symbolic links followed only
// while they stay beneath it), read-only and without blocking on a FIFO; a
// regular file or a directory, with its status. -1 otherwise.
int qv_server__open_beneath(int root, const char *rel, struct stat *st);

// The body of a file answer whose head is in the slot's buffer: the bytes
// [start, end) of the regular file `fd` (taken over). A window of at most
// QV_SERVER_INLINE_FILE bytes is read after the head, to leave with it;
// a larger one is sent from the file once the head is out.
void qv_server__answer_file(qv_request_t *slot, int fd, int64_t start, int64_t end);

// The Location of the redirect of a directory named without its '/': the
// last segment of the request's path, decoded, and '/', percent-encoded,
// so that the client's relative resolution lands on the directory itself.
void qv_server__redirect_to_dir(qv_request_t *slot, const qv_file_path_t *path);

// The content kind of a file name by its extension.
uint32_t qv_server__content_kind(const char *name, uint32_t length);

// Modification time in microseconds: the ETag of a file.
int64_t qv_server__etag(const struct stat *st);

// The storage listing of the open directory `dir` (taken over) and the JSON
// view of a .qvb file `fd` (taken over), answered in the slot.
void qv_server__list_storage(qv_server_t *server, qv_request_t *slot, const qv_file_path_t *path, int dir,
                             qv_buffer_t *scratch);
void qv_server__qvb_view(qv_server_t *server, qv_request_t *slot, int fd, const struct stat *st);

// Whether a file name is one of an upload's temporary file, and whether a
// path has such a name among its components.
bool qv_server__is_upload_temp(const char *name, uint32_t length);
bool qv_server__names_upload_temp(const qv_file_path_t *path);

// The folder the storage path is resolved beneath for the slot's caller,
// reading or writing, and the path below it in `*rel`. With files.all.read
// (files.all.write) that is the storage and the path itself; with
// files.read (files.write) only paths in the caller's own folder "<user
// id>" are reached, beneath that folder (made first when `make`). -1 when
// the path is out of the caller's reach, the storage root included. A
// descriptor other than the server's storage_fd is the caller's to close.
// Removes the temporary files of uploads left by a server that was
// stopped in the middle of them, in the folder `dir` and its subfolders
// (`depth` levels below the storage).
void qv_server__clean_upload_temps(int dir, uint32_t depth);

int qv_server__storage_scope(const qv_server_t *server, const qv_request_t *slot, const qv_file_path_t *path,
                             bool write, bool make, const char **rel);

}  // extern "C"

#endif
