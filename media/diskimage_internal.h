// Test seams of the disk-image file.
#pragma once

#include <cstdint>

namespace custrel::media {

// The largest container file, 4 GiB by default (its index holds 32-bit offsets). Tests set a
// smaller limit to reach the refusal without writing gigabytes; 0 restores the default.
void SetImageContainerLimit(uint64_t bytes);
uint64_t GetImageContainerLimit();

}  // namespace custrel::media
