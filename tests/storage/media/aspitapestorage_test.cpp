// The ASPI tape destination: on the simulated bus's tape unit (archives as tape files of 512-byte
// blocks, the open by the unit's exact title, the codes of refused and failed commands with the
// status lines in the error list), and on tgt's tape LUN (three archives written, listed and
// restored byte-equal, and a whole backup of a plain-files set restored end to end).
#include "storage/aspitapestorage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/fileutil.h"
#include "foundation/platform/scsi.h"
#include "storage/storagefactory.h"
#include "storage/storageinfo.h"
#include "support/destination_set.h"
#include "support/plain_sessions.h"
#include "support/text_tools.h"
#include "support/tgt_server.h"
#include "tests/media/scsi_support.h"

namespace {

namespace pf = custrel::platform;
using namespace custrel_test;

// Drives the ASPI tape destination on a simulated SCSI bus, where commands can be inspected and
// made to fail, and on a tgt iSCSI tape. Bind builds a destination set and names the tape unit,
// Made gets the storage object from the factory for that set, and RoundTrip sends, lists and
// restores the sample archives. Bind has to run before Made, which reads the set's StorageInfo.
// The last test does without these helpers and runs a whole backup and restore through
// PlainSessions.
class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int, long) override { return 1; }
};

// Answers 3 to message code 9 and 1 to the rest, where Host answers 1 throughout; the whole
// restore at the end of the file runs with this one.
class RestoreHost : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long) override { return code == 9 ? 3 : 1; }
};

// The bytes repeat every 253 positions, which does not divide 512, so neighbouring tape blocks
// differ and a swapped or repeated block shows up in the comparison. Pattern(3, 6) gives 6, 19,
// 32.
std::string Pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + seed) % 253);
  return bytes;
}

