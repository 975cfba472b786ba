/*
 * Encrypts, decrypts and manages keys by running the gpg program as a child process. Each
 * operation builds an argument list and hands it to Execute, which leaves the printed lines in
 * m_LastOutput and the program's exit code in m_ExitCode. A 1 from Execute only says that the
 * program ran to its end, so the operations also look at the exit code, at known messages, at the
 * target file or at a fresh key listing. Keys are looked up by user id and then passed to gpg by
 * fingerprint. Each run replaces the output of the one before, so lines that are still needed must
 * be copied before the next run.
 */
#include "archive/crypto/gnupg.h"

#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/files.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/privatefile.h"
#include "foundation/platform/process.h"
#include "foundation/platform/waitable.h"
#include "foundation/platform/xdg.h"
#include "foundation/settings.h"

namespace pf = custrel::platform;

const char16_t CGnuPG::kProgramSetting[] = u"GnuPGProgramPath";
const char16_t CGnuPG::kDefaultProgram[] = u"/usr/bin/gpg1";
KString CGnuPG::SourceBinaryFilesPath;

namespace {

constexpr int kMaxOutputLine = 10240;
constexpr int kMaxKeyLine = 1000;

// GnuPG's routine notices, which say nothing about the run.
const char16_t *const kRoutineNotices[] = {
    u": trustdb created", u": WARNING: using insecure memory!", u": please see http"};

// Bytes that hold a secret are wiped before their memory is given back.
struct SecretBytes {
  std::string bytes;
  SecretBytes() = default;
  SecretBytes(const SecretBytes &) = delete;
  SecretBytes &operator=(const SecretBytes &) = delete;
  ~SecretBytes() {
    // The volatile access keeps the loop from being dropped as stores to memory that is about to
    // be freed.
    volatile char *p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  }
};

const char16_t *Text(const char16_t *text) { return text != nullptr ? text : u""; }

bool HasLineBreak(const char16_t *text) {
  for (const char16_t *p = Text(text); *p != 0; ++p)
    if (*p == u'\r' || *p == u'\n') return true;
  return false;
}

// The ANSI bytes of a text (the passphrase, as keys made elsewhere by this engine expect).
void AppendAnsi(std::string &out, const char16_t *text) {
  const int length = KString::SafeStrlen(text);
  if (length == 0) return;
  // The text goes behind what out already holds, with room for one byte per UTF-16 unit. When the
  // conversion fails, out goes back to its earlier length.
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(length));
  const int n =
      pf::WideCharToMultiByte(0, 0, text, length, out.data() + start, length, nullptr, nullptr);
  out.resize(start + static_cast<size_t>(n > 0 ? n : 0));
}

// A path of the engine as the program must see it: its host form. A relative host path gets
// "./" so that it can never read as an option.
bool HostArgument(const char16_t *path, KString &argument) {
  std::string host;
  if (path == nullptr || *path == 0 || !pf::ToHostPath(path, host)) return false;
  // "-o" becomes "./-o" and "keys/a.gpg" becomes "./keys/a.gpg", while a path that starts with '/'
  // stays as it is.
  if (host[0] != '/') host = "./" + host;
  argument = pf::NameFromHost(host).c_str();
  return true;
}

// A field of a "--with-colons" record with GnuPG's "\xHH" escapes (for ':', '\' and control
// characters) turned back into the bytes they stand for.
KString UnescapeField(const KString &field) {
  const std::string raw = pf::NameToHost(static_cast<const char16_t *>(field));
  std::string bytes;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // The bound makes sure that both digits exist, so a cut-off escape at the end is copied as it
    // stands. "\x3a" gives 3 * 16 + 10 = 58, a colon. Bytes are collected first and converted to
    // text together, because one character may be spread over several escapes.
    if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x' && hex(raw[i + 2]) >= 0 &&
        hex(raw[i + 3]) >= 0) {
      bytes += static_cast<char>(hex(raw[i + 2]) * 16 + hex(raw[i + 3]));
      i += 3;
    } else {
      bytes += raw[i];
    }
  }
  return KString(pf::NameFromHost(bytes).c_str());
}

