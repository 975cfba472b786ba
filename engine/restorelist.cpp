// The files of a restore point: which catalog entries become file records, and which backups of
// each item (from the restore point back to its full backup) become its versions.
#include "engine/restoreinfo.h"

#include "engine/catalog.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/kstringarray.h"

namespace {

// Catalog file types (as the database connectors write them).
constexpr int kParameterFile = 1;
constexpr int kControlFile = 2;
constexpr int kItem = 3;
constexpr int kRedoLogMember = 4;
constexpr int kArchivedLog = 5;
constexpr int kControlFileScript = 6;
constexpr int kPasswordFile = 7;

int HasFullVersion(CRestoreInfo::CFileInfo &file) {
  for (auto *node = file.Versions.GetHeadNode(); node != nullptr; node = node->next) {
    if (node->item->Differential == 0) return 1;
  }
  return 0;
}

// Whether the backup of an item in an older session still belongs to the chain of versions the
// record needs.
bool NeedsVersion(CRestoreInfo::CFileInfo &file, const COracleBackedUpFileInfo &entry,
                  bool latestOnly) {
  if (file.Versions.GetCount() == 0) return true;
  if (latestOnly) return entry.Differential == 0 && HasFullVersion(file) == 0;
  return HasFullVersion(file) == 0;
}

// The character set named in an Oracle control-file script ("... CHARACTER SET name").
void ReadCharacterSet(const KString &script, KString &characterSet) {
  KStringArray lines;
  if (lines.ReadFromFile(script, 2048, 1, CHARSET_ANSI) == 0) return;
  static const char16_t kWord[] = u"CHARACTER SET ";
  for (int i = 0; i < lines.GetSize(); ++i) {
    const int at = lines[i].Find(kWord);
    if (at < 0) continue;
    characterSet = lines[i].Mid(at + KString::SafeStrlen(kWord));
    return;
  }
}

}  // namespace

void CRestoreInfo::LoadCatalogFileInfoArray(CDirInfo *set) {
  m_pBackupSet = set;
  m_Catalogs.RemoveAll(1);
  if (set == nullptr) return;
  KStringArray names;
  set->GetCatalogFiles(names);
  for (int i = names.GetSize() - 1; i >= 0; --i) {
    auto *catalog = new COracleCatalogFile;
    if (catalog->Load(names[i]) != 0) {
      m_Catalogs.Add(catalog);
    } else {
      delete catalog;
    }
  }
}

CRestoreInfo::CFileInfo *CRestoreInfo::AddNewFileInfo() { return m_Files.Add(new CFileInfo); }

CRestoreInfo::CFileInfo *CRestoreInfo::AddDBFileToRestore(COracleCatalogFile *catalog,
                                                          COracleBackedUpFileInfo *entry) {
  if (catalog == nullptr || entry == nullptr) return nullptr;
  CFileInfo *file = AddNewFileInfo();
  file->SourceName = entry->SourceName;
  file->FileType = entry->FileType;
  file->Selected = 1;
  file->AddNewVersion(entry->ArchiveName, catalog->GetTag(), entry->Differential,
                      entry->VolumeCount);
  return file;
}

void CRestoreInfo::AddFoundFileByType(COracleCatalogFile *catalog, int fileType) {
  if (catalog == nullptr) return;
  for (COracleBackedUpFileInfo *entry = catalog->GetFirstBackedFile(); entry != nullptr;
       entry = catalog->GetNextBackedFile()) {
    if (entry->FileType == fileType) AddDBFileToRestore(catalog, entry);
  }
}

int CRestoreInfo::IsFileTypeExists(int fileType) {
  for (auto *node = m_Files.GetHeadNode(); node != nullptr; node = node->next) {
    if (node->item->FileType == fileType) return 1;
  }
  return 0;
}

int CRestoreInfo::IsBinaryParameterFile() {
  for (auto *node = m_Files.GetHeadNode(); node != nullptr; node = node->next) {
    if (node->item->FileType != kParameterFile) continue;
    const KString name = GetShortFileName(node->item->SourceName);
    if (CompareStringsNoCaseLen(name, u"spfile", 6) == 0) return 1;
  }
  return 0;
}

int CRestoreInfo::IsCanDuplicate() {
  if (m_pBackupSet == nullptr) return 1;
  const custrel::engine::CDatabaseTypeFunctions functions =
      custrel::engine::GetDatabaseTypeFunctions(m_pBackupSet->GetDBType());
  return functions.CanDuplicate == nullptr || functions.CanDuplicate(*this) != 0 ? 1 : 0;
}

