// The shared TLS client configuration and outgoing connections with time
// limits.
#include "lib/io/tls_client.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

extern "C" {
// Opens TCP connections, optionally puts TLS on them, and moves bytes through them within time
// limits and under a stop word. All TLS connections share one configuration, certificate chain and
// random generator, built on first use while at least one start is outstanding and freed by the
// last stop. A caller connects, may start TLS then or later on the same socket, sends and
// receives, and closes even after a failure. Plain and TLS traffic end in the same two socket
// callbacks, where the waiting is done.
mbedtls_ssl_config qv_network_ssl_conf;
mbedtls_x509_crt qv_network_ssl_cacert;
mbedtls_ctr_drbg_context qv_network_ssl_ctr_drbg;
mbedtls_entropy_context qv_network_ssl_entropy;
}

// In milliseconds. A connection copies io_ms when it connects, so a later change does not reach
// connections already made.
qv_net_limits_t qv_net_limits = {10000, 30000};

namespace {

// Guards the start count and the building, loading and freeing of the shared state. The generator
// has its own lock, so drawing random bytes does not wait for certificates to be read.
pthread_mutex_t g_start_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_rng_lock = PTHREAD_MUTEX_INITIALIZER;
int g_refs = 0;
std::atomic<bool> g_ready{false};
std::atomic<bool> g_ca_loaded{false};
// Why the configuration could not be built (for later messages).
char g_failure[512];

// The array also holds a closing NUL, which makes 19 bytes; the seed call leaves it out in the
// same way.
const unsigned char kPersonalisation[] = "quivane tls client";  // 18 bytes
static_assert(sizeof kPersonalisation - 1 == 18, "18-byte personalisation");

// Works on a partly built state too, because build initialises all four objects before its first
// step that can fail. The zeroed objects must go through build again before use.
void free_all() {
  mbedtls_ssl_config_free(&qv_network_ssl_conf);
  mbedtls_x509_crt_free(&qv_network_ssl_cacert);
  mbedtls_ctr_drbg_free(&qv_network_ssl_ctr_drbg);
  mbedtls_platform_zeroize(&qv_network_ssl_ctr_drbg, sizeof qv_network_ssl_ctr_drbg);
  mbedtls_entropy_free(&qv_network_ssl_entropy);
  mbedtls_platform_zeroize(&qv_network_ssl_entropy, sizeof qv_network_ssl_entropy);
}

bool build() {
  mbedtls_entropy_init(&qv_network_ssl_entropy);
  mbedtls_ctr_drbg_init(&qv_network_ssl_ctr_drbg);
  mbedtls_ssl_config_init(&qv_network_ssl_conf);
  mbedtls_x509_crt_init(&qv_network_ssl_cacert);
  int rc = mbedtls_ctr_drbg_seed(&qv_network_ssl_ctr_drbg, mbedtls_entropy_func, &qv_network_ssl_entropy,
                                 kPersonalisation, sizeof kPersonalisation - 1);
  if (rc != 0) {
    snprintf(g_failure, sizeof g_failure, "the random generator could not be seeded (%d)", rc);
    return false;
  }
  // The generator takes fresh entropy after 10000 requests rather than on each one, which
  // prediction resistance would demand.
  mbedtls_ctr_drbg_set_reseed_interval(&qv_network_ssl_ctr_drbg, 10000);
  mbedtls_ctr_drbg_set_prediction_resistance(&qv_network_ssl_ctr_drbg, MBEDTLS_CTR_DRBG_PR_OFF);
  rc = mbedtls_ssl_config_defaults(&qv_network_ssl_conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) {
    snprintf(g_failure, sizeof g_failure, "the TLS settings could not be made (%d)", rc);
    return false;
  }
  // The client itself refuses a peer whose verification flags are not 0,
  // naming the reason.
  mbedtls_ssl_conf_authmode(&qv_network_ssl_conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
  // Major 3, minor 3 is the wire number of TLS 1.2, so older versions are refused.
  mbedtls_ssl_conf_min_version(&qv_network_ssl_conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  // The callback takes the generator's lock, since handshakes on several threads draw from the
  // same generator.
  mbedtls_ssl_conf_rng(&qv_network_ssl_conf, qv_ssl_ca__random, nullptr);

  g_ca_loaded.store(false);
  return true;
}

// The trusted certificates, read on the first TLS connection rather than at
// start-up: parsing the system bundle takes milliseconds that a run without
// TLS should not pay (start lock held). False with g_failure set.
bool load_ca() {
  const char *bundle = getenv("SSL_CERT_FILE");
  // An empty SSL_CERT_FILE counts as unset.
  if (bundle == nullptr || bundle[0] == '\0') bundle = QV_SSL_CA_SYSTEM_BUNDLE;
  // Starts from an empty chain, so a retry does not add to what an earlier attempt left.
  mbedtls_x509_crt_free(&qv_network_ssl_cacert);
  mbedtls_x509_crt_init(&qv_network_ssl_cacert);
  const int rc = mbedtls_x509_crt_parse_file(&qv_network_ssl_cacert, bundle);
  // A positive result counts certificates that did not parse; the others
  // are kept.
  if (rc < 0 || qv_network_ssl_cacert.version == 0) {
    // Version 0 means that the first entry of the chain was never filled: there is no certificate
    // at all, even when the parser's result is not negative.
    char why[128];
    mbedtls_strerror(rc, why, sizeof why);
    snprintf(g_failure, sizeof g_failure, "no trusted certificates could be read from %s (%s)", bundle, why);
    return false;
  }
  // The configuration keeps a pointer to the chain, not a copy, so the chain must live as long as
  // the configuration.
  mbedtls_ssl_conf_ca_chain(&qv_network_ssl_conf, &qv_network_ssl_cacert, nullptr);
  return true;
}

// Whether the configuration is built, building it on the first use after
// a start (start lock held): seeding the random generator takes a
// millisecond that a run without TLS or random bytes should not pay.
bool built() {
  if (g_ready.load()) return true;
  if (g_refs == 0) return false;
  // Drops the reason of an earlier attempt. A failed build leaves g_ready false, so the next call
  // tries again.
  g_failure[0] = '\0';
  if (!build()) {
    free_all();
    return false;
  }
  g_ready.store(true);
  return true;
}

// Whether the trusted certificates are there, reading them once.
bool ca_ready() {
  if (g_ca_loaded.load(std::memory_order_acquire)) return true;
  pthread_mutex_lock(&g_start_lock);
  // The configuration must exist before load_ca attaches the chain to it. The flag is looked at
  // again because another thread may have loaded the chain while this one waited for the lock.
  bool ok = built() && (g_ca_loaded.load() || load_ca());
  if (ok) g_ca_loaded.store(true, std::memory_order_release);
  pthread_mutex_unlock(&g_start_lock);
  return ok;
}

void add_mbedtls_error(qv_buffer_t *err, int rc) {
  char why[160];
  mbedtls_strerror(rc, why, sizeof why);
  qv_buffer__add_cstr(err, " (");
  qv_buffer__add_cstr(err, why);
  qv_buffer__add_cstr(err, ")");
}

// The longest wait between two looks at a stop word (ms).
constexpr int64_t kStopLookMs = 20;

bool stop_set(const volatile uint32_t *stop) { return stop != nullptr && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0; }

// Waits until the descriptor is ready for `events`: 1 ready, 0 the limit
// passed, -1 failure, -2 the stop word (when there is one) was set.
// Interrupted waits go on with the time left.
int wait_for(int fd, short events, uint32_t limit_ms, const volatile uint32_t *stop) {
  // The monotonic clock keeps the limit right when the wall clock is set.
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (stop_set(stop)) return -2;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 1.9 s to 2.1 s is 1000 - 800 = 200 ms.
    const int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= (int64_t)limit_ms) return 0;
    int64_t step = (int64_t)limit_ms - spent;
    // With a stop word a limit of 50 ms is waited as 20, 20 and 10; without one, a single poll
    // takes the whole time.
    if (stop != nullptr && step > kStopLookMs) step = kStopLookMs;
    struct pollfd p = {fd, events, 0};
    const int n = poll(&p, 1, (int)step);
    // An error or hang-up on the socket also counts as ready; the caller's next socket call then
    // reports it.
    if (n > 0) return 1;
    if (n == 0) continue;
    if (errno != EINTR) return -1;
  }
}

// Mbed TLS transport callbacks over a connection.
int bio_send(void *ctx, const unsigned char *bytes, size_t length) {
  qv_net_conn_t *c = static_cast<qv_net_conn_t *>(ctx);
  for (;;) {
    // The limit covers each wait for the socket, not the whole transfer. A set stop word comes
    // back as an ordinary send failure.
    const int w = wait_for(c->fd, POLLOUT, c->io_ms, c->stop);
    if (w == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
    if (w < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
    // May take fewer bytes than offered; the callers go on with the rest. MSG_NOSIGNAL turns a
    // broken connection into EPIPE instead of a signal that could end the process.
    const ssize_t n = send(c->fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return (int)n;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return errno == EPIPE || errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
  }
}

int bio_recv(void *ctx, unsigned char *out, size_t room) {
  qv_net_conn_t *c = static_cast<qv_net_conn_t *>(ctx);
  for (;;) {
    const int w = wait_for(c->fd, POLLIN, c->io_ms, c->stop);
    if (w == 0) return MBEDTLS_ERR_SSL_TIMEOUT;
    if (w < 0) return MBEDTLS_ERR_NET_RECV_FAILED;
    const ssize_t n = recv(c->fd, out, room, MSG_DONTWAIT);
    // 0 means the peer closed its side.
    if (n >= 0) return (int)n;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
  }
}

void add_timeout(qv_buffer_t *err, const char *what, uint32_t ms) {
  qv_buffer__add_cstr(err, what);
  qv_buffer__add_cstr(err, " timed out after ");
  qv_buffer__add_int(err, ms, 0);
  qv_buffer__add_cstr(err, " ms ");
}

// One non-blocking connect to an address within the limit: the socket, or
// -1 with errno set (ETIMEDOUT for the limit).
int connect_one(const struct addrinfo *a, uint32_t limit_ms, const volatile uint32_t *stop) {
  int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // close may change errno, so the reason is kept across it.
      const int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    const int w = wait_for(fd, POLLOUT, limit_ms, stop);
    int so = 0;
    socklen_t len = sizeof so;
    // A writable socket only shows that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    if (w <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0 || so != 0) {
      const int e = w == 0 ? ETIMEDOUT : w == -2 ? ECANCELED : w < 0 ? errno : so;
      close(fd);
      errno = e;
      return -1;
    }
  }
  return fd;
}

}  // namespace

extern "C" {

bool qv_ssl_ca__start(void) {
  pthread_mutex_lock(&g_start_lock);
  // Only counts; the costly work waits for the first use.
  g_refs++;
  pthread_mutex_unlock(&g_start_lock);
  return true;
}

bool qv_ssl_ca__stop(void) {
  pthread_mutex_lock(&g_start_lock);
  // After three starts only the third stop frees anything, and a stop too many is ignored.
  // Connections using TLS must be closed before the last stop, because they point into the shared
  // configuration.
  if (g_refs > 0 && --g_refs == 0 && g_ready.load()) {
    g_ready.store(false);
    g_ca_loaded.store(false);
    free_all();
  }
  pthread_mutex_unlock(&g_start_lock);
  return true;
}

// Builds the generator and settings without reading certificates, which is enough for a caller
// that only wants random bytes.
bool qv_ssl_ca__ready(void) {
  if (g_ready.load()) return true;
  pthread_mutex_lock(&g_start_lock);
  const bool ok = built();
  pthread_mutex_unlock(&g_start_lock);
  return ok;
}

// The generator must already be seeded: nothing here builds it. The lock is needed because each
// draw changes its state.
int qv_ssl_ca__random(void *, unsigned char *out, size_t length) {
  pthread_mutex_lock(&g_rng_lock);
  const int rc = mbedtls_ctr_drbg_random(&qv_network_ssl_ctr_drbg, out, length);
  pthread_mutex_unlock(&g_rng_lock);
  return rc;
}

}  // extern "C"

// The descriptor must be negative on entry, as the loop and the result both go by it.
bool qv_net__connect(qv_net_conn_t *c, const char *host, int port, qv_buffer_t *err) {
  c->io_ms = qv_net_limits.io_ms;
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo *list = nullptr;
  // A port out of range skips the lookup and is reported as "no such port".
  const int g = port < 0 || port > 65535 ? EAI_SERVICE : getaddrinfo(host, service, &hints, &list);
  int e = 0;
  if (g == 0) {
    // Addresses are tried in the resolver's order until one connects. The limit holds for each, so
    // two silent addresses can take twice connect_ms; the error kept is that of the last one
    // tried.
    for (const struct addrinfo *a = list; a != nullptr && c->fd < 0; a = a->ai_next) {
      c->fd = connect_one(a, qv_net_limits.connect_ms, c->stop);
      if (c->fd < 0) e = errno;
    }
    freeaddrinfo(list);
  }
  if (c->fd >= 0) return true;
  qv_buffer__add_cstr(err, "net_connect failed. returned:");
  qv_buffer__add_int(err, g != 0 ? MBEDTLS_ERR_NET_UNKNOWN_HOST : MBEDTLS_ERR_NET_CONNECT_FAILED, 0);
  qv_buffer__add_cstr(err, " connecting to ");
  qv_buffer__add_cstr(err, host);
  qv_buffer__add_char(err, ':');
  qv_buffer__add_int(err, port, 0);
  qv_buffer__add_cstr(err, " (");
  if (g != 0) {
    qv_buffer__add_cstr(err, g == EAI_SERVICE ? "no such port" : gai_strerror(g));
  } else if (e == ETIMEDOUT) {
    qv_buffer__add_cstr(err, "timed out after ");
    qv_buffer__add_int(err, qv_net_limits.connect_ms, 0);
    qv_buffer__add_cstr(err, " ms");
  } else {
    errno = e;
    qv_buffer__add_syserr(err);
  }
  qv_buffer__add_cstr(err, ") ");
  return false;
}

bool qv_net__start_tls(qv_net_conn_t *c, const char *host, qv_buffer_t *err) {
  if (!ca_ready()) {
    qv_buffer__add_cstr(err, "ssl_setup failed: the TLS client is not set up");
    if (g_failure[0] != '\0') {
      qv_buffer__add_cstr(err, ": ");
      qv_buffer__add_cstr(err, g_failure);
    }
    qv_buffer__add_char(err, ' ');
    return false;
  }
  mbedtls_ssl_init(&c->ssl);
  // Set before any step that can fail, so that qv_net__close frees the TLS state in every case.
  c->tls = true;
  int rc = mbedtls_ssl_setup(&c->ssl, &qv_network_ssl_conf);
  if (rc != 0) {
    qv_buffer__add_cstr(err, "ssl_setup failed. returned:");
    qv_buffer__add_int(err, rc, 0);
    qv_buffer__add_char(err, ' ');
    return false;
  }
  // The name is sent to the server and is also what its certificate is checked against.
  rc = mbedtls_ssl_set_hostname(&c->ssl, host);
  if (rc != 0) {
    qv_buffer__add_cstr(err, "ssl_set_hostname failed. returned:");
    qv_buffer__add_int(err, rc, 0);
    qv_buffer__add_cstr(err, " setting to ");
    qv_buffer__add_cstr(err, host);
    qv_buffer__add_char(err, ' ');
    return false;
  }
  // The callbacks receive the connection's address, so it must not be moved or copied while TLS is
  // in use.
  mbedtls_ssl_set_bio(&c->ssl, c, bio_send, bio_recv, nullptr);
  do {
    rc = mbedtls_ssl_handshake(&c->ssl);
  } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
  if (rc != 0) {
    if (rc == MBEDTLS_ERR_SSL_TIMEOUT) {
      add_timeout(err, "ssl_handshake", c->io_ms);
      return false;
    }
    qv_buffer__add_cstr(err, "ssl_handshake failed. returned:");
    qv_buffer__add_int(err, rc, 0);
    add_mbedtls_error(err, rc);
    qv_buffer__add_char(err, ' ');
    return false;
  }
  // Set before the certificate is judged, so that closing a refused connection still sends a
  // close-notify.
  c->handshaken = true;
  // The handshake succeeds even with a certificate that does not verify; this test is what refuses
  // it.
  const uint32_t flags = mbedtls_ssl_get_verify_result(&c->ssl);
  if (flags != 0) {
    qv_buffer__add_cstr(err, "ssl_get_verify_result failed. returned flags:");
    // All bits set means that no verification result is available, shown as -1.
    qv_buffer__add_int(err, flags == UINT32_MAX ? -1 : (int64_t)flags, 0);
    char info[512];
    const int n = mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
    if (n > 0) {
      // One line per reason: joined by "; ".
      qv_buffer__add_cstr(err, " (");
      for (int i = 0; i < n; i++) {
        if (info[i] != '\n') {
          qv_buffer__add_char(err, (uint8_t)info[i]);
        } else if (i + 1 < n) {
          // The last newline adds nothing, so two reasons come out as "a; b".
          qv_buffer__add_cstr(err, "; ");
        }
      }
      qv_buffer__add_char(err, ')');
    }
    qv_buffer__add_char(err, ' ');
    return false;
  }
  return true;
}

bool qv_net__send(qv_net_conn_t *c, const void *bytes, size_t length, qv_buffer_t *err) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  while (length > 0) {
    const int n = c->tls ? mbedtls_ssl_write(&c->ssl, p, length) : bio_send(c, p, length);
    // The library requires the same bytes to be offered again after these results, so nothing is
    // advanced.
    if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    // 0 counts as a failure, as going on without progress could loop for ever.
    if (n <= 0) {
      if (n == MBEDTLS_ERR_SSL_TIMEOUT) {
        add_timeout(err, "write", c->io_ms);
      } else {
        qv_buffer__add_cstr(err, "write failed. returned:");
        qv_buffer__add_int(err, n, 0);
        qv_buffer__add_char(err, ' ');
      }
      return false;
    }
    p += n;
    length -= (size_t)n;
  }
  return true;
}

