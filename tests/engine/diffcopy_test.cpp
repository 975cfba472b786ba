// Whole and differential copies of database files through real volumes and the local patch
// archive, applied again at restore: the differential stream is judged by python3's zlib, the
// restored files by cmp.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/dravonelvolume.h"
#include "engine/patchdb.h"
#include "foundation/fileapi.h"
#include "foundation/hosttexts.h"
#include "support/diff_copies.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

using custrel_test::Header;
using custrel_test::ReadBytes;
using custrel_test::Record;
using custrel_test::RunCommand;
using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

constexpr int kTypeOracle = 1;

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto &c : out) c = static_cast<char>(rng());
  return out;
}

// An item whose volumes are real volume files "<base>.0", "<base>.1"...; a new volume begins
// once splitAfter bytes were handed to the current one (0: one volume).
class CVolumeItem : public IPatchCopyItem {
 public:
  CVolumeItem(std::string base, std::string archive, size_t splitAfter)
      : base_(std::move(base)), archive_(std::move(archive)), split_(splitAfter) {}
  ~CVolumeItem() override {
    volume_.Close();
    if (!newPatchDB.empty()) CFileAPI::remove_file(newPatchDB.c_str());
  }
  int WriteStorageFile(const void *data, unsigned int length, int compress, int) override {
    if (onWrite) onWrite();
    if (!volume_.IsOpened()) {
      volumes.push_back(base_ + "." + std::to_string(volumes.size()));
      if (volume_.Create(Wide(volumes.back()).c_str(), 6, CDravonelVolume::PLAIN_STREAM) == 0)
        return 0;
      inVolume_ = 0;
    }
    const int ok = volume_.Write(data, length, compress);
    inVolume_ += length;
    if (split_ != 0 && inVolume_ >= split_) volume_.Close();
    return ok;
  }
  void UpdatePercent(int) override {}
  KString GetLocalPatchArchive() override { return KString(Wide(archive_).c_str()); }
  void SetNewPatchDatabase(const char16_t *path, const char16_t *) override {
    newPatchDB = path != nullptr ? path : u"";
  }
  void Finish() { volume_.Close(); }

  std::vector<std::string> volumes;
  std::u16string newPatchDB;
  std::function<void()> onWrite;  // called before each block is taken

 private:
  std::string base_, archive_;
  size_t split_;
  CDravonelVolume volume_;
  size_t inVolume_ = 0;
};

struct CCopy {
  int differential = -1;
  std::vector<std::string> volumes;
};

// One session of one file: the copy, then the patch database put into the local patch archive.
CCopy BackUp(const TextTempFolder &dir, const std::string &source, int session,
             size_t splitAfter = 0, std::function<void()> onWrite = nullptr) {
  const std::string archive = dir.File("set.zip");
  CVolumeItem item(dir.File("copy" + std::to_string(session)), archive, splitAfter);
  item.onWrite = std::move(onWrite);
  CCopy copy;
  EXPECT_EQ(BackupDatabaseFileWithPatch(Wide(source).c_str(), u"ORA\\users01.dbf", item,
                                        &copy.differential),
            0);
  item.Finish();
  copy.volumes = item.volumes;
  KStringArray files, names;
  files.Add(item.newPatchDB.c_str());
  names.Add(u"ORA\\users01.dbf");
  EXPECT_EQ(UpdateLocalPatchArchive(Wide(archive).c_str(), files, names), 1);
  return copy;
}

class CRecordingHost : public IDBVolumeApplyHost {
 public:
  void PollHost() override { ++polls; }
  void ReportApplyError(int message, DWORD blockIndex, DWORD offsetLow) override {
    errors.push_back({message, blockIndex, offsetLow});
  }
  struct CError {
    int message;
    DWORD block, offsetLow;
  };
  std::vector<CError> errors;
  int polls = 0;
};

