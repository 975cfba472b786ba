// The backup queue of a session catalog: the queue thread hands the queued items to worker
// threads, items of database files before temporary files, at most the set's limit at a time.
#include <cstdint>

#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "engine/patchdb.h"
#include "engine/processmessage.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/waitable.h"
#include "foundation/threadmanager.h"

namespace {
// Rounds of the wait for the workers without progress after which a stopped run gives up the
// items that could not begin.
constexpr int kGiveUpRounds = 10;
}  // namespace

// ---------------------------------------------------------------------------------------------
// the items' thread state

COracleBackupFileInfo::~COracleBackupFileInfo() {
  CBackupThread *worker = Worker.exchange(nullptr);
  if (worker != nullptr) {
    // The worker's thread uses the worker object until its procedure returns.
    CThreadManager::WaitForThread(worker->Thread);
    if (worker->Thread != nullptr) custrel::platform::CloseHandle(worker->Thread);
    delete worker;
  }
  BackedFiles.RemoveAll(0);
  delete Volume;
  Volume = nullptr;
}

DWORD COracleBackupFileInfo::WorkerThreadProc(LPVOID parameter) {
  auto *worker = static_cast<CBackupThread *>(parameter);
  const DWORD result = worker->Run();
  worker->Finished = 1;
  return result;
}

int COracleBackupFileInfo::StartThread(CBackupThread *worker) {
  if (worker == nullptr) return 0;
  if (Worker.load() != nullptr) {
    if (worker != Worker.load()) delete worker;
    return 0;
  }
  worker->Item = this;
  worker->Finished = 0;
  // The worker is published before its thread starts, so that the item counts as started.
  Worker = worker;
  worker->Thread = CThreadManager::Create(&COracleBackupFileInfo::WorkerThreadProc, worker,
                                          CThreadManager::kCreateAttached, 0);
  if (worker->Thread == nullptr) {
    Worker = nullptr;
    delete worker;
    return 0;
  }
  return 1;
}

int COracleBackupFileInfo::IsThreadRunning() const {
  CBackupThread *worker = Worker.load();
  return worker != nullptr && worker->Finished.load() == 0 ? 1 : 0;
}

