// What the FTP client's two units share: the server texts that follow a host name.
#pragma once

#include "foundation/kstring.h"

namespace custrel::net::ftp {

// A host text split into its name and the parenthesised texts behind it, which may be combined:
// "(ctrl)", "(both)" and "(special_encrypt1)" in any case, "(ssl)" in lower case only. Any other
// text in parentheses stays part of the name.
struct HostText {
  KString Name;
  bool Control = false;   // explicit TLS on the control connection
  bool Both = false;      // explicit TLS on the control and data connections
  bool Implicit = false;  // TLS from the first byte
  bool Special = false;   // the special encoded log-on
};

HostText SplitHostText(const KString &text);

}  // namespace custrel::net::ftp
