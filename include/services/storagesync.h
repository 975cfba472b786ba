// The synchronisation of a local folder of backup archives with a remote destination (the backup
// service provider's account). CLocalRemoteBackupStorages describes the pair;
// CBackupStorageSimpleSync scans both sides at once on two scanner threads, compares the scans set
// by set and archive by archive, and sends, fetches or removes single archives, each logged in the
// session log of the local set concerned ("SENT FILE", "DOWNLOADED_FILE", "REMOVED_FILE"). It can
// also store the program's configuration on the remote side as a dated "syncrepair_" file; of the
// earlier ones that the scan found it keeps the newest GetMaxRepairHistoryCount.
//
// Safety: a fetch never replaces a local archive that exists (an archive of another size on the
// remote side is replaced by the local one instead); a delete that fails throws, so that
// "REMOVED_FILE" names only archives that are gone; the repair file holds the configuration
// with its passwords only when it travels encrypted with the remote side's key.
#pragma once

#include <atomic>

#include "custrel_export.h"
#include "engine/dirinfo.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "storage/storageinfo.h"
#include "storage/storageprocessor.h"

class CUSTREL_API CLocalRemoteBackupStorages {
 public:
  // Loads the program configuration and gives the remote side storage type 3 with the server
  // address, port, user name and password of its backup service provider.
  CLocalRemoteBackupStorages();
  CLocalRemoteBackupStorages(const CLocalRemoteBackupStorages &other);
  CLocalRemoteBackupStorages &operator=(const CLocalRemoteBackupStorages &other);
  virtual ~CLocalRemoteBackupStorages();

  // The local side, which the host fills.
  CBackupStorageInfo &GetLocal() { return m_Set.StorageInfo; }
  CBackupStorageInfo &GetRemote() { return m_Remote; }

 private:
  CDirInfo m_Set;
  CBackupStorageInfo m_Remote;
};

class CUSTREL_API CBackupStorageSimpleSync {
 public:
  using CSetInfo = CBackupStorageProcessor::CSetInfo;
  using CArchive = CBackupStorageProcessor::CArchive;

  // Scans one side: makes the processor for its description and fills the scan record.
  class CUSTREL_API CScanner : public CBackupStorageScanner {
   public:
    explicit CScanner(CBackupStorageInfo &info);
    // Waits for the scan, frees the processor and closes the destination.
    ~CScanner() override;

    // The processor made by the last scan, or null.
    CBackupStorageProcessor *GetProcessor() const { return m_pProcessor; }
    int IsScanOK() const { return m_ScanOK.load(); }
    const KStringArray &GetErrors() const { return m_Errors; }
    // Frees the processor and closes the destination.
    void Close();

    // The processor's operations; without a processor nothing happens.
    void UploadFile(CScanner &target, const CSetInfo &set, const CArchive &archive);
    void DownloadFile(CScanner &target, const CSetInfo &set, const CArchive &archive);
    void DeleteFileW(const CSetInfo &set, const CArchive &archive);

   protected:
    void LoadInformation() override;

   private:
    CBackupStorageInfo &m_Info;
    CBackupStorageProcessor *m_pProcessor = nullptr;
    std::atomic<int> m_ScanOK{0};
    KStringArray m_Errors;
  };

  CBackupStorageSimpleSync(CBackupStorageInfo &local, CBackupStorageInfo &remote,
                           int ignoreDeletedList);
  CBackupStorageSimpleSync(const CBackupStorageSimpleSync &) = delete;
  CBackupStorageSimpleSync &operator=(const CBackupStorageSimpleSync &) = delete;
  // Cancels both scans, waits for them and closes both sides.
  virtual ~CBackupStorageSimpleSync();

  // The number of "syncrepair_" files kept on the remote side.
  virtual int GetMaxRepairHistoryCount() { return 10; }
  // Sends one local archive to the remote side ("SENT FILE" in the local set's log).
  virtual void ToRemote(const CSetInfo &set, const CArchive &archive, CDirInfo *localSet);
  // Removes a remote archive that the local set's deleted-archive list names (unless the list is
  // ignored), else fetches it.
  virtual void ToLocal(const CSetInfo &set, const CArchive &archive, CDirInfo *localSet);
  // A set that another process has locked was skipped; nothing by default.
  virtual void OnSetLocked(const CSetInfo &set);

  void StartScan();
  void CancelScan();
  int IsScanStarted() const;
  int IsScanCancelled();
  int IsScanOK() const;
  // Appends the local, then the remote scanner's errors.
  void GetScanErrors(KStringArray &errors) const;
  void CloseScan();

  // Saves the configuration into a dated "syncrepair_" file, sends it to the remote side as an
  // archive of the set "repair" and deletes the oldest such files there beyond
  // GetMaxRepairHistoryCount. Throws CBackupStorageProcessor::Exception.
  void SaveRepairInformation();

  const CScanner &GetLocalScanner() const { return m_Local; }
  const CScanner &GetRemoteScanner() const { return m_Remote; }

  // Whether a remote archive of that name may be removed: a name without '/', or one with '/'
  // that does not end in ".txt" (the destination's markers).
  static int CanRemove(const KString &name);
  // The set database holds a set of that name whose remote synchronisation is on.
  static int IsLocalSetFlagged(const KString &name);

 protected:
  // Compares the two scans and moves the archives; throws CBackupStorageProcessor::Exception
  // for the first transfer that fails (what was done before stays done).
  void Compare();
  void RemoveArchive(const CSetInfo &set, const CArchive &archive, CDirInfo *localSet);
  void DownloadArchive(const CSetInfo &set, const CArchive &archive, CDirInfo *localSet);

 private:
  CBackupStorageInfo &m_LocalInfo;
  CBackupStorageInfo &m_RemoteInfo;
  CScanner m_Local;
  CScanner m_Remote;
  int m_IgnoreDeletedList;
};
