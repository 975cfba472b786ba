// The Azure cloud-storage library loaded as the Azure destination loads it, against azurite on
// loopback: containers made and listed by prefix, blobs put whole and in blocks, listed with
// their sizes, fetched back byte for byte and deleted; the service's refusals (a wrong key, a
// container name it does not allow) and endpoints the library must not speak to reaching the
// callback as error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/platform/dynlib.h"
#include "storage/cloudstorageapi.h"
#include "support/azure_requests.h"
#include "support/azurite_server.h"
#include "support/cloud_collector.h"
#include "support/text_tools.h"

namespace {

using custrel_test::AsciiText;
using custrel_test::Azurite;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

namespace pf = custrel::platform;

using Item = custrel_test::CloudItem;
using Collector = custrel_test::CloudCollector;

std::u16string U(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// Bytes that differ from block to block, so that blocks put out of order would show.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

class AzureBlob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    module = pf::LoadModule(U(CUSTREL_AZURE_FILE).c_str());
    ASSERT_NE(module, nullptr);
    Entry(CUSTREL_CLOUD_GET_FILE_SERVICE, get);
    Entry(CUSTREL_CLOUD_FREE_FILE_SERVICE, release);
    Entry(CUSTREL_CLOUD_LIST_FILE_SERVICES, list);
    ASSERT_TRUE(get != nullptr && release != nullptr && list != nullptr);
  }
  void TearDown() override { pf::FreeModule(module); }

  template <class Function>
  void Entry(const char *name, Function &function) {
    void *symbol = pf::ModuleSymbol(module, name);
    if (symbol != nullptr) std::memcpy(&function, &symbol, sizeof symbol);
  }

  // Starts azurite; false (the test skips) where it is not installed.
  bool Start() {
    server = std::make_unique<Azurite>(dir, "azurite");
    if (!server->ready()) return false;
    account =
        U(std::string(Azurite::kAccount) + "@http://127.0.0.1:" + std::to_string(server->port()));
    return true;
  }
  IFileService *Open(const std::string &container, Collector &callback,
                     const char *key = Azurite::kKey) {
    return get(account.c_str(), U(key).c_str(), U(container).c_str(), &callback);
  }

  TextTempFolder dir{"custrel_azureblob"};
  std::unique_ptr<Azurite> server;
  std::u16string account;
  void *module = nullptr;
  PFN_GetFileService get = nullptr;
  PFN_FreeFileService release = nullptr;
  PFN_ListFileServices list = nullptr;
};

TEST_F(AzureBlob, BlobsGoUpWholeAndInBlocksAndComeBackByteForByte) {
  if (!Start()) GTEST_SKIP() << "azurite is not installed (scripts/test installs it)";
  Collector opened;
  IFileService *service = Open("backupsetmine", opened);
  ASSERT_NE(service, nullptr) << opened.Errors();
  // One byte, two blocks and some (of 1 MB here), and a name the URL must carry escaped.
  setenv("CUSTREL_AZURE_BLOCK_BYTES", "1048576", 1);
  const std::vector<std::pair<std::string, size_t>> blobs = {
      {"stub.txt", 1}, {"my set 01.zip", (1u << 20) * 2 + 77}, {"empty.dat", 0}};
  for (const auto &[name, size] : blobs) {
    ASSERT_TRUE(WriteBytes(dir.File("up"), Pattern(size)));
    Collector sent;
    service->Upload(U(name).c_str(), U(dir.File("up")).c_str(), 90, &sent);
    EXPECT_TRUE(sent.errors.empty()) << name << ": " << sent.Errors();
  }
  Collector listed;
  service->List(&listed);
  ASSERT_TRUE(listed.errors.empty()) << listed.Errors();
  ASSERT_EQ(listed.items.size(), blobs.size());
  for (const auto &[name, size] : blobs) {
    auto at = std::find_if(listed.items.begin(), listed.items.end(),
                           [&](const Item &item) { return item.name == name; });
    ASSERT_NE(at, listed.items.end()) << name;
    EXPECT_EQ(at->size, size) << name;
    EXPECT_GE(at->modified.wYear, 2024) << name;
    Collector fetched;
    service->Download(U(name).c_str(), U(dir.File("down")).c_str(), 0, &fetched);
    EXPECT_TRUE(fetched.errors.empty()) << fetched.Errors();
    EXPECT_TRUE(ReadBytes(dir.File("down")) == Pattern(size)) << name;
  }
  // Served by curl as the same blob: what went up in blocks is one blob on the service.
  const std::string whole = custrel_test::SendSigned(
      *server, {"GET", "/devstoreaccount1/backupsetmine/my%20set%2001.zip", {}, {}}, Azurite::kKey);
  EXPECT_EQ(whole.size(), (1u << 20) * 2 + 77 + std::string("\nHTTP 200").size());
  // It went up as three blocks.
  const std::string blocks = custrel_test::SendSigned(
      *server,
      {"GET", "/devstoreaccount1/backupsetmine/my%20set%2001.zip", {{"comp", "blocklist"}}, {}},
      Azurite::kKey);
  size_t committed = 0;
  for (size_t at = blocks.find("<Block>"); at != std::string::npos;
       at = blocks.find("<Block>", at + 1))
    ++committed;
  EXPECT_EQ(committed, 3u) << blocks;
  unsetenv("CUSTREL_AZURE_BLOCK_BYTES");

  Collector deleted;
  service->Delete(u"stub.txt", &deleted);
  EXPECT_TRUE(deleted.errors.empty()) << deleted.Errors();
  Collector again;
  service->Delete(u"stub.txt", &again);
  ASSERT_EQ(again.errors.size(), 1u);
  EXPECT_NE(again.errors[0].find("HTTP status 404: BlobNotFound"), std::string::npos)
      << again.errors[0];
  // A blob that is not there leaves no file behind its failed download.
  Collector missing;
  service->Download(u"stub.txt", U(dir.File("gone")).c_str(), 0, &missing);
  EXPECT_EQ(missing.errors.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.File("gone")));
  release(service);
}

