// Entry point of the quivane executable.
#include <cstdio>
#include <cstring>

extern "C" {
extern const char qv_version[];
extern const char qv_target[];
}

int main(int argc, char **argv) {
  const char *word = argc > 1 ? argv[1] : "";
  if (!strcmp(word, "version") || !strcmp(word, "-v") || !strcmp(word, "--version")) {
    const char *plus = strchr(qv_version, '+');
    if (plus)
      printf("%.*s\n", (int)(plus - qv_version), qv_version);
    else
      printf("%s\n", qv_version);
    return 0;
  }
  if (!strcmp(word, "-vv") || !strcmp(word, "--version-full")) {
    printf("%s (%s)\n", qv_version, qv_target);
    return 0;
  }
  fprintf(stderr, "quivane: the command line is not built yet; try --version\n");
  return 1;
}
