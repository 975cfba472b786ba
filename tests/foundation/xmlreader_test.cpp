/*
 * Feeds CXMLReader blocks and files and checks the resulting tree of items with their names, texts
 * and attributes. Some tests write that tree in a canonical text form and compare it with what
 * python3's ElementTree prints for the same bytes; the others state the expected strings and
 * counts directly. Load yields 1 for an accepted document and 0 for a refused one, and what was
 * read before a refusal stays in the tree. The reader is lenient: elements left open at the end of
 * the input are accepted, and names match in any case.
 */
#include "foundation/xmlreader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "support/text_tools.h"

namespace {

// Makes a plain string, so that comparisons go by content and a failure prints both sides.
std::u16string U(const KString &s) { return std::u16string(static_cast<const char16_t *>(s)); }

// A block holding the bytes and the terminating zero the reader expects.
CDynamicMemoryBlock Block(const std::string &bytes) {
  CDynamicMemoryBlock block;
  block.Append(bytes.data(), static_cast<DWORD>(bytes.size()));
  const BYTE zero = 0;
  // The zero is part of the filled size: an empty string gives a block of one byte, which Load
  // accepts, unlike a block with nothing in it.
  block.Append(&zero, 1);
  return block;
}

// The block is a temporary that is gone when Load returns, so tests that look at the tree
// afterwards rely on items that do not point into it.
int LoadText(CXMLReader &reader, const std::string &bytes) { return reader.Load(Block(bytes)); }

// The python script writes UTF-8, so the reader's UTF-16 names and texts are converted before the
// two sides are compared.
std::string Utf8(const std::u16string &s) {
  return custrel::Utf16ToUtf8(s, custrel::LoneSurrogates::kKeep);
}

// ---------------------------------------------------------------------------------------------
// Comparison with python3's ElementTree: both sides write the tree in one canonical form (local
// names without namespace prefix, namespace declarations left out, texts of leaf elements).

const char kEtreeScript[] = R"PY(
import sys, xml.etree.ElementTree as ET
def local(n): return n.rsplit('}', 1)[-1]
def esc(s): return s.replace('\\', '\\\\').replace('\n', '\\n').replace('\r', '\\r').replace('\t', '\\t')
out = []
def walk(e, d):
    out.append('%d %s' % (d, local(e.tag)))
    for k, v in e.attrib.items():
        out.append('  @%s=%s' % (local(k), esc(v)))
    if len(e) == 0:
        out.append('  text=%s' % esc(e.text or ''))
    for c in e:
        walk(c, d + 1)
walk(ET.parse(sys.stdin.buffer).getroot(), 1)
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)PY";

