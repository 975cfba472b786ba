/*
 * Implements storage, stream and byte array objects over a CCompoundFile tree held in memory. The
 * entry points create or load a CDocument and hand out its root storage; storages find or add
 * entries in the tree and wrap them in further objects. The objects of one document share it
 * through a shared_ptr, so the tree lives until the last of them goes, and its lock guards both
 * the tree and the table of open entries. Changes to the tree reach the byte array or the disk
 * file only when the root storage is committed; releasing the objects without that drops them.
 */
#include "archive/structuredstorage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "archive/compoundfile.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/platform/mapi.h"
#include "foundation/platform/mapirows.h"
#include "foundation/replacementfile.h"

namespace custrel::ole {

namespace {

namespace pf = custrel::platform;

// Reference counting shared by the objects below: the messaging layer's.
template <class Interface>
using CCounted = pf::rows::CCountedObject<Interface>;

// Copies a name into a MAPIAllocateBuffer block, which the receiver frees with MAPIFreeBuffer. The
// size counts two bytes for each UTF-16 unit and for the terminator: "abc" takes (3 + 1) * 2 = 8
// bytes. Returns null when the allocation fails.
char16_t *CopyName(const std::u16string &name) {
  void *buffer = nullptr;
  if (FAILED(pf::MAPIAllocateBuffer(static_cast<ULONG>((name.size() + 1) * 2), &buffer)))
    return nullptr;
  auto *text = static_cast<char16_t *>(buffer);
  std::copy(name.begin(), name.end(), text);
  text[name.size()] = 0;
  return text;
}

// Fills a STATSTG from a tree entry; the caller holds the document's lock while the entry is read.
// A name that could not be allocated is left null and Stat still answers S_OK, so receivers must
// expect a null pwcsName.
void StatOf(const CCompoundFile::Entry &entry, bool root, STATSTG *statistics, DWORD flags) {
  *statistics = STATSTG();
  statistics->type = entry.storage ? STGTY_STORAGE : STGTY_STREAM;
  statistics->cbSize.QuadPart = entry.storage ? 0 : entry.data.size();
  statistics->mtime = entry.modified;
  statistics->ctime = entry.created;
  std::memcpy(statistics->clsid, &entry.clsid, 16);
  statistics->grfStateBits = entry.stateBits;
  // With STATFLAG_NONAME nothing is allocated and there is nothing to free. The root is reported
  // under a fixed name, whatever its entry holds.
  if ((flags & STATFLAG_NONAME) == 0)
    statistics->pwcsName = CopyName(root ? std::u16string(u"Root Entry") : entry.name);
}

// A byte array that a document can be kept in. It has a lock of its own, apart from the
// document's, because callers can reach the array directly while a storage works on it.
class CMemoryBytes : public CCounted<ILockBytes> {
 public:
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, MakeOleGuid(0x0000000A), object);
  }
  HRESULT ReadAt(ULARGE_INTEGER offset, void *buffer, ULONG size, ULONG *read) override {
    std::lock_guard<std::mutex> hold(m_Lock);
    // An offset at or past the end reads nothing and still succeeds: with 10 bytes held, a read of
    // 8 at offset 6 gives 4 bytes, and one at offset 10 gives 0.
    ULONG n = 0;
    if (offset.QuadPart < m_Bytes.size())
      n = static_cast<ULONG>(std::min<uint64_t>(size, m_Bytes.size() - offset.QuadPart));
    if (n > 0) std::memcpy(buffer, m_Bytes.data() + offset.QuadPart, n);
    if (read != nullptr) *read = n;
    return S_OK;
  }
  HRESULT WriteAt(ULARGE_INTEGER offset, const void *buffer, ULONG size, ULONG *written) override {
    std::lock_guard<std::mutex> hold(m_Lock);
    if (written != nullptr) *written = 0;
    try {
      // A write inside the array overwrites in place; one that starts past the end fills the gap
      // with zeros, as resize does for new bytes. Growing comes before the copy, so a failed
      // allocation leaves the contents as they were and reports 0 bytes written.
      if (offset.QuadPart + size > m_Bytes.size())
        m_Bytes.resize(static_cast<size_t>(offset.QuadPart + size));
    } catch (const std::bad_alloc &) {
      return STG_E_MEDIUMFULL;
    }
    if (size > 0) std::memcpy(m_Bytes.data() + offset.QuadPart, buffer, size);
    if (written != nullptr) *written = size;
    return S_OK;
  }
  HRESULT Flush() override { return S_OK; }
  // Cuts the array off or extends it with zeros. CDocument::Commit relies on the cutting to drop
  // the tail of a longer image.
  HRESULT SetSize(ULARGE_INTEGER size) override {
    std::lock_guard<std::mutex> hold(m_Lock);
    try {
      m_Bytes.resize(static_cast<size_t>(size.QuadPart));
    } catch (const std::bad_alloc &) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }
  HRESULT Stat(STATSTG *statistics, DWORD) override {
    if (statistics == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> hold(m_Lock);
    *statistics = STATSTG();
    statistics->type = STGTY_LOCKBYTES;
    statistics->cbSize.QuadPart = m_Bytes.size();
    return S_OK;
  }

 private:
  std::mutex m_Lock;
  std::vector<uint8_t> m_Bytes;
};

// One open compound file: its tree, where a commit goes, and which entries objects hold open.
struct CDocument {
  // Objects hold raw pointers to entries of this tree, so it must outlive them; the shared_ptr in
  // COpenEntry sees to that.
  CCompoundFile file;
  ILockBytes *bytes = nullptr;  // referenced
  KString path;                 // or the file it was opened from
  // Stays true for a new document; the open functions set it from the caller's mode.
  bool writable = true;
  // Guards the tree and the table below. It is not recursive: a method that holds it must not call
  // one that takes it, such as Child or Create.
  std::mutex lock;
  // The number of live objects on each entry. COpenEntry erases the record when the count falls to
  // zero, so an entry's presence here means that it is in use.
  std::map<const CCompoundFile::Entry *, int> open;

