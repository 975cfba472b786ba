#include "foundation/locks.h"

#include <new>

#include "foundation/platform/mutex.h"
#include "foundation/platform/waitable.h"
#include "foundation/security.h"

namespace pf = custrel::platform;

template class CLockGuard<CLockSemaphore>;

// The mutex handle (null until it is made) and the access list of its descriptor (null when
// none was built), owned by one lock object.
struct CLockSemaphore::CHandleRecord {
  HANDLE hMutex;
  ACL *pAcl;
};

CLockSemaphore::CLockSemaphore() : m_pHandle(new (std::nothrow) CHandleRecord{nullptr, nullptr}) {
  OpenSemaphoreW();
}

CLockSemaphore::CLockSemaphore(const char16_t *name, int global)
    : m_pHandle(new (std::nothrow) CHandleRecord{nullptr, nullptr}) {
  // This system counts as Windows NT 6: every named lock lives in a namespace.
  m_Name = global != 0 ? u"Global" : u"Local";
  m_Name += u'\\';
  m_Name += name;
  OpenSemaphoreW();
}

CLockSemaphore::~CLockSemaphore() {
  if (m_pHandle == nullptr) return;
  if (m_pHandle->hMutex != nullptr) pf::CloseHandle(m_pHandle->hMutex);
  if (m_pHandle->pAcl != nullptr) pf::FreeAcl(m_pHandle->pAcl);
  delete m_pHandle;
}

int CLockSemaphore::OpenSemaphoreW() {
  if (m_pHandle == nullptr) return 0;
  if (m_pHandle->hMutex != nullptr) return 1;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (m_Name.Find(u'\\') >= 0) {
    // Everyone may open the lock; the platform gives other users only what waiting and
    // releasing need.
    if (m_pHandle->pAcl == nullptr)
      m_pHandle->pAcl = BuildRestrictedSD(&descriptor, GENERIC_ALL);
    else if (!pf::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
             !pf::SetSecurityDescriptorDacl(&descriptor, TRUE, m_pHandle->pAcl, FALSE)) {
      return 0;
    }
    if (m_pHandle->pAcl == nullptr) return 0;
    attributes.lpSecurityDescriptor = &descriptor;
  }
  const char16_t *name = m_Name.IsEmpty() ? nullptr : static_cast<const char16_t *>(m_Name);
  HANDLE mutex = pf::CreateMutexW(
      attributes.lpSecurityDescriptor != nullptr ? &attributes : nullptr, FALSE, name);
  if (mutex == nullptr && name != nullptr) mutex = pf::OpenMutexW(SYNCHRONIZE, FALSE, name);
  m_pHandle->hMutex = mutex;
  return mutex != nullptr ? 1 : 0;
}

int CLockSemaphore::Lock(DWORD timeout) {
  if (!OpenSemaphoreW()) return 0;
  DWORD result = pf::WaitForSingleObject(m_pHandle->hMutex, timeout);
  return result == pf::WAIT_OBJECT_0 || result == pf::WAIT_ABANDONED ? 1 : 0;
}

int CLockSemaphore::TryLock() { return Lock(0); }

int CLockSemaphore::UnLock() {
  if (!OpenSemaphoreW()) return 0;
  return pf::ReleaseMutex(m_pHandle->hMutex) ? 1 : 0;
}

KString CLockSemaphore::GetName() const {
  int slash = m_Name.Find(u'\\');
  return slash < 0 ? m_Name : m_Name.Mid(slash + 1);
}
