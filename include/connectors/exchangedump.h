// The mailbox connector's MAPI side: sessions, profiles and property readers (static members of
// CExchangeDumpAPI), and the walk of a mailbox's folders and messages into the storage object of
// the mailbox (IExchangeMailboxStorage), each message saved as an Outlook message file built in
// memory, each folder with its permission list.
//
// MAPI is reached through the messaging layer of the platform, which is absent unless the setting
// "MAPIProviderFile" names a provider module (a full path, or a file name in the library's module
// folder): without one every call fails with E_NOTIMPL.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/mapitypes.h"
#include "foundation/memblock.h"

class CMAPIMessageDatabase;

// The connector's own "not found": a name that no table row carries, a subfolder that does not
// exist.
constexpr HRESULT EXCHANGE_E_NOT_FOUND = MakeResult(0x800B0001u);
// The Windows code of a storage failure (ERROR_WRITE_FAULT), with which a walk ends.
constexpr long EXCHANGE_WRITE_FAULT = 29;

// The storage object of one mailbox: where its folders and messages are written.
class CUSTREL_API IExchangeMailboxStorage {
 public:
  IExchangeMailboxStorage(void *data, CMAPIMessageDatabase *database)
      : m_pData(data), m_pDatabase(database) {}
  IExchangeMailboxStorage(const IExchangeMailboxStorage &other) = default;
  IExchangeMailboxStorage &operator=(const IExchangeMailboxStorage &other) = default;

  // Non-zero when the folder (its path and permission list) was written.
  virtual int WriteFolder(IMAPIFolder *folder, const char16_t *path,
                          CDynamicMemoryBlock &permissions) = 0;
  // Non-zero when the message file (null: a deleted message) was written; the storage sets
  // started once it has begun to write, and a 0 with started set ends the mailbox's walk.
  virtual int WriteMessage(ILockBytes *message, const char16_t *subject, SBinary *recordKey,
                           int &started) = 0;
  // Non-zero when the mailbox was closed; the object deletes itself.
  virtual int CloseMailbox() = 0;
  virtual int SetStoreId(const BYTE *bytes, ULONG count) = 0;
  // Non-zero when the message (its PR_RECORD_KEY, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME)
  // must be saved.
  virtual int CheckMessage(SPropValue *&properties, int timeLimitReached) = 0;
  // Calls back with the record key of every message an earlier run saved and this one did not
  // meet; non-zero on success.
  virtual int FindStore(void (*callback)(const BYTE *, ULONG, void *), void *context) = 0;

  void *m_pData;
  CMAPIMessageDatabase *m_pDatabase;

 protected:
  ~IExchangeMailboxStorage() = default;
};

class CUSTREL_API CExchangeDumpAPI {
 public:
  using LogFunction = void (*)(long result, const char16_t *where, const char16_t *text,
                               void *context);

  // What the caller of a dump decides: the mailboxes, their storage objects, what follows a
  // failure, and when the time is up.
  class CUSTREL_API CCallbackInfo {
   public:
    // Listing mode: the names of the mailboxes are collected in names.
    explicit CCallbackInfo(KStringArray &names);
    // A dump with the message database; names (null for all) are the mailboxes to dump.
    CCallbackInfo(CMAPIMessageDatabase *database, void *data, KStringArray *names);
    CCallbackInfo(const CCallbackInfo &other) = default;
    CCallbackInfo &operator=(const CCallbackInfo &other) = default;
    virtual ~CCallbackInfo() = default;

    virtual IExchangeMailboxStorage *OpenMailBox(const char16_t *name, const char16_t *dn) = 0;
    // Kinds: 1 a mailbox, 2 a folder, 3 a contents table, 4 a hierarchy table, 5 a message.
    // Non-zero skips the object and goes on; 0 ends the walk with the result. A mailbox that was
    // not dumped whole comes as kind 6 (MAILBOX_NOT_DUMPED) with its display name, after the
    // walk: its storage failed, or no store or thread could be had for it.
    virtual int ReportError(int kind, long result, const char16_t *text) = 0;
    virtual int IsTimeLimitReached() = 0;

    // In listing mode the name is collected and the answer is 0; otherwise 1 for every mailbox
    // without a names array, else whether the array holds the name (without regard to case).
    int IsBackup(const char16_t *name);

    CMAPIMessageDatabase *m_pDatabase;
    void *m_pData;
    int m_bListing;
    KStringArray *m_pNames;
  };

  // One message opened for saving, with its PR_RECORD_KEY, PR_MESSAGE_SIZE and
  // PR_LAST_MODIFICATION_TIME.
  class CUSTREL_API CMessage {
   public:
    CMessage(IMAPIFolder *folder, const SBinary &entryId);
    CMessage(const CMessage &other);
    CMessage &operator=(const CMessage &other);
    ~CMessage();

