// The objects through which a mailbox backup steers the dump: the callback of the run and the
// storage object of one mailbox, which writes the mailbox into an item archive of its own.
#pragma once

#include <cstdint>

#include "connectors/exchangedump.h"
#include "engine/itemarchive.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/memblock.h"

class CMAPIMessageDatabase;

namespace custrel::connectors {
void InstallMailbox();
}  // namespace custrel::connectors

class ExchangeDumpCallbackInfo : public CExchangeDumpAPI::CCallbackInfo {
 public:
  // A dump into item archives; the deadline is now plus the minutes (0: none).
  ExchangeDumpCallbackInfo(CMAPIMessageDatabase *database, CExchangeDumpData *run,
                           KStringArray *names, unsigned minutes);
  // Listing mode: the names of the mailboxes are collected.
  explicit ExchangeDumpCallbackInfo(KStringArray &names);

  IExchangeMailboxStorage *OpenMailBox(const char16_t *name, const char16_t *dn) override;
  // Kinds 1 to 5 are "WARNING"s and the dump goes on; a mailbox not dumped whole (kind 6) is an
  // "ERROR" naming it. Always 1.
  int ReportError(int kind, long result, const char16_t *text) override;
  int IsTimeLimitReached() override;

  // Whether a mailbox of the run was not dumped whole.
  int HasFailedMailboxes() const;

  int64_t m_Deadline;

 private:
  CExchangeDumpData *Run() const { return static_cast<CExchangeDumpData *>(m_pData); }
  int m_FailedMailboxes = 0;
};

class ExchangeDumpMailboxStore : public IExchangeMailboxStorage {
 public:
  ExchangeDumpMailboxStore(CExchangeDumpData *run, CMAPIMessageDatabase *database,
                           const char16_t *name, const char16_t *dn);
  ExchangeDumpMailboxStore(const ExchangeDumpMailboxStore &) = delete;
  ExchangeDumpMailboxStore &operator=(const ExchangeDumpMailboxStore &) = delete;
  virtual ~ExchangeDumpMailboxStore() = default;

  // Opens the mailbox's archive (under the mailbox-store lock, with the run's next counter).
  int Open();

  int WriteFolder(IMAPIFolder *folder, const char16_t *path,
                  CDynamicMemoryBlock &permissions) override;
  int WriteMessage(ILockBytes *message, const char16_t *subject, SBinary *recordKey,
                   int &started) override;
  int CloseMailbox() override;
  int SetStoreId(const BYTE *bytes, ULONG count) override;
  int CheckMessage(SPropValue *&properties, int timeLimitReached) override;
  // A deletion record that cannot be written makes the answer 0, so that the mailbox fails.
  int FindStore(void (*callback)(const BYTE *, ULONG, void *), void *context) override;

  CExchangeDumpData m_Stream;
  KString m_Name;
  KString m_DN;
  CDynamicMemoryBlock m_StoreId;

 private:
  CExchangeDumpData *Run() const { return static_cast<CExchangeDumpData *>(m_pData); }
  int m_WriteFailed = 0;
};
