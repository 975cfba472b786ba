// The choice of a provider by name, the keyring paths it sets, and the holder of the default
// provider. Each test runs in a process of its own, so the module is loaded afresh for each.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "archive/crypto/builtinproviders.h"
#include "archive/crypto/gnupg.h"
#include "archive/crypto/module_setup.h"
#include "archive/crypto/securityprovider.h"
#include "foundation/kstringarray.h"
#include "foundation/platform/xdg.h"
#include "storage/backupstorage.h"
#include "support/text_tools.h"

namespace {

using custrel_test::AsciiText;

struct ProviderFree {
  void operator()(CSecurityProvider *p) const {
    CSecurityProvider *held = p;
    CCustrelCrypt::Free(held);
  }
};
using Provider = std::unique_ptr<CSecurityProvider, ProviderFree>;

enum class Kind { Aes, Blowfish, GnuPG, External, None };

Kind KindOf(const CSecurityProvider *p) {
  if (p == nullptr) return Kind::None;
  if (dynamic_cast<const CRijndaelProvider *>(p) != nullptr) return Kind::Aes;
  if (dynamic_cast<const CBlowFishProvider *>(p) != nullptr) return Kind::Blowfish;
  if (dynamic_cast<const CGnuPG *>(p) != nullptr) return Kind::GnuPG;
  return Kind::External;
}

std::string RingPath(const CSecurityProvider &p, bool secret) {
  char16_t publicRing[CSecurityProvider::FIELD_LENGTH], secretRing[CSecurityProvider::FIELD_LENGTH];
  p.GetKeyRingFileNames(publicRing, secretRing);
  return AsciiText(secret ? secretRing : publicRing);
}

using CryptChoice = custrel_test::ModuleTest;

TEST_F(CryptChoice, NamesGiveTheirProvidersAndEveryOtherNameTheModule) {
  const struct {
    const char16_t *name;
    Kind kind;
  } cases[] = {
      {u"aes", Kind::Aes},         {u"Aes", Kind::Aes},           {u"AES", Kind::Aes},
      {u"Blowfish", Kind::Blowfish}, {u"BLOWFISH", Kind::Blowfish}, {u"gnupg", Kind::GnuPG},
      {u"GNUPG", Kind::GnuPG},      {nullptr, Kind::External},     {u"", Kind::External},
      {u"rot13", Kind::External},  {u"aes256", Kind::External},
  };
  const std::string data = AsciiText(custrel_test::DefaultDrivePath(dir.File("data")).c_str());
  for (const auto &c : cases) {
    SCOPED_TRACE(AsciiText(c.name));
    Provider p(CCustrelCrypt::GetProvider(c.name));
    ASSERT_EQ(KindOf(p.get()), c.kind);
    if (!p) continue;
    EXPECT_EQ(RingPath(*p, false), data + "\\pubring");
    EXPECT_EQ(RingPath(*p, true), data + "\\secring");
  }
  Provider external(CCustrelCrypt::GetProvider(nullptr));
  char16_t description[CSecurityProvider::FIELD_LENGTH] = {};
  EXPECT_EQ(external->IsOnlyPasswordProtection(description), 1);
  EXPECT_EQ(AsciiText(description), "AES-256-GCM");
  EXPECT_EQ(CCustrelCrypt::IsAvailable(), 1);
  CCustrelCryptProvider holder;
  EXPECT_EQ(holder.IsAvailable(), 1);
}

TEST_F(CryptChoice, KeyringFolderFollowsTheDataFolderAndTheConsole) {
  custrel_test::HostTexts()[-29] = u"C:\\Data";
  Provider p(CCustrelCrypt::GetProvider(u"AES"));
  EXPECT_EQ(RingPath(*p, false), "C:\\Data\\pubring");
  EXPECT_EQ(RingPath(*p, true), "C:\\Data\\secring");

  // A host that names no data folder gets the library's default one, as for every data file.
  custrel_test::HostTexts()[-29] = u"";
  const std::string defaultFolder = AsciiText(custrel::platform::GetDataFolderPath().c_str());
  ASSERT_FALSE(defaultFolder.empty());
  Provider none(CCustrelCrypt::GetProvider(u"AES"));
  EXPECT_EQ(RingPath(*none, false), defaultFolder + "pubring");
  EXPECT_EQ(RingPath(*none, true), defaultFolder + "secring");

  // Working for the network console, its own database folder holds the keyrings.
  custrel_test::HostTexts()[-29] = u"C:\\Data\\";
  CCustrelState::SetFileNames(u"C:\\Console\\sets.dat", u"");
  pConfDB->SetValue(u"NetworkAdminConsoleDatabasePath", u"C:\\Console");
  Provider console(CCustrelCrypt::GetProvider(u"blowfish"));
  EXPECT_EQ(RingPath(*console, true), "C:\\Console\\secring");
  pConfDB->SetValue(u"NetworkAdminConsoleDatabasePath", u"");
  Provider plain(CCustrelCrypt::GetProvider(u"blowfish"));
  EXPECT_EQ(RingPath(*plain, true), "C:\\Data\\secring");
}

TEST_F(CryptChoice, KeyRingPathsThatDoNotFitAreNotShortened) {
  CRijndaelProvider p;
  const std::u16string fits(CSecurityProvider::FIELD_LENGTH - 1, u'a');
  const std::u16string tooLong(CSecurityProvider::FIELD_LENGTH, u'b');
  p.SetKeyRingFileNames(fits.c_str(), tooLong.c_str());
  char16_t publicRing[CSecurityProvider::FIELD_LENGTH], secretRing[CSecurityProvider::FIELD_LENGTH];
  p.GetKeyRingFileNames(publicRing, nullptr);
  p.GetKeyRingFileNames(nullptr, secretRing);
  EXPECT_EQ(std::u16string(publicRing), fits);
  EXPECT_EQ(std::u16string(secretRing), u"");
  CRijndaelProvider copy(p);
  copy.GetKeyRingFileNames(publicRing, nullptr);
  EXPECT_EQ(std::u16string(publicRing), fits);
}

TEST_F(CryptChoice, KeysOfTheModuleComeSorted) {
  KStringArray keys;
  keys.Add(u"left over");
  Provider p(CCustrelCrypt::GetProvider(nullptr));
  ASSERT_TRUE(p);
  EXPECT_EQ(CCustrelCrypt::GetKeys(keys), 0);  // an empty keyring
  EXPECT_EQ(keys.GetSize(), 0);
  ASSERT_EQ(p->GenerateKey(u"zeta", u"pw1", 0, 0), 1) << AsciiText(p->GetLastErrorText());
  ASSERT_EQ(p->GenerateKey(u"alpha", u"pw2", 256, 0), 1) << AsciiText(p->GetLastErrorText());
  ASSERT_EQ(CCustrelCrypt::GetKeys(keys), 2);
  EXPECT_EQ(AsciiText(keys[0]), "alpha");
  EXPECT_EQ(AsciiText(keys[1]), "zeta");
}

TEST_F(CryptChoice, TheHolderEncryptsAndDecodesUnderTheLock) {
  custrel_test::WriteBytes(dir.File("plain"), "the archive's bytes");
  {
    CLockGuard<CLockSemaphore> lock(CBackupStorage::EncryptionLock);
    CCustrelCryptProvider holder;
    ASSERT_EQ(holder.IsAvailable(), 1);
    ASSERT_EQ(holder->Encrypt(dir.Path("plain").c_str(), dir.Path("enc").c_str(), u"", u"pw"), 1)
        << AsciiText(holder->GetLastErrorText());
    ASSERT_EQ(holder->Decode(dir.Path("enc").c_str(), dir.Path("dec").c_str(), u"", u"pw"), 1);
    EXPECT_EQ(AsciiText(holder->GetLastErrorText()), "");
    // A path on a drive that is not mapped fails with a clear error.
    EXPECT_EQ(holder->Encrypt(u"Q:\\nowhere", dir.Path("x").c_str(), u"", u"pw"), 0);
    EXPECT_EQ(AsciiText(holder->GetLastErrorText()), "The path is not found");
  }
  EXPECT_EQ(custrel_test::ReadBytes(dir.File("dec")), "the archive's bytes");
  EXPECT_EQ(CBackupStorage::EncryptionLock.GetName(), KString(u"OrvantaEncryptionLock"));
}

// Without the module: nothing but the built-in providers, and no silent change of cipher.
class CryptChoiceWithoutModule : public custrel_test::ModuleTest {
 protected:
  std::u16string ModuleFolder() override { return dir.Path("empty"); }
};

TEST_F(CryptChoiceWithoutModule, EveryOtherNameGivesNull) {
  for (const char16_t *name : {static_cast<const char16_t *>(nullptr), u"", u"other"}) {
    SCOPED_TRACE(AsciiText(name));
    EXPECT_EQ(CCustrelCrypt::GetProvider(name), nullptr);
  }
  EXPECT_EQ(KindOf(Provider(CCustrelCrypt::GetProvider(u"aes")).get()), Kind::Aes);
  EXPECT_EQ(KindOf(Provider(CCustrelCrypt::GetProvider(u"gnupg")).get()), Kind::GnuPG);
  EXPECT_EQ(CCustrelCrypt::IsAvailable(), 0);
  KStringArray keys;
  keys.Add(u"kept");
  EXPECT_EQ(CCustrelCrypt::GetKeys(keys), 0);
  ASSERT_EQ(keys.GetSize(), 1);
  EXPECT_EQ(AsciiText(keys[0]), "kept");
  CCustrelCryptProvider holder;
  EXPECT_EQ(holder.IsAvailable(), 0);
  CSecurityProvider *none = nullptr;
  CCustrelCrypt::Free(none);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
