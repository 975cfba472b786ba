// The set record: one "\n[name]\n" header and one "key=value\n" line per property, written and
// read by CDirInfo::GetStringsFromItem; and the operations of a set on the set database.
#include <string_view>
#include <unordered_map>

#include "engine/dirinfo.h"
#include "engine/dirinfodb.h"
#include "engine/engine_text.h"
#include "engine/setrecord_keys.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"

using custrel::engine::HasLineBreak;
using custrel::engine::LeadingNumber;
using custrel::engine::LeadingNumber64;

namespace {

// How a key's value is written and read.
enum class Form {
  StorageType,   // the destination's storage type, decimal
  Int,           // decimal
  Int64,         // decimal, 64 bits
  Text,          // as it stands
  Flags,         // seven characters '0' or '1', Monday first
  AfterCommand,  // one line per post-backup command
  StartCommand,  // one line per pre-backup command
  Ignored,       // read and dropped, never written
  LegacyDay,     // written as 0; the month day of older records
};

// One key of the record: its name, form and the field it fills.
struct KeyDef {
  const char16_t *name;
  Form form;
  // The pointer is untyped, so the form must fit the real type of the field: Int needs an int,
  // Int64 an int64_t, Text a KString and Flags an array of seven ints. A wrong pair still
  // compiles, but reading a record would then write over memory of another type.
  void *(*field)(CDirInfo &set);
};

// For an array such as DayFlags the result is the address of its first element, which is why the
// Flags form can cast it back to an int pointer.
template <class T>
void *Ptr(T &field) {
  return static_cast<void *>(&field);
}

// Serves the forms that do not fill one field: the command lists, the ignored keys and the legacy
// day. Code that handles these forms must not use the pointer.
void *NoField(CDirInfo &) { return nullptr; }

// The keys in the order in which a record is written. Keys with the prefix "IncArchiveMI_" hold
// the settings of the destination.
const KeyDef kKeys[] = {
    {u"storageType", Form::StorageType, [](CDirInfo &s) { return Ptr(s.StorageInfo.StorageType); }},
    {u"ArxFileName", Form::Text, [](CDirInfo &s) { return Ptr(s.StorageInfo.ArchiveFileName); }},
    {u"cdFileName", Form::Text, [](CDirInfo &s) { return Ptr(s.StorageInfo.DiskDevice.Folder); }},
    {u"cdEraseBeforeBackup", Form::Int,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.DiskDevice.EraseBeforeBackup); }},
    {u"cdFullSyncOnCopy", Form::Int,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.DiskDevice.FullSyncOnCopy); }},
    {u"Desc", Form::Text, [](CDirInfo &s) { return Ptr(s.Description); }},
    {u"VisualGroup", Form::Text, [](CDirInfo &s) { return Ptr(s.VisualGroup); }},
    {u"isRemoteSyncEnabled", Form::Int, [](CDirInfo &s) { return Ptr(s.RemoteSyncEnabled); }},
    {u"aBeforeCommand", Form::Ignored, NoField},
    {u"aBeforeCommandFile", Form::Ignored, NoField},
    {u"aAfterCommand", Form::AfterCommand, NoField},
    {u"aAfterCommandFile", Form::Ignored, NoField},
    {u"aStartCommand", Form::StartCommand, NoField},
    {u"IncArchiveMI_secSernderName", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Security.KeyName); }},
    {u"IncArchiveMI_secSenderPassword", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Security.Password); }},
    {u"IncArchiveMI_isHardwareCompression", Form::Int,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.HardwareCompression); }},
    {u"IncArchiveMI_SMTPServer", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Mail.SMTPServer); }},
    {u"IncArchiveMI_SMTPPort", Form::Int,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Mail.SMTPPort); }},
    {u"IncArchiveMI_POPServer", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Mail.POPServer); }},
    {u"IncArchiveMI_POPPort", Form::Int,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Mail.POPPort); }},
    {u"IncArchiveMI_POPName", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Mail.POPUser); }},
    {u"IncArchiveMI_POPPswd", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Mail.POPPassword); }},
    {u"IncArchiveMI_eMailTo", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Mail.Recipients); }},
    {u"IncArchiveMI_ftp_sServerName", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.FTPLogon.Host); }},
    {u"IncArchiveMI_ftp_iPort", Form::Int,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.FTPLogon.Port); }},
    {u"IncArchiveMI_ftp_UserName", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.FTPLogon.User); }},
    {u"IncArchiveMI_ftp_Password", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.FTPLogon.Password); }},
    {u"IncArchiveMI_eMailSBTo", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.SystemMail.Recipients); }},
    {u"IncArchiveMI_flagsBT", Form::Int,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.SystemMail.Flags); }},
    {u"IncArchiveMI_TapeDeviceName", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Tape.DeviceName); }},
    {u"IncArchiveMI_TapeDeviceEraseBeforeBackup", Form::Int,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Tape.EraseBeforeBackup); }},
    {u"IncArchiveMI_TapeDeviceHost", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Tape.Host); }},
    {u"IncArchiveMI_TapeDevicePort", Form::Int,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Tape.Port); }},
    {u"IncArchiveMI_TapeDevicePswd", Form::Text,
     [](CDirInfo &s) { return Ptr(s.StorageInfo.Tape.Password); }},
    {u"fContinueCommandFail", Form::Int, [](CDirInfo &s) { return Ptr(s.ContinueCommandFail); }},
    {u"CompressLevel", Form::Int, [](CDirInfo &s) { return Ptr(s.CompressLevel); }},
    {u"perType", Form::Int, [](CDirInfo &s) { return Ptr(s.Scheduler.Type); }},
    {u"perMaxBackupSessionTime", Form::Int,
     [](CDirInfo &s) { return Ptr(s.Scheduler.MaxBackupSessionTime); }},
    {u"perNum", Form::LegacyDay, NoField},
    {u"perMonthDay", Form::Int, [](CDirInfo &s) { return Ptr(s.Scheduler.MonthDay); }},
    {u"perWeekDay", Form::Flags, [](CDirInfo &s) { return Ptr(s.Scheduler.DayFlags); }},
    {u"perWeekDaysBackupType", Form::Flags,
     [](CDirInfo &s) { return Ptr(s.Scheduler.FullBackupFlags); }},
    {u"perHours", Form::Int, [](CDirInfo &s) { return Ptr(s.Scheduler.Hour); }},
    {u"perMinutes", Form::Int, [](CDirInfo &s) { return Ptr(s.Scheduler.Minute); }},
    {u"perRepeatHour", Form::Int, [](CDirInfo &s) { return Ptr(s.Scheduler.RepeatHours); }},
    {u"perRepeatMinute", Form::Int, [](CDirInfo &s) { return Ptr(s.Scheduler.RepeatMinutes); }},
    {u"perRepeatFullDays", Form::Int, [](CDirInfo &s) { return Ptr(s.Scheduler.RepeatFullDays); }},
    {u"dLastCustrel", Form::Int64, [](CDirInfo &s) { return Ptr(s.LastBackupStamp); }},
    {u"oraSID", Form::Text, [](CDirInfo &s) { return Ptr(s.Database.InstanceName); }},
    {u"oraType", Form::Text, [](CDirInfo &s) { return Ptr(s.Database.DatabaseType); }},
    {u"oraUsername", Form::Text, [](CDirInfo &s) { return Ptr(s.UserName); }},
    {u"oraPassword", Form::Text, [](CDirInfo &s) { return Ptr(s.Password); }},
    {u"oraTablespacesToBackup", Form::Text, [](CDirInfo &s) { return Ptr(s.TablespacesToBackup); }},
    {u"oraBackupMode", Form::Int, [](CDirInfo &s) { return Ptr(s.OracleBackupMode); }},
    {u"oraFullBackupCopyToFolder", Form::Text,
     [](CDirInfo &s) { return Ptr(s.FullBackupCopyToFolder); }},
    {u"oraMaxActiveBackupThreads", Form::Int,
     [](CDirInfo &s) { return Ptr(s.MaxActiveBackupThreads); }},
    {u"keepOldBackupSessionDays", Form::Int,
     [](CDirInfo &s) { return Ptr(s.KeepOldBackupSessionDays); }},
    {u"oraRedoOper", Form::Int, [](CDirInfo &s) { return Ptr(s.RedoOperation); }},
    {u"oraRedoWaitBeforeBackup", Form::Int,
     [](CDirInfo &s) { return Ptr(s.RedoWaitBeforeBackup); }},
};
constexpr int kKeyCount = static_cast<int>(sizeof(kKeys) / sizeof(kKeys[0]));
// A key added or removed needs this number changed too, so an entry lost from the table by
// accident stops the build.
static_assert(kKeyCount == 59, "the record has 59 keys");

