// Shadow-copy snapshots of the local drives. On Windows the engine loads the product's
// shadow-copy library and calls its two entries, "CreateSnapshotForDrives" and "FreeSnapshots";
// this layer stands in for that library. Linux has no volume shadow-copy service, so the layer's
// own form is absent: it answers that snapshots cannot be taken here, and the engine takes its
// own path for that (it reads the live files). Tests put a fake provider in its place, which
// answers with snapshot folders that the test prepared.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "foundation/wintypes.h"

namespace custrel::platform {

// The provider's entries. CreateSnapshotForDrives fills *context and, when it returns non-zero,
// the result area (kSnapshotResultBytes bytes, zero-filled by the caller) with zero-terminated
// UTF-16 texts, each a drive letter, '=' and the snapshot's root folder, ended by an empty text.
// FreeSnapshots releases what it made.
using CreateSnapshotForDrivesFunc = BOOL (*)(DWORD *context, const char16_t *drives, void *result);
using FreeSnapshotsFunc = void (*)(DWORD *context);
constexpr size_t kSnapshotResultBytes = 400000;

// Whether snapshots can be taken here; *olderLibrary tells which of the product's two libraries
// would serve (the one of the older system). The absent form answers false.
bool QuerySnapshotSupport(bool *olderLibrary);
// The provider of a library path: a handle, or null with the last error (ERROR_NOT_SUPPORTED in
// the absent form).
void *LoadSnapshotProvider(const char16_t *path);
// One of the two entries by its name, to be cast to its own type; null for another name.
using SnapshotProviderEntry = void (*)();
SnapshotProviderEntry GetSnapshotProviderEntry(void *provider, const char *name);
void FreeSnapshotProvider(void *provider);

// ---- test controls ----

// A provider that answers from folders the test made: each drive letter of a request that the
// map holds (without regard to case) gets its root as the snapshot folder, written with the
// letter as the map has it.
struct FakeSnapshotProvider {
  std::map<char16_t, std::u16string> roots;
  bool fail = false;          // CreateSnapshotForDrives answers 0 and fills nothing
  bool olderLibrary = false;  // what QuerySnapshotSupport answers for *olderLibrary
  // Counted by the layer.
  int loads = 0;
  int creates = 0;
  int frees = 0;
  DWORD lastContext = 0;       // the context FreeSnapshots was given last
  std::u16string lastDrives;   // the drive text of the last CreateSnapshotForDrives
  std::u16string lastLibrary;  // the path of the last load
};
// Puts the fake in place of the absent form (null: absent again). The caller keeps it alive.
void SetFakeSnapshotProvider(FakeSnapshotProvider *fake);

}  // namespace custrel::platform
