// The zip reader, copying between archives and the archive builder: archives of our writer, of
// Info-ZIP zip and of python3's zipfile, and a table of damaged archives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/unzfile.h"
#include "archive/zipfile.h"
#include "foundation/kstringarray.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "tests/archive/zip_support.h"

namespace {

using namespace zip_test;

// F_OK asks only whether the path exists, not whether it can be read. The tests use it to prove
// that a failed extraction or build left no file behind.
bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Every form of entry read back: names, data, the stored fields.
TEST(ZipReader, ReadsBackEveryForm) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::vector<Entry> entries;
  // The times lie on both sides of the 32-bit limits: a plain one, a negative one, the largest
  // unsigned 32-bit value, one that needs more than 32 bits, and zero.
  const int64_t times[] = {1700000000, -5, 4294967295LL, 6000000000LL, 0};
  for (int i = 0; i < 5; ++i) {
    Entry e;
    e.name = W("f\\sub" + std::to_string(i) + "\\\xc3\xa9t\xc3\xa9" + std::to_string(i) + ".dat");
    // Sizes run 1, 140001, 280001, 420001 and 560001 bytes, so no entry is empty and the larger
    // ones cannot depend on fitting into one small buffer.
    e.data = MixedData(static_cast<size_t>(i * 140000 + 1), static_cast<unsigned>(i));
    // Levels come out as 9, 0, 1, 9, 0 for i = 0 to 4. Together with largeSizes, set from i = 3
    // on, this gives stored and compressed entries with both widths of the size fields.
    e.level = i % 3 == 0 ? 9 : (i % 3 == 1 ? 0 : 1);
    e.time = times[i];
    e.largeSizes = i >= 3 ? 1 : 0;
    entries.push_back(e);
  }
  // Both passes write the same entries with different name settings, and both must give the
  // accented letters in the names back unchanged.
  for (int utf8 = 0; utf8 < 2; ++utf8) {
    const std::string path = dir.File("all" + std::to_string(utf8) + ".zip");
    ASSERT_TRUE(WriteArchive(path, entries, utf8, utf8, u"archive comment"));
    std::vector<ReadEntry> back;
    ASSERT_TRUE(ReadArchive(path, back));
    ASSERT_EQ(back.size(), entries.size());
    // The sizes are added up entry by entry here, so that the totals GetFileInfo reports for the
    // whole archive can be checked against an independent sum.
    int64_t sumU = 0, sumC = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(back[i].name, entries[i].name);
      EXPECT_TRUE(back[i].data == entries[i].data);
      EXPECT_EQ(back[i].info.uncompressed_size, entries[i].data.size());
      DWORD version = 0;
      // The call is made for the version it writes through the last argument; the returned header
      // size is dropped. The version tells below whether the entry's time was stored in 8 bytes
      // (31 or 32) or in 4.
      CUnzFile::GetSizeOfHeader(1, entries[i].largeSizes, entries[i].time, &version);
      EXPECT_EQ(back[i].info.version_needed, version);
      // A time written in 4 bytes comes back as its low 32 bits.
      const int64_t want = version == 31 || version == 32
                               ? entries[i].time
                               : static_cast<int64_t>(static_cast<uint32_t>(entries[i].time));
      // With a 4-byte time, 6000000000 would come back as 6000000000 - 4294967296 = 1705032704,
      // and -5 as 4294967291. With version 31 or 32 the value must return whole.
      EXPECT_EQ(back[i].info.time, want);
      sumU += static_cast<int64_t>(back[i].info.uncompressed_size);
      sumC += static_cast<int64_t>(back[i].info.compressed_size);
    }
    CUnzFile unz;
    ASSERT_EQ(unz.Open(W(path).c_str()), 1);
    EXPECT_EQ(unz.GetComment(), u"archive comment");
    CZipFileInfo info;
    ASSERT_NE(unz.GetFileInfo(info), 0);
    EXPECT_EQ(info.FilesNumber, 5);
    EXPECT_EQ(info.UncompressedSize, sumU);
    EXPECT_EQ(info.CompressedSize, sumC);
    EXPECT_EQ(info.Comment, u"archive comment");
    // A copied summary has to carry the totals on its own, not only the original object.
    CZipFileInfo copy(info);
    EXPECT_EQ(copy.CompressedSize, sumC);
  }
}

