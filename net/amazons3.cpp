/*
 * Sends requests to an S3 storage service over its own sockets and keeps the outcome, either a
 * parsed XML reply or an error code and text, in m_Response. SendRequest builds the request head,
 * has AddAuthHeaders sign it and hands it to Exchange, which connects, sends, receives and judges
 * the reply. The string to sign also steers the request: its first line is the method. Policy and
 * local file together mean an upload, a local file without a policy a download. Host, keys and
 * proxy must be set beforehand, and each request clears the outcome of the one before.
 */
#include "net/amazons3.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/coding.h"
#include "foundation/encoders.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/kstringarray.h"
#include "foundation/locks.h"
#include "foundation/platform/clock.h"
#include "foundation/replacementfile.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "net/httpclientreply.h"
#include "net/httpserv.h"
#include "net/networksocket.h"

namespace pf = custrel::platform;
namespace net = custrel::net;

const char16_t *const CAmazonS3API::DEFAULT_HOST = u"s3.amazonaws.com";
// Names the setting that lists, separated by semicolons, the signing hosts that are sent the
// secret key.
const char16_t *const CAmazonS3API::SIGNING_SECRET_HOSTS_SETTING = u"AmazonS3SigningSecretHosts";

namespace {

// A mark inside the host text that asks for TLS, as in "store(ssl)". It decides the scheme and the
// default port, and is cut off where the bare host name is needed.
constexpr char16_t kSSL[] = u"(ssl)";
constexpr char16_t kUserAgent[] =
    u"Mozilla/5.0 (Windows NT 6.0; WOW64; rv:16.0) Gecko/20100101 Firefox/16.0";
constexpr char16_t kOctetStream[] = u"application/octet-stream";
// Files are hashed and sent in pieces of this size, so their length does not matter for memory.
constexpr unsigned kFileBlock = 256 * 1024;
// The largest reply body held in memory (error documents and listings are far smaller).
constexpr size_t kMaxDocumentBytes = 64u * 1024 * 1024;

std::string Utf8(const char16_t *text) {
  if (text == nullptr) return {};
  // A surrogate without its partner is replaced, so odd names still give valid UTF-8.
  return custrel::Utf16ToUtf8(std::u16string_view(text), custrel::LoneSurrogates::kReplace);
}

std::string Ansi(const KString &text) { return std::string(CImmutableANSIString(text).GetData()); }

KString WithoutSSL(const KString &host) {
  const int at = host.Find(kSSL);
  return at >= 0 ? host.Left(at) : host;
}

bool HasSSL(const KString &host) { return host.Find(kSSL) >= 0; }

// The HTTP exchange's date text (RFC 1123), reached as its subclasses reach it.
struct CDateText : CHTTPServ {
  using CHTTPServ::GetGMTDateString;
};

// Tests texts that go into the request head or name an object; a null text has no line break.
bool HasLineBreak(const char16_t *text) {
  for (; text != nullptr && *text != 0; ++text)
    if (*text == u'\r' || *text == u'\n') return true;
  return false;
}

std::string HexOf(const unsigned char *bytes, size_t n) {
  // Lower case, because ETagDigest gives lower case and the two are compared as plain text.
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// An MD5 over OpenSSL's digest.
class CMD5 {
 public:
  // A failed start leaves a null context. Add then does nothing and Finish fails, so a caller may
  // check at the start or at the end.
  CMD5() : m_Context(EVP_MD_CTX_new()) {
    if (m_Context != nullptr && EVP_DigestInit_ex(m_Context, EVP_md5(), nullptr) != 1) {
      EVP_MD_CTX_free(m_Context);
      m_Context = nullptr;
    }
  }
  ~CMD5() { EVP_MD_CTX_free(m_Context); }
  CMD5(const CMD5 &) = delete;
  CMD5 &operator=(const CMD5 &) = delete;
  bool Ok() const { return m_Context != nullptr; }
  void Add(const void *data, size_t n) {
    if (m_Context != nullptr) EVP_DigestUpdate(m_Context, data, n);
  }
  // Ends the digest: it is called once, after the last Add.
  bool Finish(unsigned char digest[16]) {
    unsigned size = 0;
    return m_Context != nullptr && EVP_DigestFinal_ex(m_Context, digest, &size) == 1 && size == 16;
  }

 private:
  EVP_MD_CTX *m_Context;
};

// The quoted ETag's MD5 in lower-case hexadecimal; empty when it is no plain MD5 (a multipart
// upload's tag carries "-" and a part count).
std::string ETagDigest(const KString &etag) {
  KString t = etag;
  t.TrimLeft(u'"');
  t.TrimRight(u'"');
  // An MD5 has 16 bytes, thus 32 digits. A tag of another length gives an empty result, which the
  // caller takes as nothing to compare.
  if (t.GetLength() != 32) return {};
  std::string out;
  for (int i = 0; i < 32; ++i) {
    char16_t c = t[i];
    if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return {};
    out += static_cast<char>(c);
  }
  return out;
}

// The host of an https address: from behind "://" up to the port, path or query.
KString UrlHost(const KString &url) {
  // A text without "://" is read from its start. For host "signer", port 8443 and a path, the scan
  // stops at the colon and gives "signer".
  const int scheme = url.Find(u"://");
  KString rest = scheme >= 0 ? url.Mid(scheme + 3) : url;
  int end = 0;
  while (end < rest.GetLength() && rest[end] != u'/' && rest[end] != u':' && rest[end] != u'?')
    ++end;
  return rest.Left(end);
}

bool IsListed(const KString &list, const KString &name) {
  KStringArray entries;
  list.DivideOnParts(entries, u';');
  for (int i = 0; i < entries.GetSize(); ++i) {
    KString entry = entries.GetAt(i);
    entry.TrimLeft();
    entry.TrimRight();
    // Empty entries are passed over, so a list like "a;;b" does not match an empty name. Case does
    // not matter.
    if (!entry.IsEmpty() && CompareStringsNoCase(entry, name) == 0) return true;
  }
  return false;
}

// The request head for the debug log: the signature of the Authorization header masked.
KString MaskedHead(const KString &head) {
  KString out;
  int start = 0;
  while (start < head.GetLength()) {
    int end = head.Find(u"\r\n", start);
    if (end < 0) end = head.GetLength();
    KString line = head.Mid(start, end - start);
    if (CompareStringsNoCaseLen(line, u"Authorization:", 14) == 0) {
      // "Authorization:" has 14 characters with its colon at index 13, so a last colon beyond 14
      // is the one between access key and signature. The key stays readable, the signature is
      // masked; without such a colon the whole value is.
      const int colon = line.ReverseFind(u':');
      line = (colon > 14 ? line.Left(colon + 1) : KString(u"Authorization: ")) + u"********";
    }
    out += line + u"\r\n";
    // Steps over the line end. For a last line without one this lands past the head and ends the
    // loop.
    start = end + 2;
  }
  return out;
}

// Writes one line per element, indented by two blanks per level, and calls itself for the
// children.
void DumpItem(CXMLReader::CItem &item, int depth, std::string &out) {
  ClassLinkList2<CXMLReader::CItem> &children = item.GetChildren();
  for (CXMLReader::CItem *child = children.GetFirst(); child != nullptr;
       child = children.GetNext()) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
    out += Utf8(child->GetName());
    if (!child->GetData().IsEmpty()) out += " = " + Utf8(child->GetData());
    out += '\n';
    DumpItem(*child, depth + 1, out);
  }
}

// The debug log: its name and whether it existed, settled at the first request of the process.
struct CDebugLog {
  KString Name;
  bool Enabled = false;
};

CDebugLog &DebugLog() {
  static CDebugLog log;
  static std::once_flag once;
  std::call_once(once, [] {
    log.Name = GetProgramFolderFileName(u"amazon_s3_xml.log");
    // The log file's existence is the switch: it must be there before the first request. Creating
    // or deleting it later does not change the setting of a running process.
    log.Enabled = GetFileLength(log.Name) >= 0;
  });
  return log;
}

}  // namespace

