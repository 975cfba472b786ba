#!/usr/bin/env python3
"""Fails when a file includes a header that its floor may not include.

Every file of the library, the modules of our own, the example host and the public headers
stands on one floor; FLOORS below says which floors each one may include (a whitelist, lowest
floor first). Both include forms count: a "..." name is looked for beside the including file and
then in include/ and the root, a <...> name in include/ and the root, as the build's include
paths do; a <...> name that is found there or names one of our folders is ours, anything else
(the C++ library, the system, zlib, OpenSSL, ...) is not checked. Tests and benchmarks may
include anything. docs/ARCHITECTURE.md has the same table.

Run: check_layers.py [ROOT]   (the tree's root; by default the one this script stands in)
"""
import os
import re
import sys

# Folders of the tree that the check reads.
SOURCE_DIRS = ["foundation", "archive", "net", "media", "engine", "storage", "connectors",
               "services", "module", "plugins", "examples", "include"]
# Headers that include nothing of ours but each other: every floor may use them.
LEAF_HEADERS = {"include/custrel_export.h", "include/foundation/wintypes.h",
                "include/foundation/regtypes.h", "include/foundation/securitytypes.h",
                "include/foundation/servicetypes.h", "include/foundation/tasktypes.h",
                "include/foundation/mapitypes.h", "include/foundation/tapetypes.h",
                "include/foundation/hosttexts.h",
                "include/foundation/aspitypes.h",
                "foundation/coding.h"}
# The string class stands at the bottom of foundation: the rest of foundation is built on it.
# KString::Split, which needs the string array, is foundation/kstring_split.cpp, one floor up.
STRING_CLASS = {"include/foundation/kstring.h", "foundation/kstring.cpp",
                "foundation/kstring_internal.h", "foundation/kformat.cpp"}
# The modules of our own that are built over the platform layer (custrel_platform); of its
# stand-in stores they use only the registry store.
PLATFORM_PLUGINS = ("plugins/regedit/", "plugins/hotcopy/", "plugins/tasklog/",
                    "plugins/mapifixture/", "plugins/ese/", "plugins/agent/")
PLATFORM_PLUGIN_STORES = {"foundation/platform/stores/registry.h"}

# Each floor: what it holds, and the floors whose headers it may include. "engine:public" and
# "storage:public" stand for those floors' public headers (include/engine/, include/storage/)
# only. The library's own floors come first, lowest first.
BELOW_ARCHIVE = ["foundation", "strings", "stores", "platform", "leaf"]
BELOW_NET = ["archive"] + BELOW_ARCHIVE
FLOORS = {
    "leaf": ("the leaf headers", ["leaf"]),
    "platform": ("the platform's operating-system units (foundation/platform/)",
                 ["platform", "leaf"]),
    "stores": ("the platform's stand-in stores (foundation/platform/stores/)",
               ["stores", "platform", "leaf"]),
    "strings": ("the string class (KString)", ["strings", "platform", "leaf"]),
    "foundation": ("foundation", BELOW_ARCHIVE),
    "archive": ("archive", BELOW_NET),
    "net": ("net", ["net"] + BELOW_NET),
    "media": ("media", ["media"] + BELOW_NET),
    # The engine calls its destinations through the abstract destination and its description,
    # and gives them its sets through their host interface, which it implements (the headers of
    # DESTINATION_INTERFACE); it includes nothing else of storage.
    "engine": ("the engine", ["engine", "net", "media", "storage:interface"] + BELOW_NET),
    "storage": ("the destinations (storage/)",
                ["storage", "engine:public", "net", "media"] + BELOW_NET),
    "connectors": ("the connectors",
                   ["connectors", "engine", "storage:public", "net", "media"] + BELOW_NET),
    "services": ("services",
                 ["services", "connectors", "storage", "engine", "net", "media"] + BELOW_NET),
    "module": ("the module entry",
               ["module", "services", "connectors", "storage", "engine", "net", "media"]
               + BELOW_NET),
    # The umbrella header gathers every public header for hosts.
    "umbrella": ("the umbrella header", ["public"]),
    # A module of our own: its own folder and public headers; see PLATFORM_PLUGINS.
    "plugin": ("a module of our own (plugins/)", ["own", "public"]),
    "examples": ("the example host (examples/)", ["public"]),
}
# A set's own header: the destinations see their set only through its host
# (include/storage/storagehost.h), though the header is public.
SET_HEADER = "include/engine/dirinfo.h"
# The headers through which the engine reaches its destinations: the abstract destination, its
# description, the destinations' host (which each set implements) and the list of a set's
# deleted archives (whose constructor from a set the engine defines).
DESTINATION_INTERFACE = {"include/storage/backupstorage.h", "include/storage/storageinfo.h",
                         "include/storage/storagehost.h", "include/storage/deletedlist.h"}

