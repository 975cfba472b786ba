#!/usr/bin/env python3
# Reads one mail message with python's email parser and tells the mail tests what it holds.
#   read_mail.py MESSAGE OUTDIR
# Prints "name=value" lines: from, to (the addresses of the To header, one line each), subject,
# date (ISO form of the parsed Date header, with its zone), mime (1 for a multipart message) and
# attachment (each attachment's file name). The text part goes to OUTDIR/text (decoded bytes),
# each attachment's decoded bytes to OUTDIR/<file name>.
import email
import email.policy
import email.utils
import os
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.compat32)
out = sys.argv[2]
print("from=%s" % email.utils.parseaddr(msg["From"])[1])
for _, address in email.utils.getaddresses(msg.get_all("To", [])):
    print("to=%s" % address)
print("subject=%s" % msg["Subject"])
print("date=%s" % email.utils.parsedate_to_datetime(msg["Date"]).isoformat())
print("mime=%d" % (1 if msg.is_multipart() else 0))
for part in msg.walk():
    if part.is_multipart():
        continue
    name = part.get_filename()
    data = part.get_payload(decode=True)
    if name is None:
        with open(os.path.join(out, "text"), "wb") as f:
            f.write(data)
    else:
        print("attachment=%s" % name)
        with open(os.path.join(out, os.path.basename(name)), "wb") as f:
            f.write(data)
if msg.defects:
    print("defects=%s" % ",".join(type(d).__name__ for d in msg.defects))
