// The cloud-library storage processor on the Azure destination against azurite, with curl
// signing on its own planting and reading the containers: a planted tree scans to its sets and
// sizes, a local archive is sent into its set's container, and a fetch of a blob that is gone
// leaves the local archive whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "storage/storageinfo.h"
#include "storage/storageprocessors.h"
#include "support/azure_requests.h"
#include "support/azurite_server.h"
#include "support/destination_set.h"
#include "support/storage_session.h"
#include "support/text_tools.h"

using namespace custrel_test;

namespace {

namespace fs = std::filesystem;
using Processor = CBackupStorageProcessor;

// Widens byte by byte, so it is right only for ASCII text: a multi-byte UTF-8 character would
// become several wrong code units.
std::u16string U(const std::string &text) { return std::u16string(text.begin(), text.end()); }

class NeverCancelled : public CBackupStorageProcessorCallback {
 public:
  int IsCancelled() override { return 0; }
};

// Holds two processors made by the same factory: a remote one on the emulated Azure service and a
// local one on a disk folder. The tests pass one to the other to move archives, and use Send and
// Plant to reach the service without going through either.
class AzureProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    m_Server = std::make_unique<Azurite>(m_Dir, "azurite");
    // A skip returns from here with m_Place still null; TearDown runs all the same, hence its null
    // check.
    if (!m_Server->ready()) GTEST_SKIP() << "azurite is not installed (scripts/test installs it)";
    m_Place =
        std::make_unique<DestinationSet>(m_Dir, "azureproc-test", std::map<int, std::u16string>{},
                                         &m_Host, CBackupStorageInfo::STORAGE_FTP, u"");
    ASSERT_TRUE(m_Place->bound);
    fs::create_directories(m_Dir.File("local"));
    pConfDB->SetValue(u"AzureStorageLibrary", U(CUSTREL_AZURE_FILE).c_str());
    CBackupStorageInfo &info = m_Place->set->StorageInfo;
    info.FTPLogon.Host = WideText("azu://http://127.0.0.1:" + std::to_string(m_Server->port()));
    info.FTPLogon.User = WideText(Azurite::kAccount);
    info.FTPLogon.Password = WideText(Azurite::kKey);
    KStringArray errors;
    m_RemoteProcessor.reset(CBackupStorageProcessorFactory::Create(info, m_Callback, errors));
    // The factory returns the base type; the cast also proves that it chose the Azure class, and a
    // null result fails below with the first error text, if there is one.
    m_Remote = dynamic_cast<CAzureStorageProcessor *>(m_RemoteProcessor.get());
    ASSERT_NE(nullptr, m_Remote) << (errors.GetSize() > 0 ? AsciiText(errors[0]) : "");
    m_LocalInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    m_LocalInfo.DiskDevice.Folder = DefaultDrivePath(m_Dir.File("local") + "/").c_str();
    m_LocalProcessor.reset(CBackupStorageProcessorFactory::Create(m_LocalInfo, m_Callback, errors));
    m_Local = dynamic_cast<CDiskStorageProcessor *>(m_LocalProcessor.get());
    ASSERT_NE(nullptr, m_Local);
  }
  // The processors go first, while the descriptions they were created from still exist; only then
  // are the destinations closed.
  void TearDown() override {
    m_RemoteProcessor.reset();
    m_LocalProcessor.reset();
    if (m_Place != nullptr) m_Place->set->StorageInfo.CloseStorage();
    m_LocalInfo.CloseStorage();
  }
  // The reply's body and its "HTTP <status>" line.
  std::string Send(const std::string &method, const std::string &path,
                   const std::string &bodyFile = std::string()) {
    custrel::azure::SignedRequest request{
        method, std::string("/") + Azurite::kAccount + path, {}, {}};
    // A path with no second slash names a container, as "/backupsetempty" does, and Azure wants
    // restype=container for it. "/backupsetalpha/a.zip" has one and is sent as a blob request.
    if (path.find('/', 1) == std::string::npos) request.query.push_back({"restype", "container"});
    if (!bodyFile.empty()) request.headers.push_back({"x-ms-blob-type", "BlockBlob"});
    return SendSigned(*m_Server, request, Azurite::kKey, bodyFile);
  }
  // The container request's reply is ignored because a second blob in the same container finds it
  // already made. Only the blob's own 201 counts.
  void Plant(const std::string &container, const std::string &blob, const std::string &bytes) {
    Send("PUT", "/" + container);
    ASSERT_TRUE(WriteBytes(m_Dir.File("body"), bytes));
    ASSERT_NE(Send("PUT", "/" + container + "/" + blob, m_Dir.File("body")).find("HTTP 201"),
              std::string::npos)
        << m_Server->Log();
  }

  TextTempFolder m_Dir{"custrel_azureproc"};
  std::unique_ptr<Azurite> m_Server;
  ScriptedHost m_Host;
  std::unique_ptr<DestinationSet> m_Place;
  NeverCancelled m_Callback;
  CBackupStorageInfo m_LocalInfo;
  std::unique_ptr<Processor> m_RemoteProcessor;
  std::unique_ptr<Processor> m_LocalProcessor;
  // Borrowed views of the two owners above, valid until TearDown resets those.
  CAzureStorageProcessor *m_Remote = nullptr;
  CDiskStorageProcessor *m_Local = nullptr;
};

