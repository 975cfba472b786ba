// The folder-backed cloud-storage library: an account is a folder (the account name is its
// Windows-form path, mapped through the platform layer's path map), a container a folder in it
// and a blob a file of that folder; a blob's time is its file's modification time. It serves the
// Google destination, whose real service cannot be reached here, and the tests of the
// destinations' failure paths.
//
// Failures are injected from the control file "failures.txt" in the account folder, read again
// on every call. Each line is "<operation> <name> <text>": the operation (GetFileService,
// ListFileServices, List, Upload, Download, Delete), the name it applies to ("*" for any: the
// blob name for Upload, Download and Delete, the container name for GetFileService and List, the
// prefix for ListFileServices) and the text handed to OnError. An injected failure stops the
// operation before it touches anything.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/platform/hostpath.h"
#include "storage/cloudstorageapi.h"

namespace pf = custrel::platform;

namespace {

constexpr const char *kControlFile = "failures.txt";
// Uploads are written beside the blob under this prefix and renamed over it when complete, so a
// failed upload never leaves a cut blob; the listing does not show such files.
constexpr const char *kPartPrefix = ".upload.";

std::u16string Text(const std::string &utf8) { return pf::NameFromHost(utf8); }

void Fail(IStorageOperationCallback *callback, const std::string &text) {
  if (callback != nullptr) callback->OnError(Text(text).c_str());
}

std::string SystemError(int error) { return std::strerror(error); }

// A name that stands for one folder entry: not empty, no separators, not "." or "..".
bool IsPlainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

std::string Utf8(const char16_t *text) {
  return text == nullptr ? std::string() : pf::NameToHost(text);
}

// Reports the injected failures of the operation on the name; true when there was one.
bool Injected(const std::string &root, const char *operation, const std::string &name,
              IStorageOperationCallback *callback) {
  std::ifstream control(root + "/" + kControlFile);
  bool failed = false;
  std::string line;
  while (std::getline(control, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    if (line.compare(0, first, operation) != 0) continue;
    const std::string target = line.substr(first + 1, second - first - 1);
    if (target != "*" && target != name) continue;
    Fail(callback, line.substr(second + 1));
    failed = true;
  }
  return failed;
}

// The account folder of the account name; reports why when there is none.
bool AccountFolder(const char16_t *accountName, std::string &root,
                   IStorageOperationCallback *callback) {
  if (accountName == nullptr || *accountName == 0 || !pf::ToHostPath(accountName, root)) {
    Fail(callback, "The account folder \"" + Utf8(accountName) + "\" cannot be found.");
    return false;
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail(callback, "The account folder \"" + root + "\" does not exist.");
    return false;
  }
  return true;
}

SYSTEMTIME UtcTime(const struct timespec &at) {
  struct tm parts {};
  const time_t seconds = at.tv_sec;
  gmtime_r(&seconds, &parts);
  SYSTEMTIME out{};
  out.wYear = static_cast<WORD>(parts.tm_year + 1900);
  out.wMonth = static_cast<WORD>(parts.tm_mon + 1);
  out.wDayOfWeek = static_cast<WORD>(parts.tm_wday);
  out.wDay = static_cast<WORD>(parts.tm_mday);
  out.wHour = static_cast<WORD>(parts.tm_hour);
  out.wMinute = static_cast<WORD>(parts.tm_min);
  out.wSecond = static_cast<WORD>(parts.tm_sec);
  out.wMilliseconds = static_cast<WORD>(at.tv_nsec / 1000000);
  return out;
}

// Copies an open stream into another; false with errno on a read or write failure.
bool CopyStream(std::FILE *from, std::FILE *to) {
  char buffer[1 << 16];
  for (;;) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, from);
    if (got > 0 && std::fwrite(buffer, 1, got, to) != got) return false;
    if (got < sizeof buffer) {
      if (std::ferror(from)) return false;
      break;
    }
  }
  return std::fflush(to) == 0;
}

class FolderService final : public IFileService {
 public:
  FolderService(std::string root, std::string container)
      : m_root(std::move(root)),
        m_container(std::move(container)),
        m_folder(m_root + "/" + m_container) {}

