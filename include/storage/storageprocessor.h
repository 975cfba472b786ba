// Storage processors: one view of the backup archives that a destination holds, whatever its
// kind. A processor scans its opened destination into backup sets with their archive files and
// sizes (CStorageInfo), and deletes, sends and fetches single archives; every failure of those
// operations is thrown as CBackupStorageProcessor::Exception. The factory picks the processor for
// a destination description, and CBackupStorageScanner runs one scan on a thread of its own. The
// concrete processors are in storage/storageprocessors.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "custrel_export.h"
#include "foundation/filesearcher.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

class CBackupStorageInfo;

// What a processor polls between the entries of a scan.
class CUSTREL_API CBackupStorageProcessorCallback {
 public:
  // Nonzero stops the scan.
  virtual int IsCancelled() = 0;

 protected:
  ~CBackupStorageProcessorCallback() = default;
};

class CUSTREL_API CBackupStorageProcessor {
 public:
  // The one exception of processors: a list of message texts.
  class CUSTREL_API Exception {
   public:
    explicit Exception(const KString &text);
    explicit Exception(const KStringArray &texts);
    const KStringArray &GetMessages() const { return m_Messages; }
    // The texts joined by line feeds.
    KString GetText() const;

   private:
    KStringArray m_Messages;
  };

  // One archive file on a destination: a full local path, an FTP path, a bucket name and an
  // object key joined by '/', or a blob name, depending on the kind. Only the name and the size
  // of the record are filled.
  class CUSTREL_API CArchive : public CFileSearcher::CFileInfo {
   public:
    CArchive(const char16_t *name, int64_t size);
    const KString &GetFileName() const { return Name; }
    int64_t GetSize() const { return static_cast<int64_t>(Stat.st_size); }
    // The part after the last '/' or '\', whichever comes last; else the whole name.
    KString GetName() const;
    // GetName of both, without regard to case.
    int Compare(const CArchive &other) const;
    // The bucket (the text before the first '/') and the key (the rest) of an S3 archive; a name
    // without '/' throws "Invalid filename: " and the name.
    void SplitKey(KString &bucket, KString &key) const;
  };

  // One backup set found on a destination: its name, its used bytes and its archives (owned).
  class CUSTREL_API CSetInfo {
   public:
    explicit CSetInfo(const char16_t *name);
    CSetInfo(const CSetInfo &) = delete;
    CSetInfo &operator=(const CSetInfo &) = delete;
    virtual ~CSetInfo();

    const KString &GetName() const { return m_Name; }
    int64_t GetUsed() const { return m_Used; }
    ClassLinkList2<CArchive> &GetArchives() { return m_Archives; }
    const ClassLinkList2<CArchive> &GetArchives() const { return m_Archives; }
    void AddUsed(int64_t bytes) { m_Used += bytes; }
    // Appends a new archive; the used bytes stay as they are.
    CArchive *AddArchive(const char16_t *name, int64_t size);
    // The archives by CArchive::Compare.
    void Sort();
    // The names, without regard to case.
    int Compare(const CSetInfo &other) const;

   private:
    KString m_Name;
    int64_t m_Used = 0;
    ClassLinkList2<CArchive> m_Archives;
  };

  // The result of one scan.
  class CUSTREL_API CStorageInfo {
   public:
    CStorageInfo() = default;
    CStorageInfo(const CStorageInfo &) = delete;
    CStorageInfo &operator=(const CStorageInfo &) = delete;
    virtual ~CStorageInfo();

    // Every byte the scan found.
    uint64_t TotalBytes = 0;
    // The bytes below the two set roots of an FTP destination; a folder destination whose path
    // names a ".zip" file puts its total into ProductFolderBytes.
    uint64_t ProductFolderBytes = 0;
    uint64_t DatabaseFolderBytes = 0;
    // The ".iso" files lying directly in an FTP set root.
    uint64_t ImageFileBytes = 0;

