/*
 * Builds database files byte by byte and loads them through the record classes, or saves records
 * and inspects the resulting bytes. The fixture supplies the global state: a registry folder, the
 * text function and pConfDB, with text -29 naming the data folder where the queue and hint
 * databases keep their files. Record makes a heap-allocated record; Add takes it over when it
 * returns 1 and leaves it to the caller when it returns 0. Dump turns a database into strings that
 * can be compared. Process limits and a second holder of the queue's lock come from helper
 * processes declared with CUSTREL_TEST_HELPER.
 */
#include "foundation/recordfiles.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fileutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/settings.h"
#include "support/helper_process.h"
#include "support/host_texts.h"
#include "support/memory_fs.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;
namespace fs = std::filesystem;
using custrel_test::ReadBytes;
using custrel_test::RunWithInput;
using custrel_test::Utf16LeBytes;
using custrel_test::WriteBytes;

namespace {

std::map<int, std::u16string> &g_hostTexts = custrel_test::HostTexts();
using custrel_test::HostTextStub;

std::u16string Win(const std::string &host) { return pf::FromHostPath(host); }

KStringArray *Record(const std::vector<std::u16string> &fields) {
  auto *record = new KStringArray;
  for (const auto &f : fields) record->Add(f.c_str());
  return record;
}

// Every record as its fields joined by '|' (read without moving through the virtual walk).
std::vector<std::u16string> Dump(CStructuredDatabase &db) {
  std::vector<std::u16string> out;
  // GetAt moves the database's cursor, so after a dump GetNext no longer continues from where it
  // stood. Empty fields stay visible: a record of a, b and three empty fields gives a|b|||.
  for (int i = 0; i < db.GetSize(); ++i) {
    KStringArray *r = db.GetAt(i);
    std::u16string line;
    for (int k = 0; k < r->GetSize(); ++k) {
      if (k > 0) line += u'|';
      line += static_cast<const char16_t *>(r->GetAt(k));
    }
    out.push_back(line);
  }
  return out;
}

// The file's text as UTF-8, converted by iconv from the given encoding.
std::string Iconv(const std::string &path, const std::string &from) {
  // iconv ends with an error on bytes that are not valid in the given encoding, so the check on rc
  // also covers how the file is encoded. The -1 keeps a run that sets no status from passing.
  int rc = -1;
  std::string text = RunWithInput("iconv -f " + from + " -t UTF-8", path, &rc);
  EXPECT_EQ(rc, 0);
  return text;
}

std::vector<std::string> FolderEntries(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

class RecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    data_ = tmp_.File("data");
    fs::create_directories(data_);
    setenv("CUSTREL_REGISTRY_DIR", tmp_.File("registry").c_str(), 1);
    pf::RegistryStoreReset();
    g_hostTexts = {{-29, Win(data_)}};
    CCustrelSettingStorage::lpGetByID = HostTextStub;
    pConfDB = new CCustrelSettingStorage;
  }
  // The settings object goes first, while the text function and the registry folder that were set
  // up before it are still in place.
  void TearDown() override {
    delete pConfDB;
    pConfDB = nullptr;
    CCustrelSettingStorage::lpGetByID = nullptr;
    pf::RegistryStoreReset();
    unsetenv("CUSTREL_REGISTRY_DIR");
  }

  std::string Data(const std::string &name) const { return data_ + "/" + name; }
  std::u16string WinData(const std::string &name) const { return Win(Data(name)); }
  // A file of the given size (sparse), returned in Windows form.
  std::u16string Archive(const std::string &name, uintmax_t size) const {
    // resize_file gives the size without filling the disk, which lets the queue test work with a
    // file of almost 10,000 MB.
    const std::string path = tmp_.File(name);
    WriteBytes(path, "");
    fs::resize_file(path, size);
    return Win(path);
  }

  custrel_test::TextTempFolder tmp_;
  std::string data_;
};

// ---- reading ----

