// The session catalog: archive names, the catalog file as bsdtar and python3 read it, catalogs
// written by python3, and the time stamps of names.
#include "engine/catalog.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/dirinfo.h"
#include "foundation/kstringarray.h"
#include "foundation/xmlreader.h"
#include "services/usedspace.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// The Windows form of a host path.
std::string Host(const std::string &path) {
  // A path such as /tmp/a becomes C:\tmp\a.
  std::string out = "C:";
  for (char c : path) out.push_back(c == '/' ? '\\' : c);
  return out;
}
std::u16string WinPath(const std::string &path) { return Wide(Host(path)); }
// The host form of a Windows-form path.
std::string HostOf(const char16_t *s) {
  std::string out;
  // Skips any drive letter, not just C. Testing s[0] first keeps s[1] within the string when the
  // text is empty; a null pointer gives an empty result.
  if (s != nullptr && s[0] != 0 && s[1] == u':') s += 2;
  for (; s != nullptr && *s != 0; ++s) out.push_back(*s == u'\\' ? '/' : static_cast<char>(*s));
  return out;
}
std::string Narrow(const char16_t *s) {
  std::string out;
  // Keeps only the low byte of each unit, which is enough for ASCII. Tests with other scripts
  // compare UTF-16 strings instead, since different characters could become equal here.
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// A set whose session started at a chosen local time.
class CTimedSet : public CDirInfo {
 public:
  void SetStart(int year, int month, int day, int hour, int minute, int second) {
    std::tm parts{};
    // Years count from 1900 and months from 0, so March 2008 is stored as 108 and 2. With tm_isdst
    // at -1 mktime works out daylight saving itself, and the session keeps the chosen local hour.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    m_SessionStartTime = static_cast<int64_t>(std::mktime(&parts));
  }
};

TEST(CatalogNames, ArchiveNamesCountPerSessionAndStripDrives) {
  COracleCatalogFile catalog;
  KString archive, stored;
  // No session has been marked yet, so there is no set to take a time from and the call gives 0.
  EXPECT_EQ(catalog.ConstructArchiveFileNames(u"C:\\data\\users01.dbf", archive, stored), 0);

  CTimedSet set;
  set.SetStart(2008, 3, 12, 22, 15, 2);
  catalog.MarkStartProcessPoint(&set);
  // The archive name is the session's local time, a counter padded to five digits and the source's
  // extension; the stored name is the source path without its drive. A source without an
  // extension, such as "master" below, gets .dat.
  ASSERT_EQ(catalog.ConstructArchiveFileNames(u"C:\\data\\users01.dbf", archive, stored), 1);
  EXPECT_EQ(Narrow(archive), "20080312_221502_00001.dbf");
  EXPECT_EQ(Narrow(stored), "data\\users01.dbf");
  ASSERT_EQ(catalog.ConstructArchiveFileNames(u"master", archive, stored), 1);
  EXPECT_EQ(Narrow(archive), "20080312_221502_00002.dat");
  EXPECT_EQ(Narrow(stored), "master");

  // A copy goes on counting with the same set but shares no entry; an assignment copies nothing.
  catalog.AddBackedFile(u"a", u"b", 0, 2);
  COracleCatalogFile copy(catalog);
  EXPECT_EQ(copy.GetFirstBackedFile(), nullptr);
  // The original has given out two names, so the copy goes on with 3 although it holds none of the
  // original's entries.
  ASSERT_EQ(copy.ConstructArchiveFileNames(u"x.ctl", archive, stored), 1);
  EXPECT_EQ(Narrow(archive), "20080312_221502_00003.ctl");
  // The copy gets an entry of its own first, so the null after the assignment shows that assigning
  // also clears what the target held. The target loses its session too, and the next name fails
  // with 0.
  copy.AddBackedFile(u"c", u"d", 0, 2);
  copy = catalog;
  EXPECT_EQ(copy.GetFirstBackedFile(), nullptr);
  EXPECT_EQ(copy.ConstructArchiveFileNames(u"x.ctl", archive, stored), 0);

  // A new session starts counting again; the 100,000th name widens and still has its ID.
  catalog.MarkStartProcessPoint(&set);
  for (int i = 0; i < 100000; ++i) catalog.ConstructArchiveFileNames(u"a.log", archive, stored);
  EXPECT_EQ(Narrow(archive), "20080312_221502_100000.log");
  // The ID is the stamp down to the minute, twelve digits, followed by seven digits for the
  // counter; the seconds are left out. The largest values here are near 2 * 10^18 and fit into 64
  // bits.
  EXPECT_EQ(CCatalogFileNameParser::GetID(archive), 200803122215ULL * 10000000ULL + 100000ULL);
}

TEST(CatalogNames, IdsOfTimeStampedNames) {
  const uint64_t minute = 200803122215ULL * 10000000ULL;
  // A trailing volume number (.3, .12) and a folder before the name do not change the ID. A stamp
  // without a counter counts as 0, and hours and minutes without seconds are enough, but a dash in
  // place of the underscore makes the name unstamped and gives 0.
  const struct {
    const char16_t *name;
    uint64_t id;
  } cases[] = {
      {u"20080312_221502_00007.dbf", minute + 7},
      {u"20080312_221502_00007.dbf.3", minute + 7},
      {u"20080312_221502_00007.dbf.12", minute + 7},
      {u"\\\\server\\share\\20080312_221502_00042.ocf", minute + 42},
      {u"AutomaticUpdate_20080312_221502.log", minute},
      {u"report_20080312_2215.TXT", minute},
      {u"no digits here", 0},
      {u"12", 0},
      {u"x20080312-221502_00007.dbf", 0},
      {u"", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CCatalogFileNameParser::GetID(c.name), c.id) << Narrow(c.name);
  }

  // tm_sec stays 0 because the backup time is read only to the minute: the name says 22:15:02, the
  // expected time is 22:15:00.
  std::tm parts{};
  parts.tm_year = 108;
  parts.tm_mon = 2;
  parts.tm_mday = 12;
  parts.tm_hour = 22;
  parts.tm_min = 15;
  parts.tm_isdst = -1;
  EXPECT_EQ(CCatalogFileNameParser::GetBackupTime(u"20080312_221502_00007.dbf"),
            static_cast<int64_t>(std::mktime(&parts)));
  EXPECT_EQ(CCatalogFileNameParser::GetBackupTime(u"plain.dbf"), 0);

  KStringArray names;
  names.Add(u"20080312_221502_00010.dbf");
  names.Add(u"20071231_235959_00001.ocf");
  names.Add(u"20080312_221502_00002.dbf.1");
  // The order follows the IDs, so the entry from 2007 comes first and counter 2 precedes 10,
  // whatever the extension or volume suffix.
  names.SortCustom(&CCatalogFileNameParser::SortCustomFunc);
  EXPECT_EQ(Narrow(names[0]), "20071231_235959_00001.ocf");
  EXPECT_EQ(Narrow(names[1]), "20080312_221502_00002.dbf.1");
  EXPECT_EQ(Narrow(names[2]), "20080312_221502_00010.dbf");
}

TEST(CatalogFile, SavedCatalogIsReadByBsdtarAndLoadedBack) {
  TextTempFolder dir("catalog_save");
  ASSERT_TRUE(dir.ok());
  const std::string param = dir.File("init.ora");
  const std::string script = dir.File("ctl.cfs");
  ASSERT_TRUE(WriteBytes(param, "db_name=ORCL\n"));
  ASSERT_TRUE(WriteBytes(script, "CREATE CONTROLFILE\n"));

  COracleCatalogFile catalog;
  // Types 1 and 6 name files that exist on disk, and their contents are packed into the catalog;
  // the other entries are only lines in its list.
  catalog.AddBackedFile(WinPath(param).c_str(), u"20080312_221502_00001.ora", 0, 1);
  // The source name contains an ampersand, which is also the separator of the list's fields, so
  // this entry shows that such a name survives saving and loading.
  catalog.AddBackedFile(u"USERS|C:\\ora\\a&b.dbf", u"20080312_221502_00002.dbf", 1, 3)
      ->VolumeCount = 4;
  catalog.AddBackedFile(u"C:\\ora\\control01.ctl", u"", 0, 2);
  // The volume count stays 0, which is still written to the list but makes a type-3 entry
  // disappear on loading.
  catalog.AddBackedFile(u"C:\\ora\\empty.dbf", u"20080312_221502_00003.dbf", 0, 3);
  catalog.AddBackedFile(WinPath(script).c_str(), u"", 0, 6);

  // A catalog that cannot be written keeps the script on disk.
  const std::string missing = dir.File("no/such/folder/backup.ocf");
  // The failing save has to come first, because a successful one deletes the script.
  EXPECT_EQ(catalog.Save(Wide(missing).c_str(), u"x"), 0);
  EXPECT_FALSE(ReadBytes(script).empty());

  const std::string path = dir.File("backup.ocf");
  // The text is kept as the archive's comment. Up to the line break it is read back as the tag,
  // and the rest as the description of the backup set.
  ASSERT_NE(catalog.Save(Wide(path).c_str(), u"12.03.2008 22:15:02\nNightly ORCL"), 0);
  EXPECT_TRUE(ReadBytes(script).empty()) << "the script is deleted once it is in the catalog";

  int rc = -1;
  const std::string listing = RunCommand("bsdtar -tf '" + path + "'", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(listing.find("init.ora"), std::string::npos) << listing;
  EXPECT_NE(listing.find("ctl.cfs"), std::string::npos) << listing;
  EXPECT_NE(listing.find("files.dat"), std::string::npos) << listing;

  // bsdtar unpacks the catalog; the list is UTF-16 little-endian without a byte-order mark.
  const std::string out = dir.File("out");
  // bsdtar unpacks into the current folder, so the command changes into an empty one of its own.
  RunCommand("mkdir '" + out + "' && cd '" + out + "' && bsdtar -xf '" + path + "'", &rc);
  EXPECT_EQ(rc, 0);
  const std::string listFile = RunCommand("find '" + out + "' -name '*files.dat' -print -quit");
  // find ends its output with a line break, which would otherwise become part of the path.
  const std::string listBytes = ReadBytes(listFile.substr(0, listFile.find('\n')));
  ASSERT_GE(listBytes.size(), 2u);
  EXPECT_NE(listBytes.substr(0, 2), "\xff\xfe");
  std::string check;
  for (char16_t c : custrel_test::FromUtf16LeBytes(listBytes))
    check.push_back(static_cast<char>(c));
  // One record per line: source name, archive name, differential flag, file type and volume count.
  // The second line thus ends in 1, 3 and 4.
  const std::string expected = Host(param) +
                               "&20080312_221502_00001.ora&0&1&0\n"
                               "USERS|C:\\ora\\a&b.dbf&20080312_221502_00002.dbf&1&3&4\n"
                               "C:\\ora\\control01.ctl&&0&2&0\n"
                               "C:\\ora\\empty.dbf&20080312_221502_00003.dbf&0&3&0\n" +
                               Host(script) + "&&0&6&0\n";
  EXPECT_EQ(check, expected);

  std::string unpacked;
  // Held by pointer so that the test can destroy the catalog before its own end and look at what
  // remains on disk.
  auto loaded = std::make_unique<COracleCatalogFile>();
  ASSERT_EQ(loaded->Load(Wide(path).c_str()), 1);
  EXPECT_EQ(Narrow(loaded->GetTag()), "12.03.2008 22:15:02");
  EXPECT_EQ(Narrow(loaded->GetBackupSetDescription()), "Nightly ORCL");
  const SYSTEMTIME created = loaded->GetCreationTime();
  EXPECT_EQ(created.wYear, 2008);
  EXPECT_EQ(created.wMonth, 3);
  EXPECT_EQ(created.wDay, 12);
  EXPECT_EQ(created.wHour, 22);
  EXPECT_EQ(created.wMinute, 15);
  // Year to minute agree with the tag, but the seconds read 59 and not the tag's 02, so the
  // creation time is exact only to the minute.
  EXPECT_EQ(created.wSecond, 59);

  COracleBackedUpFileInfo *entry = loaded->GetFirstBackedFile();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Narrow(entry->SourceName), Host(param));
  // For a packed file the loaded ArchiveName is the path of the unpacked copy, not the name given
  // to AddBackedFile; the entry after this one, which has no packed contents, keeps its listed
  // name.
  EXPECT_EQ(ReadBytes(HostOf(entry->ArchiveName)), "db_name=ORCL\n") << "the unpacked copy";
  // The path is copied out because the entry goes when the catalog is destroyed below.
  unpacked = HostOf(entry->ArchiveName);
  entry = loaded->GetNextBackedFile();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Narrow(entry->SourceName), "USERS|C:\\ora\\a&b.dbf");
  EXPECT_EQ(Narrow(entry->ArchiveName), "20080312_221502_00002.dbf");
  EXPECT_EQ(entry->Differential, 1);
  EXPECT_EQ(entry->FileType, 3);
  EXPECT_EQ(entry->VolumeCount, 4);
  entry = loaded->GetNextBackedFile();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->FileType, 2) << "a name-only entry without volumes stays";
  entry = loaded->GetNextBackedFile();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->FileType, 6) << "the type-3 entry without volumes is dropped";
  // Saving deleted the script from disk, so these bytes can only come from the catalog.
  EXPECT_EQ(ReadBytes(HostOf(entry->ArchiveName)), "CREATE CONTROLFILE\n");
  EXPECT_EQ(loaded->GetNextBackedFile(), nullptr);

  loaded.reset();
  EXPECT_TRUE(ReadBytes(unpacked).empty()) << "the unpacked files go with the catalog";
}

