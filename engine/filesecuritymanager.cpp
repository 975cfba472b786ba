#include "engine/filesecuritymanager.h"

#include <cstring>
#include <new>
#include <string>

#include "archive/compress.h"
#include "foundation/coding.h"
#include "foundation/platform/files.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/replacementfile.h"

namespace pf = custrel::platform;

namespace {

constexpr unsigned kUtf8CodePage = 65001;
constexpr unsigned kAnsiCodePage = 0;
constexpr char kTagUtf8[] = "BVFU-";
constexpr char kTagAnsi[] = "BVFS-";
constexpr int kTagLength = 5;
constexpr int kBlockLineLength = 33;
constexpr int kMaxHeaderLine = 99;

// Eight hexadecimal digits (either case); false for anything else.
bool ReadHex8(const char *text, DWORD &value) {
  value = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    value = (value << 4) | DWORD(d);
  }
  return true;
}

// The data is a run of whole stream records, as the file layer writes them back: a header of
// kStreamHeaderSize bytes, the name and the body, with 32-bit body sizes.
bool IsStreamRun(const BYTE *p, size_t size) {
  while (size > 0) {
    if (size < pf::kStreamHeaderSize) return false;
    if (custrel::Get32(p + 12) != 0) return false;
    const uint64_t length =
        pf::kStreamHeaderSize + uint64_t(custrel::Get32(p + 16)) + custrel::Get32(p + 8);
    if (length > size) return false;
    p += length;
    size -= size_t(length);
  }
  return true;
}

}  // namespace

// Buffered reading of the collection file.
class CFileSecurityManager::CReader {
 public:
  explicit CReader(const CFileHandle &file) : m_File(file), m_Buffer(kBufferSize) {}

  // The next byte, or -1 at the end or on a read error.
  int Get() {
    if (m_Pos == m_Filled && !Fill()) return -1;
    return m_Buffer.data()[m_Pos++];
  }
  // Exactly n bytes; false when the file ends before.
  bool Read(void *target, DWORD n) {
    auto *out = static_cast<BYTE *>(target);
    while (n > 0) {
      if (m_Pos == m_Filled && !Fill()) return false;
      const DWORD chunk = std::min<DWORD>(n, m_Filled - m_Pos);
      std::memcpy(out, m_Buffer.data() + m_Pos, chunk);
      m_Pos += chunk;
      out += chunk;
      n -= chunk;
    }
    return true;
  }
  // The next byte is left unread.
  int Peek() {
    if (m_Pos == m_Filled && !Fill()) return -1;
    return m_Buffer.data()[m_Pos];
  }

 private:
  bool Fill() {
    // A buffer that could not be allocated reads as the end of the file.
    const int n = m_Buffer ? CFileAPI::read(m_File, m_Buffer.data(), kBufferSize) : -1;
    if (n <= 0) return false;
    m_Pos = 0;
    m_Filled = DWORD(n);
    return true;
  }

  static constexpr unsigned kBufferSize = 65536;

  const CFileHandle &m_File;
  pf::CPageBuffer m_Buffer;
  DWORD m_Pos = 0;
  DWORD m_Filled = 0;
};

// ---- CInfo ----

CFileSecurityManager::CInfo::CInfo() : m_Data(1024, 4096), m_dwCRC(0) {}

CFileSecurityManager::CInfo::CInfo(const CInfo &other)
    : m_Data(other.m_Data), m_dwCRC(other.m_dwCRC) {}

CFileSecurityManager::CInfo &CFileSecurityManager::CInfo::operator=(const CInfo &other) {
  if (this != &other) {
    m_Data = other.m_Data;
    m_dwCRC = other.m_dwCRC;
  }
  return *this;
}

CFileSecurityManager::CInfo::~CInfo() = default;

int CFileSecurityManager::CInfo::ReadSecurity(const char16_t *path, const _stat64 &st) {
  const int result = CFileAPI::read_security(path, st, m_Data);
  m_dwCRC = patch_crc32(0, m_Data.GetData(), m_Data.GetSize());
  return result;
}

int CFileSecurityManager::CInfo::WriteSecurity(const char16_t *path) {
  return CFileAPI::write_security(path, m_Data);
}

int CFileSecurityManager::CInfo::UpdateInfosBeforeDiskOperations(int) { return 1; }

