// The stream writers of a SQL Server backup (see mssqlwriter.h).
#include "connectors/mssql/mssqlwriter.h"

#include <zlib.h>

#include "engine/dirinfo.h"
#include "engine/dravonelvolume.h"
#include "foundation/platform/sysinfo.h"
#include "foundation/platform/waitable.h"
#include "foundation/threadmanager.h"
#include "storage/backupstorage.h"

namespace pf = custrel::platform;

namespace {

// Above this volume size the blocks would be too large to hold one per processor.
constexpr uint64_t kMaxBlockVolumeSize = 0x8200000;
// Room behind a block for the last write that fills it.
constexpr DWORD kBufferReserve = 1048576;

}  // namespace

int (*CMSSQLMultiThreadBackupWriter::BlockWriteCheck)(int number) = nullptr;

// Passes 1, 0 where WriteBlock passes 0, 1: the data here still has to be compressed by the item,
// while a block there is already deflated and closes a volume of its own.
int CMSSQLOneThreadBackupWriter::Write(const void *data, unsigned int size) {
  return m_pItem->WriteStorageFile(data, size, 1, 0);
}

// ---- the ordered writer ----

int CMSSQLMultiThreadBackupWriter::COrderedWriter::WaitForTurn(int number) {
  std::unique_lock<std::mutex> lock(m_StateMutex);
  m_Changed.wait(lock, [&] { return m_Failed != 0 || m_NextNumber == number; });
  return m_Failed == 0 ? 1 : 0;
}

int CMSSQLMultiThreadBackupWriter::COrderedWriter::WriteBlock(const void *data, unsigned int size) {
  int result;
  {
    // The write runs under m_Lock and not under m_StateMutex, so that other threads can test and
    // change the state while the volume is written.
    CLockGuard<CLockSemaphore> guard(m_Lock);
    result = m_pItem->WriteStorageFile(data, size, 0, 1);
  }
  {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    // Only now can block n + 1 pass WaitForTurn, as the write of block n has returned.
    ++m_NextNumber;
  }
  m_Changed.notify_all();
  return result;
}

void CMSSQLMultiThreadBackupWriter::COrderedWriter::Fail() {
  {
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_Failed = 1;
  }
  m_Changed.notify_all();
}

int CMSSQLMultiThreadBackupWriter::COrderedWriter::HasFailed() {
  std::lock_guard<std::mutex> lock(m_StateMutex);
  return m_Failed;
}

// m_Busy changes outside the mutex. Taking the mutex for a moment means that a waiter either has
// not tested yet and will see the change, or already sleeps and gets the notification; otherwise
// the wake-up could fall between its test and its sleep.
void CMSSQLMultiThreadBackupWriter::COrderedWriter::NotifyChange() {
  { std::lock_guard<std::mutex> lock(m_StateMutex); }
  m_Changed.notify_all();
}

// ---- one processor ----

CMSSQLMultiThreadBackupWriter::CProcessor::~CProcessor() {
  if (m_Thread != nullptr) {
    CThreadManager::WaitForThread(m_Thread);
    pf::CloseHandle(m_Thread);
  }
}

DWORD CMSSQLMultiThreadBackupWriter::CProcessor::Run(LPVOID argument) {
  auto &processor = *static_cast<CProcessor *>(argument);
  COrderedWriter &writer = *processor.m_pWriter;
  CMemoryBuffer compressed;
  unsigned int compressedSize = 0;
  z_stream stream{};
  if (deflateInit(&stream, processor.m_Level) == Z_OK) {
    if (CDravonelVolume::CompressBlock(processor.m_Buffer.GetData(), processor.m_Buffer.GetSize(),
                                       stream, compressed) != 0)
      compressedSize = static_cast<unsigned int>(stream.total_out);
    deflateEnd(&stream);
  }
  int success = compressedSize != 0 ? 1 : 0;
  // A block behind a failed one is dropped: its turn never comes.
  if (success != 0) success = writer.WaitForTurn(processor.m_Number);
  if (success != 0 && BlockWriteCheck != nullptr) success = BlockWriteCheck(processor.m_Number);
  if (success != 0) success = writer.WriteBlock(compressed.GetData(), compressedSize);
  if (success == 0) {
    processor.m_Success = 0;
    writer.Fail();
  }
  // The buffer is emptied before m_Busy drops, because from then on the worker may append to it.
  // The notification comes last, so that waiters test the final state.
  processor.m_Buffer.SetFilledSize(0);
  processor.m_Busy = 0;
  writer.NotifyChange();
  return 0;
}

// ---- the writer ----

