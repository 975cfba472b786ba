// The storage catalog reader against catalogs that python3 writes (zlib, both charsets, every
// version), and against damaged ones.
#include "storage/catalogreader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/platform/hostpath.h"
#include "tests/support/text_tools.h"

namespace {

using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// Writes a catalog: the text (given as UTF-8 in a file) encoded and compressed as asked.
//   write.py <text file> <target> <utf-16le|utf-16le-bom|cp1252> <sync|finished>
const char kWriter[] = R"(
import sys, zlib
text = open(sys.argv[1], encoding='utf-8', newline='').read()
charset, ending = sys.argv[3], sys.argv[4]
if charset == 'utf-16le-bom':
    data = b'\xff\xfe' + text.encode('utf-16le')
else:
    data = text.encode(charset)
c = zlib.compressobj(9)
packed = c.compress(data) + (c.flush(zlib.Z_SYNC_FLUSH) if ending == 'sync' else c.flush())
open(sys.argv[2], 'wb').write(packed)
)";

std::u16string Win(const std::string &host) { return custrel::platform::FromHostPath(host); }

struct Entry {
  int64_t time;
  uint64_t size;
  uint32_t attributes2;
  uint32_t attributes;
  std::u16string name;
  std::u16string extra;  // "-" for none
};

class CatalogReaderTest : public ::testing::Test {
 protected:
  // The catalog made by python3 from the text.
  std::u16string Write(const std::string &text, const std::string &charset,
                       const std::string &ending = "sync") {
    const std::string source = dir.File("text" + std::to_string(count));
    const std::string target = dir.File("catalog" + std::to_string(count) + ".cat");
    ++count;
    EXPECT_TRUE(WriteBytes(source, text));
    int rc = -1;
    RunPythonScript(dir, kWriter, {source, target, charset, ending}, &rc);
    EXPECT_EQ(rc, 0);
    return Win(target);
  }
  static std::vector<Entry> ReadAll(CCustrelCatalogFileReader &reader) {
    std::vector<Entry> out;
    unz_file_info_s entry{};
    char16_t *extra = nullptr;
    while (reader.Read(entry, extra)) {
      out.push_back({entry.time, entry.uncompressed_size, entry.internal_fa, entry.external_fa,
                     std::u16string(entry.name), extra != nullptr ? extra : u"-"});
      EXPECT_EQ(entry.compressed_size, 0u);
      EXPECT_EQ(entry.crc, 0u);
    }
    return out;
  }
  TextTempFolder dir{"custrel_catreader"};
  int count = 0;
};

void ExpectEntries(const std::vector<Entry> &got, const std::vector<Entry> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].time, want[i].time);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].attributes2, want[i].attributes2);
    EXPECT_EQ(got[i].attributes, want[i].attributes);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].extra, want[i].extra);
  }
}

// Every version in every charset and both stream endings reads to the same entries; blank lines
// are skipped, '&' belongs to the name, '/' becomes '\' in the name but not in the extra text.
TEST_F(CatalogReaderTest, VersionsAndCharsets) {
  struct Case {
    const char *label;
    std::string text;
    int version;
    std::vector<Entry> want;
  };
  const std::vector<Case> cases = {
      {"version 2",
       "VERSION 2\r\n1&2&3&4&a&b.zip<|>note\r\n\r\n1700000000&5&0&32&x/y.zip<|>d/e\r\n",
       2,
       {{1, 2, 3, 4, u"a&b.zip", u"note"}, {1700000000, 5, 0, 32, u"x\\y.zip", u"d/e"}}},
      {"version 3",
       "VERSION 3\r\n1&2&x/y.zip\r\n18446744073709551615&0&z.zip<|>\r\n",
       3,
       {{1, 2, 0, 0, u"x\\y.zip", u"-"}, {-1, 0, 0, 0, u"z.zip", u""}}},
      {"no version line",
       "7&8&first.zip\r\n9&10&second&more.zip\n",
       1,
       {{7, 8, 0, 0, u"first.zip", u"-"}, {9, 10, 0, 0, u"second&more.zip", u"-"}}},
      {"blank first lines",
       "\r\n\r\nVERSION 2\r\n1&2&0&16&folder\\a.zip\r\n",
       2,
       {{1, 2, 0, 16, u"folder\\a.zip", u"-"}}},
      {"version line only", "VERSION 2\r\n", 2, {}},
      {"a first line of carriage returns only",
       "\r\r\nVERSION 2\r\n1&2&0&16&a.zip\r\n",
       2,
       {{1, 2, 0, 16, u"a.zip", u"-"}}},
      {"lines of carriage returns before the version",
       "\r\n\r\r\r\n\r\rVERSION 3\r\n1&2&a.zip\r\n\r\r\n3&4&b.zip\r\n",
       3,
       {{1, 2, 0, 0, u"a.zip", u"-"}, {3, 4, 0, 0, u"b.zip", u"-"}}},
  };
  for (const Case &c : cases) {
    for (const char *charset : {"utf-16le", "utf-16le-bom", "cp1252"}) {
      for (const char *ending : {"sync", "finished"}) {
        SCOPED_TRACE(std::string(c.label) + " " + charset + " " + ending);
        const std::u16string path = Write(c.text, charset, ending);
        CCustrelCatalogFileReader reader;
        ASSERT_EQ(reader.Open(path.c_str()), 1)
            << custrel_test::AsciiText(reader.GetLastErrorText());
        EXPECT_EQ(reader.GetVersion(), c.version);
        ExpectEntries(ReadAll(reader), c.want);
        EXPECT_TRUE(reader.GetLastErrorText().IsEmpty());
      }
    }
  }
}

