// The writers that take SQL Server's backup stream from the virtual device into an item's
// database volumes. Without compression threads each block of the stream goes straight to the
// item's own compressing volume writer. With them the stream is cut into blocks of one volume
// each, every block is deflated on a thread of its own processor into a zlib stream of its own,
// and the blocks reach the volumes in stream order, each closing one volume: the same form as a
// volume the item writes itself (a zlib stream, sync-flushed, never finished).
//
// A failed block fails the writer as a whole: the blocks behind it are dropped, IsOK answers 0
// and Finish returns without waiting for them. Every wait is on a condition, none spins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/catalog.h"
#include "foundation/locks.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"

class CMSSQLBackupWriter {
 public:
  explicit CMSSQLBackupWriter(COracleBackupFileInfo *item) : m_pItem(item) {}
  CMSSQLBackupWriter(const CMSSQLBackupWriter &) = delete;
  CMSSQLBackupWriter &operator=(const CMSSQLBackupWriter &) = delete;

  // Nonzero when the data was taken.
  virtual int Write(const void *data, unsigned int size) = 0;
  // Nonzero while no write has failed.
  virtual int IsOK() = 0;
  // Writes whatever is still held back and waits until it is written (or the writer failed).
  virtual void Finish() = 0;

 protected:
  ~CMSSQLBackupWriter() = default;

  COracleBackupFileInfo *m_pItem;
};

// Each block straight into the item's compressing volume writer.
class CMSSQLOneThreadBackupWriter : public CMSSQLBackupWriter {
 public:
  using CMSSQLBackupWriter::CMSSQLBackupWriter;
  int Write(const void *data, unsigned int size) override;
  int IsOK() override { return 1; }
  void Finish() override {}
  virtual ~CMSSQLOneThreadBackupWriter() = default;
};

class CMSSQLMultiThreadBackupWriter : public CMSSQLBackupWriter {
 public:
  // Writes the compressed blocks into the item's volumes in the order of their numbers.
  class COrderedWriter {
   public:
    explicit COrderedWriter(COracleBackupFileInfo *item) : m_pItem(item) {}
    // Waits until the block's turn has come (1) or the writer failed (0).
    int WaitForTurn(int number);
    // Writes the block as one closed volume and hands the turn on; the result of the write.
    int WriteBlock(const void *data, unsigned int size);
    // A block failed: no waiter waits for its turn any longer.
    void Fail();
    int HasFailed();
    // Waits until the test holds or the writer failed; every change of a processor's state is
    // made before NotifyChange, so no change is missed.
    template <class Test>
    void WaitFor(Test test) {
      std::unique_lock<std::mutex> lock(m_StateMutex);
      m_Changed.wait(lock, [&] { return m_Failed != 0 || test(); });
    }
    void NotifyChange();

    COracleBackupFileInfo *m_pItem;
    CLockSemaphore m_Lock;
    int m_NextNumber = 0;

   private:
    std::mutex m_StateMutex;
    std::condition_variable m_Changed;
    int m_Failed = 0;
  };

  class CProcessor {
   public:
    CProcessor() = default;
    CProcessor(const CProcessor &) = delete;
    CProcessor &operator=(const CProcessor &) = delete;
    virtual ~CProcessor();

    // The compression thread of one block.
    static DWORD Run(LPVOID processor);
    // No block is held and no thread runs.
    int IsFree() const { return m_Busy.load() == 0 && m_Buffer.GetSize() == 0 ? 1 : 0; }

    COrderedWriter *m_pWriter = nullptr;
    CDynamicMemoryBlock m_Buffer{0, 1024};
    std::atomic<int> m_Success{1};
    unsigned m_BlockSize = 0;
    int m_Level = 5;
    HANDLE m_Thread = nullptr;
    int m_Number = 0;
    // Set by the worker when the thread starts, cleared by the thread once its block is done.
    std::atomic<int> m_Busy{0};
  };

  // processors: the machine's processors when 0 (tests give their own count).
  CMSSQLMultiThreadBackupWriter(COracleBackupFileInfo *item, uint64_t expectedSize,
                                unsigned processors = 0);
  virtual ~CMSSQLMultiThreadBackupWriter();

  int Write(const void *data, unsigned int size) override;
  int IsOK() override;
  void Finish() override;
  // The number of compression processors in use (0: blocks go straight to the item).
  unsigned GetProcessorCount() const { return m_pProcessors != nullptr ? m_NumberOfProcessors : 0; }

  // A test's way to fail the write of a block: called with the block's number before it is
  // written; 0 fails it.
  static int (*BlockWriteCheck)(int number);

 private:
  int StartProcessor(CProcessor &processor);
  // Waits for the processor's thread to end and forgets its handle.
  static void JoinProcessor(CProcessor &processor);

  COrderedWriter m_Writer;
  CProcessor *m_pProcessors = nullptr;
  unsigned m_NumberOfProcessors = 0;
  int m_CurrentProcessor = 0;
  int m_LastBlockNumber = 0;
};
