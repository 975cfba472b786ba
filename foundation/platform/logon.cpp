/*
 * Checks a user name and password against the system's accounts in one short PAM transaction.
 * CheckLogon first refuses an empty user, a foreign domain and, without root, another user's
 * account; then it authenticates and checks the account, while Converse supplies the password when
 * a module prompts. ErrorOf turns the last PAM status into a Win32 error. The service name is the
 * shared state: it is copied under a mutex, so that no lock is held during the PAM calls.
 */
#include "foundation/platform/logon.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/platform/casemap.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/sysinfo.h"

namespace custrel::platform {

namespace {

constexpr const char *kDefaultService = "custrel";

// Allocated once and not destroyed, so that a call made while static objects are torn down still
// finds it; ServiceName does the same.
std::mutex &ServiceMutex() {
  static std::mutex *mutex = new std::mutex();
  return *mutex;
}

std::string &ServiceName() {
  static std::string *name = new std::string(kDefaultService);
  return *name;
}

// Answers every hidden prompt with the password and every other prompt with nothing.
int Converse(int count, const pam_message **messages, pam_response **responses, void *data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // PAM releases the array and its answers with free, so both come from malloc's family. The null
  // pointers of calloc stand for messages that take no answer, such as errors.
  auto *answers = static_cast<pam_response *>(std::calloc(size_t(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  const auto *password = static_cast<const std::string *>(data);
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
      answers[i].resp = ::strdup(style == PAM_PROMPT_ECHO_OFF ? password->c_str() : "");
      if (answers[i].resp == nullptr) {
        // On failure PAM takes nothing over, so the answers made so far are freed here.
        for (int j = 0; j < i; ++j) std::free(answers[j].resp);
        std::free(answers);
        return PAM_BUF_ERR;
      }
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

DWORD ErrorOf(int status) {
  switch (status) {
    case PAM_SUCCESS: return ERROR_SUCCESS;
    case PAM_USER_UNKNOWN:
    case PAM_AUTH_ERR: return ERROR_LOGON_FAILURE;
    case PAM_ACCT_EXPIRED: return ERROR_ACCOUNT_EXPIRED;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED: return ERROR_PASSWORD_MUST_CHANGE;
    case PAM_MAXTRIES: return ERROR_ACCOUNT_LOCKED_OUT;
    case PAM_PERM_DENIED: return ERROR_ACCOUNT_RESTRICTION;
    default: return ERROR_ACCESS_DENIED;
  }
}

bool IsThisComputer(const std::u16string &domain) {
  if (domain.empty() || domain == u".") return true;
  char16_t computer[64];
  DWORD size = 64;
  // Case does not matter: "myhost" matches a computer named "MYHOST". When the name cannot be
  // read, a named domain counts as foreign.
  return GetComputerNameW(computer, &size) && UpperCased(domain) == UpperCased(computer);
}

}  // namespace

DWORD CheckLogon(const char16_t *user, const char16_t *domain, const char16_t *password) {
  if (user == nullptr || *user == 0) return ERROR_LOGON_FAILURE;
  if (!IsThisComputer(domain != nullptr ? domain : u"")) return ERROR_NO_SUCH_DOMAIN;
  const std::string name = NameToHost(user);
  // Without root the system checks the caller's own password only.
  if (::geteuid() != 0) {
    const passwd *entry = ::getpwnam(name.c_str());
    if (entry == nullptr) return ERROR_LOGON_FAILURE;
    if (entry->pw_uid != ::geteuid()) return ERROR_PRIVILEGE_NOT_HELD;
  }
  std::string secret = NameToHost(password != nullptr ? password : u"");
  std::string service;
  {
    std::lock_guard<std::mutex> guard(ServiceMutex());
    service = ServiceName();
  }
  const pam_conv conversation = {Converse, &secret};
  pam_handle_t *handle = nullptr;
  // A failed step skips those after it, and pam_end gets the last status so that the modules can
  // clean up accordingly.
  int status = ::pam_start(service.c_str(), name.c_str(), &conversation, &handle);
  if (status == PAM_SUCCESS)
    status = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (status == PAM_SUCCESS) status = ::pam_acct_mgmt(handle, PAM_SILENT);
  if (handle != nullptr) ::pam_end(handle, status);
  std::fill(secret.begin(), secret.end(), '\0');
  return ErrorOf(status);
}

void SetLogonService(const char *service) {
  std::lock_guard<std::mutex> guard(ServiceMutex());
  ServiceName() = service != nullptr && *service ? service : kDefaultService;
}

}  // namespace custrel::platform
