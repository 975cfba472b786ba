// The item archive: a stream of tagged records (a 12-byte header of a 32-bit tag and a 64-bit
// payload length, little-endian, then the payload) written through an item of the backup queue
// into compressed plain-stream volumes and entered in the session catalog with file type 3.
// Connectors that read their data item by item (tables and their dump files, folders and
// messages) write one archive per database or mailbox.
//
// An archive: 16 (start), 3 (first name), 4 (second name), 5 (32-bit flags), 8 (64-bit start of
// the session, Unix seconds), then folder groups (1 name, 7 properties when not empty) and item
// groups (6 name, 9 entry identifier when given, 2 data). Names are UTF-16LE without terminator.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "engine/catalog.h"
#include "foundation/kstring.h"
#include "foundation/mapitypes.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"

class CDirInfo;

// One item archive being written.
class CUSTREL_API CExchangeDumpData {
 public:
  CDirInfo *Set = nullptr;
  int Differential = 0;
  COracleBackupFileInfo Item;
  int ArchiveCounter = 0;
  KString SourceName;
  uint32_t ItemCount = 0;
  uint64_t TotalSize = 0;
};

// The record tags.
enum : uint32_t {
  ITEM_TAG_FOLDER = 1,
  ITEM_TAG_DATA = 2,
  ITEM_TAG_FIRST_NAME = 3,
  ITEM_TAG_SECOND_NAME = 4,
  ITEM_TAG_FLAGS = 5,
  ITEM_TAG_ITEM_NAME = 6,
  ITEM_TAG_PROPERTIES = 7,
  ITEM_TAG_SESSION_START = 8,
  ITEM_TAG_ENTRY_ID = 9,
  ITEM_TAG_START = 16,
};

// Starts a new archive named after the session's start and the increased counter, with its first
// volume open; nonzero on success.
CUSTREL_API int CreateExchangeBackupArchive(CExchangeDumpData *data, const char16_t *name);
// Creates the archive and writes its opening records; nonzero on success.
CUSTREL_API int OpenExchangeBackupArchive(CExchangeDumpData *data, const char16_t *name,
                                          const char16_t *secondName, unsigned long flags);
// Closes and queues the last volume and enters the archive in the session catalog.
CUSTREL_API int CloseExchangeBackupArchive(CExchangeDumpData *data);
CUSTREL_API int WriteExchangeBackupArchiveFolder(CExchangeDumpData *data, const char16_t *folder,
                                                 CDynamicMemoryBlock &properties);
// An item whose data is a byte array of the size in the statistics. The data record always holds
// that many bytes: when the array ends early the rest is zeros and the result is 0. Without an
// array (a null one, with a size of 0) the item's data is empty.
CUSTREL_API int WriteExchangeBackupArchiveFile(CExchangeDumpData *data, ILockBytes *bytes,
                                               STATSTG &statistics, const char16_t *itemName,
                                               _SBinary *entryId, int &started);
// An item whose data is a disk file (none when the path is null). The data record holds the
// length taken when the file was opened: a file that shrinks meanwhile is padded with zeros, one
// that grows is cut, and either is logged as a "WARNING".
CUSTREL_API int WriteExchangeBackupArchiveFile(CExchangeDumpData *data, const char16_t *path,
                                               const char16_t *itemName, _SBinary *entryId,
                                               int &started);
// Three "ERROR" lines: message 21295 with the item's name, "> " and the text, a single blank.
CUSTREL_API void WriteExchangeErrorLog(CDirInfo *set, const char16_t *itemName,
                                       const char16_t *errorText);
