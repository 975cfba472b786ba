// The FTP client's control connection: replies, commands, the watchdog, TLS, the log-on through
// the proxy kinds, the folder and file commands and the protocol dump.
#include "net/ftpclient.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "archive/crypto/builtinproviders.h"
#include "foundation/coding.h"
#include "foundation/encoders.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/waitable.h"
#include "foundation/strconv.h"
#include "foundation/threadmanager.h"
#include "net/ftpclient_internal.h"

namespace pf = custrel::platform;
namespace ftp = custrel::net::ftp;

// Speaks the FTP dialogue: a command leaves through WriteStr, its reply comes back through
// ReadStr, and FTPcommand joins the two, counting only a reply of class 2 as success. m_LastReply
// and m_ReplyClass describe just the newest reply, so a caller must read them before it sends
// again. A watch thread shares the control socket and shuts it down when the deadline passes;
// CheckCtrlSock then turns that into the timeout reply and closes the channel. LogOnToServer opens
// the channel, with TLS where the host text asks for it, and walks a table of steps chosen by the
// proxy type.
const char16_t *const CFTPclient::TIMEOUT_REPLY =
    u"421 Service unavailable: timeout reached, closing connection";

namespace {

constexpr int kControlTimeoutSeconds = 120;
// The deadline that means "not watching". The watch loop tests for it by name, so it never counts
// as a time that could be reached.
constexpr int64_t kParked = std::numeric_limits<int64_t>::max();
// How often an armed watchdog looks at the clock (a parked one sleeps until it is armed).
constexpr auto kWatchSlice = std::chrono::milliseconds(20);
// A server that greets within this time speaks plain FTP first (explicit TLS); one that stays
// silent waits for the handshake (implicit TLS).
constexpr uint64_t kGreetingWaitMs = 15000;
constexpr uint32_t kGreetingSliceMs = 100;
// A reply line, the lines of one reply and the message list are bounded: a hostile server
// cannot make the client hold what it sends without end.
constexpr size_t kMaxLineBytes = 8192;
constexpr int kMaxReplyLines = 1000;
constexpr int kMaxMessages = 1000;
constexpr int kMessagesDropped = 100;
const char16_t *const kSpecialUser = u"ftpxfer_acct_7";

// ---- the log-on steps ----

// The commands of the log-on steps; codes 0 to 11.
enum StepCommand {
  kUser,
  kPass,
  kAcct,
  kProxyUser,
  kProxyPass,
  kSite,
  kUserAtHost,
  kOpen,
  kProxyUserAtHost,
  kUserAtHostProxyUser,
  kUserAtProxyUserAtHost,
  kPassAtProxyPass,
};

constexpr int kDone = 100;
constexpr int kFail = 101;

// One command of a log-on and where its reply leads. In row 0 the reply 331 to USER is class 3 and
// leads to step 2, PASS; 230 to PASS is class 2 and gives kDone. Steps only lead forward within a
// row, so the log-on loop must end.
struct Step {
  int command;
  int onClass2;  // the next step (numbered from 1), kDone or kFail
  int onClass3;
};

// One row per proxy type.
const std::vector<Step> kSteps[9] = {
    {{kUser, kDone, 2}, {kPass, kDone, 3}, {kAcct, kDone, kFail}},
    {{kProxyUser, 3, 2},
     {kProxyPass, 3, kFail},
     {kSite, kFail, 4},
     {kUser, kDone, 5},
     {kPass, kDone, 6},
     {kAcct, kDone, kFail}},
    {{kProxyUser, 3, 2},
     {kProxyPass, 3, kFail},
     {kUserAtHost, kDone, 4},
     {kPass, kDone, 5},
     {kAcct, kDone, kFail}},
    {{kOpen, 2, 2}, {kUser, kDone, 3}, {kPass, kDone, 4}, {kAcct, kDone, kFail}},
    {{kProxyUser, 3, 2},
     {kProxyPass, 3, kFail},
     {kUser, kDone, 4},
     {kPass, kDone, 5},
     {kAcct, kDone, kFail}},
    {{kUserAtHost, kDone, 2}, {kPass, kDone, 3}, {kAcct, kDone, kFail}},
    {{kProxyUserAtHost, 3, 2},
     {kProxyPass, 3, kFail},
     {kUser, kDone, 4},
     {kPass, kDone, 5},
     {kAcct, kDone, kFail}},
    {{kUserAtHostProxyUser, kFail, 2}, {kPass, kDone, 3}, {kAcct, kDone, kFail}},
    {{kUserAtProxyUserAtHost, kDone, 2}, {kPassAtProxyPass, kDone, 3}, {kAcct, kDone, kFail}},
};

// The values the steps put into their commands. The host is the server to reach, not the proxy,
// and LogOnToServer may replace user and password before the first step.
struct LogonTexts {
  KString user, password, account, proxyUser, proxyPassword, host;
};

// Pure formatting. With user "ann", proxy user "px" and host "h", kUserAtProxyUserAtHost gives
// "USER ann@px@h", while kUserAtHostProxyUser puts the proxy user last, behind a blank.
KString StepText(int command, const LogonTexts &t) {
  KString s;
  switch (command) {
    case kUser: s.Format(u"USER %s", t.user); break;
    case kPass: s.Format(u"PASS %s", t.password); break;
    case kAcct: s.Format(u"ACCT %s", t.account); break;
    case kProxyUser: s.Format(u"USER %s", t.proxyUser); break;
    case kProxyPass: s.Format(u"PASS %s", t.proxyPassword); break;
    case kSite: s.Format(u"SITE %s", t.host); break;
    case kUserAtHost: s.Format(u"USER %s@%s", t.user, t.host); break;
    case kOpen: s.Format(u"OPEN %s", t.host); break;
    case kProxyUserAtHost: s.Format(u"USER %s@%s", t.proxyUser, t.host); break;
    case kUserAtHostProxyUser: s.Format(u"USER %s@%s %s", t.user, t.host, t.proxyUser); break;
    case kUserAtProxyUserAtHost: s.Format(u"USER %s@%s@%s", t.user, t.proxyUser, t.host); break;
    case kPassAtProxyPass: s.Format(u"PASS %s@%s", t.password, t.proxyPassword); break;
    default: break;
  }
  return s;
}

// ---- the protocol dump ----

struct DumpState {
  KString Name;
  bool Enabled = false;
};

DumpState &DumpFile() {
  static DumpState state;
  static std::once_flag once;
  std::call_once(once, [] {
    _stat64 st{};
    state.Name = GetProgramFolderFileName(u"ftplog.txt");
    // The dump is on only if the file already exists at the first call in the process. A file made
    // later is not noticed, since call_once never looks again.
    state.Enabled = CFileAPI::stat(state.Name, &st) == 0;
  });
  return state;
}

// Gives the three-digit code of a line, such as 230 for "230-Welcome", or -1 for a line that is
// too short or has no number there.
int ReplyCode(const KString &line) {
  int code = 0;
  return line.GetLength() >= 3 &&
                 custrel::FixedDecimal(static_cast<const char16_t *>(line), 3, code)
             ? code
             : -1;
}

}  // namespace