TEST(CatalogFile, LoadsCatalogsWrittenByPython) {
  TextTempFolder dir("catalog_load");
  ASSERT_TRUE(dir.ok());
  const std::string good = dir.File("good.ocf");
  const std::string nolist = dir.File("nolist.ocf");
  // The list's member name is in capitals, one record has too few fields, and the comment has a
  // single line. The packed member is named like its source without the drive: D:\x\pwd.ora is
  // found as x\pwd.ora.
  RunPythonScript(dir, R"(
import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.comment = b'01.02.2009 03:04:05'
    z.writestr('FILES.DAT', ('a&b&c&arch.dbf&0&5&2\nshort&line\n'
                             'D:\\x\\pwd.ora&&0&7&0\n').encode('utf-16-le'))
    z.writestr('x\\pwd.ora', b'secret-free')
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    z.writestr('other.txt', b'x')
)",
                  {good, nolist});

  COracleCatalogFile catalog;
  ASSERT_EQ(catalog.Load(Wide(good).c_str()), 1);
  EXPECT_EQ(Narrow(catalog.GetTag()), "01.02.2009 03:04:05");
  EXPECT_TRUE(catalog.GetBackupSetDescription().IsEmpty());
  COracleBackedUpFileInfo *entry = catalog.GetFirstBackedFile();
  ASSERT_NE(entry, nullptr);
  // Fields are split off from the right: the last four are arch.dbf, 0, 5 and 2, and whatever
  // stands before them is the source name, ampersands included.
  EXPECT_EQ(Narrow(entry->SourceName), "a&b&c");
  EXPECT_EQ(Narrow(entry->ArchiveName), "arch.dbf");
  EXPECT_EQ(entry->FileType, 5);
  EXPECT_EQ(entry->VolumeCount, 2);
  // The record "short&line" is skipped without failing the load, so the next entry is already the
  // third line's.
  entry = catalog.GetNextBackedFile();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->FileType, 7);
  EXPECT_EQ(ReadBytes(HostOf(entry->ArchiveName)), "secret-free");
  // A copy of the path, since the next load discards the entries.
  const std::string unpacked = HostOf(entry->ArchiveName);
  EXPECT_EQ(catalog.GetNextBackedFile(), nullptr);

  // The archive opens but has no list, so the load fails; the contents of the previous load are
  // gone all the same.
  EXPECT_EQ(catalog.Load(Wide(nolist).c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(unpacked)) << "a new load removes what the last unpacked";
  EXPECT_EQ(catalog.Load(Wide(dir.File("absent.ocf")).c_str()), 0);
  // The bytes begin like a zip member's header, so a matching start alone does not make a file
  // loadable.
  ASSERT_TRUE(WriteBytes(dir.File("junk.ocf"), "PK\x03\x04 not really a zip"));
  EXPECT_EQ(catalog.Load(Wide(dir.File("junk.ocf")).c_str()), 0);
}

