// The farm backups (database type 8) of SharePoint: each part of the set's selection is backed up
// by the administration tool into a private folder, the files of the new backup go through the
// catalog's queue to the farm's workers, and the part's backup history ("spbrtoc.xml") is kept
// in the set's local zip, so that the next run can ask the tool for a differential backup. The
// restore brings each part's files back into a numbered folder and hands the folder's restore
// properties to the host, which runs the tool's farm restore.
//
// The tool runs as the engine's user: the part's folder is the user's private one, and nothing
// loosens the access to it or to a file that cannot be read (that file is an "ERROR").
#include <cstdint>

#include "archive/unzfile.h"
#include "archive/zipfile.h"
#include "connectors/sharepoint/sharepoint.h"
#include "connectors/sharepointapi.h"
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/settings_internal.h"
#include "foundation/xmlreader.h"

using custrel::settings::HostValue;
namespace pf = custrel::platform;

namespace {

constexpr int kItemArchiveType = 3;
constexpr int kRestoreLevel = 202;
constexpr char16_t kHistoryName[] = u"spbrtoc.xml";
constexpr char16_t kWholeFarmName[] = u"SERVER";
constexpr unsigned kCopyBuffer = 65536;

using Properties = CSharePointServiceBackupAPI::CCrashRestoreProperties;

KString Joined(const KString &folder, const KString &name) {
  KString path;
  path.Format(u"%s%c%s", folder, u'\\', name);
  return path;
}

void List(const KString &folder, int kind, KStringArray &names) {
  GetDirectoryListing(folder, u"*", names, kind | CFileSearcher::LISTING_CLEAR);
}

// The path of a relative name ("folder\file") below the folder; 0 when a part of it is no plain
// name (empty, "." or "..", a drive, a control character): a name from a catalog never leaves
// the restore folder.
int TargetBelow(const KString &folder, const KString &relative, KString &path) {
  KStringArray parts;
  KString rest = relative;
  rest.Replace(u'/', u'\\');
  rest.DivideOnParts(parts, u'\\');
  if (parts.GetSize() == 0) return 0;
  path = folder;
  for (int i = 0; i < parts.GetSize(); ++i) {
    if (IsPlainFileName(parts[i]) == 0) return 0;
    path = Joined(path, parts[i]);
  }
  return 1;
}

int SendPointer(CDirInfo &set, int code, void *data) {
  return static_cast<int>(
      set.SendProcessMessage(code, static_cast<long>(reinterpret_cast<intptr_t>(data))));
}

}  // namespace

int ReadSharePointHistoryValues(const KString &path, const char16_t *element,
                                KStringArray &values) {
  CXMLReader reader;
  if (reader.Load(path) == 0) return 0;
  CXMLReader::CItem *root = reader.GetRootItem();
  if (root->GetChildren().GetCount() == 0) return 0;
  CXMLReader::CItem *history =
      root->GetChildren().GetHeadNode()->item->GetChild(u"SPBackupRestoreHistory");
  if (history == nullptr) return 0;
  for (auto *node = history->GetChildren().GetHeadNode(); node != nullptr; node = node->next) {
    CXMLReader::CItem *value = node->item->GetChild(element);
    if (value != nullptr) values.Add(value->GetData());
  }
  return 1;
}

CSharePointCrashBackupHelper::CSharePointCrashBackupHelper(CDirInfo *set, const KString &part,
                                                           const KString &previousHistory)
    : m_pSet(set),
      m_strPart(part),
      m_strDisplayName(part.IsEmpty() ? KString(kWholeFarmName) : part),
      m_strBackupFolder(GenerateTempFolder()) {
  if (!m_strBackupFolder.IsEmpty() && IsFileExist(previousHistory))
    CopyFileWithCallback(previousHistory, GetHistoryPath(), 0, nullptr, nullptr, 0);
}

CSharePointCrashBackupHelper::~CSharePointCrashBackupHelper() {
  if (!m_strBackupFolder.IsEmpty()) DeleteDirectory(m_strBackupFolder, nullptr);
}

KString CSharePointCrashBackupHelper::GetHistoryPath() const {
  return Joined(m_strBackupFolder, kHistoryName);
}

