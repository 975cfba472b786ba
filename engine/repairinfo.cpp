#include "engine/repairinfo.h"

#include <new>
#include <vector>

#include "engine/configbackup.h"
#include "engine/dirinfo.h"
#include "engine/dirinfodb.h"
#include "engine/privatecopy.h"
#include "engine/processmessage.h"
#include "engine/settingnames.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/locks.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"
#include "storage/storageinfo.h"

namespace {

KString LastComponentOrEmpty(const KString &path) {
  int cut = path.ReverseFind(u'\\');
  if (cut < 0) cut = path.ReverseFind(u'/');
  return cut < 0 ? KString() : path.Mid(cut + 1);
}

}  // namespace

CRepairInformationFile::CRepairInformationFile() = default;
CRepairInformationFile::CRepairInformationFile(const CRepairInformationFile &) {}
CRepairInformationFile &CRepairInformationFile::operator=(const CRepairInformationFile &other) {
  if (this != &other) Close();
  return *this;
}
CRepairInformationFile::~CRepairInformationFile() { Close(); }

void CRepairInformationFile::Close() {
  m_Container.Reset();
  m_nPosition = 0;
}

int CRepairInformationFile::Open(const char16_t *file) {
  Close();
  if (file == nullptr || IsFileExist(file) == 0) return 0;
  DWORD magic = 0;
  if (CBackupRestoreConfiguration::ReadContainer(file, m_Container, magic) != 0 ||
      magic != CBackupRestoreConfiguration::kMagic) {
    Close();
    return 0;
  }
  return ResetEnumeration();
}

int CRepairInformationFile::ResetEnumeration() {
  if (m_Container.GetSize() < 4) return 0;
  m_nPosition = 4;
  return custrel::Get32(m_Container.GetData()) == CBackupRestoreConfiguration::kMagic ? 1 : 0;
}

int CRepairInformationFile::GetNext(KString &name, CDynamicMemoryBlock &content) {
  if (m_Container.GetSize() < 4 || m_nPosition < 4) return 0;
  const BYTE *data = nullptr;
  DWORD length = 0;
  const int next =
      CBackupRestoreConfiguration::NextEntry(m_Container, m_nPosition, name, data, length);
  if (next != 1) return next;
  content.SetFilledSize(0);
  return length == 0 || content.Append(data, length) ? 1 : 0;
}

int CRepairInformationFile::Find(const char16_t *name, KString &entryName,
                                 CDynamicMemoryBlock &content) {
  if (name == nullptr || ResetEnumeration() == 0) return 0;
  const unsigned n = static_cast<unsigned>(KString::SafeStrlen(name));
  KString entry;
  while (GetNext(entry, content) == 1) {
    const KString last = LastComponentOrEmpty(entry);
    if (last.IsEmpty()) continue;
    if (static_cast<unsigned>(last.GetLength()) >= n &&
        CompareStringsNoCaseLen(last, name, n) == 0) {
      entryName = entry;
      return 1;
    }
  }
  return 0;
}

int CRepairInformationFile::Save(const char16_t *name, const char16_t *file) {
  KString entry;
  CDynamicMemoryBlock content(0, 1u << 16);
  if (Find(name, entry, content) == 0) return 0;
  return content.Save(file);
}

void CRepairInformationFile::GetSetInfo(KStringArray &lines, KStringArray &values,
                                        const char16_t **keys, unsigned count) {
  values.RemoveAll();
  for (unsigned i = 0; i < count; ++i) values.Add(KString());
  for (int l = 0; l < lines.GetSize(); ++l) {
    const KString &line = lines[l];
    const int eq = line.Find(u'=');
    if (eq < 0) continue;
    const KString key = line.Left(eq);
    const KString value = line.Mid(eq + 1);
    for (unsigned i = 0; i < count; ++i) {
      if (key != keys[i]) continue;
      KString joined = values[static_cast<int>(i)];
      if (!joined.IsEmpty()) joined += u"\n";
      joined += value;
      values.SetAt(static_cast<int>(i), joined);
    }
  }
}

