// The tape destination over the Windows tape calls, on an in-memory cartridge: the records that
// archives of several sizes become (judged by an independent reader), the session's extra file
// mark, the label, the header walk with its description filter, downloads (also of a tape file
// cut short), the content listing and its cancel, the preparation thread, and the device
// operations' codes (a media change on the first load, reads at a file mark and at the end).
#include "storage/tapestorage.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/filetobackup.h"
#include "engine/processmessage.h"
#include "foundation/coding.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/tape.h"
#include "media/tape/tapeformat.h"
#include "storage/storageinfo.h"
#include "support/destination_set.h"
#include "support/text_tools.h"
#include "tests/media/tape_support.h"

namespace {

namespace pf = custrel::platform;
namespace tf = custrel::tape;
using custrel_test::AsciiText;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// Answers every question with go on, until a number of go-on questions is used up.
class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (code == PM_GO_ON && goOnLeft >= 0) return goOnLeft-- > 0 ? 1 : 0;
    return 1;
  }
  std::mutex mutex;
  int goOnLeft = -1;  // negative: without limit
};

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::u16string Wide(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + seed) % 253);
  return bytes;
}

class TapeStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    fixture = std::make_unique<custrel_test::DestinationSet>(
        dir, "tapestorage-test", std::map<int, std::u16string>{{3082, u"(no header)"}}, &host,
        CBackupStorageInfo::STORAGE_TAPE, u"");
    set = fixture->set;
    ASSERT_TRUE(fixture->bound);
    set->StorageInfo.Tape.DeviceName = cartridge.Name().c_str();
  }
  void TearDown() override { fixture.reset(); }

  // A local file of the bytes, by its Windows path.
  std::u16string Local(const std::string &name, const std::string &bytes) {
    EXPECT_TRUE(WriteBytes(dir.File(name), bytes));
    return custrel_test::DefaultDrivePath(dir.File(name));
  }
  std::unique_ptr<CBackupStorageTape> Opened() {
    auto tape = std::make_unique<CBackupStorageTape>(set->StorageInfo);
    KStringArray errors;
    EXPECT_EQ(tape->Open(errors), 1);
    EXPECT_EQ(errors.GetSize(), 0);
    return tape;
  }
  // The kinds of the cartridge's blocks: 'M' a file mark, else the record's length.
  std::vector<std::string> Shape() {
    std::vector<std::string> shape;
    for (const auto &block : cartridge.Cartridge().Blocks())
      shape.push_back(block.mark ? "M" : std::to_string(block.data.size()));
    return shape;
  }
  // The names the header walk lists, with their sizes.
  std::vector<std::string> Listing(CBaseBackupStorageTape &tape) {
    std::vector<std::string> names;
    EXPECT_EQ(tape.RestartFileListPosition(1), 1);
    CDiskFileInfo info;
    while (tape.GetNextFileName(info, nullptr, nullptr, 0) != 0)
      names.push_back(AsciiText(info.Name) + ":" + std::to_string(info.Stat.st_size));
    return names;
  }

  TextTempFolder dir;
  Host host;
  tape_test::NamedCartridge cartridge;
  std::unique_ptr<custrel_test::DestinationSet> fixture;
  CDirInfo *set = nullptr;
};

