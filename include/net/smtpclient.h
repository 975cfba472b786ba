// CBaseSMTPClient: sends one mail message at a time (a text part and any number of file
// attachments in Base64) to an SMTP server, with AUTH LOGIN and an optional POP3 log-on before
// sending. A server that offers STARTTLS is always spoken to through verified TLS; a server name
// followed by "(ssl)" is TLS from the first byte. With an account (user name and password) a
// server without TLS gets nothing, not even the mail, unless the setting
// "MailPlainPasswordServers" (server names separated by ';') names the server; the setting
// "MailRequireTLS" asks the same of every server. The text and the subject declare their
// character set: the ANSI code page where the text fits it, else UTF-8 (a subject outside ASCII
// as RFC 2047 encoded words). When "smtplog.txt" exists in the program folder at the first log
// call of the process, every SMTP line is written to it (passwords and message bodies never are).
#pragma once

#include <string>

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "net/networksocket.h"

class CUSTREL_API CBaseSMTPClient {
 public:
  enum CErrorCode : int {
    SMTP_SUCCESS = 1,
    POP3_CONNECT_FAILED = 2,  // not reachable, or its greeting is not "+OK"
    SMTP_CONNECT_FAILED = 3,  // what callers use for a failed OpenSMTPConnection
    ATTACHMENT_SEND_FAILED = 4,
    ATTACHMENT_OPEN_FAILED = 5,
    POP3_USER_REFUSED = 6,
    POP3_PASSWORD_REFUSED = 7,
    // An address, the subject, the mailer or an attachment's name holds CR, LF or NUL, which
    // would end a header line and start one of the sender's choosing: nothing is sent.
    HEADER_VALUE_REFUSED = 8,
    // The password would have travelled without TLS: nothing of it was sent.
    PLAIN_PASSWORD_REFUSED = 9,
  };

  // The setting that names the servers (';'-separated, any case, without "(ssl)") that may be
  // sent a password over a connection without TLS.
  static const char16_t *const PLAIN_PASSWORD_SETTING;
  // The setting of the seconds a server may stay silent (or not read) before the connection is
  // given up (default 600; 0: without limit).
  static const char16_t *const TIMEOUT_SETTING;
  // The setting that, when a number other than 0, refuses every SMTP server that is not spoken
  // to through TLS (except those the plain-password setting names), with or without an account.
  static const char16_t *const REQUIRE_TLS_SETTING;

  CBaseSMTPClient();
  // Copies the flags and texts; the sockets are not shared (a copy is not connected).
  CBaseSMTPClient(const CBaseSMTPClient &other);
  CBaseSMTPClient &operator=(const CBaseSMTPClient &other);
  virtual ~CBaseSMTPClient();

  // 1 when connected, greeted, switched to TLS where the server offers it and (when asked)
  // authenticated; 0 otherwise (GetErrorText says why). Without TLS, an account or the setting
  // "MailRequireTLS" makes it 0 unless the plain-password setting names the server.
  int OpenSMTPConnection(const char16_t *server, unsigned int port, const char16_t *user,
                         const char16_t *password);
  // Logs on to a POP3 server and leaves that connection open.
  CErrorCode OpenPOP3Connection(const char16_t *server, unsigned int port, const char16_t *user,
                                const char16_t *password);
  // One message. An unexpected SMTP reply is thrown as a KString holding the reply line.
  CErrorCode SendMessageW(const char16_t *subject, const char16_t *from, KStringArray &recipients,
                          KStringArray &attachments, const char16_t *body, const char16_t *mailer);
  // Sends "QUIT" (no reply is read) and closes the socket.
  void CloseSMTPConnection();
  void ClosePOP3Connection();

