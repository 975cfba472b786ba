// Sources that come in short reads: a read-only file system of the file layer, for names that
// begin with "trickle:", whose reads hand out at most 1,000 bytes at a time, as pipes and network
// file systems do in the middle of a file.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "foundation/fileapi.h"
#include "foundation/memblock.h"

namespace custrel_test {

// Keeps named byte strings in a map and serves them through the CFileAPI file-system interface.
// Put stores a file, open finds it and makes an Open record with a pointer to the stored string
// and a position, read and seek move that position, and close frees record and handle. Writing,
// resizing, removing and renaming return -1. Open handles point into the map, so a Put under the
// same name changes what they read.
class TrickleFileSystem : public CFileAPI::CFileSystem {
 public:
  static constexpr unsigned kMostPerRead = 1000;

  // The one file system of the process, registered at first use.
  static TrickleFileSystem &Get() {
    // The static local runs its initializer once. The object is not deleted, so it stays valid
    // while it is registered.
    static TrickleFileSystem *fs = [] {
      auto *made = new TrickleFileSystem;
      CFileAPI::add_file_system(made);
      return made;
    }();
    return *fs;
  }

  void Put(const std::u16string &name, const std::string &data) { files_[name] = data; }

  int IsThis(const char16_t *path) override {
    // A path shorter than eight characters gives a shorter view, which compares unequal.
    return std::u16string_view(path).substr(0, 8) == u"trickle:";
  }
  int GetDrives(CFileAPI::CDriveArray &) override { return 0; }
  int open(const char16_t *path, int oflag, int, DWORD) override {
    auto it = files_.find(path);
    // Creating or truncating is refused even when the name exists.
    if (it == files_.end() || (oflag & (CFileAPI::OPEN_CREAT | CFileAPI::OPEN_TRUNC)) != 0)
      return -1;
    auto *at = new Open{&it->second, 0};
    const int h = alloc_handle(this, at);
    // Without a handle no close will come, so the record is freed here.
    if (h < 0) delete at;
    return h;
  }
  int close(CHandleInfo *info) override {
    delete static_cast<Open *>(info->Handle);
    // The handle number follows from the slot's place in the table: the third slot gives
    // FIRST_HANDLE + 2.
    free_handle(FIRST_HANDLE + int(info - Handles.Slots));
    return 0;
  }
  int read(CHandleInfo *info, void *buffer, unsigned size) override {
    auto *at = static_cast<Open *>(info->Handle);
    const int64_t left = int64_t(at->data->size()) - at->pos;
    // A 2,500-byte file read with size 4096 gives 1000, 1000, 500 and then 0. Past the end left is
    // negative, and max makes the count 0.
    const unsigned n = unsigned(std::max<int64_t>(0, std::min<int64_t>({left, size, kMostPerRead})));
    std::memcpy(buffer, at->data->data() + at->pos, n);
    at->pos += n;
    return int(n);
  }
  int write(CHandleInfo *, const void *, unsigned) override { return -1; }
  int64_t seek(CHandleInfo *info, int64_t offset, int origin) override {
    auto *at = static_cast<Open *>(info->Handle);
    // Origins other than 0 and 1 count from the end.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? at->pos : int64_t(at->data->size());
    if (base + offset < 0) return -1;
    at->pos = base + offset;
    return at->pos;
  }
  int chsize(CHandleInfo *, int64_t) override { return -1; }
  int preallocate(CHandleInfo *, int64_t) override { return -1; }
  int set_file_end(CHandleInfo *) override { return -1; }
  int stat(const char16_t *path, _stat64 *st) override {
    auto it = files_.find(path);
    if (it == files_.end()) return -1;
    std::memset(st, 0, sizeof *st);
    st->st_size = int64_t(it->second.size());
    st->st_mode = 0x8000;
    return 0;
  }
  int remove_file(const char16_t *) override { return -1; }
  int rename_file(const char16_t *, CFileSystem *, const char16_t *) override { return -1; }
  int find_next_file_object(CFileAPI::CFindObject *, const char16_t *, int, const KStringArray &,
                            int &, CFileAPI::CFindFileInfo &, const char16_t *&, int &, int &,
                            int &noMore) override {
    noMore = 1;
    return 0;
  }
  void close_find_object(CFileAPI::CFindObject *) override {}
  int set_file_attributes(const char16_t *, DWORD) override { return 0; }
  DWORD get_file_attributes(const char16_t *path) override {
    return files_.count(path) != 0 ? FILE_ATTRIBUTE_ARCHIVE : CFileAPI::BAD_FILE_ATTR;
  }
  int set_file_time(const char16_t *, int64_t, int64_t) override { return 0; }
  int read_security(const char16_t *, const _stat64 &, CDynamicMemoryBlock &) override { return 0; }
  int write_security(const char16_t *, const CDynamicMemoryBlock &) override { return 0; }

 private:
  struct Open {
    // Points into files_; map entries stay in place when other names are added.
    std::string *data;
    int64_t pos;
  };
  std::map<std::u16string, std::string> files_;
};

}  // namespace custrel_test
