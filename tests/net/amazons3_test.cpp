// The S3 client's signatures judged by openssl (HMAC-SHA1 of the string to sign that the published
// rules give for what went over the wire, and a table of strings of our own), and its corners
// against scripted HTTP servers: broken status lines, error documents, a DELETE answered 200,
// documents with empty lines, downloads without a length, cut or not matching their ETag,
// listings that page on or do not advance, the connection retries, keys that cannot be sent,
// the signing service (https only, the secret only where the setting names it) and the debug log.
#include "net/amazons3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "net/networksocket.h"
#include "support/drive_path.h"
#include "support/helper_process.h"
#include "support/mail_servers.h"
#include "support/s3_servers.h"
#include "support/test_stores.h"
#include "tests/support/text_tools.h"

using custrel_test::WideText;

namespace pf = custrel::platform;
using namespace custrel_test;

namespace {

// An array and not a pointer, because a test further down uses sizeof on it: 40 characters and the
// ending zero make 41.
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::string Outcome(const CAmazonS3API &s3) {
  const CAmazonS3API::CResponseInfo &r = s3.GetRequestInfo();
  return std::to_string(r.Code) + " " + NarrowText(r.ServiceErrorCode) + ": " +
         NarrowText(r.ServiceErrorMessage);
}

// openssl's signature of a string: Base64 of HMAC-SHA1 under the key.
std::string OpensslSignature(const TextTempFolder &dir, const std::string &key,
                             const std::string &text) {
  // The counter gives every string a file of its own. A file is used because the text has line
  // breaks that should reach openssl unchanged. The digest of 20 bytes becomes 28 characters of
  // Base64, and tr removes the line end that base64 adds.
  static int counter = 0;
  const std::string file = dir.File("sts" + std::to_string(++counter));
  WriteBytes(file, text);
  return RunShellLine("openssl dgst -sha1 -hmac " + Quoted(key) + " -binary < " + Quoted(file) +
                      " | base64 | tr -d '\\n'");
}

// One request as the scripted server logged it.
struct Request {
  std::string Method;
  std::string Target;  // as on the request line
  std::vector<std::pair<std::string, std::string>> Headers;
  // The stored name is put into lower case, the asked one is not, so callers must pass lower case.
  // The first match counts. A missing header gives an empty string, which is also what the string
  // to sign needs in its place.
  std::string Header(const std::string &name) const {
    for (const auto &h : Headers) {
      std::string n = h.first;
      std::transform(n.begin(), n.end(), n.begin(), ::tolower);
      if (n == name) return h.second;
    }
    return {};
  }
};

std::vector<Request> Requests(const std::string &log) {
  std::vector<Request> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // The script's log has lines about bodies between the heads; they are neither request lines
    // nor headers.
    if (line.rfind("(body", 0) == 0) continue;
    const size_t colon = line.find(':');
    const size_t blank = line.find(' ');
    if (blank != std::string::npos && (colon == std::string::npos || blank < colon) &&
        line.find(" HTTP/1.") != std::string::npos) {
      Request r;
      r.Method = line.substr(0, blank);
      // The target lies between the first and the last blank of the line.
      r.Target = line.substr(blank + 1, line.rfind(' ') - blank - 1);
      out.push_back(r);
    } else if (!out.empty() && colon != std::string::npos) {
      // The cut is at the first colon only, so a date such as 19:36:42 in the value stays whole.
      std::string value = line.substr(colon + 1);
      // A value with nothing but blanks becomes empty, because the search then gives npos and
      // erase takes the whole text.
      value.erase(0, value.find_first_not_of(' '));
      out.back().Headers.emplace_back(line.substr(0, colon), value);
    }
  }
  return out;
}

