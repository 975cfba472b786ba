// Visibility of the library's interface.
#pragma once

// Classes and functions that hosts call are exported; everything else stays hidden.
#define CUSTREL_API __attribute__((visibility("default")))
// Free functions that hosts call under their plain names.
#define CUSTREL_C_API extern "C" __attribute__((visibility("default")))
