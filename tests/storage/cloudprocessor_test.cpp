// The cloud-library storage processor over the folder-backed cloud-storage library: the factory
// gives it for Azure and Google destinations, the scan makes a set of every set container (an
// empty one stays) with the blobs as archives, and deletes, fetches and sends reach the account's
// folder; failures throw the library's texts, a failed fetch leaves the local archive whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fileutil.h"
#include "foundation/settings.h"
#include "storage/azurestorage.h"
#include "storage/storageinfo.h"
#include "storage/storageprocessors.h"
#include "support/destination_set.h"
#include "support/storage_session.h"
#include "support/text_tools.h"

using namespace custrel_test;

namespace {

namespace fs = std::filesystem;
using Processor = CBackupStorageProcessor;

std::u16string U(const std::string &text) { return std::u16string(text.begin(), text.end()); }

class NeverCancelled : public CBackupStorageProcessorCallback {
 public:
  int IsCancelled() override { return 0; }
};

std::string Lines(const KStringArray &errors) {
  std::string out;
  for (int i = 0; i < errors.GetSize(); ++i) out += AsciiText(errors[i]) + "\n";
  return out;
}

std::string Expect(const std::function<void()> &call) {
  try {
    call();
  } catch (const Processor::Exception &e) {
    return AsciiText(e.GetText());
  }
  return "(nothing thrown)";
}

class CloudProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    m_Place =
        std::make_unique<DestinationSet>(m_Dir, "cloudproc-test", std::map<int, std::u16string>{},
                                         &m_Host, CBackupStorageInfo::STORAGE_FTP, u"");
    ASSERT_TRUE(m_Place->bound);
    fs::create_directories(m_Dir.File("account"));
    fs::create_directories(m_Dir.File("local"));
    pConfDB->SetValue(u"AzureStorageLibrary", U(CUSTREL_CLOUD_FOLDER_FILE).c_str());
    pConfDB->SetValue(u"GoogleStorageLibrary", U(CUSTREL_CLOUD_FOLDER_FILE).c_str());
  }
  void TearDown() override {
    m_RemoteProcessor.reset();
    m_LocalProcessor.reset();
    if (m_Place != nullptr) m_Place->set->StorageInfo.CloseStorage();
    m_Local.CloseStorage();
  }
  CAzureStorageProcessor *Remote(const char16_t *host = u"azu://") {
    CBackupStorageInfo &info = m_Place->set->StorageInfo;
    info.CloseStorage();
    info.FTPLogon.Host = host;
    info.FTPLogon.User = WideText(m_Dir.File("account"));
    info.FTPLogon.Password = u"key";
    KStringArray errors;
    m_RemoteProcessor.reset(CBackupStorageProcessorFactory::Create(info, m_Callback, errors));
    EXPECT_NE(nullptr, m_RemoteProcessor) << Lines(errors);
    return dynamic_cast<CAzureStorageProcessor *>(m_RemoteProcessor.get());
  }
  CDiskStorageProcessor *Local() {
    m_Local.StorageType = CBackupStorageInfo::STORAGE_DISK;
    m_Local.DiskDevice.Folder = DefaultDrivePath(m_Dir.File("local") + "/").c_str();
    KStringArray errors;
    m_LocalProcessor.reset(CBackupStorageProcessorFactory::Create(m_Local, m_Callback, errors));
    EXPECT_NE(nullptr, m_LocalProcessor) << Lines(errors);
    return dynamic_cast<CDiskStorageProcessor *>(m_LocalProcessor.get());
  }
  void Blob(const std::string &container, const std::string &name, const std::string &bytes) {
    fs::create_directories(m_Dir.File("account/" + container));
    ASSERT_TRUE(WriteBytes(m_Dir.File("account/" + container + "/" + name), bytes));
  }
  void Failures(const std::string &lines) {
    ASSERT_TRUE(WriteBytes(m_Dir.File("account/failures.txt"), lines));
  }

  TextTempFolder m_Dir{"custrel_cloudproc"};
  ScriptedHost m_Host;
  std::unique_ptr<DestinationSet> m_Place;
  NeverCancelled m_Callback;
  CBackupStorageInfo m_Local;
  std::unique_ptr<Processor> m_RemoteProcessor;
  std::unique_ptr<Processor> m_LocalProcessor;
};

