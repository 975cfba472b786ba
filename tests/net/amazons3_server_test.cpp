// The S3 client against a real S3 server on loopback, npm's s3rver 3.7.1 (which checks
// signature version 2 and the 15-minute skew), with s3cmd --signature-v2 as a second,
// independent client of the same server: buckets, objects of 0 bytes, 1 byte and 40 MB, paged
// listings, keys with blanks, '+', '%' and UTF-8, and a wrong secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/strconv.h"
#include "net/amazons3.h"
#include "support/drive_path.h"
#include "support/s3_servers.h"
#include "support/test_stores.h"
#include "tests/support/text_tools.h"

using custrel_test::WideText;

using namespace custrel_test;

namespace {

// Makes the same bytes again for the same length and seed, so a test can keep or rebuild what it
// sent. The arithmetic is unsigned and wraps at 32 bits by rule. For seed 0, x starts at 1,
// becomes 1103527590 in the first round, and its top byte gives 65.
std::string Pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after very few steps.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

std::string Outcome(const CAmazonS3API &s3) {
  const CAmazonS3API::CResponseInfo &r = s3.GetRequestInfo();
  return std::to_string(r.Code) + " " + NarrowText(r.StatusText) + " " +
         NarrowText(r.ServiceErrorCode) + ": " + NarrowText(r.ServiceErrorMessage);
}

class S3ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    // GTEST_SKIP returns from SetUp and the body is not run, but TearDown still is; it finds
    // m_Server null then.
    if (S3rverProgram().empty())
      GTEST_SKIP() << "s3rver is not installed (scripts/test installs it)";
    UseOwnStores("s3server", m_Dir.File("registry"));
    MakeSettings();
    m_Server = std::make_unique<S3rver>(m_Dir, "s3", "peerbucket");
    ASSERT_TRUE(m_Server->ready()) << m_Server->Log();
    // The last argument is null, so no signing service is asked and the client computes its
    // signatures itself.
    m_S3.SetLoginInfo(u"S3RVER", u"S3RVER", u"127.0.0.1", m_Server->port(), nullptr);
  }
  void TearDown() override {
    // A null server means that SetUp stopped before or during its creation. When the server was
    // made but did not become ready, the pointer is set and the clean-up below runs.
    if (m_Server == nullptr) return;
    m_Server.reset();
    DeleteSettings();
    ReleaseOwnStores();
  }
  // The client expects paths in the drive form of the platform layer, so local paths of the
  // temporary folder are converted.
  KString Local(const std::string &name) const {
    return KString(DefaultDrivePath(m_Dir.File(name)).c_str());
  }
  // The bytes travel through one local file that is overwritten on each call, so two calls must
  // not overlap.
  bool Put(const std::string &key, const std::string &bytes) {
    WriteBytes(m_Dir.File("put.bin"), bytes);
    return m_S3.PutObject(u"peerbucket", WideText(key), Local("put.bin"), u"private", nullptr,
                          nullptr) == 1;
  }

  TextTempFolder m_Dir{"custrel_s3server"};
  std::unique_ptr<S3rver> m_Server;
  CAmazonS3API m_S3;
};

TEST_F(S3ServerTest, BucketsAreMadeListedAndRemoved) {
  ASSERT_EQ(1, m_S3.CreateBucket(u"made-here", u"private")) << Outcome(m_S3);
  ClassLinkList2<CAmazonS3API::CBucketInfo> buckets;
  ASSERT_EQ(1, m_S3.ListBuckets(buckets)) << Outcome(m_S3);
  std::vector<std::string> names;
  for (auto *b = buckets.GetFirst(); b != nullptr; b = buckets.GetNext()) {
    names.push_back(NarrowText(b->Name));
    EXPECT_GE(b->CreationDate.wYear, 2024);
  }
  EXPECT_EQ((std::vector<std::string>{"made-here", "peerbucket"}), names);
  EXPECT_EQ(1, m_S3.DeleteBucket(u"made-here")) << Outcome(m_S3);
  EXPECT_EQ(204u, m_S3.GetRequestInfo().Code);
  EXPECT_EQ(1, m_S3.ListBuckets(buckets));
  // Two entries became one: ListBuckets replaces what the list held, whereas ListObjects adds to
  // it, as the paging test shows.
  EXPECT_EQ(1u, buckets.GetCount());
}

