// CFTPclient: the library's FTP client. One control connection at a time, used by one thread at
// a time (its watchdog thread aside): the log-on, directly or through one of nine kinds of FTP
// proxy, explicit ("(ctrl)", "(both)") and implicit ("(ssl)") TLS verified as every TLS client of
// the library, the encoded log-on of servers named with "(special_encrypt1)" (over TLS only), the
// folder and file commands, one transfer per MoveFileW over PASV or PORT with REST, and the
// listing of the current remote folder. Failures are reported through the message list, which
// collects the reply lines read and the commands that failed.
//
// The server texts that follow a name may be combined: "host(ssl)(special_encrypt1)".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"
#include "net/networksocket.h"

class CUSTREL_API CFTPclient {
 public:
  // A server and account to log on to.
  class CUSTREL_API CLogonInfo {
   public:
    KString Host;
    KString Account;  // sent with ACCT when a server asks for it
    int Port = 21;
    KString User;
    KString Password;

    // Host, user and password are given and the port is not 0.
    int IsHasAllFields() const {
      return !Host.IsEmpty() && !User.IsEmpty() && !Password.IsEmpty() && Port != 0 ? 1 : 0;
    }
    // Orders by host, port, user, password, account (texts unit by unit); -1, 0 or 1.
    int Compare(const CLogonInfo &other) const;
  };

  // The FTP proxy.
  class CUSTREL_API CProxyInfo {
   public:
    KString ProxyHost;
    KString ProxyUser;
    KString ProxyPassword;
    KString ProxyType;  // a decimal number, 0 to 8
    int ProxyPort = 0;
  };

  enum CTransferType : int {
    UPLOAD = 0,              // STOR
    DOWNLOAD = 1,            // RETR
    NAME_LISTING = 2,        // NLST
    LISTING = 3,             // LIST
    COMPRESSED_LISTING = 4,  // ZLIB_LIST
  };

  enum CListingType : int { NO_LISTING = 0, UNIX_LISTING = 1, DOS_LISTING = 2 };

  // Bits of the listing flags.
  static constexpr unsigned long LIST_FILES = 1;
  static constexpr unsigned long LIST_FOLDERS = 2;       // without "." and ".."
  static constexpr unsigned long LIST_DOT_FOLDERS = 4;   // folders with "." and ".."
  static constexpr unsigned long LIST_WITH_FOLDER = 8;   // names behind the current folder
  static constexpr unsigned long LIST_EMPTY_FIRST = 16;  // the list is emptied first

  // The progress callback of a transfer (that of CopyFileWithCallback): 0 cancels.
  using CProgressCallback = int (*)(void *context, const char16_t *remote, const char16_t *local,
                                    uint64_t total, uint64_t done);

  // One transfer's options.
  class CUSTREL_API CMoveFileInfo {
   public:
    explicit CMoveFileInfo(CTransferType type = DOWNLOAD) : TransferType(type) {}

    CTransferType TransferType;
    // The byte position where the transfer starts (sent with REST); -1: the local file's length.
    // A download given -1 keeps what arrived when it fails, so that the next call continues it.
    // The client puts the position used here.
    int64_t RestartOffset = 0;
    unsigned int DataTimeOut = 300;  // seconds one block of the data connection may take
    CProgressCallback Callback = nullptr;
    void *Context = nullptr;
  };

  // One entry of a listing.
  class CUSTREL_API CFileInfo {
   public:
    KString Name;
    uint64_t Size = 0;
    int IsFolder = 0;
    SYSTEMTIME DateTime{};  // year, month, day, hour and minute as listed; the others 0

    // A folder before a file; names of one kind without regard to case.
    int Compare(const CFileInfo &other) const;
  };

  // The watchdog of one connection: a thread that shuts the watched socket down once an
  // operation ran longer than its seconds on the engine's clock. Parked between operations.
  class CUSTREL_API CTimeOutInfo {
   public:
    CTimeOutInfo();
    CTimeOutInfo(const CTimeOutInfo &) = delete;
    CTimeOutInfo &operator=(const CTimeOutInfo &) = delete;
    virtual ~CTimeOutInfo();

    // Watches the socket with the seconds (0: no thread, never fires); parked.
    void Start(int seconds, CNetworkSocket *socket);
    // Arms it: it fires the seconds from now unless suspended or reset before.
    void Reset();
    // Parks it.
    void Suspend();
    // Ends the thread.
    void Stop();
    int IsTimedOut() const { return m_TimedOut.load(); }

    static DWORD WatchThreadProc(LPVOID self);

   protected:
    struct CWake;

    std::atomic<int> m_TimedOut{0};
    std::atomic<int64_t> m_Deadline;  // clock milliseconds; parked: the largest value
    int m_Seconds = 0;
    CNetworkSocket *m_pSocket = nullptr;
    std::atomic<int> m_Stop{0};
    HANDLE m_hThread = nullptr;
    CWake *m_pWake;
  };

