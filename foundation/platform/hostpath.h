// The path map: the one place where a Windows-form path of the engine becomes a host path and a
// host path that the engine finds becomes a Windows-form path.
//
// Windows form to host form:
//   - "\\?\" is dropped ("\\?\UNC\server\share" becomes "\\server\share");
//   - '\' becomes '/';
//   - a drive letter ("C:", "C:\x", "C:x") maps through the drive table; by default only "C:" is
//     mapped, to "/";
//   - a UNC name "\\server\share\..." maps through the share table (empty by default);
//   - an unmapped drive or share fails with errno ENOENT ("path not found");
//   - a path that starts with '/' (or a single '\') is a host path already and is taken as it is;
//   - a relative path stays relative;
//   - names go from UTF-16 to UTF-8. Lone surrogates in the range U+DC80..U+DCFF stand for the
//     raw bytes 0x80..0xFF of host names that are not valid UTF-8, so that every host name comes
//     back to the same bytes.
//
// Mappings come from the setters below and, once at first use, from the environment variable
// CUSTREL_PATH_MAP: entries separated by ';', each "D:=/host/root" or "\\server\share=/host/root".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace custrel::platform {

// Windows path to host path. False (with errno ENOENT) for an unmapped drive or share, and
// (with errno EINVAL) for a null path.
bool ToHostPath(const char16_t *windowsPath, std::string &hostPath);
bool ToHostPath(std::u16string_view windowsPath, std::string &hostPath);

// Host path to Windows form: the longest drive or share root that holds the path gives its
// letter or share name ("/home/x" is "C:\home\x" by default); a path under no mapped root keeps
// its host form with '\' separators ("\srv\x" when "/srv" is under no root - only when "C:" is
// unmapped); a relative path stays relative with '\' separators.
std::u16string FromHostPath(std::string_view hostPath);

// Opens a Windows-form path with fopen's mode; the descriptor is close-on-exec. Null with errno
// on failure.
std::FILE *OpenHostFile(const char16_t *windowsPath, const char *mode);

// Maps a drive letter to a host folder; a null or empty root removes the mapping.
void SetDriveMapping(char16_t letter, const char16_t *hostRoot);
// Maps a share "\\server\share" (either separator, case-insensitive) to a host folder; a null or
// empty root removes the mapping.
void SetShareMapping(const char16_t *uncShare, const char16_t *hostRoot);
// Back to the defaults: "C:" is "/", nothing else is mapped (the environment is not read again).
void ResetPathMappings();

bool IsDriveMapped(char16_t letter);
// uncShare: "\\server\share" (either separator, an optional trailing separator).
bool IsShareMapped(std::u16string_view uncShare);

// The map as it stands, in the form of CUSTREL_PATH_MAP (every drive, mapped or not, and every
// share), so that a program of our own that the layer starts maps paths as this process does.
std::string PathMapText();

// The name conversions of the map (see above for bytes that are not UTF-8).
std::string NameToHost(std::u16string_view name);
std::u16string NameFromHost(std::string_view name);

}  // namespace custrel::platform
