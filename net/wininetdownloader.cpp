/*
 * Downloads an http or https URL with a GET request and hands the body piece by piece to the
 * derived class. Download of the file or memory class prepares the destination and calls
 * DownloadData, which repeats FetchOnce for as long as it reports a redirect. FetchOnce parses the
 * URL, chooses a proxy or a direct connection, sends the request and streams the body of a 200
 * reply into WriteData. The last status code and an error text stay in the object for the caller.
 */
#include "net/wininetdownloader.h"

#include <cstdlib>
#include <string>

#include "foundation/coding.h"
#include "foundation/kstringarray.h"
#include "foundation/replacementfile.h"
#include "net/httpclientreply.h"
#include "net/networksocket.h"

namespace net = custrel::net;

namespace {

// The parts of an http or https URL.
struct CUrlParts {
  bool Secure = false;
  // Without the port; ParseUrl splits that off.
  KString Host;
  unsigned Port = 0;
  KString Path;  // from the first '/' on, "/" when the URL has none
};

KString Env(const char *lower, const char *upper) {
  const char *value = std::getenv(lower);
  // An empty variable counts as unset, so the upper-case name gets its turn. A null upper name
  // means there is no second choice.
  if ((value == nullptr || *value == 0) && upper != nullptr) value = std::getenv(upper);
  return value != nullptr ? KString::GetStringFromANSI(value, 65001) : KString();
}

bool StartsNoCase(const KString &text, const char16_t *prefix) {
  return CompareStringsNoCaseLen(text, prefix,
                                 static_cast<unsigned>(KString::SafeStrlen(prefix))) == 0;
}

// The path of a URL as it goes on the request line: bytes outside printable ASCII (and blanks)
// are percent-encoded from UTF-8, everything else stays as the caller wrote it.
KString RequestPath(const KString &path) {
  const std::string utf8 =
      custrel::Utf16ToUtf8(std::u16string_view(path, static_cast<size_t>(path.GetLength())),
                           custrel::LoneSurrogates::kReplace);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : utf8) {
    // A blank becomes %20 and é, two bytes in UTF-8, becomes %C3%A9. The percent sign itself
    // passes unchanged, so a path that is already encoded is not encoded twice.
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // The text is pure ASCII by now, so the choice of code page does not alter it.
  return KString::GetStringFromANSI(out.c_str(), 0);
}

// Splits an http or https URL. 0 for another scheme, credentials, a missing host, a bad port or
// a line break or control character anywhere.
int ParseUrl(const KString &url, CUrlParts &parts, KString &error) {
  // Done before anything is split off, because host and path are copied into the request's lines,
  // where a line break would start a new one. Redirect targets come through here as well.
  for (int i = 0; i < url.GetLength(); ++i) {
    if (url[i] < 0x20 || url[i] == 0x7F) {
      error = u"The URL holds a control character.";
      return 0;
    }
  }
  int rest = 0;
  // Secure is only ever set here, not cleared, so the caller must pass fresh parts, as FetchOnce
  // does.
  if (StartsNoCase(url, u"https://")) {
    parts.Secure = true;
    rest = 8;
  } else if (StartsNoCase(url, u"http://")) {
    rest = 7;
  } else {
    error = u"Only http and https URLs can be downloaded.";
    return 0;
  }
  int end = rest;
  while (end < url.GetLength() && url[end] != u'/' && url[end] != u'?' && url[end] != u'#') ++end;
  // If host:8443/a?b#c follows the scheme, the authority is host:8443 and the path becomes /a?b,
  // since a fragment is not sent to a server.
  KString authority = url.Mid(rest, end - rest);
  parts.Path = end < url.GetLength() ? url.Mid(end) : KString(u"/");
  const int fragment = parts.Path.Find(u'#');
  if (fragment >= 0) parts.Path = parts.Path.Left(fragment);
  // A query directly behind the host, as in host?x, becomes /?x; a bare fragment leaves an empty
  // path, which becomes /.
  if (parts.Path.IsEmpty() || parts.Path[0] != u'/') parts.Path = u"/" + parts.Path;
  if (authority.Find(u'@') >= 0 || authority.Find(u' ') >= 0) {
    error = u"URLs with credentials are not supported.";
    return 0;
  }
  parts.Port = parts.Secure ? 443 : 80;
  const int colon = authority.Find(u':');
  if (colon >= 0) {
    const int64_t port = net::ParseDecimalLength(authority.Mid(colon + 1));
    // Checked while still 64 bits wide, so that 65536 is refused instead of being narrowed.
    if (port <= 0 || port > 65535) {
      error = u"The URL's port is not valid.";
      return 0;
    }
    parts.Port = static_cast<unsigned>(port);
    authority = authority.Left(colon);
  }
  // Tested after the port is cut off, so that :80 alone is also refused.
  if (authority.IsEmpty()) {
    error = u"The URL names no host.";
    return 0;
  }
  parts.Host = authority;
  return 1;
}

// "host" or "host:port" when the port is not the scheme's own.
KString HostField(const CUrlParts &u) {
  KString text = u.Host;
  // Port 443 is left out for https but written for http, and port 80 the other way round. The Host
  // header, a proxy's request target and the base of relative redirects all use this form.
  if (u.Port != (u.Secure ? 443u : 80u)) {
    KString port;
    port.Format(u":%u", u.Port);
    text += port;
  }
  return text;
}

// The target of a redirect, resolved against the URL it came from.
KString ResolveLocation(const CUrlParts &from, const KString &location) {
  if (StartsNoCase(location, u"http://") || StartsNoCase(location, u"https://")) return location;
  const KString scheme = from.Secure ? u"https:" : u"http:";
  // A location such as //other/x names a new host and keeps the current scheme.
  if (location.GetLength() >= 2 && location[0] == u'/' && location[1] == u'/')
    return scheme + location;
  KString base = scheme + u"//" + HostField(from);
  if (!location.IsEmpty() && location[0] == u'/') return base + location;
  KString folder = from.Path;
  const int query = folder.Find(u'?');
  // The query goes first, as a slash in it would be taken for the folder's end: from /a/b?q=/c the
  // location d leads to /a/d.
  if (query >= 0) folder = folder.Left(query);
  folder = folder.Left(folder.ReverseFind(u'/') + 1);
  return base + folder + location;
}

// The extra header text as it is sent: complete lines, none of them empty, no CR or LF but at
// their ends (a line break inside would add headers or end the request early).
int CheckedHeaders(const KString &headers, KString &out) {
  out.Empty();
  int start = 0;
  while (start < headers.GetLength()) {
    int end = headers.Find(u"\r\n", start);
    if (end < 0) end = headers.GetLength();
    const KString line = headers.Mid(start, end - start);
    // An empty line would end the request's header early, so it is refused, while a single line
    // break at the very end of the text is fine. A last line without one gets it below.
    if (line.IsEmpty() || line.Find(u'\r') >= 0 || line.Find(u'\n') >= 0) return 0;
    out += line + u"\r\n";
    start = end + 2;
  }
  return 1;
}

// The host part of a proxy value: a scheme, credentials and a path left aside.
KString ProxyAddress(KString value) {
  const int scheme = value.Find(u"://");
  if (scheme >= 0) value = value.Mid(scheme + 3);
  const int at = value.ReverseFind(u'@');
  if (at >= 0) value = value.Mid(at + 1);
  const int slash = value.Find(u'/');
  if (slash >= 0) value = value.Left(slash);
  return value;
}

}  // namespace