// The string to sign of a request by the published rules of signature version 2: the method,
// Content-MD5, Content-Type, the date (empty beside x-amz-date), the x-amz headers sorted in
// lower case, then the path with its sub-resources.
std::string PublishedStringToSign(const Request &r) {
  std::string path = r.Target;
  const size_t scheme = path.find("://");
  if (scheme != std::string::npos) path = path.substr(path.find('/', scheme + 3));
  std::string query;
  if (path.find('?') != std::string::npos) {
    query = path.substr(path.find('?') + 1);
    path = path.substr(0, path.find('?'));
  }
  std::vector<std::string> subresources;
  std::istringstream q(query);
  std::string part;
  while (std::getline(q, part, '&')) {
    const std::string name = part.substr(0, part.find('='));
    // Other parameters are not signed. A listing with max-keys, marker and prefix therefore signs
    // only "/bucket", while "?acl" stays part of the text.
    if (name == "acl" || name == "location" || name == "logging" || name == "torrent" ||
        name == "versioning" || name == "uploads")
      subresources.push_back(part);
  }
  std::sort(subresources.begin(), subresources.end());
  // The map does the sorting by name that the rules ask for.
  std::map<std::string, std::string> amz;
  for (const auto &h : r.Headers) {
    std::string n = h.first;
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    if (n.rfind("x-amz-", 0) == 0) amz[n] = h.second;
  }
  // A missing header still takes its line. A DELETE of /bucket/key dated by x-amz-date begins with
  // "DELETE" and four line ends, then comes the x-amz-date line, then the path.
  std::string text = r.Method + "\n" + r.Header("content-md5") + "\n" + r.Header("content-type") +
                     "\n" + (amz.count("x-amz-date") ? std::string() : r.Header("date")) + "\n";
  for (const auto &a : amz) text += a.first + ":" + a.second + "\n";
  text += path;
  for (size_t i = 0; i < subresources.size(); ++i) text += (i == 0 ? "?" : "&") + subresources[i];
  return text;
}

// A reply with a body that the script's "X" sends as written, its own final CR LF included in
// the length.
std::vector<std::string> Reply(const std::string &status, const std::string &headers,
                               const std::string &body = "") {
  // Each "\\r\\n" written in the body goes as two bytes.
  size_t length = body.empty() ? 0 : body.size() + 2;
  // In the script a line end is written with four characters but goes out as two bytes. For the
  // six characters a\\r\\nb the length starts at 6 + 2 = 8 and drops to 6: four bytes of body and
  // the two that "X" adds.
  for (size_t at = body.find("\\r\\n"); at != std::string::npos; at = body.find("\\r\\n", at + 1))
    length -= 2;
  std::string text = "X HTTP/1.0 " + status + "\\r\\n" + headers +
                     "Content-Length: " + std::to_string(length) + "\\r\\n";
  // With a body, the empty line that ends the head must be written here. Without one, the line end
  // that "X" adds itself makes that empty line, and the length is 0.
  if (!body.empty()) text += "\\r\\n" + body;
  // These four steps serve one request, so joined replies are given out in the order of the
  // client's calls.
  return {"H", text, "C", "N"};
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Ends with its own line end, so that further headers can follow it directly.
const std::string kXml = "Content-Type: application/xml\\r\\n";

// Unlike the fixture for the real server, this one starts no server in SetUp. Each test scripts
// its own, or points the client at a port where nobody listens.
class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    UseOwnStores("s3client", m_Dir.File("registry"));
    MakeSettings();
  }
  void TearDown() override {
    pf::SetClock(nullptr);
    // The default trust belongs to the class and not to a socket, so a value set by one test would
    // reach the next one in the same process.
    CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
    DeleteSettings();
    ReleaseOwnStores();
  }
  // Starts a server and points m_S3 at it. The caller must hold the returned pointer until its
  // last request and until it has read the log. A later SetLoginInfo with the same port replaces
  // only the login.
  std::unique_ptr<ScriptedServer> Serve(const std::string &name,
                                        const std::vector<std::string> &steps) {
    auto server = std::make_unique<ScriptedServer>(m_Dir, name, steps);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // one.
    EXPECT_TRUE(server->ready());
    m_S3.SetLoginInfo(u"AKIDEXAMPLE", WideText(kSecret), u"127.0.0.1", server->port(), nullptr);
    return server;
  }
  KString Local(const std::string &name) const {
    return KString(DefaultDrivePath(m_Dir.File(name)).c_str());
  }

  TextTempFolder m_Dir{"custrel_s3client"};
  CAmazonS3API m_S3;
};

