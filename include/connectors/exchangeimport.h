// The mailbox import: the host writes the folders and messages of a restored mailbox archive
// back into a mailbox of the server of its MAPI session, named by its distinguished name.
// Missing folders are created along a path, a folder that the import creates gets its saved
// permission list, and each saved message file becomes a new message of its folder.
//
// A member of a saved permission list is found in the Exchange global address list by the entry
// ID the list kept for it; a member without one (or whose entry ID the list does not hold) by its
// display name, and only when exactly one entry has that name: a name that several entries share
// is refused with a "WARNING" (through the log function, place "WARNING") and leaves the list
// incomplete.
#pragma once

#include "connectors/exchangedump.h"
#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/mapitypes.h"

class CUSTREL_API CExchangeImportAPI : private CExchangeDumpAPI {
 public:
  using CExchangeDumpAPI::LogFunction;

  // Opens the target mailbox with administrator rights and the global address list; it never
  // fails by itself: IsOpened tells.
  CExchangeImportAPI(IMAPISession *session, const char16_t *mailboxDN, LogFunction log,
                     void *logContext);
  // Holds references that the destructor releases: not copied.
  CExchangeImportAPI(const CExchangeImportAPI &) = delete;
  CExchangeImportAPI &operator=(const CExchangeImportAPI &) = delete;
  ~CExchangeImportAPI() override;

  // 0 when the target mailbox is open.
  long IsOpened() const { return m_OpenResult; }
  // Makes sure the folder exists below its parent path (created from the top down); a folder it
  // creates gets the permission list (null: none). incomplete is set when the list could not be
  // written whole. A folder that exists keeps its permissions.
  long ImportFolder(const char16_t *parentPath, const char16_t *name, const BYTE *permissions,
                    ULONG size, int &incomplete);
  // Adds the message of the message file to the folder (created along its path when missing).
  long ImportFile(const char16_t *folderPath, const char16_t *subject, const char16_t *messageFile);

 protected:
  long SetFolderACL(IMAPIFolder *folder, const BYTE *permissions, ULONG size, int &incomplete);
  void FreeAddressBookObjects();

  IMsgStore *m_pPrivateStore;
  IMsgStore *m_pMailboxStore;
  IAddrBook *m_pAddressBook;
  IABContainer *m_pGlobalList;
  IMAPITable *m_pGlobalTable;
  SRowSet *m_pGlobalRows;
  long m_OpenResult;

 private:
  KString m_FolderPath;  // the folder whose list SetFolderACL writes, for its warnings
};