  ~CDocument() {
    if (bytes != nullptr) bytes->Release();
  }

  // Writes the whole tree to the byte array if there is one, otherwise to the path. It takes no
  // lock itself, so the caller must hold it. The image is built in full first, which leaves the
  // destination untouched when Save fails.
  HRESULT Commit() {
    std::vector<uint8_t> image;
    if (!file.Save(image)) return STG_E_MEDIUMFULL;
    if (!writable) return STG_E_ACCESSDENIED;
    if (bytes != nullptr) {
      ULARGE_INTEGER size;
      size.QuadPart = image.size();
      // Setting the size first drops what a longer earlier image would leave behind: when 4096
      // bytes replace 6144, the last 2048 go here.
      HRESULT result = bytes->SetSize(size);
      if (FAILED(result)) return result;
      ULARGE_INTEGER at;
      at.QuadPart = 0;
      ULONG written = 0;
      result = bytes->WriteAt(at, image.data(), static_cast<ULONG>(image.size()), &written);
      if (FAILED(result)) return result;
      // A short write is a fault even when WriteAt itself reported success.
      return written == image.size() ? bytes->Flush() : STG_E_WRITEFAULT;
    }
    CReplacementFile replacement;
    // The first step that fails ends the chain, so the replacement is not committed after an
    // incomplete write.
    if (!replacement.Open(path) ||
        !replacement.Write(image.data(), static_cast<unsigned int>(image.size())) ||
        !replacement.Commit())
      return STG_E_WRITEFAULT;
    return S_OK;
  }
};

// Keeps an entry counted as open while an object uses it.
class COpenEntry {
 public:
  // The parameter has been moved from by the time the body runs, so the body must go through
  // m_Document.
  COpenEntry(std::shared_ptr<CDocument> document, CCompoundFile::Entry *entry)
      : m_Document(std::move(document)), m_Entry(entry) {
    std::lock_guard<std::mutex> hold(m_Document->lock);
    ++m_Document->open[m_Entry];
  }
  // The guard is local to the body and unlocks before m_Document is destroyed. This matters when
  // this object is the last owner, because the mutex then goes with the document.
  ~COpenEntry() {
    std::lock_guard<std::mutex> hold(m_Document->lock);
    if (--m_Document->open[m_Entry] == 0) m_Document->open.erase(m_Entry);
  }
  COpenEntry(const COpenEntry &) = delete;
  COpenEntry &operator=(const COpenEntry &) = delete;

