// The check of an automatic update's detached signature: Ed25519 (RFC 8032) over the whole
// archive, against a public key in PEM form (SubjectPublicKeyInfo, as `openssl pkey -pubout`
// writes it).
#pragma once

#include <cstdint>

#include "foundation/kstring.h"

namespace custrel::net {

// Reads the archive (at most sizeLimit bytes), the signature file (64 bytes) and the key file,
// and checks the signature. Empty when it matches, else the reason in a sentence of the update
// log.
KString CheckUpdateSignature(const char16_t *archive, const char16_t *signature,
                             const char16_t *publicKeyFile, uint64_t sizeLimit);

}  // namespace custrel::net
