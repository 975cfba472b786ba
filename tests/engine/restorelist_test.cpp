// The files of a restore point: versions back to the newest full backup, SQL Server's latest-only
// chain, archived logs by session time, what each restore mode lists, names that differ in case,
// the SharePoint farm's keep rule, catalogs loaded from their files, and the duplicate names.
#include "engine/restoreinfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "support/drive_path.h"
#include "support/text_tools.h"

namespace {

using custrel_test::AsciiText;
using custrel_test::DefaultDrivePath;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// A catalog of a session that began at the tag's time ("dd.mm.yyyy hh:mm").
class SessionCatalog : public COracleCatalogFile {
 public:
  // Setting m_Tag directly gives the catalog its session time without a catalog file to load.
  explicit SessionCatalog(const char16_t *tag) { m_Tag = tag; }
  // A source is written as "item|file" and is split at the first bar, so "USERS|users01.dbf" has
  // the item USERS. A differential of 0 marks a full backup, and the returned reference lets calls
  // be chained.
  SessionCatalog &Entry(const char16_t *source, const char16_t *archive, int differential, int type,
                        int volumes = 1) {
    AddBackedFile(source, archive, differential, type)->VolumeCount = volumes;
    return *this;
  }
};

// The request's catalogs are kept newest first, as LoadCatalogFileInfoArray leaves them.
class RestoreList : public ::testing::Test {
 protected:
  // The type is set before the set is handed to the request. A test that changes the type calls
  // this again, so that both steps are repeated together.
  void SetType(const char16_t *word) {
    set.Database.DatabaseType = word;
    request.SetCommonInternalVariables(&set);
  }
  // Adds a session older than those added before.
  SessionCatalog *Older(const char16_t *tag) {
    // The catalog goes into the request's list and the test does not delete it. Add appends, so a
    // test must add its sessions from the newest to the oldest.
    auto *catalog = new SessionCatalog(tag);
    request.GetCatalogs().Add(catalog);
    return catalog;
  }
  // A call replaces the former list: tests build several times on one request and still expect a
  // single file. With latestOnly at 0 the whole chain of versions is kept.
  void Build(COracleCatalogFile *point, int latestOnly = 0) {
    request.ConstructListOfFilesToRestore(point, characterSet, latestOnly);
  }
  // The pointers belong to the request, so they are fetched anew after each Build rather than kept
  // across it.
  std::vector<CRestoreInfo::CFileInfo *> Files() {
    std::vector<CRestoreInfo::CFileInfo *> out;
    for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next)
      out.push_back(node->item);
    return out;
  }
  // The names come in the order of the version list, which runs from the restore point back to the
  // full backup.
  static std::vector<std::string> Archives(CRestoreInfo::CFileInfo *file) {
    std::vector<std::string> out;
    for (auto *node = file->Versions.GetHeadNode(); node != nullptr; node = node->next)
      out.push_back(AsciiText(node->item->ArchiveName));
    return out;
  }
  static std::vector<std::string> Sources(const std::vector<CRestoreInfo::CFileInfo *> &files) {
    std::vector<std::string> out;
    for (auto *file : files) out.push_back(AsciiText(file->SourceName));
    return out;
  }

  // The request refers to the set, so it is declared after it and destroyed before it.
  CDirInfo set;
  CRestoreInfo request;
  KString characterSet;
};