TEST_F(S3ClientTest, EveryOperationIsSignedAsThePublishedRulesSay) {
  std::vector<std::string> steps;
  for (int i = 0; i < 11; ++i) {
    // Replies 2 and 9 meet DeleteBucket and DeleteObject, which want 204; the calls below must
    // keep that order.
    const auto r = Reply(i == 2 || i == 9 ? "204 No Content" : "200 OK", "");
    steps.insert(steps.end(), r.begin(), r.end());
  }
  auto server = Serve("sign", steps);
  WriteBytes(m_Dir.File("body.bin"), "the body of the object\n");
  ClassLinkList2<CAmazonS3API::CBucketInfo> buckets;
  ClassLinkList2<CAmazonS3API::CObjectInfo> objects;
  // Most results are not checked: the replies have no documents, and the test is about the
  // requests that went out.
  m_S3.ListBuckets(buckets);
  m_S3.CreateBucket(u"bucket", u"private");
  m_S3.DeleteBucket(u"bucket");
  m_S3.GetBucketACL(u"bucket");
  m_S3.SetBucketACL(u"bucket", u"public-read");
  m_S3.ListObjects(u"bucket", objects, u"dir/a b");
  EXPECT_EQ(1, m_S3.PutObject(u"bucket", u"dir/a b+c%d\u00e9.bin", Local("body.bin"), u"private",
                              nullptr, nullptr))
      << Outcome(m_S3);
  m_S3.GetObjectW(u"bucket", u"dir/k", Local("got.bin"), nullptr, nullptr);
  m_S3.GetObjectACL(u"bucket", u"dir/k");
  EXPECT_EQ(1, m_S3.DeleteObject(u"bucket", u"dir/k"));
  m_S3.SetObjectACL(u"bucket", u"dir/k", u"authenticated-read");

  const std::vector<Request> requests = Requests(server->Received());
  // The count must be exact before the loop, because targets has eleven entries and a repeated
  // request would shift each later one.
  ASSERT_EQ(11u, requests.size()) << server->Received();
  // Entries 5 and 6 show the two encodings. A slash in the query's prefix becomes %2F, while the
  // slashes of an object's path stay.
  const char *const targets[] = {"/",
                                 "/bucket",
                                 "/bucket",
                                 "/bucket/?acl",
                                 "/bucket/?acl",
                                 "/bucket?max-keys=250&marker=&prefix=dir%2Fa%20b",
                                 "/bucket/dir/a%20b%2Bc%25d%C3%A9.bin",
                                 "/bucket/dir/k",
                                 "/bucket/dir/k?acl",
                                 "/bucket/dir/k",
                                 "/bucket/dir/k?acl"};
  for (size_t i = 0; i < requests.size(); ++i) {
    const Request &r = requests[i];
    SCOPED_TRACE(r.Method + " " + r.Target);
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(server->port()) + targets[i], r.Target);
    EXPECT_EQ("127.0.0.1:" + std::to_string(server->port()), r.Header("host"));
    EXPECT_EQ("", r.Header("accept-encoding"));
    const std::string authorization = r.Header("authorization");
    // "AWS AKIDEXAMPLE:" has 16 characters, so the signature starts at position 16.
    ASSERT_EQ(0u, authorization.rfind("AWS AKIDEXAMPLE:", 0)) << authorization;
    // The expected text is built from the logged request, not from the arguments. A client that
    // signed one thing and sent another would fail here.
    EXPECT_EQ(OpensslSignature(m_Dir, kSecret, PublishedStringToSign(r)), authorization.substr(16));
  }
  // The body went with its MD5, as openssl gives it.
  EXPECT_EQ(RunShellLine("openssl dgst -md5 -binary < " + Quoted(m_Dir.File("body.bin")) +
                         " | base64 | tr -d '\\n'"),
            requests[6].Header("content-md5"));
  EXPECT_EQ("application/octet-stream", requests[6].Header("content-type"));
  EXPECT_EQ("private", requests[6].Header("x-amz-acl"));
  // "the body of the object" has 22 characters, and the line end makes 23.
  EXPECT_EQ("23", requests[6].Header("content-length"));
}

TEST(S3Signature, AgreesWithOpensslOnATableOfStrings) {
  TextTempFolder dir("custrel_s3sign");
  const std::string date = "Tue, 27 Mar 2007 19:36:42 +0000";
  // The table covers both ways to date a request, with and without MD5, type, extra x-amz headers
  // and sub-resources, and a path with escapes. CryptSign is given the finished text, so no server
  // or fixture is needed.
  const std::vector<std::string> strings = {
      "GET\n\n\n" + date + "\n/johnsmith/photos/puppy.jpg",
      "PUT\n\nimage/jpeg\n" + date + "\n/johnsmith/photos/puppy.jpg",
      "GET\n\n\n" + date + "\n/johnsmith/?acl",
      "GET\n\n\n\nx-amz-date:" + date + "\n/bucket?acl",
      "PUT\n4gJE4saaMU4BqNR0kLY+lw==\napplication/x-download\n" + date +
          "\nx-amz-acl:public-read\nx-amz-meta-checksumalgorithm:crc32\n/static.johnsmith.net/"
          "db-backup.dat.gz",
      "DELETE\n\n\n\nx-amz-date:" + date + "\n/johnsmith/photos/puppy.jpg",
      "GET\n\n\n\nx-amz-date:" + date + "\n/bucket/caf%C3%A9%20au%2Blait?versioning",
      "",
  };
  for (const std::string &s : strings) {
    SCOPED_TRACE(s);
    const KString ours = CAmazonS3API::CryptSign(u"AKIDEXAMPLE", WideText(kSecret), WideText(s));
    // The result carries the key's name and a colon before the signature, ready for the header.
    EXPECT_EQ("AKIDEXAMPLE:" + OpensslSignature(dir, kSecret, s), NarrowText(ours));
  }
}