// Archives of Info-ZIP zip and python3's zipfile: stored and deflated entries with extra fields
// are read; a data descriptor and an unsupported method are refused when opened.
TEST(ZipReader, ReadsArchivesOfOtherTools) {
  SKIP_WITHOUT("python3");
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  int rc = 0;
  Shell("mkdir -p '" + dir.File("src/sub") + "'", &rc);
  const std::string big = MixedData(400000, 7);
  // Short and repetitive, 3003 bytes in all; the distinct ending shows that the read went through
  // to the last byte.
  const std::string small = std::string(3000, 'a') + "end";
  WriteBytes(dir.File("src/sub/big.bin"), big);
  WriteBytes(dir.File("src/small.txt"), small);
  const std::string py = R"PY(
import sys, zipfile
d = sys.argv[1]
with zipfile.ZipFile(d + '/py.zip', 'w') as z:
    z.write(d + '/src/sub/big.bin', 'sub/big.bin', compress_type=zipfile.ZIP_DEFLATED)
    z.write(d + '/src/small.txt', 'small.txt', compress_type=zipfile.ZIP_STORED)
    z.writestr('bz.txt', b'bz' * 100, compress_type=zipfile.ZIP_BZIP2)
)PY";
  WriteBytes(dir.File("mk.py"), py);
  const std::string out = Shell("python3 '" + dir.File("mk.py") + "' '" + dir.path() + "'", &rc);
  ASSERT_EQ(rc, 0) << out;
  std::vector<std::string> archives = {dir.File("py.zip")};
  if (HaveTool("zip")) {
    // Three archives are made: deflated, stored (-0), and one written from stdin into a pipe. In
    // the pipe zip cannot seek back to fill in the local header, so it puts the CRC and sizes
    // behind the data. The switch -fz- keeps zip64 records out of that last one.
    Shell("cd '" + dir.File("src") + "' && zip -q -r ../iz.zip sub small.txt && zip -q -0 -r " +
              "../iz0.zip sub small.txt && cat small.txt | zip -q -fz- - - | cat > ../izdd.zip",
          &rc);
    ASSERT_EQ(rc, 0);
    // The piped archive is not added to the list: its entry is refused on opening, so the
    // extraction loop below would fail on it. It gets its own check at the end of the test.
    archives.push_back(dir.File("iz.zip"));
    archives.push_back(dir.File("iz0.zip"));
  }
  for (const std::string &archive : archives) {
    SCOPED_TRACE(archive);
    CUnzFile unz;
    ASSERT_EQ(unz.Open(W(archive).c_str()), 1);
    // With 0 as second argument the lookup ignores case and treats both slashes alike, so
    // "SUB\BIG.BIN" finds the entry these tools named "sub/big.bin".
    ASSERT_EQ(unz.LocateFile(u"SUB\\BIG.BIN", 0), 0);
    CDynamicMemoryBlock block;
    ASSERT_NE(unz.SaveCurrentFileOnMem(block), 0);
    // SaveCurrentFileOnMem puts two extra bytes behind the entry's data. A caller that wants the
    // plain length must take 2 off the block's size.
    ASSERT_EQ(block.GetSize(), big.size() + 2);
    EXPECT_EQ(std::memcmp(block.GetData(), big.data(), big.size()), 0);
    ASSERT_EQ(unz.LocateFile(u"small.txt", 1), 0);
    ASSERT_NE(unz.SaveCurrentFileOnDisk(W(dir.File("out.txt")).c_str(), nullptr, 0), 0);
    EXPECT_EQ(ReadBytes(dir.File("out.txt")), small);
  }
  // Method 12 is listed but not opened.
  CUnzFile unz;
  ASSERT_EQ(unz.Open(W(dir.File("py.zip")).c_str()), 1);
  ASSERT_EQ(unz.LocateFile(u"bz.txt", 1), 0);
  unz_file_info_s info;
  ASSERT_EQ(unz.GetCurrentFileInfo(&info), 0);
  EXPECT_EQ(info.compression_method, 12u);
  EXPECT_EQ(unz.OpenCurrentFile(), -103);
  if (HaveTool("zip")) {
    // A local header with zeros whose real values follow in a data descriptor.
    ASSERT_EQ(unz.Open(W(dir.File("izdd.zip")).c_str()), 1);
    ASSERT_EQ(unz.GetCurrentFileInfo(&info), 0);
    // Bit 3 (value 8) of the flags announces a data descriptor. It is checked first so that the
    // refusal below is known to concern such an entry.
    EXPECT_NE(info.flag & 8u, 0u);
    EXPECT_EQ(unz.OpenCurrentFile(), -103);
  }
}

TEST(ZipReader, MovesBetweenEntries) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::vector<Entry> one(1);
  one[0].name = u"only";
  one[0].data = "x";
  ASSERT_TRUE(WriteArchive(dir.File("one.zip"), one, 0));
  CUnzFile unz;
  // The codes differ by cause: -100 when no archive is open or the index is outside the archive,
  // -102 when there is no entry in the direction asked for.
  EXPECT_EQ(unz.GoToFirstFile(), -100);
  ASSERT_EQ(unz.Open(W(dir.File("one.zip")).c_str()), 1);
  EXPECT_EQ(unz.GoToFile(0), 0);
  // In an archive of one entry both directions end at once. Neither failure closes the archive or
  // makes a later positioning call impossible.
  EXPECT_EQ(unz.GoToNextFile(), -102);
  EXPECT_EQ(unz.GoToPrevFile(), -102);
  EXPECT_EQ(unz.GoToFile(1), -100);

  std::vector<Entry> entries(50);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Each name is at least three characters longer than the one before, and the time and size
    // widths vary with i. Central entries therefore differ in length, and an entry's place cannot
    // be had by multiplying its index by a fixed size.
    entries[i].name = W("Dir\\Name" + std::to_string(i) + std::string(i * 3, 'x'));
    entries[i].data = std::to_string(i);
    entries[i].time = i % 2 ? 5000000000LL : 10;
    entries[i].largeSizes = static_cast<int>(i % 3 == 0);
  }
  ASSERT_TRUE(WriteArchive(dir.File("many.zip"), entries, 1));
  ASSERT_EQ(unz.Open(W(dir.File("many.zip")).c_str()), 1);
  // The last entry asked first, then the rest at random.
  unz_file_info_s info;
  // Index 49 comes before any other entry has been visited, and later steps go backwards as well
  // as forwards. Both the reported position and the name are compared, since a right index with
  // the wrong entry behind it would otherwise pass.
  for (DWORD i : {49u, 0u, 17u, 48u, 3u}) {
    ASSERT_EQ(unz.GoToFile(i), 0);
    EXPECT_EQ(unz.GetCurrentFilePosition(), i);
    ASSERT_EQ(unz.GetCurrentFileInfo(&info), 0);
    EXPECT_EQ(info.name, entries[i].name.c_str());
  }
  // The loop ended on index 3, so one step back must land on 2. This shows that relative moves
  // continue from where GoToFile left off.
  ASSERT_EQ(unz.GoToPrevFile(), 0);
  ASSERT_EQ(unz.GetCurrentFileInfo(&info), 0);
  EXPECT_EQ(info.name, entries[2].name.c_str());

  // Entry 20 carries 20 * 3 = 60 letters x. The lookup differs from the stored name in the case of
  // several letters, which mode 0 accepts.
  ASSERT_EQ(unz.LocateFile(W("dir\\name20" + std::string(60, 'X')).c_str(), 0), 0);
  EXPECT_EQ(unz.GetCurrentFilePosition(), 20u);
  // Mode 1 demands the exact name: the first try has a small n, the second a forward slash where
  // the entry has a backslash. Either difference is enough for -102; only the third spelling
  // matches.
  EXPECT_EQ(unz.LocateFile(W("Dir\\name7" + std::string(21, 'x')).c_str(), 1), -102);
  EXPECT_EQ(unz.LocateFile(W("Dir/Name7" + std::string(21, 'x')).c_str(), 1), -102);
  ASSERT_EQ(unz.LocateFile(W("Dir\\Name7" + std::string(21, 'x')).c_str(), 1), 0);
  // Goes back to entry 20 so that the failing lookup below starts from a known entry other than
  // the first or the last.
  ASSERT_EQ(unz.LocateFile(W("dir\\name20" + std::string(60, 'X')).c_str(), 0), 0);
  // A name that is missing leaves the entry that was current.
  EXPECT_EQ(unz.LocateFile(u"missing", 0), -102);
  EXPECT_EQ(unz.GetCurrentFilePosition(), 20u);
  ASSERT_EQ(unz.GetCurrentFileInfo(&info), 0);
  EXPECT_EQ(info.name, entries[20].name.c_str());
  // The step from 20 to 21 shows that the failed lookup restored the place in the directory too,
  // not just the number that GetCurrentFilePosition reports.
  ASSERT_EQ(unz.GoToNextFile(), 0);
  EXPECT_EQ(unz.GetCurrentFilePosition(), 21u);

  // Names that differ in case only, and a name written twice: the first match in directory order.
  std::vector<Entry> twins(4);
  const char16_t *twinNames[] = {u"x\\A.txt", u"x\\a.txt", u"x/a.txt", u"y"};
  for (size_t i = 0; i < twins.size(); ++i) twins[i].name = twinNames[i];
  ASSERT_TRUE(WriteArchive(dir.File("twins.zip"), twins, 0));
  ASSERT_EQ(unz.Open(W(dir.File("twins.zip")).c_str()), 1);
  // The current entry is put at the end first. A lookup that only searched forward from the
  // current entry would find none of the three names before it.
  ASSERT_EQ(unz.GoToFile(3), 0);
  // Ignoring case and slashes, entries 0, 1 and 2 all match, and 0 wins. The exact lookup that
  // follows skips 0 because of its capital A and takes 1.
  ASSERT_EQ(unz.LocateFile(u"X\\A.TXT", 0), 0);
  EXPECT_EQ(unz.GetCurrentFilePosition(), 0u);
  ASSERT_EQ(unz.LocateFile(u"x\\a.txt", 1), 0);
  EXPECT_EQ(unz.GetCurrentFilePosition(), 1u);
  EXPECT_EQ(unz.LocateFile(u"x\\a.TXT", 1), -102);
  EXPECT_EQ(unz.GetCurrentFilePosition(), 1u);

  // Copying a reader does not hand over the open archive: the copy starts closed, and the original
  // stays open, as its successful Close shows.
  CUnzFile copy(unz);
  EXPECT_EQ(copy.IsOpened(), 0);
  EXPECT_EQ(unz.Close(), 1);
  EXPECT_EQ(unz.IsOpened(), 0);
}

