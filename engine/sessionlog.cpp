// The session log of a set: one UTF-8 text file beside the set's main archive, to which every
// session appends lines "type<TAB>stamp text<CR><LF>". Writers in several processes share the
// file; each line is written whole under the set's log lock, at the end of the file.
#include "engine/sessionlog.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/settingnames.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/kdateutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/osversion.h"
#include "foundation/settings.h"

const char16_t *const CDirInfo::ERR_TYPE = u"ERROR";
const char16_t *const CDirInfo::WAR_TYPE = u"WARNING";
const char16_t *const CDirInfo::NOTFOUND_TYPE = u"FILE NOT FOUND";
const char16_t *const CDirInfo::SKIP_WAIT_FILE_TYPE = u"SKIP WAIT";
const char16_t *const CDirInfo::OFB_TYPE = u"OFB";
const char16_t *const CDirInfo::BACKUP_STAT_TYPE = u"BACKUP_STAT";
const char16_t *const CDirInfo::REMOVED_TYPE = u"REMOVED_FILE";
const char16_t *const CDirInfo::SET_INFO_TYPE = u"SET_INFO";
const char16_t *const CDirInfo::EXT_COMMAND_REPORT = u"EXT_COMMAND_REPORT";
const char16_t *const CDirInfo::PATCH_TYPE = u"PATCH_INFO";
const char16_t *const CDirInfo::DEBUG_TYPE = u"DEBUG";

namespace custrel::engine {

const char16_t kLogBeginType[] = u"BEGIN";
const char16_t kLogRestoreMessageType[] = u"RESTORE_MESSAGE";
const char16_t kLogResultType[] = u"RESULT";
const char16_t kLogSentFileType[] = u"SENT FILE";
const char16_t kLogDownloadedFileType[] = u"DOWNLOADED_FILE";

namespace {

std::atomic<DWORD> g_LogLockTimeoutMs{kDefaultLogLockTimeoutMs};
// The time-stamp form and the debug-line switch, read once per process (-1: not read yet).
std::atomic<int> g_StampForm{-1};
std::atomic<int> g_DebugLines{-1};

}  // namespace

void SetLogLockTimeoutMs(DWORD ms) { g_LogLockTimeoutMs = ms; }

void ResetSessionLogSettings() {
  g_StampForm = -1;
  g_DebugLines = -1;
}

}  // namespace custrel::engine