// ---- host texts ----

ftp::HostText ftp::SplitHostText(const KString &text) {
  HostText h;
  h.Name = text;
  // Takes one suffix off the end per pass: "h(ctrl)(special_encrypt1)" sets Special, then Control,
  // and leaves "h". An unknown text stops the loop, so for "h(x)(ssl)" the name is "h(x)".
  for (;;) {
    if (h.Name.GetLength() == 0 || h.Name[h.Name.GetLength() - 1] != u')') break;
    const int open = h.Name.ReverseFind(u'(');
    if (open < 0) break;
    const KString suffix = h.Name.Mid(open);
    if (CompareStringsNoCase(suffix, u"(ctrl)") == 0) {
      h.Control = true;
    } else if (CompareStringsNoCase(suffix, u"(both)") == 0) {
      h.Both = true;
    } else if (CompareStringsNoCase(suffix, u"(special_encrypt1)") == 0) {
      h.Special = true;
    } else if (suffix == u"(ssl)") {
      h.Implicit = true;
    } else {
      break;  // any other text in parentheses stays part of the name
    }
    h.Name = h.Name.Left(open);
  }
  return h;
}

// ---- the watchdog ----

struct CFTPclient::CTimeOutInfo::CWake {
  // The watch thread holds this at all times except while it waits, also during Shutdown. That is
  // what lets Suspend promise that no shutdown is still running when it returns.
  std::mutex Mutex;
  std::condition_variable Armed;
};

CFTPclient::CTimeOutInfo::CTimeOutInfo() : m_Deadline(kParked), m_pWake(new CWake) {}

CFTPclient::CTimeOutInfo::~CTimeOutInfo() {
  Stop();
  delete m_pWake;
}

