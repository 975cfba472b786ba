// The walk of a mailbox and its message files. msgconvert (Email::Outlook::Message) turns each
// message file into a mail that python's email parser reads: subject, body, sender, recipients
// and attachments (an embedded message too) equal the fixture's. python3-olefile shows the
// streams and the class of mail messages. The folders come with their permission lists; the
// report kinds and the storage failures end or skip as they should.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/compoundfile.h"
#include "archive/structuredstorage.h"
#include "connectors/exchangedump.h"
#include "connectors/mailbox/mapihelpers.h"
#include "connectors/mailbox/messagefile.h"
#include "connectors/mailbox/permissionlist.h"
#include "foundation/platform/mapi.h"
#include "tests/connectors/mailbox/mailbox_storage.h"
#include "tests/connectors/mailbox/mapi_fixture.h"

namespace {

namespace pf = custrel::platform;
using custrel_test::MapiFixtureTest;
using custrel_test::RunCommand;
using custrel_test::TestCallback;
using custrel_test::TestDump;
using custrel_test::TestMailboxStorage;
using custrel_test::WriteBytes;

// The fixture's mailbox line and the call of OpenMailboxStore in SetUp both take the name from
// here, so the store that is asked for is the one that was declared.
const char kDn[] = "/o=Org/ou=Site/cn=Recipients/cn=ann";

// "attachment data\n" and a few bytes beyond ASCII.
const char kAttachmentHex[] = "6174746163686D656E7420646174610A00FF10";

// The tests count on this tree: four folders and four messages, two of them in the Inbox. The
// message in Projects has neither record key, size nor time, so it goes past the check and
// m_Checked ends at 3. Property tags are in hex, with the type in the last four digits: 001F is
// UTF-16 text, 0003 a long, 0040 a time, 0102 bytes. A message, folder or attachment added here
// changes the counts and indexes that the tests expect.
const std::string kMailbox =
    std::string(
        "profile\tBackup\n"
        "homemta\t/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1/cn=Microsoft MTA\n"
        "mailbox\tAnn\t") +
    kDn +
    "\t5101\n"
    "folder\t\\Top of Information Store\n"
    "acl\tDefault\t0\t0\n"
    "acl\tAnonymous\t0\t-1\n"
    "acl\tBob Builder\t1147\t17\t0000000002\n"
    "acl\tEve\t1\t18\n"
    "folder\t\\Top of Information Store\\Inbox\n"
    "noacl\n"
    "message\t0A0B\n"
    "prop\t0037001F\tQuarterly report \xE2\x82\xAC\n"
    "prop\t1000001F\tThe figures are in.%nSecond line.\n"
    "prop\t001A001F\tIPM.Note\n"
    "prop\t0C1A001F\tAnn Example\n"
    "prop\t0C1F001F\tann@example.com\n"
    "prop\t0C1E001F\tSMTP\n"
    "prop\t0E080003\t1234\n"
    "prop\t30080040\t133000000000000000\n"
    "prop\t00390040\t133000000000000000\n"
    "recipient\n"
    "prop\t3001001F\tBob Builder\n"
    "prop\t3003001F\tbob@example.com\n"
    "prop\t3002001F\tSMTP\n"
    "prop\t39FE001F\tbob@example.com\n"
    "prop\t0C150003\t1\n"
    "recipient\n"
    "prop\t3001001F\tCarol\n"
    "prop\t3003001F\tcarol@example.com\n"
    "prop\t3002001F\tSMTP\n"
    "prop\t0C150003\t2\n"
    "attachment\n"
    "prop\t3707001F\tnotes.txt\n"
    "prop\t3704001F\tnotes.txt\n"
    "prop\t370E001F\tapplication/octet-stream\n"
    "prop\t37010102\t" +
    kAttachmentHex +
    "\n"
    "attachment\n"
    "prop\t3707001F\tforwarded.msg\n"
    "embedded\n"
    "prop\t0037001F\tInner note\n"
    "prop\t1000001F\tinner body\n"
    "end\n"
    "message\t0C0D\n"
    "prop\t0037001F\tSecond\n"
    "prop\t0E080003\t10\n"
    "prop\t30080040\t133000000000000001\n"
    "folder\t\\Top of Information Store\\Inbox\\Projects\n"
    "message\n"
    "prop\t0037001F\tNo attributes\n"
    "folder\t\\Notes\n"
    "message\t0E0F\n"
    "prop\t0037001F\tIn notes\n"
    "prop\t0E080003\t5\n"
    "prop\t30080040\t133000000000000002\n";

// The mail that msgconvert makes of a message file, as python's email parser reads it.
const char kReadMail[] = R"(import sys, json, email, email.policy
msg = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
out = {"subject": str(msg["subject"] or ""), "from": str(msg["from"] or ""),
       "to": str(msg["to"] or ""), "cc": str(msg["cc"] or ""), "parts": []}
def visit(part):
    if part.get_content_type() == "message/rfc822":
        inner = part.get_payload()[0]
        out["parts"].append(["message", str(inner["subject"] or "")])
    elif part.is_multipart():
        for sub in part.get_payload():
            visit(sub)
    elif part.get_filename() is None and part.get_content_type() == "text/plain":
        out["parts"].append(["body", part.get_content().strip()])
    else:
        out["parts"].append(["file", part.get_filename() or "", (part.get_payload(decode=True) or b"").hex()])
visit(msg)
print(json.dumps(out, ensure_ascii=True, sort_keys=True))
)";

