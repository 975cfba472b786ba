// The driver copy of an open Oracle data file: the driver's service installed, configured and
// started for one file, the database made to copy the file into the driver's device, the
// progress followed, and the driver's output file written into the item's volumes.
#include "connectors/oracledriver.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "connectors/toolrunner_internal.h"
#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "engine/patchdb.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/modulefolder.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/platform/stores/userdriver.h"
#include "foundation/platform/thread.h"
#include "foundation/platform/waitable.h"
#include "foundation/registry.h"
#include "foundation/services.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "foundation/threadmanager.h"

namespace custrel::connectors {

namespace {

namespace pf = custrel::platform;
using custrel::Get32;

enum DriverStep {
  kCopyDriverFile = 0,
  kInstall = 1,
  kOpenKey = 2,
  kStart = 3,
  kStalled = 4,
  kStatement = 8
};

const char16_t *const kServicesKey = u"SYSTEM\\CurrentControlSet\\Services\\";
const char16_t *const kDefaultDriverFile = u"custrel-hotcopy";

const char16_t kCopyBlock[] =
    u"DECLARE\n full_name    varchar2(256) := '';\n device_type  varchar2(256) := '';\n"
    u" recid number := 0;\n stamp number := 0;\nBEGIN\n"
    u"\tFOR i IN(SELECT file# FROM v$datafile WHERE UPPER(name)=UPPER('%s')) LOOP\n"
    u"\t\tdevice_type := dbms_backup_restore.deviceAllocate;\n"
    u"\t\tdbms_backup_restore.copyDataFile(i.FILE#, '%s', \n"
    u"\t\t\tfull_name,recid, stamp, 0, '1', FALSE, FALSE);\n"
    u"\t\tdbms_backup_restore.deviceDeallocate;\n\tEND LOOP;\nEND;";

// What the SQL thread works on. A nonzero Stop ends the statement's tool.
struct CCopyStatement {
  CDirInfo *Set = nullptr;
  KString Statement;
  int Result = 0;
  std::atomic<int> Stop{0};
};

DWORD COracleDriverCopySQLThreadProc(LPVOID context) {
  auto *copy = static_cast<CCopyStatement *>(context);
  const CToolRunStop stop(copy->Stop);
  KStringArray output;
  copy->Result = copy->Set->ExecSQLExpression(copy->Statement, output, u"ORA-", 0);
  return 0;
}

// The text in the ANSI code page with its zero, as a binary value.
int SetAnsiValue(HKEY key, const char16_t *name, const char16_t *text) {
  const CImmutableANSIString ansi(text, 0);
  return ruSetDataValue(key, name, ansi.GetData(), REG_BINARY,
                        static_cast<DWORD>(ansi.GetLength() + 1));
}

// The 32-bit count the driver wrote; false while it wrote none.
bool ReadProcessedBytes(HKEY key, DWORD &value) {
  DWORD type = 0;
  DWORD size = sizeof value;
  return pf::RegQueryValueExW(key, u"ProcessedBytes", nullptr, &type,
                              reinterpret_cast<BYTE *>(&value), &size) == 0 &&
         type == REG_DWORD && size == sizeof value;
}

int StallLimitSeconds() {
  const KString text = pConfDB != nullptr ? pConfDB->GetValue(kDriverStallSetting) : KString();
  // Digits only; a larger number is held at a million seconds.
  const char16_t *digits = text, *end = digits + text.GetLength();
  const custrel::DecimalNumber<char16_t> seconds = custrel::ReadDecimal(
      digits, end, custrel::DecimalRules{custrel::DecimalBlanks::kNone, false, 1000000, true});
  return seconds.digits && seconds.next == end && seconds.magnitude > 0
             ? static_cast<int>(seconds.magnitude)
             : kDriverStallDefaultSeconds;
}

KString DriverSourceFile() {
  KString path = pConfDB != nullptr ? pConfDB->GetValue(kDriverFileSetting) : KString();
  if (path.IsEmpty()) path = GetModuleFolderFileName(kDefaultDriverFile);
  return path;
}

// The folder of the user's private temporary files, with its trailing '\'.
KString PrivateTempFolder() {
  const KString probe = GenerateTempFileName();
  if (probe.IsEmpty()) return KString();
  CFileAPI::remove_file(probe);
  const int cut = std::max(probe.ReverseFind(u'\\'), probe.ReverseFind(u'/'));
  return probe.Left(cut + 1);
}

void DeleteRegistryKey(const KString &keyPath) {
  HKEY key = nullptr;
  if (pf::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &key) != 0) return;
  pf::RegDeleteKeyW(key, keyPath.Mid(KString::SafeStrlen(kServicesKey)));
  pf::RegCloseKey(key);
}

// Steps 1 to 5 of a copy: the driver from its install to its removal, which the destructor
// makes whatever happened.
class CDriverRun {
 public:
  CDriverRun(COracleBackupFileInfo &item, const char16_t *storedName, const KString &output,
             const KString &newDB)
      : m_Item(item),
        m_StoredName(storedName),
        m_Output(output),
        m_NewDB(newDB),
        m_Manager(SC_MANAGER_ALL_ACCESS) {}
  ~CDriverRun() { Clean(); }
  CDriverRun(const CDriverRun &) = delete;
  CDriverRun &operator=(const CDriverRun &) = delete;