CMSSQLMultiThreadBackupWriter::CMSSQLMultiThreadBackupWriter(COracleBackupFileInfo *item, uint64_t,
                                                             unsigned processors)
    : CMSSQLBackupWriter(item), m_Writer(item) {
  m_NumberOfProcessors = processors != 0 ? processors : pf::GetProcessorCount();
  CDirInfo *set = item != nullptr ? item->Set : nullptr;
  CBackupStorage *storage = set != nullptr ? set->StorageInfo.GetStorage() : nullptr;
  if (storage == nullptr || m_NumberOfProcessors < 2 || set->CompressLevel <= 0) return;
  const uint64_t volumeSize = storage->GetDefaultVolumeSize();
  // A destination that does not split (volume size 0) would make a volume of every command.
  if (volumeSize == 0 || volumeSize >= kMaxBlockVolumeSize) return;
  m_pProcessors = new CProcessor[m_NumberOfProcessors];
  for (unsigned i = 0; i < m_NumberOfProcessors; ++i) {
    CProcessor &processor = m_pProcessors[i];
    processor.m_pWriter = &m_Writer;
    processor.m_BlockSize = static_cast<unsigned>(volumeSize);
    processor.m_Level = set->CompressLevel;
    // A volume size of 10485760 allocates 11534336 bytes, so a block one byte short of full still
    // has room for a write of 1048576 bytes. The size limit above keeps the sum within a DWORD.
    if (processor.m_Buffer.AllocateBuffer(static_cast<DWORD>(volumeSize) + kBufferReserve) == 0) {
      delete[] m_pProcessors;
      m_pProcessors = nullptr;
      return;
    }
  }
  // Write numbers a processor when it moves on to it, so the first one gets its number here.
  // m_LastBlockNumber also starts at 0, which makes the next block 1.
  m_pProcessors[0].m_Number = 0;
}

CMSSQLMultiThreadBackupWriter::~CMSSQLMultiThreadBackupWriter() {
  Finish();
  delete[] m_pProcessors;  // each processor waits for its thread
}

void CMSSQLMultiThreadBackupWriter::JoinProcessor(CProcessor &processor) {
  if (processor.m_Thread == nullptr) return;
  CThreadManager::WaitForThread(processor.m_Thread);
  pf::CloseHandle(processor.m_Thread);
  processor.m_Thread = nullptr;
}

int CMSSQLMultiThreadBackupWriter::StartProcessor(CProcessor &processor) {
  // m_Busy drops before the thread has ended, so a free processor can still own an old thread and
  // its handle; both must go before m_Thread is overwritten.
  JoinProcessor(processor);
  // Set before the thread exists: set afterwards, it could overwrite the 0 of a thread that
  // finished quickly, and the processor would stay busy.
  processor.m_Busy = 1;
  processor.m_Thread = CThreadManager::Create(&CProcessor::Run, &processor, 0, 0);
  if (processor.m_Thread != nullptr) return 1;
  processor.m_Busy = 0;
  processor.m_Success = 0;
  m_Writer.Fail();
  return 0;
}

int CMSSQLMultiThreadBackupWriter::IsOK() {
  // A failed direct write is not remembered here; it shows only in the result of Write.
  if (m_pProcessors == nullptr) return 1;
  for (unsigned i = 0; i < m_NumberOfProcessors; ++i)
    if (m_pProcessors[i].m_Success.load() == 0) return 0;
  return m_Writer.HasFailed() == 0 ? 1 : 0;
}

int CMSSQLMultiThreadBackupWriter::Write(const void *data, unsigned int size) {
  if (m_pProcessors == nullptr) return m_pItem->WriteStorageFile(data, size, 1, 0);
  if (IsOK() == 0) return 0;
  CProcessor *processor = &m_pProcessors[m_CurrentProcessor];
  // A write is not split between blocks: with a block size of 100000, two writes of 60000 make one
  // block of 120000.
  if (processor->m_Buffer.Append(data, size) == 0) return 0;
  if (processor->m_Buffer.GetSize() < processor->m_BlockSize) return 1;
  if (StartProcessor(*processor) == 0) return 0;
  // The next free processor takes the next block.
  for (;;) {
    if (IsOK() == 0) return 0;
    // With 4 processors and 1 just started, the search tries 2 and 3, then wraps to 0 and waits.
    // If 2 is the one that becomes free, 0 and 1 are passed over and 2 is taken. The wait also
    // ends on a failure, which IsOK at the top of the loop catches.
    ++m_CurrentProcessor;
    if (m_CurrentProcessor >= static_cast<int>(m_NumberOfProcessors)) {
      // Every processor was busy: wait until one is done (or the writer failed).
      m_CurrentProcessor = 0;
      m_Writer.WaitFor([&] {
        for (unsigned i = 0; i < m_NumberOfProcessors; ++i)
          if (m_pProcessors[i].IsFree() != 0) return true;
        return false;
      });
    }
    processor = &m_pProcessors[m_CurrentProcessor];
    if (processor->IsFree() != 0) break;
  }
  // One processor is filled at a time, so numbers given at this point follow the order of the
  // stream, whichever thread finishes compressing first.
  processor->m_Number = ++m_LastBlockNumber;
  processor->m_Buffer.SetFilledSize(0);
  return 1;
}

void CMSSQLMultiThreadBackupWriter::Finish() {
  if (m_pProcessors == nullptr) return;
  for (unsigned i = 0; i < m_NumberOfProcessors; ++i) {
    CProcessor &processor = m_pProcessors[i];
    // An idle processor with data holds the last, partly filled block. The blocks before it
    // already have their threads, so waiting for the processors one by one cannot stall its turn.
    if (processor.m_Busy.load() == 0 && processor.m_Buffer.GetSize() != 0 && IsOK() != 0)
      StartProcessor(processor);
    // A processor behind a failed block ends without its block; nothing waits for it.
    m_Writer.WaitFor([&] { return processor.m_Busy.load() == 0; });
  }
}
