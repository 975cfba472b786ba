#include "engine/fileintegrity.h"

#include <memory>
#include <string>

#include "archive/compress.h"
#include "archive/md5.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/recordfiles.h"
#include "foundation/replacementfile.h"
#include "foundation/strconv.h"

namespace pf = custrel::platform;

namespace {

constexpr unsigned kChunkSize = 1 << 20;  // bytes per read of a file whose checksums are taken

// The lines as KStringArray::SaveToFile writes them, each followed by "\r\n" in the charset;
// the list takes the old one's place only once it is whole, so that a failed write leaves the
// earlier list as it was. 0 when a line cannot be held in the charset or the list cannot be
// written.
int WriteList(const KStringArray &lines, const char16_t *path, CStringCharSetMode mode) {
  std::string bytes;
  for (int i = 0; i < lines.GetSize(); ++i) {
    const KString &line = lines.GetData()[i];
    if (mode == CHARSET_UTF16) {
      for (int k = 0; k < line.GetLength(); ++k) {
        bytes.push_back(static_cast<char>(line[k] & 0xFF));
        bytes.push_back(static_cast<char>(line[k] >> 8));
      }
      bytes.append("\r\0\n\0", 4);
    } else if (mode == CHARSET_ANSI || mode == CHARSET_UTF8) {
      // A name the charset cannot hold would come back as another name, and its file would be
      // reported as changed at every check: such a list is not written.
      const unsigned codePage = mode == CHARSET_UTF8 ? 65001 : 0;
      const CImmutableANSIString text(line, codePage);
      if (KString::GetStringFromANSI(text.GetData(), codePage) != line) return 0;
      bytes.append(text.GetData(), static_cast<size_t>(text.GetLength()));
      bytes.append("\r\n");
    } else {
      return 0;
    }
  }
  CReplacementFile file;
  return file.Open(path) &&
                 (bytes.empty() || file.Write(reinterpret_cast<const BYTE *>(bytes.data()),
                                              static_cast<unsigned>(bytes.size()))) &&
                 file.Commit()
             ? 1
             : 0;
}

}  // namespace

int CFileIntegrityGenerator::Generate(const char16_t *path, KString &crc, KString &md5) {
  CFileHandle file = CFileAPI::open_rb(path);
  if (!file.IsOK()) return 0;
  pf::CPageBuffer chunk(kChunkSize);
  if (!chunk) {
    CFileAPI::close(file);
    return 0;
  }
  DWORD sum = 0;
  md5_state_t state;
  md5_init(&state);
  int n;
  while ((n = CFileAPI::read(file, chunk.data(), kChunkSize)) > 0) {
    sum = patch_crc32(sum, chunk.data(), static_cast<unsigned>(n));
    md5_append(&state, chunk.data(), n);
  }
  CFileAPI::close(file);
  // A read error is no end of the file: the texts of the bytes read so far would pass for the
  // file's.
  if (n < 0) return 0;
  unsigned char digest[16];
  md5_finish(&state, digest);
  crc.Format(u"%08X", sum);
  for (unsigned char b : digest) {
    KString digit;
    digit.Format(u"%02X", static_cast<unsigned>(b));
    md5 += digit;
  }
  return 1;
}

int CFileIntegrityGenerator::Generate(const char16_t *folder, const char16_t *listPath,
                                      CStringCharSetMode mode, CCallback &callback) {
  KStringArray files;
  if (!GetDirectoryListing(folder, static_cast<const char16_t *>(nullptr), files,
                           CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FULL_PATH)) {
    callback.OnFolderError(folder);
    return 0;
  }
  KStringArray lines;
  for (int i = 0; i < files.GetSize(); ++i) {
    // A symbolic link to a folder is listed among the files, but it is no file of this folder.
    _stat64 st;
    if (CFileAPI::stat(files[i], &st) == 0 && (st.st_mode & 0x4000) != 0) continue;
    KString crc, md5;
    if (!Generate(files[i], crc, md5)) {
      callback.OnFileError(files[i]);
      return 0;
    }
    KString line;
    line.Format(u"%s&%s&%s", GetShortFileName(files[i]), crc, md5);
    lines.Add(line);
  }
  if (!WriteList(lines, listPath, mode)) {
    callback.OnListWriteError(listPath);
    return 0;
  }
  return 1;
}

int CFileIntegrityChecker::CheckFile(const char16_t *path, const char16_t *crc,
                                     const char16_t *md5) {
  KString fileCrc, fileMd5;
  if (!CFileIntegrityGenerator::Generate(path, fileCrc, fileMd5)) return 0;
  return fileCrc == crc && fileMd5 == md5 ? 1 : 0;
}

int CFileIntegrityChecker::Check(const char16_t *listPath, CStringCharSetMode mode,
                                 CCallback &callback) {
  CDBParser parser(listPath, mode);
  if (!parser.Parse(PARSE_LINES)) {
    callback.OnListReadError(listPath);
    return 0;
  }
  const KString list(listPath);
  const KString folder = GetFileFolder(list);
  const KString listName = GetShortFileName(list);
  int intact = 1;
  KStringArray fields;
  while (parser.GetNextLine(fields) == 1) {
    const int count = fields.GetSize();
    if (count < 3) {
      callback.OnBadLine(1);
      intact = 0;
      continue;
    }
    KString name = fields[0];
    for (int i = 1; i < count - 2; ++i) {
      name += u'&';
      name += fields[i];
    }
    // The list names files directly in its folder: a name with a folder part, a drive or a
    // way up would have another file confirmed in its place.
    if (IsPlainFileName(name) == 0) {
      callback.OnBadLine(1);
      intact = 0;
      continue;
    }
    if (CompareStringsNoCase(name, listName) == 0) continue;
    const KString path = folder + name;
    const KString &crc = fields.ElementAt(count - 2);
    const KString &md5 = fields.ElementAt(count - 1);
    if (!CheckFile(path, crc, md5)) {
      callback.OnFileChanged(path, crc, md5);
      intact = 0;
    }
  }
  return intact;
}
