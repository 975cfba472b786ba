/*
 * Translates paths between Windows form and host form through one process-wide table of drive and
 * share roots. Each call that needs the table first gets it from LoadedTable, which fills it from
 * the environment at first use, and then takes the table's mutex itself: shared to look up,
 * exclusive to change. ToHostPath chooses a root by drive letter or share key and lets Join add
 * the rest; FromHostPath goes the other way and looks for the longest root above the path. Host
 * paths and relative paths are converted without any root.
 */
#include "foundation/platform/hostpath.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundation/coding.h"

namespace custrel::platform {

namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

// Folds ASCII letters alone, whatever the locale, so that a drive letter gives an index from 0 to
// 25.
char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

struct ShareEntry {
  std::u16string display;  // "\\server\share" as it was configured, '\' separators
  std::string root;        // host folder, no trailing '/' unless it is "/"
};

// The mutex guards all the other members. A reference to a root is valid only while the lock is
// held, since a setter may replace the string.
struct PathTable {
  std::shared_mutex mutex;
  std::string drives[26];                       // empty: unmapped
  std::map<std::u16string, ShareEntry> shares;  // key: lower-case "\\server\share"
  // Set once and never cleared, which is why a reset does not bring the environment's mappings
  // back.
  bool loaded = false;
};

PathTable &Table() {
  static PathTable *table = new PathTable;  // lives for the process; no destruction order issues
  return *table;
}

// Brings a root to the form that Join and FromHostPath rely on: "/mnt/d//" becomes "/mnt/d", while
// "/" keeps its one character.
std::string NormaliseRoot(std::u16string_view root) {
  std::string host = NameToHost(root);
  for (char &c : host) {
    if (c == '\\') c = '/';
  }
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return host;
}

// "\\server\share" (either separator, optional trailing separator) to the table key; empty when
// the text is not of that form.
std::u16string ShareKey(std::u16string_view unc, std::u16string *display) {
  // "\\Srv\Data\" gives the display text "\\Srv\Data" and the key "\\srv\data". A missing server
  // or share name, or more text after the share, gives an empty key.
  if (unc.size() < 2 || !IsSep(unc[0]) || !IsSep(unc[1])) return {};
  size_t pos = 2;
  size_t serverEnd = pos;
  while (serverEnd < unc.size() && !IsSep(unc[serverEnd])) ++serverEnd;
  if (serverEnd == pos || serverEnd >= unc.size()) return {};
  size_t shareStart = serverEnd + 1;
  size_t shareEnd = shareStart;
  while (shareEnd < unc.size() && !IsSep(unc[shareEnd])) ++shareEnd;
  if (shareEnd == shareStart) return {};
  // At most one trailing separator.
  if (shareEnd < unc.size() && shareEnd + 1 != unc.size()) return {};
  std::u16string key = u"\\\\";
  key.append(unc.substr(pos, serverEnd - pos));
  key.push_back(u'\\');
  key.append(unc.substr(shareStart, shareEnd - shareStart));
  // Copied before the key is lower-cased, so that FromHostPath can show the share as it was
  // configured.
  if (display) *display = key;
  for (char16_t &c : key) c = AsciiLower(c);
  return key;
}

// The caller holds the mutex exclusively, as for the other Locked helpers. A character that is no
// letter is ignored, and an empty root leaves the drive unmapped.
void SetDriveLocked(PathTable &t, char16_t letter, std::u16string_view root) {
  if (!IsLetter(letter)) return;
  t.drives[AsciiUpper(letter) - u'A'] = root.empty() ? std::string() : NormaliseRoot(root);
}

void SetShareLocked(PathTable &t, std::u16string_view share, std::u16string_view root) {
  std::u16string display;
  std::u16string key = ShareKey(share, &display);
  if (key.empty()) return;
  if (root.empty()) {
    t.shares.erase(key);
  } else {
    // A second mapping of the same share replaces both its root and its display spelling.
    t.shares[key] = ShareEntry{display, NormaliseRoot(root)};
  }
}

void DefaultsLocked(PathTable &t) {
  for (auto &d : t.drives) d.clear();
  t.drives[u'C' - u'A'].assign(1, '/');
  t.shares.clear();
}

// Reads CUSTREL_PATH_MAP once: "D:=/mnt/d;\\server\share=/srv/share".
void LoadEnvironmentLocked(PathTable &t) {
  // The defaults come first, so the variable needs to name only what differs; an entry "C:=" takes
  // the default drive away.
  DefaultsLocked(t);
  const char *env = std::getenv("CUSTREL_PATH_MAP");
  if (!env) return;
  std::u16string all = NameFromHost(env);
  size_t start = 0;
  // In "D:=/mnt/d;E:=/mnt/e" the first entry ends at 9 and the next starts at 10. The last entry
  // sets end to the text's length, so start passes it and the loop stops; an empty entry has no
  // '=' and is skipped.
  while (start <= all.size()) {
    size_t end = all.find(u';', start);
    if (end == std::u16string::npos) end = all.size();
    std::u16string_view entry(all.data() + start, end - start);
    // The first '=' splits the entry, so a root may itself contain '=', but not ';'.
    size_t eq = entry.find(u'=');
    if (eq != std::u16string_view::npos) {
      std::u16string_view name = entry.substr(0, eq);
      std::u16string_view root = entry.substr(eq + 1);
      if (name.size() == 2 && IsLetter(name[0]) && name[1] == u':') {
        SetDriveLocked(t, name[0], root);
      } else {
        // A name that is not of the share form either is dropped by SetShareLocked without an
        // error.
        SetShareLocked(t, name, root);
      }
    }
    start = end + 1;
  }
}

// Returns the table unlocked. Call it before taking the mutex, never while holding it: it locks
// the same mutex, which is not recursive.
PathTable &LoadedTable() {
  PathTable &t = Table();
  {
    std::shared_lock lock(t.mutex);
    if (t.loaded) return t;
  }
  std::unique_lock lock(t.mutex);
  // Tested again because another thread may have loaded the table between the release of the
  // shared lock and this one.
  if (!t.loaded) {
    LoadEnvironmentLocked(t);
    t.loaded = true;
  }
  return t;
}

// Appends a Windows-form tail (separators either way) to a host root.
std::string Join(const std::string &root, std::u16string_view rest) {
  while (!rest.empty() && IsSep(rest.front())) rest.remove_prefix(1);
  std::string tail = NameToHost(rest);
  for (char &c : tail) {
    if (c == '\\') c = '/';
  }
  // A bare "D:" or "D:\" means the root itself, without a trailing '/'.
  if (tail.empty()) return root;
  // The root "/" already ends in the separator; adding another would give "//x".
  if (root == "/") return "/" + tail;
  return root + "/" + tail;
}

}  // namespace

