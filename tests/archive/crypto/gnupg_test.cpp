// The GnuPG provider against the installed gpg1, in keys folders of the test's own; files it
// encrypts are judged by GnuPG 2 as well, and files GnuPG 2 encrypts are decoded by it.
#include "archive/crypto/gnupg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "archive/crypto/crypto_files.h"
#include "archive/crypto/securityprovider.h"
#include "foundation/platform/hostpath.h"
#include "foundation/settings.h"
#include "support/drive_path.h"
#include "support/host_texts.h"
#include "support/mixed_data.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

using custrel_test::AsciiText;
using custrel_test::CryptoFolder;
using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::WriteBytes;

const char16_t kKeyName[] = u"Backup Key <backup@example.org>";
const char16_t kPassword[] = u"correct horse";

// The provider with the members a test looks at.
class TestGnuPG : public CGnuPG {
 public:
  using CGnuPG::m_KeysFolder;
  using CGnuPG::m_TimeoutMs;
};

std::string Utf8(const std::u16string &text) { return custrel::platform::NameToHost(text); }

std::vector<std::u16string> KeysOf(CSecurityProvider &p) {
  std::vector<std::u16string> names;
  char16_t *block = nullptr;
  p.AllocKeys(block);
  for (const char16_t *n = block; n != nullptr && *n != 0; n += std::u16string(n).size() + 1)
    names.emplace_back(n);
  p.FreeKeys(block);
  return names;
}

class GnuPGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("gnupg", dir.File("registry"));
    custrel_test::MakeSettings();
    custrel_test::HostTexts()[-29] = dir.Path("data");
    UseHome("home1");
  }
  void TearDown() override {
    // GnuPG 2 starts an agent for its home; it must not outlive the test.
    if (std::filesystem::exists(dir.File("gpg2")))
      RunCommand("gpgconf --homedir '" + dir.File("gpg2") + "' --kill all");
    unsetenv("APPDATA");
    custrel_test::HostTexts().clear();
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }

  // Providers made from now on keep their keys below the named folder of the test.
  void UseHome(const std::string &name) {
    setenv("APPDATA", AsciiText(dir.Path(name).c_str()).c_str(), 1);
  }

  std::unique_ptr<TestGnuPG> MakeProvider() { return std::make_unique<TestGnuPG>(); }

  // The provider of the first home with the test's key, made once per test program run.
  TestGnuPG &KeyedProvider() {
    if (!keyed) {
      keyed = MakeProvider();
      EXPECT_EQ(keyed->GenerateKey(kKeyName, kPassword, 1024, 1024), 1)
          << AsciiText(keyed->GetLastErrorText());
    }
    return *keyed;
  }

  // Runs GnuPG 2 in its own home of the test with the passphrase on its standard input.
  std::string Gpg2(const std::string &arguments, int *rc) {
    std::filesystem::create_directories(dir.File("gpg2"));
    chmod(dir.File("gpg2").c_str(), 0700);
    WriteBytes(dir.File("gpg2-input"), Utf8(kPassword) + "\n");
    return custrel_test::RunWithInput("gpg --homedir '" + dir.File("gpg2") +
                                          "' --batch --pinentry-mode loopback --passphrase-fd 0 " +
                                          arguments + " 2>&1",
                                      dir.File("gpg2-input"), rc);
  }

  // A stand-in program of the test tools.
  static std::string StandIn(const char *name) {
    return std::string(std::getenv("CUSTREL_TEST_SOURCE_DIR")) + "/tools/" + name;
  }

  CryptoFolder dir;
  std::unique_ptr<TestGnuPG> keyed;
};

