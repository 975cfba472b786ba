// Test helpers: an in-memory file system that plugs into the file layer, and a variant of it that
// injects short writes and a full disk.
//
// A file system stays registered with the file layer for the rest of the process, so each test
// program takes the one instance of a type through RegisteredFileSystem() and clears it where a
// test starts.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/kstringarray.h"
#include "foundation/memblock.h"

namespace custrel_test {

// Files and folders held in memory under a root such as "mem:" (paths "mem:\folder\name").
// Folders exist where the test puts them into folders; a listing gives the files directly in a
// folder, whatever the masks.
class MemoryFileSystem : public CFileAPI::CFileSystem {
 public:
  explicit MemoryFileSystem(std::u16string root = u"mem:") : root_(std::move(root)) {}

  std::map<std::u16string, std::string> files;
  std::set<std::u16string> folders;

  const std::u16string &Root() const { return root_; }
  // The path of a name below the root: Path(u"d\\x") is "mem:\d\x".
  std::u16string Path(std::u16string_view name) const {
    return root_ + u"\\" + std::u16string(name);
  }
  void Clear() {
    files.clear();
    folders.clear();
  }

  int IsThis(const char16_t *path) override {
    return std::u16string_view(path).substr(0, root_.size()) == root_;
  }
  int GetDrives(CFileAPI::CDriveArray &drives) override {
    drives.Add((root_ + u"\\").c_str(), u"Memory", 0);
    return 1;
  }
  int open(const char16_t *path, int oflag, int, DWORD) override {
    auto it = files.find(path);
    if (it != files.end() && (oflag & CFileAPI::OPEN_CREAT) && (oflag & CFileAPI::OPEN_EXCL)) {
      return -1;
    }
    if (it == files.end()) {
      if (!(oflag & CFileAPI::OPEN_CREAT)) return -1;
      it = files.emplace(path, std::string()).first;
    }
    if (oflag & CFileAPI::OPEN_TRUNC) it->second.clear();
    auto *o = new Open{&it->second, 0};
    const int h = alloc_handle(this, o);
    if (h < 0) delete o;
    return h;
  }
  int close(CHandleInfo *info) override {
    delete OpenOf(info);
    free_handle(FIRST_HANDLE + static_cast<int>(info - Handles.Slots));
    return 0;
  }
  int read(CHandleInfo *info, void *buffer, unsigned size) override {
    Open *o = OpenOf(info);
    const int64_t left = static_cast<int64_t>(o->data->size()) - o->pos;
    const auto n = static_cast<size_t>(std::clamp<int64_t>(left, 0, size));
    if (n > 0) std::memcpy(buffer, o->data->data() + o->pos, n);
    o->pos += static_cast<int64_t>(n);
    return static_cast<int>(n);
  }
  int write(CHandleInfo *info, const void *bytes, unsigned size) override {
    Open *o = OpenOf(info);
    const size_t end = static_cast<size_t>(o->pos) + size;
    if (o->data->size() < end) o->data->resize(end);
    if (size > 0) std::memcpy(o->data->data() + o->pos, bytes, size);
    o->pos += size;
    return static_cast<int>(size);
  }
  int64_t seek(CHandleInfo *info, int64_t offset, int origin) override {
    Open *o = OpenOf(info);
    const int64_t base = origin == 0   ? 0
                         : origin == 1 ? o->pos
                                       : static_cast<int64_t>(o->data->size());
    if (base + offset < 0) return -1;
    o->pos = base + offset;
    return o->pos;
  }
  int chsize(CHandleInfo *info, int64_t size) override {
    OpenOf(info)->data->resize(static_cast<size_t>(size));
    return 1;
  }
  int preallocate(CHandleInfo *info, int64_t size) override { return chsize(info, size); }
  int set_file_end(CHandleInfo *info) override {
    Open *o = OpenOf(info);
    return chsize(info, o->pos);
  }
  int stat(const char16_t *path, _stat64 *st) override {
    std::memset(st, 0, sizeof *st);
    if (folders.count(path)) {
      st->st_mode = 0x4000;
      return 0;
    }
    auto it = files.find(path);
    if (it == files.end()) return -1;
    st->st_mode = 0x8000;
    st->st_size = static_cast<int64_t>(it->second.size());
    return 0;
  }
  int remove_file(const char16_t *path) override { return files.erase(path) ? 0 : -1; }
  // Refuses a target that exists, as a rename on Windows does.
  int rename_file(const char16_t *from, CFileSystem *target, const char16_t *to) override {
    if (target != this || !files.count(from) || files.count(to)) return -1;
    auto node = files.extract(from);
    node.key() = to;
    files.insert(std::move(node));
    return 0;
  }
  int find_next_file_object(CFileAPI::CFindObject *find, const char16_t *folder, int,
                            const KStringArray &, int &maskIndex, CFileAPI::CFindFileInfo &info,
                            const char16_t *&name, int &isFolder, int &, int &noMore) override {
    if (maskIndex < 0) {
      maskIndex = 0;
      auto *names = new std::vector<std::u16string>;
      const std::u16string prefix = std::u16string(folder) + u"\\";
      for (const auto &f : files) {
        if (f.first.compare(0, prefix.size(), prefix) == 0 &&
            f.first.find(u'\\', prefix.size()) == std::u16string::npos) {
          names->push_back(f.first.substr(prefix.size()));
        }
      }
      find->FileSystemData = names;
    }
    auto *names = static_cast<std::vector<std::u16string> *>(find->FileSystemData);
    if (names == nullptr || names->empty()) {
      noMore = 1;
      return 0;
    }
    find->CurrentName = names->front().c_str();
    names->erase(names->begin());
    name = find->CurrentName;
    info.Attributes = FILE_ATTRIBUTE_ARCHIVE;
    std::memset(&info.Stat, 0, sizeof info.Stat);
    info.Stat.st_mode = 0x8000;
    info.Stat.st_size = static_cast<int64_t>(files[std::u16string(folder) + u"\\" + name].size());
    isFolder = 0;
    return 1;
  }
  void close_find_object(CFileAPI::CFindObject *find) override {
    delete static_cast<std::vector<std::u16string> *>(find->FileSystemData);
    find->FileSystemData = nullptr;
  }
  int set_file_attributes(const char16_t *, DWORD) override { return 1; }
  DWORD get_file_attributes(const char16_t *path) override {
    if (folders.count(path)) return FILE_ATTRIBUTE_DIRECTORY;
    return files.count(path) ? FILE_ATTRIBUTE_ARCHIVE : CFileAPI::BAD_FILE_ATTR;
  }
  int set_file_time(const char16_t *, int64_t, int64_t) override { return 1; }
  int read_security(const char16_t *, const _stat64 &, CDynamicMemoryBlock &) override { return 0; }
  int write_security(const char16_t *, const CDynamicMemoryBlock &) override { return 0; }

