// The SharePoint tools' driver against the stand-ins of tests/tools (stsadm, smigrate): the
// lookup of the tool, its command lines as the tool receives them, the judging of its output,
// the site list, the backup tree, and the manifests of packages made by gcab, cross-checked with
// cabextract.
#include "connectors/sharepointapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/cabinet.h"
#include "foundation/coding.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/registry.h"
#include "support/sharepoint_tools.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::TextTempFolder;
using custrel_test::WideText;
using custrel_test::WriteBytes;

std::string Narrow(const char16_t *text) { return custrel_test::Utf8Of(text); }

// Host path to the form the API takes; pf::ToHostPath is the way back.
KString Engine(const std::string &host) { return KString(pf::FromHostPath(host).c_str()); }

// For text that goes through the shell in RunCommand: paths here may hold blanks and quotes.
std::string Quote(const std::string &text) { return custrel_test::ShellQuoted(text); }

// Exposes the protected parse.
class TreeParser : public CSharePointServiceBackupAPI {
 public:
  // Static and free of any tool run, so the parse can be tested on plain lines without the
  // fixture.
  static int Parse(const KStringArray &lines, CTreeNode &root) {
    return ParseBackupTreeNodes(lines, root);
  }
};

// "name(flag)[children]" of a node's children, for comparisons.
std::string Shape(CSharePointServiceBackupAPI::CTreeNode &node) {
  // "*" marks a node that cannot be selected and each child ends with a comma, so a Farm holding a
  // locked Config and a free Web gives "Farm[Config*,Web,],".
  std::string out;
  // The cursor of this walk is kept inside the node, so a node can have only one walk at a time,
  // and the parameter cannot be const.
  for (auto *child = node.GetChildFirst(); child != nullptr; child = node.GetChildNext()) {
    EXPECT_EQ(child->GetParent(), &node);
    std::string inner = Shape(*child);
    out += Narrow(child->GetName()) + (child->IsCanSelect() ? "" : "*");
    if (!inner.empty()) out += "[" + inner + "]";
    out += ",";
    // The walk of the child's children moved its own cursor, not this one.
  }
  return out;
}

