// The item archive, read back by an independent reader of the record stream: the opening
// records, folder and item groups, records cut across volumes, the catalog entry, the names of
// successive archives, and items whose source changes length while it is copied.
#include "engine/itemarchive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/item_session.h"
#include "support/memory_fs.h"

namespace {

using custrel_test::DefaultDrivePath;
using custrel_test::ItemSession;
using custrel_test::NarrowAscii;
using custrel_test::RunShellLine;
using custrel_test::WriteBytes;

// The digest comes from the md5sum tool, so the expected text does not rest on the engine's own
// hashing. Reading through standard input keeps the file name out of the output, and the first 32
// characters are the hex digest.
std::string Md5(const std::string &bytes) {
  custrel_test::TextTempFolder tmp("itemarchive_md5");
  WriteBytes(tmp.File("b"), bytes);
  return RunShellLine("md5sum < '" + tmp.File("b") + "'").substr(0, 32);
}

// Bytes that hardly compress, so that small volume sizes cut records.
std::string Noise(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // A xorshift step: the same seed gives the same bytes on each run. The seed must not be 0,
    // since shifts and xors keep it at 0 and the result would be all zero bytes.
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    bytes[i] = static_cast<char>(seed & 0xff);
  }
  return bytes;
}

// A byte array over a string; it may stop delivering after a number of bytes.
class StringBytes : public ILockBytes {
 public:
  // The limit is clamped to the string's size, so the default npos means that the whole string is
  // delivered.
  explicit StringBytes(std::string bytes, size_t stopAt = std::string::npos)
      : bytes_(std::move(bytes)), stopAt_(std::min(stopAt, bytes_.size())) {}
  // Reading at or past the limit succeeds with 0 bytes instead of failing. With a limit of 150000,
  // a read of 4096 bytes at offset 149000 delivers 1000. The comparison before the subtraction
  // keeps the unsigned difference from wrapping.
  HRESULT ReadAt(ULARGE_INTEGER offset, void *buffer, ULONG size, ULONG *read) override {
    const uint64_t at = offset.QuadPart;
    const uint64_t left = at < stopAt_ ? stopAt_ - at : 0;
    const ULONG n = static_cast<ULONG>(std::min<uint64_t>(left, size));
    if (n > 0) std::memcpy(buffer, bytes_.data() + at, n);
    *read = n;
    return S_OK;
  }
  // Reports the full length even when delivery stops earlier;
  // ByteArrayThatEndsEarlyKeepsTheStreamReadable relies on this mismatch.
  HRESULT Stat(STATSTG *statistics, DWORD) override {
    statistics->cbSize.QuadPart = bytes_.size();
    return S_OK;
  }
  // The archive only reads; the rest of the byte-array interface is not used.
  HRESULT QueryInterface(const IID &, void **object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The tests keep these objects on the stack, so the reference counts are constants and Release
  // must not delete.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT WriteAt(ULARGE_INTEGER, const void *, ULONG, ULONG *) override { return E_NOTIMPL; }
  HRESULT Flush() override { return S_OK; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STATSTG Statistics() {
    STATSTG s;
    Stat(&s, 0);
    return s;
  }

 private:
  // Must stay declared before stopAt_: members are initialised in declaration order, and the limit
  // is clamped against the size of the string already moved in here.
  std::string bytes_;
  size_t stopAt_;
};

class ItemArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session.locked);
    data.Set = &session.set;
  }
  std::u16string Local(const std::string &name, const std::string &bytes) {
    WriteBytes(session.dir.File("local/" + name), bytes);
    return DefaultDrivePath(session.dir.File("local/" + name));
  }
  // The expected text of the records that open an archive, with the two names given to
  // OpenExchangeBackupArchive. The last one carries the start time of the current log session, so
  // call this before the log is closed and opened again.
  std::string Opening(const std::string &name, const std::string &second) {
    return "16 \n3 '" + name + "'\n4 '" + second + "'\n5 0\n8 " +
           std::to_string(session.set.GetLogStartSessionTime()) + "\n";
  }

  // The message text is supplied here because ErrorLogOfAnItemIsThreeErrorLines looks for it,
  // formatted, in the log.
  ItemSession session{"itemarchive", {{21295, u"Item %s failed"}}};
  CExchangeDumpData data;
};