// The keys by name (case counts).
const std::unordered_map<std::u16string_view, int> &KeyIndex() {
  // Built at first use and never freed, so it stays usable until the program ends. The views point
  // to the key literals, which live just as long. The stored number is the position in kKeys,
  // which also indexes the seen marks during reading.
  static const auto *index = [] {
    auto *map = new std::unordered_map<std::u16string_view, int>;
    for (int i = 0; i < kKeyCount; ++i) map->emplace(kKeys[i].name, i);
    return map;
  }();
  return *index;
}

// "key=value\n".
KString KeyLine(const char16_t *key, const char16_t *value) {
  const int keyLength = KString::SafeStrlen(key);
  const int valueLength = KString::SafeStrlen(value);
  KString line;
  // The two extra characters are '=' and the line end: "perType" with the value "2" takes 7 + 1 +
  // 2 = 10.
  char16_t *out = line.GetBufferSetLength(keyLength + valueLength + 2);
  for (int i = 0; i < keyLength; ++i) *out++ = key[i];
  *out++ = u'=';
  for (int i = 0; i < valueLength; ++i) *out++ = value[i];
  *out = u'\n';
  line.ReleaseBuffer(keyLength + valueLength + 2);
  return line;
}

// The format expects a 64-bit argument; the parameter type widens plain ints before they reach it.
KString Decimal(int64_t value) {
  KString text;
  text.Format(u"%I64d", value);
  return text;
}