class SharePointTool : public ::testing::Test {
 protected:
  TextTempFolder dir{"custrel_sharepoint_api"};

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("sharepoint_api", dir.File("registry"));
    fs::create_directories(dir.File("work"));
    custrel_test::UseSharePointStandIns(dir.File("tools"), dir.File("farm"),
                                        dir.File("trace.jsonl"));
  }
  // Undone in the reverse order of SetUp.
  void TearDown() override {
    custrel_test::ReleaseSharePointStandIns();
    custrel_test::ReleaseOwnStores();
  }

  // Replaces the whole state, including anything the tools recorded there, such as "restores".
  // Call it before the run that needs it.
  void Farm(const std::string &json) { ASSERT_TRUE(WriteBytes(dir.File("farm/farm.json"), json)); }

  // The argument vectors the stand-ins received, one JSON line each.
  std::vector<std::string> Trace() {
    // A call refused before the tool starts leaves no line, so an empty result shows that nothing
    // was launched.
    std::vector<std::string> lines;
    std::istringstream in(ReadBytes(dir.File("trace.jsonl")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A field of the farm's state file, read by python.
  std::string FarmValue(std::string expression) {
    // Callers write Python strings with ' and get them with ", so s['web'] becomes s["web"]. An
    // expression therefore cannot hold a ' of its own. The result keeps the newline that print
    // adds, which is why the tests compare with "0\n".
    for (char &c : expression) c = c == '\'' ? '"' : c;  // the shell quotes with '
    return RunCommand(
        "python3 -c " +
        Quote("import json,sys; s=json.load(open(sys.argv[1])); print(" + expression + ")") + " " +
        Quote(dir.File("farm/farm.json")));
  }
};

TEST_F(SharePointTool, TheNewestVersionOfTheToolIsFound) {
  const std::string programs = dir.File("programs");
  // Two versions are installed, so that taking the first one found would give 12 and fail the
  // check below.
  for (const char *version : {"12", "14"}) {
    const std::string bin =
        programs + "/Common Files/Microsoft Shared/web server extensions/" + version + "/BIN";
    fs::create_directories(bin);
    WriteBytes(bin + "/stsadm.exe", "");
  }
  HKEY key = nullptr;
  // ruOpenKey and ruSetValue return non-zero on success, the reverse of the pf registry calls,
  // which return 0.
  ASSERT_NE(ruOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", &key, 1,
                      KEY_ALL_ACCESS),
            0);
  // The search for the tool starts from this value, which here lives in the test's own store and
  // leads to the made-up program folder.
  ASSERT_NE(ruSetValue(key, u"ProgramFilesDir", Engine(programs)), 0);
  pf::RegCloseKey(key);

  // ToolPath is static and keeps the path that was found, so it is emptied to make the next call
  // search afresh.
  CSharePointServiceBackupAPI::ToolPath.Empty();
  ASSERT_EQ(CSharePointServiceBackupAPI::IsAvailable(), 1);
  std::string found;
  ASSERT_TRUE(pf::ToHostPath(CSharePointServiceBackupAPI::ToolPath, found));
  // The path ends in 14/BIN/stsadm.exe, so the version is the folder two levels above the file.
  EXPECT_EQ(fs::path(found).parent_path().parent_path().filename(), "14");
  // The migration tool is looked for beside it.
  EXPECT_EQ(CSharePointServiceBackupAPI::IsMigrateAvailable(), 0);
  WriteBytes(fs::path(found).parent_path() / "smigrate.exe", "");
  // The answer changes as soon as the file is there: the earlier miss was not remembered.
  EXPECT_EQ(CSharePointServiceBackupAPI::IsMigrateAvailable(), 1);

  // Without the tool the run fails with the driver's own text and starts nothing.
  CSharePointServiceBackupAPI::ToolPath.Empty();
  fs::remove_all(programs);
  CSharePointServiceBackupAPI api;
  EXPECT_EQ(api.IsSupportBackupMethod(), 0);
  ASSERT_EQ(api.GetOutput().GetSize(), 3);
  // rfind with position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(Narrow(api.GetOutput()[0]).rfind("Failed to start the tool: ", 0), 0u);
  EXPECT_EQ(Narrow(api.GetOutput()[2]).rfind("Cannot find stsadm.exe file: ", 0), 0u);
}

TEST_F(SharePointTool, AToolThatCannotStartIsReportedWithTheSystemsText) {
  // Without an execute bit the file is found but cannot be started, even by root. The system's
  // error for that is 5, access denied, and the second output line opens with its number.
  fs::permissions(dir.File("tools/stsadm.exe"), fs::perms::owner_read | fs::perms::owner_write);
  CSharePointServiceBackupAPI api;
  EXPECT_EQ(api.IsSupportBackupMethod(), 0);
  ASSERT_GE(api.GetOutput().GetSize(), 2);
  EXPECT_EQ(Narrow(api.GetOutput()[0]).rfind("Failed to start the tool: \"", 0), 0u);
  EXPECT_EQ(Narrow(api.GetOutput()[1]).rfind("5 - ", 0), 0u) << Narrow(api.GetOutput()[1]);
}

TEST_F(SharePointTool, SiteBackupsAreJudgedByTheToolsOutput) {
  Farm(R"({"sites": {"http://portal/sites/a b": "site A"},
           "fail": {}})");
  CSharePointServiceBackupAPI api;
  EXPECT_EQ(api.IsSupportBackupMethod(), 1);
  // A path with blanks and a quote and an address with a blank reach the tool as one argument
  // each; the file's folder is made first.
  const std::string file = dir.File("work/new folder/it's \"x\".bak");
  ASSERT_EQ(api.Backup(u"http://portal/sites/a b", Engine(file)), 1);
  EXPECT_EQ(ReadBytes(file), "site A");
  const std::vector<std::string> trace = Trace();
  // The first line comes from IsSupportBackupMethod and the second from Backup, hence trace[1]
  // below.
  ASSERT_EQ(trace.size(), 2u);
  // The trace is a JSON array with quotes around each argument, so an address split at its blank
  // would show up as two strings.
  EXPECT_NE(trace[1].find("\"-url\", \"http://portal/sites/a b\", \"-filename\""),
            std::string::npos)
      << trace[1];

  // The tool exits with 0 but says nothing of success: a failure.
  EXPECT_EQ(api.Backup(u"http://portal/none", Engine(dir.File("work/none.bak"))), 0);
  EXPECT_NE(Narrow(api.GetOutput()[0]).find("could not be found"), std::string::npos);

  // Restore: over the existing site only when asked.
  EXPECT_EQ(api.Restore(Engine(file), u"http://portal/sites/a b", 0), 1);
  EXPECT_EQ(FarmValue("len(s.get('restores', []))"), "0\n");
  EXPECT_EQ(api.Restore(Engine(file), u"http://portal/sites/a b", 1), 1);
  // The content comes from the backup file, so this closes the round trip: site A was saved, read
  // again and handed back to the farm.
  EXPECT_EQ(FarmValue("s['restores'][0]['content']"), "site A\n");
}

