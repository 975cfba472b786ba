/*
 * Serves this machine's tape units to peers over a socket, one connection for each call of
 * ShareTapeUnitProc. Each request line is split at '|', its counted data is received, and
 * CNetworkTape carries out the command; a four-byte status goes back, then any reply bytes. Units
 * and their protected passwords lie in one registry key, which the same function reads or
 * rewrites. A peer has to log in first: Login finds the unit, checks the password, takes the
 * unit's lock and opens it, and the other commands are refused until that has worked.
 */
#include "storage/tapeshare.h"

#include <cstring>
#include <string>
#include <vector>

#include "archive/crypto/dataprotection.h"
#include "foundation/coding.h"
#include "foundation/encoders.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/regtypes.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "net/networksocket.h"
#include "storage/media/tapeprotocol.h"

namespace pf = custrel::platform;
namespace tp = custrel::tape;

namespace {

constexpr char16_t kDatabaseKey[] = u"SOFTWARE\\Brunvik\\SharedTapeUnits";
constexpr char16_t kPortValue[] = u"ShareTapePort";
constexpr DWORD kNameChars = 260;
constexpr DWORD kClearPasswordChars = 129;
// Room for a protected password's Base64 text.
constexpr DWORD kValueBytes = 8192;

// The default description that the CNetworkTape constructor hands to its base. It is static, so
// the reference stays valid after the constructor returns.
CBackupStorageInfo &DefaultDescription() {
  static CBackupStorageInfo info;
  return info;
}

// Equal texts, in a time that does not depend on where they differ.
bool SameSecret(const KString &given, const KString &stored) {
  const char16_t *a = given;
  const char16_t *b = stored;
  const size_t la = static_cast<size_t>(given.GetLength());
  const size_t lb = static_cast<size_t>(stored.GetLength());
  // The difference in length counts from the start, because the loop looks only at the given text.
  // Given "ab" against stored "abc", the two compared characters match and only this 1 makes the
  // result false.
  unsigned diff = la == lb ? 0u : 1u;
  // The loop has no early exit: it runs over the whole given text and gathers differences in diff.
  // Past the end of the stored text it compares with 0 rather than reading b out of range.
  for (size_t i = 0; i < la; ++i) diff |= static_cast<unsigned>(a[i] ^ (i < lb ? b[i] : 0));
  return diff == 0;
}

KString ProtectPassword(const KString &password) {
  CWinCryptAPI crypt;
  CWinCryptAPI::DATA_BLOB blob;
  const auto *bytes =
      reinterpret_cast<const unsigned char *>(static_cast<const char16_t *>(password));
  // The size is in bytes and leaves out the terminator: a password of 5 characters gives 10 bytes.
  // StoredPassword has to add the terminator again.
  const auto size = static_cast<unsigned long>(password.GetLength()) * 2;
  // On failure the result is empty, never the clear password, so the caller stores an empty value.
  // Login refuses empty passwords, so such a unit can't be logged in to.
  if (crypt.Encrypt(bytes, size, blob, nullptr) == 0) return KString();
  KString text;
  CUUEncoder::Encode(CUUEncoder::BASE64, blob.pbData, blob.cbData, text);
  crypt.Free(blob);
  return text;
}

// The password of a stored value: unprotected, or the value itself (cut to 129 characters) when
// it is not a protected password.
KString StoredPassword(const char16_t *value) {
  const KString text(value);
  if (!text.IsEmpty()) {
    CImmutableANSIString ascii(value);
    // Four Base64 characters decode to three bytes, so 100 characters need 75. The 4 extra bytes
    // cover the rounding down of the division.
    std::vector<BYTE> blob(static_cast<size_t>(ascii.GetLength()) * 3 / 4 + 4);
    const int size = CUUEncoder::Decode64(reinterpret_cast<const BYTE *>(ascii.GetData()),
                                          ascii.GetLength(), blob.data());
    CWinCryptAPI crypt;
    CWinCryptAPI::DATA_BLOB plain;
    // A value that doesn't decode or doesn't decrypt isn't an error here: it falls through and is
    // taken as clear text.
    if (size > 0 && crypt.Decrypt(blob.data(), static_cast<unsigned long>(size), plain, nullptr)) {
      // The decrypted bytes carry no terminator, so they are copied into a string that supplies
      // one. Halving the byte count and doubling it again drops an odd last byte, which keeps the
      // copy within units.
      std::u16string units(plain.cbData / 2, u'\0');
      std::memcpy(units.data(), plain.pbData, units.size() * 2);
      const KString password(units.c_str());
      crypt.Free(plain);
      return password;
    }
  }
  return text.GetLength() > static_cast<int>(kClearPasswordChars)
             ? text.Left(static_cast<int>(kClearPasswordChars))
             : text;
}

// The request line's parts, split at '|'.
KStringArray SplitLine(const KString &line) {
  // Empty parts are kept, so positions stay fixed: "0||x" gives "0", "" and "x". Even an empty
  // line gives one part, which makes parts[0] valid for any result.
  KStringArray parts;
  const char16_t *text = line;
  std::u16string part;
  for (const char16_t *p = text; *p != 0; ++p) {
    if (*p == u'|') {
      parts.Add(KString(part.c_str()));
      part.clear();
    } else {
      part.push_back(*p);
    }
  }
  parts.Add(KString(part.c_str()));
  return parts;
}

bool Decimal(const KString &text, uint64_t limit, uint64_t &value) {
  const char16_t *p = text;
  return custrel::WholeDecimal(p, p + text.GetLength(), limit, value);
}

// Only the exact text "1" allows connections without TLS. A missing settings database or any other
// value means no.
bool AllowPlain() {
  return pConfDB != nullptr && pConfDB->GetValue(tp::SETTING_ALLOW_PLAIN) == u"1";
}

}  // namespace

