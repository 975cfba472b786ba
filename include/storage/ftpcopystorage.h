// CBackupStorageFtpCopy (storage type 8): a mirror of the set's source files on an FTP server
// instead of archives. It logs on like the FTP destination and puts each file handed over at its
// path below the set's folder on the server, the drive letter and folders of the file's name
// becoming folders ("C:\Data\a.txt" of the set "Sales" goes to <root>/Sales/C/Data/a.txt). The
// storage catalog of the files mirrored is written when the session sends its catalog file;
// nothing else is sent, and the destination lists, fetches and deletes nothing.
#pragma once

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "storage/ftpstorage.h"

class CUSTREL_API CBackupStorageFtpCopy : public CBackupStorageFtp {
 public:
  explicit CBackupStorageFtpCopy(CBackupStorageInfo &info);
  CBackupStorageFtpCopy(const CBackupStorageFtpCopy &) = delete;
  CBackupStorageFtpCopy &operator=(const CBackupStorageFtpCopy &) = delete;
  ~CBackupStorageFtpCopy() override;

  int DoOpen(KStringArray &errors) override;
  // The client stays logged on until the destination goes.
  void DoClose() override {}
  int IsOpened() override { return 1; }
  // A catalog file gets the storage catalog of the files mirrored; nothing is uploaded. A
  // catalog that cannot be written fails the send, so that the upload road tries again and logs
  // it; the lines stay for that try.
  int SendFile(const char16_t *localFile, const char16_t *targetName, const char16_t *archiveName,
               KStringArray &errors) override;
  int DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) override;
  int RestartFileListPosition(int) override { return 0; }
  int GetNextFileName(CDiskFileInfo &, int (*)(void *), void *, int) override { return 0; }
  // Uploads one file (a name ending in '\' makes a folder only) to its mirrored path, creating
  // the path's folders when the first upload fails, and notes its catalog line. The engine does
  // not archive the file as well (flag 0).
  int ProcessBackupFile(const char16_t *source, const char16_t *name, CFileToBackupInfo *info,
                        int &flag, void *previousVersion, KString &blockDatabase,
                        KStringArray &errors) override;
  int PrepareStorageForBackup(int, KStringArray &) override { return 1; }
  int DownloadCatalogFiles(int, KStringArray &) override { return 0; }
  int DeleteCurrentFile() override { return 0; }
  int GetFreeBytes(uint64_t &) override { return 0; }
  unsigned int VerifyWrittenFiles() override { return CBackupStorage::VerifyWrittenFiles(); }

  const KStringArray &GetCatalogLines() const { return m_CatalogLines; }

 protected:
  // Writes the catalog lines of a folder tree on the server, below the mirror root, into the
  // catalog file that a derived class opened first (OpenCatalogFile): each remote path turned
  // back into the local path it mirrors ("C/Data/a.txt" into "C:\Data\a.txt", "server/share/f"
  // into "\\server\share\f"), with the local file's modification time when it exists, else the
  // listed one. The host is asked before each step and ends the walk by answering 0.
  void ScanFTPDirectory(const char16_t *folder, int depth = 0);

  KStringArray m_CatalogLines;
  KString m_MirrorRoot;
  KString m_PathBuffer;
  CFileHandle m_CatalogFile;
};
