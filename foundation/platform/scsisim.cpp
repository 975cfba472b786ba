/*
 * Answers SCSI requests from state held in memory instead of a real device. Execute finds the unit
 * at the request's address and either has Answer fill in the result at once or queues the request
 * for CompletePending or Abort. Answer calls the unit's Run, which deals with busy times, queued
 * failures and the not-ready state before the virtual Handle decodes the command, and then writes
 * status and sense back into the request. The adapter's mutex guards the unit table and the queue,
 * a unit's mutex guards its state, and where both are held the adapter's is taken first.
 */
#include "foundation/platform/scsisim.h"

#include <algorithm>
#include <cstring>

#include "foundation/platform/clock.h"
#include "foundation/platform/waitable.h"

namespace custrel::platform {

namespace {

// resize cuts as well as pads, so the three identity fields come out at exactly 8, 16 and 4
// characters whatever the caller passes.
std::string Padded(std::string text, size_t width) {
  text.resize(width, ' ');
  return text;
}

// SCSI fields are big-endian: the bytes 00 02 00 give 512.
uint32_t Be24(const BYTE *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t Be16(const BYTE *p) { return uint32_t(p[0]) << 8 | p[1]; }

void PutBe32(BYTE *p, uint32_t v) {
  p[0] = BYTE(v >> 24);
  p[1] = BYTE(v >> 16);
  p[2] = BYTE(v >> 8);
  p[3] = BYTE(v);
}

// A buffer shorter than the answer gets its first part, and a null buffer gets nothing; in both
// cases the command can still end with good status.
void Copy(const SimulatedScsiUnit::Command &command, const BYTE *bytes, size_t size) {
  if (command.data != nullptr) {
    std::memcpy(command.data, bytes, std::min<size_t>(size, command.length));
  }
}

}  // namespace

// ---- the unit ----

SimulatedScsiUnit::SimulatedScsiUnit(BYTE type, std::string vendor, std::string product,
                                     std::string revision)
    : m_Type(type),
      m_Identity(Padded(std::move(vendor), 8) + Padded(std::move(product), 16) +
                 Padded(std::move(revision), 4)) {}

void SimulatedScsiUnit::BusyFor(uint64_t ms) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // A new call replaces the deadline instead of adding to it, so BusyFor(0) ends a busy time at
  // once.
  m_BusyUntil = MonotonicMs() + ms;
}

void SimulatedScsiUnit::FailNext(Sense sense, int times) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // New failures queue behind those not yet used up, and Run takes one from the front for each
  // command it fails.
  for (int i = 0; i < times; ++i) m_Failures.push_back(sense);
}

void SimulatedScsiUnit::SetNotReady(Sense sense) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Run looks at this flag for TEST UNIT READY alone; other commands still reach Handle and may
  // succeed.
  m_NotReady = true;
  m_NotReadySense = sense;
}

void SimulatedScsiUnit::ClearNotReady() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_NotReady = false;
}

void SimulatedScsiUnit::SetPending(Pending pending) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // Requests already queued are not answered by this change. CompletePending looks at the mode
  // again, so a request queued under Never can be answered once the mode is OnRequest.
  m_Pending = pending;
}

std::vector<std::vector<BYTE>> SimulatedScsiUnit::Received() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Received;
}

void SimulatedScsiUnit::ClearReceived() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Received.clear();
}

BYTE SimulatedScsiUnit::Check(Sense &sense, BYTE key, BYTE asc, BYTE ascq) {
  // The whole sense is reset first, so flags, valid and information have to be set after this
  // call, as the tape unit's Read and Write do.
  sense = Sense{};
  sense.key = key;
  sense.asc = asc;
  sense.ascq = ascq;
  return STATUS_CHKCOND;
}