// Bytes in front of an archive (a program stub, say) are skipped: the directory is found from the
// end record and every offset moves by the bytes in front.
TEST(ZipReader, SkipsBytesInFront) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::vector<Entry> entries(2);
  entries[0].name = u"one";
  entries[0].data = MixedData(70000, 1);
  entries[1].name = u"two";
  entries[1].data = "second";
  entries[1].level = 0;
  const std::string path = dir.File("stub.zip");
  ASSERT_TRUE(WriteArchive(path, entries, 0));
  // The offsets inside the archive are left as written, so each is 777 too small. The first local
  // header, recorded at 0, now begins at byte 777, and the reader has to work out that shift
  // itself.
  WriteBytes(path, std::string(777, '\x7f') + ReadBytes(path));
  std::vector<ReadEntry> back;
  ASSERT_TRUE(ReadArchive(path, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].data == entries[0].data);
  EXPECT_EQ(back[1].data, "second");
}

// The end record lies within the last 65,535 bytes: a 20,000-byte comment is found, a 65,535-byte
// one is not.
TEST(ZipReader, EndRecordSearchLimit) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::vector<Entry> one(1);
  one[0].name = u"a";
  one[0].data = "abc";
  for (int length : {20000, 65535}) {
    const std::u16string comment(static_cast<size_t>(length), u'k');
    const std::string path = dir.File("c.zip");
    ASSERT_TRUE(WriteArchive(path, one, 1, 1, comment.c_str()));
    CUnzFile unz;
    // A comment of 65,535 bytes fills the whole range searched, so the end record in front of it
    // falls outside and Open returns 0. With 20,000 bytes the record is well within reach.
    EXPECT_EQ(unz.Open(W(path).c_str()), length == 20000 ? 1 : 0);
    if (length == 20000) {
      EXPECT_EQ(unz.GetComment().GetLength(), 20000);
    }
  }
}

// A comment (a catalog's tag or description is one) that holds the end record's signature, or a
// whole made-up end record whose comment reaches the end of the file, does not hide the archive's
// own end record.
TEST(ZipReader, CommentsHoldingAnEndRecord) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::vector<Entry> entries(2);
  entries[0].name = u"files.dat";
  entries[0].data = MixedData(3000, 5);
  entries[1].name = u"init.ora";
  entries[1].data = "db_name=ORCL\n";
  // A complete end record in text form: 4 signature bytes, 16 letters in place of its number
  // fields, then the comment length. The bytes 03 01 read as 0x0103 = 259, exactly the number of z
  // that follow, so this record's comment ends where the file ends and its length alone does not
  // give it away.
  const std::u16string fake = std::u16string(u"PK\x05\x06") + u"abcdefghijklmnop" + u"\x03\x01" +
                              std::u16string(0x103, u'z');
  const std::u16string comments[] = {
      u"PK\x05\x06",
      u"12.03.2008 22:15:02\nNightly PK\x05\x06 set",
      u"PK\x05\x07 and PK\x05\x06",
      u"tag\n" + fake,
  };
  for (const std::u16string &comment : comments) {
    SCOPED_TRACE(testing::Message() << "comment " << &comment - comments);
    const std::string path = dir.File("commented.zip");
    ASSERT_TRUE(WriteArchive(path, entries, 1, 1, comment.c_str()));
    CUnzFile unz;
    ASSERT_EQ(unz.Open(W(path).c_str()), 1);
    // The comment must come back whole. Taking the record inside it for the real one would cut the
    // text short, and its letters would be read as directory offset and size.
    EXPECT_EQ(std::u16string(unz.GetComment()), comment);
    std::vector<ReadEntry> back;
    ASSERT_TRUE(ReadArchive(path, back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0].data == entries[0].data);
    EXPECT_EQ(back[1].data, entries[1].data);
  }
}