// Sets the socket and the time allowed but leaves the watch parked; Reset arms it. The fields are
// filled before the thread is made, because it reads them at once. A second call reuses a running
// thread, and with zero seconds none is created. The socket must outlive the watch.
void CFTPclient::CTimeOutInfo::Start(int seconds, CNetworkSocket *socket) {
  {
    std::lock_guard<std::mutex> g(m_pWake->Mutex);
    m_Deadline = kParked;
    m_pSocket = socket;
    m_Seconds = seconds;
    m_TimedOut = 0;
    m_Stop = 0;
  }
  if (seconds > 0 && m_hThread == nullptr)
    m_hThread = CThreadManager::Create(WatchThreadProc, this, 0, 0);
}

// Arms the watch or pushes its deadline on: with 120 seconds allowed and the clock at 5000 ms, it
// becomes 125000. It also clears the timed-out mark, so that mark has to be checked before the
// next call.
void CFTPclient::CTimeOutInfo::Reset() {
  bool wasParked;
  {
    std::lock_guard<std::mutex> g(m_pWake->Mutex);
    m_TimedOut = 0;
    wasParked = m_Deadline.load() == kParked;
    m_Deadline = static_cast<int64_t>(pf::MonotonicMs()) + int64_t(m_Seconds) * 1000;
  }
  // Only a parked thread sleeps without limit and needs waking. An armed one wakes by itself
  // within a slice and reads the new deadline.
  if (wasParked) m_pWake->Armed.notify_one();
}

void CFTPclient::CTimeOutInfo::Suspend() {
  // Under the lock: once this returns, the watch thread no longer touches the socket, which its
  // owner may then close.
  std::lock_guard<std::mutex> g(m_pWake->Mutex);
  m_Deadline = kParked;
}

void CFTPclient::CTimeOutInfo::Stop() {
  if (m_hThread == nullptr) return;
  {
    // m_Stop is set under the lock so that it cannot fall between the thread's test of the flag
    // and its wait; the notification would then be lost and the join below would hang.
    std::lock_guard<std::mutex> g(m_pWake->Mutex);
    m_Deadline = kParked;
    m_Stop = 1;
  }
  m_pWake->Armed.notify_one();
  CThreadManager::WaitForThread(m_hThread);
  pf::CloseHandle(m_hThread);
  m_hThread = nullptr;
}

DWORD CFTPclient::CTimeOutInfo::WatchThreadProc(LPVOID self) {
  CTimeOutInfo &w = *static_cast<CTimeOutInfo *>(self);
  std::unique_lock<std::mutex> lock(w.m_pWake->Mutex);
  while (w.m_Stop.load() == 0) {
    // A wake-up without cause does no harm, because the stop flag and the deadline are both read
    // again after either wait.
    if (w.m_Deadline.load() == kParked)
      w.m_pWake->Armed.wait(lock);
    else
      w.m_pWake->Armed.wait_for(lock, kWatchSlice);
    if (w.m_Stop.load() != 0) break;
    const int64_t deadline = w.m_Deadline.load();
    if (deadline != kParked && static_cast<int64_t>(pf::MonotonicMs()) >= deadline) {
      // The blocked send or receive of the owner returns; the owner closes the socket.
      w.m_TimedOut = 1;
      // Parked again so that one deadline fires once; the thread then sleeps until the next Reset.
      w.m_Deadline = kParked;
      if (w.m_pSocket != nullptr) w.m_pSocket->Shutdown();
    }
  }
  return 0;
}

// ---- the client ----

CFTPclient::CFTPclient() {
  m_HomeFolder = u"/";
  m_TimeOut.Start(kControlTimeoutSeconds, &m_ControlSocket);
}

CFTPclient::~CFTPclient() {
  // Logging off comes first because it still sends QUIT under the watch. Stop then joins the
  // thread before the socket member it points to is destroyed.
  LogOffServer();
  m_TimeOut.Stop();
}

int CFTPclient::IsSafeArgument(const KString &text) {
  // SafeStrlen ends at the first NUL, so a length that differs from the stored one reveals a NUL
  // inside the text. An empty text passes.
  if (KString::SafeStrlen(text) != text.GetLength()) return 0;
  for (int i = 0; i < text.GetLength(); ++i)
    if (text[i] == u'\r' || text[i] == u'\n') return 0;
  return 1;
}

// Cuts the password out of whatever goes to the message list or the dump. The match ignores case,
// so "pass x" is cut as well.
KString CFTPclient::Shown(const KString &command) {
  if (CompareStringsNoCaseLen(command, u"PASS ", 5) == 0) return KString(u"PASS ");
  return command;
}

