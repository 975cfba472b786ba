/*
 * Builds quoted names from a copy, leaving the caller's text unchanged, and turns away names with
 * control characters, a tab included.
 */
#include "connectors/statements.h"

namespace custrel::connectors {

KString InQuotes(const KString &name) {
  KString text = name;
  text.Replace(u"'", u"''");
  return u"'" + text + u"'";
}

KString InBrackets(const KString &name) {
  KString text = name;
  // Only the closing bracket can end the name: a]b becomes [a]]b], while a[b becomes [a[b].
  text.Replace(u"]", u"]]");
  return u"[" + text + u"]";
}

bool NameFitsStatement(CDirInfo &set, const KString &name) {
  for (int i = 0; i < name.GetLength(); ++i) {
    if (name[i] >= 0x20) continue;
    KString line;
    line.Format(u"The name '%s' holds a line break or a control character; no statement was run",
                name);
    set.WriteToLog(CDirInfo::ERR_TYPE, line);
    return false;
  }
  return true;
}

}  // namespace custrel::connectors
