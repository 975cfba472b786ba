// The storage catalog's line format and writers: python3 reads what they write (zlib, UTF-16
// little-endian, CR LF), and our reader agrees with our writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/filetobackup.h"
#include "foundation/filesearcher.h"
#include "foundation/platform/hostpath.h"
#include "storage/backupstorage.h"
#include "storage/catalogreader.h"
#include "storage/storageinfo.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;

namespace {

using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;

// Prints the catalog's lines as UTF-8, one per output line, after checking the format: a zlib
// stream (finished or ended by a sync flush) of UTF-16LE text without a byte-order mark, each
// line ended by CR LF.
const char kReader[] = R"(
import sys, zlib
packed = open(sys.argv[1], 'rb').read()
d = zlib.decompressobj()
data = d.decompress(packed)
assert not d.unused_data
assert not data.startswith(b'\xff\xfe'), 'byte-order mark'
text = data.decode('utf-16le')
assert text.endswith('\r\n') or text == '', 'last line not ended'
for line in text.split('\r\n')[:-1]:
    assert '\r' not in line and '\n' not in line
    sys.stdout.buffer.write(line.encode('utf-8') + b'\n')
)";

// The UTF-8 form of 16-bit text.
std::string Utf8(const char16_t *text) {
  std::string out;
  for (const char16_t *p = text; *p != 0; ++p) {
    // Each 16-bit unit is encoded on its own, so the text must hold no surrogate pairs: the two
    // halves would come out as two three-byte sequences, not one four-byte one.
    const char32_t c = *p;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes carry 11 bits. For U+00FC, 0xFC >> 6 is 3 and 0xFC & 0x3F is 0x3C, which gives
      // C3 BC, the bytes that Python's encoder prints for the same letter.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The storage code takes paths in their Windows form, from Path, while python3 and stat take the
// host's form, from dir.File. Both must be built from the same name to reach the same file.
class StorageCatalogTest : public ::testing::Test {
 protected:
  std::u16string Path(const std::string &name) const { return pf::FromHostPath(dir.File(name)); }
  // The catalog's lines as python3 reads them.
  std::string PythonLines(const std::string &name) {
    // The start value is not 0, so a run that sets no code fails the check below. A failed assert
    // in the script ends python3 with a code other than 0, so this check is also what reports a
    // broken format.
    int rc = -1;
    const std::string out = RunPythonScript(dir, kReader, {dir.File(name)}, &rc);
    EXPECT_EQ(rc, 0);
    return out;
  }
  TextTempFolder dir{"custrel_storagecatalog"};
};

// The name stands after the four numbers and is written without escaping, so the & in a&b.zip is
// no separator: only the first four count. An empty extra text and a null one both leave out the
// <|> mark. The case with the largest values shows that all four numbers are written as unsigned,
// at 64 and 32 bits.
TEST(CatalogLineFormat, Fields) {
  struct Case {
    uint64_t modified;
    uint64_t length;
    DWORD attributes2;
    DWORD attributes;
    const char16_t *name;
    const char16_t *extra;
    const char16_t *line;
  };
  const Case cases[] = {
      {0, 5, 0, 32, u"a&b.zip", u"", u"0&5&0&32&a&b.zip"},
      {0, 5, 0, 32, u"a&b.zip", u"x", u"0&5&0&32&a&b.zip<|>x"},
      {0, 5, 0, 32, u"a&b.zip", nullptr, u"0&5&0&32&a&b.zip"},
      {18446744073709551615ull, 18446744073709551615ull, 4294967295u, 4294967295u, u"dir\\f.zip",
       u"d/e",
       u"18446744073709551615&18446744073709551615&4294967295&4294967295&"
       u"dir\\f.zip<|>d/e"},
  };
  for (const Case &c : cases) {
    const KString line = CBackupStorageInfo::FormatCatalogFileLine(
        c.modified, c.length, c.attributes2, c.attributes, c.name, c.extra);
    EXPECT_EQ(std::u16string(line), std::u16string(c.line));
  }
  // Without a file record there is no line at all, not even one with the given name.
  EXPECT_TRUE(CBackupStorageInfo::FormatCatalogFileLine(nullptr, u"x").IsEmpty());
  // A file's record gives its time, length and attributes.
  CFileSearcher::CFileInfo listed;
  // The record fills the first, second and fourth numbers, and the third stays 0. The name in the
  // line is the second argument, a\f.txt, not the full path that the record was made with.
  listed.Attributes = 33;
  listed.Stat.st_mtime = 1700000000;
  listed.Stat.st_size = 5;
  CFileToBackupInfo record;
  record.Init(u"C:\\a\\f.txt", listed, 0);
  EXPECT_EQ(std::u16string(CBackupStorageInfo::FormatCatalogFileLine(&record, u"a\\f.txt")),
            u"1700000000&5&0&33&a\\f.txt");
}

TEST_F(StorageCatalogTest, SavedCatalogsReadByPython) {
  KStringArray lines;
  const std::u16string target = Path("one.cat");
  // An empty array still makes a valid catalog, one that holds just the version line.
  ASSERT_EQ(CBackupStorage::SaveCatalogFile(lines, target.c_str()), 1);
  EXPECT_EQ(PythonLines("one.cat"), "VERSION 2\n");

  // The save above put the version line into the array. It has to go, so that the two entries
  // added next stand at 0 and 1, where the expected text takes them from.
  lines.RemoveAll();
  lines.Add(
      CBackupStorageInfo::FormatCatalogFileLine(1, 2, 0, 32, u"Gr\u00FC\u00DFe&1.zip", u"a/b"));
  lines.Add(CBackupStorageInfo::FormatCatalogFileLine(3, 4, 0, 0, u"x\\y.zip", nullptr));
  // This must be built before the save, which inserts the version line at the front and moves the
  // entries to 1 and 2.
  const std::string want = "VERSION 2\n" + Utf8(lines[0]) + "\n" + Utf8(lines[1]) + "\n";
  ASSERT_EQ(CBackupStorage::SaveCatalogFile(lines, target.c_str()), 1);
  EXPECT_EQ(PythonLines("one.cat"), want);
  // The caller's array keeps the version line; saving it again writes no second one.
  EXPECT_EQ(lines.GetSize(), 3);
  ASSERT_EQ(CBackupStorage::SaveCatalogFile(lines, target.c_str()), 1);
  EXPECT_EQ(lines.GetSize(), 3);
  EXPECT_EQ(PythonLines("one.cat"), want);

  // Line by line: the text file goes, the catalog stays.
  const std::u16string text = Path("lines.txt");
  // The test writes no version line itself, yet the finished catalog is expected to start with
  // one: the open and close calls see to it.
  CFileHandle file = CBackupStorage::OpenCatalogFile(text.c_str());
  ASSERT_TRUE(file.IsOK());
  // Index 1 is the first entry here, since index 0 now holds the version line.
  EXPECT_EQ(CBackupStorage::WriteCatalogFileLine(file, lines[1]), 1);
  EXPECT_EQ(CBackupStorage::WriteCatalogFileLine(file, lines[2]), 1);
  EXPECT_EQ(CBackupStorage::CloseCatalogFile(file, text.c_str(), Path("two.cat").c_str()), 1);
  EXPECT_EQ(PythonLines("two.cat"), want);
  struct stat st {};
  EXPECT_NE(stat(dir.File("lines.txt").c_str(), &st), 0);
  // A handle with no file behind it makes the write answer 0.
  EXPECT_EQ(CBackupStorage::WriteCatalogFileLine(CFileHandle(), lines[1]), 0);
}

// What the writers write, the reader reads back field for field, in both ways of writing.
TEST_F(StorageCatalogTest, ReaderAgreesWithWriters) {
  struct Entry {
    uint64_t modified;
    uint64_t length;
    DWORD attributes2;
    DWORD attributes;
    const char16_t *name;
    const char16_t *extra;  // null: none
  };
  // The first entry has an & in its name and a length above 32 bits. The last has both separators
  // in its extra text: its line is 5&6&7&8&a.zip<|>x&y<|>z, so the reader must end the name at the
  // first <|> and take the rest as it stands.
  const Entry entries[] = {
      {1700000000, 123456789012ull, 0, 32, u"Sales&Co\\full.zip", u"note/with/slashes"},
      {0, 0, 0, 0, u"plain.zip", nullptr},
      {5, 6, 7, 8, u"a.zip", u"x&y<|>z"},
  };
  KStringArray lines;
  for (const Entry &e : entries) {
    lines.Add(CBackupStorageInfo::FormatCatalogFileLine(e.modified, e.length, e.attributes2,
                                                        e.attributes, e.name, e.extra));
  }
  ASSERT_EQ(CBackupStorage::SaveCatalogFile(lines, Path("saved.cat").c_str()), 1);
  CFileHandle file = CBackupStorage::OpenCatalogFile(Path("text.txt").c_str());
  // Starts at 1 because SaveCatalogFile has put the version line at index 0.
  for (int i = 1; i < lines.GetSize(); ++i) {
    ASSERT_EQ(CBackupStorage::WriteCatalogFileLine(file, lines[i]), 1);
  }
  ASSERT_EQ(
      CBackupStorage::CloseCatalogFile(file, Path("text.txt").c_str(), Path("written.cat").c_str()),
      1);

  for (const char *name : {"saved.cat", "written.cat"}) {
    SCOPED_TRACE(name);
    CCustrelCatalogFileReader reader;
    ASSERT_EQ(reader.Open(Path(name).c_str()), 1);
    // Open has already taken the version line, so the first Read gives the first entry.
    EXPECT_EQ(reader.GetVersion(), 2);
    for (const Entry &e : entries) {
      // Both are reset for each entry, so that nothing left from the one before can pass for a
      // field of this one.
      unz_file_info_s entry{};
      char16_t *extra = nullptr;
      ASSERT_EQ(reader.Read(entry, extra), 1);
      EXPECT_EQ(static_cast<uint64_t>(entry.time), e.modified);
      EXPECT_EQ(entry.uncompressed_size, e.length);
      // The two attribute values must not be swapped: attributes2, the third number of the line,
      // goes to internal_fa, and attributes, the fourth, to external_fa.
      EXPECT_EQ(entry.internal_fa, e.attributes2);
      EXPECT_EQ(entry.external_fa, e.attributes);
      EXPECT_EQ(std::u16string(entry.name), std::u16string(e.name));
      // An entry written without extra text comes back with a null pointer, not with an empty
      // text.
      if (e.extra == nullptr) {
        EXPECT_EQ(extra, nullptr);
      } else {
        // This has to stop the test, because building a string from a null pointer on the next
        // line would be undefined.
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(std::u16string(extra), std::u16string(e.extra));
      }
    }
    unz_file_info_s entry{};
    char16_t *extra = nullptr;
    // The end of the catalog and a failure are told apart by the error text: at the end Read
    // answers 0 and the text stays empty.
    EXPECT_EQ(reader.Read(entry, extra), 0);
    EXPECT_TRUE(reader.GetLastErrorText().IsEmpty());
  }
}

}  // namespace
