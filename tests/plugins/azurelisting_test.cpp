// The Azure module's reading of the service's replies: blob and container listings page by page
// as azurite sends them, HTTP dates, damaged or hostile replies refused whole, and the texts of
// failed requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/azureblob/listing.h"
#include "support/azure_requests.h"
#include "support/azurite_server.h"
#include "support/text_tools.h"

namespace {

using custrel::azure::BlobEntry;
using custrel::azure::ErrorText;
using custrel::azure::ParseBlobList;
using custrel::azure::ParseContainerList;
using custrel::azure::ParseHttpDate;
using custrel_test::Azurite;
using custrel_test::SendSigned;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// The texts go in unescaped, so the caller writes the entities; this also lets the tests below
// pass broken ones.
std::string Blob(const std::string &name, const std::string &size, const std::string &time) {
  return "<Blob><Name>" + name + "</Name><Properties><Last-Modified>" + time +
         "</Last-Modified><Content-Length>" + size + "</Content-Length></Properties></Blob>";
}

// The default marker is empty, which marks the last page.
std::string Listing(const std::string &items, const std::string &next = "<NextMarker />") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ServiceEndpoint=\"x\">"
         "<Blobs>" +
         items + "</Blobs>" + next + "</EnumerationResults>";
}

constexpr const char *kTime = "Fri, 01 Mar 2024 22:30:05 GMT";

TEST(AzureListing, BlobsWithTheirSizesTimesAndEscapedNames) {
  std::vector<BlobEntry> blobs;
  std::string next, error;
  // The references stand for U+00E9 and U+4E2D, which come out as the UTF-8 bytes C3 A9 and E4 B8
  // AD. The name is thus decoded, not just copied.
  ASSERT_TRUE(ParseBlobList(Listing(Blob("a&amp;b &lt;1&gt; &#233;&#x4E2D;.dat", "70000", kTime) +
                                        Blob("full_backup_20240301_2230.txt", "1", kTime),
                                    "<NextMarker>2!96!abc</NextMarker>"),
                            blobs, next, error))
      << error;
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(blobs[0].name, "a&b <1> \xC3\xA9\xE4\xB8\xAD.dat");
  EXPECT_EQ(blobs[0].size, 70000u);
  const SYSTEMTIME &t = blobs[0].modified;
  // The fourth value is the day of the week, counted from Sunday as 0, so Friday is 5.
  EXPECT_EQ(
      std::vector<int>({t.wYear, t.wMonth, t.wDay, t.wDayOfWeek, t.wHour, t.wMinute, t.wSecond}),
      std::vector<int>({2024, 3, 1, 5, 22, 30, 5}));
  EXPECT_EQ(blobs[1].name, "full_backup_20240301_2230.txt");
  EXPECT_EQ(next, "2!96!abc");

  // The same vector and marker are passed again, so the parser has to empty both rather than add
  // to the first page's results.
  ASSERT_TRUE(ParseBlobList(Listing(""), blobs, next, error));
  EXPECT_TRUE(blobs.empty());
  EXPECT_TRUE(next.empty());
}

// A reply that lacks what the service always sends is refused whole: no half listing goes on.
TEST(AzureListing, DamagedRepliesAreRefusedWhole) {
  // In most cases this whole blob stands before the damage, so the parser must also drop what it
  // had already read.
  const std::string good = Blob("a.dat", "1", kTime);
  // The cut takes 40 of the 43 characters that follow the good blob, which leaves that blob whole
  // before the broken one. The oversized number has 20 digits and exceeds 18446744073709551615,
  // the largest 64-bit value. "&nbsp;" is an HTML entity that XML does not define, and surrogates
  // such as D800 are not characters of their own.
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"not a listing", "<html>proxy error</html>"},
      {"an empty reply", ""},
      {"a blob cut off", Listing(good).substr(0, Listing(good).size() - 40) + "<Blob><Name>x"},
      {"no size", Listing(good + "<Blob><Name>b</Name><Properties><Last-Modified>" +
                          std::string(kTime) + "</Last-Modified></Properties></Blob>")},
      {"a size that is not a number", Listing(good + Blob("b", "-1", kTime))},
      {"a size beyond 64 bits", Listing(good + Blob("b", "99999999999999999999", kTime))},
      {"no time", Listing(good + "<Blob><Name>b</Name><Properties><Content-Length>1"
                                 "</Content-Length></Properties></Blob>")},
      {"a bad time", Listing(good + Blob("b", "1", "Fri, 32 Mar 2024 22:30:05 GMT"))},
      {"a time in another zone", Listing(good + Blob("b", "1", "Fri, 01 Mar 2024 22:30:05 CET"))},
      {"an empty name", Listing(good + Blob("", "1", kTime))},
      {"an unknown entity", Listing(good + Blob("a&nbsp;b", "1", kTime))},
      {"a reference to no character", Listing(good + Blob("a&#0;b", "1", kTime))},
      {"a reference to a surrogate", Listing(good + Blob("a&#xD800;b", "1", kTime))},
      {"an unclosed marker", Listing(good, "<NextMarker>abc")},
  };
  for (const auto &[what, xml] : cases) {
    std::vector<BlobEntry> blobs;
    std::string next, error;
    EXPECT_FALSE(ParseBlobList(xml, blobs, next, error)) << what;
    EXPECT_TRUE(blobs.empty()) << what;
    EXPECT_FALSE(error.empty()) << what;
  }
}

