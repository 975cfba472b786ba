// The remote computers of agentless backup. The engine installs its remote engine on a computer
// through the computer's service control manager and its administrative shares, and copies the
// engine's files into a folder of that computer. Windows reaches another computer for all of
// this; this system has no such services, so a remote computer is one that is declared here, and
// it stands on this machine:
//   - its service control manager and its "IPC$" share are the service layer's remote machine of
//     that name (stores/services.h), which accepts the declared account;
//   - a Win32 service that starts there runs its program: the first word of the service's binary
//     path (an engine-form path, placed by the path map), with the rest of that path's words and
//     then the service's start arguments, as a child process of this process in a process group
//     of its own, with the declared environment and CUSTREL_PARENT_PID (this process's id, so
//     that a program of ours ends once this process is gone). The service counts as running
//     while the program runs; a stop ends its process group, and so does removing the computer;
//   - the folders of the computer are whatever the path map makes of its share names;
//   - a computer that is not declared cannot be reached (the absent form): the service layer
//     answers RPC_S_SERVER_UNAVAILABLE for its manager and ERROR_BAD_NETPATH for its shares.
//
// CopyFileW copies a file as Windows' CopyFileW does, data and attributes, and here also the
// permission bits of its mode: a program copied to a computer stays a program.
#pragma once

#include <string>
#include <vector>

#include "foundation/wintypes.h"

namespace custrel::platform {

// Copies the file (paths in engine form) over an existing target unless failIfExists. The copy is
// written beside the target and takes its place only when complete; the target gets the source's
// permission bits (without set-id bits) and its attributes. FALSE with the last error:
// ERROR_FILE_EXISTS for an existing target with failIfExists, ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND for paths that are not there.
BOOL CopyFileW(const char16_t *from, const char16_t *to, BOOL failIfExists);

// A remote computer that stands on this machine.
struct LocalRemoteHost {
  std::u16string user;  // the account its "IPC$" share accepts
  std::u16string password;
  std::vector<std::string> environment;  // "NAME=value" for every program its services run
};

// Declares the computer by its name or address (without "\\"), replacing an earlier declaration
// of the name (whose programs end). False for an empty name.
bool AddLocalRemoteHost(const char16_t *address, const LocalRemoteHost &host);
// Ends the programs of the computer's services and makes it unreachable again.
void RemoveLocalRemoteHost(const char16_t *address);
// The process id of the program that the computer's service runs; 0 when none runs.
DWORD LocalRemoteServiceProcess(const char16_t *address, const char16_t *service);

}  // namespace custrel::platform