TEST_F(RestoreList, ItemVersionsRunFromTheRestorePointBackToTheNewestFull) {
  SetType(u"ORACLE");
  // In mode 1 an Oracle item starts selected, which the loop below expects; in mode 0 it would not
  // be.
  request.RestoreMode = 1;
  // Newest first: d4, d3, d2 on the full f1; then the same file under upper-case names.
  SessionCatalog *d4 = Older(u"04.01.2026 10:00");
  SessionCatalog *d3 = Older(u"03.01.2026 10:00");
  SessionCatalog *d2 = Older(u"02.01.2026 10:00");
  SessionCatalog *f1 = Older(u"01.01.2026 10:00");
  d4->Entry(u"USERS|C:\\ora\\users01.dbf", u"20260104_100000_00001.dbf", 1, 3, 2);
  d3->Entry(u"USERS|C:\\ora\\users01.dbf", u"20260103_100000_00001.dbf", 1, 3);
  d2->Entry(u"users|c:\\ORA\\USERS01.DBF", u"20260102_100000_00001.dbf", 1, 3);
  f1->Entry(u"USERS|C:\\ora\\users01.dbf", u"20260101_100000_00001.dbf", 0, 3, 3);
  // A full backup in an older session than the first full is never reached.
  Older(u"31.12.2025 10:00")
      ->Entry(u"USERS|C:\\ora\\users01.dbf", u"20251231_100000_00001.dbf", 0, 3);

  // From d2 the newer d4 and d3 are left out and the walk ends at f1, whose flag is 0, giving two
  // versions. From d4 it passes two more differentials and gives four; from f1 it ends at once.
  const struct {
    COracleCatalogFile *point;
    std::vector<std::string> versions;
  } cases[] = {
      {f1, {"20260101_100000_00001.dbf"}},
      {d2, {"20260102_100000_00001.dbf", "20260101_100000_00001.dbf"}},
      {d4,
       {"20260104_100000_00001.dbf", "20260103_100000_00001.dbf", "20260102_100000_00001.dbf",
        "20260101_100000_00001.dbf"}},
  };
  for (const auto &c : cases) {
    Build(c.point);
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u) << c.versions.front();
    EXPECT_EQ(Archives(files[0]), c.versions);
    // The record bears the name of the newest session that holds the file.
    EXPECT_EQ(CompareStringsNoCase(files[0]->ItemName, u"USERS"), 0);
    EXPECT_EQ(CompareStringsNoCase(files[0]->SourceName, u"C:\\ora\\users01.dbf"), 0);
    EXPECT_EQ(files[0]->FileType, 3);
    EXPECT_EQ(files[0]->Selected, 1);
  }
  // Each version carries its session's tag, flag and volume count.
  Build(d4);
  // The head is the restore point's own version, here d4 with two volumes; the last one is the
  // full f1 with three.
  auto *newest = Files()[0]->Versions.GetHeadNode()->item;
  EXPECT_EQ(AsciiText(newest->Tag), "04.01.2026 10:00");
  EXPECT_EQ(newest->Differential, 1);
  EXPECT_EQ(newest->VolumeCount, 2);
  auto *full = Files()[0]->Versions.GetLast();
  EXPECT_EQ(full->Differential, 0);
  EXPECT_EQ(full->VolumeCount, 3);
}

TEST_F(RestoreList, SqlServerLatestOnlyKeepsTheNewestAndItsFull) {
  SetType(u"MSSQL");
  SessionCatalog *d3 = Older(u"03.01.2026 10:00");
  SessionCatalog *d2 = Older(u"02.01.2026 10:00");
  SessionCatalog *f1 = Older(u"01.01.2026 10:00");
  // Both differentials rest on the same full backup f1 and differ just in their archive names.
  for (auto *c : {d3, d2}) {
    c->Entry(u"sales", c == d3 ? u"d3.dat" : u"d2.dat", 1, 3);
  }
  f1->Entry(u"sales", u"f1.dat", 0, 3);

  // A SQL Server differential holds the changes since the last full backup, so the ones in between
  // can be left out: from d3 the flag drops d2 and keeps f1. From d2 the chain is the same with or
  // without it, and a full backup stands alone.
  const struct {
    COracleCatalogFile *point;
    int latestOnly;
    std::vector<std::string> versions;
  } cases[] = {
      {d3, 1, {"d3.dat", "f1.dat"}},
      {d3, 0, {"d3.dat", "d2.dat", "f1.dat"}},
      {d2, 1, {"d2.dat", "f1.dat"}},
      {f1, 1, {"f1.dat"}},
  };
  for (const auto &c : cases) {
    Build(c.point, c.latestOnly);
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Archives(files[0]), c.versions) << c.versions.front() << " " << c.latestOnly;
    // SQL Server databases start deselected.
    EXPECT_EQ(files[0]->Selected, 0);
  }
}

