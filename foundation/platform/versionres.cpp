// Version resources of PE images, found with every offset checked against the image.
//
// The image: the DOS header ("MZ", the offset of the PE header at 0x3C), the PE header ("PE\0\0"
// and the 20-byte file header: machine, section count, ..., optional-header size), the optional
// header (magic 0x10B or 0x20B; the data directories at 96 or 112, the resource directory being
// the third), the section table (40 bytes a section: name, virtual size, virtual address, raw
// size, raw offset, ...). The resource tree: directories of 16 bytes (named and numbered entry
// counts at 12 and 14) followed by 8-byte entries (name or number; offset of a sub-directory
// with the high bit set, else of a 16-byte data entry: data address, size, code page). Tree
// offsets count from the start of the resource directory; the data address is an image address.
#include "foundation/platform/versionres.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/coding.h"
#include "foundation/platform/lasterror.h"

namespace pf = custrel::platform;

namespace {

constexpr DWORD kResourceTypeVersion = 16;
constexpr DWORD kVersionResourceName = 1;
constexpr DWORD kMaxSections = 96;
constexpr DWORD kMaxBlock = 0xFFFF;  // a node's length is 16 bits
constexpr DWORD kSubdirectoryFlag = 0x80000000;
constexpr DWORD kNodeHeader = 6;
constexpr DWORD kErrorResourceLangNotFound = 1815;
constexpr char16_t kRootKey[] = u"VS_VERSION_INFO";

using custrel::Get16;
using custrel::Get32;
uint64_t Align4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

struct Section {
  DWORD address;
  DWORD extent;  // the bytes of the section that the file holds and the image maps
  DWORD fileOffset;
};

class VersionLocator {
 public:
  explicit VersionLocator(pf::VersionImage &file) : m_file(file) {}

  DWORD Find(std::vector<BYTE> &block) {
    DWORD error = ReadHeaders();
    if (error != pf::ERROR_SUCCESS) return error;

    DWORD value = 0;
    error = FindEntry(0, kResourceTypeVersion, pf::ERROR_RESOURCE_TYPE_NOT_FOUND, value);
    if (error != pf::ERROR_SUCCESS) return error;
    if ((value & kSubdirectoryFlag) == 0) return pf::ERROR_BAD_EXE_FORMAT;
    error = FindEntry(value & ~kSubdirectoryFlag, kVersionResourceName,
                      pf::ERROR_RESOURCE_NAME_NOT_FOUND, value);
    if (error != pf::ERROR_SUCCESS) return error;
    if ((value & kSubdirectoryFlag) == 0) return pf::ERROR_BAD_EXE_FORMAT;
    // The language level: the neutral language when present, else the first one. The tree has
    // three levels, so a sub-directory here (a loop among them) ends the walk.
    error = FindEntry(value & ~kSubdirectoryFlag, 0, kErrorResourceLangNotFound, value, true);
    if (error != pf::ERROR_SUCCESS) return error;
    if ((value & kSubdirectoryFlag) != 0) return pf::ERROR_BAD_EXE_FORMAT;

    BYTE entry[16];
    error = ReadResource(value, entry, sizeof(entry));
    if (error != pf::ERROR_SUCCESS) return error;
    const DWORD dataAddress = Get32(entry);
    const DWORD dataSize = std::min(Get32(entry + 4), kMaxBlock);
    if (dataSize < kNodeHeader) return pf::ERROR_INVALID_DATA;
    uint64_t offset = 0;
    if (!Map(dataAddress, dataSize, offset)) return pf::ERROR_BAD_EXE_FORMAT;
    block.resize(dataSize);
    error = m_file.Read(offset, block.data(), dataSize);
    if (error != pf::ERROR_SUCCESS) return error;

    const DWORD length = Get16(block.data());
    constexpr DWORD keyBytes = sizeof(kRootKey);
    if (length < kNodeHeader + keyBytes || length > dataSize) return pf::ERROR_INVALID_DATA;
    for (DWORD i = 0; i < keyBytes / 2; ++i) {
      if (Get16(block.data() + kNodeHeader + 2 * i) != kRootKey[i]) return pf::ERROR_INVALID_DATA;
    }
    block.resize(length);
    return pf::ERROR_SUCCESS;
  }

