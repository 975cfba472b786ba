// Rock Ridge fields: the root's announcement and its extension record, long names split into
// continuation areas, modes, times and link counts, and images read back by isoinfo, xorriso
// and osirrox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/media/iso_support.h"

namespace {

using custrel_test::GenerateInto;
using custrel_test::ImageRecord;
using custrel_test::LastText;
using custrel_test::Le32;
using custrel_test::MemoryImageStorage;
using custrel_test::Q;
using custrel_test::ReadBytes;
using custrel_test::ReadRecords;
using custrel_test::RunCommand;
using custrel_test::Signatures;
using custrel_test::SourceTree;
using custrel_test::SuspField;
using custrel_test::SuspFields;
using custrel_test::TestISOWriter;
using custrel_test::WriteImageFile;
using custrel_test::XorrisoListing;

std::vector<ImageRecord> RootRecords(const MemoryImageStorage &out) {
  const unsigned char *root = out.Sector(16) + 156;
  return ReadRecords(out.Sector(Le32(root + 2)), Le32(root + 10));
}

std::vector<ImageRecord> RecordsAt(const MemoryImageStorage &out, const ImageRecord &folder) {
  return ReadRecords(out.Sector(folder.extent), folder.size);
}

const ImageRecord *Find(const std::vector<ImageRecord> &records, const std::string &id) {
  for (const ImageRecord &r : records)
    if (r.identifier == id) return &r;
  return nullptr;
}

// The first field of the signature (an empty field when there is none).
SuspField Field(const std::vector<SuspField> &fields, const std::string &signature) {
  for (const SuspField &f : fields)
    if (f.signature == signature) return f;
  return SuspField{};
}

unsigned Both32(const std::string &field, size_t at) {
  return Le32(reinterpret_cast<const unsigned char *>(field.data()) + at);
}

// The continuation block that a "CE" field names.
std::string Continuation(const MemoryImageStorage &out, const SuspField &ce) {
  const unsigned sector = Both32(ce.bytes, 4), offset = Both32(ce.bytes, 12);
  const unsigned length = Both32(ce.bytes, 20);
  return std::string(reinterpret_cast<const char *>(out.Sector(sector)) + offset, length);
}

// The fields of a record, those of its continuation areas following.
std::vector<SuspField> AllFields(const MemoryImageStorage &out, const ImageRecord &r) {
  std::vector<SuspField> all;
  std::vector<SuspField> part = SuspFields(r.systemUse);
  for (int guard = 0; guard < 16; ++guard) {
    SuspField ce;
    for (const SuspField &f : part) {
      all.push_back(f);
      if (f.signature == "CE") ce = f;
    }
    if (ce.signature.empty()) break;
    part = SuspFields(Continuation(out, ce));
  }
  return all;
}

std::string NameOf(const std::vector<SuspField> &fields) {
  std::string name;
  for (const SuspField &f : fields)
    if (f.signature == "NM") name += f.bytes.substr(5);
  return name;
}

TEST(ISORockRidge, RootAnnouncesTheExtensionsAndPointsAtTheExtensionRecord) {
  SourceTree tree;
  tree.File("a.txt", "data");
  TestISOWriter iso(0, 1);
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);
  const std::vector<ImageRecord> root = RootRecords(out);
  ASSERT_EQ(root.size(), 3u);
  const std::vector<SuspField> dot = SuspFields(root[0].systemUse);
  EXPECT_EQ(Signatures(dot), "SP RR PX TF CE");
  EXPECT_EQ(dot[0].bytes, std::string("SP\x07\x01\xBE\xEF\x00", 7));
  // The "RR" field names the fields present: PX and TF.
  EXPECT_EQ(static_cast<unsigned char>(dot[1].bytes[4]), 0x81);

