// The security collection over real files: descriptors (here owner, group and mode) shared by
// equal files, saved, loaded and written back by a name found without regard to case, checked
// against zlib's CRC-32; and damaged collections refused whole, so that no file changes.
#include "engine/filesecuritymanager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "support/memory_fs.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

namespace {

// Each test gets a fixture object of its own, so the managers and files of one test do not reach
// the next. The helpers use two forms of a path: W gives the engine its own form, while stat,
// chmod and the byte helpers work on the host path directly.
class FileSecurityManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.ok()); }

  KString W(const std::string &name) const {
    return KString(pf::FromHostPath(tmp.File(name)).c_str());
  }
  // The file's contents are its own name. The mode is set by chmod after writing, because the mode
  // a file is created with depends on the process's umask. A failed ASSERT here leaves only Make,
  // not the calling test.
  void Make(const std::string &name, mode_t mode) {
    ASSERT_TRUE(WriteBytes(tmp.File(name), name));
    ASSERT_EQ(chmod(tmp.File(name).c_str(), mode), 0);
  }
  // The mask drops the file type and keeps the permission bits with set-id and sticky: 0100640
  // becomes 0640.
  mode_t Mode(const std::string &name) const {
    struct stat st {};
    EXPECT_EQ(stat(tmp.File(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Gives -1 when the file itself cannot be read, so a test can tell that from the 0 with which
  // AddFile refuses an entry. The key is the name in the collection and need not resemble the real
  // path.
  int Add(CFileSecurityManager &manager, const char16_t *key, const std::string &name) {
    _stat64 st;
    if (CFileAPI::stat(W(name), &st) != 0) return -1;
    return manager.AddFile(key, W(name), st);
  }
  // A collection of three files, two of them alike, saved as "set.bvf".
  std::string SavedCollection() {
    // Owner and group are the same for all three files, so the mode alone decides: 0640 twice
    // gives one shared descriptor, 0604 gives a second.
    Make("a.txt", 0640);
    Make("b.txt", 0640);
    Make("c.txt", 0604);
    CFileSecurityManager manager;
    // EXPECT is used here because ASSERT can stand only in a function that returns void. The keys
    // are in capitals so that later lookups can differ from them in case.
    EXPECT_EQ(Add(manager, u"C:\\A.TXT", "a.txt"), 1);
    EXPECT_EQ(Add(manager, u"C:\\B.TXT", "b.txt"), 1);
    EXPECT_EQ(Add(manager, u"C:\\C.TXT", "c.txt"), 1);
    EXPECT_EQ(manager.Save(W("set.bvf")), 1);
    return ReadBytes(tmp.File("set.bvf"));
  }

  TextTempFolder tmp{"fsecurity"};
};

// The blocks of a collection file as the test reads the layout.
struct Block {
  // The three numbers of the block header, in the order in which they stand there, each written as
  // eight hexadecimal digits.
  unsigned names, size, crc;
  std::vector<std::string> nameList;
  std::string data;
};

// Reads the tag line, then for each block a header, the names, each ended by '|', and the
// descriptor data. It checks the layout only; comparing size and CRC with the data is left to the
// caller.
bool ParseCollection(const std::string &bytes, std::string &tag, std::vector<Block> &blocks) {
  size_t nl = bytes.find('\n');
  if (nl == std::string::npos) return false;
  tag = bytes.substr(0, nl);
  // The block count follows the five characters of "BVFU-": "BVFU-2" gives 2. std::stoul throws if
  // no digit stands there, so this is called only on collections that the manager saved.
  const unsigned count = std::stoul(tag.substr(5));
  size_t at = nl + 1;
  for (unsigned i = 0; i < count; ++i) {
    Block b;
    if (std::sscanf(bytes.c_str() + at, "BLOCK-%8X-%8X-%8X\n", &b.names, &b.size, &b.crc) != 3)
      return false;
    // The header has a fixed length: 6 for "BLOCK-", three times 8 digits, two dashes and the line
    // end make 33.
    at += 33;
    for (unsigned k = 0; k < b.names; ++k) {
      size_t bar = bytes.find('|', at);
      b.nameList.push_back(bytes.substr(at, bar - at));
      at = bar + 1;
    }
    // The data can hold any byte, '|' and line ends included, so its end comes from the size and
    // not from a search.
    b.data = bytes.substr(at, b.size);
    at += b.size;
    blocks.push_back(b);
  }
  // Bytes left after the last counted block make the parse fail, so a wrong count cannot pass
  // unseen.
  return at == bytes.size();
}

TEST_F(FileSecurityManagerTest, EqualDescriptorsAreKeptOnceAndSavedWithZlibsCrc) {
  const std::string bytes = SavedCollection();
  std::string tag;
  std::vector<Block> blocks;
  ASSERT_TRUE(ParseCollection(bytes, tag, blocks));
  EXPECT_EQ(tag, "BVFU-2");
  // ASSERT, because the lines below index both blocks.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].names, 2u);
  EXPECT_EQ(blocks[0].nameList, (std::vector<std::string>{"C:\\A.TXT", "C:\\B.TXT"}));
  EXPECT_EQ(blocks[1].nameList, std::vector<std::string>{"C:\\C.TXT"});
  for (const Block &b : blocks) {
    EXPECT_EQ(b.size, b.data.size());
    // The CRC covers the data alone, not the names or the header. Other tests rely on this when
    // they change a name and keep the CRC.
    EXPECT_EQ(b.crc, crc32(0, reinterpret_cast<const Bytef *>(b.data.data()), b.data.size()));
  }
  EXPECT_NE(blocks[0].data, blocks[1].data);
}

TEST_F(FileSecurityManagerTest, LoadedCollectionWritesBackByNameWithoutRegardToCase) {
  // Called for the file it leaves behind; the bytes are read again below.
  SavedCollection();
  CFileSecurityManager manager;
  ASSERT_EQ(manager.Load(W("set.bvf")), 1);
  const struct {
    const char16_t *key;
    mode_t mode;
  } kCases[] = {{u"c:\\a.txt", 0640}, {u"C:\\b.TXT", 0640}, {u"c:\\C.txt", 0604}};
  for (const auto &c : kCases) {
    // Each round starts from 0777, which no case expects, so the mode seen afterwards can only
    // come from WriteFileSecurity.
    Make("restored", 0777);
    ASSERT_EQ(manager.WriteFileSecurity(W("restored"), c.key), 1);
    EXPECT_EQ(Mode("restored"), c.mode);
  }
  // Saved again, the loaded collection gives the same file.
  ASSERT_EQ(manager.Save(W("again.bvf")), 1);
  // Equal bytes mean that loading kept the order of blocks and names, the case of the names and
  // the descriptor data.
  EXPECT_EQ(ReadBytes(tmp.File("again.bvf")), ReadBytes(tmp.File("set.bvf")));

  // Cleared first, so that the error read below must come from this call and not from an earlier
  // one.
  pf::SetLastError(0);
  EXPECT_EQ(manager.WriteFileSecurity(W("restored"), u"C:\\NEVER.TXT"), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_NOT_FOUND);
}

TEST_F(FileSecurityManagerTest, NamesKeepTheirCharactersInBothTags) {
  Make("x", 0600);
  CFileSecurityManager source;
  // The first accented letter exists in Windows-1252, the Cyrillic one does not, so this name
  // needs the UTF-8 form of the file.
  ASSERT_EQ(Add(source, u"C:\\caf\u00e9\\\u0416.txt", "x"), 1);
  ASSERT_EQ(source.Save(W("utf8.bvf")), 1);
  const std::string saved = ReadBytes(tmp.File("utf8.bvf"));
  // In UTF-8 the two letters take two bytes each, C3 A9 and D0 96; the '|' shows that the name
  // ends where it should.
  EXPECT_NE(saved.find("C:\\caf\xc3\xa9\\\xd0\x96.txt|"), std::string::npos);

  // The same descriptor under the ANSI tag with a Windows-1252 name.
  std::string tag;
  std::vector<Block> blocks;
  ASSERT_TRUE(ParseCollection(saved, tag, blocks));
  // The header takes 33 characters and the closing zero, which fits in 40.
  char line[40];
  std::snprintf(line, sizeof line, "BLOCK-%08X-%08X-%08X\n", 1u, blocks[0].size, blocks[0].crc);
  // Here each accented letter is a single byte, E9 and E0. Size and CRC are taken over from the
  // first file, since neither depends on the name.
  ASSERT_TRUE(WriteBytes(tmp.File("ansi.bvf"),
                         std::string("BVFS-1\n") + line + "C:\\d\xe9j\xe0.txt|" + blocks[0].data));

  CFileSecurityManager manager;
  ASSERT_EQ(manager.Load(W("utf8.bvf")), 1);
  // A second Load adds to what the manager holds: the names of both files are looked up below.
  ASSERT_EQ(manager.Load(W("ansi.bvf")), 1);
  // Only the ASCII letters change case in these keys; the accented and Cyrillic letters stay as
  // they were saved.
  for (const char16_t *key : {u"C:\\CAF\u00e9\\\u0416.TXT", u"c:\\D\u00e9J\u00e0.txt"}) {
    Make("restored", 0777);
    EXPECT_EQ(manager.WriteFileSecurity(W("restored"), key), 1);
    EXPECT_EQ(Mode("restored"), 0600u);
  }
}

TEST_F(FileSecurityManagerTest, DamagedCollectionsAreRefusedWholeAndChangeNoFile) {
  const std::string good = SavedCollection();
  std::string tag;
  std::vector<Block> blocks;
  ASSERT_TRUE(ParseCollection(good, tag, blocks));
  const size_t first = good.find("BLOCK-");
  const size_t second = good.find("BLOCK-", first + 1);
  // Overwrites as many bytes as it is given and never changes the length, so the offsets of
  // everything behind stay valid.
  auto replaced = [&](size_t at, const std::string &with) {
    std::string s = good;
    s.replace(at, with.size(), with);
    return s;
  };
  // Offsets from the start of the second block: 6 is the name count, 15 the size, 23 the second
  // dash, 24 the CRC and 33 the first name. Most cases damage the second block, so the first one
  // is still good when the fault is met.
  const struct {
    const char *name;
    std::string bytes;
  } kCases[] = {
      {"a data byte of the last block changed",
       replaced(good.size() - 1, std::string(1, good.back() ^ 0x01))},
      {"the last block's CRC changed", replaced(second + 24, "00000000")},
      {"cut inside the last block", good.substr(0, good.size() - 3)},
      {"cut inside the names", good.substr(0, second + 36)},
      {"more blocks stated than held", replaced(5, "3")},
      {"a count of 0", "BVFU-0\n"},
      {"an unknown tag", replaced(0, "BVFX-")},
      {"a header without its line end", "BVFU-2"},
      {"a header that is not a number", replaced(5, "x")},
      {"the second '-' missing", replaced(second + 23, "0")},
      {"a name count of 0", replaced(second + 6, "00000000")},
      {"a size of 0", replaced(second + 15, "00000000")},
      {"a size above the limit", replaced(second + 15, "7FFFFFFF")},
      {"no hexadecimal number", replaced(second + 6, "0000000G")},
      {"a name of more than 4,096 bytes",
       good.substr(0, second + 33) + std::string(4097, 'n') + "|" + blocks[1].data},
      {"bytes after the last counted block", good + "BLOCK-"},
      {"a block after the last counted one", good + good.substr(second)},
      {"a name cut by a zero byte",
       [&] {
         std::string s = good;
         const size_t name = s.find("C:\\C.TXT|");
         // Offset 3 is the letter after "C:\". The length stays the same and the CRC does not
         // cover names, so only the zero byte itself can cause the refusal.
         s[name + 3] = '\0';
         return s;
       }()},
      {"a name that is a zero byte",
       [&] {
         std::string s = good;
         const size_t name = s.find("C:\\C.TXT|");
         // "C:\C.TXT" has 8 bytes, so the rest starts at its '|' and the name becomes one zero
         // byte.
         return s.substr(0, name) + std::string(1, '\0') + s.substr(name + 8);
       }()},
      {"data that are no stream records",
       [&] {
         // Size and CRC are made to match this filler, so the refusal has to come from reading the
         // data as records.
         const std::string data(blocks[1].size, 'z');
         char line[40];
         std::snprintf(line, sizeof line, "BLOCK-%08X-%08X-%08lX\n", 1u, blocks[1].size,
                       crc32(0, reinterpret_cast<const Bytef *>(data.data()), data.size()));
         return good.substr(0, second) + line + "C:\\C.TXT|" + data;
       }()},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteBytes(tmp.File("bad.bvf"), c.bytes));
    Make("victim", 0777);
    // A new manager for each case, so that a count of 0 below cannot be left over from another
    // one.
    CFileSecurityManager manager;
    EXPECT_EQ(manager.Load(W("bad.bvf")), 0);
    // Nothing of the file was taken, not even its sound first block.
    EXPECT_EQ(manager.GetInfoCount(), 0u);
    // One key from the first block and one from the second: neither may be found after the
    // refusal.
    for (const char16_t *key : {u"C:\\A.TXT", u"C:\\C.TXT"}) {
      EXPECT_EQ(manager.WriteFileSecurity(W("victim"), key), 0);
    }
    EXPECT_EQ(Mode("victim"), 0777u);
  }
}

TEST_F(FileSecurityManagerTest, EmptyAndUnstorableCollections) {
  Make("x", 0600);
  CFileSecurityManager manager;
  EXPECT_EQ(manager.Save(W("empty.bvf")), 0);
  // A refused Save must not leave an empty file behind either.
  EXPECT_NE(access(tmp.File("empty.bvf").c_str(), F_OK), 0);
  EXPECT_EQ(manager.Load(W("none.bvf")), 0);

  // Names that the file could not keep apart.
  for (const char16_t *key : {u"", u"C:\\a|b"}) {
    // '|' ends a name in the file, so a name holding it would be read back as two; an empty name
    // is refused with the same error.
    pf::SetLastError(0);
    EXPECT_EQ(Add(manager, key, "x"), 0);
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_NAME);
  }
  // The -1 comes from the stat in Add; AddFile is not reached.
  EXPECT_EQ(Add(manager, u"C:\\missing", "missing"), -1);
  EXPECT_EQ(manager.GetInfoCount(), 0u);

  ASSERT_EQ(Add(manager, u"X", "x"), 1);
  manager.Clear();
  EXPECT_EQ(manager.GetInfoCount(), 0u);
  // Clear drops the names together with the descriptors, so the key is unknown again.
  EXPECT_EQ(manager.WriteFileSecurity(W("x"), u"X"), 0);
}

// A file system whose files report success but no security information.
class EmptySecurity : public custrel_test::MemoryFileSystem {
 public:
  EmptySecurity() : MemoryFileSystem(u"nosd:") {}
  // Success with a filled size of 0 is the case under test: the return value alone does not tell
  // the manager that there is nothing to store.
  int read_security(const char16_t *, const _stat64 &, CDynamicMemoryBlock &block) override {
    block.SetFilledSize(0);
    return 1;
  }
};

TEST_F(FileSecurityManagerTest, EmptySecurityInformationIsNotCollected) {
  EmptySecurity &fs = custrel_test::RegisteredFileSystem<EmptySecurity>();
  fs.Clear();
  fs.files[fs.Path(u"f")] = "x";
  Make("x", 0600);
  CFileSecurityManager manager;
  // A real entry comes first, so that the collection can still be saved after the refusal below.
  ASSERT_EQ(Add(manager, u"X", "x"), 1);
  _stat64 st{};
  pf::SetLastError(0);
  EXPECT_EQ(manager.AddFile(u"F", fs.Path(u"f").c_str(), st), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_DATA);
  // What was collected still saves to a file that loads.
  ASSERT_EQ(manager.Save(W("set.bvf")), 1);
  CFileSecurityManager loaded;
  EXPECT_EQ(loaded.Load(W("set.bvf")), 1);
  fs.Clear();
}

}  // namespace
