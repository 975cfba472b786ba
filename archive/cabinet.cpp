// The cabinet walk over libmspack. libmspack reads and writes through a table of file functions
// of its own; the walk gives it one over the file layer, so that cabinets and their targets are
// named in the engine's path form and reach the same files as the rest of the engine.
#include "archive/cabinet.h"

#include <mspack.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/platform/lasterror.h"

namespace {

namespace pf = custrel::platform;
namespace coding = custrel;

// One open file of libmspack's table.
struct CabFile {
  // Owned by this wrapper: Close closes it and then frees the wrapper.
  CFileHandle handle;
};

KString FromUtf8(const char *name) { return KString(coding::Utf8ToUtf16(name).c_str()); }

// Returns a heap CabFile under libmspack's opaque type, which the other table functions cast back.
// Null reports the failure to libmspack.
mspack_file *Open(mspack_system *, const char *name, int mode) {
  const KString path = FromUtf8(name);
  CFileHandle handle;
  if (mode == MSPACK_SYS_OPEN_READ) {
    handle = CFileAPI::open_rb(path);
  } else if (mode == MSPACK_SYS_OPEN_WRITE) {
    handle = CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0);
  } else {
    return nullptr;  // the walk neither updates nor appends
  }
  if (handle.IsFailed()) return nullptr;
  auto *file = new (std::nothrow) CabFile;
  if (file == nullptr) {
    // Nothing owns the handle yet at this point, so it must be closed by hand or it would stay
    // open.
    CFileAPI::close(handle);
    return nullptr;
  }
  file->handle = handle;
  return reinterpret_cast<mspack_file *>(file);
}

void Close(mspack_file *file) {
  auto *own = reinterpret_cast<CabFile *>(file);
  if (own == nullptr) return;
  CFileAPI::close(own->handle);
  delete own;
}

// A short count, zero at the end included, goes back as it is; only a negative result becomes -1.
int Read(mspack_file *file, void *buffer, int bytes) {
  if (bytes < 0) return -1;
  const int got = CFileAPI::read(reinterpret_cast<CabFile *>(file)->handle, buffer,
                                 static_cast<unsigned>(bytes));
  return got < 0 ? -1 : got;
}

int Write(mspack_file *file, void *buffer, int bytes) {
  if (bytes < 0) return -1;
  const int put = CFileAPI::write(reinterpret_cast<CabFile *>(file)->handle, buffer,
                                  static_cast<unsigned>(bytes));
  // Unlike a read, a short write counts as a failure, so a full disk cannot pass for a finished
  // member.
  return put != bytes ? -1 : put;
}

int Seek(mspack_file *file, off_t offset, int mode) {
  const int origin = mode == MSPACK_SYS_SEEK_START ? SEEK_SET
                     : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR
                                                   : SEEK_END;
  // libmspack wants 0 or -1 here, not the new position; that comes from Tell.
  return CFileAPI::seek(reinterpret_cast<CabFile *>(file)->handle, offset, origin) < 0 ? -1 : 0;
}

off_t Tell(mspack_file *file) {
  return static_cast<off_t>(CFileAPI::tell(reinterpret_cast<CabFile *>(file)->handle));
}

// libmspack's notes on damaged cabinets: the walk's result and last error carry the failure.
void Message(mspack_file *, const char *, ...) {}

// Reports a lack of memory as null instead of throwing. Free must stay its counterpart, since both
// use the global operators.
void *Alloc(mspack_system *, size_t bytes) { return ::operator new(bytes, std::nothrow); }
void Free(void *pointer) { ::operator delete(pointer); }
// libmspack passes the source first, memmove takes the destination first.
void Copy(void *from, void *to, size_t bytes) { std::memmove(to, from, bytes); }

// The initialisers are positional and follow the member order of mspack_system, which ends in a
// null pointer.
mspack_system g_FileLayer = {Open,    Close, Read, Write, Seek,   Tell,
                             Message, Alloc, Free, Copy,  nullptr};

