// The remote pre-backup command file of a set: four commands, each line checked first, since the
// file lies in a folder of the destination that others may write.
#include "engine/prebackupcommands.h"

#include <string>

#include "archive/zipfile.h"
#include "engine/backupitems.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/sessionlog.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/memblock.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"

namespace {

namespace eng = custrel::engine;

const char16_t kRemoveCatalogs[] = u"REMOVE_LOCAL_CATALOG_FILES";
const char16_t kBackupFile[] = u"DO_BACKUP_FILE=";
const char16_t kSetValue[] = u"SET_REG_VALUE=";
const char16_t kSendLog[] = u"SEND_LOCAL_LOG";

// A command file is a few lines; anything far larger is not one.
constexpr int64_t kMaxFileBytes = 4 * 1024 * 1024;

// Settings that change only sizes, limits and texts. No tool path, no folder that later receives
// copies or secrets, nothing that turns a check off.
const char16_t *const kAllowedSettings[] = {
    u"MaxLogSize",
    u"QueueSizeLimit",
    u"FTPBackupArchiveSize",
    u"AzureBackupArchiveSize",
    u"GoogleBackupArchiveSize",
    u"FTPBackupArchiveBandwidthLimit",
    u"FTPStorageWarningQuota",
    u"FTPStorageMaximumQuota",
    u"FTPStorageWarningText",
    u"FTPStorageMaximumText",
    u"FTPStorageErrorText",
    u"CustomMailSubject",
};

int Length(const char16_t *text) { return KString::SafeStrlen(text); }

bool IsWholeCommand(const KString &line, const char16_t *command) {
  return CompareStringsNoCase(line, command) == 0;
}

bool HasPrefix(const KString &line, const char16_t *prefix) {
  const int length = Length(prefix);
  return line.GetLength() >= length &&
         CompareStringsNoCaseLen(line, prefix, static_cast<unsigned>(length)) == 0;
}

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The line as it may stand in the log: control characters as "\xHH".
KString Printable(const std::u16string &line) {
  KString text;
  for (char16_t c : line) {
    if (IsControl(c)) {
      KString code;
      code.Format(u"\\x%02X", static_cast<unsigned>(c));
      text += code;
    } else {
      text += c;
    }
  }
  return text;
}

KString NormalizedPath(const KString &path) {
  KString text = path;
  text.Replace(u'/', u'\\');
  return text;
}

// A path that climbs out of a folder through "..".
bool HasParentStep(const KString &path) {
  KStringArray parts;
  NormalizedPath(path).DivideOnParts(parts, u'\\');
  for (int i = 0; i < parts.GetSize(); ++i)
    if (parts[i] == u"..") return true;
  return false;
}

}  // namespace

CPreBackupCommandProcessor::CPreBackupCommandProcessor(CDirInfo *set, const char16_t *file)
    : m_pSet(set), m_File(file) {}

CPreBackupCommandProcessor::~CPreBackupCommandProcessor() {
  if (!m_File.IsEmpty()) CFileAPI::remove_file(m_File);
}

bool CPreBackupCommandProcessor::IsSettingAllowed(const char16_t *name) {
  if (name == nullptr) return false;
  for (const char16_t *allowed : kAllowedSettings)
    if (CompareStringsNoCase(name, allowed) == 0) return true;
  return false;
}

int CPreBackupCommandProcessor::ReadLines(KStringArray &lines, KStringArray &reasons) const {
  _stat64 st{};
  if (m_File.IsEmpty() || CFileAPI::stat(m_File, &st) != 0 || st.st_size > kMaxFileBytes) return 0;
  CDynamicMemoryBlock bytes;
  if (st.st_size > 0 && bytes.AppendFile(m_File) == 0) return 0;
  const auto *data = bytes.GetData();
  size_t size = bytes.GetSize();
  size_t at = 0;
  // A signature that editors put before UTF-8 text.
  if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) at = 3;
  while (at < size) {
    size_t end = at;
    while (end < size && data[end] != '\n') ++end;
    size_t stop = end;
    if (stop > at && data[stop - 1] == '\r') --stop;  // the CR of a CR LF line end
    std::u16string line;
    bool valid = true;
    bool control = false;
    for (size_t i = at; i < stop;) {
      const custrel::Utf8Step step = custrel::NextUtf8(data + i, stop - i);
      valid = valid && step.valid;
      control = control || IsControl(step.code);
      custrel::AppendUtf16(line, step.code);
      i += step.length;
    }
    KString reason;
    if (!valid) {
      reason = u"the line is not UTF-8 text";
    } else if (control) {
      reason = u"the line holds control characters";
    } else if (static_cast<int>(line.size()) > kMaxLineLength) {
      reason.Format(u"the line is longer than %d characters", kMaxLineLength);
      line.resize(kMaxLineLength);
    }
    lines.Add(reason.IsEmpty() ? KString(line.c_str()) : Printable(line));
    reasons.Add(reason);
    at = end + 1;
  }
  return 1;
}

