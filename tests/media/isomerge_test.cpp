// The merge of a previous session: unchanged files keep their data where it lies, changed ones
// are written anew, files and folders missing from the source stay, names come from
// translation tables; damaged previous sessions are refused before a sector is written; and
// sessions of genisoimage and xorriso merged and read back by xorriso.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/media/iso_support.h"

namespace {

using custrel_test::DefaultDrivePath;
using custrel_test::GenerateInto;
using custrel_test::ImageRecord;
using custrel_test::LastText;
using custrel_test::Le32;
using custrel_test::MemoryImageStorage;
using custrel_test::MemoryPreviousSession;
using custrel_test::Q;
using custrel_test::ReadBytes;
using custrel_test::ReadRecords;
using custrel_test::RunCommand;
using custrel_test::SourceTree;
using custrel_test::TestISOWriter;
using custrel_test::WriteBytes;

// The records of a directory of a medium kept in memory.
std::vector<ImageRecord> RecordsOf(const std::string &medium, unsigned extent, unsigned size) {
  return ReadRecords(reinterpret_cast<const unsigned char *>(medium.data()) + size_t(extent) * 2048,
                     size);
}

std::vector<ImageRecord> RootOf(const std::string &medium, unsigned sessionStart) {
  const unsigned char *pvd =
      reinterpret_cast<const unsigned char *>(medium.data()) + size_t(sessionStart + 16) * 2048;
  return RecordsOf(medium, Le32(pvd + 158), Le32(pvd + 166));
}

std::map<std::string, ImageRecord> ByIdentifier(const std::vector<ImageRecord> &records) {
  std::map<std::string, ImageRecord> out;
  for (const ImageRecord &r : records) out[r.identifier] = r;
  return out;
}

std::string DataOf(const std::string &medium, const ImageRecord &r) {
  return medium.substr(size_t(r.extent) * 2048, r.size);
}

// A medium and its sessions, all in memory.
struct Medium {
  std::string bytes;
  unsigned lastStart = 0;

