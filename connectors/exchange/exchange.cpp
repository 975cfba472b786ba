// The entry of Exchange sets: every database of a restore point is chosen at first.
#include "connectors/exchange/exchange.h"

#include "engine/dbtypes.h"
#include "engine/dirinfo.h"

namespace {

int ChoosesListedItem(int) { return 1; }

}  // namespace

namespace custrel::connectors {

void InstallExchange() {
  engine::CDatabaseTypeFunctions functions =
      engine::GetDatabaseTypeFunctions(CDirInfo::DB_MSEXCHANGE);
  functions.ChoosesListedItem = ChoosesListedItem;
  engine::SetDatabaseTypeFunctions(CDirInfo::DB_MSEXCHANGE, functions);
}

}  // namespace custrel::connectors