TEST_F(GnuPGTest, TheChoiceByNameGivesTheProvider) {
  struct Free {
    void operator()(CSecurityProvider *p) const { CCustrelCrypt::Free(p); }
  };
  for (const char16_t *name : {u"gnupg", u"GnuPG", u"GNUPG"}) {
    std::unique_ptr<CSecurityProvider, Free> p(CCustrelCrypt::GetProvider(name));
    EXPECT_NE(dynamic_cast<CGnuPG *>(p.get()), nullptr);
  }
  TestGnuPG p;
  char16_t description[CSecurityProvider::FIELD_LENGTH] = {u'x'};
  EXPECT_EQ(p.IsOnlyPasswordProtection(description), 0);
  EXPECT_EQ(description[0], 0);
  // The keys folder is made by the first run, for the user alone.
  EXPECT_TRUE(KeysOf(p).empty());
  const std::string folder = AsciiText(p.m_KeysFolder);
  EXPECT_EQ(folder, AsciiText(dir.Path("home1").c_str()) + "\\PGP\\GnuPG\\");
  struct stat st {};
  ASSERT_EQ(stat(dir.File("home1/PGP/GnuPG").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(GnuPGTest, FilesOfSeveralSizesComeBackAsTheyWere) {
  TestGnuPG &p = KeyedProvider();
  EXPECT_EQ(KeysOf(p), std::vector<std::u16string>{kKeyName});
  // The name is found without regard to case.
  EXPECT_EQ(p.GenerateKey(u"backup KEY <BACKUP@example.org>", kPassword, 1024, 1024), 0);
  EXPECT_EQ(AsciiText(p.GetLastErrorText()), "Key already exists\n");

  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string data = custrel_test::MixedBytes(size, 7);
    ASSERT_TRUE(WriteBytes(dir.File("plain"), data));
    ASSERT_EQ(
        p.Encrypt(dir.Path("plain").c_str(), dir.Path("secret.gpg").c_str(), kKeyName, nullptr), 1)
        << AsciiText(p.GetLastErrorText());
    EXPECT_NE(ReadBytes(dir.File("secret.gpg")), data);
    ASSERT_EQ(
        p.Decode(dir.Path("secret.gpg").c_str(), dir.Path("back").c_str(), nullptr, kPassword), 1)
        << AsciiText(p.GetLastErrorText());
    int rc = -1;
    RunCommand("cmp '" + dir.File("plain") + "' '" + dir.File("back") + "'", &rc);
    EXPECT_EQ(rc, 0);
  }
  // Only a user id equal to the name counts, not one that merely contains it (GnuPG's own search).
  for (const char16_t *name : {u"Nobody", u"Backup", u"backup@example.org", u""}) {
    SCOPED_TRACE(AsciiText(name));
    EXPECT_EQ(p.Encrypt(dir.Path("plain").c_str(), dir.Path("other.gpg").c_str(), name, nullptr),
              0);
    EXPECT_EQ(AsciiText(p.GetLastErrorText()), "Key does not exist\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("other.gpg")));
  }
}

TEST_F(GnuPGTest, AFailedDecodingLeavesNoTarget) {
  TestGnuPG &p = KeyedProvider();
  ASSERT_TRUE(WriteBytes(dir.File("plain"), custrel_test::MixedBytes(70000, 7)));
  ASSERT_EQ(p.Encrypt(dir.Path("plain").c_str(), dir.Path("secret.gpg").c_str(), kKeyName, nullptr),
            1);
  const std::string cipher = ReadBytes(dir.File("secret.gpg"));
  ASSERT_TRUE(WriteBytes(dir.File("cut.gpg"), cipher.substr(0, cipher.size() / 2)));
  ASSERT_TRUE(WriteBytes(dir.File("junk.gpg"), "not an OpenPGP message\n"));
  const struct {
    const char *source;
    const char16_t *password;
  } cases[] = {{"secret.gpg", u"wrong horse"},
               {"secret.gpg", u""},
               {"secret.gpg", u"correct horse\ncorrect horse"},
               {"cut.gpg", kPassword},
               {"junk.gpg", kPassword},
               {"missing.gpg", kPassword}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source);
    // A file of an earlier run stands where the target goes: it must not pass for the result.
    ASSERT_TRUE(WriteBytes(dir.File("back"), "stale"));
    EXPECT_EQ(p.Decode(dir.Path(c.source).c_str(), dir.Path("back").c_str(), nullptr, c.password),
              0);
    EXPECT_FALSE(std::filesystem::exists(dir.File("back")));
    EXPECT_NE(AsciiText(p.GetLastErrorText()), "");
  }
}

TEST_F(GnuPGTest, ExportedKeysMoveToAnotherHomeAndAreDeleted) {
  TestGnuPG &first = KeyedProvider();
  ASSERT_TRUE(WriteBytes(dir.File("plain"), custrel_test::MixedBytes(5000, 7)));
  ASSERT_EQ(
      first.Encrypt(dir.Path("plain").c_str(), dir.Path("secret.gpg").c_str(), kKeyName, nullptr),
      1);
  // The name in other letter case finds the key.
  ASSERT_EQ(
      first.ExportKeyToFile(u"BACKUP key <backup@EXAMPLE.org>", dir.Path("key.asc").c_str(), 1), 1)
      << AsciiText(first.GetLastErrorText());
  const std::string exported = ReadBytes(dir.File("key.asc"));
  EXPECT_NE(exported.find("-----BEGIN PGP PRIVATE KEY BLOCK-----"), std::string::npos);
  EXPECT_LT(exported.find("PRIVATE KEY BLOCK"),
            exported.find("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
  struct stat st {};
  ASSERT_EQ(stat(dir.File("key.asc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(first.ExportKeyToFile(kKeyName, dir.Path("public.asc").c_str(), 0), 1);
  EXPECT_EQ(ReadBytes(dir.File("public.asc")).find("PRIVATE"), std::string::npos);
  EXPECT_EQ(first.ExportKeyToFile(u"Nobody", dir.Path("none.asc").c_str(), 1), 0);
  EXPECT_EQ(AsciiText(first.GetLastErrorText()), "Key does not exist\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("none.asc")));

  UseHome("home2");
  auto second = MakeProvider();
  EXPECT_EQ(second->ImportKeyFromFile(dir.Path("junk.asc").c_str()), 0);
  ASSERT_TRUE(WriteBytes(dir.File("junk.asc"), "no key here\n"));
  EXPECT_EQ(second->ImportKeyFromFile(dir.Path("junk.asc").c_str()), 0);
  ASSERT_EQ(second->ImportKeyFromFile(dir.Path("key.asc").c_str()), 1)
      << AsciiText(second->GetLastErrorText());
  EXPECT_EQ(KeysOf(*second), std::vector<std::u16string>{kKeyName});
  ASSERT_EQ(
      second->Decode(dir.Path("secret.gpg").c_str(), dir.Path("back").c_str(), nullptr, kPassword),
      1)
      << AsciiText(second->GetLastErrorText());
  EXPECT_EQ(ReadBytes(dir.File("back")), ReadBytes(dir.File("plain")));

  ASSERT_EQ(second->DeleteKey(u"backup key <BACKUP@example.org>"), 1)
      << AsciiText(second->GetLastErrorText());
  EXPECT_TRUE(KeysOf(*second).empty());
  EXPECT_EQ(
      second->Encrypt(dir.Path("plain").c_str(), dir.Path("again.gpg").c_str(), kKeyName, nullptr),
      0);
  // The first home still has its key.
  EXPECT_EQ(KeysOf(first), std::vector<std::u16string>{kKeyName});

  // Two keys carry the name: which one would receive the data is not the caller's choice.
  UseHome("home3");
  auto third = MakeProvider();
  ASSERT_EQ(third->GenerateKey(kKeyName, u"other", 1024, 1024), 1);
  ASSERT_EQ(third->ImportKeyFromFile(dir.Path("public.asc").c_str()), 1);
  EXPECT_EQ(
      third->Encrypt(dir.Path("plain").c_str(), dir.Path("either.gpg").c_str(), kKeyName, nullptr),
      0);
  EXPECT_EQ(AsciiText(third->GetLastErrorText()), "More than one key has this name\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("either.gpg")));
  for (const char *home : {"home1", "home2", "home3"})
    for (const auto &entry : std::filesystem::directory_iterator(dir.File(home) + "/PGP/GnuPG"))
      EXPECT_EQ(entry.path().filename().string().rfind("bv_", 0), std::string::npos)
          << entry.path();
}

TEST_F(GnuPGTest, GnuPG2ReadsOurFilesAndWeReadItsFiles) {
  TestGnuPG &p = KeyedProvider();
  ASSERT_EQ(p.ExportKeyToFile(kKeyName, dir.Path("key.asc").c_str(), 1), 1);
  int rc = -1;
  const std::string imported = Gpg2("--import '" + dir.File("key.asc") + "'", &rc);
  ASSERT_EQ(rc, 0) << imported;

  const std::string data = custrel_test::MixedBytes(100000, 7);
  ASSERT_TRUE(WriteBytes(dir.File("plain"), data));
  ASSERT_EQ(p.Encrypt(dir.Path("plain").c_str(), dir.Path("ours.gpg").c_str(), kKeyName, nullptr),
            1);
  const std::string decrypted =
      Gpg2("--output '" + dir.File("by-gpg2") + "' --decrypt '" + dir.File("ours.gpg") + "'", &rc);
  ASSERT_EQ(rc, 0) << decrypted;
  EXPECT_EQ(ReadBytes(dir.File("by-gpg2")), data);

  const std::string encrypted =
      Gpg2("--trust-model always --recipient '" + Utf8(kKeyName) + "' --output '" +
               dir.File("theirs.gpg") + "' --encrypt '" + dir.File("plain") + "'",
           &rc);
  ASSERT_EQ(rc, 0) << encrypted;
  ASSERT_EQ(p.Decode(dir.Path("theirs.gpg").c_str(), dir.Path("back").c_str(), nullptr, kPassword),
            1)
      << AsciiText(p.GetLastErrorText());
  EXPECT_EQ(ReadBytes(dir.File("back")), data);
}

TEST_F(GnuPGTest, KeyNamesAreNeverArgumentsOrInputLines) {
  auto p = MakeProvider();
  // Names that a command line or the key-generation input would have misread.
  const struct {
    const char16_t *name;
    bool accepted;
  } cases[] = {
      {u"Quote \" --homedir /tmp", true},
      {u"Back\\slash", true},
      {u"Trailing\\", true},
      {u"--armor --version", true},
      {u"Colon: and \u00e9t\u00e9", true},
      {u"Line\nPassphrase: other", false},
      {u"Return\r%commit", false},
  };
  std::vector<std::u16string> expected;
  for (const auto &c : cases) {
    SCOPED_TRACE(AsciiText(c.name));
    EXPECT_EQ(p->GenerateKey(c.name, kPassword, 1024, 1024), c.accepted ? 1 : 0)
        << AsciiText(p->GetLastErrorText());
    if (c.accepted) expected.emplace_back(c.name);
  }
  EXPECT_EQ(p->GenerateKey(u"Plain", u"pass\nKey-Length: 4096", 1024, 1024), 0);
  EXPECT_EQ(KeysOf(*p), expected);
  ASSERT_TRUE(WriteBytes(dir.File("plain"), "hostile names\n"));
  for (const std::u16string &name : expected) {
    SCOPED_TRACE(AsciiText(name.c_str()));
    ASSERT_EQ(p->Encrypt(dir.Path("plain").c_str(), dir.Path("secret.gpg").c_str(), name.c_str(),
                         nullptr),
              1)
        << AsciiText(p->GetLastErrorText());
    ASSERT_EQ(
        p->Decode(dir.Path("secret.gpg").c_str(), dir.Path("back").c_str(), nullptr, kPassword), 1);
    EXPECT_EQ(ReadBytes(dir.File("back")), "hostile names\n");
    EXPECT_EQ(p->ExportKeyToFile(name.c_str(), dir.Path("key.asc").c_str(), 0), 1);
  }
  // Nothing was made where the name pointed, and the deletion takes exactly its own key.
  EXPECT_FALSE(std::filesystem::exists("/tmp/pubring.gpg"));
  ASSERT_EQ(p->DeleteKey(u"Trailing\\"), 1) << AsciiText(p->GetLastErrorText());
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(KeysOf(*p), expected);
}

// One home (APPDATA a host path, as users set it) serves keyrings of several folders: each pair
// of keyrings has its own trust entries, so that a key made in one is never looked for in
// another.
TEST_F(GnuPGTest, KeyringsOfSeveralFoldersShareAHome) {
  setenv("APPDATA", dir.File("shared home").c_str(), 1);
  for (const char *folder : {"rings1", "rings2"}) {
    SCOPED_TRACE(folder);
    auto p = MakeProvider();
    const std::u16string rings = dir.Path(folder);
    p->SetKeyRingFileNames((rings + u"\\pubring").c_str(), (rings + u"\\secring").c_str());
    ASSERT_EQ(p->GenerateKey(kKeyName, kPassword, 1024, 1024), 1)
        << AsciiText(p->GetLastErrorText());
    EXPECT_EQ(KeysOf(*p), std::vector<std::u16string>{kKeyName});
  }
  // Through the choice by name the home lies below the data folder that the host names (made
  // when it is missing), whatever APPDATA says.
  for (const char *data : {"data1", "data2"}) {
    SCOPED_TRACE(data);
    custrel_test::HostTexts()[-29] = custrel::platform::NameFromHost(dir.File(data));
    CSecurityProvider *p = CCustrelCrypt::GetProvider(u"GNUPG");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GenerateKey(kKeyName, kPassword, 1024, 1024), 1)
        << AsciiText(p->GetLastErrorText());
    EXPECT_EQ(p->GenerateKey(kKeyName, kPassword, 1024, 1024), 0);
    EXPECT_EQ(AsciiText(p->GetLastErrorText()), "Key already exists\n");
    CCustrelCrypt::Free(p);
    EXPECT_TRUE(std::filesystem::exists(dir.File(data) + "/GnuPG/secring.gpg"));
  }
}

TEST_F(GnuPGTest, AMissingProgramFailsEveryOperation) {
  pConfDB->SetValue(CGnuPG::kProgramSetting, dir.Path("no/gpg1").c_str());
  auto p = MakeProvider();
  const std::string expected =
      "Cannot find GnuPG at: " + AsciiText(dir.Path("no/gpg1").c_str()) + "\n";
  ASSERT_TRUE(WriteBytes(dir.File("plain"), "x"));
  const std::u16string plain = dir.Path("plain"), out = dir.Path("out");
  const struct {
    const char *name;
    int (*run)(CGnuPG &, const char16_t *, const char16_t *);
  } operations[] = {
      {"encrypt", [](CGnuPG &g, const char16_t *s,
                     const char16_t *t) { return g.Encrypt(s, t, kKeyName, nullptr); }},
      {"decode", [](CGnuPG &g, const char16_t *s,
                    const char16_t *t) { return g.Decode(s, t, nullptr, kPassword); }},
      {"generate", [](CGnuPG &g, const char16_t *,
                      const char16_t *) { return g.GenerateKey(kKeyName, kPassword, 1024, 1024); }},
      {"delete",
       [](CGnuPG &g, const char16_t *, const char16_t *) { return g.DeleteKey(kKeyName); }},
      {"export", [](CGnuPG &g, const char16_t *,
                    const char16_t *t) { return g.ExportKeyToFile(kKeyName, t, 1); }},
      {"import",
       [](CGnuPG &g, const char16_t *s, const char16_t *) { return g.ImportKeyFromFile(s); }},
  };
  for (const auto &op : operations) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(*p, plain.c_str(), out.c_str()), 0);
    EXPECT_EQ(AsciiText(p->GetLastErrorText()), expected);
    EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
  }
  EXPECT_TRUE(KeysOf(*p).empty());
}

TEST_F(GnuPGTest, AnExportThatPrintsAWarningFails) {
  pConfDB->SetValue(CGnuPG::kProgramSetting,
                    custrel_test::DefaultDrivePath(StandIn("gpg_warns")).c_str());
  auto p = MakeProvider();
  EXPECT_EQ(KeysOf(*p), std::vector<std::u16string>{u"Warned Key"});
  for (int withSecretKey : {0, 1}) {
    SCOPED_TRACE(withSecretKey);
    EXPECT_EQ(p->ExportKeyToFile(u"warned key", dir.Path("key.asc").c_str(), withSecretKey), 0);
    EXPECT_EQ(AsciiText(p->GetLastErrorText()), "gpg: WARNING: unsafe permissions on homedir\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("key.asc")));
  }
}

TEST_F(GnuPGTest, ARunThatDoesNotEndIsKilledWithItsGroup) {
  const std::string standIn = StandIn("gpg_never_ends");
  pConfDB->SetValue(CGnuPG::kProgramSetting, custrel_test::DefaultDrivePath(standIn).c_str());
  setenv("GPG_STANDIN_PID_FILE", dir.File("helper.pid").c_str(), 1);
  auto p = MakeProvider();
  p->m_TimeoutMs = 200;
  ASSERT_TRUE(WriteBytes(dir.File("secret.gpg"), "x"));
  EXPECT_EQ(p->Decode(dir.Path("secret.gpg").c_str(), dir.Path("back").c_str(), nullptr, kPassword),
            0);
  unsetenv("GPG_STANDIN_PID_FILE");
  EXPECT_NE(AsciiText(p->GetLastErrorText()).find("Timeout problem."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.File("back")));
  // The helper the run started is gone as well (once its new parent has collected it).
  const std::string pid = ReadBytes(dir.File("helper.pid"));
  ASSERT_FALSE(pid.empty());
  const pid_t helper = static_cast<pid_t>(std::stol(pid));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    const std::string status = ReadBytes("/proc/" + std::to_string(helper) + "/stat");
    gone = status.empty() || status.find(") Z ") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
  // No output file of the run is left in the keys folder.
  for (const auto &entry : std::filesystem::directory_iterator(dir.File("home1/PGP/GnuPG")))
    EXPECT_EQ(entry.path().filename().string().rfind("bv_", 0), std::string::npos) << entry.path();
}

}  // namespace
