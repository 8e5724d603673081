// Fixtures of the server tests: the built executable serving a project in
// a temporary directory, and a small HTTP client over a socket.
//
// The test program moves itself into a network namespace of its own whose
// only interface is the loopback one, so a server it starts (which listens
// on every address of its port) is reachable from 127.0.0.1 only. Where no
// namespace can be made (no privilege), the tests are skipped.
#ifndef QV_TESTS_SERVER_FIXTURE_H
#define QV_TESTS_SERVER_FIXTURE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base64.h"
#include "foundation/sha256.h"

extern char **environ;

namespace server_test {

inline std::string quivane_path() { return std::string(QV_BINARY_DIR) + "/bin/quivane"; }

// Functions of a test program with a module variable `counter: int?` (and
// `use runtime; use io;`): bumped() counts one more; the exposed held()
// makes the folder "began", holds the write lock until the file "go" is
// there (15 s at most) and counts one more; the public bump() counts one
// more.
inline constexpr char kHeldCounter[] = R"(
fn bumped(): int {
  if (counter == null) {
    counter = 0;
  }
  counter = counter!! + 1;
  return counter!!;
}

// Says it began (the folder "began"), holds the write lock until the file
// "go" is there (15 s at most), then counts one more.
@expose
@write
fn held(): int {
  File::mkdir("began");
  var waits = 0;
  while (File::open("go") == null && waits < 1500) {
    Runtime::sleep(duration::new(10, DurationUnit::milliseconds));
    waits++;
  }
  return bumped();
}

@expose
@permission("public")
@write
fn bump(): int {
  return bumped();
}
)";

