#!/usr/bin/env python3
"""A MySQL server that asks its clients for a file: it shows what LOCAL INFILE gives away.

Usage: mysql_infile_server.py FOLDER FILE

Listens on a free loopback port, which it writes to FOLDER/port once it listens. Every client
is greeted and accepted whatever its password; its first statement is answered with OK, its
second with a LOAD DATA LOCAL request for FILE (and OK once the client sent what it sends),
every later one with OK. For each connection it
appends one line to FOLDER/report once it ends: "<number> local=<0|1> sent=<bytes of FILE the
client sent>", numbered in the order the connections came, where
local says whether the client offered LOCAL INFILE in its handshake (CLIENT_LOCAL_FILES).
Written from the client/server protocol as MariaDB documents it.
"""
import os
import socket
import struct
import sys
import threading

CLIENT_LONG_PASSWORD = 0x1
CLIENT_LONG_FLAG = 0x4
CLIENT_CONNECT_WITH_DB = 0x8
CLIENT_LOCAL_FILES = 0x80
CLIENT_PROTOCOL_41 = 0x200
CLIENT_TRANSACTIONS = 0x2000
CLIENT_SECURE_CONNECTION = 0x8000
CLIENT_MULTI_STATEMENTS = 0x10000
CLIENT_MULTI_RESULTS = 0x20000
CLIENT_PLUGIN_AUTH = 0x80000
CAPABILITIES = (CLIENT_LONG_PASSWORD | CLIENT_LONG_FLAG | CLIENT_CONNECT_WITH_DB |
                CLIENT_LOCAL_FILES | CLIENT_PROTOCOL_41 | CLIENT_TRANSACTIONS |
                CLIENT_SECURE_CONNECTION | CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS |
                CLIENT_PLUGIN_AUTH)
OK = b"\x00\x00\x00\x02\x00\x00\x00"


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        piece = conn.recv(count - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def read_packet(conn):
    header = read_exact(conn, 4)
    length = header[0] | header[1] << 8 | header[2] << 16
    return header[3], read_exact(conn, length)


def send_packet(conn, sequence, payload):
    conn.sendall(struct.pack("<I", len(payload))[:3] + bytes([sequence & 0xFF]) + payload)


def serve(conn, number, wanted, report, lock):
    local = 0
    sent = 0
    try:
        scramble = b"abcdefghijklmnopqrst"
        greeting = (b"\x0a" + b"5.5.5-10.11.0-MariaDB-infile\x00" + struct.pack("<I", number) +
                    scramble[:8] + b"\x00" + struct.pack("<H", CAPABILITIES & 0xFFFF) +
                    b"\x2d" + struct.pack("<H", 2) + struct.pack("<H", CAPABILITIES >> 16) +
                    bytes([len(scramble) + 1]) + b"\x00" * 10 + scramble[8:] + b"\x00" +
                    b"mysql_native_password\x00")
        send_packet(conn, 0, greeting)
        sequence, response = read_packet(conn)
        capabilities = struct.unpack_from("<I", response, 0)[0]
        local = 1 if capabilities & CLIENT_LOCAL_FILES else 0
        send_packet(conn, sequence + 1, OK)
        statements = 0
        while True:
            sequence, command = read_packet(conn)
            if not command or command[0] == 0x01:  # COM_QUIT
                break
            if command[0] != 0x03:  # anything but COM_QUERY
                send_packet(conn, sequence + 1, OK)
                continue
            statements += 1
            if statements != 2:
                send_packet(conn, sequence + 1, OK)
                continue
            send_packet(conn, sequence + 1, b"\xfb" + wanted.encode())
            # The client sends the file in packets and ends with an empty one.
            while True:
                sequence, data = read_packet(conn)
                if not data:
                    break
                sent += len(data)
            # As a server does after a file: the rows it took (none here).
            send_packet(conn, sequence + 1, OK)
    except (EOFError, OSError):
        pass
    finally:
        conn.close()
        with lock:
            with open(report, "a") as out:
                out.write("%d local=%d sent=%d\n" % (number, local, sent))


def main(argv):
    folder, wanted = argv[1], argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    lock = threading.Lock()
    report = os.path.join(folder, "report")
    with open(os.path.join(folder, "port.tmp"), "w") as out:
        out.write(str(listener.getsockname()[1]))
    os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        threading.Thread(target=serve, args=(conn, number, wanted, report, lock),
                         daemon=True).start()


if __name__ == "__main__":
    main(sys.argv)
