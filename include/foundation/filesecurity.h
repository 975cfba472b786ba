// CFileSecuritySetter: builds a discretionary access-control list from explicit entries and
// sets it on a file or folder, with the explicit-entry records of the Windows security API in
// their published layout (EXPLICIT_ACCESS_W, TRUSTEE_W and their enumerations).
//
// The built list is the byte layout of foundation/securitytypes.h. Setting it keeps it with the
// file (see foundation/platform/stores/acl.h), where the file layer's security streams carry it
// along.
//
// One rule of this setter: an entry that grants Everyone all rights (generic all, maximum
// allowed, or every standard and specific right of a file) is built with the rights that a
// shared work folder needs - read, write, create, execute and delete (SHARED_FOLDER_ACCESS) -
// and without the rights to change the permissions or the owner.
#pragma once

#include "custrel_export.h"
#include "foundation/lists.h"
#include "foundation/securitytypes.h"
#include "foundation/wintypes.h"

class CUSTREL_API CFileSecuritySetter {
 public:
  // Read, write, execute and delete of a file or folder (the standard rights delete, read
  // control and synchronize with the specific rights 0x1BF): what an entry for Everyone that
  // asks for all rights is built with.
  static constexpr DWORD SHARED_FOLDER_ACCESS = 0x001301BF;

  // Owns one SID and frees it on destruction. SIDs are not copied; assigning one to another
  // keeps the target's own SID.
  class CUSTREL_API CSID {
   public:
    CSID(const CSID &) = delete;
    CSID &operator=(const CSID &) { return *this; }
    virtual ~CSID();

    operator void *() const { return m_Sid; }

   protected:
    CSID();  // no SID

    SID *m_Sid;
  };

  // The Everyone group, S-1-1-0. Holds no SID when it could not be allocated.
  class CUSTREL_API CEveryOneSID : public CSID {
   public:
    CEveryOneSID();
  };

  // A list of explicit entries and the access-control list built from them. Not copied;
  // assigning one to another keeps the target's own entries and list.
  class CUSTREL_API CACL {
   public:
    CACL();
    CACL(const CACL &) = delete;
    CACL &operator=(const CACL &) { return *this; }
    virtual ~CACL();

    // Appends one entry (no multiple trustee). The trustee is not copied: the SID or name must
    // live until Build.
    void AddAccess(DWORD permissions, ACCESS_MODE mode, DWORD inheritance, TRUSTEE_FORM form,
                   TRUSTEE_TYPE type, void *trustee);
    // Builds the list from the entries: 0 (ERROR_SUCCESS) or a Win32 error; 160
    // (ERROR_BAD_ARGUMENTS) without entries. A list built before is freed first.
    DWORD Build();

    operator ACL *() const { return m_Acl; }

   protected:
    ClassLinkList2<EXPLICIT_ACCESS_W> m_Entries;
    ACL *m_Acl;
  };

  // Sets the list as the discretionary list of a file or folder; owner, group and system list
  // stay, and inheritance from the parent is not blocked. 1 on success, 0 with the last-error
  // value set otherwise (also for a null list, which would allow everybody everything).
  static int SetDACL(const char16_t *path, ACL *acl);
};