// The caller must hold the unit's lock. Run does not take it, and locking this non-recursive mutex
// a second time on the same thread would be an error.
BYTE SimulatedScsiUnit::Run(const Command &command, Sense &sense) {
  m_Received.emplace_back(command.cdb, command.cdb + command.cdbLength);
  // The command has already been recorded at this point, so Received also shows commands answered
  // BUSY. A BUSY answer uses up no queued failure and leaves the remembered sense as it was.
  if (MonotonicMs() < m_BusyUntil) return STATUS_BUSY;
  BYTE status;
  // REQUEST SENSE passes by the queued failures, so it can report the last one without using up
  // the next.
  if (!m_Failures.empty() && command.cdb[0] != 0x03) {
    sense = m_Failures.front();
    m_Failures.pop_front();
    status = STATUS_CHKCOND;
  } else if (m_NotReady && command.cdb[0] == 0x00) {
    sense = m_NotReadySense;
    status = STATUS_CHKCOND;
  } else {
    sense = Sense{};
    status = Handle(command, sense);
  }
  // A command that ends without a check condition wipes the remembered sense. REQUEST SENSE is
  // left out because Handle reads and clears that sense itself.
  if (command.cdb[0] != 0x03) m_LastSense = status == STATUS_CHKCOND ? sense : Sense{};
  return status;
}

BYTE SimulatedScsiUnit::Handle(const Command &command, Sense &sense) {
  switch (command.cdb[0]) {
    case 0x00: return STATUS_GOOD;
    case 0x03: {  // REQUEST SENSE: the last check condition's sense, in fixed form
      BYTE bytes[18] = {0x70};
      bytes[2] = BYTE(m_LastSense.key | m_LastSense.flags);
      // The additional length counts the bytes behind byte 7: 18 - 8 = 10.
      bytes[7] = 10;
      bytes[12] = m_LastSense.asc;
      bytes[13] = m_LastSense.ascq;
      Copy(command, bytes, sizeof bytes);
      // Sense is reported once; a second REQUEST SENSE in a row finds NO SENSE.
      m_LastSense = Sense{};
      return STATUS_GOOD;
    }
    case 0x12: {
      BYTE bytes[36] = {};
      bytes[0] = m_Type;
      bytes[1] = m_Type == 1 || m_Type == 5 ? 0x80 : 0;  // removable medium
      bytes[2] = 0x05;
      bytes[3] = 0x02;
      // The additional length counts what follows byte 4: 36 - 5 = 31.
      bytes[4] = 31;
      // The constructor pads the identity to 8 + 16 + 4 = 28 characters, which is what makes this
      // fixed-size copy stay inside the string.
      std::memcpy(bytes + 8, m_Identity.data(), 28);
      Copy(command, bytes, sizeof bytes);
      return STATUS_GOOD;
    }
    default: return Check(sense, 0x05, 0x20, 0x00);
  }
}

// ---- the tape unit ----

SimulatedTapeUnit::SimulatedTapeUnit(uint64_t capacityBytes)
    : SimulatedScsiUnit(0x01, "CUSTREL", "SIM TAPE", "0100"), m_Capacity(capacityBytes) {}

std::vector<SimulatedTapeUnit::Record> SimulatedTapeUnit::Records() {
  std::lock_guard<std::mutex> lock(Lock());
  return m_Records;
}

size_t SimulatedTapeUnit::Position() {
  std::lock_guard<std::mutex> lock(Lock());
  return m_Position;
}

DWORD SimulatedTapeUnit::BlockLength() {
  std::lock_guard<std::mutex> lock(Lock());
  return m_BlockLength;
}

void SimulatedTapeUnit::SetWriteProtected(bool on) {
  std::lock_guard<std::mutex> lock(Lock());
  m_WriteProtected = on;
}

