// The key-hint file's loading and saving: the file is kept compressed, so these halves of the
// record file live with the compression rather than in foundation.
#include "foundation/recordfiles.h"

#include <cstring>

#include "archive/compress.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/platform/lasterror.h"

namespace pf = custrel::platform;

namespace {

// The field of a record, or an empty text beyond its end.
KString FieldOf(const KStringArray &record, int index) {
  return index < record.GetSize() ? record.GetAt(index) : KString();
}

// The character set of an unpacked hints file. The detector looks at the first two characters
// only and takes UTF-16 text that begins outside Latin-1 (a Chinese key) for ANSI; a file that
// ends in a UTF-16 line end is UTF-16 all the same, since ANSI text holds no null byte.
CStringCharSetMode HintFileCharset(const KString &path) {
  const CStringCharSetMode detected = CFileCharsetDetector::get_text_file_charset(path);
  if (detected != CHARSET_ANSI) return detected;
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  const int64_t length = file.IsOK() ? file.length() : -1;
  BYTE tail[4] = {};
  if (length >= 4 && length % 2 == 0 && file.seek(length - 4, 0) == length - 4 &&
      CFileAPI::read_full(file, tail, 4) == 4 && std::memcmp(tail, "\r\0\n\0", 4) == 0)
    return CHARSET_UTF16;
  return CHARSET_ANSI;
}

}  // namespace

int CKeysHintDatabase::Load() {
  const KString temporary = GenerateTempFileName();
  if (temporary.IsEmpty()) return 0;
  int result = 0;
  if (UnCompressFile(m_FileName, temporary, nullptr) != 0) {
    if (HintFileCharset(temporary) == CHARSET_ANSI) {
      result = LoadFile(temporary, CHARSET_ANSI);
      if (result != 0) {
        using CNode = ClassLinkList2<KStringArray>::CNode;
        CNode *node = m_Records.GetHeadNode();
        while (node != nullptr) {
          CNode *next = node->next;
          if (FieldOf(*node->item, 0).IsEmpty()) m_Records.RemoveNode(node, 1);
          node = next;
        }
      }
    } else {
      result = LoadFile(temporary, CHARSET_UTF16);
    }
  }
  RemoveFile(temporary);
  return result;
}

int CKeysHintDatabase::Save() {
  const KString temporary = GenerateTempFileName();
  if (temporary.IsEmpty()) return 0;
  int result = 0;
  if (SaveFile(temporary) != 0) result = CompressFile(temporary, m_FileName, nullptr);
  const DWORD error = pf::GetLastError();
  RemoveFile(temporary);
  pf::SetLastError(error);
  return result;
}
