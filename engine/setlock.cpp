// Set locks and the process list: one named lock per set, so that a set runs in one run at a
// time across the processes of the user's session, and the list of the sets this process runs.
//
// The table lock guards the table of set locks and the process list. The order is always: the
// table lock alone, or a set lock tried without waiting while no table lock is held.
#include "engine/dirinfo.h"

#include <cstdint>
#include <new>

namespace {

// A set lock; the table asks it whether its mutex could be made.
class CBackupSetLock : public CLockSemaphore {
 public:
  CBackupSetLock(const char16_t *name, int global) : CLockSemaphore(name, global) {}
  int IsUsable() { return OpenSemaphoreW(); }
};

// The set locks made so far, in the order of their first use; the table owns them.
class CBackupSetLockArray : public ClassLinkList2<CLockSemaphore> {};

}  // namespace

// The globals of the set locks, in this order.
ClassLinkList2<CBackupSetProcessInfo> CDirInfo::LockedProcesses;

namespace {

const char16_t kBackupSetLockName[] = u"OrvantaBackupSetLock";
CLockSemaphore g_BackupSetsLock(kBackupSetLockName, 0);
CBackupSetLockArray g_BackupSetLocks;

// The set's lock, found in the table or made and appended; null when it cannot be made.
CBackupSetLock *FindBackupSetLock(const KString &setName) {
  KString name;
  name.Format(u"%s_%s", kBackupSetLockName, setName);
  name.Replace(u'\\', u'_');
  CLockGuard<CLockSemaphore> guard(g_BackupSetsLock);
  for (auto *node = g_BackupSetLocks.GetHeadNode(); node != nullptr; node = node->next) {
    if (node->item->GetName() == name) return static_cast<CBackupSetLock *>(node->item);
  }
  auto *lock = new (std::nothrow) CBackupSetLock(name, 0);
  if (lock == nullptr) return nullptr;
  if (lock->IsUsable() == 0) {
    delete lock;
    return nullptr;
  }
  g_BackupSetLocks.Add(lock);
  return lock;
}

}  // namespace

CDirInfo::CLockError CDirInfo::LockBackupSet(IProcessMessageController *controller,
                                             CRestoreInfo *request) {
  return SetBusy(1, controller, request);
}

CDirInfo::CLockError CDirInfo::UnLockBackupSet() { return SetBusy(0, nullptr, nullptr); }

CDirInfo::CLockError CDirInfo::SetBusy(int busy, IProcessMessageController *controller,
                                       CRestoreInfo *request) {
  CBackupSetLock *lock = FindBackupSetLock(Description);
  if (lock == nullptr) return LOCK_FAILED;
  if (busy != 0) {
    if (controller == nullptr) return LOCK_FAILED;
    if (lock->TryLock() == 0) return LOCK_BUSY;
    auto *info = new (std::nothrow) CBackupSetProcessInfo{controller, this, request, 0};
    if (info == nullptr) {
      lock->UnLock();
      return LOCK_FAILED;
    }
    {
      CLockGuard<CLockSemaphore> guard(g_BackupSetsLock);
      LockedProcesses.Add(info);
    }
    // A set locked twice by its own thread holds the lock twice; each lock has its unlock.
    ++m_bOwnsSetLock;
    m_pController = controller;
    ResetSessionState();
    return LOCK_DONE;
  }
  // Only a lock this object took is released, and only its own entry is removed: the entry of
  // this set with this controller (another set may share the controller).
  if (m_bOwnsSetLock > 0) {
    lock->UnLock();
    --m_bOwnsSetLock;
    CLockGuard<CLockSemaphore> guard(g_BackupSetsLock);
    for (auto *node = LockedProcesses.GetHeadNode(); node != nullptr; node = node->next) {
      if (node->item->Controller == m_pController && node->item->BackupSet == this) {
        LockedProcesses.RemoveNode(node, 1);
        break;
      }
    }
  }
  if (m_bOwnsSetLock == 0) m_pController = nullptr;
  return LOCK_DONE;
}

int CDirInfo::IsGlobalLocked() {
  if (IsThisLocked() != 0) return 1;
  // A trial of the set lock alone: the idle set's session state and the process list stay as
  // they are.
  CBackupSetLock *lock = FindBackupSetLock(Description);
  if (lock == nullptr || lock->TryLock() == 0) return 1;
  lock->UnLock();
  return 0;
}

unsigned CDirInfo::GetActiveProcessesNumber() {
  CLockGuard<CLockSemaphore> guard(g_BackupSetsLock);
  return static_cast<unsigned>(LockedProcesses.GetCount());
}

CBackupSetProcessInfo *CDirInfo::GetProcessInfo(IProcessMessageController *controller) {
  CLockGuard<CLockSemaphore> guard(g_BackupSetsLock);
  for (auto *node = LockedProcesses.GetHeadNode(); node != nullptr; node = node->next) {
    if (node->item->Controller == controller) return node->item;
  }
  return nullptr;
}

unsigned CDirInfo::SendProcessMessage(int code, long parameter) {
  IProcessMessageController *controller = m_pController;
  if (controller == nullptr) return 1;
  const unsigned answer = controller->ProcessMessage(code, parameter);
  if (code == PM_GO_ON && answer == 0) m_bCanceled = 1;
  return answer;
}

unsigned CDirInfo::SendTextMessage(int code, const char16_t *text) {
  return SendProcessMessage(code, static_cast<long>(reinterpret_cast<intptr_t>(text)));
}
