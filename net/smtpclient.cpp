// The SMTP client with its POP3 log-on.
#include "net/smtpclient.h"
#include "foundation/coding.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "foundation/encoders.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/socket.h"
#include "foundation/platform/thread.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "foundation/sysutil.h"

namespace pf = custrel::platform;

// Sends mail through an SMTP dialogue, or writes the same message text to a file for the system's
// mail transfer agent. OpenSMTPConnection connects, reads the greeting and lets Hello negotiate
// TLS and log on; SendMessageW then sends sender and recipients and has WriteMessage produce
// headers, body and attachments. The message text leaves through PutLine and PutRaw, which choose
// between the socket and the file in m_pCapture. m_LastReply keeps the latest SMTP reply line for
// the error texts and for the KString that SendSMTPCommand throws, while m_bTLS and m_Server
// decide whether password and mail may go out. The POP3 log-on runs on a socket of its own.
const char16_t *const CBaseSMTPClient::PLAIN_PASSWORD_SETTING = u"MailPlainPasswordServers";
const char16_t *const CBaseSMTPClient::TIMEOUT_SETTING = u"MailTimeout";
const char16_t *const CBaseSMTPClient::REQUIRE_TLS_SETTING = u"MailRequireTLS";

namespace {

// A multiple of 3, so a full line needs no '=' padding and the lines of one file join into a
// single Base64 stream.
constexpr unsigned kAttachmentLine = 45;          // bytes of one Base64 line (60 characters)
// A threshold, not a limit: a full read in SendFile adds 64 lines of 62 bytes with their CRLF,
// 3968 in all, so the 13th read passes it and 51584 bytes go out at once.
constexpr size_t kAttachmentSendBlock = 49152;    // Base64 text gathered before one send
constexpr uint32_t kDefaultTimeoutSeconds = 600;  // RFC 5321's longest wait (the end of DATA)
// The bytes of text in one RFC 2047 encoded word: 60 Base64 characters, so that the word with
// its "=?utf-8?B?" and "?=" stays within the 75 characters the RFC allows.
constexpr size_t kEncodedWordBytes = 45;

// Indexed by tm_wday, where 0 is Sunday, and below by tm_mon, where 0 is January. The names are
// fixed English because a mail date does not follow the locale.
const char16_t *const kWeekdays[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
const char16_t *const kMonths[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                   u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

std::string Ansi(const char16_t *text) {
  CImmutableANSIString bytes(text != nullptr ? text : u"");
  return std::string(bytes.GetData(), static_cast<size_t>(bytes.GetLength()));
}

// The three-digit code of a reply line, or 0 when the line is too short or does not begin with a
// number. An empty line from a failed read therefore gives 0, which matches none of the codes the
// callers expect.
int ReplyCode(const KString &line) {
  int code = 0;
  return line.GetLength() >= 3 &&
                 custrel::FixedDecimal(static_cast<const char16_t *>(line), 3, code)
             ? code
             : 0;
}

// A failed read arrives here as an empty line and so counts as a refusal.
bool StartsWithOK(const KString &line) { return line.Left(3) == u"+OK"; }

// Null and empty text count as ASCII, which lets the callers treat a missing subject or body as
// plain text.
bool IsAscii(const char16_t *text) {
  for (; text != nullptr && *text != 0; ++text)
    if (*text >= 0x80) return false;
  return true;
}

// The text in the ANSI code page where every character fits it, else in UTF-8; charset is the
// MIME name of what was chosen.
std::string MailTextBytes(const char16_t *text, const char *&charset) {
  if (text == nullptr || *text == 0 || IsAscii(text)) {
    charset = "us-ascii";
    return Ansi(text);
  }
  BOOL replaced = FALSE;
  // Only measures, with no output buffer. The conversion sets replaced when a character had to
  // become the default character, and the text then goes out as UTF-8 instead.
  const int size =
      pf::WideCharToMultiByte(pf::kAnsiCodePage, 0, text, -1, nullptr, 0, nullptr, &replaced);
  if (size > 0 && replaced == FALSE) {
    charset = pf::GetAnsiCodePage() == pf::kLatin1CodePage ? "iso-8859-1" : "windows-1252";
    return Ansi(text);
  }
  charset = "utf-8";
  CImmutableANSIString bytes(text, pf::kUtf8CodePage);
  return std::string(bytes.GetData(), static_cast<size_t>(bytes.GetLength()));
}

// A subject outside ASCII as RFC 2047 encoded words of its UTF-8 bytes, each word on a line of
// its own (folded), never cutting a character.
KString SubjectHeaderText(const char16_t *subject) {
  if (IsAscii(subject)) return KString(subject != nullptr ? subject : u"");
  CImmutableANSIString utf8(subject, pf::kUtf8CodePage);
  const std::string bytes(utf8.GetData(), static_cast<size_t>(utf8.GetLength()));
  KString out;
  for (size_t at = 0; at < bytes.size();) {
    // Takes up to 45 bytes, then steps back while the byte at end is a UTF-8 continuation byte
    // (10xxxxxx). With two-byte characters only, byte 45 is the second half of one, so the word
    // ends at 44. The test against at + 1 keeps at least one byte in each word, so the loop always
    // advances.
    size_t end = std::min(bytes.size(), at + kEncodedWordBytes);
    while (end < bytes.size() && end > at + 1 &&
           (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80)
      --end;
    KString encoded;
    CUUEncoder::Encode(CUUEncoder::BASE64, reinterpret_cast<const BYTE *>(bytes.data() + at),
                       static_cast<DWORD>(end - at), encoded);
    // The line break with a space folds the header. Readers drop the white space between two
    // adjacent encoded words, so the subject joins up again without a gap. A full word has 10 + 60
    // + 2 = 72 characters.
    if (!out.IsEmpty()) out += u"\r\n ";
    out += u"=?utf-8?B?";
    out += encoded;
    out += u"?=";
    at = end;
  }
  return out;
}

// The characters 5 to 4+n of a reply line equal word, without regard to case.
bool KeywordAt(const KString &line, const char16_t *word) {
  const int n = KString::SafeStrlen(word);
  // Must come before the comparison and the index below, which both rely on the line having 4 + n
  // characters.
  if (line.GetLength() < 4 + n) return false;
  if (CompareStringsNoCaseLen(static_cast<const char16_t *>(line) + 4, word,
                              static_cast<unsigned>(n)) != 0)
    return false;
  // The keyword has to end here: "250-AUTH LOGIN" and "250 AUTH=LOGIN" match AUTH, "250-AUTHX"
  // does not.
  return line.GetLength() == 4 + n || line[4 + n] == u' ' || line[4 + n] == u'=';
}

// The name as the inside of a quoted string: '"' and '\' behind a backslash.
KString Quoted(const KString &name) {
  KString out;
  for (int i = 0; i < name.GetLength(); ++i) {
    // The result is placed between quotes in the attachment's headers, where a bare quote would
    // end the name early: a"b becomes a\"b.
    if (name[i] == u'"' || name[i] == u'\\') out += u'\\';
    out += name[i];
  }
  return out;
}

// True only if the setting lists the server by its whole name. Entries are parted by ';', spaces
// around them and case do not matter, so " Mail ;post" covers both "mail" and "POST". Without a
// settings store or a server name the answer is no.
bool ServerMayGetPlainPassword(const KString &server) {
  if (pConfDB == nullptr || server.IsEmpty()) return false;
  KStringArray names;
  pConfDB->GetValue(CBaseSMTPClient::PLAIN_PASSWORD_SETTING).DivideOnParts(names, u';');
  for (int i = 0; i < names.GetSize(); ++i) {
    KString name = names[i];
    name.TrimLeft();
    name.TrimRight();
    if (!name.IsEmpty() && CompareStringsNoCase(name, server) == 0) return true;
  }
  return false;
}

// The dump file: its name and whether it existed, settled at the first call of the process.
struct DumpState {
  KString Name;
  bool Enabled = false;
};

DumpState &Dump() {
  static DumpState state;
  static std::once_flag once;
  std::call_once(once, [] {
    _stat64 st{};
    state.Name = GetProgramFolderFileName(u"smtplog.txt");
    // The file's presence is the switch: an empty smtplog.txt made before the first logged line
    // turns the dump on for this process, and one made later has no effect until a restart.
    state.Enabled = CFileAPI::stat(state.Name, &st) == 0;
  });
  return state;
}

}  // namespace

CBaseSMTPClient::CBaseSMTPClient() : m_bFreshConnection(1), m_bAuthAnnounced(0) {}

// The sockets, m_bTLS, m_NetworkError and m_pCapture are not taken over, so a copy has no
// connection of the source's and has to open its own.
CBaseSMTPClient::CBaseSMTPClient(const CBaseSMTPClient &other)
    : m_bFreshConnection(other.m_bFreshConnection),
      m_bAuthAnnounced(other.m_bAuthAnnounced),
      m_Boundary(other.m_Boundary),
      m_LastReply(other.m_LastReply),
      m_bStartTLSAnnounced(other.m_bStartTLSAnnounced),
      m_Server(other.m_Server),
      m_ErrorText(other.m_ErrorText) {}

// As with the copy constructor, the sockets stay out of it: this object keeps the connections it
// has.
CBaseSMTPClient &CBaseSMTPClient::operator=(const CBaseSMTPClient &other) {
  if (this == &other) return *this;
  m_bFreshConnection = other.m_bFreshConnection;
  m_bAuthAnnounced = other.m_bAuthAnnounced;
  m_Boundary = other.m_Boundary;
  m_LastReply = other.m_LastReply;
  m_bStartTLSAnnounced = other.m_bStartTLSAnnounced;
  m_Server = other.m_Server;
  m_ErrorText = other.m_ErrorText;
  return *this;
}

// Connections still open get a QUIT first, as both close methods send one when their socket is
// valid.
CBaseSMTPClient::~CBaseSMTPClient() {
  CloseSMTPConnection();
  ClosePOP3Connection();
}

// Returns 1 when the text can stand in one header or command line. A CR or LF would end that line
// and turn the rest into a line of its own, as in "Hi\r\nBcc: x". Null passes because it is
// written as empty text.
int CBaseSMTPClient::IsSafeHeaderValue(const char16_t *text) {
  if (text == nullptr) return 1;
  for (; *text != 0; ++text)
    if (*text == u'\r' || *text == u'\n') return 0;
  return 1;
}

KString CBaseSMTPClient::MakeDateLine() {
  const int64_t now = pf::WallSeconds();
  std::tm local{};
  KString line(u"Date: ");
  // If the local time cannot be had, the header goes out with its name alone.
  if (!pf::LocalTime64(now, local)) return line;
  const int64_t offset = pf::UtcOffsetAt(now);
  // The sign is split off first so that division and remainder work on a positive number: an
  // offset of -12600 seconds gives 210 minutes and prints as "-0330".
  const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  KString text;
  text.Format(u"%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", kWeekdays[local.tm_wday % 7],
              local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour,
              local.tm_min, local.tm_sec, offset < 0 ? u'-' : u'+', static_cast<int>(minutes / 60),
              static_cast<int>(minutes % 60));
  line += text;
  return line;
}

// ---- the protocol dump ----

void CBaseSMTPClient::Log(int sent, int ok, const char16_t *text) {
  DumpState &dump = Dump();
  if (!dump.Enabled) return;
  // Each entry opens, appends and closes the file while holding the lock, so entries of several
  // threads do not mix. An entry reads like "OK : > RSET", with '>' for sent and '<' for received.
  static CLockSemaphore lock(u"BaseSMTPClientDumpLock", 1);
  CLockGuard<CLockSemaphore> guard(lock);
  CFileHandle file = CFileAPI::open(dump.Name,
                                    CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_APPEND |
                                        CFileAPI::OPEN_CREAT | CFileAPI::OPEN_NOINHERIT,
                                    CFileAPI::SHARE_DENYNO, 0);
  if (!file.IsOK()) return;
  KString line;
  line.Format(u"%s: %c %s\n", ok != 0 ? u"OK " : u"ERR", sent != 0 ? u'>' : u'<',
              text != nullptr ? text : u"");
  const std::string bytes = Ansi(line);
  CFileAPI::write(file, bytes.data(), static_cast<unsigned>(bytes.size()));
  CFileAPI::close(file);
}

// ---- line level ----

KString CBaseSMTPClient::GetResponse(CNetworkSocket &socket) {
  // Turns a failed read into an empty line, as ReadReply does, but leaves m_NetworkError
  // untouched.
  KString line;
  if (socket.RecvLine(line) == 0) line.Empty();
  return line;
}

// Call it directly after the failed socket call, before another call can replace the error code.
void CBaseSMTPClient::NoteNetworkError() { m_NetworkError = CNetworkSocket::GetNetworkError(); }

KString CBaseSMTPClient::ReadReply(CNetworkSocket &socket) {
  KString line;
  // Clears the old error first, so that NoteNetworkError cannot pick up one left by an earlier
  // call.
  pf::SetSocketLastError(0);
  if (socket.RecvLine(line) == 0) {
    NoteNetworkError();
    line.Empty();
  }
  return line;
}

int CBaseSMTPClient::SendPlainLine(CNetworkSocket &socket, const char16_t *line) {
  pf::SetSocketLastError(0);
  const int sent = socket.SendLine(line);
  if (sent <= 0) NoteNetworkError();
  return sent;
}

// The SMTP replies are read through here, which keeps m_LastReply at the newest line; after a
// failed read it is empty and LastReplyText says so in words.
KString CBaseSMTPClient::GetSMTPResponse() {
  m_LastReply = ReadReply(m_SMTPSocket);
  Log(0, 1, m_LastReply);
  return m_LastReply;
}

// Reads a whole reply, whose lines carry '-' after the code except the last: for "250-a" and "250
// b" it reads two lines and returns 250. A line under four characters, as after a failed read,
// ends the loop with 0. Stopping earlier would leave lines behind to be taken as the answer to the
// next command.
int CBaseSMTPClient::CheckSMTPRespons() {
  for (;;) {
    const KString line = GetSMTPResponse();
    if (line.GetLength() < 4) return 0;
    if (line[3] != u'-') return ReplyCode(line);
  }
}

// The dump gets logged, not line. Hello passes an empty text for the encoded user name and
// password, so the dump shows that a line was sent but not its content.
int CBaseSMTPClient::SendLoggedLine(const KString &line, const char16_t *logged) {
  const int sent = SendPlainLine(m_SMTPSocket, line);
  Log(1, sent != -1 && sent != 0, logged);
  return sent;
}

// Sends one command and waits for its complete reply. Any code but the expected one throws the
// last reply line as a KString, empty if the connection failed, so callers must be ready to catch
// it. With -1 no reply is read.
void CBaseSMTPClient::SendSMTPCommand(const char16_t *format, const char16_t *argument,
                                      int expected) {
  SendSMTPLine(format, argument != nullptr ? argument : u"");
  if (expected != -1 && CheckSMTPRespons() != expected) throw KString(m_LastReply);
}

// Decides whether the dialogue may go on, and fills m_ErrorText when it may not. TLS, or a server
// named in the plain password setting, allows everything; otherwise an account forbids it, and
// without an account REQUIRE_TLS_SETTING decides.
int CBaseSMTPClient::MaySendWithoutTLS(int withAccount) {
  if (m_bTLS != 0 || ServerMayGetPlainPassword(m_Server)) return 1;
  // A server that offers no TLS, or whose offer was taken out of its reply on the way, learns
  // nothing of an account and gets no mail that the account's owner would have sent through TLS.
  if (withAccount != 0) {
    m_ErrorText.Format(
        u"The SMTP server %s offers no TLS: with an account configured nothing is sent over a "
        u"plain connection, neither the password nor the mail (the setting \"%s\" can allow "
        u"it for this server).",
        m_Server, PLAIN_PASSWORD_SETTING);
    return 0;
  }
  const KString required = pConfDB != nullptr ? pConfDB->GetValue(REQUIRE_TLS_SETTING) : KString();
  bool asked = false;
  // Looks only at the leading digits and asks whether one of them is not zero: "1" and "010"
  // demand TLS, while "", "0" and "no" do not. As no number is built, a long value cannot
  // overflow.
  for (int i = 0; i < required.GetLength() && required[i] >= u'0' && required[i] <= u'9'; ++i)
    asked = asked || required[i] != u'0';
  if (asked) {
    m_ErrorText.Format(
        u"The SMTP server %s offers no TLS, which the setting \"%s\" asks of every server: "
        u"the mail is not sent over a plain connection (the setting \"%s\" can allow it for "
        u"this server).",
        m_Server, REQUIRE_TLS_SETTING, PLAIN_PASSWORD_SETTING);
    return 0;
  }
  return 1;
}

// The same two conditions that MaySendWithoutTLS applies to an account; Hello asks them again
// right before AUTH LOGIN.
int CBaseSMTPClient::MayGetPassword() const {
  return m_bTLS != 0 || ServerMayGetPlainPassword(m_Server) ? 1 : 0;
}

// ---- connecting ----

int CBaseSMTPClient::ConnectSocket(CNetworkSocket &socket, const KString &host, unsigned int port) {
  // The marker asks for TLS from the first byte: "mail(ssl)" connects to "mail". It is cut off
  // because the plain name is needed both for connecting and for the handshake.
  const int ssl = host.Find(u"(ssl)");
  const KString name = ssl >= 0 ? host.Left(ssl) : host;
  pf::SetSocketLastError(0);
  if (socket.Connect(name, static_cast<int>(port)) == 0) {
    // Has to precede the message, which prints the system text for m_NetworkError.
    NoteNetworkError();
    m_ErrorText.Format(u"Cannot reach %s at port %u: %s", name, port,
                       GetSystemErrorText(static_cast<DWORD>(m_NetworkError)));
    return 0;
  }
  // A server that stops answering (or reading) ends the dialogue instead of holding it forever.
  socket.SetTimeouts(CNetworkSocket::GetTimeoutSettingMs(TIMEOUT_SETTING, kDefaultTimeoutSeconds));
  // A refused handshake is no failed network call: its reason is the TLS error text.
  if (ssl >= 0 && socket.SetSSLClientMode(name) == 0) {
    // No m_ErrorText is set on this path. The callers build it from GetSSLErrorText, which they
    // read after this Close.
    socket.Close();
    return 0;
  }
  return 1;
}

KString CBaseSMTPClient::LastReplyText() const {
  if (!m_LastReply.IsEmpty()) return m_LastReply;
  return KString(u"no answer (the connection was closed or timed out)");
}

// ---- greeting and log-on ----

int CBaseSMTPClient::SendHello(const char16_t *command) {
  // Sends the greeting and reads its reply line by line, because each line may announce an
  // extension. The flags are only set here, never cleared, so Hello resets them before it greets
  // again.
  KString name = GetNetworkComputerName(ComputerNameDnsFullyQualified);
  if (name.IsEmpty()) name = u"domain";
  KString line;
  line.Format(u"%s %s", command, name);
  line.Replace(u'@', u'.');
  SendLoggedLine(line, line);
  int code = 0;
  for (;;) {
    const KString reply = GetSMTPResponse();
    if (reply.GetLength() < 4) return 0;
    code = ReplyCode(reply);
    // A code other than 250 ends the reading at once and makes the result 0, on which Hello falls
    // back from EHLO to HELO.
    if (code != 250) break;
    if (KeywordAt(reply, u"AUTH")) m_bAuthAnnounced = 1;
    if (KeywordAt(reply, u"STARTTLS")) m_bStartTLSAnnounced = 1;
    if (reply[3] != u'-') break;
  }
  return code == 250 ? 1 : 0;
}

// Runs the steps in a fixed order: greeting, switch to TLS if offered, new greeting, permission to
// go on, log-on. On 0 m_ErrorText holds the reason and the caller closes the connection.
int CBaseSMTPClient::Hello(const char16_t *user, const char16_t *password) {
  if (SendHello(u"EHLO") == 0 && SendHello(u"HELO") == 0) {
    m_ErrorText.Format(u"The SMTP server does not accept the greeting: %s", LastReplyText());
    return 0;
  }
  // A server that offers TLS gets everything through it, the greeting again included; a failed
  // switch is never answered by going on in the clear.
  if (m_bStartTLSAnnounced != 0 && m_bTLS == 0) {
    SendLoggedLine(KString(u"STARTTLS"), u"STARTTLS");
    // The 220 has to be read before the handshake starts, since after that line the server speaks
    // TLS.
    if (CheckSMTPRespons() != 220) {
      m_ErrorText.Format(u"The SMTP server refused STARTTLS: %s", LastReplyText());
      return 0;
    }
    if (m_SMTPSocket.SetSSLClientMode(m_Server) == 0) {
      m_ErrorText.Format(u"TLS with the SMTP server %s failed: %s", m_Server,
                         m_SMTPSocket.GetSSLErrorText());
      return 0;
    }
    m_bTLS = 1;
    // What was announced before the switch no longer counts; the EHLO inside TLS tells anew which
    // extensions there are.
    m_bAuthAnnounced = 0;
    m_bStartTLSAnnounced = 0;
    if (SendHello(u"EHLO") == 0) {
      m_ErrorText.Format(u"The SMTP server does not accept the greeting: %s", LastReplyText());
      return 0;
    }
  }
  const KString name(user != nullptr ? user : u"");
  const KString secret(password != nullptr ? password : u"");
  // An account needs both name and password; with just one of them the mail is treated as sent
  // without an account.
  const int account = !name.IsEmpty() && !secret.IsEmpty() ? 1 : 0;
  // Stands before the AUTH test below, which returns success for a server that announces no AUTH.
  // In the other order, mail of an account could go out over a plain connection there.
  if (MaySendWithoutTLS(account) == 0) return 0;
  if (m_bAuthAnnounced == 0 || account == 0) return 1;
  if (MayGetPassword() == 0) {
    m_ErrorText.Format(
        u"The SMTP server %s offers no TLS: the password is not sent over a plain connection "
        u"(the setting \"%s\" can allow it for this server).",
        m_Server, PLAIN_PASSWORD_SETTING);
    return 0;
  }
  // The challenges' texts differ between servers ("Username:", "User Name", ...): any 334
  // reply asks for the next value, the user name first and then the password.
  SendLoggedLine(KString(u"AUTH LOGIN"), u"AUTH LOGIN");
  if (ReplyCode(GetSMTPResponse()) != 334) {
    m_ErrorText.Format(u"The SMTP server refused AUTH LOGIN: %s", LastReplyText());
    return 0;
  }
  const std::string userBytes = Ansi(name);
  KString encoded;
  CUUEncoder::Encode(CUUEncoder::BASE64, reinterpret_cast<const BYTE *>(userBytes.data()),
                     static_cast<DWORD>(userBytes.size()), encoded);
  SendLoggedLine(encoded, u"");
  if (ReplyCode(GetSMTPResponse()) != 334) {
    m_ErrorText.Format(u"The SMTP server refused the user name: %s", LastReplyText());
    return 0;
  }
  std::string secretBytes = Ansi(secret);
  // The buffer still holds the encoded user name.
  encoded.Empty();
  CUUEncoder::Encode(CUUEncoder::BASE64, reinterpret_cast<const BYTE *>(secretBytes.data()),
                     static_cast<DWORD>(secretBytes.size()), encoded);
  secretBytes.assign(secretBytes.size(), '\0');
  SendLoggedLine(encoded, u"");
  // 235 is the reply for a successful log-on.
  if (CheckSMTPRespons() != 235) {
    m_ErrorText.Format(u"The SMTP server refused the log-on: %s", LastReplyText());
    return 0;
  }
  return 1;
}

// Returns 1 with the dialogue ready for SendMessageW, or 0 with the reason in m_ErrorText. The
// state of an earlier connection is reset first, so one object can be opened repeatedly.
int CBaseSMTPClient::OpenSMTPConnection(const char16_t *server, unsigned int port,
                                        const char16_t *user, const char16_t *password) {
  m_ErrorText.Empty();
  m_NetworkError = 0;
  m_bAuthAnnounced = 0;
  m_bStartTLSAnnounced = 0;
  // Lets the first message go without an RSET, as there is no earlier envelope to clear.
  m_bFreshConnection = 1;
  KString host(server != nullptr ? server : u"");
  const int ssl = host.Find(u"(ssl)");
  m_bTLS = ssl >= 0 ? 1 : 0;
  m_Server = ssl >= 0 ? host.Left(ssl) : host;
  if (ConnectSocket(m_SMTPSocket, host, port) == 0) {
    // For an unreachable host ConnectSocket has already set the text; a failed handshake leaves it
    // empty and is described here.
    if (m_bTLS != 0 && !m_SMTPSocket.GetSSLErrorText().IsEmpty())
      m_ErrorText.Format(u"TLS with the SMTP server %s failed: %s", m_Server,
                         m_SMTPSocket.GetSSLErrorText());
    return 0;
  }
  if (CheckSMTPRespons() != 220) {
    m_ErrorText.Format(u"The SMTP server did not greet: %s", LastReplyText());
    return 0;
  }
  if (Hello(user, password) == 0) {
    CloseSMTPConnection();
    return 0;
  }
  return 1;
}

// Logs on with USER and PASS and, on success, leaves the connection open until
// ClosePOP3Connection. Each refused step has its own error code. The dialogue uses SendPlainLine
// and ReadReply, which do not write to the dump.
CBaseSMTPClient::CErrorCode CBaseSMTPClient::OpenPOP3Connection(const char16_t *server,
                                                                unsigned int port,
                                                                const char16_t *user,
                                                                const char16_t *password) {
  m_ErrorText.Empty();
  m_NetworkError = 0;
  // Both values go into a command line as they are, so a line break in one would start another
  // command.
  if (!IsSafeHeaderValue(user) || !IsSafeHeaderValue(password)) return HEADER_VALUE_REFUSED;
  KString host(server != nullptr ? server : u"");
  const int ssl = host.Find(u"(ssl)");
  const KString name = ssl >= 0 ? host.Left(ssl) : host;
  if (ConnectSocket(m_POP3Socket, host, port) == 0) {
    if (ssl >= 0 && !m_POP3Socket.GetSSLErrorText().IsEmpty())
      m_ErrorText.Format(u"TLS with the POP3 server %s failed: %s", name,
                         m_POP3Socket.GetSSLErrorText());
    return POP3_CONNECT_FAILED;
  }
  if (!StartsWithOK(ReadReply(m_POP3Socket))) return POP3_CONNECT_FAILED;
  // Without TLS the password goes only to a server the settings name; any other is asked to
  // switch to TLS first (STLS).
  if (ssl < 0 && !ServerMayGetPlainPassword(name)) {
    SendPlainLine(m_POP3Socket, u"STLS");
    if (!StartsWithOK(ReadReply(m_POP3Socket))) {
      m_ErrorText.Format(
          u"The POP3 server %s offers no TLS: the password is not sent over a plain connection "
          u"(the setting \"%s\" can allow it for this server).",
          name, PLAIN_PASSWORD_SETTING);
      return PLAIN_PASSWORD_REFUSED;
    }
    if (m_POP3Socket.SetSSLClientMode(name) == 0) {
      m_ErrorText.Format(u"TLS with the POP3 server %s failed: %s", name,
                         m_POP3Socket.GetSSLErrorText());
      return POP3_CONNECT_FAILED;
    }
  }
  KString line;
  line.Format(u"USER %s", user != nullptr ? user : u"");
  SendPlainLine(m_POP3Socket, line);
  if (!StartsWithOK(ReadReply(m_POP3Socket))) return POP3_USER_REFUSED;
  line.Format(u"PASS %s", password != nullptr ? password : u"");
  SendPlainLine(m_POP3Socket, line);
  line.Empty();
  if (!StartsWithOK(ReadReply(m_POP3Socket))) return POP3_PASSWORD_REFUSED;
  SendPlainLine(m_POP3Socket, u"STAT");
  // Reads the reply to complete the exchange; its content does not affect the result.
  ReadReply(m_POP3Socket);
  return SMTP_SUCCESS;
}

// QUIT is sent without waiting for its reply, and only if a socket is open, so a second call sends
// nothing.
void CBaseSMTPClient::CloseSMTPConnection() {
  if (m_SMTPSocket.GetSocket() != INVALID_SOCKET) SendSMTPLine(u"QUIT");
  m_SMTPSocket.Close();
}

void CBaseSMTPClient::ClosePOP3Connection() {
  // Goes straight to the socket rather than through SendPlainLine, so a failure here leaves the
  // m_NetworkError of an earlier call in place.
  if (m_POP3Socket.GetSocket() != INVALID_SOCKET) m_POP3Socket.SendLine(u"QUIT");
  m_POP3Socket.Close();
}

// ---- the message ----

int CBaseSMTPClient::PutLine(const KString &line, const char16_t *logged) {
  // Over SMTP the line is sent and logged. For a file it gets a CRLF, which PutRaw shortens to LF,
  // and nothing is logged.
  if (m_pCapture == nullptr) return SendLoggedLine(line, logged) > 0 ? 1 : 0;
  std::string bytes = Ansi(line);
  bytes += "\r\n";
  return PutRaw(bytes);
}

int CBaseSMTPClient::PutRaw(const std::string &bytes) {
  if (m_pCapture == nullptr) return m_SMTPSocket.SendAll(bytes.data(), bytes.size());
  // A file for the system's mail transfer agent has its lines ended by LF alone.
  std::string local;
  local.reserve(bytes.size());
  // Drops a CR only when an LF follows it in the same block: "a\r\nb\rc" becomes "a\nb\rc".
  // Callers must therefore not split a CRLF between two calls.
  for (size_t i = 0; i < bytes.size(); ++i)
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) local += bytes[i];
  // A short write counts as a failure too.
  return CFileAPI::write(*m_pCapture, local.data(), static_cast<unsigned>(local.size())) ==
                 static_cast<int>(local.size())
             ? 1
             : 0;
}

// Covers the values that WriteMessage and SendFile put into header lines. Of an attachment only
// the short file name is tested, as its folder is never written; the body may contain line breaks
// and is left out.
int CBaseSMTPClient::CheckMessageValues(const char16_t *subject, const char16_t *from,
                                        const KStringArray &recipients,
                                        const KStringArray &attachments, const char16_t *mailer) {
  bool safe = IsSafeHeaderValue(subject) && IsSafeHeaderValue(from) && IsSafeHeaderValue(mailer);
  for (int i = 0; safe && i < recipients.GetSize(); ++i) safe = IsSafeHeaderValue(recipients[i]);
  for (int i = 0; safe && i < attachments.GetSize(); ++i)
    safe = IsSafeHeaderValue(GetShortFileName(attachments[i]));
  return safe ? 1 : 0;
}

int CBaseSMTPClient::WriteMessage(const char16_t *subject, const char16_t *from,
                                  const KStringArray &recipients, const KStringArray &attachments,
                                  const char16_t *body, const char16_t *mailer) {
  const DWORD thread = pf::GetCurrentThreadId();
  // Thread id and milliseconds in decimal, then the id again in hex: thread 26 at 1000 ms gives
  // "----=_NextPart_2610001a". SendFile uses the same m_Boundary, so it must not change before the
  // closing line.
  m_Boundary.Format(u"----=_NextPart_%u%u%x", thread, static_cast<unsigned>(pf::MonotonicMs()),
                    thread);
  KString line;
  int ok = 1;
  // Gathers failures instead of stopping: one failed line leaves ok at 0, which is tested once
  // after the body.
  const auto put = [&](const KString &text) { ok &= PutLine(text, text); };
  put(line.Format(u"From: <%s>", from != nullptr ? from : u""));
  KString to;
  for (int i = 0; i < recipients.GetSize(); ++i) {
    // Closes one address and opens the next on a folded line, so "a" and "b" become "<a>," and,
    // after a tab, "<b>".
    if (i > 0) to += u">,\r\n\t<";
    to += recipients[i];
  }
  put(line.Format(u"To: <%s>", to));
  put(line.Format(u"Subject: %s", SubjectHeaderText(subject)));
  put(MakeDateLine());
  if (mailer != nullptr && *mailer != 0) put(line.Format(u"X-Mailer: %s", mailer));
  const char *charset = "us-ascii";
  const std::string text = MailTextBytes(body, charset);
  // A character set other than ASCII (of the text or of the subject's encoded words) is MIME.
  if (attachments.GetSize() == 0 && (!IsAscii(subject) || !IsAscii(body)))
    put(KString(u"MIME-Version: 1.0"));
  if (attachments.GetSize() > 0) {
    put(KString(u"MIME-Version: 1.0"));
    put(KString(u"Content-Type: multipart/mixed;"));
    put(line.Format(u"\tboundary=\"%s\"", m_Boundary));
    // The leading line break makes the empty line that ends the message's headers; the boundary
    // after it opens the text part.
    put(KString(u"\r\nThis is a multi-part message in MIME format.\r\n"));
    put(line.Format(u"--%s", m_Boundary));
  }
  // With attachments these two lines head the first part, without them they belong to the
  // message's own headers. The line break at the end of the second makes the empty line before the
  // body.
  put(line.Format(u"Content-Type: text/plain; charset=%S", charset));
  put(KString(u"Content-Transfer-Encoding: 8bit\r\n"));

  // The body as raw lines: over SMTP a line that begins with '.' gets one more, so that no body
  // line can end the DATA phase.
  std::string lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string piece =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Removes each CR, so bodies with CRLF or LF endings come out alike. It precedes the dot test,
    // which looks at the first character that is really sent: "a\n.b" becomes "a", "..b" and an
    // empty line.
    std::erase(piece, '\r');
    if (m_pCapture == nullptr && !piece.empty() && piece[0] == '.') lines += '.';
    lines += piece;
    lines += "\r\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  lines += "\r\n";
  ok &= PutRaw(lines);
  // Failed headers and body are also reported with this code, not only attachments.
  if (ok == 0) return ATTACHMENT_SEND_FAILED;

  for (int i = 0; i < attachments.GetSize(); ++i) {
    const int result = SendFile(attachments[i]);
    if (result != SMTP_SUCCESS) return result;
  }
  // The two hyphens after the boundary mark the end of the last part.
  if (attachments.GetSize() > 0 && PutLine(line.Format(u"--%s--", m_Boundary), line) == 0)
    return ATTACHMENT_SEND_FAILED;
  return SMTP_SUCCESS;
}

// Needs a connection opened by OpenSMTPConnection. Problems come back in two ways: an unexpected
// reply is thrown by SendSMTPCommand, while refused values and failed writing are returned as
// codes.
CBaseSMTPClient::CErrorCode CBaseSMTPClient::SendMessageW(
    const char16_t *subject, const char16_t *from, KStringArray &recipients,
    KStringArray &attachments, const char16_t *body, const char16_t *mailer) {
  // Everything that goes into a header line is checked before the first byte is sent.
  if (CheckMessageValues(subject, from, recipients, attachments, mailer) == 0)
    return HEADER_VALUE_REFUSED;
  if (m_bFreshConnection == 0) SendSMTPCommand(u"RSET", nullptr, 250);
  // Cleared before MAIL FROM, so that after a refused command, too, the next message begins with
  // RSET and a clean envelope.
  m_bFreshConnection = 0;
  SendSMTPCommand(u"MAIL FROM:<%s>", from, 250);
  for (int i = 0; i < recipients.GetSize(); ++i)
    SendSMTPCommand(u"RCPT TO:<%s>", recipients[i], 250);
  SendSMTPCommand(u"DATA", nullptr, 354);
  const int result = WriteMessage(subject, from, recipients, attachments, body, mailer);
  // The closing dot is left out here, so the server does not take a cut-off message as complete.
  if (result != SMTP_SUCCESS) return static_cast<CErrorCode>(result);
  // With the line end that follows, this sends the CRLF, dot, CRLF that ends DATA; the 250
  // confirms that the server has accepted the message.
  SendSMTPCommand(u"\r\n.", nullptr, 250);
  return SMTP_SUCCESS;
}

// Writes headers, body and attachments only, without SMTP commands or a closing dot, and needs no
// connection. An existing file is replaced.
CBaseSMTPClient::CErrorCode CBaseSMTPClient::WriteMessageFile(
    const char16_t *path, const char16_t *subject, const char16_t *from,
    const KStringArray &recipients, const KStringArray &attachments, const char16_t *body,
    const char16_t *mailer) {
  if (CheckMessageValues(subject, from, recipients, attachments, mailer) == 0)
    return HEADER_VALUE_REFUSED;
  CFileHandle file =
      CFileAPI::open(path,
                     CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_TRUNC |
                         CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                     CFileAPI::SHARE_DENYNO, 0);
  if (!file.IsOK()) return ATTACHMENT_SEND_FAILED;
  CBaseSMTPClient writer;
  // Points to a local variable, so the capture is valid only within this call. The writer opens no
  // socket, and its destructor thus sends no QUIT.
  writer.m_pCapture = &file;
  int result = writer.WriteMessage(subject, from, recipients, attachments, body, mailer);
  // A failed close turns success into an error, but an earlier error code is kept.
  if (CFileAPI::close(file) != 0 && result == SMTP_SUCCESS) result = ATTACHMENT_SEND_FAILED;
  return static_cast<CErrorCode>(result);
}

// Writes one attachment as a part of its own, reading and encoding it piece by piece, so the file
// is never held in memory as a whole. It goes through PutRaw and so stays out of the dump. No dots
// need doubling, as Base64 has none.
int CBaseSMTPClient::SendFile(const char16_t *path) {
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  if (!file.IsOK()) return ATTACHMENT_OPEN_FAILED;
  const KString name = Quoted(GetShortFileName(path));
  KString head;
  head.Format(
      u"--%s%sContent-Type: application/octet-stream; name=\"%s\"\r\n"
      u"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
      u"filename=\"%s\"\r\n\r\n",
      m_Boundary, CNetworkSocket::lineTerminator, name, name);
  if (PutRaw(Ansi(head)) == 0) return ATTACHMENT_SEND_FAILED;
  // The lines are gathered and sent in larger pieces; they stay 60 characters each.
  std::string out;
  CDynamicMemoryBlock encoded;
  // Holds 64 whole lines, 2880 bytes, so a full read leaves no partial line in the middle of the
  // file.
  BYTE block[kAttachmentLine * 64];
  for (;;) {
    const int n = CFileAPI::read(file, block, sizeof block);
    if (n < 0) return ATTACHMENT_SEND_FAILED;
    for (int at = 0; at < n; at += static_cast<int>(kAttachmentLine)) {
      // The last line may be shorter: 100 bytes are encoded as 45, 45 and 10.
      const DWORD length = static_cast<DWORD>(std::min<int>(kAttachmentLine, n - at));
      encoded.SetFilledSize(0);
      if (CUUEncoder::Encode(CUUEncoder::BASE64, block + at, length, encoded) == 0)
        return ATTACHMENT_SEND_FAILED;
      out.append(reinterpret_cast<const char *>(encoded.GetData()), encoded.GetSize());
      out += "\r\n";
    }
    // At the end of the file (n is 0) the rest goes out whatever its size. An empty file adds
    // nothing here and yields a part with headers only.
    if (out.size() >= kAttachmentSendBlock || (n == 0 && !out.empty())) {
      if (PutRaw(out) == 0) return ATTACHMENT_SEND_FAILED;
      out.clear();
    }
    if (n == 0) break;
  }
  if (PutRaw("\r\n\r\n") == 0) return ATTACHMENT_SEND_FAILED;
  return SMTP_SUCCESS;
}