// ---- the shared-units database ----

int OpenSharedTapeUnitsDatabase(KStringArray *units, KStringArray *passwords, int *port, int read) {
  // With read set, adds the stored units, passwords and port to whichever arguments aren't null.
  // With read 0, replaces the stored units by the given ones. The result is 0 only when the key
  // can't be opened or created; single values that fail don't change it.
  HKEY key = nullptr;
  // Creating the key instead of just opening it makes a first read on a new machine succeed with
  // no units.
  if (pf::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDatabaseKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key, nullptr) != 0)
    return 0;
  // The two bytes beyond the size told to the registry stay zero, so a text stored without its
  // terminator still ends inside the buffer.
  std::vector<BYTE> data(kValueBytes + 2);
  if (read != 0) {
    for (DWORD index = 0;; ++index) {
      char16_t name[kNameChars + 1] = {};
      // Both sizes are overwritten by the call with what it returned, so they have to be set
      // afresh for each index.
      DWORD nameSize = kNameChars + 1;
      DWORD type = 0;
      DWORD size = kValueBytes;
      // Clears the previous value; otherwise a shorter text without a terminator would run on into
      // the remains of a longer one.
      std::fill(data.begin(), data.end(), 0);
      const LONG result =
          pf::RegEnumValueW(key, index, name, &nameSize, nullptr, &type, data.data(), &size);
      if (result == pf::ERROR_MORE_DATA) continue;  // no password of ours is that long
      if (result != 0) break;
      if (std::u16string(name) == kPortValue) {
        // The port may be stored as a number or as decimal text up to 65535. Anything else leaves
        // the caller's value as it was, so the caller can set a default beforehand.
        if (port != nullptr) {
          uint64_t number = 0;
          if (type == REG_DWORD && size >= 4)
            *port = static_cast<int>(custrel::Get32(data.data()));
          else if (Decimal(KString(reinterpret_cast<const char16_t *>(data.data())), 65535, number))
            *port = static_cast<int>(number);
        }
        continue;
      }
      // Name and password are added in the same round, so the same index in both arrays means the
      // same unit. Login relies on this.
      if (units != nullptr) units->Add(KString(name));
      if (passwords != nullptr)
        passwords->Add(StoredPassword(reinterpret_cast<const char16_t *>(data.data())));
    }
  } else {
    // The names are collected before any is deleted, because a deletion shifts the indexes that
    // the enumeration counts by and values would be skipped.
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
      char16_t name[kNameChars + 1] = {};
      DWORD nameSize = kNameChars + 1;
      if (pf::RegEnumValueW(key, index, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != 0)
        break;
      if (std::u16string(name) != kPortValue) names.push_back(name);
    }
    for (const auto &name : names) pf::RegDeleteValueW(key, name.c_str());
    // The deletion above spares the port value, so a null or zero port keeps the stored one.
    if (port != nullptr && *port != 0) {
      BYTE value[4];
      custrel::Put32(value, static_cast<uint32_t>(*port));
      pf::RegSetValueExW(key, kPortValue, 0, REG_DWORD, value, 4);
    }
    // The passwords are matched to the units by index, so the lists are written only when their
    // sizes agree. The old units are gone by now in either case; null lists therefore leave no
    // shared units.
    if (units != nullptr && passwords != nullptr && units->GetSize() == passwords->GetSize()) {
      for (int i = 0; i < units->GetSize(); ++i) {
        const KString value = ProtectPassword((*passwords)[i]);
        const auto *bytes = reinterpret_cast<const BYTE *>(static_cast<const char16_t *>(value));
        // The registry wants a text's size in bytes with its terminator: 10 characters give 22
        // bytes.
        pf::RegSetValueExW(key, (*units)[i], 0, REG_SZ, bytes,
                           static_cast<DWORD>(value.GetLength() + 1) * 2);
      }
    }
  }
  pf::RegCloseKey(key);
  return 1;
}

