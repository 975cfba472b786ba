// Statements for the set's command-line tool that are built from names out of catalogs and
// requests: a file name goes between single quotes (each quote doubled), a database name between
// square brackets (each closing bracket doubled), and a name that holds a line break or a
// control character runs no statement at all.
#pragma once

#include "engine/dirinfo.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"

namespace custrel::connectors {

KString InQuotes(const KString &name);
KString InBrackets(const KString &name);

// The database's tool reads a statement line by line: a line break inside a name would end the
// statement early and let the rest of the name run as statements of its own. False (with an
// "ERROR" line saying why) for such a name.
bool NameFitsStatement(CDirInfo &set, const KString &name);

// Runs the statement built from the format and the names (each checked first); 0 when one of
// them cannot go into a statement.
template <typename... Names>
int RunStatement(CDirInfo &set, KStringArray &output, int rowsOnly, const char16_t *format,
                 const Names &...names) {
  output.RemoveAll();
  for (const KString *name : {&names...})
    if (!NameFitsStatement(set, *name)) return 0;
  KString statement;
  statement.Format(format, names...);
  return set.ExecSQLExpression(statement, output, rowsOnly);
}

}  // namespace custrel::connectors