int CRepairInformationFile::ReadSetInfo(ClassLinkList2<KStringArray> &sets, const char16_t **keys,
                                        unsigned count) {
  const KString saved = GenerateTempFileName();
  if (saved.IsEmpty()) return 0;
  if (Save(CBackupFileNames::SHORT_MAIN_INFO_FILE, saved) == 0) {
    RemoveFile(saved);
    return 0;
  }
  {
    // The set database reads its compressed text (or plain text) itself.
    CDirInfoDatabase database(saved, 0);
    KStringArray lines;
    while (database.GetNext(lines) != 0) {
      KStringArray *values = new (std::nothrow) KStringArray;
      if (values == nullptr) break;
      GetSetInfo(lines, *values, keys, count);
      sets.Add(values);
      lines.RemoveAll();
    }
  }
  RemoveFile(saved);
  return 1;
}

int CRepairInformationFile::ReadSchedulerInformation(ClassLinkList2<KStringArray> &sets) {
  static const char16_t *kKeys[] = {u"Desc",
                                    u"perType",
                                    u"perNum",
                                    u"perMonthDay",
                                    u"perWeekDay",
                                    u"perWeekDaysBackupType",
                                    u"perHours",
                                    u"perMinutes",
                                    u"perRepeatHour",
                                    u"perRepeatMinute",
                                    u"perRepeatFullDays"};
  return ReadSetInfo(sets, kKeys, sizeof kKeys / sizeof kKeys[0]);
}

// ---------------------------------------------------------------------------------------------

void CDirInfo::SendRepairInformationFile() {
  KString setting =
      pConfDB != nullptr ? pConfDB->GetValue(CBackupSettingNames::REPAIR_AUTO_SAVE_KEY) : KString();
  if (setting.IsEmpty()) return;
  WaitForSendThreadFinish(0);
  SendProcessMessage(PM_STATUS_TEXT, HT_REPAIR_STATUS);
  const bool toStorage =
      CompareStringsNoCase(setting, CBackupSettingNames::REPAIR_AUTO_BACKUP) == 0;
  // What goes to a destination without an encryption key of the set carries no secrets.
  const bool withoutSecrets = toStorage && StorageInfo.Security.KeyName.IsEmpty();
  const KString temp = GenerateTempFileName();
  int saved = 0;
  {
    CLockGuard<CLockSemaphore> guard(CBackupStorage::EncryptionLock);
    CBackupRestoreConfiguration configuration;
    saved = !temp.IsEmpty() && configuration.Save(temp, withoutSecrets ? 1 : 0);
  }
  if (!saved) {
    WriteToLog(WAR_TYPE, HT_REPAIR_SAVE_FAILED);
    if (!temp.IsEmpty()) RemoveFile(temp);
    return;
  }
  if (!toStorage) {
    setting.CheckCorrectPath();
    for (unsigned i = 0; i < 2; ++i) {
      KString target;
      target.Format(u"%srepair%u.rep", setting, i);
      if (PlaceFile(temp, target) == 0) {
        KString format = pConfDB != nullptr ? pConfDB->GetValue(HT_REPAIR_COPY_FAILED) : KString();
        KString text;
        text.Format(format.IsEmpty() ? u"%s" : static_cast<const char16_t *>(format), target);
        WriteToLog(WAR_TYPE, text);
      }
    }
    RemoveFile(temp);
    return;
  }
  if (StorageInfo.IsRemoteStorage() == 0) {
    RemoveFile(temp);
    return;
  }
  if (withoutSecrets)
    WriteToLog(WAR_TYPE,
               u"The set has no encryption key: the repair information "
               u"goes to the destination without passwords and without "
               u"the secret key ring.");
  // The send queue encrypts the repair information with the set's key when it has one.
  if (AddToSendQueue(temp, CBackupFileNames::REPAIR_DATABASE_FILE, 1) == 0) RemoveFile(temp);
}