TEST(S3Texts, TimeStampsAndEncodedKeys) {
  SYSTEMTIME t{};
  ASSERT_EQ(1, CAmazonS3API::GetS3Time(u"2012-11-05T10:20:30.000Z", t));
  EXPECT_EQ(2012, t.wYear);
  EXPECT_EQ(11, t.wMonth);
  EXPECT_EQ(5, t.wDay);
  EXPECT_EQ(10, t.wHour);
  EXPECT_EQ(20, t.wMinute);
  EXPECT_EQ(30, t.wSecond);
  EXPECT_EQ(0, t.wMilliseconds);
  // Without the fraction of a second the text is refused. The structure still held the 2012 date
  // from above, so the zeros below show that a failed call clears it.
  EXPECT_EQ(0, CAmazonS3API::GetS3Time(u"2012-11-05T10:20:30Z", t));
  EXPECT_EQ(0, t.wYear);
  EXPECT_EQ(0, t.wSecond);

  // Without the second argument the slash is escaped as well; letters, digits, '~', '_', '-' and
  // '.' stay as they are.
  EXPECT_EQ("a%20b%2Bc%25d%2Fe~f_g-h.i",
            NarrowText(CAmazonS3API::GetEncodedURL(u"a b+c%d/e~f_g-h.i")));
  // With true, slashes stay as separators between parts of a key. The last letter, U+65E5, goes as
  // its three UTF-8 bytes.
  EXPECT_EQ("dir/a%20b/%E6%97%A5",
            NarrowText(CAmazonS3API::GetEncodedURL(u"dir/a b/\u65e5", true)));
}

