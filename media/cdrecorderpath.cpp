/*
 * Turns a recorder name into a prefixed path and back: MakePath adds the prefix and a closing
 * backslash, GetName strips both and gives an empty string for other paths.
 */
#include "media/cdrecorderpath.h"

int CCDRecorderPath::IsPath(const char16_t *path) {
  if (path == nullptr) return 0;
  for (int i = 0; i < kPrefixLength; ++i)
    if (path[i] != kPrefix[i]) return 0;
  return 1;
}

KString CCDRecorderPath::GetName(const char16_t *path) {
  if (!IsPath(path)) return KString();
  KString name(path + kPrefixLength);
  const int length = name.GetLength();
  if (length > 0 && name[length - 1] == u'\\') name = name.Left(length - 1);
  return name;
}

KString CCDRecorderPath::MakePath(const char16_t *name) {
  return KString(kPrefix) + (name != nullptr ? name : u"") + u"\\";
}
