/*
 * Keeps scheduled tasks as systemd unit files behind COM-style interfaces. CoCreateInstance builds
 * a Store from the process-wide options and hands out a Scheduler, which lists, opens, creates and
 * deletes tasks by name. A Task edits a TaskRecord in memory, Trigger objects reach into that
 * record by index, and nothing reaches the disk until the task is saved through PersistFile. Store
 * then writes a .service unit whose extra section carries the whole record, adds a .timer unit
 * when a trigger yields timer lines, and drives systemctl where a manager answers. Writes and
 * deletions hold the store's lock file; the options have a mutex.
 */
#include "foundation/platform/stores/taskscheduler.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/platform/casemap.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/process.h"
#include "foundation/platform/storefile.h"
#include "foundation/platform/stores/services.h"
#include "foundation/platform/stores/taskcalendar.h"
#include "foundation/platform/sysinfo.h"
#include "foundation/platform/xdg.h"

namespace custrel::platform {

// The six Task Scheduler ids from here to IID_IEnumWorkItems differ only in their first number, so
// one wrong digit there names another class or interface.
const GUID CLSID_CTaskScheduler = {
    0x148BD52A, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const GUID IID_ITaskScheduler = {
    0x148BD527, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const GUID CLSID_CTask = {
    0x148BD520, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const GUID IID_ITask = {
    0x148BD524, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const GUID IID_ITaskTrigger = {
    0x148BD52B, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const GUID IID_IEnumWorkItems = {
    0x148BD528, 0xA2AB, 0x11CE, {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
const GUID IID_IPersistFile = {
    0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Comparing raw bytes is exact here: a GUID is 4 + 2 + 2 + 8 bytes without padding.
bool IsEqualGUID(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

namespace {

constexpr const char *kDefaultSystemctl = "/usr/bin/systemctl";
constexpr const char *kUnitPrefix = "custrel-";
constexpr const char *kRecordSection = "[X-Custrel-Task]";
constexpr const char *kLockName = ".custrel-tasks.lock";
constexpr DWORD kSystemctlTimeoutMs = 60000;
// ReadHostFile refuses a unit file above 1 MiB (1 << 20 bytes); such a file then counts as no task
// of the store.
constexpr size_t kMaxUnitFile = 1 << 20;
// The most characters of a task's name that UnitStem copies into a unit name. Names that agree in
// this part are still told apart by the hash behind it.
constexpr size_t kReadablePart = 40;
// Task Scheduler's default maximum run time: 72 hours.
constexpr DWORD kDefaultMaxRunMs = 259200000;
// A task deleted when done goes this long after its last run time.
constexpr int64_t kDeleteGraceSeconds = 300;

// ---- options ----

struct Options {
  // Guards store and systemctl. Callers copy what they need and let go before they run programs or
  // call the service layer.
  std::mutex mutex;
  TaskStoreOptions store;
  std::string systemctl = kDefaultSystemctl;
};

// Made on first use and never deleted, so code that runs while the process exits can still use the
// options and their mutex.
Options &GetOptions() {
  static Options *options = new Options();
  return *options;
}

bool IsRoot() { return ::geteuid() == 0; }

std::string ToUtf8(std::u16string_view text) { return Utf16ToUtf8(text, LoneSurrogates::kReplace); }

// A path of the options: a host path as it is, a Windows-form path through the path map.
std::string HostOf(const std::u16string &path) {
  // An empty result stands for both an empty path and one that the path map cannot place;
  // MakeStore treats either as a setting that was not made.
  if (path.empty()) return {};
  if (path[0] == u'/') return NameToHost(path);
  std::string host;
  return ToHostPath(path, host) ? host : std::string();
}

// Root gets the system manager's folder, whatever the environment says. Others get the user
// manager's: XDG_CONFIG_HOME when it is an absolute path, else .config under HOME, else under the
// home folder of the password database. A relative value in either variable is ignored.
std::string DefaultUnitFolder() {
  if (IsRoot()) return "/etc/systemd/system";
  const char *config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/systemd/user";
  const char *home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd *entry = ::getpwuid(::geteuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  return std::string(home != nullptr ? home : "") + "/.config/systemd/user";
}

// ---- the record of a task ----

struct TaskRecord {
  std::u16string name;
  std::u16string application;
  std::u16string parameters;
  std::u16string workingDirectory;
  std::u16string comment;
  std::u16string account;
  // Kept apart from account because an empty account is a real choice for root (the local system),
  // while an unset one makes GetAccountInformation fail.
  bool accountSet = false;
  DWORD flags = 0;
  DWORD maxRunMs = kDefaultMaxRunMs;
  std::vector<TASK_TRIGGER> triggers;
};

// Values of the record section: UTF-8 with control characters, '%' and '\' as "%XX", so that a
// value is one line and never continues the next.
std::string EscapeValue(std::u16string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : ToUtf8(text)) {
    if (c < 0x20 || c == 0x7F || c == '%' || c == '\\') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A '%' without two hex digits behind it is kept as it stands. The bytes are gathered first and
// converted once at the end, since a character outside ASCII spans several of them.
std::u16string UnescapeValue(const std::string &text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      bytes += char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return Utf8ToUtf16(bytes);
}

// Writes the trigger as hex digits at fixed offsets: ten 16-bit fields at 0 to 19, four 32-bit
// ones at 20 to 35, the type data at 36 and the last two 16-bit fields at 44 and 46.
// TriggerFromText reads the same offsets, so the two must change together, and a change makes the
// records already on disk unreadable.
std::string TriggerText(const TASK_TRIGGER &t) {
  BYTE raw[sizeof(TASK_TRIGGER)] = {};
  const WORD words[] = {t.cbTriggerSize, t.Reserved1, t.wBeginYear, t.wBeginMonth, t.wBeginDay,
                        t.wEndYear,      t.wEndMonth, t.wEndDay,    t.wStartHour,  t.wStartMinute};
  size_t at = 0;
  // The offset is advanced first and the 2 taken off again, so the words land at 0, 2, 4 up to 18.
  for (WORD w : words) Put16(raw + (at += 2) - 2, w);
  Put32(raw + 20, t.MinutesDuration);
  Put32(raw + 24, t.MinutesInterval);
  Put32(raw + 28, t.rgFlags);
  Put32(raw + 32, uint32_t(t.TriggerType));
  std::memcpy(raw + 36, &t.Type, sizeof(t.Type));
  Put16(raw + 44, t.Reserved2);
  Put16(raw + 46, t.wRandomMinutesInterval);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (BYTE b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Accepts only text of the exact length, made of hex digits, that decodes to a trigger
// IsValidTrigger passes. On failure t may be partly filled, so callers must not use it.
bool TriggerFromText(const std::string &text, TASK_TRIGGER &t) {
  if (text.size() != 2 * sizeof(TASK_TRIGGER)) return false;
  BYTE raw[sizeof(TASK_TRIGGER)];
  for (size_t i = 0; i < sizeof raw; ++i) {
    const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[i] = BYTE(hi * 16 + lo);
  }
  WORD *words[] = {&t.cbTriggerSize, &t.Reserved1, &t.wBeginYear, &t.wBeginMonth, &t.wBeginDay,
                   &t.wEndYear,      &t.wEndMonth, &t.wEndDay,    &t.wStartHour,  &t.wStartMinute};
  for (size_t i = 0; i < 10; ++i) *words[i] = Get16(raw + 2 * i);
  t.MinutesDuration = Get32(raw + 20);
  t.MinutesInterval = Get32(raw + 24);
  t.rgFlags = Get32(raw + 28);
  // Goes through int32_t so that a stored value with the top bit set comes back as the negative
  // number it was written from. IsValidTrigger then rejects types it does not know.
  t.TriggerType = TASK_TRIGGER_TYPE(int32_t(Get32(raw + 32)));
  std::memcpy(&t.Type, raw + 36, sizeof(t.Type));
  t.Reserved2 = Get16(raw + 44);
  t.wRandomMinutesInterval = Get16(raw + 46);
  return IsValidTrigger(t);
}

// ---- unit names ----

// The name as the store compares it: ".job" dropped, upper case.
std::u16string BareName(const char16_t *name) {
  // A null name becomes empty, which the scheduler's methods refuse. The letters keep the case the
  // caller gave; case is ignored later, by SameName and by the hash in UnitStem.
  std::u16string bare = name != nullptr ? name : u"";
  // The length test comes first, as the substr position would wrap round for a name shorter than
  // four characters.
  if (bare.size() >= 4 && UpperCased(bare.substr(bare.size() - 4)) == u".JOB")
    bare.resize(bare.size() - 4);
  return bare;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  return UpperCased(a) == UpperCased(b);
}

// "custrel-<letters and digits of the name, in lower case>-<hash of the name without regard to
// case>".
std::string UnitStem(const std::u16string &name) {
  // For example "Daily Scan!" gives the readable part "daily_scan": letters are lowered, a run of
  // other characters becomes one '_', and a '_' at the front or the end is dropped. A name without
  // plain letters or digits gets "task" instead.
  std::string readable;
  for (char16_t c : name) {
    const bool plain =
        (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    if (plain) {
      readable += char(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c);
    } else if (!readable.empty() && readable.back() != '_') {
      readable += '_';
    }
    if (readable.size() >= kReadablePart) break;
  }
  while (!readable.empty() && readable.back() == '_') readable.pop_back();
  // The hash covers the upper-cased name in UTF-8, so "Backup" and "BACKUP" share one unit while
  // names with the same readable part stay apart. Stored files are found by this value: changing
  // the hash or the case mapping would lose the tasks already kept.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : ToUtf8(UpperCased(name))) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(kUnitPrefix) + (readable.empty() ? "task" : readable) + "-" + hex;
}

bool IsStoreUnitName(const std::string &file, const char *suffix) {
  const size_t prefix = std::strlen(kUnitPrefix), tail = std::strlen(suffix);
  // 17 is the '-' and the 16 hash digits. With the 8 characters of the prefix and ".service", the
  // shortest name that passes has 33. This test also keeps the subtractions from the stem's size
  // below from wrapping.
  if (file.size() < prefix + 17 + tail || file.compare(0, prefix, kUnitPrefix) != 0) return false;
  if (file.compare(file.size() - tail, tail, suffix) != 0) return false;
  const std::string stem = file.substr(0, file.size() - tail);
  if (stem[stem.size() - 17] != '-') return false;
  for (size_t i = stem.size() - 16; i < stem.size(); ++i)
    if (HexDigit(stem[i]) < 0) return false;
  return true;
}

// ---- unit texts ----

// A text for Description=: one line, '%' doubled (systemd's specifiers).
std::string DescriptionText(const std::u16string &text) {
  // The result also goes into '#' comment lines of the units, where a line break in a task's name
  // would start a line of its own; control characters therefore become blanks. "50%" comes out as
  // "50%%".
  std::string out;
  for (char c : ToUtf8(text)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// What a store needs to know, settled once by MakeStore. Later changes of the options do not reach
// a store that already exists.
struct StoreContext {
  std::string folder;
  // When false, systemd does not look in the folder by itself, so Activate links the units and
  // Remove takes the links away.
  bool defaultFolder = true;
  bool userManager = true;
  // Whether a manager answered when the store was made. Without one the files are still kept, but
  // nothing is started and no run is reported.
  bool systemd = false;
  std::string systemctl;
  std::string logFile;     // host path; empty: no log
  std::string logProgram;  // host path
};

std::vector<std::string> ParameterWords(const std::u16string &parameters) {
  std::vector<std::string> words;
  // The "x" stands in for the program's name, which a command line begins with; the loop starts at
  // 1 to drop it. Empty parameters thus give no words.
  std::vector<std::u16string> split = SplitCommandLine(u"x " + parameters);
  for (size_t i = 1; i < split.size(); ++i) words.push_back(NameToHost(split[i]));
  return words;
}

// The account's user name: the part behind "computer\", when the computer is this one.
std::string AccountUser(const std::u16string &account) {
  const size_t slash = account.find(u'\\');
  // Only the part behind the first backslash is used. Whether the computer in front of it is this
  // one is checked in SetAccountInformation, before the account gets into the record.
  return ToUtf8(slash == std::u16string::npos ? account : account.substr(slash + 1));
}

// prefix: systemd's marks before the program ('-' ignores a failure, '+' runs with the manager's
// own rights).
std::string ExecLine(const char *key, const std::vector<std::string> &words, const char *prefix) {
  // The key and the prefix are written as they are, while each word is quoted: a program with the
  // argument "a b" gives ExecStart="/usr/bin/prog" "a b".
  std::string line = key;
  line += '=';
  line += prefix;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    line += QuoteUnitArgument(words[i]);
  }
  return line + "\n";
}

// Builds the unit in two layers: the systemd sections that run the task, and the record section
// that ParseRecord reads back. The upper part is derived and never read again, so a new property
// of a task must be written to the record as well or it is lost on the next load.
std::string ServiceText(const StoreContext &store, const TaskRecord &task) {
  std::string text;
  text += "# The scheduled task \"" + DescriptionText(task.name) +
          "\", kept by custrel: its record is the section " + kRecordSection + ".\n";
  text += "[Unit]\nDescription=" + DescriptionText(task.name) + "\n";
  // systemd checks this condition when the unit is started, so a start on battery power is skipped
  // rather than put off.
  if ((task.flags & TASK_FLAG_DONT_START_IF_ON_BATTERIES) != 0) text += "ConditionACPower=true\n";
  text += "\n[Service]\nType=exec\n";
  const std::string exeName =
      ToUtf8(task.application.substr(task.application.find_last_of(u"\\/") == std::u16string::npos
                                         ? 0
                                         : task.application.find_last_of(u"\\/") + 1));
  // Logging needs both the file and the program that writes to it; with one of them missing,
  // neither log line is written.
  const bool logged = !store.logFile.empty() && !store.logProgram.empty();
  // The log is the manager's, also when the task runs as another account.
  const char *logPrefix = store.userManager ? "-" : "-+";
  if (logged)
    text += ExecLine("ExecStartPre",
                     {store.logProgram, "started", store.logFile, ToUtf8(task.name), exeName},
                     logPrefix);
  // The program is the first word and the parameters follow it as separate words. No shell is
  // involved, so redirections or wildcards in the parameters reach the program as plain text.
  std::vector<std::string> words = {HostOf(task.application)};
  for (std::string &word : ParameterWords(task.parameters)) words.push_back(word);
  text += ExecLine("ExecStart", words, "");
  if (logged)
    text += ExecLine("ExecStopPost",
                     {store.logProgram, "finished", store.logFile, ToUtf8(task.name), exeName},
                     logPrefix);
  if (!task.workingDirectory.empty())
    text += "WorkingDirectory=" + QuoteUnitArgument(HostOf(task.workingDirectory)) + "\n";
  // A user's own manager already runs as that user, so the account matters for the system manager
  // only. An empty account leaves User= out, which means root there.
  if (!store.userManager && task.accountSet && !task.account.empty())
    text += "User=" + AccountUser(task.account) + "\n";
  // Milliseconds are rounded up to whole seconds so that a short limit does not become 0: 1500
  // gives (1500 + 999) / 1000 = 2, and the default 259200000 gives 259200.
  text += "RuntimeMaxSec=" +
          (task.maxRunMs == TASK_NO_RUN_TIME_LIMIT ? std::string("infinity")
                                                   : std::to_string((task.maxRunMs + 999) / 1000)) +
          "\n";
  text += "\n";
  text += std::string(kRecordSection) + "\n";
  text += "Name=" + EscapeValue(task.name) + "\n";
  text += "Application=" + EscapeValue(task.application) + "\n";
  text += "Parameters=" + EscapeValue(task.parameters) + "\n";
  text += "WorkingDirectory=" + EscapeValue(task.workingDirectory) + "\n";
  text += "Comment=" + EscapeValue(task.comment) + "\n";
  // Written even for an empty account, because the presence of the key is what sets accountSet
  // again on reading.
  if (task.accountSet) text += "Account=" + EscapeValue(task.account) + "\n";
  text += "Flags=" + std::to_string(task.flags) + "\n";
  text += "MaxRunTime=" + std::to_string(task.maxRunMs) + "\n";
  for (const TASK_TRIGGER &t : task.triggers) text += "Trigger=" + TriggerText(t) + "\n";
  return text;
}

// Collects the timer lines of the triggers in order and drops repeats, so two triggers for the
// same time give one line. The result is empty when no trigger can be fired by systemd; Save then
// keeps no timer file.
std::vector<std::string> TimerLines(const StoreContext &store, const TaskRecord &task) {
  std::vector<std::string> lines;
  for (const TASK_TRIGGER &t : task.triggers)
    for (std::string &line : TriggerTimerLines(t, store.userManager))
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  return lines;
}

std::string TimerText(const TaskRecord &task, const std::vector<std::string> &lines,
                      const std::string &stem) {
  std::string text;
  text += "# The triggers of the scheduled task \"" + DescriptionText(task.name) +
          "\", kept by custrel.\n";
  text += "[Unit]\nDescription=" + DescriptionText(task.name) + "\n\n[Timer]\n";
  for (const std::string &line : lines) text += line + "\n";
  // Without AccuracySec systemd may delay a timer by up to a minute to group wake-ups. The
  // [Install] section is what lets "systemctl enable" hook the timer into timers.target.
  text += "AccuracySec=1s\nUnit=" + stem + ".service\n\n[Install]\nWantedBy=timers.target\n";
  return text;
}

// Reads the record section line by line and skips the other sections, lines without '=' and
// unknown keys. One bad trigger fails the whole record, since a task loaded without it would lose
// it for good on the next save. A record without a non-empty name fails too.
bool ParseRecord(const std::string &text, TaskRecord &task) {
  bool inRecord = false, named = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inRecord = line == kRecordSection;
      continue;
    }
    if (!inRecord) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first '=', so a value may contain more of them: "Parameters=/mode=full" has
    // the value "/mode=full".
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Name") {
      task.name = UnescapeValue(value);
      named = !task.name.empty();
    } else if (key == "Application") {
      task.application = UnescapeValue(value);
    } else if (key == "Parameters") {
      task.parameters = UnescapeValue(value);
    } else if (key == "WorkingDirectory") {
      task.workingDirectory = UnescapeValue(value);
    } else if (key == "Comment") {
      task.comment = UnescapeValue(value);
    } else if (key == "Account") {
      task.account = UnescapeValue(value);
      task.accountSet = true;
    } else if (key == "Flags") {
      task.flags = DWORD(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "MaxRunTime") {
      task.maxRunMs = DWORD(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "Trigger") {
      TASK_TRIGGER t{};
      if (!TriggerFromText(value, t)) return false;
      task.triggers.push_back(t);
    }
  }
  return named;
}

bool ReadHostFile(const std::string &path, std::string &bytes) {
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link, so a unit name in the
  // folder cannot lead to a file elsewhere. The descriptor is then checked, not the path, so the
  // file tested is the one read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  size_t(st.st_size) <= kMaxUnitFile && ReadToEnd(fd, bytes) == 0;
  ::close(fd);
  return ok;
}

// The record of the store's unit at path, when it is one of ours for that name (or any name when
// name is empty).
bool ReadTask(const std::string &path, const std::u16string &name, TaskRecord &task) {
  std::string bytes;
  // The task may be partly filled when this fails, so callers hand in a fresh record and drop it
  // on false.
  if (!ReadHostFile(path, bytes) || !ParseRecord(bytes, task)) return false;
  return name.empty() || SameName(task.name, name);
}

bool Exists(const std::string &path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link also counts as present. Save relies on this to
  // leave anything of that name alone.
  return ::lstat(path.c_str(), &st) == 0;
}

// ---- local time ----

int64_t LocalNow() {
  // Turns UTC seconds into the local wall-clock seconds that the trigger functions work with.
  // Values of this kind must not be mixed with the UTC times that systemd reports.
  const int64_t now = WallSeconds();
  return now + UtcOffsetAt(now);
}

SYSTEMTIME SystemTimeOfLocal(int64_t local) {
  // Division rounds towards zero, so negative times are shifted to round down instead: -1 gives
  // day (-1 - 86399) / 86400 = -1 and second 86399, which is 23:59:59 on 31 December 1969.
  const int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const int64_t seconds = local - days * 86400;
  const CivilDate date = CivilFromDays(days);
  SYSTEMTIME st{};
  st.wYear = WORD(date.year);
  st.wMonth = WORD(date.month);
  st.wDay = WORD(date.day);
  st.wDayOfWeek = WORD(WeekdayOfDays(days));
  st.wHour = WORD(seconds / 3600);
  st.wMinute = WORD(seconds / 60 % 60);
  st.wSecond = WORD(seconds % 60);
  return st;
}

// The earliest time over the triggers, or -1 when none has a run at or after now. Triggers that
// yield -1, such as disabled or event ones, are passed over and not taken as the smallest.
int64_t NextRunOf(const TaskRecord &task, int64_t now) {
  int64_t best = -1;
  for (const TASK_TRIGGER &t : task.triggers) {
    const int64_t at = NextTriggerTime(t, now);
    if (at >= 0 && (best < 0 || at < best)) best = at;
  }
  return best;
}

// True for an enabled trigger that fires on idle, system start or log-on. Such a trigger has no
// computed next run, so -1 from NextRunOf does not mean that the task is finished.
bool HasEventTrigger(const TaskRecord &task) {
  for (const TASK_TRIGGER &t : task.triggers)
    if (!IsTimeTrigger(t) && (t.rgFlags & TASK_TRIGGER_FLAG_DISABLED) == 0) return true;
  return false;
}

// ---- systemd ----

ProgramRun Systemctl(const StoreContext &store, std::vector<std::string> words, bool collect) {
  // Runs systemctl against the manager the store belongs to: the caller's own with --user, or the
  // system's for root. Callers that pass collect as true read the program's output afterwards.
  std::vector<std::string> arguments = {store.systemctl};
  if (store.userManager) arguments.push_back("--user");
  for (std::string &word : words) arguments.push_back(std::move(word));
  return RunProgram(arguments, collect, kSystemctlTimeoutMs);
}

bool Succeeded(const ProgramRun &run) { return run.started && run.ended && run.exitCode == 0; }

bool SystemdRuns(const StoreContext &store) {
  if (::access(store.systemctl.c_str(), X_OK) != 0) return false;
  // The printed state decides, not the exit code: systemctl also exits with an error for a manager
  // that is up but "degraded" or still "starting". States outside the list, such as "offline",
  // count as no manager.
  const ProgramRun run = Systemctl(store, {"is-system-running"}, true);
  if (!run.started || !run.ended) return false;
  const std::string state = run.output.substr(0, run.output.find_first_of("\r\n"));
  for (const char *running : {"running", "degraded", "starting", "initializing", "maintenance"})
    if (state == running) return true;
  return false;
}

// The properties of a unit as systemctl shows them (timestamps as "@seconds").
std::optional<std::string> ShowProperty(const StoreContext &store, const std::string &unit,
                                        const char *property) {
  const ProgramRun run =
      Systemctl(store, {"show", "--timestamp=unix", "-p", property, "--", unit}, true);
  if (!Succeeded(run)) return std::nullopt;
  // The output has the form "ActiveState=active" and a line break; what stands between '=' and the
  // line end is returned. The value may be empty, which differs from nullopt for a failed query.
  const std::string key = std::string(property) + "=";
  size_t at = run.output.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  return run.output.substr(at, run.output.find_first_of("\r\n", at) - at);
}

// Asks the service table, not systemd. It never creates the service, and a missing or unreadable
// entry counts as not running.
BOOL SchedulerServiceRunning() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return FALSE;
  SC_HANDLE service = OpenServiceW(manager, kSchedulerServiceName, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  const BOOL running = service != nullptr && QueryServiceStatus(service, &status) &&
                       status.dwCurrentState == SERVICE_RUNNING;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return running;
}

// ---- the store ----

class Store {
 public:
  explicit Store(StoreContext context) : m_Context(std::move(context)) {}

  const StoreContext &context() const { return m_Context; }

  std::string PathOf(const std::string &stem, const char *suffix) const {
    return m_Context.folder + "/" + stem + suffix;
  }

  // Holds the store's lock file while a change is made.
  class Lock {
   public:
    // On failure the descriptor stays -1 and no lock is held; the caller must test held() before
    // it changes a file.
    explicit Lock(const Store &store) {
      DWORD error = 0;
      m_Fd = OpenLockFile(store.m_Context.folder + "/" + kLockName, &error);
      if (m_Fd >= 0 && LockExclusive(m_Fd) != ERROR_SUCCESS) {
        ::close(m_Fd);
        m_Fd = -1;
      }
    }
    ~Lock() {
      // Closing the descriptor gives the lock up; the lock file itself stays in the folder.
      if (m_Fd >= 0) ::close(m_Fd);
    }
    bool held() const { return m_Fd >= 0; }

   private:
    int m_Fd = -1;
  };

  // The path follows from the name alone, and ReadTask then compares the recorded name, so a file
  // that holds another task's record is not taken for this one.
  bool Find(const std::u16string &name, TaskRecord &task) const {
    return ReadTask(PathOf(UnitStem(name), ".service"), name, task);
  }

  // Reads the folder without the lock and leaves out files that cannot be read or parsed. A caller
  // that wants to change a task from the list must look it up again under the lock, as
  // RemoveFinished does.
  std::vector<TaskRecord> List() const {
    std::vector<TaskRecord> tasks;
    DIR *folder = ::opendir(m_Context.folder.c_str());
    if (folder == nullptr) return tasks;
    while (const dirent *entry = ::readdir(folder)) {
      const std::string file = entry->d_name;
      if (!IsStoreUnitName(file, ".service")) continue;
      TaskRecord task;
      if (!ReadTask(m_Context.folder + "/" + file, u"", task)) continue;
      // Only a unit under the name its record gives is the task's.
      if (UnitStem(task.name) + ".service" == file) tasks.push_back(std::move(task));
    }
    ::closedir(folder);
    // readdir gives no fixed order, so sorting by upper-cased name makes enumerations repeatable.
    std::sort(tasks.begin(), tasks.end(), [](const TaskRecord &a, const TaskRecord &b) {
      return UpperCased(a.name) < UpperCased(b.name);
    });
    return tasks;
  }

  // Creates the task's units or replaces those of the same task. The files are written first and
  // systemd is told last, so E_FAIL from Activate means that the task is stored but its timer may
  // not be in force.
  HRESULT Save(const TaskRecord &task) const {
    const Lock lock(*this);
    if (!lock.held()) return HRESULT_FROM_WIN32(GetLastError());
    const std::string stem = UnitStem(task.name);
    const std::string servicePath = PathOf(stem, ".service"), timerPath = PathOf(stem, ".timer");
    // A file of that name that is not this task's is never replaced.
    TaskRecord existing;
    // ReadTask succeeds only for a file whose record has this name, so saving over the same task
    // passes while a foreign or damaged file is refused.
    if (Exists(servicePath) && !ReadTask(servicePath, task.name, existing))
      return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    // A timer without its service is not something this store leaves behind by design of the order
    // below, so it is treated as someone else's file.
    if (Exists(timerPath) && !Exists(servicePath)) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    const std::vector<std::string> lines = TimerLines(m_Context, task);
    // The service goes first. If writing stopped between the two, the task would still be
    // readable, whereas a lone timer file would make later saves fail the check above.
    DWORD error = ReplaceFileWith(servicePath, m_Context.folder, ServiceText(m_Context, task));
    if (error == ERROR_SUCCESS && !lines.empty())
      error = ReplaceFileWith(timerPath, m_Context.folder, TimerText(task, lines, stem));
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
    const bool timer = !lines.empty();
    // The task may have had a timer before. It is stopped and disabled while its file is still
    // there, and the file is removed afterwards. Failure is ignored, since there is often no timer
    // to disable.
    if (!timer && m_Context.systemd)
      Systemctl(m_Context, {"disable", "--now", stem + ".timer"}, false);
    if (!timer) ::unlink(timerPath.c_str());
    SyncFolder(m_Context.folder);
    if (!m_Context.systemd) return S_OK;
    return Activate(task, stem, timer) ? S_OK : E_FAIL;
  }

  HRESULT Delete(const std::u16string &name) const {
    const Lock lock(*this);
    if (!lock.held()) return HRESULT_FROM_WIN32(GetLastError());
    TaskRecord task;
    if (!Find(name, task)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return Remove(task);
  }

  // Removes a task found in the store; the caller holds the lock.
  HRESULT Remove(const TaskRecord &task) const {
    // Results of systemctl are ignored here, so a task can be deleted even when its units were
    // never loaded.
    const std::string stem = UnitStem(task.name);
    if (m_Context.systemd) {
      Systemctl(m_Context, {"disable", "--now", stem + ".timer"}, false);
      // Disabling a unit also removes the link that Activate made with "link" for a folder outside
      // systemd's search path.
      if (!m_Context.defaultFolder) Systemctl(m_Context, {"disable", stem + ".service"}, false);
    }
    ::unlink(PathOf(stem, ".timer").c_str());
    // The service file goes after the timer because it holds the record: if this fails, the task
    // is still listed and can be deleted again. A file that is already gone counts as deleted.
    if (::unlink(PathOf(stem, ".service").c_str()) != 0 && errno != ENOENT)
      return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
    SyncFolder(m_Context.folder);
    if (m_Context.systemd) Systemctl(m_Context, {"daemon-reload"}, false);
    return S_OK;
  }

  // Removes the tasks deleted when done that have no run left.
  void RemoveFinished() const {
    const int64_t now = LocalNow();
    for (const TaskRecord &task : List()) {
      if ((task.flags & TASK_FLAG_DELETE_WHEN_DONE) == 0 || HasEventTrigger(task)) continue;
      // Looking back by the grace time keeps a task for a while after its last run. With a last
      // run at 12:00:00 and 300 seconds, it is kept up to 12:05:00 and may go from 12:05:01 on. A
      // task without triggers has no next run either and goes as well.
      if (NextRunOf(task, now - kDeleteGraceSeconds) >= 0) continue;
      // A run may outlast the grace time, so a task that is still active stays until a later call
      // finds it idle.
      if (m_Context.systemd && IsActive(UnitStem(task.name))) continue;
      // Taken for one task at a time and released at the end of each round. The lookup under the
      // lock is needed because the list was read without it and another process may have deleted
      // the task meanwhile.
      const Lock lock(*this);
      TaskRecord current;
      if (lock.held() && Find(task.name, current)) Remove(current);
    }
  }

  // States on the way up or down count as active too. A failed query gives false, the same as an
  // idle unit.
  bool IsActive(const std::string &stem) const {
    const std::optional<std::string> state =
        ShowProperty(m_Context, stem + ".service", "ActiveState");
    return state && (*state == "active" || *state == "activating" || *state == "deactivating" ||
                     *state == "reloading");
  }

  // With --no-block systemctl returns once the start is queued, so S_OK means that the request was
  // accepted, not that the program ran or ended well.
  HRESULT Run(const TaskRecord &task) const {
    if (!m_Context.systemd) return SCHED_E_SERVICE_NOT_RUNNING;
    const ProgramRun run =
        Systemctl(m_Context, {"start", "--no-block", UnitStem(task.name) + ".service"}, false);
    return Succeeded(run) ? S_OK : E_FAIL;
  }

  // The start of the latest run and its exit status, where systemd runs.
  bool LastRun(const TaskRecord &task, int64_t &start, DWORD &status) const {
    if (!m_Context.systemd) return false;
    const std::string unit = UnitStem(task.name) + ".service";
    const std::optional<std::string> at = ShowProperty(m_Context, unit, "ExecMainStartTimestamp");
    // The value looks like "@1700000000". It is empty when the unit has not run, and a time of 0
    // is refused below for the same reason.
    if (!at || at->size() < 2 || (*at)[0] != '@') return false;
    // These are UTC seconds; GetMostRecentRunTime adds the offset that was valid at that moment.
    start = std::strtoll(at->c_str() + 1, nullptr, 10);
    if (start <= 0) return false;
    const std::optional<std::string> code = ShowProperty(m_Context, unit, "ExecMainStatus");
    // A start time without a readable exit status still counts as a run, with status 0.
    status = code ? DWORD(std::strtoul(code->c_str(), nullptr, 10)) : 0;
    return true;
  }

 private:
  bool Activate(const TaskRecord &task, const std::string &stem, bool timer) const {
    // The reload comes first, because until then the manager works with the old text of a replaced
    // unit.
    if (!Succeeded(Systemctl(m_Context, {"daemon-reload"}, false))) return false;
    if (!m_Context.defaultFolder) {
      // A folder of the setting is not one that systemd looks in: the units are linked there.
      if (!Succeeded(Systemctl(m_Context, {"link", PathOf(stem, ".service")}, false))) return false;
      if (timer && !Succeeded(Systemctl(m_Context, {"link", PathOf(stem, ".timer")}, false)))
        return false;
    }
    if (!timer) return true;
    // A disabled task keeps its timer file but the timer is switched off, so clearing the flag and
    // saving again is enough to bring it back. A failure to switch it off is not reported.
    if ((task.flags & TASK_FLAG_DISABLED) != 0) {
      Systemctl(m_Context, {"disable", "--now", stem + ".timer"}, false);
      return true;
    }
    std::vector<std::string> enable = {"enable"};
    // While the scheduler service is stopped, the timer is enabled but not started;
    // SetTaskTimersActive can start it later.
    if (SchedulerServiceRunning()) enable.push_back("--now");
    enable.push_back(stem + ".timer");
    return Succeeded(Systemctl(m_Context, enable, false));
  }

  StoreContext m_Context;
};

// Takes a snapshot of the options under the mutex, then does the slow work (making the folder,
// asking systemd) without it. Returns null with error set when the folder cannot be made; a
// missing systemd is no error.
std::shared_ptr<Store> MakeStore(DWORD &error) {
  StoreContext context;
  std::string configured;
  {
    Options &options = GetOptions();
    std::lock_guard<std::mutex> guard(options.mutex);
    configured = HostOf(options.store.unitFolder);
    context.systemctl = options.systemctl;
    context.logFile = HostOf(options.store.logFile);
    context.logProgram = HostOf(options.store.logProgram);
  }
  const std::string standard = DefaultUnitFolder();
  context.folder = configured.empty() ? standard : configured;
  while (context.folder.size() > 1 && context.folder.back() == '/') context.folder.pop_back();
  // Compared after trailing slashes are cut off, so naming the standard folder with a '/' at the
  // end still counts as the standard folder.
  context.defaultFolder = context.folder == standard;
  context.userManager = !IsRoot();
  error = MakePrivateFolders(context.folder);
  if (error != ERROR_SUCCESS) return nullptr;
  context.systemd = SystemdRuns(context);
  return std::make_shared<Store>(std::move(context));
}

// ---- texts handed out ----

char16_t *CoText(const std::u16string &text) {
  // The size includes the closing zero, so an empty text still gets a block. The caller owns it
  // and frees it with CoTaskMemFree.
  auto *out = static_cast<char16_t *>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (out != nullptr) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return out;
}

HRESULT GiveText(const std::u16string &text, char16_t **out) {
  if (out == nullptr) return E_POINTER;
  *out = CoText(text);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- the objects ----

template <class Interface>
class Counted : public Interface {
 public:
  // Objects start with one reference, which belongs to whoever created them; the last Release
  // deletes the object. They must therefore be made with new and never live on the stack.
  ULONG AddRef() override { return ++m_References; }
  ULONG Release() override {
    const ULONG left = --m_References;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> m_References{1};
};

class Task;

// Refers to a trigger by its position in the task's record, not to a copy. After an earlier
// trigger is deleted the same object reaches the one that moved into its place, and past the end
// its calls give SCHED_E_TRIGGER_NOT_FOUND.
class Trigger : public Counted<ITaskTrigger> {
 public:
  Trigger(Task *task, WORD index);
  ~Trigger() override;
  HRESULT QueryInterface(const GUID &iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_ITaskTrigger) || IsEqualGUID(iid, IID_IUnknown)) {
      AddRef();
      *object = static_cast<ITaskTrigger *>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT SetTrigger(const TASK_TRIGGER *trigger) override;
  HRESULT GetTrigger(TASK_TRIGGER *trigger) override;

 private:
  Task *m_pTask;
  WORD m_Index;
};

class PersistFile;

class Task : public Counted<ITask> {
 public:
  Task(std::shared_ptr<Store> store, TaskRecord record, bool saved)
      : m_Store(std::move(store)), m_Record(std::move(record)), m_Saved(saved), m_Dirty(!saved) {}

  TaskRecord &record() { return m_Record; }
  void Changed() { m_Dirty = true; }
  bool dirty() const { return m_Dirty; }

  HRESULT QueryInterface(const GUID &iid, void **object) override;

  HRESULT Save() {
    // The dirty mark is cleared only on success, so a failed save can simply be tried again.
    const HRESULT hr = m_Store->Save(m_Record);
    if (SUCCEEDED(hr)) {
      m_Saved = true;
      m_Dirty = false;
    }
    return hr;
  }

  HRESULT CreateTrigger(WORD *newIndex, ITaskTrigger **trigger) override {
    if (newIndex == nullptr || trigger == nullptr) return E_POINTER;
    // Indexes are 16-bit: with at most 65535 triggers the last index is 65534, and the count still
    // fits GetTriggerCount's result.
    if (m_Record.triggers.size() >= 0xFFFF) return E_OUTOFMEMORY;
    TASK_TRIGGER t{};
    // A new trigger is a valid one-time trigger at the current local minute. The seconds are
    // dropped, so one made at 14:05:30 stands for 14:05:00 and is already past; callers are
    // expected to set their own time with SetTrigger.
    const SYSTEMTIME now = SystemTimeOfLocal(LocalNow());
    t.cbTriggerSize = sizeof(TASK_TRIGGER);
    t.wBeginYear = now.wYear;
    t.wBeginMonth = now.wMonth;
    t.wBeginDay = now.wDay;
    t.wStartHour = now.wHour;
    t.wStartMinute = now.wMinute;
    t.TriggerType = TASK_TIME_TRIGGER_ONCE;
    m_Record.triggers.push_back(t);
    Changed();
    *newIndex = WORD(m_Record.triggers.size() - 1);
    *trigger = new (std::nothrow) Trigger(this, *newIndex);
    return *trigger != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT DeleteTrigger(WORD index) override {
    if (index >= m_Record.triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
    m_Record.triggers.erase(m_Record.triggers.begin() + index);
    Changed();
    return S_OK;
  }
  HRESULT GetTriggerCount(WORD *count) override {
    if (count == nullptr) return E_POINTER;
    *count = WORD(m_Record.triggers.size());
    return S_OK;
  }
  HRESULT GetTrigger(WORD index, ITaskTrigger **trigger) override {
    if (trigger == nullptr) return E_POINTER;
    *trigger = nullptr;
    if (index >= m_Record.triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
    *trigger = new (std::nothrow) Trigger(this, index);
    return *trigger != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetNextRunTime(SYSTEMTIME *time) override {
    if (time == nullptr) return E_POINTER;
    *time = SYSTEMTIME{};
    // The checks go from the general to the particular: a disabled task says so whatever its
    // triggers are, and an event trigger is reported only when no timed run is ahead. In these
    // cases the result is a success code with a zeroed time, so callers must look at the code
    // itself.
    if ((m_Record.flags & TASK_FLAG_DISABLED) != 0) return SCHED_S_TASK_DISABLED;
    if (m_Record.triggers.empty()) return SCHED_S_TASK_NO_VALID_TRIGGERS;
    const int64_t next = NextRunOf(m_Record, LocalNow());
    if (next < 0)
      return HasEventTrigger(m_Record) ? SCHED_S_EVENT_TRIGGER : SCHED_S_TASK_NO_MORE_RUNS;
    *time = SystemTimeOfLocal(next);
    return S_OK;
  }
  HRESULT GetMostRecentRunTime(SYSTEMTIME *time) override {
    if (time == nullptr) return E_POINTER;
    *time = SYSTEMTIME{};
    int64_t start = 0;
    DWORD status = 0;
    if (!m_Saved || !m_Store->LastRun(m_Record, start, status)) return SCHED_S_TASK_HAS_NOT_RUN;
    *time = SystemTimeOfLocal(start + UtcOffsetAt(start));
    return S_OK;
  }
  HRESULT GetStatus(HRESULT *status) override {
    if (status == nullptr) return E_POINTER;
    int64_t start = 0;
    DWORD code = 0;
    // A running task is reported as running even when it is disabled. The query can cost up to
    // three systemctl runs: one for the state here and two in LastRun below.
    if (m_Saved && m_Store->context().systemd && m_Store->IsActive(UnitStem(m_Record.name)))
      *status = SCHED_S_TASK_RUNNING;
    else if ((m_Record.flags & TASK_FLAG_DISABLED) != 0)
      *status = SCHED_S_TASK_DISABLED;
    else if (m_Record.triggers.empty())
      *status = SCHED_S_TASK_NOT_SCHEDULED;
    else if (!m_Saved || !m_Store->LastRun(m_Record, start, code))
      *status = SCHED_S_TASK_HAS_NOT_RUN;
    else
      *status = SCHED_S_TASK_READY;
    return S_OK;
  }
  HRESULT GetExitCode(DWORD *exitCode) override {
    if (exitCode == nullptr) return E_POINTER;
    *exitCode = 0;
    int64_t start = 0;
    // LastRun writes the status only once it has found a start time, so the 0 set above stays when
    // there was no run.
    if (!m_Saved || !m_Store->LastRun(m_Record, start, *exitCode)) return SCHED_S_TASK_HAS_NOT_RUN;
    return S_OK;
  }
  HRESULT Run() override {
    // Only the name is used to start the unit, so the stored version runs: changes not yet saved
    // have no effect.
    if (!m_Saved) return SCHED_E_TASK_NOT_READY;
    return m_Store->Run(m_Record);
  }
  HRESULT SetComment(const char16_t *comment) override {
    return SetText(m_Record.comment, comment);
  }
  HRESULT GetComment(char16_t **comment) override { return GiveText(m_Record.comment, comment); }
  HRESULT SetFlags(DWORD flags) override {
    m_Record.flags = flags;
    Changed();
    return S_OK;
  }
  HRESULT GetFlags(DWORD *flags) override {
    if (flags == nullptr) return E_POINTER;
    *flags = m_Record.flags;
    return S_OK;
  }
  HRESULT SetAccountInformation(const char16_t *account, const char16_t *password) override;
  HRESULT GetAccountInformation(char16_t **account) override {
    if (!m_Record.accountSet) return SCHED_E_ACCOUNT_INFORMATION_NOT_SET;
    return GiveText(m_Record.account, account);
  }
  HRESULT SetApplicationName(const char16_t *application) override {
    return SetText(m_Record.application, application);
  }
  HRESULT GetApplicationName(char16_t **application) override {
    return GiveText(m_Record.application, application);
  }
  HRESULT SetParameters(const char16_t *parameters) override {
    return SetText(m_Record.parameters, parameters);
  }
  HRESULT GetParameters(char16_t **parameters) override {
    return GiveText(m_Record.parameters, parameters);
  }
  HRESULT SetWorkingDirectory(const char16_t *folder) override {
    return SetText(m_Record.workingDirectory, folder);
  }
  HRESULT GetWorkingDirectory(char16_t **folder) override {
    return GiveText(m_Record.workingDirectory, folder);
  }
  HRESULT SetMaxRunTime(DWORD milliseconds) override {
    m_Record.maxRunMs = milliseconds;
    Changed();
    return S_OK;
  }
  HRESULT GetMaxRunTime(DWORD *milliseconds) override {
    if (milliseconds == nullptr) return E_POINTER;
    *milliseconds = m_Record.maxRunMs;
    return S_OK;
  }

 private:
  HRESULT SetText(std::u16string &field, const char16_t *text) {
    // Null is refused, but an empty text is accepted and clears the field.
    if (text == nullptr) return E_INVALIDARG;
    field = text;
    Changed();
    return S_OK;
  }

  std::shared_ptr<Store> m_Store;
  TaskRecord m_Record;
  bool m_Saved;
  bool m_Dirty;
};

// The reference on the task keeps the record alive for as long as the trigger object exists, even
// after the caller has released the task.
Trigger::Trigger(Task *task, WORD index) : m_pTask(task), m_Index(index) { m_pTask->AddRef(); }
Trigger::~Trigger() { m_pTask->Release(); }

HRESULT Trigger::SetTrigger(const TASK_TRIGGER *trigger) {
  if (trigger == nullptr) return E_POINTER;
  if (m_Index >= m_pTask->record().triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
  // Checked before the record is touched, so a refused trigger leaves the old one in place.
  // TriggerFromText applies the same check, so what is accepted here can be read back.
  if (!IsValidTrigger(*trigger)) return E_INVALIDARG;
  m_pTask->record().triggers[m_Index] = *trigger;
  m_pTask->Changed();
  return S_OK;
}

HRESULT Trigger::GetTrigger(TASK_TRIGGER *trigger) {
  if (trigger == nullptr) return E_POINTER;
  if (m_Index >= m_pTask->record().triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
  *trigger = m_pTask->record().triggers[m_Index];
  return S_OK;
}

// A separate object with its own count that holds a reference on the task. Interface requests go
// to the task, so asking it for IUnknown gives the task's own, and asking for IPersistFile again
// gives a further object.
class PersistFile : public Counted<IPersistFile> {
 public:
  explicit PersistFile(Task *task) : m_pTask(task) { m_pTask->AddRef(); }
  ~PersistFile() override { m_pTask->Release(); }
  HRESULT QueryInterface(const GUID &iid, void **object) override {
    return m_pTask->QueryInterface(iid, object);
  }
  HRESULT Save(const char16_t *fileName, BOOL) override {
    // The task is kept under its own name only.
    if (fileName != nullptr) return E_INVALIDARG;
    return m_pTask->Save();
  }
  HRESULT IsDirty() override { return m_pTask->dirty() ? S_OK : S_FALSE; }

 private:
  Task *m_pTask;
};

HRESULT Task::QueryInterface(const GUID &iid, void **object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (IsEqualGUID(iid, IID_ITask) || IsEqualGUID(iid, IID_IUnknown)) {
    AddRef();
    *object = static_cast<ITask *>(this);
    return S_OK;
  }
  if (IsEqualGUID(iid, IID_IPersistFile)) {
    // The new object's first reference goes to the caller, so no AddRef is needed here, unlike for
    // the task itself above.
    auto *file = new (std::nothrow) PersistFile(this);
    if (file == nullptr) return E_OUTOFMEMORY;
    *object = static_cast<IPersistFile *>(file);
    return S_OK;
  }
  return E_NOINTERFACE;
}

// An account that this store can run a task as: the calling user (bare, or behind this
// computer's name), or, for root, any account of the system. Root's "" is the local system.
HRESULT Task::SetAccountInformation(const char16_t *account, const char16_t *password) {
  (void)password;  // a task runs under its account without a log-on: no password is kept
  if (account == nullptr) return E_INVALIDARG;
  const std::u16string name = account;
  if (name.empty()) {
    if (!IsRoot()) return E_ACCESSDENIED;
  } else {
    // With a computer in front, as in "HOST\anna", the part before the backslash must be this
    // computer's name in either case; another computer's accounts cannot be mapped here.
    const size_t slash = name.find(u'\\');
    if (slash != std::u16string::npos) {
      char16_t computer[64];
      DWORD size = 64;
      if (!GetComputerNameW(computer, &size) || !SameName(name.substr(0, slash), computer))
        return HRESULT_FROM_WIN32(ERROR_NONE_MAPPED);
    }
    const std::string user = AccountUser(name);
    const passwd *entry = user.empty() ? nullptr : ::getpwnam(user.c_str());
    if (entry == nullptr) return HRESULT_FROM_WIN32(ERROR_NONE_MAPPED);
    // User ids are compared and not names, so a second name for the same user id is accepted as
    // the caller.
    if (!IsRoot() && entry->pw_uid != ::geteuid()) return E_ACCESSDENIED;
  }
  m_Record.account = name;
  m_Record.accountSet = true;
  Changed();
  return S_OK;
}

// Walks a copy of the names taken when it was made, so tasks created or deleted afterwards do not
// show up and do not disturb the position.
class EnumItems : public Counted<IEnumWorkItems> {
 public:
  explicit EnumItems(std::vector<std::u16string> names) : m_Names(std::move(names)) {}
  HRESULT QueryInterface(const GUID &iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_IEnumWorkItems) || IsEqualGUID(iid, IID_IUnknown)) {
      AddRef();
      *object = static_cast<IEnumWorkItems *>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Next(ULONG count, char16_t ***names, ULONG *fetched) override {
    if (names == nullptr || count == 0) return E_INVALIDARG;
    *names = nullptr;
    if (fetched != nullptr) *fetched = 0;
    // With 5 names, Next(3) gives 3 and S_OK, the next Next(3) gives 2 and S_FALSE, and a third
    // gives none, a null array and S_FALSE.
    const size_t take = std::min<size_t>(count, m_Names.size() - m_Position);
    if (take == 0) return S_FALSE;
    auto **array = static_cast<char16_t **>(CoTaskMemAlloc(take * sizeof(char16_t *)));
    if (array == nullptr) return E_OUTOFMEMORY;
    for (size_t i = 0; i < take; ++i) {
      array[i] = CoText(m_Names[m_Position + i] + u".job");
      if (array[i] == nullptr) {
        // Frees the texts made so far. The position is moved only after the whole batch is ready,
        // so a failed call loses no names and can be repeated.
        for (size_t j = 0; j < i; ++j) CoTaskMemFree(array[j]);
        CoTaskMemFree(array);
        return E_OUTOFMEMORY;
      }
    }
    m_Position += take;
    *names = array;
    if (fetched != nullptr) *fetched = ULONG(take);
    return take == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    const size_t skip = std::min<size_t>(count, m_Names.size() - m_Position);
    m_Position += skip;
    return skip == count ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    m_Position = 0;
    return S_OK;
  }

 private:
  std::vector<std::u16string> m_Names;
  size_t m_Position = 0;
};

class Scheduler : public Counted<ITaskScheduler> {
 public:
  explicit Scheduler(std::shared_ptr<Store> store) : m_Store(std::move(store)) {}
  HRESULT QueryInterface(const GUID &iid, void **object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_ITaskScheduler) || IsEqualGUID(iid, IID_IUnknown)) {
      AddRef();
      *object = static_cast<ITaskScheduler *>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Enum(IEnumWorkItems **items) override {
    if (items == nullptr) return E_POINTER;
    // There is no background clean-up: finished tasks that are to be deleted go when tasks are
    // listed or opened.
    m_Store->RemoveFinished();
    std::vector<std::u16string> names;
    for (TaskRecord &task : m_Store->List()) names.push_back(std::move(task.name));
    *items = new (std::nothrow) EnumItems(std::move(names));
    return *items != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Activate(const char16_t *name, const GUID &iid, IUnknown **task) override {
    if (task == nullptr) return E_POINTER;
    *task = nullptr;
    if (!IsEqualGUID(iid, IID_ITask)) return E_NOINTERFACE;
    const std::u16string bare = BareName(name);
    if (bare.empty()) return E_INVALIDARG;
    m_Store->RemoveFinished();
    TaskRecord record;
    if (!m_Store->Find(bare, record)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // Each call loads its own copy of the record, so two objects for one task do not see each
    // other's changes and the later save wins.
    return Give(new (std::nothrow) Task(m_Store, std::move(record), true), task);
  }
  HRESULT Delete(const char16_t *name) override {
    const std::u16string bare = BareName(name);
    if (bare.empty()) return E_INVALIDARG;
    return m_Store->Delete(bare);
  }
  HRESULT NewWorkItem(const char16_t *name, const GUID &clsid, const GUID &iid,
                      IUnknown **task) override {
    if (task == nullptr) return E_POINTER;
    *task = nullptr;
    if (!IsEqualGUID(clsid, CLSID_CTask)) return CLASS_E_CLASSNOTAVAILABLE;
    if (!IsEqualGUID(iid, IID_ITask)) return E_NOINTERFACE;
    TaskRecord record;
    record.name = BareName(name);
    if (record.name.empty()) return E_INVALIDARG;
    TaskRecord existing;
    // Refuses a name that is already kept. Nothing is written yet, so the task exists for others
    // only after it is saved.
    if (m_Store->Find(record.name, existing)) return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    return Give(new (std::nothrow) Task(m_Store, std::move(record), false), task);
  }

 private:
  static HRESULT Give(Task *made, IUnknown **task) {
    if (made == nullptr) return E_OUTOFMEMORY;
    *task = static_cast<ITask *>(made);
    return S_OK;
  }

  std::shared_ptr<Store> m_Store;
};

}  // namespace

// For example 5% "x" becomes "5%% \"x\"" with the outer quotes included, and a tab becomes \x09.
// An empty argument gives "", so it is kept as a word. Bytes of 0x80 and above pass as they are.
std::string QuoteUnitArgument(const std::string &argument) {
  // A lone ';' separates commands unless escaped; everything else is safe in double quotes with
  // systemd's C escapes, '%' doubled (specifiers) and '$' doubled (variables).
  if (argument == ";") return "\\;";
  std::string out = "\"";
  for (unsigned char c : argument) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

HRESULT CoInitialize(void *) { return S_OK; }
void CoUninitialize() {}

// malloc may return null for a size of 0, which callers would take for lack of memory, so at least
// one byte is asked for.
void *CoTaskMemAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }
void CoTaskMemFree(void *memory) { std::free(memory); }

HRESULT CoCreateInstance(const GUID &clsid, IUnknown *outer, DWORD, const GUID &iid,
                         void **object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualGUID(clsid, CLSID_CTaskScheduler)) return REGDB_E_CLASSNOTREG;
  if (outer != nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  if (!IsEqualGUID(iid, IID_ITaskScheduler)) return E_NOINTERFACE;
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Store> store = MakeStore(error);
  if (store == nullptr) return HRESULT_FROM_WIN32(error);
  // The result is ignored: tasks can be edited without the service entry, but
  // SchedulerServiceRunning is then false and saved timers are not started at once.
  EnsureSchedulerService();
  auto *scheduler = new (std::nothrow) Scheduler(std::move(store));
  if (scheduler == nullptr) return E_OUTOFMEMORY;
  *object = static_cast<ITaskScheduler *>(scheduler);
  return S_OK;
}

void SetTaskStoreOptions(const TaskStoreOptions &options) {
  Options &o = GetOptions();
  std::lock_guard<std::mutex> guard(o.mutex);
  // Takes effect for schedulers created from now on; existing ones keep the folder and log they
  // started with.
  o.store = options;
}

// Only computes the path. Unlike MakeStore it neither creates the folder nor asks systemd.
std::string TaskUnitFolder() {
  std::string configured;
  {
    Options &o = GetOptions();
    std::lock_guard<std::mutex> guard(o.mutex);
    configured = HostOf(o.store.unitFolder);
  }
  return configured.empty() ? DefaultUnitFolder() : configured;
}

// Makes sure that the service table has an entry for the scheduler, and creates one if needed
// without starting it. TRUE means the entry exists, not that the service runs.
BOOL EnsureSchedulerService() {
  SC_HANDLE manager =
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) return FALSE;
  SC_HANDLE service = OpenServiceW(manager, kSchedulerServiceName, SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    std::string systemctl;
    {
      Options &o = GetOptions();
      std::lock_guard<std::mutex> guard(o.mutex);
      systemctl = o.systemctl;
    }
    const std::u16string binary = NameFromHost(systemctl);
    service = CreateServiceW(manager, kSchedulerServiceName, u"Task Scheduler", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                             binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    // Another process may have made it meanwhile.
    if (service == nullptr && GetLastError() == ERROR_SERVICE_EXISTS)
      service = OpenServiceW(manager, kSchedulerServiceName, SERVICE_QUERY_STATUS);
  }
  const BOOL exists = service != nullptr;
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return exists;
}

// Starts or stops the timers of the stored tasks without enabling or disabling them, so what
// Activate set up stays. Where no systemd answers there is nothing to switch, and the call
// succeeds.
BOOL SetTaskTimersActive(BOOL active) {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<Store> store = MakeStore(error);
  if (store == nullptr) {
    SetLastError(error);
    return FALSE;
  }
  if (!store->context().systemd) return TRUE;
  BOOL ok = TRUE;
  for (const TaskRecord &task : store->List()) {
    const std::string timer = UnitStem(task.name) + ".timer";
    if (!Exists(store->PathOf(UnitStem(task.name), ".timer"))) continue;
    // Disabled tasks are passed over only when starting; stopping covers them too.
    if (active && (task.flags & TASK_FLAG_DISABLED) != 0) continue;
    // A failure is remembered but the loop goes on, so one bad unit does not keep the other timers
    // from being switched.
    if (!Succeeded(Systemctl(store->context(), {active ? "start" : "stop", timer}, false)))
      ok = FALSE;
  }
  return ok;
}

void SetTaskSchedulerTools(const char *systemctl) {
  Options &o = GetOptions();
  std::lock_guard<std::mutex> guard(o.mutex);
  // Null or an empty text brings back the default program.
  o.systemctl = systemctl != nullptr && *systemctl ? systemctl : kDefaultSystemctl;
}

}  // namespace custrel::platform
