// The list of the machine's tape units over the simulated bus: sequential-access units only,
// one entry per port, and the port found by a title in other letters.
#include <gtest/gtest.h>

#include <string>

#include "storage/storageinfo.h"
#include "tests/media/scsi_support.h"

namespace {

namespace pf = custrel::platform;
using scsi_test::SimulatedBus;

std::u16string Text(const KString &s) { return static_cast<const char16_t *>(s); }

TEST(TapeUnits, ListsEachTapeUnitOnce) {
  SimulatedBus sim;
  // A third unit of another title, on the first adapter.
  sim.empty->Attach(0, 0, std::make_shared<pf::SimulatedScsiUnit>(0x01, "ACME", "DLT", "1"));
  ClassLinkList2<CTapeUnitInfo> list;
  ASSERT_EQ(1, CBackupStorageInfo::GetListOfAvailableTapeDevices(list));
  // The bus's two tape units share a title: one entry. The CD/DVD unit is not listed.
  ASSERT_EQ(2u, list.GetCount());
  EXPECT_EQ(u"ACME    DLT             1   ", Text(list.GetFirst()->Title));
  EXPECT_EQ(u"ASPI:ACME    DLT             1   ", Text(list.GetFirst()->Port));
  EXPECT_EQ(u"CUSTREL SIM TAPE        0100", Text(list.GetNext()->Title));
  EXPECT_EQ(u"ASPI:CUSTREL SIM TAPE        0100",
            Text(CBackupStorageInfo::GetTapeDevicePortByTitle(u"custrel sim tape        0100")));
  EXPECT_EQ(u"",
            Text(CBackupStorageInfo::GetTapeDevicePortByTitle(u"CUSTREL SIM DVD-RW      0100")));
  CBackupStorageInfo::FreeListOfTapeDevices(list);
  EXPECT_EQ(0u, list.GetCount());
}

TEST(TapeUnits, WithoutTransportTheListIsEmpty) {
  SimulatedBus sim;
  pf::SetScsiTransportAbsent(true);
  ClassLinkList2<CTapeUnitInfo> list;
  list.Add(new CTapeUnitInfo);
  EXPECT_EQ(1, CBackupStorageInfo::GetListOfAvailableTapeDevices(list));
  EXPECT_EQ(0u, list.GetCount());
}

}  // namespace
