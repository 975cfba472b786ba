// Mailbox sets end to end on the fixture provider: runs of a backup into the disk destination
// (six mailboxes and the public folders on four threads), a differential run after new, changed
// and deleted messages, a run of a restore whose host reads the restored archives and imports
// them into another mailbox. The imported folder trees, permission lists and messages (each
// message file turned into a mail by msgconvert) equal the source's. A mailbox that cannot be
// dumped fails the session by name and keeps the previous message database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "connectors/exchangeimport.h"
#include "connectors/exchangelog.h"
#include "connectors/mailbox/mapihelpers.h"
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/configuration.h"
#include "engine/dirinfo.h"
#include "engine/itemarchive.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/coding.h"
#include "foundation/platform/process.h"
#include "support/drive_path.h"
#include "support/folder_storage.h"
#include "support/host_texts.h"
#include "support/session_log.h"
#include "tests/connectors/mailbox/mailbox_storage.h"
#include "tests/connectors/mailbox/mapi_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::DefaultDrivePath;
using custrel_test::DefaultHostPath;
using custrel_test::MapiFixtureTest;
using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::TestCallback;
using custrel_test::TestDump;
using custrel_test::TestMailboxStorage;
using custrel_test::Utf8;
using custrel_test::WriteBytes;

const char kTarget[] = "/o=Org/ou=Site/cn=Recipients/cn=target";

// A mailbox of the source: two folders with permission lists, messages with record keys.
std::string SourceMailbox(const std::string &name, const std::string &dn, int n) {
  const std::string k = std::to_string(10 + n);
  return "mailbox\t" + name + "\t" + dn + "\t5" + k +
         "0\n"
         "folder\t\\Top of Information Store\n"
         "acl\tDefault\t1\t0\n"
         "acl\tAnonymous\t0\t-1\n"
         "acl\tBob Builder\t1147\t17\t00000000B0\n"
         "folder\t\\Top of Information Store\\Inbox\n"
         "acl\tDefault\t0\t0\n"
         "acl\tAnonymous\t0\t-1\n"
         "message\tA" +
         k +
         "1\n"
         "prop\t0037001F\tReport of " +
         name +
         "\n"
         "prop\t1000001F\tThe figures of " +
         name +
         ".\n"
         "prop\t001A001F\tIPM.Note\n"
         "prop\t0C1A001F\tAnn Example\n"
         "prop\t0C1F001F\tann@example.com\n"
         "prop\t0C1E001F\tSMTP\n"
         "prop\t0E080003\t100\n"
         "prop\t30080040\t133000000000000000\n"
         "recipient\n"
         "prop\t3001001F\tBob Builder\n"
         "prop\t3003001F\tbob@example.com\n"
         "prop\t3002001F\tSMTP\n"
         "prop\t0C150003\t1\n"
         "attachment\n"
         "prop\t3707001F\tnotes.txt\n"
         "prop\t3704001F\tnotes.txt\n"
         "prop\t37010102\t6E6F7465730A\n"
         "message\tA" +
         k +
         "2\n"
         "prop\t0037001F\tOld of " +
         name +
         "\n"
         "prop\t1000001F\tTo be deleted.\n"
         "prop\t0E080003\t50\n"
         "prop\t30080040\t133000000000000001\n"
         "message\tA" +
         k +
         "3\n"
         "prop\t0037001F\tChanging of " +
         name +
         "\n"
         "prop\t1000001F\tFirst version.\n"
         "prop\t0E080003\t60\n"
         "prop\t30080040\t133000000000000002\n";
}