// Whether the file at `path` is there within 30 s (a server's call made
// it), looked for every 10 ms.
inline bool wait_for_file(const std::string &path) {
  for (int i = 0; i < 3000; i++) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether the server on `port` has read everything its clients sent, within
// 30 s: no connection of its own (local port `port`, established) in this
// network namespace has bytes waiting in its receive queue.
inline bool wait_until_read(int port) {
  for (int i = 0; i < 3000; i++) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    bool waiting = false;
    while (std::getline(tcp, line)) {
      unsigned local_port = 0, state = 0;
      unsigned long tx = 0, rx = 0;
      if (sscanf(line.c_str(), " %*u: %*8x:%x %*8x:%*x %x %lx:%lx", &local_port, &state, &tx, &rx) != 4) continue;
      if ((int)local_port == port && state == 1 && rx != 0) waiting = true;
    }
    if (!waiting) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The private network namespace with its loopback interface up.
inline bool private_network() {
  static int state = -1;
  if (state >= 0) return state == 1;
  state = 0;
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  state = up ? 1 : 0;
  return up;
}

// A port nobody listens on now.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string sha256_hex(const std::string &text) {
  uint8_t d[32];
  qv_crypto_sha256(d, text.data(), text.size());
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

inline std::string base64(const std::string &bytes) {
  std::string out(qv_crypto__base64_encode_len(bytes.size()), '\0');
  out.resize(qv_crypto__base64_encode(bytes.data(), bytes.size(), out.data()));
  return out;
}

// The credentials argument of User.login for a name and a password.
inline std::string credentials(const std::string &name, const std::string &password) {
  return base64(name + ":" + sha256_hex(password));
}

struct Response {
  int status = 0;  // 0: no answer (the connection closed first)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string head;
  std::string header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A client connection.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    int on = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send_all(const std::string &bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += (size_t)n;
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // True when the peer closed the connection within `ms` (pending bytes
  // are read and dropped).
  bool closed_within(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char b[4096];
    while (std::chrono::steady_clock::now() < until) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  // Reads one answer: its head, then Content-Length bytes of body (or up to
  // the close when it has none). Status 0 when nothing complete came within
  // `ms`.
  Response read(int ms = 10000) {
    Response r;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    size_t head_end = std::string::npos;
    long length = -1;
    for (;;) {
      if (head_end == std::string::npos) head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos && length < 0) {
        r.head = pending_.substr(0, head_end + 4);
        parse_head(r);
        const std::string cl = r.header("content-length");
        length = cl.empty() ? -2 : std::stol(cl);
        if (r.status == 100 || r.status == 204 || r.status == 304) length = 0;
      }
      if (length >= 0 && pending_.size() >= head_end + 4 + (size_t)length) {
        r.body = pending_.substr(head_end + 4, (size_t)length);
        pending_.erase(0, head_end + 4 + (size_t)length);
        return r;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Response{};
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, (int)left.count()) <= 0) return Response{};
      char b[65536];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        if (length == -2) {
          r.body = pending_.substr(head_end + 4);
          pending_.clear();
          return r;
        }
        return Response{};
      }
      pending_.append(b, (size_t)n);
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;

  static void parse_head(Response &r) {
    std::istringstream in(r.head);
    std::string line;
    std::getline(in, line);
    if (line.size() > 12) r.status = std::atoi(line.c_str() + 9);
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char &c : name) c = (char)tolower((unsigned char)c);
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') v++;
      std::string value = line.substr(v);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      r.headers[name] = value;
    }
  }
};

// A POST request text.
inline std::string post(const std::string &path, const std::string &body, const std::string &extra = "",
                        bool http11 = true) {
  return "POST " + path + (http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n") + "Host: 127.0.0.1\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A project served by the built executable.
class Served {
 public:
  explicit Served(const std::string &project) {
    char templ[] = "/tmp/qv_server_XXXXXX";
    dir_ = mkdtemp(templ);
    std::ofstream(dir_ + "/project.qvl") << project;
  }
  ~Served() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  Served(const Served &) = delete;
  Served &operator=(const Served &) = delete;

  const std::string &dir() const { return dir_; }
  std::string log() const { return read_file(dir_ + "/serve.out") + read_file(dir_ + "/serve.err"); }
  int port() const { return port_; }

  // Runs the executable with these arguments to its end; its exit status.
  int run(const std::vector<std::string> &args) {
    pid_t pid = spawn(args, "/run.out", "/run.err");
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs the executable with these arguments for at most `ms`; its exit
  // status, or -1 when it had not ended by then (it is then killed).
  int run_within(const std::vector<std::string> &args, int ms) {
    pid_t pid = spawn(args, "/run.out", "/run.err");
    if (pid <= 0) return -1;
    int status = 0;
    for (int waited = 0; waited < ms; waited += 20) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }

  // Starts the serve command with exactly these options, without waiting
  // for anything; stop() ends it. False when it could not be started.
  bool launch(const std::vector<std::string> &options) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = spawn(args, "/serve.out", "/serve.err");
    return pid_ > 0;
  }
  // True while the launched or started server runs.
  bool running() {
    int status = 0;
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  // Waits up to `ms` for the launched or started server to end by itself;
  // its exit status, or -1 when it still runs (it is left running).
  int wait_exit(int ms) {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int waited = 0; waited < ms; waited += 20) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // Starts serving on a free port; true once it accepts connections.
  bool start(const std::vector<std::string> &options = {}) {
    port_ = free_port();
    std::vector<std::string> args = {"serve", "--port=" + std::to_string(port_), "--cache=16", "--store=64"};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = spawn(args, "/serve.out", "/serve.err");
    if (pid_ <= 0) return false;
    for (int i = 0; i < 200; i++) {
      Connection c(port_);
      if (c.ok()) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Stops the server with a signal; its exit status (-1 when it did not
  // end within 10 s: it is then killed).
  int stop(int signal_number = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal_number);
    int status = 0;
    for (int i = 0; i < 200; i++) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_t pid() const { return pid_; }

  // Environment entries ("NAME=value") given to the executable besides PATH.
  std::vector<std::string> env;

  // One request on a new connection.
  Response call(const std::string &request) {
    Connection c(port_);
    if (!c.ok() || !c.send_all(request)) return Response{};
    return c.read();
  }
  Response call(const std::string &path, const std::string &body, const std::string &extra = "") {
    return call(post(path, body, extra));
  }

  // Logs in as `name` and returns the token text ("" on failure).
  std::string login(const std::string &name, const std::string &password) {
    Response r = call("/runtime::User::login", "[\"" + credentials(name, password) + "\", false]");
    if (r.status != 200 || r.body.size() < 2) return "";
    return r.body.substr(1, r.body.size() - 2);
  }

 private:
  std::string dir_;
  int port_ = -1;
  pid_t pid_ = -1;

  pid_t spawn(const std::vector<std::string> &args, const char *out, const char *err) {
    const std::string exe = quivane_path();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string o = dir_ + out, e = dir_ + err;
    posix_spawn_file_actions_addopen(&fa, 1, o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    const std::string path = std::string("PATH=") + (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
    std::vector<char *> envp = {const_cast<char *>(path.c_str())};
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
};

// CPU time (user + system) of a process in clock ticks.
inline long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

}  // namespace server_test

#endif
