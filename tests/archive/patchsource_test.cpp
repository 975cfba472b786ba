// The previous-version readers (a plain file, a zip entry) and the block-signature file, whose
// records python3's zlib.adler32(block, 0) and hashlib.md5 judge.
#include "archive/patchsource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "archive/unzfile.h"
#include "archive/zipfile.h"
#include "support/drive_path.h"
#include "support/mixed_data.h"
#include "support/patch_support.h"
#include "support/text_tools.h"

namespace {

using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;
using BlockDB = CPatchAPIBlockDatabaseFile;

using custrel_test::Bytes;
using custrel_test::Crc;
using custrel_test::Path;

// Recomputes a block-signature file from the described file and the sizes of the chunks it was
// handed in, and compares it byte for byte: prints "ok" or what differs.
const char *kSignatureJudge = R"PY(
import hashlib, struct, sys, zlib
sig = open(sys.argv[1], 'rb').read()
data = open(sys.argv[2], 'rb').read()
chunks = [int(p) for p in sys.argv[3:]]
want = bytearray(b'PATCH API BLOCK DB57edf4a22be3c955ac49da2e2107b67a')
want += struct.pack('<IQ', zlib.crc32(data), len(data)) + bytes(38)
at = 0
for p in chunks:
    end = at + p
    while at < end:
        block = data[at:min(at + 4096, end)]
        want += struct.pack('<HI', len(block), zlib.adler32(block, 0)) + hashlib.md5(block).digest()
        at += len(block)
if at != len(data):
    print('chunks do not cover the file'); sys.exit(0)
if bytes(want) == sig:
    print('ok')
else:
    first = next((i for i in range(min(len(want), len(sig))) if want[i] != sig[i]), min(len(want), len(sig)))
    print('differs at', first, 'lengths', len(sig), len(want))
)PY";

// The fixture gives each test its own temporary folder and two builders, one for signature files
// and one for zip archives. The builders report failure by return value rather than asserting, so
// a test has to check the result itself before it relies on the file.
class PatchSourceTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test writes into a folder that
  // was not created.
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  // Writes a block-signature file of data handed over in the given chunks; 1 on success.
  int WriteSignature(const std::string &path, const std::string &data,
                     const std::vector<size_t> &chunks) {
    // Each chunk goes out in its own WriteData call, because the call boundaries shape the file: a
    // chunk's last block stays short instead of being filled from the next chunk. The CRC of the
    // whole data is handed over only at Close, after the last record.
    BlockDB db;
    if (db.Create(Path(path).c_str()) == 0) return 0;
    size_t at = 0;
    for (size_t p : chunks) {
      // The chunks must add up to no more than data.size(), since nothing here checks that at + p
      // stays inside the string.
      if (db.WriteData(Bytes(data) + at, static_cast<DWORD>(p)) != 1) return 0;
      at += p;
    }
    return db.Close(Crc(data));
  }

  // A zip archive with one deflated entry per content, made by our writer.
  bool MakeZip(const std::string &path, const std::vector<std::string> &contents) {
    // The success values differ between the calls: Open reports failure with 0, while the entry
    // calls and Close report success with 0.
    CZipFile zip;
    if (zip.Open(Path(path).c_str(), 0, 0, 0) == 0) return false;
    zip_fileinfo info{0, 0, 0};
    for (size_t i = 0; i < contents.size(); ++i) {
      // One character is appended to the name, so the indexes 0 to 9 give entry0 to entry9. The
      // callers here pass at most two contents.
      const std::u16string name = u"entry" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      if (zip.OpenNewFileInZip(name.c_str(), &info, 6, 0) != 0) return false;
      // Empty content skips the write but still opens and closes the entry, which leaves an entry
      // of zero bytes in the archive.
      if (!contents[i].empty() &&
          zip.WriteInFileInZip(contents[i].data(), static_cast<unsigned>(contents[i].size())) != 0)
        return false;
      if (zip.CloseFileInZip() != 0) return false;
    }
    return zip.Close() == 0;
  }

  TextTempFolder dir{"custrel_patchsource"};
};

