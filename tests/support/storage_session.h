// A set with its own stores, settings, log and data folder, and a scripted host controller, for
// the tests of the destinations: the host's answers by code (a queue of answers first, then a
// standing answer) and every message it was sent.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "support/drive_path.h"
#include "support/host_texts.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace custrel_test {

class ScriptedHost : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    std::function<void(long)> hook;
    unsigned answer = 1;
    {
      std::lock_guard<std::mutex> guard(mutex);
      messages.emplace_back(code, parameter);
      auto queued = queue.find(code);
      if (queued != queue.end() && !queued->second.empty()) {
        answer = queued->second.front();
        queued->second.pop_front();
      } else {
        auto it = answers.find(code);
        if (it != answers.end()) answer = it->second;
      }
      auto h = hooks.find(code);
      if (h != hooks.end()) hook = h->second;
    }
    if (hook) hook(parameter);
    return answer;
  }
  int Count(int code) {
    std::lock_guard<std::mutex> guard(mutex);
    int n = 0;
    for (const auto &m : messages) n += m.first == code;
    return n;
  }
  std::vector<long> Parameters(int code) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<long> out;
    for (const auto &m : messages)
      if (m.first == code) out.push_back(m.second);
    return out;
  }

  std::mutex mutex;
  std::vector<std::pair<int, long>> messages;
  std::map<int, std::deque<unsigned>> queue;  // answers used first, in order
  std::map<int, unsigned> answers;            // then the standing answer (1 without one)
  std::map<int, std::function<void(long)>> hooks;
};

// The set "Accounts" with its log open, its data folder and a folder "remote" for the
// destination, all in a temporary folder of the test.
class StorageSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    UseOwnStores("storage-test", dir.File("registry"));
    std::filesystem::create_directories(dir.File("data"));
    std::filesystem::create_directories(dir.File("remote"));
    std::filesystem::create_directories(dir.File("local"));
    HostTexts() = {{-29, DefaultDrivePath(dir.File("data"))},
                   {374, u"No encryption provider is available."},
                   {375, u"Cannot encrypt"},
                   {2798, u"Cannot send %s as %s"},
                   {2130, u"Check the destination."}};
    MakeSettings();
    set.Description = u"Accounts";
    set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set.StorageInfo.DiskDevice.Folder = DefaultDrivePath(dir.File("remote")).c_str();
    set.StorageInfo.ArchiveFileName = DefaultDrivePath(dir.File("accounts.zip")).c_str();
    ASSERT_EQ(set.LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
    set.OpenLog(u"Test");
  }
  void TearDown() override {
    set.CloseLog();
    set.UnLockBackupSet();
    DeleteSettings();
    ReleaseOwnStores();
  }

  // A local file of that size with varied bytes; its Windows path.
  std::u16string Local(const std::string &name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    WriteBytes(dir.File("local/" + name), bytes);
    return DefaultDrivePath(dir.File("local/" + name));
  }
  std::string Log() { return ReadBytes(dir.File("accounts.log")); }
  std::string Remote(const std::string &name) { return dir.File("remote/" + name); }

  TextTempFolder dir{"storage"};
  CDirInfo set;
  ScriptedHost host;
};

}  // namespace custrel_test
