// The registry editor of this system, over the registry store:
//   custrel-regedit -e FILE KEY [-a]           exports KEY with everything below it into FILE
//                                              (version 5.00 UTF-16 text; -a: "REGEDIT4" ANSI)
//   custrel-regedit -s FILE [-k KEY]... [-x NAME]...
//                                              imports FILE (either form); with -k only keys at
//                                              or below the named keys may be touched; values
//                                              named by -x are left as they are (reported)
// Paths are host paths. The exit code is 0 on success; 1 for a key that does not exist, 2 for a
// file that cannot be read or written, 3 for wrong arguments, 4 for a file that names a key
// outside the allowed ones, 5 for a file that is not a registry file or is damaged, 6 for a
// change that the store refused. An import checks the whole file before it changes anything.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "foundation/platform/storefile.h"
#include "foundation/platform/stores/registry.h"
#include "plugins/regedit/regfile.h"

namespace pf = custrel::platform;

namespace {

struct RootName {
  const char16_t *name;
  HKEY key;
};
// Only these full names are known, so a short form such as HKLM fails in SplitPath. The match
// ignores case.
const RootName kRoots[] = {
    {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},     {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},   {u"HKEY_USERS", HKEY_USERS},
    {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
};

// Folds only the letters a to z; every other character is compared exactly as it stands.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// The sizes are compared first, so the loop can index both strings with one counter. Root names,
// allowed keys and kept value names are all matched through this.
bool SameNoCase(const std::u16string &a, const std::u16string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Splits "ROOT\rest" into the root's handle and the rest; false for an unknown root.
bool SplitPath(const std::u16string &path, HKEY &root, std::u16string &rest) {
  const size_t slash = path.find(u'\\');
  // Without a backslash, slash is npos and substr takes the whole path as the head, so a bare root
  // name still matches, with an empty rest. "HKEY_USERS\A\B" gives the head "HKEY_USERS" and the
  // rest "A\B".
  const std::u16string head = path.substr(0, slash);
  rest = slash == std::u16string::npos ? std::u16string() : path.substr(slash + 1);
  for (const RootName &r : kRoots)
    if (SameNoCase(head, r.name)) {
      root = r.key;
      return true;
    }
  return false;
}

// The path at or below one of the allowed keys, compared without regard to case; a path with an
// empty, "." or ".." component never is.
bool Allowed(const std::u16string &path, const std::vector<std::u16string> &allowed) {
  // An empty list means that no -k was given, and then nothing is restricted.
  if (allowed.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(u'\\', start);
    // For the last component end is npos, and the huge count makes substr stop at the end of the
    // path. A trailing backslash yields an empty last component and so a refusal.
    const std::u16string part = path.substr(start, end - start);
    if (part.empty() || part == u"." || part == u"..") return false;
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  for (const std::u16string &a : allowed) {
    if (path.size() < a.size() || !SameNoCase(path.substr(0, a.size()), a)) continue;
    // A matching prefix counts only if it ends at a component boundary. With "HKEY_USERS\A"
    // allowed (12 characters), "HKEY_USERS\A\B" passes because path[12] is a backslash, while
    // "HKEY_USERS\AB" has a B there and is refused.
    if (path.size() == a.size() || path[a.size()] == u'\\') return true;
  }
  return false;
}

// Appends the key's own line, its values, a blank line and then each subkey by recursion. Values
// must come before subkeys, because a value line belongs to the last key line above it. On false,
// out holds a partial text that the caller has to discard.
bool ExportKey(HKEY key, const std::u16string &path, regedit::Form form, std::u16string &out) {
  out += regedit::KeyLine(path);
  for (DWORD i = 0;; ++i) {
    // Value names may have up to 16383 characters, and the buffer adds room for the terminator.
    // Each value is read twice: first without a data buffer to learn the size, then with one that
    // fits.
    std::vector<char16_t> name(16384);
    DWORD nameSize = static_cast<DWORD>(name.size());
    DWORD type = 0, size = 0;
    LONG rc = pf::RegEnumValueW(key, i, name.data(), &nameSize, nullptr, &type, nullptr, &size);
    if (rc == pf::ERROR_NO_MORE_ITEMS) break;
    if (rc != pf::ERROR_SUCCESS) return false;
    std::vector<uint8_t> data(size);
    // The first call replaced nameSize with the length of the name, so the full capacity is
    // restored before the second.
    nameSize = static_cast<DWORD>(name.size());
    rc = pf::RegEnumValueW(key, i, name.data(), &nameSize, nullptr, &type,
                           data.empty() ? nullptr : data.data(), &size);
    if (rc != pf::ERROR_SUCCESS) return false;
    data.resize(size);
    out += regedit::ValueLine(std::u16string(name.data(), nameSize), type, data, form);
  }
  out += u"\r\n";
  for (DWORD i = 0;; ++i) {
    // A key name has at most 255 characters, plus the terminator.
    char16_t name[256];
    DWORD nameSize = 256;
    LONG rc = pf::RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (rc == pf::ERROR_NO_MORE_ITEMS) break;
    if (rc != pf::ERROR_SUCCESS) return false;
    HKEY child = nullptr;
    if (pf::RegOpenKeyExW(key, name, 0, KEY_READ, &child) != pf::ERROR_SUCCESS) return false;
    // The child is opened relative to its parent, so the full path serves only for the text. The
    // handle is closed before the result is looked at, so a failure deep in the tree leaks none.
    const bool ok = ExportKey(child, path + u"\\" + std::u16string(name, nameSize), form, out);
    pf::RegCloseKey(child);
    if (!ok) return false;
  }
  return true;
}

// Returns nonzero on success and 0 on failure, the reverse of the exit codes that Export and
// Import return.
int WriteFile(const std::string &path, const std::string &bytes) {
  // What a key holds may be secret: the file is the user's alone.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;
  const bool ok = pf::WriteFully(fd, bytes.data(), bytes.size()) == 0;
  // close comes first in the expression so that it runs even after a failed write. Its result
  // counts too, since a write error may show up only there.
  return close(fd) == 0 && ok;
}

int Export(const std::string &file, const std::u16string &path, regedit::Form form) {
  HKEY root = nullptr;
  std::u16string rest;
  if (!SplitPath(path, root, rest)) {
    std::fprintf(stderr, "custrel-regedit: unknown root key\n");
    return 1;
  }
  HKEY key = nullptr;
  if (pf::RegOpenKeyExW(root, rest.c_str(), 0, KEY_READ, &key) != pf::ERROR_SUCCESS) {
    std::fprintf(stderr, "custrel-regedit: the key does not exist\n");
    return 1;
  }
  std::u16string text = form == regedit::Form::kVersion5
                            ? u"Windows Registry Editor Version 5.00\r\n\r\n"
                            : u"REGEDIT4\r\n\r\n";
  // The whole text is built in memory before the file is opened, so a key that cannot be read
  // leaves an existing file untouched.
  const bool ok = ExportKey(key, path, form, text);
  pf::RegCloseKey(key);
  if (!ok) {
    std::fprintf(stderr, "custrel-regedit: the key cannot be read\n");
    return 6;
  }
  if (!WriteFile(file, regedit::EncodeText(text, form))) {
    std::fprintf(stderr, "custrel-regedit: the file cannot be written\n");
    return 2;
  }
  return 0;
}

// Deletes depth first, since RegDeleteKeyW does not remove a key that still has subkeys. The path
// is relative to root at each level.
LONG DeleteTree(HKEY root, const std::u16string &path) {
  HKEY key = nullptr;
  LONG rc = pf::RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  // A key that is already gone counts as deleted.
  if (rc == pf::ERROR_FILE_NOT_FOUND) return pf::ERROR_SUCCESS;
  if (rc != pf::ERROR_SUCCESS) return rc;
  for (;;) {
    char16_t name[256];
    DWORD nameSize = 256;
    // The index stays 0 because each pass deletes the subkey it found and the next one moves into
    // its place; a rising index would skip keys.
    rc = pf::RegEnumKeyExW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (rc != pf::ERROR_SUCCESS) break;
    rc = DeleteTree(root, path + u"\\" + std::u16string(name, nameSize));
    if (rc != pf::ERROR_SUCCESS) break;
  }
  pf::RegCloseKey(key);
  // ERROR_NO_MORE_ITEMS is the normal way out of the loop: no subkeys are left and the key itself
  // can go.
  if (rc != pf::ERROR_NO_MORE_ITEMS && rc != pf::ERROR_SUCCESS) return rc;
  return pf::RegDeleteKeyW(root, path.c_str());
}

bool Protected(const std::u16string &name, const std::vector<std::u16string> &kept) {
  for (const std::u16string &k : kept)
    if (SameNoCase(name, k)) return true;
  return false;
}

int Import(const std::string &file, const std::vector<std::u16string> &allowed,
           const std::vector<std::u16string> &kept) {
  std::string bytes;
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || pf::ReadToEnd(fd, bytes) != 0) {
    if (fd >= 0) close(fd);
    std::fprintf(stderr, "custrel-regedit: the file cannot be read\n");
    return 2;
  }
  close(fd);
  std::vector<regedit::Change> changes;
  std::string error;
  if (!regedit::ParseRegFile(bytes, changes, error)) {
    std::fprintf(stderr, "custrel-regedit: %s\n", error.c_str());
    return 5;
  }
  // This pass only checks. One bad key anywhere refuses the file before the second loop changes
  // the store.
  for (const regedit::Change &c : changes) {
    HKEY root = nullptr;
    std::u16string rest;
    // An empty rest would make a root itself the target, as with "HKEY_USERS" or "HKEY_USERS\".
    if (!SplitPath(c.key, root, rest) || rest.empty()) {
      std::fprintf(stderr, "custrel-regedit: a key of an unknown root or a root itself\n");
      return 4;
    }
    if (!Allowed(c.key, allowed)) {
      std::fprintf(stderr, "custrel-regedit: the file names a key outside the allowed keys: %s\n",
                   regedit::ToUtf8(c.key).c_str());
      return 4;
    }
  }
  for (const regedit::Change &c : changes) {
    HKEY root = nullptr;
    std::u16string rest;
    // The result needs no check, since the first pass has already split each of these keys
    // successfully.
    SplitPath(c.key, root, rest);
    if ((c.kind == regedit::Change::kValue || c.kind == regedit::Change::kDeleteValue) &&
        Protected(c.name, kept)) {
      std::fprintf(stderr, "custrel-regedit: the value %s is left as it is\n",
                   regedit::ToUtf8(c.name).c_str());
      // A kept value is reported but is no failure, so the exit code can still be 0.
      continue;
    }
    LONG rc = pf::ERROR_SUCCESS;
    if (c.kind == regedit::Change::kDeleteKey) {
      rc = DeleteTree(root, rest);
    } else {
      HKEY key = nullptr;
      rc = pf::RegCreateKeyExW(root, rest.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr);
      if (rc == pf::ERROR_SUCCESS) {
        // A change of any other kind stops at the creation above: the key then exists and no value
        // is touched.
        if (c.kind == regedit::Change::kValue)
          rc = pf::RegSetValueExW(key, c.name.c_str(), 0, c.type, c.data.data(),
                                  static_cast<DWORD>(c.data.size()));
        else if (c.kind == regedit::Change::kDeleteValue)
          rc = pf::RegDeleteValueW(key, c.name.c_str());
        // Deleting a value that is not there already has the wanted outcome.
        if (rc == pf::ERROR_FILE_NOT_FOUND && c.kind == regedit::Change::kDeleteValue)
          rc = pf::ERROR_SUCCESS;
        pf::RegCloseKey(key);
      }
    }
    // The first refusal ends the import; changes applied before it stay in the store.
    if (rc != pf::ERROR_SUCCESS) {
      std::fprintf(stderr, "custrel-regedit: the store refused a change (%d)\n",
                   static_cast<int>(rc));
      return 6;
    }
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: custrel-regedit -e FILE KEY [-a]\n"
               "       custrel-regedit -s FILE [-k KEY]... [-x NAME]...\n");
  return 3;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode == "-e" || mode == "/e") {
    if (argc < 4 || argc > 5) return Usage();
    regedit::Form form = regedit::Form::kVersion5;
    if (argc == 5) {
      if (std::strcmp(argv[4], "-a") != 0 && std::strcmp(argv[4], "/a") != 0) return Usage();
      form = regedit::Form::kRegedit4;
    }
    return Export(argv[2], regedit::FromUtf8(argv[3]), form);
  }
  if (mode == "-s" || mode == "/s") {
    std::vector<std::u16string> allowed, kept;
    // Options come in pairs of flag and argument, from argv[3] on; a flag without its argument is
    // a usage error.
    for (int i = 3; i < argc; i += 2) {
      if (i + 1 >= argc) return Usage();
      if (std::strcmp(argv[i], "-k") == 0)
        allowed.push_back(regedit::FromUtf8(argv[i + 1]));
      else if (std::strcmp(argv[i], "-x") == 0)
        kept.push_back(regedit::FromUtf8(argv[i + 1]));
      else
        return Usage();
    }
    return Import(argv[2], allowed, kept);
  }
  return Usage();
}
