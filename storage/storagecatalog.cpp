// The storage catalog: its line format and its writers. The reader (CCustrelCatalogFileReader)
// takes what these write: UTF-16 little-endian without a byte-order mark, CR LF after each line,
// "VERSION 2" first, the whole text compressed as one stream.
#include <string>

#include "archive/compress.h"
#include "engine/filetobackup.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "storage/backupstorage.h"
#include "storage/storageinfo.h"

namespace {

constexpr char16_t kVersionLine[] = u"VERSION 2";

// The line and CR LF as UTF-16 little-endian bytes.
std::string LineBytes(const char16_t *line) {
  std::string bytes;
  if (line != nullptr) custrel::AppendUtf16LE(bytes, std::u16string_view(line));
  custrel::AppendUtf16LE(bytes, u"\r\n");
  return bytes;
}

int WriteLine(const CFileHandle &file, const char16_t *line) {
  if (file.IsFailed()) return 0;
  const std::string bytes = LineBytes(line);
  const int written = CFileAPI::write(file, bytes.data(), static_cast<unsigned>(bytes.size()));
  return written == static_cast<int>(bytes.size()) ? 1 : 0;
}

}  // namespace

KString CBackupStorageInfo::FormatCatalogFileLine(uint64_t modified, uint64_t length,
                                                  DWORD attributes2, DWORD attributes,
                                                  const char16_t *name, const char16_t *extra) {
  KString line;
  line.Format(u"%I64u&%I64u&%u&%u&%s", modified, length, attributes2, attributes,
              name != nullptr ? name : u"");
  if (extra != nullptr && *extra != 0) {
    line += u"<|>";
    line += extra;
  }
  return line;
}

KString CBackupStorageInfo::FormatCatalogFileLine(CFileToBackupInfo *file, const char16_t *name) {
  if (file == nullptr) return KString();
  return FormatCatalogFileLine(static_cast<uint64_t>(file->GetLastModificationTime()),
                               static_cast<uint64_t>(file->GetLength()), 0,
                               file->GetFileAttributesW(), name, nullptr);
}

int CBackupStorage::SaveCatalogFile(KStringArray &lines, const char16_t *target) {
  // The caller's array keeps the version line; a second save of it adds no second one, which
  // the reader would take for a damaged file line.
  if (lines.GetSize() == 0 || lines[0] != kVersionLine) lines.InsertAt(0, kVersionLine);
  const KString text = GenerateTempFileName();
  if (text.IsEmpty()) return 0;
  int result = 0;
  if (lines.SaveToFile(text, 0, CHARSET_UTF16) != 0) result = CompressFile(text, target, nullptr);
  RemoveFile(text);
  return result;
}

CFileHandle CBackupStorage::OpenCatalogFile(const char16_t *path) {
  CFileHandle file = CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0);
  if (file.IsFailed()) return file;
  if (WriteLine(file, kVersionLine) == 0) {
    CFileAPI::close(file);
    file.Reset();
  }
  return file;
}

int CBackupStorage::WriteCatalogFileLine(const CFileHandle &file, const KString &line) {
  return WriteLine(file, line);
}

int CBackupStorage::CloseCatalogFile(const CFileHandle &file, const char16_t *textFile,
                                     const char16_t *target) {
  CFileHandle handle = file;
  if (handle.IsOK()) CFileAPI::close(handle);
  const int result = CompressFile(textFile, target, nullptr);
  RemoveFile(textFile);
  return result;
}
