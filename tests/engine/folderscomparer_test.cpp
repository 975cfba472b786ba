// Folder comparison against diff -rq (names that differ only in case aside, which count as the
// same entry here), and link resolution: shell links written by python3 from the published
// [MS-SHLLINK] layout, and symbolic links of the host.
#include "engine/folderscomparer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/platform/hostpath.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;
using custrel_test::RunCommand;
using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

namespace {

// W takes a host path to the engine's form and Utf8 takes a name back, so results can be compared
// and printed as plain strings.
KString W(const std::string &host) { return KString(pf::FromHostPath(host).c_str()); }
std::string Utf8(const KString &s) { return pf::NameToHost(static_cast<const char16_t *>(s)); }

void Folder(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; }

// Two trees alike: files at the top, a subfolder with a file and an empty subfolder.
void Tree(const std::string &root) {
  Folder(root);
  ASSERT_TRUE(WriteBytes(root + "/one.txt", "first file\n"));
  // The length is given because the data begins with a zero byte; without it the string would be
  // empty.
  ASSERT_TRUE(WriteBytes(root + "/Two.bin", std::string("\0\1\2\3", 4)));
  Folder(root + "/sub");
  ASSERT_TRUE(WriteBytes(root + "/sub/deep.txt", "deep content"));
  // An empty folder below the top level, so that one case can remove something which only a
  // recursive comparison notices.
  Folder(root + "/sub/empty");
  Folder(root + "/other");
}

class FoldersComparerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp.ok()); }
  TextTempFolder tmp{"folderscmp"};
};

TEST_F(FoldersComparerTest, AgreesWithDiffAndTakesCaseOnlyNamesAsEqual) {
  using Change = std::function<void(const std::string &)>;
  // Each change is made to the second tree only. Whatever happens below "sub" leaves the flat
  // result at 1, because without recursion only the entries at the top are compared.
  const struct {
    const char *name;
    Change change;  // applied to the second tree
    bool caseOnly;  // diff cannot judge: the names differ only in case
    int equalFlat;  // the result without recursion
  } kCases[] = {
      {"the same", [](const std::string &) {}, false, 1},
      {"one byte differs", [](const std::string &b) { WriteBytes(b + "/one.txt", "First file\n"); },
       false, 0},
      {"a longer file", [](const std::string &b) { WriteBytes(b + "/one.txt", "first file\n\n"); },
       false, 0},
      {"an extra file", [](const std::string &b) { WriteBytes(b + "/three", ""); }, false, 0},
      {"a file missing", [](const std::string &b) { unlink((b + "/Two.bin").c_str()); }, false, 0},
      {"an empty subfolder missing", [](const std::string &b) { rmdir((b + "/other").c_str()); },
       false, 0},
      {"a deep byte differs",
       [](const std::string &b) { WriteBytes(b + "/sub/deep.txt", "deep Content"); }, false, 1},
      {"a deep folder missing", [](const std::string &b) { rmdir((b + "/sub/empty").c_str()); },
       false, 1},
      {"a file name in other case",
       [](const std::string &b) { rename((b + "/one.txt").c_str(), (b + "/ONE.TXT").c_str()); },
       true, 1},
      {"a folder name in other case",
       [](const std::string &b) { rename((b + "/sub").c_str(), (b + "/SUB").c_str()); }, true, 1},
      {"a deep name in other case",
       [](const std::string &b) {
         rename((b + "/sub/deep.txt").c_str(), (b + "/sub/Deep.Txt").c_str());
       },
       true, 1},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh pair of trees for every case, since the changes are not undone.
    TextTempFolder dir("folderscmp_case");
    ASSERT_TRUE(dir.ok());
    Tree(dir.File("a"));
    Tree(dir.File("b"));
    c.change(dir.File("b"));
    int rc = -1;
    RunCommand("diff -rq '" + dir.File("a") + "' '" + dir.File("b") + "'", &rc);
    // diff answers 0 for equal trees and 1 for different ones; a higher value means that it failed
    // and cannot serve as the reference.
    ASSERT_TRUE(rc == 0 || rc == 1);
    // Where only the case of a name differs, diff's answer is set aside and equality expected;
    // otherwise its exit code decides.
    const int expected = c.caseOnly ? 1 : rc == 0;
    if (c.caseOnly) {
      EXPECT_EQ(rc, 1) << "diff sees the case as a difference";
    }
    CFoldersComparer comparer(W(dir.File("a")), W(dir.File("b")));
    EXPECT_EQ(comparer.Compare(1), expected);
    EXPECT_EQ(comparer.Compare(0), c.equalFlat);
    // The other way round too: an extra file in one tree is a missing file in the other, and both
    // must be noticed.
    CFoldersComparer reverse(W(dir.File("b")), W(dir.File("a")));
    EXPECT_EQ(reverse.Compare(1), expected);
  }
}