BYTE SimulatedTapeUnit::Handle(const Command &command, Sense &sense) {
  const BYTE *cdb = command.cdb;
  const BYTE op = cdb[0];
  // These two work without a cartridge, so they come before the loaded check, as does LOAD UNLOAD,
  // which could otherwise never load one again.
  if (op == 0x12 || op == 0x03) return SimulatedScsiUnit::Handle(command, sense);
  if (op == 0x1B) {  // LOAD UNLOAD
    // Both directions leave the position at the beginning. The records are kept, so a cartridge
    // loaded again still has its data.
    m_Loaded = (cdb[4] & 0x01) != 0;
    m_Position = 0;
    return STATUS_GOOD;
  }
  if (!m_Loaded) return Check(sense, 0x02, 0x3A, 0x00);
  switch (op) {
    case 0x00: return STATUS_GOOD;
    case 0x01: m_Position = 0; return STATUS_GOOD;  // REWIND
    case 0x05: {                                    // READ BLOCK LIMITS
      // Bytes 1 to 3 give the largest block, 100000h or 1048576 bytes, and bytes 4 and 5 the
      // smallest, 4 bytes.
      BYTE bytes[6] = {0, 0x10, 0x00, 0x00, 0x00, 0x04};
      Copy(command, bytes, sizeof bytes);
      return STATUS_GOOD;
    }
    case 0x08: return Read(command, sense);
    case 0x0A: return Write(command, sense);
    case 0x10: {  // WRITE FILEMARKS
      if (m_WriteProtected) return Check(sense, 0x07, 0x27, 0x00);
      // Writing on a tape ends the data there, so everything behind the position is dropped first.
      // The position never exceeds the number of records, so this resize cannot add any. A count
      // of zero still cuts the tape.
      m_Records.resize(m_Position);
      for (uint32_t i = 0, n = Be24(cdb + 2); i < n; ++i) m_Records.push_back({true, {}});
      m_Position = m_Records.size();
      return STATUS_GOOD;
    }
    case 0x11: return Space(command, sense);
    case 0x19:  // ERASE: from the position on
      if (m_WriteProtected) return Check(sense, 0x07, 0x27, 0x00);
      m_Records.resize(m_Position);
      return STATUS_GOOD;
    case 0x15: {  // MODE SELECT (6): the block descriptor's block length
      // The 4-byte header and the 8-byte block descriptor must both be there; byte 3 is the
      // descriptor length. The block length is in the descriptor's last three bytes, 9 to 11 of
      // the data.
      if (command.length >= 12 && command.data != nullptr && command.data[3] >= 8) {
        m_BlockLength = Be24(command.data + 9);
      }
      return STATUS_GOOD;
    }
    case 0x1A: {  // MODE SENSE (6): the header, one block descriptor, then the page
      const BYTE page = cdb[2] & 0x3F;
      if (page != 0x00 && page != 0x10 && page != 0x0F && page != 0x3F)
        return Check(sense, 0x05, 0x24, 0x00);
      // Page 0 is the header and the block descriptor alone.
      BYTE bytes[4 + 8 + 16] = {};
      const size_t size = page == 0x00 ? 12 : sizeof bytes;
      // The length byte does not count itself: 27 with a page, 11 for page 0.
      bytes[0] = static_cast<BYTE>(size - 1);
      bytes[2] = BYTE(m_WriteProtected ? 0x80 : 0x00) | 0x10;  // buffered mode
      bytes[3] = 8;
      bytes[9] = BYTE(m_BlockLength >> 16);
      bytes[10] = BYTE(m_BlockLength >> 8);
      bytes[11] = BYTE(m_BlockLength);
      // A request for all pages (3Fh) is answered with page 10h alone. For page 0 these bytes are
      // filled in too but lie behind the 12 that are copied.
      bytes[12] = page == 0x3F ? 0x10 : page;
      bytes[13] = 14;
      if (bytes[12] == 0x0F) bytes[14] = 0xC0;  // data compression page: DCE and DCC
      // The host's allocation length limits the answer first, and Copy then limits it to the
      // buffer.
      Copy(command, bytes, std::min<size_t>(size, command.cdb[4]));
      return STATUS_GOOD;
    }
    default: return Check(sense, 0x05, 0x20, 0x00);
  }
}