  // Writes the folder as the next session, merging the last one when there is one; true when
  // the run ended normally.
  bool AddSession(CISOFileAPI &iso, const std::u16string &folder, bool merge = true) {
    const unsigned start = unsigned(bytes.size() / 2048);
    MemoryImageStorage out(&iso, start);
    MemoryPreviousSession previous(&iso, bytes, lastStart);
    if (!GenerateInto(iso, folder, out, merge && !bytes.empty() ? &previous : nullptr))
      return false;
    bytes += out.m_Bytes;
    lastStart = start;
    return true;
  }
  std::vector<ImageRecord> Root() const { return RootOf(bytes, lastStart); }
};

void SetTimes(const std::string &path, time_t modified) {
  struct timespec times[2] = {{modified, 0}, {modified, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ISOMerge, UnchangedFilesKeepTheirDataAndMissingOnesStay) {
  SourceTree tree;
  tree.File("DATA.BIN", std::string(5000, 'd'));
  tree.File("CHANGED.BIN", "old size");
  tree.File("REDATED.BIN", "same size");
  tree.File("MISSING.TXT", "missing");
  tree.File("OLDDIR/IN.TXT", "in the old folder");
  tree.File("KEPT/SAME.TXT", "same");
  Medium medium;
  TestISOWriter first;
  ASSERT_TRUE(medium.AddSession(first, tree.WinRoot())) << LastText(first.errorTexts);
  const std::map<std::string, ImageRecord> before = ByIdentifier(medium.Root());
  const std::string firstSession = medium.bytes;

  tree.File("CHANGED.BIN", "a new size");
  SetTimes(tree.Root() + "/REDATED.BIN", 1000000000);
  std::filesystem::remove(tree.Root() + "/MISSING.TXT");
  std::filesystem::remove_all(tree.Root() + "/OLDDIR");
  tree.File("NEW.TXT", "new");
  tree.File("KEPT/ADDED.TXT", "added");
  TestISOWriter second;
  const unsigned start = unsigned(medium.bytes.size() / 2048);
  ASSERT_TRUE(medium.AddSession(second, tree.WinRoot())) << LastText(second.errorTexts);
  EXPECT_EQ(medium.bytes.substr(0, firstSession.size()), firstSession);
  const std::map<std::string, ImageRecord> after = ByIdentifier(medium.Root());

  // Unchanged: the old data; missing from the source: still there, at its old place.
  for (const char *id : {"DATA.BIN;1", "MISSING.TXT;1"}) {
    ASSERT_EQ(after.count(id), 1u) << id;
    EXPECT_EQ(after.at(id).extent, before.at(id).extent) << id;
    EXPECT_EQ(after.at(id).size, before.at(id).size) << id;
  }
  // Another size or date: written anew.
  for (const char *id : {"CHANGED.BIN;1", "REDATED.BIN;1", "NEW.TXT;1"}) {
    ASSERT_EQ(after.count(id), 1u) << id;
    EXPECT_GE(after.at(id).extent, start) << id;
  }
  EXPECT_EQ(DataOf(medium.bytes, after.at("CHANGED.BIN;1")), "a new size");
  EXPECT_EQ(DataOf(medium.bytes, after.at("REDATED.BIN;1")), "same size");
  EXPECT_EQ(after.size(), 2u + 7);

  // A folder missing from the source is written anew with all its old files.
  ASSERT_EQ(after.count("OLDDIR"), 1u);
  EXPECT_GE(after.at("OLDDIR").extent, start);
  const std::vector<ImageRecord> oldDir =
      RecordsOf(medium.bytes, after.at("OLDDIR").extent, after.at("OLDDIR").size);
  ASSERT_EQ(oldDir.size(), 3u);
  EXPECT_EQ(oldDir[0].extent, after.at("OLDDIR").extent);
  EXPECT_EQ(oldDir[1].extent, medium.Root()[0].extent);
  EXPECT_EQ(oldDir[2].identifier, "IN.TXT;1");
  EXPECT_LT(oldDir[2].extent, start);
  EXPECT_EQ(DataOf(medium.bytes, oldDir[2]), "in the old folder");
  // A folder in both: old and new files side by side.
  const std::map<std::string, ImageRecord> kept =
      ByIdentifier(RecordsOf(medium.bytes, after.at("KEPT").extent, after.at("KEPT").size));
  EXPECT_LT(kept.at("SAME.TXT;1").extent, start);
  EXPECT_GE(kept.at("ADDED.TXT;1").extent, start);

  // The session's own data: the new and changed files only (three sectors and one for
  // ADDED.TXT), after the directories.
  unsigned newData = 0;
  for (const auto &[id, r] : after)
    if (!(r.flags & 2) && r.extent >= start && r.size > 0) ++newData;
  EXPECT_EQ(newData, 3u);
}

TEST(ISOMerge, NamesWithoutTranslationAreTheIdentifiers) {
  // Written without Rock Ridge and without a translation table, 'readme.txt' was 'README.TXT';
  // the new 'readme.txt' does not match it, and both stay, numbered apart.
  SourceTree tree;
  tree.File("readme.txt", "read me");
  Medium medium;
  TestISOWriter first;
  ASSERT_TRUE(medium.AddSession(first, tree.WinRoot()));
  const unsigned oldExtent = ByIdentifier(medium.Root()).at("README.TXT;1").extent;
  TestISOWriter second;
  ASSERT_TRUE(medium.AddSession(second, tree.WinRoot())) << LastText(second.errorTexts);
  const std::vector<ImageRecord> root = medium.Root();
  ASSERT_EQ(root.size(), 4u);
  EXPECT_NE(root[2].identifier, root[3].identifier);
  EXPECT_EQ(std::min(root[2].extent, root[3].extent), oldExtent);
  EXPECT_EQ(DataOf(medium.bytes, root[2]), "read me");
  EXPECT_EQ(DataOf(medium.bytes, root[3]), "read me");
}

TEST(ISOMerge, TranslationTablesGiveTheLongNames) {
  SourceTree tree;
  tree.File("readme.txt", "read me");
  tree.File("Other Name.txt", "other");
  // A table written by another program: the long names of the identifiers; a line that would
  // name a file ".." or a path is not taken.
  tree.File("TRANS.TBL",
            "F README.TXT;1 \treadme.txt\nF OTHER_NA.TXT;1 \t..\nF OTHER_NA.TXT;1 \t../evil\n"
            "D SUB \tsub\n");
  tree.File("sub/inner.txt", "inner");
  tree.File("sub/TRANS.TBL", "F INNER.TXT;1 \tinner.txt\n");
  Medium medium;
  TestISOWriter first;
  // 8.3 identifiers, as a program of the time wrote them.
  first.longIsoNames = 0;
  ASSERT_TRUE(medium.AddSession(first, tree.WinRoot())) << LastText(first.errorTexts);
  const std::map<std::string, ImageRecord> before = ByIdentifier(medium.Root());
  std::filesystem::remove(tree.Root() + "/TRANS.TBL");
  std::filesystem::remove(tree.Root() + "/sub/TRANS.TBL");

  TestISOWriter second(1, 0);
  ASSERT_TRUE(medium.AddSession(second, tree.WinRoot())) << LastText(second.errorTexts);
  const std::map<std::string, ImageRecord> after = ByIdentifier(medium.Root());
  // readme.txt was found under its long name and kept; the table's bad names were not taken.
  EXPECT_EQ(after.at("README.TXT;1").extent, before.at("README.TXT;1").extent);
  // The old table names entries that changed: it does not come along; in "sub" nothing
  // changed, and it does.
  EXPECT_EQ(after.count("TRANS.TBL;1"), 0u);
  const std::map<std::string, ImageRecord> sub =
      ByIdentifier(RecordsOf(medium.bytes, after.at("SUB").extent, after.at("SUB").size));
  EXPECT_EQ(sub.count("TRANS.TBL;1"), 1u);
  EXPECT_EQ(sub.at("INNER.TXT;1").extent,
            ByIdentifier(RecordsOf(medium.bytes, before.at("SUB").extent, before.at("SUB").size))
                .at("INNER.TXT;1")
                .extent);
  // In the Joliet tree the old entries carry the names the tables gave.
  const unsigned char *svd =
      reinterpret_cast<const unsigned char *>(medium.bytes.data()) + (medium.lastStart + 17) * 2048;
  ASSERT_EQ(svd[0], 2);
  std::set<std::string> names;
  for (const ImageRecord &r : RecordsOf(medium.bytes, Le32(svd + 158), Le32(svd + 166))) {
    std::string ascii;
    for (size_t i = 1; i < r.identifier.size(); i += 2) ascii.push_back(r.identifier[i]);
    names.insert(ascii);
  }
  EXPECT_EQ(names.count("readme.txt"), 1u);
  EXPECT_EQ(names.count("Other Name.txt"), 1u);
  EXPECT_EQ(names.count("OTHER_NA.TXT"), 1u);
  EXPECT_EQ(names.count(".."), 0u);
}

TEST(ISOMerge, KeptEntriesGetRockRidgeFields) {
  // A first session without Rock Ridge, with a table for its long names; a second one with it.
  SourceTree tree;
  tree.File("Kept Name.txt", "kept");
  tree.File("old folder/inner.txt", "inner");
  tree.File("TRANS.TBL", "F KEPT_NAM.TXT;1 \tKept Name.txt\nD OLD_FOLD \told folder\n");
  Medium medium;
  TestISOWriter first;
  first.longIsoNames = 0;
  ASSERT_TRUE(medium.AddSession(first, tree.WinRoot())) << LastText(first.errorTexts);
  const std::map<std::string, ImageRecord> before = ByIdentifier(medium.Root());
  std::filesystem::remove_all(tree.Root() + "/old folder");
  std::filesystem::remove(tree.Root() + "/Kept Name.txt");
  tree.File("new.txt", "new");
  TestISOWriter second(0, 1);
  ASSERT_TRUE(medium.AddSession(second, tree.WinRoot())) << LastText(second.errorTexts);
  const std::map<std::string, ImageRecord> after = ByIdentifier(medium.Root());
  const unsigned rootExtent = Le32(reinterpret_cast<const unsigned char *>(medium.bytes.data()) +
                                   (medium.lastStart + 16) * 2048 + 158);

  const auto field = [](const ImageRecord &r, const char *signature) {
    for (const custrel_test::SuspField &f : custrel_test::SuspFields(r.systemUse))
      if (f.signature == signature) return f.bytes;
    return std::string();
  };
  const struct {
    const char *id, *name;
    unsigned mode;
  } kept[] = {{"KEPT_NAM.TXT;1", "Kept Name.txt", 0100555}, {"OLD_FOLD", "old folder", 040555}};
  for (const auto &k : kept) {
    ASSERT_EQ(after.count(k.id), 1u) << k.id;
    const ImageRecord &r = after.at(k.id);
    EXPECT_EQ(custrel_test::Signatures(custrel_test::SuspFields(r.systemUse)), "RR NM PX TF")
        << k.id;
    EXPECT_EQ(field(r, "NM").substr(5), k.name);
    const std::string px = field(r, "PX");
    ASSERT_EQ(px.size(), 36u);
    EXPECT_EQ(Le32(reinterpret_cast<const unsigned char *>(px.data()) + 4), k.mode) << k.id;
    // The three times are the old record's date.
    const std::string tf = field(r, "TF");
    ASSERT_EQ(tf.size(), 26u);
    const std::string date = medium.bytes.substr(size_t(rootExtent) * 2048 + r.offset + 18, 7);
    for (const size_t at : {5u, 12u, 19u}) EXPECT_EQ(tf.substr(at, 7), date) << k.id;
  }
  EXPECT_EQ(after.at("KEPT_NAM.TXT;1").extent, before.at("KEPT_NAM.TXT;1").extent);
  // The rewritten old folder counts its links, and its records carry fields as well.
  const std::vector<ImageRecord> folder =
      RecordsOf(medium.bytes, after.at("OLD_FOLD").extent, after.at("OLD_FOLD").size);
  ASSERT_EQ(folder.size(), 3u);
  for (const ImageRecord &r : folder) EXPECT_FALSE(field(r, "PX").empty()) << r.identifier;
  // Without a table of its own, a name is the identifier.
  EXPECT_EQ(field(folder[2], "NM").substr(5), "INNER.TXT");
}

TEST(ISOMerge, NoPreviousSessionFound) {
  SourceTree tree;
  tree.File("a.txt", "a");
  const struct {
    const char *what;
    std::string medium;
    const char *error;
  } cases[] = {
      {"no descriptor in 100 sectors", std::string(200 * 2048, '\0'),
       "Unable to find previous session image"},
      {"a medium too short", std::string(40 * 2048, '\0'), "Read error on old image"},
  };
  for (const auto &c : cases) {
    TestISOWriter iso;
    MemoryImageStorage out(&iso, 300);
    MemoryPreviousSession previous(&iso, c.medium, 0);
    EXPECT_FALSE(GenerateInto(iso, tree.WinRoot(), out, &previous)) << c.what;
    EXPECT_EQ(LastText(iso.errorTexts), c.error) << c.what;
    EXPECT_TRUE(out.m_Bytes.empty()) << c.what;
  }
}

TEST(ISOMerge, KeptDataMustLieBeforeTheNewSession) {
  SourceTree tree;
  tree.File("a.txt", "a");
  Medium medium;
  TestISOWriter first;
  ASSERT_TRUE(medium.AddSession(first, tree.WinRoot()));
  // The new session would start where the old one's directories and data lie.
  TestISOWriter second;
  MemoryImageStorage out(&second, 20);
  MemoryPreviousSession previous(&second, medium.bytes, 0);
  EXPECT_FALSE(GenerateInto(second, tree.WinRoot(), out, &previous));
  EXPECT_NE(LastText(second.errorTexts).find("lies beyond the new session's start 20"),
            std::string::npos)
      << LastText(second.errorTexts);
  EXPECT_TRUE(out.m_Bytes.empty());
}

// Builds a medium by hand: a primary descriptor and directories of the records given.
class HandMadeMedium {
 public:
  struct Record {
    std::string id;  // "\0" and "\1" for "." and ".."
    unsigned extent;
    unsigned size;
    unsigned flags;
    int length = 0;       // the record's length byte, 0 for the right one
    int nameLength = -1;  // the identifier length byte, -1 for the right one
  };

  explicit HandMadeMedium(unsigned sectors) : m_Bytes(size_t(sectors) * 2048, '\0') {}

  void Descriptor(unsigned rootExtent, unsigned rootSize, unsigned blockSize = 2048,
                  unsigned rootFlags = 2) {
    unsigned char *pvd = At(16);
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    CISOFileAPI::set_723(pvd + 120, 1);
    CISOFileAPI::set_723(pvd + 128, blockSize);
    PutRecord(pvd + 156, {std::string(1, '\0'), rootExtent, rootSize, rootFlags});
  }
  // The records one after the other from the sector's byte on; without one, after the records
  // the sector already holds.
  void Directory(unsigned sector, const std::vector<Record> &records, int at = -1) {
    unsigned &end = m_Ends[sector];
    if (at >= 0) end = unsigned(at);
    for (const Record &r : records) end += PutRecord(At(sector) + end, r);
  }
  // Sound file records up to the sector's byte.
  void PadTo(unsigned sector, unsigned at) {
    for (int n = 0; m_Ends[sector] < at; ++n) {
      const unsigned left = at - m_Ends[sector];
      const int length = left >= 254 + 42 ? 254 : left > 254 ? 200 : int(left);
      Directory(sector, {{"PAD" + std::to_string(n) + ".TXT;1", 22, 5, 0, length}});
    }
  }
  unsigned char *At(unsigned sector) {
    return reinterpret_cast<unsigned char *>(m_Bytes.data()) + size_t(sector) * 2048;
  }
  const std::string &Bytes() const { return m_Bytes; }

 private:
  static unsigned PutRecord(unsigned char *p, const Record &r) {
    const unsigned length = r.length != 0 ? unsigned(r.length) : (33 + r.id.size() + 1) & ~1u;
    p[0] = static_cast<unsigned char>(length);
    CISOFileAPI::set_733(p + 2, r.extent);
    CISOFileAPI::set_733(p + 10, r.size);
    p[25] = static_cast<unsigned char>(r.flags);
    CISOFileAPI::set_723(p + 28, 1);
    p[32] = static_cast<unsigned char>(r.nameLength >= 0 ? r.nameLength : int(r.id.size()));
    std::memcpy(p + 33, r.id.data(), std::min<size_t>(r.id.size(), 200));
    return length;
  }
  std::string m_Bytes;
  std::map<unsigned, unsigned> m_Ends;
};

const std::string kDot(1, '\0'), kDotDot(1, '\1');

TEST(ISOMerge, DamagedPreviousSessionsAreRefused) {
  // A sound medium: the root at 20 with a folder SUB at 21 and a file at 22.
  const auto sound = [](HandMadeMedium &m) {
    m.Descriptor(20, 2048);
    m.Directory(20, {{kDot, 20, 2048, 2},
                     {kDotDot, 20, 2048, 2},
                     {"FILE.TXT;1", 22, 5, 0},
                     {"SUB", 21, 2048, 2}});
    m.Directory(21, {{kDot, 21, 2048, 2}, {kDotDot, 20, 2048, 2}});
    std::memcpy(m.At(22), "hello", 5);
  };
  const struct {
    const char *what;
    std::function<void(HandMadeMedium &)> damage;
    const char *error;  // a part of the error text; null: the merge succeeds
  } cases[] = {
      {"a sound medium", [](HandMadeMedium &) {}, nullptr},
      {"a zero length continues at the next sector",
       [](HandMadeMedium &m) {
         m.Descriptor(20, 4096);
         m.Directory(20, {{"LATE.TXT;1", 22, 5, 0}}, 2048);
       },
       nullptr},
      {"a folder that is its own parent's parent",
       [](HandMadeMedium &m) {
         m.Directory(21, {{kDot, 21, 2048, 2}, {kDotDot, 20, 2048, 2}, {"LOOP", 20, 2048, 2}}, 0);
       },
       "form a loop at sector 20"},
      {"a folder that is itself",
       [](HandMadeMedium &m) {
         m.Directory(21, {{kDot, 21, 2048, 2}, {kDotDot, 20, 2048, 2}, {"SELF", 21, 2048, 2}}, 0);
       },
       "form a loop at sector 21"},
      {"a record past the end of its sector",
       [](HandMadeMedium &m) {
         m.PadTo(20, 2000);
         m.Directory(20, {{"EDGE.TXT;1", 22, 5, 0, 60}});
       },
       "holds a damaged record at byte 2000"},
      {"an identifier longer than its record",
       [](HandMadeMedium &m) {
         m.Directory(20, {{"LONG.TXT;1", 22, 5, 0, 0, 200}});
       },
       "holds a damaged record at byte 148"},
      {"a record shorter than its fixed part",
       [](HandMadeMedium &m) {
         m.Directory(20, {{"S", 22, 5, 0, 20}});
       },
       "holds a damaged record at byte 148"},
      {"an empty identifier",
       [](HandMadeMedium &m) {
         m.Directory(20, {{"X", 22, 5, 0, 0, 0}});
       },
       "holds a damaged record at byte 148"},
      {"a directory larger than any medium holds",
       [](HandMadeMedium &m) { m.Descriptor(20, 0x7FFFFFFF); }, "is too large"},
      {"a directory beyond the new session",
       [](HandMadeMedium &m) {
         m.Directory(20, {{"FAR", 0xFFFFFF00u, 2048, 2}});
       },
       "lies beyond the new session's start"},
      {"file data beyond the new session",
       [](HandMadeMedium &m) {
         m.Directory(20, {{"FAR.TXT;1", 500, 5000, 0}});
       },
       "lies beyond the new session's start"},
      {"file data at sector 0",
       [](HandMadeMedium &m) {
         m.Directory(20, {{"ZERO.TXT;1", 0, 5000, 0}});
       },
       "lies beyond the new session's start"},
      {"a file in several extents",
       [](HandMadeMedium &m) {
         m.Directory(20, {{"PART.TXT;1", 22, 5, 0x80}});
       },
       "kept in several extents"},
      {"a root that is no folder", [](HandMadeMedium &m) { m.Descriptor(20, 2048, 2048, 0); },
       "root directory record is damaged"},
      {"another block size", [](HandMadeMedium &m) { m.Descriptor(20, 2048, 512); },
       "Unable to find previous session image"},
      {"a directory that the medium does not hold",
       [](HandMadeMedium &m) {
         m.Directory(20, {{"GONE", 90, 2048, 2}});
       },
       "Read error on old image"},
  };
  for (const auto &c : cases) {
    HandMadeMedium medium(64);
    sound(medium);
    c.damage(medium);
    // The new session keeps the folder SUB, so that both ways into old folders are walked.
    SourceTree tree;
    tree.File("SUB/NEW.TXT", "new");
    TestISOWriter iso;
    MemoryImageStorage out(&iso, 100);
    MemoryPreviousSession previous(&iso, medium.Bytes(), 0);
    const bool ok = GenerateInto(iso, tree.WinRoot(), out, &previous);
    if (c.error == nullptr) {
      EXPECT_TRUE(ok) << c.what << ": " << LastText(iso.errorTexts);
      continue;
    }
    EXPECT_FALSE(ok) << c.what;
    EXPECT_NE(LastText(iso.errorTexts).find(c.error), std::string::npos)
        << c.what << ": " << LastText(iso.errorTexts);
    EXPECT_TRUE(out.m_Bytes.empty()) << c.what;
  }
}

TEST(ISOMerge, FoldersNestedDeeperThanAScanMakesAreRefused) {
  // A chain of 600 folders, one per sector.
  using Record = HandMadeMedium::Record;
  HandMadeMedium medium(700);
  medium.Descriptor(20, 2048);
  for (unsigned level = 0; level < 600; ++level) {
    const unsigned sector = 20 + level;
    std::vector<Record> records = {{kDot, sector, 2048, 2},
                                   {kDotDot, level == 0 ? 20 : sector - 1, 2048, 2}};
    if (level + 1 < 600) records.push_back({"D", sector + 1, 2048, 2});
    medium.Directory(sector, records);
  }
  SourceTree tree;
  TestISOWriter iso;
  MemoryImageStorage out(&iso, 700);
  MemoryPreviousSession previous(&iso, medium.Bytes(), 0);
  EXPECT_FALSE(GenerateInto(iso, tree.WinRoot(), out, &previous));
  EXPECT_NE(LastText(iso.errorTexts).find("nest deeper than 512 levels"), std::string::npos)
      << LastText(iso.errorTexts);
  EXPECT_TRUE(out.m_Bytes.empty());
}

TEST(ISOMerge, OldNamesAreCheckedAgainstTheRules) {
  HandMadeMedium medium(64);
  medium.Descriptor(20, 2048);
  medium.Directory(20,
                   {{kDot, 20, 2048, 2}, {kDotDot, 20, 2048, 2}, {"lower case.txt;1", 22, 5, 0}});
  SourceTree tree;
  TestISOWriter iso;
  MemoryImageStorage out(&iso, 100);
  MemoryPreviousSession previous(&iso, medium.Bytes(), 0);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out, &previous)) << LastText(iso.errorTexts);
  const std::vector<ImageRecord> root = RootOf(std::string(100 * 2048, '\0') + out.m_Bytes, 100);
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[2].identifier, "LOWER_CASE.TXT;1");
  EXPECT_EQ(root[2].extent, 22u);
  bool reported = false;
  for (int i = 0; i < iso.messageTexts.GetSize(); ++i)
    if (custrel_test::AsciiText(iso.messageTexts[i]) ==
        "Old session has illegal name 'lower case.txt;1' length 16")
      reported = true;
  EXPECT_TRUE(reported);
}

