// The FTP client's data side: one transfer per MoveFileW over PASV or PORT, and the listing of
// the current remote folder with its parser of Unix and DOS lines.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/socket.h"
#include "foundation/strconv.h"
#include "net/ftpclient.h"

namespace pf = custrel::platform;

namespace {

constexpr int kBlock = 65536;
constexpr unsigned long kAcceptTimeoutMs = 120000;
constexpr uint32_t kAcceptSliceMs = 200;
// A listing larger than this is no listing of one folder but a server that never stops.
constexpr uint64_t kMaxListingBytes = 512ull << 20;
constexpr int kAbortReplies = 6;
constexpr uint32_t kDrainMs = 20;

const char16_t *const kMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                   u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

int64_t LeadingNumber64(const char16_t *text) {
  return custrel::LeadingInt64(text, custrel::DecimalBlanks::kC);
}
int LeadingNumber(const char16_t *text) {
  return custrel::LeadingInt(text, custrel::DecimalBlanks::kC);
}

// The size that a reply announces: "213 N" for SIZE, "(N bytes)" in a preliminary reply; -1.
int64_t AnnouncedSize(const KString &reply, bool sizeReply) {
  if (sizeReply) {
    if (reply.GetLength() < 5 || reply.Left(4) != u"213 ") return -1;
    const char16_t *digits = static_cast<const char16_t *>(reply) + 4;
    if (*digits < u'0' || *digits > u'9') return -1;
    return LeadingNumber64(digits);
  }
  const int bytes = reply.Find(u" bytes)");
  if (bytes <= 0) return -1;
  int start = bytes;
  while (start > 0 && reply[start - 1] >= u'0' && reply[start - 1] <= u'9') --start;
  if (start == bytes || start == 0 || reply[start - 1] != u'(') return -1;
  return LeadingNumber64(static_cast<const char16_t *>(reply) + start);
}

// The current local year, month and day on the engine's clock.
std::tm LocalNow() {
  std::tm now{};
  if (!pf::LocalTime64(pf::WallSeconds(), now)) now = std::tm{};
  return now;
}

int DayOfYear(int month, int day) {
  static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return month >= 1 && month <= 12 ? before[month - 1] + day : day;
}

// A name from a listing that a caller could not make a local path of safely: one that holds a
// separator or a drive colon, or a dot name that is not a folder.
bool IsUnsafeListingName(const KString &name, int folder) {
  if (name.IsEmpty()) return true;
  if (name.Find(u'/') >= 0 || name.Find(u'\\') >= 0 || name.Find(u':') >= 0) return true;
  if (folder == 0 && (name == u"." || name == u"..")) return true;
  return false;
}

// Inflates the compressed listing into the plain one, at most kMaxListingBytes. 1 on success.
int InflateListing(const KString &source, const KString &target) {
  CAutoCloseFileHandle in(CFileAPI::open_rb(source));
  if (in.IsFailed()) return 0;
  CAutoCloseFileHandle out(CFileAPI::open(
      target,
      CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_TRUNC | CFileAPI::OPEN_BINARY,
      CFileAPI::SHARE_DENYWR, 0));
  if (out.IsFailed()) return 0;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 0;
  std::vector<Bytef> input(kBlock), output(kBlock);
  uint64_t written = 0;
  int result = 0;
  bool ended = false;
  for (;;) {
    const int n = CFileAPI::read(in, input.data(), static_cast<unsigned>(input.size()));
    if (n < 0) break;
    if (n == 0) {
      // A stream that ends on a flush without its final block is whole as well.
      result = 1;
      break;
    }
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(n);
    bool failed = false;
    while (z.avail_in > 0 && !ended) {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        failed = true;
        break;
      }
      const size_t got = output.size() - z.avail_out;
      written += got;
      if (written > kMaxListingBytes ||
          CFileAPI::write(out, output.data(), static_cast<unsigned>(got)) !=
              static_cast<int>(got)) {
        failed = true;
        break;
      }
      if (r == Z_STREAM_END) ended = true;
      if (r == Z_BUF_ERROR && got == 0) break;
    }
    if (failed) break;
    if (ended) {
      result = z.avail_in == 0 && CFileAPI::read(in, input.data(), 1) == 0 ? 1 : 0;
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

// Reads the bytes of a file line by line.
class LineReader {
 public:
  explicit LineReader(const KString &path) : m_File(CFileAPI::open_rb(path)) {}
  bool IsOK() const { return m_File.IsOK() != 0; }
  bool Next(std::string &line) {
    for (;;) {
      const size_t end = m_Buffer.find('\n', m_At);
      if (end != std::string::npos) {
        line.assign(m_Buffer, m_At, end - m_At);
        m_At = end + 1;
        return true;
      }
      m_Buffer.erase(0, m_At);
      m_At = 0;
      char block[kBlock];
      const int n = m_Ended ? 0 : CFileAPI::read(m_File, block, sizeof block);
      if (n <= 0) {
        m_Ended = true;
        if (m_Buffer.empty()) return false;
        line.swap(m_Buffer);
        m_Buffer.clear();
        return true;
      }
      m_Buffer.append(block, static_cast<size_t>(n));
    }
  }

 private:
  CAutoCloseFileHandle m_File;
  std::string m_Buffer;
  size_t m_At = 0;
  bool m_Ended = false;
};

// What the server sent on an upload's TLS connection (the session tickets of TLS 1.3) is read
// before the close: a socket closed with unread bytes is reset, and the server would lose the
// end of the upload that it had not read yet.
void DrainBeforeClose(CNetworkSocket &data) {
  const CSocketTimeout none{0, 0};
  int readable = 0;
  if (data.Select(&none, &readable, nullptr, nullptr) == 0 || readable == 0) return;
  data.SetTimeouts(kDrainMs);
  unsigned char bytes[4096];
  for (int i = 0; i < 16 && data.Recv(bytes, sizeof bytes) > 0; ++i) {
  }
}

}  // namespace

void CFTPclient::AbortTransfer() {
  // ABOR, then NOOP: the replies up to NOOP's are the transfer's end and ABOR's answer, so that
  // the dialogue is in step again whatever the server had still to say.
  if (WriteStr(u"ABOR") == 0) return;
  if (WriteStr(u"NOOP") == 0) return;
  for (int i = 0; i < kAbortReplies; ++i) {
    if (ReadStr() == 0) return;
    if (m_LastReply.Left(3) == u"200") return;
  }
}

int CFTPclient::MoveFileW(const char16_t *remote, const char16_t *local, CMoveFileInfo &info) {
  const KString remoteName(remote != nullptr ? remote : u"");
  const KString localPath(local != nullptr ? local : u"");
  const CTransferType type = info.TransferType;
  const bool upload = type == UPLOAD;
  const bool resume = info.RestartOffset == -1;
  if (!IsSafeArgument(remoteName)) {
    AddMessage(u"A remote name holding CR, LF or NUL is not sent.");
    return 0;
  }
  if (type == COMPRESSED_LISTING && FTPcommand(u"ZLIB_LIST_SUPPORT") == 0) return 0;

  CAutoCloseFileHandle file(
      CFileAPI::open(localPath,
                     upload ? CFileAPI::OPEN_RDONLY | CFileAPI::OPEN_BINARY
                            : CFileAPI::OPEN_RDWR | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_BINARY,
                     CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) {
    AddMessage(u"Cannot open the local file");
    return 0;
  }
  // A download that does not come whole leaves no partial file, unless it was asked to go on
  // from what the file holds (the next call continues it).
  bool removeLocal = false;
  auto fail = [&]() {
    CFileAPI::close(file);
    if (removeLocal) CFileAPI::remove_file(localPath);
    return 0;
  };
  int64_t offset = info.RestartOffset;
  if (offset == -1) {
    offset = CFileAPI::seek(file, 0, 2);
    if (offset < 0) {
      AddMessage(u"Cannot seek the local file");
      return fail();
    }
  }
  if (offset < 0 || CFileAPI::seek(file, offset, 0) != offset) {
    AddMessage(u"Cannot seek the local file");
    return fail();
  }
  info.RestartOffset = offset;
  if (!upload) {
    if (CFileAPI::chsize(file, offset) == 0 || CFileAPI::seek(file, offset, 0) != offset) {
      AddMessage(u"Cannot change size of the local file");
      return fail();
    }
    removeLocal = type == DOWNLOAD && !resume;
  }

  FTPcommand(u"TYPE I");
  int64_t announced = -1;
  if (type == DOWNLOAD && FTPcommand(KString(u"SIZE ") + remoteName) != 0)
    announced = AnnouncedSize(m_LastReply, true);

  // The data connection goes to the server the control connection speaks with: the address in
  // a PASV reply is not used (it could name any machine), and PORT takes a connection only from
  // the server's address.
  const KString server = PeerAddress();
  if (server.IsEmpty()) {
    AddMessage(u"The control connection is closed.");
    return fail();
  }
  CNetworkSocket data;
  CNetworkSocket listener;
  int dataPort = 0;
  if (m_Passive != 0) {
    if (FTPcommand(u"PASV") == 0) return fail();
    const int open = m_LastReply.Find(u'(');
    const int close = open >= 0 ? m_LastReply.Find(u')', open + 1) : -1;
    if (close < 0) {
      AddMessage(u"The PASV reply names no address.");
      return fail();
    }
    KStringArray numbers;
    m_LastReply.Mid(open + 1, close - open - 1).DivideOnParts(numbers, u',');
    const int n = numbers.GetSize();
    const int high = n >= 2 ? LeadingNumber(numbers[n - 2]) : -1;
    const int low = n >= 2 ? LeadingNumber(numbers[n - 1]) : -1;
    if (high < 0 || high > 255 || low < 0 || low > 255 || high * 256 + low == 0) {
      AddMessage(u"The PASV reply names no port.");
      return fail();
    }
    dataPort = high * 256 + low;
  } else {
    char address[16] = {0};
    unsigned int port = 0;
    if (m_ControlSocket.GetSockName(address, port, 1) == 0 || listener.Listen(0, 1) == 0 ||
        listener.GetSockName(nullptr, port, 1) == 0) {
      AddMessage(u"Cannot listen for the data connection.");
      return fail();
    }
    KString command;
    command.Format(u"PORT %S,%u,%u", address, port / 256, port % 256);
    command.Replace(u'.', u',');
    if (FTPcommand(command) == 0) return fail();
  }

  KString rest;
  rest.Format(u"REST %I64d", offset);
  if (WriteStr(rest) == 0 || ReadStr() == 0) return fail();
  if (offset > 0 && m_ReplyClass != 3) return fail();

  KString command;
  switch (type) {
    case UPLOAD: command = KString(u"STOR ") + remoteName; break;
    case DOWNLOAD: command = KString(u"RETR ") + remoteName; break;
    case NAME_LISTING: command = u"NLST"; break;
    case LISTING: command = u"LIST"; break;
    default: command = u"ZLIB_LIST"; break;
  }
  if (type >= NAME_LISTING && !remoteName.IsEmpty()) command += KString(u" ") + remoteName;
  if (WriteStr(command) == 0) return fail();

  bool preliminary = false;
  bool connected = false;
  if (m_Passive != 0) {
    connected = data.Connect(server, dataPort) != 0;
  } else {
    char expected[16] = {0};
    CImmutableANSIString serverBytes(static_cast<const char16_t *>(server));
    std::strncpy(expected, serverBytes.GetData(), sizeof expected - 1);
    const uint64_t start = pf::MonotonicMs();
    while (!connected && pf::MonotonicMs() - start < kAcceptTimeoutMs) {
      CSocketPeer peer;
      const SOCKET h = listener.Accept(&peer, kAcceptSliceMs);
      if (h != INVALID_SOCKET) {
        char from[16] = {0};
        pf::SocketAddressText(peer.Address, from);
        if (std::strcmp(from, expected) == 0) {
          data.Attach(h);
          data.SetTimeouts(CNetworkSocket::GetNetworkTimeoutMs());
          connected = true;
        } else {
          CNetworkSocket stranger(h);
          KString text;
          text.Format(u"A data connection from %S was refused: it does not come from the server.",
                      from);
          AddMessage(text);
        }
        continue;
      }
      if (listener.GetSocket() == INVALID_SOCKET || m_ControlSocket.GetSocket() == INVALID_SOCKET)
        break;
      // A server that refuses the command never connects: its reply ends the wait.
      if (!preliminary) {
        const CSocketTimeout none{0, 0};
        int readable = 0;
        if (m_ReceivedAt < m_Received.size() ||
            (m_ControlSocket.Select(&none, &readable, nullptr, nullptr) != 0 && readable != 0)) {
          if (ReadStr() == 0) return fail();
          if (m_ReplyClass != 1) return fail();
          preliminary = true;
        }
      }
    }
    listener.Close();
  }
  if (connected && m_TLSMode == 2 && data.SetSSLClientMode(m_TLSHost) == 0) {
    AddMessage(KString(u"Can't establish SSL connection: ") + data.GetSSLErrorText());
    data.Close();
    AbortTransfer();
    return fail();
  }
  if (!connected) {
    m_LastReply = u"550 Can't establish data connection";
    AbortTransfer();
    m_LastReply = u"550 Can't establish data connection";
    return fail();
  }
  if (!preliminary) {
    if (ReadStr() == 0 || m_ReplyClass != 1) {
      data.Close();
      return fail();
    }
  }
  if (type == DOWNLOAD && announced < 0) announced = AnnouncedSize(m_LastReply, false);

  CTimeOutInfo watch;
  watch.Start(static_cast<int>(info.DataTimeOut), &data);
  const uint64_t total =
      upload ? static_cast<uint64_t>(std::max<int64_t>(0, CFileAPI::length(file)))
             : (announced >= 0 ? static_cast<uint64_t>(announced) : static_cast<uint64_t>(offset));
  uint64_t done = static_cast<uint64_t>(offset);
  std::vector<unsigned char> buffer(kBlock);
  bool failed = false;
  bool cancelled = false;
  bool ended = false;
  while (!ended) {
    watch.Reset();
    const uint64_t began = pf::MonotonicMs();
    int length = 0;
    if (upload) {
      length = CFileAPI::read(file, buffer.data(), kBlock);
      if (length < 0) {
        AddMessage(u"Cannot read the local file");
        failed = true;
      } else if (length == 0) {
        ended = true;
      } else if (data.SendAll(buffer.data(), static_cast<uint64_t>(length)) == 0) {
        failed = true;
      }
    } else {
      // The block is filled as far as the connection gives (TLS hands out a record at a time).
      while (length < kBlock) {
        const int n = data.Recv(buffer.data() + length, kBlock - length);
        if (n == 0) {
          ended = true;
          break;
        }
        if (n < 0) {
          // TLS closed without its close notice: whole only when every announced byte came.
          if (m_TLSMode == 2 && announced >= 0 &&
              done + static_cast<uint64_t>(length) == static_cast<uint64_t>(announced))
            ended = true;
          else
            failed = true;
          break;
        }
        length += n;
      }
      if (length > 0 &&
          CFileAPI::write(file, buffer.data(), static_cast<unsigned>(length)) != length) {
        AddMessage(u"Cannot write the local file");
        failed = true;
      }
      if (type >= NAME_LISTING && done + static_cast<uint64_t>(length) > kMaxListingBytes) {
        AddMessage(u"The listing is too long.");
        failed = true;
      }
    }
    watch.Suspend();
    done += static_cast<uint64_t>(std::max(length, 0));
    if (watch.IsTimedOut() != 0) {
      m_LastReply = TIMEOUT_REPLY;
      AddMessage(m_LastReply);
      failed = true;
    }
    if (failed || length <= 0) break;
    if (m_BandwidthLimit > 0) {
      const uint64_t due =
          static_cast<uint64_t>(length) * 1000 / (uint64_t(m_BandwidthLimit) * 1024);
      const uint64_t spent = pf::MonotonicMs() - began;
      if (spent < due) pf::SleepMs(static_cast<uint32_t>(due - spent));
    }
    if (info.Callback != nullptr &&
        info.Callback(info.Context, remoteName, localPath, total, done) == 0) {
      cancelled = true;
      break;
    }
  }
  watch.Stop();
  CFileAPI::close(file);

  if (cancelled || failed) {
    data.Close();
    AbortTransfer();
    if (cancelled) {
      AddMessage(u"The transfer was cancelled.");
      // A cancelled upload leaves nothing on the server (what arrived is no whole file).
      if (upload) DeleteFileW(remoteName);
    }
    if (removeLocal) CFileAPI::remove_file(localPath);
    return 0;
  }
  if (upload && m_TLSMode == 2) DrainBeforeClose(data);
  data.Close();
  if (FTPcommand(u"") == 0) {
    if (removeLocal) CFileAPI::remove_file(localPath);
    return 0;
  }
  if (type == DOWNLOAD && announced >= 0 && done != static_cast<uint64_t>(announced)) {
    KString text;
    text.Format(u"The download ended after %I64u of %I64u bytes.", done,
                static_cast<uint64_t>(announced));
    AddMessage(text);
    if (removeLocal) CFileAPI::remove_file(localPath);
    return 0;
  }
  return 1;
}

void CFTPclient::FreeListingResult(ClassLinkList2<CFileInfo> &list) { list.RemoveAll(1); }

int CFTPclient::ListCurrentDirectory(ClassLinkList2<CFileInfo> &list, CListingType *type,
                                     unsigned long flags) {
  KString prefix;
  bool withPrefix = false;
  if ((flags & LIST_WITH_FOLDER) != 0) {
    prefix = GetCurrentFolder();
    withPrefix = !prefix.IsEmpty();
  }
  if ((flags & LIST_EMPTY_FIRST) != 0) FreeListingResult(list);
  const KString packed = GenerateTempFileName();
  const KString plain = GenerateTempFileName();
  if (packed.IsEmpty() || plain.IsEmpty()) {
    if (!packed.IsEmpty()) CFileAPI::remove_file(packed);
    if (!plain.IsEmpty()) CFileAPI::remove_file(plain);
    AddMessage(u"Cannot make a temporary file for the listing.");
    return 0;
  }
  bool listed = false;
  if (m_CompressedListing != 0) {
    const int saved = m_Messages.GetSize();
    CMoveFileInfo compressed(COMPRESSED_LISTING);
    m_CompressedListing = MoveFileW(u"", packed, compressed);
    // A listing that does not inflate whole is not used: the plain one is asked for.
    listed = m_CompressedListing != 0 && InflateListing(packed, plain) != 0;
    // The refusal of a server without compressed listings is no error.
    if (!listed && m_Messages.GetSize() > saved)
      m_Messages.RemoveAt(saved, m_Messages.GetSize() - saved);
  }
  CFileAPI::remove_file(packed);
  if (!listed) {
    CMoveFileInfo plainListing(LISTING);
    if (MoveFileW(u"", plain, plainListing) == 0) {
      CFileAPI::remove_file(plain);
      return 0;
    }
  }
  {
    LineReader reader(plain);
    if (!reader.IsOK()) {
      CFileAPI::remove_file(plain);
      return 0;
    }
    std::string bytes;
    while (reader.Next(bytes)) {
      while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.pop_back();
      KString line = KString::GetStringFromANSI(bytes.c_str(), 0);
      CFileInfo *entry = new CFileInfo;
      char16_t *text = line.GetBuffer(line.GetLength());
      const int taken = ParseFileInfo(text, *entry, type, flags, withPrefix ? &prefix : nullptr);
      line.ReleaseBuffer(0);
      if (taken != 0)
        list.Add(entry);
      else
        delete entry;
    }
  }
  CFileAPI::remove_file(plain);
  return 1;
}

int CFTPclient::ParseFileInfo(char16_t *line, CFileInfo &entry, CListingType *type) {
  return ParseFileInfo(line, entry, type, LIST_FILES | LIST_FOLDERS | LIST_DOT_FOLDERS, nullptr);
}

int CFTPclient::ParseFileInfo(char16_t *line, CFileInfo &entry, CListingType *type,
                              unsigned long flags, KString *prefix) {
  struct Token {
    const char16_t *text;
    int length;
  };
  std::vector<Token> tokens;
  if (line == nullptr) return 0;
  for (char16_t *p = line; *p != 0;) {
    while (*p == u' ') *p++ = 0;
    if (*p == 0) break;
    char16_t *start = p;
    while (*p != 0 && *p != u' ') ++p;
    tokens.push_back({start, static_cast<int>(p - start)});
  }
  entry.Name.Empty();
  entry.DateTime = SYSTEMTIME{};
  entry.Size = 0;
  entry.IsFolder = 0;
  size_t nameFrom = 0;
  size_t nameTo = tokens.size();
  const auto token = [&](size_t i) { return KString(tokens[i].text); };
  if (tokens.size() >= 9 && tokens[0].length == 10) {
    entry.IsFolder = tokens[0].text[0] == u'd' ? 1 : 0;
    entry.Size = static_cast<uint64_t>(std::max<int64_t>(0, LeadingNumber64(tokens[4].text)));
    if (type != nullptr) *type = UNIX_LISTING;
    nameFrom = 8;
    const KString when = token(7);
    const int colon = when.Find(u':');
    const std::tm now = LocalNow();
    entry.DateTime.wDay = static_cast<WORD>(LeadingNumber(tokens[6].text));
    for (int m = 0; m < 12; ++m)
      if (CompareStringsNoCase(token(5), kMonths[m]) == 0) entry.DateTime.wMonth = WORD(m + 1);
    if (colon >= 0) {
      entry.DateTime.wHour = static_cast<WORD>(LeadingNumber(when));
      entry.DateTime.wMinute =
          static_cast<WORD>(LeadingNumber(static_cast<const char16_t *>(when) + colon + 1));
      // "month day time" stands for the last twelve months: a date ahead of today (a day given
      // for the zones) belongs to the year before.
      int year = now.tm_year + 1900;
      if (entry.DateTime.wMonth != 0 && DayOfYear(entry.DateTime.wMonth, entry.DateTime.wDay) >
                                            DayOfYear(now.tm_mon + 1, now.tm_mday) + 1)
        --year;
      entry.DateTime.wYear = static_cast<WORD>(year);
    } else {
      entry.DateTime.wYear = static_cast<WORD>(LeadingNumber(when));
    }
    // A symbolic link is listed as "name -> target": its name is the part before the arrow.
    if (tokens[0].text[0] == u'l') {
      for (size_t i = nameFrom + 1; i < nameTo; ++i)
        if (tokens[i].length == 2 && tokens[i].text[0] == u'-' && tokens[i].text[1] == u'>') {
          nameTo = i;
          break;
        }
    }
  } else if (tokens.size() >= 4) {
    const KString third = token(2);
    entry.IsFolder = CompareStringsNoCase(third, u"<DIR>") == 0 ? 1 : 0;
    entry.Size = entry.IsFolder != 0
                     ? 0
                     : static_cast<uint64_t>(std::max<int64_t>(0, LeadingNumber64(third)));
    if (type != nullptr) *type = DOS_LISTING;
    nameFrom = 3;
    KStringArray date;
    token(0).DivideOnParts(date, u'-');
    if (date.GetSize() == 3) {
      entry.DateTime.wMonth = static_cast<WORD>(LeadingNumber(date[0]));
      entry.DateTime.wDay = static_cast<WORD>(LeadingNumber(date[1]));
      int year = LeadingNumber(date[2]);
      if (year < 100) year += year < 50 ? 2000 : 1900;
      entry.DateTime.wYear = static_cast<WORD>(year);
    }
    KStringArray time;
    token(1).DivideOnParts(time, u':');
    if (time.GetSize() == 2) {
      int hour = LeadingNumber(time[0]);
      entry.DateTime.wMinute = static_cast<WORD>(LeadingNumber(time[1].Left(2)));
      const KString minutes = time[1];
      if (minutes.GetLength() == 4) {
        const KString half = minutes.Right(2);
        // The 12-hour clock: 12:xxAM is just after midnight, 12:xxPM just after noon.
        if (CompareStringsNoCase(half, u"PM") == 0 && hour >= 1 && hour <= 11) hour += 12;
        if (CompareStringsNoCase(half, u"AM") == 0 && hour == 12) hour = 0;
      }
      entry.DateTime.wHour = static_cast<WORD>(hour);
    }
  } else {
    return 0;
  }
  if (entry.IsFolder != 0 ? (flags & (LIST_FOLDERS | LIST_DOT_FOLDERS)) == 0
                          : (flags & LIST_FILES) == 0)
    return 0;
  KString name;
  for (size_t i = nameFrom; i < nameTo; ++i) {
    if (i > nameFrom) name += u' ';
    name += token(i);
  }
  if (entry.IsFolder != 0 && (name == u"." || name == u"..") && (flags & LIST_DOT_FOLDERS) == 0)
    return 0;
  if (IsUnsafeListingName(name, entry.IsFolder)) return 0;
  entry.Name = prefix != nullptr ? *prefix + name : name;
  return 1;
}
