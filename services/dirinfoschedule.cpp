// CDirInfoScheduleManagerAPI: one scheduled task per backup set and per set group, the stub
// task, the password checker's tasks, the run log's errors and the saved account.
#include <cstring>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "archive/crypto/dataprotection.h"
#include "connectors/toolrunner.h"
#include "engine/dirinfodb.h"
#include "foundation/encoders.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/xdg.h"
#include "foundation/strconv.h"
#include "services/scheduleapi.h"

namespace pf = custrel::platform;

KString CDirInfoScheduleManagerAPI::stubTaskName;
int CDirInfoScheduleManagerAPI::isDisableSavedPasswords = 0;

namespace {

constexpr const char16_t *kStubRest = u"DO NOT EDIT OR DELETE ME";
constexpr const char16_t *kSeparator = u" - ";
constexpr const char16_t *kSeparatorReplacement = u" _ ";
constexpr const char16_t *kGroupWord = u"BSGROUP_";
constexpr const char16_t *kTaskExtension = u".job";
constexpr const char16_t *kAutoCheckerTask = u"Auto Run Password Checker";
constexpr const char16_t *kCheckerTask = u"Password Checker";
// The password checker, a program of the product beside the host's executable.
constexpr const char16_t *kCheckerProgram = u"custrel-passwordchecker";
constexpr const char16_t *kRunWords[3] = {u"GSI", u"GSF", u"GS"};
constexpr int kStubYear = 3999;
constexpr int kMaxLogLine = 4096;
constexpr int64_t kMaxLogBytes = 64 << 20;
constexpr DWORD kBlobCapacity = 10240;
// The account blob of this release: its fields carry their lengths, in UTF-8.
constexpr const char *kBlobMark = "#2|";

KString HostExecutable() { return KString(pf::GetProcessExecutablePath().c_str()); }

KString CheckerProgram() { return GetFileFolder(HostExecutable()) + kCheckerProgram; }

int StartsWithNoCase(const KString &text, const char16_t *start) {
  KString head = text.Left(KString::SafeStrlen(start));
  KString wanted = start;
  return head.MakeUpper() == wanted.MakeUpper() ? 1 : 0;
}

SYSTEMTIME LocalNow() {
  SYSTEMTIME now{};
  KDateUtil::TimeToSystemTime(pf::WallSeconds(), now);
  return now;
}

// The lines of the run log: UTF-16 behind FF FE, else ANSI; at most kMaxLogLine characters a
// line, without the line end.
bool ReadLogLines(const KString &path, std::vector<KString> &lines) {
  const int64_t length = GetFileLength(path);
  if (length < 0 || length > kMaxLogBytes) return false;
  CDynamicMemoryBlock block;
  if (length > 0 && !block.AppendFile(path)) return false;
  const BYTE *bytes = block.GetData();
  const size_t size = block.GetSize();
  KString text;
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    std::u16string units((size - 2) / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
      units[i] = char16_t(bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8));
    text = units.c_str();
  } else {
    const std::string ansi(reinterpret_cast<const char *>(bytes), size);
    text = KString::GetStringFromANSI(ansi.c_str(), 0);
  }
  const char16_t *at = text;
  const char16_t *end = at + text.GetLength();
  while (at < end) {
    const char16_t *stop = at;
    while (stop < end && *stop != u'\n' && *stop != u'\r' && stop - at < kMaxLogLine) ++stop;
    lines.push_back(KString(std::u16string(at, stop).c_str()));
    if (stop < end && *stop == u'\r') ++stop;
    if (stop < end && *stop == u'\n') ++stop;
    at = stop;
  }
  return true;
}

// The account text of a saved blob: "#2|" and the user and the password, each as its length in
// UTF-8 bytes, ':' and its bytes. Blobs of the earlier form "|user|password|" (ANSI) still read.
std::string BlobText(const char16_t *user, const char16_t *password) {
  const std::string u = CImmutableANSIString(user, 65001).GetData();
  const std::string p = CImmutableANSIString(password, 65001).GetData();
  return std::string(kBlobMark) + std::to_string(u.size()) + ":" + u + std::to_string(p.size()) +
         ":" + p;
}

