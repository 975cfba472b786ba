// The storage groups that our ESE client library (plugins/ese/) serves in a test: a fixture
// folder with its description, the storage group's files (two databases, each an ".edb" and an
// ".stm" stream, three logs and a checkpoint), the library's journal of calls and the faults it
// is told to inject. The registry's Information Store key names the library, as on a server.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/platform/stores/registry.h"
#include "foundation/registry.h"
#include "support/drive_path.h"
#include "support/plain_sessions.h"
#include "support/text_tools.h"

namespace custrel_test {

constexpr char16_t kInformationStoreKey[] = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";

// Writes a value of the Information Store's key (null: deletes it).
inline bool SetInformationStoreValue(const char16_t *name, const char16_t *value) {
  KRegistryKey key;
  if (ruOpenKey(HKEY_LOCAL_MACHINE, kInformationStoreKey, &key.hKey, 1, KEY_ALL_ACCESS) == 0)
    return false;
  if (value == nullptr) return custrel::platform::RegDeleteValueW(key, name) == 0;
  return ruSetValue(key, name, value) != 0;
}

class EseFixture {
 public:
  struct Database {
    std::string name;
    std::string guid;
    std::vector<std::string> streams;  // host paths
  };

  // The fixture below folder: the server EXCH01 with "First Storage Group" (instance 1), whose
  // files lie in groupFolder (a host folder below folder when empty) and are named there in the
  // Windows form windowsGroupFolder (the default drive map's form of the host folder when
  // empty).
  explicit EseFixture(const std::string &folder, std::string groupFolder = "",
                      std::u16string windowsGroupFolder = u"")
      : root(folder),
        group(groupFolder.empty() ? folder + "/Exchsrvr/mdbdata" : std::move(groupFolder)),
        windowsGroup(windowsGroupFolder.empty() ? DefaultDrivePath(group)
                                                : std::move(windowsGroupFolder)) {
    std::filesystem::create_directories(group);
    databases = {
        {"Mailbox Store (EXCH01)",
         "6F9619FF-8B86-D011-B42D-00C04FC964FF",
         {group + "/priv1.edb", group + "/priv1.stm"}},
        {"Public Folder Store (EXCH01)",
         "1A2B3C4D-0001-4C0D-9E4B-1A2B3C4D5E6F",
         {group + "/pub1.edb", group + "/pub1.stm"}},
    };
    uint32_t seed = 1;
    for (const Database &database : databases)
      for (const std::string &stream : database.streams)
        WriteBytes(stream, Noise(90000 + 7000 * seed, seed)), ++seed;
    for (const char *log : {"E0000001.log", "E0000002.log", "E00.log"})
      WriteBytes(group + "/" + log, Noise(40000, seed++));
    WriteBytes(group + "/E00.chk", "checkpoint at E0000002\n");
    WriteDescription();
    setenv("CUSTREL_ESE_FIXTURE", root.c_str(), 1);
  }
  ~EseFixture() { unsetenv("CUSTREL_ESE_FIXTURE"); }
  EseFixture(const EseFixture &) = delete;
  EseFixture &operator=(const EseFixture &) = delete;

  // The Windows form of a file of the storage group's folder.
  std::u16string WindowsFile(const std::string &name) const {
    return windowsGroup + u"\\" + std::u16string(name.begin(), name.end());
  }
  std::string Ascii(const std::u16string &text) const {
    return std::string(text.begin(), text.end());
  }
  // fixture.txt: the server, the storage group (and more groups of extraLines) and databases.
  void WriteDescription(const std::string &extraLines = "") const {
    std::string text = "server|EXCH01\ngroup|First Storage Group|1|" + Ascii(windowsGroup) + "\n";
    for (const Database &database : databases) {
      text += "database|" + database.name + "|" + database.guid;
      for (const std::string &stream : database.streams)
        text += "|" + Ascii(WindowsFile(stream.substr(stream.find_last_of('/') + 1)));
      text += "\n";
    }
    WriteBytes(root + "/fixture.txt", text + extraLines);
  }
  // The library's journal: every call's line, or only the functions' names.
  std::vector<std::string> JournalLines() const {
    std::vector<std::string> lines;
    const std::string text = ReadBytes(root + "/journal.txt");
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // The names of the calls in order, a run of equal names given once.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const std::string &line : JournalLines()) {
      const std::string name = line.substr(0, line.find(' '));
      if (calls.empty() || calls.back() != name) calls.push_back(name);
    }
    return calls;
  }
  void ClearJournal() const { std::filesystem::remove(root + "/journal.txt"); }
  void Faults(const std::string &lines) const { WriteBytes(root + "/faults.txt", lines); }
  // The files of the storage group's folder and their bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(group))
      if (entry.is_regular_file())
        files[entry.path().filename().string()] = ReadBytes(entry.path().string());
    return files;
  }

  std::string root;   // CUSTREL_ESE_FIXTURE
  std::string group;  // host folder of the storage group's files
  std::u16string windowsGroup;
  std::vector<Database> databases;
};

}  // namespace custrel_test
