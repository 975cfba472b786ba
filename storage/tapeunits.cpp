// The list of the machine's tape units, from the SCSI unit manager's scan.
#include "foundation/kstring.h"
#include "media/aspimanager.h"
#include "storage/storageinfo.h"

namespace {

// Builds a list of tape units by walking the SCSI unit manager and keeping the units whose device
// type is sequential access. The port of an entry is "ASPI:" plus the unit's title, and looking a
// port up by title scans the machine afresh.
constexpr BYTE kSequentialAccess = 0x01;

}  // namespace

CTapeUnitInfo::CTapeUnitInfo() = default;
CTapeUnitInfo::CTapeUnitInfo(const CTapeUnitInfo &other) = default;
CTapeUnitInfo &CTapeUnitInfo::operator=(const CTapeUnitInfo &other) = default;
CTapeUnitInfo::~CTapeUnitInfo() = default;

void CBackupStorageInfo::FreeListOfTapeDevices(ClassLinkList2<CTapeUnitInfo> &list) {
  list.RemoveAll(1);
}

// The list is emptied first, so a manager that fails to initialise leaves it empty.
int CBackupStorageInfo::GetListOfAvailableTapeDevices(ClassLinkList2<CTapeUnitInfo> &list) {
  FreeListOfTapeDevices(list);
  CASPIManager manager;
  if (manager.Init() < 0) return 1;
  for (auto *unit = manager.GetFirstUnit(); unit != nullptr; unit = manager.GetNextUnit()) {
    if (unit->m_nDeviceType != kSequentialAccess) continue;
    KString port = KString(u"ASPI:") + unit->m_Title;
    bool known = false;
    // Ports are compared without case, so two units with the same title give one entry.
    for (CTapeUnitInfo *e = list.GetFirst(); e != nullptr && !known; e = list.GetNext()) {
      known = CompareStringsNoCase(e->Port, port) == 0;
    }
    if (known) continue;
    auto *entry = new CTapeUnitInfo;
    entry->Title = unit->m_Title;
    entry->Port = port;
    list.Add(entry);
  }
  return 1;
}

// The first match wins; an unknown title gives an empty string.
KString CBackupStorageInfo::GetTapeDevicePortByTitle(const char16_t *title) {
  ClassLinkList2<CTapeUnitInfo> list;
  GetListOfAvailableTapeDevices(list);
  KString port;
  for (CTapeUnitInfo *e = list.GetFirst(); e != nullptr; e = list.GetNext()) {
    if (CompareStringsNoCase(e->Title, title != nullptr ? title : u"") == 0) {
      port = e->Port;
      break;
    }
  }
  FreeListOfTapeDevices(list);
  return port;
}
