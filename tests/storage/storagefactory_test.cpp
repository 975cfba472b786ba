// The destination factory's table: the kinds that the destination files enter (also in the
// static archive the tests link, where no file registers itself from a constructor), a kind that
// one registration brings, the cloud kinds kept apart by the server text's prefix, and the tests'
// maker in front.
#include <gtest/gtest.h>

#include <string>

#include "storage/amazons3storage.h"
#include "storage/aspitapestorage.h"
#include "storage/azurestorage.h"
#include "storage/backupstorage.h"
#include "storage/copystorage.h"
#include "storage/diskstorage.h"
#include "storage/ftpcopystorage.h"
#include "storage/ftpstorage.h"
#include "storage/mailstorage.h"
#include "storage/networktapestorage.h"
#include "storage/storagefactory.h"
#include "support/folder_storage.h"
#include "support/text_tools.h"

namespace {

namespace cs = custrel::storage;
using custrel_test::AsciiText;

TEST(StorageFactoryTableTest, TheDestinationFilesEnterTheKindsBuilt) {
  struct Case {
    cs::StorageKind kind;
    int type;
    const char16_t *folder;
    const char *key;  // empty: no maker
  };
  const Case cases[] = {
      {cs::StorageKind::None, 0, u"", ""},
      {cs::StorageKind::Disk, 1, u"D:\\b\\", "Disk"},
      {cs::StorageKind::DiskWriter, 1, u"CD:Writer", "Disk"},
      {cs::StorageKind::AspiTape, 2, u"", "Tape"},
      {cs::StorageKind::NetworkTape, 2, u"", "Tape"},
      {cs::StorageKind::AmazonS3, 3, u"", "AmazonS3"},
      {cs::StorageKind::Azure, 3, u"", "Azure"},
      {cs::StorageKind::Google, 3, u"", "Google"},
      {cs::StorageKind::Ftp, 3, u"", "Ftp"},
      {cs::StorageKind::Smtp, 5, u"", "Smtp"},
      {cs::StorageKind::SysMail, 6, u"", "SysMail"},
      {cs::StorageKind::Copy, 7, u"D:\\b\\", "Copy"},
      {cs::StorageKind::FtpCopy, 8, u"", "Ftp"},
  };
  ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), static_cast<size_t>(cs::kStorageKindCount));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    const cs::StorageFactory maker = cs::GetStorageMaker(c.kind);
    if (*c.key == 0) {
      EXPECT_EQ(maker, nullptr);
      continue;
    }
    ASSERT_NE(maker, nullptr);
    CBackupStorageInfo info;
    info.StorageType = static_cast<CBackupStorageInfo::CStorageType>(c.type);
    info.DiskDevice.Folder = c.folder;
    CBackupStorage *made = maker(info);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(AsciiText(made->GetKey()), c.key);
    EXPECT_EQ(made->StorageType, info.StorageType);
    bool ofItsClass = false;
    switch (c.kind) {
      case cs::StorageKind::Disk:
      case cs::StorageKind::DiskWriter:
        ofItsClass = dynamic_cast<CBackupStorageDisk *>(made) != nullptr;
        break;
      case cs::StorageKind::Copy:
        ofItsClass = dynamic_cast<CBackupStorageCopy *>(made) != nullptr;
        break;
      case cs::StorageKind::Smtp:
        ofItsClass = dynamic_cast<CBackupStorageSmtp *>(made) != nullptr;
        break;
      case cs::StorageKind::AmazonS3:
        ofItsClass = dynamic_cast<CBackupStorageAmazonS3 *>(made) != nullptr;
        break;
      case cs::StorageKind::Azure:
        ofItsClass = dynamic_cast<CBackupStorageAzure *>(made) != nullptr &&
                     dynamic_cast<CBackupStorageGoogle *>(made) == nullptr;
        break;
      case cs::StorageKind::Google:
        ofItsClass = dynamic_cast<CBackupStorageGoogle *>(made) != nullptr;
        break;
      case cs::StorageKind::Ftp:
        ofItsClass = dynamic_cast<CBackupStorageFtp *>(made) != nullptr &&
                     dynamic_cast<CBackupStorageFtpCopy *>(made) == nullptr;
        break;
      case cs::StorageKind::FtpCopy:
        ofItsClass = dynamic_cast<CBackupStorageFtpCopy *>(made) != nullptr;
        break;
      case cs::StorageKind::NetworkTape:
        ofItsClass = dynamic_cast<CBackupStorageNetworkTape *>(made) != nullptr;
        break;
      case cs::StorageKind::AspiTape:
        ofItsClass = dynamic_cast<CBackupStorageASPITape *>(made) != nullptr;
        break;
      default: ofItsClass = dynamic_cast<CBackupStorageSysMail *>(made) != nullptr; break;
    }
    EXPECT_TRUE(ofItsClass);
    delete made;
  }
}