// The fields of a record, split at every ':'.
std::vector<KString> SplitRecord(const KString &line) {
  std::vector<KString> fields;
  KString field;
  for (int i = 0; i < line.GetLength(); ++i) {
    if (line[i] == u':') {
      fields.push_back(field);
      field.Empty();
    } else {
      field += line[i];
    }
  }
  // The text behind the last colon is a field too, even when empty: "a::b" gives "a", "" and "b".
  // The result therefore has at least one field, which GetKeyNames relies on when it reads
  // fields[0].
  fields.push_back(field);
  return fields;
}

KString NameArgument(const char16_t *prefix, const char16_t *name) {
  KString argument(prefix);
  argument += Text(name);
  return argument;
}

}  // namespace

CGnuPG::CGnuPG() : CGnuPG(GetKeysFolder()) {}

CGnuPG::CGnuPG(const char16_t *homeFolder) : m_KeysFolder(Text(homeFolder)) {
  // The configuration database may not be there; the default program then applies, as it does for
  // an empty setting.
  if (pConfDB != nullptr) m_ProgramPath = pConfDB->GetValue(kProgramSetting);
  if (m_ProgramPath.IsEmpty()) m_ProgramPath = kDefaultProgram;
  m_KeysFolder.CheckCorrectPath();
  // By default both keyrings lie in the home folder. Execute reads their paths anew for each run,
  // so they may point elsewhere later.
  SetKeyRingFileNames(m_KeysFolder + u"pubring.gpg", m_KeysFolder + u"secring.gpg");
}

KString CGnuPG::GetKeysFolder() {
  KString folder;
  std::u16string value;
  // The first source that gives a value wins: APPDATA, then USERPROFILE, then the special folder.
  // With APPDATA set to D:\Data the result is D:\Data\PGP\GnuPG\, since the plain appending below
  // relies on CheckCorrectPath leaving a separator at the end.
  if (pf::GetEnvironmentText(u"APPDATA", value) && !value.empty()) {
    folder = value.c_str();
  } else if (pf::GetEnvironmentText(u"USERPROFILE", value) && !value.empty()) {
    folder = value.c_str();
    folder.CheckCorrectPath();
    folder += u"Application Data";
  } else {
    folder = pf::GetSpecialFolderPath(26).c_str();
  }
  if (folder.IsEmpty()) {
    // This fallback already names the GnuPG folder, so the PGP level is not added to it.
    folder = GetFNFromSessionBackupHome(u"GnuPG\\", 0);
  } else {
    folder.CheckCorrectPath();
    folder += u"PGP\\GnuPG\\";
  }
  folder.CheckCorrectPath();
  return folder;
}

int CGnuPG::Fail(const char16_t *text) {
  // The text takes the place of the program's lines, so GetLastErrorText returns it alone. The 0
  // lets callers fail and return in one statement.
  m_LastOutput.RemoveAll();
  m_LastOutput.Add(text);
  return 0;
}

int CGnuPG::ExecuteWithoutInput(const KStringArray &arguments) {
  return Execute(arguments, std::string());
}