TEST(ISOMerge, MangledPreviousSessionsEndCleanly) {
  // A session of folders, files and long names, written by the writer itself, whose
  // descriptor and directories are then mangled at random places: each merge either succeeds or
  // ends with a reason before it writes a sector, never with a crash or a read out of bounds.
  SourceTree tree;
  tree.File("top.txt", "top");
  tree.File("A Folder/inner file.txt", std::string(3000, 'i'));
  tree.File("A Folder/deeper/deepest/leaf.bin", "leaf");
  for (int i = 0; i < 40; ++i) tree.File("many/file number " + std::to_string(i) + ".txt", "x");
  Medium medium;
  TestISOWriter first(1, 1);
  ASSERT_TRUE(medium.AddSession(first, tree.WinRoot())) << LastText(first.errorTexts);
  // The sectors worth mangling: the primary descriptor and every directory of the session.
  std::vector<unsigned> sectors = {16};
  std::function<void(unsigned, unsigned)> collect = [&](unsigned extent, unsigned size) {
    for (unsigned s = 0; s < (size + 2047) / 2048; ++s) sectors.push_back(extent + s);
    for (const ImageRecord &r : RecordsOf(medium.bytes, extent, size))
      if ((r.flags & 2) && r.identifier.size() > 1) collect(r.extent, r.size);
  };
  const unsigned char *pvd =
      reinterpret_cast<const unsigned char *>(medium.bytes.data()) + 16 * 2048;
  collect(Le32(pvd + 158), Le32(pvd + 166));
  ASSERT_GE(sectors.size(), 6u);

  std::mt19937 random(20261228);
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::string mangled = medium.bytes;
    const int changes = 1 + int(random() % 8);
    for (int i = 0; i < changes; ++i) {
      const unsigned sector = sectors[random() % sectors.size()];
      mangled[size_t(sector) * 2048 + random() % 2048] = static_cast<char>(random());
    }
    TestISOWriter iso(1, 1);
    MemoryImageStorage out(&iso, unsigned(mangled.size() / 2048));
    MemoryPreviousSession previous(&iso, mangled, 0);
    if (GenerateInto(iso, tree.WinRoot(), out, &previous)) continue;
    ++refused;
    EXPECT_FALSE(LastText(iso.errorTexts).empty()) << "round " << round;
    EXPECT_TRUE(out.m_Bytes.empty()) << "round " << round << ": " << LastText(iso.errorTexts);
  }
  // Most mangled bytes are names and dates, which merge; some are lengths, which do not.
  EXPECT_GT(refused, 0);
}