  // Why the last open failed, beyond its code (empty when there is nothing more to say).
  const KString &GetErrorText() const { return m_ErrorText; }
  const KString &GetLastReply() const { return m_LastReply; }
  // The socket layer's error number of the last open's failed connect, send or receive; 0 when
  // the failure was the server's answer or a refused TLS handshake (or nothing failed).
  unsigned long GetNetworkErrorCode() const { return m_NetworkError; }
  // Nonzero while the SMTP connection is spoken through TLS.
  int IsTLSConnection() const { return m_bTLS; }

  // The message as SendMessageW sends it (without the SMTP envelope and dot-stuffing), its lines
  // ended by LF, into a new file: the form the system's mail transfer agent takes on its input.
  static CErrorCode WriteMessageFile(const char16_t *path, const char16_t *subject,
                                     const char16_t *from, const KStringArray &recipients,
                                     const KStringArray &attachments, const char16_t *body,
                                     const char16_t *mailer);

  // Nonzero when the text holds no CR, LF or NUL and so can stand in one header line.
  static int IsSafeHeaderValue(const char16_t *text);
  // "Date: " and the local time now with its zone as "+hhmm" or "-hhmm" (RFC 5322).
  static KString MakeDateLine();

 protected:
  virtual void Log(int sent, int ok, const char16_t *text);

  // One line, empty on a receive failure.
  static KString GetResponse(CNetworkSocket &socket);
  // GetResponse, with the error number of a failed receive kept.
  KString ReadReply(CNetworkSocket &socket);
  // SendLine, with the error number of a failed send kept.
  int SendPlainLine(CNetworkSocket &socket, const char16_t *line);
  // Keeps the socket layer's error number of the call that just failed.
  void NoteNetworkError();
  KString GetSMTPResponse();
  // The code of the last reply line after any continuation lines; 0 for a short line.
  int CheckSMTPRespons();
  template <class... Args>
  int SendSMTPLine(const char16_t *format, const Args &...args) {
    KString text;
    text.Format(format, args...);
    return SendLoggedLine(text, text);
  }
  // Sends the formatted line; throws the last reply when expected is not -1 and differs.
  void SendSMTPCommand(const char16_t *format, const char16_t *argument, int expected);
  int SendHello(const char16_t *command);
  int Hello(const char16_t *user, const char16_t *password);
  // One attachment: its part header and its Base64 lines. 1, 4 or 5.
  int SendFile(const char16_t *path);

  // Sends the line with CR LF and writes logged (not the line itself) to the dump.
  int SendLoggedLine(const KString &line, const char16_t *logged);
  // Connects to the server ("(ssl)": then TLS) with the time-out of the settings.
  int ConnectSocket(CNetworkSocket &socket, const KString &host, unsigned int port);
  // The last reply, or words for its absence.
  KString LastReplyText() const;
  // Whether a password may go to this server now.
  int MayGetPassword() const;
  // After the greeting: 1 when the connection may carry the account and the mail as it is.
  int MaySendWithoutTLS(int withAccount);
  static int CheckMessageValues(const char16_t *subject, const char16_t *from,
                                const KStringArray &recipients, const KStringArray &attachments,
                                const char16_t *mailer);
  // The header, the text and the attachments: 1, 4 or 5.
  int WriteMessage(const char16_t *subject, const char16_t *from, const KStringArray &recipients,
                   const KStringArray &attachments, const char16_t *body, const char16_t *mailer);
  // One line (CR LF added) or raw bytes to the connection, or to the capture file.
  int PutLine(const KString &line, const char16_t *logged);
  int PutRaw(const std::string &bytes);

  CNetworkSocket m_SMTPSocket;
  CNetworkSocket m_POP3Socket;
  int m_bFreshConnection;
  int m_bAuthAnnounced;
  KString m_Boundary;
  KString m_LastReply;
  // Beyond the fixed fields: the TLS state and server of the connection, and the reason text.
  int m_bStartTLSAnnounced = 0;
  int m_bTLS = 0;
  KString m_Server;
  KString m_ErrorText;
  unsigned long m_NetworkError = 0;
  CFileHandle *m_pCapture = nullptr;  // WriteMessageFile's target instead of the connection
};
