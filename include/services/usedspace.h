// Pieces of the scheduling, update and storage-account services: the used-space document's
// items and time-stamped report names; the names of automatic-update logs come with it
// (net/upgradeutil.h, which the engine's catalog-name parser uses).
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"
#include "foundation/xmlreader.h"
#include "net/upgradeutil.h"  // CUpgradeUtil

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

class CUSTREL_API CBackupStorageUser {
 public:
  // When the host's storage run started.
  static SYSTEMTIME StartTime;
  // The name cut at its last '.', followed by the format filled with year, month, day, hour,
  // minute and second of StartTime.
  static KString MakeTimedFileName(const char16_t *name, const char16_t *format);
};