// Archives of 0, 1,000 and 102,400 bytes after a label: a header record each, the data in
// records padded to 512 (no padding for a whole record), a file mark each, and one empty file
// in front of the session's first archive. The independent reader agrees, and every archive
// comes back whole.
TEST_F(TapeStorageTest, ArchivesBecomeTapeFilesThatAnIndependentReaderDecodes) {
  auto tape = Opened();
  ASSERT_EQ(tape->Format(u"Weekly"), 0u);
  const struct {
    const char *name;
    size_t size;
  } archives[] = {{"empty.zip", 0}, {"small.zip", 1000}, {"record.zip", 102400}};
  KStringArray errors;
  for (const auto &a : archives) {
    const std::u16string local = Local(a.name, Pattern(a.size, static_cast<int>(a.size % 7)));
    const std::u16string target = u"D:\\remote\\" + Wide(a.name);
    ASSERT_EQ(tape->SendFile(local.c_str(), target.c_str(), target.c_str(), errors), 1) << a.name;
  }
  EXPECT_EQ(errors.GetSize(), 0);
  EXPECT_EQ(Shape(), (std::vector<std::string>{"1024", "M", "M", "1536", "M", "1536", "1024", "M",
                                               "1536", "102400", "M"}));
  // The 1,000-byte archive's record ends in 24 zero bytes.
  const auto blocks = cartridge.Cartridge().Blocks();
  EXPECT_EQ(std::string(blocks[6].data.begin() + 1000, blocks[6].data.end()),
            std::string(24, '\0'));

  int rc = -1;
  const std::string out = tape_test::ReadWithIndependentReader(dir, cartridge.Cartridge(), &rc);
  EXPECT_EQ(rc, 0) << out;
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0].substr(0, 13), "LABEL Weekly ");
  EXPECT_EQ(lines[1], "EMPTY");
  for (size_t i = 0; i < 3; ++i) {
    const std::string prefix = "FILE Ledger|" + std::string(archives[i].name) + "|" +
                               std::to_string(archives[i].size) + "|";
    EXPECT_EQ(lines[2 + i].substr(0, prefix.size()), prefix);
    EXPECT_EQ(lines[2 + i].substr(lines[2 + i].size() - 64),
              tape_test::Sha256Of(dir, Pattern(archives[i].size, archives[i].size % 7)));
  }

  EXPECT_EQ(Listing(*tape),
            (std::vector<std::string>{"empty.zip:0", "small.zip:1000", "record.zip:102400"}));
  ASSERT_EQ(tape->RestartFileListPosition(1), 1);
  CDiskFileInfo info;
  for (const auto &a : archives) {
    ASSERT_EQ(tape->GetNextFileName(info, nullptr, nullptr, 0), 1);
    const std::string back = std::string("back_") + a.name;
    ASSERT_EQ(
        tape->DownloadCurrentFile(custrel_test::DefaultDrivePath(dir.File(back)).c_str(), errors),
        1);
    EXPECT_EQ(ReadBytes(dir.File(back)), Pattern(a.size, static_cast<int>(a.size % 7))) << a.name;
  }
}

// The label's bytes: the magic, the text "A" and zeros up to the identifier, whose high half is
// the time of labelling. Reopening reads the label back.
TEST_F(TapeStorageTest, LabelBytesAndReadingThemBack) {
  pf::FakeClock clock(int64_t{1798000000} * 10000000);
  pf::SetClock(&clock);
  {
    auto tape = Opened();
    ASSERT_EQ(tape->Erase(u"A"), 0u);
  }
  pf::SetClock(nullptr);
  const auto blocks = cartridge.Cartridge().Blocks();
  ASSERT_GE(blocks.size(), 2u);
  const auto &label = blocks[0].data;
  ASSERT_EQ(label.size(), 1024u);
  EXPECT_EQ(custrel::Get64(label.data()), CBaseBackupStorageTape::LABEL_MAGIC);
  EXPECT_EQ(label[8], 0x41);
  EXPECT_EQ(std::vector<uint8_t>(label.begin() + 9, label.begin() + 1016),
            std::vector<uint8_t>(1007, 0));
  EXPECT_EQ(custrel::Get64(label.data() + 1016) >> 32, 1798000000u);
  EXPECT_TRUE(blocks[1].mark);

  auto tape = Opened();
  KString text;
  EXPECT_EQ(tape->ReadLabel(text), 1);
  EXPECT_EQ(AsciiText(text), "A");
}