TEST_F(RecordFiles, LoadPadsShortRecordsAndDropsLongOnes) {
  struct Case {
    const char *name;
    CStringCharSetMode mode;
    std::string bytes;
    std::vector<std::u16string> expected;
  };
  // The width is 5. Two fields are filled up with three empty ones, and a line without text gives
  // five empty ones. Six fields are too many: that record is left out whole, not cut, and the
  // lines around it are still read.
  const std::vector<Case> cases = {
      {"two fields of five", CHARSET_UTF16, Utf16LeBytes(u"a&b\r\n"), {u"a|b|||"}},
      {"empty fields kept", CHARSET_UTF16, Utf16LeBytes(u"a&&b\r\n"), {u"a||b||"}},
      {"long record dropped",
       CHARSET_UTF16,
       Utf16LeBytes(u"x&1\r\n1&2&3&4&5&6\r\ny&2\r\n"),
       {u"x|1|||", u"y|2|||"}},
      {"empty line", CHARSET_UTF16, Utf16LeBytes(u"\r\n"), {u"||||"}},
      {"signature skipped", CHARSET_UTF16, Utf16LeBytes(u"\uFEFFa&b\r\n"), {u"a|b|||"}},
      {"last line without end", CHARSET_UTF16, Utf16LeBytes(u"a\r\nb&c"), {u"a||||", u"b|c|||"}},
      {"ANSI", CHARSET_ANSI, "caf\xe9&x\r\n", {u"caf\u00e9|x|||"}},
      {"UTF-8", CHARSET_UTF8, "caf\xc3\xa9&\xe2\x82\xac\n", {u"caf\u00e9|\u20ac|||"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteBytes(Data("r.dat"), c.bytes));
    // The 1 loads the file in the constructor; with 0, as the saving tests use it, the database
    // starts empty. r.dat keeps the last case's bytes, so the database made after the loop holds
    // one record.
    CStructuredDatabase db(WinData("r.dat").c_str(), PARSE_LINES, 5, 1, c.mode);
    EXPECT_EQ(Dump(db), c.expected);
  }

  // A file that cannot be read leaves the records as they were.
  CStructuredDatabase db(WinData("r.dat").c_str(), PARSE_LINES, 5, 1, CHARSET_UTF8);
  fs::remove(Data("r.dat"));
  EXPECT_EQ(db.Load(), 0);
  EXPECT_EQ(db.GetSize(), 1);
  CStructuredDatabase none(WinData("missing.dat").c_str(), PARSE_LINES, 5, 1, CHARSET_UTF16);
  EXPECT_EQ(none.GetSize(), 0);
}

TEST_F(RecordFiles, ParserGivesLinesAndBlocks) {
  KStringArray fields;
  CDBParser missing(WinData("missing.dat").c_str(), CHARSET_UTF16);
  EXPECT_EQ(missing.Parse(PARSE_LINES), 0);
  // GetNextLine gives 1 for a record and -1 when there is none, be it at the end, after CloseFile
  // or on a file that Parse could not open.
  EXPECT_EQ(missing.GetNextLine(fields), -1);

  ASSERT_TRUE(WriteBytes(Data("l.dat"), Utf16LeBytes(u"a&b\r\n\r\nc\r\n")));
  CDBParser lines(WinData("l.dat").c_str(), CHARSET_UTF16);
  ASSERT_EQ(lines.Parse(PARSE_LINES), 1);
  ASSERT_EQ(lines.GetNextLine(fields), 1);
  EXPECT_EQ(fields.GetSize(), 2);
  // The extra entry shows that GetNextLine empties the array it is given: the blank line must
  // leave 0 fields, not the 3 that are in it now.
  fields.Add(u"stale");
  ASSERT_EQ(lines.GetNextLine(fields), 1);  // the empty line: a record without fields
  EXPECT_EQ(fields.GetSize(), 0);
  // A copy goes on from the same place on its own.
  CDBParser copy(lines);
  lines.CloseFile();
  EXPECT_EQ(lines.GetNextLine(fields), -1);
  ASSERT_EQ(copy.GetNextLine(fields), 1);
  EXPECT_EQ(fields.GetAt(0), u"c");
  EXPECT_EQ(copy.GetNextLine(fields), -1);

  // In block mode the text before the first title is skipped, blank lines are skipped and & is an
  // ordinary character, so block one has the two fields a and b&c. The title without a name has no
  // fields, and [four] behind it is not reached.
  ASSERT_TRUE(WriteBytes(Data("b.dat"),
                         "before\r\n[one]\r\na\r\n\r\nb&c\r\n[two]\r\nd\r\n"
                         "[]\r\n[four]\r\ne\r\n"));
  CDBParser blocks(WinData("b.dat").c_str(), CHARSET_ANSI);
  ASSERT_EQ(blocks.Parse(PARSE_BLOCKS), 1);
  ASSERT_EQ(blocks.GetNextLine(fields), 1);
  EXPECT_EQ(blocks.GetIniBlockTitle(), u"one");
  ASSERT_EQ(fields.GetSize(), 2);
  EXPECT_EQ(fields.GetAt(1), u"b&c");
  ASSERT_EQ(blocks.GetNextLine(fields), 1);
  EXPECT_EQ(blocks.GetIniBlockTitle(), u"two");
  EXPECT_EQ(fields.GetSize(), 1);
  // A block without fields ends the reading.
  EXPECT_EQ(blocks.GetNextLine(fields), -1);
  EXPECT_EQ(blocks.GetIniBlockTitle(), u"");
}

// ---- writing ----

TEST_F(RecordFiles, SaveWritesOneLinePerRecordInTheDatabaseCharset) {
  struct Case {
    CStringCharSetMode mode;
    const char *encoding;
  };
  for (const Case &c : {Case{CHARSET_UTF16, "UTF-16LE"}, Case{CHARSET_ANSI, "WINDOWS-1252"},
                        Case{CHARSET_UTF8, "UTF-8"}}) {
    SCOPED_TRACE(c.encoding);
    fs::remove(Data("s.dat"));
    CStructuredDatabase db(WinData("s.dat").c_str(), PARSE_LINES, 5, 0, c.mode);
    ASSERT_EQ(db.Add(Record({u"caf\u00e9", u"x", u"", u"", u""})), 1);
    ASSERT_EQ(db.Add(Record({u"", u"", u"", u"", u""})), 1);
    ASSERT_EQ(db.Save(), 1);
    // Five fields need four separators, so a record of five empty fields is written as &&&& and
    // not as a blank line.
    EXPECT_EQ(Iconv(Data("s.dat"), c.encoding), "caf\xc3\xa9&x&&&\r\n&&&&\r\n");
    EXPECT_NE(ReadBytes(Data("s.dat")).substr(0, 2), "\xff\xfe");  // no signature
    CStructuredDatabase back(WinData("s.dat").c_str(), PARSE_LINES, 5, 1, c.mode);
    EXPECT_EQ(Dump(back), Dump(db));
    EXPECT_EQ(FolderEntries(data_), std::vector<std::string>{"s.dat"});
  }

  // Blocks: every field on a line of its own, no title line.
  CStructuredDatabase blocks(WinData("b.dat").c_str(), PARSE_BLOCKS, 2, 0, CHARSET_ANSI);
  // The & that the line format refuses is allowed here, because a line break and not & ends a
  // field in the block format.
  ASSERT_EQ(blocks.Add(Record({u"a&b", u"c"})), 1);
  ASSERT_EQ(blocks.Save(), 1);
  EXPECT_EQ(ReadBytes(Data("b.dat")), "a&b\r\nc\r\n");
}

TEST_F(RecordFiles, RecordsThatWouldNotReadBackAreRefused) {
  const std::u16string path = WinData("v.dat");
  CStructuredDatabase db(path.c_str(), PARSE_LINES, 2, 0, CHARSET_UTF16);
  // In the line format & would start another field and a line break another record, so none of
  // these values could come back as the field that was stored.
  for (const char16_t *bad : {u"a&b", u"a\nb", u"a\r", u"\n"}) {
    KStringArray *record = Record({u"key", bad});
    pf::SetLastError(0);
    EXPECT_EQ(db.Add(record), 0);
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_DATA);
    delete record;  // not taken: still the caller's
  }
  KStringArray *narrow = Record({u"one"});
  EXPECT_EQ(db.Add(narrow), 0);
  delete narrow;
  EXPECT_EQ(db.GetSize(), 0);

  // The longest line that the reader takes back whole, and one unit more.
  const int max = CStructuredDatabase::MAX_RECORD_LINE;
  // The key k and the separator take two units, which leaves max - 2 for the second field. The
  // line end is not counted.
  const std::u16string longest(size_t(max - 2), u'x');
  ASSERT_EQ(db.Add(Record({u"k", longest})), 1);
  KStringArray *tooLong = Record({u"k", longest + u"x"});
  EXPECT_EQ(db.Add(tooLong), 0);
  delete tooLong;
  ASSERT_EQ(db.Save(), 1);
  CStructuredDatabase back(path.c_str(), PARSE_LINES, 2, 1, CHARSET_UTF16);
  EXPECT_EQ(Dump(back), Dump(db));
  // A line one unit longer really comes back as two records.
  ASSERT_TRUE(
      WriteBytes(Data("raw.dat"), Utf16LeBytes(std::u16string(size_t(max + 1), u'y') + u"\r\n")));
  CStructuredDatabase raw(WinData("raw.dat").c_str(), PARSE_LINES, 2, 1, CHARSET_UTF16);
  EXPECT_EQ(raw.GetSize(), 2);

  // UTF-8 counts bytes.
  CStructuredDatabase utf8(WinData("u.dat").c_str(), PARSE_LINES, 1, 0, CHARSET_UTF8);
  // This letter takes two bytes in UTF-8. The sums rest on an odd limit: max / 2 letters are max -
  // 1 bytes, so a one-byte a fills the line exactly, and one more accented letter is a byte too
  // many.
  const std::u16string accents(size_t(max / 2), u'\u00e9');
  EXPECT_EQ(utf8.Add(Record({accents + u"a"})), 1);
  KStringArray *overBytes = Record({accents + u"\u00e9"});
  EXPECT_EQ(utf8.Add(overBytes), 0);
  delete overBytes;

  // A record changed in place is refused by Save, which then leaves the file alone.
  const std::string before = ReadBytes(Data("v.dat"));
  db.GetFirst()->SetAt(1, u"x&y");
  pf::SetLastError(0);
  EXPECT_EQ(db.Save(), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_DATA);
  EXPECT_EQ(ReadBytes(Data("v.dat")), before);

  CDiskLabelsDatabase labels(WinData("labels.dsk").c_str());
  EXPECT_EQ(labels.AddLabel(u"C:\\a.zip", u"Disk & more"), nullptr);
  EXPECT_EQ(labels.GetSize(), 0);
}

