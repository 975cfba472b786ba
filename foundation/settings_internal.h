// The settings storage's helpers inside the library (not for hosts), and its test seams.
#pragma once

#include "foundation/kstring.h"
#include "foundation/settings.h"

namespace custrel::settings {

// The host's text or product constant; empty before the settings object exists.
inline KString HostValue(int id) { return pConfDB != nullptr ? pConfDB->GetValue(id) : KString(); }

// Forgets the cached "CustomLocalCachePath", so that the next data-file path reads it again.
void ResetCustomLocalCachePath();

}  // namespace custrel::settings