int CGnuPG::Execute(const KStringArray &arguments, const std::string &input) {
  m_LastOutput.RemoveAll();
  // Stays in place when the program never starts, so an exit code of 0 can only come from a run
  // that took place.
  m_ExitCode = 0xFFFFFFFF;
  if (IsFileExist(m_ProgramPath) == 0) {
    KString text(u"Cannot find GnuPG at: ");
    text += m_ProgramPath;
    return Fail(text);
  }
  const KString &folder = m_KeysFolder;
  // The trust database belongs to the keyrings: one kept in the home would hold the ultimately
  // trusted keys of every keyring used with that home, and gpg fails its runs on the keys it
  // then cannot find.
  KString ringFolder = GetFileFolder(m_SecretKeyRing);
  if (ringFolder.IsEmpty()) ringFolder = folder;
  const KString trustDb = ringFolder + u"trustdb.gpg";
  KString home, publicRing, secretRing, trustArg;
  if (!HostArgument(folder, home) || !HostArgument(m_PublicKeyRing, publicRing) ||
      !HostArgument(m_SecretKeyRing, secretRing) || !HostArgument(trustDb, trustArg))
    return Fail(u"The path is not found");

  // The keyrings hold secret keys: a folder made here is the user's alone. gpg makes keyring
  // files, but not their folders.
  for (const KString &file :
       {folder + u"pubring.gpg", KString(m_PublicKeyRing), KString(m_SecretKeyRing)})
    pf::PreparePrivateFolderOf(file);
  // The sweep below deletes temporary files by pattern and would take those of another run in
  // progress. The lock is therefore held until this run's own output files have been read and
  // removed.
  CLockSemaphore lock(u"CGnuPGFileLock", 1);
  if (lock.Lock(0xFFFFFFFF) == 0) return Fail(u"Cannot take the lock of GnuPG");

  // Output files that earlier runs left behind.
  KStringArray stale;
  GetDirectoryListing(folder, u"bv_*.tmp", stale,
                      CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FULL_PATH);
  for (int i = 0; i < stale.GetSize(); ++i) RemoveFile(stale[i]);

  const KString outName = GenerateTempFileName(folder + u"gpg");
  const KString errName = GenerateTempFileName(folder + u"gpg");
  auto openOutput = [](const KString &name) {
    return name.IsEmpty() ? -1
                          : pf::CreateFileW(name, pf::GENERIC_WRITE, pf::FILE_SHARE_READ,
                                            pf::TRUNCATE_EXISTING, 0);
  };
  // TRUNCATE_EXISTING opens only a file that is already there, so this counts on
  // GenerateTempFileName having created it.
  const int outFd = openOutput(outName);
  const int errFd = openOutput(errName);
  // The pipe is made only when both output files are open, so the cleanup below has to cope with
  // any mix of open and failed descriptors.
  const int inFd = outFd >= 0 && errFd >= 0 ? pf::CreateInputPipe(input) : -1;
  auto closeAll = [&] {
    if (outFd >= 0) pf::CloseFile(outFd);
    if (errFd >= 0) pf::CloseFile(errFd);
    if (inFd >= 0) pf::CloseExclusiveFile(inFd);
  };
  auto removeFiles = [&] {
    if (!outName.IsEmpty()) RemoveFile(outName);
    if (!errName.IsEmpty()) RemoveFile(errName);
  };
  if (outFd < 0 || errFd < 0 || inFd < 0) {
    closeAll();
    removeFiles();
    lock.UnLock();
    return Fail(outFd < 0 || errFd < 0 ? u"Cannot open files to input/output"
                                       : u"Cannot save input");
  }

  // With --batch and --no-tty gpg asks nothing and would otherwise wait for an answer nobody
  // gives. --no-default-keyring limits the run to the two keyrings named here. --display-charset
  // must agree with the CHARSET_UTF8 used to read the output below.
  const char16_t *const common[] = {m_ProgramPath, u"--homedir",         home,
                                    u"--batch",    u"--no-tty",          u"--no-default-keyring",
                                    u"--keyring",  publicRing,           u"--secret-keyring",
                                    secretRing,    u"--display-charset", u"utf-8"};
  std::vector<std::u16string> argv(std::begin(common), std::end(common));
  argv.emplace_back(u"--trustdb-name");
  argv.emplace_back(static_cast<const char16_t *>(trustArg));
  // The operation's own arguments go last, behind the options. Each is a separate element of argv,
  // so spaces in a path or a name need no quoting.
  for (int i = 0; i < arguments.GetSize(); ++i)
    argv.emplace_back(static_cast<const char16_t *>(arguments[i]));

  pf::ProcessStartup startup;
  startup.flags = pf::STARTF_USESHOWWINDOW | pf::STARTF_USESTDHANDLES;
  startup.showWindow = pf::SW_HIDE;
  startup.stdInput = inFd;
  startup.stdOutput = outFd;
  startup.stdError = errFd;
  // Messages in English whatever the user's locale, since the operations look for them.
  HANDLE process =
      pf::CreateProcessWithArguments(argv, startup, nullptr, {"LC_ALL=C", "LANGUAGE=", "LANG=C"});
  // The child works with its own copies of the descriptors, so these are closed whether or not it
  // started. The output is read back by file name later.
  closeAll();
  if (process == nullptr) {
    removeFiles();
    lock.UnLock();
    return Fail(u"Cannot start encryption module");
  }
  bool timedOut = false;
  if (pf::WaitForSingleObject(process, m_TimeoutMs) != pf::WAIT_OBJECT_0) {
    // Nothing of a run that did not end is left running.
    timedOut = true;
    pf::KillProcessGroup(process);
    // The second wait has no limit: the output files and the exit code are looked at only once the
    // killed process has ended.
    pf::WaitForSingleObject(process, pf::INFINITE);
  }
  DWORD code = 0xFFFFFFFF;
  if (pf::GetExitCodeProcess(process, &code)) m_ExitCode = code;
  pf::CloseHandle(process);

  KStringArray errors;
  m_LastOutput.ReadFromFile(outName, kMaxOutputLine, 1, CHARSET_UTF8);
  errors.ReadFromFile(errName, kMaxOutputLine, 1, CHARSET_UTF8);
  removeFiles();
  lock.UnLock();
  // Standard output comes first and the error lines follow, so callers search both in one list.
  for (int i = 0; i < errors.GetSize(); ++i) m_LastOutput.Add(errors[i]);
  // Runs from the end because RemoveAt moves the later lines down. The break is needed too: after
  // a removal, index i no longer means the line that was tested. ExportKeyToFile counts on this
  // filter, since it takes any remaining line for a failure.
  for (int i = m_LastOutput.GetSize() - 1; i >= 0; --i) {
    for (const char16_t *notice : kRoutineNotices) {
      if (m_LastOutput[i].Find(notice) >= 0) {
        m_LastOutput.RemoveAt(i, 1);
        break;
      }
    }
  }
  if (timedOut) {
    // The lines printed before the timeout stay in front of this one, and the 0 makes the callers
    // treat the run as failed.
    m_LastOutput.Add(u"Timeout problem. If you have this problem permanently, contact developer!");
    return 0;
  }
  return 1;
}