  // The extension record follows the directories, offset 0, 237 bytes.
  const SuspField &ce = dot[4];
  const unsigned erSector = Both32(ce.bytes, 4);
  EXPECT_EQ(Both32(ce.bytes, 12), 0u);
  EXPECT_EQ(Both32(ce.bytes, 20), 237u);
  EXPECT_EQ(erSector, root[0].extent + 1);
  const std::string er(reinterpret_cast<const char *>(out.Sector(erSector)), 2048);
  EXPECT_EQ(er.substr(0, 8), std::string("ER\xED\x01\x0A\x54\x87\x01", 8));
  EXPECT_EQ(er.substr(8, 10), "RRIP_1991A");
  EXPECT_EQ(er.substr(18, 84),
            "THE ROCK RIDGE INTERCHANGE PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS");
  EXPECT_EQ(er.substr(102, 135),
            "PLEASE CONTACT DISC PUBLISHER FOR SPECIFICATION SOURCE.  SEE PUBLISHER IDENTIFIER IN "
            "PRIMARY VOLUME DESCRIPTOR FOR CONTACT INFORMATION.");
  EXPECT_EQ(er.find_first_not_of('\0', 237), std::string::npos);
  // The file's data comes after the extension record.
  EXPECT_EQ(root[2].extent, erSector + 1);

  // The other records: RR NM PX TF for the file, RR PX TF for "..".
  EXPECT_EQ(Signatures(SuspFields(root[1].systemUse)), "RR PX TF");
  const std::vector<SuspField> file = SuspFields(root[2].systemUse);
  EXPECT_EQ(Signatures(file), "RR NM PX TF");
  EXPECT_EQ(static_cast<unsigned char>(file[0].bytes[4]), 0x89);
  EXPECT_EQ(file[1].bytes, std::string("NM\x0A\x01\x00", 5) + "a.txt");
  EXPECT_TRUE(iso.messageTexts.GetSize() == 0) << LastText(iso.messageTexts);
}

TEST(ISORockRidge, LongNameContinuesInAContinuationArea) {
  SourceTree tree;
  const std::string name = std::string(196, 'n') + ".dat";  // 200 bytes
  tree.File(name, "long");
  TestISOWriter iso(0, 1);
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);
  const std::vector<ImageRecord> root = RootRecords(out);
  ASSERT_EQ(root.size(), 3u);
  const std::vector<SuspField> inRecord = SuspFields(root[2].systemUse);
  // 144 bytes of the name, continued, and the continuation entry ends the record's area.
  ASSERT_EQ(Signatures(inRecord), "RR NM CE");
  EXPECT_EQ(inRecord[1].bytes.size(), 5u + 144);
  EXPECT_EQ(inRecord[1].bytes[4], 1);
  EXPECT_LE(root[2].length, 255u);
  // The rest in the continuation area, which lies in the sector after the root directory.
  const SuspField &ce = inRecord[2];
  EXPECT_EQ(Both32(ce.bytes, 4), root[0].extent + 1);
  const std::vector<SuspField> continued = SuspFields(Continuation(out, ce));
  ASSERT_EQ(Signatures(continued), "NM PX TF");
  EXPECT_EQ(continued[0].bytes.size(), 5u + 56);
  EXPECT_EQ(continued[0].bytes[4], 0);
  EXPECT_EQ(Both32(ce.bytes, 20), 61u + 36 + 26);
  EXPECT_EQ(NameOf(AllFields(out, root[2])), name);
  EXPECT_EQ(iso.messageTexts.GetSize(), 0) << LastText(iso.messageTexts);
}