CWinInetDownloader::CWinInetDownloader(const char16_t *url, const char16_t *headers,
                                       CTransferProgressCallback callback, void *context)
    : m_URL(url), m_Headers(headers), m_pCallback(callback), m_pContext(context) {}

CWinInetDownloader::~CWinInetDownloader() = default;

KString CWinInetDownloader::ProxyListFromEnvironment() {
  KString list;
  // Upper-case HTTP_PROXY is not looked at, unlike HTTPS_PROXY: under CGI that name carries a
  // client's Proxy header.
  const KString http = ProxyAddress(Env("http_proxy", nullptr));
  const KString https = ProxyAddress(Env("https_proxy", "HTTPS_PROXY"));
  if (!http.IsEmpty()) list += u"http=" + http;
  if (!https.IsEmpty()) {
    if (!list.IsEmpty()) list += u' ';
    // The names say which URLs a proxy serves. ParseProxyList reads this form back, for example
    // "http=one:3128 https=two:3129".
    list += u"https=" + https;
  }
  return list;
}

int CWinInetDownloader::ParseProxyList(const char16_t *list, const char16_t *scheme, KString &host,
                                       unsigned &port) {
  KString text(list);
  text.TrimLeft();
  text.TrimRight();
  if (text.IsEmpty()) return 0;
  KStringArray entries;
  text.DivideOnParts(entries, u' ');
  KString proxy;
  for (int i = 0; i < entries.GetSize(); ++i) {
    const KString entry = entries.GetAt(i);
    if (entry.IsEmpty()) continue;
    const int eq = entry.Find(u'=');
    if (eq < 0) {
      // An entry without a scheme serves every scheme, as the only entry of the list does.
      if (entries.GetSize() == 1) proxy = entry;
      continue;
    }
    // When a scheme is listed twice, the later entry wins.
    if (CompareStringsNoCase(entry.Left(eq), scheme != nullptr ? scheme : u"") == 0)
      proxy = entry.Mid(eq + 1);
  }
  // An address needs both a name and a port; there is no default port. On a result of 0 host and
  // port are left untouched, and FetchOnce then connects directly.
  const int colon = proxy.Find(u':');
  if (colon <= 0) return 0;
  const int64_t value = net::ParseDecimalLength(proxy.Mid(colon + 1));
  if (value <= 0 || value > 65535) return 0;
  host = proxy.Left(colon);
  port = static_cast<unsigned>(value);
  return 1;
}

