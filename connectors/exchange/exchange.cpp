// The entry of Exchange sets in the table of database types: the storage group's databases as
// the set's items (every database of a restore point chosen at first), the backup and the
// restore through the ESE backup client.
#include "connectors/exchange/exchange.h"

#include "connectors/exchangelog.h"
#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"

namespace {

int ChoosesListedItem(int) { return 1; }

// Exchange answers for its storage groups itself: there is nothing to check before.
int IsCompatible(CDirInfo &, KStringArray &) { return CDirInfo::DB_COMPATIBLE; }

// The databases of the set's storage group; 0 when the enumeration failed or no server has the
// storage group.
int ListItems(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items) {
  CExchangeBackupAPIv2 api(WriteExchangeBackupLog, &set, nullptr, nullptr, nullptr);
  KStringArray names;
  int found = 0;
  if (api.EnumDatabaseNames(nullptr, set.Database.InstanceName, names, &found) != 0 || found == 0)
    return 0;
  for (int i = 0; i < names.GetSize(); ++i)
    items.Add(new COracleTableSpaceInfo(names[i], u"ONLINE"));
  return 1;
}

// A failed storage group (-1) fails the run, so that the set database is not sent as after a
// good one.
int Backup(CDirInfo &set, int type, ClassLinkList2<COracleTableSpaceInfo> &items, int option) {
  return set.RunMSExchangeBackup(type, items, option) >= 0 ? 1 : 0;
}

int Restore(CDirInfo &set, CRestoreInfo &request) { return set.RunMSExchangeRestore(request); }

}  // namespace

namespace custrel::connectors {

void InstallExchange() {
  engine::CDatabaseTypeFunctions functions =
      engine::GetDatabaseTypeFunctions(CDirInfo::DB_MSEXCHANGE);
  functions.IsCompatible = IsCompatible;
  functions.ListItems = ListItems;
  functions.Backup = Backup;
  functions.Restore = Restore;
  functions.ChoosesListedItem = ChoosesListedItem;
  engine::SetDatabaseTypeFunctions(CDirInfo::DB_MSEXCHANGE, functions);
}

}  // namespace custrel::connectors