void CFTPclient::AddMessage(const KString &text) {
  // Drops the oldest hundred at once, so a full list is shifted once per hundred new messages and
  // not for each one. Positions a caller has saved in the list move when this happens.
  if (m_Messages.GetSize() >= kMaxMessages) m_Messages.RemoveAt(0, kMessagesDropped);
  m_Messages.Add(text);
}

// Hands ok back unchanged, so that callers can pass their result through it; a failed dump never
// fails the dialogue. Direction 1 marks a sent line, any other value a received one.
int CFTPclient::Dump(int direction, const char16_t *text, int ok) {
  DumpState &dump = DumpFile();
  if (!dump.Enabled) return ok;
  static CLockSemaphore lock(u"FTPClientDumpLock", 1);
  CLockGuard<CLockSemaphore> guard(lock);
  KString line;
  line.Format(u"%c %s\n", direction == 1 ? u'>' : u'<', Shown(KString(text)));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(line.GetLength()) * 2);
  custrel::AppendUtf16LE(bytes, std::u16string_view(line, size_t(line.GetLength())));
  // Opened for each line and without OPEN_CREAT: a log deleted while the program runs is not made
  // again.
  CFileHandle file = CFileAPI::open(dump.Name,
                                    CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_APPEND |
                                        CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                                    CFileAPI::SHARE_DENYNO, 0);
  if (file.IsOK()) {
    CFileAPI::write(file, bytes.data(), static_cast<unsigned>(bytes.size()));
    CFileAPI::close(file);
  }
  return ok;
}

void CFTPclient::CloseControlChannel() {
  // Parked first: the watch thread never shuts down a descriptor that the close gives back.
  m_TimeOut.Suspend();
  m_ControlSocket.Close();
  // Unread bytes belong to the closed connection; left here, they would be taken for the greeting
  // of the next one.
  m_Received.clear();
  m_ReceivedAt = 0;
}

void CFTPclient::CheckCtrlSock(int &ok) {
  // The timeout is tested before ok, so even an operation that succeeded just as the watch fired
  // counts as failed: its socket is already shut down.
  if (m_TimeOut.IsTimedOut() != 0) {
    m_LastReply = TIMEOUT_REPLY;
    AddMessage(m_LastReply);
    ok = 0;
    CloseControlChannel();
    m_LoggedOn = 0;
    return;
  }
  if (ok != 0) return;
  // A send or receive that failed leaves the dialogue out of step (a reply may still come, and
  // would be read as the answer to the next command): the connection is given up.
  CloseControlChannel();
  m_LoggedOn = 0;
}

int CFTPclient::ReceiveLine(KString &line) {
  line.Empty();
  for (;;) {
    const size_t end = m_Received.find('\n', m_ReceivedAt);
    if (end != std::string::npos) {
      size_t stop = end;
      while (stop > m_ReceivedAt && m_Received[stop - 1] == '\r') --stop;
      const std::string bytes = m_Received.substr(m_ReceivedAt, stop - m_ReceivedAt);
      // One receive may bring several lines, and the rest stays for the next call. From "220
      // a\r\n331 b\r\n" the first call returns "220 a" and moves the position to 7.
      m_ReceivedAt = end + 1;
      if (m_ReceivedAt == m_Received.size()) {
        m_Received.clear();
        m_ReceivedAt = 0;
      }
      line = KString::GetStringFromANSI(bytes.c_str(), 0);
      return 1;
    }
    // Tested before each receive, so at most 8192 + 4096 = 12288 unread bytes are ever held. A
    // line somewhat over the limit still passes if its end comes with the last block.
    if (m_Received.size() - m_ReceivedAt > kMaxLineBytes) return 0;  // no line end in sight
    if (m_ReceivedAt > 0) {
      m_Received.erase(0, m_ReceivedAt);
      m_ReceivedAt = 0;
    }
    unsigned char buffer[4096];
    const int n = m_ControlSocket.Recv(buffer, sizeof buffer);
    if (n <= 0) return 0;  // the end of the stream ends every reply, also one cut in the middle
    m_Received.append(reinterpret_cast<const char *>(buffer), static_cast<size_t>(n));
  }
}

// Sends one command and does not wait for the reply. A refused text returns 0 with the connection
// untouched, whereas a failed send closes it.
int CFTPclient::WriteStr(const char16_t *line) {
  const KString text(line != nullptr ? line : u"");
  if (!IsSafeArgument(text)) {
    // A line break would end this command and start one of the sender's choosing.
    AddMessage(KString(u"A command holding CR or LF is not sent: ") + Shown(text));
    return 0;
  }
  m_TimeOut.Reset();
  int ok = m_ControlSocket.SendLine(text) > 0 ? 1 : 0;
  m_TimeOut.Suspend();
  CheckCtrlSock(ok);
  return Dump(1, text, ok);
}

