# A stand-in OpenID provider for the login tests: an HTTPS server on
# 127.0.0.1 and a free port (written to PORT_FILE once it listens) that
# answers GET /NAME with the file DIR/NAME as application/json (404 when
# there is none; "/" in the path becomes "_"). The path of every request is
# appended to DIR/requests.log.
#
#   openid_provider.py PORT_FILE DIR CERT KEY
import http.server
import os
import ssl
import sys

port_file, root, cert, key = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        name = os.path.join(root, self.path.strip("/").replace("/", "_"))
        if not os.path.isfile(name):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(name, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
