// Test seams of the settings storage.
#pragma once

namespace custrel::settings {

// Forgets the cached "CustomLocalCachePath", so that the next data-file path reads it again.
void ResetCustomLocalCachePath();

}  // namespace custrel::settings
