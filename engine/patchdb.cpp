// The patch database of a file: its block checksum pairs, its unpacking from the local patch
// archive and the update of that archive at the end of a session.
#include "engine/patchdb.h"

#include <cstring>
#include <mutex>

#include "archive/compress.h"
#include "archive/unzfile.h"
#include "archive/zipfile.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/platform/replacefile.h"

namespace {

// Serialises the reading of local patch archives by the workers of a session.
std::mutex &PatchArchiveMutex() {
  static std::mutex lock;
  return lock;
}

const BYTE kPatchDBHeader[8] = {0x01, 0x00, 0x00, 0x00, 0x29, 0x09, 0x00, 0x00};

}  // namespace

void CPatchBlockChecksum::Compute(const BYTE *bytes, unsigned int length) {
  Crc32 = patch_crc32(0, bytes, length);
  Adler32 = patch_adler32(0, bytes, length);
}

IPatchCopyItem::~IPatchCopyItem() = default;
IDBVolumeApplyHost::~IDBVolumeApplyHost() = default;

int IsUsablePatchDatabase(const char16_t *path) {
  if (path == nullptr) return 0;
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  if (file.IsFailed()) return 0;
  const int64_t length = file.length();
  if (length < 8 || length % 8 != 0) return 0;
  BYTE head[8];
  if (file.read(head, 8) != 8) return 0;
  return std::memcmp(head, kPatchDBHeader, 8) == 0 ? 1 : 0;
}

int ExtractCurrentPatchDatabase(const char16_t *localPatchArchive, const char16_t *storedName,
                                KString &path) {
  path = GenerateTempFileName();
  if (path.IsEmpty()) return 0;
  int unpacked = 0;
  if (localPatchArchive != nullptr && storedName != nullptr && *storedName != 0) {
    std::lock_guard<std::mutex> guard(PatchArchiveMutex());
    CUnzFile archive;
    if (archive.Open(localPatchArchive) == 1) {
      // The reader names its entries with '\' separators: a stored name that is a host path
      // ("/u01/...", a database on Linux) is looked for in that form.
      KString member(storedName);
      member.Replace(u'/', u'\\');
      if (archive.LocateFile(member, 0) == 0)
        unpacked = archive.SaveCurrentFileOnDisk(path, nullptr, 0) != 0 ? 1 : 0;
      archive.Close();
    }
  }
  if (unpacked != 0 && IsUsablePatchDatabase(path) != 0) return 1;
  CFileAPI::remove_file(path);
  path.Empty();
  return 0;
}

int UpdateLocalPatchArchive(const char16_t *localPatchArchive, const KStringArray &files,
                            const KStringArray &names) {
  if (localPatchArchive == nullptr || *localPatchArchive == 0) return 0;
  if (files.GetSize() == 0) return 1;
  if (files.GetSize() != names.GetSize()) return 0;
  const KString temporary = GenerateTempFileName(localPatchArchive);
  int done = 0;
  if (!temporary.IsEmpty()) {
    const int exists = IsFileExist(localPatchArchive);
    done = CZipFile::CreateZIPArchive(temporary, 1, files, names, 0, nullptr,
                                      exists != 0 ? localPatchArchive : nullptr);
    if (done != 0)
      done = custrel::platform::MoveFileOverTarget(temporary, localPatchArchive) == 0 ? 1 : 0;
  }
  if (done == 0) {
    // No stale base may remain: every file is then copied whole by the next session.
    CFileAPI::RemoveReadOnlyAttributes(localPatchArchive);
    CFileAPI::remove_file(localPatchArchive);
    if (!temporary.IsEmpty()) CFileAPI::remove_file(temporary);
  }
  return done;
}
