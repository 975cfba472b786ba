#!/usr/bin/env python3
"""Fails when a file includes a header of a floor above its own.

The floors, lowest first: the platform layer (foundation/platform/, its operating-system units
below the stand-in stores of foundation/platform/stores/), foundation, archive, the network and
media clients (net/, media/), the set engine (engine/) with its destinations (storage/, which see
only the engine's public headers), the connectors, services and the module entry. Public headers
(include/) reach only public headers. See docs/ARCHITECTURE.md.
"""
import os
import re
import sys

DEFAULT_ROOT = os.path.join(os.path.dirname(__file__), "..")
ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else DEFAULT_ROOT)
SOURCE_DIRS = ["module", "foundation", "archive", "engine", "connectors", "net", "storage", "media",
               "services", "plugins", "examples"]
ABOVE_FOUNDATION = ["archive", "engine", "storage", "net", "media", "connectors", "services",
                    "module", "plugins", "examples"]
# Headers that include nothing of ours but each other: the platform layer may use them.
LEAF_HEADERS = {"custrel_export.h", "foundation/wintypes.h", "foundation/regtypes.h",
                "foundation/securitytypes.h", "foundation/servicetypes.h", "foundation/coding.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def floor_of(rel):
    """The folder of a file, "include/x" counted as "x"; "platform" and "stores" for the layer."""
    parts = rel.split("/")
    if parts[0] == "include":
        parts = parts[1:]
    if len(parts) > 3 and parts[:3] == ["foundation", "platform", "stores"]:
        return "stores"
    if len(parts) > 2 and parts[0] == "foundation" and parts[1] == "platform":
        return "platform"
    return parts[0] if len(parts) > 1 else ""


def is_public(name):
    return os.path.isfile(os.path.join(ROOT, "include", name))


def forbidden(rel, name):
    """Why the file may not include the header, or None."""
    floor = floor_of(rel)
    target = name.split("/")[0] if "/" in name else ""
    if rel.startswith("include/") and not is_public(name):
        return "a public header includes a header outside include/"
    if name in LEAF_HEADERS:
        return None
    if floor in ("platform", "stores"):
        if not name.startswith("foundation/platform/"):
            return "the platform layer includes only its own and leaf headers"
        if floor == "platform" and name.startswith("foundation/platform/stores/"):
            return "the operating-system units stand below the stores"
    elif floor == "foundation" and target in ABOVE_FOUNDATION:
        return "foundation includes a higher floor"
    elif floor == "archive" and target in ABOVE_FOUNDATION and target != "archive":
        return "archive includes a higher floor"
    elif floor in ("net", "media") and target in ("engine", "connectors", "services", "module"):
        return floor + " includes a higher floor"
    elif floor == "net" and target in ("storage", "media"):
        return "net includes a higher floor"
    elif floor == "storage" and target == "engine" and not is_public(name):
        return "storage includes an internal header of the engine"
    elif floor == "engine" and target == "connectors":
        return "the engine reaches connectors only through the database-type table"
    elif (rel.startswith(("plugins/regedit/", "plugins/hotcopy/"))
          and (name.startswith("foundation/platform/") or name in LEAF_HEADERS)
          and not name.startswith("foundation/platform/stores/")
          or name == "foundation/platform/stores/registry.h"
          and rel.startswith(("plugins/regedit/", "plugins/hotcopy/"))):
        # The registry editor and the copy driver work over the platform's registry store itself.
        return None
    elif floor in ("plugins", "examples") and target != floor and not is_public(name):
        return floor + " include only public headers and their own"
    return None


def resolve(rel, name):
    """A name beside the including file is taken there; any other through the include folders."""
    path = os.path.normpath(os.path.join(os.path.dirname(rel), name))
    if os.path.isfile(os.path.join(ROOT, path)) and os.path.dirname(path) != os.path.dirname(name):
        return path[len("include/"):] if path.startswith("include/") else path
    return name


def main():
    faults = []
    files = []
    for top in SOURCE_DIRS + ["include"]:
        for folder, _, names in os.walk(os.path.join(ROOT, top)):
            for n in names:
                if n.endswith((".h", ".cpp", ".c")):
                    files.append(os.path.relpath(os.path.join(folder, n), ROOT))
    for rel in sorted(files):
        with open(os.path.join(ROOT, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = resolve(rel, m.group(1))
                short = rel[len("include/"):] if rel.startswith("include/") else rel
                if short in LEAF_HEADERS and name not in LEAF_HEADERS:
                    faults.append(f"{rel}:{number}: {name}: a leaf header includes only leaf headers")
                    continue
                why = forbidden(rel, name)
                if why:
                    faults.append(f"{rel}:{number}: {name}: {why}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"layering: {len(faults)} include(s) run up the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