// One field "<length>:<bytes>" at pos; false when the text does not hold one.
bool ReadBlobField(const std::string &text, size_t &pos, std::string &field) {
  size_t length = 0, digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
    length = length * 10 + size_t(text[pos++] - '0');
    ++digits;
  }
  if (digits == 0 || pos >= text.size() || text[pos] != ':') return false;
  ++pos;
  if (text.size() - pos < length) return false;
  field = text.substr(pos, length);
  pos += length;
  return true;
}

bool PasswordOfBlobText(const std::string &text, KString &password) {
  if (text.compare(0, std::strlen(kBlobMark), kBlobMark) == 0) {
    size_t pos = std::strlen(kBlobMark);
    std::string user, secret;
    if (!ReadBlobField(text, pos, user) || !ReadBlobField(text, pos, secret) || pos != text.size())
      return false;
    password = KString::GetStringFromANSI(secret.c_str(), 65001);
    std::fill(secret.begin(), secret.end(), '\0');
    return true;
  }
  // "|user|password|": exactly four parts, the first and the last empty.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '|')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  if (parts.size() != 4 || !parts[0].empty() || !parts[3].empty()) return false;
  password = KString::GetStringFromANSI(parts[2].c_str(), 0);
  std::fill(parts[2].begin(), parts[2].end(), '\0');
  return true;
}

}  // namespace

// ---- the run log's errors ----

struct CDirInfoScheduleManagerAPI::CLogErrors::CEntries {
  std::vector<KStringArray *> arrays;
};

CDirInfoScheduleManagerAPI::CLogErrors::CLogErrors() : m_pEntries(new CEntries), m_nCurrent(0) {}

CDirInfoScheduleManagerAPI::CLogErrors::CLogErrors(const CLogErrors &other)
    : m_pEntries(new CEntries), m_nCurrent(0) {
  for (KStringArray *array : other.m_pEntries->arrays)
    m_pEntries->arrays.push_back(new KStringArray(*array));
}

CDirInfoScheduleManagerAPI::CLogErrors &CDirInfoScheduleManagerAPI::CLogErrors::operator=(
    const CLogErrors &other) {
  if (this == &other) return *this;
  CLogErrors copy(other);
  std::swap(m_pEntries, copy.m_pEntries);
  m_nCurrent = 0;
  return *this;
}

CDirInfoScheduleManagerAPI::CLogErrors::~CLogErrors() {
  for (KStringArray *array : m_pEntries->arrays) delete array;
  delete m_pEntries;
}

int CDirInfoScheduleManagerAPI::CLogErrors::GetSize() const {
  return int(m_pEntries->arrays.size());
}

KStringArray *CDirInfoScheduleManagerAPI::CLogErrors::GetFirst() {
  m_nCurrent = 0;
  return GetNext();
}

KStringArray *CDirInfoScheduleManagerAPI::CLogErrors::GetNext() {
  if (m_nCurrent >= GetSize()) return nullptr;
  return m_pEntries->arrays[size_t(m_nCurrent++)];
}

KStringArray *CDirInfoScheduleManagerAPI::CLogErrors::Add() {
  m_pEntries->arrays.push_back(new KStringArray);
  return m_pEntries->arrays.back();
}

// ---- the manager ----

CDirInfoScheduleManagerAPI::CDirInfoScheduleManagerAPI(const char16_t *name, CLogHashStorage &store)
    : m_LogHashStore(store) {
  m_Prefix.Format(u"%s (%s)%s", name != nullptr ? name : u"", GetUserNameW(), kSeparator);
  stubTaskName = m_Prefix + kStubRest;
}

CDirInfoScheduleManagerAPI::CDirInfoScheduleManagerAPI(const CDirInfoScheduleManagerAPI &other)
    : CWindowsScheduleAPI(other), m_Prefix(other.m_Prefix), m_LogHashStore(other.m_LogHashStore) {
  stubTaskName = m_Prefix + kStubRest;
}

CDirInfoScheduleManagerAPI::~CDirInfoScheduleManagerAPI() = default;