// Applies one copy as the restore does: a full copy into the truncated target, a differential
// one into the target as it is, checked up to its length; then the whole copy is checked. 1 when
// every volume was applied and the copy is whole.
int Apply(CDBVolumeApplier &applier, const std::string &target, const CCopy &copy,
          int type = kTypeOracle) {
  const std::u16string path = Wide(target);
  CAutoCloseFileHandle file(
      copy.differential != 0
          ? CFileAPI::open(path.c_str(),
                           CFileAPI::OPEN_RDWR | CFileAPI::OPEN_BINARY | CFileAPI::OPEN_CREAT,
                           CFileAPI::SHARE_DENYWR, 0)
          : CFileAPI::open_wb(path.c_str(), CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) return 0;
  const long long limit = file.length();
  for (size_t i = 0; i < copy.volumes.size(); ++i) {
    if (applier.ApplyDBVolumeToSourceFile(type, file, Wide(copy.volumes[i]).c_str(),
                                          copy.differential, static_cast<int>(i), limit) == 0)
      return 0;
  }
  return applier.CompleteCopy(file);
}

bool SameFiles(const std::string &a, const std::string &b) {
  int rc = -1;
  RunCommand("cmp -s '" + a + "' '" + b + "'", &rc);
  return rc == 0;
}

// Parses a differential stream with zlib and checks every field against the two file
// versions: the header, and exactly the changed blocks with their previous pairs.
const char kDiffCheckScript[] = R"PY(
import sys, zlib, struct
old = open(sys.argv[1], 'rb').read()
new = open(sys.argv[2], 'rb').read()
stream = b''
for path in sys.argv[3:]:
    stream += zlib.decompressobj().decompress(open(path, 'rb').read())
def pair(b):
    return (zlib.crc32(b, 0), zlib.adler32(b, 0))
def blocks(data):
    return [data[i:i + 2048].ljust(2048, b'\0') for i in range(0, len(data), 2048)]
magic, bs, hi, pc, pa, cc, ca, lo = struct.unpack('<IHHIIIII', stream[:28])
assert magic == 0xE234504F and bs == 2048, 'magic'
assert (hi << 32 | lo) == len(new), 'size'
assert (pc, pa) == pair(old[:65536]) and (cc, ca) == pair(new[:65536]), 'head pairs'
ob, nb = blocks(old), blocks(new)
want = [i for i in range(len(nb)) if i >= len(ob) or pair(ob[i]) != pair(nb[i])]
body = stream[28:]
assert len(body) == 2060 * len(want), 'record count'
for k, i in enumerate(want):
    r = body[k * 2060:(k + 1) * 2060]
    idx, c, a = struct.unpack('<III', r[:12])
    assert idx == i, 'index'
    assert (c, a) == (pair(ob[i]) if i < len(ob) else (0, 0)), 'previous pair'
    assert r[12:] == nb[i], 'content'
print(len(want))
)PY";

// The changed version: some scattered blocks rewritten, then the size changed.
std::string Changed(std::string data, size_t newSize, unsigned seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 12 && !data.empty(); ++i) {
    const size_t at = rng() % data.size();
    data[at] = static_cast<char>(data[at] ^ 0x5A);
  }
  const size_t oldSize = data.size();
  data.resize(newSize);
  for (size_t i = oldSize; i < newSize; ++i) data[i] = static_cast<char>(rng());
  return data;
}

