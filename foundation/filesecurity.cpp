// CFileSecuritySetter: explicit entries, the list built from them, and setting it on a file.
#include "foundation/filesecurity.h"

#include <vector>

#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/acl.h"

namespace pf = custrel::platform;

namespace {

constexpr DWORD kMaximumAllowed = 0x02000000;
constexpr DWORD kFileAllAccess = 0x001F01FF;

// Recognises the trustee by SID or by name; the other trustee forms count as not Everyone.
bool IsEveryone(const TRUSTEE_W &trustee) {
  if (trustee.ptstrName == nullptr) return false;
  if (trustee.TrusteeForm == TRUSTEE_IS_SID) {
    // In the SID form, ptstrName carries a pointer to a SID and no text.
    const SID *sid = reinterpret_cast<const SID *>(trustee.ptstrName);
    if (!pf::IsValidSid(sid)) return false;
    const SID world = {SID_REVISION, 1, SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}};
    return pf::EqualSid(sid, &world) != FALSE;
  }
  if (trustee.TrusteeForm == TRUSTEE_IS_NAME) {
    const char16_t *name = trustee.ptstrName;
    const char *word = "everyone";
    for (; *word != 0; ++name, ++word) {
      // Only A to Z are folded to lower case. A shorter name stops the loop at its closing zero,
      // and a longer one such as "Everyone2" fails the test for the end after it.
      char16_t c = *name;
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      if (c != static_cast<char16_t>(*word)) return false;
    }
    return *name == 0;
  }
  return false;
}

// One generic bit is enough, but the file rights must all be present: 0x00120089 shares bits with
// kFileAllAccess and still does not count as all rights.
bool AsksForAllRights(DWORD permissions) {
  return (permissions & (GENERIC_ALL | kMaximumAllowed)) != 0 ||
         (permissions & kFileAllAccess) == kFileAllAccess;
}

}  // namespace

// ---- CSID ----

CFileSecuritySetter::CSID::CSID() : m_Sid(nullptr) {}

CFileSecuritySetter::CSID::~CSID() {
  if (m_Sid != nullptr) pf::FreeSid(m_Sid);
}

CFileSecuritySetter::CEveryOneSID::CEveryOneSID() {
  if (!pf::AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0,
                                    0, 0, 0, 0, &m_Sid)) {
    // Null tells the destructor that there is nothing to free.
    m_Sid = nullptr;
  }
}

// ---- CACL ----

CFileSecuritySetter::CACL::CACL() : m_Acl(nullptr) {}

CFileSecuritySetter::CACL::~CACL() {
  if (m_Acl != nullptr) pf::LocalFree(m_Acl);
}

// Only the trustee pointer is stored, so the SID or name behind it must stay valid until Build has
// run.
void CFileSecuritySetter::CACL::AddAccess(DWORD permissions, ACCESS_MODE mode, DWORD inheritance,
                                          TRUSTEE_FORM form, TRUSTEE_TYPE type, void *trustee) {
  auto *entry = new EXPLICIT_ACCESS_W{};
  entry->grfAccessPermissions = permissions;
  entry->grfAccessMode = mode;
  entry->grfInheritance = inheritance;
  entry->Trustee.pMultipleTrustee = nullptr;
  entry->Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  entry->Trustee.TrusteeForm = form;
  entry->Trustee.TrusteeType = type;
  entry->Trustee.ptstrName = static_cast<char16_t *>(trustee);
  m_Entries.Add(entry);
}

DWORD CFileSecuritySetter::CACL::Build() {
  const DWORD count = m_Entries.GetCount();
  // An empty list is an error here and leaves an earlier ACL in place.
  if (count == 0) return pf::ERROR_BAD_ARGUMENTS;
  std::vector<EXPLICIT_ACCESS_W> entries;
  entries.reserve(count);
  for (auto *node = m_Entries.GetHeadNode(); node != nullptr; node = node->next) {
    // Works on a copy, so the stored request stays as it was given. Entries that deny or revoke
    // access pass unchanged, since the narrowing below is for granted rights.
    EXPLICIT_ACCESS_W entry = *node->item;
    // Everyone never gets the rights to change permissions or ownership from this setter: a
    // request for all rights becomes what a shared work folder needs.
    if ((entry.grfAccessMode == GRANT_ACCESS || entry.grfAccessMode == SET_ACCESS) &&
        IsEveryone(entry.Trustee) && AsksForAllRights(entry.grfAccessPermissions)) {
      entry.grfAccessPermissions = SHARED_FOLDER_ACCESS;
    }
    entries.push_back(entry);
  }
  // The former list is freed before the new one is built. If building fails, m_Acl stays null and
  // the error code goes to the caller.
  if (m_Acl != nullptr) {
    pf::LocalFree(m_Acl);
    m_Acl = nullptr;
  }
  ACL *acl = nullptr;
  DWORD result = pf::SetEntriesInAclW(count, entries.data(), nullptr, &acl);
  if (result == pf::ERROR_SUCCESS) m_Acl = acl;
  return result;
}

// ---- CFileSecuritySetter ----

int CFileSecuritySetter::SetDACL(const char16_t *path, ACL *acl) {
  // Replaces the DACL only: the null arguments leave owner, group and SACL alone. The function
  // returns its error code, which is stored as the last error for callers that see just 0 or 1.
  DWORD result = pf::SetNamedSecurityInfoW(path, pf::SE_FILE_OBJECT, pf::DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, acl, nullptr);
  if (result != pf::ERROR_SUCCESS) {
    pf::SetLastError(result);
    return 0;
  }
  return 1;
}
