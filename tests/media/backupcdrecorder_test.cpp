// The CD/DVD backup medium on a simulated writer whose disc is an image file: the first
// session with "readme.txt" that xorriso reads, files burned, listed by owner and restored
// byte-equal, the layouts of a CD (link sectors) and of a rewritable DVD (sector 2000, 16-sector
// rounding), and discs that are left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/backupcdrecorder.h"
#include "media/cdrecorderpath.h"
#include "media/isofileapi.h"
#include "tests/media/disc_support.h"
#include "tests/media/iso_support.h"

namespace {

using custrel_test::DefaultDrivePath;
using custrel_test::ReadBytes;
using custrel_test::SourceTree;
using custrel_test::WriteBytes;
using custrel_test::XorrisoListing;
using disc_test::DiscBus;
using disc_test::Medium;

// Each byte becomes one UTF-16 unit, which is right for ASCII only; the names and paths here have
// to stay within it.
std::u16string U(const std::string &s) { return std::u16string(s.begin(), s.end()); }
std::string A(const KString &s) {
  const std::u16string u = static_cast<const char16_t *>(s);
  return std::string(u.begin(), u.end());
}

// A recorder ready for use: it scans, selects the writer at adapter 0, target 2, and sets the
// texts, with the owner deciding which files a later search lists. It does not load a disc, so
// after a session was closed the test must call LoadLockAndWaitMedium first.
struct Medium_ : CBackupCDRecorder {
  explicit Medium_(const char16_t *owner = u"Set A") {
    Init();
    SelectUnitBySCSI(0, 2, 0);
    SetDescription(u"CUSTREL 1.0", u"Backup Disk", owner, u"Backup archives.\nKeep this disc.");
  }
  using CBackupCDRecorder::CheckTitle;
};

struct Progress {
  uint64_t last = 0;
  // Static, so that it can be passed as a plain function pointer; the object travels through the
  // context argument. Just the latest count is kept, which after a burn is the final one.
  static int Callback(void *context, const char16_t *, const char16_t *, uint64_t,
                      uint64_t written) {
    static_cast<Progress *>(context)->last = written;
    return 1;
  }
};

// The pattern repeats every 97 bytes, which does not divide 2048: each sector starts 11 steps
// further on than the one before, so swapped or shifted neighbouring sectors show up in a
// comparison.
std::string Content(size_t size, char seed) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) s[i] = char(seed + i % 97);
  return s;
}

TEST(CDRecorderPath, NamesAWriterUnit) {
  EXPECT_TRUE(CCDRecorderPath::IsPath(u"CD:CUSTREL SIM DVD WRITER 0200"));
  // The prefix is matched with its case, so a lower-case one does not name a writer.
  EXPECT_FALSE(CCDRecorderPath::IsPath(u"cd:CUSTREL SIM DVD WRITER 0200"));
  EXPECT_FALSE(CCDRecorderPath::IsPath(u"C:\\backups"));
  // The closing backslash is optional when a name is taken out of a path, but MakePath adds it.
  EXPECT_EQ("UNIT 1", A(CCDRecorderPath::GetName(u"CD:UNIT 1\\")));
  EXPECT_EQ("UNIT 1", A(CCDRecorderPath::GetName(u"CD:UNIT 1")));
  EXPECT_EQ("CD:UNIT 1\\", A(CCDRecorderPath::MakePath(u"UNIT 1")));
}

TEST(BackupCDRecorder, RecognisesItsTitles) {
  DiscBus sim(Medium::CdR);
  Medium_ medium;
  const struct {
    std::string title;
    bool ok;
  } cases[] = {
      {"Backup Disk 28122026 0630", true},
      {"Backup Disk 2812202 0630", false},
      {"Backup disk 28122026 0630", false},
      {"Backup Disk 28122026_0630", false},
  };
  for (const auto &c : cases) {
    std::string padded = c.title;
    // An ISO 9660 volume identifier is a field of 32 characters filled with blanks, so the title
    // is handed over in that form. The rows break one thing each: a date of seven digits, the case
    // of a letter, the blank before the time.
    padded.resize(32, ' ');
    EXPECT_EQ(c.ok, medium.CheckTitle(padded.c_str(), 32) != 0) << c.title;
  }
}

