// The tape-sharing server: a computer shares its tape units with others. The host keeps the
// shared units and their passwords in the shared-units database (OpenSharedTapeUnitsDatabase),
// reads the server's port from it and starts the listening server (CNetworkServerInfo) on that
// port with ShareTapeUnitProc as the connection procedure. Each connection then answers the
// requests of the tape-sharing protocol (see CBackupStorageNetworkTape) from a network tape
// destination on another computer by carrying them out on the local unit.
//
// The database is the key "SOFTWARE\Brunvik\SharedTapeUnits" of HKEY_LOCAL_MACHINE: one string
// value per unit (its name the unit's name, its data the password, protected by the data
// protection of the account that runs the server, as Base64 text) and the DWORD "ShareTapePort".
// A value that cannot be unprotected is taken as a password stored in the clear.
//
// The server takes nothing unbounded from a peer (announced data and READ counts above 1 MiB get
// 160 and end the connection), compares passwords in constant time, pauses after every failed
// log-in and drops a connection after five, and serves TLS only (key and certificate from the
// settings "TapeShareKeyFile" and "TapeShareCertificateFile") unless the setting
// "TapeShareAllowPlain" is "1". A log-in takes the unit's lock (the one a local backup to the
// unit takes) and opens the unit; a failed open releases the lock again.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"
#include "storage/tapestorage.h"

class CNetworkSocket;

// The server's tape of one connection: a local tape unit by its Windows tape name. Opening it
// takes no destination lock of its own; the log-in takes the unit's lock.
class CUSTREL_API CNetworkTape : public CBackupStorageTape {
 public:
  // On a destination description with the library's default values, without a set.
  CNetworkTape();
  CNetworkTape(const CNetworkTape &) = delete;
  CNetworkTape &operator=(const CNetworkTape &) = delete;
  ~CNetworkTape() override;

  KString GetLockSemaphoreName() override { return KString(); }

  // Carries out one command: the command word, the request line's parts (split at '|'), the
  // data that came with it and the reply data that follow the status word. The status.
  DWORD ProcessCommand(const KString &command, const KStringArray &parts,
                       const CDynamicMemoryBlock &data, CDynamicMemoryBlock &reply);
  // The failed log-ins of this connection so far.
  int GetFailedLogins() const { return m_FailedLogins; }

 protected:
  DWORD Login(const KStringArray &parts);

  int m_FailedLogins = 0;
};

// The connection procedure: the argument is the accepted socket's handle. Always 0.
CUSTREL_API DWORD ShareTapeUnitProc(void *socket);
// Handles one received request line of the connection (its data, the command, the reply). 0
// when the connection must end (data beyond the limit, too many failed log-ins, a reply that
// could not be sent).
CUSTREL_API int ProcessShareTapeCommandLine(const KString &line, CNetworkSocket &socket,
                                            CNetworkTape &tape);
// Reads (read nonzero) or writes the shared-units database. Writing removes every unit stored
// before, keeps "ShareTapePort" unless a nonzero port is given, and writes the units when both
// arrays are given with the same number of elements. Any pointer may be null. 0 only when the
// key can be neither opened nor created.
CUSTREL_API int OpenSharedTapeUnitsDatabase(KStringArray *units, KStringArray *passwords, int *port,
                                            int read);