TEST_F(RestoreList, ArchivedLogsComeFromTheRestorePointAndSessionsBeganByTheRestoreTime) {
  SetType(u"ORACLE");
  request.RestoreMode = 1;
  // The variable names tell each session's place relative to the restore time of 04.01.2026 11:00
  // and to the chosen restore point.
  SessionCatalog *after = Older(u"04.01.2026 12:00");
  SessionCatalog *before = Older(u"03.01.2026 09:30");
  SessionCatalog *point = Older(u"02.01.2026 10:00");
  SessionCatalog *old = Older(u"01.01.2026 10:00");
  after->Entry(u"C:\\arch\\log4.arc", u"a4", 0, 5);
  before->Entry(u"C:\\arch\\log3a.arc", u"a3a", 0, 5).Entry(u"C:\\arch\\log3b.arc", u"a3b", 0, 5);
  point->Entry(u"C:\\arch\\log2.arc", u"a2", 0, 5);
  old->Entry(u"C:\\arch\\log1.arc", u"a1", 0, 5);
  // Clearing the structure first leaves the minutes and seconds at zero, so the limit is exactly
  // 11:00.
  request.RestorePoint = SYSTEMTIME{};
  request.RestorePoint.wYear = 2026;
  request.RestorePoint.wMonth = 1;
  request.RestorePoint.wDay = 4;
  request.RestorePoint.wHour = 11;

  Build(point);
  // The point's own log comes first, then both logs of the session begun on 03.01 at 09:30. The
  // session of 04.01 at 12:00 began after 11:00, and the one of 01.01 is older than the point.
  EXPECT_EQ(Sources(Files()), (std::vector<std::string>{"C:\\arch\\log2.arc", "C:\\arch\\log3a.arc",
                                                        "C:\\arch\\log3b.arc"}));
  for (auto *file : Files()) {
    EXPECT_EQ(file->Selected, 1);
    // An archived log stands by itself, with no chain of earlier versions behind it.
    EXPECT_EQ(file->Versions.GetCount(), 1u);
  }
  // From the newest session on, nothing later began before the restore time.
  Build(after);
  // The restore point's own logs are listed even though this session began at 12:00, after the
  // restore time.
  EXPECT_EQ(Sources(Files()), std::vector<std::string>{"C:\\arch\\log4.arc"});
}

TEST_F(RestoreList, RestoreModeDecidesWhichFilesAreListedAndSelected) {
  TextTempFolder dir("custrel_restorelist");
  ASSERT_TRUE(dir.ok());
  // The control-file script as the catalog unpacked it: ANSI lines.
  const std::string script = dir.File("script.sql");
  // The catalog entry of type 6 below names this file as its archive, so Build can read the
  // CHARACTER SET line out of it.
  ASSERT_TRUE(WriteBytes(script,
                         "CREATE CONTROLFILE REUSE DATABASE \"ORCL\" NORESETLOGS\r\n"
                         "    MAXLOGFILES 16\r\n"
                         "CHARACTER SET WE8MSWIN1252\r\n"
                         ";\r\n"));
  const std::u16string scriptName = DefaultDrivePath(script);

  // Mode 0 lists the script and the data file, mode 1 adds the parameter, control and password
  // files, and mode 2 adds the redo log. The last column is the selection of the data file:
  // Exchange selects it even in mode 0, MySQL does not even in mode 1.
  const struct {
    const char16_t *type;
    int mode;
    std::vector<std::string> sources;
    int itemSelected;
  } cases[] = {
      {u"ORACLE", 0, {"script", "users01.dbf"}, 0},
      {u"ORACLE", 1, {"init.ora", "control01.ctl", "script", "pwdorcl.ora", "users01.dbf"}, 1},
      {u"ORACLE",
       2,
       {"init.ora", "control01.ctl", "redo01.log", "script", "pwdorcl.ora", "users01.dbf"},
       1},
      {u"MSEXCHANGE", 0, {"script", "users01.dbf"}, 1},
      {u"MYSQL", 1, {"init.ora", "control01.ctl", "script", "pwdorcl.ora", "users01.dbf"}, 0},
  };
  for (const auto &c : cases) {
    // Without this the catalogs of the earlier cases would stay in the list as further sessions.
    request.GetCatalogs().RemoveAll(1);
    SetType(c.type);
    request.RestoreMode = c.mode;
    Older(u"01.01.2026 10:00")
        ->Entry(u"init.ora", u"p", 0, 1)
        .Entry(u"control01.ctl", u"c", 0, 2)
        .Entry(u"G1|redo01.log", u"r", 0, 4)
        .Entry(u"script", scriptName.c_str(), 0, 6)
        .Entry(u"pwdorcl.ora", u"w", 0, 7)
        .Entry(u"USERS|users01.dbf", u"u", 0, 3);
    // A value that no script contains shows that Build itself wrote the character set.
    characterSet = u"unchanged";
    Build(request.GetCatalogs().GetFirst());
    const auto files = Files();
    EXPECT_EQ(Sources(files), c.sources) << AsciiText(c.type) << " " << c.mode;
    // The data file is last in every expected list, so back() is the item whose selection is
    // checked.
    EXPECT_EQ(files.back()->Selected, c.itemSelected) << AsciiText(c.type) << " " << c.mode;
    EXPECT_EQ(AsciiText(characterSet), "WE8MSWIN1252");
    // The question is answered from the list just built, not from the catalog: types 1 and 4 are
    // in the catalog in every case.
    EXPECT_EQ(request.IsFileTypeExists(1), c.mode != 0 ? 1 : 0);
    EXPECT_EQ(request.IsFileTypeExists(4), c.mode == 2 ? 1 : 0);
    EXPECT_EQ(request.IsFileTypeExists(5), 0);
  }
}

