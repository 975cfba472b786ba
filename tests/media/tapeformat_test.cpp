// The records of the tape format: the label's and the file header's bytes, the padding of data
// records, and a tape written record by record that an independent python3 reader decodes.
#include "media/tape/tapeformat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/coding.h"
#include "tests/media/tape_support.h"
#include "tests/support/text_tools.h"

namespace {

namespace pf = custrel::platform;
namespace tape = custrel::tape;
using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

TEST(TapeFormat, LabelOfOneLetter) {
  // The 0xEE fill makes a byte that BuildLabel leaves unwritten show up in the zero checks below.
  std::vector<BYTE> label(tape::LABEL_SIZE, 0xEE);
  tape::BuildLabel(u"A", 0x0102030405060708ull, label.data());
  // The magic 0xA8C4F2B1E9D4E769 as stored, lowest byte first.
  const std::vector<BYTE> magic = {0x69, 0xE7, 0xD4, 0xE9, 0xB1, 0xF2, 0xC4, 0xA8};
  EXPECT_EQ(std::vector<BYTE>(label.begin(), label.begin() + 8), magic);
  EXPECT_EQ(label[8], 0x41);
  // The text field runs from offset 8 to 1015, and the identifier takes the last 8 bytes, from
  // 1016.
  for (size_t i = 9; i < 1016; ++i) ASSERT_EQ(label[i], 0) << "offset " << i;
  EXPECT_EQ(custrel::Get64(&label[1016]), 0x0102030405060708ull);
  EXPECT_TRUE(tape::IsLabel(label.data(), label.size()));
  // The magic alone is not enough: the same bytes with a file header's length of 1536 are no
  // label.
  EXPECT_FALSE(tape::IsLabel(label.data(), 1536));
  EXPECT_EQ(tape::LabelText(label.data()), u"A");
  EXPECT_EQ(tape::LabelId(label.data()), 0x0102030405060708ull);
}

TEST(TapeFormat, LabelIdentifierHalves) {
  // The time's low 32 bits above, the product of the two random values below.
  EXPECT_EQ(tape::LabelIdentifier(0x123456789ll, 32767, 32767), 0x23456789ull << 32 | 1073676289u);
  // A random value of 0 makes the product 0, so only the time's half is left: 1 << 32.
  EXPECT_EQ(tape::LabelIdentifier(1, 0, 5), 1ull << 32);
}

TEST(TapeFormat, FileHeaderBytes) {
  tape::FileHeader header;
  header.size = 0x1122334455667788ull;
  header.time = 1798000000;
  header.description = u"Daily caf\u00e9";
  header.fileName = u"Backup01.zip";
  // Filled with 0xEE so that bytes the builder fails to clear are seen.
  std::vector<BYTE> record(tape::HEADER_SIZE, 0xEE);
  tape::BuildFileHeader(header, record.data());
  // The magic 0xE4739F12A4B8C561, lowest byte first. It stands at offset 0 and again at 24, with
  // the size at 8 and the time at 16 between the copies.
  const std::vector<BYTE> magic = {0x61, 0xC5, 0xB8, 0xA4, 0x12, 0x9F, 0x73, 0xE4};
  EXPECT_EQ(std::vector<BYTE>(record.begin(), record.begin() + 8), magic);
  EXPECT_EQ(std::vector<BYTE>(record.begin() + 24, record.begin() + 32), magic);
  EXPECT_EQ(custrel::Get64(&record[8]), header.size);
  EXPECT_EQ(custrel::Get64(&record[16]), 1798000000u);
  // The description in the ANSI code page: one byte for the accented letter.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&record[32])), "Daily caf\xe9");
  // The description starts at 32 and takes 10 bytes, so its terminator is at 42. Byte 511 is the
  // last of its field and stays 0 whatever the text.
  EXPECT_EQ(record[42], 0);
  EXPECT_EQ(record[511], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&record[512])), "Backup01.zip");
  for (size_t i = 512 + 12; i < tape::HEADER_SIZE; ++i) ASSERT_EQ(record[i], 0) << i;

  ASSERT_TRUE(tape::IsFileHeader(record.data(), record.size()));
  // The record's length counts as well as its magics: a header cut to a label's size is refused.
  EXPECT_FALSE(tape::IsFileHeader(record.data(), tape::LABEL_SIZE));
  const tape::FileHeader back = tape::ParseFileHeader(record.data());
  EXPECT_EQ(back.size, header.size);
  EXPECT_EQ(back.time, header.time);
  EXPECT_EQ(back.description, header.description);
  EXPECT_EQ(back.fileName, header.fileName);

  // One damaged magic makes it no header.
  record[24] ^= 1;
  EXPECT_FALSE(tape::IsFileHeader(record.data(), record.size()));
}

