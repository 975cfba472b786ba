// Helpers of the ISO-9660 writer's tests: a writer whose protected parts the tests reach, a
// storage that keeps the image in memory, source trees on disk, image files written through
// the file writer, and readers of the records of an image.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/kstring.h"
#include "media/isofileapi.h"
#include "media/isoimagestorage.h"
#include "tests/support/drive_path.h"
#include "tests/support/text_tools.h"

namespace custrel_test {

// The writer with its options and parts open to the tests.
class TestISOWriter : public CISOFileAPI {
 public:
  TestISOWriter() : CISOFileAPI(u"TESTVOL", u"CUSTREL TESTS", 0, 0) {}

  using CISOFileAPI::allowLeadingDots;
  using CISOFileAPI::allowLowercase;
  using CISOFileAPI::allowMultipleDots;
  using CISOFileAPI::compare_dirs;
  using CISOFileAPI::iso9660_file_length;
  using CISOFileAPI::isoLevel;
  using CISOFileAPI::isoNameLength;
  using CISOFileAPI::keepFileVersions;
  using CISOFileAPI::longIsoNames;
  using CISOFileAPI::NewEntry;
  using CISOFileAPI::omitPeriod;
  using CISOFileAPI::omitVersion;
  using CISOFileAPI::relaxedNames;
  using CISOFileAPI::sort_directory;
  using CISOFileAPI::translateHashAndTilde;
  using CISOFileAPI::volumeSequenceNumber;

  // The identifier the rules make of a name.
  std::string Identifier(const std::string &name, bool folder) {
    directory_entry *entry = NewEntry();
    const int length = iso9660_file_length(name.c_str(), entry, folder ? 1 : 0);
    entry->isorec.name_len[0] = static_cast<BYTE>(length);
    return std::string(entry->isorec.name, size_t(length));
  }

  // A list of file entries made of the names, in that order.
  directory_entry *List(const std::vector<std::string> &names) {
    directory_entry *head = nullptr;
    directory_entry **link = &head;
    for (const std::string &name : names) {
      directory_entry *entry = NewEntry();
      entry->name = name;
      entry->whole_name = KString::GetStringFromANSI(name.c_str(), 0);
      entry->isorec.name_len[0] = static_cast<BYTE>(iso9660_file_length(name.c_str(), entry, 0));
      *link = entry;
      link = &entry->next;
    }
    return head;
  }

  static std::vector<std::string> Identifiers(const directory_entry *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
      out.emplace_back(list->isorec.name, list->isorec.name_len[0]);
    return out;
  }
};

// Keeps every sector written in memory.
class MemoryImageStorage : public COutputImageStorage {
 public:
  explicit MemoryImageStorage(CISOFileAPI *owner, unsigned sessionStart = 0)
      : COutputImageStorage(owner), m_Start(sessionStart) {}

  unsigned int GetWrittenExtentsCount() override {
    return m_Start + unsigned(m_Bytes.size() / 2048);
  }
  unsigned int GetSessionStart() override { return m_Start; }
  void SetLastExtent(DWORD extent) override { m_nLastExtent = extent; }
  void DoWrite(unsigned char *data, int size) override {
    m_Writes.push_back(size / 2048);
    m_Bytes.append(reinterpret_cast<const char *>(data), size_t(size));
  }
  void SendProgressMessage(int percent) override { m_Progress.push_back(percent); }

  // The sector of the medium (counted from sector 0).
  const unsigned char *Sector(unsigned sector) const {
    return reinterpret_cast<const unsigned char *>(m_Bytes.data()) +
           size_t(sector - m_Start) * 2048;
  }
  unsigned Sectors() const { return unsigned(m_Bytes.size() / 2048); }

  unsigned m_Start;
  std::string m_Bytes;
  std::vector<int> m_Writes;
  std::vector<int> m_Progress;
};

// One directory record of an image.
struct ImageRecord {
  std::string identifier;
  unsigned extent = 0;
  unsigned size = 0;
  unsigned flags = 0;
  unsigned length = 0;
  unsigned offset = 0;  // within the directory's data
};

inline unsigned Le32(const unsigned char *p) {
  return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24;
}
inline unsigned Be32(const unsigned char *p) {
  return unsigned(p[3]) | unsigned(p[2]) << 8 | unsigned(p[1]) << 16 | unsigned(p[0]) << 24;
}
inline unsigned Le16(const unsigned char *p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
inline unsigned Be16(const unsigned char *p) { return unsigned(p[1]) | unsigned(p[0]) << 8; }

// The records of a directory's data (a record length of 0 continues at the next sector).
inline std::vector<ImageRecord> ReadRecords(const unsigned char *data, unsigned size) {
  std::vector<ImageRecord> out;
  unsigned at = 0;
  while (at < size) {
    const unsigned length = data[at];
    if (length == 0) {
      at = (at / 2048 + 1) * 2048;
      continue;
    }
    ImageRecord r;
    r.length = length;
    r.offset = at;
    r.extent = Le32(data + at + 2);
    r.size = Le32(data + at + 10);
    r.flags = data[at + 25];
    r.identifier.assign(reinterpret_cast<const char *>(data + at + 33), data[at + 32]);
    out.push_back(r);
    at += length;
  }
  return out;
}

// A source tree in a private temporary folder: files and folders below its "tree" folder.
class SourceTree {
 public:
  SourceTree() : m_Temp("custrel_iso") { std::filesystem::create_directories(Root()); }
  std::string Root() const { return m_Temp.path() + "/tree"; }
  std::string Temp(const std::string &name) const { return m_Temp.File(name); }
  std::u16string WinRoot() const { return DefaultDrivePath(Root()); }

  void Folder(const std::string &relative) const {
    std::filesystem::create_directories(Root() + "/" + relative);
  }
  void File(const std::string &relative, const std::string &content) const {
    const std::string path = Root() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteBytes(path, content);
  }
  // A sparse file of the size.
  bool Sparse(const std::string &relative, uint64_t size) const {
    const std::string path = Root() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    std::error_code ec;
    std::filesystem::resize_file(path, size, ec);
    return !ec;
  }

 private:
  TextTempFolder m_Temp;
};

// Writes the image of the folder into the file through the file writer; true when the run
// ended without an exception. The writer's texts stay with it.
inline bool WriteImageFile(CISOFileAPI &iso, const std::u16string &folder,
                           const std::string &image) {
  CImageWriteObject out(&iso, DefaultDrivePath(image).c_str(), nullptr, nullptr);
  if (!out.IsOpen()) return false;
  try {
    iso.GenerateISOImage(folder.c_str(), &out, nullptr);
  } catch (...) {
    return false;
  }
  return true;
}

inline std::string LastText(const KStringArray &texts) {
  return texts.GetSize() == 0 ? std::string() : AsciiText(texts[texts.GetSize() - 1]);
}

}  // namespace custrel_test
