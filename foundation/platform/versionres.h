// The version resource of a PE image, found in its resource tree (type 16, name 1) with every
// offset and size checked against the image and the structure it lies in, and the lookup of a
// value in a version block. The image is read through VersionImage, so the caller chooses how
// the file is reached.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/wintypes.h"

namespace custrel::platform {

// An image read at offsets that must lie wholly within it.
class VersionImage {
 public:
  virtual ~VersionImage() = default;
  // ERROR_SUCCESS when all n bytes were read; ERROR_BAD_EXE_FORMAT when the image ends before
  // them; else the read's error.
  virtual DWORD Read(uint64_t offset, void *buffer, uint64_t n) = 0;
};

// The image's version block: ERROR_SUCCESS, or ERROR_BAD_EXE_FORMAT for an image that is not
// sound, ERROR_RESOURCE_DATA_NOT_FOUND without resources, ERROR_RESOURCE_TYPE_NOT_FOUND or
// ERROR_RESOURCE_NAME_NOT_FOUND without a version resource, ERROR_INVALID_DATA for a damaged
// block, or the image's read error.
DWORD ReadVersionBlock(VersionImage &image, std::vector<BYTE> &block);

// Finds a value in a block from GetFileVersionInfoW: node keys are compared without regard to
// case. The block's own lengths bound every step.
BOOL VerQueryValueW(const void *block, const char16_t *subBlock, void **value, UINT *length);

}  // namespace custrel::platform