TEST(DifferentialCopy, RoundTripsThroughFullAndDifferentialCopies) {
  const size_t kBase = 600123;
  const struct {
    const char *name;
    size_t newSize;
    bool change;
    size_t split;
  } cases[] = {
      {"same size", kBase, true, 0},
      {"grown", 900001, true, 0},
      {"shrunk to a partial block", 400333, true, 0},
      {"shrunk to whole blocks", 401408, true, 0},
      {"shrunk within the last block", 599999, false, 0},
      {"unchanged", kBase, false, 0},
      {"several volumes", 1000003, true, 2060 * 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TextTempFolder dir("diffcopy");
    ASSERT_TRUE(dir.ok());
    const std::string v1 = RandomBytes(kBase, 11);
    const std::string v2 = c.change ? Changed(v1, c.newSize, 12) : v1.substr(0, c.newSize);
    const std::string source = dir.File("users01.dbf");
    ASSERT_TRUE(WriteBytes(source, v1));
    ASSERT_TRUE(WriteBytes(dir.File("v1"), v1));
    ASSERT_TRUE(WriteBytes(dir.File("v2"), v2));

    const CCopy full = BackUp(dir, source, 1, c.split);
    EXPECT_EQ(full.differential, 0);
    ASSERT_TRUE(WriteBytes(source, v2));
    const CCopy diff = BackUp(dir, source, 2, c.split);
    EXPECT_EQ(diff.differential, 1);
    ASSERT_FALSE(diff.volumes.empty());
    EXPECT_EQ(IsDifferentialCopyVolume(Wide(diff.volumes[0]).c_str()), 1);
    EXPECT_EQ(IsDifferentialCopyVolume(Wide(full.volumes[0]).c_str()), 0);
    if (c.split != 0) {
      EXPECT_GT(diff.volumes.size(), 1u);
    }

    std::vector<std::string> args{dir.File("v1"), dir.File("v2")};
    args.insert(args.end(), diff.volumes.begin(), diff.volumes.end());
    int rc = -1;
    const std::string records = RunPythonScript(dir, kDiffCheckScript, args, &rc);
    ASSERT_EQ(rc, 0) << records;
    if (!c.change && c.newSize == kBase) {
      EXPECT_EQ(records, "0\n");
    }

    CRecordingHost host;
    CDBVolumeApplier applier(&host);
    const std::string target = dir.File("restored.dbf");
    ASSERT_EQ(Apply(applier, target, full), 1);
    EXPECT_TRUE(SameFiles(target, dir.File("v1")));  // a full copy gives the file at its size
    ASSERT_EQ(Apply(applier, target, diff), 1)
        << (host.errors.empty() ? 0 : host.errors[0].message) << " "
        << (host.errors.empty() ? 0 : host.errors[0].block);
    EXPECT_TRUE(host.errors.empty());
    EXPECT_TRUE(SameFiles(target, dir.File("v2")));
    EXPECT_EQ(applier.GetRecordedSize(), static_cast<int64_t>(c.newSize));
  }
}

TEST(DifferentialCopy, ChainOfSessionsAndShortFiles) {
  TextTempFolder dir("diffcopy");
  ASSERT_TRUE(dir.ok());
  const std::string source = dir.File("users01.dbf");
  // Below 65,536 bytes every session is a full copy.
  ASSERT_TRUE(WriteBytes(source, RandomBytes(60000, 1)));
  EXPECT_EQ(BackUp(dir, source, 1).differential, 0);
  EXPECT_EQ(BackUp(dir, source, 2).differential, 0);

  const std::string v1 = RandomBytes(300000, 2);
  const std::string v2 = Changed(v1, 333333, 3);
  const std::string v3 = Changed(v2, 250001, 4);
  ASSERT_TRUE(WriteBytes(source, v1));
  const CCopy c1 = BackUp(dir, source, 3);
  ASSERT_TRUE(WriteBytes(source, v2));
  const CCopy c2 = BackUp(dir, source, 4);
  ASSERT_TRUE(WriteBytes(source, v3));
  const CCopy c3 = BackUp(dir, source, 5);
  EXPECT_EQ(c1.differential, 0);
  EXPECT_EQ(c2.differential, 1);
  EXPECT_EQ(c3.differential, 1);

  CDBVolumeApplier applier;
  const std::string target = dir.File("restored.dbf");
  ASSERT_EQ(Apply(applier, target, c1), 1);
  ASSERT_EQ(Apply(applier, target, c2), 1);
  ASSERT_EQ(Apply(applier, target, c3), 1);
  EXPECT_TRUE(SameFiles(target, source));

  // An empty source: no volume data and an empty patch database.
  ASSERT_TRUE(WriteBytes(source, ""));
  const CCopy empty = BackUp(dir, source, 6);
  EXPECT_EQ(empty.differential, 0);
  EXPECT_TRUE(empty.volumes.empty());
}

// A database file written to while it is copied (between the reading of its head and of its
// blocks): the head's checksums and the blocks come from one reading, so the copy restores as it
// was read.
TEST(DifferentialCopy, FileChangedWhileCopiedRestoresAsRead) {
  TextTempFolder dir("diffcopy");
  ASSERT_TRUE(dir.ok());
  const std::string source = dir.File("users01.dbf");
  const std::string v1 = RandomBytes(300000, 31);
  std::string v2 = v1;
  v2[40000] ^= 0x21;
  ASSERT_TRUE(WriteBytes(source, v1));
  const CCopy full = BackUp(dir, source, 1);
  ASSERT_TRUE(WriteBytes(source, v2));
  // The first block the copy hands over is the differential header; the file changes then.
  std::string later = v2;
  later[1000] ^= 0x42;
  later[200000] ^= 0x42;
  bool changed = false;
  const CCopy diff = BackUp(dir, source, 2, 0, [&] {
    if (!changed) changed = WriteBytes(source, later);
  });
  ASSERT_TRUE(changed);
  ASSERT_EQ(diff.differential, 1);

  CRecordingHost host;
  CDBVolumeApplier applier(&host);
  const std::string target = dir.File("restored.dbf");
  ASSERT_EQ(Apply(applier, target, full), 1);
  ASSERT_EQ(Apply(applier, target, diff), 1) << (host.errors.empty() ? 0 : host.errors[0].message);
  // The head as it was read before the change, the rest as it was read after it.
  std::string read = later;
  read[1000] = v2[1000];
  EXPECT_TRUE(ReadBytes(target) == read);
}

TEST(DifferentialCopy, RefusedOnATargetThatIsNotThePreviousVersion) {
  TextTempFolder dir("diffcopy");
  ASSERT_TRUE(dir.ok());
  const std::string source = dir.File("users01.dbf");
  std::string v1 = RandomBytes(400000, 5);
  std::string v2 = v1;
  v2[100 * 2048 + 7] ^= 1;
  v2[150 * 2048] ^= 1;
  v2.resize(390001);  // shrinks as well: the size is not set before the check
  ASSERT_TRUE(WriteBytes(source, v1));
  const CCopy full = BackUp(dir, source, 1);
  ASSERT_TRUE(WriteBytes(source, v2));
  const CCopy diff = BackUp(dir, source, 2);
  ASSERT_EQ(diff.differential, 1);

  CRecordingHost host;
  CDBVolumeApplier applier(&host);
  const std::string target = dir.File("restored.dbf");
  ASSERT_EQ(Apply(applier, target, full), 1);
  std::string stale = ReadBytes(target);
  stale[100 * 2048 + 1000] ^= 0x10;  // the first changed block no longer holds what was seen
  ASSERT_TRUE(WriteBytes(target, stale));
  EXPECT_EQ(Apply(applier, target, diff), 0);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0].message, HT_PATCH_TARGET_MISMATCH);
  EXPECT_EQ(host.errors[0].block, 100u);
  EXPECT_EQ(host.errors[0].offsetLow, 100u * 2048);
  EXPECT_TRUE(ReadBytes(target) == stale);  // no block overwritten, the length kept
}

