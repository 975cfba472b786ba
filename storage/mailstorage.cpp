// The mail destinations: the SMTP client's and the system mail transfer agent's.
#include "storage/mailstorage.h"

#include <string>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/files.h"
#include "foundation/platform/process.h"
#include "foundation/platform/waitable.h"
#include "foundation/settings.h"
#include "foundation/settings_internal.h"
#include "foundation/strconv.h"
#include "net/smtpclient.h"
#include "storage/storagefactory.h"

namespace pf = custrel::platform;
using custrel::settings::HostValue;

// Names the setting that can point to another mail program. SendFile reads it again on each call
// and falls back to the default path when the value is empty or there is no settings database.
const char16_t *const CBackupStorageSysMail::SENDMAIL_SETTING = u"SendmailFile";
const char16_t *const CBackupStorageSysMail::SENDMAIL_DEFAULT_FILE = u"/usr/sbin/sendmail";

namespace {

// A mail transfer agent that does not end within this time is stopped.
constexpr DWORD kMailAgentTimeOutMs = 600000;
// sendmail's exit code for an unknown user (sysexits).
constexpr DWORD kExitNoUser = 67;

// The recipients split at ';' (empty parts count), each only once.
KStringArray Recipients(const KString &text) {
  KStringArray parts;
  KStringArray unique;
  // Empty text gives an empty list, which both SendFile methods take as nothing to send.
  if (text.IsEmpty()) return unique;
  text.DivideOnParts(parts, u';');
  // Keeps the order of first appearance: "a;b;a" becomes a, b. The order matters because the
  // callers pass element 0 separately as well as the whole list.
  for (int i = 0; i < parts.GetSize(); ++i) {
    bool seen = false;
    for (int j = 0; j < unique.GetSize() && !seen; ++j) seen = unique[j] == parts[i];
    if (!seen) unique.Add(parts[i]);
  }
  return unique;
}

KString Mailer() {
  KString mailer;
  mailer.Format(u"%s %s %s", HostValue(HT_PRODUCT_COMPANY), HostValue(HT_PRODUCT_NAME),
                HostValue(HT_PRODUCT_VERSION));
  return mailer;
}

KString Heading(const KString &recipients) {
  KString text;
  text.Format(HostValue(HT_UPLOAD_HEADING), recipients);
  return text;
}

// The message of a client's result code.
int MessageOfCode(int code) {
  // Codes without a message of their own, such as 1, give 0, which tells FailureText to use its
  // built-in wording.
  switch (code) {
    case 2: return 2854;
    case 3: return 2859;
    case 4: return 2861;
    case 5: return 2878;
    case 6: return 2856;
    case 7:
    case 9: return 2857;
    default: return 0;
  }
}

// The message of the code with the error number of the client's failed network call (0 when
// the server's answer, not the network, ended the dialogue) and the client's reason.
KString FailureText(int code, unsigned long networkError, const KString &reason) {
  KString text;
  // Handled before the lookup because this text is complete in itself; the error number and the
  // reason are left out.
  if (code == CBaseSMTPClient::HEADER_VALUE_REFUSED) {
    text = u"The mail was not sent: an address, the subject or a file name holds a line break.";
    return text;
  }
  const int message = MessageOfCode(code);
  if (message != 0) text.Format(HostValue(message), static_cast<DWORD>(networkError));
  // Covers two cases: a code without a message, and a host text that is empty. Code 1 with the
  // reason "x" ends as "The mail was not sent (code 1). - x".
  if (text.IsEmpty()) text.Format(u"The mail was not sent (code %d).", code);
  if (!reason.IsEmpty()) {
    text += u" - ";
    text += reason;
  }
  return text;
}

}  // namespace

namespace custrel::storage {

void RegisterMailStorage() {
  // The maker hands out a plain new object and keeps no pointer to it, so whoever calls the maker
  // has to take ownership.
  RegisterStorageMaker(StorageKind::Smtp, [](CBackupStorageInfo &info) -> CBackupStorage * {
    return new CBackupStorageSmtp(info);
  });
  RegisterStorageMaker(StorageKind::SysMail, [](CBackupStorageInfo &info) -> CBackupStorage * {
    return new CBackupStorageSysMail(info);
  });
}

}  // namespace custrel::storage

// Answers a download request with an error entry and 0, the same failure convention that SendFile
// uses.
int CBackupStorageMailBase::DownloadCurrentFile(const char16_t *, KStringArray &errors) {
  errors.Add(u"No implemented");
  return 0;
}

