// The upload road of every destination (encryption, opening with retries, the free-space test,
// the attempts and their pause, the bookkeeping of a sent file) and the check of the files
// written in the session.
#include "archive/crypto/securityprovider.h"
#include "engine/processmessage.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/recordfiles.h"
#include "foundation/settings.h"
#include "foundation/settings_internal.h"
#include "net/networksocket.h"
#include "storage/backupstorage.h"

namespace {

// Sends one local file to a destination and later compares what the destination lists with what
// was sent. UploadFile encrypts the file or swaps in a copy without passwords where needed, opens
// the destination and repeats SendFile up to the attempt limit. RecordUpload then queues name and
// length in m_WrittenFiles, and CheckWrittenFilesAndLogError holds that queue against the
// destination's listing and empties it. Errors gather in one array that is cleared before each
// attempt, so the log shows the latest failure and not the whole history.
constexpr DWORD kErrorFileNotFound = 2;
constexpr DWORD kErrorDiskFull = 112;
// Stands for a length that could not be read. It switches the free-space test off and is passed on
// as 0 in the transfer information.
constexpr uint64_t kUnknownLength = ~uint64_t{0};

// Cuts at the last backslash only: "sets\a.dat" gives "a.dat", and a name without a backslash
// comes back whole.
KString FileNamePart(const KString &path) {
  const int slash = path.ReverseFind(u'\\');
  return slash >= 0 ? path.Mid(slash + 1) : path;
}

// Splits a text into one entry per line and drops empty lines: "A\r\n\r\nB" adds "A" and "B". A
// null text adds nothing.
void AddLines(KStringArray &errors, const char16_t *text) {
  KString line;
  for (const char16_t *p = text != nullptr ? text : u""; *p != 0; ++p) {
    if (*p == u'\n') {
      line.TrimRight(u'\r');
      if (!line.IsEmpty()) errors.Add(line);
      line.Empty();
    } else {
      line += *p;
    }
  }
  // The last line has no line feed to end it, so it is added here.
  line.TrimRight(u'\r');
  if (!line.IsEmpty()) errors.Add(line);
}

void LogErrorLines(IBackupStorageHost *host, const KStringArray &errors) {
  for (int i = 0; i < errors.GetSize(); ++i) {
    KString line(u"> ");
    line += errors[i];
    host->WriteToLog(IBackupStorageHost::LOG_ERROR, line);
  }
}

uint64_t LengthOf(const char16_t *path) {
  const int64_t length = GetFileLength(path);
  return length >= 0 ? static_cast<uint64_t>(length) : kUnknownLength;
}

bool IsSetDatabase(const KString &targetName) {
  return CompareStringsNoCase(FileNamePart(targetName), CBackupFileNames::SHORT_MAIN_INFO_FILE) ==
         0;
}

}  // namespace

// Success is judged by whether the array has grown, so it may already hold entries. The lock is
// held until the key ring names are restored, because they are changed in the provider for the
// length of the call.
int CBackupStorage::EncryptWithProvider(const CSecurityInfo &security, const char16_t *local,
                                        const char16_t *encrypted, KStringArray &errors) {
  const int before = errors.GetSize();
  CLockGuard<CLockSemaphore> guard(EncryptionLock);
  CCustrelCryptProvider provider;
  if (provider.IsAvailable() == 0) {
    errors.Add(custrel::settings::HostValue(HT_NO_PROVIDER));
    return 0;
  }
  // Settings that name keyring files of their own use them for this one call.
  const bool ownRings = !security.PublicKeyRing.IsEmpty() || !security.SecretKeyRing.IsEmpty();
  // Keep the provider's current ring names, to be put back after the encryption.
  char16_t publicRing[CSecurityProvider::FIELD_LENGTH] = {};
  char16_t secretRing[CSecurityProvider::FIELD_LENGTH] = {};
  if (ownRings) {
    provider->GetKeyRingFileNames(publicRing, secretRing);
    provider->SetKeyRingFileNames(security.PublicKeyRing, security.SecretKeyRing);
  }
  if (provider->Encrypt(local, encrypted, security.KeyName, security.Password) == 0) {
    AddLines(errors, provider->GetLastErrorText());
    // A provider that fails without a text must still leave a line, or the size comparison at the
    // end would report success.
    if (errors.GetSize() == before) errors.Add(custrel::settings::HostValue(HT_ENCRYPT_FAILED));
  }
  // Reached after a failed encryption too, since nothing returns between the swap and this line.
  if (ownRings) provider->SetKeyRingFileNames(publicRing, secretRing);
  return errors.GetSize() == before ? 1 : 0;
}

