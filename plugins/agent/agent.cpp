// custrel-agent: the remote engine of agentless backup. The engine installs it on a computer as a
// service and reads that computer's files through it over TCP; it serves the files below one
// root folder and writes nothing but their attributes.
//
//   custrel-agent SSL ADDRESS PORT IDLE_TIMEOUT
//
// SSL non-zero: TLS in the server role with the agent's own key pair, "custrel-agent.key" and
// "custrel-agent.crt" beside the program (neither may be readable by others). ADDRESS is the
// computer's own address, which the agent listens on and which is part of the session key; PORT
// its port; after IDLE_TIMEOUT seconds without a request the agent ends.
//
// "custrel-agent.conf" beside the program (mode 0600, written by the installation) holds
// "USER=" (the account, without its domain: the other part of the session key), "PASSWORD=" (a
// verifier of the password that the log-in command must give: "pbkdf2-sha256:<rounds>:<salt
// hex>:<digest hex>") and optionally "ROOT=" (the folder served; else the environment's
// CUSTREL_AGENT_ROOT, else "/").
//
// Requests: a 32-bit little-endian length (a multiple of 8), then that many bytes of the
// command's UTF-16 text, zero-filled to whole 8-byte blocks and enciphered with Blowfish in ECB
// mode (each block two little-endian 32-bit words) under the session key: "%s\n%s" of the user
// and the address, its ANSI bytes zero-filled to 32. Replies: lines "<kind>00 <text>" ended by CR
// LF, in UTF-8: 1 the end of a reply that worked, 2 one output line, 3 the number of raw bytes
// that follow the last line, 5 an error (which ends the reply). Paths are "//<computer>\" and a
// path below the root; the computer's name itself is not looked at.
//
// Commands: "LIST password" (the log-in, first on every connection), "OPEN 7 flags share
// attributes path" (reading only; a file of at most 64 KiB comes whole with the reply, and the
// agent closes it at once), "READ handle count", "SEEK handle offset origin", "CLOSE handle",
// "STAT path", "FIND folder|" and "FIND folder||mask|mask...", "GET_ATTRIBUTE path",
// "SET_ATTRIBUTE attributes path", "READ_SECURITY path". Entries travel as 13 fields: device,
// inode, mode, links, user, group, rdev, size, access, modification and creation times, the
// Windows attributes and the name.
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level Blowfish calls: the request format's cipher
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/blowfish.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/coding.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/files.h"
#include "foundation/platform/hostpath.h"

namespace pf = custrel::platform;