// In fixed mode the count is a number of blocks of m_BlockLength, one record each; in variable
// mode it is the byte length of a single record.
BYTE SimulatedTapeUnit::Read(const Command &command, Sense &sense) {
  const bool fixed = (command.cdb[1] & 0x01) != 0;
  const uint32_t count = Be24(command.cdb + 2);
  const uint32_t blocks = fixed ? count : 1;
  const DWORD size = fixed ? m_BlockLength : count;
  for (uint32_t i = 0; i < blocks; ++i) {
    if (m_Position >= m_Records.size()) {
      Check(sense, 0x08, 0x00, 0x05);
      sense.valid = true;
      // The residue counts the blocks not read: with 5 asked for and 3 records left, the loop
      // stops at i = 3 and reports 2. The position stays at the end of the data.
      sense.information = fixed ? blocks - i : count;
      return STATUS_CHKCOND;
    }
    // The position moves on before the record is examined, so after a file mark or a wrong length
    // the next READ starts behind that record.
    const Record &record = m_Records[m_Position++];
    if (record.fileMark) {
      Check(sense, 0x00, 0x00, 0x01);
      sense.flags = 0x80;
      sense.valid = true;
      sense.information = fixed ? blocks - i : count;
      return STATUS_CHKCOND;
    }
    const size_t offset = size_t(i) * size;
    // Blocks beyond the end of the buffer are not copied, but the position still passes them.
    if (command.data != nullptr && offset < command.length) {
      std::memcpy(command.data + offset, record.bytes.data(),
                  std::min<size_t>({record.bytes.size(), size, command.length - offset}));
    }
    if (record.bytes.size() != size) {
      // A record of another length: ILI with the difference (requested minus actual).
      Check(sense, 0x00, 0x00, 0x00);
      sense.flags = 0x20;
      sense.valid = true;
      // In variable mode the difference can be negative: 1024 asked of a 512-byte record gives
      // 512, and 512 asked of a 1024-byte one gives -512, stored as FFFFFE00h.
      sense.information =
          fixed ? blocks - i : uint32_t(int64_t(size) - int64_t(record.bytes.size()));
      return STATUS_CHKCOND;
    }
  }
  return STATUS_GOOD;
}

BYTE SimulatedTapeUnit::Write(const Command &command, Sense &sense) {
  if (m_WriteProtected) return Check(sense, 0x07, 0x27, 0x00);
  const bool fixed = (command.cdb[1] & 0x01) != 0;
  const uint32_t count = Be24(command.cdb + 2);
  const uint32_t blocks = fixed ? count : 1;
  const DWORD size = fixed ? m_BlockLength : count;
  // A block length of 0 means variable blocks, for which a fixed write has no size.
  if (fixed && m_BlockLength == 0) return Check(sense, 0x05, 0x24, 0x00);
  m_Records.resize(m_Position);
  // The sum is taken afresh because erasing, writing file marks and cutting the tape change the
  // records without updating m_Used. File marks hold no bytes and take up no capacity.
  m_Used = 0;
  for (const Record &r : m_Records) m_Used += r.bytes.size();
  for (uint32_t i = 0; i < blocks; ++i) {
    // The check is made per block, so the blocks that fit stay on the tape. With room for 1024
    // bytes, a write of three 512-byte blocks stores two and reports a residue of 1.
    if (m_Used + size > m_Capacity) {
      Check(sense, 0x0D, 0x00, 0x02);
      sense.flags = 0x40;
      sense.valid = true;
      sense.information = blocks - i;
      return STATUS_CHKCOND;
    }
    const BYTE *from = command.data + size_t(i) * size;
    m_Records.push_back({false, std::vector<BYTE>(from, from + size)});
    m_Used += size;
    m_Position = m_Records.size();
  }
  return STATUS_GOOD;
}

BYTE SimulatedTapeUnit::Space(const Command &command, Sense &sense) {
  const BYTE code = command.cdb[1] & 0x07;
  // The left shift brings bit 23 to the sign bit and the right shift copies it down: FFFFFEh
  // becomes -2. A count of zero enters neither loop and answers good status.
  int32_t count = int32_t(Be24(command.cdb + 2) << 8) >> 8;  // 24-bit two's complement
  if (code == 0x03) {                                        // end of data
    m_Position = m_Records.size();
    return STATUS_GOOD;
  }
  const bool marks = code == 0x01;
  if (code > 0x01) return Check(sense, 0x05, 0x24, 0x00);
  while (count > 0) {
    if (m_Position >= m_Records.size()) {
      Check(sense, 0x08, 0x00, 0x05);
      sense.valid = true;
      sense.information = uint32_t(count);
      return STATUS_CHKCOND;
    }
    const bool mark = m_Records[m_Position++].fileMark;
    if (!marks && mark) {
      Check(sense, 0x00, 0x00, 0x01);
      sense.flags = 0x80;
      sense.valid = true;
      sense.information = uint32_t(count);
      return STATUS_CHKCOND;
    }
    // When spacing over file marks, data records are passed without being counted, which leaves
    // the position just behind the last mark.
    if (!marks || mark) --count;
  }
  // Spacing back over marks stops in front of the mark. With a block, a mark and a block, a count
  // of -1 from position 3 passes the last block, then the mark, and ends at position 1.
  while (count < 0) {
    if (m_Position == 0) {
      Check(sense, 0x00, 0x00, 0x04);  // beginning of partition
      sense.flags = 0x40;
      sense.valid = true;
      sense.information = uint32_t(-count);
      return STATUS_CHKCOND;
    }
    const bool mark = m_Records[--m_Position].fileMark;
    if (!marks || mark) ++count;
  }
  return STATUS_GOOD;
}

