// The version resource of a file read through the file layer (the image and block parser is the
// platform's, foundation/platform/versionres.h), and CFileVersion over it.
#include "foundation/fileversion.h"
#include "foundation/coding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileversion_internal.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/versionres.h"

namespace pf = custrel::platform;

namespace {

// The image file, read at offsets that must lie wholly within it.
class ImageFile : public pf::VersionImage {
 public:
  // A failed open is kept in m_error, since a constructor returns nothing. The fallback to
  // ERROR_FILE_NOT_FOUND matters when the file layer left no error: otherwise OpenError would
  // report success for a file that is not open.
  explicit ImageFile(const char16_t *path) : m_handle(CFileAPI::open_rb(path)) {
    if (m_handle.IsFailed()) {
      m_error = pf::GetLastError();
      if (m_error == pf::ERROR_SUCCESS) m_error = pf::ERROR_FILE_NOT_FOUND;
      return;
    }
    m_size = CFileAPI::length(m_handle);
    if (m_size < 0) m_error = pf::ERROR_CANTREAD;
  }

  DWORD OpenError() const { return m_error; }

  // The error of a read: 0 when all n bytes were read.
  DWORD Read(uint64_t offset, void *buffer, uint64_t n) override {
    // Comparing n with the bytes left, and not offset + n with the size, keeps a huge offset from
    // a damaged image from wrapping round and passing.
    if (offset > static_cast<uint64_t>(m_size) || n > static_cast<uint64_t>(m_size) - offset) {
      return pf::ERROR_BAD_EXE_FORMAT;  // the file ends before the structure does
    }
    if (CFileAPI::seek(m_handle, static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset)) {
      return pf::ERROR_CANTREAD;
    }
    BYTE *at = static_cast<BYTE *>(buffer);
    // One read may deliver less than asked, so the loop runs until all n bytes are in. Chunks of
    // at most 1 MiB keep the count within the unsigned and int types of the read call.
    while (n > 0) {
      unsigned chunk = static_cast<unsigned>(std::min<uint64_t>(n, 1 << 20));
      int got = CFileAPI::read(m_handle, at, chunk);
      if (got <= 0) return pf::ERROR_CANTREAD;
      at += got;
      n -= static_cast<uint64_t>(got);
    }
    return pf::ERROR_SUCCESS;
  }

 private:
  CAutoCloseFileHandle m_handle;
  int64_t m_size = -1;
  DWORD m_error = pf::ERROR_SUCCESS;
};

DWORD ReadFileVersionBlock(const char16_t *path, std::vector<BYTE> &block) {
  if (path == nullptr) return pf::ERROR_INVALID_PARAMETER;
  ImageFile file(path);
  if (file.OpenError() != pf::ERROR_SUCCESS) return file.OpenError();
  return pf::ReadVersionBlock(file, block);
}

}  // namespace

namespace custrel::platform {

// The whole block has to be read to learn its size, so asking for the size and then the data reads
// the file twice.
DWORD GetFileVersionInfoSizeW(const char16_t *path, DWORD *handle) {
  if (handle != nullptr) *handle = 0;
  std::vector<BYTE> block;
  DWORD error = ReadFileVersionBlock(path, block);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(const char16_t *path, DWORD handle, DWORD size, void *data) {
  (void)handle;
  if (data == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<BYTE> block;
  DWORD error = ReadFileVersionBlock(path, block);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // The smaller of buffer and block is copied, so a larger buffer keeps its own bytes behind the
  // block.
  const DWORD copied = std::min(size, static_cast<DWORD>(block.size()));
  std::memcpy(data, block.data(), copied);
  if (copied < block.size() && copied >= 2) {
    // The block's own length now covers only what was copied.
    BYTE *bytes = static_cast<BYTE *>(data);
    // The block starts with its length in 16 bits, which is why at least two bytes must have been
    // copied to get here.
    custrel::Put16(bytes, static_cast<uint16_t>(copied));
  } else if (copied < 2) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace custrel::platform

// ---- CFileVersion ----

CFileVersion::CFileVersion() : m_VersionInfo(nullptr) {}

CFileVersion::~CFileVersion() { delete[] m_VersionInfo; }

// The old block is dropped first, so a failed Load leaves the object empty and GetValue then
// returns 0. Pointers from an earlier GetValue die with it.
int CFileVersion::Load(const char16_t *path) {
  delete[] m_VersionInfo;
  m_VersionInfo = nullptr;
  DWORD handle = 0;
  const DWORD size = pf::GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) return 0;
  // The extra byte and the () leave a zero behind the block. Passing size + 1 below lets the whole
  // block fit, so its length is not cut.
  m_VersionInfo = new (std::nothrow) BYTE[size + 1]();
  if (m_VersionInfo == nullptr) {
    pf::SetLastError(pf::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!pf::GetFileVersionInfoW(path, handle, size + 1, m_VersionInfo)) {
    delete[] m_VersionInfo;
    m_VersionInfo = nullptr;
    return 0;
  }
  return 1;
}

int CFileVersion::GetValue(const char16_t *subBlock, void **value, UINT *length) {
  if (m_VersionInfo == nullptr) return 0;
  return pf::VerQueryValueW(m_VersionInfo, subBlock, value, length) ? 1 : 0;
}

namespace {

// The major and minor file version of a file, when it has a whole fixed file information.
bool FileVersionMS(const char16_t *path, DWORD &versionMS) {
  CFileVersion version;
  void *value = nullptr;
  UINT length = 0;
  // GetValue hands out a pointer into the block that version owns, so the number must be copied
  // before this function returns. The length test keeps the copy within the fixed information.
  if (!version.Load(path) || !version.GetValue(u"\\", &value, &length) ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return false;
  }
  // memcpy is used because the bytes need not be aligned for a DWORD.
  std::memcpy(&versionMS,
              static_cast<const BYTE *>(value) + offsetof(VS_FIXEDFILEINFO, dwFileVersionMS),
              sizeof(versionMS));
  return true;
}

}  // namespace

// The major number is in the high word and the minor in the low one, so a plain compare orders
// them: 1.10 (0x0001000A) is above 1.9 (0x00010009). Build and revision are not looked at. A file
// without a version sorts below one that has it, and if neither has one the result is -1.
int CFileVersion::CompareFileVersions(const char16_t *a, const char16_t *b) {
  DWORD versionA = 0;
  DWORD versionB = 0;
  if (!FileVersionMS(a, versionA)) return -1;
  if (!FileVersionMS(b, versionB)) return 1;
  if (versionA < versionB) return -1;
  return versionA > versionB ? 1 : 0;
}
