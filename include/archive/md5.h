// MD5 message digest (RFC 1321) under plain C names, for the block-signature file, the patch
// engine's block comparison and the file integrity lists, and for hosts.
//
// The state is laid out for callers that allocate it themselves; every word is a 32-bit word in
// the machine's own (little-endian) order.
#pragma once

#include <cstdint>

#include "custrel_export.h"

struct md5_state_s {
  uint32_t count[2];      // bits hashed so far, the low word first
  uint32_t abcd[4];       // the chaining words A, B, C, D
  unsigned char buf[64];  // bytes of a block not yet complete
};
typedef struct md5_state_s md5_state_t;

// Clears the bit count and sets the chaining words to the RFC's initial values.
CUSTREL_C_API void md5_init(md5_state_t *state);
// Adds length bytes (no alignment needed); a length of 0 or less adds nothing.
CUSTREL_C_API void md5_append(md5_state_t *state, const unsigned char *data, int length);
// Pads the message and writes the 16-byte digest, A first, each word low byte first. The state
// is spent afterwards: start again with md5_init.
CUSTREL_C_API void md5_finish(md5_state_t *state, unsigned char digest[16]);
// Runs the seven inputs of the RFC's test suite; 1 when every digest matches, 0 otherwise.
CUSTREL_C_API int md5_test();