TEST_F(FoldersComparerTest, EmptyAndMissingFolders) {
  Folder(tmp.File("e1"));
  Folder(tmp.File("e2"));
  EXPECT_EQ(CFoldersComparer(W(tmp.File("e1")), W(tmp.File("e2"))).Compare(1), 1);
  // A missing folder is not the same as an empty one.
  EXPECT_EQ(CFoldersComparer(W(tmp.File("e1")), W(tmp.File("none"))).Compare(1), 0);
}

// Symbolic links to folders stand among the files; they are not entered.
TEST_F(FoldersComparerTest, LinksToFoldersAreEqualEntries) {
  for (const char *side : {"a", "b"}) {
    Tree(tmp.File(side));
    // The target is relative, so each tree's link leads to the "sub" folder of its own tree.
    ASSERT_EQ(symlink("sub", (tmp.File(side) + "/sub-link").c_str()), 0);
  }
  int rc = -1;
  // diff runs before the looping link is added, while it can still walk both trees.
  RunCommand("diff -rq '" + tmp.File("a") + "' '" + tmp.File("b") + "'", &rc);
  EXPECT_EQ(rc, 0);
  // A link to the folder above, which diff cannot walk.
  for (const char *side : {"a", "b"}) {
    // Seen from "sub", ".." is the root of the tree, so a comparison that entered this link would
    // come back to "sub" without end.
    ASSERT_EQ(symlink("..", (tmp.File(side) + "/sub/up").c_str()), 0);
  }
  EXPECT_EQ(CFoldersComparer(W(tmp.File("a")), W(tmp.File("b"))).Compare(1), 1);
  // A link to a folder against a file of the same name.
  ASSERT_EQ(unlink(tmp.File("b/sub-link").c_str()), 0);
  ASSERT_TRUE(WriteBytes(tmp.File("b/sub-link"), "file"));
  EXPECT_EQ(CFoldersComparer(W(tmp.File("a")), W(tmp.File("b"))).Compare(1), 0);
}

// Names a host folder holds twice, in two cases: each is paired with its own name first.
TEST_F(FoldersComparerTest, NamesInTwoCasesArePairedExactlyFirst) {
  for (const char *side : {"a", "b"}) {
    Folder(tmp.File(side));
    // This needs a host that tells case apart. The two contents have the same length but differ,
    // so pairing "x" with "X" would find different files and give 0.
    ASSERT_TRUE(WriteBytes(tmp.File(side) + "/x", "lower"));
    ASSERT_TRUE(WriteBytes(tmp.File(side) + "/X", "upper"));
  }
  EXPECT_EQ(CFoldersComparer(W(tmp.File("a")), W(tmp.File("b"))).Compare(1), 1);
}

// A host's comparer of its own for one pair of entries.
class NamesOnly : public CFoldersComparer {
 public:
  using CFoldersComparer::CFoldersComparer;

 protected:
  // Calls every pair of entries equal. Finding the pairs is left to the base class, so only the
  // judgement of a pair is replaced.
  int CompareObjects(const char16_t *, const char16_t *, int) override { return 1; }
};

TEST_F(FoldersComparerTest, ASubclassDecidesHowEntriesCompare) {
  Tree(tmp.File("a"));
  Tree(tmp.File("b"));
  ASSERT_TRUE(WriteBytes(tmp.File("b/one.txt"), "something else entirely"));
  // The base class sees the changed contents; the subclass, given the same trees, does not.
  EXPECT_EQ(CFoldersComparer(W(tmp.File("a")), W(tmp.File("b"))).Compare(1), 0);
  EXPECT_EQ(NamesOnly(W(tmp.File("a")), W(tmp.File("b"))).Compare(1), 1);
}