// Widens char by char, so it is right for ASCII names only.
std::u16string Wide(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

struct Archive {
  const char *name;
  size_t size;
};
// The sizes are the edge cases: no data at all, one full block of 512 plus 488 bytes, and exactly
// 200 blocks. RoundTrip relies on the order, because it expects the tape to list them as they were
// sent.
const Archive kArchives[] = {{"empty.zip", 0}, {"small.zip", 1000}, {"record.zip", 102400}};

class AspiTapeStorage : public ::testing::Test {
 protected:
  void Bind(const char16_t *unit) {
    ASSERT_TRUE(dir.ok());
    fixture = std::make_unique<DestinationSet>(dir, "aspitape-test",
                                               std::map<int, std::u16string>{{3082, u"(none)"}},
                                               &host, CBackupStorageInfo::STORAGE_TAPE, u"");
    ASSERT_TRUE(fixture->bound);
    fixture->set->StorageInfo.Tape.DeviceName = unit;
  }
  // Drops the set while everything it was built from still exists. In the derived fixture, tgt
  // would otherwise be destroyed before this base member.
  void TearDown() override { fixture.reset(); }

  // Checks with EXPECT because a gtest ASSERT can't be used in a function that returns a value.
  std::u16string Local(const std::string &name, const std::string &bytes) {
    EXPECT_TRUE(WriteBytes(dir.File(name), bytes));
    return DefaultDrivePath(dir.File(name));
  }
  // The caller owns the result and casts it to the tape class it needs, which also checks what the
  // factory made.
  std::unique_ptr<CBackupStorage> Made() {
    return std::unique_ptr<CBackupStorage>(custrel::storage::GetStorageMaker(
        custrel::storage::StorageKind::AspiTape)(fixture->set->StorageInfo));
  }
  // Sends the three archives, lists them and brings each back.
  void RoundTrip(CBaseBackupStorageTape &tape) {
    KStringArray errors;
    for (const Archive &a : kArchives) {
      // The seed follows from the size (0, 6 and 4 for the three archives), so the restore loop
      // can rebuild the expected bytes without keeping them.
      const std::u16string local = Local(a.name, Pattern(a.size, int(a.size % 7)));
      const std::u16string target = u"D:\\remote\\" + Wide(a.name);
      ASSERT_EQ(1, tape.SendFile(local.c_str(), target.c_str(), target.c_str(), errors))
          << a.name << " " << (errors.GetSize() ? AsciiText(errors[0]) : "");
    }
    // Puts the listing back at the first archive; the loop below then has to meet them in sending
    // order.
    ASSERT_EQ(1, tape.RestartFileListPosition(1));
    CDiskFileInfo info;
    for (const Archive &a : kArchives) {
      ASSERT_EQ(1, tape.GetNextFileName(info, nullptr, nullptr, 0)) << a.name;
      EXPECT_EQ(a.name, AsciiText(info.Name));
      EXPECT_EQ(int64_t(a.size), int64_t(info.Stat.st_size));
      // A separate name keeps the restored file from being compared with the local source file.
      const std::string back = std::string("back_") + a.name;
      // Restores the archive that GetNextFileName has just reported, so it has to come before the
      // next call moves the listing on.
      ASSERT_EQ(1, tape.DownloadCurrentFile(DefaultDrivePath(dir.File(back)).c_str(), errors));
      EXPECT_EQ(Pattern(a.size, int(a.size % 7)), ReadBytes(dir.File(back))) << a.name;
    }
    // A fourth call finds nothing, so the tape holds no file beyond the three.
    EXPECT_EQ(0, tape.GetNextFileName(info, nullptr, nullptr, 0));
    EXPECT_EQ(0, errors.GetSize());
  }

  TextTempFolder dir{"custrel_aspitape"};
  Host host;
  std::unique_ptr<DestinationSet> fixture;
};

TEST_F(AspiTapeStorage, ArchivesGoToTheSimulatedTapeInBlocksOf512) {
  scsi_test::SimulatedBus sim(false);
  // The title is the SCSI inquiry text with its padding: 8 characters of vendor, 16 of product and
  // 4 of revision. The spaces are part of the match.
  Bind(u"CUSTREL SIM TAPE        0100");
  auto made = Made();
  auto *tape = dynamic_cast<CBackupStorageASPITape *>(made.get());
  ASSERT_NE(nullptr, tape);
  KStringArray errors;
  ASSERT_EQ(1, tape->Open(errors));
  EXPECT_EQ(0u, tape->Erase(u"Weekly"));
  // Forgets the commands of the open and the erase, so that the counts below cover the round trip
  // alone.
  sim.tape->ClearReceived();
  RoundTrip(*tape);
  // The whole record of 102,400 bytes went out as two writes of 128 and 72 blocks.
  int writes128 = 0, writes72 = 0;
  // 0x0A is the SCSI WRITE(6) command and byte 4 the low byte of its transfer length, here in
  // blocks: 128 * 512 + 72 * 512 = 65,536 + 36,864 = 102,400.
  for (const auto &cdb : sim.tape->Received()) {
    if (cdb[0] == 0x0A && cdb[4] == 128) ++writes128;
    if (cdb[0] == 0x0A && cdb[4] == 72) ++writes72;
  }
  EXPECT_EQ(1, writes128);
  EXPECT_EQ(1, writes72);
  // The unit refuses FORMAT MEDIUM: invalid function; an erase that fails says no media.
  EXPECT_EQ(1u, tape->DoTapeFormat());
  // Sense key 3 with code 0x51 is a medium error, erase failure. It is queued right before the
  // erase so that no other command uses it up.
  sim.tape->FailNext(scsi_test::SenseOf(0x03, 0x51, 0x00));
  EXPECT_EQ(1112u, tape->DoTapeErase());
  // A write-protected tape: the send fails with the sense's status lines in the error list.
  sim.tape->SetWriteProtected(true);
  const std::u16string local = Local("late.zip", Pattern(3000, 1));
  EXPECT_EQ(0, tape->SendFile(local.c_str(), u"D:\\late.zip", u"D:\\late.zip", errors));
  // The failure may add several lines, so the text is looked for at any position.
  bool named = false;
  for (int i = 0; i < errors.GetSize(); ++i)
    named = named || AsciiText(errors[i]) == "Sense error: WRITE PROTECTED";
  EXPECT_TRUE(named);
  TAPE_GET_MEDIA_PARAMETERS media{};
  EXPECT_EQ(0u, tape->GetMediaInformation(media));
  EXPECT_EQ(512u, media.BlockSize);
  EXPECT_EQ(1, media.WriteProtected);
}

TEST_F(AspiTapeStorage, TheUnitIsFoundByItsExactTitleOnly) {
  scsi_test::SimulatedBus sim(false);
  // Differs from the simulated unit's title in letter case alone, and that is enough for error 2,
  // file not found.
  Bind(u"custrel sim tape        0100");
  CBackupStorageASPITape tape(fixture->set->StorageInfo);
  KStringArray errors;
  EXPECT_EQ(0, tape.OpenDeviceHandle(errors));
  ASSERT_EQ(1, errors.GetSize());
  EXPECT_EQ(AsciiText(GetSystemErrorText(2)), AsciiText(errors[0]));
  // The CD/DVD unit is no tape.
  fixture->set->StorageInfo.Tape.DeviceName = u"CUSTREL SIM DVD-RW      0100";
  CBackupStorageASPITape dvd(fixture->set->StorageInfo);
  EXPECT_EQ(0, dvd.OpenDeviceHandle(errors));
}

// Runs the same helpers over iSCSI against a tape LUN that tgt serves.
class AspiTapeOnTgt : public AspiTapeStorage {
 protected:
  // The skip returns before the target list is set. TearDown still runs then, and copes with a
  // fixture that was never bound.
  void SetUp() override {
    if (!tgt.ready()) GTEST_SKIP() << "no tgt target: " << tgt.reason();
    pf::SetIscsiTargets({tgt.url()});
  }
  // The set goes first, while its target is still listed; the emptied list keeps later tests from
  // seeing this server.
  void TearDown() override {
    AspiTapeStorage::TearDown();
    pf::SetIscsiTargets({});
  }
  TgtServer tgt{dir};
};

TEST_F(AspiTapeOnTgt, ThreeArchivesAreWrittenListedAndRestored) {
  Bind(u"IET     VIRTUAL-TAPE    0001");
  auto made = Made();
  auto *tape = dynamic_cast<CBaseBackupStorageTape *>(made.get());
  ASSERT_NE(nullptr, tape);
  KStringArray errors;
  ASSERT_EQ(1, tape->Open(errors)) << (errors.GetSize() ? AsciiText(errors[0]) : "");
  RoundTrip(*tape);
}

TEST_F(AspiTapeOnTgt, APlainFilesSetIsBackedUpAndRestored) {
  PlainSessions sessions;
  sessions.Start(dir, "aspitape-tgt",
                 {{2461, u"Restore"}, {3288, u"Full backup"}, {3287, u"Differential backup"}}, {},
                 nullptr);
  CDirInfo *set = sessions.set;
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_TAPE;
  set->StorageInfo.Tape.DeviceName = u"IET     VIRTUAL-TAPE    0001";
  // Saves the set with its new tape destination before the backup runs.
  ASSERT_EQ(CDirInfo::SAVE_OK, set->Save());
  const std::string accounts = Pattern(70000, 1), orders = Pattern(240000, 2);
  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), accounts));
  ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), orders));
  ASSERT_EQ(1, sessions.Backup(0)) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();

  // One file is damaged and the other removed, so the restore has to overwrite as well as create.
  ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), "lost"));
  std::filesystem::remove(dir.File("files/orders.dbf"));
  // Without its catalog files the set has to be restored with what the tape provides.
  set->DeleteCatalogFiles();
  CRestoreInfo request;
  RestoreHost restoreHost;
  EXPECT_EQ(0, set->RunRestore(request, &restoreHost)) << sessions.Log();
  EXPECT_TRUE(sessions.LinesOf("ERROR").empty()) << sessions.Log();
  EXPECT_EQ(accounts, ReadBytes(dir.File("files/accounts.dbf")));
  EXPECT_EQ(orders, ReadBytes(dir.File("files/orders.dbf")));
  sessions.Stop();
}

}  // namespace