void MakeVolume(const std::string &path, const std::string &content) {
  CDravonelVolume volume;
  ASSERT_NE(volume.Create(Wide(path).c_str(), 6, CDravonelVolume::PLAIN_STREAM), 0);
  ASSERT_NE(volume.Write(content.data(), static_cast<unsigned>(content.size()), 1), 0);
  volume.Close();
}

TEST(DifferentialCopy, DamagedStreamsGiveClearErrorsAndLeaveTheTarget) {
  TextTempFolder dir("diffcopy");
  ASSERT_TRUE(dir.ok());
  const std::string base = RandomBytes(10000, 9);
  const struct {
    const char *name;
    std::string content;
    bool raw;  // written as it is, not as a volume
    int message;
  } cases[] = {
      {"empty", "", true, HT_PATCH_HEADER_READ},
      {"short header", Header(10000).substr(0, 20), false, HT_PATCH_HEADER_READ},
      {"not zlib", std::string(300, '\x7f'), true, HT_PATCH_HEADER_READ},
      {"bad magic", Header(10000, 0xE234504E), false, HT_PATCH_BAD_HEADER},
      {"bad block size", Header(10000, kDiffCopyMagic, 4096), false, HT_PATCH_BAD_HEADER},
      {"cut record", Header(10000) + Record(1, 'a').substr(0, 2059), false, HT_PATCH_RECORDS_CUT},
      {"block past the size", Header(10000) + Record(5, 'a'), false, HT_PATCH_RECORDS_CUT},
      {"previous pair wrong", Header(10000) + Record(2, 'a'), false, HT_PATCH_TARGET_MISMATCH},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volume = dir.File("bad.0");
    if (c.raw)
      ASSERT_TRUE(WriteBytes(volume, c.content));
    else
      MakeVolume(volume, c.content);
    const std::string target = dir.File("target");
    ASSERT_TRUE(WriteBytes(target, base));
    CRecordingHost host;
    CDBVolumeApplier applier(&host);
    CCopy copy;
    copy.differential = 1;
    copy.volumes = {volume};
    EXPECT_EQ(Apply(applier, target, copy), 0);
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_EQ(host.errors[0].message, c.message);
    EXPECT_TRUE(ReadBytes(target) == base);
  }
  CDBVolumeApplier applier;
  CCopy missing;
  missing.differential = 1;
  missing.volumes = {dir.File("none.0")};
  EXPECT_EQ(Apply(applier, dir.File("target"), missing), 0);

  // A cut stream after whole records: what arrived is applied, then the end is the end.
  const std::string good = Header(10000) + Record(4, 'z');
  MakeVolume(dir.File("good.0"), good);
  std::string bytes = ReadBytes(dir.File("good.0"));
  ASSERT_TRUE(WriteBytes(dir.File("cut.0"), bytes.substr(0, bytes.size() / 2)));
  ASSERT_TRUE(WriteBytes(dir.File("target"), base));
  CRecordingHost host;
  CDBVolumeApplier cutApplier(&host);
  CCopy cut;
  cut.differential = 1;
  cut.volumes = {dir.File("cut.0")};
  EXPECT_EQ(Apply(cutApplier, dir.File("target"), cut), 0);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0].message, HT_PATCH_RECORDS_CUT);
  EXPECT_TRUE(ReadBytes(dir.File("target")) == base);
}

