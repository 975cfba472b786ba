#include "media/cdrecorderpath.h"

int CCDRecorderPath::IsPath(const char16_t *path) {
  if (path == nullptr) return 0;
  for (int i = 0; i < kPrefixLength; ++i)
    if (path[i] != kPrefix[i]) return 0;
  return 1;
}