// Reading half an entry and closing it is fine; a damaged CRC gives -104 at the end and fails
// every extraction, which leaves nothing behind.
TEST(ZipReader, PartialReadsAndCrcMismatch) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::vector<Entry> entries(1);
  entries[0].name = u"data.bin";
  entries[0].data = MixedData(300000, 5);
  entries[0].level = 0;
  const std::string path = dir.File("crc.zip");
  ASSERT_TRUE(WriteArchive(path, entries, 0));

  CUnzFile unz;
  ASSERT_EQ(unz.Open(W(path).c_str()), 1);
  // With no entry open, reading and closing give -100, Tell gives -1 and Eof gives 1. A loop that
  // runs until Eof therefore stops even if the entry was never opened.
  EXPECT_EQ(unz.ReadCurrentFile(nullptr, 0), -100);
  EXPECT_EQ(unz.CloseCurrentFile(), -100);
  EXPECT_EQ(unz.Tell(), -1);
  EXPECT_EQ(unz.Eof(), 1);
  ASSERT_EQ(unz.OpenCurrentFile(), 0);
  EXPECT_NE(unz.IsInZipFileOpened(), 0);
  std::string buf(100000, '\0');
  EXPECT_EQ(unz.ReadCurrentFile(buf.data(), 100000), 100000);
  EXPECT_EQ(unz.Tell(), 100000);
  EXPECT_EQ(unz.Eof(), 0);
  // Only 100000 of the 300000 bytes were read. The CRC covers the whole entry, so an early close
  // cannot compare it and reports success.
  EXPECT_EQ(unz.CloseCurrentFile(), 0);

  // Damage one data byte (the data of a stored entry starts after 30 + 8 bytes).
  std::string bytes = ReadBytes(path);
  // The name "data.bin" is 8 bytes long, so index 1038 is byte 1000 of the data. XOR with a
  // nonzero value is sure to change the byte, and a CRC-32 notices every change confined to one
  // byte.
  bytes[38 + 1000] ^= 0x55;
  WriteBytes(path, bytes);
  ASSERT_EQ(unz.Open(W(path).c_str()), 1);
  ASSERT_EQ(unz.OpenCurrentFile(), 0);
  std::string all(400000, '\0');
  // The read gives all 300000 bytes and the next one 0, both without an error. Only
  // CloseCurrentFile reports the mismatch, so a caller must check its result before relying on the
  // data.
  EXPECT_EQ(unz.ReadCurrentFile(all.data(), 400000), 300000);
  EXPECT_EQ(unz.ReadCurrentFile(all.data(), 400000), 0);
  EXPECT_EQ(unz.CloseCurrentFile(), -104);

  const std::string target = dir.File("out.bin");
  // Mind the opposite conventions: the Save calls return 0 for failure, while the open, read
  // position and close calls use 0 for success and negative codes for errors. The Save calls also
  // open and close the entry themselves.
  EXPECT_EQ(unz.SaveCurrentFileOnDisk(W(target).c_str(), nullptr, 0), 0);
  EXPECT_FALSE(Exists(target));
  CDynamicMemoryBlock block;
  block.Append("pre", 3);
  EXPECT_EQ(unz.SaveCurrentFileOnMem(block), 0);
  // After the failure the block holds its earlier 3 bytes and the two closing zeros. What the
  // caller had stored is kept, and nothing of the damaged entry remains behind it.
  ASSERT_EQ(block.GetSize(), 5u);
  EXPECT_EQ(std::memcmp(block.GetData(), "pre\0\0", 5), 0);
}