  // -1 when the copy worked, else the code of the failed step.
  int Run();

 private:
  int Prepare();
  // The name by which the database opens the driver's device: the host path of a driver of our
  // own, else the device's Windows name.
  KString DeviceName() const;
  void Clean();

  COracleBackupFileInfo &m_Item;
  const char16_t *m_StoredName;
  KString m_Output;
  KString m_NewDB;
  CServiceManager m_Manager;
  KString m_Name;
  KString m_DriverFile;
  KString m_CurrentDB;
  KString m_KeyPath;
  HKEY m_Key = nullptr;
  bool m_Installed = false;
};

int CDriverRun::Prepare() {
  m_Name.Format(u"hotcopy%u%u", static_cast<unsigned>(pf::MonotonicMs()),
                static_cast<unsigned>(pf::GetCurrentThreadId()));
  const KString folder = PrivateTempFolder();
  if (folder.IsEmpty()) return kCopyDriverFile;
  m_DriverFile = folder + m_Name + u".sys";
  if (CopyFileWithCallback(DriverSourceFile(), m_DriverFile, 0, nullptr, nullptr, 0) == 0) {
    m_DriverFile.Empty();
    return kCopyDriverFile;
  }
  if (m_Manager.InstallDriver(m_Name, m_DriverFile, u"", SERVICE_DEMAND_START,
                              SERVICE_KERNEL_DRIVER, nullptr, nullptr) == 0)
    return kInstall;
  m_Installed = true;
  m_KeyPath = KString(kServicesKey) + m_Name;
  if (ruOpenKey(HKEY_LOCAL_MACHINE, m_KeyPath, &m_Key, 1, KEY_ALL_ACCESS) == 0) return kOpenKey;
  KString level;
  level.Format(u"%d", m_Item.Set->GetCompressionLevel());
  int written = SetAnsiValue(m_Key, u"ServiceName", m_Name) &&
                SetAnsiValue(m_Key, u"OutputFileName", m_Output) &&
                SetAnsiValue(m_Key, u"CompressLevel", level) &&
                ruSetValue(m_Key, u"DataFile", m_Item.Source) &&
                SetAnsiValue(m_Key, u"NewPatchDB", m_NewDB);
  if (written && m_StoredName != nullptr && *m_StoredName != 0 &&
      ExtractCurrentPatchDatabase(m_Item.Set->StorageInfo.ArchiveFileName, m_StoredName,
                                  m_CurrentDB) != 0)
    written = SetAnsiValue(m_Key, u"CurrentPatchDB", m_CurrentDB);
  if (!written) return kOpenKey;
  // The database's account, the owner of the data file, writes into the device.
  pf::GrantUserDriverDevice(static_cast<const char16_t *>(m_Name),
                            static_cast<const char16_t *>(m_Item.Source));
  if (m_Manager.StartDriver(m_Name) == 0) return kStart;
  return -1;
}

KString CDriverRun::DeviceName() const {
  std::string device;
  if (pf::GetUserDriverDevice(static_cast<const char16_t *>(m_Name), device))
    return KString(pf::NameFromHost(device).c_str());
  return KString(u"\\\\.\\") + m_Name;
}

int CDriverRun::Run() {
  const int prepared = Prepare();
  if (prepared >= 0) return prepared;

  CCopyStatement copy;
  copy.Set = m_Item.Set;
  KString file = m_Item.Source;
  file.Replace(u"'", u"''");
  KString device = DeviceName();
  device.Replace(u"'", u"''");
  copy.Statement.Format(kCopyBlock, static_cast<const char16_t *>(file),
                        static_cast<const char16_t *>(device));
  HANDLE thread = CThreadManager::Create(COracleDriverCopySQLThreadProc, &copy, 0, 0);
  if (thread == nullptr) return kStatement;

  const int64_t size = GetFileLength(m_Item.Source);
  const uint64_t whole = size > 0 ? static_cast<uint64_t>(size) : 0;
  const uint64_t limitMs = static_cast<uint64_t>(StallLimitSeconds()) * 1000;
  COracleDriverProgress progress;
  uint64_t lastMove = pf::MonotonicMs();
  bool stalled = false;
  while (pf::WaitForSingleObject(thread, 1000) == pf::WAIT_TIMEOUT) {
    DWORD reported = 0;
    const uint64_t now = pf::MonotonicMs();
    if (ReadProcessedBytes(m_Key, reported) && progress.Advance(reported)) {
      lastMove = now;
      m_Item.UpdatePercent(COracleDriverProgress::Percent(progress.GetProcessed(), whole));
    } else if (now - lastMove > limitMs) {
      stalled = true;
      break;
    }
  }
  if (stalled) {
    // Taking the driver and its device away makes the database's copy fail, which ends the
    // statement. A database that goes on waiting all the same gets as long again; then its
    // tool is ended. The thread is waited for, since it still works on this copy's context.
    m_Manager.RemoveDriver(m_Name);
    m_Installed = false;
    const uint64_t since = pf::MonotonicMs();
    while (pf::WaitForSingleObject(thread, 1000) == pf::WAIT_TIMEOUT) {
      if (pf::MonotonicMs() - since > limitMs) {
        copy.Stop = 1;
        break;
      }
    }
  }
  CThreadManager::WaitForThread(thread);
  pf::CloseHandle(thread);
  if (stalled) return kStalled;
  return copy.Result == 0 ? kStatement : -1;
}

void CDriverRun::Clean() {
  if (!m_Name.IsEmpty()) pf::GrantUserDriverDevice(static_cast<const char16_t *>(m_Name), u"");
  if (m_Installed) m_Manager.RemoveDriver(m_Name);
  m_Installed = false;
  if (m_Key != nullptr) pf::RegCloseKey(m_Key);
  m_Key = nullptr;
  if (!m_KeyPath.IsEmpty()) DeleteRegistryKey(m_KeyPath);
  m_KeyPath.Empty();
  if (!m_DriverFile.IsEmpty()) CFileAPI::remove_file(m_DriverFile);
  m_DriverFile.Empty();
  if (!m_CurrentDB.IsEmpty()) CFileAPI::remove_file(m_CurrentDB);
  m_CurrentDB.Empty();
}

// Steps 6 to 10: the output into the item's volumes. 0, or a message number.
int WriteOutput(COracleBackupFileInfo &item, COracleDriverOutputFile &output, int *written) {
  *written = 0;
  if (!output.IsConsistent()) return HT_DRIVER_BAD_OUTPUT;
  if (output.GetCount() == 0) return 0;
  if (item.OpenStorageFile(CDravonelVolume::FRAMED_BLOCKS) == 0) return HT_VOLUME_NOT_CREATED;
  if (output.HasHeader() &&
      item.WriteStorageFile(output.GetHeader(), COracleDriverOutputFile::kHeaderSize, 1, 0) == 0)
    return HT_VOLUME_NOT_WRITTEN;
  int blocks = 0;
  for (;;) {
    const BYTE *data = nullptr;
    DWORD size = 0;
    const int got = output.GetNextBlock(&data, &size);
    if (got < 0) return HT_DRIVER_BAD_OUTPUT;
    if (got == 0) break;
    if (item.WriteStorageFile(data, size, 0, 0) == 0) return HT_VOLUME_NOT_WRITTEN;
    ++blocks;
  }
  if (blocks == 0) return HT_DRIVER_BAD_OUTPUT;
  if (item.CloseStorageFile() == 0) return HT_VOLUME_NOT_WRITTEN;
  *written = 1;
  return 0;
}

}  // namespace

