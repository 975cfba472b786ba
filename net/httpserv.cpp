/*
 * Reads an HTTP request from a socket into a CHTTPRecvData and sends back headers, redirects,
 * files or filled templates. RecvHTTPHeader has to run first: it resets the data, gathers the
 * header lines, splits the request line and, for POST, fetches the body. ParseHTTPCommand then
 * turns the query or form text into variables, held in parallel arrays with a flag for those that
 * came from the peer. That flag later decides which values FillTemplate escapes. The body
 * receivers go by m_ContentLength, where a negative value means that the body lasts until the
 * connection closes.
 */
#include "net/httpserv.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/encoders.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/strconv.h"

namespace pf = custrel::platform;

KString CHTTPServ::ServerTitle(u"HTTPServ");
// In bytes: 64 << 20 is 67108864. The cap holds for POST bodies, for bodies kept in memory or in a
// file, and for data read until close.
uint64_t CHTTPServ::MaxBodySize = 64ull << 20;

namespace {

constexpr int kMaxHeaderLines = 200;
constexpr int kMaxHeaderChars = 64 * 1024;
constexpr unsigned int kFileRead = 16000;

// The leading decimal number of a text (blanks first); -1 when there is none.
int64_t LeadingNumber(const char16_t *text) {
  if (text == nullptr) return -1;
  while (*text == u' ' || *text == u'\t') ++text;
  if (*text < u'0' || *text > u'9') return -1;
  int64_t n = 0;
  for (; *text >= u'0' && *text <= u'9'; ++text) {
    // The limit leaves room for one more digit: at 922337203685477579 the next step gives at most
    // 9223372036854775799, still within int64_t. A larger number counts as none and gives -1. Text
    // behind the digits is ignored, so "12abc" gives 12.
    if (n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (*text - u'0');
  }
  return n;
}

KString DecodeURL(const KString &text) {
  // The buffer is zero-filled, and the result ends at the first zero unit after decoding.
  std::u16string out(size_t(text.GetLength()) * 2 + 2, u'\0');
  CURLEncoder::DecodeVariable(static_cast<const char16_t *>(text), out.data());
  return KString(out.c_str());
}

// Takes the first match without regard to case, so of several variables with one name the earliest
// is found.
int FindVar(const KStringArray &names, const char16_t *name) {
  for (int i = 0; i < names.GetSize(); ++i)
    if (CompareStringsNoCase(names.GetData()[i], name) == 0) return i;
  return -1;
}

}  // namespace

// ---- CHTTPRecvData ----

CHTTPRecvData::CHTTPRecvData() : m_Body(0, 16384), m_ContentLength(0) {}

CHTTPRecvData::~CHTTPRecvData() = default;

// The method, URL, query and protocol keep their old values here; ParseCommandLineFromHeaders
// replaces them.
void CHTTPRecvData::Init() {
  m_Body.Reset();
  m_ContentLength = 0;
  m_VarNames.RemoveAll();
  m_VarValues.RemoveAll();
  m_VarReceived.clear();
  m_HeaderLines.RemoveAll();
}

// Splits "GET /a?x=1 HTTP/1.0" into method GET, query x=1, URL /a and protocol HTTP/1.0. The
// request line is then removed, so that GetHeadValue searches header fields alone. A line without
// a blank gives 0; an empty list gives 1 and sets nothing.
int CHTTPRecvData::ParseCommandLineFromHeaders() {
  if (m_HeaderLines.GetSize() == 0) return 1;
  const KString first = m_HeaderLines.GetAt(0);
  const int blank = first.Find(u' ');
  if (blank < 0) return 0;
  m_Method = first.Left(blank);
  KString target = first.Mid(blank + 1);
  int last = target.ReverseFind(u' ');
  // The protocol is what follows the last blank. "GET /a" has no second blank, so the protocol is
  // emptied and the target stays whole.
  if (last >= 0) {
    m_Protocol = target.Mid(last + 1);
    target = target.Left(last);
    last = target.ReverseFind(u' ');
    // One more word is cut off if a blank remains: "/a b" becomes "/a", and "/a " loses its
    // trailing blank.
    if (last >= 0) target = target.Left(last);
  } else {
    m_Protocol.Empty();
  }
  m_Query.Empty();
  const int question = target.Find(u'?');
  // The query is cut off before DecodeURL runs, so that decoding cannot make a '?' or '&' that
  // would split it wrongly. For other methods the '?' stays in m_URL, where ParseHTTPCommand looks
  // for it.
  if (question >= 0 && m_Method == u"GET") {
    m_Query = target.Mid(question + 1);
    target = target.Left(question);
  }
  if (target == u"/") target = u"/index.htm";
  m_URL = DecodeURL(target);
  m_HeaderLines.RemoveAt(0);
  return 1;
}

// Picks one source of variables: the query for GET, otherwise a query in the URL, and the body
// only when the URL has none and parseBody is not zero. A body next to a URL query is therefore
// not parsed.
int CHTTPRecvData::ParseHTTPCommand(int parseBody) {
  if (m_Method == u"GET") return ParseFormInput(m_Query);
  const int question = m_URL.Find(u'?');
  if (question >= 0) {
    const KString query = m_URL.Mid(question + 1);
    m_URL = m_URL.Left(question);
    return ParseFormInput(query);
  }
  if (parseBody != 0 && m_Body.GetSize() > 0) {
    // The copy gives the bytes the ending zero that c_str() promises; the block itself holds just
    // the bytes received.
    const std::string bytes(reinterpret_cast<const char *>(m_Body.GetData()), m_Body.GetSize());
    return ParseFormInput(KString::GetStringFromANSI(bytes.c_str(), 0));
  }
  return 1;
}

// Text from the first carriage return on is dropped. "a=1&b&c=x=y" gives $(a) = "1" and $(c) =
// "x=y": a part without '=' is skipped, and the first '=' divides. Values are decoded after the
// split, names are not. A repeated name adds another entry.
int CHTTPRecvData::ParseFormInput(const char16_t *text) {
  KString input(text != nullptr ? text : u"");
  const int cr = input.Find(u'\r');
  if (cr >= 0) input = input.Left(cr);
  int start = 0;
  while (start <= input.GetLength()) {
    int end = input.Find(u'&', start);
    if (end < 0) end = input.GetLength();
    const KString part = input.Mid(start, end - start);
    const int equals = part.Find(u'=');
    if (equals >= 0) {
      KString name(u"$(");
      name += part.Left(equals);
      name += u")";
      AddReceivedVar(name, DecodeURL(part.Mid(equals + 1)));
    }
    start = end + 1;
  }
  return 1;
}

// The prefix must contain all that stands before the value: "Host: " on the line "Host: a" gives
// "a". The result points into m_HeaderLines, so it must not be used after Init or another change
// of the lines.
const char16_t *CHTTPRecvData::GetHeadValue(const char16_t *prefix) const {
  if (prefix == nullptr) return nullptr;
  const unsigned n = static_cast<unsigned>(KString::SafeStrlen(prefix));
  for (int i = 0; i < m_HeaderLines.GetSize(); ++i) {
    const KString &line = m_HeaderLines.GetData()[i];
    if (static_cast<unsigned>(line.GetLength()) >= n &&
        CompareStringsNoCaseLen(line, prefix, n) == 0)
      return static_cast<const char16_t *>(line) + n;
  }
  return nullptr;
}

// A null result means that there is no such variable, which GetVariable cannot tell from an empty
// value. The pointer goes into m_VarValues and must not outlive a change there.
const char16_t *CHTTPRecvData::GetVarInfo(const char16_t *name) const {
  const int i = FindVar(m_VarNames, name);
  return i < 0 ? nullptr : static_cast<const char16_t *>(m_VarValues.GetData()[i]);
}

KString CHTTPRecvData::GetVariable(const char16_t *name) const {
  const char16_t *value = GetVarInfo(name);
  return value != nullptr ? KString(value) : KString();
}

// Names, values and received flags share one index, so all three must grow together. The index
// returned is the one AddReceivedVar uses to set the flag. An existing name is not replaced.
int CHTTPRecvData::AddVar(const char16_t *name, const char16_t *value) {
  m_VarValues.Add(value != nullptr ? value : u"");
  m_VarReceived.push_back(0);
  return m_VarNames.Add(name != nullptr ? name : u"");
}

int CHTTPRecvData::AddReceivedVar(const char16_t *name, const char16_t *value) {
  const int i = AddVar(name, value);
  m_VarReceived[size_t(i)] = 1;
  return i;
}

// Clears the received flag, so FillTemplate will insert the value unescaped. Text from a peer
// belongs in AddReceivedVar instead.
int CHTTPRecvData::SetVar(const char16_t *name, const char16_t *value) {
  const int i = m_VarNames.Find(name != nullptr ? name : u"");
  if (i < 0) return AddVar(name, value);
  m_VarValues.SetAt(i, value != nullptr ? value : u"");
  m_VarReceived[size_t(i)] = 0;
  return i;
}

int CHTTPRecvData::IsReceivedVar(int index) const {
  return index >= 0 && size_t(index) < m_VarReceived.size() && m_VarReceived[size_t(index)] != 0;
}

// ---- CHTTPServ ----

CHTTPServ::CHTTPServ(unsigned int handle, int ownsSocket) : m_bOwnsSocket(ownsSocket) {
  if (handle != 0xFFFFFFFFu) m_Socket.Attach(static_cast<SOCKET>(handle));
}

// Detaching empties the member socket first; otherwise its own destructor would close a handle
// that belongs to the caller.
CHTTPServ::~CHTTPServ() {
  if (m_bOwnsSocket == 0) m_Socket.Detach();
}

// Returns the header's size in characters, or -1 on failure. A request of "GET / HTTP/1.0" and the
// empty line counts 14 + 2 + 0 + 2 = 18. For methods other than GET and POST the body is left
// unread, and the length stays -1 if no header gave one.
int CHTTPServ::RecvHTTPHeader(CHTTPRecvData &data) {
  data.Init();
  data.m_ContentLength = -1;
  int chars = 0;
  for (;;) {
    KString line;
    if (m_Socket.RecvLine(line) == 0) return -1;
    data.m_HeaderLines.Add(line);
    // The 2 stands for the line ending, which RecvLine strips. It also makes empty lines count.
    chars += line.GetLength() + 2;
    // A header without end is a hostile or broken peer, not a request.
    if (chars > kMaxHeaderChars || data.m_HeaderLines.GetSize() > kMaxHeaderLines) return -1;
    // RecvLine also gives an empty line when the peer closes without sending more, so the loop
    // ends then too.
    if (line.IsEmpty()) break;
    if (line.GetLength() >= 16 && std::memcmp(static_cast<const char16_t *>(line),
                                              u"Content-Length: ", 16 * sizeof(char16_t)) == 0)
      data.m_ContentLength = LeadingNumber(static_cast<const char16_t *>(line) + 16);
  }
  if (data.ParseCommandLineFromHeaders() == 0) {
    data.m_ContentLength = 0;
    return -1;
  }
  if (data.m_Method == u"GET") {
    data.m_ContentLength = 0;
  } else if (data.m_Method == u"POST") {
    if (data.m_ContentLength < 0) data.m_ContentLength = 0;
    if (uint64_t(data.m_ContentLength) > MaxBodySize) return -1;
    // RecvData reports success even if the peer closes early; comparing the size is what catches a
    // short body.
    if (data.m_ContentLength > 0 &&
        (m_Socket.RecvData(data.m_Body, static_cast<unsigned int>(data.m_ContentLength)) == 0 ||
         data.m_Body.GetSize() != uint64_t(data.m_ContentLength)))
      return -1;
  }
  return chars;
}

// Succeeds only when the peer closes. The sum is made in 64 bits, so it cannot wrap, and it is
// tested before the append, so the block does not grow past the cap.
int CHTTPServ::RecvToClose(CDynamicMemoryBlock &block) {
  unsigned char buffer[16384];
  for (;;) {
    const int n = m_Socket.Recv(buffer, sizeof buffer);
    if (n == 0) return 1;
    if (n < 0 || uint64_t(block.GetSize()) + uint64_t(n) > MaxBodySize) return 0;
    if (block.Append(buffer, static_cast<DWORD>(n)) == 0) return 0;
  }
}

int CHTTPServ::RecvHTTPBodyInMemory(CHTTPRecvData &data) {
  int ok = 1;
  if (data.m_ContentLength < 0) {
    // No length: the body ends with the connection.
    ok = RecvToClose(data.m_Body);
  } else if (data.m_ContentLength > 0) {
    // A request's body may have come with its header already.
    const uint64_t want = uint64_t(data.m_ContentLength);
    // After a POST, RecvHTTPHeader has already filled the body, so have equals want and nothing is
    // read. With 40 of 100 bytes present, the remaining 60 are read.
    const uint64_t have = data.m_Body.GetSize();
    if (want > MaxBodySize) {
      ok = 0;
    } else if (have < want) {
      ok = m_Socket.RecvData(data.m_Body, static_cast<unsigned int>(want - have)) != 0 &&
           data.m_Body.GetSize() == want;
    }
  }
  if (!ok) {
    data.m_Body.Reset();
    return 0;
  }
  // A zero 16-bit unit behind the bytes, so that the body reads as a terminated string.
  const DWORD size = data.m_Body.GetSize();
  const BYTE zeros[2] = {0, 0};
  if (data.m_Body.Append(zeros, 2) == 0) {
    data.m_Body.Reset();
    return 0;
  }
  // Append counted the two zeros as content. Setting the size back keeps GetSize at the true body
  // length while the zeros stay behind it.
  data.m_Body.SetFilledSize(size);
  return 1;
}

// Returns the path of a temporary file with the body, or an empty string on any failure. A file
// that was stored completely is not removed here.
KString CHTTPServ::RecvHTTPBodyInFile(CHTTPRecvData &data, const char16_t * /*unused*/) {
  // A body on disk is capped as one in memory: a peer cannot fill the temporary folder.
  if (data.m_ContentLength >= 0 && uint64_t(data.m_ContentLength) > MaxBodySize) return KString();
  const KString path = GenerateTempFileName();
  if (path.IsEmpty()) return KString();
  CAutoCloseFileHandle file(CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) {
    CFileAPI::remove_file(path);
    return KString();
  }
  const bool toClose = data.m_ContentLength < 0;
  uint64_t left = toClose ? 0 : uint64_t(data.m_ContentLength);
  unsigned char buffer[kFileRead];
  bool ok = true;
  uint64_t stored = 0;
  while (toClose || left > 0) {
    const int want = static_cast<int>(toClose ? kFileRead : std::min<uint64_t>(left, kFileRead));
    const int n = m_Socket.Recv(buffer, want);
    // A close is the regular end only when no length was given. With a known length it falls
    // through to the n <= 0 test and fails as a cut-off body.
    if (n == 0 && toClose) break;
    // Without a length nothing could be checked beforehand, so the running total enforces the cap.
    stored += n > 0 ? uint64_t(n) : 0;
    if (n <= 0 || stored > MaxBodySize ||
        CFileAPI::write(file, buffer, static_cast<unsigned int>(n)) != n) {
      ok = false;
      break;
    }
    if (!toClose) left -= uint64_t(n);
  }
  // Closed before the path is removed or handed out, so that this handle no longer limits sharing
  // of the file.
  file.close();
  if (!ok) {
    CFileAPI::remove_file(path);
    return KString();
  }
  return path;
}

// Takes seconds since 1 January 1970 UTC; 0 gives "Thu, 1 Jan 1970 00:00:00 GMT".
KString CHTTPServ::GetGMTDateString(int64_t time) {
  static const char16_t *const kDays[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
  static const char16_t *const kMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                            u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  int64_t days = time / 86400;
  int64_t seconds = time % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 becomes day -1 and
  // second 86399, which is 23:59:59 on 31 December 1969.
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  // 11 is Thursday's index 4 plus 7, which keeps the sum positive for negative days: day -1 gives
  // 10 % 7 = 3, Wednesday.
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1 January 1970 was a Thursday
  // The civil date of a day number (Howard Hinnant's published algorithm).
  const int64_t z = days + 719468;
  // Years are counted from March here, so that a leap day comes last. Day 0 gives z = 719468, era
  // 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January 1970.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February still belong to the March-based year before: 369 + 1600 + 1 = 1970.
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  KString text;
  text.Format(u"%s, %d %s %04d %02d:%02d:%02d GMT", kDays[weekday], day, kMonths[month - 1], year,
              static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
              static_cast<int>(seconds % 60));
  return text;
}

int CHTTPServ::SendHeader(int code, uint64_t length, const char16_t *contentType) {
  if (CNetworkSocket::InitNetwork(nullptr) == 0) return 0;
  const KString &t = CNetworkSocket::lineTerminator;
  KString head;
  head.Format(
      u"HTTP/1.0 %d OK%sServer: %s%sMime-Version: 1.0%sContent-Type: %s%sWWW-Authenticate: Basic "
      u"realm=\"%s account\"",
      code, t, ServerTitle, t, t, contentType != nullptr ? contentType : u"", t, ServerTitle);
  if (m_Socket.SendLine(head) <= 0) return 0;
  // Expires equals Date, so a cache has to treat the answer as stale at once.
  const KString date = GetGMTDateString(pf::WallSeconds());
  m_Socket.SendWithFormat(1, u"Date: %s", date);
  m_Socket.SendWithFormat(1, u"Expires: %s", date);
  KString tail;
  // The second terminator makes the empty line that ends the header; nothing may be added to the
  // header after it.
  tail.Format(u"Content-Length: %I64u%s%s", length, t, t);
  return m_Socket.SendString(tail) > 0 ? 1 : 0;
}

// The target goes raw into the Location line but escaped into the page. No Content-Length is sent,
// so the page ends when the connection closes, which is left to the caller.
int CHTTPServ::SendRedirectRequest(const char16_t *url) {
  if (url == nullptr) return 0;
  const KString target(url);
  // A line break in the target would let it add header lines of its own.
  for (int i = 0; i < target.GetLength(); ++i)
    if (target[i] < u' ') return 0;
  const KString &t = CNetworkSocket::lineTerminator;
  KString head;
  head.Format(
      u"HTTP/1.1 302 Found%sDate: %s%sServer: %s%sLocation: %s%sConnection: close%sContent-Type: "
      u"text/html%s%s",
      t, GetGMTDateString(pf::WallSeconds()), t, ServerTitle, t, target, t, t, t, t);
  KString page;
  page.Format(
      u"<HTML><HEAD><TITLE>302 Found</TITLE></HEAD><BODY><H1>Found</H1>The document has moved <A "
      u"HREF=\"%s\">here</A>.<P></BODY></HTML>",
      EscapeHTML(target));
  return m_Socket.SendString(head) > 0 && m_Socket.SendString(page) > 0 ? 1 : 0;
}

int CHTTPServ::SendFileBody(const char16_t *path) {
  KString type = GetContentTypeByExt(path);
  if (type.IsEmpty()) type = u"application/octet-stream";
  CAutoCloseFileHandle file(path != nullptr ? CFileAPI::open_rb(path) : CFileHandle());
  if (file.IsFailed()) {
    SendHeader(404, 0, type);
    return 0;
  }
  const int64_t size = CFileAPI::length(file);
  if (size < 0 || SendHeader(200, uint64_t(size), type) == 0) return 0;
  // On the heap: connection threads have modest stacks, and TLS sends need room of their own.
  std::vector<unsigned char> buffer(256 * 1024);
  for (;;) {
    const int n = CFileAPI::read(file, buffer.data(), static_cast<unsigned>(buffer.size()));
    // The 200 header is already out, so a read error can be reported only to the caller, not to
    // the peer.
    if (n < 0) return 0;
    if (n == 0) return 1;
    if (m_Socket.SendAll(buffer.data(), uint64_t(n)) == 0) return 0;
  }
}

// Works on the source one unit at a time, so the '&' of an inserted entity is not escaped again:
// "a<b&c" gives "a&lt;b&amp;c". Quotes are replaced too, for values inside attributes.
KString CHTTPServ::EscapeHTML(const char16_t *text) {
  KString out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) {
    switch (*text) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&#39;"; break;
      default: out += *text;
    }
  }
  return out;
}