// Characters that the file's character set or its reader would change: refused; their neighbours
// that come back unchanged are stored and read back as they were.
TEST_F(RecordFiles, FieldsThatTheCharsetWouldChangeAreRefused) {
  const std::u16string nul(u"a\0b", 3);
  const struct {
    CStringCharSetMode mode;
    CParseType type;
    std::u16string first, second;
    bool storable;
  } cases[] = {
      {CHARSET_ANSI, PARSE_LINES, u"caf\u00e9 \u20ac", u"\u0178", true},
      {CHARSET_ANSI, PARSE_LINES, u"k", u"\u4e2d", false},  // would read back as '?'
      {CHARSET_ANSI, PARSE_LINES, u"\u0100", u"v", false},
      {CHARSET_UTF8, PARSE_LINES, u"\u4e2d\U0001F600", u"\uFEFFv", true},
      {CHARSET_UTF8, PARSE_LINES, u"k",
       u"a\xD800"
       u"b",
       false},  // unpaired surrogates
      {CHARSET_UTF8, PARSE_LINES, u"\xDC00", u"v", false},
      {CHARSET_UTF16, PARSE_LINES, u"k\uFEFF", u"\uFEFFv\xD800", true},
      {CHARSET_UTF16, PARSE_LINES, u"\uFEFFk", u"v", false},  // taken for a byte-order mark
      {CHARSET_UTF16, PARSE_LINES, u"\uFFFEk", u"v", false},
      {CHARSET_UTF16, PARSE_BLOCKS, u"k", u"\uFEFFv", false},  // a field is a line of its own
      {CHARSET_UTF16, PARSE_LINES, u"k", nul, false},          // the line would end there
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto &c = cases[i];
    const std::u16string path = WinData("c.dat");
    fs::remove(Data("c.dat"));
    CStructuredDatabase db(path.c_str(), c.type, 2, 0, c.mode);
    KStringArray *record = new KStringArray;
    record->Add(c.first.c_str());
    KString second;
    // Copying into a buffer of the full length keeps a zero character in the field. Passing
    // c_str(), as for the first field, would cut the text there, and the case would store a plain
    // a.
    std::copy(c.second.begin(), c.second.end(),
              second.GetBufferSetLength(static_cast<int>(c.second.size())));
    record->Add(second);
    pf::SetLastError(0);
    ASSERT_EQ(db.Add(record), c.storable ? 1 : 0);
    if (!c.storable) {
      EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_DATA);
      delete record;
      continue;
    }
    ASSERT_EQ(db.Save(), 1);
    CStructuredDatabase back(path.c_str(), c.type, 2, 1, c.mode);
    EXPECT_EQ(Dump(back), Dump(db));
  }
}

