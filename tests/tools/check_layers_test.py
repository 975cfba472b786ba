#!/usr/bin/env python3
"""The layering check on small trees of its own: each rule fails its tree, a sound tree passes."""
import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]

# Files every tree has: a few headers of each floor, public and internal.
BASE = {
    "include/custrel_export.h": "",
    "include/foundation/wintypes.h": "",
    "include/foundation/securitytypes.h": '#include "foundation/wintypes.h"\n',
    "include/foundation/kstring.h": '#include "custrel_export.h"\n',
    "include/engine/dirinfo.h": '#include "foundation/kstring.h"\n',
    "include/net/netrecords.h": '#include "foundation/kstring.h"\n',
    "include/storage/storageinfo.h": '#include "engine/dirinfo.h"\n#include "net/netrecords.h"\n',
    "foundation/platform/files.h": '#include "foundation/wintypes.h"\n',
    "foundation/platform/stores/registry.h": '#include "foundation/platform/files.h"\n',
    "foundation/settings_internal.h": '#include "foundation/kstring.h"\n',
    "engine/engine_text.h": '#include "foundation/settings_internal.h"\n',
    "engine/dbtypes.h": "",
    "connectors/toolentry.h": '#include "engine/dbtypes.h"\n',
    "storage/backupstorage.cpp": '#include "storage/storageinfo.h"\n#include "engine/dirinfo.h"\n',
    "module/module.cpp": '#include "connectors/toolentry.h"\n',
    "plugins/cryptomodule/cryptmodule.h": '#include "foundation/kstring.h"\n',
    "plugins/cryptomodule/keyring.cpp": '#include "plugins/cryptomodule/cryptmodule.h"\n',
    "examples/host.cpp": '#include "engine/dirinfo.h"\n',
}

# One include too many per case, and the words the check's report must name.
CASES = [
    ("foundation/kstring.cpp", '#include "engine/dirinfo.h"', "foundation includes a higher floor"),
    ("foundation/platform/files.cpp", '#include "foundation/kstring.h"', "platform layer"),
    ("foundation/platform/files.cpp", '#include "foundation/platform/stores/registry.h"',
     "stand below the stores"),
    ("net/ftp.cpp", '#include "engine/dirinfo.h"', "net includes a higher floor"),
    ("media/recorder.cpp", '#include "engine/dirinfo.h"', "media includes a higher floor"),
    ("net/ftp.cpp", '#include "storage/storageinfo.h"', "net includes a higher floor"),
    ("storage/ftpstorage.cpp", '#include "engine/engine_text.h"', "internal header of the engine"),
    ("engine/dirinfo.cpp", '#include "connectors/toolentry.h"', "database-type table"),
    ("include/foundation/settings.h", '#include "foundation/settings_internal.h"',
     "public header"),
    ("include/foundation/wintypes.h", '#include "foundation/kstring.h"', "leaf header"),
    ("archive/zipfile.cpp", '#include "engine/dirinfo.h"', "archive includes a higher floor"),
    ("plugins/cryptomodule/keyring.cpp", '#include "engine/engine_text.h"',
     "plugins include only public headers"),
    ("examples/host.cpp", '#include "foundation/settings_internal.h"',
     "examples include only public headers"),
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
            failures.append("a sound tree fails: " + result.stdout)
    for path, line, words in CASES:
        with tempfile.TemporaryDirectory(prefix="custrel_layers_") as root:
            make_tree(root, (path, line))
            result = run(root)
            if result.returncode == 0 or words not in result.stdout or path not in result.stdout:
                failures.append(f"{path} with {line}: not reported as '{words}': {result.stdout!r}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