bool CGnuPG::IsLastOutputHas(const char16_t *text) const {
  for (int i = 0; i < m_LastOutput.GetSize(); ++i)
    if (m_LastOutput[i].Find(text) >= 0) return true;
  return false;
}

bool CGnuPG::GetKeyNames(const char16_t *listOption, KStringArray &names,
                         KStringArray &fingerprints) {
  KStringArray arguments;
  arguments.Add(listOption);
  // Keeps user ids out of the "pub" and "sec" records, so that each comes as a "uid" record of its
  // own, the only kind the loop takes names from.
  arguments.Add(u"--fixed-list-mode");
  arguments.Add(u"--with-colons");
  arguments.Add(u"--with-fingerprint");
  // The caller's lists are cleared only after this test, so a failed listing leaves them as they
  // were.
  if (ExecuteWithoutInput(arguments) == 0 || m_ExitCode != 0) return false;
  names.RemoveAll();
  fingerprints.RemoveAll();
  // Each user id is paired with the fingerprint of the primary key it belongs to: the "fpr"
  // record that follows a "pub" or "sec" record. Fingerprints of subkeys are not the key's.
  KString primary;
  bool expectPrimary = false;
  for (int i = 0; i < m_LastOutput.GetSize(); ++i) {
    const KString &line = m_LastOutput[i];
    if (line.IsEmpty()) continue;
    if (line[0] == u'-') {
      // A line that starts with '-' begins the lists anew: only what follows the last such line is
      // returned.
      names.RemoveAll();
      fingerprints.RemoveAll();
      continue;
    }
    // For the records pub, fpr X, uid A, uid B, sub, fpr Y the loop yields the pairs A with X and
    // B with X. The "sub" record clears expectPrimary, so Y is passed over. Lines of other types,
    // error output among them, match no branch.
    const std::vector<KString> fields = SplitRecord(line);
    const KString &type = fields[0];
    if (type == u"pub" || type == u"sec") {
      primary.Empty();
      expectPrimary = true;
    } else if (type == u"sub" || type == u"ssb") {
      expectPrimary = false;
    } else if (type == u"fpr" && fields.size() > 9) {
      // The tenth field holds the fingerprint in an "fpr" record and the user id in a "uid"
      // record, hence the size tests before it is read.
      if (expectPrimary) primary = fields[9];
      expectPrimary = false;
    } else if (type == u"uid" && fields.size() > 9 && !primary.IsEmpty()) {
      names.Add(UnescapeField(fields[9]));
      fingerprints.Add(primary);
    }
  }
  return names.GetSize() == fingerprints.GetSize();
}

bool CGnuPG::GetSecretKeys(KStringArray &names, KStringArray &fingerprints) {
  return GetKeyNames(u"--list-secret-keys", names, fingerprints);
}

