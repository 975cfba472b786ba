// The initial tables of Blowfish (the digits of pi), generated once by scripts/blowfish_tables.py.
#pragma once

#include <cstdint>

namespace custrel::crypto {

extern const uint32_t kBlowfishInitialP[18];
extern const uint32_t kBlowfishInitialS[4][256];

}  // namespace custrel::crypto