// The class id of the root comes first, then one path per line with its parts joined by slashes,
// so that a test can look for a path together with its line end.
const char kListStreams[] = R"(import sys, olefile
ole = olefile.OleFileIO(sys.argv[1])
print(ole.root.clsid)
for entry in sorted(ole.listdir(streams=True, storages=True)):
    print("/".join(entry))
)";

class FolderWalkTest : public MapiFixtureTest {
 protected:
  // The fixture has to be loaded before the logon, and the mailbox is opened through the server
  // store. A failed assertion here skips the test body, but TearDown still runs and finds the
  // pointers not yet reached at null.
  void SetUp() override {
    MapiFixtureTest::SetUp();
    Load(kMailbox);
    m_Session = LogOn();
    ASSERT_NE(m_Session, nullptr);
    m_Server = ServerStore(m_Session);
    ASSERT_EQ(OpenMailboxStore(m_Session, m_Server, "/o=Org/cn=SRV1", kDn, &m_Store), S_OK);
  }
  // The stores go before the session they were opened through, and the fixture itself goes last.
  // The session is null when the logon failed, hence the test before closing it.
  void TearDown() override {
    pf::UlRelease(m_Store);
    pf::UlRelease(m_Server);
    if (m_Session != nullptr) CExchangeDumpAPI::CloseMAPISessionProfile(m_Session);
    MapiFixtureTest::TearDown();
  }

  // Runs one walk over the whole of m_Store and returns its result, 0 when it came to its end. The
  // dump lives only as long as this call, so its log is copied out for the tests that ask for it.
  long Walk(TestMailboxStorage &storage, TestCallback &callback,
            std::vector<std::string> *log = nullptr) {
    TestDump dump(m_Session, &callback);
    const long result = dump.DumpMAPIFolder(m_Store, nullptr, 0, &storage);
    if (log != nullptr) *log = dump.m_Log;
    return result;
  }

  // Returns the one JSON line that the script prints, with its newline. The keys are sorted and
  // characters beyond ASCII are escaped, so a test can compare the whole text. The checks are
  // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  std::string Mail(const std::string &file) {
    WriteBytes(m_Folder.File("read_mail.py"), kReadMail);
    const std::string eml = file + ".eml";
    int rc = -1;
    RunCommand("msgconvert --outfile '" + eml + "' '" + file + "' 2>/dev/null", &rc);
    EXPECT_EQ(rc, 0);
    const std::string out =
        RunCommand("/usr/bin/python3 '" + m_Folder.File("read_mail.py") + "' '" + eml + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }

  IMAPISession *m_Session = nullptr;
  IMsgStore *m_Server = nullptr;
  IMsgStore *m_Store = nullptr;
};

TEST_F(FolderWalkTest, WalksFoldersDepthFirstWithTheirMessages) {
  // Without a message database the storage answers every check from the time limit alone, so here
  // each message is saved.
  TestMailboxStorage storage(m_Folder, nullptr);
  TestCallback callback;
  ASSERT_EQ(Walk(storage, callback), 0);
  EXPECT_TRUE(callback.m_Reports.empty());
  // The root is never written; every other folder in depth-first order.
  std::vector<std::string> paths;
  for (const auto &folder : storage.m_Folders) paths.push_back(folder.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "\\Top of Information Store", "\\Top of Information Store\\Inbox",
                       "\\Top of Information Store\\Inbox\\Projects", "\\Notes"}));
  std::vector<std::string> subjects;
  // The fixture writes the key as 0A0B and the storage keeps it in lower case, which gives "0a0b";
  // a message without a key ends in a bare bar. The order also shows that the messages of a folder
  // come before those of its subfolders: both of the Inbox precede the one in Projects.
  for (const auto &message : storage.m_Messages)
    subjects.push_back(message.subject + "|" + message.recordKey);
  EXPECT_EQ(subjects, (std::vector<std::string>{"Quarterly report \xE2\x82\xAC|0a0b", "Second|0c0d",
                                                "No attributes|", "In notes|0e0f"}));
  // The message without its three attributes is saved without the check.
  EXPECT_EQ(storage.m_Checked, 3);
}

