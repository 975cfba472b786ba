// The simulated bus of the CD/DVD tests: one adapter with a writer at target 2 whose disc is an
// image file in a private temporary folder, and the engine's clock replaced by a fake one. The
// bus and the clock are put back at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/platform/scsi.h"
#include "foundation/platform/scsisim_disc.h"
#include "tests/support/text_tools.h"

namespace disc_test {

namespace pf = custrel::platform;
using Medium = pf::SimulatedDiscUnit::Medium;

class DiscBus {
 public:
  // fakeClock: the engine's clock is replaced (whole sessions of a set keep the real one).
  explicit DiscBus(Medium medium, uint32_t capacity = 200000, bool fakeClock = true)
      : temp("custrel_disc"),
        bus(std::make_shared<pf::SimulatedScsiAdapter>("SIM CD BUS")),
        disc(std::make_shared<pf::SimulatedDiscUnit>(temp.File("disc.iso"), medium, capacity)),
        clock(0, 1000) {
    bus->Attach(2, 0, disc);
    pf::SetScsiAdapters({bus});
    if (fakeClock) pf::SetClock(&clock);
  }
  ~DiscBus() {
    pf::SetClock(nullptr);
    pf::SetScsiAdapters({});
  }
  DiscBus(const DiscBus &) = delete;
  DiscBus &operator=(const DiscBus &) = delete;

  // The command blocks' operation codes the unit received, in order.
  std::vector<BYTE> Opcodes() {
    std::vector<BYTE> out;
    for (const auto &cdb : disc->Received()) out.push_back(cdb[0]);
    return out;
  }
  // The commands with the operation code, whole.
  std::vector<std::vector<BYTE>> Commands(BYTE opcode) {
    std::vector<std::vector<BYTE>> out;
    for (const auto &cdb : disc->Received())
      if (cdb[0] == opcode) out.push_back(cdb);
    return out;
  }
  static uint32_t Be32(const std::vector<BYTE> &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  }
  static uint32_t Be16(const std::vector<BYTE> &b, size_t at) {
    return uint32_t(b[at]) << 8 | b[at + 1];
  }

  custrel_test::TextTempFolder temp;
  std::shared_ptr<pf::SimulatedScsiAdapter> bus;
  std::shared_ptr<pf::SimulatedDiscUnit> disc;
  pf::FakeClock clock;
};

inline pf::SimulatedScsiUnit::Sense SenseOf(BYTE key, BYTE asc, BYTE ascq) {
  pf::SimulatedScsiUnit::Sense s;
  s.key = key;
  s.asc = asc;
  s.ascq = ascq;
  return s;
}

}  // namespace disc_test