 private:
  DWORD ReadHeaders() {
    BYTE dos[64];
    DWORD error = m_file.Read(0, dos, sizeof(dos));
    if (error != pf::ERROR_SUCCESS) return error;
    if (dos[0] != 'M' || dos[1] != 'Z') return pf::ERROR_BAD_EXE_FORMAT;
    const uint64_t peOffset = Get32(dos + 0x3C);
    BYTE pe[24];
    error = m_file.Read(peOffset, pe, sizeof(pe));
    if (error != pf::ERROR_SUCCESS) return error;
    if (std::memcmp(pe, "PE\0\0", 4) != 0) return pf::ERROR_BAD_EXE_FORMAT;
    const DWORD sectionCount = Get16(pe + 6);
    const DWORD optionalSize = Get16(pe + 20);
    if (optionalSize < 2) return pf::ERROR_BAD_EXE_FORMAT;
    std::vector<BYTE> optional(optionalSize);
    error = m_file.Read(peOffset + sizeof(pe), optional.data(), optionalSize);
    if (error != pf::ERROR_SUCCESS) return error;
    const WORD magic = Get16(optional.data());
    DWORD directories;
    if (magic == 0x10B) {
      directories = 96;
    } else if (magic == 0x20B) {
      directories = 112;
    } else {
      return pf::ERROR_BAD_EXE_FORMAT;
    }
    if (optionalSize < directories) return pf::ERROR_BAD_EXE_FORMAT;
    const DWORD directoryCount = Get32(optional.data() + directories - 4);
    if (directoryCount < 3) return pf::ERROR_RESOURCE_DATA_NOT_FOUND;
    if (optionalSize < directories + 3 * 8) return pf::ERROR_BAD_EXE_FORMAT;
    m_resourceAddress = Get32(optional.data() + directories + 16);
    m_resourceSize = Get32(optional.data() + directories + 20);
    if (m_resourceAddress == 0 || m_resourceSize == 0) return pf::ERROR_RESOURCE_DATA_NOT_FOUND;

    if (sectionCount == 0 || sectionCount > kMaxSections) return pf::ERROR_BAD_EXE_FORMAT;
    std::vector<BYTE> table(40 * sectionCount);
    error = m_file.Read(peOffset + sizeof(pe) + optionalSize, table.data(), table.size());
    if (error != pf::ERROR_SUCCESS) return error;
    for (DWORD i = 0; i < sectionCount; ++i) {
      const BYTE *s = table.data() + 40 * i;
      const DWORD virtualSize = Get32(s + 8);
      const DWORD rawSize = Get32(s + 16);
      Section section{Get32(s + 12), rawSize, Get32(s + 20)};
      if (virtualSize != 0 && virtualSize < rawSize) section.extent = virtualSize;
      m_sections.push_back(section);
    }
    return pf::ERROR_SUCCESS;
  }

  // The file offset of n bytes at an image address, when one section holds them all.
  bool Map(uint64_t address, uint64_t n, uint64_t &offset) const {
    for (const Section &s : m_sections) {
      if (address < s.address) continue;
      const uint64_t into = address - s.address;
      if (into > s.extent || n > s.extent - into) continue;
      offset = uint64_t{s.fileOffset} + into;
      return true;
    }
    return false;
  }

  // n bytes at an offset of the resource tree, which must lie within the resource directory.
  DWORD ReadResource(uint64_t at, void *buffer, uint64_t n) {
    if (at > m_resourceSize || n > m_resourceSize - at) return pf::ERROR_BAD_EXE_FORMAT;
    uint64_t offset = 0;
    if (!Map(uint64_t{m_resourceAddress} + at, n, offset)) return pf::ERROR_BAD_EXE_FORMAT;
    return m_file.Read(offset, buffer, n);
  }

