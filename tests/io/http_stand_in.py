# A small HTTP/1.0 server for the HTTP client tests, on 127.0.0.1 and a
# free port that it writes to PORT_FILE once it listens. With CERT and KEY
# it speaks TLS. Every request's head is appended to LOG_FILE.
#
#   http_stand_in.py PORT_FILE LOG_FILE [CERT KEY]
#
# Paths:
#   /text            200 text/plain "hello"
#   /json            200 application/json; charset=utf-8 "[1, 2]"
#   /badjson         200 application/json "[1,"
#   /echo, /         200 text/plain: the whole request as received
#   /status/NNN      status NNN
#   /file            200 application/octet-stream: 300000 bytes, byte i = i % 251
#   /big             200 text/plain, 100000 bytes with a Content-Length
#   /big-unsized     200 text/plain, 100000 bytes up to the close
#   /short           200, Content-Length 100 but 10 bytes, then the close
#   /silent          reads the request, never answers
#   /chunked         200 text/plain "hello" in the chunked coding, with a chunk
#                    extension and a trailer line
#   /chunked-json    200 application/json "[1, 2]" in two chunks
#   /chunked-file    the bytes of /file in chunks of 1 to 5000 bytes
#   /chunked-cut     a chunk of 5 that ends after 3 bytes, then the close
#   /chunked-bad     a chunk size that is not hexadecimal
#   /chunked-gzip    Transfer-Encoding: gzip, chunked
#   /length-bad      Content-Length: 5x
#   /length-two      two Content-Length headers that disagree
#   /padded          200 application/json "[42]", its length right-aligned in
#                    a 16-character field as the Quivane server writes it
import socket
import socketserver
import ssl
import sys
import threading
import time

port_file, log_file = sys.argv[1], sys.argv[2]
context = None
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
log_lock = threading.Lock()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        rest += chunk
    return head, data


def answer(status, ctype, body, length=None):
    n = len(body) if length is None else length
    head = "HTTP/1.0 %s\r\nContent-Type: %s\r\n" % (status, ctype)
    if n >= 0:
        head += "Content-Length: %d\r\n" % n
    return head.encode() + b"\r\n" + body


def chunked(path):
    ctype, coding = b"text/plain", b"chunked"
    if path == "/chunked":
        body = b"4;name=value\r\nhell\r\n1\r\no\r\n0\r\nX-Trailer: 1\r\n\r\n"
    elif path == "/chunked-json":
        ctype = b"application/json"
        body = b"3\r\n[1,\r\n3\r\n 2]\r\n0\r\n\r\n"
    elif path == "/chunked-file":
        data = bytes(i % 251 for i in range(300000))
        body, at, size = b"", 0, 1
        while at < len(data):
            piece = data[at:at + size]
            body += b"%X\r\n" % len(piece) + piece + b"\r\n"
            at += len(piece)
            size = size * 7 % 5000 + 1
        body += b"0\r\n\r\n"
    elif path == "/chunked-cut":
        body = b"5\r\nhel"
    elif path == "/chunked-bad":
        body = b"zz\r\nhello\r\n0\r\n\r\n"
    else:
        coding = b"gzip, chunked"
        body = b"0\r\n\r\n"
    return (b"HTTP/1.1 200 OK\r\nContent-Type: " + ctype + b"\r\nTransfer-Encoding: " + coding
            + b"\r\nContent-Length: 3\r\n\r\n" + body)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        if context is not None:
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                return
        got = read_request(conn)
        if got is None:
            return
        head, whole = got
        with log_lock, open(log_file, "ab") as f:
            f.write(head + b"\r\n\r\n")
        target = head.split(b"\r\n")[0].split(b" ")[1].decode("latin-1")
        path = target.split("?")[0]
        if path == "/text":
            out = answer("200 OK", "text/plain", b"hello")
        elif path == "/json":
            out = answer("200 OK", "application/json; charset=utf-8", b"[1, 2]")
        elif path == "/badjson":
            out = answer("200 OK", "application/json", b"[1,")
        elif path in ("/echo", "/"):
            out = answer("200 OK", "text/plain", whole)
        elif path.startswith("/status/"):
            out = answer(path[8:] + " Status", "text/plain", b"status")
        elif path == "/file":
            out = answer("200 OK", "application/octet-stream", bytes(i % 251 for i in range(300000)))
        elif path == "/big":
            out = answer("200 OK", "text/plain", b"x" * 100000)
        elif path == "/big-unsized":
            out = answer("200 OK", "text/plain", b"x" * 100000, -1)
        elif path == "/short":
            out = answer("200 OK", "text/plain", b"0123456789", 100)
        elif path.startswith("/chunked"):
            out = chunked(path)
        elif path == "/length-bad":
            out = b"HTTP/1.0 200 OK\r\nContent-Length: 5x\r\n\r\nhello"
        elif path == "/length-two":
            out = b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nhello"
        elif path == "/padded":
            out = (b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                   + b"%16d" % 4 + b"\r\n\r\n[42]")
        elif path == "/silent":
            time.sleep(60)
            return
        else:
            out = answer("404 Not Found", "text/plain", b"no")
        conn.sendall(out)
        if context is not None:
            try:
                conn.unwrap()
            except (ssl.SSLError, OSError):
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
