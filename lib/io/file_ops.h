// The file-system work behind the File natives, on descriptors: deleting a
// tree without following links, copying every byte, hashing a file.
#ifndef QV_LIB_IO_FILE_OPS_H
#define QV_LIB_IO_FILE_OPS_H

#include <cstdint>
#include <string>

// Removes the entry `name` of the folder `parent`: a file, a link (never
// followed) or a whole folder tree, children first. An entry that cannot be
// removed is reported with perror(<its path>, `shown` standing for `name`)
// and stops the work. False also when `name` does not exist (silently).
bool qv_io_file__remove_tree(int parent, const char *name, const std::string &shown);

// Copies `size` bytes of `in` from offset 0 to `out`, going on after short
// transfers (a call moves at most about 2 GiB). False, errno set, on a
// failure or when `in` ends before `size` bytes (EIO).
bool qv_io_file__copy_fd(int in, int out, uint64_t size);
// The same, moving at most `step` bytes a call.
bool qv_io_file__copy_fd_by(int in, int out, uint64_t size, uint64_t step);

// SHA-256 of the file `fd` from its current offset to its end, read in
// chunks (nothing is mapped, so a file that shrinks meanwhile cannot raise
// a signal). False, errno set, when a read fails.
bool qv_io_file__sha256_fd(int fd, uint8_t digest[32]);

#endif