int CPreBackupCommandProcessor::Process() {
  if (m_pSet == nullptr) return 0;
  KStringArray lines;
  KStringArray reasons;
  if (ReadLines(lines, reasons) == 0) return 0;
  int result = 1;
  for (int i = 0; i < lines.GetSize(); ++i) {
    const KString &line = lines[i];
    m_pSet->WriteToLog(CDirInfo::EXT_COMMAND_REPORT, line);
    if (!reasons[i].IsEmpty()) {
      Refuse(reasons[i]);
    } else if (IsWholeCommand(line, kRemoveCatalogs)) {
      m_pSet->DeleteCatalogFiles();
    } else if (HasPrefix(line, kBackupFile)) {
      if (SetArchiveAttribute(line.Mid(Length(kBackupFile))) == 0) result = 0;
    } else if (HasPrefix(line, kSetValue)) {
      SetSetting(line.Mid(Length(kSetValue)));
    } else if (IsWholeCommand(line, kSendLog)) {
      SendLocalLog();
    }
  }
  return result;
}

void CPreBackupCommandProcessor::Refuse(const KString &reason) {
  KString text(u"> Refused: ");
  text += reason;
  m_pSet->WriteToLog(CDirInfo::WAR_TYPE, text);
}

bool CPreBackupCommandProcessor::IsInSelection(const KString &path) {
  if (m_bSelectionListed == 0) {
    m_bSelectionListed = 1;
    COracleTableSpaceList items;
    if (m_pSet->GetListOfTablespaces(items) != 0) {
      KStringArray selected;
      if (!m_pSet->TablespacesToBackup.IsEmpty())
        m_pSet->TablespacesToBackup.DivideOnParts(selected, u';');
      for (auto *node = items.GetHeadNode(); node != nullptr; node = node->next) {
        if (selected.GetSize() > 0 && selected.FindNoCase(node->item->GetName()) < 0) continue;
        const KStringArray &files = node->item->GetDataFiles();
        for (int i = 0; i < files.GetSize(); ++i) m_Selection.Add(NormalizedPath(files[i]));
      }
    }
  }
  const KString wanted = NormalizedPath(path);
  for (int i = 0; i < m_Selection.GetSize(); ++i)
    if (CompareStringsNoCase(m_Selection[i], wanted) == 0) return true;
  return false;
}

int CPreBackupCommandProcessor::SetArchiveAttribute(const KString &path) {
  if (path.IsEmpty()) return 1;
  if (HasParentStep(path) || !IsInSelection(path)) {
    KString reason;
    reason.Format(u"%s is not a file of the set's selection", path);
    Refuse(reason);
    return 1;
  }
  if (CFileAPI::SetArchiveFileAttribute(path) != 0) return 1;
  KString text;
  text.Format(u"> Failed to set ARCHIVE attribute to %s", path);
  m_pSet->WriteToLog(CDirInfo::EXT_COMMAND_REPORT, text);
  return 0;
}

void CPreBackupCommandProcessor::SetSetting(const KString &assignment) {
  const int equals = assignment.Find(u'=');
  if (equals < 0) return;
  const KString name = assignment.Left(equals);
  if (!IsSettingAllowed(name)) {
    KString reason;
    reason.Format(u"the setting \"%s\" may not be changed from a remote command file", name);
    Refuse(reason);
    return;
  }
  if (pConfDB != nullptr) pConfDB->SetValue(name, assignment.Mid(equals + 1));
}

void CPreBackupCommandProcessor::SendLocalLog() {
  const KString zip = GenerateTempFileName();
  KStringArray files;
  files.Add(m_pSet->GetLogFileName());
  KStringArray names;
  names.Add(u"log.txt");
  KStringArray errors;
  // The member's name is plain ASCII: the archive takes the common form that every zip reader
  // opens, not the UTF-8 one of the program's own layout.
  const bool made = !zip.IsEmpty() && CZipFile::CreateZIPArchive(zip, 0, files, names, 0,
                                                                 u"local log file", nullptr) != 0;
  if (made) {
    const std::tm start = m_pSet->GetLogStartSessionTm();
    KString name;
    name.Format(u"log_local_%04d%02d%02d_%02d%02d.txt.zip", start.tm_year + 1900, start.tm_mon + 1,
                start.tm_mday, start.tm_hour, start.tm_min);
    CBackupStorage *storage = m_pSet->StorageInfo.GetStorage();
    if (storage == nullptr) {
      errors.Add(u"No destination is open");
    } else if (storage->SendFile(zip, name, name, errors) != 0) {
      m_pSet->WriteToLog(eng::kLogSentFileType, name);
      errors.RemoveAll();
    } else if (errors.GetSize() == 0) {
      errors.Add(u"The destination did not take the file");
    }
  } else {
    errors.Add(u"The log file cannot be packed");
  }
  if (errors.GetSize() > 0)
    m_pSet->WriteStringsToLog(CDirInfo::ERR_TYPE, u"Failed to send the local log file", errors);
  if (!zip.IsEmpty()) CFileAPI::remove_file(zip);
}