int CWinInetDownloader::ReadAutoProxyInformation(const char16_t *scheme, KString &host,
                                                 unsigned &port) {
  return ParseProxyList(ProxyListFromEnvironment(), scheme, host, port);
}

int CWinInetDownloader::IsProxyBypassed(const char16_t *host) {
  const KString list = Env("no_proxy", "NO_PROXY");
  if (list.IsEmpty() || host == nullptr) return 0;
  const KString name(host);
  KStringArray entries;
  list.DivideOnParts(entries, u',');
  for (int i = 0; i < entries.GetSize(); ++i) {
    KString entry = entries.GetAt(i);
    entry.TrimLeft();
    entry.TrimRight();
    if (entry == u"*") return 1;
    // A leading dot has no meaning of its own: .corp.test and corp.test both cover the domain and
    // the names below it.
    entry.TrimLeft(u'.');
    if (entry.IsEmpty()) continue;
    if (CompareStringsNoCase(entry, name) == 0) return 1;
    const int at = name.GetLength() - entry.GetLength();
    if (at > 0 && name[at - 1] == u'.' && CompareStringsNoCase(name.Mid(at), entry) == 0) return 1;
  }
  return 0;
}

// Makes one request on a socket of its own. Returns 1 when the body was delivered, 2 when location
// holds the next URL, and 0 with m_ErrorText set.
int CWinInetDownloader::FetchOnce(const KString &url, KString &location) {
  CUrlParts u;
  if (ParseUrl(url, u, m_ErrorText) == 0) return 0;
  // Tested for each URL in a chain of redirects, not just the first.
  if (m_bHttpsOnly && !u.Secure) {
    m_ErrorText = u"Only an https address may be used here.";
    return 0;
  }
  KString headers;
  if (CheckedHeaders(m_Headers, headers) == 0) {
    m_ErrorText = u"The extra header text is not a list of header lines.";
    return 0;
  }
  KString proxyHost;
  unsigned proxyPort = 0;
  const bool viaProxy =
      IsProxyBypassed(u.Host) == 0 &&
      ReadAutoProxyInformation(u.Secure ? u"https" : u"http", proxyHost, proxyPort) != 0;
  CNetworkSocket socket;
  KString target;
  if (viaProxy) {
    if (socket.Connect(proxyHost, static_cast<int>(proxyPort)) == 0) {
      m_ErrorText.Format(u"Cannot connect to the proxy %s:%u.",
                         static_cast<const char16_t *>(proxyHost), proxyPort);
      return 0;
    }
    // Through a tunnel the server is addressed as if directly, by path alone. For plain http the
    // proxy itself reads the request and needs the full URL to know where to send it.
    if (u.Secure) {
      if (net::OpenTunnel(socket, u.Host, u.Port, m_ErrorText) == 0) return 0;
      target = RequestPath(u.Path);
    } else {
      target = u"http://" + HostField(u) + RequestPath(u.Path);
    }
  } else {
    // The suffix asks the socket for TLS. It belongs only in the name passed to Connect; the Host
    // header and the messages use the bare host.
    const KString host = u.Secure ? u.Host + u"(ssl)" : u.Host;
    if (socket.Connect(host, static_cast<int>(u.Port)) == 0) {
      m_ErrorText = socket.GetSSLErrorText();
      if (m_ErrorText.IsEmpty())
        m_ErrorText.Format(u"Cannot connect to %s:%u.", static_cast<const char16_t *>(u.Host),
                           u.Port);
      return 0;
    }
    target = RequestPath(u.Path);
  }

  KString request;
  // The extra headers arrive as complete lines or as nothing at all, so the final line break
  // always forms the empty line that ends the request's header.
  request.Format(
      u"GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Download\r\nAccept: */*\r\nCache-Control: "
      u"no-cache\r\nConnection: close\r\n%s\r\n",
      static_cast<const char16_t *>(target), static_cast<const char16_t *>(HostField(u)),
      static_cast<const char16_t *>(headers));
  if (socket.SendString(request) <= 0) {
    m_ErrorText = u"Cannot send the request.";
    return 0;
  }
  net::CHttpReplyHead head;
  if (net::ReadReplyHead(socket, head) == 0 || head.StatusValid == 0) {
    m_ErrorText = u"The server's answer is not an HTTP reply.";
    return 0;
  }
  // Stored before the reply is judged, so that a caller can tell a 404 from a lost connection
  // after a failure.
  m_StatusCode = head.Code;
  const unsigned code = head.Code;
  if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
    const KString next = head.Get(u"Location");
    if (!m_bFollowRedirects || next.IsEmpty()) {
      m_ErrorText.Format(u"The server answered %u (a redirect), which is not followed here.", code);
      return 0;
    }
    location = ResolveLocation(u, next);
    // This holds even if the first URL was http: a location of /new from an http server resolves
    // to http and is refused.
    if (!StartsNoCase(location, u"https://")) {
      m_ErrorText = u"The server redirected to an address that is not https; it is not followed.";
      return 0;
    }
    return 2;
  }
  if (code != 200) {
    m_ErrorText.Format(u"The server answered %u %s.", code,
                       static_cast<const char16_t *>(head.StatusText));
    return 0;
  }
  uint64_t total = 0;
  const int64_t announced = net::ParseDecimalLength(head.Get(u"Content-Length"));
  // Only for the progress display: a total of 0 tells the callback that the size is unknown.
  if (announced > 0) total = static_cast<uint64_t>(announced);
  uint64_t done = 0;
  const net::CBodySink sink = [&](const BYTE *data, unsigned size) -> int {
    // The piece is stored before the callback is asked, so a callback that stops the transfer has
    // already had its last piece kept. 0 reports a storage failure, -1 a wanted stop.
    if (WriteData(const_cast<unsigned char *>(data), size) == 0) return 0;
    done += size;
    if (m_pCallback != nullptr && m_pCallback(m_pContext, url, nullptr, total, done) == 0)
      return -1;
    return 1;
  };
  uint64_t received = 0;
  int64_t length = -1;
  switch (net::ReadReplyBody(socket, head, sink, received, length)) {
    case net::CBodyResult::Whole:
    // A stop by the callback also counts as success, so the destination keeps what had arrived;
    // whoever stops a transfer has to remember that it may be partial.
    case net::CBodyResult::Stopped: return 1;
    case net::CBodyResult::SinkFailed:
      m_ErrorText = u"The received data could not be stored.";
      return 0;
    case net::CBodyResult::Malformed:
      m_ErrorText = u"The server's answer announces its body wrongly.";
      return 0;
    default: m_ErrorText = u"The answer's body was cut short."; return 0;
  }
}