// Returns 1 when the file was sent and the host wants to go on, otherwise 0. The variables local,
// target and length are replaced together as the file is encrypted or rewritten, so later steps
// describe what really travels.
int CBackupStorage::UploadFile(const char16_t *localFile, const char16_t *targetName,
                               const char16_t *archiveName, int encrypt) {
  IBackupStorageHost *host = GetStorageHost();
  KString local(localFile != nullptr ? localFile : u"");
  KString target(targetName != nullptr ? targetName : u"");
  // Kept for the log, which names the sender's file and not a temporary copy.
  const KString original = local;
  uint64_t length = LengthOf(local);
  KString encrypted = local;
  encrypted += u".pgp";
  KStringArray errors;

  // A destination across the network needs the socket layer before anything is encrypted.
  if (IsNetworkConnectedStorage() != 0 && CNetworkSocket::InitNetwork(nullptr) == 0) {
    if (host != nullptr) host->WriteToLog(IBackupStorageHost::LOG_ERROR, HT_NO_NETWORK);
    return 0;
  }

  // A request to encrypt without a key name sends the file as it is.
  const bool encrypting = encrypt != 0 && !Security.KeyName.IsEmpty();
  if (encrypting) {
    UpdateStatusText(HT_ENCRYPTING);
    EncryptWithProvider(Security, local, encrypted, errors);
    // The array was empty before the call, so any entry means the encryption failed.
    if (errors.GetSize() != 0) {
      if (m_LogUploadErrors != 0 && host != nullptr) {
        KString heading;
        heading.Format(u"%s: %s <-- %s", custrel::settings::HostValue(HT_ENCRYPT_FAILED), encrypted,
                       local);
        host->WriteToLog(IBackupStorageHost::LOG_ERROR, heading);
        LogErrorLines(host, errors);
      }
      return 0;
    }
    // From here on the encrypted copy is the file to send: "x.dat" goes out as "x.dat.pgp", with
    // the copy's own length.
    local = encrypted;
    target += u".pgp";
    length = LengthOf(local);
  }

  // The set database holds the passwords of the set in the clear: unless it travels encrypted,
  // the destination gets the form without passwords that the set writes for an export.
  KString passwordFree;
  // Also serves as permission to go on: 0 skips opening and sending, yet still reaches the
  // clean-up and the log below.
  int opened = 1;
  if (!encrypting && host != nullptr && IsSetDatabase(target)) {
    passwordFree = GenerateTempFileName();
    if (passwordFree.IsEmpty() || host->SaveWithoutPasswords(passwordFree) == 0) {
      if (!passwordFree.IsEmpty()) RemoveFile(passwordFree);
      passwordFree.Empty();
      errors.Add(u"The backup set could not be written without its passwords.");
      opened = 0;  // nothing is sent
    } else {
      local = passwordFree;
      length = LengthOf(local);
    }
  }

  int sent = 0;
  if (opened != 0 && IsOpened() == 0) {
    opened = DoOpen(errors);
    // Without the error dialog one failed opening is final. With it, PM_SEND_RETRY hands over the
    // errors and a zero answer gives up.
    while (opened == 0) {
      if (IsShowUploadErrorDialog() == 0) break;
      if (SendProcessMessage(PM_SEND_RETRY, reinterpret_cast<long>(&errors)) == 0) break;
      errors.RemoveAll();
      opened = DoOpen(errors);
    }
  }

  if (opened != 0) {
    const int attempts = GetMaxUploadAttempts();
    const int pause = GetUploadRetryTimeout();
    for (int attempt = 0; attempt < attempts; ++attempt) {
      // Cleared so that an error code read after the send does not stem from earlier work.
      custrel::platform::SetLastError(0);
      errors.RemoveAll();
      UpdateStatusText(HT_SENDING);
      uint64_t freeBytes = 0;
      int done = 0;
      // A file of 800 bytes with 500 free fails here as a full disk, without calling SendFile. The
      // test is skipped when either figure is unknown.
      if (length != kUnknownLength && GetFreeBytes(freeBytes) != 0 && freeBytes < length) {
        errors.Add(GetSystemErrorText(kErrorDiskFull));
      } else {
        InitTransferInfo(local, target);
        // The upload's own copies (encrypted, without passwords) go right after the send, so they
        // may move; the sender's file as the sender declared it.
        m_LocalFileUse = local == encrypted || (!passwordFree.IsEmpty() && local == passwordFree)
                             ? LOCAL_FILE_MOVE
                         : m_LocalFilesDisposable != 0 ? LOCAL_FILE_LINK
                                                       : LOCAL_FILE_COPY;
        done = SendFile(
            local, target,
            archiveName != nullptr ? archiveName : static_cast<const char16_t *>(target), errors);
        m_LocalFileUse = LOCAL_FILE_COPY;
        // Every failed send gets at least one line of text, from the system error if SendFile gave
        // none.
        if (done == 0 && errors.GetSize() == 0)
          errors.Add(GetSystemErrorText(custrel::platform::GetLastError()));
        SendTransferInfo(length != kUnknownLength ? length : 0);
        m_TransferInfo.Sender = nullptr;
      }
      if (done != 0) {
        sent = 1;
        RecordUpload(local, target, length);
        break;
      }
      // The last attempt ends here, with no question and no pause: three attempts wait at most
      // twice.
      if (attempt + 1 >= attempts) break;
      VerifyWrittenFiles();
      DoClose();
      if (IsShowUploadErrorDialog() != 0 &&
          SendProcessMessage(PM_SEND_RETRY, reinterpret_cast<long>(&errors)) == 0)
        break;
      // A network destination also gets its dial-up connection renewed, between closing and
      // opening it again.
      if (IsNetworkConnectedStorage() != 0) {
        CloseDialUpConnection();
        OpenDialUpConnection();
      }
      // Waits in steps of one second, so that a zero answer to PM_GO_ON ends a long pause early.
      for (int second = 0; second < pause; ++second) {
        custrel::platform::SleepMs(1000);
        if (SendProcessMessage(PM_GO_ON, 0) == 0) break;
      }
      // A failed reopening ends the attempts. Its errors join those of the failed send, so the log
      // shows both.
      if (DoOpen(errors) == 0) break;
    }
  }

  // An encrypted copy (also one left by an earlier failed encryption) never stays behind.
  CFileAPI::RemoveFileAttributes(encrypted, FILE_ATTRIBUTE_READONLY);
  // Windows refuses to delete a read-only file, hence the attribute is cleared first.
  RemoveFile(encrypted);
  if (!passwordFree.IsEmpty()) RemoveFile(passwordFree);

  if (sent == 0 && m_LogUploadErrors != 0 && host != nullptr) {
    // A text from the destination takes the place of the general heading and its hint; the
    // collected errors follow in both cases.
    const KString first = GetFirstUploadErrorString();
    if (first.IsEmpty()) {
      KString heading;
      heading.Format(custrel::settings::HostValue(HT_SEND_FAILED), original, target);
      host->WriteToLog(IBackupStorageHost::LOG_ERROR, heading);
      host->WriteToLog(IBackupStorageHost::LOG_ERROR, HT_SEND_FAILED_HINT);
    } else {
      host->WriteToLog(IBackupStorageHost::LOG_ERROR, first);
    }
    LogErrorLines(host, errors);
  }
  // The file has arrived and is recorded by now, but a zero answer to PM_GO_ON still makes the
  // result 0.
  if (sent != 0 && SendProcessMessage(PM_GO_ON, 0) == 0) return 0;
  return sent;
}