 protected:
  struct Open {
    std::string *data;
    int64_t pos;
  };
  static Open *OpenOf(CHandleInfo *info) { return static_cast<Open *>(info->Handle); }
  int64_t Used() const {
    int64_t used = 0;
    for (const auto &f : files) used += static_cast<int64_t>(f.second.size());
    return used;
  }

 private:
  std::u16string root_;
};

// The same in-memory files with faults: reads and writes that take fewer bytes than asked (as
// pipes and network file systems hand them out in the middle of a file), and a disk that fills up.
// A write that does not fit takes what fits and returns that count; one that finds no room at all
// fails, and so does a size change beyond the room.
class FaultyFileSystem : public MemoryFileSystem {
 public:
  explicit FaultyFileSystem(std::u16string root = u"faulty:") : MemoryFileSystem(std::move(root)) {}

  unsigned maxRead = 0;   // the most bytes one read hands out; 0 for no limit
  unsigned maxWrite = 0;  // the most bytes one write takes; 0 for no limit
  int64_t capacity = -1;  // the bytes all files may hold together; -1 for no limit

  void Clear() {
    MemoryFileSystem::Clear();
    maxRead = 0;
    maxWrite = 0;
    capacity = -1;
  }

  int read(CHandleInfo *info, void *buffer, unsigned size) override {
    return MemoryFileSystem::read(info, buffer, maxRead != 0 ? std::min(size, maxRead) : size);
  }

  int write(CHandleInfo *info, const void *bytes, unsigned size) override {
    if (size == 0) return 0;
    unsigned taken = maxWrite != 0 ? std::min(size, maxWrite) : size;
    if (capacity >= 0) {
      const Open *o = OpenOf(info);
      const int64_t inside = std::max<int64_t>(0, static_cast<int64_t>(o->data->size()) - o->pos);
      const int64_t fits = inside + std::max<int64_t>(0, capacity - Used());
      taken = static_cast<unsigned>(std::min<int64_t>(taken, fits));
      if (taken == 0) return -1;
    }
    return MemoryFileSystem::write(info, bytes, taken);
  }
  int chsize(CHandleInfo *info, int64_t size) override {
    const int64_t growth = size - static_cast<int64_t>(OpenOf(info)->data->size());
    if (capacity >= 0 && growth > 0 && growth > capacity - Used()) return 0;
    return MemoryFileSystem::chsize(info, size);
  }
};

// The one instance of a file system type in this test program, under its default root,
// registered with the file layer on first use.
template <typename System>
System &RegisteredFileSystem() {
  static System *system = [] {
    auto *s = new System;
    CFileAPI::add_file_system(s);
    return s;
  }();
  return *system;
}

}  // namespace custrel_test