void CRestoreInfo::SetDuplicateFileNames() {
  const KString instance =
      m_pBackupSet != nullptr ? m_pBackupSet->Database.InstanceName : KString();
  for (auto *node = m_Files.GetHeadNode(); node != nullptr; node = node->next) {
    CFileInfo *file = node->item;
    const int bar = file->SourceName.Find(u'|');
    KString name = bar >= 0 ? file->SourceName.Mid(bar + 1) : file->SourceName;
    name.ReplaceNoCase(instance, NewInstanceName);
    file->NewName = name;
  }
}

void CRestoreInfo::ConstructListOfFilesToRestore(COracleCatalogFile *restorePoint,
                                                 KString &characterSet, int latestOnly) {
  DeleteFilesInfo();
  if (restorePoint == nullptr) return;
  // A request without a set reads the catalogs as those of a set that names no database type
  // (CDirInfo::GetDBType): an Oracle set's.
  const custrel::engine::CDatabaseTypeFunctions functions =
      custrel::engine::GetDatabaseTypeFunctions(m_pBackupSet != nullptr ? m_pBackupSet->GetDBType()
                                                                        : CDirInfo::DB_ORACLE);
  const int mode = RestoreMode;

  // The files kept whole in the restore point's catalog.
  for (COracleBackedUpFileInfo *entry = restorePoint->GetFirstBackedFile(); entry != nullptr;
       entry = restorePoint->GetNextBackedFile()) {
    switch (entry->FileType) {
      case kParameterFile:
      case kControlFile:
      case kPasswordFile:
        if (mode != 0) AddDBFileToRestore(restorePoint, entry);
        break;
      case kRedoLogMember:
        if (mode == 2) AddDBFileToRestore(restorePoint, entry);
        break;
      case kControlFileScript:
        AddDBFileToRestore(restorePoint, entry);
        ReadCharacterSet(entry->ArchiveName, characterSet);
        break;
      default: break;
    }
  }

  // Items: from the restore point back through older sessions, until each has a full backup.
  auto *start = m_Catalogs.FindNode(restorePoint);
  const bool newestOnly = functions.HonoursLatestOnly != 0 && latestOnly != 0;
  for (auto *node = start; node != nullptr; node = node->next) {
    COracleCatalogFile *catalog = node->item;
    for (COracleBackedUpFileInfo *entry = catalog->GetFirstBackedFile(); entry != nullptr;
         entry = catalog->GetNextBackedFile()) {
      if (entry->FileType != kItem) continue;
      CFileInfo *file = nullptr;
      if (functions.ListsBackupsApart == 0) {
        for (auto *f = m_Files.GetHeadNode(); f != nullptr; f = f->next) {
          if (f->item->FileType == entry->FileType &&
              CompareStringsNoCase(f->item->SourceName, entry->SourceName) == 0) {
            file = f->item;
            break;
          }
        }
      }
      if (file == nullptr) {
        file = AddNewFileInfo();
        file->SourceName = entry->SourceName;
        file->FileType = entry->FileType;
        const bool chosen =
            functions.ChoosesListedItem != nullptr && functions.ChoosesListedItem(mode) != 0;
        file->Selected = chosen ? 1 : 0;
      }
      if (NeedsVersion(*file, *entry, newestOnly)) {
        file->AddNewVersion(entry->ArchiveName, catalog->GetTag(), entry->Differential,
                            entry->VolumeCount);
      }
    }
  }

  // Archived logs: of the restore point and of the later sessions that began by the restore
  // time.
  bool reached = false;
  const SYSTEMTIME restoreTime = RestorePoint;
  for (auto *node = m_Catalogs.GetTailNode() != nullptr ? m_Catalogs.GetTailNode()
                                                        : m_Catalogs.GetHeadNode();
       node != nullptr; node = node->prev) {
    COracleCatalogFile *catalog = node->item;
    if (catalog == restorePoint) {
      reached = true;
    } else if (!reached ||
               KDateUtil::CompareDates(catalog->GetCreationTime(), restoreTime, 0) > 0) {
      continue;
    }
    AddFoundFileByType(catalog, kArchivedLog);
  }

  // "item|file": the tablespace and its data file, the log group and its member.
  for (auto *node = m_Files.GetHeadNode(); node != nullptr; node = node->next) {
    CFileInfo *file = node->item;
    const int bar = file->SourceName.Find(u'|');
    if (bar < 0) continue;
    file->ItemName = file->SourceName.Left(bar);
    file->SourceName = file->SourceName.Mid(bar + 1);
  }

  if (functions.FinishRestoreList != nullptr) functions.FinishRestoreList(*this);
}
