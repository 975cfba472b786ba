#!/usr/bin/python3
# Fetches one file through python's ftplib with explicit TLS on the control and data
# connections, the server's certificate checked against CAFILE: the independent client for
# pyftpdlib's TLS, which refuses curl's data connections (curl starts their TLS before it sends
# the transfer command).
#   ftp_fetch.py HOST PORT USER PASSWORD CAFILE REMOTE LOCAL
import ftplib
import ssl
import sys

host, port, user, password, cafile, remote, local = sys.argv[1:8]
context = ssl.create_default_context(cafile=cafile)
ftp = ftplib.FTP_TLS(context=context, timeout=120)
ftp.connect(host, int(port))
ftp.login(user, password)
ftp.prot_p()
with open(local, "wb") as out:
    ftp.retrbinary("RETR " + remote, out.write, blocksize=65536)
ftp.quit()