// A copy is checked once its last volume is in: a size that no record of the copy reaches is
// refused before the target grows to it, and a head that does not come out as the backup saw it
// fails the restore. A file that grew inside its padded last block needs no record.
TEST(DifferentialCopy, CompletedCopyKeepsToWhatItRecords) {
  TextTempFolder dir("diffcopy");
  ASSERT_TRUE(dir.ok());
  const std::string small = RandomBytes(10000, 21);
  const std::string base = RandomBytes(100000, 22);
  std::string changed = base;
  changed[3 * 2048 + 17] ^= 0x40;
  std::string flipped = changed;
  flipped[3 * 2048 + 1000] ^= 0x01;  // a byte of the new content, damaged in the volume
  const std::string grown = RandomBytes(70000, 23);
  const uint64_t gigabyte = uint64_t{1} << 30;
  const struct {
    const char *name;
    std::string target, stream;
    int message;  // 0: the copy is whole
    std::string restored;
  } cases[] = {
      {"a header alone that claims a gigabyte", "", Header(gigabyte), HT_PATCH_BAD_HEADER, ""},
      // Refused, the copy leaves the target at the length it had before it.
      {"a size far past the last record", small, Header(gigabyte) + Record(5, 'z'),
       HT_PATCH_BAD_HEADER, small},
      {"grown inside the padded last block", grown,
       Header(70100, kDiffCopyMagic, 2048, grown.substr(0, 65536)), 0,
       grown + std::string(100, '\0')},
      {"one changed block", base,
       Header(100000, kDiffCopyMagic, 2048, changed.substr(0, 65536)) + Record(3, changed, base), 0,
       changed},
      {"a flipped byte of new content in the head", base,
       Header(100000, kDiffCopyMagic, 2048, changed.substr(0, 65536)) + Record(3, flipped, base),
       HT_PATCH_TARGET_MISMATCH, flipped},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string volume = dir.File("copy.0");
    MakeVolume(volume, c.stream);
    if (c.stream.size() == 28) {
      EXPECT_LT(ReadBytes(volume).size(), 64u);  // a few bytes may claim any size
    }
    const std::string target = dir.File("target");
    ASSERT_TRUE(WriteBytes(target, c.target));
    CRecordingHost host;
    CDBVolumeApplier applier(&host);
    CCopy copy;
    copy.differential = 1;
    copy.volumes = {volume};
    EXPECT_EQ(Apply(applier, target, copy), c.message == 0 ? 1 : 0);
    if (c.message == 0) {
      EXPECT_TRUE(host.errors.empty());
    } else {
      ASSERT_EQ(host.errors.size(), 1u);
      EXPECT_EQ(host.errors[0].message, c.message);
    }
    // The target never grew towards a size that the copy cannot mean.
    EXPECT_EQ(RunCommand("stat -c %s '" + target + "'"), std::to_string(c.restored.size()) + "\n");
    EXPECT_TRUE(ReadBytes(target) == c.restored);
  }
}

