// Agentless backup of remote computers: the engine reads a computer's files through a remote
// engine of its own, which it installs there as a service and talks to over TCP, and through
// which the file layer serves the paths "//<computer>\..." like local ones. Shadow-copy snapshots
// of the local drives let readers take open files from a consistent copy.
//
//   CAgentlessFileSystem::CComputerData  one computer's settings;
//   CAgentlessDatabase                   the list of computers in its encrypted file;
//   CAgentlessFileSystem::CComputerInfo  the connection to one computer's remote engine: its
//                                        installation, log-in and request packets;
//   CAgentlessFileSystem                 the virtual file system over those connections (reads;
//                                        of the writing operations only attributes);
//   CAgentlessVSS                        snapshots of local drives and the mapping of a path
//                                        into its snapshot.
//
// The remote engine is the program "custrel-agent" of the library's module folder (the setting
// "AgentlessEngineFolder" names another folder). A connection is TLS in the client role: the
// agent serves with its own key pair (the computer's private-key and certificate files, which the
// installation hands to it), and the connection takes only the agent that shows that certificate.
// A computer without TLS is reached only when the setting "AgentlessAllowPlainConnections" is 1,
// with a warning in its log: its requests then travel under the session key alone, which is made
// from the user and the address and so protects nothing.
#pragma once

#include <cstdint>

#include "archive/crypto/builtinproviders.h"
#include "custrel_export.h"
#include "foundation/fileapi.h"
#include "foundation/filesearcher.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/locks.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"
#include "net/networksocket.h"

class CUSTREL_API CAgentlessFileSystem : public CFileAPI::CFileSystem {
 public:
  // One computer's settings. A text that holds a line break (CR or LF) makes the record invalid:
  // it could not be written into the computer list as one value.
  class CUSTREL_API CComputerData {
   public:
    CComputerData();
    CComputerData(const CComputerData &other);
    CComputerData &operator=(const CComputerData &other);
    virtual ~CComputerData();

    // Address, user and password set, a port, an idle time-out of at least 60 s, a service name,
    // a remote path with a backslash; with TLS, both key files present; no line breaks.
    int IsValid() const;
    // Every field back to its value before a record is read: texts empty, TLS on, an idle
    // time-out of 600 s, port 0.
    void Reset();

    KString Address;          // "ADDRESS": the computer's name or address
    KString User;             // "USER": the account, optionally "domain\user"
    KString Password;         // "PASSWORD"
    KString PrivateKeyFile;   // "SECRET_SSL": the agent's private key (PEM)
    KString CertificateFile;  // "PUBLIC_SSL": the agent's certificate (PEM), pinned
    int SSL;                  // "SSL": non-zero for TLS
    int Port;                 // "PORT": the agent's TCP port
    int IdleTimeout;          // "IDLE_TIMEOUT": seconds, handed to the agent at its start
    KString ServiceName;      // "SERVICE_NAME"
    KString RemotePath;       // "REMOTE_PATH": the agent's folder as this computer reaches it
    KString LogFile;          // "LOG_FILE": a local file for the connection's log; not stored
  };

  // The connection to one computer's remote engine. Requests are serialised on the connection;
  // the first one connects (installing the engine when it does not answer) and logs in.
  class CUSTREL_API CComputerInfo {
   public:
    enum MessageType { MESSAGE_INFORMATION = 1, MESSAGE_ERROR = 2 };

    // The agent's program, and the files the installation writes beside it.
    static const char16_t *const AGENT_FILE;              // "custrel-agent"
    static const char16_t *const AGENT_SETTINGS_FILE;     // "custrel-agent.conf"
    static const char16_t *const AGENT_KEY_FILE;          // "custrel-agent.key"
    static const char16_t *const AGENT_CERTIFICATE_FILE;  // "custrel-agent.crt"
    // Settings: the folder the engine's files come from, and the permission of plain requests.
    static const char16_t *const ENGINE_FOLDER_SETTING;  // "AgentlessEngineFolder"
    static const char16_t *const PLAIN_SETTING;          // "AgentlessAllowPlainConnections"

    explicit CComputerInfo(CComputerData &settings);
    CComputerInfo(const CComputerInfo &) = delete;
    CComputerInfo &operator=(const CComputerInfo &) = delete;
    virtual ~CComputerInfo();