// ---- SMTP ----

CBackupStorageSmtp::CBackupStorageSmtp(CBackupStorageInfo &info)
    : CBackupStorageMailBase(info, u"Smtp") {}

// The qualified name binds the call to CBackupStorage's own Close, without virtual dispatch.
CBackupStorageSmtp::~CBackupStorageSmtp() { CBackupStorage::Close(); }

KString CBackupStorageSmtp::GetFirstUploadErrorString() { return Heading(Mail.Recipients); }

// Returns 1 on success and 0 on failure, with the cause added to errors. The stages are chained
// through code: each one runs only while the previous ones left SMTP_SUCCESS.
int CBackupStorageSmtp::SendFile(const char16_t *localFile, const char16_t *targetName,
                                 const char16_t *archiveName, KStringArray &errors) {
  KStringArray recipients = Recipients(Mail.Recipients);
  // No recipients counts as success: nothing is sent and no error is added.
  if (recipients.GetSize() == 0) return 1;
  KStringArray attachments;
  if (localFile != nullptr && *localFile != 0) attachments.Add(localFile);
  UpdateStatusText(HT_SENDING_MAIL);
  // The caller's array may already hold entries, so the result compares against this count and not
  // against zero.
  const int before = errors.GetSize();

  CBaseSMTPClient client;
  int code = CBaseSMTPClient::SMTP_SUCCESS;
  bool plain = false;
  try {
    // The POP3 login comes first, for servers that accept mail only after one. It is skipped when
    // no POP server is set; the SMTP connection uses the same user and password.
    if (!Mail.POPServer.IsEmpty())
      code = client.OpenPOP3Connection(Mail.POPServer, static_cast<unsigned>(Mail.POPPort),
                                       Mail.POPUser, Mail.POPPassword);
    // OpenSMTPConnection reports failure as 0, unlike the calls that return a result code, so its
    // answer is translated here.
    if (code == CBaseSMTPClient::SMTP_SUCCESS &&
        client.OpenSMTPConnection(Mail.SMTPServer, static_cast<unsigned>(Mail.SMTPPort),
                                  Mail.POPUser, Mail.POPPassword) == 0)
      code = CBaseSMTPClient::SMTP_CONNECT_FAILED;
    if (code == CBaseSMTPClient::SMTP_SUCCESS) {
      // Read while the connection is still open; the warning that depends on it is written after
      // the close.
      plain = client.IsTLSConnection() == 0;
      const KString mailer = Mailer();
      code = client.SendMessageW(targetName, recipients[0], recipients, attachments,
                                 archiveName != nullptr ? archiveName : u"", mailer);
    }
    if (code == CBaseSMTPClient::SMTP_SUCCESS) {
      client.CloseSMTPConnection();
      // Also reached when no POP server was set, so it has to tolerate a connection that was never
      // opened.
      client.ClosePOP3Connection();
    }
  } catch (const KString &reply) {
    KString text;
    // An SMTP reply starts with a three-digit code, so anything shorter cannot be one.
    if (reply.GetLength() < 3) {
      // No reply line at all: the server ended the connection in the middle of the dialogue.
      text = u"The SMTP server closed the connection before it answered.";
    } else {
      // For "550 No such user" the text receives "550" and then the whole reply.
      text.Format(HostValue(HT_REPLY), reply.Left(3), reply);
      if (text.IsEmpty()) text = reply;
    }
    errors.Add(text);
    return 0;
  }
  if (code != CBaseSMTPClient::SMTP_SUCCESS) {
    errors.Add(FailureText(code, client.GetNetworkErrorCode(), client.GetErrorText()));
  } else if (plain) {
    // The settings let this server be spoken to without TLS; the log says that the mail went so.
    if (IBackupStorageHost *host = GetStorageHost()) {
      KString text;
      text.Format(u"The mail \"%s\" went to the SMTP server %s without TLS.",
                  targetName != nullptr ? targetName : u"", Mail.SMTPServer);
      // Goes to the log and not into errors, so a mail sent without TLS still returns 1.
      host->WriteToLog(IBackupStorageHost::LOG_WARNING, text);
    }
  }
  return errors.GetSize() == before ? 1 : 0;
}

// ---- the system's mail transfer agent ----

CBackupStorageSysMail::CBackupStorageSysMail(CBackupStorageInfo &info)
    : CBackupStorageMailBase(info, u"SysMail") {}

