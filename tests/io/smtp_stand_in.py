# A small SMTP server for the SMTP client tests, on 127.0.0.1 and a free
# port that it writes to PORT_FILE once it listens. It records the dialogue
# in LOG_FILE, one line per client line, prefixed "C: " (or "T: " once the
# connection is encrypted), and the message data of DATA in LOG_FILE.data.
#
#   smtp_stand_in.py PORT_FILE LOG_FILE CERT KEY MODE [FLAGS]
#
# MODE: plain (STARTTLS offered) or tls (TLS from the first byte).
# FLAGS: data250 answers DATA with 250 instead of 354; reject-auth answers
# AUTH with 535; drop-quit closes the connection on QUIT without an answer.
import socketserver
import ssl
import sys
import threading
import time

port_file, log_file, cert, key, mode = sys.argv[1:6]
flags = sys.argv[6].split(",") if len(sys.argv) > 6 else []
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
lock = threading.Lock()


def record(text, name=log_file):
    with lock, open(name, "ab") as f:
        f.write(text)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.tls = False

    def send(self, text):
        self.sock.sendall(text.encode())

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\r\n")
        record((b"T: " if self.tls else b"C: ") + line + b"\n")
        return line.decode("latin-1")

    def data(self):
        while b"\r\n.\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buf += chunk
        data, _, self.buf = self.buf.partition(b"\r\n.\r\n")
        record(data + b"\r\n.\r\n", log_file + ".data")
        return data

    def start_tls(self):
        self.sock = context.wrap_socket(self.sock, server_side=True)
        self.tls = True
        self.buf = b""


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        c = Conn(self.request)
        try:
            if mode == "tls":
                c.start_tls()
            c.send("220 stand-in ready\r\n")
            while True:
                line = c.line()
                if line is None:
                    return
                verb = line.split(" ")[0].upper()
                if verb == "EHLO":
                    # A reply of several lines, sent in pieces.
                    c.send("250-stand-in greets you\r\n250-AUTH PLAIN LO")
                    time.sleep(0.02)
                    c.send("GIN\r\n250-STARTTLS\r\n250 8BITMIME\r\n")
                elif verb == "STARTTLS":
                    c.send("220 go ahead\r\n")
                    c.start_tls()
                elif verb == "AUTH":
                    if "reject-auth" in flags:
                        c.send("535 no\r\n")
                    elif line.upper().startswith("AUTH LOGIN"):
                        c.send("334 VXNlcm5hbWU6\r\n")
                        if c.line() is None:
                            return
                        c.send("334 UGFzc3dvcmQ6\r\n")
                        if c.line() is None:
                            return
                        c.send("235 ok\r\n")
                    else:
                        c.send("235 ok\r\n")
                elif verb in ("MAIL", "RCPT"):
                    c.send("250 ok\r\n")
                elif verb == "DATA":
                    if "data250" in flags:
                        c.send("250 ok\r\n")
                        continue
                    c.send("354 go on\r\n")
                    if c.data() is None:
                        return
                    c.send("250 queued\r\n")
                elif verb == "QUIT":
                    if "drop-quit" not in flags:
                        c.send("221 bye\r\n")
                    return
                else:
                    c.send("500 what\r\n")
        except (ssl.SSLError, OSError):
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
import os
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
