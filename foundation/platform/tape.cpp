#include "foundation/platform/tape.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace custrel::platform {

namespace {

constexpr DWORD MARK_LENGTH = 0xFFFFFFFF;

struct TapeDeviceHandle {
  std::shared_ptr<VirtualTapeCartridge> cartridge;
};

struct TapeTable {
  std::mutex mutex;
  std::map<std::u16string, std::shared_ptr<VirtualTapeCartridge>> names;
  std::set<TapeDeviceHandle *> handles;
};

TapeTable &Table() {
  static TapeTable table;
  return table;
}

// The cartridge behind an open handle, or null when the handle is not one of ours.
std::shared_ptr<VirtualTapeCartridge> CartridgeOf(HANDLE device) {
  TapeTable &table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto *handle = static_cast<TapeDeviceHandle *>(device);
  if (table.handles.count(handle) == 0) return nullptr;
  return handle->cartridge;
}

}  // namespace

VirtualTapeCartridge::VirtualTapeCartridge(uint64_t capacity) : m_nCapacity(capacity) {}

DWORD VirtualTapeCartridge::CheckLoaded() const {
  return m_bLoaded ? ERROR_SUCCESS : ERROR_NO_MEDIA_IN_DRIVE;
}

uint64_t VirtualTapeCartridge::UsedBytes() const {
  uint64_t used = 0;
  for (const Block &block : m_Blocks) used += block.data.size();
  return used;
}

DWORD VirtualTapeCartridge::Prepare(DWORD operation) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (operation > TAPE_FORMAT) return ERROR_INVALID_PARAMETER;
  ++m_nPrepareCounts[operation];
  switch (operation) {
    case TAPE_LOAD:
      if (m_nLoadFailures > 0) {
        --m_nLoadFailures;
        return m_nLoadFailure;
      }
      m_bLoaded = true;
      m_nPosition = 0;
      return ERROR_SUCCESS;
    case TAPE_UNLOAD:
      m_bLoaded = false;
      m_nPosition = 0;
      return ERROR_SUCCESS;
    case TAPE_TENSION:
      if (DWORD error = CheckLoaded()) return error;
      m_nPosition = 0;
      return ERROR_SUCCESS;
    case TAPE_LOCK:
    case TAPE_UNLOCK: return CheckLoaded();
    default:  // TAPE_FORMAT
      if (DWORD error = CheckLoaded()) return error;
      if (m_bWriteProtected) return ERROR_WRITE_PROTECT;
      m_Blocks.clear();
      m_nPosition = 0;
      return ERROR_SUCCESS;
  }
}

DWORD VirtualTapeCartridge::Erase(DWORD type) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (type != TAPE_ERASE_SHORT && type != TAPE_ERASE_LONG) return ERROR_INVALID_PARAMETER;
  if (DWORD error = CheckLoaded()) return error;
  if (m_bWriteProtected) return ERROR_WRITE_PROTECT;
  m_Blocks.resize(m_nPosition);
  return ERROR_SUCCESS;
}

DWORD VirtualTapeCartridge::SetPosition(DWORD method, DWORD partition, DWORD offsetLow,
                                        DWORD offsetHigh) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (DWORD error = CheckLoaded()) return error;
  if (partition > 1) return ERROR_INVALID_PARAMETER;
  switch (method) {
    case TAPE_REWIND: m_nPosition = 0; return ERROR_SUCCESS;
    case TAPE_SPACE_END_OF_DATA: m_nPosition = m_Blocks.size(); return ERROR_SUCCESS;
    case TAPE_SPACE_FILEMARKS: {
      const int64_t count =
          static_cast<int64_t>((static_cast<uint64_t>(offsetHigh) << 32) | offsetLow);
      if (count >= 0) {
        for (int64_t passed = 0; passed < count;) {
          if (m_nPosition >= m_Blocks.size()) return ERROR_NO_DATA_DETECTED;
          if (m_Blocks[m_nPosition++].mark) ++passed;
        }
      } else {
        // Backwards the tape stops in front of the mark (on its beginning side).
        for (int64_t passed = 0; passed < -count;) {
          if (m_nPosition == 0) return ERROR_BEGINNING_OF_MEDIA;
          if (m_Blocks[--m_nPosition].mark) ++passed;
        }
      }
      return ERROR_SUCCESS;
    }
    default: return ERROR_INVALID_PARAMETER;
  }
}

