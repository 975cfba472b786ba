// The dumped-message database: a full walk, then new, changed and deleted messages and a second
// walk that saves only the changes and reports the deletion; keys of equal CRC-32; a previous
// file cut short or damaged; a message recorded only once its file was written.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "connectors/mailbox/mapihelpers.h"
#include "connectors/mapimessagedb.h"
#include "foundation/coding.h"
#include "foundation/platform/mapi.h"
#include "tests/connectors/mailbox/mailbox_storage.h"
#include "tests/connectors/mailbox/mapi_fixture.h"
#include "tests/support/helper_process.h"

namespace {

namespace pf = custrel::platform;
using custrel_test::MapiFixtureTest;
using custrel_test::ReadBytes;
using custrel_test::TestCallback;
using custrel_test::TestDump;
using custrel_test::TestMailboxStorage;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

KString Wide(const std::string &path) {
  return KString(CImmutableUNICODEString(path.c_str(), 65001));
}

// The three properties of a message as the message reader hands them over.
struct CMessageProps {
  CMessageProps(const std::vector<BYTE> &key, ULONG size, DWORD time) : m_Key(key) {
    std::memset(m_Props, 0, sizeof m_Props);
    m_Props[0].ulPropTag = PR_RECORD_KEY;
    m_Props[0].Value.bin = SBinary{static_cast<ULONG>(m_Key.size()), m_Key.data()};
    m_Props[1].ulPropTag = PR_MESSAGE_SIZE;
    m_Props[1].Value.ul = size;
    m_Props[2].ulPropTag = PR_LAST_MODIFICATION_TIME;
    m_Props[2].Value.ft = FILETIME{time, 0};
  }
  CMessageProps(const CMessageProps &) = delete;  // the key property points into m_Key
  CMessageProps &operator=(const CMessageProps &) = delete;
  std::vector<BYTE> m_Key;
  SPropValue m_Props[3];
};

const std::string kMailbox =
    "profile\tBackup\n"
    "homemta\t/o=Org/cn=SRV1/cn=Microsoft MTA\n"
    "mailbox\tAnn\t/o=Org/cn=ann\t5101\n"
    "folder\t\\Inbox\n"
    "message\tA1\nprop\t0037001F\tOne\nprop\t0E080003\t100\nprop\t30080040\t1000\n"
    "message\tA2\nprop\t0037001F\tTwo\nprop\t0E080003\t200\nprop\t30080040\t2000\n"
    "message\tA3\nprop\t0037001F\tThree\nprop\t0E080003\t300\nprop\t30080040\t3000\n";

class MessageDatabaseTest : public MapiFixtureTest {
 protected:
  // One walk of the mailbox with the database; the new file replaces the previous when Close
  // answers 1.
  TestMailboxStorage Walk(bool differential, int *closed = nullptr, int timeUp = 0) {
    IMAPISession *session = LogOn();
    IMsgStore *server = ServerStore(session);
    IMsgStore *store = nullptr;
    EXPECT_EQ(OpenMailboxStore(session, server, "/o=Org/cn=SRV1", "/o=Org/cn=ann", &store), S_OK);
    const std::string previous = m_Folder.File("messages.db"), fresh = m_Folder.File("new.db");
    TestMailboxStorage storage(m_Folder, nullptr);
    {
      CMAPIMessageDatabase database(differential ? 1 : 0, Wide(previous), Wide(fresh));
      if (differential) {
        EXPECT_TRUE(database.IsOK());
      }
      storage.m_pDatabase = &database;
      SPropValue *key = nullptr;
      EXPECT_EQ(pf::HrGetOneProp(store, PR_STORE_RECORD_KEY, &key), S_OK);
      storage.SetStoreId(key->Value.bin.lpb, key->Value.bin.cb);
      pf::MAPIFreeBuffer(key);
      TestCallback callback;
      callback.m_TimeUp = timeUp;
      TestDump dump(session, &callback);
      EXPECT_EQ(dump.DumpMAPIFolder(store, nullptr, 0, &storage), 0);
      EXPECT_TRUE(storage.FindStore(
          [](const BYTE *bytes, ULONG size, void *context) {
            int started = 0;
            SBinary key = {size, const_cast<BYTE *>(bytes)};
            static_cast<TestMailboxStorage *>(context)->WriteMessage(nullptr, u"", &key, started);
          },
          &storage));
      const int answer = database.Close();
      if (closed != nullptr) *closed = answer;
      if (answer) std::rename(fresh.c_str(), previous.c_str());
      storage.m_pDatabase = nullptr;
    }
    pf::UlRelease(store);
    pf::UlRelease(server);
    CExchangeDumpAPI::CloseMAPISessionProfile(session);
    return storage;
  }

