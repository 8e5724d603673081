// The BLAS and LAPACK routines of lapack.h, taken from OpenBLAS when a
// program first calls one. Loading the library at start-up would cost every
// command its relocation, whether it does linear algebra or not. The
// library finds xerbla_ in the executable, which exports it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "lib/compute/lapack.h"

namespace {

// Forwards the Fortran-named BLAS and LAPACK calls of this program to a shared library opened
// while it runs. Each extern "C" wrapper passes its enumerator to routine(), which has load() fill
// g_routines before it reads the slot, and then calls the address found there with the arguments
// unchanged. The enumerators index both the name table and the address table, so the three must
// stay in step. Any failure to load ends the process, so a wrapper has no error path of its own.
enum Routine { kSgeqrf, kDgeqrf, kSorgqr, kDorgqr, kSormqr, kDormqr, kStrsm, kDtrsm, kSgemm, kDgemm,
               kDgesv, kSsyev, kDsyev, kSgeev, kDgeev, kRoutines };

// The order must match the enum, as load() stores the address of kNames[i] in slot i: kSorgqr is 2
// and kNames[2] is "sorgqr_". Two swapped names would still load without an error, but the
// wrappers would then call a routine through the wrong signature. The trailing underscore is part
// of the Fortran symbol name.
const char *const kNames[kRoutines] = {"sgeqrf_", "dgeqrf_", "sorgqr_", "dorgqr_", "sormqr_",
                                       "dormqr_", "strsm_",  "dtrsm_",  "sgemm_",  "dgemm_",
                                       "dgesv_",  "ssyev_",  "dsyev_",  "sgeev_",  "dgeev_"};

// Null until load() fills it, and read through routine(), which makes sure that load() has
// finished first.
void *g_routines[kRoutines];

// Opens the library and finds every routine; a library that cannot be
// used ends the process, as a missing library did at start-up before.
void load() {
  // The directory macro must be a string literal, since it is joined to the file name at compile
  // time. The slash in the result makes dlopen take it as a path and skip its library search.
  static const char *const kFiles[] = {QV_OPENBLAS64_DIR "/libopenblas64.so.0", QV_OPENBLAS64_DIR "/libopenblas64.so"};
  void *lib = nullptr;
  const char *error = nullptr;
  for (const char *file : kFiles) {
    // RTLD_NOW binds the library's undefined symbols here, so an unresolved one shows up as a
    // failed open rather than in the middle of a computation. RTLD_LOCAL keeps its symbols, which
    // have the same names as the wrappers below, out of the global scope.
    lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) break;
    // Each failed attempt replaces the message, so the one printed is about the last file tried.
    error = dlerror();
  }
  if (lib == nullptr) {
    fprintf(stderr, "can't load the BLAS library: %s\n", error != nullptr ? error : "not found");
    fflush(stderr);
    // _exit skips the exit handlers and the flushing of stdio, hence the explicit fflush before
    // it.
    _exit(20);
  }
  // Every name is looked up now, so a library without sgeev_ is refused even if the program calls
  // nothing but dgemm_.
  for (int i = 0; i < kRoutines; i++) {
    // The lookup goes through the library's handle. A search of the global scope could find the
    // wrapper of the same name in this program, which would then call itself without end.
    g_routines[i] = dlsym(lib, kNames[i]);
    if (g_routines[i] == nullptr) {
      fprintf(stderr, "can't load the BLAS library: no routine %s\n", kNames[i]);
      fflush(stderr);
      _exit(20);
    }
  }
}

// F is the function type of the wrapper, taken with decltype, so the cast gives the pointer
// exactly the wrapper's parameters. Nothing checks that F and r belong to the same routine; each
// wrapper has to name the matching pair.
template <typename F>
F *routine(Routine r) {
  static std::once_flag once;
  std::call_once(once, load);
  return reinterpret_cast<F *>(g_routines[r]);
}

}  // namespace