int CFTPclient::ReadStr2() {
  int ok = ReceiveLine(m_LastReply);
  // Emptied before CheckCtrlSock runs, since that may store the timeout reply here for the caller
  // to see.
  if (ok == 0) m_LastReply.Empty();
  CheckCtrlSock(ok);
  if (Dump(2, m_LastReply, ok) == 0) return 0;
  AddMessage(m_LastReply);
  return 1;
}

// Reads one whole reply. A result of 1 means only that it is complete: a 550 returns 1 too, with
// class 5, and callers must look at m_ReplyClass.
int CFTPclient::ReadStr() {
  // Every reply starts without a class: only its own first digit can make it a success.
  m_ReplyClass = 0;
  // One watch for the whole reply: a server that trickles lines without end is stopped as well.
  m_TimeOut.Reset();
  int ok = ReadStr2();
  if (ok != 0 && m_LastReply.IsEmpty()) {
    AddMessage(u"The server's reply is an empty line.");
    ok = 0;
  }
  if (ok != 0 && m_LastReply.GetLength() >= 4 && m_LastReply[3] == u'-') {
    const int code = ReplyCode(m_LastReply);
    for (int lines = 1;; ++lines) {
      // The first line is counted, so a reply of exactly 1000 lines is still accepted.
      if (lines >= kMaxReplyLines) {
        AddMessage(u"The server's reply has too many lines.");
        ok = 0;
        break;
      }
      if (ReadStr2() == 0) {
        ok = 0;
        break;
      }
      // A reply opened by "230-Welcome" ends only at a line starting with "230 ". Lines with
      // another code, a hyphen or free text are passed over, and m_LastReply is left holding the
      // closing line.
      if (m_LastReply.GetLength() > 3 && m_LastReply[3] == u' ' && ReplyCode(m_LastReply) == code)
        break;
    }
  }
  m_TimeOut.Suspend();
  if (ok == 0) {
    // A reply that is not whole leaves the dialogue out of step.
    int dead = 0;
    CheckCtrlSock(dead);
    return 0;
  }
  const char16_t first = m_LastReply[0];
  m_ReplyClass = first >= u'1' && first <= u'5' ? first - u'0' : 0;
  return 1;
}

// An empty command sends nothing and only reads, which serves for the greeting and for the reply
// that ends a transfer. Classes 1 and 3 return 0 as well, so a step that expects them has to use
// WriteStr and ReadStr itself.
int CFTPclient::FTPcommand(KString command) {
  if (!command.IsEmpty() && WriteStr(command) == 0) {
    AddMessage(Shown(command));
    AddMessage(u"");
    return 0;
  }
  if (ReadStr() != 0 && m_ReplyClass == 2) return 1;
  AddMessage(Shown(command));
  AddMessage(u"");
  return 0;
}