TEST(ISORockRidge, ContinuationAreasNeverCrossASector) {
  // Sixty long names: their continuation blocks fill more than one sector after the directory.
  SourceTree tree;
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    names.push_back(std::to_string(100 + i) + std::string(size_t(150 + i), 'x'));
    tree.File(names.back(), std::to_string(i));
  }
  TestISOWriter iso(0, 1);
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);
  EXPECT_EQ(iso.messageTexts.GetSize(), 0) << LastText(iso.messageTexts);
  const std::vector<ImageRecord> root = RootRecords(out);
  ASSERT_EQ(root.size(), 62u);
  const unsigned rootSectors = (root[0].size + 2047) / 2048;
  std::set<std::string> seen;
  unsigned lastSector = 0;
  for (size_t i = 2; i < root.size(); ++i) {
    const std::vector<SuspField> all = AllFields(out, root[i]);
    seen.insert(NameOf(all));
    for (const SuspField &f : SuspFields(root[i].systemUse)) {
      if (f.signature != "CE") continue;
      const unsigned sector = Both32(f.bytes, 4), offset = Both32(f.bytes, 12);
      EXPECT_LT(offset + Both32(f.bytes, 20), 2048u);
      EXPECT_GE(sector, root[0].extent + rootSectors);
      lastSector = std::max(lastSector, sector);
    }
  }
  EXPECT_EQ(seen, std::set<std::string>(names.begin(), names.end()));
  EXPECT_GT(lastSector, root[0].extent + rootSectors);  // two continuation sectors
  // The first file's data follows the continuation sectors and the extension record.
  unsigned firstData = ~0u;
  for (size_t i = 2; i < root.size(); ++i) firstData = std::min(firstData, root[i].extent);
  EXPECT_EQ(firstData, lastSector + 2);
}

