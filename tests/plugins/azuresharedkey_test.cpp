// The Azure module's SharedKey signing: the string to sign for the requests the module sends,
// the signature judged by openssl's HMAC, keys that are not base64 refused, and requests signed
// this way accepted by azurite while a wrong key and no signature are refused.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "plugins/azureblob/sharedkey.h"
#include "support/azure_requests.h"
#include "support/azurite_server.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace {

using custrel::azure::Authorization;
using custrel::azure::SignedRequest;
using custrel::azure::StringToSign;
using custrel_test::Azurite;
using custrel_test::Quoted;
using custrel_test::RunShellLine;
using custrel_test::SendSigned;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// Follows a request from its parts to the text that is signed, then to the header value, then to a
// server. StringToSign is held against texts written out in full, and Authorization against
// openssl's HMAC over the same bytes. Keys that do not decode must make Authorization return false
// with an error text. The last test sends its requests in a fixed order, since the blob needs the
// container and the listing needs the blob.
constexpr const char *kDate = "Mon, 28 Dec 2026 05:00:00 GMT";

TEST(AzureSharedKey, StringToSignOfEachRequest) {
  struct Case {
    const char *what;
    SignedRequest request;
    std::string expected;
  };
  // Eleven lines for standard headers follow the verb, and a missing header still leaves its empty
  // line, so a request with none shows twelve newlines in a row. A Content-Length of 0 counts as
  // missing. The resource is the account and then the path, and an emulator path starts with the
  // account itself, hence the name twice. Host in the block case is not signed.
  const std::vector<Case> cases = {
      {"a container made on the emulator's path-style endpoint names the account twice",
       {"PUT",
        "/devstoreaccount1/cont1",
        {{"restype", "container"}},
        {{"x-ms-version", "2021-10-04"}, {"x-ms-date", kDate}, {"Content-Length", "0"}}},
       "PUT\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:" + std::string(kDate) +
           "\nx-ms-version:2021-10-04\n/devstoreaccount1/devstoreaccount1/"
           "cont1\nrestype:container"},
      {"a listing's parameters go by name in byte order",
       {"GET",
        "/cont1",
        {{"restype", "container"}, {"comp", "list"}, {"prefix", "full"}, {"marker", "2!x"}},
        {{"x-ms-date", kDate}}},
       "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:" + std::string(kDate) +
           "\n/devstoreaccount1/cont1\ncomp:list\nmarker:2!x\nprefix:full\nrestype:container"},
      {"a block's standard headers keep their places; the service's own are lower case and trimmed",
       {"PUT",
        "/cont1/a%20b.dat",
        {{"comp", "block"}, {"blockid", "AAAA"}},
        {{"Content-Type", "application/octet-stream"},
         {"Content-Length", "5"},
         {"X-MS-Blob-Type", "  BlockBlob "},
         {"Content-MD5", "md5"},
         {"Range", "bytes=0-4"},
         {"Host", "127.0.0.1"}}},
       "PUT\n\n\n5\nmd5\napplication/octet-stream\n\n\n\n\n\nbytes=0-4\nx-ms-blob-type:BlockBlob\n"
       "/devstoreaccount1/cont1/a%20b.dat\nblockid:AAAA\ncomp:block"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(StringToSign(c.request, "devstoreaccount1"), c.expected) << c.what;
}

TEST(AzureSharedKey, SignatureAsOpensslMakesIt) {
  TextTempFolder dir("custrel_azkey");
  ASSERT_TRUE(dir.ok());
  const SignedRequest request{
      "GET", "/cont1", {{"restype", "container"}, {"comp", "list"}}, {{"x-ms-date", kDate}}};
  ASSERT_TRUE(WriteBytes(dir.File("sts"), StringToSign(request, Azurite::kAccount)));
  // The macopt option takes the key as hex, so the base64 key is decoded and dumped with od, where
  // -v keeps repeated rows from being folded into a star. The raw 32-byte digest becomes 44 base64
  // characters, and -w0 adds no newline that would spoil the comparison.
  const std::string expected = RunShellLine(
      "openssl dgst -sha256 -mac HMAC -macopt hexkey:$(printf %s " + Quoted(Azurite::kKey) +
      " | base64 -d | od -An -v -tx1 | tr -d ' \\n') -binary < " + Quoted(dir.File("sts")) +
      " | base64 -w0");
  ASSERT_FALSE(expected.empty());
  std::string value, error;
  ASSERT_TRUE(Authorization(request, Azurite::kAccount, Azurite::kKey, value, error)) << error;
  EXPECT_EQ(value, "SharedKey devstoreaccount1:" + expected);
}

TEST(AzureSharedKey, KeysThatAreNotBase64AreRefused) {
  const SignedRequest request{"GET", "/", {}, {}};
  // "abc" is not a multiple of four characters, "not base64!!" is one but holds a blank and
  // exclamation marks, "====" is padding alone, and the last two have padding before further
  // characters.
  for (const char *key : {"", "abc", "not base64!!", "====", "QUJD=A==", "QU=D"}) {
    std::string value, error;
    EXPECT_FALSE(Authorization(request, "account", key, value, error)) << key;
    EXPECT_FALSE(error.empty()) << key;
  }
  // Four characters give three bytes: "QUJD" is "ABC" and "RA==" the single byte "D". Five bytes
  // leave a group of two, hence one "=".
  std::string bytes;
  ASSERT_TRUE(custrel::azure::FromBase64("QUJDRA==", bytes));
  EXPECT_EQ(bytes, "ABCD");
  EXPECT_EQ(custrel::azure::Base64("ABCDE"), "QUJDREU=");
}

TEST(AzureSharedKey, AzuriteTakesSignedRequestsAndRefusesOthers) {
  TextTempFolder dir("custrel_azkey");
  ASSERT_TRUE(dir.ok());
  Azurite server(dir, "azurite");
  if (!server.ready()) GTEST_SKIP() << "azurite is not installed (scripts/test installs it)";
  const std::string account = std::string("/") + Azurite::kAccount;
  // This key is valid base64 for 64 bytes, so signing succeeds and the refusal has to come from
  // the server.
  const std::string wrongKey = custrel::azure::Base64(std::string(64, 'k'));

  EXPECT_NE(
      SendSigned(server, {"PUT", account + "/cont1", {{"restype", "container"}}, {}}, Azurite::kKey)
          .find("HTTP 201"),
      std::string::npos)
      << server.Log();
  ASSERT_TRUE(WriteBytes(dir.File("b.txt"), "blob body"));
  EXPECT_NE(
      SendSigned(server, {"PUT", account + "/cont1/b.txt", {}, {{"x-ms-blob-type", "BlockBlob"}}},
                 Azurite::kKey, dir.File("b.txt"))
          .find("HTTP 201"),
      std::string::npos);
  const std::string listing = SendSigned(
      server, {"GET", account + "/cont1", {{"restype", "container"}, {"comp", "list"}}, {}},
      Azurite::kKey);
  EXPECT_NE(listing.find("<Name>b.txt</Name>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("HTTP 200"), std::string::npos);

  for (const std::string &key : {wrongKey, std::string()}) {
    const std::string refused = SendSigned(
        server, {"GET", account + "/cont1", {{"restype", "container"}, {"comp", "list"}}, {}}, key);
    EXPECT_NE(refused.find("HTTP 403"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("<Name>b.txt</Name>"), std::string::npos);
  }
}

}  // namespace
