// Reports and report mail.
#include "services/report.h"
#include "foundation/coding.h"

#include <string>

#include "archive/zipfile.h"
#include "engine/backupsetstorage.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/strconv.h"
#include "net/httpserv.h"
#include "net/smtpclient.h"
#include "services/usedspace.h"

namespace pf = custrel::platform;

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr DWORD kTextGrowStep = 4096;

// A null hook drops the message. The count passed is 2, so the empty third argument is not part of
// it.
void Tell(CBackupInfo::LogFunc hook, const char16_t *format, const KString &subject,
          const KString &recipient) {
  if (hook == nullptr) return;
  const KFormatArg args[] = {KFormatArg(subject), KFormatArg(recipient), KFormatArg()};
  hook(format, args, 2);
}

// The decimal value of the whole text; 0 when it is not a number or too large.
unsigned DecimalPort(const KString &text) {
  const char16_t *digits = text;
  uint64_t value = 0;
  // The limit 0xFFFFFFFF is what the result can hold, so the cast loses nothing. "25" gives 25,
  // "25x" gives 0, and IsValid turns a port of 0 away.
  return custrel::WholeDecimal(digits, digits + text.GetLength(), 0xFFFFFFFFu, value)
             ? static_cast<unsigned>(value)
             : 0;
}

}  // namespace

// ---- the report ----

CReportObject::CReportObject(const CReportInfo &info) : m_pInfo(&info) {}

// The copy gets the name and the day counters but not the open file, because two objects holding
// one handle would close it twice. The CReportInfo is shared by pointer, so it must outlive both.
CReportObject::CReportObject(const CReportObject &other)
    : m_pInfo(other.m_pInfo),
      m_Opened(other.m_Opened),
      m_CurrentDay(other.m_CurrentDay),
      m_DaysLeft(other.m_DaysLeft),
      m_FileName(other.m_FileName) {}

CReportObject &CReportObject::operator=(const CReportObject &other) {
  if (this == &other) return *this;
  // The other object's handle is not taken, so this object has no open file afterwards.
  if (m_File.IsOK()) CFileAPI::close(m_File);
  m_File.Reset();
  m_pInfo = other.m_pInfo;
  m_Opened = other.m_Opened;
  m_CurrentDay = other.m_CurrentDay;
  m_DaysLeft = other.m_DaysLeft;
  m_FileName = other.m_FileName;
  return *this;
}

CReportObject::~CReportObject() {
  if (m_File.IsOK()) CFileAPI::close(m_File);
}

KString CReportObject::EscapeHTML(const char16_t *text) { return CHTTPServ::EscapeHTML(text); }

int CReportObject::OpenReport(const char16_t *prefix) {
  KString name;
  // The prefix runs straight into "s\": "D:\Report" becomes "D:\Reports\.txt", from which
  // MakeTimedFileName builds the dated name. A null prefix counts as empty.
  name.Format(u"%ss%c.txt", prefix != nullptr ? prefix : u"", u'\\');
  m_FileName = CBackupStorageUser::MakeTimedFileName(name, u"%04u%02u%02u.%02u%02u%02u.html");
  MakeDirectoryForFile(m_FileName);
  KDateUtil::TimeToSystemTime(pf::WallSeconds(), m_Opened);
  if (m_File.IsOK()) CFileAPI::close(m_File);
  m_File = CFileAPI::open(m_FileName,
                          CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_TRUNC |
                              CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                          CFileAPI::SHARE_DENYNO, 0);
  if (!m_File.IsOK()) return 0;
  // The page's opening tags must come before PrintHeader, whose result becomes the result of the
  // call.
  PrintHTMLPageHeader();
  return PrintHeader();
}

int CReportObject::CloseReport() {
  // The trailers need the handle still open. After the reset a second call writes nothing and
  // returns 1 as well.
  if (m_File.IsOK()) {
    PrintTrailer();
    PrintHTMLPageTrailer();
    CFileAPI::close(m_File);
    m_File.Reset();
  }
  return 1;
}

void CReportObject::PrintHTMLPageHeader() {
  // The host's names are text, never markup.
  const KString title = EscapeHTML(m_pInfo != nullptr ? m_pInfo->Name : KString());
  const KString charset = EscapeHTML(m_pInfo != nullptr ? m_pInfo->CharSet : KString());
  Out(u"<html><head>\n");
  Out(u"\t<title>%s Report</title>\n", title);
  Out(u"\t<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=%s\">\n", charset);
  Out(u"</head>\n\n\n");
  // drop hides or shows the element with the given id. The left and top values centre a 500 by 500
  // window, for example (1920 - 500) / 2 = 710 from the left.
  Out(u"<script language=\"JavaScript\">\n"
      u"function drop(targetId) {\n"
      u"\tvar target = document.all(targetId);\n"
      u"\ttarget.style.display = target.style.display == \"none\" ? \"\" : \"none\";\n"
      u"}\n"
      u"var width_w = 500;\n"
      u"var height_w = 500;\n"
      u"var left_w = (screen.width - width_w) / 2;\n"
      u"var top_w = (screen.height - height_w) / 2;\n"
      u"var attr_w = \"scrollbars=1, resizable=1, width=\" + width_w + \", height=\" + height_w + "
      u"\", left=\" + left_w + \", top=\" + top_w;\n"
      u"</script>\n");
  Out(u"\n<body>\n");
}

void CReportObject::PrintHTMLPageTrailer() { Out(u"\n</body></html>\n"); }

