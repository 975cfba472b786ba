// The update's unpacking step on local files: an archive written by python's zipfile and signed
// by the openssl program is unpacked into its dated folder with its log; an archive without a
// key, without a signature, with a wrong one, with entry names that could leave the folder, too
// large or damaged is refused whole and leaves nothing behind; an existing update folder stays
// as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fileutil.h"
#include "net/upgradedownloader.h"
#include "net/upgradesignature.h"
#include "support/drive_path.h"
#include "support/net_tools.h"
#include "support/test_stores.h"
#include "support/update_archives.h"

using namespace custrel_test;

namespace {

// The host path of a Windows path that the data folder's drive map gives.
std::string Host(const KString &win) { return HostOfDefaultDrive(win); }

// Every entry of the folder, relative, sorted.
std::vector<std::string> Tree(const std::string &folder) {
  std::vector<std::string> entries;
  if (!std::filesystem::exists(folder)) return entries;
  for (const auto &e : std::filesystem::recursive_directory_iterator(folder))
    entries.push_back(std::filesystem::relative(e.path(), folder).string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

class UpgradeExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("upgradeextract", m_Dir.File("registry"));
    MakeSettings();
    m_Data = std::make_unique<ScopedDataFolder>(m_Dir.File("data/updates"));
    ASSERT_TRUE(MakeUpdateKeys(m_Dir, "vendor"));
    pConfDB->SetValue(CUpgradeDownloader::PUBLIC_KEY_SETTING, Win(m_Dir.File("vendor.pub")));
  }
  void TearDown() override {
    m_Data.reset();
    DeleteSettings();
    ReleaseOwnStores();
  }
  // The archive "update.zip" of the test's folder, signed by the vendor's key.
  std::string Archive(const ZipEntries &entries, const std::string &comment = "Release 2") {
    const std::string path = m_Dir.File("update.zip");
    EXPECT_TRUE(MakeZip(path, comment, entries));
    EXPECT_TRUE(SignFile(path, m_Dir.File("vendor.key")));
    return path;
  }
  // Nothing of an update was written: no update folder, no folder being filled, and nothing
  // beside the data folder.
  void ExpectNothingWritten(const CUpgradeDownloader &downloader) {
    EXPECT_FALSE(std::filesystem::exists(Host(downloader.GetRootFolder())));
    EXPECT_FALSE(std::filesystem::exists(Host(downloader.GetRootFolder()) + ".partial"));
    EXPECT_EQ(std::vector<std::string>{"updates"}, Tree(m_Dir.File("data")));
    EXPECT_FALSE(std::filesystem::exists("/evil.txt"));
  }

  TextTempFolder m_Dir{"custrel_upgradeextract"};
  std::unique_ptr<ScopedDataFolder> m_Data;
};

TEST_F(UpgradeExtractTest, ASignedArchiveIsUnpackedIntoItsDatedFolderWithItsLog) {
  const std::string installer(70000, 'i');
  WriteBytes(m_Dir.File("installer.bin"), installer);
  const std::string archive =
      Archive({{"setup/", ""},
               {"setup/custrel-upgrade_new", "@" + m_Dir.File("installer.bin")},
               {"readme.txt", "Read me"},
               {"empty/", ""}});
  CUpgradeDownloader downloader;
  const std::string root = Host(downloader.GetRootFolder());
  EXPECT_EQ(m_Dir.File("data/updates"), root.substr(0, root.rfind('/')));
  EXPECT_EQ("AutomaticUpdate_", root.substr(root.rfind('/') + 1, 16));
  ASSERT_EQ(1, downloader.Extract(Win(archive))) << Joined(downloader.GetMessages());

  EXPECT_EQ((std::vector<std::string>{"empty", "readme.txt", "setup", "setup/custrel-upgrade_new"}),
            Tree(root));
  EXPECT_TRUE(ReadBytes(root + "/setup/custrel-upgrade_new") == installer);
  EXPECT_EQ("Read me", ReadBytes(root + "/readme.txt"));
  EXPECT_FALSE(std::filesystem::exists(archive));
  EXPECT_FALSE(std::filesystem::exists(archive + ".sig"));
  EXPECT_FALSE(std::filesystem::exists(root + ".partial"));

  const std::string winRoot = NarrowText(downloader.GetRootFolder());
  const std::string expected = "The update's signature matches the public key of '" +
                               NarrowText(Win(m_Dir.File("vendor.pub"))) +
                               "'.\nUpgrade title: Release 2\nSaved upgrade file " + winRoot +
                               "\\setup\\custrel-upgrade_new (70000 bytes)\nSaved upgrade file " +
                               winRoot + "\\readme.txt (7 bytes)\n";
  EXPECT_EQ(expected, Joined(downloader.GetMessages()));
  ASSERT_EQ(1, downloader.SaveLog());
  EXPECT_EQ(winRoot + ".log", NarrowText(downloader.GetLogFileName()));
  std::string crlf = expected;
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2))
    crlf.replace(at, 1, "\r\n");
  EXPECT_EQ(crlf, ReadBytes(root + ".log"));
}

