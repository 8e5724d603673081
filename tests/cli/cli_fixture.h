// Helpers of the command-line tests: temporary directories, files, and runs
// of the built executable with a clean environment.
#ifndef QV_TESTS_CLI_FIXTURE_H
#define QV_TESTS_CLI_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/os.h"
#include "foundation/subprocess.h"
#include "qv/memory.h"

namespace cli_test {

// Whether this test program is built with AddressSanitizer, whose allocator
// and shadow memory change what memory and address-space limits do.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

inline std::string quivane_path() { return std::string(QV_BINARY_DIR) + "/bin/quivane"; }

// A fresh directory under the system's temporary directory, deleted with
// everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/qvcli_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty()) qv_common__deep_delete(path_.c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline ino_t inode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line in `dir`; its standard output and error are
// captured apart.
inline Result run_shell(const std::string &dir, const std::string &command) {
  TempDir capture;
  const std::string out = capture.file("out"), err = capture.file("err");
  const std::string script =
      std::string("cd ").append(shell_quote(dir)) + " && " + command + " >" + shell_quote(out) + " 2>" + shell_quote(err);
  const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  const std::string path = std::string("PATH=") + (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
  const char *envp[] = {path.c_str(), nullptr};
  qv_buffer_t ignored = {};
  Result r;
  r.status = qv_subprocess__run(argv, 0, envp, &ignored, 0);
  if (ignored.data != nullptr) qv_free_tls(ignored.data, ignored.capacity);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// Runs the executable in `dir` with only PATH, small store and cache sizes
// and the given NAME=value pairs in its environment.
inline Result run_quivane(const std::string &dir, const std::vector<std::string> &args,
                          const std::vector<std::string> &env = {}) {
  if (!file_exists(quivane_path())) ADD_FAILURE() << "build the executable first: " << quivane_path();
  std::string command = "env -i PATH=";
  command += shell_quote(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
  command += " QUIVANE_STORE=64 QUIVANE_CACHE=64";
  for (const std::string &e : env) command.append(" ").append(shell_quote(e));
  command.append(" ").append(shell_quote(quivane_path()));
  for (const std::string &a : args) command.append(" ").append(shell_quote(a));
  return run_shell(dir, command);
}

// The numbers of a program's output, one per line (empty lines skipped); a
// line that is not a number fails the test.
inline std::vector<double> numbers(const std::string &text) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    char *end = nullptr;
    double v = std::strtod(line.c_str(), &end);
    if (end == line.c_str() || *end != 0) {
      ADD_FAILURE() << "not a number: " << line;
      return {};
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace cli_test

#endif
