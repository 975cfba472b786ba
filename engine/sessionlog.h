// The session log's words kept by the engine itself, and the seams tests use to read the
// once-per-process settings again and to shorten the wait for the log lock.
#pragma once

#include "foundation/wintypes.h"

namespace custrel::engine {

extern const char16_t kLogBeginType[];           // "BEGIN"
extern const char16_t kLogRestoreMessageType[];  // "RESTORE_MESSAGE"
extern const char16_t kLogResultType[];          // "RESULT"
extern const char16_t kLogSentFileType[];        // "SENT FILE"
extern const char16_t kLogDownloadedFileType[];  // "DOWNLOADED_FILE"

// How long a writer waits for the log lock before it writes without it (30 seconds).
constexpr DWORD kDefaultLogLockTimeoutMs = 30000;
void SetLogLockTimeoutMs(DWORD ms);

// Forgets the time-stamp form (product constant -25) and the debug-line setting, so that the
// next line reads them again.
void ResetSessionLogSettings();

}  // namespace custrel::engine
