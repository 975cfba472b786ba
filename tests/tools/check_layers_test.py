#!/usr/bin/env python3
"""The layering check on small trees of its own: a sound tree passes, each include that runs up
the floors fails its tree with the rule it breaks, and each include the floors allow passes."""
import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]

# A few headers and sources of every floor, public and internal, which include only what their
# floor may.
BASE = {
    "include/custrel_export.h": "",
    "include/foundation/wintypes.h": "#include <cstdint>\n",
    "include/foundation/securitytypes.h": '#include "foundation/wintypes.h"\n',
    "foundation/coding.h": '#include "foundation/wintypes.h"\n',
    "foundation/platform/files.h": '#include "foundation/wintypes.h"\n',
    "foundation/platform/files.cpp": '#include "foundation/platform/files.h"\n#include <unistd.h>\n',
    "foundation/platform/stores/registry.h": '#include "foundation/platform/files.h"\n',
    "foundation/platform/stores/winmsg.h": '#include "../files.h"\n',
    "include/foundation/kstring.h": '#include "custrel_export.h"\n',
    "foundation/kstring.cpp": '#include "foundation/kstring.h"\n#include "foundation/platform/files.h"\n',
    "include/foundation/fileutil.h": '#include "foundation/kstring.h"\n',
    "foundation/fileutil.cpp": '#include "foundation/fileutil.h"\n'
                               '#include "foundation/platform/stores/registry.h"\n',
    "foundation/settings_internal.h": '#include "foundation/kstring.h"\n',
    "include/archive/zipfile.h": '#include "foundation/fileutil.h"\n',
    "archive/zipfile.cpp": '#include "archive/zipfile.h"\n#include <zlib.h>\n',
    "include/net/netrecords.h": '#include "archive/zipfile.h"\n',
    "net/ssltable.h": '#include <openssl/ssl.h>\n',
    "include/media/cdrecorderpath.h": '#include "foundation/kstring.h"\n',
    "media/scsi.h": '#include "foundation/platform/files.h"\n',
    "include/engine/setrecords.h": '#include "foundation/kstring.h"\n',
    "include/engine/itemarchive.h": '#include "engine/setrecords.h"\n',
    "include/engine/dirinfo.h": '#include "storage/storageinfo.h"\n#include "net/netrecords.h"\n',
    "engine/engine_text.h": '#include "foundation/settings_internal.h"\n',
    "engine/dbtypes.h": '#include "engine/dirinfo.h"\n',
    "engine/dirinfo.cpp": '#include "engine/dbtypes.h"\n#include "storage/backupstorage.h"\n',
    "include/storage/storageinfo.h": '#include "engine/setrecords.h"\n',
    "include/storage/backupstorage.h": '#include "storage/storageinfo.h"\n',
    "include/storage/diskstorage.h": '#include "storage/backupstorage.h"\n',
    "storage/upload.h": '#include "storage/backupstorage.h"\n',
    "storage/backupstorage.cpp": '#include "storage/upload.h"\n#include "engine/itemarchive.h"\n'
                                 '#include "media/scsi.h"\n',
    "include/connectors/oracle.h": '#include "engine/dirinfo.h"\n',
    "connectors/toolentry.h": '#include "engine/dbtypes.h"\n',
    "connectors/oracle.cpp": '#include "connectors/toolentry.h"\n#include "engine/engine_text.h"\n'
                             '#include "storage/diskstorage.h"\n',
    "include/services/usedspace.h": '#include "foundation/kstring.h"\n',
    "services/usedspace.cpp": '#include "services/usedspace.h"\n#include "connectors/toolentry.h"\n',
    "include/module/module.h": '#include "engine/setrecords.h"\n',
    "module/module.cpp": '#include "module/module.h"\n#include "connectors/toolentry.h"\n'
                         '#include "services/usedspace.h"\n',
    "include/custrel.h": '#include "module/module.h"\n#include "services/usedspace.h"\n',
    "plugins/cryptomodule/cryptmodule.h": '#include "foundation/kstring.h"\n',
    "plugins/cryptomodule/keyring.cpp": '#include "plugins/cryptomodule/cryptmodule.h"\n',
    "plugins/regedit/regfile.h": '#include "foundation/platform/files.h"\n',
    "plugins/regedit/regedit.cpp": '#include "regfile.h"\n'
                                   '#include "foundation/platform/stores/registry.h"\n',
    "examples/host.cpp": '#include <custrel.h>\n#include <string>\n',
}

