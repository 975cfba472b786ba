// The dumped-message database.
#include "connectors/mapimessagedb.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "archive/compress.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/locks.h"

namespace {

using Bytes = std::vector<BYTE>;

enum : BYTE { kStoreRecord = 1, kMessageRecord = 2 };
constexpr size_t kHeader = 5;
constexpr size_t kAttributes = 16;
// Pending records of a store are written in pieces of about this size.
constexpr size_t kPendingStep = 0x100000;
constexpr size_t kReadBlock = 1 << 20;

// The order of keys in the maps: by length, then by bytes.
struct CBytesLess {
  bool operator()(const Bytes &a, const Bytes &b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};
template <class T>
using BytesMap = std::map<Bytes, T, CBytesLess>;

struct CEntry {
  uint32_t crc;
  bool met;
  uint64_t offset;  // of the record's header in the previous file
};

struct CStore {
  Bytes id;
  std::vector<CEntry> index;  // sorted by CRC once loaded
  bool indexFreed = false;
  Bytes pending;
  BytesMap<std::array<BYTE, kAttributes>> waiting;  // saved once written
};

// A section of a store in the previous file: the bytes behind its store record.
struct CSection {
  uint64_t from, to;
};

Bytes BlockBytes(const CDynamicMemoryBlock &block) {
  return Bytes(block.GetData(), block.GetData() + block.GetSize());
}

}  // namespace

struct CMAPIMessageDatabase::CState {
  int usePrevious = 0;
  KString previousPath, newPath;
  CFileHandle newFile, previousFile;
  bool previousOK = false;
  std::vector<std::unique_ptr<CStore>> stores;
  CLockSemaphore lock;
  // The previous file's sections per store, from one scan; a damaged file has none.
  bool scanned = false;
  BytesMap<std::vector<CSection>> sections;
  int64_t written = 0;
  bool writeFailed = false;
  bool memoryFailed = false;

  // ---- the previous file ----

  bool ReadAt(uint64_t offset, void *buffer, size_t size) {
    if (previousFile.seek(static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset))
      return false;
    return size == 0 ||
           previousFile.read(buffer, static_cast<unsigned int>(size)) == static_cast<int>(size);
  }

  // Reads the file through once and notes where each store's message records lie. A damaged
  // record anywhere leaves no section at all: every message then counts as new.
  void Scan() {
    if (scanned) return;
    scanned = true;
    if (!previousOK) return;
    const int64_t length = previousFile.length();
    if (length < 4 || previousFile.seek(4, 0) != 4) return;
    Bytes buffer;
    uint64_t bufferAt = 4;
    size_t used = 0;
    auto fill = [&](size_t need) {
      // At least need bytes at the front of the buffer; false at the end of the file.
      if (buffer.size() - used >= need) return true;
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
      bufferAt += used;
      used = 0;
      while (buffer.size() < need) {
        const size_t old = buffer.size();
        buffer.resize(old + kReadBlock);
        const int got = previousFile.read(buffer.data() + old, kReadBlock);
        buffer.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got <= 0) return false;
      }
      return true;
    };
    BytesMap<std::vector<CSection>> found;
    Bytes current;
    bool inStore = false;
    uint64_t sectionFrom = 0;
    auto endSection = [&](uint64_t at) {
      if (inStore) found[current].push_back(CSection{sectionFrom, at});
      inStore = false;
    };
    for (;;) {
      const uint64_t at = bufferAt + used;
      if (!fill(1)) {
        if (buffer.size() != used) return;  // a read failed
        endSection(at);
        break;
      }
      if (!fill(kHeader)) return;  // a header cut short
      const BYTE kind = buffer[used];
      const uint32_t size = custrel::Get32(&buffer[used + 1]);
      if ((kind != kStoreRecord && kind != kMessageRecord) || size > MAX_KEY) return;
      const size_t whole = kHeader + size + (kind == kMessageRecord ? kAttributes : 0);
      if (!fill(whole)) return;  // a record cut short
      if (kind == kStoreRecord) {
        endSection(at);
        current.assign(&buffer[used + kHeader], &buffer[used + kHeader] + size);
        inStore = true;
        sectionFrom = at + whole;
      }
      used += whole;
    }
    sections = std::move(found);
  }

  // The index of a store's messages in the previous file.
  void LoadIndex(CStore &store) {
    Scan();
    auto it = sections.find(store.id);
    if (it == sections.end()) return;
    std::vector<CEntry> index;
    Bytes section;
    for (const CSection &span : it->second) {
      const size_t size = static_cast<size_t>(span.to - span.from);
      section.resize(size);
      if (!ReadAt(span.from, section.data(), size)) return;  // unreadable: no earlier messages
      for (size_t at = 0; at + kHeader <= size;) {
        const uint32_t length = custrel::Get32(&section[at + 1]);
        if (section[at] != kMessageRecord || at + kHeader + length + kAttributes > size) return;
        index.push_back(
            CEntry{patch_crc32(0, &section[at + kHeader], length), false, span.from + at});
        at += kHeader + length + kAttributes;
      }
    }
    std::stable_sort(index.begin(), index.end(),
                     [](const CEntry &a, const CEntry &b) { return a.crc < b.crc; });
    store.index = std::move(index);
  }

