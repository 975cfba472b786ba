// The parameter records of the Windows tape interface, laid out as the Windows ones (the two
// Get forms are 32 bytes each): what the tape destinations read from and hand to a drive.
#pragma once

#include <cstdint>

#include "foundation/wintypes.h"

struct TAPE_GET_DRIVE_PARAMETERS {
  BYTE ECC;
  BYTE Compression;
  BYTE DataPadding;
  BYTE ReportSetmarks;
  DWORD DefaultBlockSize;
  DWORD MaximumBlockSize;
  DWORD MinimumBlockSize;
  DWORD MaximumPartitionCount;
  DWORD FeaturesLow;
  DWORD FeaturesHigh;
  DWORD EOTWarningZoneSize;
};
static_assert(sizeof(TAPE_GET_DRIVE_PARAMETERS) == 32);

struct TAPE_GET_MEDIA_PARAMETERS {
  int64_t Capacity;
  int64_t Remaining;
  DWORD BlockSize;
  DWORD PartitionCount;
  BYTE WriteProtected;
};
static_assert(sizeof(TAPE_GET_MEDIA_PARAMETERS) == 32);

struct TAPE_SET_DRIVE_PARAMETERS {
  BYTE ECC;
  BYTE Compression;
  BYTE DataPadding;
  BYTE ReportSetmarks;
  DWORD EOTWarningZoneSize;
};

struct TAPE_SET_MEDIA_PARAMETERS {
  DWORD BlockSize;
};
