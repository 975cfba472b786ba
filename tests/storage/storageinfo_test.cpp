// The destination description as data, and the small records it is made of.
#include "storage/storageinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/dirinfo.h"
#include "engine/setrecords.h"
#include "media/cdrecorderpath.h"
#include "net/netrecords.h"

namespace {

TEST(StorageInfoTest, DefaultsAndCopies) {
  CBackupStorageInfo info;
  EXPECT_EQ(info.StorageType, CBackupStorageInfo::STORAGE_DISK);
  EXPECT_EQ(info.HardwareCompression, 1);
  EXPECT_EQ(info.DiskDevice.EraseBeforeBackup, 0);
  EXPECT_EQ(info.DiskDevice.FullSyncOnCopy, 0);
  EXPECT_EQ(info.Mail.SMTPPort, 25);
  EXPECT_EQ(info.Mail.POPPort, 110);
  EXPECT_EQ(info.FTPLogon.Port, 21);
  EXPECT_EQ(info.SystemMail.Flags, 0);
  EXPECT_EQ(info.Tape.Port, 5370);
  EXPECT_EQ(info.Tape.EraseBeforeBackup, 0);
  // A new description belongs to no backup set and has no destination opened.
  EXPECT_EQ(info.GetBackupSet(), nullptr);
  EXPECT_EQ(info.GetStorage(), nullptr);
  EXPECT_EQ(std::u16string(CBackupStorageInfo::STORAGE_PREFIX_AMAZON), u"aws://");
  EXPECT_EQ(std::u16string(CBackupStorageInfo::STORAGE_PREFIX_AZURE), u"azu://");
  EXPECT_EQ(std::u16string(CBackupStorageInfo::STORAGE_PREFIX_GOOGLE), u"gs://");

  CDirInfo owner;
  // The set is held by its address: the copies below point to this same owner, not to a set of
  // their own.
  info.AssociateBackupSet(&owner);
  info.Security.KeyName = u"key";
  info.Tape.Password = u"tape";
  CBackupStorageInfo copy(info);
  EXPECT_EQ(copy.GetBackupSet(), &owner);
  EXPECT_EQ(std::u16string(copy.Security.KeyName), u"key");
  EXPECT_EQ(std::u16string(copy.Tape.Password), u"tape");
  // Declared first and assigned afterwards, so that the assignment operator runs. Written as one
  // statement, it would call the copy constructor, which the lines above already cover.
  CBackupStorageInfo assigned;
  assigned = info;
  EXPECT_EQ(assigned.GetBackupSet(), &owner);
  EXPECT_EQ(std::u16string(assigned.Tape.Password), u"tape");
}

// The types are plain numbers so that 0 and 4 can be tried too: neither is ready to send, even
// with a folder that would do for type 1. A bare drive such as D: is not enough of a folder, while
// a path from the root or a network share is.
TEST(StorageInfoTest, CompleteEnoughToSend) {
  struct Case {
    int type;
    // A plain function pointer is enough, as the lambdas capture nothing.
    void (*fill)(CBackupStorageInfo &);
    int needSend;
  };
  const Case cases[] = {
      {1, [](CBackupStorageInfo &i) { i.DiskDevice.Folder = u"D:\\backup"; }, 1},
      {1, [](CBackupStorageInfo &i) { i.DiskDevice.Folder = u"D:"; }, 0},
      {1, [](CBackupStorageInfo &i) { i.DiskDevice.Folder = u"/srv/backup"; }, 1},
      {7, [](CBackupStorageInfo &i) { i.DiskDevice.Folder = u"\\\\srv\\share"; }, 1},
      {2, [](CBackupStorageInfo &i) { i.Tape.DeviceName = u"Tape0"; }, 1},
      {2, [](CBackupStorageInfo &) {}, 0},
      {3,
       [](CBackupStorageInfo &i) {
         // The port is left at its default of 21, which counts as filled in.
         i.FTPLogon.Host = u"h";
         i.FTPLogon.User = u"u";
         i.FTPLogon.Password = u"p";
       },
       1},
      {8,
       [](CBackupStorageInfo &i) {
         i.FTPLogon.Host = u"h";
         i.FTPLogon.User = u"u";
         i.FTPLogon.Password = u"p";
         // Host, user and password are as in the case above, so the zero port is what makes this
         // one incomplete.
         i.FTPLogon.Port = 0;
       },
       0},
      {5,
       [](CBackupStorageInfo &i) {
         // Mail needs the server and the recipients: the next case leaves out the recipients and
         // is not ready.
         i.Mail.SMTPServer = u"smtp";
         i.Mail.Recipients = u"a@b";
       },
       1},
      {5, [](CBackupStorageInfo &i) { i.Mail.SMTPServer = u"smtp"; }, 0},
      {6, [](CBackupStorageInfo &i) { i.SystemMail.Recipients = u"a@b"; }, 1},
      {4, [](CBackupStorageInfo &i) { i.DiskDevice.Folder = u"D:\\x"; }, 0},
      {0, [](CBackupStorageInfo &i) { i.DiskDevice.Folder = u"D:\\x"; }, 0},
  };
  for (const Case &c : cases) {
    CBackupStorageInfo info;
    info.StorageType = static_cast<CBackupStorageInfo::CStorageType>(c.type);
    c.fill(info);
    EXPECT_EQ(info.IsNeedSend(), c.needSend) << c.type;
    // The FTP question follows the general one for type 3 and is answered 0 for the other types in
    // the table.
    EXPECT_EQ(info.IsNeedFTPSend(), c.type == 3 ? c.needSend : 0) << c.type;
    // Remote here means any type but 0, so a disk folder counts as well, and so does a description
    // that is not yet complete.
    EXPECT_EQ(info.IsRemoteStorage() != 0, c.type != 0) << c.type;
  }
}

TEST(StorageInfoTest, SmallRecords) {
  // The log-on order: host, port, user, password, account.
  CFTPclient::CLogonInfo a, b;
  a.Host = b.Host = u"h";
  a.Port = 21;
  b.Port = 22;
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  // With the ports equal again, the account decides: a has one and b has none, so a sorts after b.
  b.Port = 21;
  a.Account = u"x";
  EXPECT_EQ(a.Compare(b), 1);
  b.Account = u"x";
  EXPECT_EQ(a.Compare(b), 0);
  // User and password are still empty.
  EXPECT_EQ(a.IsHasAllFields(), 0);

  // The text must begin with CD: in capitals. The colon is needed, and the same letters further on
  // in a path do not count.
  const struct {
    const char16_t *path;
    int is;
  } recorder[] = {{u"CD:\\0", 1}, {u"CD:", 1}, {u"cd:\\0", 0}, {u"CD", 0}, {u"D:\\CD:", 0}};
  for (const auto &r : recorder) EXPECT_EQ(CCDRecorderPath::IsPath(r.path), r.is);
  EXPECT_EQ(CCDRecorderPath::IsPath(nullptr), 0);

  CSMTPMailInfo mail;
  EXPECT_FALSE(mail.IsAllFieldsExist());
  mail.SMTPServer = u"smtp";
  EXPECT_TRUE(mail.IsAllFieldsExist());
  // Naming a POP server makes its user and password required as well. Without one, the SMTP server
  // alone was enough.
  mail.POPServer = u"pop";
  EXPECT_FALSE(mail.IsAllFieldsExist());
  mail.POPUser = u"u";
  mail.POPPassword = u"p";
  EXPECT_TRUE(mail.IsAllFieldsExist());
  // The port had its default until now, and setting it to 0 makes a complete record incomplete.
  mail.POPPort = 0;
  EXPECT_FALSE(mail.IsAllFieldsExist());

  CBackupServiceProviderInfo provider;
  EXPECT_TRUE(provider.IsEmpty());
  provider.Text1 = u"1";
  provider.Text2 = u"2";
  provider.Text3 = u"3";
  provider.Text5 = u"5";
  EXPECT_TRUE(provider.IsFilled());
  EXPECT_FALSE(provider.IsEmpty());
  provider.Clear();
  EXPECT_TRUE(provider.Text1.IsEmpty());
  EXPECT_TRUE(provider.Text5.IsEmpty());
  // Clear empties Text1 and Text5 but keeps Text2, so a cleared record is not the same as a new
  // one.
  EXPECT_EQ(std::u16string(provider.Text2), u"2");

  CHTTPConnectInfo http;
  EXPECT_TRUE(http.IsEmpty());
  http.Address = u"a";
  http.User = u"u";
  http.Password = u"p";
  http.Port = 80;
  EXPECT_FALSE(http.IsEmpty());
}

}  // namespace