  // Reads the record at an offset: its key and attributes.
  bool ReadRecord(uint64_t offset, Bytes &key, std::array<BYTE, kAttributes> &attributes) {
    BYTE header[kHeader];
    if (!ReadAt(offset, header, kHeader) || header[0] != kMessageRecord) return false;
    const uint32_t length = custrel::Get32(header + 1);
    if (length > MAX_KEY) return false;
    key.resize(length);
    return (length == 0 || previousFile.read(key.data(), length) == static_cast<int>(length)) &&
           previousFile.read(attributes.data(), kAttributes) == static_cast<int>(kAttributes);
  }

  // Looks the message up among every entry of its CRC (keys of equal CRC are told apart by
  // their bytes) and marks the one found as met.
  bool Find(CStore &store, const Bytes &key, std::array<BYTE, kAttributes> &attributes) {
    if (!usePrevious || store.index.empty()) return false;
    const uint32_t crc = patch_crc32(0, key.data(), static_cast<unsigned int>(key.size()));
    auto range = std::equal_range(store.index.begin(), store.index.end(), CEntry{crc, false, 0},
                                  [](const CEntry &a, const CEntry &b) { return a.crc < b.crc; });
    Bytes stored;
    for (auto it = range.first; it != range.second; ++it) {
      if (it->met || !ReadRecord(it->offset, stored, attributes) || stored != key) continue;
      it->met = true;
      return true;
    }
    return false;
  }

  // ---- the new file ----

  void Write(const BYTE *bytes, size_t size) {
    if (writeFailed || newFile.IsFailed()) return;
    if (newFile.write(bytes, static_cast<unsigned int>(size)) != static_cast<int>(size)) {
      writeFailed = true;
      newFile.close();
      return;
    }
    written += static_cast<int64_t>(size);
  }

  void WriteStore(CStore &store) {
    if (store.pending.empty()) return;
    BYTE header[kHeader];
    header[0] = kStoreRecord;
    custrel::Put32(header + 1, static_cast<uint32_t>(store.id.size()));
    Write(header, kHeader);
    Write(store.id.data(), store.id.size());
    Write(store.pending.data(), store.pending.size());
    store.pending.clear();
  }

  void Record(CStore &store, const Bytes &key, const BYTE *attributes) {
    try {
      if (store.pending.size() >= kPendingStep) WriteStore(store);
      store.pending.push_back(kMessageRecord);
      custrel::Append32(store.pending, static_cast<uint32_t>(key.size()));
      store.pending.insert(store.pending.end(), key.begin(), key.end());
      store.pending.insert(store.pending.end(), attributes, attributes + kAttributes);
    } catch (const std::bad_alloc &) {
      memoryFailed = true;
    }
  }

  CStore *FindOrAdd(const Bytes &id) {
    for (auto &store : stores)
      if (store->id == id) return store.get();
    try {
      stores.push_back(std::make_unique<CStore>());
      stores.back()->id = id;
      if (usePrevious) LoadIndex(*stores.back());
    } catch (const std::bad_alloc &) {
      memoryFailed = true;
      if (!stores.empty() && stores.back()->id == id) stores.back()->index.clear();
    }
    return stores.empty() ? nullptr : stores.back().get();
  }
};

CMAPIMessageDatabase::CMAPIMessageDatabase(int usePrevious, const char16_t *previousPath,
                                           const char16_t *newPath)
    : m_pState(new CState) {
  CState &s = *m_pState;
  s.usePrevious = usePrevious;
  s.previousPath = previousPath != nullptr ? previousPath : u"";
  s.newPath = newPath != nullptr ? newPath : u"";
  if (usePrevious && !s.previousPath.IsEmpty()) {
    s.previousFile = CFileAPI::open_rb(s.previousPath);
    BYTE magic[4];
    if (s.previousFile.IsOK()) {
      if (s.previousFile.read(magic, 4) == 4 && custrel::Get32(magic) == MAGIC)
        s.previousOK = true;
      else
        s.previousFile.close();
    }
  }
  if (!s.newPath.IsEmpty()) {
    s.newFile = CFileAPI::open_wb(s.newPath, CFileAPI::SHARE_DENYWR, 0);
    BYTE magic[4];
    custrel::Put32(magic, MAGIC);
    s.Write(magic, 4);
  }
}

CMAPIMessageDatabase::~CMAPIMessageDatabase() {
  Close();
  if (!m_pState->newPath.IsEmpty()) CFileAPI::remove_file(m_pState->newPath);
  delete m_pState;
}