KString CDirInfoScheduleManagerAPI::GetTaskName(CDirInfo *set, const char16_t *suffix) {
  KString part;
  if (set != nullptr) {
    part = set->GetDisplayDescription();
    if (part.IsEmpty()) part = KString(kGroupWord) + set->VisualGroup;
  }
  part.Replace(u'.', u'_');
  part.Replace(kSeparator, kSeparatorReplacement);
  KString name = m_Prefix + part;
  if (suffix != nullptr && *suffix != 0) name = name + kSeparator + suffix;
  return name;
}

const char16_t *CDirInfoScheduleManagerAPI::IsOurTask(const char16_t *name) {
  const int length = m_Prefix.GetLength();
  if (name == nullptr || KString::SafeStrlen(name) < length) return nullptr;
  if (std::char_traits<char16_t>::compare(name, m_Prefix, size_t(length)) != 0) return nullptr;
  return name + length;
}

int CDirInfoScheduleManagerAPI::CreateNewTask(CDirInfo *set, CRunType runType, SYSTEMTIME *at) {
  if (set == nullptr || runType < RUN_INCREMENTAL || runType > RUN_SCHEDULED) return 0;
  const CBackupSetProperties::CSchedulerInfo &schedule = set->Scheduler;
  KString suffix;
  SYSTEMTIME start{};
  if (at != nullptr) {
    suffix.Format(u"%I64u", static_cast<uint64_t>(KDateUtil::SystemTimeToTime(*at)));
    start = *at;
  } else {
    start = LocalNow();
    start.wHour = WORD(schedule.Hour);
    start.wMinute = WORD(schedule.Minute);
  }
  const KString name = GetTaskName(set, suffix);
  const char16_t *word = kRunWords[runType];

  // One argument, quoted by the command-line rules, whatever the archive or group name holds.
  KString argument;
  const KString &archive = set->StorageInfo.ArchiveFileName;
  if (archive.IsEmpty() && !set->VisualGroup.IsEmpty())
    argument.Format(u"/%s:GROUP:%s", word, set->VisualGroup);
  else
    argument.Format(u"/%s:%s", word, archive);
  const KString parameters = CSQLToolRunner::QuoteArgument(argument);

  DWORD flags;
  if (schedule.Type == 3 && at == nullptr) {
    flags = TASK_FLAG_DISABLED;
    start.wYear = kStubYear;
  } else {
    flags = IsRunOnlyIfLoggedOn() != 0 ? TASK_FLAG_RUN_ONLY_IF_LOGGED_ON
                                       : TASK_FLAG_DONT_START_IF_ON_BATTERIES;
    if (at != nullptr) flags |= TASK_FLAG_DELETE_WHEN_DONE;
  }

  TASK_TRIGGER_TYPE type = TASK_TIME_TRIGGER_ONCE;
  TRIGGER_TYPE_UNION data{};
  DWORD repetition = 0;
  if (at == nullptr) {
    switch (schedule.Type) {
      case 0:
        type = TASK_TIME_TRIGGER_DAILY;
        data.Daily.DaysInterval = 1;
        break;
      case 1: {
        static const WORD kDayBits[7] = {TASK_MONDAY, TASK_TUESDAY,  TASK_WEDNESDAY, TASK_THURSDAY,
                                         TASK_FRIDAY, TASK_SATURDAY, TASK_SUNDAY};
        type = TASK_TIME_TRIGGER_WEEKLY;
        data.Weekly.WeeksInterval = 1;
        for (int day = 0; day < 7; ++day)
          if (schedule.DayFlags[day] != 0) data.Weekly.rgfDaysOfTheWeek |= kDayBits[day];
        // A week without a day to run has no task: an old one would run on its old days.
        if (data.Weekly.rgfDaysOfTheWeek == 0) {
          DeleteTask(name);
          return 1;
        }
        break;
      }
      case 2:
        type = TASK_TIME_TRIGGER_MONTHLYDATE;
        data.MonthlyDate.rgfDays = DWORD(1u << (unsigned(schedule.MonthDay) % 32));
        data.MonthlyDate.rgfMonths = TASK_ALL_MONTHS;
        break;
      case 4:
        type = TASK_TIME_TRIGGER_DAILY;
        data.Daily.DaysInterval = 1;
        repetition = DWORD(schedule.RepeatHours * 60 + schedule.RepeatMinutes);
        break;
      default: type = TASK_TIME_TRIGGER_ONCE; break;
    }
  } else {
    data.Daily.DaysInterval = 1;
  }
  return CreateTask(name, HostExecutable(), parameters, set->GetDisplayDescription(), flags, type,
                    data, start, repetition, 0);
}

