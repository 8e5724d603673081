// The test build's switch to the general paths, read from the environment
// once, before main.
#include "foundation/general_paths.h"

#include <cstdlib>
#include <cstring>

#if defined(QV_TEST_BUILD)
namespace {

bool general_paths_asked() {
  const char *v = getenv("QUIVANE_GENERAL_PATHS");
  return v != nullptr && strcmp(v, "1") == 0;
}

}  // namespace

extern "C" {
bool qv_general_paths = general_paths_asked();
}
#endif