int CMAPIMessageDatabase::CheckMessage(const CDynamicMemoryBlock &storeId, SPropValue *properties,
                                       int timeLimitReached) {
  // The message's attributes: size, modification time, 0.
  if (properties == nullptr || properties[0].ulPropTag != PR_RECORD_KEY ||
      properties[1].ulPropTag != PR_MESSAGE_SIZE ||
      properties[2].ulPropTag != PR_LAST_MODIFICATION_TIME)
    return timeLimitReached ? 0 : 1;
  std::array<BYTE, kAttributes> fresh{};
  custrel::Put32(fresh.data(), properties[1].Value.ul);
  custrel::Put32(fresh.data() + 4, properties[2].Value.ft.dwLowDateTime);
  custrel::Put32(fresh.data() + 8, properties[2].Value.ft.dwHighDateTime);
  const SBinary &bin = properties[0].Value.bin;
  CState &s = *m_pState;
  CLockGuard<CLockSemaphore> hold(s.lock);
  try {
    const Bytes key(bin.lpb, bin.lpb + bin.cb);
    CStore *store = s.FindOrAdd(BlockBytes(storeId));
    if (store == nullptr) return timeLimitReached ? 0 : 1;
    std::array<BYTE, kAttributes> stored{};
    const bool found = s.Find(*store, key, stored);
    if (timeLimitReached) {
      // Carried over as it was, so that it is neither lost nor reported deleted.
      if (found) s.Record(*store, key, stored.data());
      return 0;
    }
    if (found && std::memcmp(stored.data(), fresh.data(), 12) == 0) {
      s.Record(*store, key, fresh.data());
      return 0;
    }
    store->waiting[key] = fresh;
    return 1;
  } catch (const std::bad_alloc &) {
    s.memoryFailed = true;
    return timeLimitReached ? 0 : 1;
  }
}

int CMAPIMessageDatabase::MessageWritten(const CDynamicMemoryBlock &storeId,
                                         const SBinary &recordKey) {
  CState &s = *m_pState;
  CLockGuard<CLockSemaphore> hold(s.lock);
  const Bytes id = BlockBytes(storeId);
  const Bytes key(recordKey.lpb, recordKey.lpb + recordKey.cb);
  for (auto &store : s.stores) {
    if (store->id != id) continue;
    auto it = store->waiting.find(key);
    if (it == store->waiting.end()) return 0;
    s.Record(*store, key, it->second.data());
    store->waiting.erase(it);
    return 1;
  }
  return 0;
}

int CMAPIMessageDatabase::FindStore(const CDynamicMemoryBlock &storeId,
                                    void (*callback)(const BYTE *, ULONG, void *), void *context) {
  CState &s = *m_pState;
  CLockGuard<CLockSemaphore> hold(s.lock);
  if (!s.usePrevious) return 1;
  // A store that this run has not met (all its messages gone) is looked up as well, so that its
  // deletions are reported.
  CStore *store = s.FindOrAdd(BlockBytes(storeId));
  if (s.memoryFailed || store == nullptr) return 0;
  if (store->indexFreed) return 1;
  Bytes key;
  std::array<BYTE, kAttributes> attributes{};
  // In file order, as the records were written.
  std::vector<CEntry> left;
  for (const CEntry &entry : store->index)
    if (!entry.met) left.push_back(entry);
  std::sort(left.begin(), left.end(),
            [](const CEntry &a, const CEntry &b) { return a.offset < b.offset; });
  for (const CEntry &entry : left)
    if (s.ReadRecord(entry.offset, key, attributes) && callback != nullptr)
      callback(key.data(), static_cast<ULONG>(key.size()), context);
  std::vector<CEntry>().swap(store->index);
  store->indexFreed = true;
  return 1;
}

void CMAPIMessageDatabase::Reset() {
  CState &s = *m_pState;
  CLockGuard<CLockSemaphore> hold(s.lock);
  s.usePrevious = 0;
  s.stores.clear();
}

int CMAPIMessageDatabase::IsOK() { return m_pState->previousOK ? 1 : 0; }

int CMAPIMessageDatabase::Close() {
  CState &s = *m_pState;
  if (s.previousFile.IsOK()) s.previousFile.close();
  s.previousOK = false;
  CLockGuard<CLockSemaphore> hold(s.lock);
  if (s.newFile.IsFailed()) return 0;
  for (auto &store : s.stores) s.WriteStore(*store);
  // The file is checked: all that was written is there.
  const bool whole = !s.writeFailed && s.newFile.IsOK() && s.newFile.length() == s.written;
  if (s.newFile.IsOK()) s.newFile.close();
  return whole && !s.memoryFailed ? 1 : 0;
}

int CMAPIMessageDatabase::HasFailed() const {
  return m_pState->writeFailed || m_pState->memoryFailed ? 1 : 0;
}