int CDirInfoScheduleManagerAPI::DeleteTask(CDirInfo *set, const char16_t *suffix) {
  return CWindowsScheduleAPI::DeleteTask(GetTaskName(set, suffix));
}

namespace {

struct NameList {
  CDirInfoScheduleManagerAPI *api;
  std::vector<KString> names;
};

void CollectName(CWindowsScheduleAPI *, const char16_t *name, void *context) {
  static_cast<NameList *>(context)->names.push_back(KString(name));
}

}  // namespace

void CDirInfoScheduleManagerAPI::DeleteAllTasks(int withGroups) {
  NameList list{this, {}};
  Enumerate(CollectName, &list);
  for (const KString &name : list.names) {
    const char16_t *rest = IsOurTask(name);
    if (rest == nullptr) continue;
    KString restText = rest;
    KString upper = restText;
    KString stub = kStubRest;
    if (upper.MakeUpper() == stub.MakeUpper()) continue;
    if (restText.Find(kSeparator) >= 0) continue;
    if (withGroups == 0 && StartsWithNoCase(restText, kGroupWord)) continue;
    CWindowsScheduleAPI::DeleteTask(name);
  }
}

int CDirInfoScheduleManagerAPI::CreatePasswordCheckerTasks() {
  const KString program = CheckerProgram();
  if (!IsFileExist(program)) return 1;
  SYSTEMTIME today = LocalNow();
  today.wHour = today.wMinute = today.wSecond = today.wMilliseconds = 0;
  TRIGGER_TYPE_UNION data{};
  const int first =
      CreateTask(m_Prefix + kAutoCheckerTask, program, u"", u"", TASK_FLAG_RUN_ONLY_IF_LOGGED_ON,
                 TASK_EVENT_TRIGGER_AT_LOGON, data, today, 0, 0);
  const int second = CreateTask(m_Prefix + kCheckerTask, program, u"/CHECK", u"", 0,
                                TASK_EVENT_TRIGGER_AT_LOGON, data, today, 0, 0);
  return first != 0 && second != 0 ? 1 : 0;
}

int CDirInfoScheduleManagerAPI::Start() {
  if (!IsAvailable() || !CWindowsScheduleAPI::Start()) return 0;
  CDirInfo stub;
  stub.Description = kStubRest;
  stub.Scheduler.Type = 3;
  return CreateNewTask(&stub, RUN_SCHEDULED, nullptr);
}

void CDirInfoScheduleManagerAPI::Stop() {
  if (!IsAvailable()) return;
  DeleteAllTasks(1);
  // This manager's own stub: the static name is the one of the manager made last.
  CWindowsScheduleAPI::DeleteTask(m_Prefix + kStubRest);
}

int CDirInfoScheduleManagerAPI::Restart() {
  Stop();
  if (!IsAvailable()) return 0;
  const int started = Start();
  const int updated = UpdateDatabase();
  return started != 0 && updated != 0 ? 1 : 0;
}

namespace {

struct StubSearch {
  KString name;
  int found;
};

}  // namespace

void CDirInfoScheduleManagerAPI::IsStubTask(CWindowsScheduleAPI *, const char16_t *name,
                                            void *context) {
  auto *search = static_cast<StubSearch *>(context);
  if (search->name == name) search->found = 1;
}

int CDirInfoScheduleManagerAPI::IsActivated() {
  if (!CWindowsScheduleAPI::IsStarted()) return 0;
  StubSearch search{m_Prefix + kStubRest, 0};
  Enumerate(IsStubTask, &search);
  return search.found;
}