TEST_F(AzureBlob, ContainersAreMadeOnceAndListedByPrefix) {
  if (!Start()) GTEST_SKIP() << "azurite is not installed (scripts/test installs it)";
  for (const char *name : {"backupseta", "backupsetb", "other", "backupseta"}) {
    Collector opened;
    IFileService *service = Open(name, opened);
    EXPECT_NE(service, nullptr) << name << ": " << opened.Errors();
    if (service != nullptr) release(service);
  }
  Collector listed;
  list(account.c_str(), U(Azurite::kKey).c_str(), u"backupset", &listed);
  EXPECT_TRUE(listed.errors.empty()) << listed.Errors();
  std::sort(listed.folders.begin(), listed.folders.end());
  EXPECT_EQ(listed.folders, (std::vector<std::string>{"backupseta", "backupsetb"}));
  Collector all;
  list(account.c_str(), U(Azurite::kKey).c_str(), nullptr, &all);
  EXPECT_EQ(all.folders.size(), 3u) << all.Errors();
}

TEST_F(AzureBlob, RefusalsReachTheCallbackAsTexts) {
  if (!Start()) GTEST_SKIP() << "azurite is not installed (scripts/test installs it)";
  // The service's own rules: upper case, "--", too short.
  for (const char *name : {"Backupset", "backup--set", "ab"}) {
    Collector opened;
    EXPECT_EQ(Open(name, opened), nullptr) << name;
    ASSERT_EQ(opened.errors.size(), 1u) << name;
    EXPECT_NE(opened.errors[0].find("HTTP status 400"), std::string::npos) << opened.errors[0];
  }
  // A key the account does not have: the signature is refused, and the key is in no text.
  const std::string wrong = custrel::azure::Base64("not the account's key at all");
  Collector refused;
  EXPECT_EQ(Open("backupsetx", refused, wrong.c_str()), nullptr);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_NE(refused.errors[0].find("HTTP status 403"), std::string::npos) << refused.errors[0];
  EXPECT_EQ(refused.errors[0].find(wrong), std::string::npos);
  Collector notKey;
  EXPECT_EQ(Open("backupsetx", notKey, "no base64!"), nullptr);
  ASSERT_EQ(notKey.errors.size(), 1u);
  EXPECT_NE(notKey.errors[0].find("The account key is not a base64 key."), std::string::npos);
}

TEST_F(AzureBlob, EndpointsThatMustNotBeSpokenToAreRefused) {
  // Plain http to any host but the loopback, an endpoint that is no URL, no account at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"acct@http://example.com", "is refused over plain http"},
      {"acct@ftp://127.0.0.1", "is not an http or https address"},
      {"acct@https://127.0.0.1:0", "has no valid port"},
      {"", "No storage account is named."},
  };
  for (const auto &[name, text] : cases) {
    Collector opened;
    EXPECT_EQ(get(U(name).c_str(), U(Azurite::kKey).c_str(), u"backupset", &opened), nullptr);
    ASSERT_EQ(opened.errors.size(), 1u) << name;
    EXPECT_NE(opened.errors[0].find(text), std::string::npos) << opened.errors[0];
  }
}

TEST_F(AzureBlob, TlsRefusesAServerWhoseCertificateNoAuthoritySigned) {
  if (!Start()) GTEST_SKIP() << "azurite is not installed (scripts/test installs it)";
  // azurite over TLS with a certificate of its own making, for the loopback's name.
  const std::string cert = dir.File("cert.pem"), key = dir.File("key.pem");
  int rc = -1;
  custrel_test::RunShellLine(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
          custrel_test::Quoted(key) + " -out " + custrel_test::Quoted(cert) + " 2>&1",
      &rc);
  ASSERT_EQ(rc, 0);
  Azurite secure(dir, "secure",
                 "--cert " + custrel_test::Quoted(cert) + " --key " + custrel_test::Quoted(key));
  ASSERT_TRUE(secure.ready());
  Collector opened;
  const std::u16string name =
      U(std::string(Azurite::kAccount) + "@https://127.0.0.1:" + std::to_string(secure.port()));
  EXPECT_EQ(get(name.c_str(), U(Azurite::kKey).c_str(), u"backupset", &opened), nullptr);
  ASSERT_EQ(opened.errors.size(), 1u);
  EXPECT_NE(opened.errors[0].find("certificate is refused"), std::string::npos) << opened.errors[0];
  // With that certificate among the authorities, the same endpoint serves the account.
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  Collector trusted;
  IFileService *service = get(name.c_str(), U(Azurite::kKey).c_str(), u"backupset", &trusted);
  unsetenv("SSL_CERT_FILE");
  ASSERT_NE(service, nullptr) << trusted.Errors();
  ASSERT_TRUE(WriteBytes(dir.File("up"), Pattern(1000)));
  service->Upload(u"over-tls", U(dir.File("up")).c_str(), 0, &trusted);
  service->Download(u"over-tls", U(dir.File("down")).c_str(), 0, &trusted);
  EXPECT_TRUE(trusted.errors.empty()) << trusted.Errors();
  EXPECT_TRUE(ReadBytes(dir.File("down")) == Pattern(1000));
  release(service);
}

}  // namespace
