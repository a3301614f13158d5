#!/usr/bin/env python3
"""A local HTTPS cover source for the launcher's cover download tests.

Makes a throw-away CA and a server certificate for 127.0.0.1 with openssl,
serves a few fixed answers, prints "PORT CA_FILE" once ready and runs until
its standard input closes.
"""
import http.server
import os
import ssl
import struct
import subprocess
import sys
import threading
import zlib

folder = sys.argv[1]


def openssl(*args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)


openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=Cover Test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr")
with open(os.path.join(folder, "ext.cnf"), "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\n")
openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "ext.cnf", "-out", "server.pem")


def png(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes((x * 7 + y) & 255 for x in range(width * 3)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))


ANSWERS = {
    "/covers/SCUS-94900.jpg": (200, "image/png", png(120, 160)),
    "/covers/SLUS-00001.jpg": (200, "text/html", b"<html><body>" + b"Not a cover " * 200 + b"</body></html>"),
    "/covers/SLUS-00002.jpg": (200, "image/png", png(120, 160) + b"\0" * (9 * 1024 * 1024)),
}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/covers/SLES-00003.jpg":  # a redirect off HTTPS
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:1/covers/SCUS-94900.jpg")
            self.end_headers()
            return
        status, kind, body = ANSWERS.get(self.path, (404, "text/plain", b"missing"))
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], os.path.join(folder, "ca.pem"), flush=True)
sys.stdin.read()
server.shutdown()