void CBackupStorage::RecordUpload(const KString &localFile, const KString &targetName,
                                  uint64_t length) {
  const KString name = FileNamePart(targetName);
  // Backup information files stay out of the queue, so the later check does not look for them.
  if (CBackupFileNames::IsBackupInformationFile(name) == 0) {
    // The zeroed fields matter: CheckWrittenFiles reads st_mode and st_atime as its own marks.
    _stat64 stat{};
    stat.st_size = static_cast<int64_t>(length);
    m_WrittenFiles.Add(new CDiskFileInfo(name, stat));
  }
  IBackupStorageHost *host = GetStorageHost();
  if (host == nullptr) return;
  if (IsCatalogFile(name) != 0) {
    const KString copy = host->GetCatalogFN(name);
    // Spares copying the catalog onto itself when it was sent from the host's own path.
    if (CompareStringsNoCase(copy, localFile) != 0)
      CopyFileWithCallback(localFile, copy, 0, nullptr, nullptr, 0);
    return;
  }
  KString label;
  // A destination without a label adds nothing to the label database.
  if (ReadLabel(label) != 0 && !label.IsEmpty()) {
    CDiskLabelsDatabase labels(host->GetDiskLabelsDBFileName());
    if (labels.AddLabel(targetName, label) != nullptr) labels.Save();
  }
}

