// The settings records of the network clients that the set engine keeps and reads: the dial-up
// line, the FTP log-on and proxy, the HTTP proxy. They are plain records that copy and assign
// field by field.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"
#include "net/ftpclient.h"

// The dial-up line to open before a network destination is used.
class CUSTREL_API CDialUpConfig {
 public:
  KString EntryName;  // the phone-book entry; empty: no dial-up
  KString UserName;
  KString Password;
  int RedialAttempts = 0;
  int RedialWait = 0;  // seconds
};

// The FTP client with its log-on and proxy records (CFTPclient::CLogonInfo,
// CFTPclient::CProxyInfo) is in net/ftpclient.h.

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