TEST_F(PatchSourceTest, SignatureRecordsAgreeWithZlibAndHashlib) {
  struct Case {
    const char *name;
    size_t size;
    std::vector<size_t> chunks;
    size_t records;
  };
  // The record counts follow from cutting each chunk into 4,096-byte blocks. For 5000, 100, 0 and
  // 7900 that gives 4096 + 904, then 100, then nothing, then 4096 + 3804, so 5 records, where one
  // single write of 13,000 bytes would give 4. Three chunks of 1,048,576 bytes make 256 blocks
  // each, and the last 11 bytes make one more: 769.
  const std::vector<Case> cases = {
      {"one write of 10,000 bytes", 10000, {10000}, 3},
      {"an empty file", 0, {}, 0},
      {"an empty write", 0, {0}, 0},
      {"short chunks stay short", 13000, {5000, 100, 0, 7900}, 5},
      {"a large file in large writes", 3 * 1048576 + 11, {1048576, 1048576, 1048576, 11}, 769},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = custrel_test::MixedBytes(c.size, static_cast<unsigned>(c.size));
    const std::string path = dir.File("sig.db");
    const std::string source = dir.File("source.bin");
    ASSERT_EQ(WriteSignature(path, data, c.chunks), 1);
    ASSERT_TRUE(WriteBytes(source, data));
    // Checking the size first catches a wrong record count even before the judge compares the
    // bytes; five records, for example, need 100 + 5 * 22 = 210 bytes.
    EXPECT_EQ(ReadBytes(path).size(), BlockDB::kHeaderSize + BlockDB::kRecordSize * c.records);
    std::vector<std::string> args = {path, source};
    // The judge needs the chunk sizes as well as the data, because the data alone does not tell
    // where short blocks fall.
    for (size_t p : c.chunks) args.push_back(std::to_string(p));
    // Starting at -1 makes the later check for 0 fail if the script never sets an exit code.
    int rc = -1;
    EXPECT_EQ(custrel_test::RunPythonScript(dir, kSignatureJudge, args, &rc), "ok\n");
    EXPECT_EQ(rc, 0);
  }
  // The 10,000-byte example in detail: 4,096, 4,096 and 1,808 bytes, 166 bytes in all.
  const std::string data = custrel_test::MixedBytes(10000, 1);
  ASSERT_EQ(WriteSignature(dir.File("ten.db"), data, {10000}), 1);
  const std::string sig = ReadBytes(dir.File("ten.db"));
  ASSERT_EQ(sig.size(), 166u);
  // The third record starts at 100 + 2 * 22 = 144 and opens with its block length, low byte first:
  // 1808 is 0x0710, so the bytes are 0x10 and 0x07. The casts to unsigned char keep a byte of 0x80
  // or more from being sign-extended.
  EXPECT_EQ(static_cast<unsigned char>(sig[100 + 2 * 22]) |
                static_cast<unsigned char>(sig[101 + 2 * 22]) << 8,
            1808);
}

TEST_F(PatchSourceTest, BlocksOfNoBytesOrMoreThanABlockAreRefused) {
  BlockDB db;
  BlockDB::BlockInfo info;
  EXPECT_EQ(db.WriteBlock(info), 0);  // not open
  ASSERT_NE(db.Create(Path(dir.File("refuse.db")).c_str()), 0);
  // WriteBlock takes a ready-made record, so the length field can be set to values that WriteData
  // would not produce. The accepted range is 1 to 4096, both ends included; 0 and 4097 lie just
  // outside it.
  info.wLength = 0;
  EXPECT_EQ(db.WriteBlock(info), 0);
  info.wLength = 4097;
  EXPECT_EQ(db.WriteBlock(info), 0);
  info.wLength = 4096;
  EXPECT_EQ(db.WriteBlock(info), 1);
  EXPECT_EQ(db.Close(0x1234), 1);
  const std::string sig = ReadBytes(dir.File("refuse.db"));
  // 122 is the 100-byte header plus a single 22-byte record, which shows that the two refused
  // blocks left nothing in the file.
  ASSERT_EQ(sig.size(), 122u);
  // The total length starts at offset 54, after the 50-byte tag and the 4-byte CRC. It holds 4096,
  // so WriteBlock counts the accepted block and neither of the refused ones.
  EXPECT_EQ(static_cast<unsigned char>(sig[54]) | static_cast<unsigned char>(sig[55]) << 8, 4096);
  // A file that cannot be created: its folder is a file.
  EXPECT_EQ(db.Create(Path(dir.File("refuse.db/x.db")).c_str()), 0);
  // After a failed Create the object is not open, and Close reports that with 0 instead of
  // succeeding trivially.
  EXPECT_EQ(db.Close(0), 0);
}

