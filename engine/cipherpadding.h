// The zero bytes that a cipher of 8-byte blocks (Blowfish) leaves behind a decoded volume.
#pragma once

namespace custrel::engine {

// Cuts the zero bytes (at most 7) that follow the end of the volume's own layout in a decoded
// file whose length is a multiple of 8: the sync flush (00 00 FF FF) that ends a compressed
// plain stream, or the last whole frame of a framed volume. A file that does not end so is left
// as it is. 1 when the file was cut.
int CutCipherPadding(const char16_t *path);

}  // namespace custrel::engine
