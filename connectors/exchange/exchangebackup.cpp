// The backup of an Exchange storage group: every selected database's streams and then the log and
// patch files, each read through ESE into volumes of its own and recorded in the session catalog.
#include <algorithm>
#include <cstdint>

#include "connectors/exchange/exchange.h"
#include "connectors/exchangelog.h"
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/settings_internal.h"

namespace {

namespace pf = custrel::platform;
namespace ese = custrel::ese;
using custrel::settings::HostValue;

constexpr ULONG kReadSize = 65536;
// The restore takes up catalog files of this same type and passes over the rest, so the value has
// to match its kFileType.
constexpr int kFileType = 3;  // a database item of the catalog
// These status values are positive, so FAILED() would count them as success; the code here
// compares a status with 0 instead.
constexpr HRESULT kNoMemory = 8;
constexpr HRESULT kVolumeFailed = 29;
constexpr HRESULT kInvalidParameter = 87;

enum : int {
  kMsgVolumeFailed = 151,
  kMsgNoMemory = 352,
  kMsgQuestionRefused = 21260,
  kMsgDatabaseNotRestored = 21261,
  kMsgCopyFailed = 21262,
  kMsgSetupFailed = 21263,
  kMsgLogListFailed = 21264,
  kMsgTruncateFailed = 21266,
  kMsgCompleteFailed = 21267,
  kMsgBackupFailed = 21268,
  kMsgOpenFailed = 21270,
  kMsgQuestionGuid = 21273,
  kMsgQuestionNotAllowed = 21274,
  kMsgFileStat = 27215,
};

KString Formatted(int id, const KString &name, HRESULT status) {
  KString text;
  text.Format(HostValue(id), name, static_cast<DWORD>(status));
  return text;
}

// 1 (give up) unless the host answers the question with 1.
int Ask(CDirInfo &set, const KString &question) {
  return set.SendTextMessage(PM_EXCHANGE_QUESTION, question) == 1 ? 0 : 1;
}

// Codes 1, 10 and 11 of ExchangeStatusCallback bring a database record as data, codes 2, 3 and 4
// plain text, which goes through Text.
const char16_t *DatabaseName(void *data) {
  const auto *database = static_cast<const CExchangeBackupAPIv2::CDatabaseInfo *>(data);
  return database != nullptr ? static_cast<const char16_t *>(database->Name) : u"";
}

const char16_t *Text(void *data) {
  return data != nullptr ? static_cast<const char16_t *>(data) : u"";
}

}  // namespace

void WriteExchangeFailure(CDirInfo &set, const KString &message, HRESULT status) {
  set.WriteToLog(CDirInfo::ERR_TYPE, message);
  KString detail;
  detail.Format(u"> %s", ExchangeBackupGetErrorText(status));
  set.WriteToLog(CDirInfo::ERR_TYPE, detail);
  set.WriteToLog(CDirInfo::ERR_TYPE, u"");
}

// Codes 1, 3, 10 and 11 ask the host and pass its decision back; 2, 4, 5, 7 and 8 write to the log
// and return 0. An unlisted code returns 0 without a log entry. With no set there is nobody to
// ask, so the answer is to give up.
int ExchangeStatusCallback(int code, void *data, HRESULT status, void *user) {
  auto *set = static_cast<CDirInfo *>(user);
  if (set == nullptr) return 1;
  switch (code) {
    case 1: return Ask(*set, Formatted(kMsgQuestionRefused, DatabaseName(data), status));
    case 2:
      WriteExchangeFailure(*set, Formatted(kMsgDatabaseNotRestored, Text(data), status), status);
      return 0;
    case 3: {
      KString question;
      question.Format(HostValue(kMsgCopyFailed), Text(data),
                      GetSystemErrorText(static_cast<DWORD>(status)), static_cast<DWORD>(status));
      return Ask(*set, question);
    }
    case 4:
      WriteExchangeFailure(*set, Formatted(kMsgSetupFailed, Text(data), status), status);
      return 0;
    case 5:
    case 7:
    case 8: {
      const int id = code == 5   ? kMsgLogListFailed
                     : code == 7 ? kMsgTruncateFailed
                                 : kMsgCompleteFailed;
      KString message;
      message.Format(HostValue(id), static_cast<DWORD>(status));
      WriteExchangeFailure(*set, message, status);
      return 0;
    }
    case 10: return Ask(*set, Formatted(kMsgQuestionGuid, DatabaseName(data), status));
    case 11: return Ask(*set, Formatted(kMsgQuestionNotAllowed, DatabaseName(data), status));
    default: return 0;
  }
}