int CDirInfoScheduleManagerAPI::UpdateDatabase() {
  if (!IsAvailable()) return 1;
  OnBeginUpdateDatabase();
  // The tasks that DeleteAllTasks(0) would remove go only once the sets' tasks stand: a set whose
  // task cannot be made again keeps the old one, and the failure is the result.
  NameList before{this, {}};
  Enumerate(CollectName, &before);
  CreatePasswordCheckerTasks();
  std::vector<KString> kept;
  if (IsFileExist(CheckerProgram())) {
    kept.push_back(m_Prefix + kAutoCheckerTask);
    kept.push_back(m_Prefix + kCheckerTask);
  }
  int result = 1;
  CDirInfoDatabase database(1);
  while (CDirInfo *set = database.GetNext()) {
    if (set->Scheduler.Type == 3) continue;
    kept.push_back(GetTaskName(set, nullptr));
    if (CreateNewTask(set, RUN_SCHEDULED, nullptr) == 0) result = 0;
  }
  for (const KString &name : before.names) {
    const char16_t *rest = IsOurTask(name);
    if (rest == nullptr) continue;
    KString restText = rest, upper = rest, stub = kStubRest;
    if (upper.MakeUpper() == stub.MakeUpper() || restText.Find(kSeparator) >= 0 ||
        StartsWithNoCase(restText, kGroupWord))
      continue;
    bool stays = false;
    for (const KString &keep : kept) {
      KString a = keep, b = name;
      if (a.MakeUpper() == b.MakeUpper()) stays = true;
    }
    if (!stays) CWindowsScheduleAPI::DeleteTask(name);
  }
  OnEndUpdateDatabase();
  return result;
}

int CDirInfoScheduleManagerAPI::GetTaskInfo(CDirInfo *set, CTaskInfo &info) {
  const int own =
      CWindowsScheduleAPI::GetTaskInfo(GetTaskName(set, nullptr) + kTaskExtension, info);
  if (set != nullptr && !set->VisualGroup.IsEmpty()) {
    CDirInfo group;
    group.VisualGroup = set->VisualGroup;
    CTaskInfo groupInfo;
    CWindowsScheduleAPI::GetTaskInfo(GetTaskName(&group, nullptr) + kTaskExtension, groupInfo);
    if (info.NextRunTime.wYear == 0 ||
        (groupInfo.NextRunTime.wYear != 0 &&
         KDateUtil::CompareDates(groupInfo.NextRunTime, info.NextRunTime, 0) < 0))
      info.NextRunTime = groupInfo.NextRunTime;
  }
  return own != 0 && info.NextRunTime.wYear != 0 ? 1 : 0;
}

int CDirInfoScheduleManagerAPI::GetTriggerInfo(CDirInfo *set,
                                               CBackupSetProperties::CSchedulerInfo &schedule) {
  schedule = CBackupSetProperties::CSchedulerInfo();
  TASK_TRIGGER t{};
  if (!CWindowsScheduleAPI::GetTriggerInfo(GetTaskName(set, nullptr) + kTaskExtension, 0, t))
    return 0;
  schedule.Hour = t.wStartHour;
  schedule.Minute = t.wStartMinute;
  switch (t.TriggerType) {
    case TASK_TIME_TRIGGER_DAILY:
      if (t.MinutesInterval != 0) {
        schedule.Type = 4;
        schedule.RepeatHours = int(t.MinutesInterval / 60);
        schedule.RepeatMinutes = int(t.MinutesInterval % 60);
      } else {
        schedule.Type = 0;
      }
      break;
    case TASK_TIME_TRIGGER_WEEKLY: {
      static const WORD kDayBits[7] = {TASK_MONDAY, TASK_TUESDAY,  TASK_WEDNESDAY, TASK_THURSDAY,
                                       TASK_FRIDAY, TASK_SATURDAY, TASK_SUNDAY};
      schedule.Type = 1;
      for (int day = 0; day < 7; ++day)
        schedule.DayFlags[day] = (t.Type.Weekly.rgfDaysOfTheWeek & kDayBits[day]) != 0 ? 1 : 0;
      break;
    }
    case TASK_TIME_TRIGGER_MONTHLYDATE:
      schedule.Type = 2;
      schedule.MonthDay = 0;
      for (int bit = 0; bit < 32; ++bit)
        if (t.Type.MonthlyDate.rgfDays == (1u << bit)) schedule.MonthDay = bit;
      break;
    default: schedule.Type = 3; break;
  }
  return 1;
}

