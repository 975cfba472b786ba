// The list of files chosen for backup: its two-key index, the order of likely duplicates with
// their content-identifier flag, walks, copies, and the archive attribute.
#include "engine/filetobackup.h"

#include <gtest/gtest.h>

#include "archive/unzfile.h"

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_stores.h"
#include "support/text_tools.h"

using custrel_test::DefaultDrivePath;
using custrel_test::TextTempFolder;

namespace {

// Builds an entry without touching the disk. Attributes and mode must agree on the kind: 0x10 with
// 0x4000 for a folder, 0x20 (archive) with 0x8000 for a regular file.
CFileSearcher::CFileInfo Listed(const std::u16string &name, int64_t size, bool folder = false) {
  CFileSearcher::CFileInfo info;
  info.Name = name.c_str();
  info.Attributes = folder ? 0x10 : 0x20;
  info.Stat = {};
  info.Stat.st_size = size;
  info.Stat.st_mode = folder ? 0x4000 | 0755 : 0x8000 | 0644;
  return info;
}

// Puts a thousand names in each folder: 12345 gives "C:\data\f12\n12345.bin". The text is plain
// ASCII, so copying it character by character gives valid UTF-16.
std::u16string Numbered(int i) {
  std::string text = "C:\\data\\f" + std::to_string(i / 1000) + "\\n" + std::to_string(i) + ".bin";
  return std::u16string(text.begin(), text.end());
}

// Both files of a pair have the same size in every case. The flag then needs at least 5,120 bytes,
// equal short names without regard to case, different full names, and files rather than folders.
TEST(FilesToBackupArray, MarksOnlyEqualFilesLargeEnoughToCompare) {
  struct Case {
    const char *what;
    int64_t size;
    bool folders;
    const char16_t *second;  // the other file's name
    bool flagged;
  };
  const Case cases[] = {
      {"same short name, 5,120 bytes", 5120, false, u"C:\\b\\Report.doc", true},
      {"same short name, 5,119 bytes", 5119, false, u"C:\\b\\Report.doc", false},
      {"short names differ only in case", 9000, false, u"C:\\b\\REPORT.DOC", true},
      {"other short name", 9000, false, u"C:\\b\\Other.doc", false},
      {"the same full name twice", 9000, false, u"C:\\A\\REPORT.doc", false},
      {"folders", 9000, true, u"C:\\b\\Report.doc", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CFilesToBackupArray files;
    CFileToBackupInfo *a = files.Add(Listed(u"C:\\a\\Report.doc", c.size, c.folders), 0);
    // Stands between the two candidates, so they are not neighbours in the order of insertion.
    files.Add(Listed(u"C:\\x\\small.txt", 10), 0);
    CFileToBackupInfo *b = files.Add(Listed(c.second, c.size, c.folders), 0);
    files.Normalize(0, 1);
    // The flag is expected on both files or on neither: whichever is stored first needs
    // identifiers for the other to be compared with.
    EXPECT_EQ(a->IsNeedFileBodyIDs(), c.flagged ? 1 : 0);
    EXPECT_EQ(b->IsNeedFileBodyIDs(), c.flagged ? 1 : 0);
  }
}

TEST(FilesToBackupArray, OrderedWalkGroupsDuplicatesAndAddDropsTheOrder) {
  CFilesToBackupArray files;
  // Inserted in an order that differs from the sorted one, with the two equal files apart.
  files.Add(Listed(u"C:\\big\\z.bin", 90000), 0);
  files.Add(Listed(u"C:\\one\\same.bin", 6000), 0);
  files.Add(Listed(u"C:\\dir", 0, true), 0);
  files.Add(Listed(u"C:\\two\\same.bin", 6000), 0);
  files.Add(Listed(u"C:\\a.bin", 100), 0);
  files.Add(Listed(u"C:\\reg\\key", 0), 1);

  // GetFirst and GetNext move a position kept in the list itself, so two walks cannot run side by
  // side. The names are copied, so that a result can be compared after the list has changed.
  auto walk = [&files]() {
    std::vector<std::u16string> names;
    for (CFileToBackupInfo *e = files.GetFirst(); e != nullptr; e = files.GetNext())
      names.emplace_back(e->GetFileName());
    return names;
  };
  // Taken before Normalize, to be compared with the walk after the next Add.
  const std::vector<std::u16string> inserted = walk();
  files.Normalize(0, 1);
  // The lengths rise: 0, 0, 100, 6000, 6000, 90000. The two equal files now stand side by side.
  const std::vector<std::u16string> ordered = {u"C:\\dir",           u"C:\\reg\\key",
                                               u"C:\\a.bin",         u"C:\\one\\same.bin",
                                               u"C:\\two\\same.bin", u"C:\\big\\z.bin"};
  EXPECT_EQ(walk(), ordered);
  EXPECT_EQ(files.GetRegistryKeysCount(), 1u);
  EXPECT_EQ(files.Find(u"C:\\reg\\key")->IsRegistryKey(), 1);

  // The later of two equal files finds the earlier once that one is stored with identifiers.
  CFileToBackupInfo *first = files.Find(u"C:\\one\\same.bin");
  CFileToBackupInfo *second = files.Find(u"C:\\two\\same.bin");
  // Moves the list's own position to the later file, as in a backup that has come that far, before
  // its duplicate is asked for.
  CFileToBackupInfo *e = files.GetFirst();
  while (e != second) e = files.GetNext();
  // The earlier file is not stored yet, so there is nothing to refer to.
  EXPECT_EQ(files.FindDuplicateItem(second), nullptr);
  first->SetStatus(CFileToBackupInfo::STATUS_STORED_ORIGINAL);
  EXPECT_EQ(files.FindDuplicateItem(second), nullptr);  // no identifiers yet
  // The last condition: the earlier file now has both the stored status and its identifiers.
  first->SetFileBodyIDs(CFileAPI::CFileBodyID{{1, 2, 3, 4, 5, 6}});
  EXPECT_EQ(files.FindDuplicateItem(second), first);
  EXPECT_EQ(first->IsNeedFileBodyIDs(), 1);  // the status did not touch the flags
  EXPECT_EQ(first->GetStatus(), CFileToBackupInfo::STATUS_STORED_ORIGINAL);

  files.Add(Listed(u"C:\\late.bin", 1), 0);
  // Adding puts the entries back in the order of the first walk, with the new one at the end.
  std::vector<std::u16string> again = inserted;
  again.emplace_back(u"C:\\late.bin");
  EXPECT_EQ(walk(), again);
  // The earlier file is still stored and still has identifiers; only the lost order makes the
  // answer null.
  EXPECT_EQ(files.FindDuplicateItem(second), nullptr);  // no order, no duplicates
}

TEST(FilesToBackupArray, FindsEveryNameByBothKeysAndCopiesAreIndependent) {
  constexpr int kNames = 100000;
  CFilesToBackupArray files;
  // Each length equals the number in the name, so the length checked below shows that the right
  // entry was found, not just some entry.
  for (int i = 0; i < kNames; ++i) files.Add(Listed(Numbered(i), i), 0);
  ASSERT_EQ(files.GetSize(), static_cast<DWORD>(kNames));
  // Copied before the lookups and before the Release of the source, which the copy has to outlive.
  CFilesToBackupArray copy(files);
  for (int i = 0; i < kNames; ++i) {
    const std::u16string name = Numbered(i);
    CFileToBackupInfo *entry = files.Find(name.c_str());
    ASSERT_NE(entry, nullptr) << i;
    ASSERT_EQ(entry->GetLength(), i);
    // Skipping three characters leaves the path without its drive, the second key of the index; it
    // must lead to the very same entry.
    ASSERT_EQ(files.Find(name.c_str() + 3), entry) << i;  // without "C:\"
    std::u16string upper = name;
    // Capital ASCII letters lie 32 below the small ones: 'a' is 97, 'A' is 65. Other characters
    // stay as they are.
    for (char16_t &c : upper) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
    ASSERT_EQ(files.Find(upper.c_str()), entry) << i;
    CFileToBackupInfo *copied = copy.Find(name.c_str());
    ASSERT_NE(copied, nullptr);
    ASSERT_NE(copied, entry);
    // These compare addresses, not text: the copy must have a name buffer of its own, or releasing
    // the source would leave it dangling.
    ASSERT_NE(copied->GetFileName(), entry->GetFileName());
    ASSERT_EQ(std::u16string(copied->GetFileName()), name);
  }
  // The numbers end at 99999, so this name was never added.
  EXPECT_EQ(files.Find(u"C:\\data\\f0\\n100000.bin"), nullptr);
  files.Release();
  EXPECT_EQ(files.Find(Numbered(5).c_str()), nullptr);
  EXPECT_NE(copy.Find(Numbered(5).c_str()), nullptr);
}

TEST(FileToBackupInfo, AssignmentOwnsItsIdentifiersAndPatchingStaysDisabled) {
  CFilesToBackupArray files;
  CFileToBackupInfo *a = files.Add(Listed(u"C:\\a.bin", 7), 0);
  a->SetFileBodyIDs(CFileAPI::CFileBodyID{{9, 9, 9, 9, 9, 9}});
  CFileToBackupInfo b;
  b = *a;
  ASSERT_NE(b.GetFileBodyIDs(), nullptr);
  // Different addresses with equal words: the assignment makes its own copy of the identifiers
  // instead of sharing the pointer.
  EXPECT_NE(b.GetFileBodyIDs(), a->GetFileBodyIDs());
  // The last of the six words, to show that the copy is complete.
  EXPECT_EQ(b.GetFileBodyIDs()->Words[5], 9u);
  CFileToBackupInfo none;
  // Assigning an entry without identifiers must also drop those that the target held.
  b = none;
  EXPECT_EQ(b.GetFileBodyIDs(), nullptr);

  a->SetPatchPosition(12);
  EXPECT_EQ(a->GetPatchPosition(), 12);
  a->DisablePatching();
  // Disabling is final: a position set afterwards is ignored.
  a->SetPatchPosition(40);
  EXPECT_EQ(a->GetPatchPosition(), CFileToBackupInfo::PATCH_POSITION_DISABLED);

  // Only an extension at the very end counts, in any case. A ".lnk" in the middle, in a folder's
  // name, or "lnk" without its dot does not make a link.
  struct {
    const char16_t *name;
    int link;
  } links[] = {
      {u"C:\\x\\Doc.LNK", 1}, {u"C:\\x\\doc.lnk.txt", 0}, {u"C:\\x.lnk\\doc", 0}, {u"C:\\lnk", 0}};
  for (const auto &l : links) {
    CFileToBackupInfo e;
    // All four entries are given the same b, so the differing answers come from the name alone.
    e.Init(l.name, &b);
    EXPECT_EQ(e.IsSoftLink(), l.link) << custrel_test::AsciiText(l.name);
  }
}

TEST(FileToBackupInfo, PatchPositionFromThePreviousArchive) {
  TextTempFolder dir("custrel_ftb");
  ASSERT_TRUE(dir.ok());
  // Writes three members in a fixed order, so "a", "b" and "c" stand at positions 0, 1 and 2.
  const char script[] =
      "import zipfile, sys\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for n in ('a', 'b', 'c'): z.writestr(n, n * 10)\n";
  int rc = -1;
  custrel_test::RunPythonScript(dir, script, {dir.File("prev.zip")}, &rc);
  ASSERT_EQ(rc, 0);
  CUnzFile previous;
  ASSERT_EQ(previous.Open(DefaultDrivePath(dir.File("prev.zip")).c_str()), 1);
  // Moving in the archive answers 0 for success, unlike Open, which answers 1.
  ASSERT_EQ(previous.GoToFile(2), 0);
  CFileToBackupInfo entry, disabled;
  // Takes over the archive's current position, 2. The disabled entry below is given the same
  // archive and must keep its state.
  entry.SetPatchInfo(previous);
  disabled.DisablePatching();
  disabled.SetPatchInfo(previous);
  EXPECT_EQ(entry.GetPatchPosition(), 2);
  EXPECT_EQ(disabled.GetPatchPosition(), CFileToBackupInfo::PATCH_POSITION_DISABLED);
  // Moves the archive away from 2 first, so the position seen below must have been set by the
  // entry.
  ASSERT_EQ(previous.GoToFirstFile(), 0);
  EXPECT_EQ(entry.InitUnzFileFromPatchInfo(previous), 1);
  EXPECT_EQ(previous.GetCurrentFilePosition(), 2u);
  EXPECT_EQ(disabled.InitUnzFileFromPatchInfo(previous), 0);
  CFileToBackupInfo unknown;
  // An entry that never had a position is refused just like a disabled one.
  EXPECT_EQ(unknown.InitUnzFileFromPatchInfo(previous), 0);
  previous.Close();
}

TEST(FileToBackupInfo, SoftLinkNamesItsTarget) {
  TextTempFolder dir("custrel_ftb");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(custrel_test::WriteBytes(dir.File("target.txt"), "t"));
  std::filesystem::create_symlink(dir.File("target.txt"), dir.File("Link.LNK"));
  // A symbolic link can be created without its target, and this target is never written.
  std::filesystem::create_symlink(dir.File("gone.txt"), dir.File("broken.lnk"));
  CFileToBackupInfo link, broken;
  link.InitFromPath(DefaultDrivePath(dir.File("Link.LNK")).c_str());
  broken.InitFromPath(DefaultDrivePath(dir.File("broken.lnk")).c_str());
  // The extension is in capitals here and still marks the file as a link.
  EXPECT_EQ(link.IsSoftLink(), 1);
  EXPECT_EQ(custrel_test::AsciiText(link.GetSoftLinkFileName()),
            custrel_test::AsciiText(DefaultDrivePath(dir.File("target.txt")).c_str()));
  // A link whose target is gone gives an empty name rather than the path it holds.
  EXPECT_EQ(custrel_test::AsciiText(broken.GetSoftLinkFileName()), "");
}

TEST(FilesToBackupArray, AddWholeGivesOneEntryWithPatchingDisabled) {
  TextTempFolder dir("custrel_ftb");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(custrel_test::WriteBytes(dir.File("one.txt"), std::string(300, 'x')));
  const std::u16string path = DefaultDrivePath(dir.File("one.txt"));
  CFilesToBackupArray files;
  // A missing file gives null and adds nothing; the size of 1 checked below counts on that.
  EXPECT_EQ(files.Add(DefaultDrivePath(dir.File("missing.txt")).c_str()), nullptr);
  CFileToBackupInfo *first = files.AddWhole(path.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetLength(), 300);
  // The same path again gives the existing entry instead of a second one.
  EXPECT_EQ(files.AddWhole(path.c_str()), first);
  EXPECT_EQ(files.GetSize(), 1u);
  EXPECT_EQ(first->GetPatchPosition(), CFileToBackupInfo::PATCH_POSITION_DISABLED);
}

// The host text -16 answers for "DisableArchiveAttrModification".
const char16_t *g_disable = u"";
// Handed to the settings as a plain function, so the answer it gives is changed through the global
// above.
KString ArchiveTexts(int id) { return id == -16 ? KString(g_disable) : KString(); }

TEST(FileToBackupInfo, ArchiveAttributeIsClearedOnlyWhenAllowed) {
  TextTempFolder dir("custrel_ftb");
  ASSERT_TRUE(dir.ok());
  const std::string host = dir.File("doc.txt");
  ASSERT_TRUE(custrel_test::WriteBytes(host, "text"));
  const std::u16string path = DefaultDrivePath(host);
  custrel_test::MakeSettings(ArchiveTexts);
  // What the file layer keeps, read by python3 from the file's extended attribute.
  const std::string script =
      "import os,sys\n"
      "print(int(os.getxattr(sys.argv[1], 'user.custrel.attributes').decode(), 16) & 0x20)\n";

  for (const char16_t *setting : {u"yes", u"YES", u"no", u""}) {
    SCOPED_TRACE(custrel_test::AsciiText(setting));
    g_disable = setting;
    // Must follow each change of g_disable, so that the checks below see the new answer.
    CFileToBackupInfo::ReloadArchiveAttributeSetting();
    // Only "yes", in any case, forbids the change; "no" and an empty text both allow it.
    const bool allowed = CompareStringsNoCase(setting, u"yes") != 0;
    // Sets the archive and read-only bits anew in each round, since the round before may have
    // cleared the archive bit.
    ASSERT_TRUE(CFileAPI::ApplyFileAttributes(path.c_str(), 0x20 | 0x01) != 0);
    // 0xFFFFFFFF, which Windows uses for invalid attributes, is judged by its bits like the
    // others: 0x20 is set in it, so it counts as enabled when clearing is allowed.
    for (DWORD attributes : {0x20u, 0x21u, 0xFFFFFFFFu, 0x01u})
      EXPECT_EQ(CFileToBackupInfo::IsArchiveAttributeEnabled(attributes),
                allowed && (attributes & 0x20) != 0 ? 1 : 0);
    CFileToBackupInfo entry;
    ASSERT_EQ(entry.InitFromPath(path.c_str()), 1);
    EXPECT_EQ(entry.RemoveArchiveAttribute(), allowed ? 1 : 0);
    // Only the archive bit may go: 0x21 becomes 0x01, and the read-only bit stays.
    EXPECT_EQ(entry.GetFileAttributesW() & 0x21, allowed ? 0x01u : 0x21u);
    int rc = -1;
    // Read outside the file layer, so this checks what was stored on disk and not just what the
    // entry remembers. The bit prints as 32 when set.
    const std::string bit = custrel_test::RunPythonScript(dir, script, {host}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(bit, allowed ? "0\n" : "32\n");
  }
  // Puts the default back and reads it again before the settings go, so that "yes" does not carry
  // over into later tests.
  g_disable = u"";
  CFileToBackupInfo::ReloadArchiveAttributeSetting();
  custrel_test::DeleteSettings();
}

}  // namespace
