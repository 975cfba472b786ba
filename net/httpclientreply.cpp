/*
 * Reads an HTTP reply from a connected socket: the head line by line, then a body whose framing
 * the head decides. ReadReplyBody hands the body to the sink in blocks, straight through Pass or
 * chunk by chunk through PassChunks. The socket's read position is the state they share, so the
 * head must be read to its empty line before the body. OpenTunnel uses the same head reader for a
 * proxy's answer before TLS starts on that socket.
 */
#include "net/httpclientreply.h"

#include <algorithm>
#include <string>

#include "foundation/coding.h"

namespace custrel::net {

namespace {

constexpr int kBodyBlock = 256 * 1024;
// A chunk-size line is a number and maybe extensions; a longer one is no chunk header.
constexpr int kMaxChunkLine = 1024;

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Hands up to length bytes (all of them up to the close when toClose) to the sink.
CBodyResult Pass(CNetworkSocket &socket, uint64_t length, bool toClose, const CBodySink &sink,
                 uint64_t &received) {
  std::string block(kBodyBlock, '\0');
  while (toClose || length > 0) {
    // Asking for no more than the rest of the length leaves what follows, such as the line end
    // after a chunk, for the next reader.
    const int want =
        toClose ? kBodyBlock : static_cast<int>(std::min<uint64_t>(length, kBodyBlock));
    const int n = socket.Recv(reinterpret_cast<unsigned char *>(block.data()), want);
    if (n == 0) return toClose ? CBodyResult::Whole : CBodyResult::Cut;
    if (n < 0) return CBodyResult::ReadFailed;
    received += static_cast<uint64_t>(n);
    if (!toClose) length -= static_cast<uint64_t>(n);
    const int taken = sink(reinterpret_cast<const BYTE *>(block.data()), static_cast<unsigned>(n));
    if (taken == 0) return CBodyResult::SinkFailed;
    if (taken < 0) return CBodyResult::Stopped;
  }
  return CBodyResult::Whole;
}

// A line of the chunked framing; false when the connection failed or ended.
bool FramingLine(CNetworkSocket &socket, KString &line) {
  return ReadReplyLine(socket, line, kMaxChunkLine) == CLineResult::Line;
}

CBodyResult PassChunks(CNetworkSocket &socket, const CBodySink &sink, uint64_t &received) {
  for (;;) {
    KString line;
    if (!FramingLine(socket, line)) return CBodyResult::Cut;
    uint64_t size = 0;
    int digits = 0;
    for (; digits < line.GetLength() && HexValue(line[digits]) >= 0; ++digits) {
      // A sixteenth digit is refused, leading zeros included, so size stays below 2^60 and cannot
      // overflow. "1a;x" gives 1, then 1 * 16 + 10 = 26, and stops at the semicolon.
      if (digits >= 15) return CBodyResult::Malformed;
      size = size * 16 + static_cast<uint64_t>(HexValue(line[digits]));
    }
    if (digits == 0 || (digits < line.GetLength() && line[digits] != u';' && line[digits] != u' '))
      return CBodyResult::Malformed;
    if (size == 0) {
      // The trailer lines up to the empty one end the body.
      for (int i = 0; i < kMaxReplyHeadLines; ++i) {
        // Trailer lines are read and dropped; the bound ends the loop when the empty line never
        // comes.
        if (!FramingLine(socket, line)) return CBodyResult::Cut;
        if (line.IsEmpty()) return CBodyResult::Whole;
      }
      return CBodyResult::Malformed;
    }
    const CBodyResult r = Pass(socket, size, false, sink, received);
    if (r != CBodyResult::Whole) return r;
    // A chunk's data has a line end of its own, which must be consumed before the next size line.
    // Text in front of it means that size and data disagree.
    if (!FramingLine(socket, line)) return CBodyResult::Cut;
    if (!line.IsEmpty()) return CBodyResult::Malformed;
  }
}

}  // namespace

CLineResult ReadReplyLine(CNetworkSocket &socket, KString &line, int maxLength) {
  // Byte by byte, so that nothing behind the line is taken from the connection: the body that
  // follows the head is read by whoever reads the body.
  std::string bytes;
  for (;;) {
    unsigned char c = 0;
    const int n = socket.Recv(&c, 1);
    if (n < 0) return CLineResult::Failed;
    if (n == 0) {
      line = KString::GetStringFromANSI(bytes.c_str(), 0);
      return CLineResult::Ended;
    }
    if (c == '\n') break;
    bytes += static_cast<char>(c);
    // The extra one leaves room for the '\r' removed below: with maxLength 1024, 1024 characters
    // and '\r' pass, and a 1026th byte fails.
    if (static_cast<int>(bytes.size()) > maxLength + 1) return CLineResult::Failed;
  }
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  line = KString::GetStringFromANSI(bytes.c_str(), 0);
  return CLineResult::Line;
}

KString CHttpReplyHead::Get(const char16_t *name) const {
  for (int i = 0; i < Names.GetSize(); ++i)
    if (CompareStringsNoCase(Names.GetAt(i), name) == 0) return Values.GetAt(i);
  return KString();
}

int CHttpReplyHead::Has(const char16_t *name) const {
  for (int i = 0; i < Names.GetSize(); ++i)
    if (CompareStringsNoCase(Names.GetAt(i), name) == 0) return 1;
  return 0;
}

int ParseStatusLine(const KString &line, unsigned &code, KString &reason) {
  if (CompareStringsNoCaseLen(line, u"HTTP/", 5) != 0) return 0;
  const int blank = line.Find(u' ');
  // "HTTP/" fills positions 0 to 4, so a blank at 6 or later leaves at least one version
  // character. In "HTTP/1.1 404 Not Found" blank is 8, the digits are at 9 to 11 and the reason
  // starts at 13.
  if (blank < 6 || line.GetLength() < blank + 4) return 0;
  for (int i = 1; i <= 3; ++i)
    if (!custrel::IsDecimalDigit(line[blank + i])) return 0;
  if (line.GetLength() > blank + 4 && line[blank + 4] != u' ') return 0;
  code = static_cast<unsigned>((line[blank + 1] - u'0') * 100 + (line[blank + 2] - u'0') * 10 +
                               (line[blank + 3] - u'0'));
  reason = line.GetLength() > blank + 5 ? line.Mid(blank + 5) : KString();
  return 1;
}

int ReadReplyHead(CNetworkSocket &socket, CHttpReplyHead &head) {
  int bytes = 0;
  for (int n = 0; n <= kMaxReplyHeadLines; ++n) {
    KString line;
    // A line may use only what earlier lines left of the byte budget, so the limit holds for the
    // head as a whole.
    const CLineResult r = ReadReplyLine(socket, line, kMaxReplyHeadBytes - bytes);
    if (r == CLineResult::Failed) return 0;
    if (r == CLineResult::Ended) {
      if (!line.IsEmpty()) head.Lines.Add(line);
      if (n == 0 && !line.IsEmpty())
        head.StatusValid = ParseStatusLine(line, head.Code, head.StatusText);
      return 0;
    }
    bytes += line.GetLength() + 2;
    if (n == 0) {
      head.Lines.Add(line);
      // A first line that is no status line does not end the reading; callers must check
      // StatusValid beside the return value.
      head.StatusValid = ParseStatusLine(line, head.Code, head.StatusText);
      continue;
    }
    if (line.IsEmpty()) return 1;
    head.Lines.Add(line);
    const int colon = line.Find(u':');
    // A line without a colon, or with nothing before it, stays in Lines alone. Names and Values
    // grow together because Get pairs them by index.
    if (colon <= 0) continue;
    KString value = line.Mid(colon + 1);
    value.TrimLeft();
    value.TrimRight();
    head.Names.Add(line.Left(colon));
    head.Values.Add(value);
  }
  return 0;
}

int OpenTunnel(CNetworkSocket &socket, const KString &host, unsigned port, KString &error) {
  // Through a tunnel the proxy sees only the TLS connection, which verifies the server.
  KString connect;
  connect.Format(u"CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\n\r\n", host, port, host, port);
  CHttpReplyHead tunnel;
  // Integer division accepts 200 to 299; 407 / 100 gives 4 and fails. The answer must be read to
  // its empty line first, as the handshake follows on the same socket.
  if (socket.SendString(connect) <= 0 || ReadReplyHead(socket, tunnel) == 0 ||
      tunnel.StatusValid == 0 || tunnel.Code / 100 != 2) {
    error = u"The proxy refused the tunnel to the server.";
    return 0;
  }
  if (socket.SetSSLClientMode(host) == 0) {
    error = socket.GetSSLErrorText();
    return 0;
  }
  return 1;
}

int64_t ParseDecimalLength(const KString &text) {
  // Eighteen nines are below the int64_t maximum of about 9.2e18, so no accepted text can
  // overflow.
  if (text.IsEmpty() || text.GetLength() > 18) return -1;
  for (int i = 0; i < text.GetLength(); ++i)
    if (!custrel::IsDecimalDigit(text[i])) return -1;
  return custrel::LeadingInt64(static_cast<const char16_t *>(text), custrel::DecimalBlanks::kNone);
}

CBodyResult ReadReplyBody(CNetworkSocket &socket, const CHttpReplyHead &head, const CBodySink &sink,
                          uint64_t &received, int64_t &length) {
  received = 0;
  length = -1;
  // Transfer-Encoding wins over Content-Length when both came, and length then stays -1. A list
  // such as "gzip, chunked" is Malformed.
  const KString coding = head.Get(u"Transfer-Encoding");
  if (!coding.IsEmpty()) {
    if (CompareStringsNoCase(coding, u"chunked") != 0) return CBodyResult::Malformed;
    return PassChunks(socket, sink, received);
  }
  // Has decides here, not Get: a Content-Length header with an empty value must end as Malformed
  // rather than be read to the close.
  if (head.Has(u"Content-Length")) {
    length = ParseDecimalLength(head.Get(u"Content-Length"));
    if (length < 0) return CBodyResult::Malformed;
    return Pass(socket, static_cast<uint64_t>(length), false, sink, received);
  }
  return Pass(socket, 0, true, sink, received);
}

}  // namespace custrel::net