// Only the first archive of a session gets the extra file mark; a second session (through the
// preparation thread, which winds to the end) gets one again. A set with a description lists
// its own archives, an empty description lists all, and an empty set description refuses to
// write.
TEST_F(TapeStorageTest, SessionsAppendAndTheDescriptionFiltersTheListing) {
  const std::u16string local = Local("a.bin", Pattern(3000, 1));
  KStringArray errors;
  {
    auto tape = Opened();
    EXPECT_EQ(tape->SendFile(local.c_str(), u"one.zip", u"one.zip", errors), 1);
    EXPECT_EQ(tape->SendFile(local.c_str(), u"two.zip", u"two.zip", errors), 1);
  }
  EXPECT_EQ(Shape(), (std::vector<std::string>{"M", "1536", "3072", "M", "1536", "3072", "M"}));
  set->Description = u"Other";
  {
    auto tape = Opened();
    ASSERT_EQ(tape->PrepareStorageForBackup(0, errors), 1);
    EXPECT_EQ(tape->SendFile(local.c_str(), u"three.zip", u"three.zip", errors), 1);
    EXPECT_EQ(Listing(*tape), (std::vector<std::string>{"three.zip:3000"}));
  }
  EXPECT_EQ(errors.GetSize(), 0);
  EXPECT_EQ(Shape().size(), 11u);
  set->Description = u"ledger";  // compared without regard to case
  EXPECT_EQ(Listing(*Opened()), (std::vector<std::string>{"one.zip:3000", "two.zip:3000"}));
  set->Description = u"";
  auto tape = Opened();
  EXPECT_EQ(Listing(*tape),
            (std::vector<std::string>{"one.zip:3000", "two.zip:3000", "three.zip:3000"}));
  EXPECT_EQ(tape->SendFile(local.c_str(), u"four.zip", u"four.zip", errors), 0);
  ASSERT_EQ(errors.GetSize(), 1);
  EXPECT_EQ(AsciiText(errors[0]), "Invalid Backup Set description.");
  EXPECT_EQ(Shape().size(), 11u);
  // The set gives up its lock under the name it took it with.
  set->Description = u"Ledger";
}

// A tape file that ends before the header's size fails with the text of error 2; the local file
// keeps what was read.
TEST_F(TapeStorageTest, ShortTapeFileFailsTheDownload) {
  BYTE header[tf::HEADER_SIZE];
  tf::BuildFileHeader(tf::FileHeader{5000, 1798000000, u"Ledger", u"cut.zip"}, header);
  const std::string data = Pattern(1024, 3);
  DWORD written = 0;
  auto &tape = cartridge.Cartridge();
  ASSERT_EQ(tape.WriteRecord(header, sizeof header, written), 0u);
  ASSERT_EQ(tape.WriteRecord(data.data(), 1024, written), 0u);
  ASSERT_EQ(tape.WriteMarks(pf::TAPE_FILEMARKS, 1), 0u);

  auto storage = Opened();
  ASSERT_EQ(storage->RestartFileListPosition(1), 1);
  CDiskFileInfo info;
  ASSERT_EQ(storage->GetNextFileName(info, nullptr, nullptr, 0), 1);
  EXPECT_EQ(info.Stat.st_size, 5000);
  KStringArray errors;
  EXPECT_EQ(
      storage->DownloadCurrentFile(custrel_test::DefaultDrivePath(dir.File("cut")).c_str(), errors),
      0);
  ASSERT_EQ(errors.GetSize(), 1);
  EXPECT_EQ(AsciiText(errors[0]), AsciiText(GetSystemErrorText(pf::ERROR_FILE_NOT_FOUND)));
  EXPECT_EQ(ReadBytes(dir.File("cut")), data);
}

// The content listing skips the label and the empty file and names each archive by its set's
// description and its name; a file without a header takes the host's text. A host that cancels
// gets the cancel's code and the entries read so far.
TEST_F(TapeStorageTest, ContentListingAndItsCancel) {
  const std::u16string local = Local("a.bin", Pattern(250000, 2));
  KStringArray errors;
  {
    auto tape = Opened();
    ASSERT_EQ(tape->Format(u"L"), 0u);
    ASSERT_EQ(tape->SendFile(local.c_str(), u"x\\one.zip", u"", errors), 1);
    ASSERT_EQ(tape->SendFile(local.c_str(), u"two.zip", u"", errors), 1);
  }
  const std::string stray = Pattern(2048, 4);
  DWORD written = 0;
  ASSERT_EQ(cartridge.Cartridge().SetPosition(pf::TAPE_SPACE_END_OF_DATA, 0, 0, 0), 0u);
  ASSERT_EQ(cartridge.Cartridge().WriteRecord(stray.data(), 2048, written), 0u);
  ASSERT_EQ(cartridge.Cartridge().WriteMarks(pf::TAPE_FILEMARKS, 1), 0u);

  const struct {
    int fullScan;
    int goOn;  // go-on answers before the cancel; negative: none
    DWORD result;
    std::vector<std::string> entries;
  } cases[] = {
      {0, -1, 0, {"Ledger\\one.zip:250000", "Ledger\\two.zip:250000", "(no header):0"}},
      {1, -1, 0, {"Ledger\\one.zip:250000", "Ledger\\two.zip:250000", "(no header):2048"}},
      // The label, the empty file and the first archive's header chunk, then the cancel.
      {0, 3, pf::ERROR_CANCELLED, {"Ledger\\one.zip:250000"}},
  };
  auto tape = Opened();
  for (const auto &c : cases) {
    host.goOnLeft = c.goOn;
    CFilesToBackupArray files;
    EXPECT_EQ(tape->ReadTapeContent(c.fullScan, files), c.result);
    std::vector<std::string> entries;
    for (CFileToBackupInfo *f = files.GetFirst(); f != nullptr; f = files.GetNext())
      entries.push_back(AsciiText(f->GetFileName()) + ":" + std::to_string(f->GetLength()));
    EXPECT_EQ(entries, c.entries) << c.fullScan << " " << c.goOn;
  }
  host.goOnLeft = -1;
}