// ---- records ----

int CAmazonS3API::CBucketInfo::Compare(const CBucketInfo &other) const {
  return KDateUtil::CompareDates(CreationDate, other.CreationDate, 0);
}

int CAmazonS3API::CObjectInfo::Compare(const CObjectInfo &other) const {
  return KDateUtil::CompareDates(LastModified, other.LastModified, 0);
}

// ---- settings ----

CAmazonS3API::CAmazonS3API() : m_Host(KString(DEFAULT_HOST) + kSSL), m_Port(443), m_ProxyPort(0) {}

// The copy takes over the settings but starts with an empty outcome, unlike an assignment, which
// also carries over the status and error texts.
CAmazonS3API::CAmazonS3API(const CAmazonS3API &other) : m_Port(443), m_ProxyPort(0) {
  *this = other;
  InitResponseInfo();
}

// The headers and the XML document of the last reply are not copied.
CAmazonS3API &CAmazonS3API::operator=(const CAmazonS3API &other) {
  if (this == &other) return *this;
  m_AccessKey = other.m_AccessKey;
  m_SecretKey = other.m_SecretKey;
  m_Host = other.m_Host;
  m_Port = other.m_Port;
  m_SignURLs = other.m_SignURLs;
  m_ProxyHost = other.m_ProxyHost;
  m_ProxyPort = other.m_ProxyPort;
  m_bForwardProxy = other.m_bForwardProxy;
  m_Response.Code = other.m_Response.Code;
  m_Response.StatusText = other.m_Response.StatusText;
  m_Response.ServiceErrorCode = other.m_Response.ServiceErrorCode;
  m_Response.ServiceErrorMessage = other.m_Response.ServiceErrorMessage;
  return *this;
}