TEST_F(RestoreList, FarmBackupKeepsTheNewestFullAndDifferentialPartsOfEachComponent) {
  SetType(u"SHAREPOINT_CRASH");
  SessionCatalog *d3 = Older(u"03.01.2026 10:00");
  SessionCatalog *f2 = Older(u"02.01.2026 10:00");
  SessionCatalog *f1 = Older(u"01.01.2026 10:00");
  // The part before the bar is the component. Farm has a differential in this session, Search has
  // none.
  d3->Entry(u"Farm|C:\\spbr\\0003\\a.bak", u"20260103_100000_00001.bak", 1, 3)
      .Entry(u"Farm|spbackup.xml", u"20260103_100000_00002.xml", 1, 3);
  f2->Entry(u"Farm|C:\\spbr\\0002\\a.bak", u"20260102_100000_00001.bak", 0, 3)
      .Entry(u"Farm|spbackup.xml", u"20260102_100000_00002.xml", 0, 3)
      .Entry(u"Search|C:\\spbr\\0002\\s.bak", u"20260102_100000_00003.bak", 0, 3)
      .Entry(u"Search|search.xml", u"20260102_100000_00004.xml", 0, 3);
  f1->Entry(u"Farm|C:\\spbr\\0001\\a.bak", u"20260101_100000_00001.bak", 0, 3)
      .Entry(u"Search|C:\\spbr\\0001\\s.bak", u"20260101_100000_00002.bak", 0, 3)
      .Entry(u"Search|search.xml", u"20260101_100000_00003.xml", 0, 3);

  // Farm takes both parts of d3 and then a.bak from the full f2, whose spbackup.xml gives way to
  // the newer one. Search takes both parts of f2. Nothing comes from f1, as each component already
  // has a newer full backup.
  Build(d3);
  std::vector<std::string> kept;
  for (auto *file : Files()) {
    // The first 15 characters of an archive name are its session's date and time, such as
    // 20260103_100000, and so tell which session a part was kept from.
    kept.push_back(AsciiText(file->ItemName) + "|" + AsciiText(file->SourceName) + "@" +
                   Archives(file).front().substr(0, 15));
    EXPECT_EQ(file->Selected, 0);
  }
  // The farm's description file is kept from its newest differential only; a component without
  // a differential keeps every part of its newest full.
  EXPECT_EQ(kept, (std::vector<std::string>{
                      "Farm|C:\\spbr\\0003\\a.bak@20260103_100000",
                      "Farm|spbackup.xml@20260103_100000",
                      "Farm|C:\\spbr\\0002\\a.bak@20260102_100000",
                      "Search|C:\\spbr\\0002\\s.bak@20260102_100000",
                      "Search|search.xml@20260102_100000",
                  }));
}