TEST(AzureListing, ContainersAndHttpDates) {
  std::vector<std::string> names;
  std::string next, error;
  // The second container has no properties and is still accepted, since only the name is required;
  // the listing below, whose container lacks a name, is refused.
  ASSERT_TRUE(ParseContainerList(
      "<EnumerationResults><Containers><Container><Name>backupsetone</Name><Properties />"
      "</Container><Container><Name>backupsettwo</Name></Container></Containers>"
      "<NextMarker>backupsetz</NextMarker></EnumerationResults>",
      names, next, error));
  EXPECT_EQ(names, std::vector<std::string>({"backupsetone", "backupsettwo"}));
  EXPECT_EQ(next, "backupsetz");
  EXPECT_FALSE(
      ParseContainerList("<EnumerationResults><Containers><Container><Properties />"
                         "</Container></Containers></EnumerationResults>",
                         names, next, error));

  SYSTEMTIME t{};
  // The form is fixed: the zone must be there, hours end at 23, day and month names must be known,
  // and the day needs two digits, so a blank in place of the zero is refused.
  for (const char *bad : {"", "Fri, 01 Mar 2024 22:30:05", "Fri, 01 Mar 2024 24:00:00 GMT",
                          "Xyz, 01 Mar 2024 22:30:05 GMT", "Fri, 01 Foo 2024 22:30:05 GMT",
                          "Fri,  1 Mar 2024 22:30:05 GMT"})
    EXPECT_FALSE(ParseHttpDate(bad, t)) << bad;
}

TEST(AzureListing, TextsOfFailedRequests) {
  // Only the first line of the service's message is used, so the request id after the line break
  // does not reach the text.
  EXPECT_EQ(ErrorText("The listing of \"c\"", 403,
                      "<?xml version=\"1.0\"?><Error><Code>AuthorizationFailure</Code><Message>"
                      "Server failed to authenticate the request.\nRequestId:1</Message></Error>"),
            "The listing of \"c\" failed with HTTP status 403: AuthorizationFailure (Server failed "
            "to authenticate the request.).");
  // A body that is not the service's XML adds nothing, and the text ends with the status.
  EXPECT_EQ(ErrorText("The upload of \"a\"", 502, "<html>bad gateway</html>"),
            "The upload of \"a\" failed with HTTP status 502.");
}

// azurite's own listing, read page by page through the markers it hands out.
TEST(AzureListing, AzuritePagesFollowTheirMarkers) {
  TextTempFolder dir("custrel_azlist");
  ASSERT_TRUE(dir.ok());
  Azurite server(dir, "azurite");
  if (!server.ready()) GTEST_SKIP() << "azurite is not installed (scripts/test installs it)";
  const std::string account = std::string("/") + Azurite::kAccount;
  // The container has to exist before blobs can be put into it.
  ASSERT_NE(
      SendSigned(server, {"PUT", account + "/cont1", {{"restype", "container"}}, {}}, Azurite::kKey)
          .find("HTTP 201"),
      std::string::npos)
      << server.Log();
  // The names are in the order in which the service lists them, so the names seen can be compared
  // without sorting.
  const std::vector<std::string> names = {"a.dat", "b&c.dat", "full_backup_20240301_2230.txt",
                                          "z.dat", "zz.dat"};
  for (size_t i = 0; i < names.size(); ++i) {
    // Each blob is one byte longer than the one before, which ties every listed size to its name.
    ASSERT_TRUE(WriteBytes(dir.File("body"), std::string(i + 1, 'x')));
    // The path goes into the URL as it stands, so "&" is escaped by hand; the listing must give
    // back the plain name.
    const std::string path = names[i] == "b&c.dat" ? "b%26c.dat" : names[i];
    ASSERT_NE(SendSigned(server,
                         {"PUT", account + "/cont1/" + path, {}, {{"x-ms-blob-type", "BlockBlob"}}},
                         Azurite::kKey, dir.File("body"))
                  .find("HTTP 201"),
              std::string::npos)
        << names[i];
  }
  std::vector<std::string> seen;
  std::vector<uint64_t> sizes;
  // Lives outside the loop because each parse writes the marker that the next request sends; it is
  // empty for the first page.
  std::string marker;
  int pages = 0;
  do {
    // Two names a page split five blobs into pages of 2, 2 and 1, hence the three pages expected
    // below.
    std::vector<std::pair<std::string, std::string>> query = {
        {"restype", "container"}, {"comp", "list"}, {"maxresults", "2"}};
    if (!marker.empty()) query.push_back({"marker", marker});
    std::string reply = SendSigned(server, {"GET", account + "/cont1", query, {}}, Azurite::kKey);
    ASSERT_NE(reply.find("HTTP 200"), std::string::npos) << reply;
    std::vector<BlobEntry> blobs;
    std::string error;
    // The reply is passed on with the HTTP status text still in it, so the parser has to tolerate
    // text outside the listing.
    ASSERT_TRUE(ParseBlobList(reply, blobs, marker, error)) << error << reply;
    for (const BlobEntry &blob : blobs) {
      seen.push_back(blob.name);
      sizes.push_back(blob.size);
      EXPECT_GE(blob.modified.wYear, 2024);
    }
    // The limit of ten pages in the loop's condition ends the test even if the marker never
    // becomes empty.
    ++pages;
  } while (!marker.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, names);
  EXPECT_EQ(sizes, std::vector<uint64_t>({1, 2, 3, 4, 5}));
}

}  // namespace