TEST_F(PatchSourceTest, OnlyConsistentSignatureFilesAreRecognised) {
  // 9,000 bytes make blocks of 4096, 4096 and 808, hence the three records expected below.
  const std::string data = custrel_test::MixedBytes(9000, 3);
  ASSERT_EQ(WriteSignature(dir.File("good.db"), data, {9000}), 1);
  const std::string good = ReadBytes(dir.File("good.db"));
  ASSERT_EQ(good.size(), 100u + 3 * 22);
  ASSERT_EQ(WriteSignature(dir.File("empty.db"), "", {}), 1);
  const std::string empty = ReadBytes(dir.File("empty.db"));

  // The string comes in by value, so the good file stays intact for the other cases. As many bytes
  // are replaced as are put in, so the file keeps its size and only its content is wrong.
  auto with = [](std::string s, size_t at, const std::string &bytes) {
    return s.replace(at, bytes.size(), bytes);
  };
  struct Case {
    const char *name;
    std::string bytes;
    int recognised;
  };
  // The patched numbers are little-endian. At offset 54, 0x29 0x23 is 0x2329 = 9001, one more than
  // the real 9000. At offset 100, the first record's length, 0x01 0x10 is 0x1001 = 4097, one more
  // than a block may hold. Offset 80 lies in the zero part, which runs from 62 to 99. The extra
  // record repeats the first one, so the records then sum to 13,096 instead of 9,000.
  const std::vector<Case> cases = {
      {"a whole signature file", good, 1},
      {"an empty file's signature", empty, 1},
      {"a plain file", data, 0},
      {"the tag with one letter changed", with(good, 3, "X"), 0},
      {"the tag alone", good.substr(0, 50), 0},
      {"a header never closed", with(good, 50, std::string(12, '\0')), 0},
      {"a length that is not the records' sum", with(good, 54, std::string("\x29\x23", 2)), 0},
      {"a record cut short", good.substr(0, good.size() - 1), 0},
      {"a record more", good + good.substr(100, 22), 0},
      {"a record of no bytes", with(good, 100, std::string(2, '\0')), 0},
      {"a record longer than a block", with(good, 100, std::string("\x01\x10", 2)), 0},
      {"bytes in the zero part", with(good, 80, "z"), 0},
      {"an empty file with a CRC", with(empty, 50, "\x01"), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("candidate");
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    CPatchPreviousVersionNormalFile file(Path(path).c_str(), 0);
    // Both outputs start with marker values, so the checks below can tell that a refused file
    // leaves the caller's variables untouched.
    DWORD crc = 0xAAAAAAAA;
    uint64_t length = 0xBBBB;
    EXPECT_EQ(BlockDB::IsBlockPatchDBFile(&file, crc, length), c.recognised);
    if (c.recognised == 0) {
      EXPECT_EQ(crc, 0xAAAAAAAAu);
      EXPECT_EQ(length, 0xBBBBu);
      continue;
    }
    // Only the two recognised files get this far, so anything that is not the good file is the
    // empty one, with length 0 and CRC 0.
    EXPECT_EQ(length, c.bytes == good ? 9000u : 0u);
    EXPECT_EQ(crc, c.bytes == good ? Crc(data) : 0u);
    // The reader stands at the first record.
    EXPECT_EQ(file.Tell(), 100);
    BlockDB::BlockInfo info;
    if (c.bytes == good) {
      ASSERT_EQ(BlockDB::ReadBlock(&file, info), 1);
      BlockDB::BlockInfo first;
      // The first record is computed afresh from the first 4,096 bytes of the data, so equality
      // proves that ReadBlock began at the right offset and read the whole record.
      first.Compute(Bytes(data), 4096);
      EXPECT_EQ(info == first, 1);
    } else {
      // A signature of an empty file has no records, so the first ReadBlock already meets the end
      // and returns 0.
      EXPECT_EQ(BlockDB::ReadBlock(&file, info), 0);
    }
  }

  // The same file as an entry of a zip archive.
  const std::string zipPath = dir.File("sig.zip");
  ASSERT_TRUE(MakeZip(zipPath, {good}));
  CUnzFile zip;
  ASSERT_EQ(zip.Open(Path(zipPath).c_str()), 1);
  unz_file_info_s info;
  ASSERT_EQ(zip.GetCurrentFileInfo(&info), 0);
  // The entry reader works on the archive's current entry, which is why the info is fetched from
  // the same CUnzFile just before.
  CPatchPreviousVersionCompressedFile entry(&zip, info);
  DWORD crc = 0;
  uint64_t length = 0;
  EXPECT_EQ(BlockDB::IsBlockPatchDBFile(&entry, crc, length), 1);
  EXPECT_EQ(length, 9000u);
  EXPECT_EQ(crc, Crc(data));
  EXPECT_EQ(entry.Tell(), 100);
}

TEST_F(PatchSourceTest, PlainFileReadsSeeksCopiesAndSkips) {
  const std::string data = custrel_test::MixedBytes(300000, 9);
  const std::string path = dir.File("previous.bin");
  ASSERT_TRUE(WriteBytes(path, data));
  // The second argument selects in-place use, and IsTrancateOnApply answers the opposite: 0 here
  // gives 1, and the in-place reader further down gives 0.
  CPatchPreviousVersionNormalFile file(Path(path).c_str(), 0);
  EXPECT_EQ(file.GetLength(), 300000);
  EXPECT_EQ(file.IsTrancateOnApply(), 1);
  BYTE buffer[100];
  // A negative count fails and does not move the position, which is why the next read, at offset
  // 1000, still counts from 0.
  EXPECT_EQ(file.Read(0, buffer, -1), -1);
  EXPECT_EQ(file.Read(1000, buffer, 10), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 10), data.substr(1000, 10));
  // The first argument of Read is relative to the current position. The last read ended at 1010,
  // so -5 leads to 1005, and ten bytes later the position is 1015.
  EXPECT_EQ(file.Read(-5, buffer, 10), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 10), data.substr(1005, 10));
  EXPECT_EQ(file.Tell(), 1015);

  // Copy 200,000 bytes on to a target, continuing a CRC; skip some; copy the rest.
  const std::string out = dir.File("copy.bin");
  CFileHandle target = CFileAPI::open_wb(Path(out).c_str(), CFileAPI::SHARE_DENYWR, 0);
  ASSERT_TRUE(target.IsOK());
  DWORD crc = 0;
  // The copy runs from 1015 to 201015 and the skip goes on to 201020. The length of -3 copies
  // nothing yet succeeds, so a negative length must not be mistaken for kAllTheRest, which then
  // copies the remaining 98,980 bytes.
  EXPECT_EQ(file.CopyData(target, 200000, crc), 1);
  EXPECT_EQ(file.SkipData(5), 1);
  EXPECT_EQ(file.CopyData(target, -3, crc), 1);
  EXPECT_EQ(file.CopyData(target, CPatchPreviousVersionFile::kAllTheRest, crc), 1);
  EXPECT_EQ(file.Tell(), 300000);
  // At the end of the file a read returns 0, which callers can tell apart from the -1 of a failed
  // read.
  EXPECT_EQ(file.Read(0, buffer, 10), 0);
  target.close();
  const std::string expected = data.substr(1015, 200000) + data.substr(201020);
  EXPECT_EQ(ReadBytes(out), expected);
  // The CRC accumulates over the three copies and leaves out the five skipped bytes, so it matches
  // the target and not the source.
  EXPECT_EQ(crc, Crc(expected));
  ASSERT_EQ(file.Rewind(), 1);
  EXPECT_EQ(file.Tell(), 0);
  EXPECT_EQ(file.Read(0, buffer, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 3), data.substr(0, 3));

  // In place nothing moves: both sides only pass over the bytes.
  CPatchPreviousVersionNormalFile inPlace(Path(path).c_str(), 1);
  EXPECT_EQ(inPlace.IsTrancateOnApply(), 0);
  // This second handle to the file stands in the role of the target, so it is opened for reading
  // and writing while the in-place reader has the same file open.
  CFileHandle same = CFileAPI::open(Path(path).c_str(), CFileAPI::OPEN_RDWR | CFileAPI::OPEN_BINARY,
                                    CFileAPI::SHARE_DENYNO, 0);
  ASSERT_TRUE(same.IsOK());
  // The CRC starts at an arbitrary nonzero value to show that an in-place copy leaves it alone,
  // even though both positions move on by 100.
  crc = 77;
  EXPECT_EQ(inPlace.CopyData(same, 100, crc), 1);
  EXPECT_EQ(crc, 77u);
  EXPECT_EQ(inPlace.Tell(), 100);
  EXPECT_EQ(same.tell(), 100);
  EXPECT_EQ(inPlace.SkipData(50), 1);
  EXPECT_EQ(inPlace.Tell(), 150);
  same.close();
  EXPECT_EQ(ReadBytes(path), data);

  // The constructor cannot return an error, so a file that does not open shows up as a length of
  // -1 and as failing reads.
  CPatchPreviousVersionNormalFile missing(Path(dir.File("nothing.bin")).c_str(), 0);
  EXPECT_EQ(missing.GetLength(), -1);
  EXPECT_EQ(missing.Read(0, buffer, 10), -1);
}

