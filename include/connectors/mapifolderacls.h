// The permission table of an Exchange folder (its PR_ACL_TABLE through IExchangeModifyTable):
// read row by row, and changed, removed or added through row lists sent to the server at once.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/mapitypes.h"

class CUSTREL_API CMAPIFolderACLs {
 public:
  // Opens the folder's permission table; a folder without one reads as a table without rows
  // (E_NOINTERFACE at the first GetRows) and refuses changes.
  explicit CMAPIFolderACLs(IMAPIFolder *folder);
  // Holds references that the destructor gives up: not copied.
  CMAPIFolderACLs(const CMAPIFolderACLs &) = delete;
  CMAPIFolderACLs &operator=(const CMAPIFolderACLs &) = delete;
  virtual ~CMAPIFolderACLs();

  // The next row: 0, MAPI_E_NOT_FOUND after the last, E_NOINTERFACE without a table. The entry
  // ID points into the rows held (valid until Free); an out-parameter whose property the row
  // lacks keeps its value, and a null one is skipped.
  long GetRows(ULONG *rights, KString *name, ULONG *entryIdSize, BYTE **entryId);
  long AddMember(ULONG rights, ULONG entryIdSize, const BYTE *entryId);
  // The row that the last GetRows gave: new rights, or removed ("Default" and "Anonymous" stay).
  long ModifyCurrentRow(ULONG rights);
  long RemoveCurrentRow();
  void Free();

 private:
  IMAPIFolder *m_pFolder;
  IExchangeModifyTable *m_pModifyTable;
  IMAPITable *m_pTable;
  SRowSet *m_pRows;
  int m_nIndex;
};