// Letters outside ASCII come through both charsets.
TEST_F(CatalogReaderTest, NonAsciiNames) {
  for (const char *charset : {"utf-16le", "cp1252"}) {
    SCOPED_TRACE(charset);
    const std::u16string path = Write(
        "VERSION 2\r\n1&2&0&0&Gr\xC3\xBC\xC3\x9F"
        "e.zip\r\n",
        charset);
    CCustrelCatalogFileReader reader;
    ASSERT_EQ(reader.Open(path.c_str()), 1);
    ExpectEntries(ReadAll(reader), {{1, 2, 0, 0, u"Gr\u00FC\u00DFe.zip", u"-"}});
  }
}

// A damaged line stops the reading with a reason; a damaged file fails to open with one.
TEST_F(CatalogReaderTest, DamagedCatalogs) {
  struct LineCase {
    const char *text;
    size_t goodEntries;
  };
  const LineCase lines[] = {
      {"VERSION 2\r\n1&2&0&0&a.zip\r\n1&2&b.zip\r\n3&4&0&0&c.zip\r\n", 1},  // too few fields
      {"VERSION 2\r\n1&x&0&0&a.zip\r\n", 0},                                // not a number
      {"VERSION 2\r\n1&2&0&4294967296&a.zip\r\n", 0},                       // past 32 bits
      {"VERSION 3\r\n18446744073709551616&2&a.zip\r\n", 0},                 // past 64 bits
      {"VERSION 3\r\n&2&a.zip\r\n", 0},                                     // empty number
  };
  for (const LineCase &c : lines) {
    SCOPED_TRACE(c.text);
    CCustrelCatalogFileReader reader;
    ASSERT_EQ(reader.Open(Write(c.text, "utf-16le").c_str()), 1);
    EXPECT_EQ(ReadAll(reader).size(), c.goodEntries);
    EXPECT_FALSE(reader.GetLastErrorText().IsEmpty());
  }

  const std::string whole =
      custrel_test::ReadBytes(dir.File("catalog" + std::to_string(count - 1) + ".cat"));
  struct FileCase {
    const char *label;
    std::string bytes;
  };
  const FileCase files[] = {
      {"not compressed", "VERSION 2\r\n1&2&0&0&a.zip\r\n"},
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"bytes after the stream", std::string("x\x9c\x03\x00\x00\x00\x00\x01", 8) + "garbage"},
      {"empty file", ""},
  };
  for (const FileCase &c : files) {
    SCOPED_TRACE(c.label);
    const std::string host = dir.File(std::string("bad-") + c.label);
    ASSERT_TRUE(WriteBytes(host, c.bytes));
    CCustrelCatalogFileReader reader;
    EXPECT_EQ(reader.Open(Win(host).c_str()), 0);
    EXPECT_FALSE(reader.GetLastErrorText().IsEmpty());
    unz_file_info_s entry{};
    char16_t *extra = nullptr;
    EXPECT_EQ(reader.Read(entry, extra), 0);
  }
  CCustrelCatalogFileReader reader;
  EXPECT_EQ(reader.Open(Win(dir.File("missing.cat")).c_str()), 0);
  EXPECT_EQ(reader.Open(Write("\r\n\r\n", "utf-16le").c_str()), 0);  // no line at all
  EXPECT_FALSE(reader.GetLastErrorText().IsEmpty());
}

// A catalog that inflates past the limit is refused with a reason naming the limit, without
// holding its text in memory; one within the limit reads as usual.
TEST_F(CatalogReaderTest, InflatesUnderALimit) {
  std::string text = "VERSION 2\r\n";
  for (int i = 0; i < 2000; ++i) text += "1&2&0&0&" + std::string(200, 'a') + ".zip\r\n";
  const std::u16string path = Write(text, "utf-16le");
  CCustrelCatalogFileReader::SetMaxTextSize(100000);
  CCustrelCatalogFileReader reader;
  EXPECT_EQ(reader.Open(path.c_str()), 0);
  EXPECT_NE(std::u16string(reader.GetLastErrorText()).find(u"100000"), std::u16string::npos);
  CCustrelCatalogFileReader::SetMaxTextSize(text.size() * 2);
  EXPECT_EQ(reader.Open(path.c_str()), 1);
  EXPECT_EQ(ReadAll(reader).size(), 2000u);
  CCustrelCatalogFileReader::SetMaxTextSize(0);
}

// A copy goes on from the same place in its own text; Close ends the reading.
TEST_F(CatalogReaderTest, CopiesAndClose) {
  CCustrelCatalogFileReader reader;
  ASSERT_EQ(reader.Open(Write("VERSION 3\r\n1&1&a\r\n2&2&b\r\n3&3&c\r\n", "utf-16le").c_str()), 1);
  unz_file_info_s entry{};
  char16_t *extra = nullptr;
  ASSERT_EQ(reader.Read(entry, extra), 1);
  CCustrelCatalogFileReader copy(reader);
  reader.Close();
  EXPECT_EQ(reader.Read(entry, extra), 0);
  EXPECT_EQ(reader.ReadLine(), nullptr);
  ExpectEntries(ReadAll(copy), {{2, 2, 0, 0, u"b", u"-"}, {3, 3, 0, 0, u"c", u"-"}});
  CCustrelCatalogFileReader assigned;
  assigned = copy;
  EXPECT_EQ(assigned.GetVersion(), 3);
  EXPECT_EQ(assigned.Read(entry, extra), 0);
}

}  // namespace
