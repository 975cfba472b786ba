// Copying entries between archives, and the archive builder.
#include <cstring>
#include <new>

#include "archive/unzfile.h"
#include "archive/zipfile.h"
#include "foundation/fileapi.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/pagebuffer.h"

namespace pf = custrel::platform;

namespace {

// Builds archives from files on disk and carries entries from one archive to another.
// CreateZIPArchive writes each file into a new entry and then, if given a second archive, has
// AppendNotFoundFiles walk its entries and pass those with names not yet present to
// CopyFileFromZipToZip, which moves the stored bytes without unpacking them. Entries are opened,
// filled and closed one at a time. A failure comes back as 0, and once the archive is open it
// makes CreateZIPArchive delete the unfinished file.
constexpr DWORD kCopyBuffer = 131072;
// Files from this size on get 8-byte size fields: deflate may add a little to data that does not
// compress, so the margin keeps the compressed size below 4 GiB too.
constexpr int64_t kLargeFileSize = 0xFF000000LL;

}  // namespace

// The buffer must hold at least kCopyBuffer bytes. A return of 0 after OpenNewFileInZip has
// succeeded can leave the new entry open, which CreateZIPArchive settles with AbandonEntry.
int CZipFile::CopyFileFromZipToZip(CUnzFile &source, const unz_file_info_s &info, void *buffer,
                                   int64_t maxAge) {
  if (buffer == nullptr || source.IsOpened() == 0) return 0;
  const int largeSizes = info.version_needed == 30 || info.version_needed == 32 ? 1 : 0;
  // A maxAge of 0 turns the limit off. With 86400, an entry 90000 seconds old keeps its name and
  // time but is written without data, while one exactly 86400 seconds old is still copied whole.
  const bool agedOut = maxAge != 0 && pf::WallSeconds() - info.time > maxAge;
  unz_file_info_s copy = info;
  if (copy.uncompressed_size == 0) copy.compressed_size = 0;

  // The source's data, found as opening the entry would find it (its local header checked).
  int64_t dataOffset = 0;
  if (!agedOut) {
    DWORD localExtraSize = 0;
    // Done before the new entry is opened, so a bad local header in the source fails before this
    // archive is touched.
    if (source.ReadLocalHeader(dataOffset, localExtraSize) != 0) return 0;
  }
  zip_fileinfo fileInfo{info.time, info.internal_fa, info.external_fa};
  if (OpenNewFileInZip(info.name, &fileInfo, agedOut ? nullptr : &copy, 0, largeSizes, nullptr, 0,
                       nullptr, 0, nullptr) != 0)
    return 0;
  if (!agedOut) {
    uint64_t left = copy.compressed_size;
    int64_t position = dataOffset;
    while (left > 0) {
      const unsigned n = left < kCopyBuffer ? static_cast<unsigned>(left) : kCopyBuffer;
      if (source.m_file.seek(position, 0) != position) return 0;
      if (CFileAPI::read_full(source.m_file, buffer, n) != static_cast<int>(n)) return 0;
      if (m_file.write(buffer, n) != static_cast<int>(n)) return 0;
      position += n;
      left -= n;
    }
  }
  return CloseFileInZip(agedOut ? nullptr : &copy) == 0 ? 1 : 0;
}

// Entries already in this archive win over the source's entries of the same name, and names found
// in skip are left out too. Entries copied before a failure are not taken back here.
int CZipFile::AppendNotFoundFiles(CUnzFile &source, const CQuickStringSearcher &skip,
                                  int64_t maxAge) {
  if (source.IsOpened() == 0 || source.GoToFirstFile() != 0) return 0;
  pf::CPageBuffer buffer(kCopyBuffer);
  if (!buffer) return 0;
  const DWORD count = source.GetFilesNumber();
  for (DWORD i = 0; i < count; ++i) {
    unz_file_info_s info;
    if (source.GetCurrentFileInfo(&info) != 0) return 0;
    if (m_names.Find(info.name) == nullptr && skip.Find(info.name) == nullptr) {
      if (CopyFileFromZipToZip(source, info, buffer.data(), maxAge) == 0) return 0;
    }
    if (i + 1 < count && source.GoToNextFile() != 0) return 0;
  }
  return 1;
}

int CZipFile::CreateZIPArchive(const char16_t *path, int utf8Names, const KStringArray &files,
                               const char16_t *comment) {
  return CreateZIPArchive(path, utf8Names, files, files, 1, comment, nullptr);
}

int CZipFile::CreateZIPArchive(const char16_t *path, int utf8Names, const KStringArray &files,
                               const KStringArray &names, int namesFromPaths,
                               const char16_t *comment, const char16_t *secondArchive) {
  if (path == nullptr) return 0;
  CZipFile zip;
  if (zip.Open(path, 0, 1, utf8Names) == 0) return 0;
  pf::CPageBuffer buffer(kCopyBuffer);
  bool ok = static_cast<bool>(buffer);
  // Fewer names than files would leave entries without a name.
  if (ok && names.GetSize() < files.GetSize()) ok = false;

  for (int i = 0; ok && i < files.GetSize(); ++i) {
    const KString file = files[i];
    KString name = names[i];
    // Cuts the drive letter, colon and separator, so C:\dir\a.txt is stored as dir\a.txt.
    if (namesFromPaths != 0 && name.GetLength() >= 2 && name[1] == u':') name = name.Mid(3);
    _stat64 st;
    std::memset(&st, 0, sizeof st);
    if (CFileAPI::stat(file, &st) != 0) {
      ok = false;
      break;
    }
    CAutoCloseFileHandle in(CFileAPI::open(
        file, CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
        CFileAPI::SHARE_DENYNO, 0));
    if (in.IsFailed()) {
      ok = false;
      break;
    }
    zip_fileinfo info{st.st_mtime, 0, 0};
    // The size fields are chosen from the file's real size.
    const int largeSizes = st.st_size >= kLargeFileSize ? 1 : 0;
    if (zip.OpenNewFileInZip(name, &info, 5, largeSizes) != 0) {
      ok = false;
      break;
    }
    for (;;) {
      const int n = in.read(buffer.data(), kCopyBuffer);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      if (zip.WriteInFileInZip(buffer.data(), static_cast<unsigned>(n)) != 0) {
        ok = false;
        break;
      }
    }
    // After a failure the entry is left open for AbandonEntry below.
    if (ok && zip.CloseFileInZip(nullptr) != 0) ok = false;
  }

  if (ok && secondArchive != nullptr) {
    CUnzFile second;
    // An empty skip set and an age limit of 0 bring over the entries whose names the new archive
    // lacks, whatever their age.
    CQuickStringSearcher none(0);
    if (second.Open(secondArchive) == 0 || zip.AppendNotFoundFiles(second, none, 0) == 0)
      ok = false;
  }
  if (ok) return zip.Close(comment) == 0 ? 1 : (CFileAPI::remove_file(path), 0);

  // The unfinished entry is dropped before the archive is closed, and the file has to be closed
  // before Windows can delete it.
  zip.AbandonEntry();
  zip.Close(nullptr);
  CFileAPI::remove_file(path);
  return 0;
}