TEST(BackupCDRecorder, AnEmptyCdGetsItsFirstSessionAndKeepsFilesByOwner) {
  NEED_TOOLS("xorriso");
  DiscBus sim(Medium::CdR, 400000);
  custrel_test::TextTempFolder work("custrel_cdfiles");
  // Five bytes short of 4000 sectors: the last sector is only partly used, and the restored file
  // must be cut back to the exact size.
  const std::string big = Content(4000 * 2048 - 5, 'a');
  const std::string files[3][2] = {
      {"one.zip", Content(3000, 'x')}, {"two.zip", big}, {"other.zip", Content(10, 'o')}};
  {
    Medium_ medium;
    // When this returns true the empty disc already carries its first session, as the listing
    // below shows; it is more than a question about the disc.
    ASSERT_TRUE(medium.IsBackupMedium());
    // A position of 0 means the title starts with this text; the date and time behind it change
    // with each run.
    EXPECT_EQ(0, A(medium.GetVolumeTitle()).rfind("Backup Disk ", 0));
    // The first session is a plain ISO image with the readme.
    int rc = -1;
    auto listing = XorrisoListing(sim.disc->ImagePath(), &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("35", listing["README.TXT"]);
    KStringArray errors;
    for (int i = 0; i < 3; ++i) {
      // The owner is changed between two burns on the same recorder, so the third file belongs to
      // another set than the first two, though they share one disc.
      if (i == 2) medium.SetDescription(u"CUSTREL 1.0", u"Backup Disk", u"Set B", u"Readme");
      const std::string path = work.File(files[i][0]);
      ASSERT_TRUE(WriteBytes(path, files[i][1]));
      const std::u16string source = DefaultDrivePath(path);
      const std::u16string target = u"\\Set\\" + U(files[i][0]);
      ASSERT_TRUE(medium.BurnFile(source.c_str(), target.c_str(), errors, nullptr, nullptr))
          << (errors.GetSize() ? A(errors[0]) : std::string());
    }
    // Closing also leaves the drive without a disc, so each reader below has to load it again
    // before it can look at the files.
    ASSERT_TRUE(medium.CloseSession());
    EXPECT_FALSE(sim.disc->Present());
  }
  // The first session's tree is untouched by the files behind it.
  int rc = -1;
  EXPECT_EQ("35", XorrisoListing(sim.disc->ImagePath(), &rc)["README.TXT"]);

  sim.disc->ClearReceived();
  Medium_ reader;
  reader.LoadLockAndWaitMedium();
  ASSERT_TRUE(reader.IsBackupMedium());
  // The search itself runs here: further down, Files() is complete before FindNextFileW has been
  // called. FindNextFileW then hands out the entries one by one.
  ASSERT_TRUE(reader.ResetFileSearcher(1));
  std::vector<std::string> names;
  CDiskFileInfo info;
  while (reader.FindNextFileW(info)) {
    names.push_back(A(info.Name));
    // The name has just been added, so a size of 1 stands for the first file; any later one is
    // compared with two.zip.
    const int index = names.size() == 1 ? 0 : 1;
    EXPECT_EQ(int64_t(files[index][1].size()), info.Stat.st_size);
    const std::string restored = work.File("restored_" + names.back());
    KStringArray errors;
    // This saves the file that FindNextFileW returned last, so it has to be called inside the
    // loop.
    ASSERT_TRUE(reader.SaveCurrentFile(DefaultDrivePath(restored).c_str(), errors));
    // Compared as a truth value, because a failing EXPECT_EQ would print both contents, about
    // eight million bytes each.
    EXPECT_TRUE(ReadBytes(restored) == files[index][1]) << names.back();
  }
  // The files were burned under \Set\, yet Name holds the file name without the folder. Set B's
  // other.zip is passed over.
  EXPECT_EQ((std::vector<std::string>{"one.zip", "two.zip"}), names);
  // On a CD: one header sector, two commands of the big file each followed by 7 link sectors.
  const auto &found = reader.Files();
  ASSERT_EQ(2u, found.size());
  // An empty owner text lists every file.
  Medium_ all(u"");
  all.LoadLockAndWaitMedium();
  ASSERT_TRUE(all.ResetFileSearcher(1));
  ASSERT_EQ(3u, all.Files().size());
  // The big file takes 1 header and 4000 data sectors, and its two write commands add 2 x 7 = 14
  // link sectors.
  EXPECT_EQ(found[1].HeaderSector + 4001 + 14, all.Files()[2].HeaderSector);
  // 3000 bytes fill 2 sectors. Header and data cost a single run of 7 link sectors, so the next
  // header follows 1 + 2 + 7 = 10 sectors later.
  EXPECT_EQ(found[0].HeaderSector + 1 + 2 + 7, found[1].HeaderSector);
}

TEST(BackupCDRecorder, ARewritableDvdKeepsItsFilesFromSector2000) {
  NEED_TOOLS("xorriso");
  DiscBus sim(Medium::DvdPlusRw);
  custrel_test::TextTempFolder work("custrel_cdfiles");
  Medium_ medium;
  ASSERT_TRUE(medium.IsBackupMedium());
  int rc = -1;
  EXPECT_EQ("35", XorrisoListing(sim.disc->ImagePath(), &rc)["README.TXT"]);
  // Sectors 2000 to 2015 are the first block of the file area; the last of them reads as zeros
  // while no file has been burned.
  EXPECT_EQ(std::vector<BYTE>(2048, 0), sim.disc->Sector(2015));
  const std::string path = work.File("small.zip");
  ASSERT_TRUE(WriteBytes(path, Content(100, 's')));
  KStringArray errors;
  Progress progress;
  const std::u16string source = DefaultDrivePath(path);
  // The progress counts what goes to the disc, not the source: the 100 bytes end at 32 x 2048 =
  // 65536.
  ASSERT_TRUE(medium.BurnFile(source.c_str(), u"small.zip", errors, Progress::Callback, &progress));
  EXPECT_EQ(65536u, progress.last);  // 16 header and 16 data sectors
  ASSERT_TRUE(medium.BurnFile(source.c_str(), u"again.zip", errors, nullptr, nullptr));
  ASSERT_TRUE(medium.CloseSession());

  Medium_ reader;
  reader.LoadLockAndWaitMedium();
  ASSERT_TRUE(reader.ResetFileSearcher(1));
  ASSERT_EQ(2u, reader.Files().size());
  EXPECT_EQ(2000u, reader.Files()[0].HeaderSector);
  // The first file takes 16 + 16 sectors with no link sectors in between, so the second header
  // stands at 2000 + 32.
  EXPECT_EQ(2032u, reader.Files()[1].HeaderSector);
  // A new write session appends behind the files found.
  KStringArray more;
  ASSERT_TRUE(reader.BurnFile(source.c_str(), u"third.zip", more, nullptr, nullptr));
  ASSERT_TRUE(reader.CloseSession());
  // A further recorder reads the disc afresh, so the position of the third file, 2032 + 32 = 2064,
  // comes from the disc and not from the list of the one that wrote it.
  Medium_ again;
  again.LoadLockAndWaitMedium();
  ASSERT_TRUE(again.ResetFileSearcher(1));
  ASSERT_EQ(3u, again.Files().size());
  EXPECT_EQ(2064u, again.Files()[2].HeaderSector);
}

TEST(BackupCDRecorder, LeavesForeignDiscsAlone) {
  // A DVD+RW holding another system's session is neither formatted nor written.
  DiscBus sim(Medium::DvdPlusRw);
  {
    SourceTree tree;
    tree.File("photo.jpg", "not a backup");
    // The plain recorder writes the foreign session, with neither the title nor the texts of a
    // backup disc, so the medium is filled but not recognised.
    CCDRecorderEx burner;
    burner.Init();
    burner.SelectUnitBySCSI(0, 2, 0);
    CISOFileAPI iso(u"PHOTOS", u"OTHER", 0, 0);
    const std::u16string root = tree.WinRoot();
    ASSERT_TRUE(burner.BurnNewSession(std::string(root.begin(), root.end()).c_str(), iso));
  }
  // Sector 16 holds the primary volume descriptor of an ISO image; a new session written over the
  // disc would change it. The format count covers the case where the disc is only formatted.
  const auto before = sim.disc->Sector(16);
  const int formats = sim.disc->LastFormat().count;
  Medium_ medium;
  medium.LoadLockAndWaitMedium();
  EXPECT_FALSE(medium.IsBackupMedium());
  EXPECT_EQ(before, sim.disc->Sector(16));
  EXPECT_EQ(formats, sim.disc->LastFormat().count);
  KStringArray errors;
  // The source does not exist either, but the one error reported is about the disc: the medium is
  // checked before the file is opened.
  EXPECT_FALSE(medium.BurnFile(u"C:\\nothing", u"x.zip", errors, nullptr, nullptr));
  ASSERT_EQ(1, errors.GetSize());
  EXPECT_EQ("This disc cannot be used to record data", A(errors[0]));
}

TEST(BackupCDRecorder, AnEmptySourceIsNotBurned) {
  DiscBus sim(Medium::CdR);
  custrel_test::TextTempFolder work("custrel_cdfiles");
  Medium_ medium;
  ASSERT_TRUE(medium.IsBackupMedium());
  const std::string path = work.File("empty.zip");
  ASSERT_TRUE(WriteBytes(path, ""));
  KStringArray errors;
  const std::u16string source = DefaultDrivePath(path);
  EXPECT_FALSE(medium.BurnFile(source.c_str(), u"empty.zip", errors, nullptr, nullptr));
  // Other messages may come first; the one that names the source is the last entry.
  ASSERT_GE(errors.GetSize(), 1);
  EXPECT_EQ("Cannot read " + path.substr(0, 0) + A(KString(source.c_str())),
            A(errors[errors.GetSize() - 1]));
}

}  // namespace