TEST_F(PatchSourceTest, CommonEndOfPlainFilesAndOfZipEntries) {
  const size_t size = 200000;
  const std::string base = custrel_test::MixedBytes(size, 4);
  struct Case {
    const char *name;
    std::vector<size_t> changed;  // positions whose byte differs
    int64_t length;               // bytes compared from the end
    int64_t result;               // -1: left as the caller set it
  };
  // The result is a distance from the end, size - 1 - position, for the differing byte closest to
  // the end: for 199000 it is 200000 - 1 - 199000 = 999. With 150,000 bytes compared, the part
  // starts at position 50000, so a change there gives 149999 and a change at 1000 goes unseen. The
  // changes at 65,536 and 65,537 bytes before the end fall on either side of a window's edge.
  const std::vector<Case> cases = {
      {"equal files", {}, int64_t(size), -1},
      {"only the first byte differs", {0}, int64_t(size), int64_t(size) - 1},
      {"the last byte differs", {5, size - 1}, int64_t(size), 0},
      {"the difference nearest the end counts", {10, 150000, 199000}, int64_t(size), 999},
      {"a difference at a window's edge", {size - 65536}, int64_t(size), 65535},
      {"a difference just inside the next window", {size - 65537}, int64_t(size), 65536},
      {"a difference before the compared part", {1000}, 150000, -1},
      {"a difference in the first compared byte", {50000}, 150000, 149999},
      {"nothing compared", {size - 1}, 0, -1},
  };
  const std::string zipPath = dir.File("previous.zip");
  ASSERT_TRUE(MakeZip(zipPath, {base}));
  CUnzFile zip;
  ASSERT_EQ(zip.Open(Path(zipPath).c_str()), 1);
  unz_file_info_s info;
  ASSERT_EQ(zip.GetCurrentFileInfo(&info), 0);
  const std::string basePath = dir.File("base.bin");
  ASSERT_TRUE(WriteBytes(basePath, base));

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string other = base;
    // XOR with a nonzero value changes the byte whatever it was, so each listed position really
    // differs.
    for (size_t p : c.changed) other[p] = static_cast<char>(other[p] ^ 0x5A);
    const std::string otherPath = dir.File("other.bin");
    ASSERT_TRUE(WriteBytes(otherPath, other));
    // The handle closes at the end of each round, before the next round writes other.bin again.
    CAutoCloseFileHandle handle(CFileAPI::open_rb(Path(otherPath).c_str()));
    ASSERT_TRUE(handle.IsOK());

    CPatchPreviousVersionNormalFile plain(Path(basePath).c_str(), 0);
    // Finding no difference counts as success and leaves the result alone, so it must be set
    // before the call; the -1 in the table is this starting value.
    int64_t result = -1;
    EXPECT_EQ(plain.GetLastDifferentPosition(result, handle, c.length), 1);
    EXPECT_EQ(result, c.result) << "plain file";
    EXPECT_EQ(plain.Tell(), 0);

    // A new reader over the same archive is made for each case, and it must start at the entry's
    // beginning no matter how far the previous one had inflated.
    CPatchPreviousVersionCompressedFile entry(&zip, info);
    result = -1;
    EXPECT_EQ(entry.GetLastDifferentPosition(result, handle, c.length), 1);
    EXPECT_EQ(result, c.result) << "zip entry";
    BYTE first[4];
    // The comparison has to run through the entry, yet the next read must again deliver its first
    // bytes, as Tell shows for the plain file.
    EXPECT_EQ(entry.Read(0, first, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(first), 4), base.substr(0, 4));
  }
  // A length beyond the files fails.
  CAutoCloseFileHandle handle(CFileAPI::open_rb(Path(basePath).c_str()));
  CPatchPreviousVersionNormalFile plain(Path(basePath).c_str(), 0);
  int64_t result = -1;
  EXPECT_EQ(plain.GetLastDifferentPosition(result, handle, int64_t(size) + 1), 0);
}