DWORD VirtualTapeCartridge::WriteMarks(DWORD type, DWORD count) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (type > TAPE_LONG_FILEMARKS) return ERROR_INVALID_PARAMETER;
  if (DWORD error = CheckLoaded()) return error;
  if (m_bWriteProtected) return ERROR_WRITE_PROTECT;
  m_Blocks.resize(m_nPosition);
  for (DWORD i = 0; i < count; ++i) m_Blocks.push_back(Block{true, {}});
  m_nPosition = m_Blocks.size();
  return ERROR_SUCCESS;
}

DWORD VirtualTapeCartridge::GetParameters(DWORD operation, DWORD &size, void *info) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (operation == GET_TAPE_DRIVE_INFORMATION) {
    if (size < sizeof(TAPE_GET_DRIVE_PARAMETERS)) {
      size = sizeof(TAPE_GET_DRIVE_PARAMETERS);
      return ERROR_MORE_DATA;
    }
    TAPE_GET_DRIVE_PARAMETERS drive{};
    drive.ECC = 1;
    drive.Compression = m_nCompression;
    drive.DefaultBlockSize = 0;
    drive.MaximumBlockSize = 16u << 20;
    drive.MinimumBlockSize = 1;
    drive.MaximumPartitionCount = 1;
    drive.FeaturesLow = TAPE_DRIVE_TAPE_REMAINING | TAPE_DRIVE_COMPRESSION;
    drive.FeaturesHigh = TAPE_DRIVE_SET_COMPRESSION | TAPE_DRIVE_WRITE_FILEMARKS;
    std::memcpy(info, &drive, sizeof drive);
    size = sizeof drive;
    return ERROR_SUCCESS;
  }
  if (operation == GET_TAPE_MEDIA_INFORMATION) {
    if (DWORD error = CheckLoaded()) return error;
    if (size < sizeof(TAPE_GET_MEDIA_PARAMETERS)) {
      size = sizeof(TAPE_GET_MEDIA_PARAMETERS);
      return ERROR_MORE_DATA;
    }
    TAPE_GET_MEDIA_PARAMETERS media{};
    const uint64_t used = UsedBytes();
    media.Capacity = static_cast<int64_t>(m_nCapacity);
    media.Remaining = static_cast<int64_t>(used >= m_nCapacity ? 0 : m_nCapacity - used);
    media.BlockSize = 0;
    media.PartitionCount = 1;
    media.WriteProtected = m_bWriteProtected ? 1 : 0;
    std::memcpy(info, &media, sizeof media);
    size = sizeof media;
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD VirtualTapeCartridge::SetParameters(DWORD operation, const void *info) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  if (operation == SET_TAPE_DRIVE_INFORMATION) {
    TAPE_SET_DRIVE_PARAMETERS drive;
    std::memcpy(&drive, info, sizeof drive);
    m_nCompression = drive.Compression ? 1 : 0;
    return ERROR_SUCCESS;
  }
  if (operation == SET_TAPE_MEDIA_INFORMATION) {
    TAPE_SET_MEDIA_PARAMETERS media;
    std::memcpy(&media, info, sizeof media);
    // Only the variable-block mode that the cartridge keeps.
    return media.BlockSize == 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD VirtualTapeCartridge::Status() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return CheckLoaded();
}

DWORD VirtualTapeCartridge::WriteRecord(const void *data, DWORD size, DWORD &written) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  written = 0;
  if (DWORD error = CheckLoaded()) return error;
  if (size == 0 || data == nullptr) return ERROR_INVALID_PARAMETER;
  if (m_bWriteProtected) return ERROR_WRITE_PROTECT;
  if (m_nWriteFailure != 0) {
    if (m_nWriteFailureSkip == 0) {
      const DWORD failure = m_nWriteFailure;
      m_nWriteFailure = 0;
      return failure;
    }
    --m_nWriteFailureSkip;
  }
  m_Blocks.resize(m_nPosition);
  if (UsedBytes() + size > m_nCapacity) return ERROR_END_OF_MEDIA;
  const auto *bytes = static_cast<const uint8_t *>(data);
  m_Blocks.push_back(Block{false, std::vector<uint8_t>(bytes, bytes + size)});
  m_nPosition = m_Blocks.size();
  written = size;
  return ERROR_SUCCESS;
}

DWORD VirtualTapeCartridge::ReadRecord(void *buffer, DWORD size, DWORD &read) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  read = 0;
  if (DWORD error = CheckLoaded()) return error;
  if (m_nPosition >= m_Blocks.size()) return ERROR_NO_DATA_DETECTED;
  const Block &block = m_Blocks[m_nPosition++];
  if (block.mark) return ERROR_FILEMARK_DETECTED;
  if (size > 0 && buffer == nullptr) return ERROR_INVALID_PARAMETER;
  const size_t count = std::min<size_t>(size, block.data.size());
  if (count > 0) std::memcpy(buffer, block.data.data(), count);
  read = static_cast<DWORD>(count);
  return count < block.data.size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