TEST_F(S3ServerTest, ObjectsComeBackByteForByte) {
  // The last size is 41,943,040 bytes. It stays last because the check after the loop relies on
  // got.bin still holding it.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{40} << 20}) {
    SCOPED_TRACE(size);
    const std::string bytes = Pattern(size, static_cast<unsigned>(size));
    const std::string key = "dir/object-" + std::to_string(size);
    ASSERT_TRUE(Put(key, bytes)) << Outcome(m_S3);
    // The target held something else: it is replaced whole.
    WriteBytes(m_Dir.File("got.bin"), "older content");
    // For the object of 0 bytes this shows that the 13 old characters are really gone and not just
    // overwritten from the front.
    ASSERT_EQ(1, m_S3.GetObjectW(u"peerbucket", WideText(key), Local("got.bin"), nullptr, nullptr))
        << Outcome(m_S3);
    EXPECT_EQ(200u, m_S3.GetRequestInfo().Code);
    EXPECT_TRUE(ReadBytes(m_Dir.File("got.bin")) == bytes);
  }
  ASSERT_EQ(1, m_S3.DeleteObject(u"peerbucket", u"dir/object-1")) << Outcome(m_S3);
  EXPECT_EQ(204u, m_S3.GetRequestInfo().Code);
  // A missing object leaves the local file as it was.
  EXPECT_EQ(0, m_S3.GetObjectW(u"peerbucket", u"dir/object-1", Local("got.bin"), nullptr, nullptr));
  EXPECT_EQ(404u, m_S3.GetRequestInfo().Code);
  EXPECT_EQ("NoSuchKey", NarrowText(m_S3.GetRequestInfo().ServiceErrorCode));
  EXPECT_EQ(size_t{40} << 20, ReadBytes(m_Dir.File("got.bin")).size());
}

TEST_F(S3ServerTest, SixHundredKeysComeInThreePages) {
  std::vector<std::string> keys;
  for (int i = 0; i < 600; ++i) {
    char name[32];
    // Four digits keep the text order equal to the number order: k0002 sorts before k0010, while
    // k10 would sort before k2. The walk below compares by index and depends on it.
    std::snprintf(name, sizeof name, "set/k%04d", i);
    keys.push_back(name);
    ASSERT_TRUE(Put(name, std::string(1, static_cast<char>(i)))) << Outcome(m_S3);
  }
  ASSERT_TRUE(Put("other/k", "x"));
  ClassLinkList2<CAmazonS3API::CObjectInfo> list;
  // The client asks for 250 keys at a time, so 600 keys come as 250, 250 and 100. The key other/k
  // lies outside the prefix and must not be counted.
  ASSERT_EQ(1, m_S3.ListObjects(u"peerbucket", list, u"set/")) << Outcome(m_S3);
  ASSERT_EQ(600u, list.GetCount());
  int i = 0;
  for (auto *o = list.GetFirst(); o != nullptr; o = list.GetNext(), ++i) {
    EXPECT_EQ(keys[static_cast<size_t>(i)], NarrowText(o->Key));
    EXPECT_EQ(1u, o->Size);
    EXPECT_GE(o->LastModified.wYear, 2024);
  }
  // A second listing into the same list follows the first.
  ASSERT_EQ(1, m_S3.ListObjects(u"peerbucket", list, u"other/"));
  EXPECT_EQ(601u, list.GetCount());
  EXPECT_EQ("other/k", NarrowText(list.GetLast()->Key));
}

