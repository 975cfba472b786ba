// The simulated SCSI bus of the tests: two host adapters, the first without units, the second
// with a tape unit at target 1, a second tape unit at target 3 LUN 2 and a CD/DVD unit at
// target 4; and the engine's clock replaced by a fake one. Both are put back at the end.
#pragma once

#include <memory>

#include "foundation/platform/clock.h"
#include "foundation/platform/scsi.h"
#include "foundation/platform/scsisim.h"

namespace scsi_test {

namespace pf = custrel::platform;

class SimulatedBus {
 public:
  explicit SimulatedBus(bool fakeClock = true)
      : empty(std::make_shared<pf::SimulatedScsiAdapter>("SIM EMPTY")),
        bus(std::make_shared<pf::SimulatedScsiAdapter>("SIM BUS 1")),
        tape(std::make_shared<pf::SimulatedTapeUnit>()),
        secondTape(std::make_shared<pf::SimulatedTapeUnit>()),
        dvd(std::make_shared<pf::SimulatedMmcUnit>()),
        clock(0, 1000) {
    bus->Attach(1, 0, tape);
    bus->Attach(3, 2, secondTape);
    bus->Attach(4, 0, dvd);
    pf::SetScsiAdapters({empty, bus});
    if (fakeClock) pf::SetClock(&clock);
  }
  ~SimulatedBus() {
    pf::SetClock(nullptr);
    pf::SetScsiAdapters({});
    pf::SetScsiTransportAbsent(false);
  }
  SimulatedBus(const SimulatedBus &) = delete;
  SimulatedBus &operator=(const SimulatedBus &) = delete;

  std::shared_ptr<pf::SimulatedScsiAdapter> empty, bus;
  std::shared_ptr<pf::SimulatedTapeUnit> tape, secondTape;
  std::shared_ptr<pf::SimulatedMmcUnit> dvd;
  pf::FakeClock clock;
};

inline pf::SimulatedScsiUnit::Sense SenseOf(BYTE key, BYTE asc, BYTE ascq) {
  pf::SimulatedScsiUnit::Sense s;
  s.key = key;
  s.asc = asc;
  s.ascq = ascq;
  return s;
}

}  // namespace scsi_test