bool CGnuPG::IsKeyExist(const char16_t *name) {
  KStringArray names, fingerprints;
  if (!GetSecretKeys(names, fingerprints)) return false;
  // The whole user id has to match, apart from case; a part of it, such as the mail address alone,
  // is not enough.
  for (int i = 0; i < names.GetSize(); ++i)
    if (CompareStringsNoCase(names[i], Text(name)) == 0) return true;
  return false;
}

int CGnuPG::Encrypt(const char16_t *source, const char16_t *target, const char16_t *keyName,
                    const char16_t *) {
  KString sourceArg, targetArg;
  if (!HostArgument(source, sourceArg) || !HostArgument(target, targetArg))
    return Fail(u"The path is not found");
  // The one key that carries the name, by its fingerprint: another key holding the same user id
  // must not receive the data.
  KStringArray names, fingerprints;
  if (!GetKeyNames(u"--list-keys", names, fingerprints)) return 0;
  KString fingerprint;
  for (int i = 0; i < names.GetSize(); ++i) {
    if (CompareStringsNoCase(names[i], Text(keyName)) != 0) continue;
    // One key may list the name twice, which is fine as both entries have the same fingerprint.
    // Two different fingerprints end the call before anything is encrypted or the target is
    // removed.
    if (!fingerprint.IsEmpty() && fingerprint != fingerprints[i])
      return Fail(u"More than one key has this name");
    fingerprint = fingerprints[i];
  }
  if (fingerprint.IsEmpty()) return Fail(u"Key does not exist");

  // Without --yes a batch run of gpg does not overwrite an existing output file. Removing it first
  // also means that the IsFileExist test below speaks for this run.
  RemoveFile(target);
  KStringArray arguments;
  arguments.Add(u"--recipient");
  arguments.Add(NameArgument(u"0x", fingerprint));
  // Without --always-trust a batch run refuses a recipient whose key is not marked as trusted.
  for (const char16_t *a : {u"--always-trust", u"--compress-level", u"0", u"--output"})
    arguments.Add(a);
  arguments.Add(targetArg);
  arguments.Add(u"--encrypt");
  arguments.Add(sourceArg);
  // Success needs all of these together: the program ended in time, it returned 0, it did not
  // print the failure text and the target is there.
  if (ExecuteWithoutInput(arguments) != 0 && m_ExitCode == 0 &&
      !IsLastOutputHas(u"encryption failed") && IsFileExist(target) != 0)
    return 1;
  RemoveFile(target);
  return 0;
}

int CGnuPG::Decode(const char16_t *source, const char16_t *target, const char16_t *,
                   const char16_t *password) {
  KString sourceArg, targetArg;
  if (!HostArgument(source, sourceArg) || !HostArgument(target, targetArg))
    return Fail(u"The path is not found");
  // Only a file that this run wrote counts: an earlier one is gone before it starts.
  RemoveFile(target);
  if (IsFileExist(target) != 0) return Fail(u"Cannot replace the target file");
  // The passphrase is one input line; the program would take only its first line.
  if (HasLineBreak(password)) return Fail(u"The password must not hold a line break");
  KStringArray arguments;
  // File descriptor 0 is the pipe that Execute fills from its input, so the passphrase does not
  // appear among the arguments.
  for (const char16_t *a : {u"--yes", u"--passphrase-fd", u"0", u"--output"}) arguments.Add(a);
  arguments.Add(targetArg);
  arguments.Add(u"--decrypt");
  arguments.Add(sourceArg);
  SecretBytes input;
  AppendAnsi(input.bytes, password);
  // Ends the passphrase line. An empty or null password thus still sends one empty line.
  input.bytes += '\n';
  if (Execute(arguments, input.bytes) != 0 && m_ExitCode == 0 &&
      !IsLastOutputHas(u"decrypt_message failed") && IsFileExist(target) != 0)
    return 1;
  // A wrong passphrase or a damaged file leaves no partial plaintext behind.
  RemoveFile(target);
  return 0;
}

int CGnuPG::IsOnlyPasswordProtection(char16_t *description) {
  if (description != nullptr) description[0] = 0;
  // Encrypt works with a recipient's key and ignores its password argument, so a password alone is
  // not what protects the data.
  return 0;
}