int CFTPclient::OpenControlChannel(KString host, int port) {
  const ftp::HostText h = ftp::SplitHostText(host);
  // 0 stands for no TLS, 1 for TLS on the control connection only, 2 for TLS on the data
  // connections too; the transfer code starts TLS on its data socket only for 2.
  m_TLSMode = 0;
  m_Greeting.Empty();
  m_TLSHost = h.Name;
  m_Received.clear();
  m_ReceivedAt = 0;
  const bool explicitTLS = h.Control || h.Both;
  KString target = h.Name;
  // The suffix goes back on for implicit TLS because Connect has to make that handshake; this
  // method makes none on that path.
  if (h.Implicit) target += u"(ssl)";
  if (m_ControlSocket.Connect(target, port) == 0) {
    if (h.Implicit && !m_ControlSocket.GetSSLErrorText().IsEmpty())
      AddMessage(KString(u"Can't establish SSL connection: ") + m_ControlSocket.GetSSLErrorText());
    return 0;
  }
  if (!h.Implicit && !explicitTLS) {
    const int r = FTPcommand(u"");
    m_Greeting = m_LastReply;
    return r;
  }
  bool greeted = false;
  if (h.Implicit) {
    if (FTPcommand(u"") == 0) return 0;
    greeted = true;
  } else {
    // Greeted within the wait: explicit TLS. Silent: the server waits for the handshake.
    const uint64_t start = pf::MonotonicMs();
    int readable = 0;
    // Waits in slices of 100 ms, at most about 150 of them, until the server speaks. A failed
    // socket counts as readable, so the read that follows reports the error.
    while (readable == 0 && pf::MonotonicMs() - start < kGreetingWaitMs) {
      const CSocketTimeout slice{0, static_cast<long>(kGreetingSliceMs) * 1000};
      int failed = 0;
      if (m_ControlSocket.Select(&slice, &readable, nullptr, &failed) == 0) break;
      if (failed != 0) readable = 1;
    }
    if (readable != 0) {
      if (FTPcommand(u"") == 0) return 0;
      // Kept now, because the reply to AUTH TLS overwrites m_LastReply. The flag greeted stays
      // false here, so the later assignment does not replace the greeting.
      m_Greeting = m_LastReply;
      if (FTPcommand(u"AUTH TLS") == 0) return 0;
      if (m_ReceivedAt < m_Received.size()) {
        // Bytes in the clear behind the go-ahead would be read as if they came through TLS.
        AddMessage(
            u"Can't establish SSL connection: the server sent bytes in the clear behind its "
            u"go-ahead for TLS.");
        CloseControlChannel();
        return 0;
      }
    }
    if (m_ControlSocket.SetSSLClientMode(m_TLSHost) == 0) {
      AddMessage(KString(u"Can't establish SSL connection: ") + m_ControlSocket.GetSSLErrorText());
      CloseControlChannel();
      return 0;
    }
    if (readable == 0) {
      if (FTPcommand(u"") == 0) return 0;
      greeted = true;
    }
  }
  if (greeted) m_Greeting = m_LastReply;
  // A refusal is passed over; the answer to PROT decides.
  FTPcommand(u"PBSZ 0");
  if (h.Both) {
    if (FTPcommand(u"PROT P") == 0) return 0;
    m_TLSMode = 2;
  } else if (h.Control) {
    if (FTPcommand(u"PROT C") == 0) return 0;
    m_TLSMode = 1;
  } else {
    // Implicit TLS: the data connections are protected too where the server takes it.
    m_TLSMode = FTPcommand(u"PROT P") != 0 ? 2 : 1;
  }
  // The PBSZ reply, and the PROT reply under implicit TLS, may fail without a return. If the
  // connection broke there, CheckCtrlSock has closed the socket, and this test finds it.
  return m_ControlSocket.GetSocket() != INVALID_SOCKET ? 1 : 0;
}

int CFTPclient::LogOnToServer(CLogonInfo &logon, CProxyInfo &proxy, int passive) {
  return LogOnToServer(logon.Host, logon.Port, logon.User, logon.Password, logon.Account, proxy,
                       passive);
}

