// The choice of an encryption provider by name, and the external module behind the default one.
//
// The module is a shared object of ours that exports "GetProvider". It works on host paths: the
// library hands it a provider of its own that maps every path (the files of a call and the
// keyring paths) through the file layer's path map before it passes the call on.
//
// The module keeps its keys in "secring" of the keyring folder; GnuPG keeps its keyrings (and its
// trust database) in a home of its own, "GnuPG\" below that folder. Neither can read the other's
// format, so neither ever opens the other's files.
#include "archive/crypto/securityprovider.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "archive/crypto/builtinproviders.h"
#include "archive/crypto/gnupg.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/kstring.h"
#include "foundation/modulefolder.h"
#include "foundation/platform/dynlib.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/privatefile.h"
#include "foundation/settings.h"

namespace {

namespace pf = custrel::platform;

// Settings that place the module; by default it lies in the library's module folder.
const char16_t kModuleFolderSetting[] = u"EncryptionModuleFolder";
const char16_t kModuleFileSetting[] = u"EncryptionModuleFile";
const char16_t kDefaultModuleFile[] = u"libcustrelcrypt.so";

KString Setting(const char16_t *name) {
  return pConfDB != nullptr ? pConfDB->GetValue(name) : KString();
}

KString ModulePath() {
  KString folder = Setting(kModuleFolderSetting);
  if (folder.IsEmpty()) folder = GetModuleFolder();
  KString file = Setting(kModuleFileSetting);
  if (file.IsEmpty()) file = kDefaultModuleFile;
  if (!folder.IsEmpty()) folder.CheckCorrectPath();
  return folder + file;
}

// Loaded once per process; a failed load or lookup is not tried again.
std::once_flag g_ModuleOnce;
GetProviderFunction g_GetProvider = nullptr;

GetProviderFunction ModuleEntry() {
  std::call_once(g_ModuleOnce, [] {
    void *module = pf::LoadModule(ModulePath());
    void *symbol = pf::ModuleSymbol(module, "GetProvider");
    if (symbol != nullptr) std::memcpy(&g_GetProvider, &symbol, sizeof symbol);
  });
  return g_GetProvider;
}

// The module's provider behind the library's paths.
class CExternalProvider : public CSecurityProvider {
 public:
  explicit CExternalProvider(CSecurityProvider *inner) : m_pInner(inner) {}
  CExternalProvider(const CExternalProvider &) = delete;
  CExternalProvider &operator=(const CExternalProvider &) = delete;
  ~CExternalProvider() override { delete m_pInner; }

  int Encrypt(const char16_t *source, const char16_t *target, const char16_t *keyName,
              const char16_t *password) override {
    std::u16string s, t;
    if (!Prepare() || !Host(source, s) || !Host(target, t)) return 0;
    return Finish(m_pInner->Encrypt(s.c_str(), t.c_str(), keyName, password));
  }
  int Decode(const char16_t *source, const char16_t *target, const char16_t *keyName,
             const char16_t *password) override {
    std::u16string s, t;
    if (!Prepare() || !Host(source, s) || !Host(target, t)) return 0;
    return Finish(m_pInner->Decode(s.c_str(), t.c_str(), keyName, password));
  }
  int IsOnlyPasswordProtection(char16_t *description) override {
    return m_pInner->IsOnlyPasswordProtection(description);
  }
  void AllocKeys(char16_t *&keys) override {
    keys = nullptr;
    if (!Prepare()) return;
    m_pInner->AllocKeys(keys);
    Finish(1);
  }
  void FreeKeys(char16_t *&keys) override { m_pInner->FreeKeys(keys); }
  int GenerateKey(const char16_t *keyName, const char16_t *password, uint32_t size,
                  uint32_t flags) override {
    if (!Prepare()) return 0;
    return Finish(m_pInner->GenerateKey(keyName, password, size, flags));
  }
  int DeleteKey(const char16_t *keyName) override {
    if (!Prepare()) return 0;
    return Finish(m_pInner->DeleteKey(keyName));
  }
  int ExportKeyToFile(const char16_t *keyName, const char16_t *path, int flags) override {
    std::u16string p;
    if (!Prepare() || !Host(path, p)) return 0;
    return Finish(m_pInner->ExportKeyToFile(keyName, p.c_str(), flags));
  }
  int ImportKeyFromFile(const char16_t *path) override {
    std::u16string p;
    if (!Prepare() || !Host(path, p)) return 0;
    return Finish(m_pInner->ImportKeyFromFile(p.c_str()));
  }
  const char16_t *GetLastErrorText() override { return m_LastError; }

 private:
  // The host form of a path, as UTF-16 text; an unmapped path is an error of the call.
  bool Host(const char16_t *path, std::u16string &host) {
    std::string bytes;
    if (path == nullptr || *path == 0) {
      host.clear();
      return true;
    }
    if (!pf::ToHostPath(path, bytes)) {
      SetLastErrorText(u"The path is not found");
      return false;
    }
    host = pf::NameFromHost(bytes);
    return true;
  }
  // Hands the keyring paths, in host form, to the module's provider.
  bool Prepare() {
    std::u16string publicRing, secretRing;
    if (!Host(m_PublicKeyRing, publicRing) || !Host(m_SecretKeyRing, secretRing)) return false;
    m_pInner->SetKeyRingFileNames(publicRing.c_str(), secretRing.c_str());
    return true;
  }
  int Finish(int result) {
    SetLastErrorText(m_pInner->GetLastErrorText());
    return result;
  }

