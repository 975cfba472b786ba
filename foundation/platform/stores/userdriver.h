// Drivers of our own that run in user space. There is no kernel here to load a driver image, so
// a kernel-driver service whose image is one of our driver programs is started as a child
// process: the layer makes the service's device, a named pipe (FIFO) named by the service in a
// folder of its own (mode 0711: others may reach the device by its name but not list the folder)
// beside the user's private temporary folder, starts the image with the service name and the
// device's host path as its arguments (and this process's path map in CUSTREL_PATH_MAP, so that
// it reads the paths of its values alike), counts the service as running once the program wrote
// its ready line ("ready") on its standard output, and lets the program's standard error through
// to ours.
//
// The device is this user's (mode 0600) unless the account of a file was granted it before the
// start: then the owner of that file may open it as well (root hands the device to that owner;
// another user gives it that file's group with write access, when it is one of the user's
// groups, and fails the start with ERROR_ACCESS_DENIED otherwise).
//
// An image qualifies only when it is a regular file of this user that nobody else may write and
// that begins with the ELF magic; anything else is left to the caller's "not supported" path.
// A stop sends the program SIGTERM (it ends once what was written into the device is handled)
// and frees a writer that waits for a reader of the device; the device and its folder go with
// the stop.
#pragma once

#include <string>

#include "foundation/wintypes.h"

namespace custrel::platform {

// The device of the service's next start may also be opened by the account that owns the file
// (a path of the engine); an empty path takes the grant back. A start uses the grant up.
void GrantUserDriverDevice(const std::u16string &name, const std::u16string &accountFile);
// The host path of the device of the service's running driver; false when this process runs no
// driver for it.
bool GetUserDriverDevice(const std::u16string &name, std::string &device);

// What a start came to.
enum class UserDriverStart { NotAnImage, Started, Failed };

// Starts the driver image of the service (binaryPath as the service table keeps it; the service
// table's folder is not where devices live). Failed leaves the reason in *error; nothing of the
// start remains then.
UserDriverStart StartUserDriver(const std::u16string &name, const std::u16string &binaryPath,
                                const std::string &serviceFolder, DWORD *error);
// Whether this process started the service's driver and it still runs. *exitCode receives the
// program's exit code once it ended (the record is then forgotten).
bool IsUserDriverRunning(const std::u16string &name, DWORD *exitCode);
// Whether this process runs a driver for the service.
bool HasUserDriver(const std::u16string &name);
// Asks the driver to stop; true when it was running (it may still be ending).
bool StopUserDriver(const std::u16string &name);

}  // namespace custrel::platform