// Received variables go in a list of their own, escaped if html is set; the program's own values
// are passed unchanged and may contain markup.
int CHTTPServ::FillTemplate(CDynamicMemoryBlock &block, const char16_t *templateFile,
                            const CHTTPRecvData &data, bool html) {
  KStringArray names, values, textNames, textValues;
  for (int i = 0; i < data.m_VarNames.GetSize(); ++i) {
    if (data.IsReceivedVar(i)) {
      textNames.Add(data.m_VarNames.GetData()[i]);
      textValues.Add(html ? EscapeHTML(data.m_VarValues.GetData()[i]) : data.m_VarValues.GetAt(i));
    } else {
      names.Add(data.m_VarNames.GetData()[i]);
      values.Add(data.m_VarValues.GetData()[i]);
    }
  }
  return block.AppendFileWithVariables(templateFile, names, values, textNames, textValues);
}

int CHTTPServ::AllocFileForSend(CDynamicMemoryBlock &block, const char16_t *templateFile,
                                CHTTPRecvData &data) {
  return FillTemplate(block, templateFile, data, true);
}

// Looks the extension up in mime.typ, whose lines hold a type and then its extensions, such as
// "text/html htm html". A name without a dot is taken as the extension itself. No file or no match
// gives an empty string.
KString CHTTPServ::GetContentTypeByExt(const char16_t *name) {
  if (name == nullptr) return KString();
  const KString text(name);
  const int dot = text.ReverseFind(u'.');
  const KString extension = dot >= 0 ? text.Mid(dot + 1) : text;
  CAutoCloseFileHandle file(CFileAPI::open_rb(GetProgramFolderFileName(u"mime.typ")));
  if (file.IsFailed()) return KString();
  char buffer[2001];
  while (CFileAPI::get_string(file, buffer, sizeof buffer) > 0) {
    if (buffer[0] == '#') continue;
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    KString type;
    size_t start = 0;
    for (int word = 0; start <= line.size(); ++word) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      const KString piece = KString::GetStringFromANSI(line.substr(start, end - start).c_str(), 0);
      // Empty pieces come from double blanks; without the test they would match a name that ends
      // in a dot.
      if (word == 0) {
        type = piece;
      } else if (!piece.IsEmpty() && CompareStringsNoCase(piece, extension) == 0) {
        return type;
      }
      start = end + 1;
    }
  }
  return KString();
}

