// Local stand-ins for outside services in the client tests: Python
// servers on 127.0.0.1 and a free port, stopped by their process id, and
// test certificates made with openssl (a trusted CA with a certificate for
// localhost and one for another name, and a CA nobody trusts with its own
// localhost certificate).
#ifndef QV_TESTS_IO_STAND_IN_H
#define QV_TESTS_IO_STAND_IN_H

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace stand_in {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/qv_stand_in_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
};

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A Python server: `script` with the port file and `args`; it writes its
// port into the port file once it listens.
struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string port_file;

  Server(const std::string &dir, const std::string &name, const std::string &script,
         const std::vector<std::string> &args) {
    port_file = dir + "/" + name + ".port";
    std::vector<std::string> argv_s = {"/usr/bin/python3", script, port_file};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid = fork();
    if (pid == 0) {
      std::vector<char *> argv;
      for (std::string &a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200 && port == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (std::filesystem::exists(port_file)) port = atoi(slurp(port_file).c_str());
    }
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr *)&a, sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, (sockaddr *)&a, &n);
  close(fd);
  return ntohs(a.sin_port);
}

// Test certificates under `dir`: ca.pem (trusted), localhost.{pem,key} and
// other.{pem,key} (for "other.test") signed by it; rogue-localhost.{pem,key}
// signed by a CA that is not trusted.
struct Pki {
  std::string dir;
  bool ok = false;
  explicit Pki(const std::string &d) : dir(d) {
    const std::string q = "cd '" + dir + "' && ";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    auto ca = [&](const std::string &name) {
      return "openssl req -x509" + key + "-keyout " + name + ".key -out " + name + ".pem -days 2 -subj '/CN=" +
             name + " CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    };
    auto leaf = [&](const std::string &name, const std::string &host, const std::string &ca_name) {
      return "openssl req" + key + "-keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + host +
             "' && printf 'subjectAltName=DNS:" + host + "\\nbasicConstraints=CA:FALSE\\n' > " + name +
             ".ext && openssl x509 -req -in " + name + ".csr -CA " + ca_name + ".pem -CAkey " + ca_name +
             ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem";
    };
    const std::string cmd = q + "(" + ca("ca") + " && " + ca("rogue") + " && " + leaf("localhost", "localhost", "ca") +
                            " && " + leaf("other", "other.test", "ca") + " && " +
                            leaf("rogue-localhost", "localhost", "rogue") + ") >/dev/null 2>&1";
    ok = system(cmd.c_str()) == 0;
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }
};

}  // namespace stand_in

#endif
