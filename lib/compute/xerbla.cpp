// The error handler of LAPACK and BLAS. A routine that finds an illegal
// argument calls xerbla_ with its name and the argument's position; the
// library's handler prints a line, and the reference one stops the process.
// This one records the complaint for the calling thread, and the linear
// algebra turns it into an error of the running function.
#include <cstring>

#include "lib/compute/lapack.h"
#include "qv/buffer.h"

namespace {

struct Complaint {
  bool set;
  char name[16];
  int64_t argument;
};

thread_local Complaint t_complaint = {};

}  // namespace

extern "C" void xerbla_(const char *name, const lapack_int *info, size_t name_len) {
  Complaint &c = t_complaint;
  c.set = true;
  size_t n = 0;
  if (name != nullptr) {
    while (n < name_len && n < sizeof c.name - 1 && name[n] != '\0' && name[n] != ' ') n++;
    memcpy(c.name, name, n);
  }
  c.name[n] = '\0';
  c.argument = info != nullptr ? *info : 0;
}

namespace qv_lapack {

void clear() { t_complaint.set = false; }

bool check(qv_machine_t *m) {
  Complaint &c = t_complaint;
  if (!c.set) return true;
  c.set = false;
  qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, "Error in lapack: argument ");
  qv_buffer__add_int(&m->error_msg, c.argument, 0);
  qv_buffer__add_cstr(&m->error_msg, " of ");
  qv_buffer__add_cstr(&m->error_msg, c.name);
  qv_buffer__add_cstr(&m->error_msg, " has an illegal value");
  return false;
}

}  // namespace qv_lapack