  // The entry value of a numbered entry of the directory at an offset; with orFirst, the first
  // entry of any kind when no entry has the number.
  DWORD FindEntry(DWORD directory, DWORD id, DWORD notFound, DWORD &value, bool orFirst = false) {
    BYTE header[16];
    DWORD error = ReadResource(directory, header, sizeof(header));
    if (error != pf::ERROR_SUCCESS) return error;
    const DWORD count = DWORD{Get16(header + 12)} + Get16(header + 14);
    if (count == 0) return notFound;
    std::vector<BYTE> entries(8 * size_t{count});
    error = ReadResource(uint64_t{directory} + sizeof(header), entries.data(), entries.size());
    if (error != pf::ERROR_SUCCESS) return error;
    for (DWORD i = 0; i < count; ++i) {
      const DWORD name = Get32(entries.data() + 8 * i);
      if ((name & kSubdirectoryFlag) == 0 && name == id) {
        value = Get32(entries.data() + 8 * i + 4);
        return pf::ERROR_SUCCESS;
      }
    }
    if (!orFirst) return notFound;
    value = Get32(entries.data() + 4);
    return pf::ERROR_SUCCESS;
  }

  pf::VersionImage &m_file;
  std::vector<Section> m_sections;
  DWORD m_resourceAddress = 0;
  DWORD m_resourceSize = 0;
};

// One node of a version block, with its parts' offsets from the start of the block.
struct Node {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t key = 0;     // the key's first unit
  uint64_t keyEnd = 0;  // its terminator
  uint64_t value = 0;
  DWORD valueLength = 0;  // 16-bit units for text, else bytes
  uint64_t children = 0;
};

// Reads the node at start that must end by limit; false for a damaged node.
bool ParseNode(const BYTE *block, uint64_t start, uint64_t limit, Node &node) {
  if (start > limit || limit - start < kNodeHeader) return false;
  const DWORD length = Get16(block + start);
  if (length < kNodeHeader || length > limit - start) return false;
  node.start = start;
  node.end = start + length;
  node.key = start + kNodeHeader;
  uint64_t at = node.key;
  for (;; at += 2) {
    if (at + 2 > node.end) return false;  // an unterminated key
    if (Get16(block + at) == 0) break;
  }
  node.keyEnd = at;
  node.value = std::min(Align4(at + 2), node.end);
  const DWORD stored = Get16(block + start + 2);
  const bool text = Get16(block + start + 4) == 1;
  const uint64_t room = node.end - node.value;
  if (text) {
    node.valueLength = static_cast<DWORD>(std::min<uint64_t>(stored, room / 2));
  } else {
    if (stored > room) return false;
    node.valueLength = stored;
  }
  const uint64_t valueBytes = text ? 2 * uint64_t{node.valueLength} : node.valueLength;
  node.children = std::min(Align4(node.value + valueBytes), node.end);
  return true;
}

bool KeyEquals(const BYTE *block, const Node &node, const char16_t *name, size_t length) {
  if ((node.keyEnd - node.key) / 2 != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char16_t a = Get16(block + node.key + 2 * i);
    char16_t b = name[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

namespace custrel::platform {

DWORD ReadVersionBlock(VersionImage &image, std::vector<BYTE> &block) {
  VersionLocator locator(image);
  return locator.Find(block);
}

BOOL VerQueryValueW(const void *block, const char16_t *subBlock, void **value, UINT *length) {
  if (value != nullptr) *value = nullptr;
  if (length != nullptr) *length = 0;
  if (block == nullptr || subBlock == nullptr || value == nullptr || length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BYTE *bytes = static_cast<const BYTE *>(block);
  Node node;
  if (!ParseNode(bytes, 0, Get16(bytes), node)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const char16_t *at = subBlock;
  while (*at != 0) {
    if (*at == u'\\') {
      ++at;
      continue;
    }
    const char16_t *end = at;
    while (*end != 0 && *end != u'\\') ++end;
    const size_t nameLength = static_cast<size_t>(end - at);
    bool found = false;
    Node child;
    for (uint64_t c = node.children; c + kNodeHeader <= node.end; c = Align4(child.end)) {
      if (!ParseNode(bytes, c, node.end, child)) break;  // damaged: nothing further is read
      if (KeyEquals(bytes, child, at, nameLength)) {
        found = true;
        break;
      }
    }
    if (!found) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return FALSE;
    }
    node = child;
    at = end;
  }
  *value = const_cast<BYTE *>(bytes + node.value);
  *length = node.valueLength;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace custrel::platform