TEST_F(PatchSourceTest, ZipEntryReadsForwardThroughItsWindow) {
  const std::string data = custrel_test::MixedBytes(2500000, 11);
  const std::string zipPath = dir.File("entries.zip");
  ASSERT_TRUE(MakeZip(zipPath, {data, ""}));
  CUnzFile zip;
  ASSERT_EQ(zip.Open(Path(zipPath).c_str()), 1);
  unz_file_info_s info;
  ASSERT_EQ(zip.GetCurrentFileInfo(&info), 0);
  {
    CPatchPreviousVersionCompressedFile entry(&zip, info);
    EXPECT_EQ(entry.GetLength(), 2500000);
    std::vector<BYTE> buffer(100000);
    // Reads of up to 100,000 bytes, moving back within the window and forward past it.
    struct Step {
      int seek;
      int count;
      int64_t at;  // where the bytes come from; -1: the read fails
      int got;
    };
    // Each seek counts from where the previous step ended. After step four the position is
    // 1,151,000, so -1,051,000 asks for 100,000, which lies too far back for the window; the read
    // fails and the position stays. That is why 400,000 then leads to 1,551,000. The read at
    // 2,451,000 finds only 49,000 bytes before the end. At the end a read gives 0, but seeking one
    // byte past it fails.
    const Step steps[] = {
        {0, 100000, 0, 100000},
        {-50000, 100000, 50000, 100000},
        {950000, 100000, 1100000, 100000},
        {-50000, 1000, 1150000, 1000},
        {-1051000, 10, -1, 0},
        {400000, 100000, 1551000, 100000},
        {800000, 100000, 2451000, 49000},
        {0, 100, 2500000, 0},
        {1, 10, -1, 0},
    };
    for (const Step &s : steps) {
      SCOPED_TRACE(std::to_string(s.seek) + "/" + std::to_string(s.count));
      const int64_t before = entry.Tell();
      const int n = entry.Read(s.seek, buffer.data(), s.count);
      if (s.at < 0) {
        EXPECT_EQ(n, -1);
        EXPECT_EQ(entry.Tell(), before);
        continue;
      }
      ASSERT_EQ(n, s.got);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()), static_cast<size_t>(n)),
                data.substr(static_cast<size_t>(s.at), static_cast<size_t>(n)));
      EXPECT_EQ(entry.Tell(), s.at + n);
    }
    // Rewind inflates again from the start; the whole entry copies out with its CRC.
    ASSERT_EQ(entry.Rewind(), 1);
    const std::string out = dir.File("entry.bin");
    CFileHandle target = CFileAPI::open_wb(Path(out).c_str(), CFileAPI::SHARE_DENYWR, 0);
    DWORD crc = 0;
    EXPECT_EQ(entry.CopyData(target, CPatchPreviousVersionFile::kAllTheRest, crc), 1);
    target.close();
    EXPECT_EQ(crc, Crc(data));
    EXPECT_EQ(ReadBytes(out), data);
  }
  ASSERT_EQ(zip.GoToNextFile(), 0);
  ASSERT_EQ(zip.GetCurrentFileInfo(&info), 0);
  {
    // This reader is made only after the first one has gone out of scope and the archive has moved
    // on, because both use the archive's one current entry.
    CPatchPreviousVersionCompressedFile empty(&zip, info);
    EXPECT_EQ(empty.GetLength(), 0);
    BYTE b[10];
    EXPECT_EQ(empty.Read(0, b, 10), 0);
  }
  // An entry that cannot be opened has no length.
  CPatchPreviousVersionCompressedFile none(nullptr, info);
  // A null archive is accepted by the constructor and gives the same signs as a missing plain
  // file: length -1 and failing reads.
  EXPECT_EQ(none.GetLength(), -1);
  BYTE b[10];
  EXPECT_EQ(none.Read(0, b, 10), -1);
}

}  // namespace