// Must stay in step with esc() in the script. A line break within a text would otherwise split its
// entry into two lines. One pass over the characters has the same effect as the script's replacing
// backslashes first: an added backslash is not doubled.
std::string Escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// The reader keeps the prefix as written, while ElementTree replaces it by the namespace in
// braces. Cutting both gives the same name: sp:Web here and {urn:x}Web there both become Web.
std::string Local(const std::string &name) {
  const size_t colon = name.rfind(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Writes an item before its children, in document order, with the depth in front, just as walk()
// does in the script. A change to one format needs the same change in the other.
void Canonical(const CXMLReader::CItem *item, int depth, std::string &out) {
  out += std::to_string(depth) + " " + Local(Utf8(U(item->GetName()))) + "\n";
  const KStringArray &names = item->GetAddonNames();
  const KStringArray &values = item->GetAddonValues();
  // Names and values are parallel arrays: entry i of one belongs to entry i of the other.
  for (int i = 0; i < names.GetSize(); ++i) {
    const std::string name = Utf8(U(names.GetAt(i)));
    // The reader lists namespace declarations as ordinary attributes, whereas ElementTree does not
    // report them among the attributes.
    if (name == "xmlns" || name.rfind("xmlns:", 0) == 0) continue;
    out += "  @" + Local(name) + "=" + Escape(Utf8(U(values.GetAt(i)))) + "\n";
  }
  // Texts are compared for leaves only, because the reader drops the text of an element that has
  // children.
  if (item->GetChildren().GetCount() == 0)
    out += "  text=" + Escape(Utf8(U(item->GetData()))) + "\n";
  for (auto *node = item->GetChildren().GetHeadNode(); node != nullptr; node = node->next) {
    Canonical(node->item, depth + 1, out);
  }
}

// Loads the document from a file (through the reader's own file path) and compares the tree with
// what ElementTree makes of the same bytes.
void ExpectSameAsElementTree(const std::string &document) {
  custrel_test::TextTempFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string docPath = folder.File("doc.xml");
  const std::string scriptPath = folder.File("canon.py");
  ASSERT_TRUE(custrel_test::WriteBytes(docPath, document));
  ASSERT_TRUE(custrel_test::WriteBytes(scriptPath, kEtreeScript));
  // A run that never sets the code counts as failed.
  int rc = -1;
  // The document goes to the script through standard input as raw bytes, so ElementTree works out
  // the encoding from the declaration by itself.
  const std::string expected =
      custrel_test::RunWithInput("python3 '" + scriptPath + "'", docPath, &rc);
  ASSERT_EQ(rc, 0) << "ElementTree rejected the document";

  CXMLReader reader;
  // Widens the path byte by byte, which is right for ASCII paths only.
  const std::u16string path(docPath.begin(), docPath.end());
  ASSERT_EQ(reader.Load(path.c_str()), 1);
  CXMLReader::CItem *root = reader.GetRootItem();
  // The root item is a container above the document element. A declaration is stored on that
  // container and adds no child, so exactly one child is expected.
  ASSERT_EQ(root->GetChildren().GetCount(), 1u);
  std::string ours;
  Canonical(root->GetChildren().GetHeadNode()->item, 1, ours);
  EXPECT_EQ(ours, expected);
}

// An S3 ListBucketResult (ListObjectsV2) with keys that need escaping.
std::string S3Listing(const std::string &declaration, const std::vector<std::string> &keys) {
  // Keys are inserted as they are: the caller writes them already escaped and in the encoding that
  // the declaration names.
  std::string xml = declaration +
                    "\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                    "<Name>backup-bucket</Name><Prefix>sets/</Prefix><KeyCount>" +
                    std::to_string(keys.size()) +
                    "</KeyCount><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter>"
                    "<IsTruncated>false</IsTruncated>\n";
  int i = 0;
  for (const std::string &key : keys) {
    // The index varies the entries: key 0 gets minute 20 and size 1000, key 3 gets minute 23 and
    // size 1111. The remainder keeps the minute at two digits beyond ten keys.
    xml +=
        "  <Contents>\n    <Key>" + key + "</Key>\n    <LastModified>2026-12-01T10:2" +
        std::to_string(i % 10) +
        ":00.000Z</LastModified>\n    <ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag>"
        "\n    <Size>" +
        std::to_string(1000 + i * 37) +
        "</Size>\n    <Owner><ID>75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a"
        "</ID><DisplayName>backup</DisplayName></Owner>\n"
        "    <StorageClass>STANDARD</StorageClass>\n  </Contents>\n";
    ++i;
  }
  xml +=
      "  <CommonPrefixes><Prefix>sets/old &amp; new/</Prefix></CommonPrefixes>\n"
      "</ListBucketResult>\n";
  return xml;
}

}  // namespace

TEST(XMLReaderTest, MatchesElementTreeOnS3ListingInUtf8) {
  // The same character appears as raw UTF-8, as a decimal and as a hexadecimal reference. The last
  // key has a character beyond 16 bits, 0x1F600 = 128512, which needs a surrogate pair in the
  // reader's strings.
  ExpectSameAsElementTree(
      S3Listing("<?xml version='1.0' encoding='UTF-8'?>",
                {"sets/a.zip", "sets/Tom &amp; Jerry.zip", "sets/caf\xC3\xA9 &#233; &#xE9;.zip",
                 "sets/&lt;odd&gt; &apos;q&apos; &#x1F600;&#128512;.zip"}));
}

TEST(XMLReaderTest, MatchesElementTreeInAnsiDeclaredEncoding) {
  // Windows-1252 bytes: euro sign, e acute, curly quotes, oe ligature.
  ExpectSameAsElementTree(S3Listing(
      "<?xml version=\"1.0\" encoding=\"windows-1252\"?>",
      {"sets/\x80 price.zip", "sets/caf\xE9.zip", "sets/\x93quoted\x94 \x9C &amp; more.zip"}));
}

TEST(XMLReaderTest, MatchesElementTreeOnAttributesAndBlanks) {
  // Mixes both quote kinds, blanks around the equals sign, line breaks and tabs between
  // attributes, a blank inside an end tag, and a text whose outer blanks and line break must
  // survive.
  ExpectSameAsElementTree(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<Manifest xmlns:sp=\"urn:x\" Version='2' Name=\"A &amp; B\">\n"
      "  <Item Id = \"1\"  Title='it&apos;s \"here\"' Path=\"a&lt;b&gt;c\"/>\n"
      "  <Item\n     Id=\"2\"\tTitle=\"&#x4E2D;&#25991;\" />\n"
      "  <sp:Web Url=\"http://x/?a=1&amp;b=2\">  spaced text\n with line  </sp:Web>\n"
      "  <Empty></Empty>\n"
      "  <Text>&lt;&amp;&gt; &#65; &#x42;</Text >\n"
      "</Manifest>\n");
}

TEST(XMLReaderTest, DeclarationChoosesTheCodePage) {
  // The two bytes C3 A9 are one character in UTF-8 but two in the ANSI code page, so the text read
  // back shows which one was used.
  const std::string body = "<a>caf\xC3\xA9</a>";
  CXMLReader utf8;
  ASSERT_EQ(LoadText(utf8, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body), 1);
  EXPECT_EQ(U(utf8.GetChildByPath(u"a")->GetData()), u"caf\u00E9");
  // The root item keeps the declaration's text from right behind the name xml, leading blank
  // included.
  EXPECT_EQ(U(utf8.GetRootItem()->GetAddonData()), u" version=\"1.0\" encoding=\"UTF-8\"");
  // Attribute names are found in any case.
  EXPECT_EQ(U(utf8.GetRootItem()->GetAddonValue(u"VERSION")), u"1.0");

  CXMLReader single;  // single quotes in the declaration are seen too
  ASSERT_EQ(LoadText(single, "<?xml version='1.0' encoding='utf-8'?>" + body), 1);
  EXPECT_EQ(U(single.GetChildByPath(u"a")->GetData()), u"caf\u00E9");

  CXMLReader ansi;  // no declaration: the ANSI code page
  ASSERT_EQ(LoadText(ansi, body), 1);
  EXPECT_EQ(U(ansi.GetChildByPath(u"a")->GetData()), u"caf\u00C3\u00A9");
}

TEST(XMLReaderTest, AttributesInEveryQuoting) {
  // The tags are given without an end tag, and names and values list what must be found, in order.
  // A name without an equals sign is dropped, as noValue shows, and an unquoted value ends at a
  // blank or at the end of the tag.
  struct Case {
    const char *tag;
    std::vector<std::u16string> names, values;
  } cases[] = {
      {"<e x=\"1\" y=2>", {u"x", u"y"}, {u"1", u"2"}},
      {"<e x='a b' y=\"c 'd'\">", {u"x", u"y"}, {u"a b", u"c 'd'"}},
      {"<e  x = \"1\"\ty=\n'2'>", {u"x", u"y"}, {u"1", u"2"}},
      {"<e x=\"&amp;&quot;&#38;\" y='&apos;'>", {u"x", u"y"}, {u"&\"&", u"'"}},
      {"<e x=\"open y=2>", {u"x"}, {u"open y=2"}},  // no closing quote: the rest
      {"<e x=1 noValue>", {u"x"}, {u"1"}},
      {"<e >", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag);
    CXMLReader reader;
    ASSERT_EQ(LoadText(reader, c.tag), 1);
    CXMLReader::CItem *e = reader.GetChildByPath(u"e");
    ASSERT_NE(e, nullptr);
    // The sizes are asserted first, so that the loop below does not index past the arrays.
    ASSERT_EQ(e->GetAddonNames().GetSize(), static_cast<int>(c.names.size()));
    ASSERT_EQ(e->GetAddonValues().GetSize(), static_cast<int>(c.values.size()));
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(U(e->GetAddonNames().GetAt(static_cast<int>(i))), c.names[i]);
      EXPECT_EQ(U(e->GetAddonValues().GetAt(static_cast<int>(i))), c.values[i]);
      EXPECT_EQ(U(e->GetAddonValue(c.names[i].c_str())), c.values[i]);
    }
    // An absent attribute gives an empty string.
    EXPECT_TRUE(e->GetAddonValue(u"missing").IsEmpty());
  }
  CXMLReader reader;  // the attribute text stays as written
  ASSERT_EQ(LoadText(reader, "<e x='&amp;' />"), 1);
  EXPECT_EQ(U(reader.GetChildByPath(u"e")->GetAddonData()), u"x='&amp;' ");
  // The value comes back decoded although the stored attribute text still has the reference.
  EXPECT_EQ(U(reader.GetChildByPath(u"e")->GetAddonValue(u"X")), u"&");
}