void CReportObject::OutString(const char16_t *text) {
  CImmutableANSIString bytes(text != nullptr ? text : u"");
  OutANSI(bytes.GetData());
}

void CReportObject::OutANSI(const char *text) {
  if (!m_File.IsOK() || text == nullptr) return;
  // The file is opened in binary mode, so line ends are made here: "a\nb" is written as a, CR, LF,
  // b. Gathering the text first lets one write carry it whole.
  std::string out;
  for (; *text != 0; ++text) {
    if (*text == '\n') out += '\r';
    out += *text;
  }
  CFileAPI::write(m_File, out.data(), static_cast<unsigned>(out.size()));
}

int CReportObject::SetFirstDay() {
  m_CurrentDay = m_Opened;
  m_DaysLeft = m_pInfo != nullptr ? m_pInfo->Days : 0;
  return 1;
}

// Hands out the current day, then steps back 86400 seconds for the next call. With Days at 3 and a
// report opened on 10 March, the calls give 10, 9 and 8 March; the fourth returns 0, though day is
// still filled in. SetFirstDay must run first.
int CReportObject::GetNextDay(SYSTEMTIME &day) {
  day = m_CurrentDay;
  if (m_DaysLeft == 0) return 0;
  --m_DaysLeft;
  return KDateUtil::TimeToSystemTime(KDateUtil::SystemTimeToTime(m_CurrentDay) - kSecondsPerDay,
                                     m_CurrentDay);
}

// ---- the report mail ----

int CEmailInfo::Parse(const char16_t *text) {
  // The form is server:port:sender:recipients:user:password, with semicolons between recipients.
  // "mail:25:from:x;y:user:pw" gives port 25 and two recipients. Text that does not divide into
  // six parts returns 0 with the fields untouched; 1 does not mean that the values are usable,
  // which IsValid decides.
  KStringArray parts;
  KString(text != nullptr ? text : u"").DivideOnParts(parts, u':');
  if (parts.GetSize() != 6) return 0;
  Server = parts[0];
  Port = DecimalPort(parts[1]);
  Sender = parts[2];
  KStringArray recipients;
  parts[3].DivideOnParts(recipients, u';');
  for (int i = 0; i < recipients.GetSize(); ++i) Recipients.Add(recipients[i]);
  User = parts[4];
  Password = parts[5];
  return 1;
}

int CEmailInfo::IsValid() const {
  // Sender and Recipients are not looked at; SendEmail tests the recipients itself.
  return !Server.IsEmpty() && !User.IsEmpty() && !Password.IsEmpty() && Port != 0 ? 1 : 0;
}

int CEmailInfo::SendEmail(const char16_t *subject, CDynamicMemoryBlock *body,
                          const char16_t *attachment) {
  if (IsValid() == 0) return 0;
  // A mail without recipients reaches nobody: that is no success.
  if (Recipients.GetSize() == 0) return 0;
  const KString title(subject != nullptr ? subject : u"");

  KStringArray attachments;
  KString zipFolder;
  CDynamicMemoryBlock note(0, kTextGrowStep);
  // Points at the caller's body unless there is an attachment; then the fixed note takes the
  // body's place.
  CDynamicMemoryBlock *text = body;
  if (attachment != nullptr && *attachment != 0) {
    KString file(attachment);
    _stat64 st{};
    // A file of exactly ZIP_ABOVE_BYTES goes as it is. So does one that cannot be examined, or for
    // which no temporary folder or archive could be made, because file then keeps its first value.
    if (CFileAPI::stat(file, &st) == 0 && st.st_size > ZIP_ABOVE_BYTES) {
      // The archive is named after the file ("<name>.zip") but made in a private folder of its
      // own, so that a file of that name beside the attachment is neither replaced nor deleted.
      const KString shortName = GetShortFileName(file);
      zipFolder = GenerateTempFolder();
      if (!zipFolder.IsEmpty()) {
        KString packed = zipFolder;
        packed += u'\\';
        packed += shortName;
        packed += u".zip";
        KStringArray files;
        files.Add(file);
        // The archive holds the file under its short name, not its path.
        KStringArray names;
        names.Add(shortName);
        if (CZipFile::CreateZIPArchive(packed, 0, files, names, 0, nullptr, nullptr) != 0)
          file = packed;
      }
    }
    attachments.Add(file);
    note.AppendANSIString("See attached file");
    text = &note;
  }
  int result = 0;
  if (text != nullptr) {
    text->AppendNull();
    const KString message =
        KString::GetStringFromANSI(reinterpret_cast<const char *>(text->GetData()), 0);
    CBaseSMTPClient client;
    if (client.OpenSMTPConnection(Server, Port, User, Password) == 0) {
      result = CBaseSMTPClient::SMTP_CONNECT_FAILED;
    } else {
      try {
        result = client.SendMessageW(title, Sender, Recipients, attachments, message, nullptr);
      } catch (const KString &) {
        result = 0;  // the server refused a step of the dialogue
      }
    }
    client.CloseSMTPConnection();
  }
  // Deleted after the sending, since the attachment list may point into this folder.
  if (!zipFolder.IsEmpty()) DeleteDirectory(zipFolder, nullptr);

  const KString first = Recipients[0];
  if (result == CBaseSMTPClient::SMTP_SUCCESS) {
    Tell(CBackupSetStorageInfo::WriteLog, u"Email '%s' was sent to %s\n", title, first);
    return 1;
  }
  Tell(CBackupSetStorageInfo::WriteError, u"Cannot send '%s' to %s", title, first);
  return 0;
}