CBackupStorageSysMail::~CBackupStorageSysMail() { CBackupStorage::Close(); }

KString CBackupStorageSysMail::GetFirstUploadErrorString() {
  return Heading(SystemMail.Recipients);
}

// Writes the whole message to a temporary file, gives that file to the agent as standard input and
// judges the outcome by the exit code. Return values follow the SMTP version.
int CBackupStorageSysMail::SendFile(const char16_t *localFile, const char16_t *targetName,
                                    const char16_t *archiveName, KStringArray &errors) {
  KStringArray recipients = Recipients(SystemMail.Recipients);
  if (recipients.GetSize() == 0) return 1;
  KStringArray attachments;
  if (localFile != nullptr && *localFile != 0) attachments.Add(localFile);

  // The program is named with its folder; it is never looked for on the search path.
  KString program = pConfDB != nullptr ? pConfDB->GetValue(SENDMAIL_SETTING) : KString();
  if (program.IsEmpty()) program = SENDMAIL_DEFAULT_FILE;
  _stat64 st{};
  // A bare name such as "sendmail" is refused before stat is asked; a path with either kind of
  // slash must also exist.
  if ((program.Find(u'\\') < 0 && program.Find(u'/') < 0) || CFileAPI::stat(program, &st) != 0) {
    errors.Add(HostValue(HT_NO_MAIL_CLIENT));
    if (errors[errors.GetSize() - 1].IsEmpty())
      errors[errors.GetSize() - 1] = u"No mail transfer agent is installed.";
    return 0;
  }

  // The message goes through a private file: an archive may be far larger than a pipe holds.
  const KString message = GenerateTempFileName();
  if (message.IsEmpty()) {
    errors.Add(GetSystemErrorText(pf::GetLastError()));
    return 0;
  }
  const int written =
      CBaseSMTPClient::WriteMessageFile(message, targetName, recipients[0], recipients, attachments,
                                        archiveName != nullptr ? archiveName : u"", Mailer());
  int result = 0;
  if (written != CBaseSMTPClient::SMTP_SUCCESS) {
    errors.Add(FailureText(written, 0, KString()));
  } else {
    const int input =
        pf::CreateFileW(message, pf::GENERIC_READ, pf::FILE_SHARE_READ, pf::OPEN_EXISTING, 0);
    if (input < 0) {
      errors.Add(GetSystemErrorText(pf::GetLastError()));
    } else {
      pf::ProcessStartup startup;
      startup.flags = pf::STARTF_USESTDHANDLES;
      startup.stdInput = input;
      // With -t the agent takes the recipients from the message's headers, so no address appears
      // on the command line. With -oi a line holding a single dot does not end the message.
      const std::vector<std::u16string> arguments = {
          std::u16string(static_cast<const char16_t *>(program)), u"-t", u"-oi"};
      HANDLE child = pf::CreateProcessWithArguments(arguments, startup, nullptr);
      // The child reads through its own handle, so the parent's is closed at once, whether or not
      // the start succeeded.
      pf::CloseFile(input);
      if (child == nullptr) {
        errors.Add(HostValue(HT_NO_MAIL_CLIENT));
        if (errors[errors.GetSize() - 1].IsEmpty())
          errors[errors.GetSize() - 1] = GetSystemErrorText(pf::GetLastError());
      } else {
        // After 600000 ms, ten minutes, the whole process group is killed. The second wait has no
        // limit, so the child has ended before its exit code is read and the message file is
        // removed.
        if (pf::WaitForSingleObject(child, kMailAgentTimeOutMs) != pf::WAIT_OBJECT_0) {
          pf::KillProcessGroup(child);
          pf::WaitForSingleObject(child, pf::INFINITE);
        }
        // Starts as a non-zero value so that an exit code that could not be read counts as a
        // failure.
        DWORD code = 0xFFFFFFFF;
        pf::GetExitCodeProcess(child, &code);
        pf::CloseHandle(child);
        if (code == 0) {
          result = 1;
        } else {
          KString text;
          if (code == kExitNoUser)
            text = HostValue(HT_UNKNOWN_RECIPIENT);
          else
            text.Format(HostValue(HT_MAIL_CLIENT_FAILED), code);
          if (text.IsEmpty()) text.Format(u"The mail transfer agent failed (exit code %u).", code);
          errors.Add(text);
        }
      }
    }
  }
  // Every path since the name was generated meets here. An early return added above would leave
  // the message, with its attachment, on disk.
  RemoveFile(message);
  return result;
}