// The key of a "key=value" line (the whole line when it has no '=').
std::u16string_view KeyOf(const KString &line) {
  // The result points into the line's own buffer, so it must be used before the line changes or
  // goes away.
  const int eq = line.Find(u'=');
  const char16_t *text = line;
  return std::u16string_view(text, static_cast<size_t>(eq >= 0 ? eq : line.GetLength()));
}

// A record header, as written ("\n[name]\n") or as read ("[name]").
bool IsHeaderLine(const KString &line) {
  const char16_t *p = line;
  if (*p == u'\n') ++p;
  return *p == u'[';
}

// A set name that can stand for one folder below the catalog root.
bool IsPlainFolderName(const KString &name) {
  // An empty name is refused as well, because GetCatalogFolder would then lead to the catalog root
  // itself and not to a folder of one set.
  if (name.IsEmpty() || name == u"." || name == u"..") return false;
  return name.Find(u'\\') < 0 && name.Find(u'/') < 0;
}

}  // namespace

// The words are searched for anywhere in the key, and case counts: "oraPassword" and
// "IncArchiveMI_ftp_Password" both match through "Password". The tape key contains none of the
// words and needs the exact comparison. A new key with a secret value must match here, or
// SaveToFile will write it out.
bool IsSecretSetRecordKey(std::u16string_view key) {
  static const std::u16string_view kWords[] = {u"Password", u"POPPswd", u"Pass"};
  for (std::u16string_view word : kWords)
    if (key.find(word) != std::u16string_view::npos) return true;
  return key == u"IncArchiveMI_TapeDevicePswd";
}

// ---------------------------------------------------------------------------------------------