int CFileSecurityManager::CInfo::Compare(const CInfo &other) const {
  if (m_dwCRC != other.m_dwCRC) return m_dwCRC < other.m_dwCRC ? -1 : 1;
  const DWORD size = m_Data.GetSize(), otherSize = other.m_Data.GetSize();
  if (size != otherSize) return size < otherSize ? -1 : 1;
  if (size == 0) return 0;
  const int c = std::memcmp(m_Data.GetData(), other.m_Data.GetData(), size);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- the collection ----

CFileSecurityManager::CFileSecurityManager() : m_Names(0x3FC00), m_Index(0) {}

CFileSecurityManager::~CFileSecurityManager() = default;

void CFileSecurityManager::Clear() {
  m_Index.Release();
  m_Links.Release();
  m_Names.Release();
  m_Infos.RemoveAll(1);
}

void CFileSecurityManager::AddFileName(CInfo *info, const char16_t *name) {
  const char16_t *copy = m_Names.AddString(name);
  CLink *link = m_Links.GetNewItem();
  link->pInfo = info;
  link->pFileName = copy;
  m_Index.AddReference(copy, info);
}

int CFileSecurityManager::AddFile(const char16_t *name, const char16_t *path, const _stat64 &st) {
  // The file keeps names apart by '|' and passes over empty ones: such a name would shift every
  // name and descriptor behind it.
  if (name == nullptr || *name == 0 || KString(name).Find(u'|') >= 0) {
    pf::SetLastError(pf::ERROR_INVALID_NAME);
    return 0;
  }
  CInfo *info = new (std::nothrow) CInfo;
  if (info == nullptr || (info->m_Data.GetAllocatedSize() == 0)) {
    delete info;
    pf::SetLastError(pf::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!info->ReadSecurity(path, st)) {
    delete info;
    return 0;
  }
  // A descriptor the collection file cannot hold would make the whole saved file unloadable.
  if (info->m_Data.GetSize() == 0 || info->m_Data.GetSize() > MAX_DESCRIPTOR_SIZE) {
    delete info;
    pf::SetLastError(pf::ERROR_INVALID_DATA);
    return 0;
  }
  try {
    CInfo *same = nullptr;
    for (CInfo *held = m_Infos.GetFirst(); held != nullptr; held = m_Infos.GetNext()) {
      if (held->Compare(*info) == 0) {
        same = held;
        break;
      }
    }
    if (same != nullptr) {
      delete info;
      info = nullptr;
    } else {
      m_Infos.Add(info);
      same = info;
      info = nullptr;
    }
    AddFileName(same, name);
  } catch (const std::bad_alloc &) {
    delete info;
    pf::SetLastError(pf::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return 1;
}

int CFileSecurityManager::WriteFileSecurity(const char16_t *path, const char16_t *name) {
  auto *info = static_cast<CInfo *>(m_Index.Find(name));
  if (info == nullptr) {
    pf::SetLastError(pf::ERROR_NOT_FOUND);
    return 0;
  }
  return info->WriteSecurity(path);
}

int CFileSecurityManager::SaveInfo(const CFileHandle &file, CInfo *info) {
  if (!info->UpdateInfosBeforeDiskOperations(1)) return 0;
  std::string names;
  DWORD count = 0;
  for (DWORD i = 0; i < m_Links.GetSize(); ++i) {
    const CLink *link = m_Links.GetAt(i);
    if (link->pInfo != info) continue;
    const CImmutableANSIString name(link->pFileName, kUtf8CodePage);
    if (name.GetLength() == 0) return 0;  // an empty name would shift the names behind it
    names += name.GetData();
    names += '|';
    ++count;
  }
  char line[kBlockLineLength + 8];
  std::snprintf(line, sizeof line, "BLOCK-%08X-%08X-%08X\n", count, info->m_Data.GetSize(),
                info->m_dwCRC);
  names.insert(0, line);
  if (CFileAPI::write(file, names.data(), unsigned(names.size())) != int(names.size())) return 0;
  const DWORD size = info->m_Data.GetSize();
  return size == 0 || CFileAPI::write(file, info->m_Data.GetData(), size) == int(size) ? 1 : 0;
}

int CFileSecurityManager::Save(const char16_t *path) {
  if (m_Infos.GetCount() == 0) return 0;
  CReplacementFile file;
  if (!file.Open(path)) return 0;
  char header[32];
  const int n =
      std::snprintf(header, sizeof header, "%s%u\n", kTagUtf8, unsigned(m_Infos.GetCount()));
  if (!file.Write(reinterpret_cast<const BYTE *>(header), unsigned(n))) return 0;
  for (CInfo *info = m_Infos.GetFirst(); info != nullptr; info = m_Infos.GetNext()) {
    if (!SaveInfo(file.GetHandle(), info)) return 0;
  }
  return file.Commit();
}

int CFileSecurityManager::LoadInfo(CReader &reader, int namesInUTF8, CInfo *info,
                                   KStringArray &names) {
  char line[kBlockLineLength];
  if (!reader.Read(line, kBlockLineLength)) return 0;
  DWORD count, size, crc;
  if (std::memcmp(line, "BLOCK-", 6) != 0 || line[14] != '-' || line[23] != '-' ||
      line[32] != '\n' || !ReadHex8(line + 6, count) || !ReadHex8(line + 15, size) ||
      !ReadHex8(line + 24, crc) || count == 0 || size == 0 || size > MAX_DESCRIPTOR_SIZE) {
    return 0;
  }
  std::string name;
  for (DWORD found = 0; found < count;) {
    const int c = reader.Get();
    if (c < 0) return 0;
    if (c != '|') {
      // A zero byte would end the name early: the shortened name could be another file's.
      if (c == 0 || name.size() >= MAX_NAME_BYTES) return 0;
      name.push_back(char(c));
      continue;
    }
    if (name.empty()) continue;
    names.Add(
        KString::GetStringFromANSI(name.c_str(), namesInUTF8 ? kUtf8CodePage : kAnsiCodePage));
    name.clear();
    ++found;
  }
  while (reader.Peek() == '|') reader.Get();
  if (!info->m_Data.AllocateBuffer(size)) return 0;
  if (!reader.Read(info->m_Data.GetData(), size)) return 0;
  info->m_Data.SetFilledSize(size);
  info->m_dwCRC = crc;
  // The stated CRC must be that of the bytes, and they must be records the file layer can write
  // back whole: anything else is damage, never to be written onto a file.
  if (patch_crc32(0, info->m_Data.GetData(), size) != crc ||
      !IsStreamRun(info->m_Data.GetData(), size)) {
    return 0;
  }
  return info->UpdateInfosBeforeDiskOperations(0) ? 1 : 0;
}

int CFileSecurityManager::Load(const char16_t *path) {
  CFileHandle file = CFileAPI::open_rb(path);
  if (!file.IsOK()) return 0;
  int result = 0;
  ClassLinkList2<CInfo> infos;
  ClassLinkList2<KStringArray> names;
  try {
    CReader reader(file);
    std::string header;
    int c;
    while ((c = reader.Get()) >= 0 && c != '\n' && int(header.size()) < kMaxHeaderLine)
      header.push_back(char(c));
    const bool tagged =
        header.size() > size_t(kTagLength) && (header.compare(0, kTagLength, kTagUtf8) == 0 ||
                                               header.compare(0, kTagLength, kTagAnsi) == 0);
    uint64_t count = 0;
    const bool number = tagged && c == '\n' &&
                        custrel::WholeDecimal(header.data() + kTagLength,
                                              header.data() + header.size(), 0x7FFFFFFF, count);
    const int utf8 = tagged && header.compare(0, kTagLength, kTagUtf8) == 0;
    if (number && count > 0) {
      result = 1;
      for (uint64_t i = 0; i < count && result; ++i) {
        CInfo *info = infos.Add(new CInfo);
        KStringArray *blockNames = names.Add(new KStringArray);
        result = LoadInfo(reader, utf8, info, *blockNames);
      }
      // The file ends with its last counted block: anything behind it is damage, not data.
      if (result && reader.Peek() >= 0) result = 0;
    }
    if (result) {
      // Whole and undamaged: only now does any of it join the collection.
      CInfo *info = infos.GetFirst();
      for (KStringArray *blockNames = names.GetFirst(); blockNames != nullptr;
           blockNames = names.GetNext(), info = infos.GetNext()) {
        CInfo *kept = m_Infos.Add(new CInfo(*info));
        for (int k = 0; k < blockNames->GetSize(); ++k) AddFileName(kept, blockNames->ElementAt(k));
      }
    }
  } catch (const std::bad_alloc &) {
    pf::SetLastError(pf::ERROR_NOT_ENOUGH_MEMORY);
    CFileAPI::close(file);
    return 0;
  }
  CFileAPI::close(file);
  if (!result) pf::SetLastError(pf::ERROR_INVALID_DATA);
  return result;
}