std::string NameToHost(std::u16string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const Utf16Step step = NextUtf16(name.data() + i, name.size() - i);
    // The reverse of NameFromHost: U+DCE9 goes back to the single byte 0xE9.
    if (step.code >= 0xDC80 && step.code <= 0xDCFF) {
      out.push_back(char(step.code - 0xDC00));  // a raw byte of a host name
    } else {
      AppendUtf8(out, step.code);  // other lone surrogates keep their own three-byte form
    }
    i += step.length;
  }
  return out;
}

std::u16string NameFromHost(std::string_view name) {
  std::u16string out;
  out.reserve(name.size());
  const auto *bytes = reinterpret_cast<const unsigned char *>(name.data());
  for (size_t i = 0; i < name.size();) {
    const Utf8Step step = NextUtf8(bytes + i, name.size() - i);
    if (!step.valid) {
      out.push_back(char16_t(0xDC00 + bytes[i]));  // not UTF-8: keep the byte
      // Moves on by one byte only, so that a valid character right after the bad byte is still
      // recognised.
      ++i;
    } else {
      AppendUtf16(out, step.code);
      i += step.length;
    }
  }
  return out;
}

bool ToHostPath(const char16_t *windowsPath, std::string &hostPath) {
  if (!windowsPath) {
    errno = EINVAL;
    return false;
  }
  return ToHostPath(std::u16string_view(windowsPath), hostPath);
}

