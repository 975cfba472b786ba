// Reports and report mail for the host: CReportObject, the base of the host's HTML reports (the
// report file, the page head and tail, text output, a walk of days backwards from today);
// IBackupReport, through which the storage-user test hands the tested user to the host's report;
// CEmailInfo, the settings of one mail read from one line of text, which sends a mail with an
// optional attachment and packs a large attachment into a zip archive first.
#pragma once

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

class CBackupStorageUser;
class CDynamicMemoryBlock;

// The host's description of a report; the library reads these three fields.
class CUSTREL_API CReportInfo {
 public:
  KString Name;     // the report's name, shown as "<name> Report"
  KString CharSet;  // the character-set name of the page
  unsigned Days = 0;
};

class CUSTREL_API CReportObject {
 public:
  explicit CReportObject(const CReportInfo &info);
  // A copy takes the description, the days and the file name, and has no open file.
  CReportObject(const CReportObject &other);
  CReportObject &operator=(const CReportObject &other);
  virtual ~CReportObject();

  virtual void PrintBody() = 0;
  // "<html><head>", the escaped title, the character set, the script block and "<body>".
  virtual void PrintHTMLPageHeader();
  virtual int PrintHeader() { return 1; }
  virtual void PrintTrailer() {}
  virtual void PrintHTMLPageTrailer();

  // Creates "<prefix>s\YYYYMMDD.hhmmss.html" (the host's start time) and writes the page head
  // and the header: PrintHeader's result, or 0 when the file cannot be created.
  int OpenReport(const char16_t *prefix);
  // Writes the trailers and closes an open report; always 1.
  int CloseReport();
  const KString &GetFileName() const { return m_FileName; }

  // The text with '&', '<', '>', '"' and '\'' as HTML character references.
  static KString EscapeHTML(const char16_t *text);

 protected:
  int SetFirstDay();
  // The next day of the walk (today first); 0 when no day is left.
  int GetNextDay(SYSTEMTIME &day);
  template <class... Args>
  void Out(const char16_t *format, const Args &...args) {
    KString text;
    text.Format(format, args...);
    OutString(text);
  }
  void OutString(const char16_t *text);
  // The bytes as they are, each line feed as CR LF; nothing without an open report.
  void OutANSI(const char *text);

  const CReportInfo *m_pInfo;
  SYSTEMTIME m_Opened{};
  SYSTEMTIME m_CurrentDay{};
  unsigned m_DaysLeft = 0;
  KString m_FileName;
  CFileHandle m_File;
};

class CUSTREL_API IBackupReport {
 public:
  IBackupReport() = default;
  virtual void ReportStorageUser(CBackupStorageUser *user) = 0;

 protected:
  ~IBackupReport() = default;
};

class CUSTREL_API CEmailInfo {
 public:
  // Attachments larger than this go packed into a zip archive.
  static constexpr int64_t ZIP_ABOVE_BYTES = 30000;

  CEmailInfo() = default;
  CEmailInfo(const CEmailInfo &) = default;
  CEmailInfo &operator=(const CEmailInfo &) = default;

  // "server:port:sender:recipients:user:password" (recipients separated by ';'); 1 when the text
  // has exactly six fields. The recipients are added to those already held.
  int Parse(const char16_t *text);
  // 1 when server, user name and password are given and the port is not 0.
  int IsValid() const;
  // Sends one mail; with an attachment its text is "See attached file". 1 when sent, else 0;
  // the result is also told to the WriteLog or WriteError hook of CBackupSetStorageInfo.
  int SendEmail(const char16_t *subject, CDynamicMemoryBlock *body, const char16_t *attachment);

  KString Server;
  unsigned Port = 0;
  KString User;
  KString Password;
  KString Sender;
  KStringArray Recipients;
};
