// OLE structured storage over the compound file of our own (archive/compoundfile.h): byte arrays
// in memory, storages and streams on them, and compound files on disk, under the published
// functions' names and results. A storage works on the compound file's tree in memory; committing
// its root writes the whole file to its byte array or, for a file opened by name, puts it in the
// file's place whole (CReplacementFile). Names that Stat and EnumElements hand out are freed with
// MAPIFreeBuffer (foundation/platform/mapi.h).
#pragma once

#include "foundation/mapitypes.h"

namespace custrel::ole {

// A byte array in memory that grows as it is written. The memory block must be null (a new,
// empty array); deleteOnRelease must be non-zero (the array goes with its last reference).
HRESULT CreateILockBytesOnHGlobal(void *block, BOOL deleteOnRelease, ILockBytes **bytes);
// A new, empty compound file on the byte array (STGM_CREATE; without it the array must be
// empty).
HRESULT StgCreateDocfileOnILockBytes(ILockBytes *bytes, DWORD mode, DWORD reserved,
                                     IStorage **storage);
// The compound file that the byte array holds; STG_E_INVALIDHEADER or STG_E_DOCFILECORRUPT when
// it holds none or a damaged one.
HRESULT StgOpenStorageOnILockBytes(ILockBytes *bytes, IStorage *priority, DWORD mode,
                                   char16_t **exclude, DWORD reserved, IStorage **storage);
// The compound file at the path (Windows form, through the file layer). With STGM_READWRITE a
// commit of the root rewrites the file.
HRESULT StgOpenStorage(const char16_t *path, IStorage *priority, DWORD mode, char16_t **exclude,
                       DWORD reserved, IStorage **storage);
HRESULT WriteClassStg(IStorage *storage, const CLSID &clsid);
HRESULT ReadClassStg(IStorage *storage, CLSID *clsid);

}  // namespace custrel::ole