TEST_F(SharePointTool, AddressesWithQuotesOrControlCharactersAreRefused) {
  CSharePointServiceBackupAPI api;
  KStringArray sites;
  EXPECT_EQ(api.EnumSites(u"", sites), 0);
  EXPECT_EQ(Narrow(api.GetOutput()[0]), "URL was not specified");
  // On a command line the quote in the first address would end the argument early and turn the
  // rest into options of its own. The other two hold a newline and a control character.
  for (const char16_t *address : {u"http://a\" -o deletesite", u"http://a\n", u"http://a\x01"}) {
    EXPECT_EQ(api.Backup(address, Engine(dir.File("work/x.bak"))), 0);
    EXPECT_EQ(api.EnumSites(address, sites), 0);
    EXPECT_EQ(api.MigrateBackup(address, Engine(dir.File("work/x.fwp"))), 0);
  }
  // All of the calls above were turned down before a process was started, not by the tool.
  EXPECT_TRUE(Trace().empty());
}

TEST_F(SharePointTool, TheSiteListIsReadFromTheToolsXml) {
  Farm(R"({"sites": {"http://portal/": "", "http://portal/sites/R&D <\"q\">": "",
                     "http://portal/sites/caf\u00e9": ""}})");
  CSharePointServiceBackupAPI api;
  KStringArray sites;
  // EnumSites has to empty the array first; otherwise this entry would make the count below 3.
  sites.Add(u"left over");
  ASSERT_EQ(api.EnumSites(u"http://portal/", sites), 1);
  // The one holding a quote could not go on a later command line: it is left out.
  ASSERT_EQ(sites.GetSize(), 2);
  EXPECT_EQ(Narrow(sites[0]), "http://portal/");
  EXPECT_EQ(Narrow(sites[1]), "http://portal/sites/caf\u00e9");

  // No top-level element, or more than one: a failure.
  Farm(R"({"sites": {}})");
  // A farm without sites is a success with an empty list, and the two sites of the earlier call
  // are gone from the array.
  ASSERT_EQ(api.EnumSites(u"http://portal/", sites), 1);
  EXPECT_EQ(sites.GetSize(), 0);
}

TEST(SharePointTree, LinesNestByTheirIndentation) {
  struct Case {
    std::vector<const char16_t *> lines;
    std::string shape;
  };
  // Four blanks make one level. In the second case Web Application, at eight, goes under
  // WSS_Administration, and Web, back at four, goes under Farm again. Brackets mark a node that
  // cannot be selected, and they and the closing '\' are cut from the name. The legend line has no
  // closing '\' and ends the tree, so "Late\" after it is not read.
  const Case cases[] = {
      {{u"Farm\\", u"    [Config]\\", u"    Web\\"}, "Farm[Config*,Web,],"},
      {{u"Farm\\", u"    [WSS_Administration]\\", u"        Web Application\\",
        u"            SharePoint_AdminContent\\", u"    Web\\", u"Other\\", u"",
        u"[] = cannot be selected.", u"Late\\"},
       "Farm[WSS_Administration*[Web Application[SharePoint_AdminContent,],],Web,],Other,"},
      // An empty line inside the tree does not end it while the lines still end in '\'.
      {{u"Farm\\", u"", u"    Web\\", u"Legend"}, "Farm[Web,],"},
  };
  for (const Case &c : cases) {
    KStringArray lines;
    for (const char16_t *line : c.lines) lines.Add(line);
    // The root is a holder without a line of its own; Farm and Other are its children.
    CSharePointServiceBackupAPI::CTreeNode root;
    EXPECT_EQ(TreeParser::Parse(lines, root), 1);
    EXPECT_EQ(Shape(root), c.shape);
  }
}