// Each field keeps its last byte for the terminator. The description has 480 bytes (32 to 511) and
// holds 479 characters, the file name has 1024 (512 to 1535) and holds 1023, and the label's text
// has 1008 (8 to 1015) and holds 1007.
TEST(TapeFormat, TextsLongerThanTheirFieldsAreCut) {
  tape::FileHeader header;
  header.description = std::u16string(600, u'd');
  header.fileName = std::u16string(2000, u'n');
  std::vector<BYTE> record(tape::HEADER_SIZE);
  tape::BuildFileHeader(header, record.data());
  EXPECT_EQ(tape::ParseFileHeader(record.data()).description, std::u16string(479, u'd'));
  EXPECT_EQ(record[511], 0);
  EXPECT_EQ(tape::ParseFileHeader(record.data()).fileName, std::u16string(1023, u'n'));
  EXPECT_EQ(record[1535], 0);

  std::vector<BYTE> label(tape::LABEL_SIZE);
  tape::BuildLabel(std::u16string(1500, u'x').c_str(), 7, label.data());
  EXPECT_EQ(tape::LabelText(label.data()), std::u16string(1007, u'x'));
  EXPECT_EQ(label[1015], 0);
  // The overlong text must not run into the identifier that follows its field.
  EXPECT_EQ(tape::LabelId(label.data()), 7u);
}

// Lengths are rounded up to a multiple of 512: 1000 becomes 1024, while 0 and exact multiples stay
// as they are.
TEST(TapeFormat, PaddedLengths) {
  const struct {
    DWORD count, padded;
  } cases[] = {{0, 0},       {1, 512},         {511, 512},      {512, 512},
               {1000, 1024}, {102399, 102400}, {102400, 102400}};
  for (const auto &c : cases) EXPECT_EQ(tape::PaddedLength(c.count), c.padded) << c.count;
}

// Writes one archive as the format lays it out: header, padded data records, file mark.
void WriteArchive(HANDLE device, const tape::FileHeader &header, const std::string &bytes) {
  std::vector<BYTE> record(tape::HEADER_SIZE);
  tape::BuildFileHeader(header, record.data());
  DWORD done = 0;
  ASSERT_TRUE(pf::WriteTape(device, record.data(), tape::HEADER_SIZE, done));
  // With records of 102400 bytes, an archive of 250000 goes out as two full records and a rest of
  // 45200, padded to 45568. An empty archive skips the loop and leaves a header and a file mark.
  for (size_t at = 0; at < bytes.size(); at += tape::RECORD_SIZE) {
    const DWORD count = static_cast<DWORD>(std::min<size_t>(tape::RECORD_SIZE, bytes.size() - at));
    // The vector starts as zeros, so what the copy does not cover is the padding. A reader finds
    // the archive's true end from the size in the header.
    std::vector<BYTE> data(tape::PaddedLength(count), 0);
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + count), data.begin());
    ASSERT_TRUE(pf::WriteTape(device, data.data(), static_cast<DWORD>(data.size()), done));
  }
  ASSERT_EQ(pf::WriteTapemark(device, pf::TAPE_FILEMARKS, 1, FALSE), 0u);
}