// Source names of any script come back from the catalog's list, whatever character they begin
// with; bsdtar unpacks the saved list and python3 reads it as UTF-16 little-endian.
TEST(CatalogFile, ListsKeepEveryName) {
  TextTempFolder dir("catalog_names");
  ASSERT_TRUE(dir.ok());
  // The list has no byte-order mark, so a reader has only its first bytes to judge the encoding
  // by. The names therefore begin with units whose high byte is zero as well as nonzero, and one
  // with a surrogate pair.
  const std::u16string names[] = {u"\u0416\u0443\u0440\u043d\u0430\u043b.dbf",
                                  u"\u6570\u636e\\a.dbf",
                                  u"\u0153uvre.dbf",
                                  u"\U0001F600&x.dbf",
                                  u"C:\\plain.dbf",
                                  u"\u00e9t\u00e9.dbf"};
  for (const std::u16string &first : names) {
    // first is a reference into the array, so the pointer difference is the name's index.
    SCOPED_TRACE(testing::Message() << "first name " << &first - names);
    COracleCatalogFile catalog;
    // The volume count must not stay 0 here, or the type-3 entry would be dropped on loading and
    // the count below would be one short.
    catalog.AddBackedFile(first.c_str(), u"20080312_221502_00001.dbf", 0, 3)->VolumeCount = 1;
    for (const std::u16string &other : names)
      catalog.AddBackedFile(other.c_str(), u"20080312_221502_00002.dbf", 1, 5)->VolumeCount = 2;
    const std::string path = dir.File("names.ocf");
    ASSERT_NE(catalog.Save(Wide(path).c_str(), u"12.03.2008 22:15:02\nNames"), 0);
    int rc = -1;
    // bsdtar unpacks the catalog (its list is its only member).
    const std::string out = dir.File("out");
    // The folder is emptied in each round, so that a list left from the round before cannot be
    // read by mistake.
    RunCommand("rm -rf '" + out + "' && mkdir '" + out + "' && cd '" + out + "' && bsdtar -xf '" +
                   path + "'",
               &rc);
    EXPECT_EQ(rc, 0);
    // Each record ends in a line break, so splitting gives one piece more than there are records,
    // hence the minus one. The first line is printed as hex, which keeps the comparison
    // independent of the console's encoding.
    const std::string listed = RunPythonScript(dir, R"(
import pathlib, sys
text = next(pathlib.Path(sys.argv[1]).rglob('files.dat')).read_bytes().decode('utf-16-le', 'surrogatepass')
print(len(text.split('\n')) - 1, text.split('\n')[0].encode('utf-16-le', 'surrogatepass').hex())
)",
                                               {out}, &rc);
    EXPECT_EQ(rc, 0);
    const std::u16string line = first + u"&20080312_221502_00001.dbf&0&3&1";
    // Seven records: the first name once by itself and then all six names. The length is doubled
    // because a UTF-16 unit takes two bytes.
    EXPECT_EQ(listed, std::to_string(1 + std::size(names)) + " " +
                          custrel_test::HexBytes(line.data(), line.size() * 2) + "\n");

    COracleCatalogFile loaded;
    ASSERT_EQ(loaded.Load(Wide(path).c_str()), 1);
    ASSERT_EQ(loaded.GetBackedFilesCount(), 1 + std::size(names));
    COracleBackedUpFileInfo *entry = loaded.GetFirstBackedFile();
    // Compared as UTF-16, because Narrow would cut these characters down to their low bytes.
    EXPECT_EQ(std::u16string(entry->SourceName), first);
    EXPECT_EQ(entry->VolumeCount, 1);
    for (const std::u16string &other : names) {
      entry = loaded.GetNextBackedFile();
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(std::u16string(entry->SourceName), other);
      EXPECT_EQ(entry->Differential, 1);
      EXPECT_EQ(entry->VolumeCount, 2);
    }
  }
}

