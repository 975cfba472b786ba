// The patch file and its record list. The file is judged by a python3 reader and writer written
// here from the layout alone: a reader that takes offset bytes beginning like the run tag for a
// run when the whole tag follows, as the format's reader does.
#include "archive/patchfile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "support/drive_path.h"
#include "support/patch_support.h"
#include "support/text_tools.h"

namespace {

using custrel_test::HexBytes;
using custrel_test::kPythonReader;
using custrel_test::TextTempFolder;

// A record as the tests see it.
struct Rec {
  int type;
  int64_t offset;
  // An insert or a replace built by the helpers below has its length equal to data.size(). A skip
  // has a length with no bytes behind it, so the field can't be derived from data.
  uint64_t length;
  std::string data;  // empty for a skip
  bool operator==(const Rec &o) const {
    return type == o.type && offset == o.offset && length == o.length && data == o.data;
  }
};

// gtest prints failing records through this operator. The bytes go out as hex because many records
// hold unprintable ones, such as the pieces of the run tag.
std::ostream &operator<<(std::ostream &out, const Rec &r) {
  return out << "{type " << r.type << ", offset " << r.offset << ", length " << r.length
             << ", data " << HexBytes(r.data.data(), r.data.size()) << "}";
}

using custrel_test::Bytes;

// Lowest byte first, as the format stores its run lengths: 29 becomes 1D 00 00 00.
std::string Le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A skip is passed with a null pointer, since it carries no bytes. The length is narrowed to int,
// so a record added through here must not be longer than INT_MAX; the longer skip in the merge
// cases appears only as an expected result.
int AddRec(CPatchBlockList &list, const Rec &r, int merge) {
  return list.Add(static_cast<PatchBlockType>(r.type), r.offset,
                  r.type == PATCH_BLOCK_SKIP ? nullptr : Bytes(r.data), static_cast<int>(r.length),
                  merge);
}

Rec Skip(int64_t offset, uint64_t length) { return {PATCH_BLOCK_SKIP, offset, length, ""}; }
// The length comes from the data, so an empty string gives a record of length 0, which the list
// drops.
Rec Insert(int64_t offset, const std::string &data) {
  return {PATCH_BLOCK_INSERT, offset, data.size(), data};
}
Rec Replace(int64_t offset, const std::string &data) {
  return {PATCH_BLOCK_REPLACE, offset, data.size(), data};
}

// The records in the list's present walk.
std::vector<Rec> Walk(CPatchBlockList &list) {
  // Walking moves the list's own cursor, so a search position held by the caller is lost. Before a
  // sort the records come in the order of addition, after one in the sorted order.
  std::vector<Rec> out;
  for (CPatchBlock *b = list.GetFirst(); b != nullptr; b = list.GetNext()) {
    Rec r{b->GetType(), b->GetOffset(), b->GetLen(), ""};
    // A skip has no data pointer; its length is already in the record and its data stays empty.
    if (b->GetData() != nullptr)
      r.data.assign(reinterpret_cast<const char *>(b->GetData()), b->GetLen());
    out.push_back(r);
  }
  return out;
}

using custrel_test::Path;

// Writes a patch file from arguments "type:width:offset:hex" (hex empty for a skip, whose length
// is then given as "1:width:offset:length"), starting a run whenever type, width or length
// change. "--tagless" leaves the tag out before the first descriptor, as the format allows.
const char *kPythonWriter = R"PY(
import struct, sys
TAG = bytes([0xD3, 0x45, 0xB1, 0x14, 0x94])
args = sys.argv[2:]
tagless = '--tagless' in args
records = [a.split(':') for a in args if a != '--tagless']
out = bytearray(struct.pack('<IHII', len(records), 1, 0x11223344, 0x55667788))
last = None
for kind, width, offset, payload in records:
    kind, width, offset = int(kind), int(width), int(offset)
    data = b'' if kind == 1 else bytes.fromhex(payload)
    length = int(payload) if kind == 1 else len(data)
    if last != (kind, width, length):
        if not (tagless and last is None):
            out += TAG
        out += bytes([(kind * 10 + width - 1) * 8]) + struct.pack('<I', length)
        last = (kind, width, length)
    out += offset.to_bytes(width, 'little') + data
open(sys.argv[1], 'wb').write(out)
)PY";