void CDirInfo::GetStringsFromItem(KStringArray &lines, int read) {
  if (read == 0) {
    // Runs before any field is written, so that the ArxFileName line holds the settled path.
    // Writing a record can therefore change the set's archive name.
    SetMainCatalogFileName();
    KString header;
    header.Format(u"\n[%s]\n", Description);
    lines.Add(header);
    for (const KeyDef &key : kKeys) {
      void *field = key.field(*this);
      switch (key.form) {
        case Form::StorageType:
          // This field is an enum, so its value is converted from the member and not read through
          // an int pointer.
          lines.Add(KeyLine(key.name, Decimal(StorageInfo.StorageType)));
          break;
        case Form::Int: lines.Add(KeyLine(key.name, Decimal(*static_cast<int *>(field)))); break;
        case Form::Int64:
          lines.Add(KeyLine(key.name, Decimal(*static_cast<int64_t *>(field))));
          break;
        case Form::Text: lines.Add(KeyLine(key.name, *static_cast<KString *>(field))); break;
        case Form::Flags: {
          const int *flags = static_cast<int *>(field);
          char16_t text[8];
          // Any value but 0 is written as '1', so a flag that was loaded as 2 becomes 1 after the
          // next save and load.
          for (int i = 0; i < 7; ++i) text[i] = flags[i] != 0 ? u'1' : u'0';
          text[7] = 0;
          lines.Add(KeyLine(key.name, text));
          break;
        }
        case Form::AfterCommand:
          for (int i = 0; i < AfterCommands.GetSize(); ++i)
            lines.Add(KeyLine(key.name, AfterCommands[i]));
          break;
        case Form::StartCommand:
          for (int i = 0; i < StartCommands.GetSize(); ++i)
            lines.Add(KeyLine(key.name, StartCommands[i]));
          break;
        case Form::Ignored: break;
        // The real day is written under perMonthDay, which wins over this key when the record is
        // read.
        case Form::LegacyDay: lines.Add(KeyLine(key.name, u"0")); break;
      }
    }
    return;
  }

  const auto &index = KeyIndex();
  // The marks serve twice: they make the first line of a key win, and after the loop they show
  // which flag keys were absent.
  bool seen[kKeyCount] = {};
  // Commands are gathered here and handed over after the loop, so repeated lines keep their order
  // and replace the set's earlier commands instead of adding to them.
  KStringArray startCommands;
  KStringArray afterCommands;
  int legacyDay = 0;
  // Marks the day as not given, which the fallback to the legacy key below depends on.
  Scheduler.MonthDay = -1;
  for (int l = 0; l < lines.GetSize(); ++l) {
    const KString &line = lines[l];
    const int eq = line.Find(u'=');
    // Lines without '=' are passed over, which covers the usual header.
    if (eq < 0) continue;
    const char16_t *text = line;
    const auto found = index.find(std::u16string_view(text, static_cast<size_t>(eq)));
    // Unknown keys are skipped, so a record with additional keys still loads.
    if (found == index.end()) continue;
    const int k = found->second;
    const KeyDef &key = kKeys[k];
    // Only the first '=' separates key and value: "oraPassword=a=b" gives "a=b".
    const char16_t *value = text + eq + 1;
    // The command keys are handled ahead of the seen test because they may occur many times. Empty
    // commands are dropped.
    if (key.form == Form::StartCommand) {
      if (*value != 0) startCommands.Add(value);
      continue;
    }
    if (key.form == Form::AfterCommand) {
      if (*value != 0) afterCommands.Add(value);
      continue;
    }
    if (key.form == Form::Ignored) continue;
    if (seen[k]) continue;  // the first line of a key counts
    seen[k] = true;
    void *field = key.field(*this);
    switch (key.form) {
      case Form::StorageType:
        StorageInfo.StorageType =
            static_cast<CBackupStorageInfo::CStorageType>(LeadingNumber(value));
        break;
      case Form::Int: *static_cast<int *>(field) = LeadingNumber(value); break;
      case Form::Int64: *static_cast<int64_t *>(field) = LeadingNumber64(value); break;
      case Form::Text: *static_cast<KString *>(field) = value; break;
      case Form::Flags: {
        // Padded with '0' to seven characters; each flag is its character's distance from '0'.
        int *flags = static_cast<int *>(field);
        // Once the terminator is met, no further character is read, as it would lie past the end
        // of the value. "101" gives 1, 0, 1, 0, 0, 0, 0, and characters after the seventh are
        // ignored.
        bool ended = false;
        for (int i = 0; i < 7; ++i) {
          if (!ended && value[i] == 0) ended = true;
          flags[i] = ended ? 0 : static_cast<int>(value[i]) - static_cast<int>(u'0');
        }
        break;
      }
      case Form::LegacyDay: legacyDay = LeadingNumber(value); break;
      default: break;
    }
  }
  // Flag strings that are absent read as seven '0'.
  for (int k = 0; k < kKeyCount; ++k) {
    // Without this step a set read from such a record would keep the weekdays the constructor
    // chose and would run on days the record never named.
    if (kKeys[k].form != Form::Flags || seen[k]) continue;
    int *flags = static_cast<int *>(kKeys[k].field(*this));
    for (int i = 0; i < 7; ++i) flags[i] = 0;
  }
  // A record without commands leaves the lists that the set already holds.
  if (startCommands.GetSize() > 0) StartCommands = startCommands;
  if (afterCommands.GetSize() > 0) AfterCommands = afterCommands;
  // Older monthly records carry the day only in perNum: perType=2 with perNum=14 and no
  // perMonthDay gives MonthDay 14, which runs on the 15th. If both keys are missing, the day is 0,
  // the first of the month.
  if (Scheduler.Type == 2 && Scheduler.MonthDay == -1) Scheduler.MonthDay = legacyDay;
  // Comes last because it depends on the description, storage type and archive name just read.
  SetMainCatalogFileName();
}