// Carries one file from ESE into its volumes: both sides are opened, the data is copied, both are
// closed. Each early return after a successful open closes the ESE handle first, and the catalog
// entry is added only once the copy and the closing of the volumes have succeeded.
HRESULT ExchangeBackupFileCallback(CExchangeBackupAPIv2 *api, HCCX context,
                                   const char16_t *instance, const char16_t *file,
                                   DATABASE_BACKUP_INFO *database, void *user) {
  auto *run = static_cast<CExchangeBackupContext *>(user);
  if (api == nullptr || run == nullptr || run->Set == nullptr || file == nullptr)
    return kInvalidParameter;
  CDirInfo &set = *run->Set;
  const uint64_t started = pf::MonotonicMs();
  void *handle = nullptr;
  int64_t size = 0;
  HRESULT status =
      api->HrESEBackupOpenFile(context, api->AllocString(file), kReadSize, 1, &handle, &size);
  if (status != 0) {
    KString message;
    message.Format(HostValue(kMsgOpenFailed), file, static_cast<DWORD>(status));
    set.WriteToLog(CDirInfo::ERR_TYPE, message);
    KString detail;
    detail.Format(u"> %s", ExchangeBackupGetErrorText(status));
    set.WriteToLog(CDirInfo::ERR_TYPE, detail);
    set.WriteToLog(CDirInfo::ERR_TYPE, u" ");
    return status;
  }
  pf::CPageBuffer buffer(kReadSize);
  if (!buffer) {
    api->HrESEBackupCloseFile(context, handle);
    set.WriteToLog(CDirInfo::ERR_TYPE, kMsgNoMemory);
    return kNoMemory;
  }

  COracleBackupFileInfo item;
  item.Init(&set, file);
  item.FileType = kFileType;
  ++run->Files;
  const std::tm start = set.GetLogStartSessionTm();
  // The session's start time is shared by its files, so the counter raised just before keeps the
  // names apart. tm_year counts from 1900 and tm_mon from 0: 124 and 4 print as 2024 and 05, and a
  // counter of 7 as 00007.
  item.ArchiveName.Format(u"%04d%02d%02d_%02d%02d%02d_%05d.%s", start.tm_year + 1900,
                          start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min,
                          start.tm_sec, run->Files, u"dat");
  if (item.OpenStorageFile(CDravonelVolume::PLAIN_STREAM) == 0) {
    api->HrESEBackupCloseFile(context, handle);
    set.WriteToLog(CDirInfo::ERR_TYPE, kMsgVolumeFailed);
    return kVolumeFailed;
  }

  item.SendTransferMessage(PM_TRANSFER_START);
  uint64_t total = 0;
  ULONG read = 0;
  do {
    read = 0;
    status = api->HrESEBackupReadFile(context, handle, buffer.data(), kReadSize, &read);
    // The end of the file is no failure. Data that came with it is still written, and the loop
    // ends on the next read that gives nothing.
    if (status == ese::kStatusEndOfFile) status = 0;
    read = std::min(read, kReadSize);  // never more than the buffer holds
    if (status == 0 && read > 0 && item.WriteStorageFile(buffer.data(), read, 1, 0) == 0)
      status = kVolumeFailed;
    total += read;
    // A size of 0 would divide by zero, so no progress is sent then. For 200000 bytes the first
    // read of 65536 gives 32 percent; the cap holds if more arrives than the size announced.
    if (size > 0)
      item.UpdatePercent(static_cast<int>(std::min<uint64_t>(total * 100 / uint64_t(size), 100)));
  } while (status == 0 && read > 0);
  item.SendTransferMessage(PM_TRANSFER_END);
  buffer.Free();

  // The volumes are closed before the read status is looked at, so a failed copy does not leave
  // them open. A failure here takes precedence over the read's own status.
  if (item.CloseStorageFile() == 0) {
    set.WriteToLog(CDirInfo::ERR_TYPE, kMsgVolumeFailed);
    api->HrESEBackupCloseFile(context, handle);
    return kVolumeFailed;
  }
  if (status != 0) {
    api->HrESEBackupCloseFile(context, handle);
    return status;
  }
  status = api->HrESEBackupCloseFile(context, handle);

  // Whole seconds, with at least 1 as divisor for a file that took less. 10485760 bytes in 4.9
  // seconds count as 4 seconds and give a rate of 2560 KB per second.
  const uint64_t seconds = (pf::MonotonicMs() - started) / 1000;
  const double rate = static_cast<double>(total) /
                      static_cast<double>(std::max<uint64_t>(seconds, 1)) * (1.0 / 1024.0);
  KString stat;
  stat.Format(HostValue(kMsgFileStat), file, static_cast<int>(seconds), rate);
  set.WriteToLog(CDirInfo::BACKUP_STAT_TYPE, stat);

  KString source;
  if (database != nullptr) {
    // IsExchangeDatabaseStream tells a database stream from a log file by this " - {GUID}" ending,
    // 41 characters long (4 + 36 + 1). A change of the format has to be made there as well.
    source.Format(u"%s - {%s}|%s", database->wszDatabaseDisplayName,
                  KString::FormatGUID(database->guidDatabase), file);
  } else {
    source.Format(u"%s|%s", instance, file);
  }
  COracleBackedUpFileInfo *entry =
      set.GetCatalog().AddBackedFile(source, item.ArchiveName, 0, kFileType);
  if (entry != nullptr) entry->VolumeCount = item.GetVolumeCount();
  return status;
}

// Gives the number of files handled, or -1 when the storage group's backup fails; the catalog is
// sent only after success. A runType of 0 is a full backup, any other value takes the logs only.
// The file callback reaches the set and the file counter through run.
int CDirInfo::RunMSExchangeBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &items, int) {
  CExchangeBackupAPIv2 api(WriteExchangeBackupLog, this, nullptr, ExchangeStatusCallback, this);
  KStringArray selection;
  for (auto *node = items.GetHeadNode(); node != nullptr; node = node->next)
    selection.Add(node->item->GetName());
  CExchangeBackupContext run;
  run.Set = this;
  const ULONG type = runType == 0 ? ese::kBackupTypeFull : ese::kBackupTypeLogsOnly;
  const HRESULT status = api.BackupStorageGroup(nullptr, Database.InstanceName, &selection, type,
                                                ExchangeBackupFileCallback, &run);
  if (status != 0) {
    KString message;
    message.Format(HostValue(kMsgBackupFailed), static_cast<DWORD>(status));
    WriteExchangeFailure(*this, message, status);
    return -1;
  }
  BackupAndSendBackupCatalogFile();
  return run.Files;
}