// The order of the tests matters: the long-name prefix goes first, then host paths, shares, drives
// and at last relative paths. The output is cleared at the start and stays empty on failure.
bool ToHostPath(std::u16string_view p, std::string &hostPath) {
  hostPath.clear();
  // Declared outside the block because p may be a view of it until the function returns.
  std::u16string uncBuffer;
  // Long-name prefix.
  if (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == u'?' && IsSep(p[3])) {
    std::u16string_view rest = p.substr(4);
    if (rest.size() >= 4 && AsciiUpper(rest[0]) == u'U' && AsciiUpper(rest[1]) == u'N' &&
        AsciiUpper(rest[2]) == u'C' && IsSep(rest[3])) {
      // "\\?\UNC\srv\pub\a" leaves "srv\pub\a" after both prefixes; the two separators put back
      // make it an ordinary share path.
      uncBuffer = u"\\\\";
      uncBuffer.append(rest.substr(4));
      p = uncBuffer;
    } else {
      p = rest;
    }
  }
  if (p.empty()) return true;
  // A leading '/' wins even when a second one follows, so "//srv/pub" is a host path and not a
  // share.
  if (p[0] == u'/' || (p[0] == u'\\' && (p.size() == 1 || !IsSep(p[1])))) {
    // A host path already (or rooted without a drive): separators only.
    hostPath = NameToHost(p);
    for (char &c : hostPath) {
      if (c == '\\') c = '/';
    }
    return true;
  }
  PathTable &t = LoadedTable();
  if (p[0] == u'\\') {
    // "\\server\share\rest"
    size_t serverEnd = 2;
    while (serverEnd < p.size() && !IsSep(p[serverEnd])) ++serverEnd;
    // In "\\srv\pub\a" serverEnd is 5 and shareEnd becomes 9, which leaves "\a" for Join. Without
    // a share name the key comes out empty and the path is refused.
    size_t shareEnd = serverEnd < p.size() ? serverEnd + 1 : serverEnd;
    while (shareEnd < p.size() && !IsSep(p[shareEnd])) ++shareEnd;
    std::u16string key = ShareKey(p.substr(0, shareEnd), nullptr);
    if (key.empty()) {
      errno = ENOENT;
      return false;
    }
    std::shared_lock lock(t.mutex);
    auto it = t.shares.find(key);
    if (it == t.shares.end()) {
      errno = ENOENT;
      return false;
    }
    hostPath = Join(it->second.root, p.substr(shareEnd));
    return true;
  }
  if (p.size() >= 2 && p[1] == u':' && IsLetter(p[0])) {
    std::shared_lock lock(t.mutex);
    // A reference into the table, so the lock has to last until Join has built its own string.
    const std::string &root = t.drives[AsciiUpper(p[0]) - u'A'];
    if (root.empty()) {
      errno = ENOENT;
      return false;
    }
    hostPath = Join(root, p.substr(2));
    return true;
  }
  // Relative.
  hostPath = NameToHost(p);
  for (char &c : hostPath) {
    if (c == '\\') c = '/';
  }
  return true;
}