    // Sends the command; raw data of the reply go into the buffer (of size bytes). 1 when the
    // reply ended with its success line, no error text was set and the announced data were read;
    // 0 with errno 14 when no packet could be made, 5 when the request failed.
    int Request(const char16_t *command, void *buffer, unsigned int size);
    const KStringArray &GetOutput() const { return m_Output; }
    KString GetErrorText() const { return m_ErrorText; }
    DWORD GetRecvDataLen() const { return m_nRecvDataLen; }
    // "//", the address and a backslash.
    KString GetRootPath() const { return m_RootPath; }
    const CComputerData &GetSettings() const { return m_Settings; }
    // The lock of this connection's requests. A caller that reads a request's output holds it
    // across the request and the reading, so that another thread's request on the connection
    // does not replace that output meanwhile (the lock may be taken again by its holder).
    CLockSemaphore &GetRequestLock() { return m_RequestLock; }
    // Whether the path is this computer's: the root path without its backslash (without regard
    // to case), then the end of the path or a separator.
    int IsOurPath(const char16_t *path) const;

    template <class... Args>
    void Log(MessageType type, const char16_t *format, const Args &...args) {
      KString message;
      message.Format(format, args...);
      WriteLog(type, message);
    }

    // An entry line: 12 decimal fields (device, inode, mode, links, user, group, rdev, size,
    // access, modification and creation times, attributes) and the name. 1 when it parsed.
    static int ParseFindLine(const KString &line, CFileSearcher::CFileInfo &info);
    // The output line of that index.
    int ParseFindLine(int index, CFileSearcher::CFileInfo &info) const;

   protected:
    int EstablishConnection();
    int InstallService();
    int CopyServiceFiles();
    DWORD ReopenAdminConnection(KString &ipcPath);
    KString GetLocalBinaryFile(const char16_t *name);
    int EncodePacket(const char16_t *command, CDynamicMemoryBlock &packet);
    int SendPacket(CDynamicMemoryBlock &packet);
    int SendRequest(CDynamicMemoryBlock &packet, void *buffer, unsigned int size);
    // Reads one reply; 1 for a reply that ended with its success line.
    int ReceiveReply(void *buffer, unsigned int size, int &connectionLost);
    // Writes the agent's settings file and, with TLS, its key pair into the remote path.
    int WriteAgentFiles();
    void WriteLog(MessageType type, const KString &message);
    void Disconnect();

    CComputerData m_Settings;
    KStringArray m_Output;
    KString m_ErrorText;
    DWORD m_nRecvDataLen;
    CNetworkSocket m_Socket;
    CBlowFish m_Cipher;
    CLockSemaphore m_RequestLock;
    KString m_RootPath;
    int m_bConnected;   // the socket holds a logged-in connection (or one logging in)
    int m_bConnecting;  // the log-in is under way: a failure does not connect again
  };

  CAgentlessFileSystem();
  CAgentlessFileSystem(const CAgentlessFileSystem &) = delete;
  CAgentlessFileSystem &operator=(const CAgentlessFileSystem &) { return *this; }
  ~CAgentlessFileSystem() override;

  // Adds a connection for the computer (its settings are not checked); 1.
  int AddComputer(CComputerData &settings);
  int GetComputerCount() const;

  int IsThis(const char16_t *path) override;
  int GetDrives(CFileAPI::CDriveArray &drives) override;
  int open(const char16_t *path, int oflag, int shflag, DWORD attributes) override;
  int close(CHandleInfo *handle) override;
  int read(CHandleInfo *handle, void *buffer, unsigned int size) override;
  int write(CHandleInfo *handle, const void *bytes, unsigned int size) override;
  int64_t seek(CHandleInfo *handle, int64_t offset, int origin) override;
  int chsize(CHandleInfo *handle, int64_t size) override;
  int preallocate(CHandleInfo *handle, int64_t size) override;
  int set_file_end(CHandleInfo *handle) override;
  int stat(const char16_t *path, _stat64 *st) override;
  int remove_file(const char16_t *path) override;
  int rename_file(const char16_t *from, CFileSystem *target, const char16_t *to) override;
  int find_next_file_object(CFileAPI::CFindObject *find, const char16_t *folder, int flags,
                            const KStringArray &masks, int &maskIndex,
                            CFileAPI::CFindFileInfo &info, const char16_t *&name, int &isFolder,
                            int &extra, int &noMore) override;
  void close_find_object(CFileAPI::CFindObject *find) override;
  int set_file_attributes(const char16_t *path, DWORD attributes) override;
  DWORD get_file_attributes(const char16_t *path) override;
  int set_file_time(const char16_t *path, int64_t accessTime, int64_t modificationTime) override;
  int read_security(const char16_t *path, const _stat64 &st, CDynamicMemoryBlock &block) override;
  int write_security(const char16_t *path, const CDynamicMemoryBlock &block) override;

  // Listings are kept this many seconds per folder and mask set.
  static constexpr int LISTING_CACHE_SECONDS = 30;
  static constexpr unsigned int SECURITY_BUFFER_SIZE = 102400;
  static constexpr unsigned int RECEIVE_BUFFER_SIZE = 204800;

