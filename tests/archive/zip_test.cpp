// The zip writer: its bytes checked against the layout tables, its archives judged by outside
// tools (unzip, python3's zipfile, bsdtar, and a converter to standard zip for the widened
// variant), and the block pool.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/unzfile.h"
#include "archive/zipfile.h"
#include "tests/archive/zip_support.h"

namespace {

using namespace zip_test;

// Little-endian byte builder for expected archives.
struct Bytes {
  std::string b;
  Bytes &u16(uint32_t v) {
    b.push_back(static_cast<char>(v));
    b.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  Bytes &u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes &u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes &wide(uint64_t v, bool w) { return w ? u64(v) : u32(static_cast<uint32_t>(v)); }
  Bytes &raw(const std::string &s) {
    b += s;
    return *this;
  }
};

uint32_t Crc(const std::string &s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

// One stored entry with extra fields and comments, compared byte for byte with the tables.
TEST(ZipWriter, BytesFollowTheLayoutTables) {
  struct Case {
    int64_t time;
    int large;
    int utf8;
    uint32_t version;  // expected version-needed value
    int localSize;
  };
  const Case cases[] = {
      {2147483647LL, 0, 0, 20, 30}, {2147483648LL, 0, 1, 31, 34}, {4294967295LL, 0, 0, 20, 30},
      {-5, 0, 1, 20, 30},           {100, 1, 0, 30, 38},          {4294967296LL, 1, 1, 32, 42},
  };
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = "hello";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.time);
    DWORD version = 0;
    EXPECT_EQ(CUnzFile::GetSizeOfHeader(0, c.large, c.time, &version), c.localSize);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(CUnzFile::GetSizeOfHeader(1, c.large, c.time, nullptr), c.localSize + 16);

    const std::string path = dir.File("exact.zip");
    CZipFile zip;
    ASSERT_NE(zip.Open(W(path).c_str(), 0, 1, c.utf8), 0);
    zip_fileinfo info{c.time, 0x10001, 0x20};
    ASSERT_EQ(zip.OpenNewFileInZip(u"dir\\sub\\f\u00e9.txt", &info, nullptr, 0, c.large, "L", 1,
                                   "XY", 2, u"ec"),
              0);
    ASSERT_EQ(zip.WriteInFileInZip(data.data(), 5), 0);
    ASSERT_EQ(zip.CloseFileInZip(), 0);
    EXPECT_EQ(zip.GetInZipFilesNumber(), 1u);
    ASSERT_EQ(zip.Close(u"c"), 0);
    EXPECT_EQ(zip.IsOpened(), 0);

    const std::string name = c.utf8 ? "dir/sub/f\xc3\xa9.txt" : "dir/sub/f\xe9.txt";
    const bool wt = c.version == 31 || c.version == 32;
    const bool ws = c.version == 30 || c.version == 32;
    Bytes local;
    local.u32(0x04034b50).u16(c.version).u16(0).u16(0).wide(static_cast<uint64_t>(c.time), wt);
    local.u32(Crc(data)).wide(5, ws).wide(5, ws).u16(static_cast<uint32_t>(name.size())).u16(1);
    local.raw(name).raw("L").raw(data);
    Bytes central;
    central.u32(0x02014b50).u16(0).u16(c.version | (c.utf8 ? 0x80 : 0)).u16(0).u16(0);
    central.wide(static_cast<uint64_t>(c.time), wt).u32(Crc(data)).wide(5, ws).wide(5, ws);
    central.u16(static_cast<uint32_t>(name.size())).u16(2).u16(2).u16(0).u16(1).u32(0x20).u32(0);
    central.raw(name).raw("XY").raw("ec");
    Bytes end;
    end.u32(0x06054b50).u16(0).u16(0).u16(1).u16(1);
    end.u32(static_cast<uint32_t>(central.b.size())).u32(static_cast<uint32_t>(local.b.size()));
    end.u16(1).raw("c");
    EXPECT_EQ(static_cast<int>(local.b.size()), c.localSize + static_cast<int>(name.size()) + 6);
    EXPECT_EQ(ReadBytes(path), local.b + central.b + end.b);
  }
}

// Method and flag by level; deflated data and CRC judged by python3's zipfile and unzip -t on an
// archive with ANSI names and 4-byte fields.
TEST(ZipWriter, StandardToolsAcceptAnsiArchives) {
  SKIP_WITHOUT("python3");
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::vector<Entry> entries;
  const int levels[] = {0, 1, 2, 5, 8, 9};
  const uint32_t flags[] = {0, 6, 4, 0, 2, 2};
  for (int i = 0; i < 6; ++i) {
    Entry e;
    e.name = W("d\\l" + std::to_string(levels[i]) + "_caf\xc3\xa9.bin");
    e.data = MixedData(static_cast<size_t>(150000 * i + 7), static_cast<unsigned>(i));
    e.level = levels[i];
    entries.push_back(e);
  }
  Entry empty;
  empty.name = u"empty.txt";
  entries.push_back(empty);
  const std::string path = dir.File("ansi.zip");
  ASSERT_TRUE(WriteArchive(path, entries, 0));

  std::vector<ReadEntry> back;
  ASSERT_TRUE(ReadArchive(path, back));
  ASSERT_EQ(back.size(), entries.size());
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(back[i].info.compression_method, levels[i] != 0 ? 8u : 0u);
    EXPECT_EQ(back[i].info.flag, flags[i]);
  }
  // An empty entry above level 0: the two bytes of an empty raw deflate stream.
  EXPECT_EQ(back[6].info.compressed_size, 2u);
  EXPECT_EQ(back[6].info.crc, 0u);
  EXPECT_EQ(back[6].info.uncompressed_size, 0u);
  // Level 0 stores the bytes unchanged.
  EXPECT_NE(ReadBytes(path).find(entries[0].data), std::string::npos);