// ---- independent programs ----

// The LBA of each file that xorriso reports for a session ("-find / -exec report_lba").
std::map<std::string, unsigned> XorrisoLbas(const std::string &image, unsigned sbsector,
                                            const std::string &options, int *rc) {
  const std::string out =
      RunCommand("xorriso " + options + " -load sbsector " + std::to_string(sbsector) + " -indev " +
                     Q(image) + " -find / -exec report_lba -- 2>/dev/null",
                 rc);
  std::map<std::string, unsigned> lbas;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("File data lba:", 0) != 0) continue;
    // "File data lba:  0 ,       25 ,        1 ,        2 , '/DATA.BIN'"
    std::string rest = line.substr(14);
    std::vector<std::string> fields;
    std::stringstream parts(rest);
    for (std::string f; std::getline(parts, f, ',');) fields.push_back(f);
    if (fields.size() < 5) continue;
    const size_t quote = line.find('\'');
    lbas[line.substr(quote + 2, line.size() - quote - 3)] = unsigned(std::stoul(fields[1]));
  }
  return lbas;
}

unsigned SectorsOfFile(const std::string &path) { return unsigned(ReadBytes(path).size() / 2048); }

TEST(ISOMerge, SessionOfGenisoimageIsMerged) {
  NEED_TOOLS("genisoimage", "xorriso", "osirrox", "cp");
  SourceTree tree;
  const std::string one = tree.Temp("one"), two = tree.Temp("two"), three = tree.Temp("three");
  int rc = -1;
  const auto file = [](const std::string &path, const std::string &content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteBytes(path, content);
  };
  file(one + "/readme.txt", "read me");
  file(one + "/Gone Later.txt", "gone later");
  file(one + "/keep/notes.txt", "notes");
  file(one + "/keep/deeper/data.bin", std::string(10000, 'd'));
  // Session 1 and 2 by genisoimage, with translation tables, into one medium file.
  const std::string medium = tree.Temp("medium.iso");
  RunCommand("genisoimage -quiet -T -o " + Q(medium) + " " + Q(one) + " 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  const unsigned second = SectorsOfFile(medium);
  RunCommand("cp -a " + Q(one) + " " + Q(two), &rc);
  std::filesystem::remove(two + "/Gone Later.txt");
  file(two + "/changed.txt", "first text");
  file(two + "/keep/in two.txt", "two");
  const std::string session2 = tree.Temp("session2.iso");
  const std::string made =
      RunCommand("genisoimage -quiet -T -C 0," + std::to_string(second) + " -M " + Q(medium) +
                     " -o " + Q(session2) + " " + Q(two) + " 2>&1",
                 &rc);
  ASSERT_EQ(rc, 0) << made;
  WriteBytes(medium, ReadBytes(medium) + ReadBytes(session2));
  const unsigned third = SectorsOfFile(medium);

  // Session 3 by the writer, read from and written into the same medium file.
  RunCommand("cp -a " + Q(two) + " " + Q(three), &rc);
  file(three + "/changed.txt", "second, longer text");
  file(three + "/third.txt", "three");
  TestISOWriter iso(1, 1);
  {
    CImageReadObject previous(&iso, DefaultDrivePath(medium).c_str(), second);
    CImageWriteObject out(&iso, DefaultDrivePath(medium).c_str(), nullptr, nullptr, third);
    ASSERT_TRUE(previous.IsOpen());
    ASSERT_TRUE(out.IsOpen());
    ASSERT_TRUE(GenerateInto(iso, DefaultDrivePath(three), out, &previous))
        << LastText(iso.errorTexts);
  }

  // xorriso sees the old and the new files; unchanged ones at their old places.
  const std::map<std::string, unsigned> before = XorrisoLbas(medium, second, "", &rc);
  EXPECT_EQ(rc, 0);
  // Both trees of the new session, Rock Ridge and Joliet.
  for (const char *options : {"", "-rockridge off -joliet on"}) {
    SCOPED_TRACE(options);
    const std::map<std::string, unsigned> after = XorrisoLbas(medium, third, options, &rc);
    EXPECT_EQ(rc, 0);
    // Unchanged files, and the one gone from the source since the first session, stay where
    // genisoimage put them; the names come from its translation tables.
    const struct {
      const char *path, *previous;
    } kept[] = {{"readme.txt", "README.TXT"},
                {"Gone Later.txt", "GONE_LAT.TXT"},
                {"keep/notes.txt", "KEEP/NOTES.TXT"},
                {"keep/in two.txt", "KEEP/IN_TWO.TXT"},
                {"keep/deeper/data.bin", "KEEP/DEEPER/DATA.BIN"},
                // Nothing changed in its folder: the old table still names it right.
                {"keep/deeper/TRANS.TBL", "KEEP/DEEPER/TRANS.TBL"}};
    for (const auto &k : kept) {
      ASSERT_EQ(after.count(k.path), 1u) << k.path;
      ASSERT_EQ(before.count(k.previous), 1u) << k.previous;
      EXPECT_EQ(after.at(k.path), before.at(k.previous)) << k.path;
    }
    // Changed and new files lie in the new session; the tables of folders that changed are gone.
    for (const char *path : {"changed.txt", "third.txt"}) {
      ASSERT_EQ(after.count(path), 1u) << path;
      EXPECT_GE(after.at(path), third) << path;
    }
    EXPECT_EQ(after.count("TRANS.TBL"), 0u);
    EXPECT_EQ(after.count("keep/TRANS.TBL"), 0u);
    EXPECT_EQ(after.size(), std::size(kept) + 2);
  }

  // The data xorriso reads back is the source's.
  const std::string extracted = tree.Temp("extracted");
  const std::string log =
      RunCommand("osirrox -rockridge off -joliet on -load sbsector " + std::to_string(third) +
                     " -indev " + Q(medium) + " -extract / " + Q(extracted) + " 2>&1",
                 &rc);
  ASSERT_EQ(rc, 0) << log;
  for (const char *path : {"changed.txt", "third.txt", "readme.txt", "keep/deeper/data.bin"})
    EXPECT_EQ(ReadBytes(extracted + "/" + path), ReadBytes(three + "/" + path)) << path;
  EXPECT_EQ(ReadBytes(extracted + "/Gone Later.txt"), "gone later");

  // A later session's volume space size counts its own sectors, as genisoimage's second one
  // does (and xorriso reports each session's size so).
  const std::string bytes = ReadBytes(medium);
  const auto spaceSize = [&](unsigned start) {
    return Le32(reinterpret_cast<const unsigned char *>(bytes.data()) + (start + 16) * 2048 + 80);
  };
  EXPECT_EQ(spaceSize(second), third - second);
  EXPECT_EQ(spaceSize(third), unsigned(bytes.size() / 2048) - third);
}

}  // namespace