TEST(ZipReader, LocalExtraField) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("extra.zip");
  CZipFile zip;
  ASSERT_NE(zip.Open(W(path).c_str(), 0, 1, 0), 0);
  zip_fileinfo info{7, 0, 0};
  // The local header and the central directory get different extra fields, of 6 and 3 bytes, so a
  // mix-up of the two shows in both content and length.
  ASSERT_EQ(zip.OpenNewFileInZip(u"e", &info, nullptr, 9, 0, "LOCALX", 6, "CEN", 3, u"note"), 0);
  ASSERT_EQ(zip.WriteInFileInZip("payload", 7), 0);
  ASSERT_EQ(zip.CloseFileInZip(), 0);
  ASSERT_EQ(zip.Close(nullptr), 0);
  CUnzFile unz;
  ASSERT_EQ(unz.Open(W(path).c_str()), 1);
  char buf[16] = {};
  // The local extra field can be had only while the entry is open; before that the call gives
  // -100.
  EXPECT_EQ(unz.GetLocalExtrafield(buf, sizeof buf), -100);
  ASSERT_EQ(unz.OpenCurrentFile(), 0);
  // A null buffer asks for the length alone. With a buffer, the call copies as much as fits and
  // returns that count, beginning at the start of the field each time: 4 bytes first, then all 6.
  EXPECT_EQ(unz.GetLocalExtrafield(nullptr, 0), 6);
  EXPECT_EQ(unz.GetLocalExtrafield(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "LOCA");
  EXPECT_EQ(unz.GetLocalExtrafield(buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "LOCALX");
  // Reading the extra field does not move the place in the entry's data; the payload still comes
  // from its first byte.
  EXPECT_EQ(unz.ReadCurrentFile(buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 7), "payload");
  EXPECT_EQ(unz.CloseCurrentFile(), 0);
  unz_file_info_s entry;
  ASSERT_EQ(unz.GetCurrentFileInfo(&entry), 0);
  EXPECT_EQ(entry.size_file_extra, 3u);
  EXPECT_EQ(entry.size_file_comment, 4u);
}

// Entries at the writer's limits: a central entry larger than the usual directory window (long
// extra field and comment) and long names are read, also when the window must move on to the
// entry after them. python3's zipfile judges what the writer made.
TEST(ZipReader, ReadsEntriesAtTheWritersLimits) {
  SKIP_WITHOUT("python3");
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const struct {
    const char *what;
    size_t nameLength, extraLength, commentLength;
  } cases[] = {
      {"extra field and comment beyond the window", 12, 65535, 60000},
      {"every field at its limit", 65535, 65535, 65535},
      {"long name", 5000, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("limits.zip");
    std::u16string name(c.nameLength, u'n');
    name[0] = u'a';
    // One extra record (tag 0xCAFE) that fills the field, as the published layout has them.
    std::string extra;
    if (c.extraLength >= 4) {
      extra = std::string(c.extraLength, 'x');
      // The record's own length leaves out its 4-byte head, so a field of 65535 bytes holds the
      // length 65531. A wrong value here would make the field malformed for readers that walk its
      // records.
      SetLe16(extra, 0, 0xCAFE);
      SetLe16(extra, 2, static_cast<uint32_t>(c.extraLength - 4));
    }
    const std::u16string comment(c.commentLength, u'c');
    const std::string data = MixedData(30000, 5);
    {
      CZipFile zip;
      // ANSI names: the version field then stays one that zipfile accepts.
      ASSERT_NE(zip.Open(W(path).c_str(), 0, 1, 0), 0);
      zip_fileinfo info{1700000000, 0, 0};
      // The first case makes a central entry of 46 + 12 + 65535 + 60000 = 125593 bytes, and the
      // second one of 46 + 3 * 65535 = 196651. The extra field is passed for the central directory
      // only; the local one stays empty.
      ASSERT_EQ(zip.OpenNewFileInZip(name.c_str(), &info, nullptr, 6, 0, nullptr, 0, extra.data(),
                                     static_cast<DWORD>(extra.size()), comment.c_str()),
                0);
      ASSERT_EQ(zip.WriteInFileInZip(data.data(), static_cast<unsigned>(data.size())), 0);
      ASSERT_EQ(zip.CloseFileInZip(), 0);
      // This small entry follows the large one, so reaching it makes the reader step over the full
      // length of the variable fields.
      ASSERT_EQ(zip.OpenNewFileInZip(u"after.txt", &info, 6, 0), 0);
      ASSERT_EQ(zip.WriteInFileInZip("after", 5), 0);
      ASSERT_EQ(zip.CloseFileInZip(), 0);
      ASSERT_EQ(zip.Close(nullptr), 0);
    }
    int rc = 0;
    const std::string listing = custrel_test::RunPythonScript(
        dir,
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "    print(len(i.filename), len(i.extra), len(i.comment), i.file_size)\n",
        {path}, &rc);
    ASSERT_EQ(rc, 0) << listing;
    // The second expected line belongs to after.txt: a name of 9 characters, no extra field, no
    // comment, 5 bytes of data. testzip has by then read both entries and compared their CRCs.
    EXPECT_EQ(listing, std::to_string(c.nameLength) + " " + std::to_string(extra.size()) + " " +
                           std::to_string(c.commentLength) + " 30000\n9 0 0 5\n");

    CUnzFile unz;
    ASSERT_EQ(unz.Open(W(path).c_str()), 1);
    unz_file_info_s info;
    ASSERT_EQ(unz.GetCurrentFileInfo(&info), 0);
    EXPECT_TRUE(static_cast<const char16_t *>(info.name) == name);
    EXPECT_EQ(info.size_file_extra, extra.size());
    EXPECT_EQ(info.size_file_comment, c.commentLength);
    CDynamicMemoryBlock block;
    ASSERT_NE(unz.SaveCurrentFileOnMem(block), 0);
    ASSERT_EQ(block.GetSize(), data.size() + 2);
    EXPECT_EQ(std::memcmp(block.GetData(), data.data(), data.size()), 0);
    ASSERT_EQ(unz.GoToNextFile(), 0);
    ASSERT_EQ(unz.GetCurrentFileInfo(&info), 0);
    EXPECT_TRUE(static_cast<const char16_t *>(info.name) == std::u16string(u"after.txt"));
    // From here the reader goes back to the large entry and finds both names by lookup, so the
    // directory is crossed in both directions, not just once from front to back.
    ASSERT_EQ(unz.GoToPrevFile(), 0);
    EXPECT_EQ(unz.LocateFile(u"after.txt", 1), 0);
    EXPECT_EQ(unz.LocateFile(name.c_str(), 1), 0);
    ASSERT_EQ(unz.GetCurrentFileInfo(&info), 0);
    EXPECT_EQ(info.size_file_comment, c.commentLength);
  }
}

// Damaged archives: every case fails clearly (run under AddressSanitizer in CI).
TEST(ZipReader, DamagedArchives) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::vector<Entry> entries(3);
  entries[0].name = u"stored.txt";
  entries[0].data = std::string(5000, 's');
  entries[0].level = 0;
  entries[1].name = u"deflated.txt";
  entries[1].data = MixedData(20000, 1);
  entries[2].name = u"last.txt";
  entries[2].data = "last";
  const std::string good = dir.File("good.zip");
  ASSERT_TRUE(WriteArchive(good, entries, 0));
  const std::string base = ReadBytes(good);
  // The archive is written without a comment, so the end record is its fixed 22 bytes and starts
  // that far from the end. Its field at offset 16 holds the start of the directory.
  const size_t end = base.size() - 22;
  const size_t cd = Le32(base, end + 16);
  // Central entries: 46 + name; local headers: 30 + name.
  const size_t cd1 = cd + 46 + 10;
  const size_t cd2 = cd1 + 46 + 12;
  const size_t local1 = Le32(base, cd1 + 42);
  const size_t data1 = local1 + 30 + 12;

  // The outcomes follow how far the reader gets: the archive is refused, stepping to the second or
  // third entry fails, the entry is listed but will not open, or its extraction fails.
  enum Expect { kNoOpen, kSecondBad, kThirdBad, kOpenFails, kExtractFails };
  struct Case {
    const char *what;
    std::function<void(std::string &)> damage;
    Expect expect;
  };
  // The first cases break what Open checks. Cutting at cd + 70 ends the file inside the second
  // central entry and loses the end record. Erasing 60 bytes keeps that record, but its directory
  // offset plus size then points 60 bytes beyond the record's own start. "counts differ" changes
  // only one of the two entry counts, leaving 2 against 3.
  const std::vector<Case> cases = {
      {"empty file", [](std::string &b) { b.clear(); }, kNoOpen},
      {"four bytes", [](std::string &b) { b = "PK\x05\x06"; }, kNoOpen},
      {"random bytes", [](std::string &b) { b = MixedData(5000, 99); }, kNoOpen},
      {"truncated directory", [&](std::string &b) { b.resize(cd + 70); }, kNoOpen},
      {"directory cut out before the end record", [&](std::string &b) { b.erase(cd + 10, 60); },
       kNoOpen},
      {"counts differ", [&](std::string &b) { SetLe16(b, end + 8, 2); }, kNoOpen},
      {"disk number", [&](std::string &b) { SetLe16(b, end + 4, 1); }, kNoOpen},
      {"directory disk", [&](std::string &b) { SetLe16(b, end + 6, 1); }, kNoOpen},
      {"directory size 0", [&](std::string &b) { SetLe32(b, end + 12, 0); }, kNoOpen},
      {"huge variant count",
       [&](std::string &b) {
         // The other signature selects a different form of end record. The four-byte write at
         // offset 8 covers both two-byte counts of the ordinary form.
         SetLe32(b, end, 0x06074b50);
         SetLe32(b, end + 8, 0xFFFFFFFF);
       },
       kNoOpen},
      {"count beyond the directory",
       [&](std::string &b) {
         // Both counts are changed alike, so they still agree and the refusal must come from
         // comparing them with the directory: 65535 entries of at least 46 bytes cannot fit into
         // its 168.
         SetLe16(b, end + 8, 65535);
         SetLe16(b, end + 10, 65535);
       },
       kNoOpen},
      {"one entry more than written",
       [&](std::string &b) {
         // Four entries need at least 4 * 46 = 184 bytes, more than the 168 of this directory, so
         // even a count that is off by one shows before any entry is read.
         SetLe16(b, end + 8, 4);
         SetLe16(b, end + 10, 4);
       },
       kNoOpen},
      {"overlong name", [&](std::string &b) { SetLe16(b, cd1 + 28, 5000); }, kSecondBad},
      {"name past the directory", [&](std::string &b) { SetLe16(b, cd2 + 28, 3000); }, kThirdBad},
      {"bad central signature", [&](std::string &b) { b[cd1] = 'X'; }, kSecondBad},
      {"local CRC differs", [&](std::string &b) { b[local1 + 14] ^= 1; }, kOpenFails},
      {"local header past the file", [&](std::string &b) { SetLe32(b, cd1 + 42, 0x7FFFFFF0); },
       kOpenFails},
      {"bad local signature", [&](std::string &b) { b[local1] = 'Q'; }, kOpenFails},
      {"method 12",
       [&](std::string &b) {
         // The method is changed in both headers. If only one were, the entry could be refused for
         // the disagreement between them and the method itself would go untested.
         SetLe16(b, cd1 + 10, 12);
         SetLe16(b, local1 + 8, 12);
       },
       kOpenFails},
      {"garbled deflate data",
       [&](std::string &b) {
         // Only compressed data is overwritten, starting 20 bytes in; both headers stay as written
         // and still agree with each other.
         for (size_t i = 0; i < 200; ++i) b[data1 + 20 + i] = static_cast<char>(i * 37);
       },
       kExtractFails},
      {"compressed size past the file",
       [&](std::string &b) {
         // Central entry and local header get the same false size, so comparing them finds nothing
         // wrong and the failure has to come from the data running out.
         SetLe32(b, cd1 + 20, 0x7FFFFFFF);
         SetLe32(b, local1 + 18, 0x7FFFFFFF);
       },
       kExtractFails},
      {"uncompressed size too large",
       [&](std::string &b) {
         // The data still inflates to 20000 bytes, one fewer than both headers now claim. An
         // extraction that accepted a short result would pass this by.
         SetLe32(b, cd1 + 24, 20001);
         SetLe32(b, local1 + 22, 20001);
       },
       kExtractFails},
      {"stored size too small",
       [&](std::string &b) {
         // The first entry's local header is at offset 0, as nothing stands in front of the
         // archive. For a stored entry both sizes should be equal; here 100 compressed bytes stand
         // against 5000 uncompressed.
         const size_t local0 = 0;
         SetLe32(b, cd + 20, 100);
         SetLe32(b, local0 + 18, 100);
       },
       kExtractFails},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = base;
    c.damage(bytes);
    const std::string path = dir.File("bad.zip");
    WriteBytes(path, bytes);
    // The case before may have ended by writing "last" to this file. Left in place, it would make
    // the check that a failed extraction leaves no file fail for the wrong reason.
    std::remove(dir.File("out.bin").c_str());
    CUnzFile unz;
    const int opened = unz.Open(W(path).c_str());
    if (c.expect == kNoOpen) {
      EXPECT_EQ(opened, 0);
      EXPECT_EQ(unz.IsOpened(), 0);
      continue;
    }
    ASSERT_EQ(opened, 1);
    unz_file_info_s info;
    const std::string target = dir.File("out.bin");
    if (c.expect == kSecondBad || c.expect == kThirdBad) {
      if (c.expect == kThirdBad) {
        ASSERT_EQ(unz.GoToNextFile(), 0);
      }
      // Running into the damaged entry gives -103 and leaves no entry current. Opening is then
      // refused with -100, and a further step gives -102 instead of trying the damaged bytes
      // again.
      EXPECT_EQ(unz.GoToNextFile(), -103);
      EXPECT_EQ(unz.GetCurrentFileInfo(&info), -103);
      EXPECT_EQ(unz.OpenCurrentFile(), -100);
      EXPECT_EQ(unz.GoToNextFile(), -102);
      CZipFileInfo summary;
      // The totals need every entry of the directory, so one unreadable entry makes the whole
      // summary fail rather than return partial sums.
      EXPECT_EQ(unz.GetFileInfo(summary), 0);
      // A positioning call that succeeds makes an entry current again; a lookup does not reach
      // past the damaged entry.
      EXPECT_EQ(unz.GoToFirstFile(), 0);
      // last.txt is in the archive, but behind the damage, so the lookup reports it as not found
      // (-102) and returns to entry 0.
      EXPECT_EQ(unz.LocateFile(u"last.txt", 1), -102);
      EXPECT_EQ(unz.GetCurrentFilePosition(), 0u);
      continue;
    }
    // The damaged entry is the second one ("stored size too small" damages the first).
    if (std::string(c.what) != "stored size too small") {
      ASSERT_EQ(unz.GoToNextFile(), 0);
    }
    if (c.expect == kOpenFails) {
      EXPECT_EQ(unz.OpenCurrentFile(), -103);
    }
    EXPECT_EQ(unz.SaveCurrentFileOnDisk(W(target).c_str(), nullptr, 0), 0);
    EXPECT_FALSE(Exists(target));
    CDynamicMemoryBlock block;
    EXPECT_EQ(unz.SaveCurrentFileOnMem(block), 0);
    // The block was empty before, so the two closing zeros are all it holds after a failed
    // extraction.
    EXPECT_EQ(block.GetSize(), 2u);
    // The undamaged last entry still reads.
    ASSERT_EQ(unz.GoToFile(2), 0);
    ASSERT_NE(unz.SaveCurrentFileOnDisk(W(target).c_str(), nullptr, 0), 0);
    EXPECT_EQ(ReadBytes(target), "last");
  }
}

// Copies move the compressed bytes as they are; an entry past the maximum age becomes an empty
// stored entry of the same name and time; entries already written or left out are not copied.
TEST(ZipCopy, CopiesAgesAndSkips) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const int64_t now = 1800000000;
  // The clock counts in units of 100 nanoseconds, hence the factor of 10000000 for a time given in
  // seconds.
  custrel::platform::FakeClock clock(now * 10000000);
  custrel::platform::SetClock(&clock);
  std::vector<Entry> entries(4);
  entries[0].name = u"a\\fresh.bin";
  entries[0].data = MixedData(200000, 1);
  entries[0].level = 9;
  entries[0].time = now - 60;
  entries[1].name = u"b\\old.bin";
  entries[1].data = MixedData(1000, 2);
  entries[1].time = now - 7200;
  entries[2].name = u"c\\wide.bin";
  entries[2].data = MixedData(300000, 3);
  entries[2].level = 0;
  entries[2].time = now - 10;
  entries[2].largeSizes = 1;
  entries[3].name = u"d\\skipped.bin";
  entries[3].data = "skip me";
  const std::string source = dir.File("src.zip");
  ASSERT_TRUE(WriteArchive(source, entries, 1));

  const std::string target = dir.File("dst.zip");
  CZipFile zip;
  ASSERT_NE(zip.Open(W(target).c_str(), 0, 1, 1), 0);
  zip_fileinfo info{now, 0, 0};
  // Differs from the source's "a\fresh.bin" in case and slash, yet counts as the same name. The
  // four bytes written here must survive instead of being joined by the source's 200000.
  ASSERT_EQ(zip.OpenNewFileInZip(u"A/FRESH.BIN", &info, 5, 0), 0);
  ASSERT_EQ(zip.WriteInFileInZip("kept", 4), 0);
  ASSERT_EQ(zip.CloseFileInZip(), 0);
  CUnzFile unz;
  ASSERT_EQ(unz.Open(W(source).c_str()), 1);
  CQuickStringSearcher skip(0);
  skip.AddString(u"D\\SKIPPED.BIN", nullptr);
  // The age limit is 3600 seconds: old.bin is 7200 old and is emptied, while wide.bin at 10 is
  // copied whole. fresh.bin is already there and skipped.bin is in the list, so two entries join
  // the one written above.
  ASSERT_NE(zip.AppendNotFoundFiles(unz, skip, 3600), 0);
  ASSERT_EQ(zip.Close(nullptr), 0);
  // The clock is a local object, so the global pointer to it is taken back before the test
  // function ends.
  custrel::platform::SetClock(nullptr);

  std::vector<ReadEntry> back;
  ASSERT_TRUE(ReadArchive(target, back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].data, "kept");
  EXPECT_EQ(back[1].name, u"b\\old.bin");
  EXPECT_EQ(back[1].info.time, now - 7200);
  EXPECT_EQ(back[1].info.compression_method, 0u);
  EXPECT_EQ(back[1].info.uncompressed_size, 0u);
  // Zero is the CRC-32 of no data, so the emptied entry is consistent and can be read like any
  // other.
  EXPECT_EQ(back[1].info.crc, 0u);
  EXPECT_EQ(back[2].name, u"c\\wide.bin");
  EXPECT_TRUE(back[2].data == entries[2].data);
  EXPECT_EQ(back[2].info.version_needed, 30u);

  // Without an age limit the compressed bytes are copied exactly.
  ASSERT_NE(zip.Open(W(target).c_str(), 0, 1, 1), 0);
  ASSERT_EQ(unz.GoToFirstFile(), 0);
  unz_file_info_s first;
  ASSERT_EQ(unz.GetCurrentFileInfo(&first), 0);
  std::string buffer(CZipFile::GetInternalBufferSize(), '\0');
  ASSERT_NE(zip.CopyFileFromZipToZip(unz, first, buffer.data(), 0), 0);
  ASSERT_EQ(zip.Close(nullptr), 0);
  const std::string src = ReadBytes(source);
  const std::string dst = ReadBytes(target);
  const size_t headerSrc = 30 + 11;  // local header with 4-byte time, then the name
  // Both archives begin with this entry, so the two stretches can be compared from byte 0. Bytes 6
  // and 7 of a local header are the flags, which the copy writes as zero; everything else,
  // compressed data included, must be equal.
  EXPECT_EQ(dst.substr(0, headerSrc + first.compressed_size),
            src.substr(0, headerSrc + first.compressed_size).replace(6, 2, std::string(2, '\0')));
  back.clear();
  ASSERT_TRUE(ReadArchive(target, back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].data == entries[0].data);
  if (HaveTool("python3")) {
    int rc = 0;
    Convert(dir, target, dir.File("std.zip"), &rc);
    EXPECT_EQ(rc, 0);
  }
}