// The source server: six mailboxes (fewer when asked), the public folders and the target.
std::string ServerFixture(int mailboxes = 6) {
  std::string text =
      "profile\tBackup\n"
      "homemta\t/o=Org/ou=Site/cn=Configuration/cn=Servers/cn=SRV1/cn=Microsoft MTA\n"
      "gal\tBob Builder\t00000000B0\n";
  const char *names[] = {"Ann", "Bert", "Cleo", "Dirk", "Erin", "a\\..\\b"};
  for (int i = 0; i < mailboxes; ++i)
    text += SourceMailbox(names[i], "/o=Org/ou=Site/cn=Recipients/cn=m" + std::to_string(i), i);
  text += SourceMailbox("Public", "", 7);
  text += std::string("mailbox\tTarget\t") + kTarget + "\t5FF0\n";
  return text;
}

// The mail that msgconvert makes of a message file, as python's email parser reads it.
const char kReadMail[] = R"(import sys, json, email, email.policy
msg = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
out = {"subject": str(msg["subject"] or ""), "from": str(msg["from"] or ""),
       "to": str(msg["to"] or ""), "parts": []}
for part in msg.walk():
    if part.is_multipart():
        continue
    name = part.get_filename()
    out["parts"].append([name or "", (part.get_payload(decode=True) or b"").strip().hex()])
print(json.dumps(out, ensure_ascii=True, sort_keys=True))
)";

// One record of an item archive's stream.
struct CRecord {
  uint32_t tag;
  std::string payload;
};

std::vector<CRecord> Records(const std::string &stream) {
  std::vector<CRecord> records;
  size_t at = 0;
  while (at + 12 <= stream.size()) {
    const auto *p = reinterpret_cast<const BYTE *>(stream.data() + at);
    const uint32_t tag = custrel::Get32(p);
    const uint64_t length = custrel::Get64(p + 4);
    at += 12;
    if (length > stream.size() - at) {
      ADD_FAILURE() << "a record is cut short";
      break;
    }
    records.push_back(CRecord{tag, stream.substr(at, static_cast<size_t>(length))});
    at += static_cast<size_t>(length);
  }
  EXPECT_EQ(at, stream.size());
  return records;
}

KString Text16(const std::string &utf16) {
  return KString(
      custrel::Utf16FromLE(reinterpret_cast<const BYTE *>(utf16.data()), utf16.size() / 2).c_str());
}