// ---- the output file ----

COracleDriverOutputFile::COracleDriverOutputFile(const char16_t *path, int compressionLevel)
    : m_Level(compressionLevel) {
  m_File = CFileAPI::open_rb(path);
  if (m_File.IsFailed()) {
    m_bFailed = 1;
    return;
  }
  const int64_t length = m_File.length();
  int64_t at = 0;
  if (CFileAPI::read_full(m_File, m_Header, kHeaderSize) == static_cast<int>(kHeaderSize) &&
      Get32(m_Header) == kMagic) {
    m_bHeader = 1;
    at = kHeaderSize;
  } else {
    std::memset(m_Header, 0, sizeof m_Header);
  }
  while (at < length) {
    BYTE head[kRecordHeadSize];
    if (m_File.seek(at, 0) != at ||
        CFileAPI::read_full(m_File, head, kRecordHeadSize) != static_cast<int>(kRecordHeadSize) ||
        head[0] != kTag) {
      m_bFailed = 1;
      break;
    }
    CHeader record;
    record.Start = Get32(head + 1);
    record.Length = Get32(head + 5);
    record.DataLength = Get32(head + 9);
    record.Offset = at + kRecordHeadSize;
    // The data must lie inside the file and fit into one frame of a volume.
    if (record.DataLength > kMaxDataLength ||
        record.Offset + static_cast<int64_t>(record.DataLength) > length) {
      m_bFailed = 1;
      break;
    }
    m_Largest = std::max(m_Largest, record.DataLength);
    m_Records.push_back(record);
    at = record.Offset + record.DataLength;
  }
  if (m_bFailed != 0) {
    m_File.close();
    m_Records.clear();
    return;
  }
  m_File.seek(0, 0);
}