TEST_F(S3ClientTest, StatusLinesAndErrorDocumentsGiveTheOutcome) {
  const std::string noKey =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\r\\n<Error><Code>NoSuchKey</Code><Message>The "
      "specified key does not exist.</Message></Error>";
  // The replies are used in this order: five for the DELETE calls of the table below, the sixth
  // for CreateBucket.
  auto server = Serve(
      "status", Join({Reply("404 Not Found", kXml, noKey),
                      Reply("403 Forbidden", ""),
                      Reply("200 OK", ""),
                      {"H", "X HTTPgarbage\\r\\n" + kXml + "Content-Length: 0\\r\\n", "C", "N"},
                      {"H", "X garbage\\r\\n" + kXml + "\\r\\n" + noKey, "C", "N"},
                      {"H", "X HTTP/1.1 200\\r\\nContent-Length: 0\\r\\n", "C", "N"}}));
  struct Case {
    unsigned code;
    const char *serviceCode;
    const char *message;
  };
  // A known error document keeps its status code, as in the first case. Code 0 marks an answer
  // that could not be taken as a proper outcome, with "InternalError" standing in where no
  // document names the error. The second case has a good status line but no document.
  const Case cases[] = {
      {404, "NoSuchKey", "The specified key does not exist."},
      {0, "InternalError", "Unknown response error"},
      // A DELETE answered with 200 did not delete as S3 does.
      {0, "InternalError", "Unknown response error"},
      {0, "InternalError", "Unknown response error"},
      // The error document that follows a broken status line names the error.
      {0, "NoSuchKey", "The specified key does not exist."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(0, m_S3.DeleteObject(u"bucket", u"key"));
    EXPECT_EQ(c.code, m_S3.GetRequestInfo().Code);
    EXPECT_EQ(c.serviceCode, NarrowText(m_S3.GetRequestInfo().ServiceErrorCode));
    EXPECT_EQ(c.message, NarrowText(m_S3.GetRequestInfo().ServiceErrorMessage));
  }
  // A status line without a reason phrase.
  EXPECT_EQ(1, m_S3.CreateBucket(u"bucket", u"private")) << Outcome(m_S3);
  EXPECT_EQ(200u, m_S3.GetRequestInfo().Code);
}

TEST_F(S3ClientTest, AReplyDocumentIsReadToItsLengthPastEmptyLines) {
  // The first empty line stands before the first bucket, so a reader that took it for the end
  // would find no bucket. The document has to be read by its Content-Length.
  const std::string listing =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\r\\n<ListAllMyBucketsResult><Buckets>\\r\\n"
      "\\r\\n<Bucket><Name>first</Name><CreationDate>2024-01-02T03:04:05.000Z</CreationDate>"
      "</Bucket>\\r\\n\\r\\n<Bucket><Name>second</Name><CreationDate>bad</CreationDate></Bucket>"
      "</Buckets></ListAllMyBucketsResult>";
  auto server = Serve("document", Reply("200 OK", kXml, listing));
  ClassLinkList2<CAmazonS3API::CBucketInfo> buckets;
  ASSERT_EQ(1, m_S3.ListBuckets(buckets)) << Outcome(m_S3);
  ASSERT_EQ(2u, buckets.GetCount());
  EXPECT_EQ("first", NarrowText(buckets.GetFirst()->Name));
  EXPECT_EQ(2024, buckets.GetFirst()->CreationDate.wYear);
  // GetNext moves the list's own cursor, so GetCurrent on the next line is this same bucket.
  EXPECT_EQ("second", NarrowText(buckets.GetNext()->Name));
  // A date that cannot be read leaves zeros in the date but does not drop the bucket.
  EXPECT_EQ(0, buckets.GetCurrent()->CreationDate.wYear);
}

TEST_F(S3ClientTest, DownloadsTakeTheTargetsPlaceOnlyWhole) {
  // The tag is taken over 12 bytes, the ten of "whole body" and the line end that "X" adds. The
  // quotes around it belong to the header's form.
  const std::string md5 =
      "\"" + RunShellLine("printf 'whole body\\r\\n' | md5sum | cut -c1-32 | tr -d '\\n'") + "\"";
  auto server = Serve(
      "download",
      Join({// no length: read to the close
            {"H", "X HTTP/1.0 200 OK\\r\\nETag: " + md5 + "\\r\\n\\r\\nwhole body", "C", "N"},
            // the length promises more than comes
            {"H", "X HTTP/1.0 200 OK\\r\\nContent-Length: 5000\\r\\n\\r\\npart of it", "C", "N"},
            // the head ends before its empty line
            {"H", "S HTTP/1.0 200 OK", "C", "N"},
            // the bytes do not match the tag
            {"H", "X HTTP/1.0 200 OK\\r\\nETag: " + md5 + "\\r\\n\\r\\nother body", "C", "N"},
            // an object stored as XML is a file like any other
            Reply("200 OK", kXml, "<a>stored</a>"),
            // an empty object
            {"H", "X HTTP/1.0 200 OK\\r\\nContent-Length: 0\\r\\n", "C", "N"}}));
  // The old content makes both outcomes visible: a good download must replace it, and a failed one
  // must leave it.
  WriteBytes(m_Dir.File("target.bin"), "old");
  ASSERT_EQ(1, m_S3.GetObjectW(u"bucket", u"k", Local("target.bin"), nullptr, nullptr))
      << Outcome(m_S3);
  EXPECT_EQ("whole body\r\n", ReadBytes(m_Dir.File("target.bin")));
  WriteBytes(m_Dir.File("target.bin"), "old");
  // Three failures in the order of the script: 12 bytes where 5000 were promised, a head cut off
  // before its empty line, and a body with the wrong tag. The first two give the same message.
  for (const char *why : {"Cannot receive file body", "Cannot receive file body",
                          "The received file does not match its ETag"}) {
    EXPECT_EQ(0, m_S3.GetObjectW(u"bucket", u"k", Local("target.bin"), nullptr, nullptr));
    EXPECT_EQ(why, NarrowText(m_S3.GetRequestInfo().ServiceErrorMessage));
    EXPECT_EQ("old", ReadBytes(m_Dir.File("target.bin")));
  }
  ASSERT_EQ(1, m_S3.GetObjectW(u"bucket", u"k", Local("target.bin"), nullptr, nullptr));
  // A document with the XML type is not taken for an error when the status is 200; it is stored
  // with its line end.
  EXPECT_EQ("<a>stored</a>\r\n", ReadBytes(m_Dir.File("target.bin")));
  ASSERT_EQ(1, m_S3.GetObjectW(u"bucket", u"k", Local("target.bin"), nullptr, nullptr));
  EXPECT_TRUE(std::filesystem::exists(m_Dir.File("target.bin")));
  // The target held the stored XML until now, so an empty object must really empty the file.
  EXPECT_EQ("", ReadBytes(m_Dir.File("target.bin")));
  // No file whose name begins with '~' may stay in the folder, either after the good downloads or
  // after the three failed ones.
  for (const auto &e : std::filesystem::directory_iterator(m_Dir.path()))
    EXPECT_NE('~', e.path().filename().string()[0]) << e.path();
}

// Builds one page whose keys are numbered from first, with each size equal to its number. A null
// truncated leaves the element out, and a count of 0 gives a page without keys.
std::string ListingPage(int first, int count, const char *truncated) {
  std::string page = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>";
  if (truncated != nullptr) page += std::string("<IsTruncated>") + truncated + "</IsTruncated>";
  for (int i = first; i < first + count; ++i) {
    page += "<Contents><Key>k" + std::to_string(i) +
            "</Key><LastModified>2024-05-06T07:08:09.000Z</LastModified><ETag>\"e\"</ETag><Size>" +
            std::to_string(i) + "</Size>";
    // Only even numbers have an owner, so a reader that carried an owner over to the next entry
    // would be caught at k1.
    if (i % 2 == 0) page += "<Owner><ID>id</ID><DisplayName>ann</DisplayName></Owner>";
    page += "</Contents>";
  }
  return page + "</ListBucketResult>";
}

TEST_F(S3ClientTest, ListingsPageOnByTheirLastKeyAndStopWhenTheyDoNotAdvance) {
  // The first three pages answer the first listing and also show that "TRUE" counts as true. The
  // next two answer the second: two keys that claim more, then a page that claims more but has no
  // key to go on from. The last has the wrong root element.
  auto server = Serve("list", Join({Reply("200 OK", kXml, ListingPage(0, 250, "true")),
                                    Reply("200 OK", kXml, ListingPage(250, 250, "TRUE")),
                                    Reply("200 OK", kXml, ListingPage(500, 100, "false")),
                                    Reply("200 OK", kXml, ListingPage(0, 2, "true")),
                                    Reply("200 OK", kXml, ListingPage(0, 0, "true")),
                                    Reply("200 OK", kXml, "<Other/>")}));
  ClassLinkList2<CAmazonS3API::CObjectInfo> list;
  ASSERT_EQ(1, m_S3.ListObjects(u"b", list, u"p")) << Outcome(m_S3);
  ASSERT_EQ(600u, list.GetCount());
  CAmazonS3API::CObjectInfo *first = list.GetFirst();
  EXPECT_EQ("k0", NarrowText(first->Key));
  EXPECT_EQ("ann", NarrowText(first->OwnerDisplayName));
  EXPECT_EQ(2024, first->LastModified.wYear);
  // This is k1, an odd number and so without an owner.
  EXPECT_EQ("", NarrowText(list.GetNext()->OwnerID));
  EXPECT_EQ(599u, list.GetLast()->Size);

  EXPECT_EQ(0, m_S3.ListObjects(u"b", list, u""));
  EXPECT_EQ("Invalid server response (the truncated listing does not advance)",
            NarrowText(m_S3.GetRequestInfo().ServiceErrorMessage));
  // 600 and 2: the keys of the page that did arrive stay in the list although the call failed.
  EXPECT_EQ(602u, list.GetCount());
  EXPECT_EQ(0, m_S3.ListObjects(u"b", list, u""));
  EXPECT_EQ("Invalid server response (ListBucketResult missing)",
            NarrowText(m_S3.GetRequestInfo().ServiceErrorMessage));

  const std::vector<Request> requests = Requests(server->Received());
  ASSERT_EQ(6u, requests.size());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port()) + "/b?max-keys=250";
  EXPECT_EQ(base + "&marker=&prefix=p", requests[0].Target);
  // The marker is the last key of the page before: k249 after 250 keys counted from 0. The prefix
  // is repeated with every page.
  EXPECT_EQ(base + "&marker=k249&prefix=p", requests[1].Target);
  EXPECT_EQ(base + "&marker=k499&prefix=p", requests[2].Target);
  EXPECT_EQ(base + "&marker=k1&prefix=", requests[4].Target);
}