void CGnuPG::AllocKeys(char16_t *&keys) {
  // The pointer must be null or come from an earlier AllocKeys, because the old list is released
  // first. It stays null when the listing or the allocation fails.
  FreeKeys(keys);
  KStringArray names, fingerprints;
  if (!GetSecretKeys(names, fingerprints)) return;
  size_t total = 100;
  for (int i = 0; i < names.GetSize(); ++i) total += static_cast<size_t>(names[i].GetLength()) + 2;
  // The buffer starts out zeroed, so the gaps end each name and the spare room ends the list. For
  // "ab" and "cde" the total is 100 + 4 + 5 = 109, of which 3 + 4 = 7 are used. Without any keys
  // the result is a buffer of 100 zeros, not null.
  keys = new (std::nothrow) char16_t[total]();
  if (keys == nullptr) return;
  char16_t *p = keys;
  for (int i = 0; i < names.GetSize(); ++i) {
    std::memcpy(p, static_cast<const char16_t *>(names[i]),
                sizeof(char16_t) * static_cast<size_t>(names[i].GetLength()));
    p += names[i].GetLength() + 1;
  }
}

void CGnuPG::FreeKeys(char16_t *&keys) {
  delete[] keys;
  keys = nullptr;
}

int CGnuPG::GenerateKey(const char16_t *keyName, const char16_t *password, uint32_t keyLength,
                        uint32_t subkeyLength) {
  // Each parameter is one line of the input: a line break would add parameters of its own.
  if (HasLineBreak(keyName) || HasLineBreak(password))
    return Fail(u"The key name and the password must not hold a line break");
  if (KString::SafeStrlen(keyName) == 0) return Fail(u"The key name is empty");
  if (IsKeyExist(keyName)) return Fail(u"Key already exists");
  SecretBytes input;
  // gpg reads the parameters of a batch key generation from standard input, one per line. The name
  // goes in as host bytes and the passphrase as ANSI bytes, the same form that Decode sends, so a
  // key made here opens with the same password.
  input.bytes = "Key-Type: DSA\nKey-Length: " + std::to_string(keyLength) +
                "\nSubkey-Type: ELG-E\nSubkey-Length: " + std::to_string(subkeyLength) +
                "\nName-Real: " + pf::NameToHost(Text(keyName)) + "\nExpire-Date: 0\nPassphrase: ";
  AppendAnsi(input.bytes, password);
  input.bytes += "\n%commit\n%echo done\n";
  KStringArray arguments;
  arguments.Add(u"--gen-key");
  if (Execute(arguments, input.bytes) == 0) return 0;
  // An exit code of 0 is not taken as proof: the key has to show up in a fresh listing of the
  // secret keys. That listing then replaces the output of the generation.
  if (m_ExitCode == 0 && IsKeyExist(keyName)) return 1;
  return 0;
}

bool CGnuPG::DeleteKeyFromRing(const char16_t *deleteOption, const char16_t *listOption,
                               const char16_t *name) {
  KStringArray names, fingerprints;
  if (!GetKeyNames(listOption, names, fingerprints)) return false;
  bool ok = true;
  for (int i = 0; i < names.GetSize(); ++i) {
    if (CompareStringsNoCase(names[i], Text(name)) != 0) continue;
    KStringArray arguments;
    arguments.Add(deleteOption);
    // In batch mode gpg deletes without a question only when the key is named by its full
    // fingerprint. The loop does not stop at the first match, so each key that carries the name is
    // deleted.
    arguments.Add(fingerprints[i]);
    if (ExecuteWithoutInput(arguments) == 0) ok = false;
  }
  return ok;
}

int CGnuPG::DeleteKey(const char16_t *keyName) {
  // The secret key has to go first, since gpg refuses to delete a public key while its secret key
  // is still in the ring.
  DeleteKeyFromRing(u"--delete-secret-key", u"--list-secret-keys", keyName);
  // The runs below overwrite m_LastOutput, so these lines are kept for the error report.
  const KStringArray secretRun = m_LastOutput;
  DeleteKeyFromRing(u"--delete-key", u"--list-keys", keyName);
  KStringArray names, fingerprints;
  // The outcome is judged by what the rings still hold, not by the results of the two deletions.
  if (!GetKeyNames(u"--list-keys", names, fingerprints)) return 0;
  for (int i = 0; i < names.GetSize(); ++i) {
    if (CompareStringsNoCase(names[i], Text(keyName)) == 0) {
      m_LastOutput = secretRun;
      m_LastOutput.Add(u"The key could not be deleted");
      return 0;
    }
  }
  return IsKeyExist(keyName) ? 0 : 1;
}