// Runs in a process of its own because the size limit and the ignored signal hold for a whole
// process, and a lowered hard limit cannot be raised again without privilege. Each way to fail has
// its own exit code: 0 means that Save reported a failure, which is the result wanted here, and 1
// that it did not.
CUSTREL_TEST_HELPER(save_over_full_disk) {
  if (argc < 1) return 2;
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
  // limit fails with an error that Save can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{8192, 8192};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  const std::u16string path = pf::FromHostPath(argv[0]);
  CStructuredDatabase db(path.c_str(), PARSE_LINES, 2, 1, CHARSET_UTF16);
  if (db.GetSize() != 2) return 4;
  // A record takes 24 + 1 + 30 + 2 = 57 units, or 114 bytes, so 300 of them need 34,200 bytes, far
  // past the limit of 8,192.
  for (int i = 0; i < 300; ++i) {
    if (db.Add(Record({u"archive-with-a-long-name", u"C:\\queue\\a-long-local-file.dat"})) != 1) {
      return 5;
    }
  }
  return db.Save() == 0 ? 0 : 1;
}

TEST_F(RecordFiles, FailedWriteLeavesTheOldFile) {
  const std::string old = Utf16LeBytes(u"a&1\r\nb&2\r\n");
  ASSERT_TRUE(WriteBytes(Data("q.dat"), old));
  // Writing stops at 8 KB, as on a full disk.
  EXPECT_EQ(custrel_test::RunHelper("save_over_full_disk", {Data("q.dat")}), 0);
  EXPECT_EQ(ReadBytes(Data("q.dat")), old);
  EXPECT_EQ(FolderEntries(data_), std::vector<std::string>{"q.dat"});

  // A folder that cannot be made.
  ASSERT_TRUE(WriteBytes(Data("plain"), "x"));
  CStructuredDatabase db(WinData("plain/q.dat").c_str(), PARSE_LINES, 2, 0, CHARSET_UTF16);
  ASSERT_EQ(db.Add(Record({u"a", u"b"})), 1);
  EXPECT_EQ(db.Save(), 0);
}