TEST_F(SharePointTool, TheToolsTreeAndFarmCommandLines) {
  // Each entry is a depth, a name and whether the node can be selected, so Config comes out with a
  // "*".
  Farm(R"({"tree": [[0, "Farm", true], [1, "Config", false], [1, "Web", true]]})");
  CSharePointServiceBackupAPI api;
  CSharePointServiceBackupAPI::CTreeNode root;
  ASSERT_EQ(api.ReadBackupTreeNodes(root), 1);
  EXPECT_EQ(Shape(root), "Farm[Config*,Web,],");

  ASSERT_EQ(api.CrashBackup(u"Farm\\Web", 0, Engine(dir.File("work"))), 1);
  EXPECT_TRUE(fs::exists(dir.File("work/spbrtoc.xml")));
  EXPECT_TRUE(fs::exists(dir.File("work/spbr0000/spbackup.xml")));
  EXPECT_EQ(api.CrashBackup(u"", 1, Engine(dir.File("work"))), 0);  // no full backup of the farm

  CSharePointServiceBackupAPI::CCrashRestoreProperties properties;
  properties.BackupFolder = Engine(dir.File("work"));
  properties.Overwrite = 1;
  properties.Item = u"Farm\\Web";
  properties.UserName = u"";  // no user name: no argument
  // A quote, a blank and a closing backslash are the hard cases for quoting on Windows: left as it
  // is, the last backslash would escape the quote that ends the argument.
  properties.Password = u"se\"cret \\";
  ASSERT_EQ(api.CrashRestore(properties), 1);
  const std::vector<std::string> trace = Trace();
  // CrashRestore was the last run, so its arguments are on the last line.
  const std::string &restore = trace.back();
  EXPECT_NE(
      restore.find(
          R"("-restoremethod", "overwrite", "-item", "Farm\\Web", "-password", "se\"cret \\"])"),
      std::string::npos)
      << restore;
  EXPECT_EQ(restore.find("-username"), std::string::npos);
  // The farm stored the password exactly as it was set; the last newline is print's.
  EXPECT_EQ(FarmValue("s['restores'][0]['password']"), "se\"cret \\\n");
}

TEST_F(SharePointTool, ThePasswordIsMaskedWhereTheCommandLineIsShown) {
  // The tool cannot start: the output shows the command line (the log shows the same text).
  fs::permissions(dir.File("tools/stsadm.exe"), fs::perms::owner_read | fs::perms::owner_write);
  CSharePointServiceBackupAPI api;
  CSharePointServiceBackupAPI::CCrashRestoreProperties properties;
  properties.BackupFolder = Engine(dir.File("work"));
  // The value holds quotes, blanks and something like an option, so masking that stopped at the
  // first quote or blank would let part of it through.
  properties.Password = u"top \"secret\" -x";
  properties.NewDatabaseServer = u"db2";
  EXPECT_EQ(api.CrashRestore(properties), 0);
  std::string output;
  for (int i = 0; i < api.GetOutput().GetSize(); ++i) output += Narrow(api.GetOutput()[i]) + "\n";
  EXPECT_EQ(output.find("secret"), std::string::npos) << output;
  // The mask has eight stars for a password of 15 characters, so it does not show the length. The
  // option after the password must stay readable.
  EXPECT_NE(output.find("-password \"********\"  -newdatabaseserver \"db2\""), std::string::npos)
      << output;
}

// ---- packages ----