// Returns the name of the first key whose value contains a line break, or an empty string when
// there is none. The value itself is not returned, so a password does not reach the caller this
// way.
KString CDirInfo::FindValueWithLineBreak() const {
  CDirInfo &self = const_cast<CDirInfo &>(*this);  // the fields are only read
  if (HasLineBreak(Description)) return KString(u"Desc");
  for (const KeyDef &key : kKeys) {
    // Numbers and flags are written as digits and cannot break a line. Text can: a value "a", a
    // line break and "oraSID=b" would be read back as two properties.
    if (key.form == Form::Text) {
      if (HasLineBreak(*static_cast<KString *>(key.field(self)))) return KString(key.name);
    } else if (key.form == Form::StartCommand || key.form == Form::AfterCommand) {
      const KStringArray &commands = key.form == Form::StartCommand ? StartCommands : AfterCommands;
      for (int i = 0; i < commands.GetSize(); ++i)
        if (HasLineBreak(commands[i])) return KString(key.name);
    }
  }
  return KString();
}

CDirInfo::CSaveError CDirInfo::Save() {
  // A stamp of -1 is what DeleteFromDiskDatabase sets before it calls this method. The value check
  // is skipped then, so a set with an unwritable value can still be deleted.
  if (LastBackupStamp != -1) {
    SetMainCatalogFileName();
    // A value that would break the record is refused at once: trying again cannot help.
    if (!FindValueWithLineBreak().IsEmpty()) return SAVE_FAILED;
  }
  const KString path = CDirInfoDatabase::GetDefaultFileName();
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The wait comes before every attempt but the first, so ten failures cost nine waits, 4.5
    // seconds in all, and none follows the last one.
    if (attempt > 0) custrel::platform::SleepMs(500);
    // Each attempt works on a new database object, which is destroyed at the end of its round and
    // so is not held during the wait.
    CDirInfoDatabase database(path, 1);
    const CSaveError result = database.Save(this);
    // Only SAVE_FAILED is tried again. A name that already exists is reported at once, since
    // waiting would not change it.
    if (result != SAVE_FAILED) return result;
  }
  return SAVE_FAILED;
}

void CDirInfo::SaveOrThrow() {
  const CSaveError result = Save();
  // The name clash gets its own text; any other failure is thrown as the general one.
  if (result == SAVE_NAME_EXISTS) throw HT_SET_NAME_EXISTS;
  if (result != SAVE_OK) throw HT_SET_SAVE_FAILED;
}

int CDirInfo::SaveToFile(const char16_t *file, KStringArray &lines) {
  if (file == nullptr || *file == 0) return 0;
  KStringArray record;
  // Comes before the line break check because it may fill in the archive name, which is one of the
  // values checked.
  GetStringsFromItem(record, 0);
  if (!FindValueWithLineBreak().IsEmpty()) return 0;
  // The caller's lines are added before the filter runs, so secret keys among them are left out
  // too.
  record.Append(lines);
  KStringArray kept;
  for (int i = 0; i < record.GetSize(); ++i) {
    const KString &line = record[i];
    // Headers are exempt because a set name may contain '='. For a set named "Pass=1" the text
    // before the '=' would look like a secret key, and the record would lose its header.
    if (!IsHeaderLine(line) && line.Find(u'=') >= 0 && IsSecretSetRecordKey(KeyOf(line))) continue;
    kept.Add(line);
  }
  return kept.SaveToFile(file, 0, CHARSET_UTF16);
}

int CDirInfo::Import(const char16_t *file) {
  CDirInfoDatabase database(file, 1);
  // Only the first set in the file is taken. A file without one gives 49 and leaves this object
  // unchanged.
  CDirInfo *set = database.GetNext();
  if (set == nullptr) return 49;
  // The archive path in the file belongs to the place of export. Once it is empty,
  // SetMainCatalogFileName fills in a path of this installation when it next runs.
  set->StorageInfo.ArchiveFileName.Empty();
  Copy(*set);
  return 0;
}

int CDirInfo::DeleteFromDiskDatabase() {
  // With this stamp Save skips its check of the values and goes straight to the database.
  LastBackupStamp = -1;
  // The catalog folder is removed only after the database has accepted the change, so a failed
  // save returns 0 with the catalog still in place.
  if (Save() != SAVE_OK) return 0;
  // Only a folder of the set's own below the catalog root is removed: a name such as ".." or
  // one with separators would reach other folders.
  if (IsPlainFolderName(Description)) DeleteDirectory(GetCatalogFolder(), nullptr);
  return 1;
}
