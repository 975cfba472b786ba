// The recorder-path test of the removable media: paths that name the CD/DVD recorder.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"

// Paths of the CD/DVD recorder: "CD:" and the unit's title.
class CUSTREL_API CCDRecorderPath {
 public:
  static constexpr char16_t kPrefix[] = u"CD:";
  static constexpr int kPrefixLength = 3;

  // 1 when the path begins with "CD:" (compared exactly), else 0.
  static int IsPath(const char16_t *path);
  // The text behind the prefix, one trailing backslash removed.
  static KString GetName(const char16_t *path);
  // "CD:", the name and a backslash.
  static KString MakePath(const char16_t *name);

 private:
  CCDRecorderPath() = default;
};