// The python reader's record lines, sorted as our reader sorts: by offset, then type.
std::vector<Rec> RecordsOfPythonLines(const std::string &lines) {
  // The records are returned in the order of the lines, with no sorting here. A caller that wants
  // the order of offset and type passes the result through SortedByOffsetType; one that checks the
  // order of the file compares it as it is.
  std::vector<Rec> out;
  size_t at = 0;
  while (at < lines.size()) {
    const size_t end = lines.find('\n', at);
    // Without a closing newline end is npos, and substr cuts the huge count down to the rest of
    // the text. The next line then moves to the end, so the loop stops after this last piece.
    const std::string line = lines.substr(at, end - at);
    at = end == std::string::npos ? lines.size() : end + 1;
    // With a start position of 0, rfind can match only at the beginning of the line, which passes
    // over the header and run lines.
    if (line.rfind("rec ", 0) != 0) continue;
    // Zeroed for each line, because a skip's line ends after its length: the last conversion then
    // matches nothing and the buffer must read as an empty string. The limit of 69,999 digits
    // leaves room for 34,999 whole bytes; the longest record here, 4,096 bytes, takes 8,192
    // digits.
    char hex[70000] = {};
    int type = 0;
    long long offset = 0;
    unsigned long long length = 0;
    std::sscanf(line.c_str(), "rec %d %lld %llu %69999s", &type, &offset, &length, hex);
    std::string data;
    // Two digits make one byte, so "b11494" gives B1 14 94. The test of both digits stops at the
    // terminating zero and leaves out a lone last digit.
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2)
      data.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    out.push_back({type, offset, length, data});
  }
  return out;
}