int COracleBackupFileInfo::IsThreadFinished() const {
  CBackupThread *worker = Worker.load();
  return worker != nullptr && worker->Finished.load() != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// the queue

void COracleCatalogFile::MarkStartProcessPoint(CDirInfo *set) {
  {
    CLockGuard<CLockSemaphore> guard(m_NameLock);
    m_ArchiveCounter = 0;
  }
  m_pSet = set;
  CLockGuard<CLockSemaphore> guard(m_QueueLock);
  m_Queue.RemoveAll(1);
  // The session's catalog lists this session's files only; the items that linked the earlier
  // entries are gone with the queue.
  m_BackedFiles.RemoveAll(1);
}

void COracleCatalogFile::AddFileToBackupQueue(COracleBackupFileInfo *item) {
  if (item == nullptr) return;
  CLockGuard<CLockSemaphore> guard(m_QueueLock);
  m_Queue.Add(item);
}

int COracleCatalogFile::StartBackupQueue() {
  if (m_QueueThread != nullptr) return 0;
  m_Stop = 0;
  m_QueueThread = CThreadManager::Create(&COracleCatalogFile::BackupQueueThreadProc, this,
                                         CThreadManager::kCreateAttached, 0);
  return m_QueueThread != nullptr ? 1 : 0;
}

int COracleCatalogFile::StopBackupQueue() {
  m_Stop = 1;
  CThreadManager::WaitForThread(m_QueueThread);
  if (m_QueueThread != nullptr) custrel::platform::CloseHandle(m_QueueThread);
  m_QueueThread = nullptr;
  m_Stop = 0;
  return 1;
}

DWORD COracleCatalogFile::BackupQueueThreadProc(LPVOID parameter) {
  auto *catalog = static_cast<COracleCatalogFile *>(parameter);
  for (;;) {
    catalog->ProcessBackupQueue();
    custrel::platform::SleepMs(500);
    if (catalog->m_Stop.load() != 0) break;
  }
  // One more pass, so that an item queued while the thread slept is not left behind.
  catalog->ProcessBackupQueue();
  return 0;
}

void COracleCatalogFile::ProcessBackupQueue() {
  CLockGuard<CLockSemaphore> guard(m_QueueLock);
  unsigned int running = 0;
  for (auto *node = m_Queue.GetHeadNode(); node != nullptr; node = node->next) {
    if (node->item->IsThreadRunning() != 0) ++running;
  }
  StartQueueThreads(0, running);
  StartQueueThreads(1, running);
}

void COracleCatalogFile::StartQueueThreads(int removeClass, unsigned int &running) {
  if (m_pSet == nullptr) return;
  // A limit below 1 would never start anything: at least one item always runs.
  const unsigned int limit = m_pSet->MaxActiveBackupThreads > 0
                                 ? static_cast<unsigned int>(m_pSet->MaxActiveBackupThreads)
                                 : 1u;
  for (auto *node = m_Queue.GetHeadNode(); node != nullptr && running < limit; node = node->next) {
    COracleBackupFileInfo *item = node->item;
    const int itemClass = item->RemoveSource != 0 ? 1 : 0;
    if (itemClass != removeClass || item->Worker != nullptr) continue;
    StartBackup(item);
    if (item->Worker != nullptr) ++running;
  }
}

void COracleCatalogFile::StartBackup(COracleBackupFileInfo *item) {
  if (item == nullptr || CreateWorker == nullptr) return;
  const int type = m_pSet != nullptr ? static_cast<int>(m_pSet->GetDBType()) : 0;
  COracleBackupFileInfo::CBackupThread *worker = CreateWorker(item, type);
  if (worker != nullptr) item->StartThread(worker);
}

void COracleCatalogFile::WaitForAllBackupThreads() {
  if (m_QueueThread == nullptr) return;
  // Rounds (of about half a second) in which nothing ran while items still waited to begin.
  int idleRounds = 0;
  for (;;) {
    unsigned int running = 0;
    unsigned int unstarted = 0;
    {
      CLockGuard<CLockSemaphore> guard(m_QueueLock);
      for (auto *node = m_Queue.GetHeadNode(); node != nullptr; node = node->next) {
        if (node->item->IsThreadRunning() != 0) {
          ++running;
        } else if (node->item->IsThreadStarted() == 0) {
          ++unstarted;
        }
      }
    }
    if (running == 0 && unstarted == 0) return;
    // An item whose worker cannot be started is tried again in every pass of the queue thread.
    // While the run goes on the wait goes on (the host can stop it); once the host has stopped
    // the run, items that still could not begin after a few passes are given up.
    idleRounds = running == 0 ? idleRounds + 1 : 0;
    if (idleRounds > kGiveUpRounds && m_pSet != nullptr && m_pSet->IsProcessWasCanceled() != 0)
      return;
    for (int i = 0; i < 25; ++i) {
      if (m_pSet != nullptr) m_pSet->SendProcessMessage(PM_GO_ON, 0);
      custrel::platform::SleepMs(20);
    }
  }
}

int COracleCatalogFile::UpdateLocalPatchArchive() {
  if (m_pSet != nullptr) {
    m_pSet->SendProcessMessage(PM_PROGRESS_TEXT, HT_WRITING_ARCHIVES);
    m_pSet->SendProcessMessage(PM_STATUS_TEXT, HT_BACKING_UP);
  }
  KStringArray files;
  KStringArray names;
  {
    CLockGuard<CLockSemaphore> guard(m_QueueLock);
    for (auto *node = m_Queue.GetHeadNode(); node != nullptr; node = node->next) {
      if (node->item->NewPatchDatabase.IsEmpty()) continue;
      files.Add(node->item->NewPatchDatabase);
      names.Add(node->item->StoredName);
    }
  }
  if (files.GetSize() == 0) return 1;
  if (m_pSet == nullptr) return 0;
  return ::UpdateLocalPatchArchive(m_pSet->StorageInfo.ArchiveFileName, files, names);
}

void COracleCatalogFile::DeleteNewPatchDBFile() {
  CLockGuard<CLockSemaphore> guard(m_QueueLock);
  for (auto *node = m_Queue.GetHeadNode(); node != nullptr; node = node->next) {
    if (!node->item->NewPatchDatabase.IsEmpty()) RemoveFile(node->item->NewPatchDatabase);
  }
}
