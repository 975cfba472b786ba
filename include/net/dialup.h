// The dial-up line that may be opened before a network destination is used: one entry of the
// system's phone book (here: the connection manager's connections, see the platform layer),
// dialled, shared by the users of this process and hung up when the last one leaves.
#pragma once

#include <memory>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/locks.h"
#include "foundation/wintypes.h"
#include "net/netrecords.h"

class CUSTREL_API CDialUpConnection {
 public:
  // Not connected, count 0.
  CDialUpConnection();
  // A copy takes the handle and the count and shares the lock.
  CDialUpConnection(const CDialUpConnection &other);
  CDialUpConnection &operator=(const CDialUpConnection &other);
  // Hangs up what this object dialled.
  virtual ~CDialUpConnection();

  // Connects, or joins the line this object holds. Empty on success, else the reason; fatal
  // becomes 1 when another attempt cannot help (no remote access, an unknown entry, no dial
  // tone, a refused log-on).
  KString OpenConnection(CDialUpConfig &config, int &fatal);
  // Leaves the line; the last user of this process hangs it up. 1 when nothing was connected.
  int CloseConnection();
  int IsConnected() const { return m_hConnection != 0 ? 1 : 0; }
  unsigned int GetOpenCount() const { return m_OpenCount; }

  // Appends the names of the phone-book entries: 0 when there is no remote access, else 1 (also
  // when the phone book could not be read).
  static int GetConnectionLines(KStringArray &lines);
  // The same, but 1 only when the phone book was read: a caller that acts on an entry's absence
  // needs to know that the list is real.
  static int EnumerateConnectionLines(KStringArray &lines);
  // The entry's redial settings from the user's "RemoteAccess\Profile\<entry>" key
  // ("RedialAttempts", "RedialWait"); values of 0 or missing give 10 attempts and 5 seconds.
  static void LoadRetlyValuesFromRegistry(CDialUpConfig &config);
  // Whether the system itself shares a dialled line between processes, keeping it up while
  // any of them uses it. The connection managers here do not, so the processes that load the
  // library count the users of a line between them (CDialUpConnectionArray).
  static int IsAcceptReferences();

 protected:
  // Hangs up and waits for the line to drop; 1 when not connected, 0 without remote access.
  int DropConnection();

  DWORD m_hConnection;
  unsigned int m_OpenCount;
  std::shared_ptr<CLockSemaphore> m_Lock;
};

// One phone-book entry and its connection.
class CUSTREL_API CDialUpEntry {
 public:
  KString Name;
  CDialUpConnection Connection;
};

// The connections of this process, one per phone-book entry, kept until the library unloads
// (their lines are hung up then). The users of every process that loads the library share a
// count of the destinations that hold a line.
class CUSTREL_API CDialUpConnectionArray : public ClassLinkList2<CDialUpEntry> {
 public:
  // The connection of the entry named exactly so; a new, unconnected one when there is none.
  // Null only when memory is short.
  static CDialUpConnection *GetConnection(const char16_t *name);

  // The count shared between processes: changed atomically, never below 0.
  static unsigned int AddSharedLineCount(int delta);
  static unsigned int GetSharedLineCount();
};