// On a file system of the file layer the records go to the file itself. A write that takes less
// than it was given (the run-time library's sign of a full disk) or a full disk fails the save,
// which then leaves no file that holds a part of the records.
TEST_F(RecordFiles, SavesOnAVirtualFileSystemFailOnShortWritesAndAFullDisk) {
  auto fill = [](CStructuredDatabase &db) {
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(db.Add(Record({u"archive-with-a-long-name", u"C:\\queue\\local-file.dat"})), 1);
    }
  };
  // The same records saved on the local disk.
  CStructuredDatabase local(WinData("q.dat").c_str(), PARSE_LINES, 2, 0, CHARSET_UTF16);
  fill(local);
  ASSERT_EQ(local.Save(), 1);
  const std::string expected = ReadBytes(Data("q.dat"));
  // A record is 50 units with its line end, or 100 bytes, so the file has 30,000 bytes. It must
  // exceed 8,192, or the disk of that capacity would not fill up and its cases would prove
  // nothing.
  ASSERT_GT(expected.size(), 8192u);

  auto &disk = custrel_test::RegisteredFileSystem<custrel_test::FaultyFileSystem>();
  const std::u16string path = disk.Path(u"q.dat");
  const std::string old = Utf16LeBytes(u"a&1\r\nb&2\r\n");
  struct Case {
    const char *fault;
    // The most bytes that one write takes; 0 sets no limit.
    unsigned maxWrite;
    // The room on the disk in bytes; -1 sets no limit, and 0 is a full disk.
    int64_t capacity;
    int saved;
  } cases[] = {
      {"none", 0, -1, 1},
      {"writes of 1000 bytes", 1000, -1, 0},
      {"writes of 1 byte", 1, -1, 0},
      {"a disk full after 8 KB", 0, 8192, 0},
      {"a disk full after 8 KB, short writes", 700, 8192, 0},
      {"a disk without room", 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    disk.Clear();
    disk.files[path] = old;
    CStructuredDatabase db(path.c_str(), PARSE_LINES, 2, 0, CHARSET_UTF16);
    fill(db);
    // The faults are set after the old file is in place and the records are filled in, so that
    // Save is the step that meets them.
    disk.maxWrite = c.maxWrite;
    disk.capacity = c.capacity;
    EXPECT_EQ(db.Save(), c.saved);
    if (c.saved == 1) {
      ASSERT_EQ(disk.files.size(), 1u);
      EXPECT_TRUE(disk.files[path] == expected) << disk.files[path].size() << " bytes";
    } else {
      // The old file, or none: never a part of the new one.
      for (const auto &[name, bytes] : disk.files) {
        EXPECT_TRUE(name == path);
        EXPECT_TRUE(bytes == old) << bytes.size() << " bytes";
      }
    }
  }
  disk.Clear();
}

// ---- the in-memory database ----

TEST_F(RecordFiles, DeleteFindsTheFirstMatch) {
  CStructuredDatabase db(WinData("d.dat").c_str(), PARSE_LINES, 2, 0, CHARSET_UTF16);
  for (auto [a, b] : {std::pair{u"1", u"v"}, {u"2", u"V"}, {u"3", u"v"}, {u"4", u"w"}}) {
    ASSERT_EQ(db.Add(Record({a, b})), 1);
  }
  // Columns count from 0. Records 1 and 3 both hold v in column 1, and one call removes just the
  // first of them.
  EXPECT_EQ(db.Delete(1, u"v"), 1);  // exact: "V" stays
  EXPECT_EQ(Dump(db), (std::vector<std::u16string>{u"2|V", u"3|v", u"4|w"}));
  EXPECT_EQ(db.Delete(2, u"v"), 0);
  EXPECT_EQ(db.Delete(1, u"none"), 0);
  // The argument refers to a record inside the database, so that record must stay alive until the
  // comparison is done.
  EXPECT_EQ(db.Delete(*db.GetAt(2)), 1);  // by value, also when given the record itself
  KStringArray other;
  other.Add(u"2");
  other.Add(u"V");
  EXPECT_EQ(db.Delete(other), 1);
  EXPECT_EQ(Dump(db), (std::vector<std::u16string>{u"3|v"}));

  ASSERT_EQ(db.Add(Record({u"5", u"x"})), 1);
  EXPECT_EQ(db.GetAt(0)->GetAt(0), u"3");
  EXPECT_EQ(db.GetNext()->GetAt(0), u"5");  // GetAt moved the cursor
  EXPECT_EQ(db.GetNext(), nullptr);
  EXPECT_EQ(db.GetAt(2), nullptr);
  EXPECT_EQ(db.GetAt(-1), nullptr);

  // Assignment takes the settings, not the records.
  CStructuredDatabase target(WinData("t.dat").c_str(), PARSE_BLOCKS, 3, 0, CHARSET_ANSI);
  ASSERT_EQ(target.Add(Record({u"a", u"b", u"c"})), 1);
  target = db;
  EXPECT_EQ(std::u16string(target.GetFilename()), WinData("d.dat"));
  EXPECT_EQ(target.GetItemWidth(), 2u);
  EXPECT_EQ(Dump(target), std::vector<std::u16string>{u"a|b|c"});
  db.Release();
  EXPECT_EQ(db.GetFirst(), nullptr);
}

