// The settings records of the network clients that the set engine keeps and reads: the dial-up
// line, the FTP log-on and proxy, the HTTP proxy. They are plain records that copy and assign
// field by field.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

// The dial-up line to open before a network destination is used.
class CUSTREL_API CDialUpConfig {
 public:
  KString EntryName;  // the phone-book entry; empty: no dial-up
  KString UserName;
  KString Password;
  int RedialAttempts = 0;
  int RedialWait = 0;  // seconds
};

// The records of the FTP client that destinations and the configuration hold.
class CUSTREL_API CFTPclient {
 public:
  // A server and account to log on to.
  class CUSTREL_API CLogonInfo {
   public:
    KString Host;
    KString Account;  // sent with ACCT when a server asks for it
    int Port = 21;
    KString User;
    KString Password;

    // Host, user and password are given and the port is not 0.
    int IsHasAllFields() const {
      return !Host.IsEmpty() && !User.IsEmpty() && !Password.IsEmpty() && Port != 0 ? 1 : 0;
    }
    // Orders by host, port, user, password, account (texts unit by unit); -1, 0 or 1.
    int Compare(const CLogonInfo &other) const;
  };

  // The FTP proxy.
  class CUSTREL_API CProxyInfo {
   public:
    KString ProxyHost;
    KString ProxyUser;
    KString ProxyPassword;
    KString ProxyType;  // a decimal number, 0 to 8
    int ProxyPort = 0;
  };
};

// A server (or proxy) to connect to over HTTP.
class CUSTREL_API CHTTPConnectInfo {
 public:
  KString Address;
  KString User;
  KString Password;
  int Port = 0;

  // The address, the user or the password is empty, or the port is 0.
  bool IsEmpty() const {
    return Address.IsEmpty() || User.IsEmpty() || Password.IsEmpty() || Port == 0;
  }
};