CAmazonS3API::~CAmazonS3API() = default;

void CAmazonS3API::SetLoginInfo(const char16_t *accessKey, const char16_t *secretKey,
                                const char16_t *host, unsigned port, const char16_t *signURLs) {
  m_AccessKey = accessKey;
  m_SecretKey = secretKey;
  m_SignURLs = signURLs;
  if (host == nullptr || *host == 0) {
    // The public endpoint offers HTTPS: its plain port gives way to the TLS one.
    m_Host = KString(DEFAULT_HOST) + kSSL;
    // Ports 0 and 80 both become 443; another one, such as 8443, is kept.
    m_Port = port == 0 || port == 80 ? 443 : port;
  } else {
    m_Host = host;
    // A host of the caller's own keeps the port it came with. Port 0 becomes 443 for "store(ssl)"
    // and 80 for "store".
    m_Port = port != 0 ? port : (HasSSL(m_Host) ? 443 : 80);
  }
}

// With m_bForwardProxy false, Exchange connects to this host and sends the request there directly,
// without opening a tunnel.
void CAmazonS3API::SetProxyInfo(const char16_t *host, unsigned port) {
  m_ProxyHost = host;
  m_ProxyPort = port;
  m_bForwardProxy = false;
}

// Looks up the system's proxy for the current host, so SetLoginInfo must come first: both the
// bypass test and the choice between https and http read m_Host.
void CAmazonS3API::SetAutoProxy() {
  // Cleared first: when the host is bypassed or the lookup finds nothing, the empty name makes
  // Exchange connect directly.
  m_ProxyHost.Empty();
  m_ProxyPort = 80;
  m_bForwardProxy = false;
  if (CWinInetDownloader::IsProxyBypassed(WithoutSSL(m_Host)) != 0) return;
  KString host;
  unsigned port = 0;
  if (CWinInetDownloader::ReadAutoProxyInformation(HasSSL(m_Host) ? u"https" : u"http", host,
                                                   port) != 0) {
    m_ProxyHost = host;
    m_ProxyPort = port;
    m_bForwardProxy = true;
  }
}

// ---- outcome ----

const CXMLReader::CItem *CAmazonS3API::GetXMLItem(const char16_t *path) const {
  // Walks down from the root by names separated with backslashes. Empty parts are skipped, an
  // empty path gives the root, and a missing step gives null. The item belongs to the stored
  // document, which the next request clears.
  CXMLReader::CItem *item = m_Response.Document.GetRootItem();
  const KString text(path);
  KStringArray parts;
  if (!text.IsEmpty()) text.DivideOnParts(parts, u'\\');
  for (int i = 0; i < parts.GetSize() && item != nullptr; ++i) {
    if (parts.GetAt(i).IsEmpty()) continue;
    item = item->GetChild(parts.GetAt(i));
  }
  return item;
}

KString CAmazonS3API::GetHTTPHeader(const char16_t *name) const {
  // Gives the first header of that name, without regard to case. A missing header and an empty one
  // look the same to the caller.
  for (CHTTPHeaderItem *h = m_Response.Headers.GetFirst(); h != nullptr;
       h = m_Response.Headers.GetNext())
    if (CompareStringsNoCase(h->Name, name) == 0) return h->Value;
  return KString();
}

void CAmazonS3API::InitResponseInfo() {
  m_Response.Code = 0;
  m_Response.StatusText.Empty();
  m_Response.Headers.RemoveAll(1);
  m_Response.Document.Clear();
  m_Response.ServiceErrorCode.Empty();
  m_Response.ServiceErrorMessage.Empty();
}

// Records an error found on this side. Code takes the network error number or 0 in place of the
// HTTP status. The return value is 0, so callers can fail and report in one statement.
int CAmazonS3API::SetErrorInfo(unsigned code, const char16_t *text) {
  m_Response.Code = code;
  m_Response.ServiceErrorCode = u"InternalError";
  m_Response.ServiceErrorMessage = text;
  return 0;
}

KString CAmazonS3API::GetChildText(CXMLReader::CItem *item, const char16_t *name) {
  if (item == nullptr) return KString();
  CXMLReader::CItem *child = item->GetChild(name);
  return child != nullptr ? child->GetData() : KString();
}

// ---- texts ----