TEST_F(RestoreList, CatalogsLoadNewestFirstAndDamagedOnesAreLeftOut) {
  TextTempFolder dir("custrel_restorelist");
  ASSERT_TRUE(dir.ok());
  KStringArray names;
  const char16_t *tags[] = {u"01.01.2026 10:00", u"02.01.2026 10:00"};
  // The index doubles as the differential flag: file 0 is the full backup f1, file 1 the
  // differential d2 made a day later.
  for (int i = 0; i < 2; ++i) {
    COracleCatalogFile catalog;
    catalog.AddBackedFile(u"USERS|C:\\ora\\users01.dbf", i == 0 ? u"f1.dbf" : u"d2.dbf", i, 3)
        ->VolumeCount = 1;
    const std::u16string path = DefaultDrivePath(dir.File("s" + std::to_string(i) + ".ocf"));
    // The first line of the comment becomes the catalog's tag when it is loaded; the rest after
    // the line break is not part of it.
    const KString comment = KString(tags[i]) + u"\nset";
    ASSERT_EQ(catalog.Save(path.c_str(), comment), 1);
    names.Add(path.c_str());
  }
  // The bytes start like a zip archive but hold no catalog, so this one must be dropped without
  // spoiling the load of the other two.
  ASSERT_TRUE(WriteBytes(dir.File("s2.ocf"), "PK\x03\x04 not a catalog"));
  names.Add(DefaultDrivePath(dir.File("s2.ocf")).c_str());
  set.SetCustomCatalogFilesList(names);

  // A catalog left from earlier use must be gone after the load, or the count below would be
  // three.
  request.GetCatalogs().Add(new SessionCatalog(u"stale"));
  request.LoadCatalogFileInfoArray(&set);
  EXPECT_EQ(request.GetBackupSet(), &set);
  ASSERT_EQ(request.GetCatalogs().GetCount(), 2u);
  // The names were given oldest first, so the load has put the catalogs in order by their tags.
  EXPECT_EQ(AsciiText(request.GetCatalogs().GetFirst()->GetTag()), "02.01.2026 10:00");

  request.RestoreMode = 1;
  Build(request.GetCatalogs().GetFirst());
  ASSERT_EQ(Files().size(), 1u);
  // The chain is built from the loaded catalogs, which shows that names and differential flags
  // survived saving and loading.
  EXPECT_EQ(Archives(Files()[0]), (std::vector<std::string>{"d2.dbf", "f1.dbf"}));
}

TEST_F(RestoreList, ServerParameterFileAndDuplicateNames) {
  // A parameter file is binary when its own name begins with "spfile" in either case; a folder of
  // that name does not count. Duplicating is refused just for the Oracle case that pairs a binary
  // file with mode 2.
  const struct {
    const char16_t *type;
    int mode;
    const char16_t *parameterFile;
    int binary;
    int canDuplicate;
  } cases[] = {
      {u"ORACLE", 2, u"C:\\ora\\SPFILEorcl.ora", 1, 0},
      {u"ORACLE", 1, u"C:\\ora\\spfileorcl.ora", 1, 1},
      {u"ORACLE", 2, u"C:\\spfile\\initorcl.ora", 0, 1},
      {u"MSSQL", 2, u"spfile.ora", 1, 1},
  };
  for (const auto &c : cases) {
    // AddNewFileInfo appends, so the former case's file would otherwise still be in the list.
    request.DeleteFilesInfo();
    SetType(c.type);
    request.RestoreMode = c.mode;
    CRestoreInfo::CFileInfo *file = request.AddNewFileInfo();
    file->SourceName = c.parameterFile;
    file->FileType = 1;
    EXPECT_EQ(request.IsBinaryParameterFile(), c.binary) << AsciiText(c.parameterFile);
    EXPECT_EQ(request.IsCanDuplicate(), c.canDuplicate) << AsciiText(c.parameterFile);
  }

  request.DeleteFilesInfo();
  SetType(u"ORACLE");
  set.Database.InstanceName = u"orcl";
  std::u16string fresh = u"TEST";
  // copy writes four characters and no terminating null; the buffer must already hold zeros behind
  // them.
  fresh.copy(request.NewInstanceName, fresh.size());
  // The text up to the first bar is dropped, and the instance name orcl becomes TEST regardless of
  // case, in a folder name as well as inside a file name. "a|b|c" loses just "a|", as it does not
  // contain the instance name.
  const struct {
    const char16_t *source;
    const char *newName;
  } names[] = {
      {u"USERS|C:\\ORA\\ORCL\\users01.dbf", "C:\\ORA\\TEST\\users01.dbf"},
      {u"C:\\ora\\initORCL.ora", "C:\\ora\\initTEST.ora"},
      {u"a|b|c", "b|c"},
  };
  for (const auto &n : names) request.AddNewFileInfo()->SourceName = n.source;
  request.SetDuplicateFileNames();
  size_t i = 0;
  for (auto *file : Files()) EXPECT_EQ(AsciiText(file->NewName), names[i++].newName);
}

}  // namespace