// Goes through the listing once and marks the queued entries, then reports those without a match.
// In an entry st_mode 1 means found with the right size, and st_atime holds a differing size. The
// result is the size of the whole array, so pass an empty one to get the count of problems.
unsigned int CBackupStorage::CheckWrittenFiles(KStringArray &errors) {
  if (IsOpened() == 0 || m_WrittenFiles.GetCount() == 0) return 0;
  // If the listing cannot be started, no entry is marked and each is reported as not found.
  if (RestartFileListPosition(1) != 0) {
    CDiskFileInfo file;
    while (GetNextFileName(file, nullptr, nullptr, 0) != 0) {
      for (auto *node = m_WrittenFiles.GetHeadNode(); node != nullptr; node = node->next) {
        CDiskFileInfo &entry = *node->item;
        if (CompareStringsNoCase(entry.Name, file.Name) != 0) continue;
        if (file.Stat.st_size == entry.Stat.st_size)
          entry.Stat.st_mode = 1;
        else
          entry.Stat.st_atime = file.Stat.st_size;
        break;
      }
    }
  }
  for (auto *node = m_WrittenFiles.GetHeadNode(); node != nullptr; node = node->next) {
    const CDiskFileInfo &entry = *node->item;
    if (entry.Stat.st_mode != 0) continue;
    KString line;
    // With 4096 bytes sent and 1024 listed, st_atime is 1024 and the line reads "has to be 4096,
    // found 1024".
    if (entry.Stat.st_atime != 0)
      line.Format(u"%s: size error: has to be %I64u, found %I64u", entry.Name,
                  static_cast<uint64_t>(entry.Stat.st_size),
                  static_cast<uint64_t>(entry.Stat.st_atime));
    else
      line.Format(u"%s: %s", entry.Name, GetSystemErrorText(kErrorFileNotFound));
    errors.Add(line);
  }
  return static_cast<unsigned int>(errors.GetSize());
}

// Returns the number of problems and logs them under the given message.
unsigned int CBackupStorage::CheckWrittenFilesAndLogError(int messageId) {
  if (m_WrittenFiles.GetCount() == 0) return 0;
  UpdateStatusText(HT_CHECKING_WRITTEN);
  KStringArray problems;
  const unsigned int count = CheckWrittenFiles(problems);
  IBackupStorageHost *host = GetStorageHost();
  if (count != 0 && host != nullptr)
    host->WriteMessageWithOutput(IBackupStorageHost::LOG_ERROR, messageId, problems);
  // Emptied whatever the outcome, so the next check covers files sent after this one.
  m_WrittenFiles.RemoveAll(1);
  return count;
}