COracleDriverOutputFile::~COracleDriverOutputFile() {
  if (m_File.IsOK()) m_File.close();
}

int COracleDriverOutputFile::IsConsistent() const {
  if (m_bFailed != 0) return 0;
  if (m_bHeader != 0) return 1;
  if (m_Records.empty()) return 0;
  for (size_t i = 1; i < m_Records.size(); ++i) {
    const uint64_t end = uint64_t(m_Records[i - 1].Start) + m_Records[i - 1].Length;
    if (end != m_Records[i].Start) return 0;
  }
  return 1;
}

int COracleDriverOutputFile::GetNextBlock(const BYTE **data, DWORD *size) {
  if (m_bFailed != 0 || m_File.IsFailed()) return -1;
  if (m_Next >= m_Records.size()) {
    m_Next = 0;
    m_File.seek(0, 0);
    return 0;
  }
  const CHeader &record = m_Records[m_Next];
  const size_t wanted = static_cast<size_t>(m_Largest) + 14;
  if (m_Buffer.size() < wanted) m_Buffer.resize(wanted);
  if (m_File.seek(record.Offset, 0) != record.Offset ||
      CFileAPI::read_full(m_File, m_Buffer.data(), record.DataLength) !=
          static_cast<int>(record.DataLength))
    return -1;
  *data = m_Buffer.data();
  *size = record.DataLength;
  if (m_Next == 0 && m_bHeader == 0) {
    uLongf packed = compressBound(record.DataLength);
    if (m_Packed.size() < packed) m_Packed.resize(packed);
    if (compress2(m_Packed.data(), &packed, m_Buffer.data(), record.DataLength, m_Level) != Z_OK)
      return -1;
    *data = m_Packed.data();
    *size = static_cast<DWORD>(packed);
  }
  ++m_Next;
  return 1;
}

// ---- progress ----

bool COracleDriverProgress::Advance(DWORD reported) {
  if (!m_bSeen) {
    m_bSeen = true;
    m_Processed = reported;
    return true;
  }
  const DWORD low = static_cast<DWORD>(m_Processed);
  if (reported == low) return false;
  // A smaller count than the last one is the count having wrapped past 2^32.
  m_Processed += static_cast<DWORD>(reported - low);
  return true;
}

int COracleDriverProgress::Percent(uint64_t processed, uint64_t size) {
  if (size == 0) return 0;
  if (processed >= size) return 100;
  // processed < size here, so processed * 100 only overflows for sizes beyond 2^57 bytes.
  const uint64_t percent =
      size > (UINT64_MAX / 100) ? processed / (size / 100) : processed * 100 / size;
  return static_cast<int>(std::min<uint64_t>(percent, 99));
}

// ---- the copy ----

int CopyDataFileThroughDriver(COracleBackupFileInfo *item, const char16_t *storedName,
                              int *differential) {
  if (differential != nullptr) *differential = 0;
  if (item == nullptr || item->Set == nullptr) return HT_DRIVER_FAILED + kStart;
  KString hint = pConfDB != nullptr ? pConfDB->GetValue(u"RM_TEMP_FOLDER") : KString();
  if (hint.IsEmpty()) hint = GetTempDirectory();
  hint += u"stub";
  const KString outputPath = GenerateTempFileName(hint);
  const KString newDB = GenerateTempFileName();
  int failed = -1;
  {
    CDriverRun run(*item, storedName, outputPath, newDB);
    failed = run.Run();
  }
  int result = 0;
  int written = 0;
  {
    COracleDriverOutputFile output(outputPath, item->Set->GetCompressionLevel());
    if (failed >= 0)
      result = HT_DRIVER_FAILED + failed;
    else
      result = WriteOutput(*item, output, &written);
    // A differential copy without a changed block writes no volume, yet stays a differential
    // version of the file: counted as a full one, it would stand for an empty file at restore.
    if (result == 0 && differential != nullptr) *differential = output.HasHeader();
  }
  if (!outputPath.IsEmpty()) CFileAPI::remove_file(outputPath);
  if (result == 0 && written != 0) {
    item->NewPatchDatabase = newDB;
  } else {
    if (!newDB.IsEmpty()) CFileAPI::remove_file(newDB);
    item->NewPatchDatabase.Empty();
  }
  return result;
}

}  // namespace custrel::connectors
