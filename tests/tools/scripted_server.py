#!/usr/bin/python3
# A line server on loopback that plays a script against one client after another: the POP3
# fake of the mail tests, the SMTP servers that misbehave, the HTTP replies of the S3 tests, and the FTP servers of the FTP
# client's dialogue (proxies, odd replies, hostile servers, data connections). Every line
# received is appended to the log (the file "<script>.log"); "<script>.ready" appears once it
# listens, "<script>.done" when the whole script was played.
#   scripted_server.py PORT SCRIPT [CERT KEY]
# Script lines:  "S text" sends text and CR LF ("{P1},{P2}" stand for the data listener's port);
# "X text" sends text and CR LF in one send, each "\r\n" written in it standing for CR LF
# (several lines in one segment);  "R" reads one line (a PORT command's address is kept for
# "O");  "H" reads an HTTP request head up to its empty line (each line logged) and the body that
# its Content-Length announces (logged as "(body N bytes)");  "T" switches to TLS as the server (with CERT and KEY; a failed handshake ends the
# session and logs "(no TLS)");  "W seconds" stays silent;  "C" closes the connection;  "N" waits
# for the next client;  "E text" sends "text" lines, one every 10 ms, until the client goes.
# Data connections: "L" opens a listener on a free loopback port; "D text" accepts a connection
# there, sends text ("\r\n" for CR LF) and closes it; "U" accepts one and logs "(data N bytes)"
# once the client closed it; "O addr text" connects from addr to the PORT address, sends text
# and closes.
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


def unescape(text):
    return text.replace("\\r\\n", "\r\n").encode("latin-1")


def data_step(step, data_listener, port_target):
    """The data connection steps D, U and O."""
    if step.startswith("O "):
        addr, text = (step[2:].split(" ", 1) + [""])[:2]
        d = socket.socket()
        d.bind((addr, 0))
        try:
            d.connect(port_target)
            d.sendall(unescape(text))
            time.sleep(0.2)
        except OSError:
            log.write("(refused from %s)\n" % addr)
        d.close()
        return
    try:
        d, _ = data_listener.accept()
    except OSError:
        log.write("(no data connection)\n")
        return
    if step == "U":
        total = 0
        while True:
            b = d.recv(65536)
            if not b:
                break
            total += len(b)
        log.write("(data %d bytes)\n" % total)
    else:
        d.sendall(unescape(step[2:]))
    d.close()


def serve(steps):
    conn, _ = listener.accept()
    reader = conn.makefile("rb")
    data_listener = None
    port_target = None
    for step in steps:
        if step.startswith("S ") or step.startswith("X "):
            text = step[2:].replace("\\r\\n", "\r\n") if step[0] == "X" else step[2:]
            if data_listener is not None:
                p = data_listener.getsockname()[1]
                text = text.replace("{P1}", str(p // 256)).replace("{P2}", str(p % 256))
            try:
                conn.sendall(text.encode("latin-1") + b"\r\n")
            except OSError:
                break  # the client is gone
        elif step == "R":
            try:
                line = reader.readline()
            except OSError:
                break  # the client is gone (or its TLS broke)
            line = line.decode("latin-1").rstrip("\r\n")
            log.write(line + "\n")
            if line.upper().startswith("PORT "):
                n = [int(x) for x in line[5:].split(",")]
                port_target = (".".join(map(str, n[:4])), n[4] * 256 + n[5])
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
        elif step == "L":
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            data_listener.settimeout(20)
        elif step.startswith("D ") or step == "U" or step.startswith("O "):
            data_step(step, data_listener, port_target)
        elif step.startswith("E "):
            try:
                while True:
                    conn.sendall(step[2:].encode("latin-1") + b"\r\n")
                    time.sleep(0.01)
            except OSError:
                break  # the client is gone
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
    if data_listener is not None:
        data_listener.close()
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