  int List(IStorageOperationCallback *callback) override {
    if (Injected(m_root, "List", m_container, callback)) return 0;
    std::error_code ec;
    std::filesystem::directory_iterator entries(m_folder, ec);
    if (ec) {
      Fail(callback, "The container \"" + m_container + "\" cannot be listed: " + ec.message());
      return 0;
    }
    for (const auto &entry : entries) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kPartPrefix, 0) == 0) continue;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const SYSTEMTIME modified = UtcTime(st.st_mtim);
      if (callback != nullptr)
        callback->OnItem(Text(name).c_str(), static_cast<uint64_t>(st.st_size), 0, &modified);
    }
    return 1;
  }

  int Upload(const char16_t *remoteName, const char16_t *localPath, uint32_t,
             IStorageOperationCallback *callback) override {
    const std::string name = Utf8(remoteName);
    if (Injected(m_root, "Upload", name, callback)) return 0;
    if (!IsPlainName(name)) {
      Fail(callback, "The blob name \"" + name + "\" is not valid.");
      return 0;
    }
    std::FILE *from = localPath != nullptr ? pf::OpenHostFile(localPath, "rb") : nullptr;
    if (from == nullptr) {
      Fail(callback, "The file \"" + Utf8(localPath) + "\" cannot be read: " + SystemError(errno));
      return 0;
    }
    const std::string part = m_folder + "/" + kPartPrefix + name;
    std::FILE *to = std::fopen(part.c_str(), "wbe");
    if (to == nullptr) {
      const int error = errno;
      std::fclose(from);
      Fail(callback, "The blob \"" + name + "\" cannot be written: " + SystemError(error));
      return 0;
    }
    bool done = CopyStream(from, to);
    int error = done ? 0 : errno;
    std::fclose(from);
    if (std::fclose(to) != 0 && done) {
      done = false;
      error = errno;
    }
    if (done && std::rename(part.c_str(), (m_folder + "/" + name).c_str()) != 0) {
      done = false;
      error = errno;
    }
    if (!done) {
      std::remove(part.c_str());
      Fail(callback, "The blob \"" + name + "\" cannot be written: " + SystemError(error));
      return 0;
    }
    return 1;
  }

  int Download(const char16_t *remoteName, const char16_t *localPath, uint32_t,
               IStorageOperationCallback *callback) override {
    const std::string name = Utf8(remoteName);
    if (Injected(m_root, "Download", name, callback)) return 0;
    if (!IsPlainName(name)) {
      Fail(callback, "The blob name \"" + name + "\" is not valid.");
      return 0;
    }
    std::FILE *from = std::fopen((m_folder + "/" + name).c_str(), "rbe");
    if (from == nullptr) {
      Fail(callback, "The blob \"" + name + "\" cannot be read from the container \"" +
                         m_container + "\": " + SystemError(errno));
      return 0;
    }
    std::FILE *to = localPath != nullptr ? pf::OpenHostFile(localPath, "wb") : nullptr;
    if (to == nullptr) {
      const int error = errno;
      std::fclose(from);
      Fail(callback,
           "The file \"" + Utf8(localPath) + "\" cannot be written: " + SystemError(error));
      return 0;
    }
    bool done = CopyStream(from, to);
    int error = done ? 0 : errno;
    std::fclose(from);
    if (std::fclose(to) != 0 && done) {
      done = false;
      error = errno;
    }
    if (!done) {
      Fail(callback,
           "The file \"" + Utf8(localPath) + "\" cannot be written: " + SystemError(error));
      return 0;
    }
    return 1;
  }

  int Delete(const char16_t *remoteName, IStorageOperationCallback *callback) override {
    const std::string name = Utf8(remoteName);
    if (Injected(m_root, "Delete", name, callback)) return 0;
    if (!IsPlainName(name)) {
      Fail(callback, "The blob name \"" + name + "\" is not valid.");
      return 0;
    }
    if (std::remove((m_folder + "/" + name).c_str()) != 0) {
      Fail(callback, "The blob \"" + name + "\" cannot be deleted from the container \"" +
                         m_container + "\": " + SystemError(errno));
      return 0;
    }
    return 1;
  }

 private:
  std::string m_root;
  std::string m_container;
  std::string m_folder;
};

}  // namespace

extern "C" {

// Opens the container, making its folder when the account has none of that name yet (as the
// service makes a missing container).
__attribute__((visibility("default"))) IFileService *GetFileService(
    const char16_t *accountName, const char16_t *, const char16_t *containerName,
    IStorageOperationCallback *callback) {
  std::string root;
  if (!AccountFolder(accountName, root, callback)) return nullptr;
  const std::string container = Utf8(containerName);
  if (Injected(root, "GetFileService", container, callback)) return nullptr;
  if (!IsPlainName(container)) {
    Fail(callback, "The container name \"" + container + "\" is not valid.");
    return nullptr;
  }
  const std::string folder = root + "/" + container;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    Fail(callback, "The container \"" + container + "\" cannot be made: " + SystemError(errno));
    return nullptr;
  }
  // A file of the account folder (the control file among them) is no container.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Fail(callback, "The container \"" + container + "\" cannot be made: it is a file.");
    return nullptr;
  }
  return new FolderService(root, container);
}

__attribute__((visibility("default"))) void FreeFileService(IFileService *service) {
  delete static_cast<FolderService *>(service);
}

__attribute__((visibility("default"))) int ListFileServices(const char16_t *accountName,
                                                            const char16_t *,
                                                            const char16_t *prefix,
                                                            IStorageOperationCallback *callback) {
  std::string root;
  if (!AccountFolder(accountName, root, callback)) return 0;
  const std::string start = Utf8(prefix);
  if (Injected(root, "ListFileServices", prefix == nullptr ? "*" : start, callback)) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator entries(root, ec);
  if (ec) {
    Fail(callback, "The account folder \"" + root + "\" cannot be listed: " + ec.message());
    return 0;
  }
  for (const auto &entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory(ec) || name.rfind(start, 0) != 0) continue;
    if (callback != nullptr) callback->OnFolder(Text(name).c_str());
  }
  return 1;
}

}  // extern "C"