// Joins root and url as text: "/srv/www/" and "/a//./b.htm" give "/srv/www/a/b.htm". The url must
// already be decoded, as the checks see only the characters given. On failure path is empty.
int CHTTPServ::ResolveURLPath(const char16_t *root, const char16_t *url, KString &path) {
  path.Empty();
  if (root == nullptr || url == nullptr || *root == 0) return 0;
  KString base(root);
  while (base.GetLength() > 1 &&
         (base[base.GetLength() - 1] == u'/' || base[base.GetLength() - 1] == u'\\'))
    base = base.Left(base.GetLength() - 1);
  KString result = base;
  int parts = 0;
  const KString target(url);
  int start = 0;
  while (start <= target.GetLength()) {
    // Both slashes separate parts, so "..\" is caught as well. A ".." is refused outright rather
    // than resolved, even where it would stay below the root.
    int end = start;
    while (end < target.GetLength() && target[end] != u'/' && target[end] != u'\\') ++end;
    const KString part = target.Mid(start, end - start);
    start = end + 1;
    if (part.IsEmpty() || part == u".") continue;
    if (part == u"..") return 0;
    for (int i = 0; i < part.GetLength(); ++i)
      if (part[i] < u' ' || part[i] == u':') return 0;
    result += u"/";
    result += part;
    ++parts;
  }
  // A url such as "/" names no file below the root.
  if (parts == 0) return 0;
  path = result;
  return 1;
}
