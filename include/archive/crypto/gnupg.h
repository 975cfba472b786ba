// The GnuPG provider: encrypts a file to a recipient's public key and decrypts it with a
// passphrase, and generates, lists, exports, imports and deletes keys, each by one run of the
// installed GnuPG 1.x program (Debian's "gpg1") on the provider's own keyring files.
//
// The program's path is the setting "GnuPGProgramPath" (by default "/usr/bin/gpg1"). Every run
// gets an argument vector, never a command line, so no key name or path can add arguments; input
// lines (the passphrase, the key-generation parameters) travel through a pipe only. All runs on the
// machine are serialised by the named lock "CGnuPGFileLock".
#pragma once

#include <cstdint>
#include <string>

#include "archive/crypto/securityprovider.h"
#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"

class CUSTREL_API CGnuPG : public CSecurityProvider {
 public:
  // The setting that names the program, and its default.
  static const char16_t kProgramSetting[];
  static const char16_t kDefaultProgram[];
  // How long one run may take before its process group is killed.
  static constexpr uint32_t kRunTimeoutMs = 300000;

  // Kept for hosts that set it; the installed program is run, nothing is copied from here.
  static KString SourceBinaryFilesPath;

  // The program's home is the keys folder (made by the first run, mode 0700, when missing); the
  // keyrings become its "pubring.gpg" and "secring.gpg".
  CGnuPG();
  // The same with the home in the folder given (a path with or without its final '\').
  explicit CGnuPG(const char16_t *homeFolder);

  int Encrypt(const char16_t *source, const char16_t *target, const char16_t *keyName,
              const char16_t *password) override;
  int Decode(const char16_t *source, const char16_t *target, const char16_t *keyName,
             const char16_t *password) override;
  int IsOnlyPasswordProtection(char16_t *description) override;
  void AllocKeys(char16_t *&keys) override;
  void FreeKeys(char16_t *&keys) override;
  int GenerateKey(const char16_t *keyName, const char16_t *password, uint32_t keyLength,
                  uint32_t subkeyLength) override;
  int DeleteKey(const char16_t *keyName) override;
  int ExportKeyToFile(const char16_t *keyName, const char16_t *path, int withSecretKey) override;
  int ImportKeyFromFile(const char16_t *path) override;
  const char16_t *GetLastErrorText() override;

  // The folder of the keyrings, with a final '\': "PGP\GnuPG\" below %APPDATA%, else below
  // %USERPROFILE%\Application Data, else below the user's application-data folder, else
  // "GnuPG\" in the data folder.
  static KString GetKeysFolder();

 protected:
  // One run of the program with the common options before the arguments and the input bytes on
  // its standard input. The trust database lies beside the secret keyring, so that keyrings
  // never meet the trust entries of others. Non-zero when the program ran to its end; the lines it
  // printed are in the last output and its exit code in m_ExitCode.
  int Execute(const KStringArray &arguments, const std::string &input);
  int ExecuteWithoutInput(const KStringArray &arguments);
  // True when a line of the last output contains the text.
  bool IsLastOutputHas(const char16_t *text) const;
  // The user ids of the listed keys and, at the same index, the fingerprint of the key that
  // carries each. False when the run failed.
  bool GetKeyNames(const char16_t *listOption, KStringArray &names, KStringArray &fingerprints);
  bool GetSecretKeys(KStringArray &names, KStringArray &fingerprints);
  // The secret keys hold a user id equal to the name (without regard to case).
  bool IsKeyExist(const char16_t *name);
  // Deletes every key of the list whose user id equals the name (without regard to case).
  bool DeleteKeyFromRing(const char16_t *deleteOption, const char16_t *listOption,
                         const char16_t *name);
  // Sets the last output to one line of the engine's own; the result of a failed operation (0).
  int Fail(const char16_t *text);

  KString m_ProgramPath;
  // The program's home: the keys folder when the provider was made.
  KString m_KeysFolder;
  KString m_LastErrorText;
  KStringArray m_LastOutput;
  uint32_t m_ExitCode = 0xFFFFFFFF;
  // Tests shorten it.
  uint32_t m_TimeoutMs = kRunTimeoutMs;
};