    // The counters 0, no sets and no repair files.
    void Init();
    // The first set of that name (without regard to case), or null.
    CSetInfo *GetSet(const char16_t *name);
    // Finds the set or appends a new one, adds the bytes to its used count and returns it.
    CSetInfo *AddSetSize(const char16_t *name, int64_t bytes);
    void AddRepairFile(const char16_t *name) { m_RepairFiles.Add(name); }
    int HasRepairInfo() const { return m_RepairFiles.GetSize() > 0 ? 1 : 0; }
    const KStringArray &GetRepairFiles() const { return m_RepairFiles; }
    ClassLinkList2<CSetInfo> &GetSets() { return m_Sets; }
    // Sorts the sets by name, drops (and deletes) those with 0 used bytes or fewer, and sorts
    // the archives of the others.
    void SortAndRemoveEmptySets();

   private:
    ClassLinkList2<CSetInfo> m_Sets;
    KStringArray m_RepairFiles;
  };

  explicit CBackupStorageProcessor(CBackupStorageProcessorCallback &callback)
      : m_Callback(callback) {}
  CBackupStorageProcessor(const CBackupStorageProcessor &) = delete;
  CBackupStorageProcessor &operator=(const CBackupStorageProcessor &) = delete;
  // A processor is freed through its base (the factory's Free).
  virtual ~CBackupStorageProcessor() = default;

  // Fills the record, which the caller emptied; a failed listing leaves its part empty and
  // throws nothing.
  virtual void Scan(CStorageInfo &info) = 0;
  // Deletes one archive of this processor's destination; throws when it stays.
  virtual void DeleteFileW(const CSetInfo &set, const CArchive &archive) = 0;
  // Copies one archive of this processor's destination to the target's, into the set.
  virtual void UploadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                          const CArchive &archive) = 0;
  // Copies one archive of this processor's destination down to the target (a folder processor).
  virtual void DownloadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                            const CArchive &archive) = 0;

  CBackupStorageProcessorCallback &GetCallback() const { return m_Callback; }

 protected:
  // Throws "Not implemented".
  [[noreturn]] static void ThrowNotImplementedException();
  // Throws the system's text for "file not found".
  [[noreturn]] static void ThrowFileNotFound();
  int IsCancelled() const { return m_Callback.IsCancelled(); }

  CBackupStorageProcessorCallback &m_Callback;
};

class CUSTREL_API CBackupStorageProcessorFactory {
 public:
  // Opens the description's destination (its reasons into errors) and returns a new processor
  // on it, or null: for a destination that cannot be opened, and without a text for a kind that
  // has no processor (mail, tape, folder copy). The destination stays open in the description,
  // whose owner closes it.
  static CBackupStorageProcessor *Create(CBackupStorageInfo &info,
                                         CBackupStorageProcessorCallback &callback,
                                         KStringArray &errors);
  // Deletes the processor; the destination stays open.
  static void Free(CBackupStorageProcessor *processor);
};

// Runs one scan (LoadInformation, which a subclass supplies) on a thread of its own. The scan
// record is filled only by that thread and read once IsStarted is false.
class CUSTREL_API CBackupStorageScanner : public CBackupStorageProcessorCallback {
 public:
  CBackupStorageScanner() = default;
  CBackupStorageScanner(const CBackupStorageScanner &) = delete;
  CBackupStorageScanner &operator=(const CBackupStorageScanner &) = delete;

  // The flag that Cancel sets.
  int IsCancelled() override { return m_Cancelled.load() ? 1 : 0; }
  // Cancels, then waits until the thread has ended. A subclass whose LoadInformation uses its own
  // members calls Stop in its own destructor first.
  virtual ~CBackupStorageScanner();

  // Clears the cancel flag and starts LoadInformation on a new thread; 0 when one still runs or
  // no thread could be started.
  int Start();
  void Cancel() { m_Cancelled.store(true); }
  // The thread still runs.
  int IsStarted() const;
  CBackupStorageProcessor::CStorageInfo &GetInfo() { return m_Info; }

 protected:
  // The scan body, on the scanner's thread.
  virtual void LoadInformation() = 0;
  // Cancels and waits for the thread.
  void Stop();

 private:
  static DWORD LoadInformationFunc(LPVOID scanner);

  HANDLE m_hThread = nullptr;
  CBackupStorageProcessor::CStorageInfo m_Info;
  std::atomic<bool> m_Cancelled{false};
};