// Gives the number of bytes read, 0 at the end of the stream, or -1 with the reason added to err.
int64_t qv_net__recv(qv_net_conn_t *c, void *out, size_t room, qv_buffer_t *err) {
  for (;;) {
    const int n = c->tls ? mbedtls_ssl_read(&c->ssl, static_cast<unsigned char *>(out), room)
                         : bio_recv(c, static_cast<unsigned char *>(out), room);
    if (n >= 0) return n;
    if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    // A close-notify, or the peer closing the connection without one (as
    // HTTP/1.0 servers do; a declared length still catches a cut body).
    if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || n == MBEDTLS_ERR_SSL_CONN_EOF) return 0;
    if (n == MBEDTLS_ERR_SSL_TIMEOUT) {
      add_timeout(err, "read", c->io_ms);
    } else {
      qv_buffer__add_cstr(err, "read failed. returned:");
      qv_buffer__add_int(err, n, 0);
      qv_buffer__add_char(err, ' ');
    }
    return -1;
  }
}

void qv_net__close(qv_net_conn_t *c) {
  if (c->tls) {
    if (c->handshaken && c->fd >= 0) {
      // A peer that stopped reading must not hold the close up for long.
      c->io_ms = c->io_ms < 1000 ? c->io_ms : 1000;
      // The result is ignored, as the connection is going away in any case. It must come before
      // the TLS state is freed and the socket closed.
      mbedtls_ssl_close_notify(&c->ssl);
    }
    mbedtls_ssl_free(&c->ssl);
    c->tls = false;
    c->handshaken = false;
  }
  if (c->fd >= 0) {
    shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
    // With the descriptor and the flags reset, a second close does nothing.
    c->fd = -1;
  }
}
