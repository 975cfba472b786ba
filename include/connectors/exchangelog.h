// The session-log function of the Exchange connectors and the texts of their failure codes: the
// ESE backup client reports every call through the first; both runs show a failure's code
// behind "> " with the second.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

// Writes "0x%08X on %s: %s" (result, where, text) as a "SQL_OUPUT" line of the session log of the
// set (context, a CDirInfo); a successful read of a file or write of a restored file is not
// written. A call whose place is "WARNING" writes its text as a "WARNING" line.
CUSTREL_API void WriteExchangeBackupLog(LONG result, const char16_t *where, const char16_t *text,
                                        void *context);
// The text of a failure code: the host's text for the codes of the messaging system and the
// store that it names, else the system's text (of the Windows error inside an HRESULT of that
// facility).
CUSTREL_API KString ExchangeBackupGetErrorText(LONG result);