  for (size_t i = 0; i < entries.size(); ++i)
    WriteBytes(dir.File("expect" + std::to_string(i)), entries[i].data);
  const std::string script = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
infos = z.infolist()
for i, info in enumerate(infos):
    want = open(sys.argv[2] + '/expect%d' % i, 'rb').read()
    assert z.read(info) == want, info.filename
    print(info.filename.encode('cp437').decode('cp1252'))
)PY";
  WriteBytes(dir.File("check.py"), script);
  int rc = 0;
  const std::string out =
      Shell("python3 '" + dir.File("check.py") + "' '" + path + "' '" + dir.path() + "'", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("d/l9_caf\xc3\xa9.bin"), std::string::npos) << out;

  if (HaveTool("unzip")) {
    const std::string test = Shell("unzip -t '" + path + "'", &rc);
    EXPECT_EQ(rc, 0) << test;
    EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  }
}

// UTF-8 names with 4-byte fields: bsdtar extracts them (checking the CRC) under their names.
TEST(ZipWriter, BsdtarReadsUtf8Archives) {
  SKIP_WITHOUT("bsdtar");
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::vector<Entry> entries(2);
  entries[0].name = W("\xd0\xb4\xd0\xb0\xd1\x82\xd0\xb0\\\xe6\x97\xa5\xe6\x9c\xac.txt");
  entries[0].data = MixedData(300000, 3);
  entries[1].name = u"plain.txt";
  entries[1].data = "plain";
  entries[1].level = 0;
  const std::string path = dir.File("utf8.zip");
  ASSERT_TRUE(WriteArchive(path, entries, 1));
  const std::string bytes = ReadBytes(path);
  // Central version 20 | 0x80, local version 20.
  EXPECT_EQ(Le16(bytes, 4), 20u);
  const size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  EXPECT_EQ(Le16(bytes, central + 6), 148u);

  int rc = 0;
  const std::string out = Shell("mkdir -p '" + dir.File("x") + "' && LC_ALL=C.UTF-8 bsdtar -xf '" +
                                    path + "' -C '" + dir.File("x") + "'",
                                &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(ReadBytes(dir.File("x/\xd0\xb4\xd0\xb0\xd1\x82\xd0\xb0/\xe6\x97\xa5\xe6\x9c\xac.txt")),
            entries[0].data);
  EXPECT_EQ(ReadBytes(dir.File("x/plain.txt")), "plain");
}

// The widened variant (8-byte times and sizes) read by the converter, which also checks every
// local header against its central entry; unzip -t then tests the data.
TEST(ZipWriter, WidenedVariantConvertsToValidZip) {
  SKIP_WITHOUT("python3");
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::vector<Entry> entries;
  const int64_t times[] = {5000000000LL, 100, 2147483648LL, 4294967295LL};
  for (int i = 0; i < 4; ++i) {
    Entry e;
    e.name = W("w\\e" + std::to_string(i));
    e.data = MixedData(static_cast<size_t>(200000 + i), static_cast<unsigned>(10 + i));
    e.time = times[i];
    e.largeSizes = i % 2;
    e.level = i == 3 ? 0 : 9;
    entries.push_back(e);
  }
  for (int inMemory = 0; inMemory < 2; ++inMemory) {
    const std::string path = dir.File("wide" + std::to_string(inMemory) + ".zip");
    ASSERT_TRUE(WriteArchive(path, entries, 1, inMemory));
    int rc = 0;
    const std::string listing = Convert(dir, path, dir.File("std.zip"), &rc);
    ASSERT_EQ(rc, 0) << listing;
    const char *versions[] = {"\t159\t8\t", "\t158\t8\t", "\t159\t8\t", "\t158\t0\t"};
    for (const char *v : versions) EXPECT_NE(listing.find(v), std::string::npos) << listing;
    EXPECT_NE(listing.find("\t5000000000\n"), std::string::npos) << listing;
    if (HaveTool("unzip")) {
      const std::string test = Shell("unzip -t '" + dir.File("std.zip") + "'", &rc);
      EXPECT_EQ(rc, 0) << test;
    }
  }
  // The spooled and the in-memory directory give the same archive.
  EXPECT_EQ(ReadBytes(dir.File("wide0.zip")), ReadBytes(dir.File("wide1.zip")));
}

// Up to 60,000 entries the standard end record; from 60,001 the variant with a 32-bit count,
// still 22 bytes plus the comment. The reader opens both.
TEST(ZipWriter, EndRecordFormsByEntryCount) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  for (DWORD count : {60000u, 60001u}) {
    SCOPED_TRACE(count);
    const std::string path = dir.File("many.zip");
    CZipFile zip;
    ASSERT_NE(zip.Open(W(path).c_str(), 0, count == 60001 ? 0 : 1, 0), 0);
    zip_fileinfo info{1, 0, 0};
    for (DWORD i = 0; i < count; ++i) {
      const std::u16string name = W("n" + std::to_string(i));
      ASSERT_EQ(zip.OpenNewFileInZip(name.c_str(), &info, 0, 0), 0);
      ASSERT_EQ(zip.CloseFileInZip(), 0);
    }
    ASSERT_EQ(zip.Close(u"xyz"), 0);
    const std::string bytes = ReadBytes(path);
    const size_t end = bytes.size() - 22 - 3;
    if (count == 60000) {
      EXPECT_EQ(Le32(bytes, end), 0x06054b50u);
      EXPECT_EQ(Le16(bytes, end + 8), 60000u);
      EXPECT_EQ(Le16(bytes, end + 10), 60000u);
    } else {
      EXPECT_EQ(Le32(bytes, end), 0x06074b50u);
      EXPECT_EQ(Le32(bytes, end + 8), 60001u);
    }
    EXPECT_EQ(Le16(bytes, end + 20), 3u);
    CUnzFile unz;
    ASSERT_EQ(unz.Open(W(path).c_str()), 1);
    EXPECT_EQ(unz.GetFilesNumber(), count);
    EXPECT_EQ(unz.GetComment(), u"xyz");
    ASSERT_EQ(unz.GoToFile(count - 1), 0);
    unz_file_info_s last;
    ASSERT_EQ(unz.GetCurrentFileInfo(&last), 0);
    EXPECT_EQ(last.name, W("n" + std::to_string(count - 1)).c_str());
  }
}