KString CAmazonS3API::GetHTTPDate() {
  // RFC 1123 wants the day in two digits.
  KString date = CDateText::GetGMTDateString(pf::WallSeconds());
  // In "Tue, 5 Jan" index 5 holds the digit and index 6 a blank, so a zero goes in at 5. With a
  // two-digit day index 6 is a digit and nothing changes.
  if (date.GetLength() > 6 && date[6] == u' ') date.Insert(5, u'0');
  return date;
}

int CAmazonS3API::GetS3Time(const char16_t *text, SYSTEMTIME &time) {
  time = SYSTEMTIME{};
  // The form is YYYY-MM-DDTHH:MM:SS.mmmZ, 24 characters, with its fields at fixed places. Another
  // length gives 0 and a zeroed time.
  if (KString::SafeStrlen(text) != 24) return 0;
  auto field = [text](int at, int count) {
    return static_cast<WORD>(
        custrel::LeadingInt(text + at, custrel::DecimalBlanks::kNone, text + at + count));
  };
  time.wYear = field(0, 4);
  time.wMonth = field(5, 2);
  time.wDay = field(8, 2);
  time.wHour = field(11, 2);
  time.wMinute = field(14, 2);
  time.wSecond = field(17, 2);
  // Milliseconds and the day of the week are left at 0.
  return 1;
}

// Percent-encodes the UTF-8 bytes of the text, apart from the characters that URLs leave plain. "a
// b/é" gives "a%20b/%C3%A9" with keepSlash and "a%20b%2F%C3%A9" without.
KString CAmazonS3API::GetEncodedURL(const char16_t *text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : Utf8(text)) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return KString::GetStringFromANSI(out.c_str(), 0);
}

// Returns the name unchanged when it may stand in a request line, else an empty text with the
// error set.
KString CAmazonS3API::GetBucketPath(const char16_t *bucket) {
  const KString name(bucket);
  bool ok = !name.IsEmpty();
  for (int i = 0; ok && i < name.GetLength(); ++i) {
    const char16_t c = name[i];
    // The name is not encoded. A blank or control character would break the request line, and a
    // slash, "?" or "#" would make it name something else.
    ok = c > u' ' && c != 0x7F && c != u'/' && c != u'?' && c != u'#' && c != u'%' && c != u'\\';
  }
  if (!ok) {
    SetErrorInfo(0, u"Invalid bucket name");
    return KString();
  }
  return name;
}

KString CAmazonS3API::GetObjectURL(const char16_t *bucket, const char16_t *key) {
  const KString path = GetBucketPath(bucket);
  if (path.IsEmpty()) return path;
  // A key names an object: an empty one would name the bucket itself, and a line break could
  // not stand in a key's name on the way to the archive it came from.
  if (key == nullptr || *key == 0 || HasLineBreak(key)) {
    SetErrorInfo(0, u"Invalid object key");
    return KString();
  }
  // Slashes in the key stay plain, so they divide the path as they divide the key.
  return path + u"/" + GetEncodedURL(key, true);
}

// ---- signing ----

KString CAmazonS3API::CryptSign(const char16_t *accessKey, const char16_t *secretKey,
                                const char16_t *stringToSign) {
  // The key and the string are signed as UTF-8 bytes.
  const std::string key = Utf8(secretKey);
  const std::string data = Utf8(stringToSign);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char *>(data.data()), data.size(), digest,
           &size) == nullptr ||
      size != 20)
    return KString();
  KString signature;
  if (CUUEncoder::Encode(CUUEncoder::BASE64, digest, size, signature) == 0) return KString();
  KString value(accessKey);
  value += u":";
  value += signature;
  return value;
}

