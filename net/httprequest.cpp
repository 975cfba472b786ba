/*
 * Sends HTTP requests written as template files and checks the replies. RequestFiles runs numbered
 * templates through RequestFile, which lets Exchange do the work and then closes the socket.
 * Exchange fills in the template's variables, sends the request to the server or proxy, and tests
 * the reply against an optional ".err" file. Cookies from a reply that passed are kept in
 * m_RequestInfo and m_Cookies for the templates that follow, so SetRequestInfo belongs before the
 * first request of a series, not between two of them.
 */
#include "net/httprequest.h"
#include "foundation/coding.h"

#include <cstring>
#include <memory>
#include <string>

#include "foundation/encoders.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/strconv.h"

namespace {

constexpr char kContentLen[] = "$(ContentLen)";
constexpr char kUpload[] = "$(UPLOAD)";
constexpr size_t kUploadLength = sizeof kUpload - 1;
constexpr int kMaxErrLine = 1000;

std::string Ansi(const char16_t *text) {
  return text != nullptr ? std::string(CImmutableANSIString(text).GetData()) : std::string();
}

// The size of a file, or -1 when it cannot be opened.
int64_t FileSize(const char16_t *path) {
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  return file.IsFailed() ? -1 : CFileAPI::length(file);
}

bool FileExists(const char16_t *path) { return FileSize(path) >= 0; }

// The lines of a text file: UTF-16 when it starts with its byte-order mark, else ANSI.
bool ReadTextLines(const char16_t *path, KStringArray &lines) {
  CDynamicMemoryBlock block;
  if (block.AppendFile(path) == 0) return false;
  const BYTE *data = block.GetData();
  const DWORD size = block.GetSize();
  KString text;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    // An odd last byte is dropped: 7 bytes are the mark, two units and one byte left over.
    std::u16string units((size - 2) / 2, u'\0');
    std::memcpy(units.data(), data + 2, units.size() * 2);
    text = KString(units.c_str());
  } else {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    text = KString::GetStringFromANSI(bytes.c_str(), 0);
  }
  int start = 0;
  // Empty lines inside the text keep their place, as CheckRespons picks lines by index; a line end
  // at the very end adds no line.
  while (start < text.GetLength()) {
    int end = text.Find(u'\n', start);
    if (end < 0) end = text.GetLength();
    KString line = text.Mid(start, end - start);
    line.TrimRight(u'\r');
    if (line.GetLength() > kMaxErrLine) line = line.Left(kMaxErrLine);
    lines.Add(line);
    start = end + 1;
  }
  return true;
}

}  // namespace

CHTTPRequest::CHTTPRequest() : CHTTPServ(0xFFFFFFFFu, 0) {}

CHTTPRequest::~CHTTPRequest() { m_Socket.Close(); }

void CHTTPRequest::SetRequestInfo(const CHTTPRequestInfo &info) {
  m_RequestInfo = info;
  m_Cookies.RemoveAll();
}

// The file's first line may start with the expected status code, and its second is a text that
// must not occur in the body. The result is 0 only when that text is found; the code is handed
// back for Exchange to compare, with -1 for none. Without a readable file nothing is checked.
int CHTTPRequest::CheckRespons(CHTTPRecvData &response, const char16_t *errFile,
                               int &expectedCode) {
  expectedCode = -1;
  KStringArray lines;
  if (!ReadTextLines(errFile, lines)) return 1;
  if (lines.GetSize() > 0) {
    const KString first = lines.GetAt(0);
    const char16_t *p = first;
    while (*p == u' ') ++p;
    if (*p >= u'0' && *p <= u'9') {
      int code = 0;
      // The bound lets code reach 999999 at most, so a long run of digits cannot overflow it.
      for (; *p >= u'0' && *p <= u'9' && code < 100000; ++p) code = code * 10 + (*p - u'0');
      expectedCode = code;
    }
  }
  if (lines.GetSize() > 1 && !lines.GetAt(1).IsEmpty()) {
    // The whole body is searched: a zero byte inside it does not hide the text behind it.
    const std::string needle = Ansi(lines.GetAt(1));
    const std::string body(reinterpret_cast<const char *>(response.GetBodyData()),
                           response.GetBodyData() != nullptr ? response.m_Body.GetSize() : 0);
    if (!needle.empty() && body.find(needle) != std::string::npos) return 0;
  }
  return 1;
}