TEST(XMLReaderTest, ReferencesInText) {
  // References to code points that XML does not allow stay as written: 0, 1, surrogates, FFFE and
  // values above 10FFFF. The twenty-digit number exceeds 64 bits and must not wrap around to a
  // valid character. The hexadecimal marker has to be a small x, and the closing semicolon is
  // required.
  struct Case {
    const char *text;
    std::u16string expected;
  } cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", u"<>&\"'"},
      {"&#65;&#x42;&#x00043;&#0000068;", u"ABCD"},
      {"&#x1F600;&#128512;", u"\U0001F600\U0001F600"},
      {"&#x10FFFF;", u"\U0010FFFF"},
      // Not decoded: stays as written.
      {"&nbsp; & &amp &#; &#x; &#X41; &#65 &#xG;", u"&nbsp; & &amp &#; &#x; &#X41; &#65 &#xG;"},
      {"&#0; &#1; &#xD800; &#xFFFE; &#x110000; &#99999999999999999999;",
       u"&#0; &#1; &#xD800; &#xFFFE; &#x110000; &#99999999999999999999;"},
      {"&&amp;&", u"&&&"},
      {"&#", u"&#"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    CXMLReader reader;
    ASSERT_EQ(LoadText(reader, std::string("<?xml encoding=\"UTF-8\"?><t>") + c.text + "</t>"), 1);
    EXPECT_EQ(U(reader.GetChildByPath(u"t")->GetData()), c.expected);
  }
}