 protected:
  std::shared_ptr<CDocument> m_Document;
  CCompoundFile::Entry *m_Entry;
};

// A stream on one entry. Several may be open on the same entry: they share its data, but each
// keeps its own position. Writes change the tree at once, and the other streams see them at their
// next call.
class CStreamObject : public CCounted<IStream>, private COpenEntry {
 public:
  CStreamObject(std::shared_ptr<CDocument> document, CCompoundFile::Entry *entry)
      : COpenEntry(std::move(document), entry) {}

  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, IID_IStream, object);
  }
  HRESULT Read(void *buffer, ULONG size, ULONG *read) override {
    std::lock_guard<std::mutex> hold(m_Document->lock);
    const std::vector<uint8_t> &data = m_Entry->data;
    ULONG n = 0;
    // The position can lie past the end, either through Seek or because another stream shortened
    // the data. The read then gives 0 bytes with S_OK.
    if (m_Position < data.size())
      n = static_cast<ULONG>(std::min<uint64_t>(size, data.size() - m_Position));
    if (n > 0) std::memcpy(buffer, data.data() + m_Position, n);
    m_Position += n;
    if (read != nullptr) *read = n;
    return S_OK;
  }
  HRESULT Write(const void *buffer, ULONG size, ULONG *written) override {
    std::lock_guard<std::mutex> hold(m_Document->lock);
    if (written != nullptr) *written = 0;
    if (!m_Document->writable) return STG_E_ACCESSDENIED;
    std::vector<uint8_t> &data = m_Entry->data;
    // Keeps a stream's size below 0xFFFFFFFF, the same bound as in SetSize. The sum is formed in
    // 64 bits, so it is not cut short before the test.
    if (m_Position + size >= 0xFFFFFFFFull) return STG_E_MEDIUMFULL;
    try {
      // With 10 bytes of data and the position at 20, a write of 5 makes the size 25, and bytes 10
      // to 19 become zero.
      if (m_Position + size > data.size()) data.resize(static_cast<size_t>(m_Position + size));
    } catch (const std::bad_alloc &) {
      return STG_E_MEDIUMFULL;
    }
    if (size > 0) std::memcpy(data.data() + m_Position, buffer, size);
    m_Position += size;
    if (written != nullptr) *written = size;
    return S_OK;
  }
  // The position changes only after the origin and the target have passed their checks. A target
  // past the end is accepted without growing the data; a later Write does that.
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *position) override {
    std::lock_guard<std::mutex> hold(m_Document->lock);
    int64_t base = 0;
    if (origin == STREAM_SEEK_CUR)
      base = static_cast<int64_t>(m_Position);
    else if (origin == STREAM_SEEK_END)
      base = static_cast<int64_t>(m_Entry->data.size());
    else if (origin != STREAM_SEEK_SET)
      return STG_E_INVALIDFLAG;
    const int64_t target = base + move.QuadPart;
    // In a stream of 100 bytes, a move of -30 from the end gives 70, while -130 gives -30 and is
    // refused.
    if (target < 0) return STG_E_INVALIDPARAMETER;
    m_Position = static_cast<uint64_t>(target);
    if (position != nullptr) position->QuadPart = m_Position;
    return S_OK;
  }
  // The position stays where it is, even when the new end lies before it.
  HRESULT SetSize(ULARGE_INTEGER size) override {
    std::lock_guard<std::mutex> hold(m_Document->lock);
    if (!m_Document->writable) return STG_E_ACCESSDENIED;
    if (size.QuadPart >= 0xFFFFFFFFull) return STG_E_MEDIUMFULL;
    try {
      m_Entry->data.resize(static_cast<size_t>(size.QuadPart));
    } catch (const std::bad_alloc &) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }
  // There is nothing to carry over: writes are in the shared tree already, and the root storage's
  // Commit takes them to the destination.
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Stat(STATSTG *statistics, DWORD flags) override {
    if (statistics == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> hold(m_Document->lock);
    StatOf(*m_Entry, false, statistics, flags);
    return S_OK;
  }

 private:
  uint64_t m_Position = 0;
};

