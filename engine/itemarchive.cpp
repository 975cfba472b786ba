// The item archive's writer. Every header and payload goes through the item's volumes with
// compression and without closing, so a volume is cut wherever the size demands, also inside a
// record; reading the volumes in order gives the unbroken stream.
#include "engine/itemarchive.h"

#include <algorithm>
#include <vector>

#include "engine/dirinfo.h"
#include "engine/dravonelvolume.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/pagebuffer.h"

namespace pf = custrel::platform;

namespace {

// Upper bound of one ReadAt request: an item of 250000 bytes is read as 102400, 102400 and 45200.
constexpr unsigned kByteArrayPiece = 102400;
constexpr unsigned kFilePiece = 65536;
constexpr int kItemArchiveType = 3;

// Sends the bytes in pieces of at most 1 GiB, because WriteStorageFile takes its length as an
// unsigned int while a record may need 64 bits. A length of 0 succeeds without touching the
// volumes.
int WriteBytes(CExchangeDumpData *data, const void *bytes, uint64_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  while (length > 0) {
    const unsigned piece = static_cast<unsigned>(std::min<uint64_t>(length, 1u << 30));
    if (data->Item.WriteStorageFile(p, piece, 1, 0) == 0) return 0;
    p += piece;
    length -= piece;
  }
  return 1;
}

// A header is 12 bytes: the tag in four, then the payload length in eight, both with the lowest
// byte first whatever the host's byte order. A length of 300 becomes 2C 01 and six zero bytes.
int WriteHeader(CExchangeDumpData *data, uint32_t tag, uint64_t length) {
  unsigned char header[12];
  for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(tag >> (8 * i));
  for (int i = 0; i < 8; ++i) header[4 + i] = static_cast<unsigned char>(length >> (8 * i));
  return data->Item.WriteStorageFile(header, sizeof(header), 1, 0);
}

int WriteRecord(CExchangeDumpData *data, uint32_t tag, const void *payload, uint64_t length) {
  if (WriteHeader(data, tag, length) == 0) return 0;
  // An empty record consists of its header alone, so the payload may be null when the length is 0.
  return length == 0 ? 1 : WriteBytes(data, payload, length);
}

// UTF-16 little-endian, counted.
int WriteText(CExchangeDumpData *data, uint32_t tag, const char16_t *text) {
  std::vector<unsigned char> bytes;
  // A null text gives the same empty record as an empty one. The recorded length counts bytes and
  // no terminator is stored, so "ab" has length 4.
  if (text != nullptr) custrel::AppendUtf16LE(bytes, std::u16string_view(text));
  return WriteRecord(data, tag, bytes.data(), bytes.size());
}

// The size must not exceed 8, the room in the local buffer; the value is stored with its lowest
// byte first.
int WriteNumber(CExchangeDumpData *data, uint32_t tag, uint64_t value, int size) {
  unsigned char bytes[8];
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return WriteRecord(data, tag, bytes, static_cast<uint64_t>(size));
}

// Writes everything of an item that precedes its data. The data header already promises the
// length, so the caller must follow it with exactly that many bytes, real or padded; otherwise a
// reader would take the next header from the wrong place.
int WriteItemHead(CExchangeDumpData *data, const char16_t *itemName, const _SBinary *entryId,
                  uint64_t length) {
  if (WriteText(data, ITEM_TAG_ITEM_NAME, itemName) == 0) return 0;
  // A null entry id leaves the record out, whereas an entry id without bytes still produces an
  // empty record.
  if (entryId != nullptr && WriteRecord(data, ITEM_TAG_ENTRY_ID, entryId->lpb,
                                        entryId->lpb != nullptr ? entryId->cb : 0) == 0)
    return 0;
  return WriteHeader(data, ITEM_TAG_DATA, length);
}

// Zeros up to the length the header announced, so that the records after it stay readable.
int PadTo(CExchangeDumpData *data, uint64_t written, uint64_t length) {
  const pf::CPageBuffer zeros(kFilePiece, true);
  if (!zeros) return 0;
  while (written < length) {
    const unsigned piece = static_cast<unsigned>(std::min<uint64_t>(length - written, kFilePiece));
    if (data->Item.WriteStorageFile(zeros.data(), piece, 1, 0) == 0) return 0;
    written += piece;
  }
  return 1;
}

}  // namespace