  static std::vector<std::string> Subjects(const TestMailboxStorage &storage) {
    std::vector<std::string> out;
    for (const auto &message : storage.m_Messages) out.push_back(message.subject);
    return out;
  }
};

TEST_F(MessageDatabaseTest, SecondWalkSavesOnlyChangesAndReportsDeletions) {
  Load(kMailbox);
  TestMailboxStorage first = Walk(false);
  EXPECT_EQ(Subjects(first), (std::vector<std::string>{"One", "Two", "Three"}));
  EXPECT_TRUE(first.m_Deleted.empty());
  // Unchanged: nothing saved.
  EXPECT_TRUE(Subjects(Walk(true)).empty());
  // One changed (its size), one new, one deleted.
  std::string changed = kMailbox;
  changed.replace(
      changed.find("message\tA1\n"),
      std::string("message\tA1\nprop\t0037001F\tOne\nprop\t0E080003\t100\nprop\t30080040\t1000\n")
          .size(),
      "");
  changed.replace(changed.find("\t200\n"), 5, "\t201\n");
  Load(changed + "message\tA4\nprop\t0037001F\tFour\nprop\t0E080003\t400\nprop\t30080040\t4000\n");
  TestMailboxStorage second = Walk(true);
  EXPECT_EQ(Subjects(second), (std::vector<std::string>{"Two", "Four"}));
  EXPECT_EQ(second.m_Deleted, (std::vector<std::string>{"a1"}));
  // And then everything is in step again.
  TestMailboxStorage third = Walk(true);
  EXPECT_TRUE(Subjects(third).empty());
  EXPECT_TRUE(third.m_Deleted.empty());
}

TEST_F(MessageDatabaseTest, AMailboxEmptiedSinceTheLastRunReportsEveryDeletion) {
  Load(kMailbox);
  Walk(false);
  Load(
      "profile\tBackup\nhomemta\t/o=Org/cn=SRV1/cn=Microsoft MTA\n"
      "mailbox\tAnn\t/o=Org/cn=ann\t5101\nfolder\t\\Inbox\n");
  TestMailboxStorage emptied = Walk(true);
  EXPECT_EQ(emptied.m_Deleted, (std::vector<std::string>{"a1", "a2", "a3"}));
}

TEST_F(MessageDatabaseTest, AfterTheTimeLimitMessagesAreCarriedOver) {
  Load(kMailbox);
  Walk(false);
  Load(kMailbox + "message\tA4\nprop\t0037001F\tFour\nprop\t0E080003\t400\nprop\t30080040\t4000\n");
  TestMailboxStorage late = Walk(true, nullptr, 1);
  EXPECT_TRUE(late.m_Messages.empty());
  EXPECT_TRUE(late.m_Deleted.empty());  // carried over, not deleted
  // The new message was not recorded: the next run saves it.
  EXPECT_EQ(Subjects(Walk(true)), (std::vector<std::string>{"Four"}));
}

TEST_F(MessageDatabaseTest, AMessageIsRecordedOnlyOnceItsFileWasWritten) {
  Load(kMailbox);
  const std::string previous = m_Folder.File("messages.db"), fresh = m_Folder.File("new.db");
  CDynamicMemoryBlock store;
  store.Append("\x51\x01", 2);
  CMessageProps message({0xA1}, 100, 1000);
  SPropValue *props = message.m_Props;
  {
    CMAPIMessageDatabase database(0, Wide(previous), Wide(fresh));
    EXPECT_EQ(database.CheckMessage(store, props, 0), 1);
    // The file could not be written: MessageWritten is never called.
    ASSERT_EQ(database.Close(), 1);
    std::rename(fresh.c_str(), previous.c_str());
  }
  CMAPIMessageDatabase database(1, Wide(previous), Wide(fresh));
  ASSERT_TRUE(database.IsOK());
  EXPECT_EQ(database.CheckMessage(store, props, 0), 1);  // still new
  EXPECT_EQ(database.MessageWritten(store, props[0].Value.bin), 1);
  EXPECT_EQ(database.MessageWritten(store, props[0].Value.bin), 0);
}

// Two record keys with the same CRC-32: each finds its own record.
TEST(MessageDatabaseFileTest, KeysOfEqualCrcAreToldApart) {
  // "plumless" and "buckeroo" share a CRC-32 (0x4DDB0C25).
  const BYTE a[] = {'p', 'l', 'u', 'm', 'l', 'e', 's', 's'};
  const BYTE b[] = {'b', 'u', 'c', 'k', 'e', 'r', 'o', 'o'};
  ASSERT_EQ(patch_crc32(0, a, 8), patch_crc32(0, b, 8));
  TextTempFolder folder("custrel_mapidb");
  const std::string previous = folder.File("p.db"), fresh = folder.File("n.db");
  CDynamicMemoryBlock store;
  store.Append("S", 1);
  const std::vector<BYTE> keyA(a, a + 8), keyB(b, b + 8);
  {
    CMAPIMessageDatabase database(0, nullptr, Wide(fresh));
    CMessageProps pa(keyA, 1, 0), pb(keyB, 2, 0);
    for (auto *p : {&pa, &pb}) {
      ASSERT_EQ(database.CheckMessage(store, p->m_Props, 0), 1);
      ASSERT_EQ(database.MessageWritten(store, p->m_Props[0].Value.bin), 1);
    }
    ASSERT_EQ(database.Close(), 1);
    std::rename(fresh.c_str(), previous.c_str());
  }
  // The second key changed, the first did not: only the second is saved, nothing deleted.
  CMAPIMessageDatabase database(1, Wide(previous), Wide(fresh));
  CMessageProps pb(keyB, 3, 0), pa(keyA, 1, 0);
  EXPECT_EQ(database.CheckMessage(store, pb.m_Props, 0), 1);
  EXPECT_EQ(database.CheckMessage(store, pa.m_Props, 0), 0);
  std::vector<std::string> deleted;
  EXPECT_EQ(database.FindStore(
                store,
                [](const BYTE *key, ULONG size, void *context) {
                  static_cast<std::vector<std::string> *>(context)->emplace_back(
                      reinterpret_cast<const char *>(key), size);
                },
                &deleted),
            1);
  EXPECT_TRUE(deleted.empty());
}

// A previous file cut short or damaged: the store's messages count as new, no deletion is
// reported, and the good records of a file are not read past its end.
TEST(MessageDatabaseFileTest, DamagedPreviousFilesCountAsEmpty) {
  TextTempFolder folder("custrel_mapidb");
  const std::string previous = folder.File("p.db"), fresh = folder.File("n.db");
  CDynamicMemoryBlock store;
  store.Append("S", 1);
  CMessageProps message({7}, 0, 0);
  SPropValue *props = message.m_Props;
  {
    CMAPIMessageDatabase database(0, nullptr, Wide(previous));
    database.CheckMessage(store, props, 0);
    database.MessageWritten(store, props[0].Value.bin);
    ASSERT_EQ(database.Close(), 1);
    std::rename(previous.c_str(), (previous + ".good").c_str());
  }
  const std::string good = ReadBytes(previous + ".good");
  ASSERT_EQ(good.size(), 4u + 5 + 1 + 5 + 1 + 16);
  std::string longKey = good;
  custrel::Put32(reinterpret_cast<BYTE *>(longKey.data()) + 10 + 1,
                 CMAPIMessageDatabase::MAX_KEY + 1);
  std::string badKind = good;
  badKind[10] = 3;
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"cut in the attributes", good.substr(0, good.size() - 3)},
      {"cut in a header", good.substr(0, 12)},
      {"a key longer than 10,240 bytes", longKey},
      {"a record of kind 3", badKind},
  };
  for (const auto &[what, bytes] : cases) {
    ASSERT_TRUE(WriteBytes(previous, bytes));
    CMAPIMessageDatabase database(1, Wide(previous), Wide(fresh));
    EXPECT_TRUE(database.IsOK()) << what;
    EXPECT_EQ(database.CheckMessage(store, props, 0), 1) << what;
    int reported = 0;
    EXPECT_EQ(database.FindStore(
                  store, [](const BYTE *, ULONG, void *c) { ++*static_cast<int *>(c); }, &reported),
              1)
        << what;
    EXPECT_EQ(reported, 0) << what;
  }
  // Without the magic number the file is not used at all.
  ASSERT_TRUE(WriteBytes(previous, "XXXX" + good.substr(4)));
  CMAPIMessageDatabase database(1, Wide(previous), Wide(fresh));
  EXPECT_FALSE(database.IsOK());
}