// The host of the runs: it answers 1, keeps the restore folder's name, and imports the archives
// that a restore hands it into the target mailbox, as a host reads them: every session's records
// in order, a later message of a record key in place of an earlier one, a deletion record
// removing it.
class MailboxHost : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    if (code == PM_RESTORED_ARCHIVES) {
      const auto &files = *reinterpret_cast<const KStringArray *>(parameter);
      for (int i = 0; i < files.GetSize(); ++i) Import(Utf8(files[i]));
    }
    if (code == PM_RESTORE_FOLDER) return m_FolderAnswer;
    return 1;
  }
  void Import(const std::string &windowsPath) {
    const std::string stream =
        ReadBytes(DefaultHostPath(KString(CImmutableUNICODEString(windowsPath.c_str(), 65001))));
    ++m_Archives;
    std::vector<std::pair<KString, std::string>> folders;  // path, permission list
    struct CSaved {
      KString folder, subject;
      std::string data;
    };
    std::map<std::string, CSaved> messages;
    std::vector<std::string> order;
    KString folder, item;
    std::string key;
    for (const CRecord &record : Records(stream)) {
      switch (record.tag) {
        case ITEM_TAG_FOLDER:
          folder = Text16(record.payload);
          if (std::none_of(folders.begin(), folders.end(),
                           [&](const auto &f) { return f.first == folder; }))
            folders.emplace_back(folder, "");
          break;
        case ITEM_TAG_PROPERTIES:
          for (auto &f : folders)
            if (f.first == folder) f.second = record.payload;
          break;
        case ITEM_TAG_ITEM_NAME:
          item = Text16(record.payload);
          key = "#" + std::to_string(order.size());
          break;
        case ITEM_TAG_ENTRY_ID: key = record.payload; break;
        case ITEM_TAG_DATA:
          if (record.payload.empty() && item.IsEmpty()) {
            ++m_Deletions;
            messages.erase(key);
          } else {
            if (messages.count(key) == 0) order.push_back(key);
            messages[key] = CSaved{folder, item, record.payload};
          }
          break;
        default: break;
      }
    }
    IMAPISession *session = nullptr;
    ASSERT_EQ(CExchangeDumpAPI::OpenMAPISessionProfileWithInit(u"Backup", session), 0);
    {
      KString dn(CImmutableUNICODEString(kTarget, 65001));
      CExchangeImportAPI import(session, dn, Log, this);
      ASSERT_EQ(import.IsOpened(), 0);
      for (const auto &[path, list] : folders) {
        const int slash = path.ReverseFind(u'\\');
        int incomplete = 0;
        EXPECT_EQ(import.ImportFolder(path.Left(slash), path.Mid(slash + 1),
                                      reinterpret_cast<const BYTE *>(list.data()),
                                      static_cast<ULONG>(list.size()), incomplete),
                  0);
        if (incomplete != 0) ++m_Incomplete;
      }
      for (const std::string &k : order) {
        const auto it = messages.find(k);
        if (it == messages.end()) continue;
        const std::string file = m_Folder + "/import" + std::to_string(m_Files++) + ".msg";
        WriteBytes(file, it->second.data);
        EXPECT_EQ(import.ImportFile(it->second.folder, it->second.subject,
                                    KString(CImmutableUNICODEString(file.c_str(), 65001))),
                  0);
      }
    }
    CExchangeDumpAPI::CloseMAPISessionProfile(session);
  }
  // The import's log function: the session log of the set, when the test gives one.
  static void Log(long result, const char16_t *where, const char16_t *text, void *context) {
    CDirInfo *set = static_cast<MailboxHost *>(context)->m_LogSet;
    if (set != nullptr) WriteExchangeBackupLog(static_cast<LONG>(result), where, text, set);
  }

  std::string m_Folder;
  unsigned m_FolderAnswer = 1;
  CDirInfo *m_LogSet = nullptr;
  int m_Archives = 0, m_Deletions = 0, m_Files = 0, m_Incomplete = 0;
};

class MailboxBackupTest : public MapiFixtureTest {
 protected:
  void SetUp() override {
    custrel_test::HostTexts() = {
        {2906, u"Succeeded"},
        {2907, u"Failed"},
        {21268, u"The mailboxes cannot be backed up (0x%08X)"},
        {21275, u"The mailbox %s cannot be opened: %s (0x%08X)"},
        {21276, u"The folder %s cannot be opened: %s (0x%08X)"},
        {21277, u"The messages of %s cannot be read: %s (0x%08X)"},
        {21278, u"The folders of %s cannot be read: %s (0x%08X)"},
        {21285, u"The message %s cannot be saved: %s (0x%08X)"},
        {21290, u"The previous message database cannot be read: a full dump follows"},
        {21291, u"The new message database cannot be stored"},
        {21300, u"%s: %d items, %s"},
        {3517, u"The mailbox archives are restored"}};
    MapiFixtureTest::SetUp();
    for (const char *sub : {"data", "remote", "private"})
      fs::create_directories(m_Folder.File(sub));
    custrel_test::HostTexts()[-29] = DefaultDrivePath(m_Folder.File("data"));
    pf::SetPrivateTempBase(m_Folder.File("private").c_str());
    CCustrelState::confInfo = CConfigurationInfo();
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
    Load(ServerFixture());
    m_Host.m_Folder = m_Folder.path();
    m_Set = new CDirInfo;
    m_Set->Description = u"Mail";
    m_Set->Database.DatabaseType = u"MAILBOX";
    m_Set->Database.InstanceName = u"Backup";
    m_Set->CompressLevel = 6;
    m_Set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    m_Set->StorageInfo.DiskDevice.Folder = DefaultDrivePath(m_Folder.File("remote") + "/").c_str();
    ASSERT_EQ(m_Set->Save(), CDirInfo::SAVE_OK);
  }
  void TearDown() override {
    delete m_Set;
    pf::SetPrivateTempBase(nullptr);
    MapiFixtureTest::TearDown();
  }

