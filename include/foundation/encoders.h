// Encoders: UU and Base64 encoding of buffers and files with Base64 decoding (CUUEncoder), the
// URL form encoding of request variables (CURLEncoder); and the shell's special folders and
// folder-selection dialog.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

class CDynamicMemoryBlock;

// A window of the host.
using HWND = void *;

class CUSTREL_API CUUEncoder {
 public:
  enum CType : int {
    UUENCODE = 10000,  // UU alphabet: '`' for 0, then 0x21 .. 0x5F
    BASE64 = 10001,    // the MIME alphabet with '=' as padding
  };

  // Groups of three bytes become four characters of the type's alphabet, with no line breaks
  // and no UU length character; a final short group is completed with zero bits and its missing
  // bytes stand as '=' (Base64) or '`' (UU). The block's filled size is the number of characters
  // and a zero byte follows them. Any type other than BASE64 takes the UU alphabet. 1 on success,
  // 0 when memory is short.
  static int Encode(CType type, const BYTE *data, DWORD length, CDynamicMemoryBlock &out);
  // The same as text; the string keeps its old value when nothing was produced.
  static int Encode(CType type, const BYTE *data, DWORD length, KString &out);
  // Encodes the source file into the target file in lines of 45 bytes (60 characters), each UU
  // line behind its length character, lines separated by "\r\n". With header non-zero a mail
  // header (Base64) or the "begin 666" lines (UU, closed by a "`" line and "end") surround the
  // data. 1 on success; 0 for a type other than the two, for a target that is the source file
  // itself, and when a file cannot be opened, read or written (a half-written target is removed).
  static int EncodeFileEx(CType type, const char16_t *source, const char16_t *target, int header);
  // EncodeFileEx with a header into the source path with its extension replaced by ".UUE" or
  // ".B64" (appended when it has none); the target name is given back.
  static int EncodeFile(CType type, const char16_t *source, KString &target);
  // Decodes Base64 text (characters outside the alphabet are skipped) into out, which holds at
  // least three quarters of length bytes. The number of bytes written; 0 for an empty text and
  // for a length that is not a multiple of 4 unless the text ends with '='.
  static int Decode64(const BYTE *text, int length, BYTE *out);
  // Decodes a Base64 file of lines of at most 80 characters (as EncodeFileEx writes it without a
  // header). 1 at the end of the source; 0 for another type, a file that cannot be opened, a line
  // that gives no bytes, a failed write, or a target that is the source file itself.
  static int DecodeFile(CType type, const char16_t *source, const char16_t *target);
};

class CUSTREL_API CURLEncoder {
 public:
  // The URL form of one value: letters and digits stay, a blank becomes '+', every other byte
  // ('|' and '&' included, so that a value never adds a variable) becomes "%XX" (upper-case
  // hexadecimal). out holds at least three times the text's length plus one.
  static void EncodeVariable(const char *text, char *out);
  // '+' becomes a blank and "%XX" (hexadecimal digits of either case) one byte; a '%' not
  // followed by two hexadecimal digits stays as it is, and a '%' with fewer than two characters
  // behind it ends the text. out holds at least the text's length plus one.
  static void DecodeVariable(const char *text, char *out);
  // The same through the ANSI code page; out holds as many characters as the ANSI forms need.
  static void EncodeVariable(const char16_t *text, char16_t *out);
  static void DecodeVariable(const char16_t *text, char16_t *out);
};

// One row of the table of special folders: the CSIDL number and the value name of the folder in
// the shell's registry key.
struct CCSIDLInfo {
  int nCSIDL;
  const char16_t *szRegName;
};

// The path of a special folder with a final '\', or an empty string: the shell's folder, else the
// current user's "Shell Folders" registry value, else the local machine's value below
// "SOFTWARE\Microsoft\Windows\CurrentVersion", else (for 26, 28 and 40) below USERPROFILE.
CUSTREL_API KString GetPathOfSpecialFolder(HWND window, int csidl);
// The name the shell shows for the special folder; empty when there is none.
CUSTREL_API KString GetDisplayTitleOfSpecialFolder(HWND window, int csidl);
// Points table at the 19 rows and returns 19.
CUSTREL_API int GetCSIDLInfoArray(CCSIDLInfo *&table);
// The folder chosen in the folder dialog, with a final '\'; empty when cancelled.
CUSTREL_API KString InvokeSelectDirectoryDlg(HWND owner, const char16_t *title, UINT flags);
// The folder dialog with BIF_DONTGOBELOWDOMAIN; a chosen path is also written into the owner's
// control of that identifier (unless it is -1).
CUSTREL_API KString BrowseForDirectory(HWND owner, const char16_t *title, int controlID);
// The folder that the next folder dialogs answer with (this system shows none); null or empty
// makes them cancel.
CUSTREL_C_API void SetSelectDirectoryDlgChoice(const char16_t *folder);

// Folder-dialog flags.
constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
constexpr UINT BIF_DONTGOBELOWDOMAIN = 0x0002;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;
constexpr UINT BIF_UAHINT = 0x0100;