TEST_F(S3ServerTest, KeysWithBlanksPlusPercentAndUtf8TravelBetweenClients) {
  ASSERT_TRUE(S3cmdInstalled());
  // Each key has something that URL encoding can get wrong: blanks, a plus sign that could be read
  // as a blank, a percent sign that could begin an escape, and letters of two and three bytes.
  const std::vector<std::string> keys = {"a b/c d.bin", "plus+sign", "100% done",
                                         "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac"};
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    const std::string ours = Pattern(1000 + i, static_cast<unsigned>(i));
    ASSERT_TRUE(Put("ours/" + keys[i], ours)) << Outcome(m_S3);
    int rc = -1;
    // Quoted keeps blanks and percent signs away from the shell. The --force option lets s3cmd
    // overwrite the file from the round before.
    const std::string out = m_Server->S3cmd("get " + Quoted("s3://peerbucket/ours/" + keys[i]) +
                                                " " + Quoted(m_Dir.File("s3cmd.bin")) + " --force",
                                            &rc);
    ASSERT_EQ(0, rc) << out;
    EXPECT_TRUE(ReadBytes(m_Dir.File("s3cmd.bin")) == ours);

    // Length and seed differ from those of the other direction, so a mix-up of the two objects
    // would show.
    const std::string theirs = Pattern(2000 + i, static_cast<unsigned>(i + 7));
    WriteBytes(m_Dir.File("theirs.bin"), theirs);
    // A comma expression: the call runs first and fills rc, then rc is the value compared. The
    // outer parentheses make it one macro argument.
    ASSERT_EQ(0, (m_Server->S3cmd("put " + Quoted(m_Dir.File("theirs.bin")) + " " +
                                      Quoted("s3://peerbucket/theirs/" + keys[i]),
                                  &rc),
                  rc));
    ASSERT_EQ(1, m_S3.GetObjectW(u"peerbucket", WideText("theirs/" + keys[i]), Local("got.bin"),
                                 nullptr, nullptr))
        << Outcome(m_S3);
    EXPECT_TRUE(ReadBytes(m_Dir.File("got.bin")) == theirs);
  }
  ClassLinkList2<CAmazonS3API::CObjectInfo> list;
  ASSERT_EQ(1, m_S3.ListObjects(u"peerbucket", list, u"theirs/"));
  std::vector<std::string> listed;
  // The names are converted with code page 65001, UTF-8, to compare them as the bytes they were
  // sent in.
  for (auto *o = list.GetFirst(); o != nullptr; o = list.GetNext())
    listed.push_back(std::string(CImmutableANSIString(o->Key, 65001).GetData()));
  std::vector<std::string> expected;
  for (const std::string &k : keys) expected.push_back("theirs/" + k);
  // The server lists keys in byte order, so "theirs/100% done" comes first although it was put
  // third.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, listed);
}

TEST_F(S3ServerTest, AWrongSecretIsRefusedClearly) {
  // A client of its own, so that m_S3 keeps the right secret.
  CAmazonS3API wrong;
  wrong.SetLoginInfo(u"S3RVER", u"not-the-secret", u"127.0.0.1", m_Server->port(), nullptr);
  WriteBytes(m_Dir.File("up.bin"), "data");
  EXPECT_EQ(0, wrong.PutObject(u"peerbucket", u"k", Local("up.bin"), u"private", nullptr, nullptr));
  EXPECT_EQ(403u, wrong.GetRequestInfo().Code);
  EXPECT_EQ("SignatureDoesNotMatch", NarrowText(wrong.GetRequestInfo().ServiceErrorCode));
  EXPECT_FALSE(wrong.GetRequestInfo().ServiceErrorMessage.IsEmpty());
  ClassLinkList2<CAmazonS3API::CObjectInfo> list;
  EXPECT_EQ(0, wrong.ListObjects(u"peerbucket", list, u""));
  EXPECT_EQ(403u, wrong.GetRequestInfo().Code);
  // A refused listing adds nothing to the list.
  EXPECT_EQ(0u, list.GetCount());
}

}  // namespace