TEST(ISORockRidge, ModesTimesAndLinkCounts) {
  SourceTree tree;
  tree.File("top/one/f.txt", "f");
  tree.Folder("top/two");
  tree.Folder("top/three");
  const std::string file = tree.Root() + "/top/one/f.txt";
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  // 2001-02-03 04:05:06 UTC modified, a day later read.
  struct timespec times[2] = {{981259506, 0}, {981173106, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  TestISOWriter iso(0, 1);
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);

  const std::vector<ImageRecord> root = RootRecords(out);
  const ImageRecord *top = Find(root, "TOP");
  ASSERT_NE(top, nullptr);
  const auto px = [&](const ImageRecord &r) {
    const SuspField f = Field(AllFields(out, r), "PX");
    EXPECT_EQ(f.bytes.size(), 36u) << r.identifier;
    return f.bytes.size() < 36 ? std::vector<unsigned>{0, 0, 0, 0}
                               : std::vector<unsigned>{Both32(f.bytes, 4), Both32(f.bytes, 12),
                                                       Both32(f.bytes, 20), Both32(f.bytes, 28)};
  };
  // A folder with three subfolders counts five links: in its own record, its "." and the ".."
  // of each subfolder.
  EXPECT_EQ(px(*top), (std::vector<unsigned>{040555, 5, 0, 0}));
  const std::vector<ImageRecord> inTop = RecordsAt(out, *top);
  ASSERT_EQ(inTop.size(), 5u);
  EXPECT_EQ(px(inTop[0])[1], 5u);
  for (size_t i = 2; i < inTop.size(); ++i) {
    const std::vector<ImageRecord> sub = RecordsAt(out, inTop[i]);
    ASSERT_GE(sub.size(), 2u);
    EXPECT_EQ(px(sub[1])[1], 5u) << inTop[i].identifier;
    EXPECT_EQ(px(sub[0])[1], 2u) << inTop[i].identifier;
  }
  // The root: two links and one for its subfolder, also in its "..".
  EXPECT_EQ(px(root[0])[1], 3u);
  EXPECT_EQ(px(root[1])[1], 3u);

  // Files: read and execute for everyone, whatever the source's mode; the times in local time.
  const ImageRecord *one = Find(inTop, "ONE");
  ASSERT_NE(one, nullptr);
  const std::vector<ImageRecord> inOne = RecordsAt(out, *one);
  const ImageRecord *f = Find(inOne, "F.TXT;1");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(px(*f), (std::vector<unsigned>{0100555, 1, 0, 0}));
  const SuspField tf = Field(AllFields(out, *f), "TF");
  ASSERT_EQ(tf.bytes.size(), 26u);
  EXPECT_EQ(tf.bytes[4], 0x0E);
  char modified[7], accessed[7];
  CISOFileAPI::iso9660_date(modified, 981173106);
  CISOFileAPI::iso9660_date(accessed, 981259506);
  EXPECT_EQ(tf.bytes.substr(5, 7), std::string(modified, 7));
  EXPECT_EQ(tf.bytes.substr(12, 7), std::string(accessed, 7));
}

TEST(ISORockRidge, EqualLongNamesStopTheRun) {
  TestISOWriter iso(0, 1);
  CISOFileAPI::directory_entry *list = iso.List({"same.txt", "other.txt", "same.txt"});
  EXPECT_EQ(iso.sort_directory(&list, 0), 1);
  EXPECT_NE(LastText(iso.messageTexts).find("same.txt and same.txt have the same Rock Ridge name"),
            std::string::npos)
      << LastText(iso.messageTexts);
  // Without Rock Ridge only the identifiers count, and they are numbered apart.
  TestISOWriter plain;
  list = plain.List({"same.txt", "same.txt"});
  EXPECT_EQ(plain.sort_directory(&list, 0), 0);
}

TEST(ISORockRidge, ReadersShowTheLongNames) {
  NEED_TOOLS("isoinfo", "xorriso", "osirrox", "diff");
  SourceTree tree;
  const std::string longName = std::string(196, 'L') + ".txt";
  tree.File("readme.txt", "read me");
  tree.File("Mixed Case Name.data", "mixed");
  tree.File(longName, "long name");
  tree.File("docs/deeper/notes.md", "notes");
  tree.Folder("docs/empty folder");
  TestISOWriter iso(0, 1);
  const std::string image = tree.Temp("rr.iso");
  ASSERT_TRUE(WriteImageFile(iso, tree.WinRoot(), image)) << LastText(iso.errorTexts);

  int rc = -1;
  const std::string info = RunCommand("isoinfo -d -i " + Q(image) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(info.find("Rock Ridge signatures version 1 found"), std::string::npos) << info;
  // isoinfo lists the long names with their modes and link counts ("docs" holds two folders).
  const std::string listing = RunCommand("isoinfo -R -l -i " + Q(image) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0);
  std::map<std::string, std::string> lines;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const size_t end = line.find("]  ");
    if (end != std::string::npos) lines[line.substr(end + 3, line.size() - end - 4)] = line;
  }
  for (const std::string &name : {std::string("readme.txt"), std::string("Mixed Case Name.data"),
                                  longName, std::string("notes.md"), std::string("empty folder")})
    EXPECT_EQ(lines.count(name), 1u) << name << "\n" << listing;
  EXPECT_EQ(lines["docs"].rfind("dr-xr-xr-x   4    0    0            2048", 0), 0u) << listing;
  EXPECT_EQ(lines["empty folder"].rfind("dr-xr-xr-x   2    0", 0), 0u) << listing;
  EXPECT_EQ(lines["readme.txt"].rfind("-r-xr-xr-x   1    0    0               7", 0), 0u);

  // xorriso sees the names and the modes.
  const std::string lsdl =
      RunCommand("xorriso -indev " + Q(image) + " -find / -exec lsdl 2>/dev/null", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(lsdl.find("-r-xr-xr-x    1 0        0               9 "), std::string::npos) << lsdl;
  EXPECT_NE(lsdl.find("dr-xr-xr-x    1 0        0               0 "), std::string::npos) << lsdl;
  EXPECT_EQ(XorrisoListing(image, &rc).count(longName), 1u);

  // osirrox extracts a copy equal to the source, names and all.
  const std::string copy = tree.Temp("copy");
  const std::string extract =
      RunCommand("osirrox -indev " + Q(image) + " -extract / " + Q(copy) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << extract;
  const std::string diff = RunCommand("diff -r " + Q(tree.Root()) + " " + Q(copy) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << diff;
  RunCommand("chmod -R u+w " + Q(copy));
}

}  // namespace