// Walks a snapshot of a storage's children, so later changes to the tree do not show in it. It
// owns the name buffers of the entries from m_Next on, those not yet fetched.
class CElementList : public CCounted<IEnumSTATSTG> {
 public:
  explicit CElementList(std::vector<STATSTG> entries) : m_Entries(std::move(entries)) {}
  // Frees only the names that were not handed out. Those before m_Next belong to callers, and
  // freeing them here would free them twice.
  ~CElementList() override {
    for (; m_Next < m_Entries.size(); ++m_Next) pf::MAPIFreeBuffer(m_Entries[m_Next].pwcsName);
  }
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, MakeOleGuid(0x0000000D), object);
  }
  // The names handed out belong to the caller.
  HRESULT Next(ULONG count, STATSTG *entries, ULONG *fetched) override {
    // Three entries fetched two at a time give 2 with S_OK, then 1 with S_FALSE, then 0 with
    // S_FALSE.
    ULONG n = 0;
    for (; n < count && m_Next < m_Entries.size(); ++n) entries[n] = m_Entries[m_Next++];
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  // The list can be walked once: the names before m_Next were given away and may already be freed.
  HRESULT Reset() override { return E_NOTIMPL; }

 private:
  std::vector<STATSTG> m_Entries;
  size_t m_Next = 0;
};

