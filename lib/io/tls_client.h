// Outgoing connections of the HTTP and SMTP clients: the process-wide TLS
// client configuration (random generator, trusted root certificates),
// reference counted and built once, and one TCP connection, optionally
// over TLS, with connect and read time limits.
//
// The trusted roots are the PEM bundle named by the SSL_CERT_FILE
// environment variable, or the system bundle when it is not set.
#ifndef QV_LIB_IO_TLS_CLIENT_H
#define QV_LIB_IO_TLS_CLIENT_H

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <stddef.h>
#include <stdint.h>

#include "qv/buffer.h"

#define QV_SSL_CA_SYSTEM_BUNDLE "/etc/ssl/certs/ca-certificates.crt"

extern "C" {

extern mbedtls_ssl_config qv_network_ssl_conf;
extern mbedtls_x509_crt qv_network_ssl_cacert;
extern mbedtls_ctr_drbg_context qv_network_ssl_ctr_drbg;
extern mbedtls_entropy_context qv_network_ssl_entropy;

// Takes a reference to the shared configuration, which is built on its
// first use while a reference is held (a run that never makes a TLS
// connection nor draws shared random bytes does not seed the generator).
// True.
bool qv_ssl_ca__start(void);
// Drops a reference; the last one frees the configuration. True.
bool qv_ssl_ca__stop(void);
// Whether the configuration exists while a reference is held, building it
// if it was not yet (false when it cannot be built; the reason is kept for
// the messages of later TLS connections).
bool qv_ssl_ca__ready(void);
// A draw from the shared CTR-DRBG, serialised between threads (an Mbed TLS
// random callback; the context is ignored).
int qv_ssl_ca__random(void *unused, unsigned char *out, size_t length);

}  // extern "C"

// Time limits of outgoing connections, in milliseconds: establishing the
// TCP connection, and waiting for any single read or write to progress.
struct qv_net_limits_t {
  uint32_t connect_ms;
  uint32_t io_ms;
};
extern qv_net_limits_t qv_net_limits;

// One outgoing connection.
struct qv_net_conn_t {
  int fd = -1;
  bool tls = false;        // the TLS context was set up
  bool handshaken = false; // the handshake completed
  uint32_t io_ms = 0;
  // The stop word of the running call, or null: every wait of the
  // connection ends soon after it is set, and the step fails.
  const volatile uint32_t *stop = nullptr;
  mbedtls_ssl_context ssl;
};

// Connects to `host` (NUL-terminated) on `port`, trying each address it
// resolves to within the connect limit. False with the reason appended to
// `err`.
bool qv_net__connect(qv_net_conn_t *c, const char *host, int port, qv_buffer_t *err);

// Sets up TLS on the connection for `host` and runs the handshake; the
// peer's certificate must verify against the trusted roots and name the
// host. False with the reason appended to `err`.
bool qv_net__start_tls(qv_net_conn_t *c, const char *host, qv_buffer_t *err);

// Writes all bytes. False with the reason appended to `err`.
bool qv_net__send(qv_net_conn_t *c, const void *bytes, size_t length, qv_buffer_t *err);

// Reads up to `room` bytes: the count, 0 at the end of the stream (the peer
// closed, or sent a TLS close-notify), -1 on failure with the reason
// appended to `err` (a read that waited longer than the limit included).
int64_t qv_net__recv(qv_net_conn_t *c, void *out, size_t room, qv_buffer_t *err);

// Ends TLS (a close-notify when the handshake completed), shuts the socket
// down and closes it. Safe on a connection that never connected.
void qv_net__close(qv_net_conn_t *c);

#endif
