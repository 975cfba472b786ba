/*
 * Passes the operations of a handle on to CFileAPI and copies errno into the handle straight
 * afterwards, so that the reason for a failure outlives later calls that change errno. The result
 * of the operation goes back to the caller as it came. Copying a handle object copies its values
 * only, so several objects can stand for one open file. The auto-closing kind closes its file when
 * another handle is assigned to it or when it is destroyed.
 */
#include "foundation/filehandle.h"

#include <cerrno>

CFileHandle::CFileHandle() : m_Handle(INVALID_FILE_HANDLE), m_LastErrno(0) {}

CFileHandle::CFileHandle(const CFileHandle &other) = default;

CFileHandle &CFileHandle::operator=(const CFileHandle &other) = default;

void CFileHandle::Reset() {
  m_Handle = INVALID_FILE_HANDLE;
  m_LastErrno = 0;
}

// Hands the handle over: the target receives the values and this object is reset, so only one of
// the two still refers to the file.
void CFileHandle::Copy(CFileHandle &target) {
  // Without this test, Reset would wipe the handle that was to be kept.
  if (&target == this) return;
  target.m_Handle = m_Handle;
  target.m_LastErrno = m_LastErrno;
  Reset();
}

// Has to run directly after the CFileAPI call, before anything else can change errno. It copies
// errno whatever the result was, so the caller judges success by the returned value.
void CFileHandle::KeepErrno() { m_LastErrno = errno; }

int CFileHandle::close() {
  int r = CFileAPI::close(*this);
  KeepErrno();
  return r;
}

int CFileHandle::read(void *buffer, unsigned int size) {
  int r = CFileAPI::read(*this, buffer, size);
  KeepErrno();
  return r;
}

int CFileHandle::write(const void *bytes, unsigned int size) {
  int r = CFileAPI::write(*this, bytes, size);
  KeepErrno();
  return r;
}

int CFileHandle::write_string(const KString &text, CStringCharSetMode mode) {
  int r = CFileAPI::write_string(*this, text, mode);
  KeepErrno();
  return r;
}

int CFileHandle::write_string(const KString &text) {
  int r = CFileAPI::write_string(*this, text);
  KeepErrno();
  return r;
}

int CFileHandle::get_string(char *buffer, int size) {
  int r = CFileAPI::get_string(*this, buffer, size);
  KeepErrno();
  return r;
}

int64_t CFileHandle::seek(int64_t offset, int origin) {
  int64_t r = CFileAPI::seek(*this, offset, origin);
  KeepErrno();
  return r;
}

int64_t CFileHandle::tell() {
  int64_t r = CFileAPI::tell(*this);
  KeepErrno();
  return r;
}

int64_t CFileHandle::length() {
  int64_t r = CFileAPI::length(*this);
  KeepErrno();
  return r;
}

int CFileHandle::chsize(int64_t size) {
  int r = CFileAPI::chsize(*this, size);
  KeepErrno();
  return r;
}

int CFileHandle::preallocate(int64_t size) {
  int r = CFileAPI::preallocate(*this, size);
  KeepErrno();
  return r;
}

int CFileHandle::set_file_end() {
  int r = CFileAPI::set_file_end(*this);
  KeepErrno();
  return r;
}

CAutoCloseFileHandle::CAutoCloseFileHandle() = default;

// The handle passed in keeps its value, but the file is closed by this object from now on, so the
// other one must not close it as well.
CAutoCloseFileHandle::CAutoCloseFileHandle(const CFileHandle &handle) : CFileHandle(handle) {}

CAutoCloseFileHandle &CAutoCloseFileHandle::operator=(const CFileHandle &handle) {
  // Assigning the object to itself must not close the file that it goes on holding.
  if (static_cast<const CFileHandle *>(this) == &handle) return *this;
  if (IsOK()) CFileAPI::close(*this);
  CFileHandle::operator=(handle);
  return *this;
}

CAutoCloseFileHandle::~CAutoCloseFileHandle() {
  if (IsOK()) CFileAPI::close(*this);
}