TEST_F(CloudProcessorTest, EverySetContainerScansToASetAndAnEmptyOneStays) {
  Blob("backupsetalpha", "a.zip", std::string(10, 'a'));
  Blob("backupsetalpha", "full_backup_20240301_2230.txt", "x");
  Blob("backupsetother-set", "b.zip", std::string(20, 'b'));
  // A blob name that is not one plain name would lead a fetch out of the set's local folder.
  Blob("backupsetother-set", "..\\evil.zip", std::string(7, 'e'));
  fs::create_directories(m_Dir.File("account/backupsetempty"));
  Blob("notaset", "c.zip", std::string(40, 'c'));

  for (const char16_t *host : {u"azu://", u"gs://"}) {
    CAzureStorageProcessor *remote = Remote(host);
    ASSERT_NE(nullptr, remote) << AsciiText(host);
    const bool google =
        dynamic_cast<CBackupStorageGoogle *>(m_Place->set->StorageInfo.GetStorage()) != nullptr;
    EXPECT_EQ(google, std::u16string(host) == u"gs://");
    Processor::CStorageInfo info;
    remote->Scan(info);
    info.SortAndRemoveEmptySets();
    std::vector<std::string> seen;
    for (auto *s = info.GetSets().GetFirst(); s != nullptr; s = info.GetSets().GetNext()) {
      std::string line = AsciiText(s->GetName()) + " " + std::to_string(s->GetUsed()) + ":";
      for (auto *a = s->GetArchives().GetFirst(); a != nullptr; a = s->GetArchives().GetNext())
        line += " " + AsciiText(a->GetFileName()) + "=" + std::to_string(a->GetSize());
      seen.push_back(line);
    }
    // The opened destination made the container of its own set; Google keeps '-' in a name.
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "alpha 111: a.zip=10 full_backup_20240301_2230.txt=1", "empty 100:",
                  "ledger 100:", google ? "other-set 120: b.zip=20" : "other set 120: b.zip=20"}))
        << AsciiText(host);
    EXPECT_EQ(info.TotalBytes, 10u + 1u + 20u + 7u);
    EXPECT_EQ(info.HasRepairInfo(), 0);
  }
}

TEST_F(CloudProcessorTest, DeletesFetchesAndSendsReachTheContainer) {
  const std::string bytes = "archive bytes";
  Blob("backupsetalpha", "a.zip", bytes);
  CAzureStorageProcessor *remote = Remote();
  CDiskStorageProcessor *local = Local();
  ASSERT_NE(nullptr, remote);
  ASSERT_NE(nullptr, local);
  Processor::CSetInfo alpha(u"alpha");
  const Processor::CArchive archive(u"a.zip", static_cast<int64_t>(bytes.size()));

  // Fetched into the folder of the set; another target gets nothing.
  remote->DownloadFile(*local, alpha, archive);
  EXPECT_EQ(ReadBytes(m_Dir.File("local/alpha/a.zip")), bytes);
  remote->DownloadFile(*remote, alpha, archive);

  // A failed fetch throws the library's text and leaves the local archive whole, with nothing
  // beside it.
  Failures("Download a.zip the network went away\n");
  EXPECT_EQ("the network went away", Expect([&] { remote->DownloadFile(*local, alpha, archive); }));
  EXPECT_EQ(ReadBytes(m_Dir.File("local/alpha/a.zip")), bytes);
  std::vector<std::string> beside;
  for (const auto &entry : fs::directory_iterator(m_Dir.File("local/alpha")))
    beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"a.zip"});
  EXPECT_EQ("Invalid filename: ..\\evil.zip", Expect([&] {
              remote->DownloadFile(*local, alpha, Processor::CArchive(u"..\\evil.zip", 1));
            }));

  // Sent from the folder processor into the set's container; a folder sends nothing, a vanished
  // file throws "file not found", a refused upload the library's text.
  fs::create_directories(m_Dir.File("local/Beta Set"));
  ASSERT_TRUE(WriteBytes(m_Dir.File("local/Beta Set/b.zip"), "sent"));
  Processor::CSetInfo beta(u"Beta Set");
  local->UploadFile(
      *remote, beta,
      Processor::CArchive(DefaultDrivePath(m_Dir.File("local/Beta Set/b.zip")).c_str(), 4));
  EXPECT_EQ(ReadBytes(m_Dir.File("account/backupsetbeta-set/b.zip")), "sent");
  local->UploadFile(*remote, beta,
                    Processor::CArchive(DefaultDrivePath(m_Dir.File("local/Beta Set")).c_str(), 0));
  EXPECT_FALSE(fs::exists(m_Dir.File("account/backupsetbeta-set/Beta Set")));
  EXPECT_EQ(AsciiText(GetSystemErrorText(2)), Expect([&] {
              local->UploadFile(
                  *remote, beta,
                  Processor::CArchive(DefaultDrivePath(m_Dir.File("local/gone.zip")).c_str(), 1));
            }));
  Failures("Upload b.zip the quota is used up\n");
  EXPECT_EQ(
      "the quota is used up", Expect([&] {
        local->UploadFile(
            *remote, beta,
            Processor::CArchive(DefaultDrivePath(m_Dir.File("local/Beta Set/b.zip")).c_str(), 4));
      }));

  // A refused delete throws and the blob stays; then it goes.
  Failures("Delete a.zip the blob is leased\n");
  EXPECT_EQ("the blob is leased", Expect([&] { remote->DeleteFileW(alpha, archive); }));
  EXPECT_TRUE(fs::exists(m_Dir.File("account/backupsetalpha/a.zip")));
  Failures("");
  remote->DeleteFileW(alpha, archive);
  EXPECT_FALSE(fs::exists(m_Dir.File("account/backupsetalpha/a.zip")));

  EXPECT_EQ("Not implemented", Expect([&] { remote->UploadFile(*local, alpha, archive); }));
}

}  // namespace
