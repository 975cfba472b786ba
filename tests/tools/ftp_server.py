#!/usr/bin/python3
# Debian's pyftpdlib on loopback for the FTP tests: one virtual user "peer" (password "peerpass")
# whose home is ROOT, passive ports chosen by the system.
#   ftp_server.py PORT ROOT [--tls CERT KEY] [--zlib-list | --zlib-broken] [--write-limit BYTES]
#                 [--address ADDRESS] [--password PASSWORD]
# --tls requires explicit TLS (AUTH TLS) on the control and data connections. --zlib-list adds
# the compressed listing (ZLIB_LIST_SUPPORT, ZLIB_LIST: the LIST lines deflated with zlib);
# --zlib-broken answers ZLIB_LIST with bytes that do not inflate. --write-limit (without --tls)
# slows every download to about that many bytes a second. --address listens on another loopback
# address than 127.0.0.1; --password gives "peer" another password.
import sys
import zlib

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib import handlers
from pyftpdlib.servers import FTPServer

port, root = int(sys.argv[1]), sys.argv[2]
args = sys.argv[3:]
tls = None
zlib_mode = None
write_limit = 0
address = "127.0.0.1"
password = "peerpass"
while args:
    a = args.pop(0)
    if a == "--tls":
        tls = (args.pop(0), args.pop(0))
    elif a in ("--zlib-list", "--zlib-broken"):
        zlib_mode = a
    elif a == "--write-limit":
        write_limit = int(args.pop(0))
    elif a == "--address":
        address = args.pop(0)
    elif a == "--password":
        password = args.pop(0)

base = handlers.TLS_FTPHandler if tls else handlers.FTPHandler


class Handler(base):
    proto_cmds = dict(base.proto_cmds)
    if zlib_mode:
        proto_cmds["ZLIB_LIST_SUPPORT"] = dict(perm=None, auth=True, arg=False,
                                               help="Syntax: ZLIB_LIST_SUPPORT")
        proto_cmds["ZLIB_LIST"] = dict(perm="l", auth=True, arg=None,
                                       help="Syntax: ZLIB_LIST [<SP> path]")

    def ftp_ZLIB_LIST_SUPPORT(self, line):
        self.respond("200 ZLIB_LIST supported.")

    def ftp_ZLIB_LIST(self, path):
        listing = sorted(self.run_as_current_user(self.fs.listdir, path))
        text = b"".join(self.fs.format_list(path, listing))
        if zlib_mode == "--zlib-broken":
            data = b"\x78\x9c" + b"not a deflate stream" * 4
        else:
            data = zlib.compress(text)
        self.push_dtp_data(data, isproducer=False, cmd="LIST")
        return path


authorizer = DummyAuthorizer()
authorizer.add_user("peer", password, root, perm="elradfmwMT")
Handler.authorizer = authorizer
Handler.masquerade_address = None
Handler.permit_foreign_addresses = False
if tls:
    Handler.certfile = tls[0]
    Handler.keyfile = tls[1]
    Handler.tls_control_required = True
    Handler.tls_data_required = True
if write_limit and not tls:
    handlers.ThrottledDTPHandler.write_limit = write_limit
    Handler.dtp_handler = handlers.ThrottledDTPHandler
server = FTPServer((address, port), Handler)
server.serve_forever()
