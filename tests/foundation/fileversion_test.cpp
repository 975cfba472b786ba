// Version resources of PE images built by the MinGW resource compiler and linker: the values
// read must be those the resource script gave, and damaged images must fail cleanly.
#include "foundation/fileversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fileversion_internal.h"
#include "foundation/platform/lasterror.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;

namespace {

// Widens each byte to one UTF-16 unit without decoding, so the result is right for ASCII only.
std::u16string U16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

bool HaveTool(const char *name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The 32-bit linker is not required here: only ValuesAsTheScriptGaveThem uses it, and that test
// skips just its PE32 pass when the tool is absent.
bool HaveTools() {
  return HaveTool("x86_64-w64-mingw32-windres") && HaveTool("x86_64-w64-mingw32-ld") &&
         HaveTool("cpp");
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so in a helper
// function it would leave the helper and the test would go on.
#define REQUIRE_TOOLS()                                                                    \
  if (!HaveTools()) {                                                                      \
    GTEST_SKIP() << "x86_64-w64-mingw32-windres, x86_64-w64-mingw32-ld or cpp is missing " \
                    "(Debian packages binutils-mingw-w64-x86-64 and cpp)";                 \
  }

// The FILEVERSION numbers and the FileVersion text are separate arguments because the image stores
// them apart, in the fixed information and in the string table. The block name 040904B0 is the hex
// form of the Translation pair: language 0x409 and code page 1200, which is 0x4B0.
std::string VersionScript(const std::string &fileVersion, const std::string &text) {
  return "1 VERSIONINFO\n"
         "FILEVERSION " +
         fileVersion +
         "\n"
         "PRODUCTVERSION 7,8,9,10\n"
         "FILEFLAGSMASK 0x3f\n"
         "FILEFLAGS 0x2\n"
         "FILEOS 0x40004\n"
         "FILETYPE 0x2\n"
         "FILESUBTYPE 0\n"
         "BEGIN\n"
         "  BLOCK \"StringFileInfo\"\n"
         "  BEGIN\n"
         "    BLOCK \"040904B0\"\n"
         "    BEGIN\n"
         "      VALUE \"CompanyName\", \"Custrel Test\"\n"
         "      VALUE \"FileVersion\", \"" +
         text +
         "\"\n"
         "      VALUE \"ProductName\", \"Version Sample\"\n"
         "    END\n"
         "  END\n"
         "  BLOCK \"VarFileInfo\"\n"
         "  BEGIN\n"
         "    VALUE \"Translation\", 0x409, 1200\n"
         "  END\n"
         "END\n";
}

// Compiles a resource script and links it into a library image; "" when a tool fails.
std::string BuildImage(const custrel_test::TextTempFolder &tmp, const std::string &name,
                       const std::string &script, bool pe32 = false) {
  const std::string rc = tmp.File(name + ".rc");
  const std::string obj = tmp.File(name + ".o");
  const std::string image = tmp.File(name + ".dll");
  if (!custrel_test::WriteBytes(rc, script)) return "";
  // With pe32 the object format and the linker have to change together. The image holds no code,
  // hence the entry address 0, and && keeps the linker from running after a failed compile.
  const std::string command = std::string("x86_64-w64-mingw32-windres --preprocessor=cpp ") +
                              (pe32 ? "-F pe-i386 " : "") + "-O coff -i '" + rc + "' -o '" + obj +
                              "' && " + (pe32 ? "i686-w64-mingw32-ld" : "x86_64-w64-mingw32-ld") +
                              " --dll -e 0 -o '" + image + "' '" + obj + "'";
  return std::system(command.c_str()) == 0 ? image : "";
}

// Queries the root path, whose value is the fixed information. A value of another length counts as
// a failure, so callers may read every field. The pointer leads into the block of the CFileVersion
// and must not be used after another Load.
const VS_FIXEDFILEINFO *Fixed(CFileVersion &version) {
  void *value = nullptr;
  UINT length = 0;
  if (!version.GetValue(u"\\", &value, &length) || length != sizeof(VS_FIXEDFILEINFO)) {
    return nullptr;
  }
  return static_cast<const VS_FIXEDFILEINFO *>(value);
}

std::u16string Text(CFileVersion &version, const char16_t *path) {
  void *value = nullptr;
  UINT length = 0;
  if (!version.GetValue(path, &value, &length)) return u"(none)";
  const char16_t *text = static_cast<const char16_t *>(value);
  std::u16string out(text, length);
  if (!out.empty() && out.back() == 0) {
    out.pop_back();
  } else {
    out += u"(unterminated)";
  }
  return out;
}

TEST(FileVersion, ValuesAsTheScriptGaveThem) {
  REQUIRE_TOOLS();
  custrel_test::TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  const bool have32 = HaveTool("i686-w64-mingw32-ld");
  for (bool pe32 : {false, true}) {
    if (pe32 && !have32) {
      std::printf("i686-w64-mingw32-ld is missing: 32-bit image not checked\n");
      continue;
    }
    SCOPED_TRACE(pe32 ? "PE32" : "PE32+");
    const std::string image = BuildImage(tmp, pe32 ? "v32" : "v64",
                                         VersionScript("3,12,513,65535", "3.12.513.65535"), pe32);
    ASSERT_NE(image, "");
    CFileVersion version;
    ASSERT_EQ(version.Load(U16(image).c_str()), 1);
    const VS_FIXEDFILEINFO *fixed = Fixed(version);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each DWORD packs two of the four numbers, the earlier one in the high half: 3,12 becomes
    // 0x0003000C. The 65535 fills its half completely, so a cut or sign-extended value would show.
    EXPECT_EQ(fixed->dwFileVersionMS, (3u << 16) | 12u);
    EXPECT_EQ(fixed->dwFileVersionLS, (513u << 16) | 65535u);
    EXPECT_EQ(fixed->dwProductVersionMS, (7u << 16) | 8u);
    EXPECT_EQ(fixed->dwProductVersionLS, (9u << 16) | 10u);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0x2u);
    EXPECT_EQ(fixed->dwFileOS, 0x40004u);
    EXPECT_EQ(fixed->dwFileType, 0x2u);

    EXPECT_EQ(Text(version, u"\\StringFileInfo\\040904B0\\FileVersion"), u"3.12.513.65535");
    // Path parts have to match their keys without regard to case.
    EXPECT_EQ(Text(version, u"\\stringfileinfo\\040904b0\\PRODUCTNAME"), u"Version Sample");
    EXPECT_EQ(Text(version, u"\\StringFileInfo\\040904B0\\CompanyName"), u"Custrel Test");
    EXPECT_EQ(Text(version, u"\\StringFileInfo\\040904B0\\Comments"), u"(none)");
    EXPECT_EQ(Text(version, u"\\StringFileInfo\\04070000\\FileVersion"), u"(none)");
    void *value = nullptr;
    UINT length = 0;
    ASSERT_EQ(version.GetValue(u"\\VarFileInfo\\Translation", &value, &length), 1);
    ASSERT_EQ(length, 4u);
    // The value is copied out, so its alignment does not matter. The language word comes first in
    // memory and is therefore the low half of the little-endian DWORD.
    DWORD pair;
    std::memcpy(&pair, value, sizeof(pair));
    EXPECT_EQ(pair, 0x04B00409u);  // language 0x409, code page 1200
  }
}

TEST(FileVersion, CompareAndReload) {
  REQUIRE_TOOLS();
  custrel_test::TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string v2150 = BuildImage(tmp, "a", VersionScript("2,1,5,0", "2.1.5.0"));
  const std::string v2170 = BuildImage(tmp, "b", VersionScript("2,1,7,0", "2.1.7.0"));
  const std::string v21 = BuildImage(tmp, "c", VersionScript("2,1", "2.1"));
  const std::string v210 = BuildImage(tmp, "d", VersionScript("2,10", "2.10"));
  // The first number has its top bit set: taken as signed it would rank below 2, and the cases
  // expect it above.
  const std::string v900 = BuildImage(tmp, "e", VersionScript("65535,0,0,0", "65535.0"));
  // A valid image with a resource but no version. It ranks below a file that has one, as the text
  // file does; a missing file ranks even below the text file.
  const std::string plainImage = BuildImage(tmp, "f", "7 RCDATA { 1, 2, 3 }\n");
  const std::string text = tmp.File("readme.txt");
  ASSERT_TRUE(custrel_test::WriteBytes(text, "not an image\n"));
  for (const std::string *p : {&v2150, &v2170, &v21, &v210, &v900, &plainImage}) {
    ASSERT_NE(*p, "");
  }
  const std::string missing = tmp.File("missing.dll");
  struct Case {
    const std::string &a;
    const std::string &b;
    int expected;
  } cases[] = {
      {v2150, v2170, 0}, {v2170, v2150, 0}, {v21, v210, -1},       {v210, v21, 1},
      {v900, v210, 1},   {v21, v900, -1},   {plainImage, v21, -1}, {v21, plainImage, 1},
      {text, v21, -1},   {v21, missing, 1}, {missing, text, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(CFileVersion::CompareFileVersions(U16(c.a).c_str(), U16(c.b).c_str()), c.expected);
  }

  // Loading another file replaces the block; a failed load leaves none.
  CFileVersion version;
  ASSERT_EQ(version.Load(U16(v2150).c_str()), 1);
  ASSERT_EQ(version.Load(U16(v210).c_str()), 1);
  EXPECT_EQ(Text(version, u"\\StringFileInfo\\040904B0\\FileVersion"), u"2.10");
  // The object still holds the block of 2.10 here; the failed load has to drop it, so the root
  // query that follows must find nothing.
  EXPECT_EQ(version.Load(U16(plainImage).c_str()), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_RESOURCE_TYPE_NOT_FOUND);
  void *value = nullptr;
  UINT length = 0;
  EXPECT_EQ(version.GetValue(u"\\", &value, &length), 0);
  EXPECT_EQ(version.Load(U16(text).c_str()), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(version.Load(U16(missing).c_str()), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILE_NOT_FOUND);
}

// Offsets of one built image, found by walking its headers and its resource tree.
struct Layout {
  size_t peHeader = 0;
  size_t optional = 0;
  size_t resourceDirectoryEntry = 0;  // address and size of the resource directory
  size_t rsrcSection = 0;             // its section table entry
  size_t root = 0;                    // the resource tree in the file
  size_t nameDirectory = 0;
  size_t languageDirectory = 0;
  size_t dataEntry = 0;
  // Start of the root node, whose first field is its 16-bit length.
  size_t block = 0;
  size_t blockEnd = 0;
};

// Copies the bytes as they lie, so the host must be little-endian; unaligned offsets are fine.
// Callers mask or cast the result to get a 16-bit field.
DWORD Le32(const std::string &b, size_t at) {
  DWORD v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void Put32(std::string &b, size_t at, DWORD v) { std::memcpy(b.data() + at, &v, 4); }
void Put16(std::string &b, size_t at, WORD v) { std::memcpy(b.data() + at, &v, 2); }

// Returns the offset of a version node, found by its key. Three 16-bit words (length, value
// length, type) precede the key, hence the 6 bytes back. The terminator is part of the search, so
// a longer key with the same beginning does not match. The first hit wins.
size_t FindKey(const std::string &b, const std::u16string &key) {
  std::string bytes = custrel_test::Utf16LeBytes(key);
  bytes.append(2, '\0');
  size_t at = b.find(bytes);
  return at == std::string::npos ? at : at - 6;
}

// Follows the first entry at each level of the tree, which is enough for an image with a single
// version resource. It checks no bounds, so it is run on the undamaged bytes and its offsets are
// then applied to copies.
Layout Walk(const std::string &b) {
  Layout l;
  l.peHeader = Le32(b, 0x3C);
  l.optional = l.peHeader + 24;
  const WORD sections = static_cast<WORD>(Le32(b, l.peHeader + 6));
  const WORD optionalSize = static_cast<WORD>(Le32(b, l.peHeader + 20));
  const bool plus = (Le32(b, l.optional) & 0xFFFF) == 0x20B;
  // A directory entry takes 8 bytes and the resource entry has index 2, hence the 16. The table
  // starts at 112 in PE32+ and at 96 in PE32.
  l.resourceDirectoryEntry = l.optional + (plus ? 112 : 96) + 16;
  const DWORD rsrc = Le32(b, l.resourceDirectoryEntry);
  for (WORD i = 0; i < sections; ++i) {
    const size_t s = l.optional + optionalSize + 40 * i;
    if (b.compare(s, 5, ".rsrc") == 0) {
      l.rsrcSection = s;
      // Turns the directory's virtual address into a file offset: its distance from the section's
      // virtual address (at 12) is added to the section's position in the file (at 20).
      l.root = Le32(b, s + 20) + (rsrc - Le32(b, s + 12));
    }
  }
  // A directory has a 16-byte header, so its first entry keeps its id at 16 and its target at 20,
  // counted from the root. The top bit marks a subdirectory and is masked off; the language entry
  // leads to data and has no such bit.
  l.nameDirectory = l.root + (Le32(b, l.root + 20) & 0x7FFFFFFF);
  l.languageDirectory = l.root + (Le32(b, l.nameDirectory + 20) & 0x7FFFFFFF);
  l.dataEntry = l.root + Le32(b, l.languageDirectory + 20);
  l.block = FindKey(b, u"VS_VERSION_INFO");
  l.blockEnd = l.block + (Le32(b, l.block) & 0xFFFF);
  return l;
}

TEST(FileVersion, DamagedImages) {
  REQUIRE_TOOLS();
  custrel_test::TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string image = BuildImage(tmp, "good", VersionScript("1,2,3,4", "1.2.3.4"));
  ASSERT_NE(image, "");
  const std::string good = custrel_test::ReadBytes(image);
  const Layout l = Walk(good);
  ASSERT_NE(l.block, std::string::npos);
  ASSERT_NE(l.rsrcSection, 0u);
  ASSERT_EQ(Le32(good, l.dataEntry + 4) & 0xFFFF, l.blockEnd - l.block);  // the walk is right
  const std::string damaged = tmp.File("damaged.dll");
  const std::u16string damagedPath = U16(damaged);
  const DWORD bad = pf::ERROR_BAD_EXE_FORMAT;

  // One case is one overwritten field. The value 0x80000000 means a subdirectory at offset 0, the
  // root itself: the search for the name then sees the root's type entry and finds no match. A
  // block length of 20 is too short because the root node's header takes 6 bytes and its key with
  // terminator 32.
  struct Case {
    const char *what;
    size_t at;
    DWORD value;
    int width;  // 4, 2 or 1 bytes
    // 0 means that the load succeeds and leaves the last error as it was.
    DWORD error;
  } cases[] = {
      {"no MZ", 0, 'X', 1, bad},
      {"PE header past the end", 0x3C, DWORD(good.size() - 10), 4, bad},
      {"PE header offset far out", 0x3C, 0xFFFFFFF0, 4, bad},
      {"PE signature", l.peHeader + 1, 'X', 1, bad},
      {"optional header magic", l.optional, 0x999, 2, bad},
      {"optional header too short", l.peHeader + 20, 4, 2, bad},
      {"no sections", l.peHeader + 6, 0, 2, bad},
      {"too many sections", l.peHeader + 6, 0xFFFF, 2, bad},
      {"resource directory in no section", l.resourceDirectoryEntry, 0x7FFF0000, 4, bad},
      {"no resource directory", l.resourceDirectoryEntry, 0, 4, pf::ERROR_RESOURCE_DATA_NOT_FOUND},
      {"resource section past the file", l.rsrcSection + 20, 0x7FFFFFF0, 4, bad},
      {"resource section raw size huge", l.rsrcSection + 16, 0xFFFFFFFF, 4, 0},
      {"type entries beyond the directory", l.root + 14, 0xFFFF, 2, bad},
      {"no version type", l.root + 16, 17, 4, pf::ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"type entry loops to the root", l.root + 20, 0x80000000, 4,
       pf::ERROR_RESOURCE_NAME_NOT_FOUND},
      {"name entry loops to itself", l.nameDirectory + 20,
       DWORD(0x80000000 | (l.nameDirectory - l.root)), 4, bad},
      {"language entry is a directory", l.languageDirectory + 20, 0x80000000, 4, bad},
      {"data entry outside the tree", l.languageDirectory + 20, 0x7FFFFFF0, 4, bad},
      {"data address in no section", l.dataEntry, 0x7FFFFFF0, 4, bad},
      {"data size beyond the section", l.dataEntry + 4, 0x10000, 4, bad},
      {"data size below a node", l.dataEntry + 4, 4, 4, pf::ERROR_INVALID_DATA},
      {"block length beyond the data", l.block, 0xFFFF, 2, pf::ERROR_INVALID_DATA},
      {"block length below its key", l.block, 20, 2, pf::ERROR_INVALID_DATA},
      {"root key", l.block + 6, 'X', 1, pf::ERROR_INVALID_DATA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    if (c.width == 4) {
      Put32(bytes, c.at, c.value);
    } else if (c.width == 2) {
      Put16(bytes, c.at, static_cast<WORD>(c.value));
    } else {
      bytes[c.at] = static_cast<char>(c.value);
    }
    ASSERT_TRUE(custrel_test::WriteBytes(damaged, bytes));
    CFileVersion version;
    pf::SetLastError(0);
    EXPECT_EQ(version.Load(damagedPath.c_str()), c.error == 0 ? 1 : 0);
    EXPECT_EQ(pf::GetLastError(), c.error);
  }

  // Cut anywhere before the end of the version block, the image fails; from there on it reads.
  for (size_t cut = 0; cut <= l.blockEnd; ++cut) {
    // The final pass cuts exactly at blockEnd and has to load, which proves that nothing behind
    // the block is needed.
    ASSERT_TRUE(custrel_test::WriteBytes(damaged, good.substr(0, cut)));
    CFileVersion version;
    ASSERT_EQ(version.Load(damagedPath.c_str()), cut == l.blockEnd ? 1 : 0) << "cut at " << cut;
  }
}

// Here the damage sits inside the version block: Load still succeeds and only the queries show it.
// StringFileInfo stands ahead of its sibling VarFileInfo, so a broken length in the first also
// hides the Translation value in the second.
TEST(FileVersion, DamagedBlocks) {
  REQUIRE_TOOLS();
  custrel_test::TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string image = BuildImage(tmp, "good", VersionScript("1,2,3,4", "1.2.3.4"));
  ASSERT_NE(image, "");
  const std::string good = custrel_test::ReadBytes(image);
  const Layout l = Walk(good);
  const size_t strings = FindKey(good, u"StringFileInfo");
  const size_t fileVersion = FindKey(good, u"FileVersion");
  ASSERT_NE(strings, std::string::npos);
  ASSERT_NE(fileVersion, std::string::npos);
  const std::string damaged = tmp.File("damaged.dll");
  const std::u16string damagedPath = U16(damaged);

  struct Case {
    const char *what;
    size_t at;
    WORD value;
    const char16_t *fileVersionText;
    bool translation;
  } cases[] = {
      // A node of length 0 ends the walk among its siblings: nothing behind it is found.
      {"string node of length 0", strings, 0, u"(none)", false},
      {"string node past its parent", strings, 0xFFF0, u"(none)", false},
      {"key without terminator", strings, 10, u"(none)", false},
      // A text length beyond its node is cut to the node (here: to its terminator).
      {"text longer than its node", fileVersion + 2, 0x7FFF, u"1.2.3.4", true},
      {"value of the fixed information cut", l.block + 2, 0x7FF0, u"(none)", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good;
    // Offset 0 of a node is its length, offset 2 its value length. A node length of 10 leaves 4
    // bytes after the header, room for two characters of the key and no terminator.
    Put16(bytes, c.at, c.value);
    ASSERT_TRUE(custrel_test::WriteBytes(damaged, bytes));
    CFileVersion version;
    ASSERT_EQ(version.Load(damagedPath.c_str()), 1);
    std::u16string text = Text(version, u"\\StringFileInfo\\040904B0\\FileVersion");
    // Only the beginning is compared, so a marker or more characters behind the expected text do
    // not fail the case.
    EXPECT_EQ(text.substr(0, std::u16string(c.fileVersionText).size()), c.fileVersionText);
    void *value = nullptr;
    UINT length = 0;
    EXPECT_EQ(version.GetValue(u"\\VarFileInfo\\Translation", &value, &length),
              c.translation ? 1 : 0);
  }

  // A buffer shorter than the block takes its first bytes; the block stays consistent.
  const DWORD size = pf::GetFileVersionInfoSizeW(U16(image).c_str(), nullptr);
  ASSERT_EQ(size, l.blockEnd - l.block);
  // The fixed information ends 92 bytes into the block (header 6, key 32, padding 2, value 52) and
  // has to survive the cut; Translation stands at the end and is lost.
  const DWORD half = size / 2;
  // Allocated at exactly the size passed, so that the address sanitizer notices an access past it.
  std::unique_ptr<BYTE[]> data(new BYTE[half]);
  ASSERT_TRUE(pf::GetFileVersionInfoW(U16(image).c_str(), 0, half, data.get()));
  void *value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(pf::VerQueryValueW(data.get(), u"\\", &value, &length));
  EXPECT_EQ(static_cast<const VS_FIXEDFILEINFO *>(value)->dwFileVersionLS, (3u << 16) | 4u);
  EXPECT_FALSE(pf::VerQueryValueW(data.get(), u"\\VarFileInfo\\Translation", &value, &length));
  // The result is left open, as the string may lie on either side of the cut; the call only has to
  // stay within the buffer.
  pf::VerQueryValueW(data.get(), u"\\StringFileInfo\\040904B0\\ProductName", &value, &length);
}

// Random damage anywhere in the headers, the tree and the block: every load and query ends
// with a result, and (under the address sanitizer) nothing is read outside the data.
TEST(FileVersion, RandomDamage) {
  REQUIRE_TOOLS();
  custrel_test::TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string image = BuildImage(tmp, "good", VersionScript("1,2,3,4", "1.2.3.4"));
  ASSERT_NE(image, "");
  const std::string good = custrel_test::ReadBytes(image);
  const Layout l = Walk(good);
  const std::string damaged = tmp.File("damaged.dll");
  const std::u16string damagedPath = U16(damaged);
  const std::vector<size_t> regions = {0, l.peHeader, l.root, l.block};
  // The fixed seed gives the same sequence in every run, so a failure can be repeated. The low 8
  // bits are dropped because in such a generator they repeat after short cycles.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  int loaded = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string bytes = good;
    const int changes = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < changes; ++i) {
      const size_t base = regions[next() % regions.size()];
      // The damage falls up to 511 bytes past the starting point but is held back to the last byte
      // of the block, since the bytes behind it do not affect a load.
      const size_t at = std::min(base + next() % 512, l.blockEnd - 1);
      bytes[at] = static_cast<char>(next() % 4 == 0 ? 0xFF : next());
    }
    ASSERT_TRUE(custrel_test::WriteBytes(damaged, bytes));
    CFileVersion version;
    if (!version.Load(damagedPath.c_str())) continue;
    ++loaded;
    for (const char16_t *path :
         {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904B0\\ProductName"}) {
      void *value = nullptr;
      UINT length = 0;
      // String lengths count UTF-16 units, the other lengths bytes. The character after the
      // backslash tells the two apart; for the root path it is the terminator.
      if (version.GetValue(path, &value, &length)) {
        // The value lies within the block: touching each of its bytes is safe.
        const size_t bytesOfValue = path[1] == u'S' ? 2 * size_t{length} : length;
        unsigned sum = 0;
        for (size_t i = 0; i < bytesOfValue; ++i) sum += static_cast<const BYTE *>(value)[i];
        (void)sum;
      }
    }
  }
  EXPECT_GT(loaded, 0);  // some damage leaves the version block readable
}

}  // namespace