  // A session of the set; the main archive of the one before is made old enough not to wait.
  int Backup(int type) {
    m_Set->SetMainCatalogFileName();
    const std::string archive = DefaultHostPath(m_Set->StorageInfo.ArchiveFileName);
    std::error_code ec;
    if (fs::exists(archive, ec))
      fs::last_write_time(archive, fs::file_time_type::clock::now() - std::chrono::minutes(5), ec);
    return m_Set->RunBackup(type, &m_Host, 0);
  }
  // The last session's log lines, "type\ttext" without the time.
  std::vector<std::string> Lines() {
    return custrel_test::LastSessionLines(DefaultHostPath(m_Set->GetLogFileName()));
  }
  std::vector<std::string> Typed(const std::string &type) {
    std::vector<std::string> out;
    for (const std::string &line : Lines())
      if (line.rfind(type + "\t", 0) == 0) out.push_back(line.substr(type.size() + 1));
    return out;
  }
  // The last catalog's entries: source name and differential flag.
  std::vector<std::string> LastEntries() {
    KStringArray catalogs;
    m_Set->GetCatalogFiles(catalogs);
    std::vector<std::string> entries;
    if (catalogs.GetSize() == 0) return entries;
    COracleCatalogFile catalog;
    EXPECT_EQ(catalog.Load(catalogs[catalogs.GetSize() - 1]), 1);
    for (auto *e = catalog.GetFirstBackedFile(); e != nullptr; e = catalog.GetNextBackedFile())
      entries.push_back(Utf8(e->SourceName) + (e->Differential != 0 ? " diff" : " full"));
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  // A restore of the named mailbox from the newest restore point.
  int Restore(const char *mailbox) {
    CRestoreInfo request;
    request.LoadCatalogFileInfoArray(m_Set);
    if (request.GetCatalogs().GetCount() == 0) return -1;
    KString characterSet;
    request.RestoreMode = 0;
    request.ConstructListOfFilesToRestore(request.GetCatalogs().GetHeadNode()->item, characterSet,
                                          0);
    for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next)
      node->item->Selected = Utf8(node->item->SourceName) == mailbox ? 1 : 0;
    return m_Set->RunRestore(request, &m_Host);
  }

  // The folders (path and permissions, members' ids left out) and the mails of a mailbox.
  struct CContent {
    std::vector<std::string> folders;
    std::vector<std::string> mails;
  };
  CContent Content(const char *name, const char *dn) {
    CContent content;
    IMAPISession *session = LogOn();
    IMsgStore *server = ServerStore(session);
    IMsgStore *store = nullptr;
    EXPECT_EQ(OpenMailboxStore(session, server, "/o=Org/cn=SRV1", dn, &store), S_OK);
    TestMailboxStorage storage(m_Folder, nullptr);
    TestCallback callback;
    TestDump dump(session, &callback);
    EXPECT_EQ(dump.DumpMAPIFolder(store, nullptr, 0, &storage), 0);
    for (const auto &folder : storage.m_Folders) {
      std::string acl = m_Acl(name, folder.path.c_str());
      std::vector<std::string> members;
      for (size_t at = 0; at < acl.size();) {
        const size_t end = acl.find(';', at);
        const std::string row = acl.substr(at, end - at);
        members.push_back(row.substr(0, row.rfind(':')));
        at = end + 1;
      }
      std::sort(members.begin(), members.end());
      std::string line = folder.path;
      for (const std::string &m : members) line += " " + m;
      content.folders.push_back(line);
    }
    WriteBytes(m_Folder.File("read_mail.py"), kReadMail);
    for (const auto &message : storage.m_Messages) {
      int rc = -1;
      RunCommand(
          "msgconvert --outfile '" + message.file + ".eml' '" + message.file + "' 2>/dev/null",
          &rc);
      EXPECT_EQ(rc, 0);
      content.mails.push_back(RunCommand(
          "/usr/bin/python3 '" + m_Folder.File("read_mail.py") + "' '" + message.file + ".eml'",
          &rc));
    }
    std::sort(content.folders.begin(), content.folders.end());
    std::sort(content.mails.begin(), content.mails.end());
    pf::UlRelease(store);
    pf::UlRelease(server);
    CExchangeDumpAPI::CloseMAPISessionProfile(session);
    return content;
  }