TEST(XMLReaderTest, TreeShapeAndPaths) {
  CXMLReader reader;
  // The end tag is written root although the start tag is Root: the two are matched without regard
  // to case.
  ASSERT_EQ(LoadText(reader,
                     "<Root><A>one</A><B>lost <C/> text</B><a>two</a><D><E>deep</E></D>"
                     "<Empty/><Blank /></root>"),
            1);
  CXMLReader::CItem *root = reader.GetChildByPath(u"Root");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetParent(), reader.GetRootItem());
  // A, B, a, D, Empty and Blank; C and E lie one level deeper.
  EXPECT_EQ(root->GetChildren().GetCount(), 6u);
  EXPECT_TRUE(root->GetData().IsEmpty());  // an element with children has no text
  EXPECT_TRUE(reader.GetChildByPath(u"Root/B")->GetData().IsEmpty());
  EXPECT_EQ(U(reader.GetChildByPath(u"root/a")->GetData()), u"one");  // first match, any case
  // Empty parts of a path are skipped, so leading, doubled and trailing slashes do no harm.
  EXPECT_EQ(U(reader.GetChildByPath(u"//Root///D/E/")->GetData()), u"deep");
  EXPECT_EQ(reader.GetChildByPath(u"Root/D/E")->GetParent()->GetParent(), root);
  EXPECT_NE(reader.GetChildByPath(u"Root/Empty"), nullptr);
  EXPECT_NE(reader.GetChildByPath(u"Root/Blank"), nullptr);
  // With no part to follow, the search ends where it began, at the root item.
  EXPECT_EQ(reader.GetChildByPath(u""), reader.GetRootItem());
  EXPECT_EQ(reader.GetChildByPath(u"Root/X"), nullptr);
  EXPECT_EQ(reader.GetChildByPath(u"Root/A/B"), nullptr);

  // Load adds to what the reader holds; Clear empties it.
  ASSERT_EQ(LoadText(reader, "<?xml version=\"2\"?><Second/>"), 1);
  // Root from the first document and Second from this one.
  EXPECT_EQ(reader.GetRootItem()->GetChildren().GetCount(), 2u);
  EXPECT_NE(reader.GetChildByPath(u"Second"), nullptr);
  reader.Clear();
  EXPECT_EQ(reader.GetRootItem()->GetChildren().GetCount(), 0u);
  // Clear also drops the attributes that a declaration left on the root item.
  EXPECT_TRUE(reader.GetRootItem()->GetAddonData().IsEmpty());
  EXPECT_EQ(reader.GetRootItem()->GetAddonNames().GetSize(), 0);
  EXPECT_EQ(reader.GetChildByPath(u"Root"), nullptr);
}

