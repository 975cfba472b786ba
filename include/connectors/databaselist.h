// The databases that this machine can back up, for the host's choice of a set's database: each
// entry is an instance name and a database type word, ready to be copied into a set.
//
// CDatabaseList finds them when it is made, in this order:
//   - the Win32 services of the service table: "MSSQLServer" gives "MSSQL" "DEFAULT SERVER", a
//     name "MSSQL$<instance>" gives "MSSQL" with the instance, "OracleService<SID>" gives
//     "ORACLE" with the SID, "MySql" gives "MYSQL" "Server" (names compared without regard to
//     case). A MySQL or MariaDB server that runs on this machine (its systemd unit, or its socket)
//     gives that "MYSQL" entry as well when no such service did;
//   - the Exchange storage groups that the ESE backup client reports, "MSEXCHANGE" with the name
//     "server.storage group";
//   - the MAPI profiles, "MAILBOX" with the profile's name;
//   - SharePoint: "SHAREPOINT" "SITES" and "SHAREPOINT_CRASH" "FULL" when the administration tool
//     is there, "SHAREPOINT_ITEM" "SITES" when the migration tool is there.
// A source that cannot be asked adds nothing; nothing is reported.
//
// CReloadableDatabaseList keeps the first list when building it took longer than a threshold,
// and otherwise builds a fresh one at every Load. Neither class locks: one thread at a time.
#pragma once

#include "custrel_export.h"
#include "engine/setrecords.h"
#include "foundation/kstring.h"
#include "foundation/lists.h"

class CUSTREL_API CDatabaseList {
 public:
  // Builds the list.
  CDatabaseList();
  virtual ~CDatabaseList();
  CDatabaseList(const CDatabaseList &) = delete;
  CDatabaseList &operator=(const CDatabaseList &) = delete;

  // The first entry (the cursor on it), null for an empty list.
  CDatabaseDescriptionInfo *GetFirst() { return m_Entries.GetFirst(); }
  // The entry after the cursor's (the cursor on it), null after the last one.
  CDatabaseDescriptionInfo *GetNext() { return m_Entries.GetNext(); }

 private:
  void Add(const KString &type, const KString &instance);
  void AddServices();
  void AddStorageGroups();
  void AddMailboxProfiles();
  void AddSharePoint();

  ClassLinkList2<CDatabaseDescriptionInfo> m_Entries;
};

class CUSTREL_API CReloadableDatabaseList {
 public:
  // No list yet; a first build longer than `seconds` is kept.
  explicit CReloadableDatabaseList(unsigned int seconds);
  ~CReloadableDatabaseList();
  CReloadableDatabaseList(const CReloadableDatabaseList &) = delete;
  CReloadableDatabaseList &operator=(const CReloadableDatabaseList &) = delete;

  // Builds the list anew, unless a measured build was slow: that list stays. The first Load (and
  // the first after ResetLoadState) measures its build on the engine's clock.
  void Load();
  // The next Load builds and measures again.
  void ResetLoadState();

  // Those of the current list; null before the first Load.
  CDatabaseDescriptionInfo *GetFirst();
  CDatabaseDescriptionInfo *GetNext();

 private:
  enum { kNotMeasured = 0, kBuildEveryTime = 1, kKeepList = 2 };

  CDatabaseList *m_pList = nullptr;
  int m_LoadState = kNotMeasured;
  unsigned int m_Threshold;
};
