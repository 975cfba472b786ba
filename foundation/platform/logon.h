// Log-on checks over PAM: whether an account may log on with a password, with the Win32 error
// numbers of LogonUserW. The check runs the PAM service "custrel" (which falls back to the
// system's "other" stack unless the administrator gives it one of its own) with an
// authentication and an account check, and keeps nothing: there is no log-on token here.
#pragma once

#include "foundation/wintypes.h"

namespace custrel::platform {

constexpr DWORD ERROR_ACCOUNT_RESTRICTION = 1327;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr DWORD ERROR_ACCOUNT_EXPIRED = 1793;
constexpr DWORD ERROR_PASSWORD_MUST_CHANGE = 1907;
constexpr DWORD ERROR_ACCOUNT_LOCKED_OUT = 1909;
constexpr DWORD ERROR_NO_SUCH_DOMAIN = 1355;

// ERROR_SUCCESS when the user (of the domain: null, empty, "." or this computer's name) may log
// on with the password. ERROR_LOGON_FAILURE for an unknown user or a wrong password,
// ERROR_NO_SUCH_DOMAIN for another domain, ERROR_ACCOUNT_EXPIRED, ERROR_PASSWORD_MUST_CHANGE,
// ERROR_ACCOUNT_LOCKED_OUT and ERROR_ACCOUNT_RESTRICTION as PAM tells, ERROR_PRIVILEGE_NOT_HELD
// when another user's password is to be checked by a process that is not root (the system
// checks only the caller's own then), ERROR_ACCESS_DENIED when PAM itself fails.
DWORD CheckLogon(const char16_t *user, const char16_t *domain, const char16_t *password);

// Test control: the PAM service name (null: "custrel").
void SetLogonService(const char *service);

}  // namespace custrel::platform