    // Copies every property, recipient and attachment into the target.
    long CopyTo(IMessage *target);
    int HasAttrs() const { return m_cValues == 3 && m_pValues != nullptr; }
    IMessage *GetMessageW() const { return m_pMessage; }
    long GetHR() const { return m_hr; }
    SPropValue *&GetAttrs() { return m_pValues; }

   private:
    long m_hr;
    IMessage *m_pMessage;
    ULONG m_cValues;
    SPropValue *m_pValues;
  };

  // The report kind of a mailbox that was not dumped whole.
  static constexpr int MAILBOX_NOT_DUMPED = 6;

  // One entry of the mailbox list.
  class CUSTREL_API BackupMainboxInfo {
   public:
    KString Name;  // the display name
    KString DN;    // the distinguished name; empty for the public folders
  };

  CExchangeDumpAPI(IMAPISession *session, const char16_t *rootFolder, CCallbackInfo *callback,
                   LogFunction log, void *logContext);
  CExchangeDumpAPI(const CExchangeDumpAPI &other) = default;
  CExchangeDumpAPI &operator=(const CExchangeDumpAPI &other) = default;
  virtual ~CExchangeDumpAPI() = default;

  // ---- sessions and profiles ----
  // MAPIInitialize, with the machine's "PreFirstRun" value of "SOFTWARE\Clients\Mail" set aside
  // meanwhile (under a machine-wide lock, so that two runs never lose it).
  static long MAPIInit();
  static long OpenDefaultMAPISession(IMAPISession *&session);
  static long OpenMAPISessionProfileWithInit(const char16_t *profile, IMAPISession *&session);
  static void CloseMAPISessionProfile(IMAPISession *session);
  static long GetMAPIProfiles(KStringArray &profiles);
  static long CreateMAPIProfile(const char16_t *profile, const char16_t *server,
                                const char16_t *mailbox);
  static long DeleteMAPIProfile(const char16_t *profile);
  static long CreateProfileWithLaunchWizard(void *window, ULONG flags, KString &profile);

  // ---- a property of a table row ----
  static KString GetPropStringA(const SRow &row, ULONG tag);
  static KString GetPropStringW(const SRow &row, ULONG tag);
  static ULONG GetPropULONG(const SRow &row, ULONG tag);

  // ---- the dump of a server ----
  // The server's name in the directory, from the home message transfer agent of the session's
  // user; 0 on success.
  long GetServerDN(KString &name);
  // The name of the server's private information store (the server's name and
  // "/cn=Microsoft Private MDB").
  long GetMailBoxDN(KString &name);
  // The session's status table, as diagnostic lines of the log function.
  void LogStatusTable();
  // Every mailbox of the private information store (non-zero) or of the public folders (0),
  // and the public folders as the last entry, up to four at a time; the last result.
  long DumpStockStore(int privateStore);
  // One mailbox from a store of the server: 0, or 29 (EXCHANGE_WRITE_FAULT) when its storage
  // failed.
  long DumpMailbox(IMsgStore *store, const char16_t *name, const char16_t *dn);
  long GetLastResult() const;

  // The part of a mailbox's dump folder made from its display name: separators, "..", drive
  // colons, the characters that Windows names cannot hold and control characters become '_', so
  // that the name never leads out of the root folder.
  static KString MailboxFolderPart(const char16_t *name);

 protected:
  long GetObjectDN(ENTRYID *entryId, ULONG size, KString &name);
  // The first store of the session's store table from the provider (16 bytes).
  long OpenStoreFromGuid(IMAPISession *session, const BYTE *provider, IMsgStore *&store);
  long GetMailboxList(IMsgStore *store, ClassLinkList2<BackupMainboxInfo> &list);
  void DumpParallelMailboxes(int privateStore, ClassLinkList2<BackupMainboxInfo> &list,
                             unsigned threads);
  static DWORD BackupMailboxFunc(LPVOID record);
  void BackupMailboxThread(BackupMainboxInfo *entry, int privateStore);
  // The sequential dump, on the caller's thread.
  long DumpMailboxes(IMsgStore *store, ClassLinkList2<BackupMainboxInfo> &list);
  void SetLastResult(long result);
  // A mailbox that was not dumped whole, told to the callback (its answer is not used).
  void ReportMailboxNotDumped(long result, const char16_t *name);

  void WriteLog(long result, const char16_t *where, const char16_t *text);

  // Walks the folder (null path: the store's root) and everything below it into the storage.
  long DumpMAPIFolder(IMsgStore *store, const char16_t *path, int level,
                      IExchangeMailboxStorage *storage);
  virtual long SaveFolderProps(IMsgStore *store, IMAPIFolder *folder, const char16_t *path,
                               IExchangeMailboxStorage *storage);
  virtual long SaveMessageProps(IMAPIFolder *folder, const char16_t *path, const char16_t *subject,
                                const SBinary &entryId, IExchangeMailboxStorage *storage);

  IMAPISession *m_pSession;
  KString m_DumpPath;
  KString m_RootFolder;
  CCallbackInfo *m_pCallback;
  long m_LastResult;
  LogFunction m_pLog;
  void *m_pLogContext;
};
