# Shared parts of the database tool stand-ins used by the tests.
#
# Environment read by the stand-ins:
#   STANDIN_TRACE     file to which each run appends one JSON line (tool, argv, stdin, script,
#                     mode of the script file, ORACLE_SID, and of SQL*Plus its program path,
#                     ORACLE_HOME and LD_LIBRARY_PATH)
#   STANDIN_REPLIES   JSON file: {"statement": {"lines": [...], "exit": n}}
#   STANDIN_USER, STANDIN_PASSWORD   the account the database accepts
#   STANDIN_OS_AUTH   "0" refuses the operating-system login
import json
import os
import stat


def trace(record):
    path = os.environ.get("STANDIN_TRACE")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def replies():
    path = os.environ.get("STANDIN_REPLIES")
    if not path or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def file_mode(path):
    try:
        return oct(stat.S_IMODE(os.stat(path).st_mode))
    except OSError:
        return None


def account_ok(user, password):
    return (user == os.environ.get("STANDIN_USER", "") and
            password == os.environ.get("STANDIN_PASSWORD", ""))


def read_script(path):
    with open(path, "rb") as f:
        return f.read().decode("cp1252")