TEST(PatchOffsetWidth, LowBytesAtLeastTwoAndOneMoreWhereTheyBeginLikeTheTag) {
  struct Case {
    int64_t offset;
    // Bytes the offset takes in the file; 0 marks an offset that can't be written at any width.
    int width;
  };
  // The steps are chosen at the borders: 0xFFFF still fits two bytes and 0x10000 needs three. -1
  // has all its eight bytes set and needs them all. 0x0145D3 is stored as D3 45 01; its third byte
  // already differs from the tag's B1, so it needs no extra byte, while 0x45D3 alone gets a third
  // byte of 0.
  const Case cases[] = {
      {0, 2},
      {4660, 2},
      {0xFFFF, 2},
      {0x10000, 3},
      {16777216, 4},
      {int64_t(1) << 40, 6},
      {int64_t(1) << 56, 8},
      {-1, 8},
      {0x0145D3, 3},
      // Bytes D3 45, D3 45 B1, D3 45 B1 14: one byte more, whose 0 the tag never has.
      {0x45D3, 3},
      {0xB145D3, 4},
      {0x14B145D3, 5},
      // The low five bytes are the tag: no width reads back right.
      {0x9414B145D3, 0},
      {0x019414B145D3, 0},
      {int64_t(0x7F019414B145D3), 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CPatchAPIFile::GetOffsetWidth(c.offset), c.width) << std::hex << c.offset;
}

// The last record takes a new one of its type that begins at its end or inside it and ends
// no earlier: the new bytes follow its own, as the two records would apply one after the other.
TEST(PatchBlockList, AddAppendsNeighboursAndOverlapsToTheLastRecord) {
  struct Step {
    Rec rec;
    // Passed on to Add: 1 lets the record join the last one, 0 keeps it a record of its own.
    int merge;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::vector<Rec> expected;  // in the order of addition
  };
  const std::string tenA(10, 'A');
  // Joining adds lengths and doesn't form a union of ranges: skips of 10 at 100 and of 10 at 105
  // give 20 bytes from 100, not 15. For "XQK" at 0 the range ends at 3; "D" at 2 also ends at 3
  // and is appended, while "D" at 1 ends at 2 and stays apart. In the last case two skips of
  // INT_MAX add up to 4,294,967,294, which still fits 32 bits; a third would not, so it starts a
  // new record.
  const std::vector<Case> cases = {
      {"neighbouring skips merge", {{Skip(100, 10), 1}, {Skip(110, 5), 1}}, {Skip(100, 15)}},
      {"without merging two records",
       {{Skip(100, 10), 0}, {Skip(110, 5), 0}},
       {Skip(100, 10), Skip(110, 5)}},
      {"length 0 adds nothing", {{Skip(100, 0), 1}, {Insert(5, ""), 0}}, {}},
      {"an overlapping skip grows the last by its length",
       {{Skip(100, 10), 1}, {Skip(105, 10), 1}},
       {Skip(100, 20)}},
      {"an overlapping replace appends its bytes",
       {{Replace(100, "ABCDEFGHIJ"), 1}, {Replace(105, "vwxyz12"), 1}},
       {Replace(100, "ABCDEFGHIJvwxyz12")}},
      {"a replace ending where the last ends appends",
       {{Replace(0, "XQK"), 1}, {Replace(2, "D"), 1}},
       {Replace(0, "XQKD")}},
      {"a range from before the last record stays apart",
       {{Skip(100, 5), 1}, {Skip(95, 20), 1}},
       {Skip(100, 5), Skip(95, 20)}},
      {"a range inside the last that ends earlier stays apart",
       {{Replace(0, "XQK"), 1}, {Replace(1, "D"), 1}},
       {Replace(0, "XQK"), Replace(1, "D")}},
      {"neighbouring replaces append",
       {{Replace(0, "ab"), 1}, {Replace(2, "cd"), 1}},
       {Replace(0, "abcd")}},
      {"inserts at one offset follow each other",
       {{Insert(7, "AB"), 1}, {Insert(7, "CD"), 1}},
       {Insert(7, "ABCD")}},
      {"neighbouring inserts stay apart",
       {{Insert(7, "AB"), 1}, {Insert(9, "CD"), 1}},
       {Insert(7, "AB"), Insert(9, "CD")}},
      {"a replace does not take a skip",
       {{Replace(50, tenA), 1}, {Skip(50, 4), 1}},
       {Replace(50, tenA), Skip(50, 4)}},
      {"types stay apart",
       {{Skip(0, 3), 1}, {Replace(3, "x"), 1}, {Insert(4, "y"), 1}},
       {Skip(0, 3), Replace(3, "x"), Insert(4, "y")}},
      {"a range that only begins inside stays apart",
       {{Skip(100, 10), 1}, {Skip(95, 10), 1}},
       {Skip(100, 10), Skip(95, 10)}},
      {"merging stops below 32 bits of length",
       {{Skip(0, INT_MAX), 1},
        {Skip(INT_MAX, INT_MAX), 1},
        {Skip(int64_t(INT_MAX) * 2, INT_MAX), 1}},
       {Skip(0, uint64_t(INT_MAX) * 2), Skip(int64_t(INT_MAX) * 2, INT_MAX)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CPatchBlockList list;
    // Add answers 1 for a record of length 0 too, although nothing is stored; 0 is kept for
    // refused arguments.
    for (const Step &s : c.steps) EXPECT_EQ(AddRec(list, s.rec, s.merge), 1);
    // No sort has run, so this compares the order of addition, which shows what was joined to
    // what.
    EXPECT_EQ(Walk(list), c.expected);
    EXPECT_EQ(list.GetSize(), c.expected.size());
  }

  CPatchBlockList list;
  // Refused arguments: a negative length, a type outside the three known ones, and an insert that
  // claims two bytes without giving any. The count after them shows that none left a record
  // behind.
  EXPECT_EQ(list.Add(PATCH_BLOCK_SKIP, 0, nullptr, -1, 1), 0);
  EXPECT_EQ(list.Add(static_cast<PatchBlockType>(3), 0, Bytes("ab"), 2, 1), 0);
  EXPECT_EQ(list.Add(PATCH_BLOCK_INSERT, 0, nullptr, 2, 1), 0);
  EXPECT_EQ(list.GetSize(), 0u);
  // A copy of a list starts empty; it never shares records or buffers.
  ASSERT_EQ(AddRec(list, Insert(1, "abc"), 1), 1);
  CPatchBlockList copy(list);
  EXPECT_EQ(copy.GetSize(), 0u);
  // Assignment follows the same rule as the copy constructor: no records come over, and the walk
  // below shows that the source keeps its own.
  copy = list;
  EXPECT_EQ(copy.GetSize(), 0u);
  EXPECT_EQ(Walk(list), std::vector<Rec>{Insert(1, "abc")});
}

TEST(PatchBlockList, SortIsStableAndTheOverlapSearchFindsTheFirstOverlap) {
  CPatchBlockList list;
  // Added out of order; the skip at 10 reaches past the records after it.
  const std::vector<Rec> added = {Replace(300, "r3"), Skip(10, 200),        Insert(50, "first"),
                                  Replace(50, "zz"),  Insert(50, "second"), Skip(400, 10),
                                  Replace(20, "q")};
  // Merging is off, so that the sort meets each record exactly as listed.
  for (const Rec &r : added) ASSERT_EQ(AddRec(list, r, 0), 1);
  // The search relies on the sorted order, so before a sort it reports no overlap, even for a
  // range that covers all the records.
  EXPECT_EQ(list.GetFirstOverlappedBlock(0, 1000), nullptr);  // not sorted yet
  ASSERT_EQ(list.Sort(), 1);
  // By offset, then by type, where an insert is 0, a skip 1 and a replace 2. At offset 50 both
  // inserts therefore come before the replace, and "first" stays before "second" because equal
  // records keep the order in which they were added.
  const std::vector<Rec> sorted = {Skip(10, 200),        Replace(20, "q"),  Insert(50, "first"),
                                   Insert(50, "second"), Replace(50, "zz"), Replace(300, "r3"),
                                   Skip(400, 10)};
  EXPECT_EQ(Walk(list), sorted);

  struct Query {
    // Both ends belong to the range, so a query with equal ends asks about a single position.
    int64_t start, end;
    int64_t offset;  // -1: none
    int type;
  };
  // The skip covers 10 to 210. The query 150..160 must find it although records with later
  // offsets, at 20 and 50, lie between, so looking only at the nearest offset before the query
  // would miss it. The replace at 300 has two bytes and still counts at 302, its end, but not at
  // 303.
  const Query queries[] = {
      {0, 5, -1, 0},     {0, 10, 10, 1},     {150, 160, 10, 1},
      {210, 250, 10, 1},  // touching counts
      {211, 299, -1, 0}, {211, 300, 300, 2}, {302, 302, 300, 2},
      {303, 399, -1, 0}, {405, 405, 400, 1}, {411, 500, -1, 0},
  };
  for (const Query &q : queries) {
    SCOPED_TRACE(std::to_string(q.start) + ".." + std::to_string(q.end));
    CPatchBlock *found = list.GetFirstOverlappedBlock(q.start, q.end);
    if (q.offset < 0) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetOffset(), q.offset);
    EXPECT_EQ(found->GetType(), q.type);
  }
  // The search moves the cursor: the walk goes on from the record found.
  ASSERT_NE(list.GetFirstOverlappedBlock(300, 300), nullptr);
  // The search stopped at the record at 300, so the next one in the sorted order is the skip at
  // 400.
  CPatchBlock *next = list.GetNext();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->GetOffset(), 400);

  // Records added after a sort are walked only after the next one.
  ASSERT_EQ(AddRec(list, Skip(0, 1), 0), 1);
  // The new skip is counted by the list but isn't in the sorted walk yet, so the walk still has
  // its old size.
  EXPECT_EQ(Walk(list).size(), sorted.size());
  // Sorting with another comparison rebuilds the walk, which takes in the record added since. The
  // write order goes by length first: the skip of length 1 comes before the replace of length 1
  // because its type is lower, and the skip of 200 comes last.
  ASSERT_EQ(list.CustomSort(&CPatchBlockList::CompareWriteOrder), 1);
  const std::vector<Rec> written = Walk(list);
  ASSERT_EQ(written.size(), sorted.size() + 1);
  EXPECT_EQ(written.front(), Skip(0, 1));
  EXPECT_EQ(written.back(), Skip(10, 200));
  list.Release();
  EXPECT_EQ(list.GetSize(), 0u);
  EXPECT_EQ(list.GetFirst(), nullptr);
}

class PatchFileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works without its
  // folder.
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  std::string PythonRead(const std::string &path) {
    // Starts as a failure, so a run that never sets it can't pass for a success. The script's
    // output goes into the message to show what python complained about.
    int rc = -1;
    const std::string out = custrel_test::RunPythonScript(dir, kPythonReader, {path}, &rc);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  // Writes the records with our writer; 1 on success.
  int Write(const std::string &path, const std::vector<Rec> &records,
            CPatchAPIFile::CFileError *error = nullptr) {
    // The list is filled with merging off, so any joining seen in the file was done on writing,
    // not by Add.
    CPatchBlockList list;
    for (const Rec &r : records) EXPECT_EQ(AddRec(list, r, 0), 1);
    CPatchAPIFile file;
    // A file that can't be opened ends the call before error is set, so the caller keeps the value
    // it passed in.
    if (file.Open(Path(path).c_str(), 0) == 0) return 0;
    CPatchAPIFile::CHeader header;
    // Two values that can't be mistaken for each other; in decimal, as the python reader prints
    // them, they are 3405691582 and 195948557.
    header.dwPrevCRC = 0xCAFEBABE;
    header.dwNewCRC = 0x0BADF00D;
    const int ok = file.WriteFile(header, list);
    if (error != nullptr) *error = file.GetLastError();
    return ok;
  }

  // Reads with our reader; the records in their sorted walk.
  int Read(const std::string &path, std::vector<Rec> &records, CPatchAPIFile::CHeader &header,
           CPatchAPIFile::CFileError *error = nullptr) {
    CPatchBlockList list;
    CPatchAPIFile file;
    // On a failed open the caller's records and error stay untouched. A test that expects a
    // certain error therefore also notices that the file never opened.
    if (file.Open(Path(path).c_str(), 1) == 0) return 0;
    const int ok = file.ReadFile(header, list);
    if (error != nullptr) *error = file.GetLastError();
    // Walked after a failed read as well, so records then holds whatever the reader left in the
    // list.
    records = Walk(list);
    return ok;
  }

  TextTempFolder dir{"custrel_patchfile"};
};

// The order in which a read list is walked. The sort must be stable: two replaces at one offset
// apply one after the other, so their order in the file carries meaning.
std::vector<Rec> SortedByOffsetType(std::vector<Rec> records) {
  std::stable_sort(records.begin(), records.end(), [](const Rec &a, const Rec &b) {
    return a.offset != b.offset ? a.offset < b.offset : a.type < b.type;
  });
  return records;
}

// The order of records in the file. Records of one length and type come together, which lets them
// share a run descriptor.
std::vector<Rec> InWriteOrder(std::vector<Rec> records) {
  std::stable_sort(records.begin(), records.end(), [](const Rec &a, const Rec &b) {
    if (a.length != b.length) return a.length < b.length;
    if (a.type != b.type) return a.type < b.type;
    return a.offset < b.offset;
  });
  return records;
}

TEST_F(PatchFileTest, PythonReadsWhatWeWriteAtEveryWidthAndAroundTheTag) {
  const std::string big(4096, 'B');
  // For the insert at 0x45D3, an offset of two bytes followed by its data would read D3 45 B1 14
  // 94, the whole tag; the third offset byte, 0, breaks it up. The replaces at 0xB145D3 and
  // 0x14B145D3 do the same with three and four matching offset bytes. The skips at 0x700045D3 and
  // 0x1000045D3 begin like the tag too, but already carry a 0 as their third byte.
  const std::vector<Rec> records = {
      Replace(0, std::string(4096, 'a')),
      Replace(4096, big),
      Replace(8192, "0123456789"),
      Insert(4660, "ins"),
      Skip(0x10000, 7),
      Skip(16777216, 7),
      Replace(int64_t(1) << 40, "x6"),
      Insert(int64_t(1) << 56, "w8"),
      // Offset bytes that begin like the tag, with the tag's next bytes after them.
      Insert(0x45D3, "\xB1\x14\x94zz"),
      Skip(0x45D3 + 0x70000000, 3),
      Skip(0x45D3, 3),
      Skip(0x1000045D3, 3),
      Replace(0xB145D3, std::string("\x14\x94", 2)),
      Replace(0x14B145D3, std::string("\x94", 1)),
      // A skip's offset and the next skip's offset that together would read as the tag.
      Skip(0x14B145D3, 6),
      Skip(0x14B14694, 6),
  };
  const std::string path = dir.File("ours.patch");
  ASSERT_EQ(Write(path, records), 1);
  const std::string lines = PythonRead(path);
  EXPECT_EQ(lines.substr(0, lines.find('\n')),
            "header " + std::to_string(records.size()) + " 1 3405691582 195948557");
  // The python reader lists the file's order: length, type, offset.
  EXPECT_EQ(RecordsOfPythonLines(lines), InWriteOrder(records));
  // The 10-byte replace has a run of its own before the two of 4,096 bytes, which share one;
  // the offsets that begin like the tag are written one byte wider.
  EXPECT_NE(lines.find("run 2 2 10\nrec 2 8192 10"), std::string::npos);
  EXPECT_NE(lines.find("run 2 2 4096\nrec 2 0 4096 " +
                       HexBytes(std::string(4096, 'a').data(), 4096) + "\nrec 2 4096"),
            std::string::npos);
  // 17875 is 0x45D3, so the width in the run line is 3 where the value alone would fit 2. A skip's
  // line ends in a space, with no bytes after it.
  EXPECT_NE(lines.find("run 1 3 3\nrec 1 17875 3 \n"), std::string::npos);
  EXPECT_NE(lines.find("run 0 3 5\nrec 0 17875 5 b11494"), std::string::npos);

  std::vector<Rec> back;
  CPatchAPIFile::CHeader header;
  ASSERT_EQ(Read(path, back, header), 1);
  EXPECT_EQ(back, SortedByOffsetType(records));
  // No two records here share both type and offset, so nothing was joined on writing and the count
  // is that of the list.
  EXPECT_EQ(header.dwRecords, records.size());
  EXPECT_EQ(header.wVersion, 1);
  EXPECT_EQ(header.dwPrevCRC, 0xCAFEBABEu);
  EXPECT_EQ(header.dwNewCRC, 0x0BADF00Du);
}

TEST_F(PatchFileTest, WeReadWhatPythonWritesAtEveryWidth) {
  struct Case {
    const char *name;
    // Arguments for the python writer, in file order; the reader may not assume our own write
    // order.
    std::vector<std::string> args;
    std::vector<Rec> expected;
  };
  // The offset 5 stored in three bytes shows that the reader takes the width from the descriptor
  // and not from the value. In the last case D3 45 is followed by B1 00, which leaves the tag at
  // its fourth byte, so these are record bytes and not a new run. Two replaces at 17875 come back
  // as two records: reading does not join them.
  const std::vector<Case> cases = {
      {"every width, wider than needed too",
       {"0:2:4660:6162", "0:3:5:6364", "2:4:70000:ff", "2:5:1099511627775:01", "1:6:7:99",
        "1:7:281474976710656:5", "2:8:72057594037927936:abcd"},
       {Insert(4660, "ab"), Insert(5, "cd"), Replace(70000, "\xff"), Replace(1099511627775, "\x01"),
        Skip(7, 99), Skip(281474976710656, 5), Replace(72057594037927936, "\xab\xcd")}},
      {"the first descriptor without its tag",
       {"1:2:10:4", "1:2:20:4", "0:2:30:00", "--tagless"},
       {Skip(10, 4), Skip(20, 4), Insert(30, std::string(1, '\0'))}},
      {"offset bytes like the tag's start with other bytes after them",
       {"2:2:17875:b100", "1:2:17875:9", "1:2:17876:9", "2:3:17875:b11494"},
       {Replace(17875, std::string("\xb1\x00", 2)), Skip(17875, 9), Skip(17876, 9),
        Replace(17875, "\xb1\x14\x94")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("python.patch");
    // The script takes the output path as its first argument and the records after it.
    std::vector<std::string> args = {path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    int rc = -1;
    custrel_test::RunPythonScript(dir, kPythonWriter, args, &rc);
    ASSERT_EQ(rc, 0);
    std::vector<Rec> back;
    CPatchAPIFile::CHeader header;
    CPatchAPIFile::CFileError error = CPatchAPIFile::FILE_ERROR_NONE;
    ASSERT_EQ(Read(path, back, header, &error), 1)
        << custrel_test::AsciiText(CPatchAPIFile::GetErrorText(error));
    EXPECT_EQ(back, SortedByOffsetType(c.expected));
    EXPECT_EQ(header.dwPrevCRC, 0x11223344u);
    EXPECT_EQ(header.dwNewCRC, 0x55667788u);
  }
}

TEST_F(PatchFileTest, RecordsOfOneTypeAtOneOffsetKeepTheirOrder) {
  // Inserts and replaces at one offset apply one after the other; written apart, the write
  // order (by length) would turn them round.
  const std::vector<Rec> records = {Insert(5, "XYZ"),  Insert(5, "A"), Replace(9, "12"),
                                    Replace(9, "345"), Skip(9, 4),     Skip(9, 1)};
  const std::string path = dir.File("order.patch");
  ASSERT_EQ(Write(path, records), 1);
  const std::vector<Rec> expected = {Insert(5, "XYZA"), Skip(9, 1), Skip(9, 4),
                                     Replace(9, "12345")};
  std::vector<Rec> back;
  CPatchAPIFile::CHeader header;
  ASSERT_EQ(Read(path, back, header), 1);
  EXPECT_EQ(back, expected);
  // Six records went in; the two inserts and the two replaces each became one, and the two skips
  // stayed.
  EXPECT_EQ(header.dwRecords, 4u);
  EXPECT_EQ(SortedByOffsetType(RecordsOfPythonLines(PythonRead(path))), expected);
}

TEST_F(PatchFileTest, OffsetsWhoseLowBytesAreTheTagAreRefused) {
  // The second offset has a sixth byte above the tag. More width can't help here, because the tag
  // is whole within the first five bytes.
  for (int64_t offset : {int64_t(0x9414B145D3), int64_t(0x2A9414B145D3)}) {
    SCOPED_TRACE(offset);
    CPatchAPIFile::CFileError error = CPatchAPIFile::FILE_ERROR_NONE;
    // One such offset refuses the whole list, although the skip at 0 could be written.
    EXPECT_EQ(Write(dir.File("tag.patch"), {Skip(0, 4), Skip(offset, 4)}, &error), 0);
    EXPECT_EQ(error, CPatchAPIFile::FILE_ERROR_UNWRITABLE_OFFSET);
  }
  // The static function that writes a file in one call must report the same refusal.
  CPatchBlockList list;
  ASSERT_EQ(list.Add(PATCH_BLOCK_SKIP, 0x9414B145D3, nullptr, 4, 0), 1);
  CPatchAPIFile::CHeader header;
  EXPECT_EQ(CPatchAPIFile::CreatePatchFile(header, list, Path(dir.File("tag2.patch")).c_str()), 0);
}

TEST_F(PatchFileTest, HeaderAloneIsAnEmptyPatchAndTheCountIsLimited) {
  const std::string path = dir.File("empty.patch");
  ASSERT_EQ(Write(path, {}), 1);
  EXPECT_EQ(custrel_test::ReadBytes(path).size(), CPatchAPIFile::kHeaderSize);
  // Holds a record beforehand, so that an empty result proves the read replaced it.
  std::vector<Rec> back = {Skip(1, 1)};
  CPatchAPIFile::CHeader header;
  ASSERT_EQ(Read(path, back, header), 1);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(CPatchAPIFile::Print(Path(path).c_str()), 1);

  std::string bytes = custrel_test::ReadBytes(path);
  // The limit itself is accepted and one more is refused.
  for (uint32_t count : {10000000u, 10000001u}) {
    SCOPED_TRACE(count);
    // The count is the first field of the header, lowest byte first. The rest of the file stays a
    // bare header.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(count >> (8 * i));
    ASSERT_TRUE(custrel_test::WriteBytes(path, bytes));
    CPatchAPIFile file;
    ASSERT_EQ(file.Open(Path(path).c_str(), 1), 1);
    CPatchAPIFile::CHeader h;
    // Reads the header alone. The count is checked against the limit but not against the records
    // present, so ten million passes here although the file has none.
    const int ok = file.ReadHeader(h);
    EXPECT_EQ(ok, count <= CPatchAPIFile::kMaxRecords ? 1 : 0);
    EXPECT_EQ(h.dwRecords, count <= CPatchAPIFile::kMaxRecords ? count : 0u);
  }
  // Never opened: reading must fail with an error of its own instead of a short header.
  CPatchAPIFile closed;
  CPatchAPIFile::CHeader h;
  EXPECT_EQ(closed.ReadHeader(h), 0);
  EXPECT_EQ(closed.GetLastError(), CPatchAPIFile::FILE_ERROR_NOT_OPEN);
}

TEST_F(PatchFileTest, DamagedFilesGiveClearErrors) {
  const std::string path = dir.File("good.patch");
  ASSERT_EQ(Write(path, {Replace(100, "abcdef"), Replace(200, "ghijkl"), Skip(300, 50)}), 1);
  const std::string good = custrel_test::ReadBytes(path);
  // Layout, in the write order: header (14); run replace/2/6 (10) and two records of 8; run
  // skip/2/50 (10) and one record of 2.
  ASSERT_EQ(good.size(), 14u + 26u + 12u);
  // Start of the first run: five bytes of tag, then the descriptor at +5 and the length at +6.
  const size_t replaceRun = 14;
  // Bytes left after the first run's descriptor and length: 52 - 14 - 10 = 28. A record length of
  // 29 is thus the smallest that can't fit.
  const uint32_t afterRun = static_cast<uint32_t>(good.size() - replaceRun - 10);

  // Overwrites bytes in place, so the file keeps its size and just the chosen field is damaged.
  auto with = [&](size_t at, const std::string &bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Packs type and width as the python writer does: a replace of width 2 gives (20 + 1) * 8 = 168.
  // Valid values are multiples of 8, which is why the 0x51 (81) below is off the grid.
  auto descriptor = [](int type, int width) {
    return std::string(1, static_cast<char>((type * 10 + width - 1) * 8));
  };
  using E = CPatchAPIFile::CFileError;
  struct Case {
    const char *name;
    std::string bytes;
    E error;
  };
  // Where a file is cut decides the error. Without its last byte the skip's offset is incomplete,
  // which is a truncation; without its last two the file ends cleanly after a run header, and only
  // the count, 3 claimed against 2 found, gives it away. One stray byte reads as the start of
  // another two-byte offset.
  const std::vector<Case> cases = {
      {"nothing", "", CPatchAPIFile::FILE_ERROR_SHORT_HEADER},
      {"header cut", good.substr(0, 13), CPatchAPIFile::FILE_ERROR_SHORT_HEADER},
      {"count too large", with(0, std::string("\x81\x96\x98\x00", 4)),
       CPatchAPIFile::FILE_ERROR_TOO_MANY_RECORDS},
      {"run header cut", good.substr(0, 14 + 3), CPatchAPIFile::FILE_ERROR_TRUNCATED},
      {"run header cut after the tag", good.substr(0, 14 + 7), CPatchAPIFile::FILE_ERROR_TRUNCATED},
      {"width 1", with(replaceRun + 5, descriptor(2, 1)), CPatchAPIFile::FILE_ERROR_BAD_RUN},
      {"width 9", with(replaceRun + 5, descriptor(2, 9)), CPatchAPIFile::FILE_ERROR_BAD_RUN},
      {"width 10", with(replaceRun + 5, descriptor(2, 10)), CPatchAPIFile::FILE_ERROR_BAD_RUN},
      {"type 3", with(replaceRun + 5, descriptor(3, 2)), CPatchAPIFile::FILE_ERROR_BAD_RUN},
      {"descriptor off the grid", with(replaceRun + 5, std::string(1, '\x51')),
       CPatchAPIFile::FILE_ERROR_BAD_RUN},
      {"length 0", with(replaceRun + 6, std::string(4, '\0')), CPatchAPIFile::FILE_ERROR_BAD_RUN},
      {"length past the end", with(replaceRun + 6, std::string(4, '\xff')),
       CPatchAPIFile::FILE_ERROR_LENGTH_PAST_END},
      {"length one past the end", with(replaceRun + 6, Le32(afterRun + 1)),
       CPatchAPIFile::FILE_ERROR_LENGTH_PAST_END},
      {"record cut in its offset", good.substr(0, good.size() - 1),
       CPatchAPIFile::FILE_ERROR_TRUNCATED},
      {"record cut in its bytes", good.substr(0, 14 + 10 + 8 + 5),
       CPatchAPIFile::FILE_ERROR_TRUNCATED},
      {"cut at a record boundary", good.substr(0, good.size() - 2),
       CPatchAPIFile::FILE_ERROR_COUNT_MISMATCH},
      {"fewer records than claimed", with(0, std::string("\x04", 1)),
       CPatchAPIFile::FILE_ERROR_COUNT_MISMATCH},
      {"more records than claimed", with(0, std::string("\x02", 1)),
       CPatchAPIFile::FILE_ERROR_COUNT_MISMATCH},
      {"a stray byte at the end", good + "\x01", CPatchAPIFile::FILE_ERROR_TRUNCATED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = dir.File("damaged.patch");
    ASSERT_TRUE(custrel_test::WriteBytes(damaged, c.bytes));
    std::vector<Rec> back;
    CPatchAPIFile::CHeader header;
    E error = CPatchAPIFile::FILE_ERROR_NONE;
    // A failed open would give 0 as well, but would leave the error at none and fail the next
    // check.
    EXPECT_EQ(Read(damaged, back, header, &error), 0);
    EXPECT_EQ(error, c.error) << custrel_test::AsciiText(CPatchAPIFile::GetErrorText(error));
    EXPECT_NE(custrel_test::AsciiText(CPatchAPIFile::GetErrorText(error)), "unknown error");
  }
  std::vector<Rec> back;
  CPatchAPIFile::CHeader header;
  // The undamaged file still reads, so the errors above come from the damage and not from the file
  // they were built on.
  EXPECT_EQ(Read(path, back, header), 1);
  EXPECT_EQ(back.size(), 3u);
}

}  // namespace