// Makes the authorization value with the local secret key when no signing addresses are set, else
// by asking the signing services in turn.
int CAmazonS3API::ConstructSign(const char16_t *stringToSign, KString &authorization) {
  authorization.Empty();
  if (m_SignURLs.IsEmpty()) {
    authorization = CryptSign(m_AccessKey, m_SecretKey, stringToSign);
    return authorization.IsEmpty() ? 0 : 1;
  }
  const KString secretHosts =
      pConfDB != nullptr ? pConfDB->GetValue(SIGNING_SECRET_HOSTS_SETTING) : KString();
  KStringArray urls;
  m_SignURLs.DivideOnParts(urls, u'|');
  for (int i = 0; i < urls.GetSize(); ++i) {
    KString url = urls.GetAt(i);
    url.TrimLeft();
    url.TrimRight();
    // A signing service sees the strings to sign (and maybe the secret): only over TLS, with
    // the service verified, and without being sent on elsewhere.
    if (CompareStringsNoCaseLen(url, u"https://", 8) != 0) continue;
    // The payload is "<secret>|<string>" for a listed host and "|<string>" for another, which has
    // to know the secret itself.
    const KString secret = IsListed(secretHosts, UrlHost(url)) ? m_SecretKey : KString();
    const KString payload = secret + u"|" + stringToSign;
    const std::string bytes = Ansi(payload);
    KString encoded;
    // Base64, because the string to sign contains line breaks that could not stand in a header
    // line.
    if (CUUEncoder::Encode(CUUEncoder::BASE64, reinterpret_cast<const BYTE *>(bytes.data()),
                           static_cast<DWORD>(bytes.size()), encoded) == 0)
      continue;
    const KString header = u"x-data: " + encoded + u"\r\n";
    // The query is appended as it is, so the configured address must already end where "u=" can
    // follow.
    const KString request = url + u"u=" + GetEncodedURL(m_AccessKey);
    CDynamicMemoryBlock block;
    CMemoryWinInetDownloader download(block, request, header, nullptr, nullptr);
    download.SetFollowRedirects(false);
    download.SetHttpsOnly(true);
    // A service that cannot be reached gives way to the next one. An answer that arrived is final:
    // a refusal below ends the search.
    if (download.Download(1) == 0) continue;
    // The reply is UTF-16 text: "OK: " and the authorization value, maybe behind line ends.
    const char16_t *units = reinterpret_cast<const char16_t *>(block.GetData());
    const size_t count = block.GetSize() / 2;
    std::u16string reply(units, count);
    // The text ends at the first zero unit when the reply has one.
    const size_t zero = reply.find(u'\0');
    if (zero != std::u16string::npos) reply.resize(zero);
    size_t start = 0;
    while (start < reply.size() && (reply[start] == u'\r' || reply[start] == u'\n')) ++start;
    if (reply.compare(start, 4, u"OK: ") != 0) return 0;
    KString value(reply.substr(start + 4).c_str());
    value.TrimRight(u"\r\n ");
    // The value goes into a header line: nothing in it may end or add a line.
    for (int c = 0; c < value.GetLength(); ++c)
      if (value[c] < 0x20 || value[c] == 0x7F) return 0;
    if (value.IsEmpty()) return 0;
    authorization = value;
    return 1;
  }
  return 0;
}

// Signs the request and appends the headers that depend on the signature. For an upload it also
// hashes the file and leaves its length in m_BodyLength, which SendRequest passes on as the body
// length.
int CAmazonS3API::AddAuthHeaders(KString &head, const char16_t *stringToSign,
                                 const char16_t *policy, const char16_t *localFile) {
  // Cleared for each request: without a body $(MD5) becomes empty and Content-Length 0.
  m_ContentMD5.Empty();
  m_BodyLength = 0;
  const bool upload = policy != nullptr && localFile != nullptr;
  // The policy is written into a header line, where a line break would begin another header.
  if (policy != nullptr && HasLineBreak(policy)) return SetErrorInfo(0, u"Invalid access policy");
  if (upload) {
    int64_t length = GetFileLength(localFile);
    // One more try after a second, for a file whose length cannot be read at this moment.
    if (length == -1) {
      pf::SleepMs(1000);
      length = GetFileLength(localFile);
    }
    if (length < 0) return SetErrorInfo(0, u"Cannot get file size");
    // The body is signed with its MD5, which the server checks against what arrives.
    CAutoCloseFileHandle file(CFileAPI::open_rb(localFile));
    CMD5 md5;
    if (file.IsFailed() || !md5.Ok()) return SetErrorInfo(0, u"Cannot read the file to send");
    std::string block(kFileBlock, '\0');
    uint64_t hashed = 0;
    // Hashes exactly the length measured above, even if the file grows meanwhile, because SendFile
    // sends the same number of bytes. For 300000 bytes the pieces are 262144 and 37856; a file
    // that ends early fails.
    while (hashed < static_cast<uint64_t>(length)) {
      const int n = CFileAPI::read(file, block.data(), kFileBlock);
      if (n <= 0) return SetErrorInfo(0, u"Cannot read the file to send");
      const uint64_t take =
          std::min<uint64_t>(static_cast<uint64_t>(n), static_cast<uint64_t>(length) - hashed);
      md5.Add(block.data(), take);
      hashed += take;
    }
    unsigned char digest[16];
    if (!md5.Finish(digest) ||
        CUUEncoder::Encode(CUUEncoder::BASE64, digest, 16, m_ContentMD5) == 0)
      return SetErrorInfo(0, u"Cannot read the file to send");
    m_BodyLength = static_cast<uint64_t>(length);
  }
  const KString date = GetHTTPDate();
  KString text(stringToSign);
  // The signed text and the headers below must carry the same date, digest and type, since the
  // server builds the string again from the headers it receives.
  text.Replace(u"$(DATE)", date);
  text.Replace(u"$(MD5)", m_ContentMD5);
  text.Replace(u"$(TYPE)", kOctetStream);
  KString authorization;
  if (ConstructSign(text, authorization) == 0)
    return SetErrorInfo(0, u"Cannot construct signature or authentication failed");
  KString lines;
  lines.Format(u"x-amz-date: %s\r\nAuthorization: AWS %s\r\n", date, authorization);
  head += lines;
  if (policy != nullptr) {
    lines.Format(u"x-amz-acl: %s\r\n", policy);
    head += lines;
  }
  if (upload) {
    lines.Format(u"Content-Type: %s\r\nContent-MD5: %s\r\n", kOctetStream, m_ContentMD5);
    head += lines;
  }
  lines.Format(u"Content-Length: %I64u\r\n", m_BodyLength);
  head += lines;
  return 1;
}

