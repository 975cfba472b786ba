// CFileHandle: the value that the file layer hands out for an open file. Its member functions are
// the file layer's handle functions; each stores the run-time library's error number (errno,
// Windows numbering) after its call, whatever the result. Copies are plain copies: a copy does
// not own the file.
//
// CAutoCloseFileHandle owns its file and closes it when it goes out of scope.
//
// CFileCharsetDetector guesses whether a text file holds UTF-16 or single-byte text.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/fileapi.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

class CUSTREL_API CFileHandle {
 public:
  enum { INVALID_FILE_HANDLE = -1 };

  CFileHandle();
  CFileHandle(const CFileHandle &other);
  CFileHandle &operator=(const CFileHandle &other);

  // Handle -1, error number 0 (nothing is closed).
  void Reset();
  // Moves the handle into target (both fields) and resets this object.
  void Copy(CFileHandle &target);
  int IsOK() const { return m_Handle != INVALID_FILE_HANDLE; }
  int IsFailed() const { return m_Handle == INVALID_FILE_HANDLE; }
  int GetLastErrno() const { return m_LastErrno; }

  int close();
  int read(void *buffer, unsigned int size);
  int write(const void *bytes, unsigned int size);
  int write_string(const KString &text, CStringCharSetMode mode);
  int write_string(const KString &text);
  int get_string(char *buffer, int size);
  int64_t seek(int64_t offset, int origin);
  int64_t tell();
  int64_t length();
  int chsize(int64_t size);
  int preallocate(int64_t size);
  int set_file_end();

 private:
  friend class CFileAPI;
  CFileHandle(int value, int lastErrno) : m_Handle(value), m_LastErrno(lastErrno) {}
  void KeepErrno();

  int32_t m_Handle;
  int32_t m_LastErrno;
};

class CUSTREL_API CAutoCloseFileHandle : public CFileHandle {
 public:
  CAutoCloseFileHandle();
  // Takes over the handle; the source must not be closed separately.
  CAutoCloseFileHandle(const CFileHandle &handle);
  CAutoCloseFileHandle(const CAutoCloseFileHandle &) = delete;
  CAutoCloseFileHandle &operator=(const CAutoCloseFileHandle &) = delete;
  // Closes the handle held (if any) and takes over the given one.
  CAutoCloseFileHandle &operator=(const CFileHandle &handle);
  virtual ~CAutoCloseFileHandle();
};

class CUSTREL_API CFileCharsetDetector {
 public:
  // CHARSET_UTF16 or CHARSET_ANSI from the first bytes of a text (never UTF-8).
  static CStringCharSetMode get_charset(const BYTE *bytes, int n);
  static CStringCharSetMode get_text_file_charset(const char16_t *path);
};