TEST_F(RecordFiles, DiskLabelsListEachLabelOnce) {
  CDiskLabelsDatabase db(WinData("labels.dsk").c_str());
  ASSERT_NE(db.AddLabel(u"C:\\sets\\disk1.zip", u"L1"), nullptr);
  ASSERT_NE(db.AddLabel(u"D:\\DISK2.ZIP", u"L2"), nullptr);
  ASSERT_NE(db.AddLabel(u"E:\\disk3.zip", u"L1"), nullptr);
  ASSERT_NE(db.AddLabel(u"E:\\other.zip", u"L3"), nullptr);
  ASSERT_EQ(db.Save(), 1);

  CDiskLabelsDatabase back(WinData("labels.dsk").c_str());
  // AddLabel keeps the file's name without its folder. The record has five fields, and the last
  // three are empty.
  EXPECT_EQ(Dump(back).front(), u"disk1.zip|L1|||");
  KStringArray labels;
  // L2 is in the array beforehand. disk1.zip, DISK2.ZIP and disk3.zip match whatever their case,
  // hence the 3. L2 is not added again and L1 is added once for its two files, so the array ends
  // with two labels.
  labels.Add(u"L2");
  EXPECT_EQ(back.GetLabels(u"disk", labels), 3);
  ASSERT_EQ(labels.GetSize(), 2);
  EXPECT_EQ(labels.GetAt(1), u"L1");
}

// ---- the send queue ----

std::u16string QueueLine(const std::u16string &set, const std::u16string &file) {
  // The local file is the third of six fields, which is why the tests below pass column 2 to
  // Delete.
  return set + u"&3&" + file + u"&0&up&up\r\n";
}

TEST_F(RecordFiles, QueueReadForgetsRecordsOfMissingFiles) {
  const std::u16string kept = Archive("kept.zip", 10);
  const std::string bytes =
      Utf16LeBytes(QueueLine(u"S", kept) + QueueLine(u"S", u"C:\\gone.zip") + u"\r\n");
  ASSERT_TRUE(WriteBytes(Data("queue.dat"), bytes));
  CSendQueueDatabase queue;
  EXPECT_EQ(std::u16string(queue.GetFilename()), WinData("queue.dat"));
  EXPECT_EQ(Dump(queue), std::vector<std::u16string>{u"S|3|" + kept + u"|0|up|up"});
  EXPECT_EQ(ReadBytes(Data("queue.dat")), bytes);  // not rewritten
  EXPECT_TRUE(fs::is_directory(Data("queue")));

  fs::remove(tmp_.File("kept.zip"));
  // GetFirst reads the file and checks the archives again, so a record whose archive has gone
  // since then disappears without a new object.
  EXPECT_EQ(queue.GetFirst(), nullptr);
}

TEST_F(RecordFiles, QueueDeleteReadsTheFileAgain) {
  const std::u16string a = Archive("a.zip", 1), b = Archive("b.zip", 1);
  ASSERT_TRUE(WriteBytes(Data("queue.dat"), Utf16LeBytes(QueueLine(u"S", a))));
  CSendQueueDatabase queue;
  ASSERT_EQ(queue.GetSize(), 1);
  // Another process queues b.
  ASSERT_TRUE(WriteBytes(Data("queue.dat"), Utf16LeBytes(QueueLine(u"S", a) + QueueLine(u"T", b))));
  // b was queued after the object had read the file; the match shows that Delete loads the current
  // file before it looks.
  EXPECT_EQ(queue.Delete(2, b.c_str()), 1);
  EXPECT_EQ(queue.GetSize(), 1);
  // A record of the queue itself: the walk reads the file again, which replaces it.
  KStringArray *first = queue.GetFirst();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(queue.Delete(*first), 1);
  // Delete takes the record out of memory and does not write the file. With no Save in between,
  // reading again brings both records back, so there is a first one once more.
  first = queue.GetFirst();
  ASSERT_NE(first, nullptr);
  // The text passed in belongs to a record that the new reading replaces, so it has to outlast
  // that reading for the comparison to work.
  EXPECT_EQ(queue.Delete(2, first->ElementAt(2)), 1);
}

