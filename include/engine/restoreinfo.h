// CRestoreInfo: a restore request. The host fills its options and hands it to CDirInfo::RunRestore,
// which binds it to the set for the run and clears its session data before and after the
// database type's restore function works on it.
#pragma once

#include "custrel_export.h"
#include "engine/setrecords.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

class CDirInfo;
class CBackupStorage;

class CUSTREL_API CRestoreInfo {
 public:
  // An archive-log destination of an Oracle database: as read from the parameter file, and in
  // the form the restore uses.
  class CUSTREL_API CLogDestinationInfo {
   public:
    KString Original;
    KString Current;
  };

  // Length of the new instance name's buffer, terminator included.
  static constexpr int kInstanceNameLength = 200;

  // Use destination 1, every other option 0, the restore point the local time of now.
  CRestoreInfo();
  // Copies and assignments take the set, the settings and the options; the lists stay each
  // request's own (a copy starts with empty ones).
  CRestoreInfo(const CRestoreInfo &other);
  CRestoreInfo &operator=(const CRestoreInfo &other);
  virtual ~CRestoreInfo();

  // Binds the request to the set whose run uses it.
  void SetCommonInternalVariables(CDirInfo *set);
  // Forgets the session's data: the log destinations (the restore queues of a run are emptied
  // by the run itself).
  void DeleteAllInternalInfo();
  // The set's host answer; 1 when the request has no set.
  unsigned SendProcessMessage(unsigned code, long parameter);

  CDirInfo *GetBackupSet() const { return m_pBackupSet; }
  CBackupStorage *GetStorage() const { return m_pStorage; }
  void SetStorage(CBackupStorage *storage) { m_pStorage = storage; }
  ClassLinkList2<CLogDestinationInfo> &GetLogDestinations() { return m_LogDestinations; }

  // The settings that decode encrypted archives (the host may change them when asked to try a
  // decoding again).
  CSecurityInfo Security;
  // Where archives are downloaded to and looked for first, and the folders searched after it.
  KString LocalFolder;
  KStringArray LocalFolders;
  int UseStorage;    // 0: the destination is never opened
  int RestoreMode;   // the kind of an Oracle restore (0, 1 or 2)
  int SkipRecovery;  // nonzero: no recovery after an online data file
  SYSTEMTIME RestorePoint;
  int CompressCopies;  // copies of current files are stored compressed
  KString CopyFolder;  // not empty: current files are copied there before they are replaced
  char16_t NewInstanceName[kInstanceNameLength];
  int DatabaseOpen;
  int LastAnnouncedFileType;  // -1 at the start of each pass over a destination

 private:
  void CopySettings(const CRestoreInfo &other);

  CDirInfo *m_pBackupSet;
  CBackupStorage *m_pStorage;  // not owned
  ClassLinkList2<CLogDestinationInfo> m_LogDestinations;
};
