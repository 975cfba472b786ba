// A copy of a file over another through a new file beside the target: a failed copy leaves the
// old one as it was. Configuration and repair files hold secrets: the copy is the owner's alone
// (mode 0600). 1 on success.
#pragma once

#include "foundation/kstring.h"

int PlaceFile(const KString &from, const KString &to);