TEST_F(RecordFiles, QueueAddsWhileBelowTheSizeLimit) {
  struct Case {
    const char *name;
    const char16_t *constant;  // product constant -17, null for none
    const char16_t *setting;   // "QueueSizeLimit", null for none
    uintmax_t limit;
  };
  const uintmax_t mb = 1048576;
  // The constant and the setting count in units of 1,048,576 bytes. The constant wins over the
  // setting, and a constant of 0 or no value at all gives 10,000 units.
  const std::vector<Case> cases = {
      {"constant", u"1", u"5", 1 * mb},
      {"setting", nullptr, u"2", 2 * mb},
      {"zero", u"0", nullptr, 10000 * mb},
      {"nothing", nullptr, nullptr, 10000 * mb},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Data("queue.dat"));
    g_hostTexts.erase(-17);
    if (c.constant != nullptr) g_hostTexts[-17] = c.constant;
    pConfDB->SetValue(u"QueueSizeLimit", c.setting != nullptr ? c.setting : u"");
    // Take a limit of 1,048,576 bytes. first.zip has 1,048,575 and goes in. second.zip goes in
    // too, since the bytes queued so far are still below the limit, and the queue then holds
    // 6,291,455. So third.zip is turned away, although it has a single byte.
    const std::u16string first = Archive("first.zip", c.limit - 1);
    const std::u16string second = Archive("second.zip", 5 * mb);
    const std::u16string third = Archive("third.zip", 1);
    CSendQueueDatabase queue;
    EXPECT_EQ(queue.AddWithLock(u"S", 3, first.c_str(), 1, u"n1", u"n2"), 1);
    // The file being added does not count.
    EXPECT_EQ(queue.AddWithLock(u"S", 3, second.c_str(), 0, u"n", u"n"), 1);
    EXPECT_EQ(queue.AddWithLock(u"S", 3, third.c_str(), 0, u"n", u"n"), 0);
    // A new object finds both records, so AddWithLock wrote the file itself; there is no Save in
    // this test.
    CSendQueueDatabase back;
    EXPECT_EQ(Dump(back), (std::vector<std::u16string>{u"S|3|" + first + u"|1|n1|n2",
                                                       u"S|3|" + second + u"|0|n|n"}));
  }

  // Forgetting a sent file deletes it when asked.
  CSendQueueDatabase queue;
  const std::u16string first = Win(tmp_.File("first.zip"));
  EXPECT_EQ(queue.DeleteByUploadFilenameWithLock(first.c_str(), 1), 1);
  EXPECT_FALSE(fs::exists(tmp_.File("first.zip")));
  CSendQueueDatabase back;
  EXPECT_EQ(back.GetSize(), 1);
  // A local path with '&' would split its record: refused, the queue stays.
  const std::u16string odd = Archive("odd&name.zip", 1);
  EXPECT_EQ(back.AddWithLock(u"S", 3, odd.c_str(), 0, u"n", u"n"), 0);
  EXPECT_EQ(CSendQueueDatabase().GetSize(), 1);
}

