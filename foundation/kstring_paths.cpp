// KString::IsSubFolder: the folder test of the file utilities, with the string as the folder. It
// stands one floor above the string class, beside the utilities it calls.
#include "foundation/fileutil.h"
#include "foundation/kstring.h"

int KString::IsSubFolder(const char16_t *path) const { return ::IsSubFolder(m_pchData, path); }