TEST(ZipBuilder, CreatesArchivesAndLeavesNothingOnFailure) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  int rc = 0;
  Shell("mkdir -p '" + dir.File("in/sub") + "'", &rc);
  const std::string one = MixedData(500000, 4);
  WriteBytes(dir.File("in/one.bin"), one);
  WriteBytes(dir.File("in/sub/two.txt"), "two");
  // Windows-form paths: the drive "C:" is the root of the host.
  const std::u16string root = u"C:" + W(dir.path());
  std::u16string rootWin = root;
  for (char16_t &c : rootWin)
    if (c == u'/') c = u'\\';
  KStringArray files;
  files.Add((rootWin + u"\\in\\one.bin").c_str());
  files.Add((rootWin + u"\\in\\sub\\two.txt").c_str());
  const std::string path = dir.File("built.zip");
  ASSERT_EQ(CZipFile::CreateZIPArchive(W(path).c_str(), 1, files, u"made"), 1);

  CUnzFile unz;
  ASSERT_EQ(unz.Open(W(path).c_str()), 1);
  EXPECT_EQ(unz.GetComment(), u"made");
  unz_file_info_s info;
  ASSERT_EQ(unz.GetCurrentFileInfo(&info), 0);
  // The entry name is the source path without its first three characters, the drive, colon and
  // backslash, so it does not start at a root.
  EXPECT_EQ(info.name, (rootWin.substr(3) + u"\\in\\one.bin").c_str());
  EXPECT_EQ(info.compression_method, 8u);
  unz.Close();
  if (HaveTool("python3") && HaveTool("unzip")) {
    Convert(dir, path, dir.File("std.zip"), &rc);
    ASSERT_EQ(rc, 0);
    const std::string test = Shell("unzip -t '" + dir.File("std.zip") + "'", &rc);
    EXPECT_EQ(rc, 0) << test;
  }

  // Names of their own, and the entries of a second archive that are not yet there.
  KStringArray names;
  names.Add(u"first.bin");
  names.Add(u"sub\\two.txt");
  std::vector<Entry> extra(2);
  // Equals "sub\two.txt" apart from case, so the file added first wins and this text must not
  // appear. The merged archive gets 2 + 1 = 3 entries.
  extra[0].name = u"SUB\\TWO.TXT";
  extra[0].data = "not copied";
  extra[1].name = u"from\\second.txt";
  extra[1].data = "second";
  ASSERT_TRUE(WriteArchive(dir.File("second.zip"), extra, 0));
  const std::string merged = dir.File("merged.zip");
  ASSERT_EQ(CZipFile::CreateZIPArchive(W(merged).c_str(), 0, files, names, 0, nullptr,
                                       W(dir.File("second.zip")).c_str()),
            1);
  std::vector<ReadEntry> back;
  ASSERT_TRUE(ReadArchive(merged, back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].name, u"first.bin");
  EXPECT_TRUE(back[0].data == one);
  EXPECT_EQ(back[1].data, "two");
  EXPECT_EQ(back[2].name, u"from\\second.txt");
  EXPECT_EQ(back[2].data, "second");

  // A missing source file or second archive: no archive is left.
  KStringArray missing(files);
  missing.Add((rootWin + u"\\in\\missing.txt").c_str());
  const std::string failed = dir.File("failed.zip");
  EXPECT_EQ(CZipFile::CreateZIPArchive(W(failed).c_str(), 1, missing, nullptr), 0);
  EXPECT_FALSE(Exists(failed));
  // Here every source file exists and only the second archive is missing; that alone makes the
  // whole build fail.
  EXPECT_EQ(CZipFile::CreateZIPArchive(W(failed).c_str(), 0, files, names, 0, nullptr,
                                       W(dir.File("nope.zip")).c_str()),
            0);
  EXPECT_FALSE(Exists(failed));
}