TEST_F(S3ClientTest, AServerThatNeverAnswersIsTriedTenTimes) {
  // With the fake clock the pauses between tries take no real time and are added up in SleptMs.
  pf::FakeClock clock(int64_t{1700000000} * 10000000);
  pf::SetClock(&clock);
  m_S3.SetLoginInfo(u"AKIDEXAMPLE", WideText(kSecret), u"127.0.0.1", FreePort(), nullptr);
  EXPECT_EQ(0, m_S3.DeleteObject(u"bucket", u"key"));
  EXPECT_EQ("Cannot connect to server", NarrowText(m_S3.GetRequestInfo().ServiceErrorMessage));
  EXPECT_NE(0u, m_S3.GetRequestInfo().Code);
  // Ten tries have nine pauses between them, 10000 ms each, so 90000 in sum; there is none after
  // the last try.
  EXPECT_EQ(9u * 10000u, clock.SleptMs());
}

TEST_F(S3ClientTest, KeysAndBucketsThatCannotStandInARequestSendNothing) {
  pf::FakeClock clock(int64_t{1700000000} * 10000000);
  pf::SetClock(&clock);
  // Nobody listens on this port, so a request that got as far as connecting would fail and pause.
  // The zero at the end therefore proves that no connection was tried.
  m_S3.SetLoginInfo(u"AKIDEXAMPLE", WideText(kSecret), u"127.0.0.1", FreePort(), nullptr);
  WriteBytes(m_Dir.File("f"), "x");
  // A line end in the key would close the request line and turn the rest of the key into a header.
  EXPECT_EQ(0, m_S3.PutObject(u"bucket", u"a\r\nx-amz-acl: public-read", Local("f"), u"private",
                              nullptr, nullptr));
  EXPECT_EQ("Invalid object key", NarrowText(m_S3.GetRequestInfo().ServiceErrorMessage));
  // An empty key would turn the object's path into that of its bucket.
  EXPECT_EQ(0, m_S3.DeleteObject(u"bucket", u""));
  EXPECT_EQ(0, m_S3.GetObjectW(u"bucket", u"a\nb", Local("f"), nullptr, nullptr));
  // A slash in the name would move the request to another path, here towards another bucket.
  EXPECT_EQ(0, m_S3.DeleteBucket(u"bucket/../other"));
  EXPECT_EQ("Invalid bucket name", NarrowText(m_S3.GetRequestInfo().ServiceErrorMessage));
  // The ACL goes into a header, so it is checked for line ends just as the key is.
  EXPECT_EQ(0, m_S3.CreateBucket(u"bucket", u"private\r\nx-amz-grant-full-control: x"));
  EXPECT_EQ(0u, clock.SleptMs());
}

