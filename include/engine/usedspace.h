// What the engine reads of the storage-account service's data, on the engine's own floor so that
// the sets of a destination can use it: the used-space document's items. The names of
// automatic-update logs are net/upgradeutil.h's.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"
#include "foundation/xmlreader.h"

// A wrapper of one item of the used-space document; it owns nothing but its pointer.
class CUSTREL_API CUsedSpaceInformation {
 public:
  explicit CUsedSpaceInformation(CXMLReader::CItem *item = nullptr) : m_pItem(item) {}
  virtual ~CUsedSpaceInformation() = default;

  // The child item of the "Users" list (or, without one, of the "Children" list) whose "Name"
  // equals name without regard to case, as a new wrapper the caller owns; null when none.
  CUsedSpaceInformation *FindByName(const char16_t *name) const;
  // The "Used" child read as a decimal number; 0 without it.
  int64_t GetUsedSpace() const;
  CXMLReader::CItem *GetItem() const { return m_pItem; }

 private:
  CXMLReader::CItem *m_pItem;
};