// A media change on the first load is loaded by the second try without an error line; reads at
// a file mark and at the end report them; the unload answers 1; closing rewinds and unlocks.
TEST_F(TapeStorageTest, DeviceOperations) {
  cartridge.Cartridge().FailNextLoads(pf::ERROR_MEDIA_CHANGED);
  auto tape = Opened();
  EXPECT_EQ(cartridge.Cartridge().PrepareCount(pf::TAPE_LOAD), 2);
  EXPECT_EQ(cartridge.Cartridge().PrepareCount(pf::TAPE_LOCK), 1);
  ASSERT_EQ(tape->WriteFileMark(), 0u);
  ASSERT_EQ(tape->MoveToBeginOfTape(), 0u);
  BYTE buffer[512];
  int fileMark = 0;
  int endOfData = 0;
  EXPECT_EQ(tape->ReadFileData(buffer, sizeof buffer, fileMark, endOfData), 0);
  EXPECT_EQ(fileMark, 1);
  EXPECT_EQ(endOfData, 0);
  EXPECT_EQ(tape->ReadFileData(buffer, sizeof buffer, fileMark, endOfData), 0);
  EXPECT_EQ(fileMark, 0);
  EXPECT_EQ(endOfData, 1);
  EXPECT_EQ(tape->MoveForwardOnFiles(1), pf::ERROR_NO_DATA_DETECTED);
  EXPECT_EQ(tape->DoUnload(), 1u);
  tape->Close();
  EXPECT_EQ(cartridge.Cartridge().Position(), 0u);
  EXPECT_GE(cartridge.Cartridge().PrepareCount(pf::TAPE_UNLOCK), 2);
  EXPECT_EQ(tape->IsOpened(), 0);
}

// A device that cannot be opened is tried six times, half a second apart, and its reason given.
TEST_F(TapeStorageTest, MissingDeviceIsTriedSixTimes) {
  pf::FakeClock clock;
  pf::SetClock(&clock);
  set->StorageInfo.Tape.DeviceName = u"NoSuchTape";
  CBackupStorageTape tape(set->StorageInfo);
  KStringArray errors;
  EXPECT_EQ(tape.Open(errors), 0);
  pf::SetClock(nullptr);
  EXPECT_EQ(clock.SleptMs(), 3000u);
  ASSERT_EQ(errors.GetSize(), 1);
  EXPECT_EQ(AsciiText(errors[0]), AsciiText(GetSystemErrorText(pf::ERROR_FILE_NOT_FOUND)));
}

// A failing write still closes the file with its mark, so that the next archive starts on a
// file boundary.
TEST_F(TapeStorageTest, FailedWriteStillClosesTheFile) {
  const std::u16string local = Local("a.bin", Pattern(1000, 5));
  auto tape = Opened();
  cartridge.Cartridge().FailWrite(pf::ERROR_END_OF_MEDIA, 1);
  KStringArray errors;
  EXPECT_EQ(tape->SendFile(local.c_str(), u"bad.zip", u"", errors), 0);
  ASSERT_EQ(errors.GetSize(), 1);
  EXPECT_EQ(AsciiText(errors[0]), AsciiText(GetSystemErrorText(pf::ERROR_WRITE_FAULT)));
  EXPECT_EQ(tape->SendFile(local.c_str(), u"good.zip", u"", errors), 1);
  EXPECT_EQ(Shape(), (std::vector<std::string>{"M", "1536", "M", "1536", "1024", "M"}));
}

}  // namespace