namespace {

using custrel::engine::HostValue;
namespace eng = custrel::engine;

// Exact comparison of two type words; null counts as empty.
bool SameWord(const char16_t *a, const char16_t *b) {
  if (a == nullptr) a = u"";
  if (b == nullptr) b = u"";
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// 1: "[hh.mm.ss] ", 2: "[dd.mm.yyyy hh.mm.ss] ", anything else: no stamp.
int StampForm() {
  int form = eng::g_StampForm.load();
  if (form >= 0) return form;
  if (pConfDB == nullptr) return 0;  // nothing to read yet; asked again next time
  form = eng::LeadingNumber(pConfDB->GetValue(HT_LOG_FORM));
  if (form != 1 && form != 2) form = 0;
  eng::g_StampForm = form;
  return form;
}

bool DebugLinesEnabled() {
  int enabled = eng::g_DebugLines.load();
  if (enabled >= 0) return enabled != 0;
  if (pConfDB == nullptr) return false;
  enabled = pConfDB->GetValue(u"EnableDebugLogging") == u"yes" ? 1 : 0;
  eng::g_DebugLines = enabled;
  return enabled != 0;
}

KString TimeStamp() {
  KString stamp;
  const int form = StampForm();
  if (form == 0) return stamp;
  SYSTEMTIME st{};
  if (KDateUtil::TimeToSystemTime(custrel::platform::WallSeconds(), st) == 0) return stamp;
  if (form == 1) {
    stamp.Format(u"[%02d.%02d.%02d] ", st.wHour, st.wMinute, st.wSecond);
  } else {
    stamp.Format(u"[%02d.%02d.%04d %02d.%02d.%02d] ", st.wDay, st.wMonth, st.wYear, st.wHour,
                 st.wMinute, st.wSecond);
  }
  return stamp;
}

KString SettingValue(const char16_t *name) {
  return pConfDB != nullptr ? pConfDB->GetValue(name) : KString();
}

}  // namespace

// ---- session state ----

std::tm CDirInfo::GetLogStartSessionTm() const {
  std::tm local{};
  custrel::platform::LocalTime64(m_SessionStartTime, local);
  return local;
}

void CDirInfo::ResetSessionState() {
  m_bHasErrors = 0;
  m_bHasWarnings = 0;
  m_bCanceled = 0;
  m_SessionTitle.Empty();
  m_SessionStartTime = 0;
  m_LogStartPosition = ~uint64_t{0};
  m_LogLockTimedOut = 0;
  CFileAPI::close(m_LogFile);
  delete m_pLogLock;
  m_pLogLock = nullptr;
}

void CDirInfo::CopyRunState(const CDirInfo &other) {
  // A set that holds its own set lock keeps its controller; the open log and its lock belong to
  // the set that opened them.
  if (m_bOwnsSetLock == 0) m_pController = other.m_pController;
  m_bHasErrors = other.m_bHasErrors.load();
  m_bHasWarnings = other.m_bHasWarnings.load();
  m_bCanceled = other.m_bCanceled.load();
  m_SessionTitle = other.m_SessionTitle;
  m_SessionStartTime = other.m_SessionStartTime;
  m_LogStartPosition = other.m_LogStartPosition;
}

// ---- opening and closing ----

int CDirInfo::CheckLOGSize() {
  const int64_t limit = eng::LeadingNumber64(SettingValue(CBackupSettingNames::MAX_LOG_SIZE_KEY));
  if (limit <= 0 || limit > INT64_MAX / 1024) return 1;
  const KString log = GetLogFileName();
  if (GetFileLength(log) > limit * 1024) {
    KString old = log;
    old += u".old";
    CFileAPI::remove_file(old);
    CFileAPI::rename_file(log, old);  // on failure the log goes on as it is
  }
  return 1;
}

void CDirInfo::OpenLog(const char16_t *title) {
  if (Description.IsEmpty()) return;
  CheckLOGSize();
  m_SessionStartTime = custrel::platform::WallSeconds();
  m_SessionTitle = title;
  CFileAPI::close(m_LogFile);  // a log left open by an earlier session
  m_LogFile = CFileAPI::openforce(
      GetLogFileName(),
      CFileAPI::OPEN_RDWR | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
      CFileAPI::SHARE_DENYNO, 0);
  if (m_LogFile.IsOK()) {
    const int64_t length = CFileAPI::length(m_LogFile);
    m_LogStartPosition = length >= 0 ? static_cast<uint64_t>(length) : ~uint64_t{0};
  } else {
    m_LogStartPosition = ~uint64_t{0};
  }
  delete m_pLogLock;
  KString lockName;
  lockName.Format(u"OrvantaWriteLogLock_%s", Description);
  m_pLogLock = new (std::nothrow) CLockSemaphore(lockName, 1);
  m_LogLockTimedOut = 0;

  KString text, when;
  KDateUtil::TimeToString(m_SessionStartTime, when);
  text.Format(u"%s - %s", m_SessionTitle, when);
  WriteToLog(eng::kLogBeginType, text);
  text.Format(u"VERSION: %s %s", HostValue(HT_PRODUCT_NAME), HostValue(HT_PRODUCT_VERSION));
  WriteToLog(BACKUP_STAT_TYPE, text);
  text.Format(u"KEY_NAME=%s", StorageInfo.Security.KeyName);
  WriteToLog(SET_INFO_TYPE, text);
  text.Format(u"EXCFG=%s,%s,%s,%s", SettingValue(u"FileNameEncodeMode"),
              SettingValue(u"FTPBackupArchiveBandwidthLimit"),
              SettingValue(u"FTPStorageWarningQuota"), SettingValue(u"FTPStorageMaximumQuota"));
  WriteToLog(SET_INFO_TYPE, text);
  // The system as it is, not the Windows level that the version record answers with.
  const std::u16string os = custrel::platform::OperatingSystemText();
  text.Format(u"OS: %s", os.c_str());
  WriteToLog(SET_INFO_TYPE, text);
}

void CDirInfo::OpenLog(int id) { OpenLog(HostValue(id)); }

void CDirInfo::CloseLog() {
  m_SessionTitle.Empty();
  CFileAPI::close(m_LogFile);
  delete m_pLogLock;
  m_pLogLock = nullptr;
}

// ---- writing ----

int CDirInfo::WriteToLog(const char16_t *type, const char16_t *text) {
  if (type == nullptr) type = u"";
  if (text == nullptr) text = u"";
  // The session's state follows the line's word, also when the line cannot be written.
  if (SameWord(type, ERR_TYPE)) m_bHasErrors = 1;
  if (SameWord(type, WAR_TYPE)) m_bHasWarnings = 1;
  if (m_LogFile.IsFailed()) return 0;

  KString line;
  line.Format(u"%s\t%s%s\r\n", type, SameWord(type, eng::kLogBeginType) ? KString() : TimeStamp(),
              text);
  int locked = 1;
  bool reportTimeout = false;
  if (m_pLogLock != nullptr) {
    // After a time-out in this session the lock is only tried, so that a holder that never lets
    // go does not stop every line for the whole wait.
    const DWORD wait = m_LogLockTimedOut.load() != 0 ? 0 : eng::g_LogLockTimeoutMs.load();
    locked = m_pLogLock->Lock(wait);
    if (locked == 0 && m_LogLockTimedOut.exchange(1) == 0) reportTimeout = true;
  }
  CFileAPI::seek(m_LogFile, 0, 2);
  const int written = CFileAPI::write_string(m_LogFile, line, CHARSET_UTF8);
  if (locked != 0 && m_pLogLock != nullptr) m_pLogLock->UnLock();
  if (reportTimeout) {
    KString warning;
    warning.Format(
        u"The log lock \"%s\" was not released within %u ms; lines of this session "
        u"are written without waiting for it.",
        m_pLogLock->GetName(), eng::g_LogLockTimeoutMs.load());
    WriteToLog(WAR_TYPE, warning);
  }
  if (written == 0) return 0;
  return locked != 0 ? 1 : 2;
}

int CDirInfo::WriteToLog(const char16_t *type, int id) { return WriteToLog(type, HostValue(id)); }

void CDirInfo::WriteStringsToLog(const char16_t *type, const char16_t *prefix,
                                 const KStringArray &lines) {
  if (prefix == nullptr) prefix = u"";
  for (int i = 0; i < lines.GetSize(); ++i) {
    const KString &entry = lines[i];
    const int length = entry.GetLength();
    for (int start = 0; start < length;) {
      int end = entry.Find(u'\n', start);
      if (end < 0) end = length;
      if (end > start) {
        KString text = prefix;
        text += entry.Mid(start, end - start);
        WriteToLog(type, text);
      }
      start = end + 1;
    }
  }
  WriteToLog(type, u" ");
}

void CDirInfo::WriteMessageWithOutput(const char16_t *type, int id, const KStringArray &output) {
  WriteToLog(type, id);
  WriteStringsToLog(type, u"> ", output);
}

void CDirInfo::WriteRestoreLog(int code, const char16_t *text) {
  // Restore codes run from PM_RESTORE_TEXT up by a few levels; the indent is kept within a line's
  // reach.
  int64_t blanks = code > PM_RESTORE_TEXT ? 2 * (int64_t{code} - PM_RESTORE_TEXT) : 0;
  if (blanks > 1024) blanks = 1024;
  KString line;
  if (blanks > 0) line = KString(u' ', static_cast<int>(blanks));
  line += text != nullptr ? text : u"";
  SendTextMessage(code, line);
  WriteToLog(eng::kLogRestoreMessageType, line);
}

void CDirInfo::WriteRestoreLog(int code, int id) { WriteRestoreLog(code, HostValue(id)); }

void CDirInfo::WriteToDebugV(const char16_t *format, const KFormatArg *args, size_t count) {
  if (!DebugLinesEnabled()) return;
  KString text;
  text.FormatV(format, args, count);
  WriteToLog(DEBUG_TYPE, text);
}

void CDirInfo::WriteSessionStat(int) {
  int64_t seconds = custrel::platform::WallSeconds() - m_SessionStartTime;
  if (seconds < 0) seconds = 0;  // a clock set back during the session
  KString text;
  text.Format(HostValue(HT_SESSION_TIME), static_cast<int>(seconds / 3600),
              static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  WriteToLog(BACKUP_STAT_TYPE, text);
}

const char16_t *CDirInfo::GetProcessResultTitle() {
  // The result line of the log holds the id of its title as decimal text.
  static const KString stopped = custrel::engine::IdText(HT_RESULT_STOPPED);
  static const KString failed = custrel::engine::IdText(HT_RESULT_FAILED);
  static const KString warnings = custrel::engine::IdText(HT_RESULT_WARNINGS);
  static const KString succeeded = custrel::engine::IdText(HT_RESULT_SUCCEEDED);
  if (SendProcessMessage(PM_GO_ON, 0) == 0) return stopped;
  if (IsProcessHasErrors() != 0) return failed;
  if (IsProcessHasWarnings() != 0) return warnings;
  return succeeded;
}