int CDirInfoScheduleManagerAPI::GetLogErrors(CDirInfo *set, CLogErrors &errors, int &changed) {
  changed = 0;
  const std::u16string folder = pf::GetDataFolderPath();
  if (folder.empty()) return 0;
  KString path = KString(folder.c_str()) + u"SchedLgU.Txt";
  if (!IsFileExist(path)) path = KString(folder.c_str()) + u"Tasks\\SchedLgU.Txt";
  std::vector<KString> lines;
  if (!IsFileExist(path) || !ReadLogLines(path, lines)) return 0;

  const KString taskName = set != nullptr ? GetTaskName(set, nullptr) : KString();
  KString program;
  program.Format(u"(%s)", GetShortFileName(HostExecutable()));
  program.MakeUpper();
  const KString quotedPrefix = KString(u"\"") + m_Prefix;
  KStringArray *current = nullptr;
  DWORD crc = 0;
  for (const KString &line : lines) {
    if (line.IsEmpty()) continue;
    if (set != nullptr && current == nullptr) {
      const KString head = KString(u"\"") + taskName;
      if (!StartsWithNoCase(line, head)) continue;
      const KString rest = line.Mid(head.GetLength());
      if (rest.Left(3) != kSeparator && !StartsWithNoCase(rest, kTaskExtension)) continue;
    }
    if (line[0] != u'\t') current = nullptr;
    if (line.Left(quotedPrefix.GetLength()) == quotedPrefix) {
      KString upper = line;
      if (upper.MakeUpper().Find(program) < 0) continue;
      if (line[line.GetLength() - 1] != u')' && line.Find(u"**", quotedPrefix.GetLength()) >= 0) {
        current = errors.Add();
        const CImmutableANSIString bytes(line);
        crc = patch_crc32(crc, reinterpret_cast<const BYTE *>(bytes.GetData()),
                          unsigned(bytes.GetLength()));
      }
    }
    if (current != nullptr) current->Add(line);
  }
  DWORD stored = 0;
  if (m_LogHashStore.GetLogHash(set, stored)) changed = stored != crc ? 1 : 0;
  m_LogHashStore.SetLogHash(set, crc);
  return errors.GetSize() > 0 ? 1 : 0;
}

int CDirInfoScheduleManagerAPI::AuthInformationEx(int save, const char16_t *user, KString &password,
                                                  CPasswordStorage &store) {
  if (isDisableSavedPasswords != 0) return 0;
  CWinCryptAPI protection;
  if (save != 0) {
    std::string text = BlobText(user != nullptr ? user : u"", password);
    KString encoded;
    const int ok =
        CUUEncoder::Encode(CUUEncoder::BASE64, reinterpret_cast<const BYTE *>(text.data()),
                           DWORD(text.size()), encoded);
    std::fill(text.begin(), text.end(), '\0');
    if (!ok) return 0;
    const CImmutableANSIString ascii(encoded);
    CWinCryptAPI::DATA_BLOB blob;
    if (!protection.Encrypt(reinterpret_cast<const unsigned char *>(ascii.GetData()),
                            static_cast<unsigned long>(ascii.GetLength()), blob, nullptr))
      return 0;
    store.StoreBlob(blob.pbData, blob.cbData);
    protection.Free(blob);
    return 1;
  }
  std::vector<BYTE> buffer(kBlobCapacity);
  DWORD size = kBlobCapacity;
  if (!store.LoadBlob(buffer.data(), size) || size > kBlobCapacity) {
    store.OnLoadBlobFailed();
    return 0;
  }
  CWinCryptAPI::DATA_BLOB plain;
  if (!protection.Decrypt(buffer.data(), size, plain, nullptr)) return 0;
  std::vector<BYTE> decoded(size_t(plain.cbData) * 3 / 4 + 4);
  const int length = CUUEncoder::Decode64(plain.pbData, int(plain.cbData), decoded.data());
  protection.Free(plain);
  std::string text(reinterpret_cast<const char *>(decoded.data()), size_t(length > 0 ? length : 0));
  std::fill(decoded.begin(), decoded.end(), BYTE(0));
  KString found;
  const bool ok = length > 0 && PasswordOfBlobText(text, found);
  std::fill(text.begin(), text.end(), '\0');
  if (!ok) return 0;
  password = found;
  return 1;
}
