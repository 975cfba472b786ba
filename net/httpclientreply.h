// The client side of an HTTP reply, shared by the downloader and the Amazon S3 client: the status
// line and headers, and the body read to its length, through its chunks or to the close. A reply
// that ends before its length (or before its last chunk, or, over TLS, without the peer's close
// notice) is a cut reply, never a whole one.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"
#include "net/networksocket.h"

namespace custrel::net {

// The most header lines and bytes a reply head may hold; a longer head is refused.
constexpr int kMaxReplyHeadLines = 200;
constexpr int kMaxReplyHeadBytes = 64 * 1024;

struct CHttpReplyHead {
  // 1 when the first line was a status line ("HTTP/", a version, a blank, three digits).
  int StatusValid = 0;
  unsigned Code = 0;
  KString StatusText;
  // The header lines after the status line: names and values in the order received.
  KStringArray Names;
  KStringArray Values;
  // Every line read, the status line included (for debug logs).
  KStringArray Lines;

  // The first value of the header, compared without regard to case; empty when missing.
  KString Get(const char16_t *name) const;
  // 1 when the header is present.
  int Has(const char16_t *name) const;
};

// Parses a status line: "HTTP/" and a version, a blank, three digits, then an optional blank and
// the reason phrase. 1 when it is one.
int ParseStatusLine(const KString &line, unsigned &code, KString &reason);

enum class CLineResult {
  Line,    // a line and its line end
  Ended,   // the connection ended first; line holds what came
  Failed,  // a receive failed, or the line is longer than the limit
};

// One line of the reply without its line end ("\r\n" or "\n").
CLineResult ReadReplyLine(CNetworkSocket &socket, KString &line, int maxLength);

// Reads the head up to its empty line. 1 when the empty line came; 0 when the connection failed
// or ended before it, or the head was too long. The lines read so far stay in head.
int ReadReplyHead(CNetworkSocket &socket, CHttpReplyHead &head);

enum class CBodyResult {
  Whole,       // the body came whole (to its length, its last chunk or the peer's close)
  Stopped,     // the sink asked to stop after a block it took
  Cut,         // the connection ended before the body did
  ReadFailed,  // a receive failed (a TLS connection closed without its close notice among them)
  SinkFailed,  // the sink refused a block
  Malformed,   // a length or chunk header that is not a number
};

// The sink of the body's blocks: 1 takes the block, 0 refuses it (a failure), -1 takes it and
// asks to stop.
using CBodySink = std::function<int(const BYTE *data, unsigned size)>;

// Reads the body that the head announces: chunked when "Transfer-Encoding" says so, else
// "Content-Length" bytes, else everything up to the close. received counts the bytes handed to
// the sink; length gets the announced length, or -1 when there is none.
CBodyResult ReadReplyBody(CNetworkSocket &socket, const CHttpReplyHead &head, const CBodySink &sink,
                          uint64_t &received, int64_t &length);

// Asks the proxy that the socket is connected to for a tunnel to host:port (CONNECT) and does
// the TLS client handshake with the host through it, verified for the host's name. 1 when the
// tunnel stands; else 0 with the reason in error.
int OpenTunnel(CNetworkSocket &socket, const KString &host, unsigned port, KString &error);

// A header value from outside as a decimal number of at most 18 digits; -1 when it is none.
int64_t ParseDecimalLength(const KString &text);

}  // namespace custrel::net
