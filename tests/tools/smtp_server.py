#!/usr/bin/python3
# An SMTP server on loopback for the mail tests, made of Debian's aiosmtpd. Each message it
# accepts is written into the folder as <n>.eml (the DATA content as received, dot-stuffing
# removed) and <n>.json (envelope sender and recipients, whether the session was TLS and who
# logged on). Every AUTH attempt is added to auth.log.
#   smtp_server.py PORT FOLDER [--starttls CERT KEY] [--smtps CERT KEY] [--auth USER:PASSWORD]
#                  [--plain-auth] [--require-tls]
# --plain-auth lets the server take AUTH without TLS; --require-tls refuses mail before STARTTLS.
import asyncio
import json
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, SMTP

args = sys.argv[1:]
port = int(args.pop(0))
folder = args.pop(0)
starttls = smtps = auth = None
plain_auth = require_tls = False
while args:
    a = args.pop(0)
    if a == "--starttls":
        starttls = (args.pop(0), args.pop(0))
    elif a == "--smtps":
        smtps = (args.pop(0), args.pop(0))
    elif a == "--auth":
        auth = args.pop(0).split(":", 1)
    elif a == "--plain-auth":
        plain_auth = True
    elif a == "--require-tls":
        require_tls = True


def context(pair):
    c = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    c.load_cert_chain(pair[0], pair[1])
    return c


count = [0]
lock = threading.Lock()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        with lock:
            count[0] += 1
            n = count[0]
        base = os.path.join(folder, str(n))
        record = {
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "tls": session.ssl is not None,
            "login": session.auth_data if session.authenticated else None,
        }
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".json", "w") as f:
            json.dump(record, f)
        os.rename(base + ".eml.part", base + ".eml")
        return "250 OK"


def authenticator(server, session, envelope, mechanism, data):
    ok = auth is not None and data.login.decode() == auth[0] and data.password.decode() == auth[1]
    with open(os.path.join(folder, "auth.log"), "a") as f:
        f.write("%s %s %s\n" % (mechanism, data.login.decode(), "ok" if ok else "refused"))
    if not ok:
        return AuthResult(success=False, handled=False)  # the server answers 535
    return AuthResult(success=True, auth_data=data.login.decode())


class Server(Controller):
    def factory(self):
        kwargs = {"hostname": "mail.test", "auth_require_tls": not plain_auth,
                  "require_starttls": require_tls}
        if starttls:
            kwargs["tls_context"] = context(starttls)
        if auth:
            kwargs["authenticator"] = authenticator
        return SMTP(self.handler, **kwargs)


controller = Server(Handler(), hostname="127.0.0.1", port=port,
                    ssl_context=context(smtps) if smtps else None)
controller.start()
# Ends at once on SIGTERM: a stop would wait for connections that a test left hanging.
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
threading.Event().wait()