TEST(XMLReaderTest, HtmlPagesAreSkipped) {
  CXMLReader reader;
  // The stretch from the html start tag to its end tag is passed over as a whole, so the p that is
  // never closed cannot upset the nesting and only a becomes an item.
  ASSERT_EQ(LoadText(reader, "<HTML><body><p>Error</HTML><a>1</a>"), 1);
  EXPECT_EQ(reader.GetRootItem()->GetChildren().GetCount(), 1u);
  EXPECT_EQ(U(reader.GetChildByPath(u"a")->GetData()), u"1");
  CXMLReader unclosed;
  // Without an end tag the skipping runs to the end of the document. That is no failure: x stays,
  // and the a inside the page is not read.
  EXPECT_EQ(LoadText(unclosed, "<x/><html><body><a>1</a>"), 1);
  EXPECT_EQ(unclosed.GetRootItem()->GetChildren().GetCount(), 1u);
}

TEST(XMLReaderTest, FilesAndBlocks) {
  custrel_test::TextTempFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string file = folder.File("list.xml");
  ASSERT_TRUE(custrel_test::WriteBytes(file, "<r><k>v</k></r>"));
  CXMLReader reader;
  EXPECT_EQ(reader.Load(std::u16string(file.begin(), file.end()).c_str()), 1);
  EXPECT_EQ(U(reader.GetChildByPath(u"r/k")->GetData()), u"v");
  const std::string missing = folder.File("missing.xml");
  // A file that cannot be found gives the same 0 as a refused document.
  EXPECT_EQ(reader.Load(std::u16string(missing.begin(), missing.end()).c_str()), 0);

  CDynamicMemoryBlock empty;
  // A block with no bytes at all is refused, while one holding just a terminating zero is
  // accepted.
  EXPECT_EQ(reader.Load(empty), 0);

  // Only the filled bytes count, with or without a terminating zero.
  CDynamicMemoryBlock block;
  const std::string bytes = "<a>1</a><b>2</b>";
  block.Append(bytes.data(), static_cast<DWORD>(bytes.size()));
  // The first element takes exactly 8 bytes, so b lies behind the filled part and must not be
  // seen, although its bytes are still in the block.
  block.SetFilledSize(8);
  CXMLReader partial;
  EXPECT_EQ(partial.Load(block), 1);
  EXPECT_EQ(partial.GetRootItem()->GetChildren().GetCount(), 1u);
  CDynamicMemoryBlock exact(0, 16);  // the text fills the allocation to its last byte but one
  // The text has 16 bytes, so 15 leave off the last closing bracket. The end tag of b is then
  // incomplete, and without it the text 2 is not stored in the item.
  exact.Append(bytes.data(), 15);
  CXMLReader tail;
  EXPECT_EQ(tail.Load(exact), 1);
  EXPECT_NE(tail.GetChildByPath(u"b"), nullptr);
  EXPECT_TRUE(tail.GetChildByPath(u"b")->GetData().IsEmpty());  // never closed
}

TEST(XMLReaderTest, DumpWritesTheTree) {
  CXMLReader reader;
  ASSERT_EQ(LoadText(reader, "<?xml version=\"1.0\"?><r a=\"1\"><b>t\xE9</b><c/></r>"), 1);
  std::FILE *stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  reader.Dump(stream, nullptr, 0);
  // Dump leaves the position at the end, so reading back has to start over.
  std::rewind(stream);
  std::string written;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) written.append(buffer, n);
  std::fclose(stream);
  // The indent grows by two blanks a level, and the first line is the root item with its empty
  // name and the declaration's text. Leaves also show their text. The single byte E9, read in the
  // ANSI code page, is written as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(written,
            ">  ( version=\"1.0\")\n"
            ">   r (a=\"1\")\n"
            ">     b () = t\xC3\xA9\n"
            ">     c () = \n"
            "\n\n");
}

