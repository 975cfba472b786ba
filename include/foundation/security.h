// BuildRestrictedSD, the security descriptor of the engine's named locks. The structures are
// those of foundation/securitytypes.h.
#pragma once

#include "custrel_export.h"
#include "foundation/securitytypes.h"

// Fills the descriptor so that its discretionary list gives the access mask to Everyone
// (S-1-1-0). Returns the list the descriptor points to; the caller keeps it as long as the
// descriptor is used and then frees it with custrel::platform::FreeAcl. Null on failure.
CUSTREL_C_API ACL *BuildRestrictedSD(SECURITY_DESCRIPTOR *descriptor, DWORD accessMask);
