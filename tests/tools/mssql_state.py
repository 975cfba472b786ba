# The SQL Server personality of the osql stand-in: a server whose databases are files in a state
# folder, answering the statements the engine sends and serving BACKUP/RESTORE ... VIRTUAL_DEVICE
# through the engine's device set (a Unix-domain socket, frames as in foundation/platform/vdi.h).
#
# Environment:
#   STANDIN_MSSQL_DIR   the state folder: "state.json" and the databases' files "<name>.mdf"
#                       (every byte of the name but letters and digits as "%XX")
#   CUSTREL_VDI_DIR     the device sets' folder (else XDG_RUNTIME_DIR/custrel-vdi, else the
#                       private temporary folder's "vdi")
#   STANDIN_VDI_TRANSFER  the size of each device command (default 65536)
#   STANDIN_DRIVE_<letter>  the host folder of a drive in the paths of statements (default: "/")
#
# state.json: {"databases": {"name": {"state": "ONLINE"}}, "history": [{"database": ...,
#   "type": "D" or "I", "description": ..., "finished": seconds}], "refuse_device": [names],
#   "fail_after_stream": [names], "refuse_differential": [names],
#   "restore_fail_at": {"name": n}: the n-th RESTORE from a device of the database fails}
# Every statement is appended to "journal" in the folder, one JSON string a line.
import fcntl
import json
import os
import re
import socket
import struct
import time

FRAME_CONNECT, FRAME_CONFIG, FRAME_COMMAND, FRAME_COMPLETION, FRAME_CLOSE = 1, 2, 3, 4, 5
VDC_READ, VDC_WRITE, VDC_FLUSH = 1, 2, 12
MAGIC = b"STANDIN-MSSQL-BACKUP"


def folder():
    return os.environ.get("STANDIN_MSSQL_DIR")


def encoded(name):
    out = ""
    for b in name.encode("utf-8"):
        c = chr(b)
        out += c if c.isascii() and c.isalnum() else "%%%02X" % b
    return out


def vdi_folder():
    own = os.environ.get("CUSTREL_VDI_DIR")
    if own:
        return own
    run = os.environ.get("XDG_RUNTIME_DIR")
    if run and run.startswith("/"):
        return os.path.join(run, "custrel-vdi")
    base = os.environ.get("TMPDIR", "/tmp")
    return os.path.join(base, "custrel-%d" % os.getuid(), "vdi")


def host_path(path):
    # A drive letter maps to STANDIN_DRIVE_<letter> when set; by default to the root.
    if len(path) > 2 and path[1] == ":":
        root = os.environ.get("STANDIN_DRIVE_" + path[0].upper(), "")
        path = root.rstrip("/") + path[2:]
    return path.replace("\\", "/")


