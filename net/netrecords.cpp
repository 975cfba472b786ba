/*
 * Orders logon records by host, port, user, password and account, where the first difference
 * decides and text compares exactly, so that names differing only in case are different logons.
 */
#include "net/netrecords.h"

namespace {

// -1, 0 or 1 by 16-bit unit values.
int CompareExact(const KString &a, const KString &b) {
  const char16_t *x = a;
  const char16_t *y = b;
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  if (*x == *y) return 0;
  return *x < *y ? -1 : 1;
}

}  // namespace

int CFTPclient::CLogonInfo::Compare(const CLogonInfo &other) const {
  int r = CompareExact(Host, other.Host);
  if (r != 0) return r;
  if (Port != other.Port) return Port < other.Port ? -1 : 1;
  r = CompareExact(User, other.User);
  if (r != 0) return r;
  r = CompareExact(Password, other.Password);
  if (r != 0) return r;
  return CompareExact(Account, other.Account);
}