// The longest key a reader accepts is found again by the next run.
TEST(MessageDatabaseFileTest, AKeyOfTheLongestLengthIsReadBack) {
  TextTempFolder folder("custrel_mapidb");
  const std::string previous = folder.File("p.db"), fresh = folder.File("n.db");
  CDynamicMemoryBlock store;
  store.Append("S", 1);
  CMessageProps longest(std::vector<BYTE>(CMAPIMessageDatabase::MAX_KEY, 0x5A), 10, 20);
  {
    CMAPIMessageDatabase database(0, nullptr, Wide(previous));
    ASSERT_EQ(database.CheckMessage(store, longest.m_Props, 0), 1);
    ASSERT_EQ(database.MessageWritten(store, longest.m_Props[0].Value.bin), 1);
    ASSERT_EQ(database.Close(), 1);
    ASSERT_EQ(std::rename(previous.c_str(), (previous + ".keep").c_str()), 0);
  }
  ASSERT_EQ(std::rename((previous + ".keep").c_str(), previous.c_str()), 0);
  CMAPIMessageDatabase database(1, Wide(previous), Wide(fresh));
  ASSERT_TRUE(database.IsOK());
  EXPECT_EQ(database.CheckMessage(store, longest.m_Props, 0), 0);
}

// Writing stops at 8 KB, as on a full disk: the new file is cut short and Close says so, so that
// the owner keeps the previous file.
CUSTREL_TEST_HELPER(message_database_over_full_disk) {
  if (argc < 1) return 2;
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{8192, 8192};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  CDynamicMemoryBlock store;
  store.Append("S", 1);
  CMAPIMessageDatabase database(0, nullptr, Wide(argv[0]));
  for (int i = 0; i < 300; ++i) {
    CMessageProps message(std::vector<BYTE>(100, static_cast<BYTE>(i)), static_cast<ULONG>(i), 1);
    message.m_Key[0] = static_cast<BYTE>(i >> 8);
    if (database.CheckMessage(store, message.m_Props, 0) != 1) return 4;
    if (database.MessageWritten(store, message.m_Props[0].Value.bin) != 1) return 5;
  }
  if (database.Close() != 0) return 6;
  return database.HasFailed() ? 0 : 7;
}

TEST(MessageDatabaseFileTest, ANewFileCutShortIsNoSuccess) {
  TextTempFolder folder("custrel_mapidb");
  EXPECT_EQ(custrel_test::RunHelper("message_database_over_full_disk", {folder.File("n.db")}), 0);
}

}  // namespace