// Broken and hostile documents: a clear result, a partial tree, never a crash or a hang.
TEST(XMLReaderTest, HostileDocuments) {
  // The limit counts the bytes between the angle brackets, slashes and question marks included. So
  // 1,023 letters plus one more make 1,024 and pass, letters plus "x/" make 1,025 and fail, and a
  // declaration passes with 1,022 letters between its two question marks.
  const std::string longName(1023, 'n');
  // A refused document can still leave elements behind: a mismatched end tag gives result 0 while
  // the a before it stays. A tag cut off by the end of the input adds no element but is accepted.
  struct Case {
    std::string document;
    int result;
    int topLevel;  // elements directly below the root afterwards
  } cases[] = {
      {"", 1, 0},  // a block holding only its terminator
      {"just text", 1, 0},
      {"</a>", 0, 0},  // end tags before any element
      {"</>", 0, 0},
      {"<a></b>", 0, 1},
      {"<a></A>", 1, 1},
      {"<a></a></a>", 0, 1},
      {"<a><b>truncated te", 1, 1},
      {"<a x=\"1", 1, 0},
      {"<a><!-- note --></a>", 0, 1},  // comments are not known and break the nesting
      {"<<<<<<<<", 1, 0},
      {"<>", 1, 1},
      {"<a>" + std::string(100000, '<') + ">", 0, 1},
      // The tag limit holds for every kind of tag: 1,024 bytes pass, 1,025 do not.
      {"<" + longName + "x>", 1, 1},
      {"<" + longName + "xy>", 0, 0},
      {"<" + longName + "/>", 1, 1},
      {"<" + longName + "x/>", 0, 0},
      {"<" + longName + "></" + longName + ">", 1, 1},
      {"<" + longName + "></" + longName + "x>", 0, 1},
      {"<?" + std::string(1022, 'n') + "?>", 1, 0},
      {"<?" + longName + "?>", 0, 0},
      {"<?xml " + std::string(2000, 'v') + "?>", 0, 0},
      {"<html>" + std::string(5000, 'x'), 1, 0},
  };
  for (const Case &c : cases) {
    // Some documents are 100,000 characters long, so a failure message shows only the start.
    SCOPED_TRACE(c.document.substr(0, 40));
    CXMLReader reader;
    EXPECT_EQ(LoadText(reader, c.document), c.result);
    // Checked after a refusal as well, because the partial tree has to be consistent too.
    EXPECT_EQ(reader.GetRootItem()->GetChildren().GetCount(), static_cast<DWORD>(c.topLevel));
  }

  // Nesting: 1,024 levels are read, deeper documents fail with the levels read so far.
  auto nested = [](int depth) {
    // A depth of 2 gives "<d><d>x</d></d>".
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<d>";
    s += "x";
    for (int i = 0; i < depth; ++i) s += "</d>";
    return s;
  };
  CXMLReader deepest;
  EXPECT_EQ(LoadText(deepest, nested(CXMLReader::kMaxDepth)), 1);
  CXMLReader tooDeep;
  EXPECT_EQ(LoadText(tooDeep, nested(200000)), 0);
  int depth = 0;
  // Steps down one child at a time, so it counts the levels kept before the refusal.
  for (auto *item = tooDeep.GetChildByPath(u"d"); item != nullptr; item = item->GetChild(u"d")) {
    ++depth;
  }
  EXPECT_EQ(depth, CXMLReader::kMaxDepth);
  CXMLReader emptyTooDeep;  // an empty-element tag counts as a level too
  std::string withEmpty = nested(CXMLReader::kMaxDepth);
  // A start tag "<d>" has 3 bytes, so this offset lies right behind the innermost one. The empty
  // element there would be one level deeper than allowed.
  withEmpty.insert(CXMLReader::kMaxDepth * 3, "<e/>");
  EXPECT_EQ(LoadText(emptyTooDeep, withEmpty), 0);

  // As many attributes as fit into one tag.
  std::string many = "<m";
  while (many.size() + 5 <= CXMLReader::kMaxTagLength) many += " a=1";
  CXMLReader wide;
  ASSERT_EQ(LoadText(wide, many + ">"), 1);
  // Two bytes for "<m" and four for each " a=1", so the division gives the number of attributes.
  // They share one name, and duplicates are kept as separate entries.
  EXPECT_EQ(wide.GetChildByPath(u"m")->GetAddonNames().GetSize(),
            static_cast<int>((many.size() - 2) / 4));

  // Random documents from the characters that steer the parser.
  const char alphabet[] = "<>/?=\"' \t&#;x1aAhtml-!";
  // A fixed seed gives the same documents in every run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::string doc;
    // Lengths run from 0 to 199; the first round gets 12345 % 200 = 145.
    const int length = static_cast<int>(seed % 200);
    for (int i = 0; i < length; ++i) {
      // Unsigned arithmetic wraps around by definition, so the overflow here is intended and
      // portable.
      seed = seed * 1103515245u + 12345u;
      // Takes the upper bits, because the low bits of such a generator repeat after short periods.
      // The size less one leaves out the string's terminating zero.
      doc += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    // Needed besides the step in the inner loop: a seed divisible by 200 gives length 0, the inner
    // loop then never runs, and without this line the remaining rounds would repeat the empty
    // document.
    seed = seed * 1103515245u + 12345u;
    CXMLReader reader;
    const int result = LoadText(reader, doc);
    EXPECT_TRUE(result == 0 || result == 1);
    // The result does not matter; the search just has to cope with whatever tree is left.
    reader.GetChildByPath(u"a/x/a");
  }
}