class Server:
    def __init__(self, server, out):
        self.root = folder()
        self.path = os.path.join(self.root, "state.json")
        # One statement at a time changes the state (sessions of several databases run at once);
        # the lock goes with the process.
        self.lock = open(os.path.join(self.root, "state.lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        with open(self.path, encoding="utf-8") as f:
            self.state = json.load(f)
        self.state.setdefault("databases", {})
        self.state.setdefault("history", [])
        self.server = server
        self.instance = server.split("\\", 1)[1] if "\\" in server else ""
        self.out = out

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.state, f)
        os.replace(tmp, self.path)

    def journal(self, statement):
        with open(os.path.join(self.root, "journal"), "a", encoding="utf-8") as f:
            f.write(json.dumps(statement) + "\n")

    def db_file(self, name):
        return os.path.join(self.root, encoded(name) + ".mdf")

    def msg(self, number, level, text):
        self.out.append("Msg %d, Level %d, State 1, Server %s, Line 1" % (number, level, self.server))
        self.out.append(text)

    def rows(self, header, rows):
        self.out.append(header)
        self.out.append("-" * max(len(header), 10))
        self.out.extend(rows)

    # ---- statements ----
    def answer(self, statement):
        """True when this personality answered the statement."""
        self.journal(statement)
        dbs = self.state["databases"]
        if statement == "USE master\nSELECT name + '|ONLINE|STUB' FROM sysdatabases":
            self.rows("", ["%s|ONLINE|STUB" % n for n in dbs])
            return True
        if statement == "USE master\nSELECT * FROM sysdatabases":
            self.rows("name", list(dbs))
            return True
        if statement == "SELECT 'DB_NAME='+name from sysdatabases":
            self.rows("", ["DB_NAME=" + n for n in dbs])
            return True
        if statement == "SHUTDOWN":
            self.out.append("Server shut down by request from login sa.")
            return True
        m = re.fullmatch(r"USE (\[(?:[^\]]|\]\])*\])\nEXEC \[dbo\]\.\[sp_spaceused\] NULL, DEFAULT",
                         statement, re.S)
        if m:
            return self.space_used(unbracket(m.group(1)))
        m = re.fullmatch(r"USE msdb\nSELECT 'DB_NAME='\+database_name FROM backupset WHERE "
                         r"type='D' AND description=('(?:[^']|'')*')  AND backup_finish_date > "
                         r"DATEADD\(Month, -3, GETDATE\(\)\) GROUP BY database_name", statement, re.S)
        if m:
            description = unquote(m.group(1))
            since = time.time() - 90 * 86400
            names = sorted({h["database"] for h in self.state["history"]
                            if h["type"] == "D" and h["description"] == description
                            and h["finished"] > since})
            self.rows("", ["DB_NAME=" + n for n in names])
            return True
        m = re.fullmatch(r"BACKUP DATABASE (\[(?:[^\]]|\]\])*\]) TO VIRTUAL_DEVICE=('[A-Za-z0-9_]+') "
                         r"WITH (DIFFERENTIAL, )?DESCRIPTION=('(?:[^']|'')*')", statement, re.S)
        if m:
            return self.backup(unbracket(m.group(1)), unquote(m.group(2)), bool(m.group(3)),
                               unquote(m.group(4)))
        m = re.fullmatch(r"RESTORE DATABASE (\[(?:[^\]]|\]\])*\]) FROM VIRTUAL_DEVICE="
                         r"('[A-Za-z0-9_]+') WITH (NORECOVERY|RECOVERY), REPLACE", statement, re.S)
        if m:
            return self.restore(unbracket(m.group(1)), unquote(m.group(2)),
                                m.group(3) == "RECOVERY")
        m = re.fullmatch(r"RESTORE DATABASE (\[(?:[^\]]|\]\])*\]) WITH RECOVERY", statement, re.S)
        if m:
            return self.recover(unbracket(m.group(1)))
        m = re.fullmatch(r"RESTORE DATABASE master FROM DISK = ('(?:[^']|'')*') WITH REPLACE",
                         statement, re.S)
        if m:
            return self.restore_master(host_path(unquote(m.group(1))))
        return False

    def space_used(self, name):
        if name not in self.state["databases"]:
            self.msg(911, 16, "Database '%s' does not exist. Make sure that the name is entered "
                     "correctly." % name)
            return True
        size = os.path.getsize(self.db_file(name))
        kb = (size + 1023) // 1024
        self.rows("database_name   database_size   unallocated space",
                  ["%-15s %.2f MB         0.00 MB" % (name, size / 1048576.0)])
        self.out.append("")
        self.rows("reserved           data               index_size         unused",
                  ["%d KB            %d KB            0 KB               0 KB" % (kb, kb)])
        return True

    def abnormal(self, verb):
        self.msg(3013, 16, "%s DATABASE is terminating abnormally." % verb)

    def backup(self, name, device, differential, description):
        if name not in self.state["databases"]:
            self.msg(911, 16, "Database '%s' does not exist." % name)
            self.abnormal("BACKUP")
            return True
        if differential and (name in self.state.get("refuse_differential", []) or
                             not any(h["database"] == name and h["type"] == "D"
                                     for h in self.state["history"])):
            self.msg(3035, 16, "Cannot perform a differential backup for database \"%s\", because "
                     "a current database backup does not exist." % name)
            self.abnormal("BACKUP")
            return True
        with open(self.db_file(name), "rb") as f:
            data = f.read()
        stream = b"%s %s %d\n" % (MAGIC, b"I" if differential else b"D", len(data)) + data
        device_ok = self.serve(device, lambda sock, transfer: write_stream(sock, transfer, stream))
        if device_ok is not True:
            self.msg(3202, 16, "Write on \"%s\" failed: %s" % (device, device_ok))
            self.abnormal("BACKUP")
            return True
        if name in self.state.get("fail_after_stream", []):
            self.msg(3041, 16, "BACKUP failed to complete the command BACKUP DATABASE %s." % name)
            self.abnormal("BACKUP")
            return True
        pages = (len(stream) + 8191) // 8192
        self.out.append("Processed %d pages for database '%s', file '%s' on file 1." %
                        (pages, name, name))
        self.out.append("BACKUP DATABASE%s successfully processed %d pages in 0.100 seconds "
                        "(1.000 MB/sec)." % (" WITH DIFFERENTIAL" if differential else "", pages))
        self.state["history"].append({"database": name, "type": "I" if differential else "D",
                                      "description": description, "finished": time.time()})
        self.save()
        return True

    def apply_stream(self, name, stream, recovery):
        """None when the stream was applied, else the reason."""
        head, _, data = stream.partition(b"\n")
        parts = head.split(b" ")
        if len(parts) != 3 or parts[0] != MAGIC or parts[1] not in (b"D", b"I") or \
                int(parts[2]) != len(data):
            return "The media family on device is incorrectly formed."
        db = self.state["databases"].get(name)
        if parts[1] == b"I" and (db is None or db.get("state") != "RESTORING"):
            return ("The log or differential backup cannot be restored because no files are ready "
                    "to rollforward.")
        with open(self.db_file(name), "wb") as f:
            f.write(data)
        self.state["databases"][name] = {"state": "ONLINE" if recovery else "RESTORING"}
        self.save()
        return None

    def restore(self, name, device, recovery):
        if name in self.state.get("refuse_device", []):
            self.msg(3201, 16, "Cannot open backup device '%s'. Operating system error 0x80070002"
                     "(The system cannot find the file specified.)." % device)
            self.abnormal("RESTORE")
            return True
        received = bytearray()
        result = self.serve(device, lambda sock, transfer: read_stream(sock, transfer, received))
        counts = self.state.setdefault("restore_count", {})
        counts[name] = counts.get(name, 0) + 1
        self.save()
        if result is True and self.state.get("restore_fail_at", {}).get(name) == counts[name]:
            result = "The media family on device '%s' is incorrectly formed." % device
        reason = result if result is not True else self.apply_stream(name, bytes(received),
                                                                     recovery)
        if reason is not None:
            self.msg(3241, 16, reason)
            self.abnormal("RESTORE")
            return True
        pages = (len(received) + 8191) // 8192
        self.out.append("Processed %d pages for database '%s', file '%s' on file 1." %
                        (pages, name, name))
        self.out.append("RESTORE DATABASE successfully processed %d pages in 0.100 seconds "
                        "(1.000 MB/sec)." % pages)
        return True

    def recover(self, name):
        db = self.state["databases"].get(name)
        if db is None or db.get("state") != "RESTORING":
            self.msg(3117, 16, "The log or differential backup cannot be restored because no files "
                     "are ready to rollforward.")
            self.abnormal("RESTORE")
            return True
        db["state"] = "ONLINE"
        self.save()
        self.out.append("RESTORE DATABASE successfully processed 0 pages in 0.010 seconds "
                        "(0.000 MB/sec).")
        return True

    def restore_master(self, path):
        try:
            with open(path, "rb") as f:
                stream = f.read()
        except OSError:
            self.msg(3201, 16, "Cannot open backup device '%s'." % path)
            self.abnormal("RESTORE")
            return True
        reason = self.apply_stream("master", stream, True)
        if reason is not None:
            self.msg(3241, 16, reason)
            self.abnormal("RESTORE")
            return True
        self.out.append("RESTORE DATABASE successfully processed %d pages in 0.100 seconds "
                        "(1.000 MB/sec)." % ((len(stream) + 8191) // 8192))
        return True

    # ---- the device ----
    def serve(self, device, exchange):
        """Connects to the engine's device set and runs the exchange; True, or the reason."""
        path = os.path.join(vdi_folder(), encoded(self.instance or "MSSQLSERVER") + "." + device)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.time() + 10
        while True:
            try:
                sock.connect(path)
                break
            except OSError:
                if time.time() > deadline:
                    return "995(The device set does not exist.)"
                time.sleep(0.05)
        try:
            transfer = int(os.environ.get("STANDIN_VDI_TRANSFER", "65536"))
            config = [1, 0, 0, 0, 0, 0, 0, 65536, 1, transfer, 0]
            sock.sendall(struct.pack("<II", FRAME_CONNECT, 44) + struct.pack("<11I", *config))
            kind, length = struct.unpack("<II", recv_all(sock, 8))
            if kind != FRAME_CONFIG or length != 44:
                return "995(The device set answered wrongly.)"
            given = struct.unpack("<11I", recv_all(sock, 44))
            result = exchange(sock, min(transfer, given[9]) or transfer)
            if result is True:
                sock.sendall(struct.pack("<II", FRAME_CLOSE, 0))
            return result
        except (OSError, ConnectionError) as error:
            return "995(%s)" % error
        finally:
            sock.close()


def recv_all(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the device set went away")
        data.extend(chunk)
    return bytes(data)


def command(sock, code, size, data=b""):
    sock.sendall(struct.pack("<IIIIQ", FRAME_COMMAND, 16 + len(data), code, size, 0) + data)
    kind, length = struct.unpack("<II", recv_all(sock, 8))
    if kind != FRAME_COMPLETION or length < 16:
        raise ConnectionError("not a completion")
    completion, transferred, _ = struct.unpack("<IIQ", recv_all(sock, 16))
    payload = recv_all(sock, length - 16) if length > 16 else b""
    return completion, transferred, payload


def write_stream(sock, transfer, stream):
    view = memoryview(stream)
    for at in range(0, len(stream), transfer):
        piece = bytes(view[at:at + transfer])
        completion, _, _ = command(sock, VDC_WRITE, len(piece), piece)
        if completion != 0:
            return "%d(failure reported by the device)" % completion
    completion, _, _ = command(sock, VDC_FLUSH, 0)
    return True if completion == 0 else "%d(flush failed)" % completion


def read_stream(sock, transfer, received):
    while True:
        completion, transferred, payload = command(sock, VDC_READ, transfer)
        received.extend(payload[:transferred])
        if completion == 38:
            return True
        if completion != 0:
            return "%d(failure reported by the device)" % completion


def unbracket(text):
    return text[1:-1].replace("]]", "]")


def unquote(text):
    return text[1:-1].replace("''", "'")