int CGnuPG::ExportKeyToFile(const char16_t *keyName, const char16_t *path, int withSecretKey) {
  if (KString::SafeStrlen(path) == 0) return Fail(u"The path is not found");
  KStringArray names, fingerprints;
  // Only keys with a secret half are found here, even when just the public part is to be exported.
  if (!GetSecretKeys(names, fingerprints)) return 0;
  KString fingerprint;
  for (int i = 0; i < names.GetSize() && fingerprint.IsEmpty(); ++i)
    if (CompareStringsNoCase(names[i], Text(keyName)) == 0) fingerprint = fingerprints[i];
  if (fingerprint.IsEmpty()) return Fail(u"Key does not exist");

  // In the user's private temporary folder: every run clears the keys folder of its temporary
  // files, and this one must outlive two runs.
  const KString temp = GenerateTempFileName();
  KString tempArg;
  if (temp.IsEmpty() || !HostArgument(temp, tempArg))
    return Fail(u"Cannot open files to input/output");
  KStringArray lines;
  auto exportBlock = [&](const char16_t *option) {
    KStringArray arguments;
    // --yes is needed because both exports write to the same temporary file, the second over the
    // first.
    for (const char16_t *a : {u"--yes", u"--output"}) arguments.Add(a);
    arguments.Add(tempArg);
    arguments.Add(u"--armor");
    arguments.Add(option);
    arguments.Add(NameArgument(u"0x", fingerprint));
    // Any line printed means something went wrong, even when a file was written.
    if (ExecuteWithoutInput(arguments) == 0 || m_ExitCode != 0 || m_LastOutput.GetSize() != 0)
      return false;
    return lines.ReadFromFile(temp, kMaxKeyLine, 0, CHARSET_ANSI) != 0;
  };
  // A failed secret export skips the public one, so m_LastOutput still holds the lines of the run
  // that failed.
  const bool exported =
      (withSecretKey == 0 || exportBlock(u"--export-secret-keys")) && exportBlock(u"--export");
  RemoveFile(temp);
  if (!exported) {
    // The export may also have failed by its exit code or on reading the file back, with nothing
    // printed; the caller then still gets a text.
    if (m_LastOutput.GetSize() == 0) m_LastOutput.Add(u"Cannot export the key");
    return 0;
  }
  // A file that may hold a secret key is the user's alone from its first byte.
  RemoveFile(path);
  const int fd = pf::CreateExclusiveFile(path);
  if (fd < 0) return Fail(u"Cannot create the key file");
  pf::CloseExclusiveFile(fd);
  if (lines.SaveToFile(path, 0, CHARSET_ANSI) == 0) {
    RemoveFile(path);
    return Fail(u"Cannot write the key file");
  }
  return 1;
}

int CGnuPG::ImportKeyFromFile(const char16_t *path) {
  KString pathArg;
  if (!HostArgument(path, pathArg)) return Fail(u"The path is not found");
  KStringArray arguments;
  arguments.Add(u"--import");
  arguments.Add(pathArg);
  if (ExecuteWithoutInput(arguments) == 0) return 0;
  // These texts count as failures whatever the exit code is. They are matched in English, which
  // works because Execute sets the locale of the program.
  for (const char16_t *failure :
       {u"can't open", u"mpi too large", u"no valid OpenPGP data found", u"error writing keyring"})
    if (IsLastOutputHas(failure)) return 0;
  return m_ExitCode == 0 ? 1 : 0;
}

const char16_t *CGnuPG::GetLastErrorText() {
  m_LastErrorText.Empty();
  for (int i = 0; i < m_LastOutput.GetSize(); ++i) {
    m_LastErrorText += m_LastOutput[i];
    m_LastErrorText += u"\n";
  }
  // The text is kept in a member so that the returned pointer outlives the call; the next call
  // rebuilds it. After a successful run it holds whatever that run printed, so a text here does
  // not by itself mean an error.
  SetLastErrorText(m_LastErrorText);
  return m_LastErrorText;
}
