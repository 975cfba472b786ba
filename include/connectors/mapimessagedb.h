// The dumped-message database: which messages of each mailbox store a backup has saved, with
// their size and modification time, so that a differential run saves only new and changed
// messages and reports the deleted ones.
//
// File: the magic number 0xF3E173A9, then records up to the end: a store record (kind 1, a 32-bit
// length, the store's record key) and behind it the message records of that store (kind 2, the
// length, the message's record key, then 16 bytes: size, modification time low and high, 0).
// All numbers little-endian.
//
// A run reads the previous file and writes a new one. The previous file is scanned once for the
// sections of every store; a store's index (the CRC-32 of each record key and the record's place)
// is read when the store is first met, sized to the store, and freed when the store is done
// (FindStore). A message is recorded in the new file when it is met unchanged, or once its message
// file was written (MessageWritten), never before. Close answers 0 when anything went wrong (a
// write fell short, memory ran out), so that the owner keeps the previous file.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/mapitypes.h"
#include "foundation/memblock.h"

class CUSTREL_API CMAPIMessageDatabase {
 public:
  static constexpr DWORD MAGIC = 0xF3E173A9u;
  // The longest record key a reader accepts.
  static constexpr DWORD MAX_KEY = 10240;

  // With usePrevious the previous file is opened and its magic checked; the new file is created
  // (replacing one of that name) and gets the magic.
  CMAPIMessageDatabase(int usePrevious, const char16_t *previousPath, const char16_t *newPath);
  CMAPIMessageDatabase(const CMAPIMessageDatabase &) = delete;
  CMAPIMessageDatabase &operator=(const CMAPIMessageDatabase &) = delete;
  // Close, then the new file is deleted (a caller that keeps it moves it away first).
  virtual ~CMAPIMessageDatabase();

  // Non-zero when the message (properties: PR_RECORD_KEY, PR_MESSAGE_SIZE,
  // PR_LAST_MODIFICATION_TIME) must be saved. After the time limit nothing is saved: a message
  // the previous file holds is carried over with its old attributes.
  virtual int CheckMessage(const CDynamicMemoryBlock &storeId, SPropValue *properties,
                           int timeLimitReached);
  // Calls back once for every message of the store in the previous file that this run has not
  // met, then frees the store's index. 0 when the store's index could not be held (memory).
  virtual int FindStore(const CDynamicMemoryBlock &storeId,
                        void (*callback)(const BYTE *key, ULONG size, void *context),
                        void *context);
  // Stops using the previous file and forgets every store.
  virtual void Reset();
  // The previous file is open and began with the magic number.
  virtual int IsOK();
  // Writes what is pending and closes the new file: 1 only when the new file was written whole.
  virtual int Close();

  // The message file of a message that CheckMessage asked to save was written: it is recorded
  // now. 0 when it was not waiting.
  int MessageWritten(const CDynamicMemoryBlock &storeId, const SBinary &recordKey);
  // Something failed that makes the new file unusable.
  int HasFailed() const;

  struct CState;

 private:
  CState *m_pState;
};