// Prepares the state for a new archive and opens its storage without writing a record. SourceName
// and ArchiveName set here are what CloseExchangeBackupArchive later enters in the catalog.
int CreateExchangeBackupArchive(CExchangeDumpData *data, const char16_t *name) {
  if (data == nullptr || data->Set == nullptr) return 0;
  data->Item.Init(data->Set, name);
  data->Item.InitVolumeCount();
  data->Item.StoredName.Empty();
  data->Item.NewPatchDatabase.Empty();
  data->SourceName = name != nullptr ? name : u"";
  // Counted up before the name is built, so archives of one session differ in their names although
  // they share the session's start time. The number is used up even if the open below fails.
  ++data->ArchiveCounter;
  data->ItemCount = 0;
  data->TotalSize = 0;
  // The tm fields count years from 1900 and months from 0, hence the additions. A start at
  // 14:07:09 on 5 March 2024 with counter 7 gives 20240305_140709_00007.dat.
  const std::tm start = data->Set->GetLogStartSessionTm();
  data->Item.ArchiveName.Format(u"%04d%02d%02d_%02d%02d%02d_%05d.%s", start.tm_year + 1900,
                                start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min,
                                start.tm_sec, data->ArchiveCounter, u"dat");
  if (data->Item.OpenStorageFile(CDravonelVolume::PLAIN_STREAM) == 0) return 0;
  data->Item.SendTransferMessage(PM_TRANSFER_START);
  return 1;
}

int OpenExchangeBackupArchive(CExchangeDumpData *data, const char16_t *name,
                              const char16_t *secondName, unsigned long flags) {
  if (CreateExchangeBackupArchive(data, name) == 0) return 0;
  // The chain fixes the order of the leading records and stops at the first that fails. Both names
  // are written even when null, as empty records, so the sequence keeps its shape.
  return WriteRecord(data, ITEM_TAG_START, nullptr, 0) != 0 &&
                 WriteText(data, ITEM_TAG_FIRST_NAME, name) != 0 &&
                 WriteText(data, ITEM_TAG_SECOND_NAME, secondName) != 0 &&
                 WriteNumber(data, ITEM_TAG_FLAGS, static_cast<uint32_t>(flags), 4) != 0 &&
                 WriteNumber(data, ITEM_TAG_SESSION_START,
                             static_cast<uint64_t>(data->Set->GetLogStartSessionTime()), 8) != 0
             ? 1
             : 0;
}

int CloseExchangeBackupArchive(CExchangeDumpData *data) {
  if (data == nullptr || data->Set == nullptr) return 0;
  data->Item.SendTransferMessage(PM_TRANSFER_END);
  // The catalog entry is made only after the storage has closed successfully, so an archive whose
  // last volume failed is not listed as backed up.
  if (data->Item.CloseStorageFile() == 0) return 0;
  COracleBackedUpFileInfo *entry = data->Set->GetCatalog().AddBackedFile(
      data->SourceName, data->Item.ArchiveName, data->Differential != 0 ? 1 : 0, kItemArchiveType);
  if (entry == nullptr) return 0;
  // Taken after the close, when no further volume can be added by this archive's records.
  entry->VolumeCount = data->Item.GetVolumeCount();
  return 1;
}

int WriteExchangeBackupArchiveFolder(CExchangeDumpData *data, const char16_t *folder,
                                     CDynamicMemoryBlock &properties) {
  if (data == nullptr) return 0;
  // The folder name is written even when it is null or empty; the properties record follows only
  // if there are properties.
  if (WriteText(data, ITEM_TAG_FOLDER, folder) == 0) return 0;
  if (properties.GetSize() > 0 &&
      WriteRecord(data, ITEM_TAG_PROPERTIES, properties.GetData(), properties.GetSize()) == 0)
    return 0;
  return 1;
}