namespace {

constexpr uint32_t kMaxRequest = 1 << 20;    // bytes of one request's cipher text
constexpr uint32_t kMaxRead = 16 << 20;      // bytes of one READ
constexpr int64_t kWholeFileLimit = 65536;   // files sent whole with their OPEN
constexpr int64_t kOpenReplyLimit = 204800;  // what the engine takes with an OPEN
constexpr int kMaxLoginFailures = 3;
constexpr int kPasswordRoundsMin = 1000;

// ---- settings ----

struct Settings {
  bool tls = false;
  std::string address;
  uint16_t port = 0;
  unsigned idleSeconds = 600;
  std::string user;
  std::string verifier;
  std::string root = "/";
  std::string folder;  // the program's folder
};
Settings g_settings;
BF_KEY g_key;
SSL_CTX *g_tls = nullptr;
std::atomic<int64_t> g_lastRequest{0};
std::atomic<int> g_connections{0};

int64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

void Note(const std::string &text) { std::fprintf(stderr, "custrel-agent: %s\n", text.c_str()); }

std::string ProgramFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// A file beside the program that nobody but its owner may read.
bool PrivateFile(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

bool ReadSettingsFile() {
  const std::string path = g_settings.folder + "/custrel-agent.conf";
  if (!PrivateFile(path)) {
    Note("the settings file " + path + " is missing or readable by others");
    return false;
  }
  FILE *f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char line[4096];
  const char *root = std::getenv("CUSTREL_AGENT_ROOT");
  if (root != nullptr && *root != 0) g_settings.root = root;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = l.substr(0, eq);
    const std::string value = l.substr(eq + 1);
    if (key == "USER") g_settings.user = value;
    if (key == "PASSWORD") g_settings.verifier = value;
    if (key == "ROOT" && !value.empty()) g_settings.root = value;
  }
  std::fclose(f);
  while (g_settings.root.size() > 1 && g_settings.root.back() == '/') g_settings.root.pop_back();
  char real[PATH_MAX];
  if (realpath(g_settings.root.c_str(), real) == nullptr) {
    Note("the root folder " + g_settings.root + " cannot be reached");
    return false;
  }
  g_settings.root = real;
  return !g_settings.verifier.empty();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FromHex(const std::string &text, std::vector<unsigned char> &out) {
  if (text.size() % 2 != 0 || text.empty()) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = Hex(text[i]), lo = Hex(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

// Whether the password matches the verifier of the settings file.
bool PasswordMatches(const std::string &password) {
  const std::string &v = g_settings.verifier;
  const std::string prefix = "pbkdf2-sha256:";
  if (v.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t a = prefix.size();
  const size_t b = v.find(':', a);
  const size_t c = b == std::string::npos ? b : v.find(':', b + 1);
  if (c == std::string::npos) return false;
  const long rounds = std::strtol(v.substr(a, b - a).c_str(), nullptr, 10);
  std::vector<unsigned char> salt, digest;
  if (rounds < kPasswordRoundsMin || rounds > 10000000 ||
      !FromHex(v.substr(b + 1, c - b - 1), salt) || !FromHex(v.substr(c + 1), digest))
    return false;
  std::vector<unsigned char> mine(digest.size());
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(rounds), EVP_sha256(),
                        static_cast<int>(mine.size()), mine.data()) != 1)
    return false;
  return CRYPTO_memcmp(mine.data(), digest.data(), digest.size()) == 0;
}

std::u16string FromUtf8(const std::string &text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const custrel::Utf8Step step = custrel::NextUtf8(
        reinterpret_cast<const unsigned char *>(text.data()) + i, text.size() - i);
    custrel::AppendUtf16(out, step.code);
    i += step.length;
  }
  return out;
}

void SetSessionKey() {
  const std::u16string text = FromUtf8(g_settings.user + "\n" + g_settings.address);
  unsigned char key[32] = {};
  std::string ansi(text.size() * 2 + 1, '\0');
  const int n =
      pf::WideCharToMultiByte(0, 0, text.data(), static_cast<int>(text.size()), ansi.data(),
                              static_cast<int>(ansi.size()), nullptr, nullptr);
  std::memcpy(key, ansi.data(), static_cast<size_t>(std::min(n > 0 ? n : 0, 32)));
  BF_set_key(&g_key, 32, key);
}

// ---- the connection ----

class Connection {
 public:
  Connection(int socket, SSL *ssl) : m_Socket(socket), m_SSL(ssl) {}
  ~Connection() {
    for (auto &open : m_Files) pf::CloseFile(open.second);
    if (m_SSL != nullptr) {
      SSL_shutdown(m_SSL);
      SSL_free(m_SSL);
    }
    ::close(m_Socket);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  void Serve();

 private:
  bool ReadExactly(void *buffer, size_t size);
  bool WriteAll(const void *data, size_t size);
  bool Reply(const std::string &lines, const std::string &data = std::string());
  bool Error(const std::string &text) { return Reply(Line('5', text)); }
  static std::string Line(char kind, const std::string &text) {
    return std::string(1, kind) + "00 " + text + "\r\n";
  }
  bool Handle(const std::u16string &command);
  bool Open(const std::u16string &arguments);
  bool Read(const std::u16string &arguments);
  bool Seek(const std::u16string &arguments);
  bool Close(const std::u16string &arguments);
  bool Stat(const std::u16string &path);
  bool Find(const std::u16string &arguments);
  bool Security(const std::u16string &path);
  bool GetAttributes(const std::u16string &path);
  bool SetAttributes(const std::u16string &arguments);

  int m_Socket;
  SSL *m_SSL;
  bool m_LoggedIn = false;
  int m_Failures = 0;
  std::map<unsigned, int> m_Files;
  unsigned m_NextHandle = 1;
};

bool Connection::ReadExactly(void *buffer, size_t size) {
  auto *p = static_cast<unsigned char *>(buffer);
  while (size > 0) {
    ssize_t n;
    if (m_SSL != nullptr) {
      n = SSL_read(m_SSL, p, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    } else {
      n = ::recv(m_Socket, p, size, 0);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Connection::WriteAll(const void *data, size_t size) {
  const auto *p = static_cast<const unsigned char *>(data);
  while (size > 0) {
    ssize_t n;
    if (m_SSL != nullptr) {
      n = SSL_write(m_SSL, p, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    } else {
      n = ::send(m_Socket, p, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Connection::Reply(const std::string &lines, const std::string &data) {
  std::string head = lines;
  if (!data.empty()) {
    // The length goes before the end line, the bytes behind it.
    const size_t end = head.size() >= 2 ? head.rfind("\r\n", head.size() - 3) : std::string::npos;
    const std::string count = Line('3', std::to_string(data.size()));
    head.insert(end == std::string::npos ? 0 : end + 2, count);
  }
  if (data.size() + head.size() <= 65536) {
    head += data;
    return WriteAll(head.data(), head.size());
  }
  return WriteAll(head.data(), head.size()) && WriteAll(data.data(), data.size());
}

void Connection::Serve() {
  std::vector<unsigned char> cipher;
  for (;;) {
    unsigned char head[4];
    if (!ReadExactly(head, 4)) return;
    const uint32_t length = custrel::Get32(head);
    if (length == 0 || length % 8 != 0 || length > kMaxRequest) return;
    cipher.resize(length);
    if (!ReadExactly(cipher.data(), length)) return;
    g_lastRequest = Now();
    for (uint32_t at = 0; at < length; at += 8) {
      BF_LONG words[2] = {custrel::Get32(&cipher[at]), custrel::Get32(&cipher[at + 4])};
      BF_decrypt(words, &g_key);
      custrel::Put32(&cipher[at], static_cast<uint32_t>(words[0]));
      custrel::Put32(&cipher[at + 4], static_cast<uint32_t>(words[1]));
    }
    std::u16string command;
    for (uint32_t at = 0; at + 1 < length; at += 2) command.push_back(custrel::Get16(&cipher[at]));
    while (!command.empty() && command.back() == 0) command.pop_back();
    if (command.find(u'\0') != std::u16string::npos) return;  // not a command of this key
    if (!Handle(command)) return;
  }
}

std::u16string Word(const std::u16string &text, size_t &at) {
  while (at < text.size() && text[at] == u' ') ++at;
  const size_t start = at;
  while (at < text.size() && text[at] != u' ') ++at;
  return text.substr(start, at - start);
}

std::u16string Rest(const std::u16string &text, size_t at) {
  if (at < text.size() && text[at] == u' ') ++at;
  return text.substr(std::min(at, text.size()));
}

bool Number(const std::u16string &word, int64_t &value) {
  if (word.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (word[0] == u'-') {
    negative = true;
    i = 1;
  }
  if (i >= word.size()) return false;
  uint64_t v = 0;
  for (; i < word.size(); ++i) {
    if (word[i] < u'0' || word[i] > u'9') return false;
    v = v * 10 + static_cast<unsigned>(word[i] - u'0');
    if (v > (uint64_t(1) << 62)) return false;
  }
  value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

std::string Utf8(const std::u16string &text) {
  return custrel::Utf16ToUtf8(text, custrel::LoneSurrogates::kKeep);
}

// The engine-form path of a request's path below the root, or empty when it leaves the root or
// does not exist. Paths are "//computer\" followed by a path below the root.
std::u16string LocalPath(const std::u16string &requested) {
  size_t i = 0;
  while (i < requested.size() && (requested[i] == u'\\' || requested[i] == u'/')) ++i;
  if (i != 2) return std::u16string();
  while (i < requested.size() && requested[i] != u'\\' && requested[i] != u'/') ++i;
  std::string host = g_settings.root;
  size_t start = i;
  while (start < requested.size()) {
    while (start < requested.size() && (requested[start] == u'\\' || requested[start] == u'/'))
      ++start;
    size_t end = start;
    while (end < requested.size() && requested[end] != u'\\' && requested[end] != u'/') ++end;
    if (end > start) {
      const std::u16string part = requested.substr(start, end - start);
      if (part == u"." || part == u"..") return std::u16string();
      if (host.back() != '/') host += '/';
      host += pf::NameToHost(part);
    }
    start = end;
  }
  char real[PATH_MAX];
  if (realpath(host.c_str(), real) == nullptr) return std::u16string();
  const std::string r(real);
  const std::string &root = g_settings.root;
  const bool inside =
      r == root || root == "/" ||
      (r.size() > root.size() && r.compare(0, root.size(), root) == 0 && r[root.size()] == '/');
  if (!inside) return std::u16string();
  return pf::FromHostPath(host);
}

std::u16string ShortName(const std::u16string &path) {
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string::npos ? path : path.substr(at + 1);
}

uint16_t ModeFor(bool folder, DWORD attributes) {
  uint16_t mode = folder ? 0x4040 : 0x8000;
  mode |= 0x100;
  if (!(attributes & pf::ATTR_READONLY)) mode |= 0x80;
  mode |= static_cast<uint16_t>(((mode & 0x1C0) >> 3) | ((mode & 0x1C0) >> 6));
  return mode;
}

std::string Entry(bool folder, DWORD attributes, uint64_t size, int64_t access, int64_t write,
                  int64_t creation, const std::u16string &name) {
  char fields[256];
  std::snprintf(fields, sizeof fields, "0 0 %u 1 0 0 0 %llu %lld %lld %lld %u ",
                static_cast<unsigned>(ModeFor(folder, attributes)),
                static_cast<unsigned long long>(size), static_cast<long long>(access),
                static_cast<long long>(write), static_cast<long long>(creation),
                static_cast<unsigned>(attributes));
  return fields + Utf8(name);
}

// The security streams of an open file as the engine's file layer reads them: every stream but
// the data.
bool SecurityOf(int fd, std::string &bytes) {
  std::vector<BYTE> streams;
  if (!pf::ReadBackupStreams(fd, streams)) return false;
  bytes.clear();
  size_t pos = 0;
  while (pos + pf::kStreamHeaderSize <= streams.size()) {
    const BYTE *h = streams.data() + pos;
    const uint64_t size = custrel::Get64(h + 8);
    const uint64_t total = pf::kStreamHeaderSize + uint64_t(custrel::Get32(h + 16)) + size;
    if (total > streams.size() - pos) return false;
    if (!(custrel::Get32(h) == pf::BACKUP_DATA && size != 0))
      bytes.append(reinterpret_cast<const char *>(h), static_cast<size_t>(total));
    pos += static_cast<size_t>(total);
  }
  return true;
}

std::string ErrorText(const char *what) {
  const DWORD code = pf::GetLastError();
  return std::string(what) + " (" + std::to_string(code) + ")";
}

bool Connection::Handle(const std::u16string &command) {
  size_t at = 0;
  const std::u16string verb = Word(command, at);
  if (verb == u"LIST") {
    if (PasswordMatches(Utf8(Rest(command, at)))) {
      m_LoggedIn = true;
      m_Failures = 0;
      return Reply(Line('1', "Logged in"));
    }
    ++m_Failures;
    if (!Error("Login failed")) return false;
    return m_Failures < kMaxLoginFailures;
  }
  if (!m_LoggedIn) return Error("Not logged in");
  const std::u16string rest = Rest(command, at);
  if (verb == u"OPEN") return Open(rest);
  if (verb == u"READ") return Read(rest);
  if (verb == u"SEEK") return Seek(rest);
  if (verb == u"CLOSE") return Close(rest);
  if (verb == u"STAT") return Stat(rest);
  if (verb == u"FIND") return Find(rest);
  if (verb == u"READ_SECURITY") return Security(rest);
  if (verb == u"GET_ATTRIBUTE") return GetAttributes(rest);
  if (verb == u"SET_ATTRIBUTE") return SetAttributes(rest);
  return Error("Unknown command");
}

bool Connection::Open(const std::u16string &arguments) {
  size_t at = 0;
  int64_t kind = 0, flags = 0, share = 0, attributes = 0;
  if (!Number(Word(arguments, at), kind) || !Number(Word(arguments, at), flags) ||
      !Number(Word(arguments, at), share) || !Number(Word(arguments, at), attributes) || kind != 7)
    return Error("Bad OPEN command");
  // Write, append, create and truncate: the agent reads.
  if ((flags & (0x0001 | 0x0002 | 0x0008 | 0x0100 | 0x0200 | 0x0400)) != 0)
    return Error("The agent opens files for reading only");
  const std::u16string path = LocalPath(Rest(arguments, at));
  if (path.empty()) return Error("File not found");
  DWORD shareMode = pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE;
  if (share == 0x10) shareMode = 0;
  if (share == 0x20) shareMode = pf::FILE_SHARE_READ;
  if (share == 0x30) shareMode = pf::FILE_SHARE_WRITE;
  const int fd = pf::CreateFileW(path.c_str(), pf::GENERIC_READ | pf::READ_CONTROL, shareMode,
                                 pf::OPEN_EXISTING, 0);
  if (fd < 0) return Error(ErrorText("Cannot open the file"));
  std::string security;
  if (!SecurityOf(fd, security)) security.clear();
  pf::FileInfo info;
  const bool known = pf::StatFile(path.c_str(), info) == 0;
  const int64_t size = known ? static_cast<int64_t>(info.size) : -1;
  if (known && size <= kWholeFileLimit &&
      size + static_cast<int64_t>(security.size()) <= kOpenReplyLimit) {
    std::string data(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      const int n = pf::ReadFile(fd, data.data() + got, static_cast<unsigned>(data.size() - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    pf::CloseFile(fd);
    const std::string line = "-," + std::to_string(security.size()) + "," + std::to_string(got);
    return Reply(Line('2', line) + Line('1', "OK"), security + data);
  }
  const unsigned handle = m_NextHandle++;
  m_Files[handle] = fd;
  const std::string line = std::to_string(handle) + "," + std::to_string(security.size()) + ",-1";
  return Reply(Line('2', line) + Line('1', "OK"), security);
}

bool Connection::Read(const std::u16string &arguments) {
  size_t at = 0;
  int64_t handle = 0, count = 0;
  if (!Number(Word(arguments, at), handle) || !Number(Word(arguments, at), count) || count < 0)
    return Error("Bad READ command");
  auto it = m_Files.find(static_cast<unsigned>(handle));
  if (it == m_Files.end()) return Error("Unknown handle");
  std::string data(static_cast<size_t>(std::min<int64_t>(count, kMaxRead)), '\0');
  size_t got = 0;
  bool end = false;
  while (got < data.size()) {
    const int n =
        pf::ReadFile(it->second, data.data() + got, static_cast<unsigned>(data.size() - got));
    if (n < 0) return Error(ErrorText("Cannot read the file"));
    if (n == 0) {
      end = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  const std::string line = std::to_string(got) + "," + (end ? "1" : "0") + ",0";
  return Reply(Line('2', line) + Line('1', "OK"), data);
}

bool Connection::Seek(const std::u16string &arguments) {
  size_t at = 0;
  int64_t handle = 0, offset = 0, origin = 0;
  if (!Number(Word(arguments, at), handle) || !Number(Word(arguments, at), offset) ||
      !Number(Word(arguments, at), origin) || origin < 0 || origin > 2)
    return Error("Bad SEEK command");
  auto it = m_Files.find(static_cast<unsigned>(handle));
  if (it == m_Files.end()) return Error("Unknown handle");
  const int64_t position = pf::SeekFile(it->second, offset, static_cast<int>(origin));
  if (position < 0) return Error("Cannot seek");
  return Reply(Line('2', std::to_string(position)) + Line('1', "OK"));
}

bool Connection::Close(const std::u16string &arguments) {
  size_t at = 0;
  int64_t handle = 0;
  if (!Number(Word(arguments, at), handle)) return Error("Bad CLOSE command");
  auto it = m_Files.find(static_cast<unsigned>(handle));
  if (it == m_Files.end()) return Error("Unknown handle");
  pf::CloseFile(it->second);
  m_Files.erase(it);
  return Reply(Line('1', "OK"));
}

bool Connection::Stat(const std::u16string &path) {
  const std::u16string local = LocalPath(path);
  pf::FileInfo info;
  if (local.empty() || pf::StatFile(local.c_str(), info) != 0) return Error("File not found");
  DWORD attributes = pf::GetFileAttributesW(local.c_str());
  if (attributes == pf::INVALID_ATTRIBUTES) attributes = info.attributes;
  return Reply(
      Line('2', Entry(info.isDirectory, attributes, info.isDirectory ? 0 : info.size,
                      info.accessTime, info.writeTime, info.creationTime, ShortName(path))) +
      Line('1', "OK"));
}

bool Connection::Find(const std::u16string &arguments) {
  // "folder|" for every name; "folder||mask|mask" for the masks (which hold no bar).
  std::u16string folder;
  std::vector<std::u16string> masks;
  const size_t twin = arguments.rfind(u"||");
  if (twin != std::u16string::npos && twin + 2 < arguments.size()) {
    folder = arguments.substr(0, twin);
    size_t start = twin + 2;
    while (start <= arguments.size()) {
      size_t end = arguments.find(u'|', start);
      if (end == std::u16string::npos) end = arguments.size();
      if (end > start) masks.push_back(arguments.substr(start, end - start));
      start = end + 1;
    }
  } else if (!arguments.empty() && arguments.back() == u'|') {
    folder = arguments.substr(0, arguments.size() - 1);
  } else {
    return Error("Bad FIND command");
  }
  if (masks.empty()) masks.push_back(u"*");
  const std::u16string local = LocalPath(folder);
  pf::FileInfo info;
  if (local.empty() || pf::StatFile(local.c_str(), info) != 0 || !info.isDirectory)
    return Error("Folder not found");
  std::string lines;
  std::set<std::u16string> seen;
  for (const std::u16string &mask : masks) {
    pf::FindData data;
    void *search = pf::FindFirstFileW((local + u"\\" + mask).c_str(), data);
    if (search == nullptr) continue;
    do {
      if (data.name == u"." || data.name == u".." || !seen.insert(data.name).second) continue;
      const bool isFolder = (data.attributes & pf::ATTR_DIRECTORY) != 0;
      lines += Line('2', Entry(isFolder, data.attributes, isFolder ? 0 : data.size, data.accessTime,
                               data.writeTime, data.creationTime, data.name));
      if (lines.size() >= (1 << 20)) {
        if (!WriteAll(lines.data(), lines.size())) {
          pf::FindClose(search);
          return false;
        }
        lines.clear();
      }
    } while (pf::FindNextFileW(search, data));
    pf::FindClose(search);
  }
  return Reply(lines + Line('1', "OK"));
}

bool Connection::Security(const std::u16string &path) {
  const std::u16string local = LocalPath(path);
  if (local.empty()) return Error("File not found");
  const int fd = pf::CreateFileW(local.c_str(), pf::GENERIC_READ | pf::READ_CONTROL,
                                 pf::FILE_SHARE_READ | pf::FILE_SHARE_WRITE | pf::FILE_SHARE_DELETE,
                                 pf::OPEN_EXISTING, pf::FILE_FLAG_BACKUP_SEMANTICS);
  if (fd < 0) return Error(ErrorText("Cannot open the file"));
  std::string security;
  const bool ok = SecurityOf(fd, security);
  pf::CloseFile(fd);
  if (!ok) return Error("Cannot read the security");
  return Reply(Line('2', std::to_string(security.size())) + Line('1', "OK"), security);
}

bool Connection::GetAttributes(const std::u16string &path) {
  const std::u16string local = LocalPath(path);
  const DWORD attributes =
      local.empty() ? pf::INVALID_ATTRIBUTES : pf::GetFileAttributesW(local.c_str());
  if (attributes == pf::INVALID_ATTRIBUTES) return Error("File not found");
  return Reply(Line('2', std::to_string(attributes)) + Line('1', "OK"));
}

bool Connection::SetAttributes(const std::u16string &arguments) {
  size_t at = 0;
  int64_t attributes = 0;
  if (!Number(Word(arguments, at), attributes) || attributes < 0 || attributes > 0xFFFFFFFFll)
    return Error("Bad SET_ATTRIBUTE command");
  const std::u16string local = LocalPath(Rest(arguments, at));
  if (local.empty()) return Error("File not found");
  if (!pf::SetFileAttributesW(local.c_str(), static_cast<DWORD>(attributes)))
    return Error(ErrorText("Cannot set the attributes"));
  return Reply(Line('2', std::to_string(pf::GetFileAttributesW(local.c_str()))) + Line('1', "OK"));
}

// ---- listening ----

void ServeConnection(int socket) {
  timeval wait{};
  wait.tv_sec = static_cast<long>(g_settings.idleSeconds);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL *ssl = nullptr;
  if (g_tls != nullptr) {
    ssl = SSL_new(g_tls);
    if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1 || SSL_accept(ssl) != 1) {
      if (ssl != nullptr) SSL_free(ssl);
      ERR_clear_error();
      ::close(socket);
      --g_connections;
      return;
    }
  }
  {
    Connection connection(socket, ssl);
    connection.Serve();
  }
  ERR_clear_error();
  g_lastRequest = Now();
  --g_connections;
}

bool MakeTLS() {
  const std::string key = g_settings.folder + "/custrel-agent.key";
  const std::string certificate = g_settings.folder + "/custrel-agent.crt";
  if (!PrivateFile(key)) {
    Note("the key file " + key + " is missing or readable by others");
    return false;
  }
  g_tls = SSL_CTX_new(TLS_server_method());
  if (g_tls == nullptr) return false;
  SSL_CTX_set_min_proto_version(g_tls, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(g_tls, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(g_tls, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(g_tls) != 1) {
    Note("the key pair " + key + ", " + certificate + " cannot be used");
    return false;
  }
  return true;
}

int Listen() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(g_settings.port);
  if (inet_pton(AF_INET, g_settings.address.c_str(), &sa.sin_addr) != 1)
    sa.sin_addr.s_addr = htonl(INADDR_ANY);  // a name: every address of the computer
  if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(s, 16) != 0) {
    Note("cannot listen on " + g_settings.address + ":" + std::to_string(g_settings.port) + ": " +
         std::strerror(errno));
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: custrel-agent SSL ADDRESS PORT IDLE_TIMEOUT\n");
    return 2;
  }
  // A program that the engine started on this machine ends with it. The parent is watched by
  // its process id: the death signal of prctl follows the thread that started the program, which
  // may end long before the engine does.
  pid_t parent = 0;
  if (const char *text = std::getenv("CUSTREL_PARENT_PID")) {
    parent = static_cast<pid_t>(std::strtol(text, nullptr, 10));
    if (parent != getppid()) return 3;
  }
  std::signal(SIGPIPE, SIG_IGN);
  pf::ResetPathMappings();
  g_settings.tls = std::strtol(argv[1], nullptr, 10) != 0;
  g_settings.address = argv[2];
  const long port = std::strtol(argv[3], nullptr, 10);
  const long idle = std::strtol(argv[4], nullptr, 10);
  if (port <= 0 || port > 65535 || idle <= 0) {
    std::fprintf(stderr, "custrel-agent: bad port or idle time-out\n");
    return 2;
  }
  g_settings.port = static_cast<uint16_t>(port);
  g_settings.idleSeconds = static_cast<unsigned>(idle);
  g_settings.folder = ProgramFolder();
  if (!ReadSettingsFile()) return 1;
  SetSessionKey();
  if (g_settings.tls && !MakeTLS()) return 1;
  const int listening = Listen();
  if (listening < 0) return 1;
  g_lastRequest = Now();
  for (;;) {
    pollfd p{listening, POLLIN, 0};
    const int r = ::poll(&p, 1, 1000);
    if (Now() - g_lastRequest.load() >= static_cast<int64_t>(g_settings.idleSeconds)) break;
    if (parent != 0 && getppid() != parent) break;
    if (r <= 0) continue;
    const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    g_lastRequest = Now();
    ++g_connections;
    std::thread(ServeConnection, connection).detach();
  }
  ::close(listening);
  // Connections still open end with the process.
  std::fflush(stderr);
  _exit(0);
}
