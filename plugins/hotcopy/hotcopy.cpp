// The copy driver of open Oracle data files, in user space. The services layer starts it when its
// service starts, with the service name and the host path of the service's device (a named pipe)
// as arguments. The database writes the data file into the device; the driver turns the stream
// into the output file that the engine reads:
//
//   - without a usable "CurrentPatchDB": a full copy, no header, one record per 128 KiB of the
//     file (the last one padded to whole 2,048-byte blocks), the first record's data as they are
//     and every other record's data as one zlib stream;
//   - with one: a differential copy, the 28-byte header, then for each 128 KiB piece that holds
//     changed blocks one record whose data are a zlib stream of the piece's 2,060-byte records of
//     changed blocks (block index, previous pair, new block).
//
// Record starts and lengths are in bytes of the data file. The patch database of the file goes to
// "NewPatchDB" (empty for a file shorter than 65,536 bytes); "ProcessedBytes" counts the bytes
// read so far (its low 32 bits). On SIGTERM the driver still finishes what was written into the
// device up to its end, but gives up a stream whose writer has gone silent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/stores/registry.h"

namespace pf = custrel::platform;
using custrel::Put32;

namespace {

constexpr uint32_t kMagic = 0xE234504F;
constexpr unsigned kBlock = 2048;
constexpr unsigned kHead = 65536;
constexpr unsigned kPiece = 131072;
constexpr unsigned kRecord = 12 + kBlock;
constexpr unsigned char kTag = 0xA6;

volatile sig_atomic_t g_stop = 0;

void OnTerm(int) { g_stop = 1; }

struct Pair {
  uint32_t crc = 0;
  uint32_t adler = 0;
};
Pair PairOf(const unsigned char *bytes, unsigned length) {
  Pair p;
  p.crc = static_cast<uint32_t>(crc32(0, bytes, length));
  p.adler = static_cast<uint32_t>(adler32(0, bytes, length));
  return p;
}

// A binary value that holds ANSI text with its zero, as a host path.
bool PathValue(HKEY key, const char16_t *name, std::string &host) {
  unsigned char data[2048] = {};
  DWORD type = 0;
  DWORD size = sizeof data - 1;
  if (pf::RegQueryValueExW(key, name, nullptr, &type, data, &size) != 0 || size == 0) return false;
  const int length = static_cast<int>(std::strlen(reinterpret_cast<char *>(data)));
  std::u16string wide(static_cast<size_t>(length), u'\0');
  if (length == 0 || pf::MultiByteToWideChar(pf::kAnsiCodePage, 0, reinterpret_cast<char *>(data),
                                             length, wide.data(), length) != length)
    return false;
  return pf::ToHostPath(wide, host);
}

bool WriteAll(int fd, const unsigned char *bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// How often a wait for the device looks whether a stop came (a stop that arrives just before a
// wait begins does not interrupt it).
constexpr int kStopCheckMs = 200;

// Waits until the device has something to read (data, or its writer went); false on a failure.
// After a stop it no longer waits: only what is there already counts.
bool WaitForDevice(int fd) {
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kStopCheckMs);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return true;
}

// Reads up to length bytes of the device. 0 at its end, -1 on a failure or when a stop found the
// writer silent.
ssize_t ReadDevice(int fd, unsigned char *buffer, size_t length) {
  for (;;) {
    if (!WaitForDevice(fd)) return -1;
    const ssize_t n = ::read(fd, buffer, length);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;  // EAGAIN: stopped, and the writer has nothing more for now
  }
}

// Opens the device and waits for its writer; -1 on a failure or a stop before the writer came.
int OpenDevice(const char *path) {
  // Open without waiting for a writer, so that the wait can look for a stop; the descriptor
  // blocks again once the writer is there.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  for (;;) {
    if (g_stop) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kStopCheckMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

class Copy {
 public:
  int Run(int argc, char **argv);

 private:
  bool Configure(const char *service);
  bool Piece(unsigned char *piece, unsigned length);
  bool Record(uint64_t start, uint64_t length, const unsigned char *data, size_t size);
  bool Compressed(uint64_t start, uint64_t length, const unsigned char *data, size_t size);
  void Progress(bool force);

  HKEY m_Key = nullptr;
  int m_Level = 6;
  int m_Out = -1;
  int m_NewDB = -1;
  std::vector<unsigned char> m_Current;  // the usable previous patch database, or empty
  bool m_Differential = false;
  bool m_KeepPairs = false;
  bool m_FirstRecord = true;
  uint64_t m_Done = 0;
  int64_t m_LastReport = 0;
  Pair m_Head;
  std::vector<unsigned char> m_Packed;
};

bool Copy::Configure(const char *service) {
  std::u16string name;
  for (const char *p = service; *p; ++p)
    name += static_cast<char16_t>(static_cast<unsigned char>(*p));
  const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
  if (pf::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &m_Key) != 0)
    return false;
  std::string output, newDB, currentDB;
  if (!PathValue(m_Key, u"OutputFileName", output) || !PathValue(m_Key, u"NewPatchDB", newDB))
    return false;
  char level[16] = {};
  DWORD size = sizeof level - 1;
  DWORD type = 0;
  if (pf::RegQueryValueExW(m_Key, u"CompressLevel", nullptr, &type, reinterpret_cast<BYTE *>(level),
                           &size) == 0) {
    m_Level = std::atoi(level);
    if (m_Level < 0 || m_Level > 9) m_Level = 6;
  }
  if (PathValue(m_Key, u"CurrentPatchDB", currentDB)) {
    const int fd = ::open(currentDB.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      unsigned char buffer[65536];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        m_Current.insert(m_Current.end(), buffer, buffer + n);
      ::close(fd);
    }
    static const unsigned char kDBHead[8] = {1, 0, 0, 0, 0x29, 0x09, 0, 0};
    if (m_Current.size() < 16 || m_Current.size() % 8 != 0 ||
        std::memcmp(m_Current.data(), kDBHead, 8) != 0)
      m_Current.clear();
  }
  m_Out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  m_NewDB = ::open(newDB.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  return m_Out >= 0 && m_NewDB >= 0;
}

void Copy::Progress(bool force) {
  const int64_t now = NowMs();
  if (!force && now - m_LastReport < 200) return;
  m_LastReport = now;
  const DWORD low = static_cast<DWORD>(m_Done);
  pf::RegSetValueExW(m_Key, u"ProcessedBytes", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&low),
                     sizeof low);
}

bool Copy::Record(uint64_t start, uint64_t length, const unsigned char *data, size_t size) {
  unsigned char head[13];
  head[0] = kTag;
  Put32(head + 1, static_cast<uint32_t>(start));
  Put32(head + 5, static_cast<uint32_t>(length));
  Put32(head + 9, static_cast<uint32_t>(size));
  return WriteAll(m_Out, head, sizeof head) && WriteAll(m_Out, data, size);
}

bool Copy::Compressed(uint64_t start, uint64_t length, const unsigned char *data, size_t size) {
  uLongf packed = compressBound(static_cast<uLong>(size));
  m_Packed.resize(packed);
  if (compress2(m_Packed.data(), &packed, data, static_cast<uLong>(size), m_Level) != Z_OK)
    return false;
  return Record(start, length, m_Packed.data(), packed);
}

// One piece of the file, padded to whole blocks.
bool Copy::Piece(unsigned char *piece, unsigned length) {
  if (length % kBlock != 0) {
    const unsigned padded = (length / kBlock + 1) * kBlock;
    std::memset(piece + length, 0, padded - length);
    length = padded;
  }
  const uint64_t start = m_Done;
  const unsigned blocks = length / kBlock;
  const uint64_t firstBlock = start / kBlock;
  std::vector<unsigned char> pairs(blocks * 8);
  for (unsigned i = 0; i < blocks; ++i) {
    const Pair p = PairOf(piece + i * kBlock, kBlock);
    Put32(pairs.data() + i * 8, p.crc);
    Put32(pairs.data() + i * 8 + 4, p.adler);
  }
  if (m_KeepPairs && !WriteAll(m_NewDB, pairs.data(), pairs.size())) return false;
  bool ok = true;
  if (!m_Differential) {
    if (m_FirstRecord)
      ok = Record(start, length, piece, length);
    else
      ok = Compressed(start, length, piece, length);
    m_FirstRecord = false;
  } else {
    std::vector<unsigned char> records;
    for (unsigned i = 0; i < blocks; ++i) {
      const uint64_t index = firstBlock + i;
      unsigned char previous[8] = {};
      const uint64_t at = 16 + index * 8;
      if (at + 8 <= m_Current.size()) std::memcpy(previous, m_Current.data() + at, 8);
      if (std::memcmp(previous, pairs.data() + i * 8, 8) == 0) continue;
      unsigned char record[kRecord];
      Put32(record, static_cast<uint32_t>(index));
      std::memcpy(record + 4, previous, 8);
      std::memcpy(record + 12, piece + i * kBlock, kBlock);
      records.insert(records.end(), record, record + kRecord);
    }
    if (!records.empty()) ok = Compressed(start, length, records.data(), records.size());
  }
  m_Done += length;
  Progress(false);
  return ok;
}

int Copy::Run(int argc, char **argv) {
  if (argc != 3) return 2;
  struct sigaction action {};
  action.sa_handler = OnTerm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a stop interrupts a wait for the device
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (!Configure(argv[1])) {
    std::fprintf(stderr, "custrel-hotcopy: the values of service %s cannot be used\n", argv[1]);
    return 3;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  std::fclose(stdout);

  const int device = OpenDevice(argv[2]);
  if (device < 0) return 4;
  std::vector<unsigned char> piece(kPiece + kBlock);
  unsigned filled = 0;
  bool first = true;
  uint64_t size = 0;
  for (;;) {
    const ssize_t n = ReadDevice(device, piece.data() + filled, kPiece - filled);
    if (n < 0) return 5;
    filled += static_cast<unsigned>(n);
    size += static_cast<uint64_t>(n);
    if (filled < kPiece && n != 0) continue;
    if (filled == 0) break;
    if (first) {
      first = false;
      // The pair of the first 65,536 bytes heads the patch database; a shorter file has none,
      // and is copied whole.
      m_KeepPairs = filled >= kHead;
      if (m_KeepPairs) {
        m_Head = PairOf(piece.data(), kHead);
        unsigned char db[16];
        Put32(db, 1);
        Put32(db + 4, 2345);
        Put32(db + 8, m_Head.crc);
        Put32(db + 12, m_Head.adler);
        if (!WriteAll(m_NewDB, db, sizeof db)) return 6;
      }
      m_Differential = m_KeepPairs && !m_Current.empty();
      if (m_Differential) {
        unsigned char header[28] = {};
        if (!WriteAll(m_Out, header, sizeof header)) return 6;
      }
    }
    if (!Piece(piece.data(), filled)) return 6;
    const bool end = filled < kPiece;
    filled = 0;
    if (end) break;
  }
  if (m_Differential) {
    unsigned char header[28] = {};
    Put32(header, kMagic);
    custrel::Put16(header + 4, static_cast<uint16_t>(kBlock));
    custrel::Put16(header + 6, static_cast<uint16_t>(size >> 32));
    std::memcpy(header + 8, m_Current.data() + 8, 8);
    Put32(header + 16, m_Head.crc);
    Put32(header + 20, m_Head.adler);
    Put32(header + 24, static_cast<uint32_t>(size));
    if (::pwrite(m_Out, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return 6;
  }
  m_Done = size;
  Progress(true);
  ::close(device);
  const bool closed = ::close(m_Out) == 0 && ::close(m_NewDB) == 0;
  pf::RegCloseKey(m_Key);
  return closed ? 0 : 6;
}

}  // namespace

int main(int argc, char **argv) {
  Copy copy;
  return copy.Run(argc, argv);
}