TEST_F(AzureProcessorTest, ATreePlantedByCurlScansToItsSetsAndSizes) {
  Plant("backupsetalpha", "a.zip", std::string(30, 'a'));
  Plant("backupsetalpha", "full_backup_20240301_2230.txt", "x");
  Plant("backupsetbeta", "b.zip", std::string(12, 'b'));
  Send("PUT", "/backupsetempty");
  // Lacks the "backupset" prefix, so neither its name nor its 50 bytes may turn up in the scan.
  Plant("unrelated", "c.zip", std::string(50, 'c'));

  Processor::CStorageInfo info;
  m_Remote->Scan(info);
  info.SortAndRemoveEmptySets();
  std::vector<std::string> seen;
  // GetNext takes no argument, so the list keeps the position itself; a second walk over the same
  // list inside this loop would disturb it.
  for (auto *s = info.GetSets().GetFirst(); s != nullptr; s = info.GetSets().GetNext()) {
    std::string line = AsciiText(s->GetName()) + " " + std::to_string(s->GetUsed()) + ":";
    for (auto *a = s->GetArchives().GetFirst(); a != nullptr; a = s->GetArchives().GetNext())
      line += " " + AsciiText(a->GetFileName()) + "=" + std::to_string(a->GetSize());
    seen.push_back(line);
  }
  // The opened destination made the container of its own set.
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha 131: a.zip=30 full_backup_20240301_2230.txt=1",
                                            "beta 112: b.zip=12", "empty 100:", "ledger 100:"}));
  // The total counts archive bytes alone, 43 here, whereas each set's used figure above is 100
  // more than its archives: 30 + 1 + 100 = 131 for alpha.
  EXPECT_EQ(info.TotalBytes, 30u + 1u + 12u);
}

TEST_F(AzureProcessorTest, AnArchiveIsSentAndAFailedFetchLeavesTheLocalOneWhole) {
  fs::create_directories(m_Dir.File("local/Gamma"));
  ASSERT_TRUE(WriteBytes(m_Dir.File("local/Gamma/g.zip"), std::string(5000, 'g')));
  Processor::CSetInfo gamma(u"Gamma");
  // The source processor does the sending and takes the target as an argument. The set "Gamma"
  // lands in "backupsetgamma", since Azure container names must be lower case.
  m_Local->UploadFile(
      *m_Remote, gamma,
      Processor::CArchive(DefaultDrivePath(m_Dir.File("local/Gamma/g.zip")).c_str(), 5000));
  EXPECT_EQ(Send("GET", "/backupsetgamma/g.zip"), std::string(5000, 'g') + "\nHTTP 200");

  // The blob is gone from the service: the local archive of that name stays as it was.
  ASSERT_NE(Send("DELETE", "/backupsetgamma/g.zip").find("HTTP 202"), std::string::npos);
  std::string thrown;
  try {
    // Here the remote side is the source and the archive goes by its bare name, with the size it
    // had before the delete.
    m_Remote->DownloadFile(*m_Local, gamma, Processor::CArchive(u"g.zip", 5000));
  } catch (const Processor::Exception &e) {
    thrown = AsciiText(e.GetText());
  }
  // An empty text would mean that nothing was thrown, so this check also proves the fetch failed.
  EXPECT_NE(thrown, "");
  EXPECT_EQ(ReadBytes(m_Dir.File("local/Gamma/g.zip")), std::string(5000, 'g'));
  // The folder must hold exactly this one file; a partial download left beside it would fail the
  // comparison.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(m_Dir.File("local/Gamma")), {}),
            std::vector<fs::path>{m_Dir.File("local/Gamma/g.zip")});
}

}  // namespace