// A description that holds the zip end record's signature loads like any other.
TEST(CatalogFile, DescriptionsHoldingTheEndSignature) {
  TextTempFolder dir("catalog_comment");
  ASSERT_TRUE(dir.ok());
  COracleCatalogFile catalog;
  catalog.AddBackedFile(u"C:\\db\\a.dbf", u"20080312_221502_00001.dbf", 0, 3)->VolumeCount = 1;
  const std::string path = dir.File("comment.ocf");
  // The comment follows the end record in a zip file, so a search from the back meets the two
  // signatures in this text before the real one. The second stands at the very end of the file,
  // with no room for a record after it.
  ASSERT_NE(catalog.Save(Wide(path).c_str(), u"12.03.2008 22:15:02\nSet PK\x05\x06 of PK\x05\x06"),
            0);
  COracleCatalogFile loaded;
  ASSERT_EQ(loaded.Load(Wide(path).c_str()), 1);
  EXPECT_EQ(Narrow(loaded.GetTag()), "12.03.2008 22:15:02");
  EXPECT_EQ(std::u16string(loaded.GetBackupSetDescription()), u"Set PK\x05\x06 of PK\x05\x06");
  EXPECT_EQ(loaded.GetBackedFilesCount(), 1u);
}

// Lists that other writers made: UTF-16 with or without a byte-order mark, UTF-8 with or without
// one, each beginning with a name above U+00FF, and single-byte text in the ANSI code page; a
// list that cannot be read gives 0.
TEST(CatalogFile, ListsOfOtherWritersAndUnreadableLists) {
  TextTempFolder dir("catalog_lists");
  ASSERT_TRUE(dir.ok());
  const std::u16string wide[] = {u"\u0416\u0443\u0440\u043d\u0430\u043b.dbf", u"\u6570.dbf"};
  // In code page 1252 the second name begins with the single byte 0x9C, which stands for U+0153;
  // reading bytes directly as code points would give a different character.
  const std::u16string ansi[] = {u"\u00e9t\u00e9.dbf", u"\u0153uvre.dbf"};
  struct Case {
    const char *what;
    const char *encode;           // a python expression over the list t of wide or ANSI names
    const std::u16string *names;  // null: the load fails
  };
  // The two failing lists differ in kind: dropping the last byte leaves an odd length, while the
  // other decodes well but has no line with the needed fields.
  const Case cases[] = {
      {"UTF-16 without a mark", "t.encode('utf-16-le')", wide},
      {"UTF-16 with a mark", "b'\\xff\\xfe' + t.encode('utf-16-le')", wide},
      {"UTF-8 without a mark", "t.encode('utf-8')", wide},
      {"UTF-8 with a mark", "b'\\xef\\xbb\\xbf' + t.encode('utf-8')", wide},
      {"ANSI text", "a.encode('cp1252')", ansi},
      {"UTF-16 cut in the middle of a unit", "t.encode('utf-16-le')[:-1]", nullptr},
      {"UTF-16 without a single record", "'\\u0416 no record\\r\\n'.encode('utf-16-le')", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("list.ocf");
    int rc = -1;
    RunPythonScript(dir,
                    std::string(R"(
import zipfile, sys
t = '\u0416\u0443\u0440\u043d\u0430\u043b.dbf&arch.dbf&0&5&2\r\n\u6570.dbf&arch2.dbf&1&5&3\r\n'
a = '\u00e9t\u00e9.dbf&arch.dbf&0&5&2\r\n\u0153uvre.dbf&arch2.dbf&1&5&3\r\n'
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('files.dat', )") +
                        c.encode + ")\n",
                    {path}, &rc);
    // Without this check a script that failed could pass for one of the cases that expect the load
    // to give 0.
    ASSERT_EQ(rc, 0);
    COracleCatalogFile catalog;
    ASSERT_EQ(catalog.Load(Wide(path).c_str()), c.names != nullptr ? 1 : 0);
    if (c.names == nullptr) continue;
    ASSERT_EQ(catalog.GetBackedFilesCount(), 2u);
    EXPECT_EQ(std::u16string(catalog.GetFirstBackedFile()->SourceName), c.names[0]);
    COracleBackedUpFileInfo *second = catalog.GetNextBackedFile();
    EXPECT_EQ(std::u16string(second->SourceName), c.names[1]);
    // The volume count is the last field before the carriage return, so a plain 3 shows that the
    // line ending does not disturb it.
    EXPECT_EQ(second->VolumeCount, 3);
  }
}

TEST(CatalogServices, LogNamesAndTimedNames) {
  // Case does not matter, but the name must start with the prefix, end in .log and have at least
  // one character between them: this one has 21 characters, the next only 20.
  EXPECT_NE(CUpgradeUtil::IsLogFileName(u"automaticupdate_1.LOG"), 0);
  EXPECT_EQ(CUpgradeUtil::IsLogFileName(u"AutomaticUpdate_.log"), 0) << "20 characters";
  EXPECT_EQ(CUpgradeUtil::IsLogFileName(u"AutomaticUpdate_2008.txt"), 0);
  EXPECT_EQ(CUpgradeUtil::IsLogFileName(u"XAutomaticUpdate_2008.log"), 0);
  EXPECT_EQ(CUpgradeUtil::IsLogFileName(nullptr), 0);

  // StartTime is static and thus shared; it is zeroed as a whole so that the fields not set below
  // have known values.
  CBackupStorageUser::StartTime = SYSTEMTIME{};
  CBackupStorageUser::StartTime.wYear = 2009;
  CBackupStorageUser::StartTime.wMonth = 1;
  CBackupStorageUser::StartTime.wDay = 2;
  CBackupStorageUser::StartTime.wHour = 3;
  CBackupStorageUser::StartTime.wMinute = 4;
  CBackupStorageUser::StartTime.wSecond = 5;
  // The old extension is cut off and the format brings its own. The values are passed from year to
  // second, so a shorter format, as in the second call, takes just the leading ones: "-%d" prints
  // the year.
  EXPECT_EQ(Narrow(CBackupStorageUser::MakeTimedFileName(u"C:\\r\\report.html",
                                                         u"_%04d%02d%02d_%02d%02d%02d.html")),
            "C:\\r\\report_20090102_030405.html");
  EXPECT_EQ(Narrow(CBackupStorageUser::MakeTimedFileName(u"report", u"-%d")), "report-2009");
}

TEST(CatalogServices, UsedSpaceItemsAreFoundByName) {
  TextTempFolder dir("catalog_usedspace");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.File("space.xml");
  ASSERT_TRUE(WriteBytes(path,
                         "<Root><Used>900</Used><Users>"
                         "<User><Name>alice</Name><Used>12345678901</Used></User>"
                         "<User><Name>Bob</Name></User></Users></Root>"
                         "<Other><Children><Set><Name>Nightly</Name><Used>-1</Used></Set>"
                         "</Children></Other>"));
  CXMLReader reader;
  ASSERT_EQ(reader.Load(Wide(path).c_str()), 1);
  CUsedSpaceInformation root(reader.GetChildByPath(u"Root"));
  // The figure is read from the element's own Used child; the users' amounts below it are not
  // added.
  EXPECT_EQ(root.GetUsedSpace(), 900);
  // Each successful search returns a new object that the caller must delete, hence the unique_ptr.
  // Names match without regard to case.
  std::unique_ptr<CUsedSpaceInformation> alice(root.FindByName(u"ALICE"));
  ASSERT_NE(alice, nullptr);
  // The value does not fit into 32 bits.
  EXPECT_EQ(alice->GetUsedSpace(), 12345678901LL);
  std::unique_ptr<CUsedSpaceInformation> bob(root.FindByName(u"bob"));
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->GetUsedSpace(), 0) << "no Used child";
  EXPECT_EQ(root.FindByName(u"carol"), nullptr);

  // The second layout keeps its items as Set elements under Children instead of User elements
  // under Users; the same search covers both.
  CUsedSpaceInformation other(reader.GetChildByPath(u"Other"));
  std::unique_ptr<CUsedSpaceInformation> set(other.FindByName(u"nightly"));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->GetUsedSpace(), -1);
  // An object made without an element finds nothing and returns null.
  EXPECT_EQ(CUsedSpaceInformation().FindByName(u"x"), nullptr);
}

}  // namespace