TEST_F(ItemArchiveTest, RecordsReadBackAcrossVolumeCuts) {
  // Small volumes: headers and payloads are cut between volumes.
  session.storage.volumeSize = 3000;
  const std::string big = Noise(200000, 7), small = Noise(37, 9);
  const std::u16string bigPath = Local("t1.MYD", big);
  const std::u16string emptyPath = Local("empty.frm", "");
  ASSERT_EQ(OpenExchangeBackupArchive(&data, u"shop", u"", 0), 1);
  CDynamicMemoryBlock none, properties;
  // The length is passed explicitly and the bytes are not text; they must read back as 0102ff in a
  // record of their own. The later folder with an empty block gets no such record.
  properties.Append("\x01\x02\xff", 3);
  ASSERT_EQ(WriteExchangeBackupArchiveFolder(&data, u"orders", properties), 1);
  int started = 0;
  ASSERT_EQ(WriteExchangeBackupArchiveFile(&data, bigPath.c_str(), u"t1.MYD", nullptr, started), 1);
  EXPECT_EQ(started, 1);
  // The zero byte inside the identifier shows that its length is taken from the count of 4 and not
  // from a terminator.
  BYTE id[] = {0xde, 0xad, 0x00, 0x01};
  _SBinary entry{4, id};
  ASSERT_EQ(WriteExchangeBackupArchiveFile(&data, emptyPath.c_str(), u"", &entry, started), 1);
  // A null path still makes an item: its name, a length of 0 and the digest of no bytes.
  ASSERT_EQ(WriteExchangeBackupArchiveFile(&data, nullptr, u"none", nullptr, started), 1);
  ASSERT_EQ(WriteExchangeBackupArchiveFolder(&data, u"z\u00fcge \u6f22", none), 1);
  StringBytes array(small);
  STATSTG stat = array.Statistics();
  ASSERT_EQ(WriteExchangeBackupArchiveFile(&data, &array, stat, u"msg", nullptr, started), 1);
  ASSERT_EQ(CloseExchangeBackupArchive(&data), 1);

  COracleBackedUpFileInfo *e = session.Entry("shop");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->FileType, 3);
  EXPECT_EQ(e->Differential, 0);
  EXPECT_GE(e->VolumeCount, 4);
  const std::string name = NarrowAscii(e->ArchiveName);
  // The first 15 characters vary from run to run, so only the counter and the extension behind
  // them are compared.
  EXPECT_EQ(name.substr(15), "_00001.dat") << name;
  EXPECT_EQ(session.Read(name, e->VolumeCount),
            Opening("shop", "") + "1 'orders'\n7 0102ff\n6 't1.MYD'\n2 200000 " + Md5(big) +
                "\n6 ''\n9 dead0001\n2 0 " + Md5("") + "\n6 'none'\n2 0 " + Md5("") +
                "\n1 'z\u00fcge \u6f22'\n6 'msg'\n2 37 " + Md5(small) + "\n");
  EXPECT_EQ(session.set.IsProcessHasWarnings(), 0);
}