// ---- the CD/DVD unit ----

SimulatedMmcUnit::SimulatedMmcUnit() : SimulatedScsiUnit(0x05, "CUSTREL", "SIM DVD-RW", "0100") {}

void SimulatedMmcUnit::SetMedium(bool present) {
  std::lock_guard<std::mutex> lock(Lock());
  m_Medium = present;
}

BYTE SimulatedMmcUnit::Handle(const Command &command, Sense &sense) {
  const BYTE *cdb = command.cdb;
  switch (cdb[0]) {
    case 0x00: return m_Medium ? STATUS_GOOD : Check(sense, 0x02, 0x3A, 0x00);
    case 0x1B:  // START STOP UNIT
      // Bit 1 asks for the tray to move and bit 0 tells which way, so the values 0 and 1 leave the
      // medium as it is.
      if ((cdb[4] & 0x03) == 0x02) m_Medium = false;
      if ((cdb[4] & 0x03) == 0x03) m_Medium = true;
      return STATUS_GOOD;
    case 0x5A: {  // MODE SENSE (10): header without block descriptor, then the page
      if ((cdb[2] & 0x3F) != 0x2A) return Check(sense, 0x05, 0x24, 0x00);
      BYTE bytes[8 + 28] = {};
      bytes[1] = sizeof bytes - 2;
      bytes[8] = 0x2A;
      bytes[9] = 26;
      bytes[10] = 0x3F;  // reads CD-R, CD-RW, DVD-ROM, DVD-R, DVD-RAM
      bytes[11] = 0x37;  // writes CD-R, CD-RW, DVD-R, test write
      Copy(command, bytes, std::min<size_t>(sizeof bytes, Be16(cdb + 7)));
      return STATUS_GOOD;
    }
    case 0x25: {  // READ CAPACITY
      if (!m_Medium) return Check(sense, 0x02, 0x3A, 0x00);
      BYTE bytes[8];
      // The answer holds the address of the last block, not a number of blocks, so 0 describes a
      // disc of one 2048-byte block.
      PutBe32(bytes, 0);
      PutBe32(bytes + 4, 2048);
      Copy(command, bytes, sizeof bytes);
      return STATUS_GOOD;
    }
    default: return SimulatedScsiUnit::Handle(command, sense);
  }
}

// ---- the adapter ----

SimulatedScsiAdapter::SimulatedScsiAdapter(std::string identifier)
    : m_Identifier(std::move(identifier)) {}

void SimulatedScsiAdapter::Attach(BYTE target, BYTE lun, std::shared_ptr<SimulatedScsiUnit> unit) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // An address outside the 8 by 8 table is ignored. A null unit empties the place, and requests to
  // it then end with SS_NO_DEVICE.
  if (target < 8 && lun < 8) m_Units[target][lun] = std::move(unit);
}

std::shared_ptr<SimulatedScsiUnit> SimulatedScsiAdapter::UnitAt(BYTE target, BYTE lun) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // The returned pointer shares ownership, so the unit outlives the lock even if Attach replaces
  // it meanwhile.
  return target < 8 && lun < 8 ? m_Units[target][lun] : nullptr;
}

BYTE SimulatedScsiAdapter::DeviceType(BYTE target, BYTE lun, BYTE &type) {
  auto unit = UnitAt(target, lun);
  if (!unit) return SS_NO_DEVICE;
  // The type is read directly and not through Run, so this request is neither recorded nor
  // affected by a busy or failing unit.
  type = unit->Type();
  return SS_COMP;
}