int CSharePointCrashBackupHelper::GetHistoryDirectoryNames(KStringArray &names) {
  return ReadSharePointHistoryValues(GetHistoryPath(), u"SPDirectoryName", names);
}

int CSharePointCrashBackupHelper::SaveHistory(const char16_t *target) {
  return CopyFileWithCallback(GetHistoryPath(), target, 0, nullptr, nullptr, 0);
}

int CSharePointCrashBackupHelper::Backup(int differential) {
  COracleBackupFileInfo part;
  part.Init(m_pSet, m_strDisplayName);
  part.SendTransferMessage(PM_TRANSFER_START);
  CSharePointServiceBackupAPI api;
  const int result = api.CrashBackup(m_strPart, differential, m_strBackupFolder);
  part.SendTransferMessage(PM_TRANSFER_END);
  m_pSet->WriteStringsToLog(result != 0 ? u"EXT_COMMAND_REPORT" : CDirInfo::ERR_TYPE, u"> ",
                            api.GetOutput());
  return result;
}

void CSharePointCrashBackupHelper::BackupFolder(const KString &folder, int differential) {
  const KString here = Joined(m_strBackupFolder, folder);
  KStringArray names;
  List(here, CFileSearcher::SEARCH_FILES, names);
  for (int i = 0; i < names.GetSize(); ++i) {
    if (m_pSet->SendProcessMessage(PM_GO_ON, 0) == 0) break;
    KString name;
    name.Format(u"%s|%s\\%s", m_strDisplayName, folder, names[i]);
    m_pSet->BackupAndSendFile(name, Joined(here, names[i]), differential, 1, kItemArchiveType);
  }
  List(here, CFileSearcher::SEARCH_FOLDERS, names);
  for (int i = 0; i < names.GetSize(); ++i) BackupFolder(Joined(folder, names[i]), differential);
}

int CSharePointCrashBackupHelper::Run(int differential) {
  if (m_strBackupFolder.IsEmpty()) return 0;
  KStringArray known;
  if (GetHistoryDirectoryNames(known) != 0) {
    // The tool finds the folders of the earlier backups; only plain names are made.
    for (int i = 0; i < known.GetSize(); ++i)
      if (IsPlainFileName(known[i]) != 0) MakeDirectory(Joined(m_strBackupFolder, known[i]));
  }
  if (Backup(differential) == 0) return 0;
  KStringArray folders;
  List(m_strBackupFolder, CFileSearcher::SEARCH_FOLDERS, folders);
  KString created;
  for (int i = 0; i < folders.GetSize() && created.IsEmpty(); ++i) {
    bool old = false;
    for (int j = 0; j < known.GetSize() && !old; ++j)
      old = CompareStringsNoCase(folders[i], known[j]) == 0;
    if (!old) created = folders[i];
  }
  if (created.IsEmpty()) {
    m_pSet->WriteToLog(CDirInfo::ERR_TYPE, HostValue(HT_FARM_NEW_FOLDER_MISSING));
    return 0;
  }
  BackupFolder(created, differential);
  // The history stays in the folder (its copy for the local zip is taken after this): the
  // worker reads it, the folder's end removes it.
  KString name;
  name.Format(u"%s|%s", m_strDisplayName, kHistoryName);
  m_pSet->BackupAndSendFile(name, GetHistoryPath(), 0, 0, kItemArchiveType);
  return 1;
}