int CWinInetDownloader::DownloadData() {
  m_StatusCode = 0;
  m_ErrorText.Empty();
  KString url = m_URL;
  for (int redirects = 0;; ++redirects) {
    KString location;
    const int r = FetchOnce(url, location);
    if (r != 2) return r;
    // Compared after the fetch: with a limit of 3, three redirects are followed and a fourth one,
    // on the fourth request, ends in the error.
    if (redirects >= kMaxRedirects) {
      m_ErrorText = u"Too many redirects.";
      return 0;
    }
    url = location;
  }
}

CFileWinInetDownloader::CFileWinInetDownloader(const char16_t *url, const char16_t *headers,
                                               CTransferProgressCallback callback, void *context)
    : CWinInetDownloader(url, headers, callback, context) {}

CFileWinInetDownloader::~CFileWinInetDownloader() = default;

int CFileWinInetDownloader::Download(const char16_t *localFile) {
  CReplacementFile file;
  if (localFile == nullptr || file.Open(localFile) == 0) {
    m_ErrorText = u"Cannot create the local file.";
    return 0;
  }
  // Points to a local object, so it is set only while DownloadData runs and cleared before any
  // return.
  m_pFile = &file;
  const int ok = DownloadData();
  m_pFile = nullptr;
  if (ok == 0) {
    file.Abandon();
    return 0;
  }
  // The file is committed only after DownloadData succeeded, and a failing commit makes the whole
  // download fail although all data had arrived.
  if (file.Commit() == 0) {
    m_ErrorText = u"Cannot put the downloaded file in place.";
    return 0;
  }
  return 1;
}