// The zip reader takes no archive without entries (its end record names no directory): such an
// update is refused like a damaged one, and an empty log writes no file.
TEST_F(UpgradeExtractTest, AnEmptyArchiveIsRefusedAndAnEmptyLogWritesNothing) {
  CUpgradeDownloader quiet;
  EXPECT_EQ(1, quiet.SaveLog());
  EXPECT_FALSE(std::filesystem::exists(Host(quiet.GetLogFileName())));

  CUpgradeDownloader downloader;
  EXPECT_EQ(0, downloader.Extract(Win(Archive({}, "Nothing new"))));
  EXPECT_NE(std::string::npos, Joined(downloader.GetMessages()).find("cannot be read as a zip"))
      << Joined(downloader.GetMessages());
  ExpectNothingWritten(downloader);
}

// Each way an archive is refused, from the signature to the zip's own structure: nothing is
// written, the local archive and its signature go, and the log says why.
TEST_F(UpgradeExtractTest, RefusedArchivesWriteNothing) {
  ASSERT_TRUE(MakeUpdateKeys(m_Dir, "stranger"));
  WriteBytes(m_Dir.File("big.bin"), std::string(3u << 20, 'b'));
  const ZipEntries plain = {{"a.txt", "a"}};
  const struct Case {
    const char *title;
    ZipEntries entries;
    std::string prepare;  // shell steps on update.zip after it was made and signed
    const char *expected;
  } cases[] = {
      {"unsigned", plain, "rm update.zip.sig",
       "The update is refused: the archive has no Ed25519 signature"},
      {"signed by another key", plain,
       "openssl pkeyutl -sign -rawin -inkey stranger.key -in update.zip -out update.zip.sig",
       "The update is refused: its signature does not match the public key of"},
      {"changed after signing", plain, "printf x >> update.zip",
       "The update is refused: its signature does not match the public key of"},
      {"a signature that is no signature", plain, "printf short > update.zip.sig",
       "The update is refused: the archive has no Ed25519 signature"},
      {"no key configured", plain, "",
       "The update is refused: no public key for automatic updates is configured"},
      {"a key file that holds no key", plain, "", "The update is refused: the file '"},
      {"parent folder",
       {{"a.txt", "a"}, {"../evil.txt", "x"}},
       "",
       "The update is refused: the name of the archive's entry '..\\evil.txt' could leave"},
      {"parent folder with backslashes",
       {{"sub\\..\\..\\evil.txt", "x"}},
       "",
       "The update is refused: the name of the archive's entry 'sub\\..\\..\\evil.txt'"},
      {"leading separator",
       {{"/evil.txt", "x"}},
       "",
       "The update is refused: the name of the archive's entry '\\evil.txt'"},
      {"drive letter",
       {{"C:evil.txt", "x"}},
       "",
       "The update is refused: the name of the archive's entry 'C:evil.txt'"},
      {"colon",
       {{"dir/evil.txt:stream", "x"}},
       "",
       "The update is refused: the name of the archive's entry 'dir\\evil.txt:stream'"},
      {"over the size limit",
       {{"a.txt", "a"}, {"big.bin", "@" + m_Dir.File("big.bin")}},
       "",
       "The update is refused: its files take more than the limit of 2097152 bytes"},
      {"damaged zip", plain,
       "head -c 40 update.zip > cut.zip && mv cut.zip update.zip && "
       "openssl pkeyutl -sign -rawin -inkey vendor.key -in update.zip -out update.zip.sig",
       "The update is refused: the archive cannot be read as a zip archive."},
      {"a file entry where a folder is needed",
       {{"a", "file"}, {"a/b", "below a file"}},
       "",
       "Cannot save inzip file a\\b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    const std::string archive = Archive(c.entries);
    if (!c.prepare.empty()) {
      int rc = -1;
      RunCommand("cd " + Quoted(m_Dir.path()) + " && " + c.prepare, &rc);
      ASSERT_EQ(0, rc);
    }
    const std::string title(c.title);
    pConfDB->SetValue(CUpgradeDownloader::PUBLIC_KEY_SETTING,
                      title == "no key configured"              ? KString()
                      : title == "a key file that holds no key" ? Win(archive)
                                                                : Win(m_Dir.File("vendor.pub")));
    pConfDB->SetValue(CUpgradeDownloader::SIZE_LIMIT_SETTING,
                      title == "over the size limit" ? u"2" : u"");
    CUpgradeDownloader downloader;
    EXPECT_EQ(0, downloader.Extract(Win(archive)));
    const std::string log = Joined(downloader.GetMessages());
    EXPECT_NE(std::string::npos, log.find(c.expected)) << log;
    ExpectNothingWritten(downloader);
    EXPECT_FALSE(std::filesystem::exists(archive));
    EXPECT_FALSE(std::filesystem::exists(archive + ".sig"));
  }
}

TEST_F(UpgradeExtractTest, AnUpdateFolderOfTheSameSecondStaysAsItIs) {
  CUpgradeDownloader downloader;
  const std::string root = Host(downloader.GetRootFolder());
  std::filesystem::create_directories(root);
  WriteBytes(root + "/other.txt", "the other run's");
  EXPECT_EQ(0, downloader.Extract(Win(Archive({{"a.txt", "a"}}))));
  EXPECT_EQ(std::vector<std::string>{"other.txt"}, Tree(root));
  EXPECT_EQ("the other run's", ReadBytes(root + "/other.txt"));
  EXPECT_NE(std::string::npos, Joined(downloader.GetMessages()).find("exists already"));
}

TEST_F(UpgradeExtractTest, TheSignatureCheckAgreesWithOpenssl) {
  // openssl's own verification of the same files is the judge.
  const std::string archive = Archive({{"a.txt", "a"}});
  int rc = -1;
  RunCommand("openssl pkeyutl -verify -rawin -pubin -inkey " + Quoted(m_Dir.File("vendor.pub")) +
                 " -in " + Quoted(archive) + " -sigfile " + Quoted(archive + ".sig") + " 2>&1",
             &rc);
  EXPECT_EQ(0, rc);
  EXPECT_EQ("", NarrowText(custrel::net::CheckUpdateSignature(
                    Win(archive), Win(archive + ".sig"), Win(m_Dir.File("vendor.pub")), 1 << 20)));
  // A limit below the archive's size refuses it before it is read whole.
  EXPECT_NE("", NarrowText(custrel::net::CheckUpdateSignature(Win(archive), Win(archive + ".sig"),
                                                              Win(m_Dir.File("vendor.pub")), 10)));
}

}  // namespace