// Adds an HTTPS signing service to the client fixture. The scripted S3 server of each test and
// this service are two separate servers, and the tests compare what each of them was sent.
class S3SigningServiceTest : public S3ClientTest {
 protected:
  void SetUp() override {
    S3ClientTest::SetUp();
    ASSERT_TRUE(MakeTestCertificates(m_Dir));
    // The service's certificate comes from the test's own authority, so the client must be told to
    // trust that one before its first question to the service.
    CNetworkSocket::SetDefaultTrust(WideText(m_Dir.File("ca.pem")), nullptr);
    m_Service = std::make_unique<HttpsServer>(m_Dir, "signer");
    ASSERT_TRUE(m_Service->ready());
  }
  void TearDown() override {
    // The service stops first, while the folder and stores it was started with are still there.
    m_Service.reset();
    S3ClientTest::TearDown();
  }
  // The plain address is never asked; the https one is.
  KString Addresses() const {
    // The client takes several addresses in one text, separated by '|'. The first uses the HTTPS
    // port with the plain scheme, so it has to be passed over for the second to be used.
    return WideText("http://localhost:" + std::to_string(m_Service->port()) + "/sign?|" +
                    m_Service->Url("/sign?"));
  }

  std::unique_ptr<HttpsServer> m_Service;
};

TEST_F(S3SigningServiceTest, TheServicesSignatureIsUsedAndGetsTheSecretOnlyWhereNamed) {
  auto server = Serve("signed", Join({Reply("204 No Content", ""), Reply("204 No Content", "")}));
  // The blank in the key's name is there to show up as %20 in the service's log.
  m_S3.SetLoginInfo(u"AK ID", WideText(kSecret), u"127.0.0.1", server->port(), Addresses());
  ASSERT_EQ(1, m_S3.DeleteObject(u"bucket", u"key")) << Outcome(m_S3);
  // The setting is a list of hosts separated by ';'. The upper case and the blank before it show
  // that neither hinders the match with localhost. It is set between the two calls, so only the
  // second question may carry the secret.
  pConfDB->SetValue(CAmazonS3API::SIGNING_SECRET_HOSTS_SETTING, u"other.example; LOCALHOST");
  ASSERT_EQ(1, m_S3.DeleteObject(u"bucket", u"key")) << Outcome(m_S3);

  const std::vector<Request> requests = Requests(server->Received());
  ASSERT_EQ(2u, requests.size());
  // The header holds what the service answered, AKID and its signature, and not the login's own
  // "AK ID".
  EXPECT_EQ("AWS AKID:c2lnbmF0dXJl", requests[0].Header("authorization"));
  const std::string asked = ReadBytes(m_Service->File("sign.log"));
  const std::string date = requests[0].Header("x-amz-date");
  // The log has the parameter, a line end, the place for the secret, a '|' and the string to sign.
  // In this first entry nothing stands before the '|', so no secret was sent.
  const std::string first = "u=AK%20ID\n|DELETE\n\n\n\nx-amz-date:" + date + "\n/bucket/key\n";
  ASSERT_EQ(0u, asked.find(first)) << asked;
  // The second entry starts with the same ten characters "u=AK%20ID" and line end, which are
  // skipped. Then 41 + 6 = 47 characters are compared: 40 of the secret and 7 of "|DELETE".
  EXPECT_EQ(std::string(kSecret) + "|DELETE", asked.substr(first.size() + 10, sizeof kSecret + 6));
}