namespace {

// Marks on both sides of the 4 GiB line and at the end of a 4 GiB + 4 KiB file of zeros.
constexpr uint64_t kFourGiB = uint64_t(1) << 32;
constexpr uint64_t kLargeSize = kFourGiB + 4096;
// The part before the bar is 11 characters long and starts 11 bytes below 4 GiB, so the bar itself
// is the byte at offset 2^32. A position cut to 32 bits would show up in the middle of this text.
const std::string kEdgeMark = "before-4GiB|after-4GiB";
const std::string kEndMark = "the end";
constexpr uint64_t kEdgeAt = kFourGiB - 11;

TEST_F(PatchSourceTest, PlainFilesOfFourGiBAndMoreReadAtTheirPositions) {
  // A sparse file: only the marks take space.
  const std::string path = dir.File("large.bin");
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(kEdgeAt));
    out << kEdgeMark;
    out.seekp(static_cast<std::streamoff>(kLargeSize - kEndMark.size()));
    out << kEndMark;
    // Leaving the block closes the stream, so the marks are flushed before the reader opens the
    // file.
    ASSERT_TRUE(out.good());
  }
  // The in-place mode makes CopyData a way to move ahead by a 64-bit length, with no bytes
  // written; the target can therefore be a handle that was never opened. The offset of Read is an
  // int and could not reach this far in one step.
  CPatchPreviousVersionNormalFile file(Path(path).c_str(), 1);
  EXPECT_EQ(file.GetLength(), int64_t(kLargeSize));
  CFileHandle none;
  DWORD crc = 0;
  ASSERT_EQ(file.CopyData(none, int64_t(kEdgeAt), crc), 1);
  EXPECT_EQ(file.Tell(), int64_t(kEdgeAt));
  char buffer[64] = {};
  ASSERT_EQ(file.Read(0, reinterpret_cast<BYTE *>(buffer), int(kEdgeMark.size())),
            int(kEdgeMark.size()));
  EXPECT_EQ(std::string(buffer, kEdgeMark.size()), kEdgeMark);
  EXPECT_EQ(file.Tell(), int64_t(kEdgeAt + kEdgeMark.size()));
  // The position is 2^32 + 11 and the end mark starts at 2^32 + 4089, so the offset is 4,078 and
  // fits an int. Asking for 64 bytes with only 7 left gives a short read of 7.
  ASSERT_EQ(file.Read(int(kLargeSize - kEndMark.size() - file.Tell()),
                      reinterpret_cast<BYTE *>(buffer), 64),
            int(kEndMark.size()));
  EXPECT_EQ(std::string(buffer, kEndMark.size()), kEndMark);
  EXPECT_EQ(file.Tell(), int64_t(kLargeSize));
}