TEST(ZipWriter, WrongCallsAndLimits) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("calls.zip");
  zip_fileinfo info{10, 0, 0};
  CZipFile zip;
  EXPECT_EQ(zip.IsOpened(), 0);
  EXPECT_EQ(zip.GetLength(), -1);
  EXPECT_EQ(zip.OpenNewFileInZip(u"a", &info, 5, 0), -100);
  EXPECT_EQ(zip.Close(nullptr), -100);
  EXPECT_EQ(zip.Open(W(dir.File("no/such/folder/x.zip")).c_str(), 0, 1, 0), 0);

  ASSERT_NE(zip.Open(W(path).c_str(), 0, 1, 0), 0);
  EXPECT_EQ(zip.WriteInFileInZip("x", 1), -100);
  EXPECT_EQ(zip.CloseFileInZip(), -100);
  EXPECT_EQ(zip.OpenNewFileInZip(nullptr, &info, 5, 0), -100);
  // A name the 16-bit length cannot hold.
  const std::u16string longName(70000, u'a');
  EXPECT_EQ(zip.OpenNewFileInZip(longName.c_str(), &info, 5, 0), -100);
  ASSERT_EQ(zip.OpenNewFileInZip(u"a", &info, 5, 0), 0);
  EXPECT_EQ(zip.OpenNewFileInZip(u"b", &info, 5, 0), -100);
  EXPECT_EQ(zip.Close(nullptr), -100);
  EXPECT_NE(zip.IsOpened(), 0);
  ASSERT_EQ(zip.CloseFileInZip(), 0);

  // A copied entry of 5 GiB cannot go into 4-byte size fields: refused, not cut.
  unz_file_info_s big{};
  big.crc = 1;
  big.compression_method = 0;
  big.compressed_size = big.uncompressed_size = 5ull << 30;
  ASSERT_EQ(zip.OpenNewFileInZip(u"big", &info, &big, 0, 0, nullptr, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(zip.CloseFileInZip(&big), -1);
  ASSERT_EQ(zip.OpenNewFileInZip(u"big8", &info, &big, 0, 1, nullptr, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(zip.CloseFileInZip(&big), 0);
  // Only the entries that were recorded count.
  EXPECT_EQ(zip.GetInZipFilesNumber(), 2u);

  const std::u16string longComment(70000, u'c');
  EXPECT_EQ(zip.Close(longComment.c_str()), -100);
  EXPECT_EQ(zip.Close(nullptr), 0);

  // A copy is a closed writer of its own.
  ASSERT_NE(zip.Open(W(path).c_str(), 0, 1, 0), 0);
  CZipFile copy(zip);
  EXPECT_EQ(copy.IsOpened(), 0);
  EXPECT_EQ(copy.Close(nullptr), -100);
  EXPECT_EQ(zip.Close(nullptr), 0);
  EXPECT_EQ(CZipFile::GetInternalBufferSize(), 131072u);
  EXPECT_EQ(CZipFile::GetInZipFilesLimit(), 65000u);
}

// Appending keeps the file's bytes; the reader finds the new entries behind them.
TEST(ZipWriter, AppendKeepsEarlierBytes) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("app.zip");
  WriteBytes(path, std::string(1000, 'P'));
  CZipFile zip;
  ASSERT_NE(zip.Open(W(path).c_str(), 1, 1, 0), 0);
  zip_fileinfo info{10, 0, 0};
  ASSERT_EQ(zip.OpenNewFileInZip(u"a.txt", &info, 9, 0), 0);
  ASSERT_EQ(zip.WriteInFileInZip("appended", 8), 0);
  ASSERT_EQ(zip.CloseFileInZip(), 0);
  ASSERT_EQ(zip.Close(nullptr), 0);
  EXPECT_EQ(ReadBytes(path).substr(0, 1000), std::string(1000, 'P'));
  std::vector<ReadEntry> back;
  ASSERT_TRUE(ReadArchive(path, back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].data, "appended");
}

// A pool that lets zlib's memory be used again.
class PoolProbe : public CZLibMemoryManager {
 public:
  DWORD Blocks() const { return m_blocks.GetCount(); }
};

TEST(ZipWriter, BlockPoolReusesFreedBlocks) {
  PoolProbe pool;
  void *a = CZLibMemoryManager::DoMalloc(&pool, 100);
  ASSERT_NE(a, nullptr);
  void *b = CZLibMemoryManager::DoCalloc(&pool, 10, 30);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::memcmp(b, std::string(300, '\0').data(), 300), 0);
  CZLibMemoryManager::DoFree(&pool, a);
  // A smaller request takes the freed block; a larger one makes a new block.
  EXPECT_EQ(CZLibMemoryManager::DoMalloc(&pool, 50), a);
  void *c = CZLibMemoryManager::DoMalloc(&pool, 1000);
  EXPECT_NE(c, a);
  EXPECT_EQ(pool.Blocks(), 3u);
  int stranger = 0;
  CZLibMemoryManager::DoFree(&pool, &stranger);  // ignored
  CZLibMemoryManager::DoFree(nullptr, a);        // ignored
  EXPECT_EQ(CZLibMemoryManager::DoMalloc(nullptr, 10), nullptr);
  EXPECT_EQ(CZLibMemoryManager::DoCalloc(&pool, 0x10000, 0x10000), nullptr);
  PoolProbe copy(pool);
  EXPECT_EQ(copy.Blocks(), 0u);
}

}  // namespace