TEST_F(S3SigningServiceTest, AReplyWithoutOKSendsNothingToTheServer) {
  auto server = Serve("unsigned", Reply("204 No Content", ""));
  m_S3.SetLoginInfo(u"AKID", WideText(kSecret), u"127.0.0.1", server->port(), Addresses());
  // The first reply lacks the OK. The second has it, but its line end would bring a further header
  // into the request, so it must be refused too.
  for (const char *reply : {"FAILED: no such user", "OK: AKID:x\r\nx-amz-acl: public-read"}) {
    WriteBytes(m_Service->File("sign.reply"), reply);
    EXPECT_EQ(0, m_S3.DeleteObject(u"bucket", u"key"));
    EXPECT_EQ("Cannot construct signature or authentication failed",
              NarrowText(m_S3.GetRequestInfo().ServiceErrorMessage));
  }
  // With only the plain address left there is no service that may be asked, and the call must fail
  // instead of falling back to signing with the secret at hand.
  m_S3.SetLoginInfo(u"AKID", WideText(kSecret), u"127.0.0.1", server->port(),
                    WideText("http://localhost:" + std::to_string(m_Service->port()) + "/sign?"));
  EXPECT_EQ(0, m_S3.DeleteObject(u"bucket", u"key"));
  // The S3 server's log must be empty after all three calls: without a signature not even a
  // connection's first line is sent.
  EXPECT_EQ("", ReadBytes(m_Dir.File("unsigned.script.log")));
}

// In a process of its own (the log's presence is settled once per process): the library's folder
// holds "amazon_s3_xml.log"; one request to the scripted server at the port.
CUSTREL_TEST_HELPER(s3_debug_log) {
  // The arguments are the folder and the port, in this order. The module's name and the log file
  // must be in place before the first request, because the client looks for the log beside its
  // module.
  const std::string folder = argv[0];
  WriteBytes(folder + "/custrel.so", "");
  SetCurrentModuleFileName(DefaultDrivePath(folder + "/custrel.so").c_str());
  WriteBytes(folder + "/amazon_s3_xml.log", "");
  CAmazonS3API s3;
  s3.SetLoginInfo(u"AKIDEXAMPLE", WideText(kSecret), u"127.0.0.1",
                  static_cast<unsigned>(std::stoul(argv[1])), nullptr);
  // The scripted reply is a 404, so failure is the expected result and gives exit code 0. A DELETE
  // that succeeded gives 3, which the calling test reports.
  return s3.DeleteObject(u"bucket", u"key") == 0 ? 0 : 3;
}

TEST_F(S3ClientTest, TheDebugLogHoldsTheExchangeButNoSecret) {
  auto server = Serve(
      "logged",
      Reply("404 Not Found", kXml, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"));
  const std::string folder = m_Dir.File("program");
  std::filesystem::create_directories(folder);
  // The helper runs to its end before the log is read, so the file is complete. The scripted
  // server stays in this process and keeps its own record of the request.
  ASSERT_EQ(0, RunHelper("s3_debug_log", {folder, std::to_string(server->port())}));
  const std::string log = ReadBytes(folder + "/amazon_s3_xml.log");
  EXPECT_NE(std::string::npos, log.find("SERVER - 127.0.0.1, Port - ")) << log;
  // The key's name may stand in the log, but the signature is replaced by asterisks.
  EXPECT_NE(std::string::npos, log.find("Authorization: AWS AKIDEXAMPLE:********")) << log;
  EXPECT_NE(std::string::npos, log.find("HTTP > : HTTP/1.0 404 Not Found"));
  EXPECT_NE(std::string::npos, log.find("QUERY: DELETE\n"));
  EXPECT_NE(std::string::npos, log.find("CODE: 404, Not Found"));
  EXPECT_NE(std::string::npos, log.find("Code = NoSuchKey"));
  const std::string authorization = Requests(server->Received()).at(0).Header("authorization");
  // The real signature is taken from the server's record and looked for in the whole log, so a
  // copy in another line than the masked one would be found too.
  EXPECT_EQ(std::string::npos, log.find(authorization.substr(16)));
  EXPECT_EQ(std::string::npos, log.find(kSecret));
}

}  // namespace
