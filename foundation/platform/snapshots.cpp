/*
 * Answers snapshot requests from the FakeSnapshotProvider that a test has set, and reports no
 * support while none is set. A caller loads a provider handle, asks it for the two entries by name
 * and calls them through their own types; both work on the same g_fake. Its answers and counters
 * are read and written under g_mutex, so calls from several threads don't mix. The handle carries
 * no state: after SetFakeSnapshotProvider(nullptr) an entry obtained earlier still runs, but
 * FakeCreate returns FALSE and FakeFree does nothing.
 */
#include "foundation/platform/snapshots.h"

#include <cstring>
#include <mutex>

#include "foundation/platform/lasterror.h"

namespace custrel::platform {

namespace {

std::mutex g_mutex;
FakeSnapshotProvider *g_fake = nullptr;
// The handle of the fake's library: any non-null value that is no pointer of ours to follow.
char g_fakeLibrary;

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

BOOL FakeCreate(DWORD *context, const char16_t *drives, void *result) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_fake == nullptr || context == nullptr || result == nullptr) return FALSE;
  // Counted before the fail test, so a refused request also shows in creates and lastDrives. The
  // first request gets context 0x5EC1.
  ++g_fake->creates;
  g_fake->lastDrives = drives != nullptr ? drives : u"";
  if (g_fake->fail) return FALSE;
  *context = 0x5EC0u + DWORD(g_fake->creates);
  auto *out = static_cast<char16_t *>(result);
  const size_t room = kSnapshotResultBytes / sizeof(char16_t) - 1;  // the final empty text
  size_t at = 0;
  // Takes each character as a possible drive letter; one that no root matches adds nothing. For
  // "c" and a root C, the text begins "C=", as the map writes it.
  for (const char16_t *d = drives; d != nullptr && *d != 0; ++d) {
    for (const auto &entry : g_fake->roots) {
      if (Upper(entry.first) != Upper(*d)) continue;
      std::u16string text = std::u16string(1, entry.first) + u"=" + entry.second;
      // Ends the list before a text that would not fit with its terminator.
      if (at + text.size() + 1 > room) return TRUE;
      std::memcpy(out + at, text.data(), text.size() * sizeof(char16_t));
      at += text.size() + 1;  // the area is zero-filled: the terminator is there
    }
  }
  return TRUE;
}

void FakeFree(DWORD *context) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_fake == nullptr) return;
  ++g_fake->frees;
  g_fake->lastContext = context != nullptr ? *context : 0;
  if (context != nullptr) *context = 0;
}

}  // namespace

bool QuerySnapshotSupport(bool *olderLibrary) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (olderLibrary != nullptr) *olderLibrary = g_fake != nullptr && g_fake->olderLibrary;
  return g_fake != nullptr;
}

void *LoadSnapshotProvider(const char16_t *path) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_fake == nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  ++g_fake->loads;
  g_fake->lastLibrary = path != nullptr ? path : u"";
  return &g_fakeLibrary;
}

SnapshotProviderEntry GetSnapshotProviderEntry(void *provider, const char *name) {
  if (provider != &g_fakeLibrary || name == nullptr) return nullptr;
  if (std::strcmp(name, "CreateSnapshotForDrives") == 0)
    return reinterpret_cast<SnapshotProviderEntry>(
        static_cast<CreateSnapshotForDrivesFunc>(&FakeCreate));
  if (std::strcmp(name, "FreeSnapshots") == 0)
    return reinterpret_cast<SnapshotProviderEntry>(static_cast<FreeSnapshotsFunc>(&FakeFree));
  return nullptr;
}

void FreeSnapshotProvider(void *) {}

void SetFakeSnapshotProvider(FakeSnapshotProvider *fake) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_fake = fake;
}

}  // namespace custrel::platform
