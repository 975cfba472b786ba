// What the network tape destination and the tape-sharing server agree on: the request line
// "%u|command" (the count of the data bytes that follow it, then the command text), the 32-bit
// little-endian status of every reply, the codes the server answers by itself, the settings of
// the channel, and the limits the server keeps to.
#pragma once

#include "foundation/wintypes.h"

namespace custrel::tape {

// The codes the server answers by itself.
constexpr DWORD SHARE_REFUSED = 1;          // FORMAT, ERASE, TENSION and unknown words
constexpr DWORD SHARE_NO_MEMORY = 8;        // no room for a READ's reply
constexpr DWORD SHARE_UNIT_BUSY = 32;       // another client or a local backup holds the unit
constexpr DWORD SHARE_BAD_LOGIN = 86;       // unknown unit, empty or wrong password
constexpr DWORD SHARE_NOT_LOGGED_IN = 108;  // no unit opened on this connection
constexpr DWORD SHARE_BAD_REQUEST = 160;    // malformed line, missing data, wrong parameters
constexpr DWORD SHARE_READ_FAILED = 0xFFFFFFFFu;
// A failed open whose own code is unknown.
constexpr DWORD SHARE_OPEN_FAILED = 21;

// The most data bytes a request may announce and the largest READ count: a tape record is at
// most 102,400 bytes, and the server never takes more than this from a peer.
constexpr DWORD SHARE_MAX_DATA = 1u << 20;
// Failed log-ins a connection may make before the server drops it, and the pause after each.
constexpr int SHARE_MAX_FAILED_LOGINS = 5;
constexpr DWORD SHARE_FAILED_LOGIN_PAUSE_MS = 2000;

// Settings (through pConfDB). "TapeShareAllowPlain" = "1" lets client and server talk without
// TLS (tests on loopback); otherwise the client connects with TLS and verifies the server (the
// trust of the settings "TLSCAFile" and "TLSPinnedCertificate"), and the server serves TLS only,
// with the key and certificate files (PEM) that "TapeShareKeyFile" and
// "TapeShareCertificateFile" name.
inline constexpr char16_t SETTING_ALLOW_PLAIN[] = u"TapeShareAllowPlain";
inline constexpr char16_t SETTING_KEY_FILE[] = u"TapeShareKeyFile";
inline constexpr char16_t SETTING_CERTIFICATE_FILE[] = u"TapeShareCertificateFile";

}  // namespace custrel::tape