void SimulatedScsiAdapter::Answer(SimulatedScsiUnit &unit, SRB_ExecSCSICmd &srb) {
  SimulatedScsiUnit::Command command{srb.CDBByte, srb.SRB_CDBLen, srb.SRB_BufPointer,
                                     srb.SRB_BufLen, (srb.SRB_Flags & SRB_DIR_OUT) != 0};
  SimulatedScsiUnit::Sense sense;
  const BYTE status = unit.Run(command, sense);
  srb.SRB_HaStat = HASTAT_OK;
  srb.SRB_TargStat = status;
  if (status == STATUS_CHKCOND) {
    StoreSense(srb, sense.key, sense.asc, sense.ascq);
    srb.SenseArea[2] |= sense.flags;
    if (sense.valid) {
      // This bit marks the information field, bytes 3 to 6, as holding a value.
      srb.SenseArea[0] |= 0x80;
      PutBe32(srb.SenseArea + 3, sense.information);
    }
  } else {
    // The request may have been used before, and old sense data must not look like the result of
    // this command.
    std::memset(srb.SenseArea, 0, sizeof srb.SenseArea);
  }
  // BUSY also ends as SS_ERR; the caller tells it from a check condition by SRB_TargStat.
  srb.SRB_Status = status == STATUS_GOOD ? SS_COMP : SS_ERR;
}

BYTE SimulatedScsiAdapter::Execute(SRB_ExecSCSICmd &srb, uint32_t) {
  auto unit = UnitAt(srb.SRB_Target, srb.SRB_Lun);
  if (!unit) {
    srb.SRB_HaStat = HASTAT_SEL_TO;
    return srb.SRB_Status = SS_NO_DEVICE;
  }
  {
    // The unit's lock is released before the adapter's is taken below. CompletePending takes them
    // in the order adapter, unit, so holding this one any longer could deadlock.
    std::lock_guard<std::mutex> lock(unit->Lock());
    if (unit->PendingMode() == SimulatedScsiUnit::Pending::No) {
      Answer(*unit, srb);
      return srb.SRB_Status;
    }
  }
  std::lock_guard<std::mutex> lock(m_Mutex);
  // The queue keeps the address of the request, so the caller must keep it alive until it is
  // answered or aborted. The unit records the command when it is answered, not here.
  m_Pending.push_back(&srb);
  // The status is set while the lock is still held, so CompletePending cannot finish the request
  // first and have its result overwritten.
  return srb.SRB_Status = SS_PENDING;
}

bool SimulatedScsiAdapter::Abort(SRB_ExecSCSICmd *srb) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  auto it = std::find(m_Pending.begin(), m_Pending.end(), srb);
  // The request has been answered already or was never queued; a successful abort takes it off the
  // queue without changing its status.
  if (it == m_Pending.end()) return false;
  m_Pending.erase(it);
  return true;
}

int SimulatedScsiAdapter::CompletePending() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  int answered = 0;
  for (auto it = m_Pending.begin(); it != m_Pending.end();) {
    SRB_ExecSCSICmd &srb = **it;
    // The table is read directly because UnitAt would lock m_Mutex again, which this function
    // already holds.
    auto unit =
        srb.SRB_Target < 8 && srb.SRB_Lun < 8 ? m_Units[srb.SRB_Target][srb.SRB_Lun] : nullptr;
    if (!unit) {
      ++it;
      continue;
    }
    {
      std::lock_guard<std::mutex> unitLock(unit->Lock());
      if (unit->PendingMode() != SimulatedScsiUnit::Pending::OnRequest) {
        ++it;
        continue;
      }
      Answer(*unit, srb);
    }
    if ((srb.SRB_Flags & SRB_EVENT_NOTIFY) != 0 && srb.SRB_PostProc != nullptr) {
      // The event comes after Answer has filled in the result, so a waiter finds it complete. The
      // waiter may then release the request, which is why nothing reads it after this.
      SetEvent(srb.SRB_PostProc);
    }
    it = m_Pending.erase(it);
    ++answered;
  }
  return answered;
}

size_t SimulatedScsiAdapter::PendingCount() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Pending.size();
}

}  // namespace custrel::platform
