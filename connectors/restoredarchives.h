// The item archives that a restore's queues brought back whole, as the connectors that hand
// restored archives to their host (MySQL, mailboxes) choose them.
#pragma once

#include "engine/restoreinfo.h"
#include "foundation/kstringarray.h"

class CDirInfo;

namespace custrel::connectors {

// The new names of the chosen item archives (file type 3) that came back whole: every volume
// applied, the file there, the run not cancelled. Every other chosen archive gets an "ERROR" line
// of the format (formatted with its source name) and sets failed to 1; so does a cancelled run.
KStringArray WholeRestoredArchives(CDirInfo &set, CRestoreInfo &request,
                                   CRestoreInfo::CRestoreFileQueueResult run,
                                   const char16_t *notRestored, int &failed);

}  // namespace custrel::connectors