// ---- the exchange ----

int CAmazonS3API::SendFile(CNetworkSocket &socket, const char16_t *localFile, uint64_t length,
                           CTransferProgressCallback callback, void *context) {
  CAutoCloseFileHandle file(CFileAPI::open_rb(localFile));
  if (file.IsFailed()) return 0;
  std::string block(kFileBlock, '\0');
  uint64_t sent = 0;
  // The head has promised this length, so exactly so many bytes go out. A file that has become
  // shorter ends the upload as a failure.
  while (sent < length) {
    const unsigned want = static_cast<unsigned>(std::min<uint64_t>(kFileBlock, length - sent));
    const int n = CFileAPI::read(file, block.data(), want);
    if (n <= 0) return 0;
    if (socket.SendAll(block.data(), static_cast<uint64_t>(n)) == 0) return 0;
    sent += static_cast<uint64_t>(n);
    // An upload reports the local file as the first name and null as the second; the download in
    // Exchange does the reverse.
    if (callback != nullptr) callback(context, localFile, nullptr, length, sent);
  }
  return 1;
}

// The string to sign must begin with the method and a line feed. The path is used as given, so it
// has to be encoded already, as GetObjectURL does it.
int CAmazonS3API::SendRequest(const char16_t *stringToSign, const char16_t *path,
                              const char16_t *policy, const char16_t *localFile,
                              CTransferProgressCallback callback, void *context) {
  InitResponseInfo();
  const KString name = WithoutSSL(m_Host);
  KString hostField = name;
  // A port is named only when it is not the scheme's own: "store(ssl)" on 443 gives "store", on
  // 8443 "store:8443".
  if (m_Port != (HasSSL(m_Host) ? 443u : 80u)) {
    KString port;
    port.Format(u":%u", m_Port);
    hostField += port;
  }
  const KString text(stringToSign);
  const KString method = text.Left(text.Find(u'\n'));
  KString head;
  // The request line carries the full address, the form that a proxy needs to pass the request on.
  head.Format(
      u"%s %s://%s/%s HTTP/1.0\r\nHost: %s\r\nUser-Agent: %s\r\nCache-Control: "
      u"max-age=0\r\nConnection: close\r\n",
      method, HasSSL(m_Host) ? u"https" : u"http", hostField, path, hostField, kUserAgent);
  if (AddAuthHeaders(head, stringToSign, policy, localFile) == 0) return 0;
  head += u"\r\n";
  return Exchange(head, stringToSign, policy, localFile, m_BodyLength, callback, context);
}