TEST_F(ItemArchiveTest, SecondArchiveOfTheSessionCountsOnAndKeepsItsDifferentialFlag) {
  // A value other than 1, to show that the catalog entry holds a plain 1 and not a copy of this
  // number.
  data.Differential = 5;
  for (const char16_t *db : {u"one", u"two"}) {
    ASSERT_EQ(OpenExchangeBackupArchive(&data, db, u"second", 0), 1);
    EXPECT_EQ(data.ItemCount, 0u);
    // Leaves a count behind so that the second pass proves that opening an archive sets it back to
    // 0.
    data.ItemCount = 3;
    ASSERT_EQ(CloseExchangeBackupArchive(&data), 1);
  }
  COracleBackedUpFileInfo *two = session.Entry("two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->Differential, 1);
  EXPECT_EQ(two->VolumeCount, 1);
  const std::string name = NarrowAscii(two->ArchiveName);
  EXPECT_EQ(name.substr(15), "_00002.dat");
  EXPECT_EQ(session.Read(name, 1), Opening("two", "second"));
}

// A source whose length changes after its first piece was read.
class ChangingFileSystem : public custrel_test::MemoryFileSystem {
 public:
  ChangingFileSystem() : MemoryFileSystem(u"chg:") {}
  // The first piece is delivered from the old content, and only then is the file resized. It
  // changes whichever file comes first in the map, so a test must hold just one file here.
  int read(CHandleInfo *info, void *buffer, unsigned size) override {
    const int n = MemoryFileSystem::read(info, buffer, size);
    if (!changed && newLength != std::string::npos) {
      changed = true;
      files.begin()->second.resize(newLength, 'G');
    }
    return n;
  }
  size_t newLength = std::string::npos;
  bool changed = false;
};

// One instance serves the whole process and is never deleted, because CFileAPI is given its
// pointer. Its state therefore outlives a test and has to be set again before each use.
ChangingFileSystem &Changing() {
  static ChangingFileSystem *fs = [] {
    auto *f = new ChangingFileSystem;
    CFileAPI::add_file_system(f);
    return f;
  }();
  return *fs;
}

TEST_F(ItemArchiveTest, ItemRecordHoldsTheRecordedLengthWhatEverTheSourceDoes) {
  struct Case {
    const char *what;
    size_t length, newLength;
    bool warned;
    int result;
  };
  // Shrinking must give the first 70000 original bytes and 30000 zeros, which holds only while the
  // first read takes no more than 70000 bytes. Growing must give the 1000 original bytes and none
  // of the 500 added 'G's.
  const Case cases[] = {
      {"shrinks", 100000, 70000, true, 1},
      {"grows", 1000, 1500, true, 1},
      {"stays", 70000, 70000, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ChangingFileSystem &fs = Changing();
    fs.Clear();
    const std::string original = Noise(c.length, 3);
    fs.files[fs.Path(u"db.MYD")] = original;
    fs.newLength = c.newLength;
    // Without this the file would change in the first case only, since the flag stays set after a
    // change.
    fs.changed = false;
    const int warningsBefore =
        static_cast<int>(std::string(session.Log()).find("changed its size") != std::string::npos);
    EXPECT_EQ(warningsBefore, 0);
    // Replaces every field, so the set has to be assigned again before the archive is opened.
    data = CExchangeDumpData();
    data.Set = &session.set;
    ASSERT_EQ(OpenExchangeBackupArchive(&data, u"db", u"", 0), 1);
    int started = 0;
    EXPECT_EQ(WriteExchangeBackupArchiveFile(&data, fs.Path(u"db.MYD").c_str(), u"db.MYD", nullptr,
                                             started),
              c.result);
    // A second item shows that the stream stays in step: if the first payload differed from its
    // recorded length, the reader would look for this record in the wrong place.
    StringBytes after("after");
    STATSTG stat = after.Statistics();
    ASSERT_EQ(WriteExchangeBackupArchiveFile(&data, &after, stat, u"next", nullptr, started), 1);
    ASSERT_EQ(CloseExchangeBackupArchive(&data), 1);
    // What was read, then zeros up to the recorded length.
    std::string expected = original.substr(0, std::min(c.length, c.newLength));
    expected.resize(c.length, '\0');
    if (c.newLength > c.length) expected = original;
    COracleBackedUpFileInfo *e = session.Entry("db");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(session.Read(NarrowAscii(e->ArchiveName), e->VolumeCount),
              Opening("db", "") + "6 'db.MYD'\n2 " + std::to_string(c.length) + " " +
                  Md5(expected) + "\n6 'next'\n2 5 " + Md5("after") + "\n");
    const std::string log = session.Log();
    EXPECT_EQ(log.find("WARNING\t") != std::string::npos &&
                  log.find("changed its size") != std::string::npos,
              c.warned)
        << log;
    // Each case starts from a clean log of its own.
    session.set.CloseLog();
    // Removed between closing and opening; otherwise the warning of an earlier case would still be
    // found when the unchanged file is checked for having none.
    std::filesystem::remove(session.dir.File("ledger.log"));
    session.set.OpenLog(u"Test");
    session.set.GetCatalog().MarkStartProcessPoint(&session.set);
  }
}

TEST_F(ItemArchiveTest, ByteArrayThatEndsEarlyKeepsTheStreamReadable) {
  ASSERT_EQ(OpenExchangeBackupArchive(&data, u"box", u"user", 0), 1);
  StringBytes cut(std::string(300000, 'm'), 150000);
  STATSTG stat = cut.Statistics();
  int started = 0;
  // Unlike a file that shrinks, which gives 1 and a warning, a byte array that ends early gives 0.
  // The item has already begun, so its record is still filled with zeros up to 300000 bytes.
  EXPECT_EQ(WriteExchangeBackupArchiveFile(&data, &cut, stat, u"m1", nullptr, started), 0);
  EXPECT_EQ(started, 1);
  // Preset to 1 so that the 0 checked below must come from the call. A source that cannot be
  // opened starts no item, and "gone" is absent from the expected records.
  int missingStarted = 1;
  EXPECT_EQ(WriteExchangeBackupArchiveFile(&data, u"C:\\no\\such\\file", u"gone", nullptr,
                                           missingStarted),
            0);
  EXPECT_EQ(missingStarted, 0);
  StringBytes next("ok");
  STATSTG nextStat = next.Statistics();
  ASSERT_EQ(WriteExchangeBackupArchiveFile(&data, &next, nextStat, u"m2", nullptr, started), 1);
  ASSERT_EQ(CloseExchangeBackupArchive(&data), 1);
  std::string expected(150000, 'm');
  expected.resize(300000, '\0');
  COracleBackedUpFileInfo *e = session.Entry("box");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(session.Read(NarrowAscii(e->ArchiveName), e->VolumeCount),
            Opening("box", "user") + "6 'm1'\n2 300000 " + Md5(expected) + "\n6 'm2'\n2 2 " +
                Md5("ok") + "\n");
}

TEST_F(ItemArchiveTest, ErrorLogOfAnItemIsThreeErrorLines) {
  WriteExchangeErrorLog(&session.set, u"shop\\t1", u"table is crashed");
  const std::string log = session.Log();
  EXPECT_NE(log.find("Item shop\\t1 failed\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("> table is crashed\r\n"), std::string::npos);
  // The third line has a blank as its text, so a blank right before the line end is what can be
  // searched for.
  EXPECT_NE(log.find(" \r\n"), std::string::npos);
  EXPECT_EQ(session.set.IsProcessHasErrors(), 1);
}

}  // namespace
