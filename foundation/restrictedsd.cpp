// The descriptor of the engine's named locks, built with the platform layer's descriptor calls.
#include "foundation/security.h"

#include "foundation/platform/security.h"

ACL *BuildRestrictedSD(SECURITY_DESCRIPTOR *descriptor, DWORD accessMask) {
  using namespace custrel::platform;
  if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) return nullptr;
  SID *everyone = nullptr;
  if (!AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0,
                                0, 0, &everyone)) {
    return nullptr;
  }
  // The list header and one access-allowed entry: the entry's header and mask are 8 bytes,
  // the SID follows them.
  const DWORD aclSize = GetLengthSid(everyone) + 16;
  ACL *acl = AllocateAcl(aclSize);
  bool ok = acl != nullptr && InitializeAcl(acl, aclSize, ACL_REVISION) &&
            AddAccessAllowedAce(acl, ACL_REVISION, accessMask, everyone) &&
            SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE);
  FreeSid(everyone);
  if (!ok) {
    FreeAcl(acl);
    return nullptr;
  }
  return acl;
}