extern "C" {

// Arguments go by pointer, as Fortran expects, and are passed on unread. A workspace query with a
// work length of -1 therefore reaches the library like any other call.
void sgeqrf_(const lapack_int *m, const lapack_int *n, float *a, const lapack_int *lda, float *tau, float *work,
             const lapack_int *lwork, lapack_int *info) {
  routine<decltype(sgeqrf_)>(kSgeqrf)(m, n, a, lda, tau, work, lwork, info);
}

void dgeqrf_(const lapack_int *m, const lapack_int *n, double *a, const lapack_int *lda, double *tau, double *work,
             const lapack_int *lwork, lapack_int *info) {
  routine<decltype(dgeqrf_)>(kDgeqrf)(m, n, a, lda, tau, work, lwork, info);
}

void sorgqr_(const lapack_int *m, const lapack_int *n, const lapack_int *k, float *a, const lapack_int *lda,
             const float *tau, float *work, const lapack_int *lwork, lapack_int *info) {
  routine<decltype(sorgqr_)>(kSorgqr)(m, n, k, a, lda, tau, work, lwork, info);
}

void dorgqr_(const lapack_int *m, const lapack_int *n, const lapack_int *k, double *a, const lapack_int *lda,
             const double *tau, double *work, const lapack_int *lwork, lapack_int *info) {
  routine<decltype(dorgqr_)>(kDorgqr)(m, n, k, a, lda, tau, work, lwork, info);
}

// The two lengths at the end are the hidden arguments that Fortran compilers add by value for
// character parameters, one for each of side and trans.
void sormqr_(const char *side, const char *trans, const lapack_int *m, const lapack_int *n, const lapack_int *k,
             const float *a, const lapack_int *lda, const float *tau, float *c, const lapack_int *ldc, float *work,
             const lapack_int *lwork, lapack_int *info, size_t side_len, size_t trans_len) {
  routine<decltype(sormqr_)>(kSormqr)(side, trans, m, n, k, a, lda, tau, c, ldc, work, lwork, info, side_len,
                                      trans_len);
}

void dormqr_(const char *side, const char *trans, const lapack_int *m, const lapack_int *n, const lapack_int *k,
             const double *a, const lapack_int *lda, const double *tau, double *c, const lapack_int *ldc,
             double *work, const lapack_int *lwork, lapack_int *info, size_t side_len, size_t trans_len) {
  routine<decltype(dormqr_)>(kDormqr)(side, trans, m, n, k, a, lda, tau, c, ldc, work, lwork, info, side_len,
                                      trans_len);
}

void strsm_(const char *side, const char *uplo, const char *transa, const char *diag, const lapack_int *m,
            const lapack_int *n, const float *alpha, const float *a, const lapack_int *lda, float *b,
            const lapack_int *ldb, size_t l1, size_t l2, size_t l3, size_t l4) {
  routine<decltype(strsm_)>(kStrsm)(side, uplo, transa, diag, m, n, alpha, a, lda, b, ldb, l1, l2, l3, l4);
}

void dtrsm_(const char *side, const char *uplo, const char *transa, const char *diag, const lapack_int *m,
            const lapack_int *n, const double *alpha, const double *a, const lapack_int *lda, double *b,
            const lapack_int *ldb, size_t l1, size_t l2, size_t l3, size_t l4) {
  routine<decltype(dtrsm_)>(kDtrsm)(side, uplo, transa, diag, m, n, alpha, a, lda, b, ldb, l1, l2, l3, l4);
}

void sgemm_(const char *transa, const char *transb, const lapack_int *m, const lapack_int *n, const lapack_int *k,
            const float *alpha, const float *a, const lapack_int *lda, const float *b, const lapack_int *ldb,
            const float *beta, float *c, const lapack_int *ldc, size_t l1, size_t l2) {
  routine<decltype(sgemm_)>(kSgemm)(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, l1, l2);
}

void dgemm_(const char *transa, const char *transb, const lapack_int *m, const lapack_int *n, const lapack_int *k,
            const double *alpha, const double *a, const lapack_int *lda, const double *b, const lapack_int *ldb,
            const double *beta, double *c, const lapack_int *ldc, size_t l1, size_t l2) {
  routine<decltype(dgemm_)>(kDgemm)(transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc, l1, l2);
}

// There are no character parameters here, so no lengths follow. The library writes ipiv directly,
// so lapack_int must have the integer width that the library was built with.
void dgesv_(const lapack_int *n, const lapack_int *nrhs, double *a, const lapack_int *lda, lapack_int *ipiv,
            double *b, const lapack_int *ldb, lapack_int *info) {
  routine<decltype(dgesv_)>(kDgesv)(n, nrhs, a, lda, ipiv, b, ldb, info);
}

void ssyev_(const char *jobz, const char *uplo, const lapack_int *n, float *a, const lapack_int *lda, float *w,
            float *work, const lapack_int *lwork, lapack_int *info, size_t l1, size_t l2) {
  routine<decltype(ssyev_)>(kSsyev)(jobz, uplo, n, a, lda, w, work, lwork, info, l1, l2);
}

void dsyev_(const char *jobz, const char *uplo, const lapack_int *n, double *a, const lapack_int *lda, double *w,
            double *work, const lapack_int *lwork, lapack_int *info, size_t l1, size_t l2) {
  routine<decltype(dsyev_)>(kDsyev)(jobz, uplo, n, a, lda, w, work, lwork, info, l1, l2);
}

void sgeev_(const char *jobvl, const char *jobvr, const lapack_int *n, float *a, const lapack_int *lda, float *wr,
            float *wi, float *vl, const lapack_int *ldvl, float *vr, const lapack_int *ldvr, float *work,
            const lapack_int *lwork, lapack_int *info, size_t l1, size_t l2) {
  routine<decltype(sgeev_)>(kSgeev)(jobvl, jobvr, n, a, lda, wr, wi, vl, ldvl, vr, ldvr, work, lwork, info, l1, l2);
}

// A further routine needs an enumerator before kRoutines, its name at the same place in kNames,
// and a wrapper like this one.
void dgeev_(const char *jobvl, const char *jobvr, const lapack_int *n, double *a, const lapack_int *lda, double *wr,
            double *wi, double *vl, const lapack_int *ldvl, double *vr, const lapack_int *ldvr, double *work,
            const lapack_int *lwork, lapack_int *info, size_t l1, size_t l2) {
  routine<decltype(dgeev_)>(kDgeev)(jobvl, jobvr, n, a, lda, wr, wi, vl, ldvl, vr, ldvr, work, lwork, info, l1, l2);
}

}  // extern "C"
