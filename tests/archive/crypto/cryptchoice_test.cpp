// The choice of a provider by name, the keyring paths it sets, and the holder of the default
// provider. Each test runs in a process of its own, so the module is loaded afresh for each.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/crypto/builtinproviders.h"
#include "archive/crypto/gnupg.h"
#include "archive/crypto/module_setup.h"
#include "archive/crypto/securityprovider.h"
#include "foundation/fileutil.h"
#include "foundation/kstringarray.h"
#include "foundation/platform/xdg.h"
#include "storage/backupstorage.h"
#include "support/text_tools.h"

namespace {

using custrel_test::AsciiText;

// Lets unique_ptr give a provider back through CCustrelCrypt::Free instead of delete. Free gets a
// local copy of the pointer, since it changes the variable it is given to null. unique_ptr does
// not call this for a null pointer.
struct ProviderFree {
  void operator()(CSecurityProvider *p) const {
    CSecurityProvider *held = p;
    CCustrelCrypt::Free(held);
  }
};
using Provider = std::unique_ptr<CSecurityProvider, ProviderFree>;

enum class Kind { Aes, Blowfish, GnuPG, External, None };

// External is found by elimination: a provider that is none of the three built-in classes. Null
// has to be tested first, because each cast of a null pointer gives null and it would end up as
// External.
Kind KindOf(const CSecurityProvider *p) {
  if (p == nullptr) return Kind::None;
  if (dynamic_cast<const CRijndaelProvider *>(p) != nullptr) return Kind::Aes;
  if (dynamic_cast<const CBlowFishProvider *>(p) != nullptr) return Kind::Blowfish;
  if (dynamic_cast<const CGnuPG *>(p) != nullptr) return Kind::GnuPG;
  return Kind::External;
}

// Both buffers have the full FIELD_LENGTH that the getter expects, and both are filled although
// only one path is returned.
std::string RingPath(const CSecurityProvider &p, bool secret) {
  char16_t publicRing[CSecurityProvider::FIELD_LENGTH], secretRing[CSecurityProvider::FIELD_LENGTH];
  p.GetKeyRingFileNames(publicRing, secretRing);
  return AsciiText(secret ? secretRing : publicRing);
}

using CryptChoice = custrel_test::ModuleTest;

// Case does not matter in a name, but the whole name must match: "aes256" is not taken for "aes"
// and goes to the module, as do null and the empty name.
TEST_F(CryptChoice, NamesGiveTheirProvidersAndEveryOtherNameTheModule) {
  const struct {
    const char16_t *name;
    Kind kind;
  } cases[] = {
      {u"aes", Kind::Aes},           {u"Aes", Kind::Aes},           {u"AES", Kind::Aes},
      {u"Blowfish", Kind::Blowfish}, {u"BLOWFISH", Kind::Blowfish}, {u"gnupg", Kind::GnuPG},
      {u"GNUPG", Kind::GnuPG},       {nullptr, Kind::External},     {u"", Kind::External},
      {u"rot13", Kind::External},    {u"aes256", Kind::External},
  };
  const std::string data = AsciiText(custrel_test::DefaultDrivePath(dir.File("data")).c_str());
  for (const auto &c : cases) {
    SCOPED_TRACE(AsciiText(c.name));
    Provider p(CCustrelCrypt::GetProvider(c.name));
    ASSERT_EQ(KindOf(p.get()), c.kind);
    if (!p) continue;
    // GnuPG keeps its keyrings in a home of its own below the data folder.
    const std::string rings = c.kind == Kind::GnuPG ? data + "\\GnuPG\\" : data + "\\";
    // So GnuPG gets data\GnuPG\pubring.gpg, while the other providers get data\pubring without an
    // extension.
    const std::string suffix = c.kind == Kind::GnuPG ? ".gpg" : "";
    EXPECT_EQ(RingPath(*p, false), rings + "pubring" + suffix);
    EXPECT_EQ(RingPath(*p, true), rings + "secring" + suffix);
  }
  Provider external(CCustrelCrypt::GetProvider(nullptr));
  char16_t description[CSecurityProvider::FIELD_LENGTH] = {};
  // The description tells the module's cipher apart from the built-in ones; its buffer must have
  // FIELD_LENGTH characters.
  EXPECT_EQ(external->IsOnlyPasswordProtection(description), 1);
  EXPECT_EQ(AsciiText(description), "AES-256-GCM");
  EXPECT_EQ(CCustrelCrypt::IsAvailable(), 1);
  CCustrelCryptProvider holder;
  EXPECT_EQ(holder.IsAvailable(), 1);
}

TEST_F(CryptChoice, KeyringFolderFollowsTheDataFolderAndTheConsole) {
  // This host text supplies the data folder. It is set before GetProvider because the provider
  // gets its keyring paths there; each later change in this test is followed by a new provider.
  // The folder has no closing backslash here, so one must be added.
  custrel_test::HostTexts()[-29] = u"C:\\Data";
  Provider p(CCustrelCrypt::GetProvider(u"AES"));
  EXPECT_EQ(RingPath(*p, false), "C:\\Data\\pubring");
  EXPECT_EQ(RingPath(*p, true), "C:\\Data\\secring");

  // A host that names no data folder gets the library's default one, as for every data file.
  custrel_test::HostTexts()[-29] = u"";
  const std::string defaultFolder = AsciiText(custrel::platform::GetDataFolderPath().c_str());
  // An empty folder would make the next expectations compare bare file names and prove nothing.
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
  // Only the setting is cleared, while the sets file still lies in the console's folder. The
  // keyrings nevertheless go back to the data folder, so the file's place alone does not select
  // the console's.
  pConfDB->SetValue(u"NetworkAdminConsoleDatabasePath", u"");
  Provider plain(CCustrelCrypt::GetProvider(u"blowfish"));
  EXPECT_EQ(RingPath(*plain, true), "C:\\Data\\secring");
}

TEST_F(CryptChoice, KeyRingPathsThatDoNotFitAreNotShortened) {
  CRijndaelProvider p;
  // FIELD_LENGTH - 1 characters and the terminator just fill the field; the second path is one
  // character longer and no longer fits.
  const std::u16string fits(CSecurityProvider::FIELD_LENGTH - 1, u'a');
  const std::u16string tooLong(CSecurityProvider::FIELD_LENGTH, u'b');
  p.SetKeyRingFileNames(fits.c_str(), tooLong.c_str());
  char16_t publicRing[CSecurityProvider::FIELD_LENGTH], secretRing[CSecurityProvider::FIELD_LENGTH];
  // Either target may be null when only the other path is wanted.
  p.GetKeyRingFileNames(publicRing, nullptr);
  p.GetKeyRingFileNames(nullptr, secretRing);
  EXPECT_EQ(std::u16string(publicRing), fits);
  // A path that does not fit is stored as empty. A shortened one would name some other file.
  EXPECT_EQ(std::u16string(secretRing), u"");
  // A copied provider must carry the keyring paths along.
  CRijndaelProvider copy(p);
  copy.GetKeyRingFileNames(publicRing, nullptr);
  EXPECT_EQ(std::u16string(publicRing), fits);
}

TEST_F(CryptChoice, KeysOfTheModuleComeSorted) {
  KStringArray keys;
  // An entry from before the call, to show that GetKeys empties the list even when the keyring has
  // no keys.
  keys.Add(u"left over");
  Provider p(CCustrelCrypt::GetProvider(nullptr));
  ASSERT_TRUE(p);
  EXPECT_EQ(CCustrelCrypt::GetKeys(keys), 0);  // an empty keyring
  EXPECT_EQ(keys.GetSize(), 0);
  // "zeta" is made first, so finding "alpha" in front proves that the list is sorted and not in
  // the order of creation.
  ASSERT_EQ(p->GenerateKey(u"zeta", u"pw1", 0, 0), 1) << AsciiText(p->GetLastErrorText());
  ASSERT_EQ(p->GenerateKey(u"alpha", u"pw2", 256, 0), 1) << AsciiText(p->GetLastErrorText());
  ASSERT_EQ(CCustrelCrypt::GetKeys(keys), 2);
  EXPECT_EQ(AsciiText(keys[0]), "alpha");
  EXPECT_EQ(AsciiText(keys[1]), "zeta");
}

TEST_F(CryptChoice, TheHolderEncryptsAndDecodesUnderTheLock) {
  custrel_test::WriteBytes(dir.File("plain"), "the archive's bytes");
  {
    // Declared before the holder, so the holder is destroyed first, still under the lock. The
    // inner braces release the lock before the results are read.
    CLockGuard<CLockSemaphore> lock(CBackupStorage::EncryptionLock);
    CCustrelCryptProvider holder;
    ASSERT_EQ(holder.IsAvailable(), 1);
    ASSERT_EQ(holder->Encrypt(dir.Path("plain").c_str(), dir.Path("enc").c_str(), u"", u"pw"), 1)
        << AsciiText(holder->GetLastErrorText());
    ASSERT_EQ(holder->Decode(dir.Path("enc").c_str(), dir.Path("dec").c_str(), u"", u"pw"), 1);
    // A successful call leaves the error text empty, so the text checked next can only belong to
    // the failing call.
    EXPECT_EQ(AsciiText(holder->GetLastErrorText()), "");
    // A path on a drive that is not mapped fails with a clear error.
    EXPECT_EQ(holder->Encrypt(u"Q:\\nowhere", dir.Path("x").c_str(), u"", u"pw"), 0);
    EXPECT_EQ(AsciiText(holder->GetLastErrorText()), "The path is not found");
  }
  EXPECT_EQ(custrel_test::ReadBytes(dir.File("dec")), "the archive's bytes");
  EXPECT_EQ(CBackupStorage::EncryptionLock.GetName(), KString(u"OrvantaEncryptionLock"));
}

// The names of a provider's keys.
std::vector<std::string> KeysOf(CSecurityProvider &p) {
  std::vector<std::string> names;
  char16_t *block = nullptr;
  p.AllocKeys(block);
  // The block is a row of zero-terminated names ended by an empty one. From "office" the pointer
  // moves 6 + 1 characters on to "second". A null block gives no names.
  for (const char16_t *n = block; n != nullptr && *n != 0; n += std::u16string(n).size() + 1)
    names.push_back(AsciiText(n));
  // The names have been copied by now; the block must go back to the provider that made it.
  p.FreeKeys(block);
  return names;
}

// gpg lists a key by its full user ID, so the same text serves to make the key, to choose it for
// encrypting and to check the list.
const char16_t kGnuPGKey[] = u"Backup Key <backup@example.org>";

// GnuPG and the module, one after the other on one data folder, each in both orders.
TEST_F(CryptChoice, GnuPGAndTheModuleNeverReadEachOthersKeyrings) {
  Provider gnupg(CCustrelCrypt::GetProvider(u"GNUPG"));
  Provider module(CCustrelCrypt::GetProvider(nullptr));
  ASSERT_TRUE(gnupg && module);
  // gpg makes its keyring files when it only lists keys.
  EXPECT_TRUE(KeysOf(*gnupg).empty());
  ASSERT_EQ(module->GenerateKey(u"office", u"module pw", 0, 0), 1)
      << AsciiText(module->GetLastErrorText());
  ASSERT_EQ(gnupg->GenerateKey(kGnuPGKey, u"gnupg pw", 1024, 1024), 1)
      << AsciiText(gnupg->GetLastErrorText());
  // A second module key after GnuPG's: the module has to read and extend its own keyring once both
  // programs have written.
  ASSERT_EQ(module->GenerateKey(u"second", u"module pw", 0, 0), 1)
      << AsciiText(module->GetLastErrorText());
  EXPECT_EQ(KeysOf(*module), (std::vector<std::string>{"office", "second"}));
  EXPECT_EQ(KeysOf(*gnupg), std::vector<std::string>{AsciiText(kGnuPGKey)});

  custrel_test::WriteBytes(dir.File("plain"), "bytes of both");
  ASSERT_EQ(module->Encrypt(dir.Path("plain").c_str(), dir.Path("m.enc").c_str(), u"office",
                            u"module pw"),
            1);
  ASSERT_EQ(
      module->Decode(dir.Path("m.enc").c_str(), dir.Path("m.dec").c_str(), u"office", u"module pw"),
      1);
  // Encrypting needs only the public key, so the password is empty. Decoding below names no key
  // but gives the password that opens the secret one.
  ASSERT_EQ(gnupg->Encrypt(dir.Path("plain").c_str(), dir.Path("g.gpg").c_str(), kGnuPGKey, u""),
            1);
  ASSERT_EQ(gnupg->Decode(dir.Path("g.gpg").c_str(), dir.Path("g.dec").c_str(), u"", u"gnupg pw"),
            1)
      << AsciiText(gnupg->GetLastErrorText());
  EXPECT_EQ(custrel_test::ReadBytes(dir.File("m.dec")), "bytes of both");
  EXPECT_EQ(custrel_test::ReadBytes(dir.File("g.dec")), "bytes of both");
  // GnuPG's home is the user's alone.
  struct stat st {};
  ASSERT_EQ(stat(dir.File("data/GnuPG").c_str(), &st), 0);
  // Only the owner's read, write and search bits may be set, with nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Keyrings that an earlier release let GnuPG write over the module's place.
TEST_F(CryptChoice, GnuPGKeyringsOfTheSharedPlaceMoveToItsHomeOnce) {
  const std::u16string data = dir.Path("data");
  {
    // This GnuPG has a home elsewhere, but its keyring paths are set to the names the module uses
    // in the data folder. That rebuilds the shared layout with a real key and a file encrypted for
    // it.
    CGnuPG old(dir.Path("oldhome").c_str());
    old.SetKeyRingFileNames((data + u"\\pubring").c_str(), (data + u"\\secring").c_str());
    ASSERT_EQ(old.GenerateKey(kGnuPGKey, u"gnupg pw", 1024, 1024), 1)
        << AsciiText(old.GetLastErrorText());
    custrel_test::WriteBytes(dir.File("plain"), "older bytes");
    ASSERT_EQ(old.Encrypt(dir.Path("plain").c_str(), dir.Path("old.gpg").c_str(), kGnuPGKey, u""),
              1);
  }
  // Read before the next GetProvider call, because that call moves the file away.
  const std::string ring = custrel_test::ReadBytes(dir.File("data/secring"));
  // Asking for the module is enough to start the move; GnuPG need not be asked for first.
  // Otherwise the module would meet a GnuPG keyring in its own place.
  Provider module(CCustrelCrypt::GetProvider(nullptr));
  ASSERT_TRUE(module);
  EXPECT_FALSE(std::filesystem::exists(dir.File("data/secring")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("data/pubring")));
  // The secret keyring must arrive byte for byte, under the name GnuPG uses in its home.
  EXPECT_TRUE(custrel_test::ReadBytes(dir.File("data/GnuPG/secring.gpg")) == ring);
  // The module's new keyring now takes the very path that the move has freed.
  ASSERT_EQ(module->GenerateKey(u"office", u"module pw", 0, 0), 1)
      << AsciiText(module->GetLastErrorText());

  // The module's keyring stays where it is; GnuPG finds its moved keys.
  Provider gnupg(CCustrelCrypt::GetProvider(u"gnupg"));
  EXPECT_EQ(KeysOf(*gnupg), std::vector<std::string>{AsciiText(kGnuPGKey)});
  // Decoding a file from before the move shows that the secret key still works, not just that its
  // name is listed.
  ASSERT_EQ(gnupg->Decode(dir.Path("old.gpg").c_str(), dir.Path("back").c_str(), u"", u"gnupg pw"),
            1)
      << AsciiText(gnupg->GetLastErrorText());
  EXPECT_EQ(custrel_test::ReadBytes(dir.File("back")), "older bytes");
  EXPECT_EQ(KeysOf(*module), std::vector<std::string>{"office"});
  // By now this is the module's own file. Asking for GnuPG after it was written must not move it
  // as well.
  EXPECT_TRUE(std::filesystem::exists(dir.File("data/secring")));
}

// Without a setting the module comes from the library's module folder: "custrel" beside the
// library, where an install puts it.
class CryptChoiceFromTheModuleFolder : public custrel_test::ModuleTest {
 protected:
  // An empty folder stands for "not set", which leads to the search beside the library.
  std::u16string ModuleFolder() override { return u""; }
};

TEST_F(CryptChoiceFromTheModuleFolder, TheInstalledModuleIsFound) {
  std::filesystem::create_directories(dir.File("lib/custrel"));
  std::filesystem::copy_file(std::string(CUSTREL_CRYPT_MODULE_FOLDER) + "/libcustrelcrypt.so",
                             dir.File("lib/custrel/libcustrelcrypt.so"));
  // An empty file will do for the library: its path tells where to look for the module, and its
  // content is not needed.
  custrel_test::WriteBytes(dir.File("lib/libcustrel.so.0"), "");
  // Kept so that the real library path can be put back at the end.
  const KString library = GetCurrentModuleFileName();
  ASSERT_EQ(SetCurrentModuleFileName(dir.Path("lib/libcustrel.so.0").c_str()), 1);
  EXPECT_EQ(CCustrelCrypt::IsAvailable(), 1);
  SetCurrentModuleFileName(library);
}

// Without the module: nothing but the built-in providers, and no silent change of cipher.
class CryptChoiceWithoutModule : public custrel_test::ModuleTest {
 protected:
  // No module is put into this folder, so loading it from there has to fail.
  std::u16string ModuleFolder() override { return dir.Path("empty"); }
};

TEST_F(CryptChoiceWithoutModule, EveryOtherNameGivesNull) {
  // The cast gives the list a single element type; a bare nullptr beside the string literals would
  // not compile.
  for (const char16_t *name : {static_cast<const char16_t *>(nullptr), u"", u"other"}) {
    SCOPED_TRACE(AsciiText(name));
    EXPECT_EQ(CCustrelCrypt::GetProvider(name), nullptr);
  }
  // The temporary Provider lives until the end of the statement, so KindOf sees a live object,
  // which is freed right after.
  EXPECT_EQ(KindOf(Provider(CCustrelCrypt::GetProvider(u"aes")).get()), Kind::Aes);
  EXPECT_EQ(KindOf(Provider(CCustrelCrypt::GetProvider(u"gnupg")).get()), Kind::GnuPG);
  EXPECT_EQ(CCustrelCrypt::IsAvailable(), 0);
  KStringArray keys;
  keys.Add(u"kept");
  // Without the module the list is left as it was. With the module, GetKeys clears it first, so a
  // result of 0 alone does not tell whether the list is empty.
  EXPECT_EQ(CCustrelCrypt::GetKeys(keys), 0);
  ASSERT_EQ(keys.GetSize(), 1);
  EXPECT_EQ(AsciiText(keys[0]), "kept");
  CCustrelCryptProvider holder;
  EXPECT_EQ(holder.IsAvailable(), 0);
  CSecurityProvider *none = nullptr;
  // Free accepts a null pointer, so the result of a failed GetProvider can be passed on without a
  // test.
  CCustrelCrypt::Free(none);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