// The member's name: UTF-8 when its flag says so, else ISO-8859-1.
KString MemberName(const mscabd_file &file) {
  if ((file.attribs & MSCAB_ATTRIB_UTF_NAME) != 0) return FromUtf8(file.filename);
  std::u16string name;
  // ISO-8859-1 bytes equal their code points. The cast to unsigned char comes first so that 0xE9
  // becomes U+00E9 and is not sign-extended to U+FFE9.
  for (const char *at = file.filename; *at != 0; ++at)
    name += static_cast<char16_t>(static_cast<unsigned char>(*at));
  return KString(name.c_str());
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A name that stays below the folder it is extracted into: relative, no drive or stream colon,
// no control character, no ".." part.
bool IsSafeMemberName(const KString &name) {
  const int length = name.GetLength();
  if (length == 0 || IsSeparator(name[0])) return false;
  int partStart = 0;
  for (int i = 0; i <= length; ++i) {
    // A separator is imagined after the last character so that the last part is checked too. In
    // "a\.." the real one sets partStart to 2, and at i = 4 the part is two long and both dots, so
    // the name is refused.
    const char16_t c = i < length ? name[i] : u'\\';
    if (c < 0x20 || c == u':') return false;
    if (!IsSeparator(c)) continue;
    if (i - partStart == 2 && name[partStart] == u'.' && name[partStart + 1] == u'.') return false;
    partStart = i + 1;
  }
  return true;
}

// Ties the cabinet to its decompressor on every return path: the cabinet is closed first, because
// closing it needs the decompressor. cab is null when it could not be created.
struct Decompressor {
  mscab_decompressor *cab = mspack_create_cab_decompressor(&g_FileLayer);
  mscabd_cabinet *open = nullptr;
  ~Decompressor() {
    if (cab == nullptr) return;
    if (open != nullptr) cab->close(cab, open);
    mspack_destroy_cab_decompressor(cab);
  }
};

BOOL Fail(DWORD error) {
  pf::SetLastError(error);
  return FALSE;
}

std::string ToUtf8(const char16_t *text) {
  return coding::Utf16ToUtf8(text, coding::LoneSurrogates::kReplace);
}

}  // namespace

// Asks the callback about each member, extracts those it accepts to the path it fills in, and
// reports each result back. The first failure or refusal ends the walk; members extracted before
// it stay on disk.
BOOL SetupIterateCabinetW(const char16_t *cabinet, DWORD, PSP_FILE_CALLBACK_W callback,
                          void *context) {
  if (cabinet == nullptr || callback == nullptr) return Fail(pf::ERROR_INVALID_PARAMETER);
  Decompressor reader;
  if (reader.cab == nullptr) return Fail(pf::ERROR_NOT_ENOUGH_MEMORY);
  const std::string path = ToUtf8(cabinet);
  reader.open = reader.cab->open(reader.cab, path.c_str());
  if (reader.open == nullptr) {
    const int error = reader.cab->last_error(reader.cab);
    return Fail(error == MSPACK_ERR_OPEN ? pf::ERROR_FILE_NOT_FOUND : pf::ERROR_INVALID_DATA);
  }
  // All names are checked before the first callback, so a cabinet with one bad name extracts
  // nothing at all.
  for (mscabd_file *file = reader.open->files; file != nullptr; file = file->next) {
    if (!IsSafeMemberName(MemberName(*file))) return Fail(pf::ERROR_INVALID_DATA);
  }
  for (mscabd_file *file = reader.open->files; file != nullptr; file = file->next) {
    const KString name = MemberName(*file);
    FILE_IN_CABINET_INFO_W info = {};
    info.NameInCabinet = name;
    info.FileSize = file->length;
    // Packs year, month and day into 7, 4 and 5 bits: 15 March 2024 gives 44 << 9 | 3 << 5 | 15 =
    // 0x586F.
    info.DosDate =
        static_cast<WORD>(((file->date_y - 1980) << 9) | (file->date_m << 5) | file->date_d);
    // Seconds are kept in steps of two: 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF.
    info.DosTime =
        static_cast<WORD>((file->time_h << 11) | (file->time_m << 5) | (file->time_s / 2));
    // Keeps the low six attribute bits and drops higher ones such as the UTF-8 name flag.
    info.DosAttribs = static_cast<WORD>(file->attribs & 0x3F);
    const UINT answer =
        callback(context, SPFILENOTIFY_FILEINCABINET, reinterpret_cast<uintptr_t>(&info),
                 reinterpret_cast<uintptr_t>(cabinet));
    if (answer == FILEOP_SKIP) continue;
    // Any answer but skip or do-it aborts, with the error the callback left in info or, without
    // one, as cancelled.
    if (answer != FILEOP_DOIT)
      return Fail(info.Win32Error != 0 ? info.Win32Error : pf::ERROR_CANCELLED);
    // The callback filled this buffer; ending it here bounds the string read on the next line.
    info.FullTargetName[259] = 0;
    const KString target(info.FullTargetName);
    const std::string host = ToUtf8(target);
    const int error = reader.cab->extract(reader.cab, file, host.c_str());
    UINT result = 0;
    if (error != MSPACK_ERR_OK) {
      result = error == MSPACK_ERR_OPEN || error == MSPACK_ERR_WRITE ? pf::ERROR_WRITE_FAULT
                                                                     : pf::ERROR_INVALID_DATA;
      CFileAPI::remove_file(target);  // no half-written member stays behind
    }
    FILEPATHS_W paths = {target, name, result, 0};
    const UINT told =
        callback(context, SPFILENOTIFY_FILEEXTRACTED, reinterpret_cast<uintptr_t>(&paths), 0);
    // The callback hears of a failed member as well, but the extraction error wins over its
    // answer.
    if (result != 0) return Fail(result);
    if (told != 0) return Fail(told);
  }
  pf::SetLastError(pf::ERROR_SUCCESS);
  return TRUE;
}