// Entry names are checked before they become paths below a folder.
TEST(ZipReader, ExtractPathsStayInTheFolder) {
  struct Case {
    const char16_t *name;
    const char16_t *path;  // null: refused
  };
  // Only a component that is exactly ".." is refused; "..b" and "c.." are ordinary names. "a\.."
  // is refused although it would lead back to the folder itself, so components are judged as
  // written and not resolved first. A single dot is kept. Names with a root, a server or a drive
  // are refused, even "c:x", which has no slash.
  const Case cases[] = {
      {u"a/b.txt", u"C:\\out\\a\\b.txt"},
      {u"a\\..b\\c..", u"C:\\out\\a\\..b\\c.."},
      {u"./x", u"C:\\out\\.\\x"},
      {u"../x", nullptr},
      {u"a/../../x", nullptr},
      {u"a\\..", nullptr},
      {u"..", nullptr},
      {u"/etc/passwd", nullptr},
      {u"\\\\server\\share\\x", nullptr},
      {u"C:\\x", nullptr},
      {u"c:x", nullptr},
      {u"", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Narrow(c.name));
    KString path;
    EXPECT_EQ(CUnzFile::GetExtractPath(u"C:\\out", c.name, path), c.path != nullptr ? 1 : 0);
    // A refused name also leaves the path empty, so a caller that overlooks the result is not left
    // with a usable path.
    EXPECT_EQ(path, c.path != nullptr ? c.path : u"");
  }
  KString path;
  // A folder that already ends in a backslash gets no second one.
  EXPECT_EQ(CUnzFile::GetExtractPath(u"C:\\out\\", u"f", path), 1);
  EXPECT_EQ(path, u"C:\\out\\f");
}

}  // namespace