TEST_F(PatchSourceTest, ZipEntriesOfFourGiBAndMoreReadAtTheirPositions) {
  const std::string zipPath = dir.File("large.zip");
  {
    CZipFile zip;
    ASSERT_NE(zip.Open(Path(zipPath).c_str(), 0, 0, 0), 0);
    zip_fileinfo info{0, 0, 0};
    ASSERT_EQ(zip.OpenNewFileInZip(u"large", &info, 1, 1), 0);
    // The zeros go out in 1 MiB pieces to keep memory use small, and they deflate to very little,
    // so the archive stays far below 4 GiB.
    const std::string zeros(1 << 20, '\0');
    uint64_t written = 0;
    auto put = [&](const std::string &bytes) {
      ASSERT_EQ(zip.WriteInFileInZip(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
      written += bytes.size();
    };
    while (written + zeros.size() <= kEdgeAt) put(zeros);
    // The loop stops after 4,095 pieces, as one more would pass the mark's position by 11 bytes.
    // This write fills the remaining 1,048,565 bytes so that the mark starts exactly at kEdgeAt.
    put(std::string(static_cast<size_t>(kEdgeAt - written), '\0'));
    put(kEdgeMark);
    put(std::string(static_cast<size_t>(kLargeSize - kEndMark.size() - written), '\0'));
    put(kEndMark);
    ASSERT_EQ(zip.CloseFileInZip(), 0);
    ASSERT_EQ(zip.Close(), 0);
  }
  CUnzFile zip;
  ASSERT_EQ(zip.Open(Path(zipPath).c_str()), 1);
  unz_file_info_s info;
  ASSERT_EQ(zip.GetCurrentFileInfo(&info), 0);
  // The size has to come back from the archive as a 64-bit value; cut to 32 bits it would read
  // 4096.
  ASSERT_EQ(info.uncompressed_size, kLargeSize);
  CPatchPreviousVersionCompressedFile entry(&zip, info);
  EXPECT_EQ(entry.GetLength(), int64_t(kLargeSize));
  ASSERT_EQ(entry.SkipData(int64_t(kEdgeAt)), 1);
  EXPECT_EQ(entry.Tell(), int64_t(kEdgeAt));
  char buffer[64] = {};
  ASSERT_EQ(entry.ReadFull(reinterpret_cast<BYTE *>(buffer), int(kEdgeMark.size())),
            int(kEdgeMark.size()));
  EXPECT_EQ(std::string(buffer, kEdgeMark.size()), kEdgeMark);
  // Back within the window across the 4 GiB line.
  ASSERT_EQ(entry.Read(-int(kEdgeMark.size()), reinterpret_cast<BYTE *>(buffer), 11), 11);
  EXPECT_EQ(std::string(buffer, 11), kEdgeMark.substr(0, 11));
  ASSERT_EQ(entry.SkipData(int64_t(kLargeSize - kEndMark.size()) - entry.Tell()), 1);
  ASSERT_EQ(entry.ReadFull(reinterpret_cast<BYTE *>(buffer), 64), int(kEndMark.size()));
  EXPECT_EQ(std::string(buffer, kEndMark.size()), kEndMark);
  EXPECT_EQ(entry.Tell(), int64_t(kLargeSize));
}

}  // namespace