  CSecurityProvider *m_pInner;
};

CSecurityProvider *ExternalProvider() {
  GetProviderFunction entry = ModuleEntry();
  if (entry == nullptr) return nullptr;
  CSecurityProvider *inner = entry();
  if (inner == nullptr) return nullptr;
  auto *outer = new (std::nothrow) CExternalProvider(inner);
  if (outer == nullptr) delete inner;
  return outer;
}

// The folder of the keyrings: the data folder (the host's, or the default one when the host
// names none, as for every other data file), or the network console's own folder when the
// engine works for the console and one is set.
KString KeyRingFolder() {
  KString folder = GetFNFromSessionBackupHome(u"", 0);
  if (CCustrelState::IsNetworkAdminMode() != 0) {
    KString console = GetCustomNetworkConsoleDatabasePath();
    if (!console.IsEmpty()) folder = console;
  }
  return folder;
}

const char16_t kGnuPGHome[] = u"GnuPG\\";

// Whether a file was written by GnuPG: OpenPGP packets begin with a byte whose high bit is set,
// and gpg leaves empty keyrings behind when it only lists keys. The module's keyring is text.
bool IsGnuPGKeyRing(const KString &path) {
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  if (!file.IsOK()) return false;
  unsigned char first = 0;
  const int got = CFileAPI::read_full(file, &first, 1);
  return got == 0 || (got == 1 && (first & 0x80) != 0);
}

// Earlier releases gave GnuPG the folder's "pubring" and "secring", where the module keeps its
// keys. GnuPG's files of that place move once into its own home; a keyring already there is
// never replaced, and a file of the module stays where it is.
void MoveSharedGnuPGKeyRings(const KString &folder) {
  const struct {
    const char16_t *shared, *own;
  } rings[] = {{u"pubring", u"pubring.gpg"}, {u"secring", u"secring.gpg"}};
  for (const auto &ring : rings) {
    const KString from = folder + ring.shared;
    if (IsFileExist(from) == 0 || !IsGnuPGKeyRing(from)) continue;
    const KString to = folder + kGnuPGHome + ring.own;
    pf::PreparePrivateFolderOf(to);
    CFileAPI::rename_file(from, to);
  }
}

}  // namespace

CSecurityProvider *CCustrelCrypt::GetProvider(const char16_t *name) {
  const char16_t *wanted = name != nullptr ? name : u"";
  const bool blowfish = CompareStringsNoCase(wanted, u"BLOWFISH") == 0;
  const bool aes = !blowfish && CompareStringsNoCase(wanted, u"AES") == 0;
  const bool gnupg = !blowfish && !aes && CompareStringsNoCase(wanted, u"GNUPG") == 0;
  KString folder = KeyRingFolder();
  if (!folder.IsEmpty()) folder.CheckCorrectPath();
  // Before GnuPG or the module opens a keyring of the folder, GnuPG's old files leave the
  // module's place.
  if (!folder.IsEmpty() && !blowfish && !aes) MoveSharedGnuPGKeyRings(folder);

  CSecurityProvider *provider = nullptr;
  if (blowfish) {
    provider = new (std::nothrow) CBlowFishProvider;
  } else if (aes) {
    provider = new (std::nothrow) CRijndaelProvider;
  } else if (gnupg) {
    // Its keyrings are those of its home.
    provider = folder.IsEmpty() ? new (std::nothrow) CGnuPG
                                : new (std::nothrow) CGnuPG(folder + kGnuPGHome);
  } else {
    provider = ExternalProvider();
  }
  if (provider == nullptr) return nullptr;
  if (!folder.IsEmpty() && !gnupg)
    provider->SetKeyRingFileNames(folder + u"pubring", folder + u"secring");
  return provider;
}

void CCustrelCrypt::Free(CSecurityProvider *&provider) {
  delete provider;
  provider = nullptr;
}

int CCustrelCrypt::IsAvailable() {
  CSecurityProvider *provider = GetProvider(nullptr);
  const int available = provider != nullptr ? 1 : 0;
  Free(provider);
  return available;
}

int CCustrelCrypt::GetKeys(KStringArray &keys) {
  CSecurityProvider *provider = GetProvider(nullptr);
  if (provider == nullptr) return 0;
  keys.RemoveAll();
  char16_t *block = nullptr;
  provider->AllocKeys(block);
  if (block != nullptr) {
    for (const char16_t *name = block; *name != 0; name += KString::SafeStrlen(name) + 1)
      keys.Add(name);
    provider->FreeKeys(block);
  }
  keys.SortLines(0);
  Free(provider);
  return keys.GetSize();
}
