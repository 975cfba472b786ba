// Drivers of our own that run in user space. There is no kernel here to load a driver image, so
// a kernel-driver service whose image is one of our driver programs is started as a child
// process: the layer makes the service's device, a named pipe (FIFO) at DeviceHostPath(name),
// starts the image with the service name and the device's host path as its arguments (and this
// process's path map in CUSTREL_PATH_MAP, so that it reads the paths of its values alike), counts
// the service as running once the program wrote its ready line ("ready") on its standard output,
// and lets the program's standard error through to ours.
//
// An image qualifies only when it is a regular file of this user that nobody else may write and
// that begins with the ELF magic; anything else is left to the caller's "not supported" path.
// A stop sends the program SIGTERM (it ends once what was written into the device is handled)
// and frees a writer that waits for a reader of the device; the device goes with the stop.
#pragma once

#include <string>

#include "foundation/wintypes.h"

namespace custrel::platform {

// The host path of a device "\\.\name": "devices/<name>" in the service table's folder.
std::string DeviceHostPath(const std::u16string &serviceFolderName, const std::string &folder);

// What a start came to.
enum class UserDriverStart { NotAnImage, Started, Failed };

// Starts the driver image of the service (binaryPath as the service table keeps it). Failed
// leaves the reason in *error; nothing of the start remains then.
UserDriverStart StartUserDriver(const std::u16string &name, const std::u16string &binaryPath,
                                const std::string &folder, DWORD *error);
// Whether this process started the service's driver and it still runs. *exitCode receives the
// program's exit code once it ended (the record is then forgotten).
bool IsUserDriverRunning(const std::u16string &name, DWORD *exitCode);
// Whether this process runs a driver for the service.
bool HasUserDriver(const std::u16string &name);
// Asks the driver to stop; true when it was running (it may still be ending).
bool StopUserDriver(const std::u16string &name);

}  // namespace custrel::platform
