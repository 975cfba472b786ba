// Key=value files: small ANSI text files of "key=value" lines held in memory (CDataFile), and a
// writer of such files with a comment before each item (SaveDataFileItems).
//
// On reading, a line runs up to its '\n' ("\r\n" and "\n" ends are both taken) and is read as at
// most 16,383 bytes (a longer line counts as several lines); empty lines and lines beginning with
// '#' are skipped, as are lines without '='. A line splits at its first '='; key and value lose
// their blanks (spaces only) at both ends. Lines are written as "%s=%s\r\n".
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

class CUSTREL_API CDataFile {
 public:
  CDataFile();
  CDataFile(const CDataFile &other);
  CDataFile &operator=(const CDataFile &other);
  virtual ~CDataFile();

  // Replaces the content with the file's pairs; 0 (content kept) when the file cannot be opened.
  int LoadFileContent(const char16_t *path);
  // Writes every pair in order (the file is replaced); 0 when the file cannot be opened or a line
  // cannot be written.
  int SaveFileContent(const char16_t *path) const;

  // The value of the first pair with that key (compared exactly); empty, never null, when there is
  // none. Valid until that pair is changed or deleted.
  const char16_t *GetValue(const char16_t *key) const;
  // The value's leading decimal number; -1 when the value is empty or the key absent.
  int GetIntValue(const char16_t *key) const;
  template <typename... Args>
  const char16_t *GetValueWithFormat(const char16_t *format, const Args &...args) const {
    KString key;
    key.Format(format, args...);
    return GetValue(key);
  }
  // Replaces the value of the first pair with that key (1) or appends the pair (0, last error
  // ERROR_SUCCESS). A key or value that the file could not hold on one line (a line break in
  // either, '=' in the key, a null key) or could not give back as it is (a character outside the
  // ANSI code page, which the file would store as '?') is refused: 0, nothing changes, last
  // error ERROR_INVALID_DATA.
  int SetValue(const char16_t *key, const char16_t *value);
  // SetValue with the number written as "%u".
  int SetIntValue(const char16_t *key, int value);
  // Removes the first pair with that key (1); 0 when there is none.
  int DeleteValue(const char16_t *key);

 protected:
  int Find(const char16_t *key) const;

  KStringArray m_Keys;
  KStringArray m_Values;
};

// One item of a commented key=value file.
class CUSTREL_API CDataFileItem {
 public:
  CDataFileItem();
  CDataFileItem(const char16_t *key, const char16_t *comment, const char16_t *value);
  CDataFileItem(const CDataFileItem &other);
  CDataFileItem &operator=(const CDataFileItem &other);
  ~CDataFileItem();

  KString Key;
  KString Comment;
  KString Value;
};

// Writes each item as "\n\n# comment\nkey=value\r\n" (the file is replaced). 0 when the file
// cannot be opened or written, and (before the file is touched, last error ERROR_INVALID_DATA)
// when an item holds a line break or a character outside the ANSI code page, or its key holds
// '='.
CUSTREL_API int SaveDataFileItems(const char16_t *path, const CDataFileItem *items, int count);
