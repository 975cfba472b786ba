// The catalog files of a set kept in its catalog folder.
#include "engine/dirinfo.h"
#include "foundation/fileapi.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/settings.h"

KString CDirInfo::GetCatalogFilesMask() const {
  KString mask(u"*");
  mask += CBackupFileNames::CATALOG_EXT;
  return mask;
}

void CDirInfo::GetListingOfCatalogFiles(const char16_t *folder, KStringArray &files) const {
  GetDirectoryListing(folder, GetCatalogFilesMask(), files,
                      CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FULL_PATH);
  SortArchiveFilesByName(files);
}

void CDirInfo::SortArchiveFilesByName(KStringArray &files) { files.SortLines(0); }

void CDirInfo::GetCatalogFiles(KStringArray &files) const {
  if (m_CustomCatalogFiles.GetSize() > 0) {
    files = m_CustomCatalogFiles;
    return;
  }
  GetListingOfCatalogFiles(GetCatalogFolder(), files);
}

void CDirInfo::DeleteCatalogFiles() {
  KStringArray files;
  GetCatalogFiles(files);
  for (int i = 0; i < files.GetSize(); ++i) CFileAPI::remove_file(files[i]);
  CFileAPI::remove_file(GetDiskLabelsDBFileName());
}