// A kind that a file of its own brings: a destination of the tests, made for FTP.
class TestFtpStorage : public custrel_test::TestStorageBase {
 public:
  explicit TestFtpStorage(CBackupStorageInfo &info) : TestStorageBase(&info, u"TestFtp") {}
  int SendFile(const char16_t *, const char16_t *, const char16_t *, KStringArray &) override {
    return 1;
  }
};

int g_ftpMade = 0;
CBackupStorage *MakeTestFtp(CBackupStorageInfo &info) {
  ++g_ftpMade;
  return new TestFtpStorage(info);
}

CBackupStorageInfo FtpDescription(const char16_t *server) {
  CBackupStorageInfo info;
  info.StorageType = CBackupStorageInfo::STORAGE_FTP;
  info.FTPLogon.Host = server;
  info.FTPLogon.User = u"user";
  info.FTPLogon.Password = u"password";
  return info;
}

TEST(StorageFactoryTableTest, AKindIsOneRegistrationAndOneNotBuiltIsUnknown) {
  // The built FTP kind is taken out for the test and put back at its end.
  const cs::StorageFactory built = cs::GetStorageMaker(cs::StorageKind::Ftp);
  EXPECT_NE(built, nullptr);
  cs::RegisterStorageMaker(cs::StorageKind::Ftp, nullptr);
  // Not built: opening reports the unknown type.
  {
    CBackupStorageInfo info = FtpDescription(u"ftp.example.org");
    KStringArray errors;
    EXPECT_EQ(info.OpenStorage(errors), nullptr);
    ASSERT_EQ(errors.GetSize(), 1);
    EXPECT_EQ(AsciiText(errors[0]), "Unknown storage type - 3. Contact support!");
  }

  g_ftpMade = 0;
  ASSERT_EQ(cs::RegisterStorageMaker(cs::StorageKind::Ftp, &MakeTestFtp), nullptr);
  {
    CBackupStorageInfo info = FtpDescription(u"ftp.example.org");
    KStringArray errors;
    CBackupStorage *opened = info.OpenStorage(errors);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(AsciiText(opened->GetKey()), "TestFtp");
    EXPECT_EQ(g_ftpMade, 1);
    // The server text's prefix keys the cloud kinds apart: they do not reach the FTP maker.
    CBackupStorageInfo cloud = FtpDescription(u"azu://bucket");
    CBackupStorage *azure = cs::GetStorageMaker(cs::GetStorageKind(cloud))(cloud);
    ASSERT_NE(azure, nullptr);
    EXPECT_EQ(AsciiText(azure->GetKey()), "Azure");
    delete azure;
    EXPECT_EQ(g_ftpMade, 1);
  }
  // Taken out again, the kind makes nothing; kind None never takes a maker.
  EXPECT_EQ(cs::RegisterStorageMaker(cs::StorageKind::Ftp, nullptr), &MakeTestFtp);
  EXPECT_EQ(cs::GetStorageMaker(cs::StorageKind::Ftp), nullptr);
  EXPECT_EQ(cs::RegisterStorageMaker(cs::StorageKind::None, &MakeTestFtp), nullptr);
  EXPECT_EQ(cs::GetStorageMaker(cs::StorageKind::None), nullptr);
  cs::RegisterStorageMaker(cs::StorageKind::Ftp, built);
}

CBackupStorage *MakeNothing(CBackupStorageInfo &) { return nullptr; }

TEST(StorageFactoryTableTest, TheTestsMakerComesBeforeTheTable) {
  const cs::StorageFactory previous = cs::SetStorageFactory(&MakeNothing);
  CBackupStorageInfo info;
  info.DiskDevice.Folder = u"D:\\b\\";
  KStringArray errors;
  // The table's disk maker is not asked while the tests' maker stands in front of it.
  EXPECT_EQ(info.OpenStorage(errors), nullptr);
  ASSERT_EQ(errors.GetSize(), 1);
  EXPECT_EQ(AsciiText(errors[0]), "Unknown storage type - 1. Contact support!");
  EXPECT_EQ(cs::SetStorageFactory(previous), &MakeNothing);
}

}  // namespace
