// The items and the compatibility answers of Oracle and SQL Server sets, from queries through
// the set's command-line tool.
#include "connectors/dbitems.h"

#include "connectors/oraclebackup.h"
#include "connectors/oraclehome.h"
#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "foundation/coding.h"

namespace {

// The smallest accepted block size is also the step: OracleCompatible takes only multiples of it,
// up to the maximum.
constexpr int kMinBlockSize = 2048;
constexpr int kMaxBlockSize = 65536;

// Walks the list from its head and compares names exactly; null means that the name has no item
// yet, and the caller then adds one.
COracleTableSpaceInfo *FindItem(ClassLinkList2<COracleTableSpaceInfo> &items, const KString &name) {
  for (auto *node = items.GetHeadNode(); node != nullptr; node = node->next)
    if (node->item->GetName() == name) return node->item;
  return nullptr;
}

// Rows "name|status|file": one item per name (case counts), its files in the order of the rows.
int ListFromQuery(CDirInfo &set, const char16_t *query, bool sqlServer,
                  ClassLinkList2<COracleTableSpaceInfo> &items) {
  // The result is 0 both when the query fails and when no row yields an item, so a caller cannot
  // tell the two apart.
  KStringArray output;
  if (set.ExecSQLExpression(query, output, 1) == 0) return 0;
  const KString folder = sqlServer ? KString()
                                   : custrel::connectors::GetOracleParamAndPswdFolder(
                                         set.Database.InstanceName, nullptr);
  for (int i = 0; i < output.GetSize(); ++i) {
    KStringArray parts;
    KString(output[i]).DivideOnParts(parts, u'|');
    // Lines of the tool's output that do not split into exactly three parts, such as blank ones,
    // are no rows and are passed over.
    if (parts.GetSize() != 3) continue;
    // SQL Server creates tempdb anew at every start, and it cannot be backed up.
    if (sqlServer && CompareStringsNoCase(parts[0], u"tempdb") == 0) continue;
    // The rows USERS|ONLINE|a.dbf and USERS|ONLINE|b.dbf give one item with two files; the status
    // is taken from the first row.
    COracleTableSpaceInfo *item = FindItem(items, parts[0]);
    if (item == nullptr) item = items.Add(new COracleTableSpaceInfo(parts[0], parts[1]));
    if (item == nullptr) continue;
    // A name without a folder is relative to the parameter-file folder, as the database takes it.
    item->AddFileName(sqlServer ? parts[2]
                                : custrel::connectors::CompleteOracleFileName(folder, parts[2]));
  }
  return items.GetCount() > 0 ? 1 : 0;
}

// The join yields one row per data file, so a tablespace with only temporary files, which Oracle
// lists in another view, does not appear.
int ListOracle(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items) {
  KString query;
  query.Format(
      u"SELECT a.TABLESPACE_NAME||'%c'||a.STATUS||'%c'||b.FILE_NAME FROM "
      u"SYS.DBA_TABLESPACES a, sys.dba_data_files b WHERE "
      u"a.TABLESPACE_NAME=b.TABLESPACE_NAME",
      u'|', u'|');
  return ListFromQuery(set, query, false, items);
}

// The query supplies a constant status and file name to fit the three-part row that ListFromQuery
// expects, for example master|ONLINE|STUB.
int ListSQLServer(CDirInfo &set, ClassLinkList2<COracleTableSpaceInfo> &items) {
  KString query;
  query.Format(u"USE master\nSELECT name + '%cONLINE%cSTUB' FROM sysdatabases", u'|', u'|');
  return ListFromQuery(set, query, true, items);
}

// A decimal block size; -1 when the line is not a plain number.
int BlockSize(const KString &line) {
  KString text = line;
  text.TrimLeft();
  text.TrimRight();
  const char16_t *digits = text;
  uint64_t value = 0;
  // The limit of 999999999 keeps the value within int, so the cast loses nothing.
  return custrel::WholeDecimal(digits, digits + text.GetLength(), 999999999, value) ? int(value)
                                                                                    : -1;
}

// Uses output for both queries and leaves the last one's rows in it, so when file sizes are out of
// range the caller finds the offending files there.
int OracleCompatible(CDirInfo &set, KStringArray &output) {
  output.RemoveAll();
  if (set.ExecSQLExpression(u"SELECT value FROM v$parameter WHERE UPPER(name)='DB_BLOCK_SIZE'",
                            output, 1) == 0 ||
      output.GetSize() != 1)
    return CDirInfo::DB_NOT_ANSWERING;
  const int block = BlockSize(output[0]);
  // An unreadable value arrives as -1 and fails the lower bound, so it too ends as an unsupported
  // block size.
  if (block < kMinBlockSize || block > kMaxBlockSize || block % kMinBlockSize != 0)
    return CDirInfo::DB_BLOCK_SIZE_UNSUPPORTED;
  KString query;
  // The limits are in blocks. With 8192-byte blocks a file must have 131072 / 8192 = 16 to
  // 1073741824 / 8192 * 2 - 1 = 262143 of them. Dividing before doubling matters, because twice
  // 1073741824 does not fit in an int.
  query.Format(u"SELECT * FROM file$ WHERE BLOCKS < %d or BLOCKS > %d", 131072 / block,
               1073741824 / block * 2 - 1);
  output.RemoveAll();
  if (set.ExecSQLExpression(query, output, 1) == 0) return CDirInfo::DB_NOT_ANSWERING;
  return output.GetSize() > 0 ? CDirInfo::DB_FILE_SIZE_OUT_OF_RANGE : CDirInfo::DB_COMPATIBLE;
}

// Checks only that the server answers; the rows themselves are not examined.
int SQLServerCompatible(CDirInfo &set, KStringArray &output) {
  output.RemoveAll();
  return set.ExecSQLExpression(u"USE master\nSELECT * FROM sysdatabases", output, 1) != 0
             ? CDirInfo::DB_COMPATIBLE
             : CDirInfo::DB_NOT_ANSWERING;
}

}  // namespace

namespace custrel::connectors {

void InstallDatabaseItems() {
  struct Entry {
    int type;
    int (*list)(CDirInfo &, ClassLinkList2<COracleTableSpaceInfo> &);
    int (*check)(CDirInfo &, KStringArray &);
  };
  const Entry entries[] = {{CDirInfo::DB_ORACLE, ListOracle, OracleCompatible},
                           {CDirInfo::DB_MSSQL, ListSQLServer, SQLServerCompatible}};
  for (const Entry &entry : entries) {
    // The present entry is read first and only two of its functions are replaced, so whatever else
    // is installed for the type stays in place.
    engine::CDatabaseTypeFunctions functions = engine::GetDatabaseTypeFunctions(entry.type);
    functions.ListItems = entry.list;
    functions.IsCompatible = entry.check;
    engine::SetDatabaseTypeFunctions(entry.type, functions);
  }
}

}  // namespace custrel::connectors