TEST_F(FolderWalkTest, MessageFilesReadAsTheFixturesMail) {
  TestMailboxStorage storage(m_Folder, nullptr);
  TestCallback callback;
  ASSERT_EQ(Walk(storage, callback), 0);
  // A fatal check, since the messages are indexed below and a shorter list would be read past its
  // end.
  ASSERT_GE(storage.m_Messages.size(), 2u);
  const std::string mail = Mail(storage.m_Messages[0].file);
  EXPECT_EQ(mail,
            std::string("{\"cc\": \"Carol <carol@example.com>\", \"from\": \"Ann Example "
                        "<ann@example.com>\", \"parts\": [[\"body\", \"The figures are in.\\n"
                        "Second line.\"], [\"file\", \"notes.txt\", \"") +
                "6174746163686d656e7420646174610a00ff10" +
                "\"], [\"message\", \"Inner note\"]], \"subject\": \"Quarterly report \\u20ac\", "
                "\"to\": \"Bob Builder <bob@example.com>\"}\n");
  EXPECT_NE(Mail(storage.m_Messages[1].file).find("\"subject\": \"Second\""), std::string::npos);
}

TEST_F(FolderWalkTest, MessageFileHasTheMailMessageLayout) {
  TestMailboxStorage storage(m_Folder, nullptr);
  TestCallback callback;
  ASSERT_EQ(Walk(storage, callback), 0);
  WriteBytes(m_Folder.File("list.py"), kListStreams);
  int rc = -1;
  const std::string out = RunCommand(
      "/usr/bin/python3 '" + m_Folder.File("list.py") + "' '" + storage.m_Messages[0].file + "'",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  // The newline ties each match to the end of a path. Some entries have no line of their own in
  // the fixture: 0E04001F, the display text of the To recipients, is made from the recipient rows,
  // and the storage of named properties is there although the fixture sets none. Recipients and
  // attachments are numbered from 0 in the order of the fixture, so attachment 1 is the embedded
  // message, whose subject lies inside the storage 3701000D.
  for (const char *line :
       {"00020D0B-0000-0000-C000-000000000046\n", "__properties_version1.0\n",
        "__substg1.0_0037001F\n", "__substg1.0_1000001F\n", "__substg1.0_0E04001F\n",
        "__nameid_version1.0/__substg1.0_00020102\n",
        "__recip_version1.0_#00000000/__substg1.0_3001001F\n",
        "__recip_version1.0_#00000001/__properties_version1.0\n",
        "__attach_version1.0_#00000000/__substg1.0_37010102\n",
        "__attach_version1.0_#00000001/__substg1.0_3701000D/__substg1.0_0037001F\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  // Read back through the message-on-storage reader: the same properties.
  IStorage *file = nullptr;
  // 65001 is the code page of UTF-8, in which the test holds its paths.
  const KString path(CImmutableUNICODEString(storage.m_Messages[0].file.c_str(), 65001));
  ASSERT_EQ(custrel::ole::StgOpenStorage(path, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr,
                                         0, &file),
            S_OK);
  custrel::mailbox::IMsgSess *session = nullptr;
  ASSERT_EQ(custrel::mailbox::OpenIMsgSession(pf::MAPIGetDefaultMalloc(), 0, &session), S_OK);
  IMessage *message = nullptr;
  // The MAPI allocation functions are handed over so that the values read from the message below
  // can be given back with MAPIFreeBuffer.
  ASSERT_EQ(custrel::mailbox::OpenIMsgOnIStg(session, pf::MAPIAllocateBuffer, pf::MAPIAllocateMore,
                                             pf::MAPIFreeBuffer, pf::MAPIGetDefaultMalloc(),
                                             nullptr, file, nullptr, 0, 0, &message),
            S_OK);
  SPropValue *value = nullptr;
  ASSERT_EQ(pf::HrGetOneProp(message, PR_MESSAGE_SIZE, &value), S_OK);
  EXPECT_EQ(value->Value.ul, 1234u);
  pf::MAPIFreeBuffer(value);
  // The fixture gives no such property. The text holds Bob alone because Carol is a Cc recipient.
  ASSERT_EQ(pf::HrGetOneProp(message, PR_DISPLAY_TO_W, &value), S_OK);
  EXPECT_EQ(custrel_test::Utf8(value->Value.lpszW), "Bob Builder");
  pf::MAPIFreeBuffer(value);
  IMAPITable *attachments = nullptr;
  ASSERT_EQ(message->GetAttachmentTable(0, &attachments), S_OK);
  // The result of GetRowCount is not looked at; if it fails, the count stays 0 and the comparison
  // with 2 fails.
  ULONG count = 0;
  attachments->GetRowCount(0, &count);
  EXPECT_EQ(count, 2u);
  // Released from the inside out: the table and the message first, then the session the message
  // was opened in, and last the storage it reads from.
  attachments->Release();
  message->Release();
  custrel::mailbox::CloseIMsgSession(session);
  file->Release();
}

// Reads a message file from its bytes through the message-on-storage reader, with its
// properties, recipients and attachments; the first failure.
HRESULT ReadMessageFile(const std::string &bytes) {
  ILockBytes *array = nullptr;
  // With no memory handle given and TRUE for the second argument, the object allocates its own
  // global memory and frees it on its last release.
  HRESULT result = custrel::ole::CreateILockBytesOnHGlobal(nullptr, TRUE, &array);
  if (FAILED(result)) return result;
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  ULONG written = 0;
  result = array->WriteAt(at, bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  IStorage *file = nullptr;
  // Each step from here on runs only if those before it succeeded, and pointers not reached stay
  // null. A failure thus falls through to the one cleanup at the end and its code is returned.
  if (SUCCEEDED(result))
    result = custrel::ole::StgOpenStorageOnILockBytes(
        array, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &file);
  custrel::mailbox::IMsgSess *session = nullptr;
  if (SUCCEEDED(result))
    result = custrel::mailbox::OpenIMsgSession(pf::MAPIGetDefaultMalloc(), 0, &session);
  IMessage *message = nullptr;
  if (SUCCEEDED(result))
    result = custrel::mailbox::OpenIMsgOnIStg(session, pf::MAPIAllocateBuffer, pf::MAPIAllocateMore,
                                              pf::MAPIFreeBuffer, pf::MAPIGetDefaultMalloc(),
                                              nullptr, file, nullptr, 0, 0, &message);
  // These reads make the reader go through the contents. Their results do not enter the returned
  // value, which stays that of opening the message.
  if (SUCCEEDED(result)) {
    ULONG count = 0;
    SPropValue *values = nullptr;
    // A null tag list asks for every property the message has.
    message->GetProps(nullptr, MAPI_UNICODE, &count, &values);
    pf::MAPIFreeBuffer(values);
    // The first round reads the recipients, the second the attachments. A table that cannot be
    // opened does not keep the other from being read.
    for (int which = 0; which < 2; ++which) {
      IMAPITable *table = nullptr;
      if (FAILED(which == 0 ? message->GetRecipientTable(MAPI_UNICODE, &table)
                            : message->GetAttachmentTable(MAPI_UNICODE, &table)))
        continue;
      SRowSet *rows = nullptr;
      if (SUCCEEDED(pf::HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows)))
        pf::FreeProws(rows);
      table->Release();
    }
  }
  // The reverse of the order of opening: the message reads from the storage, and the storage from
  // the byte array.
  pf::UlRelease(message);
  if (session != nullptr) custrel::mailbox::CloseIMsgSession(session);
  pf::UlRelease(file);
  pf::UlRelease(array);
  return result;
}

// Damaged message files are errors of the reader, never a read outside what they hold.
TEST_F(FolderWalkTest, DamagedMessageFilesAreErrors) {
  TestMailboxStorage storage(m_Folder, nullptr);
  TestCallback callback;
  ASSERT_EQ(Walk(storage, callback), 0);
  const std::string good = custrel_test::ReadBytes(storage.m_Messages[0].file);
  // The undamaged bytes must read well first, or the errors expected below would say nothing about
  // the damage.
  ASSERT_EQ(ReadMessageFile(good), S_OK);
  // The property list cut into its header, and a string that the list names taken away.
  auto edited = [&](auto edit) {
    // Each edit starts from a fresh copy of the good file, so the damages do not add up. Saving
    // writes a well-formed compound file again, which leaves the error to be found in the
    // message's own streams and not in the container.
    CCompoundFile file;
    EXPECT_TRUE(file.Load(reinterpret_cast<const uint8_t *>(good.data()), good.size()));
    edit(file.Root());
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(file.Save(bytes));
    return std::string(bytes.begin(), bytes.end());
  };
  // Eight bytes are less than the 32-byte header that the property list of a top-level message
  // begins with.
  EXPECT_EQ(ReadMessageFile(edited([](CCompoundFile::Entry &root) {
              root.Find(u"__properties_version1.0")->data.resize(8);
            })),
            MAPI_E_CORRUPT_DATA);
  // The list still has its entry for the subject, but the stream with the text is gone.
  EXPECT_EQ(ReadMessageFile(edited([](CCompoundFile::Entry &root) {
              EXPECT_TRUE(root.Remove(u"__substg1.0_0037001F"));
            })),
            MAPI_E_CORRUPT_DATA);
  // Any failure will do here, since the place of the cut decides which step of the reading notices
  // it.
  EXPECT_NE(ReadMessageFile(good.substr(0, good.size() / 2)), S_OK);
  // Bytes changed anywhere: whatever the reader answers, it stays inside the file.
  std::mt19937 random(51);
  // The generator has a fixed seed and a sequence set by the C++ standard, so a round that fails
  // can be repeated with the same bytes.
  for (int round = 0; round < 200; ++round) {
    std::string bytes = good;
    // Between 1 and 8 bytes: a draw of 13 gives 13 % 8 = 5 and so 6 changes. Two of them may hit
    // the same place.
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < changes; ++i)
      bytes[random() % bytes.size()] = static_cast<char>(random() & 0xFF);
    // The result is dropped on purpose: a change in a text or in an unused byte can leave a file
    // that still reads well. A round fails by a crash or by what a memory checker reports.
    ReadMessageFile(bytes);
  }
}

TEST_F(FolderWalkTest, FoldersCarryTheirPermissionLists) {
  TestMailboxStorage storage(m_Folder, nullptr);
  TestCallback callback;
  ASSERT_EQ(Walk(storage, callback), 0);
  // The order is that of the walk, so index 0 is the top folder with its four acl lines and index
  // 1 the Inbox, marked noacl.
  ASSERT_EQ(storage.m_Folders.size(), 4u);
  // A folder without a permission table: the count 0 alone.
  EXPECT_EQ(storage.m_Folders[1].permissions, std::string(4, '\0'));
  const std::string &list = storage.m_Folders[0].permissions;
  std::vector<CPermissionEntry> entries;
  std::string reason;
  ASSERT_TRUE(ParsePermissionList(reinterpret_cast<const BYTE *>(list.data()), list.size(), entries,
                                  &reason))
      << reason;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(custrel_test::Utf8(entries[2].name), "Bob Builder");
  EXPECT_EQ(entries[2].rights, 1147u);
  EXPECT_EQ(custrel_test::HexBytes(entries[2].entryId.data(), entries[2].entryId.size()),
            "0000000002");
  // Eve's acl line ends after its third value, without the id that Bob's has.
  EXPECT_TRUE(entries[3].entryId.empty());
  // The entries in the published layout: "Eve", 3 characters, is stored with L = 8.
  const size_t eve = 4 + (8 + 16) + (8 + 20) + (8 + 24);
  // Eve's part starts at byte 4 + 24 + 28 + 32 = 88, after the count and the parts of Default,
  // Anonymous and Bob Builder. Each has 8 bytes before a UTF-16 name with its closing zero:
  // Anonymous takes (9 + 1) * 2 = 20 bytes. For Eve that is (3 + 1) * 2 = 8, the second number in
  // the expected bytes.
  EXPECT_EQ(custrel_test::HexBytes(list.data() + eve, 16), "01000000080000004500760065000000");
}

TEST_F(FolderWalkTest, ReportKindsSkipOrEndTheWalk) {
  struct Case {
    // Added to the end of kMailbox, so that one call fails for one folder or message.
    const char *fixture;
    // What the callback answers to a report: 1 to go on, 0 to end the walk where the kind of
    // report allows it.
    int answer;
    long result;
    std::vector<std::string> reports;
    size_t messages;
  };
  // The message counts follow from the four in the fixture. Without the contents of the Inbox two
  // are left, those of Projects and Notes; without its hierarchy only the one in Projects is lost.
  // When the walk ends at the Inbox nothing has been saved, because no folder before it holds a
  // message.
  const std::vector<Case> cases = {
      // A contents table that cannot be read: skipped (its subfolders still walked) or the end.
      {"fail\tIMAPIFolder::GetContentsTable\t\\Top of Information Store\\Inbox\t80004005\n",
       1,
       0,
       {"3 80004005 \\Top of Information Store\\Inbox"},
       2},
      {"fail\tIMAPIFolder::GetContentsTable\t\\Top of Information Store\\Inbox\t80004005\n",
       0,
       static_cast<long>(E_FAIL),
       {"3 80004005 \\Top of Information Store\\Inbox"},
       0},
      // A hierarchy table that cannot be read.
      {"fail\tIMAPIFolder::GetHierarchyTable\t\\Top of Information Store\\Inbox\t80040102\n",
       1,
       0,
       {"4 80040102 \\Top of Information Store\\Inbox"},
       3},
      // A folder that vanished after its parent's hierarchy was read: kind 2 with 3.
      {"fail\tHierarchy::ListOnce\t\\Notes\t1\t1\n", 1, 0, {"2 00000003 \\Notes"}, 3},
      {"fail\tHierarchy::ListOnce\t\\Notes\t1\t1\n", 0, 3, {"2 00000003 \\Notes"}, 3},
      // A message that cannot be opened is reported and skipped, whatever the answer.
      {"fail\tIMAPIFolder::OpenEntry\tSecond\t8004010F\n",
       0,
       0,
       {"5 8004010F \\Top of Information Store\\Inbox\\Second"},
       3},
  };
  for (const Case &c : cases) {
    Load(kMailbox + c.fixture);
    IMsgStore *store = nullptr;
    ASSERT_EQ(OpenMailboxStore(m_Session, m_Server, "/o=Org/cn=SRV1", kDn, &store), S_OK);
    // Walk reads m_Store, so the new store takes its place and the old one, now in the local
    // variable, is released. TearDown then releases the store of the last case.
    std::swap(store, m_Store);
    pf::UlRelease(store);
    TestMailboxStorage storage(m_Folder, nullptr);
    TestCallback callback;
    callback.m_Answer = c.answer;
    EXPECT_EQ(Walk(storage, callback), c.result) << c.fixture;
    EXPECT_EQ(callback.m_Reports, c.reports) << c.fixture;
    EXPECT_EQ(storage.m_Messages.size(), c.messages) << c.fixture;
  }
}

TEST_F(FolderWalkTest, AfterTheTimeLimitMessagesAreCheckedButNotSaved) {
  TestMailboxStorage storage(m_Folder, nullptr);
  TestCallback callback;
  // The storage answers 0 to each check once the limit is reached. The message without attributes
  // is not saved either, although it never comes to the check: three checks, four messages, none
  // kept.
  callback.m_TimeUp = 1;
  ASSERT_EQ(Walk(storage, callback), 0);
  EXPECT_TRUE(storage.m_Messages.empty());
  EXPECT_EQ(storage.m_Checked, 3);
  EXPECT_EQ(storage.m_Folders.size(), 4u);
}

TEST_F(FolderWalkTest, StorageFailuresEndTheWalkWith29) {
  {
    TestMailboxStorage storage(m_Folder, nullptr);
    // The very first folder cannot be written, so the log has one line and names the top folder.
    storage.m_FailFolders = true;
    TestCallback callback;
    std::vector<std::string> log;
    EXPECT_EQ(Walk(storage, callback, &log), EXCHANGE_WRITE_FAULT);
    EXPECT_EQ(log,
              (std::vector<std::string>{"29 CallbackInfo->SaveFolder \\Top of Information Store"}));
  }
  {
    TestMailboxStorage storage(m_Folder, nullptr);
    storage.m_FailMessages = true;
    TestCallback callback;
    std::vector<std::string> log;
    EXPECT_EQ(Walk(storage, callback, &log), EXCHANGE_WRITE_FAULT);
    ASSERT_EQ(log.size(), 1u);
    // rfind from position 0 finds the text only at the start of the line. It is the first message
    // of the walk, and the rest of its line is left open.
    EXPECT_EQ(log[0].rfind("29 \\Top of Information Store\\Inbox\\Quarterly", 0), 0u) << log[0];
  }
}

}  // namespace