// Carries out one request on one connection and returns 1 only for the expected status with a
// usable body. The other paths return 0 with an error recorded in m_Response.
int CAmazonS3API::Exchange(const KString &head, const char16_t *stringToSign,
                           const char16_t *policy, const char16_t *localFile, uint64_t bodyLength,
                           CTransferProgressCallback callback, void *context) {
  const KString text(stringToSign);
  // A successful DELETE is answered with 204 (no content), the other methods with 200.
  const unsigned expected = text.Left(text.Find(u'\n')) == u"DELETE" ? 204 : 200;
  const bool upload = policy != nullptr && localFile != nullptr;
  const bool download = policy == nullptr && localFile != nullptr;

  // Connect: to the proxy when there is one, else to the endpoint.
  const bool viaProxy = !m_ProxyHost.IsEmpty();
  const KString target = viaProxy ? m_ProxyHost : m_Host;
  const unsigned targetPort = viaProxy ? m_ProxyPort : m_Port;
  // TLS through a forward proxy needs a tunnel: a plain connection to the proxy, then the secure
  // one to the endpoint inside it. In the other cases the "(ssl)" mark stays on the target for
  // Connect to see.
  const bool tunnel = viaProxy && m_bForwardProxy && HasSSL(m_Host);
  CNetworkSocket socket;
  bool connected = false;
  KString refused;
  for (int attempt = 1; attempt <= kConnectAttempts && !connected; ++attempt) {
    // A connection to the proxy alone is not enough with a tunnel; the attempt counts once the
    // tunnel stands too.
    connected =
        socket.Connect(tunnel ? WithoutSSL(target) : target, static_cast<int>(targetPort)) != 0;
    if (connected && tunnel)
      connected = net::OpenTunnel(socket, WithoutSSL(m_Host), m_Port, refused) != 0;
    else if (!connected)
      refused = socket.GetSSLErrorText();
    // A server whose certificate is refused is not tried again: it would be refused again.
    if (!connected && !refused.IsEmpty()) break;
    if (!connected && attempt < kConnectAttempts) pf::SleepMs(kConnectPauseMs);
  }
  if (!connected) {
    socket.Close();
    KString why(u"Cannot connect to server");
    if (!refused.IsEmpty()) why += u": " + refused;
    return SetErrorInfo(static_cast<unsigned>(CNetworkSocket::GetNetworkError()), why);
  }
  if (socket.SendString(head) <= 0) {
    // The error number is read before the close, which could replace it.
    const unsigned code = static_cast<unsigned>(CNetworkSocket::GetNetworkError());
    socket.Close();
    return SetErrorInfo(code, u"Cannot send request");
  }
  bool sendFailed = false;
  unsigned sendError = 0;
  if (upload && bodyLength > 0 && SendFile(socket, localFile, bodyLength, callback, context) == 0) {
    // The server may have answered already (a refused signature): its answer is read still.
    sendFailed = true;
    sendError = static_cast<unsigned>(CNetworkSocket::GetNetworkError());
  }

  net::CHttpReplyHead reply;
  const int headWhole = net::ReadReplyHead(socket, reply);
  // Without a status line there is no answer that could explain the failure, so the send error is
  // reported.
  if (sendFailed && reply.StatusValid == 0) {
    socket.Close();
    return SetErrorInfo(sendError, u"Cannot send file body");
  }
  for (int i = 0; i < reply.Names.GetSize(); ++i) {
    CHTTPHeaderItem *item = new CHTTPHeaderItem;
    item->Name = reply.Names.GetAt(i);
    item->Value = reply.Values.GetAt(i);
    m_Response.Headers.Add(item);
  }
  if (reply.StatusValid != 0) {
    m_Response.Code = reply.Code;
    m_Response.StatusText = reply.StatusText;
  } else if (reply.Lines.GetSize() > 0) {
    SetErrorInfo(0, u"Invalid response header.");
  }

  std::string body;
  bool keepBody = true;
  if (headWhole == 0 && download && reply.StatusValid != 0 && reply.Code == expected) {
    // The object's head was cut: there is no body to take for the object.
    const unsigned code = static_cast<unsigned>(CNetworkSocket::GetNetworkError());
    socket.Close();
    return SetErrorInfo(code, u"Cannot receive file body");
  }
  if (headWhole != 0) {
    uint64_t received = 0;
    int64_t length = -1;
    // Only the expected status sends the body to the file. An error reply goes to memory instead,
    // so its document can be parsed and the local file stays as it is.
    if (download && reply.StatusValid != 0 && reply.Code == expected) {
      // The object goes beside its target and takes its place only once it came whole.
      keepBody = false;
      CReplacementFile file;
      if (file.Open(localFile) == 0) {
        socket.Close();
        return SetErrorInfo(0, u"Cannot create the local file");
      }
      CMD5 md5;
      const int64_t announced = net::ParseDecimalLength(GetHTTPHeader(u"Content-Length"));
      // Serves the progress callback alone; 0 tells it that the length is not known.
      const uint64_t total = announced > 0 ? static_cast<uint64_t>(announced) : 0;
      uint64_t done = 0;
      const net::CBodySink sink = [&](const BYTE *data, unsigned size) -> int {
        if (file.Write(data, size) == 0) return 0;
        // Hashed only when no length was announced, the case in which the tag is needed below.
        if (!reply.Has(u"Content-Length")) md5.Add(data, size);
        done += size;
        if (callback != nullptr) callback(context, nullptr, localFile, total, done);
        return 1;
      };
      const net::CBodyResult r = net::ReadReplyBody(socket, reply, sink, received, length);
      if (r != net::CBodyResult::Whole) {
        const unsigned code = static_cast<unsigned>(CNetworkSocket::GetNetworkError());
        socket.Close();
        return SetErrorInfo(code, u"Cannot receive file body");
      }
      // A body read to the close has no length to show that it came whole: its tag, when it is
      // a plain MD5 (every object put whole), must be that of what arrived.
      const std::string tag = length < 0 ? ETagDigest(GetHTTPHeader(u"ETag")) : std::string();
      unsigned char digest[16];
      // A tag that is no plain MD5 comes back empty and skips this test.
      if (!tag.empty() && (!md5.Finish(digest) || HexOf(digest, 16) != tag)) {
        socket.Close();
        return SetErrorInfo(0, u"The received file does not match its ETag");
      }
      if (file.Commit() == 0) {
        socket.Close();
        return SetErrorInfo(0, u"Cannot write the local file");
      }
    } else {
      bool tooLarge = false;
      const net::CBodySink sink = [&](const BYTE *data, unsigned size) -> int {
        // Tested before the append, so the body stays within the limit. The flag tells this stop
        // from a broken connection, which ReadReplyBody reports in the same way.
        if (body.size() + size > kMaxDocumentBytes) {
          tooLarge = true;
          return 0;
        }
        body.append(reinterpret_cast<const char *>(data), size);
        return 1;
      };
      const net::CBodyResult r = net::ReadReplyBody(socket, reply, sink, received, length);
      if (r != net::CBodyResult::Whole) {
        const unsigned code = static_cast<unsigned>(CNetworkSocket::GetNetworkError());
        socket.Close();
        return SetErrorInfo(tooLarge ? 0 : code, tooLarge ? u"The response is too large"
                                                          : u"Cannot receive response body");
      }
    }
  }
  socket.Close();

  // Only a document is parsed: an XML type, or a body that opens with a tag.
  const KString type = GetHTTPHeader(u"Content-Type");
  KString lowerType = type;
  lowerType.MakeLower();
  // A downloaded object is not parsed even when it is XML, because its bytes went to the file.
  const bool isDocument =
      keepBody && !body.empty() && (lowerType.Find(u"xml") >= 0 || body[0] == '<');
  bool parsed = true;
  if (isDocument) {
    CDynamicMemoryBlock block;
    parsed = block.Append(body.data(), static_cast<DWORD>(body.size())) != 0 &&
             m_Response.Document.Load(block) != 0;
  }
  // Logged before the reply is judged, so failed and unparsable replies appear too. The body of a
  // download is left out.
  WriteDebugLog(target, targetPort, head, reply.Lines, stringToSign,
                keepBody ? body : std::string(), parsed);
  if (!parsed) return SetErrorInfo(0, u"Cannot parse response.");
  if (reply.StatusValid != 0 && m_Response.Code == expected) {
    // An answer that came before the whole body went is no success of the upload.
    if (sendFailed) return SetErrorInfo(sendError, u"Cannot send file body");
    return 1;
  }

  // The service explains a refusal in an Error element. When both Code and Message are there they
  // are kept, and the HTTP status stays in m_Response.Code.
  CXMLReader::CItem *error = m_Response.Document.GetRootItem()->GetChild(u"Error");
  if (error != nullptr) {
    const KString code = GetChildText(error, u"Code");
    const KString message = GetChildText(error, u"Message");
    if (!code.IsEmpty() && !message.IsEmpty()) {
      m_Response.ServiceErrorCode = code;
      m_Response.ServiceErrorMessage = message;
      return 0;
    }
  }
  return SetErrorInfo(0, u"Unknown response error");
}