// ---- the connection's tape ----

CNetworkTape::CNetworkTape() : CBackupStorageTape(DefaultDescription()) {}

// Gives up the unit and its lock however the connection ended.
CNetworkTape::~CNetworkTape() { Close(); }

// Returns 0 once the unit is locked and open, otherwise an error for the peer. Expects four parts,
// with the unit in parts[2] and the password in parts[3]; ProcessCommand checks the number.
DWORD CNetworkTape::Login(const KStringArray &parts) {
  const KString &unit = parts[2];
  const KString &password = parts[3];
  KStringArray units;
  KStringArray passwords;
  OpenSharedTapeUnitsDatabase(&units, &passwords, nullptr, 1);
  int found = -1;
  for (int i = 0; i < units.GetSize(); ++i)
    if (CompareStringsNoCase(units[i], unit) == 0) found = i;
  // An unknown unit, an empty password and a wrong one give the same answer after the same pause,
  // so the peer doesn't learn which it was. The count is per connection and a later good log-in
  // doesn't lower it.
  if (found < 0 || password.IsEmpty() || !SameSecret(password, passwords[found])) {
    ++m_FailedLogins;
    pf::SleepMs(tp::SHARE_FAILED_LOGIN_PAUSE_MS);
    return tp::SHARE_BAD_LOGIN;
  }
  // A second log-in of the connection gives up the unit it had.
  if (IsOpened() != 0 || m_pLockSemaphore != nullptr) Close();
  StorageType = STORAGE_TAPE;
  Tape.DeviceName = units[found];
  // The unit's lock, as a local backup to the unit names it; the connection's description has
  // no host and keeps the default port, so a peer can never open a unit without the lock.
  KString lockName;
  lockName.Format(u"TapeLock_%s_%s", u"", Tape.DeviceName);
  if (LockStorage(lockName) == 0) return tp::SHARE_UNIT_BUSY;
  KStringArray errors;
  // Clears any older error, so that the code read after a failed Open isn't one left by an earlier
  // call.
  pf::SetLastError(0);
  if (Open(errors) != 0) return 0;
  DWORD error = pf::GetLastError();
  // A 0 would tell the peer that the log-in worked, so a failure without a code gets one of its
  // own.
  if (error == 0) error = tp::SHARE_OPEN_FAILED;
  // A unit that did not open is given up, its lock with it.
  Close();
  return error;
}