std::u16string FromHostPath(std::string_view host) {
  auto convert = [](std::string_view s) {
    std::u16string out = NameFromHost(s);
    for (char16_t &c : out) {
      if (c == u'/') c = u'\\';
    }
    return out;
  };
  if (host.empty() || host[0] != '/') return convert(host);
  PathTable &t = LoadedTable();
  std::shared_lock lock(t.mutex);
  // The character after the root must be '/' or the end: "/mnt/d" holds "/mnt/d/x" but not
  // "/mnt/data".
  auto under = [&](const std::string &root) -> bool {
    if (root.empty()) return false;
    if (root == "/") return true;
    return host.size() >= root.size() && host.compare(0, root.size(), root) == 0 &&
           (host.size() == root.size() || host[root.size()] == '/');
  };
  size_t bestLen = 0;
  std::u16string bestPrefix;
  bool found = false;
  bool bestIsDrive = false;
  for (int i = 0; i < 26; ++i) {
    const std::string &root = t.drives[i];
    // Strictly longer, so of equal roots the earliest letter wins, and a drive wins over a share.
    if (under(root) && (!found || root.size() > bestLen)) {
      found = true;
      bestLen = root.size();
      bestPrefix = std::u16string{char16_t(u'A' + i), u':'};
      bestIsDrive = true;
    }
  }
  for (const auto &[key, entry] : t.shares) {
    if (under(entry.root) && (!found || entry.root.size() > bestLen)) {
      found = true;
      bestLen = entry.root.size();
      bestPrefix = entry.display;
      bestIsDrive = false;
    }
  }
  if (!found) return convert(host);
  std::string_view rest = bestLen == 1 ? host.substr(1) : host.substr(bestLen);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::u16string out = bestPrefix;
  // A drive root needs its separator, as in "D:\", because "D:" alone is no root in Windows form;
  // a share root stands without one.
  if (!rest.empty() || bestIsDrive) out.push_back(u'\\');
  out += convert(rest);
  return out;
}

std::FILE *OpenHostFile(const char16_t *windowsPath, const char *mode) {
  std::string host;
  if (!mode) {
    errno = EINVAL;
    return nullptr;
  }
  if (!ToHostPath(windowsPath, host)) return nullptr;
  std::string m(mode);
  // The 'e' makes fopen set close-on-exec as it opens the file, leaving no gap in which a child
  // process could inherit it.
  m.push_back('e');
  return std::fopen(host.c_str(), m.c_str());
}

void SetDriveMapping(char16_t letter, const char16_t *hostRoot) {
  // Loading first matters: otherwise a later first use would read the environment over the mapping
  // set here.
  PathTable &t = LoadedTable();
  std::unique_lock lock(t.mutex);
  SetDriveLocked(t, letter, hostRoot ? std::u16string_view(hostRoot) : std::u16string_view());
}

void SetShareMapping(const char16_t *uncShare, const char16_t *hostRoot) {
  if (!uncShare) return;
  PathTable &t = LoadedTable();
  std::unique_lock lock(t.mutex);
  SetShareLocked(t, uncShare, hostRoot ? std::u16string_view(hostRoot) : std::u16string_view());
}

void ResetPathMappings() {
  // Loads the table even though it is then overwritten, so that no later call applies the
  // environment after the reset.
  PathTable &t = LoadedTable();
  std::unique_lock lock(t.mutex);
  DefaultsLocked(t);
}

bool IsDriveMapped(char16_t letter) {
  if (!IsLetter(letter)) return false;
  PathTable &t = LoadedTable();
  std::shared_lock lock(t.mutex);
  return !t.drives[AsciiUpper(letter) - u'A'].empty();
}

bool IsShareMapped(std::u16string_view uncShare) {
  std::u16string key = ShareKey(uncShare, nullptr);
  if (key.empty()) return false;
  PathTable &t = LoadedTable();
  std::shared_lock lock(t.mutex);
  return t.shares.count(key) != 0;
}

std::string PathMapText() {
  PathTable &t = LoadedTable();
  std::shared_lock lock(t.mutex);
  std::string text;
  for (int i = 0; i < 26; ++i) {
    if (!text.empty()) text += ';';
    text += static_cast<char>('A' + i);
    text += ":=";
    // An unmapped drive is written as "D:=", and the reader takes the empty root as a removal.
    // This matters for "C:", which the reader maps by default.
    text += t.drives[i];
  }
  for (const auto &[key, entry] : t.shares) {
    text += ';';
    text += NameToHost(entry.display);
    text += '=';
    text += entry.root;
  }
  return text;
}

}  // namespace custrel::platform
