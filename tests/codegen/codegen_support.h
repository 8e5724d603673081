// Helpers of the generator tests: runs of the built executable and of the
// target languages' tools in temporary directories.
#ifndef QV_TESTS_CODEGEN_SUPPORT_H
#define QV_TESTS_CODEGEN_SUPPORT_H

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../cli/cli_fixture.h"

namespace codegen_test {

using cli_test::file_exists;
using cli_test::read_file;
using cli_test::Result;
using cli_test::run_quivane;
using cli_test::run_shell;
using cli_test::shell_quote;
using cli_test::TempDir;

// Writes a file, creating its directory.
inline void put(const std::string &path, const std::string &text) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) qv_common__mkpath(path.substr(0, slash).c_str());
  cli_test::write_file(path, text);
}

// True when the tool is on the PATH.
inline bool have(const std::string &tool) {
  return run_shell("/", "command -v " + shell_quote(tool)).status == 0;
}

// Every distinct match of `prefix` followed by an identifier, "." and an
// identifier in `text` (the two identifiers, in order of appearance).
inline std::vector<std::pair<std::string, std::string>> qualified_after(const std::string &text,
                                                                       const std::string &prefix) {
  auto ident = [&](size_t at, size_t *end) {
    size_t e = at;
    while (e < text.size() && (isalnum((unsigned char)text[e]) || text[e] == '_')) e++;
    *end = e;
    return text.substr(at, e - at);
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    size_t e1 = 0, e2 = 0;
    const std::string a = ident(at + prefix.size(), &e1);
    if (e1 >= text.size() || text[e1] != '.') continue;
    const std::string b = ident(e1 + 1, &e2);
    if (a.empty() || b.empty() || !seen.insert({a, b}).second) continue;
    out.push_back({a, b});
  }
  return out;
}

}  // namespace codegen_test

#endif
