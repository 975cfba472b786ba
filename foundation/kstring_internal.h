// Internals of KString shared between its sources and its tests.
#pragma once

#include <cstdint>

#include "foundation/kstring.h"

// The identifier GenerateUniqueID gives when the system has no random source: the time's low
// 32 bits and three products of two pseudo-random numbers seeded with it, "%08x" each, with '-'
// at indexes 8, 13, 18 and 23.
KString KStringMakeFallbackID(uint32_t timeLow);