// A storage on one entry, the root or a nested one. Whether changes are allowed depends on the
// document alone; the mode given for a nested storage or stream does not restrict it.
class CStorageObject : public CCounted<IStorage>, private COpenEntry {
 public:
  CStorageObject(std::shared_ptr<CDocument> document, CCompoundFile::Entry *entry, bool root)
      : COpenEntry(std::move(document), entry), m_Root(root) {}

  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, IID_IStorage, object);
  }
  HRESULT CreateStream(const char16_t *name, DWORD mode, DWORD, DWORD, IStream **stream) override {
    if (stream == nullptr) return STG_E_INVALIDPOINTER;
    *stream = nullptr;
    CCompoundFile::Entry *entry = nullptr;
    const HRESULT result = Create(name, mode, false, entry);
    if (FAILED(result)) return result;
    *stream = new (std::nothrow) CStreamObject(m_Document, entry);
    return *stream != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT OpenStream(const char16_t *name, void *, DWORD, DWORD, IStream **stream) override {
    if (stream == nullptr) return STG_E_INVALIDPOINTER;
    *stream = nullptr;
    // Child compares the kind as well, so a storage of this name counts as not found here.
    CCompoundFile::Entry *entry = Child(name, false);
    if (entry == nullptr) return STG_E_FILENOTFOUND;
    *stream = new (std::nothrow) CStreamObject(m_Document, entry);
    return *stream != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT CreateStorage(const char16_t *name, DWORD mode, DWORD, DWORD,
                        IStorage **storage) override {
    if (storage == nullptr) return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    CCompoundFile::Entry *entry = nullptr;
    const HRESULT result = Create(name, mode, true, entry);
    if (FAILED(result)) return result;
    *storage = new (std::nothrow) CStorageObject(m_Document, entry, false);
    return *storage != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT OpenStorage(const char16_t *name, IStorage *, DWORD, char16_t **, DWORD,
                      IStorage **storage) override {
    if (storage == nullptr) return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    CCompoundFile::Entry *entry = Child(name, true);
    if (entry == nullptr) return STG_E_FILENOTFOUND;
    *storage = new (std::nothrow) CStorageObject(m_Document, entry, false);
    return *storage != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Commit(DWORD) override {
    // Only the root has a destination. A nested storage's commit succeeds without effect, and its
    // changes go out with the next commit of the root.
    if (!m_Root) return S_OK;
    std::lock_guard<std::mutex> hold(m_Document->lock);
    return m_Document->Commit();
  }
  HRESULT EnumElements(DWORD, void *, DWORD, IEnumSTATSTG **entries) override {
    if (entries == nullptr) return STG_E_INVALIDPOINTER;
    *entries = nullptr;
    std::vector<STATSTG> list;
    {
      // The lock covers only the walk over the children; the enumerator works on copies and needs
      // no lock afterwards.
      std::lock_guard<std::mutex> hold(m_Document->lock);
      for (const auto &child : m_Entry->children) {
        list.emplace_back();
        StatOf(*child, false, &list.back(), STATFLAG_DEFAULT);
      }
    }
    *entries = new (std::nothrow) CElementList(std::move(list));
    return *entries != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT DestroyElement(const char16_t *name) override {
    if (name == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> hold(m_Document->lock);
    if (!m_Document->writable) return STG_E_ACCESSDENIED;
    // Find looks among this storage's own children, while the check below goes through the whole
    // subtree, because removing the entry would leave objects further down with dangling pointers.
    CCompoundFile::Entry *entry = m_Entry->Find(name);
    if (entry == nullptr) return STG_E_FILENOTFOUND;
    // An element that an object still uses (or anything below it) stays.
    for (const auto &[held, count] : m_Document->open)
      if (count > 0 && Holds(entry, held)) return STG_E_ACCESSDENIED;
    m_Entry->Remove(name);
    return S_OK;
  }
  HRESULT SetClass(const CLSID &clsid) override {
    std::lock_guard<std::mutex> hold(m_Document->lock);
    if (!m_Document->writable) return STG_E_ACCESSDENIED;
    m_Entry->clsid = clsid;
    return S_OK;
  }
  HRESULT Stat(STATSTG *statistics, DWORD flags) override {
    if (statistics == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> hold(m_Document->lock);
    StatOf(*m_Entry, m_Root, statistics, flags);
    return S_OK;
  }

 private:
  // Looks for held in entry and everything below it by comparing addresses. It takes no lock, so
  // the caller must hold the document's.
  static bool Holds(const CCompoundFile::Entry *entry, const CCompoundFile::Entry *held) {
    if (entry == held) return true;
    for (const auto &child : entry->children)
      if (Holds(child.get(), held)) return true;
    return false;
  }

  // Finds a child of the wanted kind; a null name, a missing child and one of the other kind all
  // give null. It takes the lock itself and must not be called with it held.
  CCompoundFile::Entry *Child(const char16_t *name, bool storage) {
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(m_Document->lock);
    CCompoundFile::Entry *entry = m_Entry->Find(name);
    return entry != nullptr && entry->storage == storage ? entry : nullptr;
  }

  // Adds a child for CreateStream and CreateStorage. Write access, the name and the STGM_CREATE
  // rule are checked before the tree is changed. It takes the lock itself.
  HRESULT Create(const char16_t *name, DWORD mode, bool storage, CCompoundFile::Entry *&entry) {
    if (name == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> hold(m_Document->lock);
    if (!m_Document->writable) return STG_E_ACCESSDENIED;
    const std::u16string text(name);
    if (!CCompoundFile::IsValidName(text)) return STG_E_INVALIDNAME;
    if (CCompoundFile::Entry *old = m_Entry->Find(text)) {
      if ((mode & STGM_CREATE) == 0) return STG_E_FILEALREADYEXISTS;
      if (m_Document->open.count(old) != 0) return STG_E_ACCESSDENIED;
      m_Entry->Remove(text);
    }
    entry = storage ? m_Entry->AddStorage(text) : m_Entry->AddStream(text);
    return entry != nullptr ? S_OK : STG_E_INVALIDNAME;
  }

  // True only for the storage that OpenOn makes. It decides whether Commit writes and which name
  // Stat gives.
  bool m_Root;
};

HRESULT OpenOn(std::shared_ptr<CDocument> document, IStorage **storage) {
  // The root's address is taken before the move, after which document would be null.
  CCompoundFile::Entry *root = &document->file.Root();
  *storage = new (std::nothrow) CStorageObject(std::move(document), root, true);
  return *storage != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Turns make_shared's exception into null, so that the entry points can answer with E_OUTOFMEMORY.
std::shared_ptr<CDocument> NewDocument() {
  try {
    return std::make_shared<CDocument>();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace

HRESULT CreateILockBytesOnHGlobal(void *block, BOOL deleteOnRelease, ILockBytes **bytes) {
  if (bytes == nullptr) return E_INVALIDARG;
  *bytes = nullptr;
  if (block != nullptr || !deleteOnRelease) return E_INVALIDARG;
  *bytes = new (std::nothrow) CMemoryBytes();
  return *bytes != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT StgCreateDocfileOnILockBytes(ILockBytes *bytes, DWORD mode, DWORD, IStorage **storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  // Without STGM_CREATE an array that holds any bytes is refused. With it, the old bytes stay
  // until the root is first committed, since nothing is written here.
  if ((mode & STGM_CREATE) == 0) {
    STATSTG statistics;
    const HRESULT result = bytes->Stat(&statistics, STATFLAG_NONAME);
    if (FAILED(result)) return result;
    if (statistics.cbSize.QuadPart != 0) return STG_E_FILEALREADYEXISTS;
  }
  std::shared_ptr<CDocument> document = NewDocument();
  if (document == nullptr) return E_OUTOFMEMORY;
  // The document takes a reference of its own, which its destructor gives back; the caller still
  // releases the one it came with.
  bytes->AddRef();
  document->bytes = bytes;
  return OpenOn(std::move(document), storage);
}

namespace {

// Tells bytes that are no compound file (too short, or another signature) from a compound file
// that Load cannot take. The length test comes first so that the comparison stays inside the
// image.
HRESULT LoadDocument(CDocument &document, const std::vector<uint8_t> &image) {
  if (image.size() < 8) return STG_E_INVALIDHEADER;
  static const BYTE kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (std::memcmp(image.data(), kSignature, 8) != 0) return STG_E_INVALIDHEADER;
  return document.file.Load(image.data(), image.size()) ? S_OK : STG_E_DOCFILECORRUPT;
}

}  // namespace

HRESULT StgOpenStorageOnILockBytes(ILockBytes *bytes, IStorage *, DWORD mode, char16_t **, DWORD,
                                   IStorage **storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  STATSTG statistics;
  HRESULT result = bytes->Stat(&statistics, STATFLAG_NONAME);
  if (FAILED(result)) return result;
  // ReadAt takes a 32-bit count, so the size must be bounded before it is cast for the call below.
  if (statistics.cbSize.QuadPart >= 0xFFFFFFFFull) return STG_E_DOCFILECORRUPT;
  std::vector<uint8_t> image;
  try {
    image.resize(static_cast<size_t>(statistics.cbSize.QuadPart));
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
  ULARGE_INTEGER at;
  at.QuadPart = 0;
  ULONG read = 0;
  result = bytes->ReadAt(at, image.data(), static_cast<ULONG>(image.size()), &read);
  if (FAILED(result)) return result;
  if (read != image.size()) return STG_E_READFAULT;
  std::shared_ptr<CDocument> document = NewDocument();
  if (document == nullptr) return E_OUTOFMEMORY;
  // Loading comes before AddRef, so a failure here leaves the array's reference count as it was.
  if (FAILED(result = LoadDocument(*document, image))) return result;
  // STGM_READ is 0 and cannot be tested as a bit; the document is writable when either of the
  // write flags is present.
  document->writable = (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
  bytes->AddRef();
  document->bytes = bytes;
  return OpenOn(std::move(document), storage);
}

HRESULT StgOpenStorage(const char16_t *path, IStorage *, DWORD mode, char16_t **, DWORD,
                       IStorage **storage) {
  if (storage == nullptr) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  if (path == nullptr || *path == 0) return STG_E_INVALIDNAME;
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  if (file.IsFailed()) return STG_E_FILENOTFOUND;
  const int64_t length = file.length();
  if (length < 0) return STG_E_READFAULT;
  if (length >= 0xFFFFFFFFll) return STG_E_DOCFILECORRUPT;
  std::vector<uint8_t> image;
  try {
    image.resize(static_cast<size_t>(length));
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
  // A read may give less than was asked for, so each turn goes on from what has arrived, asking
  // for at most 1 MiB. If the data ends before the measured length, the result is a read fault and
  // not a shorter image.
  size_t done = 0;
  while (done < image.size()) {
    const unsigned int want =
        static_cast<unsigned int>(std::min<size_t>(image.size() - done, 1u << 20));
    const int got = file.read(image.data() + done, want);
    if (got <= 0) return STG_E_READFAULT;
    done += static_cast<size_t>(got);
  }
  std::shared_ptr<CDocument> document = NewDocument();
  if (document == nullptr) return E_OUTOFMEMORY;
  const HRESULT result = LoadDocument(*document, image);
  if (FAILED(result)) return result;
  document->writable = (mode & (STGM_WRITE | STGM_READWRITE)) != 0;
  // The bytes member stays null, which is what sends a commit to this path.
  document->path = path;
  return OpenOn(std::move(document), storage);
}

HRESULT WriteClassStg(IStorage *storage, const CLSID &clsid) {
  return storage != nullptr ? storage->SetClass(clsid) : STG_E_INVALIDPOINTER;
}

HRESULT ReadClassStg(IStorage *storage, CLSID *clsid) {
  if (storage == nullptr || clsid == nullptr) return STG_E_INVALIDPOINTER;
  // Asking without the name spares this function from freeing one.
  STATSTG statistics;
  const HRESULT result = storage->Stat(&statistics, STATFLAG_NONAME);
  if (FAILED(result)) return result;
  std::memcpy(clsid, statistics.clsid, 16);
  return S_OK;
}

}  // namespace custrel::ole
