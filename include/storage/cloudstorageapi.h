// The interface between the cloud destinations and the cloud-storage libraries they load: the
// callback that the destination hands to every call, the service object of one container, and the
// three functions that a library exports with C linkage. A library reports every failure as an
// error text through OnError; the destination never reads the return values, so an operation
// failed exactly when OnError was called during it.
#pragma once

#include <cstdint>

#include "foundation/wintypes.h"

// What a library call reports back. The slots keep this order; the interface has no destructor
// of its own, since the destination makes its callbacks on the stack.
class IStorageOperationCallback {
 public:
  virtual void OnError(const char16_t *text) = 0;
  // A blob of the listed container: its name, size in bytes, a word the destination ignores and
  // its last modification (UTC).
  virtual void OnItem(const char16_t *name, uint64_t size, uint32_t reserved,
                      const SYSTEMTIME *modified) = 0;
  // A container of the account.
  virtual void OnFolder(const char16_t *name) = 0;

 protected:
  ~IStorageOperationCallback() = default;
};

// One account's container. Names are blob names, paths Windows-form local paths; a time-out of 0
// leaves the transfer without one.
class IFileService {
 public:
  virtual int List(IStorageOperationCallback *callback) = 0;
  virtual int Upload(const char16_t *remoteName, const char16_t *localPath, uint32_t timeoutSeconds,
                     IStorageOperationCallback *callback) = 0;
  virtual int Download(const char16_t *remoteName, const char16_t *localPath,
                       uint32_t timeoutSeconds, IStorageOperationCallback *callback) = 0;
  virtual int Delete(const char16_t *remoteName, IStorageOperationCallback *callback) = 0;

 protected:
  ~IFileService() = default;
};

// The exported functions: GetFileService opens a service on the named container of the account
// (null, or a service whose calls fail, when OnError was called); FreeFileService releases it;
// ListFileServices reports through OnFolder the account's containers whose names begin with the
// prefix (every container for a null prefix).
extern "C" {
typedef IFileService *(*PFN_GetFileService)(const char16_t *accountName, const char16_t *key,
                                            const char16_t *containerName,
                                            IStorageOperationCallback *callback);
typedef void (*PFN_FreeFileService)(IFileService *service);
typedef int (*PFN_ListFileServices)(const char16_t *accountName, const char16_t *key,
                                    const char16_t *prefix, IStorageOperationCallback *callback);
}

// The names under which a library exports them.
#define CUSTREL_CLOUD_GET_FILE_SERVICE "GetFileService"
#define CUSTREL_CLOUD_FREE_FILE_SERVICE "FreeFileService"
#define CUSTREL_CLOUD_LIST_FILE_SERVICES "ListFileServices"
