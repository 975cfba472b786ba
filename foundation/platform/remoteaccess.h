// Remote access (dial-up lines) with the results of the Windows remote-access calls: a phone book
// of entries, dialling one of them, hanging it up and asking whether it is still up.
//
// Here the phone book is the system's own connection manager, where one is installed:
//   - NetworkManager (`nmcli`): the connections of the dial-up kinds (mobile broadband, PPPoE,
//     Bluetooth, VPN, WireGuard); dialled with `nmcli connection up`, hung up with `down`;
//   - ppp (`pon`/`poff`): the peer files of the peers folder (/etc/ppp/peers); dialled with
//     `pon <peer> updetach`, so that the result is known when the call returns.
// NetworkManager is used when `nmcli` is found in PATH, else ppp when `pon` is found and the peers
// folder exists, else there is no remote access. Programs get argument vectors, never a shell. A
// password never goes on a command line: NetworkManager receives it in a private file (mode
// 0600) that is removed after the call; ppp reads its own secrets files.
//
// A NetworkManager connection that is up already when it is dialled answers
// ERROR_RAS_PORT_ALREADY_OPEN: the caller may use it but has no line of its own to hang up.
//
// Dialling is synchronous: the call returns once the line is up or has failed. Error numbers are
// the remote-access ones (below); RasGetErrorString gives their texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/wintypes.h"

namespace custrel::platform {

using HRASCONN = uint32_t;  // 0: no connection

constexpr DWORD ERROR_RAS_PORT_ALREADY_OPEN = 602;
constexpr DWORD ERROR_RAS_BUFFER_TOO_SMALL = 603;
constexpr DWORD ERROR_RAS_INVALID_SIZE = 632;
constexpr DWORD ERROR_RAS_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
constexpr DWORD ERROR_RAS_REMOTE_DISCONNECTION = 629;
constexpr DWORD ERROR_RAS_PORT_NOT_AVAILABLE = 633;
constexpr DWORD ERROR_RAS_NO_ANSWER = 678;
constexpr DWORD ERROR_RAS_NO_DIALTONE = 680;
constexpr DWORD ERROR_RAS_AUTHENTICATION_FAILURE = 691;
constexpr DWORD ERROR_RAS_CANNOT_START = 711;
constexpr DWORD ERROR_RAS_TIMEOUT = 718;
constexpr DWORD ERROR_RAS_DIAL_ALREADY_IN_PROGRESS = 756;

// Whether a connection manager is installed (the remote-access interface is present).
bool RasIsPresent();

// The names of the phone-book entries, appended. 0 on success, else an error number (the
// connection manager did not answer, or there is none).
DWORD RasEnumEntries(std::vector<std::u16string> &names);

// Dials the entry. 0 with *connection set on success, else an error number and *connection 0.
DWORD RasDial(const std::u16string &entry, const std::u16string &user,
              const std::u16string &password, HRASCONN *connection);

// Hangs the line up. 0 on success, ERROR_INVALID_HANDLE for a handle that is no line's.
DWORD RasHangUp(HRASCONN connection);

// 0 while the line is up; ERROR_INVALID_HANDLE once it is down (or was never up).
DWORD RasGetConnectStatus(HRASCONN connection);

// The text of a remote-access error number; empty when there is none for it.
std::u16string RasGetErrorString(DWORD error);

// Whether the system keeps a count of the processes that use a dialled line and hangs it up only
// when the last one lets go (as Windows from NT 5.0 does). The connection managers here do not:
// hanging up cuts the line for every process.
bool RasCountsReferences();

// Makes the layer's process-wide state now. An owner of lines that hangs them up when the
// library unloads calls it while it is built itself, so that the state outlives it.
void RasKeepState();

// For tests: the programs and the peers folder to use in place of the system's (host paths; an
// empty program is taken as not installed). Null: the system's again.
struct RemoteAccessTools {
  std::string nmcli;
  std::string pon;
  std::string poff;
  std::string peersFolder;
};
void SetRemoteAccessTools(const RemoteAccessTools *tools);

}  // namespace custrel::platform