void VirtualTapeCartridge::FailNextLoads(DWORD code, int count) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_nLoadFailure = code;
  m_nLoadFailures = count;
}

void VirtualTapeCartridge::FailWrite(DWORD code, int skip) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_nWriteFailure = code;
  m_nWriteFailureSkip = skip;
}

void VirtualTapeCartridge::SetWriteProtected(bool on) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_bWriteProtected = on;
}

std::vector<VirtualTapeCartridge::Block> VirtualTapeCartridge::Blocks() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Blocks;
}

size_t VirtualTapeCartridge::Position() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_nPosition;
}

int VirtualTapeCartridge::PrepareCount(DWORD operation) const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return operation <= TAPE_FORMAT ? m_nPrepareCounts[operation] : 0;
}

std::vector<uint8_t> VirtualTapeCartridge::Dump() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  std::vector<uint8_t> out;
  auto put32 = [&out](DWORD value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
  };
  for (const Block &block : m_Blocks) {
    put32(block.mark ? MARK_LENGTH : static_cast<DWORD>(block.data.size()));
    out.insert(out.end(), block.data.begin(), block.data.end());
  }
  return out;
}

void RegisterVirtualTape(const std::u16string &name,
                         std::shared_ptr<VirtualTapeCartridge> cartridge) {
  TapeTable &table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (cartridge)
    table.names[name] = std::move(cartridge);
  else
    table.names.erase(name);
}

HANDLE OpenTapeDevice(const char16_t *name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  TapeTable &table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.names.find(name);
  if (found == table.names.end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto *handle = new TapeDeviceHandle{found->second};
  table.handles.insert(handle);
  return handle;
}

bool CloseTapeDevice(HANDLE device) {
  TapeTable &table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto *handle = static_cast<TapeDeviceHandle *>(device);
  if (table.handles.erase(handle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  delete handle;
  return true;
}

DWORD PrepareTape(HANDLE device, DWORD operation, BOOL) {
  auto cartridge = CartridgeOf(device);
  return cartridge ? cartridge->Prepare(operation) : ERROR_INVALID_HANDLE;
}

DWORD EraseTape(HANDLE device, DWORD type, BOOL) {
  auto cartridge = CartridgeOf(device);
  return cartridge ? cartridge->Erase(type) : ERROR_INVALID_HANDLE;
}

DWORD SetTapePosition(HANDLE device, DWORD method, DWORD partition, DWORD offsetLow,
                      DWORD offsetHigh, BOOL) {
  auto cartridge = CartridgeOf(device);
  return cartridge ? cartridge->SetPosition(method, partition, offsetLow, offsetHigh)
                   : ERROR_INVALID_HANDLE;
}

DWORD WriteTapemark(HANDLE device, DWORD type, DWORD count, BOOL) {
  auto cartridge = CartridgeOf(device);
  return cartridge ? cartridge->WriteMarks(type, count) : ERROR_INVALID_HANDLE;
}

DWORD GetTapeParameters(HANDLE device, DWORD operation, DWORD &size, void *info) {
  auto cartridge = CartridgeOf(device);
  if (!cartridge) return ERROR_INVALID_HANDLE;
  if (info == nullptr) return ERROR_INVALID_PARAMETER;
  return cartridge->GetParameters(operation, size, info);
}

DWORD SetTapeParameters(HANDLE device, DWORD operation, void *info) {
  auto cartridge = CartridgeOf(device);
  return cartridge ? cartridge->SetParameters(operation, info) : ERROR_INVALID_HANDLE;
}

DWORD GetTapeStatus(HANDLE device) {
  auto cartridge = CartridgeOf(device);
  return cartridge ? cartridge->Status() : ERROR_INVALID_HANDLE;
}

bool ReadTape(HANDLE device, void *buffer, DWORD size, DWORD &done) {
  done = 0;
  auto cartridge = CartridgeOf(device);
  const DWORD error = cartridge ? cartridge->ReadRecord(buffer, size, done) : ERROR_INVALID_HANDLE;
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS;
}

bool WriteTape(HANDLE device, const void *data, DWORD size, DWORD &done) {
  done = 0;
  auto cartridge = CartridgeOf(device);
  const DWORD error = cartridge ? cartridge->WriteRecord(data, size, done) : ERROR_INVALID_HANDLE;
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS;
}

}  // namespace custrel::platform