void CAmazonS3API::WriteDebugLog(const KString &connected, unsigned port, const KString &head,
                                 const KStringArray &lines, const char16_t *stringToSign,
                                 const std::string &body, bool parsed) {
  CDebugLog &log = DebugLog();
  if (!log.Enabled) return;
  // The lock has a name, so that processes writing to the same log take turns.
  static CLockSemaphore lock(u"BrunvikAmazonS3APILogLock", 1);
  CLockGuard<CLockSemaphore> guard(lock);
  std::string out = "\n------------------------------------\n";
  KString line;
  line.Format(u"SERVER - %s, Port - %u\n", connected, port);
  out += Ansi(line);
  // The signature is masked before the head is written.
  out += "HTTP: " + Ansi(MaskedHead(head)) + "\n";
  CResponseInfo &r = m_Response;
  for (int i = 0; i < lines.GetSize(); ++i) out += "HTTP > : " + Ansi(lines.GetAt(i)) + "\n";
  out += "QUERY: " + Ansi(KString(stringToSign)) + "\n";
  line.Format(u"CODE: %u, %s\n", r.Code, r.StatusText);
  out += Ansi(line);
  out += "XML_DATA: " + body + "\n";
  if (parsed) {
    DumpItem(*r.Document.GetRootItem(), 0, out);
  } else {
    out += "XML_ERROR: Cannot parse XML\n";
  }
  // Opened for append and written with one call, after the whole entry has been put together,
  // which keeps the entry in one piece. A log that cannot be opened is passed over, and the
  // request goes on.
  CFileHandle file = CFileAPI::open(log.Name,
                                    CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_APPEND |
                                        CFileAPI::OPEN_CREAT | CFileAPI::OPEN_NOINHERIT,
                                    CFileAPI::SHARE_DENYNO, 0);
  if (!file.IsOK()) return;
  CFileAPI::write(file, out.data(), static_cast<unsigned>(out.size()));
  CFileAPI::close(file);
}