int CDirInfo::RunSharePointCrashBackup(int runType, ClassLinkList2<COracleTableSpaceInfo> &, int) {
  KStringArray parts;
  if (TablespacesToBackup.IsEmpty()) {
    parts.Add(u"");
  } else {
    TablespacesToBackup.DivideOnParts(parts, u';');
  }
  const KString mainArchive = StorageInfo.ArchiveFileName;
  CUnzFile local;
  if (!mainArchive.IsEmpty() && IsFileExist(mainArchive)) local.Open(mainArchive);
  KStringArray histories;
  KStringArray members;
  pf::CPageBuffer buffer(kCopyBuffer);
  for (int i = 0; i < parts.GetSize(); ++i) {
    const KString &part = parts[i];
    const KString copy = GenerateTempFileName();
    const KString member = (part.IsEmpty() ? KString(u"ALL") : part) + u".xml";
    KString previous = GenerateTempFileName();
    RemoveFile(previous);  // only the saved member makes it exist
    const bool differential =
        runType != 0 && local.IsOpened() && buffer && local.LocateFile(member, 1) == 0 &&
        local.SaveCurrentFileOnDisk(previous, buffer.data(), kCopyBuffer) != 0;
    {
      CSharePointCrashBackupHelper helper(this, part, previous);
      if (helper.Run(differential ? 1 : 0) == 1 && !copy.IsEmpty() &&
          helper.SaveHistory(copy) != 0) {
        histories.Add(copy);
        members.Add(member);
      } else {
        RemoveFile(copy);
      }
      GetCatalog().WaitForAllBackupThreads();
      GetCatalog().RemoveNotStoredFiles();
    }
    RemoveFile(previous);
  }
  local.Close();
  BackupAndSendBackupCatalogFile();
  const KString temporary = mainArchive.IsEmpty() ? KString() : GenerateTempFileName(mainArchive);
  if (temporary.IsEmpty() ||
      CZipFile::CreateZIPArchive(
          temporary, 1, histories, members, 0, nullptr,
          IsFileExist(mainArchive) ? static_cast<const char16_t *>(mainArchive) : nullptr) == 0 ||
      DoMoveFile(temporary, mainArchive) == 0) {
    WriteToLog(ERR_TYPE, HostValue(HT_FARM_HISTORY_NOT_SAVED));
    RemoveFile(temporary);
  }
  for (int i = 0; i < histories.GetSize(); ++i) RemoveFile(histories[i]);
  return parts.GetSize();
}

int CDirInfo::RunSharePointCrashRestore(CRestoreInfo &request) {
  KString folder = GetTemporaryRestoreFolder();
  if (folder.IsEmpty()) return 0;
  if (SendPointer(*this, PM_RESTORE_FOLDER, &folder) == 0) return 0;
  MakeDirectory(folder);
  ClassLinkList2<Properties> farms;
  int number = 0;
  for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next) {
    CRestoreInfo::CFileInfo *file = node->item;
    Properties *found = nullptr;
    for (auto *p = farms.GetHeadNode(); p != nullptr && found == nullptr; p = p->next)
      if (p->item->Item == file->ItemName) found = p->item;
    if (found == nullptr) {
      found = farms.Add(new Properties);
      found->Item = file->ItemName;
      KString numbered;
      numbered.Format(u"%d", number++);
      found->BackupFolder = Joined(folder, numbered);
      found->Overwrite = 1;
    }
    KString target;
    if (TargetBelow(found->BackupFolder, file->SourceName, target) == 0) {
      // A catalog name that would leave the folder restores nothing.
      KString text;
      text.Format(u"The farm file \"%s\" is not restored: its name leaves the restore folder",
                  file->SourceName);
      WriteToLog(ERR_TYPE, text);
      file->Selected = 0;
      file->NewName.Empty();
      continue;
    }
    file->NewName = target;
    MakeDirectoryForFile(target);
  }
  DBPrepareRestoreFileQueueByCertainFileType(request, kItemArchiveType);
  request.ProcessQueue();
  WriteRestoreLog(kRestoreLevel, HT_SHAREPOINT_FILES_RESTORED);
  for (auto *node = farms.GetHeadNode(); node != nullptr; node = node->next) {
    Properties &farm = *node->item;
    ReadSharePointHistoryValues(Joined(farm.BackupFolder, kHistoryName), u"SPId", farm.BackupIds);
    int count = 0;
    for (auto *f = request.GetFiles().GetHeadNode(); f != nullptr; f = f->next)
      if (f->item->Selected != 0 && f->item->ItemName == farm.Item) ++count;
    if (farm.Item == kWholeFarmName) farm.Item.Empty();
    if (count == 0) {
      DeleteDirectory(farm.BackupFolder, nullptr);
    } else if (SendPointer(*this, PM_FARM_RESTORE, &farm) == 0) {
      break;
    }
  }
  request.DeleteAllInternalInfo();
  KStringArray left;
  GetDirectoryListing(
      folder, u"*", left,
      CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FOLDERS | CFileSearcher::LISTING_CLEAR);
  if (left.GetSize() == 0) DeleteDirectory(folder, nullptr);
  return 0;
}