# One include too many: the file, the line, and the words the check's report must give.
FAULTS = [
    # a destination sees its set only through the set's host, though the set's header is public
    ("storage/upload.cpp", '#include "engine/dirinfo.h"', "only through its host"),
    # the string class stands below the rest of foundation
    ("foundation/kstring.cpp", '#include "foundation/fileutil.h"', "string class stands below"),
    # both include forms count, and a name beside the file is found there first
    ("foundation/fileutil.cpp", '#include <engine/dirinfo.h>', "foundation may not include the engine"),
    ("foundation/fileutil.cpp", '#include "engine/dirinfo.h"', "foundation may not include the engine"),
    ("foundation/fileutil.cpp", '#include <engine/nothere.h>', "foundation may not include the engine"),
    ("foundation/platform/files.cpp", '#include "stores/registry.h"',
     "operating-system units (foundation/platform/) may not include the platform's stand-in"),
    ("foundation/platform/files.cpp", '#include "foundation/kstring.h"',
     "operating-system units (foundation/platform/) may not include the string class"),
    ("foundation/platform/stores/registry.cpp", '#include "foundation/fileutil.h"',
     "stand-in stores (foundation/platform/stores/) may not include foundation"),
    ("include/foundation/wintypes.h", '#include "foundation/kstring.h"', "leaf headers may not"),
    ("foundation/coding.h", '#include "foundation/platform/files.h"', "leaf headers may not"),
    ("archive/zipfile.cpp", '#include <net/netrecords.h>', "archive may not include net"),
    ("net/ftp.cpp", '#include "media/cdrecorderpath.h"', "net may not include media"),
    ("net/ftp.cpp", '#include "storage/storageinfo.h"', "net may not include the destinations"),
    ("net/ftp.cpp", '#include "engine/dirinfo.h"', "net may not include the engine"),
    ("media/tape.cpp", '#include <net/netrecords.h>', "media may not include net"),
    ("media/tape.cpp", '#include "net/ssltable.h"', "media may not include net"),
    ("media/tape.cpp", '#include "storage/backupstorage.h"', "media may not include the destinations"),
    ("media/tape.cpp", '#include "engine/dirinfo.h"', "media may not include the engine"),
    # the upward includes that the engine once had
    ("engine/catalog.cpp", '#include "services/usedspace.h"', "the engine may not include services"),
    ("engine/runbackup.cpp", '#include "module/module.h"',
     "the engine may not include the module entry"),
    ("engine/sessionlog.cpp", '#include <module/module.h>',
     "the engine may not include the module entry"),
    ("engine/dirinfo.cpp", '#include "connectors/toolentry.h"', "database-type table"),
    ("engine/dirinfo.cpp", '#include "connectors/oracle.h"', "database-type table"),
    ("engine/dirinfo.cpp", '#include "storage/diskstorage.h"', "abstract destination"),
    ("engine/dirinfo.cpp", '#include "storage/upload.h"', "abstract destination"),
    ("storage/ftpstorage.cpp", '#include "engine/engine_text.h"', "only the public headers of the engine"),
    ("storage/media/tapestorage.cpp", '#include "engine/dbtypes.h"',
     "only the public headers of the engine"),
    ("storage/ftpstorage.cpp", '#include "connectors/oracle.h"',
     "destinations (storage/) may not include the connectors"),
    ("storage/ftpstorage.cpp", '#include <services/usedspace.h>',
     "destinations (storage/) may not include services"),
    ("connectors/mysql.cpp", '#include "storage/upload.h"',
     "only the public headers of the destinations"),
    ("connectors/mysql.cpp", '#include "services/usedspace.h"', "connectors may not include services"),
    ("services/report.cpp", '#include "module/module.h"', "services may not include the module entry"),
    ("include/foundation/fileutil.h", '#include "foundation/settings_internal.h"',
     "a public header includes only public headers"),
    ("include/engine/dirinfo.h", '#include "engine/dbtypes.h"',
     "a public header includes only public headers"),
    ("include/custrel.h", '#include "engine/dbtypes.h"', "a public header includes only public"),
    ("plugins/cryptomodule/keyring.cpp", '#include "engine/engine_text.h"', "a module of our own"),
    ("plugins/cryptomodule/keyring.cpp", '#include "foundation/platform/files.h"',
     "a module of our own"),
    ("plugins/regedit/regedit.cpp", '#include "foundation/platform/stores/winmsg.h"',
     "a module of our own"),
    ("plugins/regedit/regedit.cpp", '#include "plugins/cryptomodule/cryptmodule.h"',
     "a module of our own"),
    ("examples/host.cpp", '#include "foundation/settings_internal.h"',
     "the example host includes only public headers"),
    ("examples/host.cpp", '#include <engine/dbtypes.h>', "the example host includes only public"),
    ("examples/host.cpp", '#include <foundation/platform/files.h>',
     "the example host includes only public"),
    ("engine/dirinfo.cpp", '#include DBTYPES_HEADER', "an include the check cannot read"),
]