// ---- links ----

// Writes a shell link from the published layout: the header, an optional item id list, and the
// link information with a local base path (ANSI, or Unicode in the longer header) or a network
// share, and a common path suffix.
const char kWriteLink[] = R"(import struct, sys, json
desc = json.loads(sys.argv[2])
flags = 0x02 | 0x80  # HasLinkInfo, IsUnicode
if desc.get('idlist'): flags |= 0x01
if desc.get('nolinkinfo'): flags &= ~0x02
clsid = bytes.fromhex('0114020000000000c000000000000046')
if desc.get('badclsid'): clsid = bytes(16)
out = struct.pack('<I16sIIQQQIIIHHII', 0x4C, clsid, flags, 0x20, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0)
if desc.get('idlist'):
    item = struct.pack('<H', 6) + b'\x1f\x50\x00\x00'
    ids = item + b'\x00\x00'
    out += struct.pack('<H', len(ids)) + ids
def z(text, enc):
    return text.encode(enc) + (b'\x00\x00' if enc == 'utf-16-le' else b'\x00')
suffix = desc.get('suffix', '')
unicode = desc.get('unicode', False)
header = 0x24 if unicode else 0x1C
body = b''
volume = struct.pack('<IIII', 0x11, 3, 0x1234, 0x10) + b'\x00'
if 'net' in desc:
    info_flags = 2
    netname = z(desc['net'], 'cp1252')
    cnrl = struct.pack('<IIIII', 0x14 + len(netname), 0, 0x14, 0, 0x00020000) + netname
    net_off = header
    body += cnrl
    base_off = 0
    vol_off = 0
else:
    info_flags = 1
    vol_off = header
    body += volume
    base_off = header + len(body)
    body += z(desc['base'], 'cp1252')
    net_off = 0
suffix_off = header + len(body)
body += z(suffix, 'cp1252')
extra = b''
if unicode:
    base_u = header + len(body)
    body += z(desc.get('base', ''), 'utf-16-le')
    suffix_u = header + len(body)
    body += z(suffix, 'utf-16-le')
    extra = struct.pack('<II', base_u, suffix_u)
size = header + len(body)
info = struct.pack('<IIIIIII', size, header, info_flags, vol_off, base_off, net_off, suffix_off) + extra + body
if desc.get('bigoffset'):
    info = info[:16] + struct.pack('<I', size + 40) + info[20:]
if not desc.get('nolinkinfo'):
    out += info
out += struct.pack('<I', 0)  # no extra data blocks
if 'cut' in desc: out = out[:desc['cut']]
open(sys.argv[1], 'wb').write(out)
)";

class SoftLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    Folder(tmp.File("target dir"));
    // The UTF-8 bytes of a name with two accented letters, both of which Windows-1252 has too, so
    // the same folder can be named in an ANSI and in a Unicode link.
    Folder(tmp.File("d\xc3\xa9j\xc3\xa0"));
    ASSERT_TRUE(WriteBytes(tmp.File("target dir/file.txt"), "x"));
  }
  // The link's path after python3 wrote it from the description (JSON).
  KString ShellLink(const std::string &name, const std::string &json) {
    // The script gets the output path and the JSON description as its two arguments. A failure is
    // reported with the description, since all cases share one script.
    int rc = -1;
    RunPythonScript(tmp, kWriteLink, {tmp.File(name), json}, &rc);
    EXPECT_EQ(rc, 0) << json;
    return W(tmp.File(name));
  }
  // The path of a file in the test folder as the engine writes it, which is the form expected in
  // results.
  std::string Win(const std::string &name) const { return Utf8(W(tmp.File(name))); }
  // A JSON text of a Windows path (its '\' doubled).
  static std::string J(std::string s) {
    // Inserts a second '\' before each one and steps over both; a step of 1 would find the same
    // pair again and never end. "C:\a" becomes "C:\\a".
    for (size_t at = 0; (at = s.find('\\', at)) != std::string::npos; at += 2) s.insert(at, "\\");
    return "\"" + s + "\"";
  }

  TextTempFolder tmp{"softlink"};
};

