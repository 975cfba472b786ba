#!/usr/bin/python3
# A line server on loopback that plays a script against one client after another: the POP3
# fake of the mail tests, the SMTP servers that misbehave and the HTTP replies of the S3 tests.
# Every line received is appended to the log (the file "<script>.log"); "<script>.ready"
# appears once it listens, "<script>.done" when the whole script was played.
#   scripted_server.py PORT SCRIPT [CERT KEY]
# Script lines:  "S text" sends text and CR LF;  "X text" sends text and CR LF in one send, each
# "\r\n" written in it standing for CR LF (several lines in one segment);  "R" reads one line;
# "H" reads an HTTP request head up to its empty line (each line logged) and the body that its
# Content-Length announces (logged as "(body N bytes)");
# "T" switches to TLS as the server (with CERT and KEY; a failed handshake ends the session and
# logs "(no TLS)");  "W seconds" stays silent;  "C" closes the connection;  "N" waits for the next
# client.
import socket
import ssl
import sys
import time

port = int(sys.argv[1])
script = [l.rstrip("\n") for l in open(sys.argv[2], encoding="latin-1")]
cert = sys.argv[3:5]
log = open(sys.argv[2] + ".log", "a", buffering=1, encoding="latin-1")

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(4)
open(sys.argv[2] + ".ready", "w").close()


def serve(steps):
    conn, _ = listener.accept()
    reader = conn.makefile("rb")
    for step in steps:
        if step.startswith("S ") or step.startswith("X "):
            text = step[2:].replace("\\r\\n", "\r\n") if step[0] == "X" else step[2:]
            try:
                conn.sendall(text.encode("latin-1") + b"\r\n")
            except OSError:
                break  # the client is gone
        elif step == "R":
            try:
                line = reader.readline()
            except OSError:
                break  # the client is gone (or its TLS broke)
            log.write(line.decode("latin-1").rstrip("\r\n") + "\n")
        elif step == "H":
            length = 0
            try:
                while True:
                    line = reader.readline().decode("latin-1")
                    if line in ("\r\n", "\n", ""):
                        break
                    log.write(line.rstrip("\r\n") + "\n")
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value.strip())
                body = reader.read(length) if length else b""
            except OSError:
                break
            log.write("(body %d bytes)\n" % len(body))
        elif step == "T":
            reader.close()
            c = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            c.load_cert_chain(cert[0], cert[1])
            try:
                conn = c.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                log.write("(no TLS)\n")
                reader = None
                break
            reader = conn.makefile("rb")
        elif step.startswith("W "):
            time.sleep(float(step[2:]))
        elif step == "C":
            break
    if reader is not None:
        reader.close()
    conn.close()


session = []
for step in script + ["N"]:
    if step == "N":
        if session:
            serve(session)
        session = []
    else:
        session.append(step)
log.close()
open(sys.argv[2] + ".done", "w").close()