TEST_F(SharePointTool, APackageExportedByTheToolIsReadAsCabextractReadsIt) {
  Farm(R"({"webs": {"http://portal/web": {"Shared Documents/a.txt": "alpha",
                                           "Shared Documents/sub/b.txt": "beta",
                                           "top.txt": "top"}}})");
  CSharePointServiceBackupAPI api;
  const std::string package = dir.File("work/web.fwp");
  ASSERT_EQ(api.MigrateBackup(u"http://portal/web", Engine(package)), 1);
  // The farm has no such web, so the export fails and gives 0.
  EXPECT_EQ(api.MigrateBackup(u"http://portal/other", Engine(dir.File("work/o.fwp"))), 0);

  ASSERT_EQ(CSharePointServiceBackupAPI::SaveMigrateDBManifest(Engine(package),
                                                               Engine(dir.File("work/m.xml"))),
            1);
  // Starts at -1 so that the check below passes only if RunCommand stored a real exit code of 0.
  int rc = -1;
  // cabextract writes only manifest.xml to its standard output, which gives a second reading of
  // the package that does not use the code under test.
  const std::string reference =
      RunCommand("cabextract -q -p -F manifest.xml " + Quote(package), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(ReadBytes(dir.File("work/m.xml")), reference);

  // Filled by both callbacks, which cannot capture: AnalizeMigrateDB hands them &seen as their
  // user pointer.
  struct Seen {
    std::vector<std::string> items;
    std::vector<std::string> members;
  } seen;
  CXMLReader reader;
  auto items = [](void *user, int kind, const char16_t *name, const char16_t *path,
                  const char16_t *source, CXMLReader::CItem *) -> int {
    static_cast<Seen *>(user)->items.push_back(std::to_string(kind) + " " + Narrow(name) + " " +
                                               Narrow(path) + " " + Narrow(source));
    return 1;
  };
  auto members = [](void *user, UINT notification, uintptr_t param1, uintptr_t) -> UINT {
    // Reported once for each member. FILEOP_SKIP passes over it, so the members are listed but not
    // unpacked.
    if (notification == SPFILENOTIFY_FILEINCABINET) {
      auto *info = reinterpret_cast<FILE_IN_CABINET_INFO_W *>(param1);
      static_cast<Seen *>(user)->members.push_back(Narrow(info->NameInCabinet) + " " +
                                                   std::to_string(info->FileSize));
      return FILEOP_SKIP;
    }
    return 0;
  };
  ASSERT_EQ(
      CSharePointServiceBackupAPI::AnalizeMigrateDB(Engine(package), reader, items, members, &seen),
      1);
  // The parts are kind, name, path and the member that holds the content. Here 1 is the web, 2 a
  // folder and 4 a file. The web and the folders have no member, hence the blank at the end, and a
  // folder comes before what it holds.
  const std::vector<std::string> expected = {"1 http://portal/web http://portal/web ",
                                             "2 Shared Documents /Shared Documents/ ",
                                             "4 a.txt /Shared Documents/a.txt 00000000.dat",
                                             "2 Shared Documents/sub /Shared Documents/sub/ ",
                                             "4 b.txt /Shared Documents/sub/b.txt 00000001.dat",
                                             "4 top.txt /top.txt 00000002.dat"};
  EXPECT_EQ(seen.items, expected);
  // The members and their sizes as cabextract lists them.
  const std::string listing = RunCommand("cabextract -l " + Quote(package));
  // manifest.xml and one .dat member for each of the three files.
  ASSERT_EQ(seen.members.size(), 4u);
  for (const std::string &member : seen.members) {
    // Cutting at the first blank works because none of these member names holds one: "00000000.dat
    // 5" gives the name and the 5 bytes of "alpha".
    const std::string name = member.substr(0, member.find(' '));
    const std::string size = member.substr(member.find(' ') + 1);
    EXPECT_NE(listing.find(size + " | "), std::string::npos) << listing;
    EXPECT_NE(listing.find("| " + name), std::string::npos) << listing;
  }

  // The tool's import of the package.
  EXPECT_EQ(api.MigrateRestore(Engine(package), u"http://portal/web2", 0), 1);
  // print adds a newline to whatever it shows, so an empty result means that Python failed, as it
  // would if no restore had been recorded.
  EXPECT_NE(FarmValue("s['restores'][0]['web']"), "");
}