// The meaning of the returned status depends on the command. Most give 0 for success, but WRITE
// gives 1 for success and READ gives the number of bytes read.
DWORD CNetworkTape::ProcessCommand(const KString &command, const KStringArray &parts,
                                   const CDynamicMemoryBlock &data, CDynamicMemoryBlock &reply) {
  if (command == u"LOGIN" && parts.GetSize() == 4) return Login(parts);
  // The commands below use the open device, so none is reached before a log-in. A LOGIN with the
  // wrong number of parts also lands here or ends as refused.
  if (IsOpened() == 0) return tp::SHARE_NOT_LOGGED_IN;
  KStringArray errors;
  if (command == u"LOAD") return Load(errors);
  if (command == u"UNLOAD") return Unload();
  if (command == u"MOVE_TO_BEGIN") return MoveToBeginOfTape();
  if (command == u"MOVE_TO_END") return MoveToEndOfData();
  if (command == u"WRITE_FILEMARK") return WriteFileMark();
  if (command == u"GET_STATUS") return GetStatus();
  if (command == u"MOVE_FILEMARKS") {
    if (parts.GetSize() != 3) return tp::SHARE_BAD_REQUEST;
    const bool negative =
        parts[2].GetLength() > 0 && static_cast<const char16_t *>(parts[2])[0] == u'-';
    // The sign is taken off before the number is parsed: "-3" gives negative and count 3, so -3 is
    // passed on. The limit keeps the count within int, with either sign.
    uint64_t count = 0;
    if (!Decimal(negative ? parts[2].Mid(1) : parts[2], 0x7FFFFFFF, count))
      return tp::SHARE_BAD_REQUEST;
    return MoveForwardOnFiles(negative ? -static_cast<int>(count) : static_cast<int>(count));
  }
  if (command == u"WRITE") return static_cast<DWORD>(Write(data.GetData(), data.GetSize()));
  if (command == u"READ") {
    uint64_t count = 0;
    if (parts.GetSize() != 3 || !Decimal(parts[2], tp::SHARE_MAX_DATA, count))
      return tp::SHARE_BAD_REQUEST;
    // The reply starts with two four-byte words, file mark and end of data, and the tape's bytes
    // follow. A read that yields 100 bytes returns status 100 and sends 108 bytes.
    if (reply.AllocateBuffer(static_cast<DWORD>(count) + 8) == 0) return tp::SHARE_NO_MEMORY;
    std::memset(reply.GetData(), 0, 8);
    // A read of nothing reads nothing: it leaves the tape where it stands.
    int fileMark = 0;
    int endOfData = 0;
    const int read = count == 0 ? 0
                                : ReadFileData(reply.GetData() + 8, static_cast<DWORD>(count),
                                               fileMark, endOfData);
    if (read < 0) {
      // Empties the reply so that only the status is sent; the peer must not wait for a header
      // after a failure.
      reply.SetFilledSize(0);
      return tp::SHARE_READ_FAILED;
    }
    custrel::Put32(reply.GetData(), static_cast<uint32_t>(fileMark));
    custrel::Put32(reply.GetData() + 4, static_cast<uint32_t>(endOfData));
    reply.SetFilledSize(static_cast<DWORD>(read) + 8);
    return static_cast<DWORD>(read);
  }
  if (command == u"SET_DRIVE_INFO") {
    // The size must match exactly, as the bytes are copied straight into the structure.
    if (data.GetSize() != sizeof(TAPE_SET_DRIVE_PARAMETERS)) return tp::SHARE_BAD_REQUEST;
    TAPE_SET_DRIVE_PARAMETERS drive{};
    std::memcpy(&drive, data.GetData(), sizeof drive);
    return SetDriveInformation(drive);
  }
  if (command == u"GET_MEDIA_INFO") {
    TAPE_GET_MEDIA_PARAMETERS media{};
    const DWORD status = GetMediaInformation(media);
    if (status == 0) reply.Append(&media, sizeof media);
    return status;
  }
  if (command == u"GET_DRIVE_INFO") {
    const DWORD status = GetDriveInformation();
    // The structure is the base class's member, which the call above has just filled.
    if (status == 0) reply.Append(&m_DriveParameters, sizeof m_DriveParameters);
    return status;
  }
  return tp::SHARE_REFUSED;
}

