// The lock of the installation's configuration file.
#pragma once

#include "foundation/locks.h"

namespace custrel::engine {

// The configuration file belongs to the installation: the host, the other processes of the user
// and the other threads of this one read and write it. Every read and write of it holds this
// lock (the user's, across processes, "OrvantaConfigurationLock"), the one that the dial-up use
// of the destinations holds while it changes the file. It is re-entrant for its thread, so a
// change that reads the file and writes it again holds it around both.
CLockSemaphore &ConfigurationLock();

}  // namespace custrel::engine
