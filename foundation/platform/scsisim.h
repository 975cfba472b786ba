// A simulated SCSI bus for tests: adapters (SimulatedScsiAdapter) that hold units at target and
// LUN addresses, put in place of the machine's with SetScsiAdapters. A unit answers commands
// from its own state; tests subclass SimulatedScsiUnit for other kinds of unit. Besides the
// unit's own answers a test can make a unit BUSY for a while of the engine's clock, answer a
// check condition a number of times, or leave its requests pending (never answered, or answered
// when the test says so).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/platform/scsi.h"

namespace custrel::platform {

class SimulatedScsiUnit {
 public:
  // One command as the unit sees it.
  struct Command {
    const BYTE *cdb;
    BYTE cdbLength;
    BYTE *data;
    DWORD length;
    bool dataOut;
  };
  struct Sense {
    BYTE key = 0, asc = 0, ascq = 0;
    BYTE flags = 0;      // FILEMARK 80h, EOM 40h, ILI 20h (ORed into sense byte 2)
    bool valid = false;  // the information field holds information
    uint32_t information = 0;
  };
  enum class Pending { No, Never, OnRequest };

  SimulatedScsiUnit(BYTE type, std::string vendor, std::string product, std::string revision);
  virtual ~SimulatedScsiUnit() = default;

  BYTE Type() const { return m_Type; }

  // Test controls.
  void BusyFor(uint64_t ms);  // BUSY until ms of the engine's clock have passed from now
  void FailNext(Sense sense, int times = 1);  // the next commands answer a check condition
  void SetNotReady(Sense sense);              // TEST UNIT READY answers this until cleared
  void ClearNotReady();
  void SetPending(Pending pending);
  // The command blocks received, in order (INQUIRY of the device-type request not counted).
  std::vector<std::vector<BYTE>> Received();
  void ClearReceived();

  // Runs one command: the target status, with the sense data for a check condition. Called by
  // the adapter under the unit's lock.
  BYTE Run(const Command &command, Sense &sense);
  std::mutex &Lock() { return m_Mutex; }
  Pending PendingMode() const { return m_Pending; }

 protected:
  // The unit's own commands: the target status (STATUS_GOOD or STATUS_CHKCOND with sense).
  // The base answers INQUIRY, TEST UNIT READY and REQUEST SENSE, and refuses the rest with
  // ILLEGAL REQUEST 20h/00h.
  virtual BYTE Handle(const Command &command, Sense &sense);
  static BYTE Check(Sense &sense, BYTE key, BYTE asc, BYTE ascq);

 private:
  std::mutex m_Mutex;
  const BYTE m_Type;
  std::string m_Identity;  // vendor (8), product (16), revision (4)
  uint64_t m_BusyUntil = 0;
  std::deque<Sense> m_Failures;
  bool m_NotReady = false;
  Sense m_NotReadySense;
  Sense m_LastSense;
  Pending m_Pending = Pending::No;
  std::vector<std::vector<BYTE>> m_Received;
};

// A tape unit: records and file marks on a cartridge of a capacity, a position between them,
// fixed blocks (block length set by MODE SELECT, 512 to begin with) or variable ones. READ at a
// file mark answers NO SENSE with FILEMARK, ASCQ 01h and the residue as the information field;
// at the end of the data BLANK CHECK 00h/05h with the residue; writing past the capacity
// VOLUME OVERFLOW with EOM. LOAD UNLOAD with bit 0 clear unloads: NOT READY 3Ah/00h until loaded.
class SimulatedTapeUnit : public SimulatedScsiUnit {
 public:
  explicit SimulatedTapeUnit(uint64_t capacityBytes = 64u << 20);
  struct Record {
    bool fileMark;
    std::vector<BYTE> bytes;
  };
  std::vector<Record> Records();
  size_t Position();
  DWORD BlockLength();
  void SetWriteProtected(bool on);

 protected:
  BYTE Handle(const Command &command, Sense &sense) override;

 private:
  BYTE Read(const Command &command, Sense &sense);
  BYTE Write(const Command &command, Sense &sense);
  BYTE Space(const Command &command, Sense &sense);
  std::vector<Record> m_Records;
  size_t m_Position = 0;
  uint64_t m_Used = 0;
  const uint64_t m_Capacity;
  DWORD m_BlockLength = 512;
  bool m_Loaded = true;
  bool m_WriteProtected = false;
};

// A CD/DVD unit (MMC): a medium present or not, MODE SENSE (10) of the capabilities page 2Ah
// without block descriptor, START STOP UNIT to load (3) and eject (2).
class SimulatedMmcUnit : public SimulatedScsiUnit {
 public:
  SimulatedMmcUnit();
  void SetMedium(bool present);

 protected:
  BYTE Handle(const Command &command, Sense &sense) override;

 private:
  bool m_Medium = true;
};

class SimulatedScsiAdapter final : public ScsiAdapter {
 public:
  explicit SimulatedScsiAdapter(std::string identifier);
  void Attach(BYTE target, BYTE lun, std::shared_ptr<SimulatedScsiUnit> unit);

  std::string Identifier() override { return m_Identifier; }
  BYTE Execute(SRB_ExecSCSICmd &srb, uint32_t timeoutMs) override;
  bool Abort(SRB_ExecSCSICmd *srb) override;
  BYTE DeviceType(BYTE target, BYTE lun, BYTE &type) override;

  // Answers the requests left pending with Pending::OnRequest; the number answered.
  int CompletePending();
  size_t PendingCount();

 private:
  std::shared_ptr<SimulatedScsiUnit> UnitAt(BYTE target, BYTE lun);
  static void Answer(SimulatedScsiUnit &unit, SRB_ExecSCSICmd &srb);

  const std::string m_Identifier;
  std::mutex m_Mutex;
  std::shared_ptr<SimulatedScsiUnit> m_Units[8][8];
  std::vector<SRB_ExecSCSICmd *> m_Pending;
};

}  // namespace custrel::platform