  MailboxHost m_Host;
  CDirInfo *m_Set = nullptr;
};

TEST_F(MailboxBackupTest, MailboxesBackUpDifferentiallyAndComeBackIntoAnotherMailbox) {
  ASSERT_EQ(Backup(0), 1) << ::testing::PrintToString(Lines());
  EXPECT_EQ(LastEntries(), (std::vector<std::string>{
                               "Ann full", "Bert full", "Cleo full", "Dirk full", "Erin full",
                               "Public Folders full", "Target full", "a\\..\\b full"}));
  const auto mailboxStats = [&] {
    std::vector<std::string> stats;
    for (const std::string &line : Typed("BACKUP_STAT"))
      if (line.find(" items, ") != std::string::npos) stats.push_back(line);
    return stats;
  };
  EXPECT_EQ(mailboxStats().size(), 8u);
  // No folder of a display name was made outside the run's dump folder, which is gone.
  std::vector<std::string> left;
  for (const auto &entry : fs::recursive_directory_iterator(m_Folder.File("private")))
    if (entry.is_directory()) left.push_back(entry.path().filename());
  EXPECT_EQ(std::count(left.begin(), left.end(), "b"), 0) << ::testing::PrintToString(left);

  // Ann's "Old" message is deleted, her "Changing" one changed, and a new one arrives; the
  // differential run holds only them and the deletion record.
  std::string changed = ServerFixture();
  auto replace = [&](const std::string &from, const std::string &to) {
    const size_t at = changed.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    changed.replace(at, from.size(), to);
  };
  replace(
      "message\tA102\nprop\t0037001F\tOld of Ann\nprop\t1000001F\tTo be deleted.\n"
      "prop\t0E080003\t50\nprop\t30080040\t133000000000000001\n",
      "message\tA104\nprop\t0037001F\tNew of Ann\nprop\t1000001F\tJust in.\n"
      "prop\t0E080003\t70\nprop\t30080040\t133000000000000005\n");
  replace("First version.\nprop\t0E080003\t60\nprop\t30080040\t133000000000000002\n",
          "Second version.\nprop\t0E080003\t61\nprop\t30080040\t133000000000000009\n");
  Load(changed);
  ASSERT_EQ(Backup(1), 1) << ::testing::PrintToString(Lines());
  EXPECT_EQ(LastEntries(), (std::vector<std::string>{
                               "Ann diff", "Bert diff", "Cleo diff", "Dirk diff", "Erin diff",
                               "Public Folders diff", "Target diff", "a\\..\\b diff"}));
  const std::vector<std::string> stats = mailboxStats();
  // Ann's archive: the new and the changed message and the deletion record; the others none.
  auto stat = [&](const std::string &prefix) {
    return std::count_if(stats.begin(), stats.end(),
                         [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(stat("Ann: 3 items, "), 1) << ::testing::PrintToString(stats);
  EXPECT_EQ(stat("Bert: 0 items, "), 1) << ::testing::PrintToString(stats);

  // The restore of Ann through the run of a restore, imported into the target mailbox.
  ASSERT_EQ(Restore("Ann"), 0) << ::testing::PrintToString(Lines());
  EXPECT_EQ(m_Host.m_Archives, 1);
  EXPECT_EQ(m_Host.m_Deletions, 1);
  EXPECT_EQ(m_Host.m_Incomplete, 0);
  const CContent source = Content("Ann", "/o=Org/ou=Site/cn=Recipients/cn=m0");
  const CContent target = Content("Target", kTarget);
  EXPECT_EQ(target.folders, source.folders);
  EXPECT_EQ(target.mails, source.mails);
  EXPECT_EQ(source.mails.size(), 3u);
  EXPECT_NE(source.folders[0].find("Bob Builder:1147"), std::string::npos) << source.folders[0];
}

TEST_F(MailboxBackupTest, AMailboxThatCannotBeDumpedFailsTheSessionByName) {
  // The store table answers the run's listing (the dispatcher and three mailboxes) and the
  // backup's dispatcher, then fails for the thread of the first mailbox, Ann.
  Load(ServerFixture(1) + "fail\tIMAPISession::GetMsgStoresTable\t*\t80004005\t1\t5\n");
  EXPECT_EQ(Backup(0), 0);
  const std::vector<std::string> errors = Typed("ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].rfind("The mailbox Ann was not backed up: ", 0), 0u) << errors[0];
  // The others are in the catalog; the new message database did not replace the previous one.
  EXPECT_EQ(LastEntries(), (std::vector<std::string>{"Public Folders full", "Target full"}))
      << ::testing::PrintToString(Lines());
  EXPECT_FALSE(fs::exists(DefaultHostPath(m_Set->StorageInfo.ArchiveFileName)));
  const std::vector<std::string> warnings = Typed("WARNING");
  EXPECT_NE(
      std::find(warnings.begin(), warnings.end(), "The new message database cannot be stored"),
      warnings.end());
  // A differential run next finds no previous database and dumps everything.
  Load(ServerFixture(1));
  EXPECT_EQ(Backup(1), 1) << ::testing::PrintToString(Lines());
  EXPECT_EQ(Typed("WARNING")[0],
            "The previous message database cannot be read: a full dump follows");
  EXPECT_EQ(LastEntries(),
            (std::vector<std::string>{"Ann full", "Public Folders full", "Target full"}));
}

TEST_F(MailboxBackupTest, ARestoreTheHostDeclinesFetchesNothing) {
  Load(ServerFixture(1));
  ASSERT_EQ(Backup(0), 1) << ::testing::PrintToString(Lines());
  m_Host.m_FolderAnswer = 0;
  EXPECT_EQ(Restore("Ann"), 0);
  EXPECT_EQ(m_Host.m_Archives, 0);
  for (const std::string &line : Lines()) EXPECT_EQ(line.rfind("ERROR\t", 0), std::string::npos);
}

TEST_F(MailboxBackupTest, AMemberWhoseNameTwoEntriesShareIsAWarningOfTheRestore) {
  std::string fixture = ServerFixture(1) + "gal\tDana\t00000000D1\ngal\tDana\t00000000D2\n";
  const std::string inbox = "folder\t\\Top of Information Store\\Inbox\n";
  fixture.replace(fixture.find(inbox), inbox.size(),
                  "folder\t\\Shared\nacl\tDana\t1\t40\n" + inbox);
  Load(fixture);
  ASSERT_EQ(Backup(0), 1) << ::testing::PrintToString(Lines());
  m_Host.m_LogSet = m_Set;
  EXPECT_EQ(Restore("Ann"), 0);
  EXPECT_EQ(m_Host.m_Incomplete, 1);
  EXPECT_NE(ReadBytes(DefaultHostPath(m_Set->GetLogFileName()))
                .find("WARNING\tThe permissions of Dana on the folder \\Shared are not restored: 2 "
                      "members of the address book have that name"),
            std::string::npos);
  // Dana is given nothing; the two rows every folder has stay.
  EXPECT_EQ(std::string(m_Acl("Target", "\\Shared")), "Default:0:0;Anonymous:0:-1;");
}

}  // namespace
