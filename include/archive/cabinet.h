// Cabinet files (Microsoft's ".cab" packages, as the SharePoint content-migration tool writes
// them), read through libmspack. The walk follows the setup library's cabinet iteration: the
// callback is told of every file in the cabinet and answers whether to extract it and where to,
// then is told of each extraction's result.
//
// Member names come from outside: a cabinet holding a member whose name is absolute, names a
// drive or a server, or climbs out with ".." is refused whole before any notification, so that
// no caller ever sees such a name.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/wintypes.h"

// Notifications of the walk.
inline constexpr UINT SPFILENOTIFY_FILEINCABINET = 0x00000011;
inline constexpr UINT SPFILENOTIFY_FILEEXTRACTED = 0x00000013;
// Answers to SPFILENOTIFY_FILEINCABINET.
inline constexpr UINT FILEOP_ABORT = 0;
inline constexpr UINT FILEOP_DOIT = 1;
inline constexpr UINT FILEOP_SKIP = 2;

// param1 of SPFILENOTIFY_FILEINCABINET: the member; the callback fills FullTargetName (the
// file to extract to) when it answers FILEOP_DOIT.
struct FILE_IN_CABINET_INFO_W {
  const char16_t *NameInCabinet;
  DWORD FileSize;
  DWORD Win32Error;
  WORD DosDate;
  WORD DosTime;
  WORD DosAttribs;
  char16_t FullTargetName[260];
};

// param1 of SPFILENOTIFY_FILEEXTRACTED: the file written, the member and the result (0 on
// success).
struct FILEPATHS_W {
  const char16_t *Target;
  const char16_t *Source;
  UINT Win32Error;
  DWORD Flags;
};

using PSP_FILE_CALLBACK_W = UINT (*)(void *context, UINT notification, uintptr_t param1,
                                     uintptr_t param2);

// Walks the cabinet; TRUE when every member was handled. FALSE with the last error set when the
// cabinet cannot be opened or read (ERROR_INVALID_DATA for a damaged cabinet or a refused member
// name), an extraction failed, or the callback answered FILEOP_ABORT (ERROR_CANCELLED) or a
// nonzero result to an extraction's notification.
CUSTREL_API BOOL SetupIterateCabinetW(const char16_t *cabinet, DWORD reserved,
                                      PSP_FILE_CALLBACK_W callback, void *context);