// argv[0] is created once the lock is held, and the lock is kept until argv[1] appears or about 20
// seconds have passed. The limit keeps the helper from waiting for ever when the test breaks off.
CUSTREL_TEST_HELPER(hold_queue_lock) {
  if (argc < 2) return 2;
  CLockSemaphore held(u"OrvantaSendQueueDatabaseLock", 0);
  if (held.Lock(0xFFFFFFFF) != 1) return 3;
  WriteBytes(argv[0], "locked");
  for (int i = 0; i < 2000 && !fs::exists(argv[1]); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  held.UnLock();
  return 0;
}

TEST_F(RecordFiles, QueueReadWaitsForTheLockOfOtherProcesses) {
  const std::string locked = tmp_.File("locked"), release = tmp_.File("release");
  const pid_t helper = custrel_test::StartHelper("hold_queue_lock", {locked, release});
  ASSERT_GT(helper, 0);
  for (int i = 0; i < 1000 && !fs::exists(locked); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(locked));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    CSendQueueDatabase queue;
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // EXPECT and not ASSERT: leaving the function here would destroy a thread that has not been
  // joined, which ends the whole program.
  EXPECT_FALSE(done.load());
  // This must come before join, since the reader can go on once the helper has seen this file and
  // given up the lock.
  WriteBytes(release, "");
  reader.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(custrel_test::WaitHelper(helper), 0);
}

TEST_F(RecordFiles, QueueFolderNamesAndDeletion) {
  const KString name = CSendQueueDatabase::GetTempLocalFileName();
  const std::u16string folder = WinData("queue") + u"\\";
  ASSERT_EQ(std::u16string(name.Left(int(folder.size()))), folder);
  EXPECT_EQ(std::u16string(name.Right(4)), u".dat");
  EXPECT_EQ(IsFileExist(name), 0);
  EXPECT_TRUE(FolderEntries(Data("queue")).empty());

  const std::u16string kept = Archive("kept.zip", 1);
  ASSERT_TRUE(WriteBytes(Data("queue.dat"), Utf16LeBytes(QueueLine(u"S", kept))));
  EXPECT_EQ(CSendQueueDatabase::DeleteDataBase(), 1);
  EXPECT_FALSE(fs::exists(Data("queue.dat")));
  EXPECT_FALSE(fs::exists(Data("queue")));

  // The folder of the setting, when there is one.
  pConfDB->SetValue(u"QueueFolder", Win(tmp_.File("custom")).c_str());
  const KString custom = CSendQueueDatabase::GetTempLocalFileName();
  EXPECT_EQ(std::u16string(GetFileFolder(custom)), Win(tmp_.File("custom")) + u"\\");
}

// ---- key hints ----

TEST_F(RecordFiles, HintsReadOldAnsiFilesAndSaveUtf16) {
  // The second line has no key. The text is in the old ANSI form and is then compressed with zlib,
  // the form in which hints.dat lies on the disk.
  ASSERT_TRUE(WriteBytes(tmp_.File("plain.txt"), "k1&caf\xe9\r\n&orphan\r\nk2&h2\r\nk4&h4\r\n"));
  int rc = -1;
  const std::string packed = RunWithInput(
      "python3 -c 'import sys, zlib; "
      "sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 9))'",
      tmp_.File("plain.txt"), &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(WriteBytes(Data("hints.dat"), packed));

  CKeysHintDatabase hints;
  EXPECT_EQ(std::u16string(hints.GetFilename()), WinData("hints.dat"));
  EXPECT_EQ(hints.GetSize(), 3);  // the record without a key is dropped
  EXPECT_EQ(hints.GetHint(u"k1"), u"caf\u00e9");
  EXPECT_EQ(hints.GetHint(u"K1"), u"");
  EXPECT_EQ(hints.GetHint(u"none"), u"");
  // An empty hint removes the key's record, as the saved text further down shows: k2 is missing
  // there.
  EXPECT_EQ(hints.AddHint(u"k2", u""), 1);
  EXPECT_EQ(hints.GetHint(u"k2"), u"");
  EXPECT_EQ(hints.AddHint(u"k3", u"new"), 1);
  EXPECT_EQ(hints.AddHint(u"k4", u"changed"), 1);
  // The check has to come before the old record is removed, or k1 would lose its hint to a value
  // that cannot be stored.
  EXPECT_EQ(hints.AddHint(u"k1", u"cat & dog"), 0);  // refused: the old hint stays
  EXPECT_EQ(hints.GetHint(u"k1"), u"caf\u00e9");
  ASSERT_EQ(hints.Save(), 1);

  const std::string text = RunWithInput(
      "python3 -c 'import sys, zlib; d = zlib.decompressobj(); "
      "sys.stdout.buffer.write((d.decompress(sys.stdin.buffer.read()) + d.flush())"
      ".decode(\"utf-16-le\").encode(\"utf-8\"))'",
      Data("hints.dat"), &rc);
  ASSERT_EQ(rc, 0);
  // The accented letter was one byte in the old file and has come through the change to UTF-16. k4
  // now stands behind k3, although it was there first.
  EXPECT_EQ(text, "k1&caf\xc3\xa9\r\nk3&new\r\nk4&changed\r\n");
  CKeysHintDatabase back;
  EXPECT_EQ(Dump(back), Dump(hints));

  fs::remove(Data("hints.dat"));
  EXPECT_EQ(back.Load(), 0);
  EXPECT_EQ(CKeysHintDatabase().GetSize(), 0);

  // A file whose first key begins outside Latin-1 is still read as the UTF-16 it is.
  CKeysHintDatabase wide;
  // In UTF-16LE this key begins with the bytes 2D 4E. Neither is zero, so looking for the zero
  // high byte of a Latin letter would not be enough to recognise the encoding.
  ASSERT_EQ(wide.AddHint(u"\u4e2d\u6587", u"\u6ce8\u610f"), 1);
  ASSERT_EQ(wide.AddHint(u"k1", u"h1"), 1);
  EXPECT_EQ(wide.AddHint(u"\uFEFFk", u"h"), 0);  // would lose its first character
  ASSERT_EQ(wide.Save(), 1);
  CKeysHintDatabase wideBack;
  EXPECT_EQ(Dump(wideBack), Dump(wide));
  EXPECT_EQ(wideBack.GetHint(u"\u4e2d\u6587"), u"\u6ce8\u610f");
}

}  // namespace
