// CFileVersion: the version resource of an executable file (PE image: program or library), and
// the comparison of two files' versions.
//
// CFileVersion reads the file through the file layer and finds the version
// resource (type 16, name 1) in the image's resource tree. Every offset and size of the file is
// checked against the file and the structure it lies in: a damaged or hostile file gives a
// failure with a Win32 error, never a read outside the data.
//
// The version block is the resource as the file holds it: VS_VERSIONINFO, whose value is the
// fixed file information (VS_FIXEDFILEINFO), with StringFileInfo and VarFileInfo below it. Each
// node is: total length, value length (bytes; 16-bit units for text), type (1 text, 0 binary),
// zero-terminated 16-bit key, padding to 4 bytes, value, padding to 4 bytes, child nodes.
#pragma once

#include "custrel_export.h"
#include "foundation/wintypes.h"

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;  // major << 16 | minor
  DWORD dwFileVersionLS;  // build << 16 | revision
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

class CUSTREL_API CFileVersion {
 public:
  CFileVersion();
  // Version blocks are not copied; assigning one to another keeps the target's own block.
  CFileVersion(const CFileVersion &) = delete;
  CFileVersion &operator=(const CFileVersion &) { return *this; }
  virtual ~CFileVersion();

  // Reads the version block of a file (the previous block is freed first): 1 on success, 0 when
  // the file has none or cannot be read (the last-error value tells why).
  int Load(const char16_t *path);
  // A value of the block by its path: "\" the fixed file information,
  // "\VarFileInfo\Translation" the language and code-page pairs,
  // "\StringFileInfo\040904B0\FileVersion" a text (length in 16-bit units, its terminator
  // included). 1 when found; 0 without a block or when the path names no node.
  int GetValue(const char16_t *subBlock, void **value, UINT *length);

  // Compares the major and minor file versions of two files: -1, 0 or 1. -1 when a has no
  // version information, 1 when b has none.
  static int CompareFileVersions(const char16_t *a, const char16_t *b);

 protected:
  BYTE *m_VersionInfo;
};