int WriteExchangeBackupArchiveFile(CExchangeDumpData *data, ILockBytes *bytes, STATSTG &statistics,
                                   const char16_t *itemName, _SBinary *entryId, int &started) {
  // Set before any check, so every failure of this overload reports the item as started. The
  // overload for a path clears it when the source cannot be opened or measured.
  started = 1;
  const uint64_t size = statistics.cbSize.QuadPart;
  // Without a byte array the item is empty (a deleted message's record).
  if (data == nullptr || (bytes == nullptr && size != 0)) return 0;
  if (WriteItemHead(data, itemName, entryId, size) == 0) return 0;
  std::vector<unsigned char> buffer(kByteArrayPiece);
  uint64_t written = 0;
  // ReadAt may deliver less than requested, so the offset advances by what arrived and the rest is
  // asked for again.
  while (written < size) {
    const ULONG want = static_cast<ULONG>(std::min<uint64_t>(size - written, kByteArrayPiece));
    ULONG got = 0;
    ULARGE_INTEGER offset;
    offset.QuadPart = written;
    const HRESULT result = bytes->ReadAt(offset, buffer.data(), want, &got);
    // Zero bytes before the announced size counts as a failure, since the loop would otherwise
    // never end. The missing part is filled with zeros to keep the stream in step, yet the item is
    // still reported as failed.
    if (result < 0 || got == 0 || got > want) {
      PadTo(data, written, size);
      return 0;
    }
    if (data->Item.WriteStorageFile(buffer.data(), got, 1, 0) == 0) return 0;
    written += got;
  }
  return 1;
}

// Copies a file as one item; a null path writes an item with empty data. The length is measured
// once and announced in the header, so a file that changes during the copy is cut or padded to
// that length.
int WriteExchangeBackupArchiveFile(CExchangeDumpData *data, const char16_t *path,
                                   const char16_t *itemName, _SBinary *entryId, int &started) {
  started = 1;
  if (data == nullptr) return 0;
  CFileHandle file;
  int64_t length = 0;
  if (path != nullptr) {
    file = CFileAPI::open_rb(path);
    if (!file.IsOK()) {
      // Nothing of the item has reached the archive yet, so no padding is needed and the caller
      // can tell this from a failure in the middle of an item.
      started = 0;
      return 0;
    }
    length = CFileAPI::length(file);
    if (length < 0) {
      CFileAPI::close(file);
      started = 0;
      return 0;
    }
  }
  int result = WriteItemHead(data, itemName, entryId, static_cast<uint64_t>(length));
  uint64_t written = 0;
  bool readFailed = false;
  if (result != 0 && length > 0) {
    pf::CPageBuffer buffer(kFilePiece);
    if (!buffer) result = 0;
    while (result != 0 && written < static_cast<uint64_t>(length)) {
      const unsigned want = static_cast<unsigned>(
          std::min<uint64_t>(static_cast<uint64_t>(length) - written, kFilePiece));
      const int got = CFileAPI::read_full(file, buffer.data(), want);
      if (got < 0) {
        readFailed = true;
        break;
      }
      if (got > 0 &&
          data->Item.WriteStorageFile(buffer.data(), static_cast<unsigned>(got), 1, 0) == 0) {
        result = 0;
        break;
      }
      written += static_cast<uint64_t>(got);
      if (static_cast<unsigned>(got) < want) break;  // the file became shorter
    }
    // Reached with a result of 1 only if the writes succeeded. With 100000 bytes recorded and the
    // file cut to 70000, the reads give 65536 and 4464, and PadTo adds 30000 zeros.
    if (result != 0) {
      const bool shorter = written < static_cast<uint64_t>(length);
      // A file that still has bytes after the recorded length has grown meanwhile.
      unsigned char probe = 0;
      const bool longer = !shorter && !readFailed && CFileAPI::read(file, &probe, 1) > 0;
      if (shorter && PadTo(data, written, static_cast<uint64_t>(length)) == 0) result = 0;
      // A read error fails the item even though its data was padded; a mere change of size leaves
      // the result at 1 and gives a warning in the log.
      if (readFailed) {
        result = 0;
      } else if ((shorter || longer) && data->Set != nullptr) {
        KString text;
        text.Format(u"%s: the file changed its size while it was copied; %I64d bytes kept", path,
                    length);
        data->Set->WriteToLog(CDirInfo::WAR_TYPE, text);
      }
    }
  }
  if (file.IsOK()) CFileAPI::close(file);
  return result;
}

// Writes three error entries: the failed item, the reason marked with "> ", and a blank one as
// separator. Null texts are shown as empty.
void WriteExchangeErrorLog(CDirInfo *set, const char16_t *itemName, const char16_t *errorText) {
  if (set == nullptr) return;
  KString text;
  text.Format(custrel::engine::HostValue(HT_ITEM_FAILED), itemName != nullptr ? itemName : u"");
  set->WriteToLog(CDirInfo::ERR_TYPE, text);
  KString detail(u"> ");
  detail += errorText != nullptr ? errorText : u"";
  set->WriteToLog(CDirInfo::ERR_TYPE, detail);
  set->WriteToLog(CDirInfo::ERR_TYPE, u" ");
}