TEST_F(SharePointTool, ACabinetWithAClimbingMemberIsRefusedWhole) {
  const std::string work = dir.File("work");
  // Four ways out of the target folder: a step up with backslashes, one hidden behind a folder, an
  // absolute path and a drive letter.
  for (const char *name : {"..\\evil.txt", "a/../../evil.txt", "/abs.txt", "C:\\drive.txt"}) {
    SCOPED_TRACE(name);
    // gcab refuses to store such names, so the cabinet (stored, uncompressed) is laid out by
    // hand from the format's published layout.
    const std::string cab = work + "/bad.cab";
    // Without this, a script that failed to write would leave the previous round's cabinet to be
    // tested again.
    fs::remove(cab);
    // The sizes follow from the parts. The file entries start at 36 + 8 = 44, and each takes 16
    // bytes plus its name and a zero. For "/abs.txt" that is 29 + 25 = 54, so the data block
    // starts at 98. The block is 8 + 15 bytes, which makes 121 in total. The second member's data
    // starts at offset 11, right after "<SPExport/>".
    const std::string script =
        "import struct,sys,zlib\n"
        "names=[b'manifest.xml', sys.argv[2].encode()]\n"
        "data=[b'<SPExport/>', b'evil']\n"
        "blob=b''.join(data)\n"
        "files=b''\n"
        "off=0\n"
        "for n,d in zip(names,data):\n"
        "    files+=struct.pack('<IIHHHH',len(d),off,0,0,0,0x20)+n+b'\\0'; off+=len(d)\n"
        "hdr=36; folder=8\n"
        "first_file=hdr+folder\n"
        "first_data=first_file+len(files)\n"
        "block=struct.pack('<IHH',0,len(blob),len(blob))+blob\n"
        "total=first_data+len(block)\n"
        "head=b'MSCF'+struct.pack('<IIIIIBBHHHHH',0,total,0,first_file,0,3,1,1,len(names),0,0,0)\n"
        "fold=struct.pack('<IHH',first_data,1,0)\n"
        "open(sys.argv[1],'wb').write(head+fold+files+block)\n";
    WriteBytes(work + "/makecab.py", script);
    int rc = -1;
    RunCommand("python3 " + Quote(work + "/makecab.py") + " " + Quote(cab) + " " + Quote(name),
               &rc);
    ASSERT_EQ(rc, 0);
    // cabextract reads the cabinet itself: it is whole, only its name is hostile.
    const std::string listing = RunCommand("cabextract -l " + Quote(cab), &rc);
    ASSERT_EQ(rc, 0) << listing;
    int calls = 0;
    // Counts each notification of any kind, so a single one before the refusal would be noticed.
    auto count = [](void *user, UINT, uintptr_t, uintptr_t) -> UINT {
      ++*static_cast<int *>(user);
      return FILEOP_SKIP;
    };
    EXPECT_EQ(SetupIterateCabinetW(Engine(cab), 0, count, &calls), FALSE);
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_DATA);
    // The bad name is the second member, after a harmless manifest.xml. Zero calls therefore means
    // that all names are checked before the first one is reported.
    EXPECT_EQ(calls, 0);
    // The manifest in this cabinet is fine by itself, but it is not saved either, and no output
    // file is left behind.
    EXPECT_EQ(
        CSharePointServiceBackupAPI::SaveMigrateDBManifest(Engine(cab), Engine(work + "/out.xml")),
        0);
    EXPECT_FALSE(fs::exists(work + "/out.xml"));
  }
  // A damaged cabinet and a missing one: clear errors.
  WriteBytes(work + "/damaged.cab", "MSCF not really a cabinet");
  // The file has the right first four bytes but no usable header after them, so the signature
  // alone is not enough. The error is the same as for a bad name.
  EXPECT_EQ(SetupIterateCabinetW(
                Engine(work + "/damaged.cab"), 0,
                [](void *, UINT, uintptr_t, uintptr_t) -> UINT { return 0; }, nullptr),
            FALSE);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_DATA);
  EXPECT_EQ(SetupIterateCabinetW(
                Engine(work + "/missing.cab"), 0,
                [](void *, UINT, uintptr_t, uintptr_t) -> UINT { return 0; }, nullptr),
            FALSE);
}

TEST_F(SharePointTool, AManifestWithoutItsWebOrFilesGivesNothing) {
  struct Case {
    const char *xml;
    int result;
  };
  // A Web root, its Url and a Files element are all needed. The result is also the number of
  // callback calls: the accepted manifest lists no files, so only the web itself is reported.
  const Case cases[] = {
      {"<Other/>", 0},
      {"<Web Url=\"http://w/\"/>", 0},
      {"<Web><Files/></Web>", 0},
      {"<Web Url=\"http://w/\"><Files/></Web>", 1},
  };
  for (const Case &c : cases) {
    CXMLReader reader;
    CDynamicMemoryBlock block;
    block.AppendANSIString(c.xml);
    ASSERT_EQ(reader.Load(block), 1);
    int calls = 0;
    // The comma operator counts the call and then returns 1.
    auto count = [](void *user, int, const char16_t *, const char16_t *, const char16_t *,
                    CXMLReader::CItem *) -> int { return ++*static_cast<int *>(user), 1; };
    // Works on a loaded document, so no package or tool run is needed here.
    EXPECT_EQ(CSharePointServiceBackupAPI::AnalizeMigrateXML(reader.GetRootItem(), count, &calls),
              c.result)
        << c.xml;
    EXPECT_EQ(calls, c.result);
  }
}

}  // namespace