TEST(DifferentialCopy, OffsetsBeyondFourGigabytes) {
  TextTempFolder dir("diffcopy");
  ASSERT_TRUE(dir.ok());
  const uint64_t size = (uint64_t{5} << 30) + 100;
  const DWORD index = static_cast<DWORD>((uint64_t{5} << 30) / 2048);
  std::string record = Record(index, '\0');
  for (int i = 0; i < 100; ++i) record[12 + i] = static_cast<char>('A' + i % 26);
  // The file's head is a hole of zeros.
  MakeVolume(dir.File("big.0"),
             Header(size, kDiffCopyMagic, 2048, std::string(kPatchHeadLength, '\0')) + record);
  const std::string target = dir.File("target");
  ASSERT_TRUE(WriteBytes(target, ""));
  CRecordingHost host;
  CDBVolumeApplier applier(&host);
  CCopy copy;
  copy.differential = 1;
  copy.volumes = {dir.File("big.0")};
  ASSERT_EQ(Apply(applier, target, copy), 1);
  EXPECT_TRUE(host.errors.empty());
  EXPECT_EQ(applier.GetRecordedSize(), static_cast<int64_t>(size));
  EXPECT_EQ(RunCommand("stat -c %s '" + target + "'"), std::to_string(size) + "\n");
  EXPECT_EQ(RunCommand("tail -c 100 '" + target + "'"), record.substr(12, 100));
}

TEST(DifferentialCopy, PlainVolumesForMailboxesAndSharePointItems) {
  TextTempFolder dir("diffcopy");
  ASSERT_TRUE(dir.ok());
  MakeVolume(dir.File("more.0"), "second part");
  const std::string target = dir.File("target");
  for (int type : {4, 7}) {
    ASSERT_TRUE(WriteBytes(target, "first part;"));
    CDBVolumeApplier applier;
    CCopy copy;
    copy.differential = 1;
    copy.volumes = {dir.File("more.0")};
    ASSERT_EQ(Apply(applier, target, copy, type), 1);
    // A mailbox volume is appended; a SharePoint item volume is written from the start.
    EXPECT_EQ(ReadBytes(target), type == 4 ? "first part;second part" : "second part");
  }
}

}  // namespace
