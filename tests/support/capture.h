// The text a printing function writes to a stream, as a string.
#ifndef QV_TESTS_SUPPORT_CAPTURE_H
#define QV_TESTS_SUPPORT_CAPTURE_H

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv_test {

// Text printed by `print(FILE *)`.
template <typename Print>
std::string capture(Print print) {
  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  print(f);
  fclose(f);
  std::string s(data, size);
  free(data);
  return s;
}

}  // namespace qv_test

#endif