int CHTTPRequest::RequestFile(const char16_t *templateFile, CHTTPRecvData *response,
                              const char16_t *certificateFile, const char16_t *keyFile) {
  std::unique_ptr<CHTTPRecvData> own;
  if (response == nullptr) {
    own = std::make_unique<CHTTPRecvData>();
    response = own.get();
  }
  const int ok = Exchange(templateFile, *response, certificateFile, keyFile);
  // Closing the socket and emptying the body of a failed reply here lets Exchange return from any
  // step without tidying up.
  m_Socket.Close();
  if (ok == 0) response->m_Body.Reset();
  return ok;
}

int CHTTPRequest::Exchange(const char16_t *templateFile, CHTTPRecvData &response,
                           const char16_t *certificateFile, const char16_t *keyFile) {
  if (templateFile == nullptr) return 0;
  const CHTTPRequestInfo &info = m_RequestInfo;
  const CHTTPConnectInfo &endpoint = info.Proxy.Address.IsEmpty() ? info.Server : info.Proxy;

  if (!info.Proxy.User.IsEmpty()) {
    KString pair;
    pair.Format(u"%s:%s", info.Proxy.User, info.Proxy.Password);
    const std::string bytes = Ansi(pair);
    KString encoded;
    // User "a" and password "b" make "a:b", which is encoded as "YTpi".
    CUUEncoder::Encode(CUUEncoder::BASE64, reinterpret_cast<const BYTE *>(bytes.data()),
                       static_cast<DWORD>(bytes.size()), encoded);
    response.AddVar(u"$(Proxy)", u"Basic " + encoded);
  }
  response.AddVar(u"$(USER)", info.Server.User);
  response.AddVar(u"$(PASS)", info.Server.Password);
  response.AddVar(u"$(URL)", info.Server.Address);
  // Cookies came from a server: their values are text, never file references.
  response.AddReceivedVar(u"$(Cookies)", info.CookieText);
  response.AddVar(u"$(Filename)", info.FileName);
  response.AddVar(u"$(FileContType)", GetContentTypeByExt(info.FileName));
  for (int i = 0; i < m_Cookies.GetSize(); ++i) {
    const KString cookie = m_Cookies.GetAt(i);
    // The first '=' splits, so "id=a=b" gives $(id) the value "a=b".
    const int equals = cookie.Find(u'=');
    if (equals < 0) continue;
    KString name(u"$(");
    name += cookie.Left(equals);
    name += u")";
    response.AddReceivedVar(name, cookie.Mid(equals + 1));
  }

  KString host = endpoint.Address;
  // The "(ssl)" mark in the address asks for TLS and is cut off before the host is used:
  // "shop(ssl)" connects to "shop".
  const int sslMark = host.Find(u"(ssl)");
  const bool tls = sslMark >= 0 || (certificateFile != nullptr && *certificateFile != 0 &&
                                    keyFile != nullptr && *keyFile != 0);
  if (sslMark >= 0) host = host.Left(sslMark);
  if (m_Socket.Connect(host, endpoint.Port) == 0) return 0;

  CDynamicMemoryBlock filled;
  if (FillTemplate(filled, templateFile, response, false) == 0) return 0;
  // The last two bytes of the filled text are left out of the request, and so out of the length
  // computed below.
  std::string request(reinterpret_cast<const char *>(filled.GetData()),
                      filled.GetSize() >= 2 ? filled.GetSize() - 2 : 0);

  // A request to a TLS server is a TLS client: the server's certificate is verified for its
  // name; a certificate and key given here identify this client.
  if (tls && m_Socket.SetSSLClientMode(host, keyFile, certificateFile) == 0) return 0;

  const size_t upload = request.find(kUpload);
  const size_t lengthMark = request.find(kContentLen);
  if (lengthMark != std::string::npos) {
    const size_t blank = request.find("\r\n\r\n", lengthMark);
    if (blank != std::string::npos) {
      // For a body "ab$(UPLOAD)cd" and a 100-byte file this is 13 + 100 - 9 = 104, the 9 being the
      // mark that the file replaces. A file that cannot be opened counts as 0 bytes.
      int64_t length = static_cast<int64_t>(request.size() - (blank + 4));
      if (upload != std::string::npos) {
        const int64_t size = FileSize(info.FileName);
        length += (size > 0 ? size : 0) - static_cast<int64_t>(kUploadLength);
      }
      request.replace(lengthMark, sizeof kContentLen - 1, std::to_string(length));
    }
  }
  if (upload != std::string::npos) {
    // Searched again because putting the number in place of $(ContentLen) may have moved the mark.
    const size_t at = request.find(kUpload);
    if (m_Socket.SendAll(request.data(), at) == 0 || m_Socket.SendFile(info.FileName) == 0 ||
        m_Socket.SendAll(request.data() + at + kUploadLength,
                         request.size() - at - kUploadLength) == 0)
      return 0;
  } else if (m_Socket.SendAll(request.data(), request.size()) == 0) {
    return 0;
  }

  if (RecvHTTPHeader(response) < 0) return 0;
  if (RecvHTTPBodyInMemory(response) == 0 || response.GetBodyData() == nullptr) return 0;
  int expected = -1;
  // The template "01.req" has its checks in "01.req.err".
  KString errFile(templateFile);
  errFile += u".err";
  if (CheckRespons(response, errFile, expected) == 0) return 0;
  if (response.ParseHTTPCommand(0) == 0) return 0;
  if (expected != -1) {
    // The status is taken from where a request line has its URL, the second word: "200" in
    // "HTTP/1.1 200 OK".
    const KString status = response.GetURL();
    const char16_t *digits = status;
    uint64_t code = 0;
    if (!custrel::WholeDecimal(digits, digits + status.GetLength(), 999999, code) ||
        code != uint64_t(expected))
      return 0;
  }

  // Reached only when the checks above passed, so a failed request leaves the stored cookies as
  // they were.
  KStringArray found;
  for (int i = 0; i < response.m_HeaderLines.GetSize(); ++i) {
    const KString line = response.m_HeaderLines.GetAt(i);
    // The length test comes first to keep memcmp inside the line.
    if (line.GetLength() < 12 || std::memcmp(static_cast<const char16_t *>(line), u"Set-Cookie: ",
                                             12 * sizeof(char16_t)) != 0)
      continue;
    KString value = line.Mid(12);
    const int semicolon = value.Find(u';');
    if (semicolon >= 0) value = value.Left(semicolon);
    // A CookieText already set, by the caller or from an earlier reply, stays as it is, and new
    // cookies are then ignored.
    if (m_RequestInfo.CookieText.IsEmpty()) {
      m_Cookies.Add(value);
      found.Add(value);
    }
  }
  if (found.GetSize() > 0 && m_RequestInfo.CookieText.IsEmpty()) {
    KString joined;
    for (int i = 0; i < found.GetSize(); ++i) {
      if (i > 0) joined += u"; ";
      joined += found.GetAt(i);
    }
    m_RequestInfo.CookieText = joined;
  }
  return 1;
}

int CHTTPRequest::RequestFiles(const char16_t *base) {
  for (int n = 1; n <= 99; ++n) {
    KString name;
    name.Format(u"%s%02d.req", base != nullptr ? base : u"", n);
    // The first gap in the numbering ends the run as a success, but a missing first file is a
    // failure. With base "login" the names run from login01.req to login99.req.
    if (!FileExists(name)) return n == 1 ? 0 : 1;
    if (RequestFile(name, nullptr, nullptr, nullptr) == 0) return 0;
  }
  return 1;
}
