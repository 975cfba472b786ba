/*
 * Fills buffers from the kernel with getrandom, and passes calls for the shared sequence straight
 * to rand and srand.
 */
#include "foundation/platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace custrel::platform {

bool GetRandomBytes(void *buffer, size_t size) {
  auto *out = static_cast<unsigned char *>(buffer);
  while (size > 0) {
    ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A call may deliver fewer bytes than asked, so the loop asks for the rest.
    out += got;
    size -= size_t(got);
  }
  return true;
}

int RunTimeRandom() { return std::rand(); }

void SeedRunTimeRandom(unsigned seed) { std::srand(seed); }

}  // namespace custrel::platform
