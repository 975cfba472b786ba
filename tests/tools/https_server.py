#!/usr/bin/python3
# An HTTPS server on loopback (python's http.server over TLS) for the downloader's tests, with a
# signing service for the S3 client's; or, with --proxy, a forward proxy that tunnels CONNECT.
#   https_server.py PORT FOLDER CERT KEY     serves the paths below; "FOLDER/ready" once it listens
#   https_server.py --proxy PORT FOLDER      tunnels CONNECT requests; each request line goes to
#                                            "FOLDER/proxy.log"
# Paths: /ok?n=N (N bytes, a Content-Length), /nolength?n=N (no length, read to the close, which
# ends TLS properly), /cut?n=N (a Content-Length of N, half of it sent, then the connection ends),
# /missing (404), /redirect-http and /redirect-https (302 to /ok over http or https), /headers
# (the request's header lines as the body), /utf16 ("OK: done" in UTF-16), /sign (the signing
# service: the "x-data" header decoded goes to "FOLDER/sign.log" with the query, and the reply is
# CR LF and the text of "FOLDER/sign.reply" (default "OK: AKID:c2lnbmF0dXJl") in UTF-16),
# /catalogs (the prepared catalogs: the "x-data" header goes to "FOLDER/catalogs.log" and the
# reply is "FOLDER/catalogs.zip", 404 without it).
import base64
import http.server
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import urllib.parse


def body_of(n):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(n))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, code, body, length=True, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        n = int(query.get("n", ["1000"])[0])
        if url.path == "/ok":
            self.reply(200, body_of(n))
        elif url.path == "/nolength":
            self.reply(200, body_of(n), length=False)
        elif url.path == "/cut":
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(body_of(n)[: n // 2])
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            self.cut = True
        elif url.path == "/missing":
            self.reply(404, b"not here")
        elif url.path in ("/redirect-http", "/redirect-https"):
            scheme = "http" if url.path == "/redirect-http" else "https"
            target = "%s://localhost:%d/ok?n=%d" % (scheme, self.server.server_address[1], n)
            self.reply(302, b"", headers=[("Location", target)])
        elif url.path == "/headers":
            self.reply(200, str(self.headers).encode("latin-1"))
        elif url.path == "/utf16":
            self.reply(200, "OK: done".encode("utf-16-le"))
        elif url.path == "/sign":
            data = base64.b64decode(self.headers.get("x-data", ""))
            with open(os.path.join(folder, "sign.log"), "ab") as log:
                log.write(url.query.encode() + b"\n" + data + b"\n")
            try:
                value = open(os.path.join(folder, "sign.reply")).read()
            except OSError:
                value = "OK: AKID:c2lnbmF0dXJl"
            self.reply(200, ("\r\n" + value).encode("utf-16-le"))
        elif url.path == "/catalogs":
            with open(os.path.join(folder, "catalogs.log"), "a") as log:
                log.write(self.headers.get("x-data", "") + "\n")
            try:
                self.reply(200, open(os.path.join(folder, "catalogs.zip"), "rb").read())
            except OSError:
                self.reply(404, b"")
        else:
            self.reply(404, b"")

    def finish(self):
        super().finish()
        # A whole answer ends TLS with its close notice; a cut one does not.
        if not getattr(self, "cut", False):
            try:
                self.connection.unwrap()
            except (OSError, ssl.SSLError, ValueError):
                pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def get_request(self):
        conn, address = self.socket.accept()
        try:
            return context.wrap_socket(conn, server_side=True), address
        except (OSError, ssl.SSLError):
            conn.close()
            raise


class Proxy(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ProxyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1").rstrip("\r\n")
        with open(os.path.join(folder, "proxy.log"), "a") as log:
            log.write(line + "\n")
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        parts = line.split()
        if len(parts) != 3 or parts[0] != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Only CONNECT\r\n\r\n")
            return
        host, port = parts[1].rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        ends = [self.connection, upstream]
        while True:
            ready, _, _ = select.select(ends, [], [], 30)
            if not ready:
                break
            for s in ready:
                data = s.recv(65536)
                if not data:
                    upstream.close()
                    return
                (upstream if s is self.connection else self.connection).sendall(data)


if sys.argv[1] == "--proxy":
    port, folder = int(sys.argv[2]), sys.argv[3]
    server = Proxy(("127.0.0.1", port), ProxyHandler)
else:
    port, folder, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", port), Handler, bind_and_activate=False)
    server.allow_reuse_address = True
    server.server_bind()
    server.server_activate()
open(os.path.join(folder, "ready"), "w").close()
server.serve_forever()
