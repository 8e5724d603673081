// The natives of Http: get, post and put return the response body (a JSON
// value when it is declared application/json and decodes, else a String);
// getFile streams the body into a file the program may write.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/io/http_client.h"
#include "lib/io/io_native.h"
#include "lib/io/path.h"
#include "qv/json.h"
#include "qv/memory.h"

namespace {

// Fills the request from the URL argument; false with the error set.
bool start(qv_machine_t *m, qv_http_request_t *req, int32_t method, const char *who) {
  *req = qv_http_request_t{};
  const qv_core_string_t *url = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  if (url == nullptr) {
    qv_native__fail(m, QV_ERROR_WRONG_PARAM_TYPE, who);
    qv_native__msg(m, ": the url must be a String");
    return false;
  }
  req->method = method;
  qv_http_url__parse(req, url->bytes, url->length);
  req->body_switch = -1;
  req->output_fd = -1;
  return true;
}

void set_headers(qv_machine_t *m, qv_http_request_t *req, uint32_t arg) {
  req->headers = qv_native__arg(m, arg);
  req->headers_tag = qv_native__arg_tag(m, arg);
  if (req->headers_tag == QV_OBJECT && req->headers == 0) req->headers_tag = QV_NULL;
}

// Performs the call and sets the result from the body.
void call_for_value(qv_machine_t *m, qv_http_request_t *req) {
  qv_buffer_t buf{};
  bool json = false;
  qv_http_do_call_internal(m, req, &json, &buf);
  if (m->error_code == 0) {
    const char *body = reinterpret_cast<const char *>(buf.data) + req->body_offset;
    const uint32_t length = buf.size - req->body_offset;
    uint64_t v = 0;
    uint32_t tag = 0;
    if (json) {
      buf.data[buf.size] = '\0';
      json = qv_io_json__parse_str(m, &v, &tag, body, length);
      // A body that does not decode is returned as text.
      if (!json) {
        m->error_code = 0;
        m->error_msg.size = 0;
      }
    }
    if (json && tag == QV_OBJECT && v != 0) {
      qv_native__result_new(m, reinterpret_cast<qv_object_t *>(v));
    } else if (json) {
      qv_native__result(m, v, tag);
    } else {
      qv_object_t *s = qv_core_string__try_create_from(body, length);
      if (s == nullptr)
        qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "http response: out of memory");
      else
        qv_native__result_new(m, s);
    }
  }
  if (buf.data != nullptr) qv_free_tls(buf.data, buf.capacity);
}

}  // namespace

extern "C" {

void qv_io_Http__get(qv_machine_t *m) {
  qv_http_request_t req;
  if (!start(m, &req, QV_HTTP_GET, "Http.get")) return;
  set_headers(m, &req, 1);
  call_for_value(m, &req);
}

void qv_io_Http__post(qv_machine_t *m) {
  qv_http_request_t req;
  if (!start(m, &req, QV_HTTP_POST, "Http.post")) return;
  req.body = qv_native__arg(m, 1);
  req.body_tag = qv_native__arg_tag(m, 1);
  set_headers(m, &req, 2);
  call_for_value(m, &req);
}

void qv_io_Http__put(qv_machine_t *m) {
  qv_http_request_t req;
  if (!start(m, &req, QV_HTTP_PUT, "Http.put")) return;
  req.body = qv_native__arg(m, 1);
  req.body_tag = qv_native__arg_tag(m, 1);
  set_headers(m, &req, 2);
  call_for_value(m, &req);
}

void qv_io_Http__getFile(qv_machine_t *m) {
  qv_http_request_t req;
  if (!start(m, &req, QV_HTTP_GET, "Http.getFile")) return;
  set_headers(m, &req, 2);
  // The target is confined like every path a program writes.
  qv_io_path_t p;
  if (!qv_io_path__take(m, qv_native__arg(m, 1), qv_native__arg_tag(m, 1), QV_IO_WRITE, &p)) {
    qv_io_path__release(&p);
    return;
  }
  int fd = -1;
  if (p.len == 0 || qv_io_path__is_root(&p) || p.trailing) {
    qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "can't open target writable file");
  } else if (qv_io_path__make_dirs(&p, false) != 0) {
    qv_io_path__fail(m, &p, "getFile: can't create the folders of");
  } else if ((fd = qv_io_path__open(&p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0) {
    if (errno == EXDEV)
      qv_io_path__fail(m, &p, "getFile");
    else
      qv_io_path__fail(m, &p, "can't open target writable file");
  }
  qv_io_path__release(&p);
  if (fd < 0) return;
  req.output_fd = fd;
  qv_buffer_t buf{};
  bool json = false;
  qv_http_do_call_internal(m, &req, &json, &buf);
  if (buf.data != nullptr) qv_free_tls(buf.data, buf.capacity);
  const bool synced = fsync(fd) == 0;
  if (close(fd) != 0 || !synced) {
    if (m->error_code == 0) qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "getFile: the file could not be written");
  }
}

}  // extern "C"