INCLUDE = re.compile(r'^\s*#\s*include\b\s*(.*)$')
INCLUDE_NAME = re.compile(r'^(?:"([^"]+)"|<([^>]+)>)')


def floor_of(path):
    """The floor of a file, by its path from the root ("include/x/..." counts as "x/...")."""
    if path in LEAF_HEADERS:
        return "leaf"
    if path == "include/custrel.h":
        return "umbrella"
    if path in STRING_CLASS:
        return "strings"
    parts = path.split("/")
    if parts[0] == "include":
        parts = parts[1:]
    if parts[:3] == ["foundation", "platform", "stores"] and len(parts) > 3:
        return "stores"
    if parts[:2] == ["foundation", "platform"] and len(parts) > 2:
        return "platform"
    if parts[0] == "plugins":
        return "plugin"
    return parts[0] if parts[0] in FLOORS else None


def own_folder(path):
    """The folder of a module of our own ("plugins/regedit/"), for its own headers."""
    parts = path.split("/")
    return "/".join(parts[:2]) + "/"


class Tree:
    def __init__(self, root):
        self.root = root

    def exists(self, path):
        return os.path.isfile(os.path.join(self.root, path))

    def resolve(self, including, name, quoted):
        """The header's path from the root, or None for a header that is not ours."""
        candidates = []
        if quoted:
            candidates.append(os.path.normpath(os.path.join(os.path.dirname(including), name)))
        candidates += ["include/" + name, name]
        for candidate in candidates:
            if not candidate.startswith("..") and self.exists(candidate):
                return candidate
        # A name of one of our folders that is not there (yet) still counts by its name.
        if name.split("/")[0] in SOURCE_DIRS and "/" in name:
            return name
        return None


def allowed(path, target):
    """Why the file at path may not include the header at target, or None when it may."""
    floor = floor_of(path)
    kind = floor_of(target)
    public = target.startswith("include/")
    if floor is None:
        return None
    if kind is None:
        return None  # not a floor of ours (for example a file of tests/)
    if path.startswith("include/") and not public:
        return "a public header includes only public headers"
    if floor == "plugin":
        # The leaf headers are headers alone: a module uses them without linking anything.
        if target.startswith(own_folder(path)) or public or kind == "leaf":
            return None
        if path.startswith(PLATFORM_PLUGINS) and (
                kind == "platform" or target in PLATFORM_PLUGIN_STORES):
            return None
        return "a module of our own includes only its own headers, public headers and leaf headers"
    if floor == "storage" and target == SET_HEADER:
        return "the destinations see their set only through its host (storage/storagehost.h)"
    description, whitelist = FLOORS[floor]
    for entry in whitelist:
        if entry == kind or entry == "public" and public:
            return None
        if entry == kind + ":public" and public:
            return None
        if entry == "storage:interface" and target in DESTINATION_INTERFACE:
            return None
    if floor == "examples":
        return "the example host includes only public headers"
    if floor == "umbrella":
        return "the umbrella header includes only public headers"
    if kind + ":public" in whitelist:
        return f"{description} includes only the public headers of {FLOORS[kind][0]}"
    if floor == "engine" and kind == "storage":
        return ("the engine reaches storage only through the abstract destination and its "
                "description")
    if floor == "strings":
        return "the string class stands below the rest of foundation"
    if floor == "engine" and kind == "connectors":
        return "the engine reaches the connectors only through the database-type table"
    return f"{description} may not include {FLOORS[kind][0]}"


def files_of(root):
    found = []
    for top in SOURCE_DIRS:
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs.sort()
            for n in sorted(names):
                if n.endswith((".h", ".hpp", ".cpp", ".cc", ".c")):
                    found.append(os.path.relpath(os.path.join(folder, n), root))
    return sorted(found)


def check(root):
    tree = Tree(root)
    faults = []
    for path in files_of(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                form = INCLUDE_NAME.match(m.group(1))
                if not form:
                    faults.append(f"{path}:{number}: {m.group(1).strip()}: an include the check "
                                  "cannot read (write the header's name in quotes or <...>)")
                    continue
                quoted = form.group(1) is not None
                name = form.group(1) if quoted else form.group(2)
                target = tree.resolve(path, name, quoted)
                if target is None:
                    continue
                why = allowed(path, target)
                if why:
                    shown = target[len("include/"):] if target.startswith("include/") else target
                    faults.append(f"{path}:{number}: {shown}: {why}")
    return faults


def main():
    default_root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else default_root)
    faults = check(root)
    for fault in faults:
        print(fault)
    sys.stdout.flush()
    if faults:
        print(f"layering: {len(faults)} include(s) run up the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
