/*
 * Builds a file name stamped with the shared StartTime: whatever follows the last dot goes, dot
 * included, and the formatted date and time is appended.
 */
#include "services/usedspace.h"

SYSTEMTIME CBackupStorageUser::StartTime = {};

KString CBackupStorageUser::MakeTimedFileName(const char16_t *name, const char16_t *format) {
  KString result(name);
  const int dot = result.ReverseFind(u'.');
  if (dot >= 0) result = result.Left(dot);
  KString stamp;
  stamp.Format(format != nullptr ? format : u"", StartTime.wYear, StartTime.wMonth, StartTime.wDay,
               StartTime.wHour, StartTime.wMinute, StartTime.wSecond);
  result += stamp;
  return result;
}