int CFileWinInetDownloader::WriteData(unsigned char *data, unsigned size) {
  // Without an open file the data is refused, which ends the transfer as a storage failure.
  return m_pFile != nullptr && m_pFile->Write(data, size) != 0 ? 1 : 0;
}

CMemoryWinInetDownloader::CMemoryWinInetDownloader(CDynamicMemoryBlock &block, const char16_t *url,
                                                   const char16_t *headers,
                                                   CTransferProgressCallback callback,
                                                   void *context)
    : CWinInetDownloader(url, headers, callback, context), m_Block(block) {}

CMemoryWinInetDownloader::~CMemoryWinInetDownloader() = default;

int CMemoryWinInetDownloader::Download(int appendNull) {
  // What a failed download appended goes again: the block holds only whole answers.
  const DWORD before = m_Block.GetSize();
  int ok = DownloadData();
  // A missing terminator turns the result into a failure before the size is restored, so the
  // downloaded bytes are dropped in that case too.
  if (ok != 0 && appendNull != 0 && m_Block.AppendNull() == 0) ok = 0;
  if (ok == 0) m_Block.SetFilledSize(before);
  return ok;
}

int CMemoryWinInetDownloader::WriteData(unsigned char *data, unsigned size) {
  return m_Block.Append(data, size) != 0 ? 1 : 0;
}