int CFTPclient::LogOnToServer(KString host, int port, KString user, KString password,
                              KString account, CProxyInfo &proxy, int passive) {
  const int type = custrel::LeadingInt(static_cast<const char16_t *>(proxy.ProxyType),
                                       custrel::DecimalBlanks::kC);
  m_Messages.RemoveAll();
  if (type > 8 || type < 0) return 0;
  if (!IsSafeArgument(host) || !IsSafeArgument(user) || !IsSafeArgument(password) ||
      !IsSafeArgument(account) || !IsSafeArgument(proxy.ProxyHost) ||
      !IsSafeArgument(proxy.ProxyUser) || !IsSafeArgument(proxy.ProxyPassword)) {
    AddMessage(
        u"The log-on data hold a line break or a NUL character, which would end a command: "
        u"nothing was sent.");
    return 0;
  }
  const ftp::HostText target = ftp::SplitHostText(host);
  KString connectHost = host;
  int connectPort = port;
  int steps = type;
  // Without a proxy host any proxy type falls back to row 0, the direct log-on.
  if (type == 0 || proxy.ProxyHost.IsEmpty()) {
    steps = 0;
  } else {
    connectHost = proxy.ProxyHost;
    connectPort = proxy.ProxyPort;
  }
  LogonTexts texts{user, password, account, proxy.ProxyUser, proxy.ProxyPassword, target.Name};
  // A proxy needs the port with the name: port 2121 gives "h:2121". The direct steps never use
  // this text.
  if (port != 21) {
    KString withPort;
    withPort.Format(u"%s:%d", target.Name, port);
    texts.host = withPort;
  }
  // Only the suffixes of the machine really connected to count: with a proxy these are the
  // proxy's, and those on the target host are merely stripped.
  const ftp::HostText connection = ftp::SplitHostText(connectHost);
  if (connection.Special && !connection.Implicit && !connection.Control && !connection.Both) {
    // The encoding's key is the server's own greeting: over plain FTP the password could be
    // read by anyone on the way.
    AddMessage(
        u"The special encoded log-on is allowed only over TLS: the server name needs \"(ssl)\", "
        u"\"(ctrl)\" or \"(both)\" as well.");
    return 0;
  }
  KString channelHost = connection.Name;
  if (connection.Implicit) channelHost += u"(ssl)";
  if (connection.Both)
    channelHost += u"(both)";
  else if (connection.Control)
    channelHost += u"(ctrl)";
  if (OpenControlChannel(channelHost, connectPort) == 0) {
    KString text;
    text.Format(u"Can't logon to server - %s:%d", connection.Name, connectPort);
    AddMessage(text);
    CloseControlChannel();
    return 0;
  }
  // The key is the text between the first parentheses of the greeting: "220 host (abc) ready"
  // gives "abc". The encoded text carries the user name too, so a fixed name is sent with USER.
  // Without such a key, or if the encoding fails, user and password stay as given.
  if (connection.Special) {
    const int open = m_Greeting.Find(u'(');
    const int close = open >= 0 ? m_Greeting.Find(u')', open + 1) : -1;
    KString encoded;
    if (close > open + 1 &&
        EncodeSpecialLogon(user, password, m_Greeting.Mid(open + 1, close - open - 1), encoded)) {
      texts.password = encoded;
      texts.user = kSpecialUser;
    }
  }
  const std::vector<Step> &table = kSteps[steps];
  int at = 1;
  for (;;) {
    const Step &step = table[static_cast<size_t>(at - 1)];
    const KString command = StepText(step.command, texts);
    if (WriteStr(command) == 0 || ReadStr() == 0) {
      CloseControlChannel();
      return 0;
    }
    // Classes 1, 4, 5 and 0 have no column in the table and therefore fail.
    int next = kFail;
    if (m_ReplyClass == 2)
      next = step.onClass2;
    else if (m_ReplyClass == 3)
      next = step.onClass3;
    if (next == kDone) break;
    if (next == kFail) {
      CloseControlChannel();
      return 0;
    }
    at = next;
  }
  // Set before the commands below, because a connection lost during PWD or SYST clears it again.
  // That is why the flag is returned at the end and not a plain 1.
  m_LoggedOn = 1;
  m_Passive = passive;
  m_HomeFolder = GetCurrentFolder();
  if (m_HomeFolder.IsEmpty()) m_HomeFolder = u"/";
  FTPcommand(u"SYST");
  return m_LoggedOn;
}

void CFTPclient::LogOffServer() {
  // The reply to QUIT is not read and a failed send is ignored, since the channel is closed in
  // either case.
  if (m_ControlSocket.GetSocket() != INVALID_SOCKET) WriteStr(u"QUIT");
  CloseControlChannel();
  m_LoggedOn = 0;
  m_TLSMode = 0;
  m_HomeFolder.Empty();
}

int CFTPclient::IsLogged() {
  if (m_ControlSocket.GetSocket() != INVALID_SOCKET) {
    // Only a probe of the connection: a server that refuses PWD still counts as logged on, while a
    // broken connection clears m_LoggedOn. The call overwrites m_LastReply.
    FTPcommand(u"PWD");
    return m_LoggedOn;
  }
  m_LoggedOn = 0;
  return 0;
}

// Returns the folder with a slash at its end, or an empty text on failure, also when the closing
// quote is missing. The reply 257 "/a""b" gives /a"b/.
KString CFTPclient::GetCurrentFolder() {
  if (FTPcommand(u"PWD") == 0) return KString();
  const int open = m_LastReply.Find(u'"');
  if (open < 0) return KString();
  // The name is quoted, a quote within it doubled (RFC 959).
  KString name;
  bool closed = false;
  for (int i = open + 1; i < m_LastReply.GetLength(); ++i) {
    if (m_LastReply[i] == u'"') {
      if (i + 1 < m_LastReply.GetLength() && m_LastReply[i + 1] == u'"') {
        name += u'"';
        ++i;
        continue;
      }
      closed = true;
      break;
    }
    name += m_LastReply[i];
  }
  if (!closed) return KString();
  if (name.IsEmpty() || name[name.GetLength() - 1] != u'/') name += u'/';
  return name;
}

int CFTPclient::ChangeDirectory(const char16_t *path, int create) {
  const KString command = KString(u"CWD ") + path;
  if (FTPcommand(command) != 0) return 1;
  if (create == 0) return 0;
  // The result is not needed: the second CWD shows whether the folder can be entered.
  CreateDirectoryW(path);
  return FTPcommand(command);
}