// ---- the connection ----

int ProcessShareTapeCommandLine(const KString &line, CNetworkSocket &socket, CNetworkTape &tape) {
  // The parts are the data's byte count, the command and its arguments, as in
  // "0|LOGIN|unit|password". The data follow the line directly.
  const KStringArray parts = SplitLine(line);
  CDynamicMemoryBlock data;
  CDynamicMemoryBlock reply;
  DWORD status = 0;
  bool goOn = true;
  uint64_t count = 0;
  if (parts.GetSize() < 2 || parts[1].IsEmpty() || !Decimal(parts[0], 0xFFFFFFFFu, count)) {
    status = tp::SHARE_BAD_REQUEST;
  } else if (count > tp::SHARE_MAX_DATA) {
    // Data beyond the limit are not taken: the connection ends after the answer.
    status = tp::SHARE_BAD_REQUEST;
    goOn = false;
  } else if (socket.RecvData(data, static_cast<unsigned>(count)) == 0 || data.GetSize() != count) {
    // After a short receive the start of the next request can't be found in the stream, so the
    // connection ends once the answer is sent.
    status = tp::SHARE_BAD_REQUEST;
    goOn = false;
  } else {
    status = tape.ProcessCommand(parts[1], parts, data, reply);
    // The peer still gets the status of its last failed log-in before the connection ends.
    if (tape.GetFailedLogins() >= tp::SHARE_MAX_FAILED_LOGINS) goOn = false;
  }
  BYTE word[4];
  custrel::Put32(word, status);
  // The status goes out for every request, bad ones included, and before the reply, so the peer
  // can tell whether a reply follows.
  if (socket.SendAll(word, 4) == 0) return 0;
  if (reply.GetSize() > 0 && socket.SendAll(reply.GetData(), reply.GetSize()) == 0) return 0;
  return goOn ? 1 : 0;
}

// The handle is the accepted socket's number passed as a pointer. TLS is set up before the first
// line is read; if it is required and the key, the certificate or the set-up is lacking, the
// connection closes without an answer.
DWORD ShareTapeUnitProc(void *handle) {
  CNetworkSocket socket(static_cast<SOCKET>(reinterpret_cast<uintptr_t>(handle)));
  if (!AllowPlain()) {
    const KString key = pConfDB != nullptr ? pConfDB->GetValue(tp::SETTING_KEY_FILE) : KString();
    const KString certificate =
        pConfDB != nullptr ? pConfDB->GetValue(tp::SETTING_CERTIFICATE_FILE) : KString();
    if (key.IsEmpty() || certificate.IsEmpty() || socket.SetSSLServerMode(key, certificate) == 0) {
      socket.Close();
      return 0;
    }
  }
  {
    // The inner block destroys the tape before the socket closes, so the unit is already free when
    // the peer sees the connection end.
    CNetworkTape tape;
    KString line;
    while (socket.RecvLine(line) != 0 && !line.IsEmpty()) {
      if (line == u"LIST") {
        KStringArray units;
        OpenSharedTapeUnitsDatabase(&units, nullptr, nullptr, 1);
        for (int i = 0; i < units.GetSize(); ++i) socket.SendLine(units[i]);
        break;
      }
      if (ProcessShareTapeCommandLine(line, socket, tape) == 0) break;
    }
  }
  socket.Close();
  return 0;
}
