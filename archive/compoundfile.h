// The compound file (OLE structured storage, published as MS-CFB): a tree of storages and
// streams kept in one byte array of 512-byte sectors. CCompoundFile holds the tree in memory;
// Save writes it in version 3 of the layout (512-byte sectors, streams below 4,096 bytes in the
// mini stream of 64-byte sectors, every directory entry black, each storage's children a
// balanced tree in the layout's name order), and Load reads versions 3 and 4 with every sector
// number, chain and size checked against the array, so that a damaged file is an error and
// never a read outside it or an endless walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/wintypes.h"

class CCompoundFile {
 public:
  struct Entry {
    std::u16string name;
    bool storage = false;
    GUID clsid{};
    DWORD stateBits = 0;
    FILETIME created{};
    FILETIME modified{};
    std::vector<uint8_t> data;                     // a stream's bytes
    std::vector<std::unique_ptr<Entry>> children;  // a storage's, in the order added

    // The child of that name (names compare as the layout does: without regard to case), or
    // null.
    Entry *Find(const std::u16string &childName) const;
    // A new stream or storage; null when the name is not a valid element name (empty, more than
    // 31 characters, or holding '/', '\', ':' or '!') or a child of that name exists.
    Entry *AddStream(const std::u16string &childName);
    Entry *AddStorage(const std::u16string &childName);
    // Removes the child of that name; false when there is none.
    bool Remove(const std::u16string &childName);
  };

  CCompoundFile();

  Entry &Root() { return m_Root; }
  const Entry &Root() const { return m_Root; }

  // The whole file; false when it cannot be laid out (a stream of 4 GiB or more, memory).
  bool Save(std::vector<uint8_t> &bytes) const;
  // Replaces the tree with the file's; false with the reason when the file is damaged.
  bool Load(const uint8_t *bytes, size_t size, std::string *reason = nullptr);

  // The layout's order of two names in one storage: the shorter first, then by the upper-case
  // forms of their characters.
  static int CompareNames(const std::u16string &a, const std::u16string &b);
  static bool IsValidName(const std::u16string &name);

 private:
  Entry m_Root;
};