int CFTPclient::CreateInternalDirectory(const char16_t *name) {
  const KString command = KString(u"MKD ") + name;
  if (FTPcommand(command) != 0) return 1;
  // Puts an X before the whole command, so that a refused "MKD a" is tried again as "XMKD a".
  return FTPcommand(KString(u"X") + command);
}

// For "/a/b/c" it asks for /a, /a/b and /a/b/c in turn. Parents that exist are refused by the
// server, so only the last result counts. A path of slashes alone sends nothing and returns 0; a
// relative path is sent as a single name.
int CFTPclient::CreateDirectoryW(const char16_t *path) {
  const KString p(path != nullptr ? path : u"");
  if (p.IsEmpty() || p[0] != u'/') return CreateInternalDirectory(p);
  KStringArray parts;
  p.DivideOnParts(parts, u'/');
  KString built;
  int result = 0;
  for (int i = 0; i < parts.GetSize(); ++i) {
    if (parts[i].IsEmpty()) continue;
    built += u"/";
    built += parts[i];
    result = CreateInternalDirectory(built);
  }
  return result;
}

int CFTPclient::DeleteFileW(const char16_t *name) { return FTPcommand(KString(u"DELE ") + name); }

int CFTPclient::DeleteFolder(const char16_t *name) {
  if (FTPcommand(KString(u"RMD ") + name) != 0) return 1;
  return FTPcommand(KString(u"XRMD ") + name);
}

int CFTPclient::RenameFile(const char16_t *from, const char16_t *to) {
  const KString target = KString(u"RNTO ") + to;
  // Checked before RNFR goes out; otherwise the server would be left waiting for an RNTO that
  // WriteStr refuses to send.
  if (!IsSafeArgument(target)) {
    AddMessage(KString(u"A command holding CR or LF is not sent: ") + target);
    return 0;
  }
  // RNFR is answered with class 3 when the server wants the new name, which FTPcommand would
  // report as a failure.
  if (WriteStr(KString(u"RNFR ") + from) == 0 || ReadStr() == 0 || m_ReplyClass != 3) return 0;
  return FTPcommand(target);
}

// Joins both as "user=password", compresses that with zlib, encrypts it with Blowfish under the
// token and writes the result as Base64. The output argument is set only on success, and an empty
// token is refused.
int CFTPclient::EncodeSpecialLogon(const char16_t *user, const char16_t *password,
                                   const char16_t *token, KString &encoded) {
  KString text;
  text.Format(u"%s=%s", user != nullptr ? user : u"", password != nullptr ? password : u"");
  const CImmutableANSIString bytes(static_cast<const char16_t *>(text));
  const CImmutableANSIString key(token != nullptr ? token : u"");
  if (key.GetLength() <= 0) return 0;
  uLongf packedSize = compressBound(static_cast<uLong>(text.GetLength())) + 10;
  std::vector<Bytef> packed(packedSize);
  if (compress(packed.data(), &packedSize, reinterpret_cast<const Bytef *>(bytes.GetData()),
               static_cast<uLong>(bytes.GetLength())) != Z_OK)
    return 0;
  CBlowFish cipher;
  cipher.Initialize(reinterpret_cast<const uint8_t *>(key.GetData()), key.GetLength());
  std::vector<uint8_t> sealed(CBlowFish::GetOutputLength(static_cast<uint32_t>(packedSize)) + 10);
  const uint32_t length =
      cipher.Encode(packed.data(), sealed.data(), static_cast<uint32_t>(packedSize));
  KString out;
  if (CUUEncoder::Encode(CUUEncoder::BASE64, sealed.data(), length, out) == 0 || out.IsEmpty())
    return 0;
  encoded = out;
  return 1;
}

KString CFTPclient::PeerAddress() {
  // Room for the longest dotted IPv4 address, 15 characters, and its NUL.
  char address[16] = {0};
  unsigned int port = 0;
  if (m_ControlSocket.GetSockName(address, port, 0) == 0) return KString();
  return KString::GetStringFromANSI(address, 0);
}

// Sorts folders before files, then by name without regard to case, so "README" and "readme" of the
// same kind compare as equal.
int CFTPclient::CFileInfo::Compare(const CFileInfo &other) const {
  if ((IsFolder != 0) != (other.IsFolder != 0)) return IsFolder != 0 ? -1 : 1;
  const int r = CompareStringsNoCase(Name, other.Name);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