TEST_F(SoftLinkTest, ShellLinksResolveToTheirTarget) {
  const std::string dir = Win("target dir");
  const std::string accents = Win("d\xc3\xa9j\xc3\xa0");
  // An existing folder is answered with a closing '\', a file without one. A target that is gone
  // still gives the path stored in the link. An empty text is expected where the link cannot be
  // used. The header has 76 bytes, so a cut at 40 falls inside it, and a cut at 100 leaves 24 of
  // the first 28 bytes of the link information.
  const struct {
    const char *name;
    std::string json;
    std::string target;
  } kCases[] = {
      {"a folder", "{\"base\": " + J(dir) + "}", dir + "\\"},
      {"a file", "{\"base\": " + J(dir + "\\file.txt") + "}", dir + "\\file.txt"},
      {"after an item id list", "{\"idlist\": true, \"base\": " + J(dir) + "}", dir + "\\"},
      {"base and suffix", "{\"base\": " + J(dir + "\\") + ", \"suffix\": \"file.txt\"}",
       dir + "\\file.txt"},
      {"an ANSI base path", "{\"base\": " + J(accents) + "}", accents + "\\"},
      {"a Unicode base path", "{\"unicode\": true, \"base\": " + J(accents) + "}", accents + "\\"},
      {"a target that is gone", "{\"base\": \"C:\\\\gone\\\\away.txt\"}", "C:\\gone\\away.txt"},
      {"a network share", "{\"net\": \"\\\\\\\\SERVER\\\\SHARE\", \"suffix\": \"docs\\\\a.txt\"}",
       "\\\\SERVER\\SHARE\\docs\\a.txt"},
      {"no link information", "{\"nolinkinfo\": true, \"base\": " + J(dir) + "}", ""},
      {"another class", "{\"badclsid\": true, \"base\": " + J(dir) + "}", ""},
      {"cut in the header", "{\"base\": " + J(dir) + ", \"cut\": 40}", ""},
      {"cut in the link information", "{\"base\": " + J(dir) + ", \"cut\": 100}", ""},
      {"an offset beyond the link information", "{\"base\": " + J(dir) + ", \"bigoffset\": true}",
       ""},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case writes the same "link.lnk", so a refused link must give an empty text even though
    // an earlier one at this path was good.
    CSoftLinkFile link(ShellLink("link.lnk", c.json));
    EXPECT_EQ(Utf8(link.GetSourceFileName()), c.target);
  }
  EXPECT_EQ(Utf8(CSoftLinkFile(W(tmp.File("missing.lnk"))).GetSourceFileName()), "");
  // A file of one byte that is no link at all gives an empty text, just like a missing one.
  EXPECT_EQ(Utf8(CSoftLinkFile(W(tmp.File("target dir/file.txt"))).GetSourceFileName()), "");
}

TEST_F(SoftLinkTest, SymbolicLinksAreAnsweredAsLinks) {
  ASSERT_EQ(symlink(tmp.File("target dir").c_str(), tmp.File("to-dir").c_str()), 0);
  // A relative target, which must be resolved against the folder of the link and not the current
  // folder.
  ASSERT_EQ(symlink("target dir/file.txt", tmp.File("to-file").c_str()), 0);
  ASSERT_EQ(symlink(tmp.File("nowhere").c_str(), tmp.File("dangling").c_str()), 0);
  // These links have no ".lnk" extension; being symbolic links is enough. As with shell links, a
  // folder gets a closing '\'.
  EXPECT_EQ(Utf8(CSoftLinkFile(W(tmp.File("to-dir"))).GetSourceFileName()),
            Win("target dir") + "\\");
  EXPECT_EQ(Utf8(CSoftLinkFile(W(tmp.File("to-file"))).GetSourceFileName()),
            Win("target dir/file.txt"));
  // Unlike a shell link, whose stored path is given even when its target is gone, a symbolic link
  // without a target gives an empty text.
  EXPECT_EQ(Utf8(CSoftLinkFile(W(tmp.File("dangling"))).GetSourceFileName()), "");
}

}  // namespace