TEST(TapeFormat, IndependentReaderDecodesATapeWrittenRecordByRecord) {
  TextTempFolder dir("custrel_tapeformat");
  ASSERT_TRUE(dir.ok());
  tape_test::NamedCartridge cartridge;
  HANDLE device = pf::OpenTapeDevice(cartridge.Name().c_str());
  ASSERT_NE(device, INVALID_HANDLE_VALUE);

  std::vector<BYTE> label(tape::LABEL_SIZE);
  // 1798000000 is 0x6b2b4d80 and 3 * 5 is 0x0f, which gives the identifier 6b2b4d800000000f
  // expected below.
  tape::BuildLabel(u"Weekly", tape::LabelIdentifier(1798000000, 3, 5), label.data());
  DWORD done = 0;
  ASSERT_TRUE(pf::WriteTape(device, label.data(), tape::LABEL_SIZE, done));
  ASSERT_EQ(pf::WriteTapemark(device, pf::TAPE_FILEMARKS, 1, FALSE), 0u);
  // The extra mark in front of a session's first archive leaves an empty tape file.
  ASSERT_EQ(pf::WriteTapemark(device, pf::TAPE_FILEMARKS, 1, FALSE), 0u);

  std::string expected = "LABEL Weekly 6b2b4d800000000f\nEMPTY\n";
  // The sizes cover no data record, one padded record, one exactly full record and an archive of
  // several records.
  for (size_t size : {size_t{0}, size_t{1000}, size_t{102400}, size_t{250000}}) {
    std::string bytes(size, '\0');
    // The pattern repeats after 251 bytes, which does not divide 512 or 102400, so blocks that are
    // swapped or shifted change the hash.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + size) % 251);
    // The time is also derived from the size, so 1000 bytes go with 1798001000.
    tape::FileHeader header{
        size, 1798000000 + static_cast<int64_t>(size), u"Set",
        u"Archive" + std::u16string(1, static_cast<char16_t>(u'0' + size % 10))};
    WriteArchive(device, header, bytes);
    expected += "FILE Set|Archive" + std::to_string(size % 10) + "|" + std::to_string(size) + "|" +
                std::to_string(1798000000 + size) + "|" + tape_test::Sha256Of(dir, bytes) + "\n";
  }
  ASSERT_TRUE(pf::CloseTapeDevice(device));

  const auto dump = cartridge.Cartridge().Dump();
  const std::string dumpPath = dir.File("tape.dump");
  ASSERT_TRUE(WriteBytes(dumpPath, std::string(dump.begin(), dump.end())));
  int rc = -1;
  const std::string out = RunPythonScript(dir, tape_test::kTapeReaderScript, {dumpPath}, &rc);
  EXPECT_EQ(rc, 0) << out;
  // The whole output is compared, so a missing, extra or reordered tape file fails as well.
  EXPECT_EQ(out, expected);
}

// The reader refuses tapes that break the format, so that its verdict on the engine's tapes
// means something.
TEST(TapeFormat, IndependentReaderRefusesDamagedTapes) {
  TextTempFolder dir("custrel_tapeformat");
  ASSERT_TRUE(dir.ok());
  const struct {
    const char *what;
    size_t size;         // the archive's size in the header
    size_t recordBytes;  // the length of its one data record
    BYTE padding;        // the byte the record is padded with
  } cases[] = {{"padding", 1000, 1024, 1}, {"archive", 1000, 512, 0}, {"record", 1000, 1000, 0}};
  // Each case breaks one rule: 24 padding bytes of 1 after 1000 bytes, a 512-byte record where
  // 1000 bytes need 1024, and a record of 1000 bytes, which is no multiple of 512.
  for (const auto &c : cases) {
    // A new cartridge for each case keeps the records of the previous one off the tape.
    tape_test::NamedCartridge cartridge;
    HANDLE device = pf::OpenTapeDevice(cartridge.Name().c_str());
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::vector<BYTE> record(tape::HEADER_SIZE);
    tape::BuildFileHeader(tape::FileHeader{c.size, 0, u"Set", u"A.zip"}, record.data());
    DWORD done = 0;
    ASSERT_TRUE(pf::WriteTape(device, record.data(), tape::HEADER_SIZE, done));
    // The record is first filled with the padding byte, then its archive part is overwritten with
    // 7. Only the first case has bytes left over, 1000 to 1023.
    std::vector<BYTE> data(c.recordBytes, c.padding);
    std::fill(data.begin(),
              data.begin() + static_cast<std::ptrdiff_t>(std::min(c.size, data.size())), BYTE{7});
    ASSERT_TRUE(pf::WriteTape(device, data.data(), static_cast<DWORD>(data.size()), done));
    ASSERT_EQ(pf::WriteTapemark(device, pf::TAPE_FILEMARKS, 1, FALSE), 0u);
    ASSERT_TRUE(pf::CloseTapeDevice(device));
    const auto dump = cartridge.Cartridge().Dump();
    const std::string dumpPath = dir.File("tape.dump");
    ASSERT_TRUE(WriteBytes(dumpPath, std::string(dump.begin(), dump.end())));
    int rc = -1;
    const std::string out = RunPythonScript(dir, tape_test::kTapeReaderScript, {dumpPath}, &rc);
    EXPECT_EQ(rc, 1) << c.what << ": " << out;
    // Python also exits with 1 on an uncaught exception, so the BAD line is what tells a refusal
    // from a crash of the script.
    EXPECT_NE(out.find("BAD"), std::string::npos) << c.what << ": " << out;
  }
}

}  // namespace