 protected:
  class CListings;  // the open listings and the listing cache
  struct COpenFile;

  CComputerInfo *GetComputerByPath(const char16_t *path);
  // Makes the open listing of the key from the cache or from a FIND request.
  void MakeListing(CFileAPI::CFindObject *key, const char16_t *folder, int allFiles,
                   const KStringArray &masks);

  ClassLinkList2<CComputerInfo> m_Computers;
  CListings *m_pListings;
  CLockSemaphore m_ListingLock;
  CLockSemaphore m_RequestLock;
  BYTE *m_pSecurityBuffer;
  BYTE *m_pReceiveBuffer;
  int m_nPendingSecurityLength;
  KString m_LastOpenedPath;
};

// The list of computers and its file. The file is encrypted with AES-256-GCM, which also proves
// it whole: under a random key kept in the settings store (the setting "AgentlessDatabaseKey",
// made at the first save) when the caller gives no key text, or under a key stretched from the
// caller's key text (PBKDF2-HMAC-SHA256 with a random salt). A file of the earlier form (Blowfish
// under the key text or the MD5 of the user's name) is read, and written in the new form at the
// next save.
class CUSTREL_API CAgentlessDatabase {
 public:
  static const char16_t *const KEY_SETTING;  // "AgentlessDatabaseKey"

  CAgentlessDatabase();
  CAgentlessDatabase(const CAgentlessDatabase &) = delete;
  // Leaves the database unchanged.
  CAgentlessDatabase &operator=(const CAgentlessDatabase &) { return *this; }
  virtual ~CAgentlessDatabase();

  // Adds the file's valid records to the list. 1 when the file was read, proved whole (or, in the
  // earlier form, deciphered) and began as a computer list; else 0 with nothing added.
  int Read(const char16_t *file, const char16_t *key);
  // Writes the whole list (owner only), replacing the file once it is complete. 0 when a record
  // is not valid, no key can be had or the file cannot be written.
  int Save(const char16_t *file, const char16_t *key);
  // Appends a copy of a valid record; 0 (nothing added) otherwise.
  int Add(CAgentlessFileSystem::CComputerData &computer);
  CAgentlessFileSystem::CComputerData *GetFirst();
  CAgentlessFileSystem::CComputerData *GetNext();
  int GetSize() const;

 protected:
  ClassLinkList2<CAgentlessFileSystem::CComputerData> m_Computers;
};

// Shadow-copy snapshots of local drives (the snapshot provider of the platform layer, absent on
// this system: then no drive has a snapshot and readers take the live files).
class CUSTREL_API CAgentlessVSS {
 public:
  // The log callback: type 0 information, 1 error; the message is the format with its arguments
  // (KString::FormatV makes the text).
  using LogCallback = void (*)(void *context, int type, const char16_t *format,
                               const KFormatArg *args, size_t count);

  // The provider's library files and the companion program of 32-bit processes.
  static const char16_t *const LIBRARY_FILE;        // "libcustrelvss.so"
  static const char16_t *const OLDER_LIBRARY_FILE;  // "libcustrelvssxp.so"
  static const char16_t *const LIBRARY64_FILE;      // "libcustrelvss64.so"
  static const char16_t *const COMPANION_FILE;      // "custrel-vss64"

  CAgentlessVSS();
  CAgentlessVSS(const CAgentlessVSS &) = delete;
  CAgentlessVSS &operator=(const CAgentlessVSS &) = delete;
  virtual ~CAgentlessVSS();

  void SetLog(LogCallback callback, void *context);
  // Snapshots of the drives of the text (one letter each, at most 26); nothing while snapshots
  // are held.
  void Init(const char16_t *drives);
  void InitHardDrives();
  // The path inside its drive's snapshot (drive letters without regard to case); 0 when the
  // drive has none.
  int GetVSSFileName(const char16_t *path, KString &snapshotPath);
  void Free();

 protected:
  struct CPrivate;

  int InitWow64(const char16_t *drives);
  void FreeWow64();
  // Adds the snapshot of a text "X=path".
  void AddSnapshot(const KString &text);
  template <class... Args>
  void Log(int type, const char16_t *format, const Args &...args) {
    if (m_pLog == nullptr) return;
    const KFormatArg list[] = {KFormatArg(args)..., KFormatArg()};
    m_pLog(m_pLogContext, type, format, list, sizeof...(Args));
  }

  CLockSemaphore m_Lock;
  CPrivate *m_pPrivate;
  LogCallback m_pLog;
  void *m_pLogContext;
};