  // What the watchdog leaves as the last reply.
  static const char16_t *const TIMEOUT_REPLY;

  CFTPclient();
  CFTPclient(const CFTPclient &) = delete;
  CFTPclient &operator=(const CFTPclient &) = delete;
  virtual ~CFTPclient();

  // Connects and logs on; 1 on success.
  int LogOnToServer(KString host, int port, KString user, KString password, KString account,
                    CProxyInfo &proxy, int passive);
  int LogOnToServer(CLogonInfo &logon, CProxyInfo &proxy, int passive);
  // Sends QUIT (no reply is read) and closes the control connection.
  void LogOffServer();
  // While connected: PWD, then the logged-on flag.
  int IsLogged();
  KString GetHomeFolder() const { return m_HomeFolder; }
  // The current folder ending with '/'; empty when PWD fails.
  KString GetCurrentFolder();

  // Sends the command (an empty one sends nothing) and reads the whole reply; 1 for class 2.
  int FTPcommand(KString command);
  // Sends one command line; nonzero when sent.
  int WriteStr(const char16_t *line);
  // Reads one whole reply; nonzero when read.
  int ReadStr();

  int ChangeDirectory(const char16_t *path, int create);
  int CreateDirectoryW(const char16_t *path);
  int DeleteFileW(const char16_t *name);
  int DeleteFolder(const char16_t *name);
  int RenameFile(const char16_t *from, const char16_t *to);

  // One transfer between the remote name and the local file (the listing types write the
  // listing into it); 1 when the server confirmed the transfer.
  int MoveFileW(const char16_t *remote, const char16_t *local, CMoveFileInfo &info);
  // Appends the current folder's entries; 1 on success (also for an empty folder).
  int ListCurrentDirectory(ClassLinkList2<CFileInfo> &list, CListingType *type,
                           unsigned long flags);
  // One LIST line (split in place) with the flags of files and folders without the dot folders.
  static int ParseFileInfo(char16_t *line, CFileInfo &entry, CListingType *type);
  static void FreeListingResult(ClassLinkList2<CFileInfo> &list);
  // Kilobytes per second of every later transfer; 0: no limit.
  void SetBandwidthLimit(unsigned int kilobytesPerSecond) { m_BandwidthLimit = kilobytesPerSecond; }

  // The protocol dump of one line (1 sent, 2 received); returns ok, which decides whether the
  // line counts: a derived class may watch and veto every line.
  virtual int Dump(int direction, const char16_t *text, int ok);

  // The special log-on's password: "user=password" compressed, enciphered with Blowfish under
  // the token and Base64-encoded. 1 on success.
  static int EncodeSpecialLogon(const char16_t *user, const char16_t *password,
                                const char16_t *token, KString &encoded);
  // Nonzero when the text holds no CR, LF or NUL and so can stand in one command line.
  static int IsSafeArgument(const KString &text);

  // The message list: reply lines read, failed commands, and the client's own texts.
  KStringArray &GetMessages() { return m_Messages; }
  void ClearMessages() { m_Messages.RemoveAll(); }
  KString GetLastReply() const { return m_LastReply; }
  int GetReplyClass() const { return m_ReplyClass; }
  // 0 plain, 1 TLS on the control connection only, 2 on the data connections too.
  int GetTLSMode() const { return m_TLSMode; }

 protected:
  int ReadStr2();
  void CheckCtrlSock(int &ok);
  int OpenControlChannel(KString host, int port);
  void CloseControlChannel();
  int CreateInternalDirectory(const char16_t *name);
  // The parser behind ParseFileInfo with the listing flags and a prefix of the names.
  static int ParseFileInfo(char16_t *line, CFileInfo &entry, CListingType *type,
                           unsigned long flags, KString *prefix);

  // One line of the control connection without its line end; 0 on failure or at its end.
  int ReceiveLine(KString &line);
  void AddMessage(const KString &text);
  // The command as the message list and the dump may show it (a password left out).
  static KString Shown(const KString &command);
  // The reply to ABOR and the transfer's end, read up to the answer of a NOOP sent behind it.
  void AbortTransfer();
  // The address of the control connection's peer (dotted text).
  KString PeerAddress();

  KStringArray m_Messages;
  KString m_LastReply;
  KString m_HomeFolder;
  CNetworkSocket m_ControlSocket;
  int m_ReplyClass = 0;
  int m_LoggedOn = 0;
  int m_Passive = 0;
  int m_CompressedListing = -1;
  int m_TLSMode = 0;
  CTimeOutInfo m_TimeOut;
  unsigned int m_BandwidthLimit = 0;
  // Beyond the fixed fields: the host name the certificates are checked for, the greeting's last
  // line (the special log-on's token), and the bytes received and not yet taken as lines.
  KString m_TLSHost;
  KString m_Greeting;
  std::string m_Received;
  size_t m_ReceivedAt = 0;
};
