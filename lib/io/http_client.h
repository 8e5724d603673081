// The outgoing HTTP/1.0 client: the request descriptor, the splitting of a
// URL into it, and one call (request, status, headers, body into the
// machine's text buffer or into a file). Also used by the server's key
// discovery for GET requests.
#ifndef QV_LIB_IO_HTTP_CLIENT_H
#define QV_LIB_IO_HTTP_CLIENT_H

#include <stdint.h>

#include "qv/machine.h"
#include "qv/value.h"

enum { QV_HTTP_GET = 0, QV_HTTP_POST = 2, QV_HTTP_PUT = 3 };

// The largest response body read into memory; a larger one fails the call
// (getFile streams any size to its file).
#define QV_HTTP_CLIENT_MAX_BODY (64u << 20)
// The largest response header.
#define QV_HTTP_CLIENT_MAX_HEADER (64u << 10)

// One request (zeroed by the caller).
typedef struct qv_http_request {
  int32_t method;
  int32_t port;
  const char *host;
  uint32_t host_len;
  const char *path;  // empty: "/" is sent
  uint32_t path_len;
  const char *query; // starts with "?" when not empty
  uint32_t query_len;
  const char *url;   // the URL text from the host to its end (messages)
  uint32_t url_len;
  uint64_t headers;  // the caller's Array of HttpHeader, or 0
  qv_type_t headers_tag;
  int32_t body_switch; // -1: the body is `body` below; else an empty body
  uint64_t body;
  qv_type_t body_tag;
  int32_t output_fd;   // the body is written there (>= 0), else kept in the buffer
  uint32_t body_offset; // out: where the body starts in the buffer
  uint64_t max_body;   // 0: QV_HTTP_CLIENT_MAX_BODY
  uint8_t tls;
} qv_http_request_t;

extern "C" {

// Fills tls, port, host, path and query from the URL text (pointers into
// it); allocates nothing.
void qv_http_url__parse(qv_http_request_t *req, const char *text, uint32_t length);

// Performs the call. On failure the machine's error is set (runtime_error
// or wrong_params for a request that was refused before sending). On
// success `*json` tells whether the response was declared
// application/json and the body lies in `buf` from req->body_offset to its
// size (or was written to the output file).
void qv_http_do_call_internal(qv_machine_t *m, qv_http_request_t *req, bool *json, qv_buffer_t *buf);

// Percent-decoding in place: "%" and two hexadecimal digits of either case
// become that byte, any other byte ("+" too) stays. Returns the length.
uint32_t qv_io_url__percent_decode(char *text, uint32_t length);
// Percent-encoding: A-Z a-z 0-9 - _ . ~ are copied, every other byte becomes
// "%" and two upper-case hexadecimal digits. `out` needs 3 * length bytes,
// or the exact length below; returns the bytes written (the text must be
// shorter than 4 GiB).
uint32_t qv_io_url__percent_encode(const void *bytes, uint32_t length, char *out);
// The length of the percent-encoding of the bytes.
uint64_t qv_io_url__percent_encoded_length(const void *bytes, uint32_t length);

}  // extern "C"

#endif