# Includes that the floors allow: each passes on its own.
ALLOWED = [
    ("foundation/fileutil.cpp", '#include "foundation/platform/stores/registry.h"'),
    ("foundation/platform/clock.cpp", '#include "files.h"'),
    ("net/ftp.cpp", '#include "archive/zipfile.h"'),
    ("media/tape.cpp", '#include "media/scsi.h"'),
    ("engine/dirinfo.cpp", '#include "net/ssltable.h"'),
    ("engine/dirinfo.cpp", '#include <storage/storageinfo.h>'),
    ("storage/ftpstorage.cpp", '#include "engine/itemarchive.h"'),
    ("storage/ftpstorage.cpp", '#include "net/ssltable.h"'),
    ("storage/media/tapestorage.cpp", '#include "media/scsi.h"'),
    ("storage/media/tapestorage.cpp", '#include "storage/backupstorage.h"'),
    ("connectors/oracle/oraclerestore.cpp", '#include "engine/engine_text.h"'),
    ("services/usedspace.cpp", '#include "storage/upload.h"'),
    ("module/module.cpp", '#include "storage/upload.h"'),
    ("plugins/cryptomodule/keyring.cpp", '#include <foundation/kstring.h>'),
    ("plugins/regedit/regedit.cpp", '#include "foundation/coding.h"'),
    ("plugins/hotcopy/hotcopy.cpp", '#include "foundation/platform/stores/registry.h"'),
    ("examples/host.cpp", '#include <engine/itemarchive.h>'),
    ("examples/host.cpp", '#include <zlib.h>'),
    ("tests/engine/dirinfo_test.cpp", '#include "engine/dbtypes.h"'),
]


def make_tree(root, extra=None):
    files = dict(BASE)
    if extra:
        path, line = extra
        files[path] = files.get(path, "") + line + "\n"
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="custrel_layers_") as root:
        make_tree(root)
        result = run(root)
        if result.returncode != 0:
            failures.append("a sound tree fails:\n" + result.stdout)
    for path, line, words in FAULTS:
        with tempfile.TemporaryDirectory(prefix="custrel_layers_") as root:
            make_tree(root, (path, line))
            result = run(root)
            reported = [l for l in result.stdout.splitlines() if l.startswith(path + ":")]
            if result.returncode == 0 or len(reported) != 1 or words not in reported[0]:
                failures.append(f"{path} with {line}: not reported as '{words}': {result.stdout!r}")
    for path, line in ALLOWED:
        with tempfile.TemporaryDirectory(prefix="custrel_layers_") as root:
            make_tree(root, (path, line))
            result = run(root)
            if result.returncode != 0:
                failures.append(f"{path} with {line}: refused: {result.stdout!r}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
